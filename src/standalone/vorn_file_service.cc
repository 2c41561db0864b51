/*
 * Answers the key, lock, event and download calls of a key service from files in one directory. A
 * change takes the store lock, loads a whole JSON list, alters it in memory and writes the whole
 * list back, with a new record getting the next free number as its id; a lookup stops after the
 * load and returns a copy. Events go another way: they are appended to a log, which is given the
 * same decoder that later reads them out. Downloads are picked by a bit mask held in memory. The
 * route bodies at the end turn the same files into JSON text for the HTTP interface.
 */
#include "standalone/vorn_file_service.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "common/base64.h"
#include "common/json_depth.h"
#include "common/logging.h"
#include "domain/json.h"
#include "domain/json_dom.h"
#include "standalone/http_interface.h"
#include "standalone/json_file.h"

namespace ostrel::service {

namespace json = utils::json;
using domain::Event;
using domain::FingerprintEnrolment;
using domain::Key;
using domain::Lock;

namespace {

const logging::Logger kLog{"file-service"};

// A stored id as a decimal integer (optional sign), none for any other text.
std::optional<std::int64_t> DecimalId(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus goes first: "+7" reads as 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text, so "12ab" is no number although its first two characters
  // parse. A value beyond 64 bits comes back as an error code and is refused as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One more than the largest stored id that reads as a decimal integer, "1"
// for the first; ids that are not numbers are skipped.
template <class T, class IdOf>
Result<std::string> NextId(const std::vector<T>& items, IdOf id_of) {
  // Starting at 0 means negative ids never count: a list holding only "-5" still gives "1". Ids
  // "3", "abc" and "10" give "11". Gaps are not filled, so a number below the largest is not
  // handed out.
  std::int64_t largest = 0;
  for (const auto& item : items) {
    if (auto n = DecimalId(id_of(item)); n && *n > largest) largest = *n;
  }
  // Adding one to the largest 64-bit value would overflow, which is undefined for signed integers,
  // so this case is an error and the caller adds nothing.
  if (largest == std::numeric_limits<std::int64_t>::max()) return Fail("no free record id");
  return std::to_string(largest + 1);
}

// Loads a list for callers that treat a null or empty file as a list without records. The
// difference between the two is lost here; ListJson and UpdateState call LoadJson themselves
// because they must keep it.
template <class T>
Result<std::vector<T>> LoadList(const std::string& path) {
  auto loaded = storefile::LoadJson<std::vector<T>>(path);
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->value_or(std::vector<T>{});
}

// The stored list again as JSON: null for an empty (or null) file, so that
// readers can tell a fresh store from one holding "[]".
template <class T>
Result<std::string> ListJson(const std::string& path) {
  auto loaded = storefile::LoadJson<std::vector<T>>(path);
  if (!loaded) return std::unexpected(loaded.error());
  // Encodes the optional, not the list inside it, which is what lets null come out as null.
  return json::Marshal(*loaded);
}

// An event of the log, as every reader of the log takes it. The one-parse
// reader takes almost every event at a fraction of the cost; a text it
// refuses gets the general parser's verdict, as that reads a few texts the
// other does not (integers beyond 64 bits, for one).
Result<Event> DecodeEvent(std::string_view text, simdjson::dom::parser& parser) {
  Event event;
  // FromJson may have filled part of the event before it refuses. That event is dropped, as the
  // fallback below builds its own from the text, so no half-read record gets out. The parser is
  // passed in so that its buffers serve many events.
  if (auto root = json::dom::Parse(parser, text, common::kMaxJsonDepth); root && domain::FromJson(*root, event)) {
    return event;
  }
  return json::Unmarshal<Event>(text);
}

// Exactly 16 ASCII digits: the length is checked first, then each character against the plain
// range, so signs, spaces and a trailing newline are refused.
bool SixteenDigits(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Only builds paths and stores settings; the record files are first loaded by the operations.
// Members are initialised in the order the class declares them, so eventFile is ready when
// eventLog_ takes it. The check's parser sits behind a shared pointer because a simdjson parser
// can be moved but not copied, while the closure holding it then stays copyable.
VornFileService::VornFileService(const std::string& directory, bool enrolment_mode, std::uint32_t transfer_mask,
                                 domain::Session fixed_session)
    : workingDirectory(directory),
      lockFile(directory + "/locks.json"),
      eventFile(directory + "/events.json"),
      keyFile(directory + "/keys.json"),
      fingerprintFile(directory + "/fingerprints.json"),
      firmwareFile(directory + "/binary.firmware"),
      certFile(directory + "/client.crt"),
      certKeyFile(directory + "/client.key"),
      certCaFile(directory + "/ca.crt"),
      notificationFile(directory + "/notification.json"),
      enrolmentMode(enrolment_mode),
      session(std::move(fixed_session)),
      keyTransferMask(transfer_mask),
      // Checks run under the store lock only, one at a time.
      eventLog_(eventFile, [parser = std::make_shared<simdjson::dom::parser>()](std::string_view text) -> Status {
        auto event = DecodeEvent(text, *parser);
        if (!event) return std::unexpected(event.error());
        return {};
      }) {}

// Defined here because the header only declares FileServiceHttp, and destroying the unique_ptr
// needs the full type. http_ is the last member and so is destroyed first, while the mutex, paths
// and event log that its routes use still exist. Keep it last.
VornFileService::~VornFileService() = default;

int VornFileService::HttpPort() const { return http_ ? http_->Port() : -1; }

Result<std::unique_ptr<VornFileService>> NewVornFileService(const std::string& data_directory,
                                                            const std::string& listen_address, bool enrolment_mode,
                                                            std::uint32_t transfer_mask,
                                                            const std::string& session_secret,
                                                            std::size_t http_connection_limit) {
  // Keys take the secret's bytes as they are; anything but the 16 digits
  // would leave every standalone key without a usable session.
  if (!SixteenDigits(session_secret)) return Fail("invalid standalone session secret: want 16 decimal digits");
  std::printf("Working directory: %s\n", data_directory.c_str());
  // Output to a pipe or file is buffered in full, so without the flush the line could appear much
  // later.
  std::fflush(stdout);
  // The constructor is private and this function is a friend, which std::make_unique is not, hence
  // the plain new. The secret is encoded once here, and the resulting session is the one each key
  // gets.
  std::unique_ptr<VornFileService> store(
      new VornFileService(data_directory, enrolment_mode, transfer_mask, {base64::Encode(session_secret), 1}));
  // The server comes after the store because it takes a reference to it. The store lives on the
  // heap, so that reference stays good when the pointer is returned. If the start fails, the store
  // is destroyed on the way out.
  if (!listen_address.empty()) {
    auto http = FileServiceHttp::Start(*store, listen_address, http_connection_limit);
    if (!http) return Fail("Error starting server", http.error());
    store->http_ = std::move(*http);
  }
  return store;
}

void VornFileService::Write(const std::string& path, const std::string& json) {
  if (auto s = storefile::WriteAtomic(path, json); !s) {
    logging::Err().Err(s.error()).Msg("Failed to write store file");
  }
}

// ---- Keys

MaybeResult<Key> VornFileService::AddKey(const Key& key) {
  // Held until the list is written. Two additions that both saw 4 as the largest id would
  // otherwise both hand out "5", and the later write would drop the earlier record.
  std::lock_guard lock(mu_);
  auto keys = LoadList<Key>(keyFile);
  if (!keys) return std::unexpected(keys.error());
  auto id = NextId(*keys, [](const Key& k) -> const std::string& { return k.ID; });
  if (!id) return std::unexpected(id.error());
  // Any ID and Validated value the caller set are replaced in this copy; the other fields are
  // stored as given.
  Key added = key;
  added.ID = *id;
  added.Validated = true;
  keys->push_back(added);
  Write(keyFile, json::Marshal(*keys));
  return added;
}

MaybeResult<Key> VornFileService::FindKeyBySerial(domain::KeySerialNumber serial) {
  std::lock_guard lock(mu_);
  auto keys = LoadList<Key>(keyFile);
  if (!keys) return std::unexpected(keys.error());
  for (const auto& k : *keys) {
    if (k.Serial == serial) {
      Key found = k;
      // The session is put into the returned copy only; the file is not touched. It is the same
      // for every key, and the first record with the serial wins.
      found.Session = session;
      return found;
    }
  }
  return std::nullopt;
}

// No lock is needed: the session is const and set before the store can be shared.
MaybeResult<domain::Session> VornFileService::GenerateSession(const std::string&) { return session; }

MaybeResult<domain::KeyConfig> VornFileService::GetKeyConfig(domain::KeySerialNumber) {
  domain::KeyConfig config;
  std::lock_guard lock(mu_);
  // Every other configuration handed out, whatever the key, enrols.
  if (enrolmentMode && enrolmentCount % 2 == 0) {
    logging::Info().Msg("Configure key into enrolment mode");
    config.EnrolmentCount = 6;
  }
  // Must stay outside the condition. If only enrolling calls counted, the count would stop at 1
  // after the first call and no key would enrol again.
  ++enrolmentCount;
  return config;
}

Status VornFileService::KeyLogin(const std::string&, const std::string&) { return {}; }
Status VornFileService::KeyLogout(const std::string&, const std::string&) { return {}; }

Result<std::vector<domain::BatteryTrendResponse>> VornFileService::LogBatteryTrends(
    const std::vector<domain::BatteryTrend>&) {
  return std::vector<domain::BatteryTrendResponse>{};
}

Status VornFileService::NoGpsCoordinates(const std::string&) { return {}; }

// An empty optional is a success without a value, which callers can tell from an error. The
// certificate updates below answer the same way.
MaybeResult<domain::Device> VornFileService::RegisterDevice(const std::string&, const domain::Device&) {
  return std::nullopt;
}

Status VornFileService::UpdateDownloadState(domain::KeySerialNumber, const std::string&) { return {}; }
Status VornFileService::UpdateKey(const Key&) { return {}; }

MaybeResult<domain::Certificate> VornFileService::UpdateKeyCA(const domain::UpdateCertificate&) {
  return std::nullopt;
}

MaybeResult<domain::Certificate> VornFileService::UpdateKeyCertificate(const domain::UpdateCertificate&) {
  return std::nullopt;
}

// ---- Notification

MaybeResult<domain::KeyNotification> VornFileService::GetKeyNotification(domain::KeySerialNumber) {
  std::lock_guard lock(mu_);
  auto loaded = storefile::LoadJson<domain::KeyNotification>(notificationFile);
  if (!loaded) return std::unexpected(loaded.error());
  // No notification for a null or empty file, nor for one whose Top is empty, even if Bottom or
  // Color is set. NotificationJson has no such test and shows what is stored.
  if (!*loaded || (*loaded)->Top.empty()) return std::nullopt;
  return **loaded;
}

// ---- Files

Status VornFileService::DownloadedFile(const std::string&) { return {}; }
Status VornFileService::Evaluate() { return {}; }
Status VornFileService::FailedDownload(const std::string&, const std::string&, std::int64_t) { return {}; }

Result<std::vector<domain::File>> VornFileService::FetchFiles(domain::KeySerialNumber) {
  // One downloadable file and the mask bit that selects it. The path is a reference to a member of
  // the store, which is fine as the table lives no longer than the call.
  struct Offer {
    std::uint32_t bit;
    const char* id;
    const std::string& path;
    const char* name;
    domain::FileType type;
  };
  // The certificate and its private key share bit 2, so one is not selected without the other. A
  // mask of 5 (1 + 4) offers the firmware and the CA, a mask of 3 the firmware, certificate and
  // key. The order here is the order of the result.
  const Offer offers[] = {
      {1, "id-firmware", firmwareFile, "binary.firmware", domain::FileType::FIRMWARE},
      {2, "id-cert", certFile, "client.crt", domain::FileType::CERTIFICATE},
      {2, "id-key", certKeyFile, "client.key", domain::FileType::KEY},
      {4, "id-ca", certCaFile, "ca.crt", domain::FileType::CA},
  };
  std::vector<domain::File> files;
  // Covers the mask and the reads, so a mask change cannot fall between two files of one answer.
  std::lock_guard lock(mu_);
  if (keyTransferMask == 0) return files;
  for (const auto& offer : offers) {
    if ((keyTransferMask & offer.bit) == 0) continue;
    auto data = storefile::ReadExisting(offer.path);
    if (!data) continue;  // a missing file is simply not offered
    domain::File f;
    f.Id = offer.id;
    f.Name = offer.name;
    f.FileType = offer.type;
    f.Data.assign(data->begin(), data->end());
    files.push_back(std::move(f));
  }
  return files;
}

Status VornFileService::StartFileDownload(const std::string&) { return {}; }
Status VornFileService::TransferCompleted(const std::vector<std::string>&) { return {}; }

// ---- Locks, events, fingerprints

MaybeResult<Lock> VornFileService::Add(const Lock& lock, const std::string&) {
  kLog.Debug().Msg("Adding lock");
  std::lock_guard guard(mu_);
  auto locks = LoadList<Lock>(lockFile);
  if (!locks) return std::unexpected(locks.error());
  for (const auto& stored : *locks) {
    // A known tag returns the stored record, with its old id, and writes nothing; whatever else
    // the given lock carries is not merged in. Adding the same lock twice thus gives one record.
    if (stored.RfId == lock.RfId) return stored;
  }
  auto id = NextId(*locks, [](const Lock& l) -> const std::string& { return l.Id; });
  if (!id) return std::unexpected(id.error());
  Lock added = lock;
  added.Id = *id;
  locks->push_back(added);
  Write(lockFile, json::Marshal(*locks));
  return added;
}

Result<bool> VornFileService::CertificateRenewed(const domain::CreatedCertificate&) { return true; }
bool VornFileService::CheckReplacement(const std::string&, const Event&) { return false; }

// Each call adds a record, with no search for an earlier one. The serial is not stored.
Status VornFileService::EnrolFingerprint(domain::KeySerialNumber, std::int64_t enrolled_on,
                                         const domain::Bytes& fingerprint) {
  std::lock_guard lock(mu_);
  auto prints = LoadList<FingerprintEnrolment>(fingerprintFile);
  if (!prints) return std::unexpected(prints.error());
  auto id = NextId(*prints, [](const FingerprintEnrolment& f) -> const std::string& { return f.Id; });
  if (!id) return std::unexpected(id.error());
  FingerprintEnrolment record;
  record.Id = *id;
  // JSON has no binary type, so the template is kept as Base64 text.
  record.Data = base64::Encode(fingerprint);
  record.EnrolledOn = enrolled_on;
  prints->push_back(std::move(record));
  Write(fingerprintFile, json::Marshal(*prints));
  return {};
}

MaybeResult<Lock> VornFileService::FindByRfOrSerial(std::int64_t rf_id, std::int32_t serial) {
  kLog.Debug().Msgf("Find lock by 0x{:08X} or {}.", rf_id, serial);
  std::lock_guard lock(mu_);
  auto locks = LoadList<Lock>(lockFile);
  if (!locks) return std::unexpected(locks.error());
  for (const auto& l : *locks) {
    // Either number is enough, and the first match in file order wins: an earlier lock with the
    // serial is returned before a later one with the tag.
    if (l.RfId == rf_id || l.Serial == serial) return l;
  }
  return std::nullopt;
}

Result<std::vector<domain::Certificate>> VornFileService::FindExpiringCertificates() {
  return std::vector<domain::Certificate>{};
}

Result<std::vector<Lock>> VornFileService::FindPlainLocks(std::int32_t, std::int32_t) { return std::vector<Lock>{}; }

Metrics VornFileService::GenerateMetrics() { return {}; }

Status VornFileService::KeyArriveAtSite(const std::string&) { return {}; }
Status VornFileService::KeyDepartSite(const std::string&) { return {}; }

bool VornFileService::LogEvent(const Event& event) {
  kLog.Debug().Msgf("Log event {}", event.Type);
  // Encoded before the lock is taken, so that other operations do not wait for it.
  const std::string text = json::Marshal(event);
  std::lock_guard lock(mu_);
  auto appended = eventLog_.Append(text);
  if (!appended) {
    // The stage only chooses the log text; both failures return false to the caller.
    const bool load = appended.error().stage == storefile::ArrayLog::Stage::kLoad;
    logging::Err().Err(appended.error().error).Msg(load ? "Failed to load events" : "Failed to write store file");
    return false;
  }
  return true;
}

bool VornFileService::PossibleLatchReplacement(const std::string&, const Event&) { return false; }
bool VornFileService::PossibleLockReplacement(const std::string&, const Event&) { return false; }

bool VornFileService::UpdateLastChange(const std::string&, std::int64_t) {
  kLog.Debug().Msg("Update lock last change");
  return false;
}

bool VornFileService::UpdateLocation(const Lock&, std::int64_t) { return false; }
Status VornFileService::UpdateLockPrivateKey(const std::vector<Lock>&) { return {}; }
bool VornFileService::UpdatePosition(const Lock&, float, float) { return false; }

bool VornFileService::UpdateState(const domain::LockStateUpdate& update) {
  kLog.Debug().Msg("Update lock state");
  // A commission event carries only the commission state; refusing it would
  // lose that state and make the key upload the event at every session.
  if (!update.State && !update.CommissionState) {
    logging::Err().Msg("Expecting state");
    return false;
  }
  std::lock_guard lock(mu_);
  // Loaded without LoadList, which would turn a null file into an empty list and so into "[]" when
  // written back.
  auto loaded = storefile::LoadJson<std::vector<Lock>>(lockFile);
  if (!loaded) {
    logging::Err().Err(loaded.error()).Msg("Failed to load locks");
    return false;
  }
  auto locks = std::move(*loaded);  // stays null for an empty file, as it is written back
  std::vector<Lock> none;
  // For a null file the loops run over the empty stand-by list; nothing is added to it, and
  // `locks` itself stays null for the write.
  auto& list = locks ? *locks : none;
  for (auto& l : list) {
    // The loop does not stop at a match, so each record with this id is updated. If none has it,
    // the list is written back as it was and the call still returns true.
    if (l.Id != update.Id) continue;
    if (update.State) l.State = *update.State;
    // Each half is set only when present, so an update with just a State leaves the stored
    // commission state alone, and the other way round.
    if (update.CommissionState) l.CommissionState = update.CommissionState;
    logging::Err().Msgf("Found lock id {} state now {}", l.Id, static_cast<std::int64_t>(l.State));
  }
  for (const auto& l : list) {
    logging::Err().Msgf("Found lock id {} state now {}", l.Id, static_cast<std::int64_t>(l.State));
  }
  Write(lockFile, json::Marshal(locks));
  return true;
}

Status VornFileService::UpdateUserPassword(const std::string&, const domain::PasswordChange&) { return {}; }
bool VornFileService::OstrelCommission(const std::string&, std::int64_t) { return true; }

// ---- Route bodies

Result<std::string> VornFileService::LocksJson() {
  std::lock_guard lock(mu_);
  return ListJson<Lock>(lockFile);
}

// Only the reading holds the store lock; the events are decoded and encoded
// again after it, one at a time.
Result<std::string> VornFileService::EventsJson() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto read = storefile::ReadOrCreate(eventFile);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  std::string out = "[";
  // A parser of its own, because this part runs without the store lock and the parser of the event
  // log may only be used under it.
  simdjson::dom::parser parser;
  auto outline = storefile::SplitArray(text, [&out, &parser](std::string_view element) -> Status {
    auto event = DecodeEvent(element, parser);
    if (!event) return std::unexpected(event.error());
    // `out` starts as "[", so a length above 1 means an event is already there and a comma is due:
    // "[", then "[a", then "[a,b", and the bracket closes after the loop.
    if (out.size() > 1) out += ',';
    json::Append(out, *event);
    return {};
  });
  if (!outline) return Fail("failed decode " + eventFile, outline.error());
  // A null or empty log answers "null", as ListJson does for the other files, and the "[" begun
  // above is dropped.
  if (!outline->list) return std::string("null");
  out += ']';
  return out;
}

Result<std::string> VornFileService::KeysJson() {
  std::lock_guard lock(mu_);
  return ListJson<Key>(keyFile);
}

Result<std::string> VornFileService::FingerprintsJson() {
  std::lock_guard lock(mu_);
  return ListJson<FingerprintEnrolment>(fingerprintFile);
}

Result<std::string> VornFileService::NotificationJson() {
  std::lock_guard lock(mu_);
  auto loaded = storefile::LoadJson<domain::KeyNotification>(notificationFile);
  if (!loaded) return std::unexpected(loaded.error());
  return json::Marshal(*loaded);
}

// The text is built before the lock is taken; the returned text is the very one handed to Write.
std::string VornFileService::StoreNotification(const domain::KeyNotification& notification) {
  std::string text = json::Marshal(notification);
  std::lock_guard lock(mu_);
  Write(notificationFile, text);
  return text;
}

std::uint32_t VornFileService::TransferMask() {
  std::lock_guard lock(mu_);
  return keyTransferMask;
}

// The mask lives in memory only: the next FetchFiles uses it, and a new store starts again from
// the mask it was constructed with.
void VornFileService::SetTransferMask(std::uint32_t mask) {
  std::lock_guard lock(mu_);
  keyTransferMask = mask;
}

}  // namespace ostrel::service

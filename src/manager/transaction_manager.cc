#include "manager/transaction_manager.h"

#include <google/protobuf/io/coded_stream.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "common/logging.h"
#include "transformer/transformer.h"

namespace ostrel::manager {
namespace {

// What a reply adds around its protobuf payload on the wire: the 8-byte
// header, the IV of the payload cipher, the payload CRC and the frame's FCS.
constexpr std::size_t kFrameOverhead = 8 + 16 + 2 + 2;
// The lock supports the ostrel PIN.
constexpr std::int32_t kSupportPinCode = 0x400;

logging::Line Debug(domain::KeySerialNumber serial) {
  logging::Line line(logging::Level::kDebug);
  line.Str("module", "transaction").Str("key", domain::Hex(serial));
  return line;
}

// How many bytes an item of `size` adds to a reply: its tag (every reply
// holds its items in field 1), its length and itself.
std::size_t EmbeddedSize(std::size_t size) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

// The tag of a batch reply's items: each reply holds them in field 1, as
// length-delimited messages.
constexpr std::uint8_t kItemsTag = (1 << 3) | 2;

}  // namespace

std::optional<std::int32_t> GeneratePinCode() {
  std::uint8_t b[4];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;  // never invent a predictable PIN
  std::uint32_t v;
  std::memcpy(&v, b, sizeof v);
  return static_cast<std::int32_t>(v);
}

TransactionManager::TransactionManager(std::uint32_t max_tx_size, bool ignore_gps, bool serial_for_pin,
                                       service::ITransactionService& transactions, PinSource pin_source)
    : maxTXSize_(max_tx_size),
      // In 64 bits: a transmit size above 53 MB must not wrap to a tiny bound.
      maxTXBuffer_(static_cast<std::uint32_t>(std::uint64_t{max_tx_size} * 80 / 100)),
      ignoreGPS_(ignore_gps),
      serialForPin_(serial_for_pin),
      transactionService_(transactions),
      pin_source_(std::move(pin_source)) {}

void TransactionManager::Initialize(const std::optional<domain::Key>& key, const domain::Bytes& fingerprint) {
  if (!key) return;  // no key details yet: a later request fetches
  keySerialNo_ = key->Serial;
  validated_ = key->Validated;
  fingerprintData_ = fingerprint;
  if (!validated_) {
    logging::Logger("transaction").Warn().Str("key", domain::Hex(keySerialNo_)).Msg(
        "Key not validted, ignore schedules");
    fetched_ = true;
    return;
  }
  if (fetched_) return;
  Fetch();
  fetched_ = true;
}

void TransactionManager::Fetch() {
  auto fetch = fingerprintData_.empty() ? transactionService_.FetchBySerial(keySerialNo_)
                                        : transactionService_.FetchByFingerprint(keySerialNo_, fingerprintData_);
  if (!fetch) {
    logging::Err().Msgf("Failed to retrieve {}", fetch.error().Message());
    return;
  }
  fetched_ok_ = true;
  if (fetch->Notification) logging::Warn().Msg("Need to send notification to key.");
  BuildTransactionMessages(*fetch);
}

void TransactionManager::BuildTransactionMessages(const service::TransactionFetch& fetch) {
  // A notification goes alone: the key gets none of the transactions.
  static const service::TransactionList kNone;
  const service::TransactionList& transactions = fetch.Notification ? kNone : fetch.List();
  // The collections point into the fetch, which outlives them.
  std::map<std::string_view, std::vector<const domain::Fingerprint*>> fingerprints;
  // Users by id, looked up once per transaction: hashed here, put in id order
  // (the order they are numbered in) once at the end.
  std::unordered_map<std::string_view, const domain::UserInformation*> users;
  std::map<domain::RfIdType, const domain::LogicRule*> rules;
  std::optional<std::uint32_t> power_down;

  auto append_fingerprint = [&](const domain::Fingerprint& fp) {
    auto& list = fingerprints[fp.UserId];
    for (const auto* have : list) {
      if (have->Id == fp.Id) return;  // the first one wins
    }
    list.push_back(&fp);
  };
  auto append_user = [&](const domain::Keyholder& holder) {
    users.try_emplace(holder.Id, &holder);
    for (const auto& fp : holder.Fingerprints) append_fingerprint(fp);
  };
  for (const auto& t : transactions) {
    append_user(t.User);
    if (t.Verification) {
      for (const auto& u : t.Verification->Users) append_user(u);
    }
    if (t.Logic) {
      for (const auto& rule : t.Logic->Rules) rules.try_emplace(rule.RfId, &rule);
    }
    if (t.Access && t.Access->KeyPowerDown && (!power_down || *t.Access->KeyPowerDown > *power_down)) {
      power_down = *t.Access->KeyPowerDown;
    }
  }

  std::size_t fingerprint_count = 0;
  for (const auto& [_, list] : fingerprints) fingerprint_count += list.size();
  const std::size_t total = (fetch.Notification ? 1 : 0) + (power_down ? 1 : 0) + fingerprint_count +
                            transactions.size() + rules.size() + users.size();
  transactionMessages_.reserve(total);
  auto n = static_cast<std::uint32_t>(total);
  auto next = [&n] { return --n; };

  if (fetch.Notification) {
    Debug(keySerialNo_).Msgf("Key notification {}", fetch.Notification->Top);
    --n;  // a notification is always the only item: number 0
    pb::Notification m;
    transformer::ConvertNotification(m, *fetch.Notification);
    Append(kNotification, m, m.sequence());
  }
  if (power_down) {
    Debug(keySerialNo_).Msgf("Key power down after {} seconds", *power_down);
    pb::KeyTransactionSetup m;
    transformer::ConvertTransactionConfig(m, next(), *power_down);
    Append(kSetup, m, m.sequence());
  }
  // One message per kind, filled again for each item: its buffers stay, so
  // converting thousands of items allocates little.
  pb::FingerprintInformation fingerprint_message;
  for (const auto& [user_id, list] : fingerprints) {
    Debug(keySerialNo_).Msgf("User {} has {} fingerprints", user_id, list.size());
    for (const auto* fp : list) {
      auto& m = fingerprint_message;
      transformer::ConvertFingerprint(m, next(), fp->Id, fp->Data, fp->UserId);
      Append(kFingerprint, m, m.sequence());
    }
  }
  pins_.clear();
  pb::Transaction transaction_message;
  for (const auto& t : transactions) {
    // The list is shared: a transaction the PIN rule changes is copied.
    const auto pinned = WithPinRule(t);
    auto& m = transaction_message;
    transformer::Convert(m, next(), ignoreGPS_, keySerialNo_, pinned ? *pinned : t);
    Append(kTransaction, m, m.sequence());
  }
  pb::LockStatusInformation lock_message;
  for (const auto& [rf, rule] : rules) {
    auto& m = lock_message;
    transformer::ConvertLockState(m, next(), rule->RfId, rule->Rule, rule->State, rule->Description, rule->AssetId);
    Append(kLockInfo, m, m.sequence());
  }
  std::vector<const domain::UserInformation*> ordered_users;
  ordered_users.reserve(users.size());
  for (const auto& [id, user] : users) ordered_users.push_back(user);
  std::sort(ordered_users.begin(), ordered_users.end(),
            [](const auto* a, const auto* b) { return a->Id < b->Id; });
  pb::UserInformation user_message;
  for (const auto* user : ordered_users) {
    auto& m = user_message;
    transformer::ConvertUserInfo(m, next(), user->Id, user->FirstName, user->LastName);
    Append(kUser, m, m.sequence());
  }
}

void TransactionManager::Append(Kind kind, const google::protobuf::Message& message, std::uint32_t sequence) {
  auto& range = ranges_[kind];
  if (range.pending == 0 && range.begin == range.end) range.begin = range.first = transactionMessages_.size();
  const std::size_t size = message.ByteSizeLong();
  const std::size_t offset = encoded_.size();
  encoded_.resize(offset + size);
  message.SerializeWithCachedSizesToArray(encoded_.data() + offset);
  transactionMessages_.push_back(Item{offset, static_cast<std::uint32_t>(size), sequence, true});
  range.end = transactionMessages_.size();
  ++range.pending;
}

std::span<const std::uint8_t> TransactionManager::Encoding(const Item& item) const {
  return std::span(encoded_).subspan(item.offset, item.size);
}

std::optional<domain::Transaction> TransactionManager::WithPinRule(const domain::Transaction& original) {
  const auto& found = original.Lock;
  if (original.Operation != domain::TransactionOperationType::ACCESS_COMMISSION || !found.FeatureVersion ||
      (*found.FeatureVersion & kSupportPinCode) == 0 || found.PinCode) {
    return std::nullopt;
  }
  std::optional<domain::Transaction> changed(original);
  auto& lock = changed->Lock;
  if (lock.PendingPinCode) {
    Debug(keySerialNo_).Msg("Using pending pin code for lock");
    lock.PinCode = lock.PendingPinCode;
    return changed;
  }
  // One PIN per lock: a lock in several transactions must not get a new
  // pending PIN stored for each, the last overwriting what the key was given.
  auto [it, fresh] = pins_.try_emplace(lock.Id);
  if (fresh) {
    std::optional<std::int32_t> pin = serialForPin_ ? std::optional(lock.Serial) : pin_source_();
    Debug(keySerialNo_).Msg("Generated pin code for lock that supports ostrel pin");
    if (pin && transactionService_.StorePendingPin(lock.Id, *pin)) it->second = pin;
  }
  if (it->second) {
    lock.PinCode = it->second;
  } else {
    changed->Operation = domain::TransactionOperationType::ACCESS;
  }
  return changed;
}

void TransactionManager::Retire(Kind kind, Item& item) {
  if (!item.pending) return;
  item.pending = false;
  --ranges_[kind].pending;
}

Status TransactionManager::Confirm(std::uint32_t sequence) {
  const std::size_t total = transactionMessages_.size();
  if (sequence >= total) return {};  // matches no item
  const std::size_t index = total - 1 - sequence;
  auto& item = transactionMessages_[index];
  if (!item.pending || item.sequence != sequence) return {};
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (index >= ranges_[k].begin && index < ranges_[k].end) {
      Retire(static_cast<Kind>(k), item);
      break;
    }
  }
  return {};
}

std::size_t TransactionManager::Pending() const {
  std::size_t n = 0;
  for (const auto& r : ranges_) n += r.pending;
  return n;
}

std::size_t TransactionManager::First(Kind kind) {
  auto& range = ranges_[kind];
  while (range.first < range.end && !transactionMessages_[range.first].pending) ++range.first;
  return range.first;
}

Result<Reply> TransactionManager::Single(Kind kind, pb::BufferType command) {
  if (ranges_[kind].pending == 0) return Reply{};
  const auto bytes = Encoding(transactionMessages_[First(kind)]);
  return proto::CreateOstrelMessageFromPayload(command, {bytes.begin(), bytes.end()});
}

Result<Reply> TransactionManager::Batch(Kind kind, pb::BufferType command, const char* full_line) {
  // Which items go in: the pending ones from the first up to `stop`.
  std::size_t size = 0;
  const std::size_t begin = First(kind), end = ranges_[kind].end;
  std::size_t stop = begin;
  for (; stop < end; ++stop) {
    auto& entry = transactionMessages_[stop];
    if (!entry.pending) continue;
    if (size + entry.size <= maxTXBuffer_) {
      size += EmbeddedSize(entry.size);
      continue;
    }
    if (size == 0) {
      // Too large for any batch. Alone it may still fit a frame; otherwise
      // it can never be delivered and must not hold back the items behind it.
      if (EmbeddedSize(entry.size) + kFrameOverhead < maxTXSize_) {
        size += EmbeddedSize(entry.size);
        ++stop;
        break;
      }
      logging::Logger("transaction").Err().Str("key", domain::Hex(keySerialNo_)).Msgf(
          "Dropping schedule item {} of {} bytes: larger than a frame", entry.sequence, entry.size);
      dropped_ = true;
      Retire(kind, entry);
      continue;
    }
    logging::Info().Msg(full_line);
    break;
  }
  std::vector<std::uint8_t> payload;
  payload.reserve(size + 2);  // and the CRC that the envelope appends
  payload.resize(size);
  auto* out = payload.data();
  for (std::size_t i = begin; i < stop; ++i) {
    const auto& item = transactionMessages_[i];
    if (!item.pending) continue;
    *out++ = kItemsTag;
    out = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(item.size, out);
    const auto bytes = Encoding(item);
    out = std::copy(bytes.begin(), bytes.end(), out);
  }
  return proto::CreateOstrelMessageFromPayload(command, std::move(payload));
}

bool TransactionManager::TransactionConfigLeft() const { return ranges_[kSetup].pending > 0; }
bool TransactionManager::NotificationLeft() const { return ranges_[kNotification].pending > 0; }
bool TransactionManager::FingerprintsLeft() const { return ranges_[kFingerprint].pending > 0; }
bool TransactionManager::TransactionsLeft() const { return ranges_[kTransaction].pending > 0; }
bool TransactionManager::LockInformationLeft() const { return ranges_[kLockInfo].pending > 0; }
bool TransactionManager::UserInformationLeft() const { return ranges_[kUser].pending > 0; }

Result<Reply> TransactionManager::TransactionConfig() {
  return Single(kSetup, pb::TRANSACTION_CONFIG_REPLY);
}
Result<Reply> TransactionManager::Notification() {
  return Single(kNotification, pb::NOTIFICATION_REPLY);
}

Result<Reply> TransactionManager::Fingerprints() {
  return Batch(kFingerprint, pb::FINGERPRINT_REPLY, "No space left for more fingerprints, leaving for next request");
}
Result<Reply> TransactionManager::Transactions() {
  return Batch(kTransaction, pb::TRANSACTION_REPLY,
                                                 "No space left for more transactions, leaving for next request");
}
Result<Reply> TransactionManager::LockInformation() {
  return Batch(kLockInfo, pb::LOCK_INFO_REPLY, "No space left for more lock information, leaving for next request");
}
Result<Reply> TransactionManager::UserInformation() {
  return Batch(kUser, pb::USER_INFO_REPLY, "No space left for more user information, leaving for next request");
}

Result<Reply> TransactionManager::Empty() {
  return proto::CreateOstrelMessage(pb::TRANSACTION_REPLY, pb::AccessReply{});
}

}  // namespace ostrel::manager

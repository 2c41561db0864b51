/*
 * Fetches a key's schedules over HTTP, turns them into domain transactions and caches the answer
 * for each key and fetch kind. Both public fetches build a path and meet in
 * fetchFromCacheOrService, which asks the cache, then the platform, and passes the body through
 * extractSiteTransactions and Convert. A refusal leaves that path as a notification, while
 * decoding failures stay errors and are not cached. Cached lists are shared and read-only, so a
 * session can keep one after its entry is cleared. The PUT operations skip the cache and judge the
 * reply by its code.
 */
#include "service/vorn_transaction_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/logging.h"
#include "service/errors.h"
#include "utils/json.h"
#include "wexo/http.h"

namespace ostrel::service {
namespace {

const logging::Logger& Log() {
  static const logging::Logger log{"vorn-service"};
  return log;
}

// Serials print as the platform's signed 32-bit numbers ("0x-0000001").
std::string SerialText(std::int32_t serial) { return fmt::format("0x{:08X}", serial); }

// Both ends count as success: 200 and 210 pass, 199 and 211 do not. The PUT operations use this
// range; schedule replies are compared with vorn::kLastSuccessRc instead.
bool CodeSuccess(std::int64_t rc) { return rc >= 200 && rc <= 210; }

// Products of the platform's 32-bit values are taken in 64 bits and clamped
// back, so that an absurd value can never wrap into a plausible one.
std::int32_t ClampInt32(std::int64_t v) {
  // For example 40,000,000 * 60 is 2,400,000,000 in 64 bits and comes back as 2,147,483,647; in 32
  // bits it would overflow. The operand must be widened before the multiplication, as both callers
  // do.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Returns the 32 raw digest bytes, not hex. They may include zero bytes, so the string is built
// with an explicit length.
std::string Sha256(const domain::Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    // Without a digest the template cannot be told apart from others; the
    // whole template keys the entry instead (never empty: see the caller).
    return std::string(data.begin(), data.end());
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::optional<std::int32_t> DecryptPin(const std::optional<std::string>& text,
                                       const encryption::IEncryptionService& pins) {
  if (!text) return std::nullopt;
  auto pin = pins.Decrypt(*text);
  if (!pin) return std::nullopt;
  return *pin;
}

domain::Fingerprint convertFingerprint(const std::string& owner, const vorn::Fingerprint& record) {
  domain::Fingerprint fp;
  fp.Id = record.Id ? std::to_string(*record.Id) : std::string();
  if (auto data = base64::Decode(record.Data)) {
    fp.Data = std::move(*data);
  } else {
    logging::Err().Msgf("Could not Base64 decode fingerprint data for {}", owner);
    // The entry is kept with these four fixed bytes instead of being dropped. A keyholder whose
    // only record is undecodable therefore still has a non-empty fingerprint list, and
    // extractVerificationComponent still builds a component for them.
    fp.Data = {0xDE, 0xAD, 0xBE, 0xEF};
  }
  fp.UserId = record.UserId.value_or(owner);
  return fp;
}

std::optional<domain::VerificationComponent> extractVerificationComponent(
    const std::optional<vorn::LogicFeatureMultiAccess>& multi, const domain::Keyholder& keyholder) {
  // A component is built if either the keyholder has fingerprints or the lock has a multi-access
  // feature. With just the fingerprints, the result holds the keyholder alone and a timeout of 60.
  if (keyholder.Fingerprints.empty() && !multi) return std::nullopt;
  domain::VerificationComponent v;
  v.Users.push_back(keyholder);
  v.Timeout = 60;
  if (!multi) return v;
  v.Timeout = multi->VerificationTimeout.value_or(60);
  std::int64_t index = 0;
  for (const auto& user : multi->Users) {
    // A user without an id is skipped before the index moves, so the numbers have no gaps: ids A,
    // none, B give A index 1 and B index 2. The keyholder, added first, is not numbered here.
    if (!user.UserId) {
      logging::Err().Msg("User id was null for verification");
      continue;
    }
    domain::Keyholder holder;
    holder.Id = *user.UserId;
    holder.FirstName = user.FirstName.value_or("");
    holder.LastName = user.LastName.value_or("");
    holder.Index = ++index;
    for (const auto& fp : user.Fingerprints) holder.Fingerprints.push_back(convertFingerprint(holder.Id, fp));
    v.Users.push_back(std::move(holder));
  }
  return v;
}

domain::AccessComponent createAccessComponent(const vorn::AssetLogic& logic, const vorn::SiteTransaction& t) {
  domain::AccessComponent access;
  if (logic.EntryType) {
    access.EntryType = *logic.EntryType == "SINGLE" ? domain::EntryType::SINGLE : domain::EntryType::MULTIPLE;
  }
  if (logic.MinTime) access.MinimumTime = ClampInt32(std::int64_t{*logic.MinTime} * 60);
  access.ExitLock = logic.IsExitLock;
  // A negative power-down time is no time at all: left out rather than
  // wrapped into a power-down of 136 years that would win every comparison.
  if (t.KeyPowerDownTime && *t.KeyPowerDownTime >= 0) {
    access.KeyPowerDown = static_cast<std::uint32_t>(*t.KeyPowerDownTime);
  }
  return access;
}

// Matching is exact and case-sensitive, and text that is not recognised falls back to ACCESS, so a
// new platform operation is treated as plain access until it is added here.
domain::TransactionOperationType Operation(const std::string& text) {
  if (text == "ACCESS_COMMISSION") return domain::TransactionOperationType::ACCESS_COMMISSION;
  if (text == "SYNC_SITE") return domain::TransactionOperationType::SYNC_SITE;
  if (text == "LATCH_REPLACEMENT") return domain::TransactionOperationType::LATCH_REPLACEMENT;
  return domain::TransactionOperationType::ACCESS;
}

domain::LockState RuleLockState(const std::string& text) {
  if (text == "OPEN") return domain::LockState::OPEN;
  if (text == "UNKNOWN") return domain::LockState::UNKNOWN;
  return domain::LockState::CLOSED;
}

// Anything but "OR" joins the rules with AND, which is the stricter reading, and in the same way a
// rule whose text is not "OPEN" becomes CLOSED.
domain::LogicComponent Logic(const vorn::LockOperation& states) {
  domain::LogicComponent logic;
  logic.Operation = states.Operation == "OR" ? domain::OperationAction::OR : domain::OperationAction::AND;
  for (const auto& rule : states.Rules) {
    logic.Rules.push_back(domain::LogicRule{
        .RfId = rule.RfId,
        .Rule = rule.Rule == "OPEN" ? domain::AssetRuleState::OPEN : domain::AssetRuleState::CLOSED,
        .State = RuleLockState(rule.State),
        .Description = rule.Description,
        .AssetId = rule.AssetId,
    });
  }
  return logic;
}

}  // namespace

// Keyholder, position, site and job card are worked out once and copied into every transaction;
// the loop adds what differs by logic entry. An empty logic set gives an empty vector.
std::vector<domain::Transaction> Convert(const vorn::SiteTransactionDetails& details,
                                         const domain::Bytes& fingerprint,
                                         const encryption::IEncryptionService& pins) {
  const auto& st = details.Transaction;
  const bool byFingerprint = !fingerprint.empty();

  domain::Keyholder keyholder;
  // Stays in place when the platform names no keyholder id. The id must be settled before the
  // fingerprints are converted, because convertFingerprint uses it for records without a user id.
  keyholder.Id = "owner";
  if (details.Keyholder) {
    if (details.Keyholder->UserId) keyholder.Id = *details.Keyholder->UserId;
    keyholder.FirstName = details.Keyholder->FirstName.value_or("");
    keyholder.LastName = details.Keyholder->LastName.value_or("");
  }
  if (byFingerprint) {
    for (const auto& fp : details.Fingerprint) keyholder.Fingerprints.push_back(convertFingerprint(keyholder.Id, fp));
  }

  std::optional<domain::CoordinateComponent> position;
  if (st.Longitude && st.Latitude) position = domain::NewCoordinateComponent(st.Longitude, st.Latitude, st.GpsRadius);
  std::optional<domain::SiteComponent> site;
  // A negative id means no site; 0 still gives one.
  if (details.SiteUniqueId >= 0) site = domain::SiteComponent{details.SiteUniqueId, details.SiteName.value_or("")};
  std::optional<std::string> jobCard;
  if (!st.JobCard.empty()) jobCard = st.JobCard;

  std::vector<domain::Transaction> out;
  out.reserve(details.LogicSet.size());
  for (std::size_t k = 0; k < details.LogicSet.size(); ++k) {
    const auto& logic = details.LogicSet[k];
    domain::Transaction t;
    // The index keeps ids distinct within a schedule: a TransactionId of 17 with two logic entries
    // gives "17-0" and "17-1". It follows the platform's order, so a reordered list changes which
    // lock an id refers to.
    t.Id = fmt::format("{}-{}", st.TransactionId, k);
    t.Operation = Operation(st.Operation);
    t.Lock.Id = logic.ApId;
    t.Lock.Serial = logic.SerialNo;
    t.Lock.RfId = logic.RfId;
    t.Lock.Description = logic.Description;
    t.Lock.State = domain::LockState::CLOSED;
    t.Lock.Position = position;
    t.Lock.FeatureVersion = logic.FeatureVersion;
    t.Lock.PinCode = DecryptPin(logic.PrivateKey, pins);
    t.Lock.PendingPinCode = DecryptPin(logic.PendingKey, pins);
    t.User = keyholder;
    t.JobCard = jobCard;
    t.Time = domain::TimeComponent{st.Start, st.End};
    t.Site = site;
    t.Position = position;
    if (logic.States) t.Logic = Logic(*logic.States);
    t.Access = createAccessComponent(logic, st);
    if (logic.TimeDelay) {
      domain::TimeDelayComponent delay;
      delay.TimeDelay = *logic.TimeDelay;
      delay.TimeDelayGrace = logic.TimeDelayGrace.value_or(300);
      if (logic.DuressEnabled.value_or(false)) {
        // Without a duress delay of its own the entry gets twice the time delay: 120 gives 240.
        // The product is clamped, and Duress is left alone when duress is not enabled.
        delay.Duress = logic.DuressDelay ? *logic.DuressDelay : ClampInt32(std::int64_t{*logic.TimeDelay} * 2);
      }
      t.TimeDelay = delay;
    }
    if (byFingerprint) t.Verification = extractVerificationComponent(logic.FeatureMultiAccess, keyholder);
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<vorn::SiteTransactionDetails>> extractSiteTransactions(std::string_view body) {
  auto reply = vorn::ReadSiteTransactionReply(body);
  if (!reply) {
    const Error& cause = reply.error().Cause;
    switch (reply.error().Part) {
      case vorn::ReplyPart::kEnvelope:
        Log().Err().Msgf("Could not unmarshal Vorn result. [{}]", cause.Message());
        break;
      case vorn::ReplyPart::kPage:
        Log().Err().Msgf("Could not unmarshal Vorn pagination result. [{}]", cause.Message());
        break;
      case vorn::ReplyPart::kList:
        Log().Err().Msgf("Could not unmarshal Vorn site transaction result. [{}]", cause.Message());
        break;
    }
    return std::unexpected(cause);
  }
  if (reply->Envelope.Rc > vorn::kLastSuccessRc) {
    Log().Warn().Msgf("{}", reply->Envelope.Rm);
    return std::unexpected(NewVornError(reply->Envelope.Src, reply->Envelope.Rm));
  }
  return std::move(reply->List);
}

// In the initialiser the name clock means the parameter, not the member. An empty one is replaced
// by steady_clock, since calling an empty std::function would throw.
VornTransactionService::VornTransactionService(std::shared_ptr<wexo::HttpServicePool> pool, std::string lockDataKey,
                                               std::chrono::nanoseconds cacheAge, Clock clock)
    : httpService(std::move(pool)),
      encryptionService(std::make_unique<encryption::AESGCMEncryptionService>(std::move(lockDataKey))),
      cacheAge(cacheAge),
      clock(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      transactionMetric(metric::NewHistogramMetrics()) {}

std::shared_ptr<VornTransactionService> NewVornTransactionService(std::shared_ptr<wexo::HttpServicePool> pool,
                                                                  std::string lockDataKey,
                                                                  std::chrono::nanoseconds cacheAge,
                                                                  VornTransactionService::Clock clock) {
  return std::make_shared<VornTransactionService>(std::move(pool), std::move(lockDataKey), cacheAge,
                                                  std::move(clock));
}

Result<TransactionFetch> VornTransactionService::FetchBySerial(std::uint32_t serial) {
  // The platform uses signed serials, so 0xFFFFFFFF is requested and cached as -1. ClearCache
  // makes the same conversion, without which it would miss the entry.
  const auto s = static_cast<std::int32_t>(serial);
  return fetchFromCacheOrService(fmt::format("/vornservice/sitetransaction/key/{}", s), s, {});
}

Result<TransactionFetch> VornTransactionService::FetchByFingerprint(std::uint32_t serial,
                                                                    const domain::Bytes& fingerprint) {
  const auto s = static_cast<std::int32_t>(serial);
  logging::Debug().Msgf("Request transactions using fingerprint for {}", SerialText(s));
  // The template is data: escaped whole, so "+", "/" and "=" stay in the value.
  return fetchFromCacheOrService(fmt::format("/vornservice/sitetransaction/fingerprint/{}?print={}", s,
                                             wexo::PercentEncode(base64::Encode(fingerprint))),
                                 s, fingerprint);
}

Result<TransactionFetch> VornTransactionService::fetchFromCacheOrService(const std::string& path, std::int32_t serial,
                                                                         const domain::Bytes& fingerprint) {
  const bool cacheOn = cacheAge > std::chrono::nanoseconds::zero();
  CacheKey key{serial, fingerprint.empty() ? std::string() : Sha256(fingerprint)};
  if (cacheOn) {
    logging::Debug().Msgf("Transaction cache enabled check for {}", SerialText(serial));
    std::shared_ptr<const TransactionList> cached;
    {
      // Only the pointer is copied under the lock. The list it shares stays alive even if another
      // session replaces or clears the entry right afterwards.
      std::lock_guard lock(cacheLock);
      auto it = transactionCaches.find(key);
      // An entry is fresh while its age is below cacheAge; at exactly that age it is fetched
      // again. A cleared entry has no time and fails the test before the subtraction.
      if (it != transactionCaches.end() && it->second.lastFetchTime &&
          clock() - *it->second.lastFetchTime < cacheAge) {
        cached = it->second.tranactions;
      }
    }
    if (cached) {
      Log().Info().Msgf("Return cache transactions for {}", SerialText(serial));
      return TransactionFetch{std::move(cached)};
    }
  }

  // Timing covers just the platform call, so cache hits do not enter the histogram. It is recorded
  // whether or not a reply came, and the error line needs more than 3000 ms.
  const auto start = clock();
  wexo::Reply reply = httpService->Get(path);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start).count();
  transactionMetric.Record(static_cast<float>(ms));
  if (ms > 3000) Log().Err().Msgf("Long schedule retrieval for {} took {} ms", SerialText(serial), ms);

  static const std::string kNoBody;
  // A missing reply is read as an empty body, so it takes the same decoding path as any other
  // answer.
  auto fetch = toDomainTransaction(reply ? reply->Body() : kNoBody, fingerprint);
  if (cacheOn && fetch) {
    // Read after conversion, so the age counts from the moment of storing and not from the
    // request. Errors are not stored, and the next fetch asks the platform again.
    auto now = clock();
    std::lock_guard lock(cacheLock);
    transactionCaches[key] = transactionCache{now, fetch->Transactions};
  }
  return fetch;
}

Result<TransactionFetch> VornTransactionService::toDomainTransaction(std::string_view body,
                                                                     const domain::Bytes& fingerprint) const {
  auto schedules = extractSiteTransactions(body);
  if (!schedules) {
    if (const auto* refusal = schedules.error().As<VornError>()) {
      return TransactionFetch{TransactionList{}, domain::KeyNotification{refusal->Message(), "", ""}};
    }
    return std::unexpected(schedules.error());
  }
  TransactionList list;
  for (const auto& details : *schedules) {
    auto converted = Convert(details, fingerprint, *encryptionService);
    list.insert(list.end(), std::make_move_iterator(converted.begin()), std::make_move_iterator(converted.end()));
  }
  return TransactionFetch{std::move(list)};
}

void VornTransactionService::ClearCache(std::uint32_t serial) {
  if (cacheAge <= std::chrono::nanoseconds::zero()) return;
  const auto s = static_cast<std::int32_t>(serial);
  std::lock_guard lock(cacheLock);
  // The empty string sorts before any digest, so the walk starts at the by-serial entry, if there
  // is one, and covers each template entry of this serial. For serial 7 it stops at the first key
  // of 8 or above.
  for (auto it = transactionCaches.lower_bound(CacheKey{s, std::string()});
       it != transactionCaches.end() && it->first.first == s; ++it) {
    // Reset in place, not erased, which keeps the iterator valid. Sessions that already hold the
    // list are not affected.
    it->second = transactionCache{};
  }
}

Metrics VornTransactionService::GenerateMetrics() {
  return Metrics{{"transactions", utils::json::Raw{transactionMetric.ToJSON().dump()}}};
}

Status VornTransactionService::NoSchedulesSent(domain::KeySerialNumber serial, bool check_only) {
  auto reply = httpService->Put(fmt::format("/vornservice/sitetransaction/key/{}?checkOnly={}",
                                            static_cast<std::int32_t>(serial), check_only),
                                std::nullopt);
  auto result = vorn::ReadVornServiceResult(reply ? reply->Body() : std::string());
  if (!result) {
    Log().Err().Msgf("Could not unmarshal Vorn key service result during update. [{}]", result.error().Message());
    return std::unexpected(result.error());
  }
  if (!CodeSuccess(result->Rc)) {
    Log().Err().Msgf("Could not notify that no schedules were sent. [{}]", result->Rm);
    return Fail("failed notify no schedules sent");
  }
  return {};
}

// Encryption comes first, and if it fails nothing is sent. The plain PIN is not logged, and the
// request body carries just its encrypted form.
Status VornTransactionService::StorePendingPin(const std::string& lock_id, std::int32_t pin) {
  auto encrypted = encryptionService->Encrypt(pin);
  if (!encrypted) {
    Log().Err().Msgf("Failed to encrypt pin. [{}]", encrypted.error().Message());
    return std::unexpected(encrypted.error());
  }
  auto body = utils::json::Marshal(vorn::OstrelCommissionPending{lock_id, std::move(*encrypted)});
  auto reply = httpService->Put("/vornservice/lock/ostrel/commission", std::move(body));
  auto result = vorn::ReadVornResult(reply ? reply->Body() : std::string());
  if (!result) {
    Log().Err().Msgf("Could not unmarshal Vorn key service result during update. [{}]", result.error().Message());
    return std::unexpected(result.error());
  }
  if (!CodeSuccess(result->Rc)) {
    Log().Err().Msgf("Could not create pending pin. [{}]", result->Rm);
    return Fail("failed create pending pin");
  }
  return {};
}

}  // namespace ostrel::service

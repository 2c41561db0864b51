/*
 * Sends lock, event, site and battery requests to the platform and reduces each reply to a domain
 * value, a Status or a bool. boolCall makes a request and passes the envelope to judge, which
 * accepts it when the result decodes as the type the caller named. LogEvent posts by itself
 * because it times the wait, then joins the same path at judge. FindByRfOrSerial and Add decode a
 * lock record and convert it, whereas the site calls and LogBatteryTrends first go by the reply
 * code through CodeSuccess.
 */
#include "service/vorn_lock_calls.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"
#include "domain/json.h"
#include "service/vorn_service.h"
#include "service/vorn_user_calls.h"
#include "utils/json.h"
#include "vorn/convert.h"
#include "vorn/records.h"
#include "wexo/http.h"

namespace ostrel::service::vornlocks {
namespace {

const logging::Logger kLog{"vorn-service"};
// The empty-result lines name the key service.
const logging::Logger kKeyLog{"service-key"};

// Shared text for an envelope without a result, used by Add and by the boolean calls except
// CheckReplacement, which brings its own.
constexpr std::string_view kNil = "Vorn response was nil.";

// Calls whose envelope is the plain VornResult are read with CallVorn as
// well: the service envelope only adds "serviceResult", which no call here
// looks at, so both read the same replies alike.

void logDecodeError(std::string_view text, const Error& error) { kLog.Err().Msgf("{} [{}]", text, error.Message()); }

// Only the id is escaped. The prefix goes in unchanged so that its slashes keep separating
// segments: "update/state" with id "17" gives /vornservice/lock/update/state/17.
std::string LockPath(std::string_view prefix, const std::string& lock_id) {
  return fmt::format("/vornservice/lock/{}/{}", prefix, wexo::PercentEncode(lock_id));
}

// Log texts for the three ways a boolean call can fail, in the order they are tested: the envelope
// is unreadable, the result is absent, the result has the wrong form. boolCall gives the first to
// CallVorn and judge uses the other two. The members are views and own nothing, so the text behind
// them must outlive the call; the callers here use literals and constants.
struct Texts {
  std::string_view envelope;
  std::string_view absent;
  std::string_view result;
};

// Steps 4 and 5 of the boolean calls: "result" present and readable as T.
template <class T>
bool judge(const Result<vorn::VornServiceResult>& envelope, const Texts& texts) {
  // This failure has been logged before judge is reached, by CallVorn or by LogEvent, so a line
  // here would report it twice.
  if (!envelope) return false;
  if (!envelope->Result) {
    kKeyLog.Err().Msg(texts.absent);
    return false;
  }
  // The decoded value is dropped, because being readable as T is the whole test. A state reply
  // whose result is the boolean false therefore still makes UpdateState return true.
  if (auto value = vorn::DecodeRaw<T>(*envelope->Result); !value) {
    logDecodeError(texts.result, value.error());
    return false;
  }
  return true;
}

// T cannot be deduced from the arguments, so each caller names the form it expects in the result,
// such as std::int32_t for UpdateLastChange or vorn::Event for the replacement flags. The reply
// code plays no part in the verdict.
template <class T>
bool boolCall(wexo::HttpServicePool& pool, const std::string& path, std::optional<std::string> body,
              const Texts& texts) {
  return judge<T>(CallVorn(pool, "PUT", path, std::move(body), texts.envelope), texts);
}

// The kind becomes a path segment ahead of the id: "latch" with lock "17" gives
// /vornservice/lock/flag/latch/replacement/17. The event is sent in the platform's form, through
// fromDomainEvent.
bool flagReplacement(wexo::HttpServicePool& pool, std::string_view kind, const std::string& lock_id,
                     const domain::Event& event, const Texts& texts) {
  return boolCall<vorn::Event>(pool, LockPath(fmt::format("flag/{}/replacement", kind), lock_id),
                               utils::json::Marshal(vorn::fromDomainEvent(event)), texts);
}

// Shared by arrival and departure. The direction is a fixed path segment and goes in unescaped,
// unlike the key id; the request has no body.
Status siteCall(wexo::HttpServicePool& pool, std::string_view direction, const std::string& key_id,
                std::string_view failure) {
  auto envelope = CallVorn(pool, "PUT",
                           fmt::format("/vornservice/sitetransaction/key/{}/{}", direction,
                                       wexo::PercentEncode(key_id)),
                           std::nullopt, "Could not unmarshal Vorn key at site service result during update.");
  if (!envelope) return Fail(envelope.error());
  // The code alone decides here; whether the reply holds a result makes no difference.
  if (CodeSuccess(envelope->Rc)) return {};
  // The platform's message goes to the log and the caller gets the fixed failure text. That text
  // names the direction, which the log line does not.
  kLog.Err().Msgf("Could not indicate key at site site. [{}]", envelope->Rm);
  return Fail(std::string(failure));
}

}  // namespace

// Both numbers go into the query on each call, a zero included, so choosing between them is left
// to the platform. Formatted integers hold nothing that needs escaping.
MaybeResult<domain::Lock> FindByRfOrSerial(wexo::HttpServicePool& pool, std::int64_t rf_id, std::int32_t serial) {
  auto envelope = CallVorn(pool, "GET",
                           fmt::format("/vornservice/lock/find/by/rf/or/serial?lockRfId={}&lockSerialNo={}", rf_id,
                                       serial),
                           std::nullopt, "Could not unmarshal Vorn lock result.");
  if (!envelope) return Fail(envelope.error());
  // An unknown lock is a normal answer: a successful result around an empty optional. Callers have
  // to test for the error first and then for the value.
  if (!envelope->Result) {
    kLog.Info().Msg("Did not find any lock");
    return std::optional<domain::Lock>{};
  }
  auto record = vorn::DecodeRaw<vorn::Lock>(*envelope->Result);
  if (!record) {
    logDecodeError("Could not unmarshal Vorn lock itself.", record.error());
    return Fail(record.error());
  }
  domain::Lock lock = vorn::toDomainLock(*record);
  // The event handler clears a replacement once the lock reports the ids
  // the platform was told to expect; the flag comes from the platform only.
  lock.flaggedForReplacement = record->FlaggedForReplacement();
  return lock;
}

MaybeResult<domain::Lock> Add(wexo::HttpServicePool& pool, const domain::Lock& lock, const std::string& key_id) {
  auto envelope = CallVorn(pool, "POST", fmt::format("/vornservice/lock?keyId={}", wexo::PercentEncode(key_id)),
                           utils::json::Marshal(vorn::fromDomainLock(lock)),
                           "Could not unmarshal Vorn lock service result.");
  if (!envelope) return Fail(envelope.error());
  // Unlike in FindByRfOrSerial, a missing result is an error here, so a successful Add holds a
  // lock.
  if (!envelope->Result) {
    kKeyLog.Err().Msg(kNil);
    return Fail("add lock response empty");
  }
  auto record = vorn::DecodeRaw<vorn::Lock>(*envelope->Result);
  if (!record) {
    logDecodeError("Could not unmarshal Vorn lock itself.", record.error());
    return Fail(record.error());
  }
  // The replacement flag is not copied from the record here; FindByRfOrSerial is the call that
  // sets it.
  return vorn::toDomainLock(*record);
}

bool UpdatePosition(const domain::Lock&, float, float) { return false; }

bool LogEvent(wexo::HttpServicePool& pool, metric::HistogramMetric& events, const domain::Event& event) {
  // A steady clock keeps a change of the system time during the wait from distorting the measured
  // duration.
  const auto start = std::chrono::steady_clock::now();
  wexo::Reply reply = pool.Post("/vornservice/elstaticlock", utils::json::Marshal(vorn::fromDomainEvent(event)));
  // Taken before the reply is decoded, so that parsing is not counted. Building the JSON body is
  // counted, since it is an argument of the Post.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The integer division drops the fraction before the cast to float: 1,999,999 ns is recorded as
  // 1 and 999,999 ns as 0.
  events.Record(static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000));
  static const std::string kNoBody;
  // A missing reply is read as an empty body, so it takes the same way through the envelope reader
  // and judge as a reply that did arrive.
  auto envelope = vorn::ReadVornServiceResult(reply ? reply->Body() : kNoBody);
  if (!envelope) logDecodeError("Could not unmarshal Vorn log service result.", envelope.error());
  // The envelope text can stay blank because judge does not read it; that failure was logged just
  // above in this call's own words.
  return judge<vorn::Event>(envelope, {.envelope = "",
                                       .absent = kNil,
                                       .result = "Could not unmarshal Vorn event itself."});
}

bool UpdateState(wexo::HttpServicePool& pool, const domain::LockStateUpdate& update) {
  return boolCall<bool>(pool, LockPath("update/state", update.Id),
                        utils::json::Marshal(vorn::fromDomainLockUpdate(update)),
                        {.envelope = "Could not unmarshal Vorn lock state service result.",
                         .absent = kNil,
                         .result = "Could not unmarshal Vorn lock state result itself."});
}

// The path names no lock: the whole lock record goes in the body, and the query carries just the
// time.
bool UpdateLocation(wexo::HttpServicePool& pool, const domain::Lock& lock, std::int64_t time) {
  return boolCall<vorn::Lock>(pool, fmt::format("/vornservice/lock/update/location?lastUpdated={}", time),
                              utils::json::Marshal(vorn::fromDomainLock(lock)),
                              {.envelope = "Could not unmarshal Vorn lock position service result.",
                               .absent = kNil,
                               .result = "Could not unmarshal Vorn lock position result itself."});
}

// LockPath ends with the escaped id, so the query can be appended directly: id "17" and time 5
// give /vornservice/lock/update/lastchange/17?lastUpdated=5. The time is passed on in whatever
// unit the caller uses.
bool UpdateLastChange(wexo::HttpServicePool& pool, const std::string& lock_id, std::int64_t time) {
  return boolCall<std::int32_t>(pool, fmt::format("{}?lastUpdated={}", LockPath("update/lastchange", lock_id), time),
                                std::nullopt,
                                {.envelope = "Could not unmarshal Vorn last change update service result.",
                                 .absent = kNil,
                                 .result = "Could not unmarshal Vorn last change update result itself."});
}

bool PossibleLatchReplacement(wexo::HttpServicePool& pool, const std::string& lock_id, const domain::Event& event) {
  return flagReplacement(pool, "latch", lock_id, event,
                         {.envelope = "Could not unmarshal Vorn latch replacement service result.",
                          .absent = kNil,
                          .result = "Could not unmarshal Vorn latch replacement result itself."});
}

bool PossibleLockReplacement(wexo::HttpServicePool& pool, const std::string& lock_id, const domain::Event& event) {
  return flagReplacement(pool, "lock", lock_id, event,
                         {.envelope = "Could not unmarshal Vorn lock replacement service result.",
                          .absent = kNil,
                          .result = "Could not unmarshal Vorn lock replacement result itself."});
}

// A change to the domain event's JSON form changes this request, while the two replacement flags
// depend on fromDomainEvent. The reply is nevertheless read as vorn::Event.
bool CheckReplacement(wexo::HttpServicePool& pool, const std::string& lock_id, const domain::Event& event) {
  return boolCall<vorn::Event>(pool, LockPath("check/replacement", lock_id), utils::json::Marshal(event),
                               {.envelope = "Could not unmarshal Vorn lock replacement service result.",
                                .absent = "Could not check latch replacement on Vorn.",
                                .result = "Could not unmarshal Vorn lock replacement result itself."});
}

// Works like UpdateLastChange: the time goes in the query, no body is sent, and the result must be
// readable as a number whose value is then ignored.
bool OstrelCommission(wexo::HttpServicePool& pool, const std::string& lock_id, std::int64_t time) {
  return boolCall<std::int32_t>(pool, fmt::format("{}?lastUpdated={}", LockPath("ostrel/commission", lock_id), time),
                                std::nullopt,
                                {.envelope = "Could not unmarshal Vorn ostrel commission service result.",
                                 .absent = kNil,
                                 .result = "Could not unmarshal Vorn ostrel commission update result itself."});
}

Status KeyArriveAtSite(wexo::HttpServicePool& pool, const std::string& key_id) {
  return siteCall(pool, "arrive", key_id, "failed arrive at site");
}

Status KeyDepartSite(wexo::HttpServicePool& pool, const std::string& key_id) {
  return siteCall(pool, "depart", key_id, "failed leave site");
}

Result<std::vector<domain::BatteryTrendResponse>> LogBatteryTrends(wexo::HttpServicePool& pool,
                                                                   const std::vector<domain::BatteryTrend>& trends) {
  // Declared first because, still empty, it is also the answer for an empty input and for an
  // accepted reply without a result.
  std::vector<domain::BatteryTrendResponse> out;
  if (trends.empty()) return out;
  std::vector<vorn::BatteryTrend> records;
  records.reserve(trends.size());
  for (const auto& t : trends) records.push_back(vorn::TrendFromDomain(t));
  auto envelope = CallVorn(pool, "PUT", "/vornservice/key/telemetry/logs", utils::json::Marshal(records),
                           "Could not unmarshal Vorn key service result during update.");
  if (!envelope) return Fail(envelope.error());
  // Checked before the result, so a refused batch is an error even when the reply carries a list.
  if (!CodeSuccess(envelope->Rc)) {
    kLog.Err().Msg("Invalid respionse code during trend");
    return Fail("invalid response");
  }
  if (!envelope->Result) return out;
  auto list = vorn::DecodeRaw<std::vector<vorn::BatteryTrend>>(*envelope->Result);
  if (!list) {
    logDecodeError("Could not unmarshal Vorn trend result.", list.error());
    return Fail(list.error());
  }
  // The responses follow the platform's list and its order. They are not matched against the
  // readings sent, so a caller must not assume equal counts or positions.
  for (const auto& r : *list) out.push_back(vorn::DomainFromTrend(r));
  return out;
}

}  // namespace ostrel::service::vornlocks

#include "vorn/records.h"

#include <concepts>
#include <memory>
#include <type_traits>

#include "common/json_depth.h"
#include "utils/json_dom.h"

namespace ostrel::vorn {
namespace {

// Each record lists its keys once, in wire order, in a Visit function that
// the shared field writer and reader walk. Omit() marks a key that is left
// out when absent (or 0); reading treats it like any other key.
using Writer = json::FieldWriter;
using Reader = json::FieldReader;

#define VISITS(T) template <class F, class V> requires std::same_as<std::remove_const_t<V>, T> void Visit(F& f, V& v)

VISITS(VornResult) { f("rc", v.Rc)("rm", v.Rm)("src", v.Src)("result", v.Result); }
VISITS(VornServiceResult) {
  Visit(f, static_cast<std::conditional_t<std::is_const_v<V>, const VornResult, VornResult>&>(v));
  f("serviceResult", v.ServiceResult);
}
VISITS(Pagination) { f("list", v.List)("count", v.Count)("limit", v.Limit)("offset", v.Offset); }
VISITS(VornError) {
  f("errorType", v.ErrorType)("code", v.Code)("reasonCode", v.ReasonCode)("reasonMessage", v.ReasonMessage);
  // "Object" is written but never read.
  if constexpr (std::is_const_v<V>) f("Object", v.Object);
}
VISITS(KeyMinimal) { f("keyId", v.KeyId)("serialNo", v.SerialNo)("boxNo", v.BoxNo); }
VISITS(KeyCertificate) {
  f("id", v.Id)("keyId", v.KeyId)("dn", v.Dn)("expireOn", v.ExpireOn)("issuedOn", v.IssuedOn)("type", v.Type)(
      "key", v.Key);
}
VISITS(KeySession) { f("accessObjectId", v.AccessObjectId)("secret", v.Secret)("number", v.Number); }
VISITS(Key) {
  f("keyId", v.KeyId)("serialNo", v.SerialNo)("userId", v.UserId)("boxNo", v.BoxNo)("validated", v.Validated)(
      "swVersion", v.SwVersion);
  f.Omit("commsInterface", v.CommsInterface)
      .Omit("allowACL", v.AllowACL)
      .Omit("logLoginEvents", v.LogLoginEvents)
      .Omit("longitude", v.Longitude)
      .Omit("latitude", v.Latitude)
      .Omit("certificate", v.Certificate)
      .Omit("ca", v.Ca);
  f("session", v.Session);
}
VISITS(KeyConfig) { f("enrolmentMode", v.EnrolmentMode)("fingerprintCount", v.FingerprintCount); }
VISITS(Notification) {
  f("message", v.Message)("colour", v.Colour)("buzz", v.Buzz)("flashScreen", v.FlashScreen)("flashDelayMs",
                                                                                           v.FlashDelayMs);
}
VISITS(SmartPhoneDevice) {
  f.Omit("id", v.Id);
  f("deviceId", v.DeviceId)("userId", v.UserId)("name", v.Name)("version", v.Version)("os", v.Os)(
      "lastChangedOn", v.LastChangedOn);
}
VISITS(FingerprintEnrolment) { f("data", v.Data)("userId", v.UserId)("enrolledOn", v.EnrolledOn); }
VISITS(Lock) {
  f("lockId", v.LockId)("rfId", v.RfId)("serialNo", v.SerialNo)("description", v.Description)(
      "longitude", v.Longitude)("latitude", v.Latitude)("state", v.State)("commissionState", v.CommissionState)(
      "type", v.Type)("commsInterface", v.CommsInterface)("replacementRfId", v.ReplacementRfId)(
      "replacementSerialNo", v.ReplacementSerialNo)("featureVersion", v.FeatureVersion);
}
VISITS(LockState) {
  f("timeUpdated", v.TimeUpdated)("latitude", v.Latitude)("longitude", v.Longitude)("commissionState",
                                                                                    v.CommissionState)(
      "state", v.State)("keyId", v.KeyId);
  f.Omit("featureVersion", v.FeatureVersion);
}
VISITS(Event) {
  f("logId", v.LogId)("keyId", v.KeyId)("keySerialNo", v.KeySerialNo)("lockId", v.LockId)("lockSerialNo",
                                                                                           v.LockSerialNo)(
      "lockRfId", v.LockRfId)("loggedTime", v.LoggedTime)("notificationId", v.NotificationId)(
      "longitude", v.Longitude)("latitude", v.Latitude)("logAction", v.LogAction)("keyholderId", v.KeyholderId);
}
VISITS(BatteryTrend) {
  f.Omit("id", v.Id);
  f("accessObjectId", v.AccessObjectId)("value", v.Value)("createdOn", v.CreatedOn)("type", v.Type);
}
VISITS(OtaUpdate) { f("updateId", v.UpdateId)("type", v.Type)("name", v.Name)("data", v.Data); }
VISITS(OtaProgressUpdate) {
  f("id", v.Id)("state", v.State);
  f.Omit("error", v.Error).Omit("progress", v.Progress).Omit("retry", v.Retry);
}
VISITS(CreatedCertificate) { f("keyId", v.KeyId)("certificate", v.Certificate)("key", v.Key); }
VISITS(VornRole) { f("appId", v.AppId)("role", v.Role); }
VISITS(VornLoginResponse) {
  f("userId", v.UserId)("userName", v.UserName)("firstName", v.FirstName)("lastName", v.LastName)(
      "token", v.Token)("userAppRoles", v.UserAppRoles)("passwordChangeRequired", v.PasswordChangeRequired)(
      "passwordToken", v.PasswordToken);
}
VISITS(OstrelCommissionPending) { f("lockId", v.LockId)("pendingKey", v.PendingKey); }
VISITS(OstrelCommissionUpdate) { f("lockId", v.LockId)("privateKey", v.PrivateKey); }
VISITS(Keyholder) { f("userId", v.UserId)("firstName", v.FirstName)("lastName", v.LastName); }
VISITS(UserFingerprintMinimal) {
  Visit(f, static_cast<std::conditional_t<std::is_const_v<V>, const Keyholder, Keyholder>&>(v));
  f("fingerprints", v.Fingerprints);
}
VISITS(Fingerprint) { f("id", v.Id)("data", v.Data)("userId", v.UserId); }
VISITS(LogicFeatureMultiAccess) {
  f("verificationCount", v.VerificationCount)("verificationTimeout", v.VerificationTimeout)("users", v.Users);
}
VISITS(LockRule) {
  f("rule", v.Rule)("apId", v.ApId)("rfId", v.RfId)("assetId", v.AssetId)("description", v.Description)(
      "state", v.State);
}
VISITS(LockOperation) { f("operation", v.Operation)("rules", v.Rules)("child", v.Child); }
VISITS(AssetLogic) {
  f("states", v.States)("assetId", v.AssetId)("apId", v.ApId)("rfId", v.RfId)("serialNo", v.SerialNo)(
      "description", v.Description)("isExitLock", v.IsExitLock)("entryType", v.EntryType)("minTime", v.MinTime)(
      "timeDelay", v.TimeDelay)("timeDelayGrace", v.TimeDelayGrace)("duressDelay", v.DuressDelay)(
      "duressEnabled", v.DuressEnabled)("featureMultiAccess", v.FeatureMultiAccess)("privateKey", v.PrivateKey)(
      "pendingKey", v.PendingKey)("featureVersion", v.FeatureVersion);
}
VISITS(SiteTransaction) {
  f("transactionId", v.TransactionId)("pointId", v.PointId)("userId", v.UserId)("start", v.Start)("end", v.End)(
      "longitude", v.Longitude)("latitude", v.Latitude)("gpsRadius", v.GpsRadius)("jobCard", v.JobCard)(
      "operation", v.Operation)("keyPowerDownTime", v.KeyPowerDownTime);
}
VISITS(SiteTransactionDetails) {
  f("transaction", v.Transaction)("keyholder", v.Keyholder)("siteUniqueId", v.SiteUniqueId)("siteName", v.SiteName)(
      "logicSet", v.LogicSet)("fingerprint", v.Fingerprint);
}

#undef VISITS

template <class T>
void Write(json::Object& o, const T& v) {
  Writer w(o);
  Visit(w, v);
}

template <class T>
Status ReadStrict(const json::Value& j, T& v) {
  Reader r(j, json::Reader::Mode::kStrict);
  Visit(r, v);
  return r.status();
}

// The same over the one-parse reader (utils/json_dom.h), which is always strict.
template <class T>
Status ReadStrict(json::dom::Element j, T& v) {
  json::dom::FieldReader r(j);
  Visit(r, v);
  return r.status();
}

// Rule trees nest without a bound on the wire; a deeper tree than any site
// uses is refused rather than walked on the stack.
constexpr int kMaxRuleDepth = 32;
thread_local int rule_depth = 0;

// Reply bodies are nested at most a few levels; a body nested deeper than
// this is refused before it is parsed, so that no later recursive walk over
// the parsed value can exhaust the stack.
constexpr int kMaxNesting = 128;

template <class Envelope>
Result<Envelope> ReadEnvelope(std::string_view body) {
  if (common::JsonTooDeepAt(body, kMaxNesting)) return Fail("JSON text nested too deeply");
  auto value = json::Parse(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return Fail("reply is not a JSON object");
  Envelope out;
  if (auto s = FromJson(*value, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

bool Lock::FlaggedForReplacement() const {
  return (ReplacementRfId && *ReplacementRfId != 0) || (ReplacementSerialNo && *ReplacementSerialNo != 0);
}

#define STRICT_RECORD(T)                                              \
  void ToJson(json::Object& o, const T& v) { Write(o, v); }           \
  Status FromJson(const json::Value& j, T& v) { return ReadStrict(j, v); }

STRICT_RECORD(VornResult)
STRICT_RECORD(VornServiceResult)
STRICT_RECORD(Pagination)
STRICT_RECORD(VornError)
STRICT_RECORD(KeyMinimal)
STRICT_RECORD(KeyCertificate)
STRICT_RECORD(KeySession)
STRICT_RECORD(Key)
STRICT_RECORD(KeyConfig)
STRICT_RECORD(Notification)
STRICT_RECORD(SmartPhoneDevice)
STRICT_RECORD(FingerprintEnrolment)
STRICT_RECORD(LockState)
STRICT_RECORD(Event)
STRICT_RECORD(BatteryTrend)
STRICT_RECORD(OtaUpdate)
STRICT_RECORD(OtaProgressUpdate)
STRICT_RECORD(CreatedCertificate)
STRICT_RECORD(VornRole)
STRICT_RECORD(VornLoginResponse)
STRICT_RECORD(OstrelCommissionPending)
STRICT_RECORD(OstrelCommissionUpdate)
STRICT_RECORD(Keyholder)
STRICT_RECORD(Fingerprint)
STRICT_RECORD(UserFingerprintMinimal)
STRICT_RECORD(LogicFeatureMultiAccess)
STRICT_RECORD(LockRule)
STRICT_RECORD(AssetLogic)
STRICT_RECORD(SiteTransaction)
STRICT_RECORD(SiteTransactionDetails)

#undef STRICT_RECORD

// The schedule records read in one parse (utils/json_dom.h), from the same
// key lists as above.
Status FromJson(json::dom::Element j, LockOperation& v);
#define DOM_RECORD(T) \
  Status FromJson(json::dom::Element j, T& v) { return ReadStrict(j, v); }

DOM_RECORD(Keyholder)
DOM_RECORD(Fingerprint)
DOM_RECORD(UserFingerprintMinimal)
DOM_RECORD(LogicFeatureMultiAccess)
DOM_RECORD(LockRule)
DOM_RECORD(AssetLogic)
DOM_RECORD(SiteTransaction)
DOM_RECORD(SiteTransactionDetails)

#undef DOM_RECORD

namespace {

// Whichever parser read the tree, one depth bound for its walk.
template <class Read>
Status WithinRuleDepth(Read read) {
  if (rule_depth >= kMaxRuleDepth) return Fail("rule tree nested too deeply");
  ++rule_depth;
  Status s = read();
  --rule_depth;
  return s;
}

}  // namespace

Status FromJson(json::dom::Element j, LockOperation& v) {
  return WithinRuleDepth([&] { return ReadStrict(j, v); });
}

void ToJson(json::Object& o, const LockOperation& v) { Write(o, v); }
Status FromJson(const json::Value& j, LockOperation& v) {
  return WithinRuleDepth([&] { return ReadStrict(j, v); });
}

void ToJson(json::Object& o, const Lock& v) { Write(o, v); }

// Locks are read leniently: the platform has been seen sending coordinates
// as texts, and a lock must still be usable then.
Status FromJson(const json::Value& j, Lock& v) {
  Reader r(j, json::Reader::Mode::kLenient);
  Visit(r, v);
  if (!r.status()) return r.status();
  if (const json::Value* lon = r.reader().Find("longitude"); lon != nullptr && lon->is_string()) v.Longitude.reset();
  if (const json::Value* lat = r.reader().Find("latitude"); lat != nullptr && lat->is_string()) v.Latitude.reset();
  return {};
}

Result<VornResult> ReadVornResult(std::string_view body) { return ReadEnvelope<VornResult>(body); }

namespace {

// The reply read in steps, each value parsed again from the text of the step
// before: for texts that simdjson refuses but the general parser reads.
std::expected<SiteTransactionReply, ReplyFailure> ReadSiteTransactionReplyInSteps(std::string_view body) {
  auto envelope = ReadVornServiceResult(body);
  if (!envelope) return std::unexpected(ReplyFailure{ReplyPart::kEnvelope, envelope.error()});
  SiteTransactionReply out;
  out.Envelope = std::move(*envelope);
  auto result = std::move(out.Envelope.Result);
  out.Envelope.Result.reset();
  out.Envelope.ServiceResult.reset();
  if (out.Envelope.Rc > kLastSuccessRc || !result) return out;
  auto page = DecodeRaw<Pagination>(*result);
  if (!page) return std::unexpected(ReplyFailure{ReplyPart::kPage, page.error()});
  auto list = DecodeRaw<std::vector<SiteTransactionDetails>>(page->List);
  if (!list) return std::unexpected(ReplyFailure{ReplyPart::kList, list.error()});
  out.List = std::move(*list);
  return out;
}

}  // namespace

std::expected<SiteTransactionReply, ReplyFailure> ReadSiteTransactionReply(std::string_view body) {
  simdjson::dom::parser parser;
  auto root = json::dom::Parse(parser, body, kMaxNesting);
  // Texts that simdjson refuses (too deep, not JSON, or one of its stricter
  // corners) take the general parser, which has the last word on them.
  if (!root) return ReadSiteTransactionReplyInSteps(body);
  if (!root->is_object()) return std::unexpected(ReplyFailure{ReplyPart::kEnvelope, Error::New("reply is not a JSON object")});

  SiteTransactionReply out;
  json::dom::Reader envelope(*root);
  // "result" and "serviceResult" take any value; only the page is read, and
  // only for a reply that is no refusal.
  envelope.Field("rc", out.Envelope.Rc).Field("rm", out.Envelope.Rm).Field("src", out.Envelope.Src);
  if (!envelope.status()) return std::unexpected(ReplyFailure{ReplyPart::kEnvelope, envelope.status().error()});
  auto result = envelope.Find("result");
  if (out.Envelope.Rc > kLastSuccessRc || !result || result->is_null()) return out;

  json::dom::Reader page(*result);
  std::int64_t count = 0, limit = 0, offset = 0;
  page.Field("count", count).Field("limit", limit).Field("offset", offset);
  if (!page.status()) return std::unexpected(ReplyFailure{ReplyPart::kPage, page.status().error()});
  auto list = page.Find("list");
  // A page without a list has nothing to decode, which the platform never sends.
  if (!list) return std::unexpected(ReplyFailure{ReplyPart::kList, Error::New("invalid JSON text")});
  if (auto s = json::dom::Decode(*list, out.List); !s) {
    return std::unexpected(ReplyFailure{ReplyPart::kList, s.error()});
  }
  return out;
}

Result<VornServiceResult> ReadVornServiceResult(std::string_view body) {
  return ReadEnvelope<VornServiceResult>(body);
}

}  // namespace ostrel::vorn

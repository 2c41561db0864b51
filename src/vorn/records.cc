#include "vorn/records.h"

#include <concepts>
#include <memory>
#include <type_traits>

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

// Rule trees nest without a bound on the wire; a deeper tree than any site
// uses is refused rather than walked on the stack.
constexpr int kMaxRuleDepth = 32;
thread_local int rule_depth = 0;

// Reply bodies are nested at most a few levels; a body nested deeper than
// this is refused before it is parsed, so that no later recursive walk over
// the parsed value can exhaust the stack.
constexpr int kMaxNesting = 128;

Status CheckNesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return Fail("JSON text nested too deeply");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

template <class Envelope>
Result<Envelope> ReadEnvelope(std::string_view body) {
  if (auto nesting = CheckNesting(body); !nesting) return std::unexpected(nesting.error());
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

void ToJson(json::Object& o, const LockOperation& v) { Write(o, v); }
Status FromJson(const json::Value& j, LockOperation& v) {
  if (rule_depth >= kMaxRuleDepth) return Fail("rule tree nested too deeply");
  ++rule_depth;
  Status s = ReadStrict(j, v);
  --rule_depth;
  return s;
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

Result<VornServiceResult> ReadVornServiceResult(std::string_view body) {
  return ReadEnvelope<VornServiceResult>(body);
}

}  // namespace ostrel::vorn

// The vorn platform's JSON records and the result envelope that wraps every
// reply. These are the platform's wire formats: field order is key order,
// std::optional marks a field that is written as null when absent (or left
// out, where the record's ToJson says so), and the key serials are signed
// 32-bit on the wire (0xFFFFFFFF travels as -1).
//
// Reading is strict (utils/json.h) for every record except Lock, which reads
// leniently: a field of the wrong JSON type gets its zero value and a
// coordinate sent as a JSON text reads as absent. Decoding errors name the
// field, never the input bytes.
//
// Plain value types, safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "utils/json.h"

namespace ostrel::vorn {

namespace json = utils::json;

// ---- Envelopes

struct VornResult {
  std::int64_t Rc = 0;
  std::string Rm;
  std::string Src;
  std::optional<json::Raw> Result;  // absent when missing or null
};

struct VornServiceResult : VornResult {
  std::optional<json::Raw> ServiceResult;  // a list of VornError
};

struct Pagination {
  json::Raw List;
  std::int64_t Count = 0;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// The platform's own error record (not the service error of the same name).
struct VornError {
  std::string ErrorType;
  std::string Code;
  std::string ReasonCode;
  std::string ReasonMessage;
  std::optional<json::Raw> Object;  // never read
};

// ---- Keys

struct KeyMinimal {
  std::string KeyId;
  std::int32_t SerialNo = 0;
  std::string BoxNo;
};

struct KeyCertificate {
  std::int64_t Id = 0;
  std::string KeyId;
  std::string Dn;
  std::optional<std::int64_t> ExpireOn;
  std::optional<std::int64_t> IssuedOn;
  std::string Type;
  std::optional<KeyMinimal> Key;
};

struct KeySession {
  std::string AccessObjectId;
  std::string Secret;
  std::int64_t Number = 0;
};

struct Key {
  std::string KeyId;
  std::int32_t SerialNo = 0;
  std::string UserId;
  std::string BoxNo;
  std::optional<bool> Validated;
  std::string SwVersion;
  std::optional<std::string> CommsInterface;  // left out when absent
  std::optional<bool> AllowACL;               // left out when absent
  std::optional<bool> LogLoginEvents;         // left out when absent
  std::optional<double> Longitude;            // left out when absent
  std::optional<double> Latitude;             // left out when absent
  std::optional<KeyCertificate> Certificate;  // left out when absent
  std::optional<KeyCertificate> Ca;           // left out when absent
  std::optional<KeySession> Session;
};

struct KeyConfig {
  bool EnrolmentMode = false;
  std::int64_t FingerprintCount = 0;
};

struct Notification {
  std::string Message;
  std::string Colour;
  bool Buzz = false;
  bool FlashScreen = false;
  std::int64_t FlashDelayMs = 0;
};

struct SmartPhoneDevice {
  std::int64_t Id = 0;  // left out when 0
  std::string DeviceId;
  std::string UserId;
  std::string Name;
  std::string Version;
  std::string Os;
  std::int64_t LastChangedOn = 0;
};

struct FingerprintEnrolment {
  std::string Data;  // standard Base64 of the template
  std::string UserId;
  std::int32_t EnrolledOn = 0;
};

// ---- Locks and events

struct Lock {
  std::string LockId;
  std::int64_t RfId = 0;
  std::int32_t SerialNo = 0;
  std::string Description;
  std::optional<double> Longitude;
  std::optional<double> Latitude;
  std::string State;
  std::string CommissionState;
  std::int64_t Type = 0;
  std::string CommsInterface;
  std::optional<std::int64_t> ReplacementRfId;
  std::optional<std::int32_t> ReplacementSerialNo;
  std::optional<std::int32_t> FeatureVersion;

  bool FlaggedForReplacement() const;
};

struct LockState {
  std::int64_t TimeUpdated = 0;
  double Latitude = 0;
  double Longitude = 0;
  std::string CommissionState;
  std::string State;
  std::string KeyId;
  std::optional<std::int32_t> FeatureVersion;  // left out when absent
};

struct Event {
  std::optional<std::string> LogId;
  std::string KeyId;
  std::int32_t KeySerialNo = 0;
  std::optional<std::string> LockId;
  std::int32_t LockSerialNo = 0;
  std::int64_t LockRfId = 0;
  std::int64_t LoggedTime = 0;
  std::int32_t NotificationId = 0;
  float Longitude = 0;
  float Latitude = 0;
  std::string LogAction;
  std::string KeyholderId;
};

struct BatteryTrend {
  std::optional<std::int64_t> Id;  // left out when absent
  std::string AccessObjectId;
  float Value = 0;
  std::int64_t CreatedOn = 0;
  std::string Type;
};

// ---- Files and certificates

struct OtaUpdate {
  std::int64_t UpdateId = 0;
  std::string Type;
  std::string Name;
  std::string Data;  // standard Base64 of the file
};

struct OtaProgressUpdate {
  std::string Id;
  std::string State;
  std::optional<std::string> Error;   // left out when absent
  std::optional<float> Progress;      // left out when absent
  std::optional<std::int64_t> Retry;  // left out when absent
};

struct CreatedCertificate {
  std::string KeyId;
  std::string Certificate;
  std::string Key;
};

// ---- Logins

struct VornRole {
  std::string AppId;
  std::string Role;
};

struct VornLoginResponse {
  std::string UserId;
  std::string UserName;
  std::string FirstName;
  std::string LastName;
  std::string Token;
  std::vector<VornRole> UserAppRoles;
  std::optional<bool> PasswordChangeRequired;
  std::optional<std::string> PasswordToken;
};

// ---- PIN records

struct OstrelCommissionPending {
  std::string LockId;
  std::string PendingKey;
};

struct OstrelCommissionUpdate {
  std::string LockId;
  std::string PrivateKey;
};

// ---- Schedules

struct Keyholder {
  std::optional<std::string> UserId;
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
};

struct Fingerprint {
  std::optional<std::int32_t> Id;
  std::string Data;  // standard Base64 of the template
  std::optional<std::string> UserId;
};

struct UserFingerprintMinimal : Keyholder {
  std::vector<Fingerprint> Fingerprints;
};

struct LogicFeatureMultiAccess {
  std::optional<std::int32_t> VerificationCount;
  std::optional<std::int32_t> VerificationTimeout;
  std::vector<UserFingerprintMinimal> Users;
};

struct LockRule {
  std::string Rule;
  std::string ApId;
  std::int64_t RfId = 0;
  std::int32_t AssetId = 0;
  std::string Description;
  std::string State;
};

struct LockOperation {
  std::string Operation;
  std::vector<LockRule> Rules;
  // The next level of the rule tree; a pointer because the type nests itself.
  std::shared_ptr<LockOperation> Child;
};

struct AssetLogic {
  std::optional<LockOperation> States;
  std::int32_t AssetId = 0;
  std::string ApId;
  std::int64_t RfId = 0;
  std::int32_t SerialNo = 0;
  std::optional<std::string> Description;
  std::optional<bool> IsExitLock;
  std::optional<std::string> EntryType;
  std::optional<std::int32_t> MinTime;
  std::optional<std::int32_t> TimeDelay;
  std::optional<std::int32_t> TimeDelayGrace;
  std::optional<std::int32_t> DuressDelay;
  std::optional<bool> DuressEnabled;
  std::optional<LogicFeatureMultiAccess> FeatureMultiAccess;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> PendingKey;
  std::optional<std::int32_t> FeatureVersion;
};

struct SiteTransaction {
  std::string TransactionId;
  std::string PointId;
  std::string UserId;
  std::int32_t Start = 0;
  std::int32_t End = 0;
  std::optional<double> Longitude;
  std::optional<double> Latitude;
  std::optional<float> GpsRadius;
  std::string JobCard;
  std::string Operation;
  std::optional<std::int32_t> KeyPowerDownTime;
};

struct SiteTransactionDetails {
  SiteTransaction Transaction;
  std::optional<vorn::Keyholder> Keyholder;
  std::int32_t SiteUniqueId = 0;
  std::optional<std::string> SiteName;
  std::vector<AssetLogic> LogicSet;
  std::vector<vorn::Fingerprint> Fingerprint;
};

#define OSTREL_VORN_JSON(T)                 \
  void ToJson(json::Object& o, const T& v); \
  Status FromJson(const json::Value& j, T& v);

OSTREL_VORN_JSON(VornResult)
OSTREL_VORN_JSON(VornServiceResult)
OSTREL_VORN_JSON(Pagination)
OSTREL_VORN_JSON(VornError)
OSTREL_VORN_JSON(KeyMinimal)
OSTREL_VORN_JSON(KeyCertificate)
OSTREL_VORN_JSON(KeySession)
OSTREL_VORN_JSON(Key)
OSTREL_VORN_JSON(KeyConfig)
OSTREL_VORN_JSON(Notification)
OSTREL_VORN_JSON(SmartPhoneDevice)
OSTREL_VORN_JSON(FingerprintEnrolment)
OSTREL_VORN_JSON(Lock)
OSTREL_VORN_JSON(LockState)
OSTREL_VORN_JSON(Event)
OSTREL_VORN_JSON(BatteryTrend)
OSTREL_VORN_JSON(OtaUpdate)
OSTREL_VORN_JSON(OtaProgressUpdate)
OSTREL_VORN_JSON(CreatedCertificate)
OSTREL_VORN_JSON(VornRole)
OSTREL_VORN_JSON(VornLoginResponse)
OSTREL_VORN_JSON(OstrelCommissionPending)
OSTREL_VORN_JSON(OstrelCommissionUpdate)
OSTREL_VORN_JSON(Keyholder)
OSTREL_VORN_JSON(Fingerprint)
OSTREL_VORN_JSON(UserFingerprintMinimal)
OSTREL_VORN_JSON(LogicFeatureMultiAccess)
OSTREL_VORN_JSON(LockRule)
OSTREL_VORN_JSON(LockOperation)
OSTREL_VORN_JSON(AssetLogic)
OSTREL_VORN_JSON(SiteTransaction)
OSTREL_VORN_JSON(SiteTransactionDetails)

#undef OSTREL_VORN_JSON

// A reply body read as an envelope. The body must be one JSON object (an
// error page or the empty body of a failed request fails); an "rc" that is
// not an integer fails too.
Result<VornResult> ReadVornResult(std::string_view body);
Result<VornServiceResult> ReadVornServiceResult(std::string_view body);

// ---- Schedule replies

// Codes up to this one count as success, negative ones included.
inline constexpr std::int64_t kLastSuccessRc = 210;

// A schedule reply: the envelope's "rc", "rm" and "src" (its Result and
// ServiceResult stay absent) and the schedules of the page in "result".
struct SiteTransactionReply {
  VornServiceResult Envelope;
  std::vector<SiteTransactionDetails> List;
};
enum class ReplyPart { kEnvelope, kPage, kList };
struct ReplyFailure {
  ReplyPart Part;  // the part that did not decode
  Error Cause;
};

// Reads a schedule reply body with one parse. The page is read only when
// "rc" is kLastSuccessRc or below and "result" is not null; otherwise List
// stays empty. Decoding rules and error texts are those of ReadVornServiceResult
// followed by DecodeRaw of the page and of its list, nesting limit included.
std::expected<SiteTransactionReply, ReplyFailure> ReadSiteTransactionReply(std::string_view body);

// Decodes a raw payload ("result", a page's "list") into a record.
template <class T>
Result<T> DecodeRaw(const json::Raw& raw) {
  return json::Unmarshal<T>(raw.text);
}

}  // namespace ostrel::vorn

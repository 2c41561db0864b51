// The records shared by key sessions and the services: keys, locks, events,
// access schedules, certificates, files and phone logins.
//
// Plain value types: copy freely, no invariants beyond their field types.
// "Optional" fields are std::optional; every time stamp is Unix seconds
// except the certificate instants, which are utils::Time. The JSON forms of
// the records that travel as JSON are in domain/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/types.h"
#include "utils/time.h"

namespace ostrel::domain {

using Bytes = std::vector<std::uint8_t>;

// The current time in whole Unix seconds.
using utils::UnixTime;

struct Session {
  std::string Secret;  // standard Base64
  std::int64_t No = 0;
  friend bool operator==(const Session&, const Session&) = default;
};

struct KeyMinimal {
  KeySerialNumber Serial = 0;
  std::string BoxNo;
  std::string KeyId;
  friend bool operator==(const KeyMinimal&, const KeyMinimal&) = default;
};

struct Certificate {
  std::string Id;
  std::string DistinguishName;
  utils::Time ExpireOn;
  utils::Time IssuedOn;
  std::optional<KeyMinimal> Key;

  // Same distinguished name and the same two instants; Id and Key are not
  // compared.
  bool Equals(const Certificate& other) const;
};

// What a session sends to record a key's certificate or CA.
struct UpdateCertificate : Certificate {
  std::string KeyId;
};

struct CreatedCertificate {
  std::string Certificate;
  std::string Key;  // the private key
  std::string KeyId;
  std::string CertificateSerial;
};

struct Key {
  std::string ID;
  KeySerialNumber Serial = 0;
  std::string Version;
  std::string BoxNo;
  std::optional<double> Longitude;
  std::optional<double> Latitude;
  std::optional<bool> Active;
  std::string UserID;
  bool AllowACL = false;
  bool Validated = false;
  bool LogLoginEvent = false;
  std::optional<domain::Certificate> Certificate;
  std::optional<domain::Certificate> CA;
  std::optional<domain::Session> Session;

  // "0x%08X [%s]" of Serial and BoxNo.
  std::string String() const;
};

struct CoordinateComponent {
  std::optional<double> Longitude;
  std::optional<double> Latitude;
  std::optional<float> Radius;
  friend bool operator==(const CoordinateComponent&, const CoordinateComponent&) = default;
};

CoordinateComponent NewCoordinateComponent(std::optional<double> longitude, std::optional<double> latitude,
                                           std::optional<float> radius);

struct Event {
  std::int64_t ID = 0;
  std::optional<std::string> KeyId;
  std::int32_t KeySerial = 0;
  EventType Type = 0;
  std::int64_t RF = 0;
  std::int32_t Serial = 0;
  std::int64_t Time = 0;
  std::optional<double> Longitude;
  std::optional<double> Latitude;
  std::optional<std::string> UserId;
  Bytes Fingerprint;
  std::optional<domain::LogAction> LogAction;
  std::optional<std::int32_t> FeatureVersion;
  std::optional<float> BatteryLow;
  std::optional<float> BatteryHigh;

  bool ValidSerial() const;  // lock serial none of 0, 0x12345678, -1
  bool ValidRF() const;      // RF id neither 0 nor 0xFFFFFFFF
  bool ValidLockCreationInfo() const;
  bool ValidPosition() const;  // both coordinates present and non-zero
  bool HaveTrends() const;     // a battery reading is present
};

struct LockStateUpdate {
  std::string Id;
  std::int64_t TimeUpdated = 0;
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::optional<LockCommissionState> CommissionState;
  std::optional<LockState> State;
  std::string KeyID;
  std::optional<std::int32_t> FeatureVersion;
};

struct Lock {
  std::string Id;
  std::int32_t Serial = 0;
  std::int64_t RfId = 0;
  std::optional<std::string> Description;
  LockState State = LockState::CLOSED;
  std::optional<LockCommissionState> CommissionState;
  std::optional<CoordinateComponent> Position;
  std::optional<bool> flaggedForReplacement;  // never part of the JSON form
  std::optional<CommunicationInterface> Communication;
  std::optional<std::int32_t> FeatureVersion;
  std::optional<std::int32_t> PinCode;
  std::optional<std::int32_t> PendingPinCode;

  bool FlaggedForReplacement() const { return flaggedForReplacement.value_or(false); }

  LockStateUpdate CreateStateUpdate(const std::string& key_id, const Event& event, LockState state) const;
  LockStateUpdate CreateCommissionUpdate(const std::string& key_id, const Event& event,
                                         LockCommissionState state) const;
};

// A new lock for an unknown lock seen in an event.
Lock CreateLock(const Event& event);

// ---- Access schedules

struct TimeComponent {
  std::int64_t Start = 0;
  std::int64_t End = 0;
};

struct SiteComponent {
  std::int32_t SiteId = 0;
  std::string Name;
};

struct LogicRule {
  RfIdType RfId = 0;
  AssetRuleState Rule = AssetRuleState::CLOSED;
  LockState State = LockState::CLOSED;
  std::string Description;
  std::int32_t AssetId = 0;
};

struct LogicComponent {
  OperationAction Operation = OperationAction::AND;
  std::vector<LogicRule> Rules;
};

struct AccessComponent {
  std::optional<std::int32_t> MinimumTime;
  std::optional<domain::EntryType> EntryType;
  std::optional<bool> ExitLock;
  std::optional<std::uint32_t> KeyPowerDown;
};

struct TimeDelayComponent {
  std::int32_t TimeDelay = 0;
  std::int32_t TimeDelayGrace = 0;
  std::optional<std::int32_t> Duress;
};

struct Fingerprint {
  std::string Id;
  Bytes Data;  // the template
  std::string UserId;
};

struct UserInformation {
  std::string Id;
  std::string FirstName;
  std::string LastName;
};

struct Keyholder : UserInformation {
  std::int64_t Index = 0;
  std::vector<Fingerprint> Fingerprints;
};

struct VerificationComponent {
  std::vector<Keyholder> Users;
  std::int32_t Timeout = 0;
};

struct Transaction {
  std::string Id;
  TransactionOperationType Operation = TransactionOperationType::ACCESS;
  domain::Lock Lock;
  Keyholder User;
  std::optional<std::string> JobCard;
  std::optional<TimeComponent> Time;
  std::optional<SiteComponent> Site;
  std::optional<CoordinateComponent> Position;
  std::optional<LogicComponent> Logic;
  std::optional<AccessComponent> Access;
  std::optional<TimeDelayComponent> TimeDelay;
  std::optional<VerificationComponent> Verification;
};

// ---- Key records

struct KeyConfig {
  std::int32_t Time = 0;
  bool ManualMode = false;
  bool ACLEnabled = false;
  std::int64_t EnrolmentCount = 0;
};

struct KeyNotification {
  std::string Top;
  std::string Bottom;
  std::string Color;
  friend bool operator==(const KeyNotification&, const KeyNotification&) = default;
};

KeyNotification EmptyNotification();
KeyNotification ExceptionNotification(const std::string& message);

struct KeyLogin {
  std::int64_t Serial = 0;
  std::optional<std::string> Box;
};

// ---- Files

struct File {
  std::string Id;
  std::string Name;
  domain::FileType FileType = FileType::FIRMWARE;
  Bytes Data;
  std::uint32_t Crc = 0;  // CRC-32 of Data
  std::int8_t RetryCount = 0;
};

struct FileChunk {
  std::int32_t Sequence = 0;
  Bytes Data;
};

struct FileOtaStatusUpdate {
  std::string Id;
  std::string State;
  std::optional<std::string> Error;
  std::optional<float> Progress;
  std::optional<std::int64_t> Retry;
};

// ---- Battery, phone and login records

struct BatteryTrend {
  std::string KeyId;
  float Value = 0;
  std::int64_t CreatedOn = 0;
  TrendType Type = TrendType::LOW;
};

struct BatteryTrendResponse : BatteryTrend {
  std::optional<std::string> ID;
};

struct Device {
  std::string Id;
  std::string UserId;
  std::string Name;
  std::string Version;
  std::string OS;

  // "Device ID [%s] - %s version %s" of Id, Name and Version.
  std::string String() const;
};

struct FingerprintEnrolment {
  std::string Id;
  std::string Data;  // standard Base64 of the template
  std::string UserId;
  std::int64_t EnrolledOn = 0;
};

struct PasswordChangeRequest {
  std::optional<std::string> ResetToken;
  bool IsValid() const { return ResetToken.has_value(); }
};

struct LoginResponse {
  std::string UserID;
  std::string SessionCookie;  // never written
  std::string Token;
  std::int64_t ExpireAt = 0;
  std::int64_t ExpireIn = 0;
  bool KeyActive = false;
  std::vector<std::string> Roles;
  std::optional<domain::Session> Session;
  std::optional<domain::PasswordChangeRequest> PasswordChangeRequest;  // never written
};

struct PasswordChange {
  std::string Password;
  std::string NewPassword;
  std::string ConfirmPassword;
};

// The body of the phone REST API's error answers. Data is any JSON value kept
// as text; absent leaves the key out, an empty text writes null.
struct ErrorMessage {
  std::string Sfc;
  std::string Message;
  std::optional<std::string> Data;
};

}  // namespace ostrel::domain

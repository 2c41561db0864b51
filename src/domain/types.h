// Scalars, enumerations and event type codes of the domain model.
//
// Enumerations are plain signed integers on every wire (JSON, the platform),
// so values outside the named ones can occur; every text form below maps
// them to a fixed fallback instead of failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::domain {

using KeySerialNumber = std::uint32_t;
using RfIdType = std::int64_t;
using EventType = std::int64_t;

// "0x%08X": how key serials appear in logs.
std::string Hex(KeySerialNumber serial);

enum class LockState : std::int64_t { CLOSED = 0, OPEN = 1, UNKNOWN = 2 };
enum class LockCommissionState : std::int64_t { DISCOVERED = 0, UNCOMMISSIONED = 1, COMMISSIONED = 2 };
enum class CommunicationInterface : std::int64_t { RF = 0, BT = 1 };
enum class LogAction : std::int64_t { NONE = 0, USE_LOCK_SERIAL = 1 };
enum class TransactionOperationType : std::int64_t {
  ACCESS = 0,
  ACCESS_COMMISSION = 1,
  SYNC_SITE = 2,
  LATCH_REPLACEMENT = 3,
};
enum class OperationAction : std::int64_t { AND = 0, OR = 1 };
enum class AssetRuleState : std::int64_t { CLOSED = 0, OPEN = 1 };
enum class EntryType : std::int64_t { MULTIPLE = 0, SINGLE = 1 };
enum class TrendType : std::int32_t { LOW = 0, HIGH = 1 };
enum class FileType : std::int64_t { FIRMWARE = 0, CERTIFICATE = 1, KEY = 2, CA = 3 };

// Text forms; they are also the platform's wire values.
std::string_view ToString(LockState v);               // 0 CLOSED, 1 OPEN, else UNKNOWN
std::string_view ToString(LockCommissionState v);     // 1, 2 named, else DISCOVERED
std::string_view ToString(CommunicationInterface v);  // 1 BT, else RF
std::string_view ToString(LogAction v);               // 1 USE_LOCK_SERIAL, else NONE

// The entry type as the key link carries it: 1 and 2 as they are, else 0.
std::uint32_t Value(EntryType v);

// Event type codes. Keys upload the codes without names; the names are ours.
inline constexpr EventType EventLockDiscovery = 1;
inline constexpr EventType EventLockCommissionSuccess = 11;
inline constexpr EventType EventLatchReplacement = 18;
inline constexpr EventType EventLockReplacement = 19;
inline constexpr EventType EventKeyLogin = 24;
inline constexpr EventType EventTransferSuccess = 27;
inline constexpr EventType EventTransferFailed = 28;
inline constexpr EventType EventUploadSuccess = 29;
inline constexpr EventType EventUploadFailed = 30;
inline constexpr EventType EventKeyNotValid = 68;
inline constexpr EventType EventFingerprintEnrolment = 73;
inline constexpr EventType EventDuressActivated = 90;
inline constexpr EventType EventKeyAtSite = 91;
inline constexpr EventType EventKeyLeftSite = 92;
inline constexpr EventType EventOstrelCommissionSuccess = 93;
inline constexpr EventType EventDuressLogged = 304;
inline constexpr EventType EventKeyLogout = 322;

// Codes without a name: a lock was opened (2, 6) or closed (3, 4, 5).
bool IsLockOpenedEvent(EventType type);
bool IsLockClosedEvent(EventType type);

}  // namespace ostrel::domain

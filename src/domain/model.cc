/*
 * Gives the domain records their small rules: text forms of enums and serials, validity tests on
 * events, and the building of locks and lock updates from events. An event from an unknown lock
 * becomes a Lock through CreateLock; for a known lock, the two Create...Update methods share
 * BaseUpdate and then set the one state that changed. Nothing here keeps state between calls.
 */
#include "domain/model.h"

#include <fmt/format.h>

namespace ostrel::domain {

// Pads to eight upper-case digits: 0x1A2B gives "0x00001A2B".
std::string Hex(KeySerialNumber serial) { return fmt::format("0x{:08X}", serial); }

// The default also takes numbers outside the enumerators, so the text is never empty.
std::string_view ToString(LockState v) {
  switch (v) {
    case LockState::CLOSED: return "CLOSED";
    case LockState::OPEN: return "OPEN";
    default: return "UNKNOWN";
  }
}

std::string_view ToString(LockCommissionState v) {
  switch (v) {
    case LockCommissionState::UNCOMMISSIONED: return "UNCOMMISSIONED";
    case LockCommissionState::COMMISSIONED: return "COMMISSIONED";
    default: return "DISCOVERED";
  }
}

std::string_view ToString(CommunicationInterface v) { return v == CommunicationInterface::BT ? "BT" : "RF"; }

std::string_view ToString(LogAction v) { return v == LogAction::USE_LOCK_SERIAL ? "USE_LOCK_SERIAL" : "NONE"; }

// Only 1 and 2 pass through; any other number, such as 3 or -1, becomes 0.
std::uint32_t Value(EntryType v) {
  const auto n = static_cast<std::int64_t>(v);
  return n == 1 || n == 2 ? static_cast<std::uint32_t>(n) : 0;
}

// Types outside this list and the next, such as 1, count as neither opened nor closed.
bool IsLockOpenedEvent(EventType type) { return type == 2 || type == 6; }
bool IsLockClosedEvent(EventType type) { return type == 3 || type == 4 || type == 5; }

bool Certificate::Equals(const Certificate& other) const {
  return DistinguishName == other.DistinguishName && ExpireOn == other.ExpireOn && IssuedOn == other.IssuedOn;
}

std::string Key::String() const { return fmt::format("0x{:08X} [{}]", Serial, BoxNo); }

std::string Device::String() const { return fmt::format("Device ID [{}] - {} version {}", Id, Name, Version); }

CoordinateComponent NewCoordinateComponent(std::optional<double> longitude, std::optional<double> latitude,
                                           std::optional<float> radius) {
  return CoordinateComponent{longitude, latitude, radius};
}

bool Event::ValidSerial() const { return Serial != 0 && Serial != 0x12345678 && Serial != -1; }

// RF is 64 bits wide, so the upper value is compared as 4294967295, whereas the 32-bit Serial
// above is compared with -1.
bool Event::ValidRF() const { return RF != 0 && RF != 0xFFFFFFFF; }

bool Event::ValidLockCreationInfo() const { return ValidSerial() && ValidRF(); }

// A single zero coordinate is enough to fail: latitude 0.0 with longitude 12.5 is not valid.
bool Event::ValidPosition() const {
  return Latitude.has_value() && Longitude.has_value() && *Latitude != 0.0 && *Longitude != 0.0;
}

bool Event::HaveTrends() const { return BatteryHigh.has_value() || BatteryLow.has_value(); }

// Does not test the event; ValidLockCreationInfo is a separate call. Id stays empty, and the
// description and pins unset.
Lock CreateLock(const Event& event) {
  Lock lock;
  lock.Serial = event.Serial;
  lock.RfId = event.RF;
  lock.State = LockState::UNKNOWN;
  lock.CommissionState = LockCommissionState::DISCOVERED;
  // Needs both coordinates present but, unlike ValidPosition, accepts zeros.
  if (event.Longitude && event.Latitude) {
    lock.Position = NewCoordinateComponent(event.Longitude, event.Latitude, std::nullopt);
  }
  lock.Communication = CommunicationInterface::RF;
  lock.FeatureVersion = event.FeatureVersion;
  return lock;
}

namespace {

LockStateUpdate BaseUpdate(const Lock& lock, const std::string& key_id, const Event& event) {
  LockStateUpdate u;
  u.Id = lock.Id;
  u.TimeUpdated = event.Time;
  u.Latitude = event.Latitude;
  u.Longitude = event.Longitude;
  // The event's own key id wins; an absent or empty one falls back to the caller's, so "" with
  // key_id "k7" gives "k7".
  u.KeyID = event.KeyId && !event.KeyId->empty() ? *event.KeyId : key_id;
  u.FeatureVersion = event.FeatureVersion;
  return u;
}

}  // namespace

// Leaves CommissionState unset, so the update carries only the open or closed state; the lock
// itself is not changed.
LockStateUpdate Lock::CreateStateUpdate(const std::string& key_id, const Event& event, LockState state) const {
  LockStateUpdate u = BaseUpdate(*this, key_id, event);
  u.State = state;
  return u;
}

LockStateUpdate Lock::CreateCommissionUpdate(const std::string& key_id, const Event& event,
                                             LockCommissionState state) const {
  LockStateUpdate u = BaseUpdate(*this, key_id, event);
  u.CommissionState = state;
  return u;
}

KeyNotification EmptyNotification() { return KeyNotification{}; }

KeyNotification ExceptionNotification(const std::string& message) { return KeyNotification{message, "", ""}; }

}  // namespace ostrel::domain

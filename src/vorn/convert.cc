#include "vorn/convert.h"

#include "common/base64.h"
#include "common/logging.h"

namespace ostrel::vorn {

domain::LockState lockStateFromString(std::string_view text) {
  if (text == "OPEN") return domain::LockState::OPEN;
  if (text == "CLOSED") return domain::LockState::CLOSED;
  return domain::LockState::UNKNOWN;
}

domain::LockCommissionState lockCommissionStateFromString(std::string_view text) {
  if (text == "COMMISSIONED") return domain::LockCommissionState::COMMISSIONED;
  if (text == "UNCOMMISSIONED") return domain::LockCommissionState::UNCOMMISSIONED;
  return domain::LockCommissionState::DISCOVERED;
}

domain::Lock toDomainLock(const Lock& lock) {
  domain::Lock out;
  out.Id = lock.LockId;
  out.Serial = lock.SerialNo;
  out.RfId = lock.RfId;
  out.Description = lock.Description;
  out.State = lockStateFromString(lock.State);
  // Empty text leaves the commission state unset; passing it to the parser would turn it into
  // DISCOVERED.
  if (!lock.CommissionState.empty()) out.CommissionState = lockCommissionStateFromString(lock.CommissionState);
  if (!lock.CommsInterface.empty()) {
    // Any text other than "BT" counts as RF, while empty text skips this and leaves the field
    // unset.
    out.Communication =
        lock.CommsInterface == "BT" ? domain::CommunicationInterface::BT : domain::CommunicationInterface::RF;
  }
  // A position needs both coordinates; one alone is dropped.
  if (lock.Longitude && lock.Latitude) {
    out.Position = domain::NewCoordinateComponent(lock.Longitude, lock.Latitude, std::nullopt);
  }
  out.FeatureVersion = lock.FeatureVersion;
  return out;
}

Lock fromDomainLock(const domain::Lock& lock) {
  Lock out;
  out.LockId = lock.Id;
  out.RfId = lock.RfId;
  out.SerialNo = lock.Serial;
  out.Description = lock.Description.value_or("");
  out.State = std::string(domain::ToString(lock.State));
  if (lock.CommissionState) out.CommissionState = std::string(domain::ToString(*lock.CommissionState));
  if (lock.Position) {
    out.Longitude = lock.Position->Longitude;
    out.Latitude = lock.Position->Latitude;
  }
  // The record has no unset form here: a lock without a known interface goes out as RF.
  out.CommsInterface = std::string(domain::ToString(lock.Communication.value_or(domain::CommunicationInterface::RF)));
  out.FeatureVersion = lock.FeatureVersion;
  return out;
}

LockState fromDomainLockUpdate(const domain::LockStateUpdate& update) {
  LockState out;
  out.TimeUpdated = update.TimeUpdated;
  if (update.State) out.State = std::string(domain::ToString(*update.State));
  if (update.CommissionState) out.CommissionState = std::string(domain::ToString(*update.CommissionState));
  // Missing coordinates go out as 0, which a receiver cannot tell from a real 0. An unset state or
  // commission state, by contrast, leaves the record's field at its default.
  out.Latitude = update.Latitude.value_or(0);
  out.Longitude = update.Longitude.value_or(0);
  out.KeyId = update.KeyID;
  out.FeatureVersion = update.FeatureVersion;
  return out;
}

Event fromDomainEvent(const domain::Event& event) {
  Event out;
  out.KeyId = event.KeyId.value_or("");
  out.KeySerialNo = event.KeySerial;
  out.LockSerialNo = event.Serial;
  out.LockRfId = event.RF;
  out.LoggedTime = event.Time;
  // The type crosses as the enum's number, not as text, so renumbering the domain enum would
  // change what is sent.
  out.NotificationId = static_cast<std::int32_t>(event.Type);
  out.Longitude = static_cast<float>(event.Longitude.value_or(0));
  out.Latitude = static_cast<float>(event.Latitude.value_or(0));
  // An event without a log action is sent with the text for NONE, and a missing key or user id
  // becomes an empty string.
  out.LogAction = std::string(domain::ToString(event.LogAction.value_or(domain::LogAction::NONE)));
  out.KeyholderId = event.UserId.value_or("");
  return out;
}

Key fromDomainKey(const domain::Key& key) {
  Key out;
  out.KeyId = key.ID;
  out.SerialNo = static_cast<std::int32_t>(key.Serial);
  out.UserId = key.UserID;
  out.BoxNo = key.BoxNo;
  out.SwVersion = key.Version;
  out.Longitude = key.Longitude;
  out.Latitude = key.Latitude;
  return out;
}

domain::Key toDomainKey(const Key& key) {
  domain::Key out;
  out.ID = key.KeyId;
  out.Serial = static_cast<domain::KeySerialNumber>(key.SerialNo);
  out.UserID = key.UserId;
  out.BoxNo = key.BoxNo;
  out.Version = key.SwVersion;
  // An absent flag reads as false, so a key counts as validated only when the platform says so.
  out.Validated = key.Validated.value_or(false);
  out.LogLoginEvent = key.LogLoginEvents.value_or(false);
  out.Certificate = toDomainCertificate(key.Certificate);
  out.CA = toDomainCertificate(key.Ca);
  if (key.Session) out.Session = toDomainSession(*key.Session);
  return out;
}

domain::Session toDomainSession(const KeySession& session) {
  return domain::Session{.Secret = session.Secret, .No = session.Number};
}

std::optional<domain::Certificate> toDomainCertificate(const std::optional<KeyCertificate>& certificate) {
  if (!certificate) return std::nullopt;
  domain::Certificate out;
  out.Id = std::to_string(certificate->Id);
  out.DistinguishName = certificate->Dn;
  // An absent date is left at the field's default and not converted from 0, which would read as
  // 1970-01-01.
  if (certificate->ExpireOn) out.ExpireOn = utils::Time::FromUnix(*certificate->ExpireOn);
  if (certificate->IssuedOn) out.IssuedOn = utils::Time::FromUnix(*certificate->IssuedOn);
  if (certificate->Key) {
    out.Key = domain::KeyMinimal{.Serial = static_cast<domain::KeySerialNumber>(certificate->Key->SerialNo),
                                 .BoxNo = certificate->Key->BoxNo,
                                 .KeyId = certificate->KeyId};
  }
  return out;
}

KeyCertificate fromDomainCertificate(const domain::UpdateCertificate& certificate) {
  KeyCertificate out;
  out.KeyId = certificate.KeyId;
  out.Dn = certificate.DistinguishName;
  out.ExpireOn = certificate.ExpireOn.Unix();
  out.IssuedOn = certificate.IssuedOn.Unix();
  out.Type = "CERTIFICATE";
  return out;
}

domain::KeyConfig toDomainKeyConfig(const KeyConfig& config) {
  domain::KeyConfig out;
  // Manual mode is set whatever the platform's record holds; only the fingerprint count is taken
  // from it.
  out.ManualMode = true;
  out.EnrolmentCount = config.FingerprintCount;
  return out;
}

// Splits the message at its first two line breaks: the first line becomes Top, the second Bottom,
// and the rest is dropped. Without a break the whole text is Top and Bottom keeps its default.
domain::KeyNotification toDomainNotification(const Notification& notification) {
  domain::KeyNotification out;
  const std::string& m = notification.Message;
  if (auto first = m.find('\n'); first != std::string::npos) {
    out.Top = m.substr(0, first);
    auto second = m.find('\n', first + 1);
    // For "Low\nCharge now\nX", first is 3 and second is 14, so 10 characters from position 4 give
    // "Charge now". If the message ends at the first break, the start equals the length, which
    // substr accepts, and Bottom is empty.
    out.Bottom = m.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  } else {
    out.Top = m;
  }
  out.Color = notification.Colour;
  return out;
}

std::vector<domain::File> toDomainOtaUpdate(const std::vector<OtaUpdate>& updates) {
  std::vector<domain::File> out;
  out.reserve(updates.size());
  for (const auto& u : updates) {
    auto data = base64::Decode(u.Data);
    if (!data) {
      logging::Err().Msgf("Could not Base64 decode file data for {}", u.UpdateId);
      // A dropped entry does not stop the others, so the result can be shorter than the input and
      // positions in the two lists may not match.
      continue;
    }
    domain::File f;
    if (u.Type == "CERTIFICATE") {
      f.FileType = domain::FileType::CERTIFICATE;
    } else if (u.Type == "KEY") {
      f.FileType = domain::FileType::KEY;
    } else if (u.Type == "CA") {
      f.FileType = domain::FileType::CA;
    } else {
      // Any other type text, including an empty one, is taken as firmware.
      f.FileType = domain::FileType::FIRMWARE;
    }
    f.Id = std::to_string(u.UpdateId);
    f.Name = u.Name;
    f.Data = std::move(*data);
    out.push_back(std::move(f));
  }
  return out;
}

SmartPhoneDevice toVornDevice(const std::string& device_id, const std::string& user_id, const std::string& name,
                              const std::string& version, const std::string& os) {
  SmartPhoneDevice out;
  out.DeviceId = device_id;
  out.UserId = user_id;
  out.Name = name;
  out.Version = version;
  out.Os = os;
  out.LastChangedOn = utils::UnixTime();
  return out;
}

domain::Device fromVornDevice(const SmartPhoneDevice& device) {
  return domain::Device{
      .Id = device.DeviceId, .UserId = device.UserId, .Name = device.Name, .Version = device.Version, .OS = device.Os};
}

BatteryTrend TrendFromDomain(const domain::BatteryTrend& trend) {
  BatteryTrend out;
  out.AccessObjectId = trend.KeyId;
  out.Value = trend.Value;
  out.CreatedOn = trend.CreatedOn;
  // Every trend type except LOW is sent as a high reading; DomainFromTrend likewise reads any text
  // but the low one as HIGH.
  out.Type = trend.Type == domain::TrendType::LOW ? "BATT_LOW_READING" : "BATT_HIGH_READING";
  return out;
}

domain::BatteryTrendResponse DomainFromTrend(const BatteryTrend& trend) {
  domain::BatteryTrendResponse out;
  out.KeyId = trend.AccessObjectId;
  out.Value = trend.Value;
  out.CreatedOn = trend.CreatedOn;
  out.Type = trend.Type == "BATT_LOW_READING" ? domain::TrendType::LOW : domain::TrendType::HIGH;
  // The platform's numeric id becomes text, and stays at the field's default when absent.
  // TrendFromDomain sets no id on the way out.
  if (trend.Id) out.ID = std::to_string(*trend.Id);
  return out;
}

}  // namespace ostrel::vorn

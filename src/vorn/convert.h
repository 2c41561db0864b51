// Conversions between the vorn platform's records and the domain model.
//
// Pure functions: none fails and none logs, except toDomainOtaUpdate, which
// logs and drops an entry whose data is not valid Base64. Key serials cross
// as the same 32 bits (the platform's signed int32, our unsigned serial).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/model.h"
#include "vorn/records.h"

namespace ostrel::vorn {

// "OPEN" -> OPEN, "CLOSED" -> CLOSED, anything else UNKNOWN.
domain::LockState lockStateFromString(std::string_view text);
// "COMMISSIONED", "UNCOMMISSIONED" named, anything else DISCOVERED.
domain::LockCommissionState lockCommissionStateFromString(std::string_view text);

domain::Lock toDomainLock(const Lock& lock);
Lock fromDomainLock(const domain::Lock& lock);
LockState fromDomainLockUpdate(const domain::LockStateUpdate& update);
Event fromDomainEvent(const domain::Event& event);

Key fromDomainKey(const domain::Key& key);
domain::Key toDomainKey(const Key& key);
domain::Session toDomainSession(const KeySession& session);
std::optional<domain::Certificate> toDomainCertificate(const std::optional<KeyCertificate>& certificate);
KeyCertificate fromDomainCertificate(const domain::UpdateCertificate& certificate);
domain::KeyConfig toDomainKeyConfig(const KeyConfig& config);
domain::KeyNotification toDomainNotification(const Notification& notification);

std::vector<domain::File> toDomainOtaUpdate(const std::vector<OtaUpdate>& updates);

// "lastChangedOn" is the current Unix time; "id" is left out.
SmartPhoneDevice toVornDevice(const std::string& device_id, const std::string& user_id, const std::string& name,
                              const std::string& version, const std::string& os);
domain::Device fromVornDevice(const SmartPhoneDevice& device);

BatteryTrend TrendFromDomain(const domain::BatteryTrend& trend);
domain::BatteryTrendResponse DomainFromTrend(const BatteryTrend& trend);

}  // namespace ostrel::vorn

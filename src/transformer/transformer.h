// Conversion of a key's schedules from the domain model to link messages.
//
// Pure functions: each reads its arguments, keeps no state and builds a new
// message; the caller numbers the items. The forms that take `out` replace
// whatever it held: a caller that converts many items into one message,
// encoding each in turn, reuses its texts' and parts' memory. Display
// texts are cut to 31 bytes at a character boundary, except those of the
// update-phase notification. Numbers that do not fit a link field are
// defined, never undefined behaviour: NaN leaves a field out, out-of-range
// values are clamped (a negative duration or index to 0, the exit-lock
// extension at the largest time). Debug lines never carry a fingerprint
// template.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "domain/model.h"
#include "pb/vorn.pb.h"

namespace ostrel::transformer {

// Added to the end of the window of a transaction for an exit lock.
inline constexpr std::int64_t kExitLockExtension = 14400;

pb::Transaction Convert(std::uint32_t sequence, bool ignore_gps, domain::KeySerialNumber serial,
                        const domain::Transaction& transaction);
void Convert(pb::Transaction& out, std::uint32_t sequence, bool ignore_gps, domain::KeySerialNumber serial,
             const domain::Transaction& transaction);

pb::FingerprintInformation ConvertFingerprint(std::uint32_t sequence, const std::string& id,
                                              std::span<const std::uint8_t> data, const std::string& user_id);
void ConvertFingerprint(pb::FingerprintInformation& out, std::uint32_t sequence, const std::string& id,
                        std::span<const std::uint8_t> data, const std::string& user_id);

pb::LockStatusInformation ConvertLockState(std::uint32_t sequence, domain::RfIdType rf_id,
                                           domain::AssetRuleState rule, domain::LockState state,
                                           const std::string& description, std::int32_t asset_id);
void ConvertLockState(pb::LockStatusInformation& out, std::uint32_t sequence, domain::RfIdType rf_id,
                      domain::AssetRuleState rule, domain::LockState state, const std::string& description,
                      std::int32_t asset_id);

pb::UserInformation ConvertUserInfo(std::uint32_t sequence, const std::string& id, const std::string& first_name,
                                    const std::string& last_name);
void ConvertUserInfo(pb::UserInformation& out, std::uint32_t sequence, const std::string& id,
                     const std::string& first_name, const std::string& last_name);

// The notification among the schedule messages: texts cut like the others.
pb::Notification ConvertNotification(const domain::KeyNotification& notification);
void ConvertNotification(pb::Notification& out, const domain::KeyNotification& notification);
// The notification of the update phase: the key shows it as the platform
// wrote it, so its texts go whole.
pb::Notification ConvertUpdateNotification(const domain::KeyNotification& notification);

pb::KeyTransactionSetup ConvertTransactionConfig(std::uint32_t sequence, std::uint32_t power_down);
void ConvertTransactionConfig(pb::KeyTransactionSetup& out, std::uint32_t sequence, std::uint32_t power_down);

// The link lock state: CLOSED 0, OPEN 1, anything else UNKNOWN 2.
pb::LockState FromDomainLockState(domain::LockState state);

pb::TransactionType ToLinkType(domain::TransactionOperationType operation);

}  // namespace ostrel::transformer

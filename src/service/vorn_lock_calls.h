// The vorn platform calls behind the handling of uploaded key events and the
// session's own log events: finding and creating locks, a lock's state,
// position, last-change time and ostrel commissioning, the replacement
// flags, the event log, a key arriving at or leaving its site, and battery
// readings. Free functions over the service-account pool, so that
// VornService's methods are one-line forwards:
//
//   bool VornService::LogEvent(const domain::Event& e) {
//     return vornlocks::LogEvent(*httpService, eventMetric, e);
//   }
//
// Each call sends at most one request and reads the reply body as the
// platform's result envelope whatever the HTTP status was; a body that is no
// envelope fails the call. Boolean calls report every failure as false after
// one error line. Lock and key ids are percent-encoded into paths and
// queries. Nothing is kept between calls (the events histogram guards
// itself), so every function may run on many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "metric/histogram.h"
#include "wexo/pool.h"

namespace ostrel::service::vornlocks {

// None and no error when the reply holds no "result" ("rc" is not looked
// at). The lock counts as flagged for replacement when the platform's record
// names a replacement RF id or serial.
MaybeResult<domain::Lock> FindByRfOrSerial(wexo::HttpServicePool& pool, std::int64_t rf_id, std::int32_t serial);

// The stored lock; "add lock response empty" when the reply has no "result".
MaybeResult<domain::Lock> Add(wexo::HttpServicePool& pool, const domain::Lock& lock, const std::string& key_id);

// Sends nothing.
bool UpdatePosition(const domain::Lock& lock, float longitude, float latitude);

// Records the wait for the reply, in whole milliseconds, into `events`
// whatever the outcome.
bool LogEvent(wexo::HttpServicePool& pool, metric::HistogramMetric& events, const domain::Event& event);

bool UpdateState(wexo::HttpServicePool& pool, const domain::LockStateUpdate& update);
bool UpdateLocation(wexo::HttpServicePool& pool, const domain::Lock& lock, std::int64_t time);
bool UpdateLastChange(wexo::HttpServicePool& pool, const std::string& lock_id, std::int64_t time);
bool PossibleLatchReplacement(wexo::HttpServicePool& pool, const std::string& lock_id, const domain::Event& event);
bool PossibleLockReplacement(wexo::HttpServicePool& pool, const std::string& lock_id, const domain::Event& event);
// Sends the domain event's own JSON form.
bool CheckReplacement(wexo::HttpServicePool& pool, const std::string& lock_id, const domain::Event& event);
bool OstrelCommission(wexo::HttpServicePool& pool, const std::string& lock_id, std::int64_t time);

// Success is an "rc" from 200 to 210; a refusal fails with "failed arrive
// at site" and "failed leave site".
Status KeyArriveAtSite(wexo::HttpServicePool& pool, const std::string& key_id);
Status KeyDepartSite(wexo::HttpServicePool& pool, const std::string& key_id);

// An empty list sends nothing. "invalid response" for an "rc" outside 200
// to 210; an empty list when the reply has no "result".
Result<std::vector<domain::BatteryTrendResponse>> LogBatteryTrends(wexo::HttpServicePool& pool,
                                                                   const std::vector<domain::BatteryTrend>& trends);

}  // namespace ostrel::service::vornlocks

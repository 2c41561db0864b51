// VornEventHandler: turns one key event uploaded in a session into the
// platform calls that keep the records current: the lock lookup, the
// replacement check, the handler of the event's type, the event log, the
// lock's last-change stamp and the key's battery readings.
//
// Contract:
// - One handler per key session, used only by that session's thread. Its
//   key is the session's key when the handler was built and never changes;
//   without a key the events carry no key fields and no readings are sent.
// - HandleEvent returns no error only when the event was handled and may be
//   acknowledged to the key; on an error the key keeps the event and sends
//   it again later, so every call made for it may be made again then.
// - Every platform call goes through the shared IVornService; nothing is
//   kept here. No log line carries a fingerprint template.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "domain/model.h"
#include "service/interfaces.h"

namespace ostrel::vorn::handler {

inline const Error FailedLogEvent = Error::New("failed log event");
inline const Error FailedUpdateLockState = Error::New("failed update lock state");
inline const Error FailedOstrelCommission = Error::New("failed ostrel commission");
// Site and enrolment calls name the key; without the session's key they
// would land on no key (or key 0), so such an event stays with the key.
inline const Error FailedNoKey = Error::New("no key known in session");

// Replacement outcome of the check before the type handler.
enum ReplacementOutcome : int {
  kNoReplacement = 0,
  kLockReplacement = 1,
  kLatchReplacement = 2,
  kReplacementCleared = 3,
};

// The view of one event in handling.
class IEventContext {
 public:
  virtual ~IEventContext() = default;
  virtual domain::Event Event() const = 0;
  virtual void IgnoreEvent() = 0;
  virtual std::optional<domain::Lock> Lock() const = 0;
  virtual bool LogEvent() const = 0;
  // "USE_LOCK_SERIAL" sets the log action; any other text changes nothing.
  virtual void UpdateAction(std::string_view action) = 0;
  virtual void UpdateEventType(domain::EventType type) = 0;
  virtual void UpdateLock(std::optional<domain::Lock> lock) = 0;
};

using EventHandler = std::function<Status(IEventContext&)>;

class VornEventHandler {
 public:
  // Use NewVornHandler.
  VornEventHandler(std::shared_ptr<service::IVornService> service, std::optional<domain::Key> key);
  // The handler table refers to this object.
  VornEventHandler(const VornEventHandler&) = delete;
  VornEventHandler& operator=(const VornEventHandler&) = delete;

  Status HandleEvent(domain::Event event);

  // Thin forwarders of the service operations the handling uses.
  std::optional<domain::Lock> FindLock(const domain::Event& event);
  MaybeResult<domain::Lock> AddLock(const domain::Lock& lock, const std::string& key_id);
  bool UpdateLockState(const domain::LockStateUpdate& update);
  bool UpdateLocation(const domain::Lock& lock, std::int64_t time);
  bool UpdateLastChange(const std::string& lock_id, std::int64_t time);
  bool PossibleLatchReplacement(const std::string& lock_id, const domain::Event& event);
  bool PossibleLockReplacement(const std::string& lock_id, const domain::Event& event);
  bool CheckReplacement(const std::string& lock_id, const domain::Event& event);
  // "0x%08X [%s]" of the key, or "unknown" without one.
  std::string PrintKeyinfo() const;

  // Exposed for tests: the outcome of the replacement check on a context.
  ReplacementOutcome checkForReplacement(IEventContext& context);

 private:
  void setupEventHandlers();
  Status handleLock(IEventContext& context);
  Status handleLockDiscovery(IEventContext& context);
  Status handleLockState(IEventContext& context, domain::LockState state);
  Status handleLockCommissionSuccess(IEventContext& context);
  Status handleOstrelCommissionSuccess(IEventContext& context);
  Status handleFingerprintEnrolment(IEventContext& context);
  Status handleDuressActivated(IEventContext& context);
  Status handleKeyAtSite(IEventContext& context);
  Status handleKeyLeftSite(IEventContext& context);
  Status addLock(IEventContext& context);
  void handleTrends(const domain::Event& event);
  std::string keyId() const;

  std::map<domain::EventType, EventHandler> handlers;
  std::shared_ptr<service::IVornService> vornService;
  std::optional<domain::Key> key;
};

// The handler with its table filled; `key` may be null.
std::unique_ptr<VornEventHandler> NewVornHandler(std::shared_ptr<service::IVornService> service,
                                                 const domain::Key* key);

}  // namespace ostrel::vorn::handler

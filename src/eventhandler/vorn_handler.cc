/*
 * Runs one uploaded key event through a fixed sequence in which the steps share an eventContext.
 * HandleEvent keeps its own copy of the event, while the context holds a second one that the
 * handlers may re-type and that goes to the event log. The lock found by handleLock travels in the
 * context too, and handlers replace it there when they create or change the record. Handlers come
 * from a table keyed by event type, filled once in the constructor. An error from the lookup, the
 * handler or the log ends the sequence at once, whereas failed replacement, last-change and
 * battery calls do not.
 */
#include "eventhandler/vorn_handler.h"

#include <utility>

#include <fmt/format.h>

#include "common/logging.h"

namespace ostrel::vorn::handler {
namespace {

const logging::Logger kLog{"event-handler"};

// Pads to ten hex digits, so 255 prints as 0x00000000FF. The cast to unsigned makes a negative
// value print as its two's complement bits instead of with a minus sign.
std::string HexRF(std::int64_t rf) { return fmt::format("0x{:010X}", static_cast<std::uint64_t>(rf)); }

// An event for a log line. The fingerprint template is only counted: it is
// personal data and never goes to a log.
std::string Describe(const domain::Event& e) {
  // Doubled braces are fmt's escape for literal ones. A missing KeyId prints as empty text.
  return fmt::format("{{ID:{} KeyId:{} KeySerial:{} Type:{} RF:{} Serial:{} Time:{} Fingerprint:{} bytes}}", e.ID,
                     e.KeyId.value_or(""), domain::Hex(static_cast<domain::KeySerialNumber>(e.KeySerial)), e.Type,
                     HexRF(e.RF), e.Serial, e.Time, e.Fingerprint.size());
}

// The working state of one event. The getters return copies, so a handler that changes the lock
// must hand it back through UpdateLock or later steps will not see the change.
class eventContext final : public IEventContext {
 public:
  explicit eventContext(domain::Event event) : event(std::move(event)) {}
  domain::Event Event() const override { return event; }
  // Suppresses only the event log entry; the last-change stamp and the battery readings still
  // follow. Nothing sets the flag back.
  void IgnoreEvent() override { logEvent = false; }
  std::optional<domain::Lock> Lock() const override { return lock; }
  bool LogEvent() const override { return logEvent; }
  void UpdateAction(std::string_view action) override {
    if (action == "USE_LOCK_SERIAL") event.LogAction = domain::LogAction::USE_LOCK_SERIAL;
  }
  void UpdateEventType(domain::EventType type) override { event.Type = type; }
  void UpdateLock(std::optional<domain::Lock> l) override { lock = std::move(l); }

 private:
  domain::Event event;
  bool logEvent = true;
  // Empty until handleLock stores the lookup result, and still empty afterwards when no lock
  // matched.
  std::optional<domain::Lock> lock;
};

}  // namespace

VornEventHandler::VornEventHandler(std::shared_ptr<service::IVornService> service, std::optional<domain::Key> key)
    : vornService(std::move(service)), key(std::move(key)) {
  setupEventHandlers();
}

std::unique_ptr<VornEventHandler> NewVornHandler(std::shared_ptr<service::IVornService> service,
                                                 const domain::Key* key) {
  // The key is copied into the handler, so the caller's object need not outlive this call.
  return std::make_unique<VornEventHandler>(std::move(service), key ? std::optional(*key) : std::nullopt);
}

// The entries capture this and read the service and key when called. A type without an entry is
// not an error: HandleEvent skips the handler step and still logs the event.
void VornEventHandler::setupEventHandlers() {
  auto open = [this](IEventContext& c) { return handleLockState(c, domain::LockState::OPEN); };
  auto close = [this](IEventContext& c) { return handleLockState(c, domain::LockState::CLOSED); };
  handlers[domain::EventLockDiscovery] = [this](IEventContext& c) { return handleLockDiscovery(c); };
  handlers[2] = open;
  handlers[3] = close;
  handlers[4] = close;
  handlers[5] = close;
  handlers[6] = open;
  handlers[domain::EventLockCommissionSuccess] = [this](IEventContext& c) { return handleLockCommissionSuccess(c); };
  handlers[domain::EventFingerprintEnrolment] = [this](IEventContext& c) { return handleFingerprintEnrolment(c); };
  handlers[domain::EventDuressActivated] = [this](IEventContext& c) { return handleDuressActivated(c); };
  handlers[domain::EventKeyAtSite] = [this](IEventContext& c) { return handleKeyAtSite(c); };
  handlers[domain::EventKeyLeftSite] = [this](IEventContext& c) { return handleKeyLeftSite(c); };
  handlers[domain::EventOstrelCommissionSuccess] = [this](IEventContext& c) {
    return handleOstrelCommissionSuccess(c);
  };
}

std::string VornEventHandler::PrintKeyinfo() const { return key ? key->String() : "unknown"; }

// Empty text stands for a missing key, so callers that must name a real key test for it first.
std::string VornEventHandler::keyId() const { return key ? key->ID : std::string(); }

Status VornEventHandler::HandleEvent(domain::Event event) {
  // The key fields have to be set before the context copies the event below, otherwise the log
  // entry and a newly added lock would lack them.
  if (key) {
    event.KeyId = key->ID;
    event.KeySerial = static_cast<std::int32_t>(key->Serial);
  }
  eventContext context(event);
  if (auto s = handleLock(context); !s) return s;
  if (event.UserId) logging::Debug().Msgf("User id in event {}", *event.UserId);
  // Compares against the record as it was looked up, before a handler can add or replace the lock
  // in the context.
  const ReplacementOutcome outcome = checkForReplacement(context);
  // The table is looked up with the code as uploaded; a handler may re-type.
  if (auto it = handlers.find(event.Type); it != handlers.end()) {
    if (auto s = it->second(context); !s) return s;
  }
  // Has to come before the context's event is read for the log, since the action is stored in that
  // copy. The other outcomes leave the action alone.
  if (outcome == kLatchReplacement) context.UpdateAction("USE_LOCK_SERIAL");
  // An ignored event short-circuits here, so the log call is not made and cannot fail it. Logging
  // after the handler means that a failed handler leaves no entry behind to be doubled when the
  // key sends the event again.
  if (context.LogEvent() && !vornService->LogEvent(context.Event())) {
    logging::Err().Msg("Failed to log event");
    return Fail(FailedLogEvent);
  }
  // Read from the context again because the handler may just have added the lock. The result is
  // dropped, so a failed stamp does not send the event back to the key.
  if (auto lock = context.Lock()) (void)UpdateLastChange(lock->Id, event.Time);
  handleTrends(event);
  return {};
}

// Finding no lock is a success that leaves the context's lock empty; only a failed lookup is an
// error.
Status VornEventHandler::handleLock(IEventContext& context) {
  const domain::Event event = context.Event();
  auto lock = vornService->FindByRfOrSerial(event.RF, event.Serial);
  if (!lock) {
    logging::Err().Msgf("Could not find lock for RF={} or Serial={}. {}", HexRF(event.RF), event.Serial,
                        lock.error().Message());
    return Fail("error retrieving lock", lock.error());
  }
  context.UpdateLock(std::move(*lock));
  return {};
}

// Compares the event's two numbers with the stored lock. With an event of serial 7 and RF 0x10, a
// lock of serial 7 and RF 0x20 gives kLatchReplacement, and one of serial 8 and RF 0x10 gives
// kLockReplacement. If both differ, nothing is reported. The outcome is returned even when the
// service call fails.
ReplacementOutcome VornEventHandler::checkForReplacement(IEventContext& context) {
  const auto lock = context.Lock();
  if (!lock) return kNoReplacement;
  const domain::Event event = context.Event();
  if (!event.ValidLockCreationInfo()) return kNoReplacement;
  // An event that already reports a replacement is not turned into a second report.
  if (event.Type == domain::EventLatchReplacement || event.Type == domain::EventLockReplacement) {
    return kNoReplacement;
  }
  const bool sameSerial = event.Serial == lock->Serial;
  const bool sameRF = event.RF == lock->RfId;
  if (sameSerial && !sameRF) {
    kLog.Info().Msgf("Lock [{}], possible latch replacement detected", lock->Id);
    // Only this copy is re-typed; the context's event keeps its type for the handler and the log.
    domain::Event copy = event;
    copy.Type = domain::EventLatchReplacement;
    (void)PossibleLatchReplacement(lock->Id, copy);
    return kLatchReplacement;
  }
  if (!sameSerial && sameRF) {
    kLog.Info().Msgf("Lock [{}], possible lock replacement detected", lock->Id);
    domain::Event copy = event;
    copy.Type = domain::EventLockReplacement;
    (void)PossibleLockReplacement(lock->Id, copy);
    return kLockReplacement;
  }
  if (sameSerial && sameRF && lock->FlaggedForReplacement()) {
    kLog.Info().Msgf("Lock [{}], previously flagged, we can clear it now", lock->Id);
    (void)CheckReplacement(lock->Id, event);
    return kReplacementCleared;
  }
  return kNoReplacement;
}

Status VornEventHandler::handleLockDiscovery(IEventContext& context) {
  const domain::Event event = context.Event();
  if (auto lock = context.Lock()) {
    kLog.Debug().Msg("Lock already exists in the system. Handle coordinates.");
    // A commissioned lock keeps the position it was commissioned with.
    if (event.ValidPosition() && lock->CommissionState &&
        *lock->CommissionState != domain::LockCommissionState::COMMISSIONED) {
      // A lock without any commission state does not get here either, so its position stays as it
      // was.
      lock->Position = domain::NewCoordinateComponent(event.Longitude, event.Latitude, 0.0f);
      (void)UpdateLocation(*lock, event.Time);
      context.UpdateLock(std::move(lock));
    }
    return {};
  }
  kLog.Debug().Msgf("Need to create a new lock.RF={}, Serial={:x}", HexRF(event.RF), event.Serial);
  (void)addLock(context);
  return {};
}

// For an unknown lock, adding it takes the place of the state update, and addLock's status becomes
// the handler's. For a known one, a false result from the service becomes an error, so the key
// keeps the event.
Status VornEventHandler::handleLockState(IEventContext& context, domain::LockState state) {
  const std::string_view text = domain::ToString(state);
  const auto lock = context.Lock();
  if (!lock) {
    kLog.Info().Msgf("Logging {} events for unknown lock. Adding lock now.", text);
    return addLock(context);
  }
  kLog.Debug().Msgf("Lock [{}] in {} state.", lock->Id, text);
  if (!UpdateLockState(lock->CreateStateUpdate(keyId(), context.Event(), state))) return Fail(FailedUpdateLockState);
  return {};
}

Status VornEventHandler::handleLockCommissionSuccess(IEventContext& context) {
  constexpr auto state = domain::LockCommissionState::COMMISSIONED;
  const std::string_view text = domain::ToString(state);
  const auto lock = context.Lock();
  if (!lock) {
    kLog.Info().Msgf("Logging {} events for unknown lock. Adding lock now.", text);
    return addLock(context);
  }
  kLog.Debug().Msgf("Lock [{}] commissioned to {}.", lock->Id, text);
  if (!UpdateLockState(lock->CreateCommissionUpdate(keyId(), context.Event(), state))) {
    return Fail(FailedUpdateLockState);
  }
  return {};
}

// Unlike handleLockCommissionSuccess, sends no state update: the service gets just the lock's id
// and the event time.
Status VornEventHandler::handleOstrelCommissionSuccess(IEventContext& context) {
  const std::string_view text = domain::ToString(domain::LockCommissionState::COMMISSIONED);
  const auto lock = context.Lock();
  if (!lock) {
    kLog.Info().Msgf("Logging {} events for unknown lock. Adding lock now.", text);
    return addLock(context);
  }
  kLog.Debug().Msgf("Lock [{}] ostrel commissioned to {}.", lock->Id, text);
  if (!vornService->OstrelCommission(lock->Id, context.Event().Time)) return Fail(FailedOstrelCommission);
  return {};
}

Status VornEventHandler::handleFingerprintEnrolment(IEventContext& context) {
  // Without the session's key the template would be stored for key 0 and
  // the key would forget it; keep it with the key for a later session.
  if (!key) return Fail(FailedNoKey);
  const domain::Event event = context.Event();
  return vornService->EnrolFingerprint(static_cast<domain::KeySerialNumber>(event.KeySerial), event.Time,
                                       event.Fingerprint);
}

Status VornEventHandler::handleDuressActivated(IEventContext& context) {
  // Changes the type in the log entry only. The handler was already chosen by the uploaded type,
  // and the battery step uses HandleEvent's own copy.
  context.UpdateEventType(domain::EventDuressLogged);
  return {};
}

Status VornEventHandler::handleKeyAtSite(IEventContext& context) {
  context.IgnoreEvent();
  if (!key) return Fail(FailedNoKey);
  return vornService->KeyArriveAtSite(keyId());
}

Status VornEventHandler::handleKeyLeftSite(IEventContext& context) {
  context.IgnoreEvent();
  if (!key) return Fail(FailedNoKey);
  return vornService->KeyDepartSite(keyId());
}

// Invalid creation data returns success without a lock, so the event is still logged and
// acknowledged; sending the same data again would not change the outcome. A service error does
// fail the event.
Status VornEventHandler::addLock(IEventContext& context) {
  const domain::Event event = context.Event();
  if (!event.ValidLockCreationInfo()) {
    kLog.Warn().Msgf("Could not add lock, invalid RF/serial. Serial=0x{:x}, RF={}", event.Serial, HexRF(event.RF));
    return {};
  }
  auto added = AddLock(domain::CreateLock(event), event.KeyId.value_or(""));
  if (!added) return Fail("service fail add lcok", added.error());
  // An empty result leaves the context without a lock, and HandleEvent then skips the last-change
  // stamp.
  if (*added) context.UpdateLock(std::move(*added));
  return {};
}

// Readings are filed under the key's ID, so without a key there is nothing to send. The time wraps
// at 32 bits: 2147483648 becomes -2147483648.
void VornEventHandler::handleTrends(const domain::Event& event) {
  if (!key || !event.HaveTrends()) return;
  // The platform keeps the reading time as a signed 32-bit number.
  const std::int64_t createdOn = static_cast<std::int32_t>(static_cast<std::uint32_t>(event.Time));
  std::vector<domain::BatteryTrend> trends;
  if (event.BatteryHigh) {
    logging::Info().Msgf("Battery high: {}", *event.BatteryHigh);
    trends.push_back({.KeyId = key->ID, .Value = *event.BatteryHigh, .CreatedOn = createdOn,
                      .Type = domain::TrendType::HIGH});
  }
  if (event.BatteryLow) {
    logging::Info().Msgf("Battery low: {}", *event.BatteryLow);
    trends.push_back({.KeyId = key->ID, .Value = *event.BatteryLow, .CreatedOn = createdOn,
                      .Type = domain::TrendType::LOW});
  }
  // Failure is only logged. The event log entry may already be written, and an error here would
  // make the key resend the event and log it twice.
  if (auto r = vornService->LogBatteryTrends(trends); !r) {
    logging::Err().Msgf("Failed to log trends {}", r.error().Message());
  }
}

// A failed lookup and an unknown lock both come back as nullopt; only the failure writes a
// warning.
std::optional<domain::Lock> VornEventHandler::FindLock(const domain::Event& event) {
  auto lock = vornService->FindByRfOrSerial(event.RF, event.Serial);
  if (!lock) {
    logging::Warn().Msgf("Could not find lock for event. [{}]", Describe(event));
    return std::nullopt;
  }
  return *lock;
}

MaybeResult<domain::Lock> VornEventHandler::AddLock(const domain::Lock& lock, const std::string& key_id) {
  return vornService->Add(lock, key_id);
}

// The state handlers turn false into an error. For the location, last-change and replacement
// forwarders below, the handling drops the result.
bool VornEventHandler::UpdateLockState(const domain::LockStateUpdate& update) {
  return vornService->UpdateState(update);
}

bool VornEventHandler::UpdateLocation(const domain::Lock& lock, std::int64_t time) {
  return vornService->UpdateLocation(lock, time);
}

bool VornEventHandler::UpdateLastChange(const std::string& lock_id, std::int64_t time) {
  return vornService->UpdateLastChange(lock_id, time);
}

bool VornEventHandler::PossibleLatchReplacement(const std::string& lock_id, const domain::Event& event) {
  return vornService->PossibleLatchReplacement(lock_id, event);
}

bool VornEventHandler::PossibleLockReplacement(const std::string& lock_id, const domain::Event& event) {
  return vornService->PossibleLockReplacement(lock_id, event);
}

// Gets the event with its own type, unlike the two replacement reports above, which are given a
// re-typed copy.
bool VornEventHandler::CheckReplacement(const std::string& lock_id, const domain::Event& event) {
  return vornService->CheckReplacement(lock_id, event);
}

}  // namespace ostrel::vorn::handler

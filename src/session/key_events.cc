// Key events that a session records at the platform about itself.
#include "service/interfaces.h"
#include "session/session_impl.h"
#include "utils/time.h"

namespace ostrel::session {

domain::Event BuildKeyEvent(const domain::Key& key, domain::EventType type) {
  domain::Event event;
  event.KeyId = key.ID;
  event.KeySerial = static_cast<std::int32_t>(key.Serial);
  event.Type = type;
  event.Time = utils::UnixTime();
  event.Longitude = key.Longitude;
  event.Latitude = key.Latitude;
  return event;
}

void session::logKeyEvent(const domain::Key& k, domain::EventType type) {
  // Only the not-valid event is recorded whatever the key's switch says.
  if (type != domain::EventKeyNotValid && !k.LogLoginEvent) return;
  if (vornService) (void)vornService->LogEvent(BuildKeyEvent(k, type));
}

void session::logTransferSuccess(const domain::Key& k) { logKeyEvent(k, domain::EventTransferSuccess); }
void session::logTransferFailed(const domain::Key& k) { logKeyEvent(k, domain::EventTransferFailed); }
void session::logEventUploadSuccess(const domain::Key& k) { logKeyEvent(k, domain::EventUploadSuccess); }
void session::logEventUploadFailed(const domain::Key& k) { logKeyEvent(k, domain::EventUploadFailed); }

}  // namespace ostrel::session

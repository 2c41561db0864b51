// The session side of the event upload: decodes EVENT_UPLOAD_REQUEST and
// answers with the EVENT_MESSAGE_ACKNOWLEDGE that the session's
// EventManager builds.
//
// One handler per session, made on the first EVENT_UPLOAD_REQUEST with the
// session's key at that moment and used only by the session's thread.
#pragma once

#include <memory>
#include <span>

#include "common/error.h"
#include "manager/event_manager.h"
#include "session/handlers.h"

namespace ostrel::session {

class eventHandler final : public EventUploadHandler {
 public:
  explicit eventHandler(std::unique_ptr<manager::EventManager> em);

  // EVENT_UPLOAD_REQUEST; any other command gets no reply and no error. An
  // upload that decodes only in part is handled as far as it decoded.
  Result<Reply> Handle(pb::BufferType command, std::span<const std::uint8_t> payload,
                       SessionInfo& session) override;
  bool Success() const override { return success; }

  void Completed() { success = true; }
  bool Complete() const { return success; }

 private:
  std::unique_ptr<manager::EventManager> em;
  bool success = false;
};

// The handler over a new EventManager with the context's vorn service and
// event options and `key` (null before the key details); nullptr without a
// vorn service.
std::unique_ptr<EventUploadHandler> NewEventHandler(const HandlerContext& context, const domain::Key* key);

}  // namespace ostrel::session

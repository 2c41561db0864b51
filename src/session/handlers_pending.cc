// The handlers of features that this daemon does not carry yet. Each feature
// replaces its entry here when it lands: a factory in
// DefaultHandlerFactories(), or the definition of its session operation
// (moved to the feature's own file). Until then the session logs the command
// and sends no reply.
#include "common/logging.h"
#include "pb/encoding.h"
#include "session/session_impl.h"
#include "session/event_handler.h"
#include "session/transaction_handler.h"
#include "session/update_handler.h"

namespace ostrel::session {

Result<Reply> NotHandled(pb::BufferType command) {
  logging::Logger{"session"}.Warn().Msgf("No handler for command {}; ignored", pb::BufferTypeName(command));
  return Reply{};
}

const HandlerFactories& DefaultHandlerFactories() {
  static const HandlerFactories factories{.transaction = NewTransactionHandler,
                                          .eventUpload = NewEventHandler,
                                          .notification = NewNotificationHandler,
                                          .requestManager = NewRequestManager};
  return factories;
}

}  // namespace ostrel::session

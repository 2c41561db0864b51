// The event side of one key session: hands each uploaded link event, in
// upload order, to the session's VornEventHandler and builds the
// EVENT_MESSAGE_ACKNOWLEDGE listing the sequence numbers the key may forget.
//
// Contract:
// - A sequence handled successfully earlier in the same session (cache on)
//   is acknowledged again without being handled again; a failed event is
//   neither acknowledged nor remembered, so the key sends it again.
// - Once the elapsed time since the start of an upload passes the watermark
//   (checked after each event), the rest of the upload is left with the key.
// - One manager per session, used only by the session's thread: no locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/error.h"
#include "domain/model.h"
#include "eventhandler/vorn_handler.h"
#include "pb/vorn.pb.h"
#include "proto/secure.h"
#include "service/interfaces.h"

namespace ostrel::manager {

class EventManager {
 public:
  using Reply = std::unique_ptr<proto::OstrelMessage>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Use NewEventManager. `clock` measures the watermark (tests inject one).
  EventManager(std::unique_ptr<vorn::handler::VornEventHandler> handler, bool useCache,
               std::chrono::nanoseconds eventWatermark, Clock clock);

  // The acknowledgement (command 51) for one upload; the only error is that
  // of building the reply.
  Result<Reply> Handle(const google::protobuf::RepeatedPtrField<pb::Event>& events);

  // The sequences handled successfully in this session, in handling order.
  const std::vector<std::uint32_t>& HandledSequences() const { return eventCache; }

 private:
  bool cached(std::uint32_t sequence) const;

  bool useCache;
  std::vector<std::uint32_t> eventCache;
  std::chrono::nanoseconds eventWatermark;
  std::unique_ptr<vorn::handler::VornEventHandler> eventHandler;
  Clock clock;
};

// `key` is the session's key now (null before the key details); the manager
// keeps it for the rest of the session.
std::unique_ptr<EventManager> NewEventManager(std::shared_ptr<service::IVornService> service, const domain::Key* key,
                                              bool enableCache, std::chrono::nanoseconds eventWatermark,
                                              EventManager::Clock clock = std::chrono::steady_clock::now);

// A link event as a domain event; the key fields are left empty.
domain::Event convertEvent(const pb::Event& event);

}  // namespace ostrel::manager

#include "session/event_handler.h"

#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/logging.h"
#include "pb/codec.h"

namespace ostrel::session {
namespace {

// Decodes an upload. When it does not decode whole, `out` keeps the events
// that decoded whole before the fault: an event cut short would be handled
// with fields missing and then acknowledged, and the key would forget it.
Status decodeUpload(std::span<const std::uint8_t> payload, pb::EventMessages& out) {
  auto status = pb::Unmarshal(payload, out);
  if (status) return status;
  out.Clear();
  namespace io = google::protobuf::io;
  using google::protobuf::internal::WireFormatLite;
  io::CodedInputStream in(payload.data(), static_cast<int>(payload.size()));
  const std::uint32_t eventsTag =
      WireFormatLite::MakeTag(pb::EventMessages::kEventsFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  for (std::uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (tag != eventsTag) {
      if (!WireFormatLite::SkipField(&in, tag)) break;
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) break;
    const auto at = static_cast<std::size_t>(in.CurrentPosition());
    if (length > payload.size() - at) break;
    pb::Event event;
    if (!pb::Unmarshal(payload.subspan(at, length), event)) break;
    *out.add_events() = std::move(event);
    if (!in.Skip(static_cast<int>(length))) break;
  }
  return status;
}

}  // namespace

eventHandler::eventHandler(std::unique_ptr<manager::EventManager> em) : em(std::move(em)) {}

Result<Reply> eventHandler::Handle(pb::BufferType command, std::span<const std::uint8_t> payload,
                                   SessionInfo& session) {
  if (command != pb::EVENT_UPLOAD_REQUEST) return Reply{};
  pb::EventMessages request;
  // The events decoded before a fault are still handled and acknowledged.
  if (auto s = decodeUpload(payload, request); !s) {
    logging::Warn().Msgf("Failed to unmarshal request [{}]", s.error().Message());
  }
  logging::Logger("transaction").Debug().Str("key", domain::Hex(session.KeySerial())).Msg("Logging events");
  return em->Handle(request.events());
}

std::unique_ptr<EventUploadHandler> NewEventHandler(const HandlerContext& context, const domain::Key* key) {
  if (!context.vornService) return nullptr;
  return std::make_unique<eventHandler>(manager::NewEventManager(context.vornService, key,
                                                                 context.eventOptions.EnableCache,
                                                                 context.eventOptions.EventWaterMark));
}

}  // namespace ostrel::session

/*
 * Works through a key's uploaded events one by one and gathers the sequence numbers to confirm
 * into a single reply. Handle converts each event with convertEvent, passes it to the event
 * handler and, on success, notes its sequence both in the reply and in eventCache. The reply
 * belongs to one call, while eventCache lasts as long as the manager, which is how a later upload
 * that repeats an event is recognised.
 */
#include "manager/event_manager.h"

#include <algorithm>
#include <utility>

#include "common/flags.h"
#include "common/logging.h"
#include "pb/encoding.h"

namespace ostrel::manager {

EventManager::EventManager(std::unique_ptr<vorn::handler::VornEventHandler> handler, bool useCache,
                           std::chrono::nanoseconds eventWatermark, Clock clock)
    : useCache(useCache), eventWatermark(eventWatermark), eventHandler(std::move(handler)), clock(std::move(clock)) {}

std::unique_ptr<EventManager> NewEventManager(std::shared_ptr<service::IVornService> service, const domain::Key* key,
                                              bool enableCache, std::chrono::nanoseconds eventWatermark,
                                              EventManager::Clock clock) {
  return std::make_unique<EventManager>(vorn::handler::NewVornHandler(std::move(service), key), enableCache,
                                        eventWatermark, std::move(clock));
}

// Optional fields are set only when the message carries something: an empty user id or a feature
// mask of 0 counts as not sent and leaves the field as it was constructed.
domain::Event convertEvent(const pb::Event& e) {
  domain::Event out;
  out.ID = e.sequence();
  out.Type = e.event();
  out.Time = e.time();
  out.RF = static_cast<std::int64_t>(pb::BytesToTag(e.hitag()));
  // The cast keeps the bits, so serials from 0x80000000 up come out negative: 0xFFFFFFFF becomes
  // -1.
  out.Serial = static_cast<std::int32_t>(e.lock_serial());
  if (!e.user_id().empty()) out.UserId = e.user_id();
  if (e.feature_mask() != 0) out.FeatureVersion = static_cast<std::int32_t>(e.feature_mask());
  if (e.has_position()) {
    out.Latitude = pb::FixedToDouble(e.position().latitude());
    out.Longitude = pb::FixedToDouble(e.position().longitude());
  }
  if (!e.fingerprint_data().empty()) out.Fingerprint.assign(e.fingerprint_data().begin(), e.fingerprint_data().end());
  if (e.has_battery_trend()) {
    out.BatteryLow = static_cast<float>(e.battery_trend().low());
    out.BatteryHigh = static_cast<float>(e.battery_trend().high());
  }
  return out;
}

bool EventManager::cached(std::uint32_t sequence) const {
  return std::find(eventCache.begin(), eventCache.end(), sequence) != eventCache.end();
}

Result<EventManager::Reply> EventManager::Handle(const google::protobuf::RepeatedPtrField<pb::Event>& events) {
  const std::string who = eventHandler->PrintKeyinfo();
  logging::Debug().Msgf("{} - Start handling events", who);
  const auto start = clock();
  pb::AcknowledgeMessage ack;
  for (const pb::Event& e : events) {
    const std::uint32_t sequence = e.sequence();
    logging::Debug().Msgf("{} - Received event {} type {} logged @ {}: RF=0x{:010X} Serial=0x{:08X}", who, sequence,
                          e.event(), e.time(), pb::BytesToTag(e.hitag()), e.lock_serial());
    if (e.has_position()) {
      logging::Debug().Msgf("{} - Longitude=0x{:08X} Latitude=0x{:08X}", who, e.position().longitude(),
                            e.position().latitude());
    }
    // Also catches a repeat within one upload: for 7, 7 the handler runs once and the reply lists
    // 7 twice. With the cache off, both go to the handler.
    if (useCache && cached(sequence)) {
      logging::Err().Msgf("{} - Event sequence already handled {}, confirm again", who, sequence);
      ack.add_sequences(sequence);
    } else if (auto s = eventHandler->HandleEvent(convertEvent(e)); !s) {
      // A failure does not stop the loop; the events after it are still handled.
      logging::Err().Msgf("{} - Failed to handle event {} of type {}. {}", who, sequence, e.event(),
                          s.error().Message());
    } else {
      ack.add_sequences(sequence);
      // Recorded even with the cache off, because HandledSequences reports from this list.
      eventCache.push_back(sequence);
    }
    // A watermark of zero or less means no limit. Since the check follows the event, each
    // non-empty upload gets at least one event tried. With a watermark of 2 s and events of 0.9 s,
    // the loop stops after the third, at 2.7 s.
    if (eventWatermark > std::chrono::nanoseconds::zero() && clock() - start > eventWatermark) {
      logging::Warn().Msgf("{} - Event handling took longer than {}, acknowledge ones handled so long", who,
                           flags::FormatDuration(eventWatermark));
      break;
    }
  }
  logging::Debug().Msgf("{} - Finished handling events, reponding with Event ACK", who);
  return proto::CreateOstrelMessage(pb::EVENT_MESSAGE_ACKNOWLEDGE, ack);
}

}  // namespace ostrel::manager

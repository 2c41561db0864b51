// The event upload of a session: the link-to-domain conversion, the
// acknowledgement, the handled-sequence list and the time limit of the
// EventManager, and the session's EVENT_UPLOAD_REQUEST handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/logging.h"
#include "manager/event_manager.h"
#include "pb/codec.h"
#include "session/event_handler.h"
#include "support/log_capture.h"
#include "support/mocks.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Invoke;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Not;
using ::testing::Return;
using ostrel::testing::MockVornService;


pb::Event LinkEvent(std::uint32_t sequence, std::uint32_t type = 7) {
  pb::Event e;
  e.set_sequence(sequence);
  e.set_event(type);
  e.set_time(1700000000);
  // Five bytes that convert to the RF value 0x0102030405, first byte most significant. The length
  // is given explicitly, as for any binary string.
  e.set_hitag(std::string("\x01\x02\x03\x04\x05", 5));
  e.set_lock_serial(0x00C0FFEE);
  return e;
}

// Keeps the order of the given sequences, which the tests rely on when they compare handling and
// acknowledgement order.
pb::EventMessages Upload(std::initializer_list<std::uint32_t> sequences) {
  pb::EventMessages m;
  for (auto s : sequences) *m.add_events() = LinkEvent(s);
  return m;
}

// The sequences of an acknowledgement, after checking its command.
std::vector<std::uint32_t> Acked(const Result<manager::EventManager::Reply>& reply) {
  EXPECT_TRUE(reply.has_value());
  // Stands in for a missing reply: a value no test sends, so the caller's matcher fails instead of
  // an empty reply being dereferenced.
  if (!reply || !*reply) return {999999};
  EXPECT_EQ((*reply)->Command(), pb::EVENT_MESSAGE_ACKNOWLEDGE);
  auto raw = (*reply)->RawData();
  pb::AcknowledgeMessage ack;
  // The last two bytes of the raw data are not part of the protobuf message and must be dropped
  // before decoding.
  EXPECT_TRUE(pb::Unmarshal(raw.first(raw.size() - 2), ack));
  return {ack.sequences().begin(), ack.sequences().end()};
}

TEST(ConvertEventTest, FieldByField) {
  // The sequence is above the signed 32-bit maximum and must stay positive in the 64-bit ID,
  // whereas the lock serial 0xFFFFFFFF below is reinterpreted as signed and becomes -1.
  pb::Event e = LinkEvent(4000000000u, 73);
  e.set_lock_serial(0xFFFFFFFF);
  e.set_fingerprint_data("tpl");
  domain::Event d = manager::convertEvent(e);
  EXPECT_EQ(d.ID, 4000000000);
  EXPECT_EQ(d.Type, 73);
  EXPECT_EQ(d.Time, 1700000000);
  EXPECT_EQ(d.RF, 0x0102030405);
  EXPECT_EQ(d.Serial, -1);
  EXPECT_EQ(d.Fingerprint, (domain::Bytes{'t', 'p', 'l'}));
  // Fields that the upload left out must stay unset instead of turning into zeros.
  EXPECT_FALSE(d.UserId || d.FeatureVersion || d.Latitude || d.Longitude || d.BatteryLow || d.BatteryHigh ||
               d.KeyId || d.LogAction);
  EXPECT_EQ(d.KeySerial, 0);

  struct TagCase {
    std::string hitag;
    std::int64_t rf;
  };
  // A tag longer than eight bytes keeps its last eight: the nine-byte case loses its leading 0x01.
  for (const TagCase& c : {TagCase{"", 0}, TagCase{std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9),
                                                 0x0203040506070809}}) {
    e.set_hitag(c.hitag);
    EXPECT_EQ(manager::convertEvent(e).RF, c.rf);
  }

  e.set_user_id("user-9");
  e.set_feature_mask(0x80000001);
  e.mutable_position()->set_latitude(0xFFFFFFFF);
  // Angles are signed fractions of a full turn of 2^32 steps: 0x40000000 is a quarter turn, 90
  // degrees, and 0xC0000000, read as signed, is minus a quarter turn.
  e.mutable_position()->set_longitude(0x40000000);
  // A low reading of zero that was sent must arrive as a present 0.0, distinct from the unset
  // field checked earlier.
  e.mutable_battery_trend()->set_low(0);
  e.mutable_battery_trend()->set_high(3700);
  d = manager::convertEvent(e);
  EXPECT_EQ(d.UserId, "user-9");
  EXPECT_EQ(d.FeatureVersion, static_cast<std::int32_t>(0x80000001));
  EXPECT_EQ(d.Latitude, 0.0);  // "no position" reads as present 0.0
  EXPECT_EQ(d.Longitude, 90.0);
  EXPECT_EQ(d.BatteryLow, 0.0f);
  EXPECT_EQ(d.BatteryHigh, 3700.0f);
  e.mutable_position()->set_latitude(0xC0000000);
  EXPECT_EQ(manager::convertEvent(e).Latitude, -90.0);
}

// Runs a real EventManager on a mocked service and a hand-driven clock. Logging an event is what
// moves the clock, so the time limit can be tested without sleeping.
class EventManagerTest : public ::testing::Test {
 protected:
  EventManagerTest() {
    key.ID = "key-1";
    key.Serial = 0xABCD0001;
    key.BoxNo = "B7";
    // No lock is ever found, so events of the default type go straight on to the event log.
    ON_CALL(*service, FindByRfOrSerial(_, _)).WillByDefault(Return(std::optional<domain::Lock>{}));
    ON_CALL(*service, LogEvent(_)).WillByDefault(Invoke([this](const domain::Event& e) {
      // Recorded before the answer is chosen, so a failing event also appears in this list; it
      // shows attempts, not successes.
      handled.push_back(e.ID);
      now += perEvent;
      return !failing.contains(e.ID);
    }));
  }
  std::unique_ptr<manager::EventManager> Manager(bool cache = true, std::chrono::nanoseconds limit = 3500ms,
                                                 bool withKey = true) {
    // The clock is read through the fixture on each call, so changes to now reach managers that
    // already exist. The key is passed by address and must outlive the manager.
    return manager::NewEventManager(service, withKey ? &key : nullptr, cache, limit, [this] { return now; });
  }

  std::shared_ptr<NiceMock<MockVornService>> service = std::make_shared<NiceMock<MockVornService>>();
  domain::Key key;
  std::vector<std::int64_t> handled;  // the events that reached the event log
  std::set<std::int64_t> failing;
  std::chrono::steady_clock::time_point now{};
  std::chrono::nanoseconds perEvent{0};
  ostrel::testing::LogCapture logs;
};

TEST_F(EventManagerTest, EmptyUploadGetsEmptyAcknowledgement) {
  EXPECT_THAT(Acked(Manager()->Handle(Upload({}).events())), IsEmpty());
}

TEST_F(EventManagerTest, RepeatedSequenceIsConfirmedWithoutHandling) {
  auto m = Manager();
  EXPECT_THAT(Acked(m->Handle(Upload({7}).events())), ElementsAre(7));
  // The repeated 7 is acknowledged in its place in the upload but does not reach the log a second
  // time, hence the different order 7, 5, 8 in the handled list.
  EXPECT_THAT(Acked(m->Handle(Upload({5, 7, 8}).events())), ElementsAre(5, 7, 8));
  EXPECT_THAT(handled, ElementsAre(7, 5, 8));
  EXPECT_THAT(m->HandledSequences(), ElementsAre(7, 5, 8));
  EXPECT_THAT(logs.Text(), HasSubstr("0xABCD0001 [B7] - Event sequence already handled 7, confirm again"));

  // Without the cache the repeat is handled again; a new session starts empty.
  auto uncached = Manager(false);
  (void)uncached->Handle(Upload({7}).events());
  EXPECT_THAT(Acked(uncached->Handle(Upload({7}).events())), ElementsAre(7));
  EXPECT_THAT(Acked(Manager()->Handle(Upload({7}).events())), ElementsAre(7));
  // The last three sevens come from two uploads to the uncached manager and one to a fresh
  // manager, whose memory is its own.
  EXPECT_THAT(handled, ElementsAre(7, 5, 8, 7, 7, 7));
}

TEST_F(EventManagerTest, FailedEventStaysWithTheKey) {
  auto m = Manager();
  failing = {2};
  EXPECT_THAT(Acked(m->Handle(Upload({1, 2, 3}).events())), ElementsAre(1, 3));
  EXPECT_THAT(logs.Text(), HasSubstr("0xABCD0001 [B7] - Failed to handle event 2 of type 7. failed log event"));
  // Not remembered: sent again, it is handled again.
  failing.clear();
  EXPECT_THAT(Acked(m->Handle(Upload({2, 3}).events())), ElementsAre(2, 3));
  // Event 2 is logged twice because its first attempt failed, while 3 is confirmed from memory.
  EXPECT_THAT(handled, ElementsAre(1, 2, 3, 2));
}

TEST_F(EventManagerTest, TimeLimitStopsAfterTheEventThatPassedIt) {
  perEvent = 2s;  // the limit of 3.5s passes during the second event
  // The limit is checked between events. After event 1 the clock shows 2s, under 3.5s, so event 2
  // starts; it ends at 4s and is still acknowledged, and 3 to 5 stay with the key.
  EXPECT_THAT(Acked(Manager()->Handle(Upload({1, 2, 3, 4, 5}).events())), ElementsAre(1, 2));
  EXPECT_THAT(handled, ElementsAre(1, 2));
  EXPECT_THAT(logs.Text(), HasSubstr("Event handling took longer than 3.5s, acknowledge ones handled so long"));

  // A failed event also counts toward the limit.
  handled.clear();
  failing = {1};
  // Event 1 uses 2s and fails, event 2 succeeds at 4s, and event 3 is not started. The clock was
  // not reset, so elapsed time is counted from the start of each Handle call.
  EXPECT_THAT(Acked(Manager()->Handle(Upload({1, 2, 3}).events())), ElementsAre(2));

  // No limit: everything is handled however long it takes.
  handled.clear();
  failing.clear();
  perEvent = 1h;
  EXPECT_THAT(Acked(Manager(true, 0s)->Handle(Upload({1, 2, 3, 4, 5}).events())), ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(EventManagerTest, WithoutKeyEveryLineSaysUnknown) {
  auto m = Manager(true, 3500ms, false);
  EXPECT_THAT(Acked(m->Handle(Upload({1}).events())), ElementsAre(1));
  EXPECT_THAT(logs.Text(), HasSubstr("unknown - Start handling events"));
  EXPECT_THAT(logs.Text(), HasSubstr(
                               "unknown - Received event 1 type 7 logged @ 1700000000: RF=0x0102030405 "
                               "Serial=0x00C0FFEE"));
  EXPECT_THAT(logs.Text(), HasSubstr("unknown - Finished handling events, reponding with Event ACK"));
}

// Supplies just the serial. It differs from the fixture key's serial, so the log check below can
// tell which of the two was written.
class FakeSession final : public session::SessionInfo {
 public:
  const domain::Key* KeyDetails() const override { return nullptr; }
  domain::KeySerialNumber KeySerial() const override { return 0x11223344; }
};

std::vector<std::uint8_t> Bytes(const google::protobuf::Message& m) {
  auto b = pb::Marshal(m);
  EXPECT_TRUE(b);
  return b.value_or(std::vector<std::uint8_t>{});
}

TEST_F(EventManagerTest, SessionHandlerDecodesWhatItCan) {
  session::HandlerContext context;
  EXPECT_EQ(session::NewEventHandler(context, &key), nullptr);  // no vorn service
  context.vornService = service;
  context.eventOptions = {.EnableCache = true, .EventWaterMark = 3500ms};
  auto handler = session::NewEventHandler(context, &key);
  ASSERT_NE(handler, nullptr);
  EXPECT_FALSE(handler->Success());
  FakeSession info;

  // Not an upload: no reply, no error.
  auto none = handler->Handle(pb::ACCESS_REQUEST, {}, info);
  // Success and a null reply are separate: the result must hold a value before the pointer inside
  // it can be compared.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto whole = Bytes(Upload({1, 2}));
  EXPECT_THAT(Acked(handler->Handle(pb::EVENT_UPLOAD_REQUEST, whole, info)), ElementsAre(1, 2));
  EXPECT_THAT(logs.Text(), HasSubstr(R"("module":"transaction","key":"0x11223344")"));

  // Cut inside the third event: the two before it are handled and
  // acknowledged; the cut one stays with the key, not handled half-read.
  auto cut = Bytes(Upload({3, 4, 5}));
  // The last event is encoded last, so dropping three bytes leaves the first two events whole and
  // makes the decoding fail inside the third.
  cut.resize(cut.size() - 3);
  EXPECT_THAT(Acked(handler->Handle(pb::EVENT_UPLOAD_REQUEST, cut, info)), ElementsAre(3, 4));
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to unmarshal request ["));

  const std::vector<std::uint8_t> garbage{0xFF, 0xFF, 0xFF};
  // Even when nothing can be decoded, the handler answers with an empty acknowledgement rather
  // than an error, so the key learns that no event was taken.
  EXPECT_THAT(Acked(handler->Handle(pb::EVENT_UPLOAD_REQUEST, garbage, info)), IsEmpty());
  // Sequences are not reused between the uploads above, so the cache hides nothing and this list
  // shows exactly which events were handled.
  EXPECT_THAT(handled, ElementsAre(1, 2, 3, 4));
}

}  // namespace
}  // namespace ostrel

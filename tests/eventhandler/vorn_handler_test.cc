// VornEventHandler against a mocked IVornService: every event type path, the
// replacement check, the failures that keep an event with the key, and the
// battery readings.
#include "eventhandler/vorn_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging.h"
#include "support/log_capture.h"
#include "support/mocks.h"

namespace ostrel::vorn::handler {
namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::Not;
using ::testing::Optional;
using ::testing::Property;
using ::testing::Return;
using ::testing::StrictMock;
using ostrel::testing::MockVornService;

constexpr std::int64_t kTime = 1700000000;
constexpr std::int64_t kRF = 0x0102030405;
// In decimal this is 12648430, the form in which the lookup failure message prints it.
constexpr std::int32_t kSerial = 0x00C0FFEE;


// A minimal event: no position, battery reading or fingerprint. A test that needs one sets it, so
// the steps that depend on these fields stay out of the other tests.
domain::Event MakeEvent(domain::EventType type) {
  domain::Event e;
  e.ID = 7;
  e.Type = type;
  e.RF = kRF;
  e.Serial = kSerial;
  e.Time = kTime;
  return e;
}

// RF and serial equal those of MakeEvent, so by default the replacement check sees no difference
// between event and lock. The commission state is a parameter because it decides whether a
// discovery may move the lock.
domain::Lock KnownLock(std::optional<domain::LockCommissionState> cs = domain::LockCommissionState::UNCOMMISSIONED) {
  domain::Lock l;
  l.Id = "lock-1";
  l.Serial = kSerial;
  l.RfId = kRF;
  l.CommissionState = cs;
  return l;
}

MaybeResult<domain::Lock> Found(domain::Lock l) { return std::optional(std::move(l)); }
// A lookup that succeeded without a match. It is a different outcome from std::unexpected, which
// means the lookup itself failed and fails the event.
MaybeResult<domain::Lock> NotFound() { return std::optional<domain::Lock>{}; }

// The mock is strict, so a call without an expectation fails the test. A missing EXPECT_CALL is
// therefore a claim too: it says that the handler must not make that call. The order under test is
// lookup, work for the event type, event log, last-change stamp and battery readings.
class VornHandlerTest : public ::testing::Test {
 protected:
  // Builds a new handler for each call, so nothing carries over between events except what the
  // mock is told to answer.
  std::unique_ptr<VornEventHandler> Handler(bool withKey = true) {
    return NewVornHandler(service, withKey ? &key : nullptr);
  }
  // Exactly one lookup per event, with RF and serial passed together.
  void ExpectLookup(MaybeResult<domain::Lock> answer) {
    EXPECT_CALL(*service, FindByRfOrSerial(kRF, kSerial)).WillOnce(Return(answer));
  }

  std::shared_ptr<StrictMock<MockVornService>> service = std::make_shared<StrictMock<MockVornService>>();
  domain::Key key = [] {
    domain::Key k;
    k.ID = "key-1";
    // Above the signed 32-bit maximum on purpose of the checks below: in an event it must appear
    // as a negative number with the same bits.
    k.Serial = 0xABCD0001;
    k.BoxNo = "B7";
    return k;
  }();
  ostrel::testing::LogCapture logs;
};

// The lock-state codes: one state update for a known lock, then the log and
// the last-change stamp; a refused update fails the event before the log.
TEST_F(VornHandlerTest, LockStateCodesOfKnownLock) {
  // In each row one of the two fields is set and the other is empty. Both are matched, so a
  // lock-state code must leave the commission state alone and the commission code must leave the
  // lock state alone.
  struct Case {
    domain::EventType type;
    std::optional<domain::LockState> state;
    std::optional<domain::LockCommissionState> commission;
  };
  const Case cases[] = {
      {2, domain::LockState::OPEN, std::nullopt},    {6, domain::LockState::OPEN, std::nullopt},
      {3, domain::LockState::CLOSED, std::nullopt},  {4, domain::LockState::CLOSED, std::nullopt},
      {5, domain::LockState::CLOSED, std::nullopt},  {11, std::nullopt, domain::LockCommissionState::COMMISSIONED},
  };
  // The loop body verifies and clears the mock at its end, so a call missing in one round is
  // reported under that round's trace and no expectation leaks into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    for (bool accepted : {true, false}) {
      // Makes the calls below count as correct only in the order in which they are declared.
      InSequence order;
      ExpectLookup(Found(KnownLock()));
      EXPECT_CALL(*service, UpdateState(AllOf(Field(&domain::LockStateUpdate::Id, "lock-1"),
                                              Field(&domain::LockStateUpdate::TimeUpdated, kTime),
                                              Field(&domain::LockStateUpdate::KeyID, "key-1"),
                                              Field(&domain::LockStateUpdate::State, c.state),
                                              Field(&domain::LockStateUpdate::CommissionState, c.commission))))
          .WillOnce(Return(accepted));
      if (accepted) {
        // By the time the event is logged the handler has filled in the key. The serial 0xABCD0001
        // becomes -1412628479 in the signed field.
        EXPECT_CALL(*service, LogEvent(AllOf(Field(&domain::Event::Type, c.type),
                                             Field(&domain::Event::KeyId, Optional(std::string("key-1"))),
                                             Field(&domain::Event::KeySerial, static_cast<std::int32_t>(0xABCD0001)))))
            .WillOnce(Return(true));
        EXPECT_CALL(*service, UpdateLastChange("lock-1", kTime)).WillOnce(Return(false));  // result not used
      }
      // In the refused round no log call is expected, so the strict mock also proves that the
      // handler stopped after the update.
      auto s = Handler()->HandleEvent(MakeEvent(c.type));
      if (accepted) {
        EXPECT_TRUE(s);
      } else {
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(FailedUpdateLockState));
      }
      ::testing::Mock::VerifyAndClearExpectations(service.get());
    }
  }
}

// Unknown locks: a valid RF and serial add the lock (no state update) and
// the stamp uses the id the platform gave; an invalid serial adds nothing but
// the event is still logged. Commission codes take the same road.
TEST_F(VornHandlerTest, UnknownLockIsAddedOrOnlyLogged) {
  // Five codes with different handling for known locks share one path here, because there is no
  // lock yet to update.
  for (domain::EventType type : {domain::EventType{4}, domain::EventType{2}, domain::EventLockCommissionSuccess,
                                 domain::EventOstrelCommissionSuccess, domain::EventLockDiscovery}) {
    SCOPED_TRACE(type);
    InSequence order;
    ExpectLookup(NotFound());
    domain::Lock stored = KnownLock();
    // Differs from the id of known locks, so the stamp below proves that the handler used the lock
    // returned by Add.
    stored.Id = "new-lock";
    // The new lock starts as UNKNOWN and DISCOVERED whatever the event says, even for an open, a
    // close or a commission success.
    EXPECT_CALL(*service, Add(AllOf(Field(&domain::Lock::RfId, kRF), Field(&domain::Lock::Serial, kSerial),
                                    Field(&domain::Lock::State, domain::LockState::UNKNOWN),
                                    Field(&domain::Lock::CommissionState,
                                          Optional(domain::LockCommissionState::DISCOVERED))),
                              "key-1"))
        .WillOnce(Return(Found(stored)));
    EXPECT_CALL(*service, LogEvent(Field(&domain::Event::Type, type))).WillOnce(Return(true));
    EXPECT_CALL(*service, UpdateLastChange("new-lock", kTime)).WillOnce(Return(true));
    EXPECT_TRUE(Handler()->HandleEvent(MakeEvent(type)));
    ::testing::Mock::VerifyAndClearExpectations(service.get());
  }

  domain::Event bad = MakeEvent(3);
  // The RF is still valid, so the serial alone blocks the add. Without a lock there is no id to
  // stamp, hence no UpdateLastChange below.
  bad.Serial = 0x12345678;
  EXPECT_CALL(*service, FindByRfOrSerial(kRF, 0x12345678)).WillOnce(Return(NotFound()));
  EXPECT_CALL(*service, LogEvent(_)).WillOnce(Return(true));
  EXPECT_TRUE(Handler()->HandleEvent(bad));
  EXPECT_THAT(logs.Text(), HasSubstr("Could not add lock, invalid RF/serial. Serial=0x12345678, RF=0x0102030405"));
}

TEST_F(VornHandlerTest, AddFailureFailsStateEventButNotDiscovery) {
  ExpectLookup(NotFound());
  EXPECT_CALL(*service, Add(_, _)).WillOnce(Return(std::unexpected(Error::New("boom"))));
  // Nothing is logged after the failed add, so the event is not recorded and the key can send it
  // again.
  auto s = Handler()->HandleEvent(MakeEvent(2));
  ASSERT_FALSE(s);
  // The handler's own prefix is joined to the service's message, and the whole text is compared.
  EXPECT_EQ(s.error().Message(), "service fail add lcok: boom");

  // A discovery goes on to the log; no lock means no stamp.
  ExpectLookup(NotFound());
  EXPECT_CALL(*service, Add(_, _)).WillOnce(Return(std::unexpected(Error::New("boom"))));
  EXPECT_CALL(*service, LogEvent(_)).WillOnce(Return(true));
  EXPECT_TRUE(Handler()->HandleEvent(MakeEvent(domain::EventLockDiscovery)));
}

// A move needs two things: a commission state that is present and not COMMISSIONED, and a latitude
// other than zero. The longitude is the same in every row, so it plays no part in the differences.
TEST_F(VornHandlerTest, DiscoveryOfKnownLockMovesOnlyUncommissionedLocks) {
  struct Case {
    const char* name;
    std::optional<domain::LockCommissionState> commission;
    double latitude;
    bool moved;
  };
  const Case cases[] = {
      {"uncommissioned", domain::LockCommissionState::UNCOMMISSIONED, 51.5, true},
      {"discovered", domain::LockCommissionState::DISCOVERED, 51.5, true},
      {"commissioned", domain::LockCommissionState::COMMISSIONED, 51.5, false},
      {"no commission state", std::nullopt, 51.5, false},
      {"latitude zero", domain::LockCommissionState::UNCOMMISSIONED, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InSequence order;
    domain::Event e = MakeEvent(domain::EventLockDiscovery);
    e.Latitude = c.latitude;
    e.Longitude = -0.1;
    ExpectLookup(Found(KnownLock(c.commission)));
    if (c.moved) {
      // The coordinate takes longitude first and latitude second, with zero as the third value.
      // The event's own time goes along as the time of the move.
      EXPECT_CALL(*service,
                  UpdateLocation(Field(&domain::Lock::Position,
                                       Optional(domain::CoordinateComponent{-0.1, c.latitude, 0.0f})),
                                 kTime))
          .WillOnce(Return(false));  // result not used
    }
    EXPECT_CALL(*service, LogEvent(_)).WillOnce(Return(true));
    EXPECT_CALL(*service, UpdateLastChange("lock-1", kTime)).WillOnce(Return(true));
    EXPECT_TRUE(Handler()->HandleEvent(e));
    ::testing::Mock::VerifyAndClearExpectations(service.get());
  }
}

// Compares the event's RF and serial with those of the lock that was found. One matching and one
// differing value points to a swapped part; two matching values lead to a check only if the lock
// is flagged.
TEST_F(VornHandlerTest, ReplacementCheck) {
  struct Case {
    const char* name;
    domain::EventType type;
    std::int64_t rf;
    std::int32_t serial;
    bool flagged;
    const char* call;  // "latch", "lock", "check" or ""
  };
  // The two rows with uploaded replacement types differ from the lock just as the first two rows
  // do, yet raise no further report, since the event already is one. In the last row the RF
  // differs but is invalid, so it does not count as a difference.
  const Case cases[] = {
      {"serial same, RF differs", 2, 0x0A0B0C0D0E, kSerial, false, "latch"},
      {"RF same, serial differs", 2, kRF, 0x00BEEF00, false, "lock"},
      {"both same, flagged", 7, kRF, kSerial, true, "check"},
      {"both same, not flagged", 7, kRF, kSerial, false, ""},
      {"uploaded latch replacement", domain::EventLatchReplacement, 0x0A0B0C0D0E, kSerial, false, ""},
      {"uploaded lock replacement", domain::EventLockReplacement, kRF, 0x00BEEF00, false, ""},
      {"invalid RF", 7, 0xFFFFFFFF, kSerial, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InSequence order;
    domain::Event e = MakeEvent(c.type);
    e.RF = c.rf;
    e.Serial = c.serial;
    domain::Lock lock = KnownLock();
    // Makes a difference only when both RF and serial match; the rows with a mismatch leave it
    // false.
    lock.flaggedForReplacement = c.flagged;
    EXPECT_CALL(*service, FindByRfOrSerial(c.rf, c.serial)).WillOnce(Return(Found(lock)));
    const std::string call = c.call;
    if (call == "latch") {
      // The report carries type 18 for a latch, and 19 for a lock below, while the log call
      // further down must still see the uploaded type. The handler must therefore not let the
      // retyping leak into the event it logs.
      EXPECT_CALL(*service, PossibleLatchReplacement("lock-1", Field(&domain::Event::Type, 18)))
          .WillOnce(Return(false));
    } else if (call == "lock") {
      EXPECT_CALL(*service, PossibleLockReplacement("lock-1", Field(&domain::Event::Type, 19)))
          .WillOnce(Return(false));
    } else if (call == "check") {
      // Here the event is passed with its own type. The false answer, as in the two branches
      // above, does not fail the event.
      EXPECT_CALL(*service, CheckReplacement("lock-1", Field(&domain::Event::Type, c.type))).WillOnce(Return(false));
    }
    // Type 2 also opens the lock, and in this sequence the state update comes after the
    // replacement report.
    if (c.type == 2) EXPECT_CALL(*service, UpdateState(_)).WillOnce(Return(true));
    // The event itself keeps its type; only a latch replacement marks it to
    // be logged by the lock's serial.
    const std::optional<domain::LogAction> action =
        call == "latch" ? std::optional(domain::LogAction::USE_LOCK_SERIAL) : std::nullopt;
    // With a swapped latch the RF in the event no longer matches the lock on record, while the
    // serial still does, so the log entry is tied to the serial.
    EXPECT_CALL(*service, LogEvent(AllOf(Field(&domain::Event::Type, c.type), Field(&domain::Event::LogAction, action))))
        .WillOnce(Return(true));
    EXPECT_CALL(*service, UpdateLastChange("lock-1", kTime)).WillOnce(Return(true));
    EXPECT_TRUE(Handler()->HandleEvent(e));
    ::testing::Mock::VerifyAndClearExpectations(service.get());
  }
}

TEST_F(VornHandlerTest, DuressIsLoggedRetyped) {
  ExpectLookup(Found(KnownLock()));
  // The handler changes the type before logging, so the activated code itself does not reach the
  // event log.
  EXPECT_CALL(*service, LogEvent(Field(&domain::Event::Type, domain::EventDuressLogged))).WillOnce(Return(true));
  EXPECT_CALL(*service, UpdateLastChange("lock-1", kTime)).WillOnce(Return(true));
  EXPECT_TRUE(Handler()->HandleEvent(MakeEvent(domain::EventDuressActivated)));
}

// Arrival and departure are passed to the service as calls about the key. With the strict mock,
// the absence of log and stamp expectations checks that both steps are skipped, whether the
// service accepts or refuses.
TEST_F(VornHandlerTest, SiteEventsAreNeverLogged) {
  for (bool arrive : {true, false}) {
    for (bool accepted : {true, false}) {
      SCOPED_TRACE(::testing::Message() << arrive << accepted);
      // The lookup runs for these events too, although its result has no use here, and a missing
      // lock is not added.
      ExpectLookup(NotFound());
      Status answer = accepted ? Status{} : Fail("failed leave site");
      if (arrive) {
        EXPECT_CALL(*service, KeyArriveAtSite("key-1")).WillOnce(Return(answer));
      } else {
        EXPECT_CALL(*service, KeyDepartSite("key-1")).WillOnce(Return(answer));
      }
      auto s = Handler()->HandleEvent(MakeEvent(arrive ? domain::EventKeyAtSite : domain::EventKeyLeftSite));
      // The service's answer becomes the result of the event, so a refused arrival or departure
      // stays with the key.
      EXPECT_EQ(s.has_value(), accepted);
      ::testing::Mock::VerifyAndClearExpectations(service.get());
    }
  }
}

TEST_F(VornHandlerTest, FingerprintEnrolment) {
  domain::Event e = MakeEvent(domain::EventFingerprintEnrolment);
  e.Fingerprint = {0xF1, 0xF2, 0xF3};
  ExpectLookup(NotFound());
  // The enrolment is addressed by the key's serial in its unsigned form, unlike the signed field
  // in events, with the event time and the template bytes unchanged.
  EXPECT_CALL(*service, EnrolFingerprint(0xABCD0001u, kTime, domain::Bytes{0xF1, 0xF2, 0xF3}))
      .WillOnce(Return(Status{}));
  EXPECT_CALL(*service, LogEvent(_)).WillOnce(Return(true));
  // No lock was found, so there is no stamp, and unlike a discovery this event does not add one.
  EXPECT_TRUE(Handler()->HandleEvent(e));

  // A refused enrolment is neither logged nor acknowledged.
  ExpectLookup(NotFound());
  EXPECT_CALL(*service, EnrolFingerprint(_, _, _)).WillOnce(Return(Fail("fingerprint enrolment failed")));
  auto s = Handler()->HandleEvent(e);
  ASSERT_FALSE(s);
  // The service's error comes through without a prefix.
  EXPECT_EQ(s.error().Message(), "fingerprint enrolment failed");
}

// A known lock goes through OstrelCommission rather than UpdateState. A refusal ends the event
// before the log and the stamp, which are expected only in the accepted round.
TEST_F(VornHandlerTest, OstrelCommissionOfKnownLock) {
  for (bool accepted : {true, false}) {
    ExpectLookup(Found(KnownLock()));
    EXPECT_CALL(*service, OstrelCommission("lock-1", kTime)).WillOnce(Return(accepted));
    if (accepted) {
      EXPECT_CALL(*service, LogEvent(_)).WillOnce(Return(true));
      EXPECT_CALL(*service, UpdateLastChange("lock-1", kTime)).WillOnce(Return(true));
    }
    auto s = Handler()->HandleEvent(MakeEvent(domain::EventOstrelCommissionSuccess));
    EXPECT_EQ(s.has_value(), accepted);
    if (!accepted) {
      EXPECT_TRUE(s.error().Is(FailedOstrelCommission));
    }
    ::testing::Mock::VerifyAndClearExpectations(service.get());
  }
}

TEST_F(VornHandlerTest, CodeWithoutHandlerIsLookedUpLoggedAndStamped) {
  InSequence order;
  ExpectLookup(Found(KnownLock()));
  // A code without work of its own is not an error: it is logged with its type unchanged, and the
  // lock is stamped as usual.
  EXPECT_CALL(*service, LogEvent(Field(&domain::Event::Type, 7))).WillOnce(Return(true));
  EXPECT_CALL(*service, UpdateLastChange("lock-1", kTime)).WillOnce(Return(true));
  EXPECT_TRUE(Handler()->HandleEvent(MakeEvent(7)));
}

TEST_F(VornHandlerTest, LookupAndLogFailuresFailTheEvent) {
  domain::Event e = MakeEvent(7);
  // Set so that a reading would be sent if the handler went on after a failure; the strict mock
  // would then report the unexpected call.
  e.BatteryHigh = 4100;
  ExpectLookup(std::unexpected(Error::New("platform down")));
  auto s = Handler()->HandleEvent(e);
  ASSERT_FALSE(s);
  // The returned error and the log line carry the same cause but differ in wording, so each is
  // checked separately.
  EXPECT_EQ(s.error().Message(), "error retrieving lock: platform down");
  EXPECT_THAT(logs.Text(), HasSubstr("Could not find lock for RF=0x0102030405 or Serial=12648430. platform down"));

  // No stamp and no readings after a failed log.
  ExpectLookup(Found(KnownLock()));
  EXPECT_CALL(*service, LogEvent(_)).WillOnce(Return(false));
  // The same event is reused: the handler works without altering the caller's copy in a way that
  // would change the second lookup.
  s = Handler()->HandleEvent(e);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(FailedLogEvent));
}

TEST_F(VornHandlerTest, BatteryReadingsHighThenLow) {
  domain::Event e = MakeEvent(7);
  e.BatteryHigh = 4100;
  e.BatteryLow = 3300;
  // Matches one reading in full. The creation time is a parameter because it can differ from the
  // event's time, as the second half shows.
  auto trend = [](float value, std::int64_t createdOn, domain::TrendType type) {
    return AllOf(Field(&domain::BatteryTrend::KeyId, "key-1"), Field(&domain::BatteryTrend::Value, value),
                 Field(&domain::BatteryTrend::CreatedOn, createdOn), Field(&domain::BatteryTrend::Type, type));
  };
  ExpectLookup(NotFound());
  EXPECT_CALL(*service, LogEvent(_)).WillOnce(Return(true));
  // Both readings go out in one call, high before low, and after the log. They depend on the key
  // and not on a lock, so they are sent although the lookup found nothing.
  EXPECT_CALL(*service, LogBatteryTrends(ElementsAre(trend(4100, kTime, domain::TrendType::HIGH),
                                                     trend(3300, kTime, domain::TrendType::LOW))))
      .WillOnce(Return(std::vector<domain::BatteryTrendResponse>{}));
  EXPECT_TRUE(Handler()->HandleEvent(e));

  // A time beyond 32 bits is sent as its low 32 bits, sign-extended; a failed
  // send is only logged.
  e.Time = 0x180000000;
  // With the low reading unset the list has a single element; no placeholder is sent in its place.
  e.BatteryLow.reset();
  ExpectLookup(NotFound());
  EXPECT_CALL(*service, LogEvent(_)).WillOnce(Return(true));
  EXPECT_CALL(*service, LogBatteryTrends(ElementsAre(trend(4100, -2147483648LL, domain::TrendType::HIGH))))
      .WillOnce(Return(std::unexpected(Error::New("invalid response"))));
  // The event is already logged at this point, so the failed send does not fail it. Otherwise the
  // key would upload it again and it would be logged twice.
  EXPECT_TRUE(Handler()->HandleEvent(e));
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to log trends invalid response"));
}

// Before the key details the handler holds no key: events carry no key
// fields, state updates name no key, no readings are sent, and the events
// that must name a key stay with the key.
TEST_F(VornHandlerTest, WithoutKey) {
  // This handler is kept for the whole test, while the next check but one builds a separate
  // handler with a key for comparison.
  auto handler = Handler(false);
  EXPECT_EQ(handler->PrintKeyinfo(), "unknown");
  EXPECT_EQ(Handler()->PrintKeyinfo(), "0xABCD0001 [B7]");

  domain::Event e = MakeEvent(2);
  // The reading would be sent if there were a key. No LogBatteryTrends call is expected, so the
  // strict mock checks that it is dropped without failing the event.
  e.BatteryHigh = 4100;
  ExpectLookup(Found(KnownLock()));
  EXPECT_CALL(*service, UpdateState(Field(&domain::LockStateUpdate::KeyID, ""))).WillOnce(Return(true));
  // The optional key id stays unset and the plain serial field stays zero.
  EXPECT_CALL(*service, LogEvent(AllOf(Field(&domain::Event::KeyId, std::nullopt), Field(&domain::Event::KeySerial, 0))))
      .WillOnce(Return(true));
  EXPECT_CALL(*service, UpdateLastChange("lock-1", kTime)).WillOnce(Return(true));
  EXPECT_TRUE(handler->HandleEvent(e));

  // These three name the key in their service call. The lookup still comes first, then the event
  // fails before any such call or log entry.
  for (domain::EventType type :
       {domain::EventKeyAtSite, domain::EventKeyLeftSite, domain::EventFingerprintEnrolment}) {
    ExpectLookup(NotFound());
    auto s = handler->HandleEvent(MakeEvent(type));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(FailedNoKey));
  }
}

TEST_F(VornHandlerTest, FindLockNeverLogsTheTemplate) {
  domain::Event e = MakeEvent(73);
  e.Fingerprint = {'S', 'E', 'C', 'R', 'E', 'T'};
  ExpectLookup(std::unexpected(Error::New("down")));
  // Calls the lookup step directly. A failed lookup is reported here as no lock, with the reason
  // left to the log.
  EXPECT_EQ(Handler()->FindLock(e), std::nullopt);
  EXPECT_THAT(logs.Text(), HasSubstr("Could not find lock for event."));
  // The template is biometric data, so it is searched for in both forms in which bytes might be
  // printed, as raw text and as Base64.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("SECRET")));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("U0VDUkVU")));  // its Base64
}

}  // namespace
}  // namespace ostrel::vorn::handler

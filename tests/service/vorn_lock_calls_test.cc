// The lock and event calls against the fake vorn platform over real HTTP,
// through a real worker pool.
#include "service/vorn_lock_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "support/fake_vorn.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel::service::vornlocks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using json = nlohmann::json;

// Builds a scripted HTTP reply whose status is the transport's own and is separate from the "rc"
// inside an envelope. An HTML error page goes out with the JSON content type too, so a call under
// test can only find out by parsing that it got no envelope.
FakeReply Body(std::string body, int status = 200) {
  return FakeReply{.status = status, .body = std::move(body), .headers = {}, .delay = {},
                   .content_type = "application/json"};
}
// The code given here lands in the JSON body while the HTTP status stays at 200: Envelope(500,
// kLockRecord) is an HTTP 200 whose "rc" is 500. The default null result is how the tests script a
// reply that carries no record.
FakeReply Envelope(int rc, const json& result = nullptr, const std::string& rm = "") {
  return Body(FakeVorn::Envelope(rc, result, rm));
}

// The radio id needs more than 32 bits: 4328719365 is 0x0102030405, and cutting it to 32 bits
// would leave 33752069. Tests compare against the hex form, so a narrowing anywhere on the way in
// or out shows up as a mismatch.
const json kLockRecord = {{"lockId", "L1"}, {"rfId", 4328719365}, {"serialNo", -1}, {"state", "OPEN"},
                          {"commissionState", "COMMISSIONED"}, {"commsInterface", "BT"}};

// RF is wider than 32 bits, and the fingerprint is filled so that a test can prove it is left out
// of a request. LogAction and the position stay unset; tests that depend on them set them on their
// own copy.
domain::Event SampleEvent() {
  domain::Event e;
  e.KeyId = "key-1";
  e.KeySerial = -1;
  e.Type = 2;
  e.RF = 0x0102030405;
  e.Serial = 0x00C0FFEE;
  e.Time = 1700000000;
  e.Fingerprint = {1, 2, 3};
  return e;
}

// GoogleTest builds a new fixture for each test, so scripts, recorded requests and captured lines
// do not carry over. The member order matters: the pool's initializer reads fake.URL(), so the
// fake has to be declared before it, and the pool handle is released before the fake and the log
// capture are destroyed.
class VornLockCallsTest : public ::testing::Test {
 protected:
  // Parses the body of the single request recorded for this method and path. A fatal ASSERT cannot
  // be used in a function that returns a value, so a wrong count is only noted, and the empty
  // check keeps back() off an empty vector by returning a null JSON value.
  json RequestBody(const std::string& method, const std::string& path) {
    auto requests = fake.Requests(method, path);
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? json() : json::parse(requests.back().body);
  }

  ostrel::testing::LogCapture logs;
  FakeVorn fake;
  std::shared_ptr<wexo::HttpServicePool> pool = wexo::CreateHttpServicePool(fake.URL(), "", "", 2, 5s, nullptr);
};

TEST_F(VornLockCallsTest, FindByRfOrSerial) {
  // The query belongs to the scripted target, so the ids themselves are under test: 0x0102030405
  // has to be written as decimal 4328719365 and the serial has to keep its sign.
  const std::string path = "/vornservice/lock/find/by/rf/or/serial?lockRfId=4328719365&lockSerialNo=-1";
  fake.On("GET", path, Envelope(404));
  auto none = FindByRfOrSerial(*pool, 0x0102030405, -1);
  // Two layers are checked. The outer result says the call worked, the inner optional says whether
  // there was a lock, so "not found" is a success that holds nothing and is logged at info level.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_THAT(logs.Summary(), HasSubstr("info vorn-service Did not find any lock"));

  // A record counts whatever "rc" says; the replacement flag comes along.
  json flagged = kLockRecord;
  flagged["replacementSerialNo"] = 5;
  // A vector of replies is used up one per request, in order. The first call gets rc 500 with the
  // plain record and the second rc 200 with the flagged one, which is why the loop below expects
  // false and then true.
  fake.On("GET", path, std::vector{Envelope(500, kLockRecord), Envelope(200, flagged)});
  for (bool expectFlag : {false, true}) {
    auto lock = FindByRfOrSerial(*pool, 0x0102030405, -1);
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ((*lock)->Id, "L1");
    EXPECT_EQ((*lock)->Serial, -1);
    EXPECT_EQ((*lock)->RfId, 0x0102030405);
    EXPECT_EQ((*lock)->State, domain::LockState::OPEN);
    EXPECT_EQ((*lock)->FlaggedForReplacement(), expectFlag);
  }

  // The two log texts tell the decoding stages apart. A text as result is a valid envelope around
  // something that is no lock, hence "lock itself"; the HTML page already fails as an envelope,
  // hence "lock result".
  fake.On("GET", path, std::vector{Envelope(200, "a lock"), Body("<html>oops</html>", 500)});
  EXPECT_FALSE(FindByRfOrSerial(*pool, 0x0102030405, -1));
  EXPECT_THAT(logs.Summary(), HasSubstr("error vorn-service Could not unmarshal Vorn lock itself. ["));
  EXPECT_FALSE(FindByRfOrSerial(*pool, 0x0102030405, -1));
  EXPECT_THAT(logs.Summary(), HasSubstr("error vorn-service Could not unmarshal Vorn lock result. ["));
}

TEST_F(VornLockCallsTest, AddSendsTheLockForTheKey) {
  // Ids are percent-encoded: an id cannot reach another path or parameter.
  const std::string path = "/vornservice/lock?keyId=k%2F1%26x%3D1";
  // Both replies carry a success code and differ only in the result. Without a record the call is
  // an error even at rc 200, because there is no stored lock to hand back; with one, rc 201 is
  // accepted.
  fake.On("POST", path, std::vector{Envelope(200), Envelope(201, kLockRecord)});
  domain::Event e = SampleEvent();
  e.Latitude = 51.5;
  e.Longitude = -0.1;
  // The lock is derived from the event rather than filled by hand, so the checks on the sent body
  // cover this conversion as well: state UNKNOWN, commission state DISCOVERED and interface RF are
  // not set anywhere in this test.
  const domain::Lock lock = domain::CreateLock(e);

  auto empty = Add(*pool, lock, "k/1&x=1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "add lock response empty");
  EXPECT_THAT(logs.Summary(), HasSubstr("error service-key Vorn response was nil."));

  auto added = Add(*pool, lock, "k/1&x=1");
  ASSERT_TRUE(added && *added);
  EXPECT_EQ((*added)->Id, "L1");
  const json sent = json::parse(fake.Requests("POST", path).back().body);
  EXPECT_EQ(sent["rfId"], 0x0102030405);
  EXPECT_EQ(sent["serialNo"], 0x00C0FFEE);
  EXPECT_EQ(sent["state"], "UNKNOWN");
  EXPECT_EQ(sent["commissionState"], "DISCOVERED");
  EXPECT_EQ(sent["commsInterface"], "RF");
  EXPECT_EQ(sent["latitude"], 51.5);
}

// The boolean calls: path, success rule and failure lines.
TEST_F(VornLockCallsTest, BooleanCalls) {
  // One row of the table: a scripted reply, the call that meets it and the expected verdict. The
  // path is the full encoded target including any query, so a request built differently does not
  // count as a hit.
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    FakeReply reply;
    std::function<bool()> call;
    bool ok;
    const char* log;  // a line that must appear when not ok
  };
  // The space in the id is deliberate: the table expects it as "L%201" in the path. The lambdas
  // capture this object, the lock and the event by reference, so these must stay alive until the
  // loop has run.
  domain::LockStateUpdate update{.Id = "L 1", .TimeUpdated = 1700000000, .State = domain::LockState::OPEN,
                                 .KeyID = "key-1"};
  domain::Lock lock;
  lock.Id = "L1";
  const domain::Event event = SampleEvent();
  const json eventRecord = {{"keyId", "key-1"}, {"notificationId", 18}};
  // What decides is whether a result is present and has the right JSON type, not its truth value.
  // For UpdateState, false succeeds, "yes" fails to decode and null is reported as nil. A number 0
  // is enough for the last-change and commission calls, the latter even with rc 500, while an
  // object in its place fails.
  std::vector<Case> cases = {
      {"state false is success", "PUT", "/vornservice/lock/update/state/L%201", Envelope(200, false),
       [&] { return UpdateState(*pool, update); }, true, ""},
      {"state text fails", "PUT", "/vornservice/lock/update/state/L%201", Envelope(200, "yes"),
       [&] { return UpdateState(*pool, update); }, false,
       "error vorn-service Could not unmarshal Vorn lock state result itself. ["},
      {"state without result", "PUT", "/vornservice/lock/update/state/L%201", Envelope(200),
       [&] { return UpdateState(*pool, update); }, false, "error service-key Vorn response was nil."},
      {"last change 0", "PUT", "/vornservice/lock/update/lastchange/L1?lastUpdated=1700000000", Envelope(200, 0),
       [&] { return UpdateLastChange(*pool, "L1", 1700000000); }, true, ""},
      {"last change object", "PUT", "/vornservice/lock/update/lastchange/L1?lastUpdated=1700000000",
       Envelope(200, json::object()), [&] { return UpdateLastChange(*pool, "L1", 1700000000); }, false,
       "Could not unmarshal Vorn last change update result itself."},
      {"commission 0", "PUT", "/vornservice/lock/ostrel/commission/L1?lastUpdated=-5", Envelope(500, 0),
       [&] { return OstrelCommission(*pool, "L1", -5); }, true, ""},
      {"commission object", "PUT", "/vornservice/lock/ostrel/commission/L1?lastUpdated=-5",
       Envelope(200, json::object()), [&] { return OstrelCommission(*pool, "L1", -5); }, false,
       "Could not unmarshal Vorn ostrel commission update result itself."},
      {"commission error page", "PUT", "/vornservice/lock/ostrel/commission/L1?lastUpdated=-5",
       Body("<html/>", 502), [&] { return OstrelCommission(*pool, "L1", -5); }, false,
       "error vorn-service Could not unmarshal Vorn ostrel commission service result. ["},
      {"location", "PUT", "/vornservice/lock/update/location?lastUpdated=1700000000", Envelope(200, kLockRecord),
       [&] { return UpdateLocation(*pool, lock, 1700000000); }, true, ""},
      {"location not a lock", "PUT", "/vornservice/lock/update/location?lastUpdated=1700000000", Envelope(200, 3),
       [&] { return UpdateLocation(*pool, lock, 1700000000); }, false,
       "Could not unmarshal Vorn lock position result itself."},
      {"latch", "PUT", "/vornservice/lock/flag/latch/replacement/L1", Envelope(200, eventRecord),
       [&] { return PossibleLatchReplacement(*pool, "L1", event); }, true, ""},
      {"latch nil", "PUT", "/vornservice/lock/flag/latch/replacement/L1", Envelope(200),
       [&] { return PossibleLatchReplacement(*pool, "L1", event); }, false, "error service-key Vorn response was nil."},
      {"lock", "PUT", "/vornservice/lock/flag/lock/replacement/L%3F1", Envelope(200, eventRecord),
       [&] { return PossibleLockReplacement(*pool, "L?1", event); }, true, ""},
      {"lock list", "PUT", "/vornservice/lock/flag/lock/replacement/L%3F1", Envelope(200, json::array()),
       [&] { return PossibleLockReplacement(*pool, "L?1", event); }, false,
       "Could not unmarshal Vorn lock replacement result itself."},
      {"check", "PUT", "/vornservice/lock/check/replacement/L1", Envelope(200, eventRecord),
       [&] { return CheckReplacement(*pool, "L1", event); }, true, ""},
      {"check nil", "PUT", "/vornservice/lock/check/replacement/L1", Envelope(200),
       [&] { return CheckReplacement(*pool, "L1", event); }, false,
       "error service-key Could not check latch replacement on Vorn."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the scripts and the recorded requests of the previous row. Without it the counts
    // below would grow with each row, and a reply scripted earlier could answer a wrong path.
    fake.Reset();
    fake.On(c.method, c.path, c.reply);
    // The capture keeps growing over the whole test, so its length before the call marks where
    // this row's lines begin. Cutting there stops an earlier row's error from satisfying or
    // spoiling this one.
    const std::string before = logs.Summary();
    EXPECT_EQ(c.call(), c.ok);
    EXPECT_EQ(fake.Count(c.method, c.path), 1);
    // The count above proves the expected request went out once; this total proves that nothing
    // else did, neither a second attempt nor a request to another path.
    EXPECT_EQ(fake.Count(), 1);
    const std::string lines = logs.Summary().substr(before.size());
    if (c.ok) {
      EXPECT_THAT(lines, ::testing::Not(HasSubstr("error ")));
    } else {
      EXPECT_THAT(lines, HasSubstr(c.log));
    }
  }
  // UpdatePosition reports failure without contacting the platform, so the count is still the one
  // request left from the last row of the table.
  EXPECT_FALSE(UpdatePosition(lock, 1, 2));
  EXPECT_EQ(fake.Count(), 1);
}

TEST_F(VornLockCallsTest, RecordsSent) {
  fake.On("PUT", "/vornservice/lock/update/state/L1", Envelope(200, true));
  fake.On("PUT", "/vornservice/lock/flag/latch/replacement/L1", Envelope(200, json::object()));
  fake.On("PUT", "/vornservice/lock/check/replacement/L1", Envelope(200, json::object()));

  domain::LockStateUpdate update{.Id = "L1", .TimeUpdated = 1700000000, .State = domain::LockState::OPEN,
                                 .KeyID = "key-1"};
  ASSERT_TRUE(UpdateState(*pool, update));
  // Both sides are parsed, so key order and spacing do not matter, but the set of fields does.
  // Values that were not set are still sent: the position as 0 and the commission state as an
  // empty string.
  EXPECT_EQ(RequestBody("PUT", "/vornservice/lock/update/state/L1"),
            json::parse(R"({"timeUpdated":1700000000,"latitude":0,"longitude":0,"commissionState":"",)"
                        R"("state":"OPEN","keyId":"key-1"})"));

  domain::Event event = SampleEvent();
  event.Type = 18;
  ASSERT_TRUE(PossibleLatchReplacement(*pool, "L1", event));
  const json flag = RequestBody("PUT", "/vornservice/lock/flag/latch/replacement/L1");
  EXPECT_EQ(flag["notificationId"], 18);
  EXPECT_EQ(flag["lockRfId"], 0x0102030405);
  // The sample event holds three fingerprint bytes at this point, so their absence shows that the
  // replacement record leaves them out on purpose and not because they were empty.
  EXPECT_FALSE(flag.contains("fingerprint"));

  // The domain event's own JSON: absent fields left out, the battery and
  // feature fields written as null.
  event.Fingerprint.clear();
  ASSERT_TRUE(CheckReplacement(*pool, "L1", event));
  const json check = RequestBody("PUT", "/vornservice/lock/check/replacement/L1");
  EXPECT_FALSE(check.contains("userId"));
  EXPECT_FALSE(check.contains("fingerprint"));
  EXPECT_TRUE(check.contains("keySerialNo"));
  for (const char* key : {"featureVersion", "batteryLow", "batteryHigh"}) {
    // The presence check has to come first and has to be fatal: reading an absent key through
    // operator[] on a const JSON object is undefined behaviour.
    ASSERT_TRUE(check.contains(key)) << key;
    EXPECT_TRUE(check[key].is_null()) << key;
  }
}

TEST_F(VornLockCallsTest, LogEventRecordsEveryWait) {
  metric::HistogramMetric events = metric::NewHistogramMetrics();
  // The first two replies hold an object and succeed, the third has no result and fails. All three
  // go into the histogram, which is why its total is 3 although only two events were accepted.
  fake.On("POST", "/vornservice/elstaticlock",
          std::vector{Envelope(200, json::object()), Envelope(200, json::object()), Envelope(200)});
  domain::Event event = SampleEvent();
  event.LogAction = domain::LogAction::USE_LOCK_SERIAL;
  EXPECT_TRUE(LogEvent(*pool, events, event));
  event.LogAction.reset();
  EXPECT_TRUE(LogEvent(*pool, events, event));
  EXPECT_FALSE(LogEvent(*pool, events, event));
  EXPECT_THAT(logs.Summary(), HasSubstr("error service-key Vorn response was nil."));
  auto sent = fake.Requests("POST", "/vornservice/elstaticlock");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[0].body)["logAction"], "USE_LOCK_SERIAL");
  // An event without an action is sent with the text "NONE" instead of dropping the field, so
  // resetting the optional changes the value on the wire and not the shape of the record.
  EXPECT_EQ(json::parse(sent[1].body)["logAction"], "NONE");
  EXPECT_EQ(events.Total(), 3);

  // Also a request that never reached the platform is timed.
  auto down = wexo::CreateHttpServicePool(fmt::format("http://127.0.0.1:{}", ostrel::testing::FreePort()), "", "", 1,
                                          2s, nullptr);
  // Nothing is expected to listen on the free port, so the failure surfaces as a reply that cannot
  // be decoded. The wait still counts and the total goes from 3 to 4.
  EXPECT_FALSE(LogEvent(*down, events, event));
  EXPECT_EQ(events.Total(), 4);
  EXPECT_THAT(logs.Summary(), HasSubstr("error vorn-service Could not unmarshal Vorn log service result. ["));
}

TEST_F(VornLockCallsTest, SiteCalls) {
  // Probes both edges of the accepted range: 200 and 210 pass, 199 and 211 fail. The result is
  // true in each reply, so the code alone makes the difference.
  for (int rc : {200, 210, 199, 211}) {
    SCOPED_TRACE(rc);
    const bool ok = rc >= 200 && rc <= 210;
    // The "#" in the key id has to be sent as %23, since a bare one would start a URL fragment and
    // cut the id short.
    fake.On("PUT", "/vornservice/sitetransaction/key/arrive/key%231", Envelope(rc, true, "not at site"));
    fake.On("PUT", "/vornservice/sitetransaction/key/depart/key%231", Envelope(rc, true, "not at site"));
    auto arrive = KeyArriveAtSite(*pool, "key#1");
    auto depart = KeyDepartSite(*pool, "key#1");
    EXPECT_EQ(arrive.has_value(), ok);
    EXPECT_EQ(depart.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(arrive.error().Message(), "failed arrive at site");
      EXPECT_EQ(depart.error().Message(), "failed leave site");
      EXPECT_THAT(logs.Summary(), HasSubstr("error vorn-service Could not indicate key at site site. [not at site]"));
    }
  }
  // An empty body is no JSON, so the call fails while decoding and no "rc" is ever looked at,
  // although the HTTP status is 200.
  fake.On("PUT", "/vornservice/sitetransaction/key/depart/k", Body(""));
  EXPECT_FALSE(KeyDepartSite(*pool, "k"));
  EXPECT_THAT(logs.Summary(),
              HasSubstr("error vorn-service Could not unmarshal Vorn key at site service result during update. ["));
}

TEST_F(VornLockCallsTest, BatteryTrends) {
  const std::string path = "/vornservice/key/telemetry/logs";
  // With nothing to store the call answers at once with an empty list. The request count of 0
  // shows that no empty array is sent.
  auto none = LogBatteryTrends(*pool, {});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(fake.Count(), 0);

  const std::vector<domain::BatteryTrend> trends = {
      {.KeyId = "key-1", .Value = 4100, .CreatedOn = 1700000000, .Type = domain::TrendType::HIGH},
      {.KeyId = "key-1", .Value = 3300, .CreatedOn = 1700000000, .Type = domain::TrendType::LOW},
  };
  // The reply names one record although two are sent, so the size of 1 checked later proves that
  // the returned list comes from the platform and is not an echo of the input. Its numeric id 9
  // becomes the text "9".
  const json reply = json::array({{{"id", 9}, {"accessObjectId", "key-1"}, {"value", 4100},
                                   {"createdOn", 1700000000}, {"type", "BATT_HIGH_READING"}}});
  // One reply for each of the four calls below: no result gives an empty list, rc 302 is refused,
  // an array is converted, and a text in place of the array fails to decode.
  fake.On("PUT", path, std::vector{Envelope(200), Envelope(302), Envelope(200, reply), Envelope(200, "x")});

  auto empty = LogBatteryTrends(*pool, trends);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
  const json sent = json::parse(fake.Requests("PUT", path).front().body);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"], "BATT_HIGH_READING");
  EXPECT_EQ(sent[1]["type"], "BATT_LOW_READING");
  EXPECT_EQ(sent[0]["accessObjectId"], "key-1");
  EXPECT_FALSE(sent[0].contains("id"));

  auto refused = LogBatteryTrends(*pool, trends);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid response");
  EXPECT_THAT(logs.Summary(), HasSubstr("error vorn-service Invalid respionse code during trend"));

  auto stored = LogBatteryTrends(*pool, trends);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].ID, "9");
  EXPECT_EQ((*stored)[0].Type, domain::TrendType::HIGH);

  EXPECT_FALSE(LogBatteryTrends(*pool, trends));
  EXPECT_THAT(logs.Summary(), HasSubstr("error vorn-service Could not unmarshal Vorn trend result. ["));
}

}  // namespace
}  // namespace ostrel::service::vornlocks

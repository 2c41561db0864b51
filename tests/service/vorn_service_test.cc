// The key calls of VornService against the fake vorn platform over real HTTP,
// through a real worker pool.
#include "service/vorn_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "service/errors.h"
#include "support/fake_vorn.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using json = nlohmann::json;

std::shared_ptr<wexo::HttpServicePool> PoolFor(const std::string& url) {
  return wexo::CreateHttpServicePool(url, "", "", 2, 5s, nullptr);
}

// The serial is the signed form used on the wire, so callers pass -1 for a key whose unsigned
// serial is 0xFFFFFFFF. The session number 7 is what the key descriptions in the table end with.
json KeyJson(std::int32_t serial) {
  return {{"keyId", "key-1"},      {"serialNo", serial},    {"userId", "user-1"},
          {"boxNo", "B7"},         {"validated", true},     {"swVersion", "1.2.3"},
          {"logLoginEvents", true}, {"session", {{"accessObjectId", "key-1"}, {"secret", "c2VjcmV0"}, {"number", 7}}}};
}

std::string Outcome(const Status& s) { return s ? "ok" : "error: " + s.error().Message(); }
// Flattens the three possible outcomes into one comparable string: a failure, a success without a
// value, or a described value. The order of the tests matters, since the inner optional may only
// be looked at once the outer result is known to hold one; the double dereference then unwraps
// both.
template <class T, class F>
std::string Outcome(const MaybeResult<T>& r, F describe) {
  if (!r) return "error: " + r.error().Message();
  if (!*r) return "none";
  return describe(**r);
}

// Every captured line as a JSON object.
std::vector<json> Lines(const ostrel::testing::LogCapture& logs) {
  std::vector<json> out;
  std::istringstream text(logs.Text());
  // Parsing throws on a line that is not JSON, so a stray plain-text line would fail the test
  // instead of being skipped.
  for (std::string line; std::getline(text, line);) out.push_back(json::parse(line));
  return out;
}

class VornServiceTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so these settings are applied after the
  // first log capture and the service have been created.
  VornServiceTest() { logging::Configure(logging::Level::kDebug, logging::Format::kJson, "ostrel-vornd"); }
  // Kept in an optional so that a test can swap in a fresh capture halfway through: emplace
  // destroys the old one before it builds the new one, so two captures do not overlap.
  std::optional<ostrel::testing::LogCapture> logs{std::in_place};
  FakeVorn fake;
  std::shared_ptr<VornService> vorn = NewVornService(PoolFor(fake.URL()), false, "0123456789abcdef");
};

// One row of the call table. The path is a bare pointer, so a string it is taken from, such as
// kFind, has to outlive the table. The call receives the service as an argument, which lets the
// lambdas do without captures.
struct CallCase {
  const char* name;
  const char* method;
  const char* path;  // the script's path (exact target when it holds a "?")
  FakeReply reply;
  std::function<std::string(VornService&)> call;
  std::string outcome;
  std::string target;  // the raw target that must have been requested
  std::string log;     // a line that must appear in the log summary ("" for none at error level)
};

FakeReply Reply(int status, std::string body) {
  return FakeReply{.status = status, .body = std::move(body), .headers = {}, .delay = {}, .content_type = "application/json"};
}

// Prints the serial as eight hex digits, so a sign or width mistake is visible at once: -1 on the
// wire has to read FFFFFFFF. A key without a session shows -1 as its session number.
std::string KeyText(const domain::Key& k) {
  return fmt::format("key {} {:08X} {} {} validated={} log={} session={}", k.ID, k.Serial, k.BoxNo, k.Version,
                     k.Validated, k.LogLoginEvent, k.Session ? k.Session->No : -1);
}

TEST_F(VornServiceTest, KeyCalls) {
  const std::string kFind = "/vornservice/key/find/by/serial/-1?includeCertificate=true&includeSession=true";
  auto find = [](VornService& v) { return Outcome(v.FindKeyBySerial(0xFFFFFFFF), KeyText); };
  auto add = [](VornService& v) {
    domain::Key k;
    // The top bit is set, so this serial is negative on the wire: 0x80000001 minus 2^32 is
    // -2147483647, the number the scripted reply carries. Reading it back has to give 80000001
    // again.
    k.Serial = 0x80000001;
    return Outcome(v.AddKey(k), KeyText);
  };
  auto update = [](VornService& v) {
    domain::Key k;
    k.ID = "key-1";
    return Outcome(v.UpdateKey(k));
  };
  auto enrol = [](VornService& v) { return Outcome(v.EnrolFingerprint(5, 0x1'8000'0000, {1, 2, 3})); };
  // The slash and the question mark would change the path or start a query if sent bare, so the
  // rows expect them as %2F and %3F.
  auto noGps = [](VornService& v) { return Outcome(v.NoGpsCoordinates("a/b?c")); };
  auto config = [](VornService& v) {
    // The hex serial 0xABCD appears in decimal in the target, as 43981. Reply and expectation
    // disagree on purpose: the platform says enrolmentMode false, yet the key configuration is
    // reported as manual.
    return Outcome(v.GetKeyConfig(0xABCD), [](const domain::KeyConfig& c) {
      return fmt::format("config manual={} count={}", c.ManualMode, c.EnrolmentCount);
    });
  };
  auto notification = [](VornService& v) {
    return Outcome(v.GetKeyNotification(0xABCD), [](const domain::KeyNotification& n) {
      return fmt::format("notification {}|{}|{}", n.Top, n.Bottom, n.Color);
    });
  };
  auto session = [](VornService& v) {
    return Outcome(v.GenerateSession("k 1"),
                   [](const domain::Session& s) { return fmt::format("session {} {}", s.Secret, s.No); });
  };
  // Both arguments need conversion. 0xFFFFFFFE is written as -2, and the "&" and "=" inside the
  // status are encoded, so the text stays one value and does not add a parameter named x.
  auto download = [](VornService& v) { return Outcome(v.UpdateDownloadState(0xFFFFFFFE, "UPDATED&x=1")); };
  auto device = [](VornService& v) {
    domain::Device d{.Id = "dev-1", .UserId = "ignored", .Name = "Pixel", .Version = "14", .OS = ""};
    return Outcome(v.RegisterDevice("user-9", d), [](const domain::Device& r) {
      return fmt::format("device {} {} {}", r.Id, r.UserId, r.OS);
    });
  };
  const json keyResult = KeyJson(-1);
  // The success rules differ from call to call. FindKeyBySerial and AddKey go by the result and
  // accept rc 500 with a key. UpdateKey goes by the code, 200 to 210, and needs no result.
  // EnrolFingerprint accepts 404 but not 500. NoGpsCoordinates needs both: rc 500 with a result is
  // an invalid response, and rc 200 without one is an unknown error. A lookup without a result is
  // "none" for keys and notifications but an error for the configuration.
  const std::vector<CallCase> cases = {
      {"serial 0xFFFFFFFF travels as -1", "GET", kFind.c_str(), Reply(200, FakeVorn::Envelope(200, keyResult)), find,
       "key key-1 FFFFFFFF B7 1.2.3 validated=true log=true session=7", kFind, ""},
      {"a 500 with a result is a found key", "GET", kFind.c_str(), Reply(500, FakeVorn::Envelope(500, keyResult)),
       find, "key key-1 FFFFFFFF B7 1.2.3 validated=true log=true session=7", kFind, ""},
      {"no result is not found, without error", "GET", kFind.c_str(), Reply(200, FakeVorn::Envelope(404)), find,
       "none", kFind, "info vorn-service Did not find entity: " + kFind},
      {"a non-JSON 200 fails with the decoding error", "GET", kFind.c_str(), Reply(200, "<html>oops</html>"), find,
       "error: ", kFind, "error vorn-service Could not unmarshal Vorn key result. ["},
      {"a result that is no key fails", "GET", kFind.c_str(), Reply(200, FakeVorn::Envelope(200, json::array())),
       find, "error: ", kFind, "error vorn-service Could not unmarshal Vorn key itself. ["},
      {"AddKey takes any result whatever rc", "POST", "/vornservice/key/",
       Reply(200, FakeVorn::Envelope(500, KeyJson(-2147483647))), add,
       "key key-1 80000001 B7 1.2.3 validated=true log=true session=7", "/vornservice/key/", ""},
      {"AddKey without result fails", "POST", "/vornservice/key/", Reply(200, FakeVorn::Envelope(200)), add,
       "error: unknown error when creating key", "/vornservice/key/", "error service-key Could not create key on Vorn."},
      {"UpdateKey rc 210 succeeds", "PUT", "/vornservice/key/sync/site", Reply(200, FakeVorn::Envelope(210)), update,
       "ok", "/vornservice/key/sync/site", ""},
      {"UpdateKey rc 211 fails", "PUT", "/vornservice/key/sync/site", Reply(200, FakeVorn::Envelope(211)), update,
       "error: unknown error when updating key", "/vornservice/key/sync/site",
       "error service-key Could not update key on Vorn."},
      {"UpdateKey rc 199 fails", "PUT", "/vornservice/key/sync/site", Reply(200, FakeVorn::Envelope(199)), update,
       "error: unknown error when updating key", "/vornservice/key/sync/site",
       "error service-key Could not update key on Vorn."},
      {"UpdateKey refused with a 400 envelope", "PUT", "/vornservice/key/sync/site",
       Reply(400, FakeVorn::Envelope(400)), update, "error: unknown error when updating key",
       "/vornservice/key/sync/site", "error service-key Could not update key on Vorn."},
      {"EnrolFingerprint rc 404 is in 200-499", "PUT", "/vornservice/fingerprint/enrol/5",
       Reply(200, FakeVorn::Envelope(404)), enrol, "ok", "/vornservice/fingerprint/enrol/5", ""},
      {"EnrolFingerprint rc 500 fails", "PUT", "/vornservice/fingerprint/enrol/5",
       Reply(200, FakeVorn::Envelope(500, nullptr, "no user")), enrol, "error: fingerprint enrolment failed",
       "/vornservice/fingerprint/enrol/5", "error vorn-service Could not enrol fingerprint. [no user]"},
      {"NoGpsCoordinates rc 200 without result", "PUT", "/vornservice/key/a%2Fb%3Fc/no/gps/lock",
       Reply(200, FakeVorn::Envelope(200)), noGps, "error: unknown error when updating key",
       "/vornservice/key/a%2Fb%3Fc/no/gps/lock", "error service-key Could not update key no GPS status on Vorn."},
      {"NoGpsCoordinates rc 500 is an invalid response, unlogged", "PUT", "/vornservice/key/a%2Fb%3Fc/no/gps/lock",
       Reply(200, FakeVorn::Envelope(500, true)), noGps, "error: invalid response",
       "/vornservice/key/a%2Fb%3Fc/no/gps/lock", ""},
      {"NoGpsCoordinates rc 200 with result", "PUT", "/vornservice/key/a%2Fb%3Fc/no/gps/lock",
       Reply(200, FakeVorn::Envelope(200, true)), noGps, "ok", "/vornservice/key/a%2Fb%3Fc/no/gps/lock", ""},
      {"GetKeyConfig always manual, count from fingerprintCount", "GET", "/vornservice/key/config/43981",
       Reply(200, FakeVorn::Envelope(200, {{"enrolmentMode", false}, {"fingerprintCount", 3}})), config,
       "config manual=true count=3", "/vornservice/key/config/43981", ""},
      {"GetKeyConfig not found is an error", "GET", "/vornservice/key/config/43981", Reply(200, FakeVorn::Envelope(200)),
       config, "error: not found", "/vornservice/key/config/43981",
       "info vorn-service Did not find entity: /vornservice/key/config/43981"},
      {"GetKeyNotification splits the message", "GET", "/vornservice/key/notification/43981",
       Reply(200, FakeVorn::Envelope(200, {{"message", "top\nbottom\nlost"}, {"colour", "RED"}})), notification,
       "notification top|bottom|RED", "/vornservice/key/notification/43981", ""},
      {"GetKeyNotification not found is none", "GET", "/vornservice/key/notification/43981",
       Reply(200, FakeVorn::Envelope(200)), notification, "none", "/vornservice/key/notification/43981", ""},
      {"GenerateSession", "PUT", "/vornservice/key/session/k%201/generate",
       Reply(200, FakeVorn::Envelope(200, {{"accessObjectId", "k 1"}, {"secret", "AAEC"}, {"number", 9}})), session,
       "session AAEC 9", "/vornservice/key/session/k%201/generate", ""},
      {"GenerateSession without result", "PUT", "/vornservice/key/session/k%201/generate",
       Reply(200, FakeVorn::Envelope(200)), session, "error: unknown error when updating key",
       "/vornservice/key/session/k%201/generate", "error service-key Could not generate key session on Vorn."},
      {"UpdateDownloadState", "PUT", "/vornservice/key/update/transstatus/-2", Reply(200, FakeVorn::Envelope(200, 1)),
       download, "ok", "/vornservice/key/update/transstatus/-2?status=UPDATED%26x%3D1", ""},
      {"UpdateDownloadState without result", "PUT", "/vornservice/key/update/transstatus/-2",
       Reply(200, FakeVorn::Envelope(200)), download, "error: unknown error when updating key",
       "/vornservice/key/update/transstatus/-2?status=UPDATED%26x%3D1",
       "error service-key Could not update key download status on Vorn."},
      {"RegisterDevice", "PUT", "/vornservice/device",
       Reply(200, FakeVorn::Envelope(200, {{"deviceId", "dev-1"}, {"userId", "user-9"}, {"os", "ANDROID"}})), device,
       "device dev-1 user-9 ANDROID", "/vornservice/device", ""},
      {"RegisterDevice without result", "PUT", "/vornservice/device", Reply(200, FakeVorn::Envelope(200)), device,
       "error: empty device response", "/vornservice/device", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with no scripts, no recorded requests and an empty log, so the request count
    // and the search for unwanted error lines concern this call alone.
    fake.Reset();
    logs.emplace();
    fake.On(c.method, c.path, c.reply);
    std::string got = c.call(*vorn);
    // For decoding failures the table gives only the prefix, because the rest of the message comes
    // from the decoder and is not fixed by this test.
    if (c.outcome == "error: ") {
      EXPECT_THAT(got, HasSubstr("error: "));
    } else {
      EXPECT_EQ(got, c.outcome);
    }
    auto requests = fake.Requests();
    // Exactly one request, so a failed call is not repeated. The check is fatal because the next
    // lines read the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    // Compares the target as it was sent, with its query and percent-encoding; a decoded path
    // would hide a mistake in the escaping.
    EXPECT_EQ(requests[0].target, c.target);
    const std::string summary = logs->Summary();
    // A row without an expected line forbids errors from these two modules only. Other modules may
    // still log, which matters for the row where an HTTP 500 counts as a found key.
    if (c.log.empty()) {
      EXPECT_THAT(summary, ::testing::Not(HasSubstr("error vorn-service"))) << summary;
      EXPECT_THAT(summary, ::testing::Not(HasSubstr("error service-key"))) << summary;
    } else {
      EXPECT_THAT(summary, HasSubstr(c.log)) << summary;
    }
    // A serial never becomes a field of a log line.
    for (const auto& line : Lines(*logs)) EXPECT_FALSE(line.contains("key")) << line.dump();
  }
}

TEST_F(VornServiceTest, BodiesSentToThePlatform) {
  fake.On("POST", "/vornservice/key/", Reply(200, FakeVorn::Envelope(200, KeyJson(1))));
  fake.On("PUT", "/vornservice/fingerprint/enrol/5", Reply(200, FakeVorn::Envelope(200)));
  fake.On("PUT", "/vornservice/device", Reply(200, FakeVorn::Envelope(200, json::object())));

  // Validated and the session are filled in on purpose. The body below still has null for both,
  // which shows that they are held back and were not simply unset.
  domain::Key k;
  k.ID = "key-1";
  k.Serial = 0xFFFFFFFF;
  k.UserID = "u";
  k.BoxNo = "B7";
  k.Version = "1.2.3";
  k.Longitude = 12.5;
  k.Latitude = -3.25;
  k.Validated = true;
  k.Session = domain::Session{"secret", 3};
  ASSERT_TRUE(vorn->AddKey(k));
  // Only id, serial, user, box, version and position go out.
  EXPECT_EQ(fake.Requests("POST", "/vornservice/key/").at(0).body,
            R"({"keyId":"key-1","serialNo":-1,"userId":"u","boxNo":"B7","validated":null,"swVersion":"1.2.3",)"
            R"("longitude":12.5,"latitude":-3.25,"session":null})");

  // The time keeps its low 32 bits as a signed number.
  ASSERT_TRUE(vorn->EnrolFingerprint(5, 0x1'8000'0000, {1, 2, 3}));
  // The three bytes 1, 2, 3 become "AQID" in base64. The time 0x180000000 loses its top bit beyond
  // 32, which leaves 0x80000000, and that is -2147483648 when read as a signed number.
  EXPECT_EQ(fake.Requests("PUT", "/vornservice/fingerprint/enrol/5").at(0).body,
            R"([{"data":"AQID","userId":"","enrolledOn":-2147483648}])");

  // An empty operating system is replaced by "ANDROID" while a given one goes out unchanged. Both
  // rounds use the same path, so the body is taken from the latest request.
  for (const auto& [os, sent] : std::vector<std::pair<std::string, std::string>>{{"", "ANDROID"}, {"iOS", "iOS"}}) {
    domain::Device d{.Id = "dev-1", .UserId = "not-sent", .Name = "Pixel", .Version = "14", .OS = os};
    ASSERT_TRUE(vorn->RegisterDevice("user-9", d));
    auto body = json::parse(fake.Requests("PUT", "/vornservice/device").back().body);
    EXPECT_EQ(body["os"], sent);
    // The user comes from the first argument; the id stored in the device is marked "not-sent" and
    // must lose against it.
    EXPECT_EQ(body["userId"], "user-9");
    EXPECT_EQ(body["deviceId"], "dev-1");
    EXPECT_FALSE(body.contains("id"));
    // The time is taken while the call runs, so it cannot be matched exactly; a few seconds of
    // slack cover a slow machine.
    EXPECT_NEAR(body["lastChangedOn"].get<double>(), static_cast<double>(utils::UnixTime()), 5);
  }
  // Calls without a record send no body at all.
  fake.On("PUT", "/vornservice/key/x/no/gps/lock", Reply(200, FakeVorn::Envelope(200, 1)));
  ASSERT_TRUE(vorn->NoGpsCoordinates("x"));
  EXPECT_EQ(fake.Requests("PUT", "/vornservice/key/x/no/gps/lock").at(0).body, "");
}

TEST_F(VornServiceTest, KeyDetailsLatencyIsRecordedOnEveryOutcome) {
  // Adds up the bins of a freshly generated snapshot on each use, so the sum is the number of
  // timed calls no matter how long each one took.
  auto total = [&] {
    auto m = vorn->GenerateMetrics();
    auto j = json::parse(m.at("keyDetails").text);
    std::int64_t sum = 0;
    for (auto& [k, v] : j.items()) sum += v.get<std::int64_t>();
    return sum;
  };
  // Before any call: both histograms, every bin 0.
  auto before = vorn->GenerateMetrics();
  ASSERT_EQ(before.size(), 2u);
  for (const char* name : {"events", "keyDetails"}) {
    auto j = json::parse(before.at(name).text);
    // Bins that have counted nothing are still written out, so a reader of the metrics finds the
    // full set of ten from the start.
    EXPECT_EQ(j.size(), 10u) << name;
    for (auto& [bin, v] : j.items()) EXPECT_EQ(v, 0) << name << " " << bin;
  }

  // An unreachable platform: the pool answers 514 with an empty body.
  auto down = NewVornService(PoolFor("http://127.0.0.1:" + std::to_string(ostrel::testing::FreePort())), false, "k");
  auto r = down->FindKeyBySerial(1);
  ASSERT_FALSE(r);
  EXPECT_THAT(logs->Summary(), HasSubstr("error vorn-service Could not unmarshal Vorn key result. ["));
  auto j = json::parse(down->GenerateMetrics().at("keyDetails").text);
  // How quickly the connection fails depends on the machine, so the one call may fall into any of
  // the three lowest bins, and only their sum is fixed. This service has its own histogram; the
  // totals taken below from the fixture's service do not include it.
  EXPECT_EQ(j["lte_100"].get<int>() + j["lte_250"].get<int>() + j["lte_500"].get<int>(), 1) << j.dump();

  fake.On("GET", "/vornservice/key/find/by/serial/1", Reply(200, "not json"));
  (void)vorn->FindKeyBySerial(1);
  fake.On("GET", "/vornservice/key/find/by/serial/1", Reply(200, FakeVorn::Envelope(200)));
  (void)vorn->FindKeyBySerial(1);
  // A slow platform lands in a higher bin.
  fake.On("GET", "/vornservice/key/find/by/serial/1",
          FakeReply{.status = 200, .body = FakeVorn::Envelope(200, KeyJson(1)), .headers = {}, .delay = 120ms});
  ASSERT_TRUE(vorn->FindKeyBySerial(1));
  // One undecodable reply, one without a key and one found key make three: the time is recorded
  // before the outcome matters.
  EXPECT_EQ(total(), 3);
  auto bins = json::parse(vorn->GenerateMetrics().at("keyDetails").text);
  // The reply is held back for 120 ms, so at least that call lies outside the bin up to 100 ms.
  // More than one is allowed, since the undelayed calls can be slow as well on a busy machine.
  EXPECT_GE(total() - bins["lte_100"].get<std::int64_t>(), 1) << bins.dump();
  // Other key calls are not timed.
  fake.On("GET", "/vornservice/key/config/1", Reply(200, FakeVorn::Envelope(200, json::object())));
  (void)vorn->GetKeyConfig(1);
  // The total stays at 3 after the configuration call, so that call leaves this histogram alone.
  EXPECT_EQ(total(), 3);
}

TEST_F(VornServiceTest, OtherCallsShareThePoolAndTheEventsHistogram) {
  // The event log is timed into "events" whatever the outcome (no script: 404).
  EXPECT_FALSE(vorn->LogEvent(domain::Event{}));
  // The request did reach the platform, so the false result comes from the unscripted reply and
  // not from a call that was never made.
  EXPECT_EQ(fake.Count("POST", "/vornservice/elstaticlock"), 1);
  auto events = json::parse(vorn->GenerateMetrics().at("events").text);
  std::int64_t total = 0;
  for (auto& [bin, v] : events.items()) total += v.get<std::int64_t>();
  // Sums over the bins because the duration is not under the test's control; a single entry is
  // expected although the call failed.
  EXPECT_EQ(total, 1) << events.dump();
  // Sends nothing.
  EXPECT_FALSE(vorn->UpdatePosition(domain::Lock{}, 1, 2));
  // Still the one request made for the event: UpdatePosition returns false through the service as
  // well, without using the pool.
  EXPECT_EQ(fake.Count(), 1);
}

}  // namespace
}  // namespace ostrel::service

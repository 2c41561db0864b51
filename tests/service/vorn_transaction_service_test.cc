/*
 * Tests how schedules are fetched from the platform, cached and turned into transactions, and how
 * pending PINs and no-schedules notices are sent to it. The fixture tests script replies on a fake
 * server, build a service against it with Make, and judge the outcome by the returned value, the
 * requests the server recorded and the captured log. Time comes from a hand-driven clock, so cache
 * expiry and slow calls need no real waiting. The conversion tests use no server: Schedule builds
 * the JSON, a test edits it, Details parses it, and Convert produces one transaction per lock.
 */
#include "service/vorn_transaction_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "encryption/pin.h"
#include "support/fake_vorn.h"
#include "support/log_capture.h"

namespace ostrel::service {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeReply;
using testing::FakeVorn;

// Shared by the service and the tests, so a test can decrypt what the service encrypted, or
// encrypt a PIN for Convert to read.
constexpr char kLockKey[] = "0123456789abcdef";

using ostrel::testing::LogCapture;

// How many captured lines hold `text`.
int Count(const LogCapture& log, std::string_view text) {
  int n = 0;
  const std::string all = log.Text();
  // The search resumes one character after each hit, so several hits in one line and overlapping
  // hits are counted too: "aa" is found twice in "aaa".
  for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
  return n;
}

// A test clock: starts at some point and moves only when told, or by `step`
// at every reading.
struct TestClock {
  // A fixed start, independent of the machine's own clock, makes the elapsed times reproducible.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::chrono::nanoseconds step{0};
  std::mutex mu;
  // The returned function captures this, so the TestClock must outlive any service that holds it.
  // The mutex lets the clock be read from several threads while a test advances it.
  VornTransactionService::Clock Fn() {
    return [this] {
      std::lock_guard lock(mu);
      auto t = now;
      // The step is added after t is taken, so a reading does not include its own step. With a
      // step of 3500 ms one reading gives T and the next T + 3500 ms.
      now += step;
      return t;
    };
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

// Builds one schedule as the platform sends it, complete enough to convert without edits. Tests
// change single fields of the result, so the values here are the baseline their expectations rest
// on.
json Schedule(const std::string& id, int locks = 1) {
  json logic = json::array();
  for (int k = 0; k < locks; ++k) {
    // The numbers follow the lock's position, so a test can tell which lock a transaction came
    // from: k = 2 gives lock-2, rfId 102 and serialNo 202.
    logic.push_back({{"apId", "lock-" + std::to_string(k)}, {"rfId", 100 + k}, {"serialNo", 200 + k}});
  }
  // The fingerprint has a null userId on purpose: conversion must then fall back to the keyholder,
  // u1.
  return {{"transaction", {{"transactionId", id}, {"start", 1000}, {"end", 2000}, {"operation", "ACCESS"}}},
          {"keyholder", {{"userId", "u1"}, {"firstName", "Ann"}, {"lastName", "Lee"}}},
          {"siteUniqueId", 5},
          {"siteName", "Site"},
          {"logicSet", logic},
          {"fingerprint", json::array({{{"id", 1}, {"data", "AQID"}, {"userId", nullptr}}})}};
}

std::string Page(std::vector<json> items) {
  json list = json::array();
  for (auto& i : items) list.push_back(std::move(i));
  // The count is taken from the list itself, so the two agree for an empty page as well.
  return FakeVorn::Envelope(200, {{"list", list}, {"count", list.size()}});
}

class VornTransactions : public ::testing::Test {
 protected:
  // An age of zero turns caching off. The pool is kept in the fixture as well, so a test can build
  // a second service on the same one; calling Make again replaces it.
  std::shared_ptr<VornTransactionService> Make(std::chrono::nanoseconds age, int workers = 1) {
    pool = wexo::CreateHttpServicePool(vorn.URL(), "", "", workers, seconds(5), nullptr);
    return NewVornTransactionService(pool, kLockKey, age, clock.Fn());
  }

  FakeVorn vorn;
  TestClock clock;
  std::shared_ptr<wexo::HttpServicePool> pool;
};

TEST_F(VornTransactions, CacheHitMissAndClear) {
  auto svc = Make(seconds(60));
  vorn.On("GET", "/vornservice/sitetransaction/key/42", FakeReply{.body = Page({Schedule("T1")})});
  LogCapture log;
  auto first = svc->FetchBySerial(42);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->List().size(), 1u);
  EXPECT_EQ(vorn.Count(), 1);

  // 10 s is well inside the 60 s age, so the entry is still valid.
  clock.Advance(seconds(10));
  auto second = svc->FetchBySerial(42);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->List().size(), 1u);
  EXPECT_EQ(vorn.Count(), 1) << "served from the cache";
  EXPECT_EQ(second->Transactions, first->Transactions) << "the cached list itself, not a copy";
  // The log shows the serial as eight hexadecimal digits: 42 is 0x2A.
  EXPECT_EQ(Count(log, "Return cache transactions for 0x0000002A"), 1);

  // The entry is only 10 s old here, so the second request can come from the clearing alone and
  // not from expiry.
  svc->ClearCache(42);
  ASSERT_TRUE(svc->FetchBySerial(42));
  EXPECT_EQ(vorn.Count(), 2);

  // The entry was stored again at 10 s and the clock now stands at 70 s. Its age is exactly 60 s,
  // which pins the boundary: an entry as old as the limit is no longer served.
  clock.Advance(seconds(60));  // older than the age: asks again
  ASSERT_TRUE(svc->FetchBySerial(42));
  EXPECT_EQ(vorn.Count(), 3);

  // Another serial has an entry of its own.
  vorn.On("GET", "/vornservice/sitetransaction/key/43", FakeReply{.body = Page({})});
  ASSERT_TRUE(svc->FetchBySerial(43));
  EXPECT_EQ(vorn.Count(), 4);
}

TEST_F(VornTransactions, WithoutCacheAgeEveryFetchAsks) {
  auto svc = Make(seconds(0));
  vorn.On("GET", "/vornservice/sitetransaction/key/42", FakeReply{.body = Page({Schedule("T1")})});
  LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc->FetchBySerial(42));
  // Clearing must also work when there is no cache to clear, and must not cause a request of its
  // own.
  svc->ClearCache(42);
  EXPECT_EQ(vorn.Count(), 3);
  EXPECT_EQ(Count(log, "Transaction cache enabled"), 0);
}

TEST_F(VornTransactions, AFingerprintFetchGetsOnlyTheSchedulesOfItsOwnTemplate) {
  auto svc = Make(seconds(60));
  vorn.On("GET", "/vornservice/sitetransaction/key/42", FakeReply{.body = Page({Schedule("SERIAL")})});
  // The handler answers according to the query, so the returned id shows which template was really
  // sent. AQID is the Base64 form of the bytes 1, 2, 3 used for holder a below; any other template
  // gets HOLDER-B.
  vorn.On("GET", "/vornservice/sitetransaction/fingerprint/42", [](const testing::RecordedRequest& r) {
    return FakeReply{.body = Page({Schedule(r.query == "print=AQID" ? "HOLDER-A" : "HOLDER-B")})};
  });
  const domain::Bytes a{1, 2, 3}, b{9, 9, 9};

  ASSERT_TRUE(svc->FetchBySerial(42));
  auto byA = svc->FetchByFingerprint(42, a);
  ASSERT_TRUE(byA);
  ASSERT_EQ(byA->List().size(), 1u);
  // Conversion appends the lock's index to the transaction id, hence the -0 for the first lock.
  EXPECT_EQ(byA->List()[0].Id, "HOLDER-A-0") << "never the schedules cached by serial";
  EXPECT_EQ(vorn.Count(), 2);

  auto byB = svc->FetchByFingerprint(42, b);
  ASSERT_TRUE(byB);
  EXPECT_EQ(byB->List()[0].Id, "HOLDER-B-0") << "never another holder's cached schedules";
  EXPECT_EQ(vorn.Count(), 3);

  // Each is now cached under its own template.
  EXPECT_EQ(svc->FetchByFingerprint(42, a)->List()[0].Id, "HOLDER-A-0");
  EXPECT_EQ(svc->FetchBySerial(42)->List()[0].Id, "SERIAL-0");
  // Three keys were asked for once each: the serial alone, template a and template b. The two
  // repeated fetches above add no request.
  EXPECT_EQ(vorn.Count(), 3);

  // Clearing the serial clears every entry of it.
  svc->ClearCache(42);
  ASSERT_TRUE(svc->FetchByFingerprint(42, a));
  ASSERT_TRUE(svc->FetchByFingerprint(42, b));
  ASSERT_TRUE(svc->FetchBySerial(42));
  // The three earlier requests plus one for each of the three cleared entries. Had clearing
  // removed only the serial's own entry, the total would be 4.
  EXPECT_EQ(vorn.Count(), 6);
}

TEST_F(VornTransactions, TheTemplateTravelsEscapedAndNeverReachesTheLog) {
  // Debug output is switched on so that the checks for absent text cover the most detailed lines
  // as well. The level is set globally, so the end of the test sets it to info for the tests that
  // follow.
  logging::Configure(logging::Level::kDebug, logging::Format::kJson, "test");
  auto svc = Make(seconds(60));
  // Base64 "+/8=" holds every character that must be escaped.
  const domain::Bytes tmpl{0xFB, 0xFF};
  // The platform's path uses the serial as a signed 32-bit number, so 0xFFFFFFFE becomes -2.
  vorn.On("GET", "/vornservice/sitetransaction/fingerprint/-2", FakeReply{.body = Page({Schedule("T")})});
  LogCapture log;
  auto fetch = svc->FetchByFingerprint(0xFFFFFFFE, tmpl);
  ASSERT_TRUE(fetch) << fetch.error().Message();
  auto reqs = vorn.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/vornservice/sitetransaction/fingerprint/-2?print=%2B%2F8%3D");
  // The log formats the signed value too, padded with zeros to eight characters including the
  // sign.
  EXPECT_EQ(Count(log, "Request transactions using fingerprint for 0x-0000002"), 1);
  // The template is biometric data, so it is looked for in raw form, in escaped form and by its
  // parameter name, which would betray a logged request URL.
  EXPECT_EQ(Count(log, "+/8="), 0);
  EXPECT_EQ(Count(log, "%2B%2F8%3D"), 0);
  EXPECT_EQ(Count(log, "print="), 0);
  logging::Configure(logging::Level::kInfo, logging::Format::kJson, "test");
}

TEST_F(VornTransactions, RefusalsAndReplyCodes) {
  auto svc = Make(seconds(60));
  // A 403 stands for a key the platform turns away. Its message must reach the caller as a
  // notification, with an empty list in place of an error.
  vorn.On("GET", "/vornservice/sitetransaction/key/1",
          FakeReply{.status = 403, .body = FakeVorn::Envelope(403, nullptr, "Key blocked by admin")});
  LogCapture log;
  auto refused = svc->FetchBySerial(1);
  ASSERT_TRUE(refused) << "a refusal is not an error";
  EXPECT_TRUE(refused->List().empty());
  ASSERT_TRUE(refused->Notification);
  EXPECT_EQ(*refused->Notification, (domain::KeyNotification{"Key blocked by admin", "", ""}));
  EXPECT_EQ(Count(log, "Key blocked by admin"), 1);
  // Cached as an empty list: no schedules and no notification for a while.
  auto again = svc->FetchBySerial(1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->List().empty());
  EXPECT_FALSE(again->Notification);
  EXPECT_EQ(vorn.Count(), 1);

  struct Case {
    std::uint32_t serial;
    std::string body;
    std::size_t transactions;
  };
  // The reply code does not decide whether the list is read: 150 and -1 both yield their
  // schedules. Data that is absent (serial 4) or null (serial 5) counts as no schedules. Serial 3
  // has one schedule with two locks and so gives two transactions.
  const Case ok[] = {
      {2, FakeVorn::Envelope(150, {{"list", json::array({Schedule("T")})}}), 1},
      {3, FakeVorn::Envelope(-1, {{"list", json::array({Schedule("T", 2)})}}), 2},
      {4, R"({"rc":200,"rm":"","src":""})", 0},
      {5, FakeVorn::Envelope(200, nullptr), 0},
  };
  for (const auto& c : ok) {
    vorn.On("GET", "/vornservice/sitetransaction/key/" + std::to_string(c.serial), FakeReply{.body = c.body});
    auto fetch = svc->FetchBySerial(c.serial);
    ASSERT_TRUE(fetch) << c.serial;
    EXPECT_EQ(fetch->List().size(), c.transactions) << c.serial;
    EXPECT_FALSE(fetch->Notification);
  }

  // Each body breaks one level deeper than the last: the envelope is not JSON, the data is not a
  // page, the list is not an array. Each level has its own log message, checked after the loop.
  const std::pair<std::uint32_t, std::string> bad[] = {
      {6, "<html>error</html>"},
      {7, FakeVorn::Envelope(200, "not a page")},
      {8, FakeVorn::Envelope(200, {{"list", "not a list"}})},
  };
  for (const auto& [serial, body] : bad) {
    const std::string path = "/vornservice/sitetransaction/key/" + std::to_string(serial);
    vorn.On("GET", path, FakeReply{.status = 500, .body = body});
    EXPECT_FALSE(svc->FetchBySerial(serial)) << serial;
    // The second, identical fetch must reach the server again. A cached failure would leave the
    // count at 1 and hide the schedules until the entry expired.
    EXPECT_FALSE(svc->FetchBySerial(serial)) << serial;
    EXPECT_EQ(vorn.Count("GET", path), 2) << "errors are not cached";
  }
  // Two for each message, because each broken body was fetched twice.
  EXPECT_EQ(Count(log, "Could not unmarshal Vorn result. ["), 2);
  EXPECT_EQ(Count(log, "Could not unmarshal Vorn pagination result. ["), 2);
  EXPECT_EQ(Count(log, "Could not unmarshal Vorn site transaction result. ["), 2);
}

TEST_F(VornTransactions, LongRetrievalIsLoggedAndTimed) {
  auto svc = Make(seconds(60));
  vorn.On("GET", "/vornservice/sitetransaction/key/42", FakeReply{.body = Page({Schedule("T")})});
  clock.step = milliseconds(3500);  // between the two readings around the call
  LogCapture log;
  auto fetch = svc->FetchBySerial(42);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->List().size(), 1u) << "the reply is used all the same";
  EXPECT_EQ(Count(log, "Long schedule retrieval for 0x0000002A took 3500 ms"), 1);
  auto metrics = svc->GenerateMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  // The metric is a JSON object keyed by bucket. A retrieval of 3500 ms falls under lte_4000 and
  // must leave lte_100 at zero.
  auto histogram = json::parse(metrics.at("transactions").text);
  EXPECT_EQ(histogram["lte_4000"], 1);
  EXPECT_EQ(histogram["lte_100"], 0);
  // Cache answers are not timed.
  clock.step = {};
  ASSERT_TRUE(svc->FetchBySerial(42));
  EXPECT_EQ(json::parse(svc->GenerateMetrics().at("transactions").text)["lte_4000"], 1);
}

TEST_F(VornTransactions, TheCacheLockIsNotHeldAcrossAPlatformCall) {
  // Two workers let the second request go out while the first is held open by its handler.
  auto svc = Make(seconds(60), 2);
  // These are declared before the future below. Its destructor waits for the task, so they still
  // exist if the test leaves early while the first fetch is running.
  std::mutex mu;
  std::condition_variable cv;
  bool secondArrived = false;
  vorn.On("GET", "/vornservice/sitetransaction/key/1", [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mu);
    // The wait releases mu, which lets the other handler set the flag. The predicate covers a flag
    // set before the wait began as well as spurious wake-ups. The 5 s limit turns a blocked second
    // fetch into a failed test and not a hang.
    bool seen = cv.wait_for(lock, seconds(5), [&] { return secondArrived; });
    // On a timeout the body is not valid JSON, so the first fetch returns an error and the
    // assertion at the end reports it.
    return FakeReply{.body = seen ? Page({Schedule("T")}) : "slow"};
  });
  vorn.On("GET", "/vornservice/sitetransaction/key/2", [&](const testing::RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      secondArrived = true;
    }
    cv.notify_all();
    return FakeReply{.body = Page({})};
  });
  // The async policy starts a separate thread at once. A deferred task would run only at get(),
  // and the polling loop below would never end.
  auto first = std::async(std::launch::async, [&] { return svc->FetchBySerial(1); });
  while (vorn.Count("GET", "/vornservice/sitetransaction/key/1") == 0) std::this_thread::sleep_for(milliseconds(5));
  // The first request has already arrived and its handler is waiting. If a lock were held across
  // that call, this fetch could not get to the server in time.
  EXPECT_TRUE(svc->FetchBySerial(2));
  auto got = first.get();
  ASSERT_TRUE(got) << "the second fetch reached the platform while the first waited";
  EXPECT_EQ(got->List().size(), 1u);
}

TEST_F(VornTransactions, StorePendingPin) {
  auto svc = Make(seconds(60));
  vorn.On("PUT", "/vornservice/lock/ostrel/commission", FakeReply{.body = FakeVorn::Envelope(200)});
  // The slash in the lock id needs no escaping, since the id travels in the JSON body and not in
  // the path. The negative PIN checks that the sign survives encryption.
  ASSERT_TRUE(svc->StorePendingPin("lock/7", -5));
  auto put = vorn.Requests("PUT", "/vornservice/lock/ostrel/commission");
  ASSERT_EQ(put.size(), 1u);
  auto body = json::parse(put[0].body);
  EXPECT_EQ(body["lockId"], "lock/7");
  // Decrypting with the shared key tests the PIN itself and leaves the exact ciphertext open.
  auto pin = encryption::DecryptPin(kLockKey, body["pendingKey"].get<std::string>());
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, -5);

  LogCapture log;
  // Setting the same route again replaces the earlier reply. The failure is signalled by the code
  // inside the envelope.
  vorn.On("PUT", "/vornservice/lock/ostrel/commission", FakeReply{.body = FakeVorn::Envelope(500, nullptr, "no")});
  auto refused = svc->StorePendingPin("lock", 1);
  ASSERT_FALSE(refused);
  // The caller gets a fixed message, while the platform's own text, "no", goes to the log.
  EXPECT_EQ(refused.error().Message(), "failed create pending pin");
  EXPECT_EQ(Count(log, "Could not create pending pin. [no]"), 1);

  // A key the cipher cannot use: nothing is sent.
  auto broken = NewVornTransactionService(pool, "short", seconds(60));
  // Building a service with an unusable key succeeds; the failure appears only when a PIN has to
  // be encrypted.
  EXPECT_FALSE(broken->StorePendingPin("lock", 1));
  EXPECT_EQ(Count(log, "Failed to encrypt pin. ["), 1);
  // Both requests come from the first service: one accepted, one refused.
  EXPECT_EQ(vorn.Count("PUT", "/vornservice/lock/ostrel/commission"), 2);
}

TEST_F(VornTransactions, NoSchedulesSent) {
  auto svc = Make(seconds(60));
  vorn.On("PUT", "/vornservice/sitetransaction/key/-1", FakeReply{.body = FakeVorn::Envelope(200)});
  // As with fetching, the serial is sent signed, so 0xFFFFFFFF becomes -1.
  ASSERT_TRUE(svc->NoSchedulesSent(0xFFFFFFFF, false));
  auto put = vorn.Requests("PUT", "/vornservice/sitetransaction/key/-1");
  ASSERT_EQ(put.size(), 1u);
  // The flag is written out as a word in both cases, and the request carries its meaning in the
  // URL alone, with no body.
  EXPECT_EQ(put[0].target, "/vornservice/sitetransaction/key/-1?checkOnly=false");
  EXPECT_TRUE(put[0].body.empty());
  ASSERT_TRUE(svc->NoSchedulesSent(0xFFFFFFFF, true));
  EXPECT_EQ(vorn.Requests()[1].target, "/vornservice/sitetransaction/key/-1?checkOnly=true");

  // Code 211 is a failure here, whereas a fetch accepts codes such as 150. The next reply fails at
  // the HTTP level and has a body that is not JSON.
  vorn.On("PUT", "/vornservice/sitetransaction/key/-1", FakeReply{.body = FakeVorn::Envelope(211)});
  EXPECT_FALSE(svc->NoSchedulesSent(0xFFFFFFFF, false));
  vorn.On("PUT", "/vornservice/sitetransaction/key/-1", FakeReply{.status = 502, .body = "bad gateway"});
  EXPECT_FALSE(svc->NoSchedulesSent(0xFFFFFFFF, false));
}

// ---- Conversion of one platform schedule

vorn::SiteTransactionDetails Details(const json& j) {
  // Going through text runs the real parser, so the tests cover nulls and missing fields as they
  // arrive in a reply.
  auto d = utils::json::Unmarshal<vorn::SiteTransactionDetails>(j.dump());
  EXPECT_TRUE(d) << d.error().Message();
  // A fatal assertion cannot be used in a function that returns a value, so after a parse failure
  // the test goes on with an empty schedule and is still marked as failed.
  return d ? *d : vorn::SiteTransactionDetails{};
}

TEST(ScheduleConvert, SharedPartsAndOneTransactionPerLock) {
  auto pins = encryption::NewAESGCMEncryptionService(kLockKey);
  // Three locks share one schedule. The lock-specific fields below are set on the first lock only,
  // so the others show what happens when they are absent.
  auto j = Schedule("T7", 3);
  j["transaction"]["jobCard"] = "JC-1";
  j["transaction"]["longitude"] = 18.5;
  j["transaction"]["latitude"] = -33.9;
  j["transaction"]["gpsRadius"] = 25.5;
  j["transaction"]["keyPowerDownTime"] = 90;
  j["transaction"]["operation"] = "ACCESS_COMMISSION";
  j["logicSet"][0]["privateKey"] = *pins.Encrypt(4321);
  // An unreadable PIN must not spoil the rest: the lock keeps its other PIN and the schedule is
  // still converted.
  j["logicSet"][0]["pendingKey"] = "not a pin";
  j["logicSet"][0]["description"] = "Gate";
  j["logicSet"][0]["featureVersion"] = 1024;
  j["logicSet"][0]["states"] = {{"operation", "OR"},
                                {"rules", {{{"rule", "OPEN"}, {"rfId", 7}, {"state", "UNKNOWN"}, {"assetId", 3}},
                                           {{"rule", "x"}, {"rfId", 8}, {"state", "bogus"}}}}};
  // The empty second argument means a fetch by serial. Fingerprints and verification are then left
  // out, although the schedule contains a fingerprint.
  auto txs = Convert(Details(j), {}, pins);
  ASSERT_EQ(txs.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& t = txs[k];
    EXPECT_EQ(t.Id, "T7-" + std::to_string(k));
    EXPECT_EQ(t.Operation, domain::TransactionOperationType::ACCESS_COMMISSION);
    EXPECT_EQ(t.Time->Start, 1000);
    EXPECT_EQ(t.Time->End, 2000);
    EXPECT_EQ(t.Site->SiteId, 5);
    EXPECT_EQ(t.Site->Name, "Site");
    EXPECT_EQ(t.JobCard, "JC-1");
    EXPECT_EQ(t.User.Id, "u1");
    EXPECT_EQ(t.User.FirstName, "Ann");
    EXPECT_TRUE(t.User.Fingerprints.empty()) << "fetched by serial";
    EXPECT_FALSE(t.Verification);
    ASSERT_TRUE(t.Position);
    EXPECT_EQ(t.Position->Longitude, 18.5);
    EXPECT_EQ(t.Position->Radius, 25.5f);
    // The schedule has a single position, given both to the transaction and to its lock.
    EXPECT_EQ(t.Lock.Position, t.Position);
    EXPECT_EQ(t.Access->KeyPowerDown, 90u);
    EXPECT_EQ(t.Lock.Serial, 200 + static_cast<int>(k));
  }
  const auto& lock = txs[0].Lock;
  EXPECT_EQ(lock.Id, "lock-0");
  EXPECT_EQ(lock.RfId, 100);
  EXPECT_EQ(lock.Description, "Gate");
  EXPECT_EQ(lock.FeatureVersion, 1024);
  EXPECT_EQ(lock.PinCode, 4321);
  EXPECT_FALSE(lock.PendingPinCode) << "a PIN that does not decrypt is absent";
  EXPECT_FALSE(txs[1].Lock.Description);
  ASSERT_TRUE(txs[0].Logic);
  EXPECT_EQ(txs[0].Logic->Operation, domain::OperationAction::OR);
  ASSERT_EQ(txs[0].Logic->Rules.size(), 2u);
  EXPECT_EQ(txs[0].Logic->Rules[0].Rule, domain::AssetRuleState::OPEN);
  EXPECT_EQ(txs[0].Logic->Rules[0].State, domain::LockState::UNKNOWN);
  EXPECT_EQ(txs[0].Logic->Rules[0].AssetId, 3);
  // The second rule has unknown words for both rule and state, and each falls back to CLOSED.
  // UNKNOWN in the first rule is a recognised state and is kept.
  EXPECT_EQ(txs[0].Logic->Rules[1].Rule, domain::AssetRuleState::CLOSED);
  EXPECT_EQ(txs[0].Logic->Rules[1].State, domain::LockState::CLOSED);
  EXPECT_FALSE(txs[1].Logic);
}

TEST(ScheduleConvert, FieldRules) {
  auto pins = encryption::NewPlainEncryptionService("");
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::function<void(const domain::Transaction&)> check;
  };
  // Each case edits one fresh schedule and checks the single transaction made from it. minTime is
  // turned from minutes into seconds, so 5 gives 300, and 2147483647 is held at the 32-bit maximum
  // instead of wrapping. Site id 0 is a real site, while -1 means none. A position needs both
  // coordinates. A grace period without a time delay gives no delay at all.
  const Case cases[] = {
      {"no keyholder", [](json& j) { j.erase("keyholder"); },
       [](const auto& t) { EXPECT_EQ(t.User.Id, "owner"); }},
      {"keyholder without id", [](json& j) { j["keyholder"]["userId"] = nullptr; },
       [](const auto& t) { EXPECT_EQ(t.User.Id, "owner"); EXPECT_EQ(t.User.FirstName, "Ann"); }},
      {"minTime in minutes", [](json& j) { j["logicSet"][0]["minTime"] = 5; },
       [](const auto& t) { EXPECT_EQ(t.Access->MinimumTime, 300); }},
      {"minTime overflow is clamped", [](json& j) { j["logicSet"][0]["minTime"] = 2147483647; },
       [](const auto& t) { EXPECT_EQ(t.Access->MinimumTime, 2147483647); }},
      {"duress defaults", [](json& j) { j["logicSet"][0]["timeDelay"] = 10; j["logicSet"][0]["duressEnabled"] = true; },
       [](const auto& t) {
         EXPECT_EQ(t.TimeDelay->TimeDelay, 10);
         EXPECT_EQ(t.TimeDelay->TimeDelayGrace, 300);
         // With duress enabled and no delay of its own, twice the time delay is used: 2 * 10 = 20.
         // In the next case 2 * 2000000000 exceeds the 32-bit maximum and is clamped. With duress
         // disabled, even an explicit duressDelay is ignored.
         EXPECT_EQ(t.TimeDelay->Duress, 20);
       }},
      {"duress overflow is clamped",
       [](json& j) { j["logicSet"][0]["timeDelay"] = 2000000000; j["logicSet"][0]["duressEnabled"] = true; },
       [](const auto& t) { EXPECT_EQ(t.TimeDelay->Duress, 2147483647); }},
      {"duress off", [](json& j) { j["logicSet"][0]["timeDelay"] = 10; j["logicSet"][0]["duressEnabled"] = false; j["logicSet"][0]["duressDelay"] = 4; },
       [](const auto& t) { EXPECT_FALSE(t.TimeDelay->Duress); }},
      {"no time delay", [](json& j) { j["logicSet"][0]["timeDelayGrace"] = 4; },
       [](const auto& t) { EXPECT_FALSE(t.TimeDelay); }},
      {"site 0", [](json& j) { j["siteUniqueId"] = 0; j["siteName"] = nullptr; },
       [](const auto& t) { ASSERT_TRUE(t.Site); EXPECT_EQ(t.Site->SiteId, 0); EXPECT_EQ(t.Site->Name, ""); }},
      {"no site", [](json& j) { j["siteUniqueId"] = -1; }, [](const auto& t) { EXPECT_FALSE(t.Site); }},
      {"half a position", [](json& j) { j["transaction"]["longitude"] = 1.5; j["transaction"]["latitude"] = nullptr; },
       [](const auto& t) { EXPECT_FALSE(t.Position); EXPECT_FALSE(t.Lock.Position); }},
      {"entry types", [](json& j) { j["logicSet"][0]["entryType"] = "SINGLE"; },
       [](const auto& t) { EXPECT_EQ(t.Access->EntryType, domain::EntryType::SINGLE); }},
      {"other entry type", [](json& j) { j["logicSet"][0]["entryType"] = "WHATEVER"; },
       [](const auto& t) { EXPECT_EQ(t.Access->EntryType, domain::EntryType::MULTIPLE); }},
      {"exit lock", [](json& j) { j["logicSet"][0]["isExitLock"] = true; },
       [](const auto& t) { EXPECT_EQ(t.Access->ExitLock, true); EXPECT_FALSE(t.Access->EntryType); }},
      {"unknown operation", [](json& j) { j["transaction"]["operation"] = "OPEN_SESAME"; },
       [](const auto& t) { EXPECT_EQ(t.Operation, domain::TransactionOperationType::ACCESS); }},
      {"negative power-down is left out", [](json& j) { j["transaction"]["keyPowerDownTime"] = -1; },
       [](const auto& t) { EXPECT_FALSE(t.Access->KeyPowerDown); }},
      {"plain PIN", [](json& j) { j["logicSet"][0]["privateKey"] = "1234"; j["logicSet"][0]["pendingKey"] = "x"; },
       [](const auto& t) { EXPECT_EQ(t.Lock.PinCode, 1234); EXPECT_FALSE(t.Lock.PendingPinCode); }},
      {"empty job card", [](json& j) { j["transaction"]["jobCard"] = ""; },
       [](const auto& t) { EXPECT_FALSE(t.JobCard); }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure below, including those raised inside the check function.
    SCOPED_TRACE(c.name);
    auto j = Schedule("T");
    c.change(j);
    auto txs = Convert(Details(j), {}, pins);
    ASSERT_EQ(txs.size(), 1u);
    c.check(txs[0]);
  }
  auto none = Schedule("T");
  // Transactions are made per lock, so a schedule without locks yields none.
  none["logicSet"] = json::array();
  EXPECT_TRUE(Convert(Details(none), {}, pins).empty());
}

TEST(ScheduleConvert, FingerprintsAndVerificationOnlyByFingerprint) {
  auto pins = encryption::NewPlainEncryptionService("");
  // Its content does not matter to Convert here: a non-empty template marks a fetch by
  // fingerprint, and the schedule's fingerprints are kept although none equals it.
  const domain::Bytes tmpl{1};
  auto j = Schedule("T");
  // This record tests three things at once: a missing id, data that is not Base64, and a user
  // other than the keyholder.
  j["fingerprint"].push_back({{"id", nullptr}, {"data", "%%%"}, {"userId", "other"}});
  j["logicSet"][0]["featureMultiAccess"] = {
      {"verificationTimeout", nullptr},
      {"users",
       {{{"userId", nullptr}, {"fingerprints", json::array()}},
        {{"userId", "u2"}, {"firstName", "Bo"}, {"fingerprints", {{{"id", 5}, {"data", "BAU="}}}}},
        {{"userId", "u3"}, {"fingerprints", json::array()}}}}};
  LogCapture log;
  auto txs = Convert(Details(j), tmpl, pins);
  ASSERT_EQ(txs.size(), 1u);
  const auto& fps = txs[0].User.Fingerprints;
  ASSERT_EQ(fps.size(), 2u);
  EXPECT_EQ(fps[0].Id, "1");
  EXPECT_EQ(fps[0].Data, (domain::Bytes{1, 2, 3}));
  EXPECT_EQ(fps[0].UserId, "u1") << "the owner when the record has none";
  EXPECT_EQ(fps[1].Id, "");
  // Data that cannot be decoded is replaced by this fixed filler, so the record stays in the list
  // and keeps its user.
  EXPECT_EQ(fps[1].Data, (domain::Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(fps[1].UserId, "other");
  EXPECT_EQ(Count(log, "Could not Base64 decode fingerprint data for u1"), 1);

  ASSERT_TRUE(txs[0].Verification);
  const auto& v = *txs[0].Verification;
  EXPECT_EQ(v.Timeout, 60);
  // The owner comes first with index 0, followed by the listed users. Of the three listed, the one
  // without an id is dropped and logged, which leaves u1, u2 and u3. Indexes are given after
  // dropping, so u2 gets 1 and there is no gap.
  ASSERT_EQ(v.Users.size(), 3u);
  EXPECT_EQ(v.Users[0].Id, "u1");
  EXPECT_EQ(v.Users[0].Index, 0);
  EXPECT_EQ(v.Users[1].Id, "u2");
  EXPECT_EQ(v.Users[1].Index, 1);
  EXPECT_EQ(v.Users[1].FirstName, "Bo");
  ASSERT_EQ(v.Users[1].Fingerprints.size(), 1u);
  // The record names no user, so it takes the id of the user it is listed under, not that of the
  // schedule's owner.
  EXPECT_EQ(v.Users[1].Fingerprints[0].UserId, "u2");
  EXPECT_EQ(v.Users[2].Id, "u3");
  EXPECT_EQ(v.Users[2].Index, 2);
  EXPECT_EQ(Count(log, "User id was null for verification"), 1);

  // Without fingerprints and without multi-access: no verification.
  auto plain = Schedule("T");
  plain["fingerprint"] = json::array();
  EXPECT_FALSE(Convert(Details(plain), tmpl, pins)[0].Verification);
  plain["logicSet"][0]["featureMultiAccess"] = {{"verificationTimeout", 30}, {"users", json::array()}};
  // The result is copied out here, because the vector returned by Convert is gone at the end of
  // this statement.
  auto only = Convert(Details(plain), tmpl, pins)[0].Verification;
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Timeout, 30);
  // Multi-access alone is enough for a verification, even with no fingerprints and an empty user
  // list. The owner is then its single user, and the given timeout of 30 replaces the default of
  // 60.
  EXPECT_EQ(only->Users.size(), 1u);
}

}  // namespace
}  // namespace ostrel::service

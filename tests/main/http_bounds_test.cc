// The phone API's listener of the daemon binary under load it must bound:
// thousands of logins stuck on a silent platform, a thousand connections
// each holding a large request in progress. Each test sends a bounded number
// of requests and ends by itself.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_limit.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/raw_client.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer slows the daemon and this test several times over; there the
// load is smaller and a ping may take longer: what its build checks is the
// code's memory and threads, not these figures. ThreadSanitizer, which
// watches every byte the listener copies, takes the smallest load.
constexpr bool kSanitized = true;
constexpr auto kPingBound = 10s;
#if defined(__SANITIZE_THREAD__)
constexpr int kLargeRequests = 64;
#else
constexpr int kLargeRequests = 250;
#endif
#else
constexpr bool kSanitized = false;
constexpr auto kPingBound = 2s;
constexpr int kLargeRequests = 1000;
#endif

// The listener's bounds, as its README section states them.
constexpr long kHandlerThreads = 256 + 16;
constexpr long kRequestBudgetKiB = 256 * 1024;

// A ping on a new connection: its answer, and how long it took.
std::pair<std::string, std::chrono::milliseconds> Ping(int port) {
  auto start = Clock::now();
  RawClient c(port);
  EXPECT_TRUE(c.Send("GET /kavo/v1/ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string got = c.ReadAll(10s);
  return {got, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// Opens `n` connections from 8 threads, each sending what `request(i)` gives.
std::vector<std::unique_ptr<RawClient>> OpenAll(int port, int n, const std::function<std::string(int)>& request) {
  std::vector<std::unique_ptr<RawClient>> clients(n);
  std::vector<std::thread> openers;
  for (int t = 0; t < 8; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < n; i += 8) {
        clients[i] = std::make_unique<RawClient>(port);
        (void)clients[i]->Send(request(i));
      }
    });
  }
  for (auto& t : openers) t.join();
  return clients;
}

// 3,000 logins wait on a silent platform: the handler threads stay within
// their bound, the logins beyond it are answered 503 at once, and a ping
// still answers.
TEST(DaemonHttpBounds, LoginsOnASilentPlatform) {
  constexpr int kLogins = 3000;
  if (common::RaiseOpenFileLimit().limit < 2 * kLogins + 200) GTEST_SKIP() << "descriptor limit too low";
  // A platform that takes connections and never answers.
  SilentListener platform;
  Daemon d(Daemon::Options{.env_file = {{"VORN_LOGIN_URL", fmt::format("http://127.0.0.1:{}", platform.port())}}});
  ASSERT_TRUE(WaitForPort(d.rest_port(), 10s));
  const long threads_before = StatusField(d.process().pid(), "Threads:");
  const std::string body = R"({"username":"alice","password":"pw","key":{"serial":1}})";
  const std::string login = fmt::format(
      "POST /kavo/v1/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  auto start = Clock::now();
  auto logins = OpenAll(d.rest_port(), kLogins, [&](int) { return login; });
  // Those beyond the bound have their answer without waiting for a thread
  // to free: all of them well before the platform's 15 s time-out could
  // free one.
  std::vector<bool> answered(kLogins);
  int refused = 0;
  while (refused < kLogins - kHandlerThreads && Clock::now() - start < 12s) {
    for (int i = 0; i < kLogins; ++i) {
      if (answered[i]) continue;
      std::string got = logins[i]->ReadAll(2ms);
      if (got.empty()) continue;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got.substr(0, 200);
      EXPECT_NE(got.find("\r\nRetry-After: "), std::string::npos);
      answered[i] = true;
      ++refused;
    }
  }
  EXPECT_GE(refused, kLogins - kHandlerThreads);
  auto [pong, took] = Ping(d.rest_port());
  EXPECT_TRUE(pong.starts_with("HTTP/1.1 200 ")) << pong.substr(0, 200);
  EXPECT_LT(took, kPingBound);
  EXPECT_LE(StatusField(d.process().pid(), "Threads:"), threads_before + kHandlerThreads + 8);
}

// A thousand connections each send a 1 MiB head and a 1 MiB body less one
// byte: the requests in progress hold no more than the listener's budget,
// and a ping answers meanwhile.
TEST(DaemonHttpBounds, LargeRequestsInProgress) {
  constexpr int kClients = kLargeRequests;
  if (common::RaiseOpenFileLimit().limit < 2 * kClients + 200) GTEST_SKIP() << "descriptor limit too low";
  Daemon d;
  ASSERT_TRUE(WaitForPort(d.rest_port(), 10s));
  const long resident_before = ResidentKiB(d.process().pid());
  std::string head = "POST /kavo/v1/login HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n";
  for (int i = 0; head.size() < (1 << 20) - 12000; ++i) head += fmt::format("X-F{}: {}\r\n", i, std::string(10000, 'v'));
  head += "\r\n";
  const std::string request = head + std::string((1 << 20) - 1, 'b');
  auto held = OpenAll(d.rest_port(), kClients, [&](int) { return request; });
  auto [pong, took] = Ping(d.rest_port());
  EXPECT_TRUE(pong.starts_with("HTTP/1.1 200 ")) << pong.substr(0, 200);
  EXPECT_LT(took, kPingBound);
  // Under a sanitizer, freed memory also sits in its quarantine and shadow:
  // the resident figure is the listener's only in the plain build.
  if (kSanitized) return;
  const long peak = PeakResidentKiB(d.process().pid());
  EXPECT_LT(peak - resident_before, kRequestBudgetKiB + 64 * 1024) << "peak " << peak << " KiB, before "
                                                                     << resident_before << " KiB";
}

}  // namespace
}  // namespace ostrel::testing

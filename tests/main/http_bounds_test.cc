// The HTTP listeners of the daemon binary: under load they must bound
// (thousands of logins stuck on a silent platform, a thousand connections
// each holding a large request in progress), and over streams cut wherever a
// read may end. Each test sends a bounded number of requests and ends by
// itself.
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

// On an idle machine the ping answers within 2 s under these loads (README
// gives the figure); the bound only tells an answer from none on a machine
// shared with other builds. A sanitizer slows the daemon and this test
// several times over; there the load is smaller and the ping may take
// longer: what its build checks is the code's memory and threads, not these
// figures. ThreadSanitizer, which watches every byte the listener copies,
// takes the smallest load.
constexpr auto kPingBound = kSanitized ? 30s : 10s;
#if defined(__SANITIZE_THREAD__)
constexpr int kLargeRequests = 64;
#else
constexpr int kLargeRequests = kSanitized ? 250 : 1000;
#endif

// The listener's bounds, as its README section states them.
constexpr long kHandlerThreads = 256 + 16;
constexpr long kRequestBudgetKiB = 256 * 1024;

// Whether the daemon, which raises its descriptor limit as this process does,
// takes `n` connections on one HTTP listener (an eighth of the limit) with
// room to spare: the loads here measure other bounds than that one.
bool ListenerTakes(std::uint64_t n) { return common::RaiseOpenFileLimit().limit / 8 >= n + 100; }

// A ping on a new connection: its answer, and how long it took.
std::pair<std::string, std::chrono::milliseconds> Ping(int port) {
  auto start = Clock::now();
  RawClient c(port);
  EXPECT_TRUE(c.Send("GET /kavo/v1/ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string got = c.ReadAll(2 * kPingBound);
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

// 2,000 logins wait on a silent platform: the handler threads stay within
// their bound, the logins beyond it are answered 503 at once, and a ping
// still answers.
TEST(DaemonHttpBounds, LoginsOnASilentPlatform) {
  constexpr int kLogins = 2000;
  if (!ListenerTakes(kLogins)) GTEST_SKIP() << "descriptor limit too low";
  // A platform that takes connections and never answers.
  SilentListener platform;
  // A login time-out far longer than the test: no handler thread frees, so
  // every answer seen is a refusal, however long a busy machine takes.
  Daemon d(Daemon::Options{.env_file = {{"VORN_LOGIN_URL", fmt::format("http://127.0.0.1:{}", platform.port())},
                                        {"VORN_LOGIN_TIMEOUT", "300s"}}});
  ASSERT_TRUE(WaitForPort(d.rest_port(), 10s));
  const long threads_before = StatusField(d.process().pid(), "Threads:");
  const std::string body = R"({"username":"alice","password":"pw","key":{"serial":1}})";
  const std::string login = fmt::format(
      "POST /kavo/v1/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  auto start = Clock::now();
  auto logins = OpenAll(d.rest_port(), kLogins, [&](int) { return login; });
  // Those beyond the bound have their answer without waiting for a thread
  // to free.
  std::vector<bool> answered(kLogins);
  int refused = 0;
  while (refused < kLogins - kHandlerThreads && Clock::now() - start < 120s) {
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
  if (!ListenerTakes(kClients)) GTEST_SKIP() << "descriptor limit too low";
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

// Heads that declare 1 MiB bodies and send none, and unfinished 30 KB heads:
// each holds of the budget about what its client sent, so the ping, small
// logins (whose bodies need a read) and the store still answer, and memory
// grows by about what the clients sent.
TEST(DaemonHttpBounds, HeadsThatDeclareLargeBodies) {
  const int kDeclaring = kSanitized ? 500 : 1800;
  const int kUnfinished = kSanitized ? 100 : 400;
  if (!ListenerTakes(kDeclaring + kUnfinished)) GTEST_SKIP() << "descriptor limit too low";
  Daemon d;
  ASSERT_TRUE(WaitForPort(d.rest_port(), 10s));
  const long resident_before = ResidentKiB(d.process().pid());
  auto declaring = OpenAll(d.rest_port(), kDeclaring, [](int) {
    return std::string("POST /kavo/v1/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                       "Content-Length: 1048576\r\n\r\n");
  });
  const std::string unfinished_head = "GET /kavo/v1/ping HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(30000, 'l');
  auto unfinished = OpenAll(d.rest_port(), kUnfinished, [&](int) { return unfinished_head; });
  auto [pong, took] = Ping(d.rest_port());
  EXPECT_TRUE(pong.starts_with("HTTP/1.1 200 ")) << pong.substr(0, 200);
  EXPECT_LT(took, kPingBound);
  for (std::size_t size : {200, 1024, 20 * 1024}) {
    // Without a key serial the login is refused before any platform call:
    // 400, not 503, shows it was read.
    const std::string body = fmt::format(R"({{"username":"{}"}})", std::string(size - 16, 'u'));
    RawClient login(d.rest_port());
    ASSERT_TRUE(login.Send(fmt::format("POST /kavo/v1/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                                       "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
                                       body.size(), body)));
    std::string got = login.ReadAll(10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << size << ": " << got.substr(0, 200);
  }
  RawClient keys(d.store_port());
  ASSERT_TRUE(keys.Send("GET /keys HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::string got = keys.ReadAll(10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
  if (kSanitized) return;
  // The clients sent about 12 MB: a connection costs about what its client
  // sent, not what its head declares.
  const long grown = ResidentKiB(d.process().pid()) - resident_before;
  EXPECT_LT(grown, 64 * 1024) << "grew " << grown << " KiB";
}

// What a connection received until the daemon closed it, without the Date
// lines, which differ from one second to the next.
std::string Received(RawClient& c) {
  std::string got = c.ReadAll(10s);
  for (std::size_t at; (at = got.find("\r\nDate: ")) != std::string::npos;) {
    got.erase(at, got.find("\r\n", at + 2) - at);
  }
  return got;
}

// A request head of exactly `size` bytes: `start` (the request line and
// fields, each line ending in CR LF), a padding field, the blank line.
std::string HeadOf(std::size_t size, const std::string& start) {
  const std::string pad = "X-Pad: ";
  const std::size_t fixed = start.size() + pad.size() + 4;
  return start + pad + std::string(size > fixed ? size - fixed : 0, 'p') + "\r\n\r\n";
}

// The end of a head and a body of these chunks (with an extension each),
// and a trailer.
std::string Chunked(const std::vector<std::string>& chunks) {
  std::string out = "Transfer-Encoding: chunked\r\n\r\n";
  for (const std::string& chunk : chunks) out += fmt::format("{:x};x=y\r\n{}\r\n", chunk.size(), chunk);
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

// The status codes of the answers in what a connection received.
std::vector<std::string> Statuses(std::string_view got) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string_view::npos; at += 9) {
    out.emplace_back(got.substr(at + 9, 3));
  }
  return out;
}

// Valid streams cut in two at every byte, each cut on a connection of its
// own, the second part sent once the daemon has had a moment to read the
// first: on both listeners, each cut gets the answers of the stream sent
// whole. Bodies begin with blanks and hold bare line feeds, which must not
// be taken for the head's lines wherever the head's last read ended.
TEST(DaemonHttp, ReadBoundariesChangeNoAnswer) {
  constexpr std::size_t kBatch = 100;  // connections at a time, well within the handler threads
  if (common::RaiseOpenFileLimit().limit < 2 * kBatch + 200) GTEST_SKIP() << "descriptor limit too low";
  Daemon d;
  ASSERT_TRUE(WaitForPort(d.rest_port(), 10s));
  ASSERT_TRUE(WaitForPort(d.store_port(), 10s));
  const std::string login = "POST /kavo/v1/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";
  const std::string ping = "GET /kavo/v1/ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::string store = "POST /notification HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";
  const std::string read_back = "GET /notification HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    int port;
    std::string stream;
    std::vector<std::string> statuses;  // of the stream sent whole
    std::string mark;                   // in its answers: the body was read
  };
  // Logins without a key serial are refused before any platform call.
  const std::vector<Case> cases = {
      {"phone: a 513-byte head, a body ending in a line feed, a ping", d.rest_port(),
       HeadOf(513, login + "Content-Length: 8\r\n") + "{\"a\":1}\n" + ping,
       {"400", "200"}, "KEY_SERIAL_REQURIED"},
      {"phone: a chunked body that begins with a blank, a ping", d.rest_port(),
       login + Chunked({" {\n", "\"key\":\n", "{\"serial\":0}}\n"}) + ping, {"400", "200"}, "KEY_SERIAL_REQURIED"},
      {"store: a 513-byte head, a body that begins with a blank, a read", d.store_port(),
       HeadOf(513, store + "Content-Length: 13\r\n") + " {\"top\":\"a\"}\n" + read_back, {"202", "200"},
       "\"top\":\"a\""},
      {"store: a chunked body of blank lines and line feeds, a read", d.store_port(),
       store + Chunked({"\r\n", "\n", "\t{\"top\":\n\"b\"}\n"}) + read_back, {"202", "200"}, "\"top\":\"b\""},
  };
  for (const Case& c : cases) {
    RawClient whole(c.port);
    ASSERT_TRUE(whole.Send(c.stream)) << c.name;
    const std::string expected = Received(whole);
    ASSERT_EQ(Statuses(expected), c.statuses) << c.name << ": " << expected;
    ASSERT_NE(expected.find(c.mark), std::string::npos) << c.name << ": " << expected;
    for (std::size_t first = 1; first < c.stream.size(); first += kBatch) {
      const std::size_t last = std::min(first + kBatch, c.stream.size());
      std::vector<std::unique_ptr<RawClient>> conns;
      for (std::size_t cut = first; cut < last; ++cut) {
        conns.push_back(std::make_unique<RawClient>(c.port));
        EXPECT_TRUE(conns.back()->Send(std::string_view(c.stream).substr(0, cut))) << c.name << " cut at " << cut;
      }
      std::this_thread::sleep_for(50ms);
      for (std::size_t cut = first; cut < last; ++cut) {
        EXPECT_TRUE(conns[cut - first]->Send(std::string_view(c.stream).substr(cut))) << c.name << " cut at " << cut;
      }
      for (std::size_t cut = first; cut < last; ++cut) {
        EXPECT_EQ(Received(*conns[cut - first]), expected) << c.name << " cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::testing

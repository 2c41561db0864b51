#include "httpserver/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file_limit.h"
#include "httpserver/wire.h"
#include "support/process.h"
#include "support/raw_client.h"

namespace ostrel::httpserver {
namespace {

using namespace std::string_literals;
using ostrel::testing::RawClient;
using ostrel::testing::kSanitized;
using ostrel::testing::ResidentKiB;
using ostrel::testing::StatusField;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Answers "<method> <target> <body bytes> <X-Long bytes>".
void Echo(const Request& req, Response& res) {
  res.body = req.method + " " + req.target + " " + std::to_string(req.body.size()) + " " +
             std::to_string(req.headers.Get("X-Long").size());
}

// A server on a free loopback port, serving on a thread of its own.
class Running {
 public:
  explicit Running(Options options, Handler handler = Echo, std::string address = "127.0.0.1:0")
      : server_(std::move(options), std::move(handler)) {
    auto listening = server_.Listen(address);
    EXPECT_TRUE(listening) << listening.error().Message();
    runner_ = std::thread([this] { server_.Serve(); });
  }
  ~Running() {
    server_.Stop();
    runner_.join();
  }
  int Port() const { return server_.Port(); }

 private:
  Server server_;
  std::thread runner_;
};

// The answers in what a connection received, each as "<status>" or
// "<status> <body>"; a HEAD answer's announced body is simply not there.
std::vector<std::string> Answers(std::string_view stream) {
  std::vector<std::string> out;
  while (!stream.empty()) {
    auto end = stream.find("\r\n\r\n");
    if (!stream.starts_with("HTTP/1.1 ") || end == std::string_view::npos) {
      out.push_back("malformed: " + std::string(stream.substr(0, 60)));
      break;
    }
    std::string_view head = stream.substr(0, end);
    std::string status(head.substr(9, 3));
    stream.remove_prefix(end + 4);
    std::size_t length = 0;
    if (auto cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(cl + 18)));
    }
    if (!status.starts_with('1') && head.find("\r\nConnection: ") == std::string_view::npos) {
      out.push_back("no Connection field");
    }
    if (!status.starts_with('1') && head.find("\r\nDate: ") == std::string_view::npos) out.push_back("no Date field");
    length = std::min(length, stream.size());
    out.push_back(length == 0 ? status : status + " " + std::string(stream.substr(0, length)));
    stream.remove_prefix(length);
  }
  return out;
}

struct Exchanged {
  std::vector<std::string> answers;
  milliseconds took{};  // until the server closed
  bool closed = false;
};

// Sends `request`, then the bytes of `dribble` one at a time (over and over)
// every 50 ms, until the server closes.
Exchanged Exchange(int port, const std::string& request, const std::string& dribble = "") {
  // Timed from before the connect: the server's deadlines run from its
  // accept, which may come before the connect returns here.
  auto start = Clock::now();
  RawClient c(port);
  if (!request.empty()) (void)c.Send(request);
  std::atomic<bool> done{false};
  std::thread dripper;
  if (!dribble.empty()) {
    dripper = std::thread([&] {
      for (std::size_t i = 0; !done; ++i) {
        if (!c.Send(std::string(1, dribble[i % dribble.size()]))) break;
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
  }
  const auto wait = std::chrono::seconds(30);
  std::string got = c.ReadAll(wait);
  Exchanged e;
  e.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  e.closed = e.took < wait;
  done = true;
  if (dripper.joinable()) dripper.join();
  e.answers = Answers(got);
  return e;
}

std::string Fields(int n, std::size_t value_size = 1) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

// Long enough that a busy machine does not blur an answer given at once with
// one given at a deadline; the cases run side by side, so the table takes
// little more than one of them.
constexpr milliseconds kHead{10000};
constexpr milliseconds kBody{10000};
constexpr milliseconds kIdle{10000};

// Every framing case, limit and deadline over raw bytes through the real
// listener. Each connection ends closed; `answers` is everything it got.
TEST(ServerTable, RawRequests) {
  Running server({.body_limit = 64 * 1024, .head_deadline = kHead, .body_deadline = kBody, .keep_alive = kIdle});
  const std::string H = "Host: h\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string chunk(40 * 1024, 'x');
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> answers;
    std::string dribble = "";
    // The close comes no sooner than this; without, it comes before kIdle
    // (the answer did not wait for a deadline).
    milliseconds after{0};
  };
  const std::vector<Case> cases = {
      // Framing: one 400 and a close, whatever follows.
      {"differing Content-Length lines",
       "POST /build HTTP/1.1\r\n" + H + "Content-Length: 0\r\nContent-Length: 39\r\n\r\nGET /ping HTTP/1.1\r\n" + H + "\r\n",
       {"400"}},
      {"chunked, then a gzip line", "POST /e HTTP/1.1\r\n" + H +
                                        "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {"400"}},
      {"chunked not last", "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", {"400"}},
      {"an empty coding line before chunked",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: \r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"400"}},
      {"gzip alone", "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: gzip\r\n\r\nGET /ping HTTP/1.1\r\n" + H + "\r\n",
       {"400"}},
      {"a coding we do not decode before chunked",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {"501"}},
      {"Content-Length with chunked",
       "POST /e HTTP/1.1\r\n" + H + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"400"}},
      {"chunked on HTTP/1.0", "POST /e HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {"400"}},
      {"a request line among the trailers",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n0\r\nGET /ping HTTP/1.1\r\n" + H + "\r\n",
       {"400"}},
      {"bare LF ending the chunks", "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n0\n\n", {"400"}},
      {"bare LF after a chunk size",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", {"400"}},
      {"a blank before the chunk size",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", {"400"}},
      {"a control byte in a chunk extension",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5;a\x01z\r\nhello\r\n0\r\n\r\n", {"400"}},
      {"CR in a chunk extension",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5;a\rz\r\nhello\r\n0\r\n\r\n", {"400"}},
      {"NUL in Content-Length", "POST /e HTTP/1.1\r\n" + H + "Content-Length: 5\0"s + "0\r\n\r\nhello", {"400"}},
      {"NUL in Transfer-Encoding",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\0, gzip\r\n\r\n0\r\n\r\n"s, {"400"}},
      {"CR in the target", "GET /a\rb HTTP/1.1\r\n" + H + "\r\n", {"400"}},
      {"NUL in the target", "GET /a\0b HTTP/1.1\r\n"s + H + "\r\n", {"400"}},
      {"CR in a field value", "GET /a HTTP/1.1\r\n" + H + "X-A: a\rb\r\n\r\n", {"400"}},
      {"NUL in a field value", "GET /a HTTP/1.1\r\n" + H + "X-A: a\0b\r\n\r\n"s, {"400"}},
      {"bare LF ending the head", "GET /a HTTP/1.1\r\nHost: h\n\n", {"400"}},
      {"bare LF later in the head", "GET /a HTTP/1.1\r\nHo", {"400"}, "st: h\n"},
      {"no Host on HTTP/1.1", "GET /a HTTP/1.1\r\n\r\n", {"400"}},
      {"two Host lines", "GET /a HTTP/1.1\r\n" + H + H + "\r\n", {"400"}},
      {"a method that is no token", "G(T /a HTTP/1.1\r\n" + H + "\r\n", {"400"}},
      {"HTTP/2.0 on this port", "GET /a HTTP/2.0\r\n" + H + "\r\n", {"400"}},
      // Folded lines: a reader that does not join them sees other fields.
      {"chunked on a folded line",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", {"400"}},
      {"Content-Length hidden on a folded line",
       "POST /e HTTP/1.1\r\n" + H + "X-A: v\r\n Content-Length: 39\r\n\r\nGET /ping HTTP/1.1\r\n" + H + "\r\n",
       {"400"}},
      {"Host folded with a tab", "GET /a HTTP/1.1\r\nHost: x\r\n\ty\r\n" + close + "\r\n", {"400"}},
      {"a blank before the first field", "GET /a HTTP/1.1\r\n " + H + close + "\r\n", {"400"}},
      {"a folded line dribbled in", "GET /a HTTP/1.1\r\nX-A: v\r\n", {"400"}, " w\r\n"},
      {"a folded line after blank lines before the head",
       "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n y\r\n" + close + "\r\n", {"400"}},
      {"blanks at the start of the body are the body's",
       "POST /e HTTP/1.1\r\n" + H + close + "Content-Length: 4\r\n\r\n \r\n ", {"200 POST /e 4 0"}},
      // CONNECT: what follows its head is not ours to read.
      {"CONNECT with a body", "CONNECT /kavo/v1/ping HTTP/1.1\r\n" + H + "Content-Length: 39\r\n\r\nGET /ping HTTP/1.1\r\n" +
       H + "\r\n", {"501"}},
      {"CONNECT, then a request", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\nGET /ping HTTP/1.1\r\n" + H + "\r\n",
       {"501"}},

      // Connections and methods.
      {"close anywhere in the Connection list",
       "GET /a HTTP/1.1\r\n" + H + "Connection: keep-alive, close\r\n\r\nGET /b HTTP/1.1\r\n" + H + "\r\n",
       {"200 GET /a 0 0"}},
      {"pipelined requests in order",
       "GET /a HTTP/1.1\r\n" + H + "\r\nPOST /b HTTP/1.1\r\n" + H + "Content-Length: 3\r\n\r\nxyzGET /c HTTP/1.1\r\n" +
           H + close + "\r\n",
       {"200 GET /a 0 0", "200 POST /b 3 0", "200 GET /c 0 0"}},
      {"HTTP/1.0 closes unless kept alive", "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", {"200 GET /a 0 0"}},
      {"HTTP/1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       {"200 GET /a 0 0", "200 GET /b 0 0"}},
      {"100 Continue to an HTTP/1.1 client that waits for it",
       "PUT /a HTTP/1.1\r\n" + H + close + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       {"100", "200 PUT /a 5 0"}},
      {"no 100 Continue to HTTP/1.0", "PUT /a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       {"200 PUT /a 5 0"}},
      {"no 100 Continue without a body", "GET /a HTTP/1.1\r\n" + H + close + "Expect: 100-continue\r\n\r\n",
       {"200 GET /a 0 0"}},
      {"blank lines before a request", "\r\n\r\nGET /a HTTP/1.1\r\n" + H + close + "\r\n", {"200 GET /a 0 0"}},
      {"any method token", "PROPFIND /a?x=1 HTTP/1.1\r\n" + H + "\r\nX-CUSTOM /b HTTP/1.1\r\n" + H + close + "\r\n",
       {"200 PROPFIND /a?x=1 0 0", "200 X-CUSTOM /b 0 0"}},
      {"HEAD answers carry no body", "HEAD /a HTTP/1.1\r\n" + H + close + "\r\n", {"200"}},

      // Limits.
      {"a declared body over the cap, unread (GET)", "GET /e HTTP/1.1\r\n" + H + "Content-Length: 400000000\r\n\r\n",
       {"413"}},
      {"a declared body over the cap, unread (OPTIONS)",
       "OPTIONS /e HTTP/1.1\r\n" + H + "Content-Length: 400000000\r\n\r\n", {"413"}},
      {"a declared body over the cap, unread (POST)", "POST /e HTTP/1.1\r\n" + H + "Content-Length: 65537\r\n\r\n",
       {"413"}},
      {"a declared body over the cap, unread (TRACE)",
       "TRACE /e HTTP/1.1\r\n" + H + "Content-Length: 400000000\r\n\r\n", {"413"}},
      {"a chunked body over the cap",
       "POST /e HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\na000\r\n" + chunk + "\r\na000\r\n" + chunk +
           "\r\n0\r\n\r\n",
       {"413"}},
      {"a chunked body under the cap, extension and trailer",
       "PUT /e HTTP/1.1\r\n" + H + close +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrailer-Field: t\r\n\r\n",
       {"200 PUT /e 5 0"}},
      {"a body at the cap", "POST /e HTTP/1.1\r\n" + H + close + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'b'),
       {"200 POST /e 65536 0"}},
      {"a head over 1 MiB", "GET /a HTTP/1.1\r\n" + H + Fields(256, 8192) + "\r\n", {"431"}},
      {"more fields than the cap", "GET /a HTTP/1.1\r\n" + H + Fields(200) + "\r\n", {"431"}},
      {"fields up to the cap", "GET /a HTTP/1.1\r\n" + H + close + Fields(198) + "\r\n", {"200 GET /a 0 0"}},
      {"a 20,000-byte field and a 9,000-byte target",
       "GET /" + std::string(9000, 't') + " HTTP/1.1\r\n" + H + close + "X-Long: " + std::string(20000, 'l') + "\r\n\r\n",
       {"200 GET /" + std::string(9000, 't') + " 0 20000"}},

      // Deadlines.
      {"a head dribbled past its deadline", "GET /a HTTP/1.1\r\n" + H + "X-D: ", {"408"}, "d", kHead},
      {"blank lines dribbled past the head deadline", "", {"408"}, "\r\n", kHead},
      {"a body dribbled past its deadline", "POST /a HTTP/1.1\r\n" + H + "Content-Length: 60000\r\n\r\n", {"408"}, "b",
       kBody},
      {"a chunked body dribbled past its deadline",
       "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n", {"408"}, "1\r\nb\r\n", kBody},
      {"an idle kept-alive connection closes quietly", "GET /a HTTP/1.1\r\n" + H + "\r\n", {"200 GET /a 0 0"}, "",
       kIdle},
      {"a silent connection closes quietly", "", {}, "", kIdle},
  };
  std::vector<std::future<Exchanged>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&] { return Exchange(server.Port(), c.request, c.dribble); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Exchanged e = runs[i].get();
    EXPECT_EQ(e.answers, c.answers) << c.name;
    EXPECT_TRUE(e.closed) << c.name;
    if (c.after.count() > 0) {
      EXPECT_GE(e.took, c.after) << c.name;
    } else {
      EXPECT_LT(e.took, kIdle) << c.name;
    }
  }
}

// Answers the server raises itself carry the body of `error_body`, also when
// the request was HEAD (then without it).
TEST(ServerErrors, CarryTheErrorBody) {
  Options options{.body_limit = 16};
  options.error_body = [](Response& res) { res.body = "refused " + std::to_string(res.status); };
  Running server(std::move(options));
  EXPECT_EQ(Exchange(server.Port(), "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n").answers,
            std::vector<std::string>{"413 refused 413"});
  EXPECT_EQ(Exchange(server.Port(), "HEAD /e HTTP/1.1\r\n\r\n").answers, std::vector<std::string>{"400"});
}

// A loopback connection to `port` with the receive buffer `window` (0: the
// system's), set before connecting so that it bounds the window; -1 when it
// fails.
int Connect(int port, int window = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (window > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct End {
  std::string got;
  int error = 0;  // of the last read: 0 for an orderly close
};

// Reads until the server closes or resets the connection (or 10 s pass).
End ReadToEnd(int fd) {
  End e;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) e.got.append(buf, static_cast<std::size_t>(n));
  e.error = n < 0 ? errno : 0;
  return e;
}

// A client that does not take its answers holds the connection no longer
// than the write deadline, and is then reset: the kernel drops what is
// still queued for it rather than keep it for a peer that does not read.
TEST(ServerDeadlines, AnAnswerNotTakenIsReset) {
  constexpr std::size_t kBig = 16 << 20;  // far more than the socket buffers take
  Running server({.write_timeout = milliseconds(300)}, [](const Request& req, Response& res) {
    res.body.assign(req.target == "/big" ? kBig : kBig / 64, 'b');
  });
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += "GET /part HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name;
    std::string requests;
  };
  for (const Case& c : {Case{"one large answer", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"},
                        Case{"many pipelined answers", pipelined}}) {
    // A small receive window, so that the answers stall early.
    int fd = Connect(server.Port(), 64 * 1024);
    ASSERT_GE(fd, 0) << c.name;
    // The requests go from a thread of their own: once the answers stall,
    // the server stops reading them, and this send would wait.
    std::thread sender([&] {
      std::string_view rest = c.requests;
      for (ssize_t n; !rest.empty() && (n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL)) > 0;) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    // The answers have stalled once the bytes waiting here stop growing for
    // a second; a second later the write deadline is long past.
    int waiting = 0;
    for (int stable = 0; stable < 10;) {
      std::this_thread::sleep_for(milliseconds(100));
      int now = 0;
      ::ioctl(fd, FIONREAD, &now);
      stable = now > 0 && now == waiting ? stable + 1 : 0;
      waiting = now;
    }
    std::this_thread::sleep_for(milliseconds(1000));
    auto start = Clock::now();
    EXPECT_EQ(ReadToEnd(fd).error, ECONNRESET) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.name;
    ::shutdown(fd, SHUT_RDWR);  // ends a send still waiting
    sender.join();
    ::close(fd);
  }
}

// Answers that end a connection in the normal way close it without a reset,
// whatever the client sent after them: the answer is never lost.
TEST(ServerDeadlines, NormalClosesAreNotResets) {
  Running server({});
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::string more(256 * 1024, 'm');  // still arriving as the answer goes
  for (const Case& c : {Case{"Connection: close", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + more, "200"},
                        Case{"a refusal", "GET /a HTTP/1.1\r\n\r\n" + more, "400"},
                        Case{"CONNECT", "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n" + more, "501"}}) {
    int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    (void)::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    End e = ReadToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(e.got.starts_with("HTTP/1.1 " + c.status + " ")) << c.name;
    EXPECT_EQ(e.error, 0) << c.name;
  }
}

// A normal request is answered well under a second on an idle machine; the
// bound is loose enough for a busy one and a sanitizer's build, and still
// far below the slow handlers' wait, which a request held up by them would
// share.
constexpr milliseconds kPrompt{10000};

// Raises this process's descriptor limit to its hard limit, as the daemon
// does; false when that stays below `needed`.
bool EnoughDescriptors(std::uint64_t needed) { return common::RaiseOpenFileLimit().limit >= needed; }

// The longest a ping on a new connection took, of five.
milliseconds SlowestPing(int port) {
  milliseconds slowest{0};
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    RawClient c(port);
    EXPECT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string got = c.ReadAll(kPrompt * 2);
    EXPECT_TRUE(got.ends_with("GET /ping 0 0")) << got;
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    std::this_thread::sleep_for(milliseconds(100));
  }
  return slowest;
}

// 1,100 clients of each slow kind (a head byte at a time, blank lines a byte
// at a time, a body a byte at a time), all under their deadlines, while a
// normal request comes and goes.
TEST(ServerSlowClients, DoNotStarveOthers) {
  constexpr int kEach = 1100;
  if (!EnoughDescriptors(3 * kEach * 2 + 200)) GTEST_SKIP() << "descriptor limit too low";
  Running server({});
  const std::string kinds[3][2] = {
      {"GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: ", "s"},
      {"\r\n", "\r\n"},
      {"POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "b"},
  };
  std::vector<std::unique_ptr<RawClient>> slow(3 * kEach);
  {
    std::vector<std::thread> openers;
    for (int t = 0; t < 8; ++t) {
      openers.emplace_back([&, t] {
        for (int i = t; i < 3 * kEach; i += 8) {
          slow[i] = std::make_unique<RawClient>(server.Port());
          EXPECT_TRUE(slow[i]->Send(kinds[i % 3][0]));
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    // Each slow client sends a byte every 2 s, the clients spread over the
    // 2 s as independent ones would be: 100 of them every 60 ms.
    for (std::size_t round = 0; !done; ++round) {
      for (int i = 0; i < 3 * kEach && !done; ++i) {
        const std::string& more = kinds[i % 3][1];
        (void)slow[i]->Send(std::string(1, more[round % more.size()]));
        if (i % 100 == 99) std::this_thread::sleep_for(milliseconds(60));
      }
    }
  });
  // Pings once the server has taken in every slow client: a burst of 3,300
  // new connections is a load of its own, not what is measured here.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LT(SlowestPing(server.Port()), kPrompt);
  done = true;
  dribble.join();
}

// A handler whose "/login" waits on a platform until Release(); other
// targets echo at once.
class SlowPlatform {
 public:
  Handler Handle() {
    return [this](const Request& req, Response& res) {
      if (req.target == "/login") {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
      }
      Echo(req, res);
    };
  }
  // Sends `n` more logins and waits until each is in its handler.
  std::vector<std::unique_ptr<RawClient>> Logins(int port, int n) {
    int before = 0;
    {
      std::lock_guard lock(mu_);
      before = waiting_;
    }
    std::vector<std::unique_ptr<RawClient>> logins;
    for (int i = 0; i < n; ++i) {
      logins.push_back(std::make_unique<RawClient>(port));
      EXPECT_TRUE(logins.back()->Send("POST /login HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"));
    }
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ == before + n; }));
    return logins;
  }
  // Lets every login go on, and checks that each is answered.
  void Release(const std::vector<std::unique_ptr<RawClient>>& logins) {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& c : logins) EXPECT_TRUE(c->ReadAnswer().ends_with("POST /login 2 0"));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

// 64 requests whose handlers wait on a slow platform do not hold up a ping.
TEST(ServerSlowHandlers, DoNotHoldUpOthers) {
  SlowPlatform platform;
  Running server({}, platform.Handle());
  auto logins = platform.Logins(server.Port(), 64);
  EXPECT_LT(SlowestPing(server.Port()), kPrompt);
  platform.Release(logins);
}

// A request that finds every handler thread busy is refused at once; light
// requests have spare threads of their own, and once the slow handlers
// return the threads serve again.
TEST(ServerBounds, HandlerThreads) {
  SlowPlatform platform;
  Options options{.handler_threads = 4, .light_threads = 1};
  options.light = [](const Request& req) { return req.target == "/ping"; };
  Running server(std::move(options), platform.Handle());
  auto logins = platform.Logins(server.Port(), 4);
  for (const char* target : {"/login", "/other"}) {
    RawClient refused(server.Port());
    ASSERT_TRUE(refused.Send(fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", target)));
    auto start = Clock::now();
    std::string got = refused.ReadAll(kPrompt * 2);
    EXPECT_LT(Clock::now() - start, kPrompt) << target;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    EXPECT_NE(got.find("\r\nRetry-After: 5\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
  EXPECT_EQ(Exchange(server.Port(), "GET /ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").answers,
            std::vector<std::string>{"200 GET /ping 0 0"});
  platform.Release(logins);
  EXPECT_EQ(Exchange(server.Port(), "GET /other HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").answers,
            std::vector<std::string>{"200 GET /other 0 0"});
}

// A client connection that tells when the server ends it.
class Peer {
 public:
  explicit Peer(int port) : fd_(Connect(port)) {}
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // What comes until `end` has come (or 10 s pass).
  std::string ReadUntil(std::string_view end) {
    std::string got;
    for (auto start = Clock::now(); got.find(end) == std::string::npos && Clock::now() - start < kPrompt;) {
      pollfd p{fd_, POLLIN, 0};
      char buf[4096];
      ssize_t n = ::poll(&p, 1, 100) == 1 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the server closes or resets the connection within `wait`.
  bool Ended(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char buf[4096];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

// How many of `peers` the server has ended once it has ended one (or `wait`
// has passed).
std::size_t CountEnded(const std::vector<std::unique_ptr<Peer>>& peers, milliseconds wait) {
  std::vector<bool> ended(peers.size());
  for (auto start = Clock::now(); Clock::now() - start < wait;) {
    for (std::size_t i = 0; i < peers.size(); ++i) ended[i] = ended[i] || peers[i]->Ended(milliseconds(1));
    if (std::count(ended.begin(), ended.end(), true) > 0) break;
  }
  return static_cast<std::size_t>(std::count(ended.begin(), ended.end(), true));
}

// A kept-alive connection that has had one answer and now waits idle.
std::unique_ptr<Peer> Idle(int port) {
  auto peer = std::make_unique<Peer>(port);
  EXPECT_TRUE(peer->Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(peer->ReadUntil("GET /a 0 0").ends_with("GET /a 0 0"));
  return peer;
}

// A connection still sending its request: the server has read its head (and
// said so with 100 Continue) and waits for its body.
std::unique_ptr<Peer> Sending(int port) {
  auto peer = std::make_unique<Peer>(port);
  EXPECT_TRUE(peer->Send("POST /s HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"));
  EXPECT_EQ(peer->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  return peer;
}

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// At the connection bound a new connection ends an idle one, though
// connections still sending are older; floods of idle kept-alive connections
// and of unfinished heads past the bound still let a ping in; requests in
// handlers are never cut off.
TEST(ServerBounds, ConnectionsIdleOnesMakeRoomFirst) {
  constexpr int kLimit = 16;
  SlowPlatform platform;
  Running server({.keep_alive = std::chrono::seconds(60), .connection_limit = kLimit}, platform.Handle());
  auto logins = platform.Logins(server.Port(), 2);
  std::vector<std::unique_ptr<Peer>> sending;
  for (int i = 0; i < 4; ++i) sending.push_back(Sending(server.Port()));
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < kLimit - 6; ++i) idle.push_back(Idle(server.Port()));
  EXPECT_EQ(Exchange(server.Port(), kPing).answers, std::vector<std::string>{"200 GET /ping 0 0"});
  // Which idle one went depends on when each answer's write completed.
  EXPECT_EQ(CountEnded(idle, kPrompt), 1u);
  for (auto& peer : sending) EXPECT_FALSE(peer->Ended(milliseconds(10)));
  // Three times the bound of each kind, interleaved.
  std::vector<std::unique_ptr<Peer>> flood;
  for (int i = 0; i < 3 * kLimit; ++i) {
    flood.push_back(Idle(server.Port()));
    flood.push_back(std::make_unique<Peer>(server.Port()));
    EXPECT_TRUE(flood.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: "));
  }
  EXPECT_EQ(Exchange(server.Port(), kPing).answers, std::vector<std::string>{"200 GET /ping 0 0"});
  platform.Release(logins);
}

// With no idle connection left, the oldest one still sending makes room;
// when every connection has a request in a handler, a new one is answered
// 503 with Retry-After and closed, and the handlers' requests are answered.
TEST(ServerBounds, ConnectionsInHandlersStay) {
  constexpr int kLimit = 4;
  SlowPlatform platform;
  Running server({.connection_limit = kLimit}, platform.Handle());
  auto logins = platform.Logins(server.Port(), 2);
  auto first = Sending(server.Port());
  auto second = Sending(server.Port());
  EXPECT_EQ(Exchange(server.Port(), kPing).answers, std::vector<std::string>{"200 GET /ping 0 0"});
  EXPECT_TRUE(first->Ended(kPrompt));
  EXPECT_FALSE(second->Ended(milliseconds(100)));
  // Two more logins take the places of the ping's and the one still sending
  // (one at a time: a connection that has not sent a byte yet counts as
  // idle, and would make room for the next).
  for (int i = 0; i < 2; ++i) logins.push_back(std::move(platform.Logins(server.Port(), 1).front()));
  EXPECT_TRUE(second->Ended(kPrompt));
  RawClient refused(server.Port());
  (void)refused.Send(kPing);
  std::string got = refused.ReadAll(kPrompt);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  EXPECT_NE(got.find("\r\nRetry-After: 5\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  platform.Release(logins);
}

// Requests being received share one byte budget, charged with what their
// clients have sent. Heads that declare large bodies and send a byte of them
// hold next to nothing, and nothing is set aside for the length they
// declare; bodies hold their bytes. The request that would go past the
// budget is refused, small ones still get in (a body read included), and
// what a client frees by going is there for the next.
TEST(ServerBounds, RequestBytes) {
  constexpr std::size_t kBudget = 4 << 20;
  Running server({.body_limit = kBudget, .request_memory = kBudget});
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // The I/O threads have their heaps once they have served.
  EXPECT_EQ(Exchange(server.Port(), ping).answers, std::vector<std::string>{"200 GET /ping 0 0"});
  const long space_before = StatusField(0, "VmSize:");
  // Were a read charged 64 KiB before a byte came, or the declared length
  // set aside, these would hold six times the budget (and 400 MiB).
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 400; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(waiting.back()->Send("POST /w HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\nb"));
  }
  // Measured before threads of this test add their own heaps and stacks;
  // a handler thread's heap may take 64 MiB of address space.
  EXPECT_EQ(Exchange(server.Port(), ping).answers, std::vector<std::string>{"200 GET /ping 0 0"});
  EXPECT_LT(StatusField(0, "VmSize:") - space_before, 160 * 1024);
  // Three of these fit the budget beside them, with the room of their
  // buffers and bodies; the fourth does not.
  const std::string head = "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 1000001\r\n\r\n";
  const std::string part(1000000, 'b');
  std::vector<std::unique_ptr<RawClient>> held;
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port()));
    senders.emplace_back([&, c = held.back().get()] { (void)c->Send(head + part); });
  }
  for (auto& t : senders) t.join();
  // The one whose read found the budget full is refused; two reading at
  // that moment on the two I/O threads may both be.
  std::vector<bool> refused(held.size());
  std::optional<Clock::time_point> first;
  for (auto start = Clock::now();
       Clock::now() - start < std::chrono::seconds(10) && (!first || Clock::now() - *first < std::chrono::seconds(2));) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      std::string got = refused[i] ? "" : held[i]->ReadAll(milliseconds(10));
      if (got.empty()) continue;
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got.substr(0, 100);
      EXPECT_NE(got.find("\r\nRetry-After: 5\r\n"), std::string::npos);
      refused[i] = true;
      if (!first) first = Clock::now();
    }
  }
  const auto count = std::count(refused.begin(), refused.end(), true);
  ASSERT_GE(count, 1);
  EXPECT_LE(count, 2);
  for (std::size_t i = held.size(); i-- > 0;) {
    if (refused[i]) held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
  }
  EXPECT_EQ(Exchange(server.Port(), ping).answers, std::vector<std::string>{"200 GET /ping 0 0"});
  const std::string login(20 * 1024, 'l');
  EXPECT_EQ(Exchange(server.Port(), fmt::format("POST /login HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                                "Content-Length: {}\r\n\r\n{}",
                                                login.size(), login))
                .answers,
            std::vector<std::string>{"200 POST /login 20480 0"});
  for (auto& c : held) EXPECT_EQ(c->ReadAll(milliseconds(10)), "");  // still waiting for their bodies
  for (auto& c : waiting) EXPECT_EQ(c->ReadAll(milliseconds(1)), "");
  // The server frees what a client held once it sees the client go.
  held.front().reset();
  const std::string next = "POST /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 900000\r\n\r\n" +
                           std::string(900000, 'n');
  std::vector<std::string> answers;
  for (auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(10);) {
    answers = Exchange(server.Port(), next).answers;
    if (answers.size() != 1 || !answers[0].starts_with("503")) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(answers, std::vector<std::string>{"200 POST /next 900000 0"});
}

// A kept-alive connection keeps no large buffer between requests: 2,000
// connections that each sent a 40 KB head cost little beyond their sockets
// once answered.
TEST(ServerMemory, IdleConnectionsKeepSmallBuffers) {
  constexpr int kClients = 2000;
  if (!EnoughDescriptors(2 * kClients + 200)) GTEST_SKIP() << "descriptor limit too low";
  Running server({.keep_alive = std::chrono::seconds(60)});
  EXPECT_EQ(Exchange(server.Port(), "GET /warm HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").answers,
            std::vector<std::string>{"200 GET /warm 0 0"});
  const long before = ResidentKiB();
  const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(40000, 'l') + "\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> idle(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = t; i < kClients; i += 8) {
        idle[i] = std::make_unique<RawClient>(server.Port());
        EXPECT_TRUE(idle[i]->Send(request));
      }
      for (int i = t; i < kClients; i += 8) EXPECT_TRUE(idle[i]->ReadAnswer().ends_with("GET /a 0 40000"));
    });
  }
  for (auto& t : clients) t.join();
  // 40 KB and more apiece, 80 MB in all, were each to keep what its head took.
  if (!kSanitized) {
    EXPECT_LT(ResidentKiB() - before, 8 * kClients);
  }
}

// Ten 1 MiB heads held open by a pending body cost a small multiple of their
// bytes; heads of many short fields are refused at the field cap instead of
// costing a node per field.
TEST(ServerMemory, LargeHeadsStayCheap) {
  Running server({});
  const long before = ResidentKiB();
  std::string long_lines = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n";
  for (int i = 0; i < 100; ++i) long_lines += "X-L" + std::to_string(i) + ": " + std::string(10000, 'l') + "\r\n";
  long_lines += "\r\n";
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(held.back()->Send(long_lines));
  }
  std::string short_lines = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n";
  while (short_lines.size() < (1 << 20) - 100) short_lines += "X: y\r\n";
  short_lines += "\r\n";
  for (int i = 0; i < 10; ++i) {
    RawClient c(server.Port());
    (void)c.Send(short_lines);
    EXPECT_TRUE(c.ReadAll(std::chrono::seconds(5)).starts_with("HTTP/1.1 431 ")) << i;
  }
  // The long heads are all in: a normal request after them is answered.
  RawClient after(server.Port());
  ASSERT_TRUE(after.Send("GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(after.ReadAll().ends_with("GET /after 0 0"));
  if (!kSanitized) {
    EXPECT_LT(ResidentKiB() - before, 64 * 1024);
  }
  for (auto& c : held) EXPECT_EQ(c->ReadAll(milliseconds(10)), "");  // still waiting for their bodies
}

TEST(ServerListen, AnEmptyHostListensOnBothFamilies) {
  Running server({}, Echo, ":0");
  EXPECT_EQ(Exchange(server.Port(), "GET /v4 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").answers,
            std::vector<std::string>{"200 GET /v4 0 0"});
  RawClient v6(server.Port(), AF_INET6);
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send("GET /v6 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(v6.ReadAll().ends_with("GET /v6 0 0"));
}

TEST(ServerListen, RefusesBadAddresses) {
  Server s({}, Echo);
  EXPECT_EQ(s.Listen("127.0.0.1").error().Message(), "listen tcp 127.0.0.1: missing port in address");
  EXPECT_EQ(s.Listen("127.0.0.1:x").error().Message(), "listen tcp 127.0.0.1:x: invalid port");
  Server a({}, Echo);
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b({}, Echo);
  auto taken = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("bind: Address already in use"), std::string::npos);
}

TEST(ServerAnswer, DateIsImfFixdate) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(ServerRequest, QueryAndPath) {
  Request r;
  r.target = "/a%2Fb+c/d?x=1&mode=f%20f+g&flag&mode=2&e%3D=q";
  EXPECT_EQ(r.DecodedPath(), "/a/b+c/d");
  EXPECT_EQ(r.Query("mode"), "f f g");
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("e="), "q");
  EXPECT_EQ(r.Query("nope"), std::nullopt);
  EXPECT_EQ(PercentDecode("%zz%4", false), "%zz%4");
}

}  // namespace
}  // namespace ostrel::httpserver

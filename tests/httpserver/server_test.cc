#include "httpserver/server.h"

#include <sys/socket.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/raw_client.h"

namespace ostrel::httpserver {
namespace {

using ostrel::testing::RawClient;
using ostrel::testing::ResidentKiB;

// Answers "<method> <path> <body bytes> <header X-Long bytes>".
void Echo(const httplib::Request& req, httplib::Response& res) {
  res.set_content(req.method + " " + req.path + " " + std::to_string(req.body.size()) + " " +
                      std::to_string(req.get_header_value("X-Long").size()),
                  "text/plain");
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Options options, std::string address = "127.0.0.1:0") {
    options.error_body = [](httplib::Response& res) { res.set_content("refused", "text/plain"); };
    server_ = std::make_unique<Server>(std::move(options), Echo);
    auto listening = server_->Listen(address);
    ASSERT_TRUE(listening) << listening.error().Message();
    runner_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  std::string Ask(const std::string& request) {
    RawClient c(server_->Port());
    EXPECT_TRUE(c.Send(request));
    return c.ReadAll();
  }

  std::unique_ptr<Server> server_;
  std::thread runner_;
};

bool StartsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

TEST_F(ServerTest, AnyMethodReachesTheHandler) {
  Start({});
  for (std::string method : {"GET", "TRACE", "PROPFIND", "X-CUSTOM"}) {
    std::string answer = Ask(method + " /events?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + method + " /events 0 0")) << answer;
  }
  // HEAD answers carry no body.
  std::string head = Ask("HEAD /events HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_TRUE(StartsWith(Ask("G(T / HTTP/1.1\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(ServerTest, BodiesOverTheCapAreRefusedUnreadForEveryMethod) {
  Start({.body_limit = 64 * 1024});
  for (std::string method : {"GET", "OPTIONS", "POST", "TRACE"}) {
    SCOPED_TRACE(method);
    // Only the head is sent: the answer comes without waiting for the body.
    RawClient c(server_->Port());
    ASSERT_TRUE(c.Send(method + " /events HTTP/1.1\r\nContent-Length: 400000000\r\n\r\n"));
    std::string answer = c.ReadAll();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 413 Request Entity Too Large\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("refused")) << answer;
  }
  // A chunked body is decoded under the same cap.
  std::string chunk(40 * 1024, 'x');
  std::string chunked = "POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) chunked += "a000\r\n" + chunk + "\r\n";
  EXPECT_TRUE(StartsWith(Ask(chunked + "0\r\n\r\n"), "HTTP/1.1 413 "));
  // Within the cap both forms are read whole.
  EXPECT_TRUE(Ask("GET /e HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello").ends_with("GET /e 5 0"));
  EXPECT_TRUE(Ask("PUT /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n"
                  "0\r\nTrailer: t\r\n\r\n")
                  .ends_with("PUT /e 5 0"));
}

TEST_F(ServerTest, HeadLimitsAnd431) {
  Start({});
  // A 20 KB header line and a 9 KB URI fit in the 1 MiB head.
  std::string answer =
      Ask("GET /" + std::string(9000, 'u') + " HTTP/1.1\r\nX-Long: " + std::string(20000, 'h') +
          "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.ends_with(" 0 20000")) << answer.substr(0, 200);
  // 2 MiB of headers: 431 and close, without reading all of it.
  {
    RawClient c(server_->Port());
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 256; ++i) head += "X-Fill-" + std::to_string(i) + ": " + std::string(8192, 'f') + "\r\n";
    (void)c.Send(head);  // the server may close before taking all of it
    std::string refused = c.ReadAll();
    EXPECT_TRUE(StartsWith(refused, "HTTP/1.1 431 Request Header Fields Too Large\r\n")) << refused.substr(0, 100);
    EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  }
  // The next request is served.
  EXPECT_TRUE(Ask("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n").ends_with("GET /next 0 0"));
}

TEST_F(ServerTest, SlowHeadsGet408AndIdleConnectionsClose) {
  Start({.head_deadline = std::chrono::milliseconds(400), .keep_alive = std::chrono::milliseconds(400)});
  RawClient slow(server_->Port());
  std::atomic<bool> closed{false};
  std::thread dribble([&] {
    std::string head = "GET /slow HTTP/1.1\r\nX-Dribble: ";
    for (std::size_t i = 0; !closed; ++i) {
      if (!slow.Send(std::string(1, i < head.size() ? head[i] : 'd'))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string answer = slow.ReadAll();
  closed = true;
  dribble.join();
  EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 408 Request Timeout\r\n")) << answer;

  // A kept-alive connection serves two requests, then closes when idle.
  RawClient keep(server_->Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(keep.Send("GET /k HTTP/1.1\r\n\r\n"));
    std::string one = keep.ReadAnswer();
    EXPECT_TRUE(one.ends_with("GET /k 0 0")) << one;
    EXPECT_NE(one.find("Connection: Keep-Alive"), std::string::npos);
  }
  EXPECT_EQ(keep.ReadAll(), "");  // closed without an answer
}

TEST_F(ServerTest, HostileRequestsLeaveMemoryBounded) {
  Start({.body_limit = 64 * 1024});
  const long before = ResidentKiB();
  const std::string megabyte(1 << 20, 'b');
  for (int round = 0; round < 20; ++round) {
    RawClient body(server_->Port());
    (void)body.Send("GET /events HTTP/1.1\r\nContent-Length: 400000000\r\n\r\n");
    for (int i = 0; i < 20 && body.Send(megabyte); ++i) {
    }
    RawClient head(server_->Port());
    (void)head.Send("GET / HTTP/1.1\r\n");
    for (int i = 0; i < 20 && head.Send("X-H: " + std::string(8000, 'h') + "\r\n"); ++i) {
    }
  }
  EXPECT_TRUE(Ask("GET /after HTTP/1.1\r\nConnection: close\r\n\r\n").ends_with("GET /after 0 0"));
  // Generous: what a whole body or head of each round would take is far more.
  EXPECT_LT(ResidentKiB() - before, 64 * 1024);
}

TEST_F(ServerTest, AnEmptyHostListensOnBothFamilies) {
  Start({}, ":0");
  EXPECT_TRUE(Ask("GET /v4 HTTP/1.1\r\nConnection: close\r\n\r\n").ends_with("GET /v4 0 0"));
  RawClient v6(server_->Port(), AF_INET6);
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Send("GET /v6 HTTP/1.1\r\nConnection: close\r\n\r\n"));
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

}  // namespace
}  // namespace ostrel::httpserver

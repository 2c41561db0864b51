/*
 * Runs the controller's HTTP server on a real socket and checks what a client gets back: token
 * guarding, routing, JSON bodies, error answers, log lines, the body cap and the deadline for
 * request heads. The fixture's Serve hooks up the log callback, registers routes, binds, puts Run
 * on a second thread and polls /ping before a test goes on. Handlers echo what they were given, so
 * replies show what the server parsed. Log text reaches the test thread through a string guarded
 * by a mutex. Tokens come from a separate Python process, so verification is tested against an
 * independent implementation. The last two tests drive Server directly, without the fixture.
 */
#include "controller/server.h"

#include <httplib.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/raw_client.h"

namespace ostrel::controller {
namespace {

// The two secrets must differ: BearerGuard relies on a token signed for one group failing on the
// other.
constexpr const char* kSecret = "plain-sign-@-moon-cats";
constexpr const char* kRefreshSecret = "renew-token-@-delta-echo-xyz";

// Tokens minted by PyJWT, one python run for the whole list. Each spec is
// [alg, secret, claims]; claims may use "$now" offsets as {"exp": ["now", 60]}.
std::vector<std::string> PyJwt(const nlohmann::json& specs) {
  // A list value such as ["now", -120] becomes the current time minus 120 seconds; other values
  // pass through unchanged. PyJWT wants no key for alg "none", hence the None. The output keeps
  // the order of the specs, so callers pick tokens by index.
  static const char* kScript =
      "import json, sys, time, jwt\n"
      "now = int(time.time())\n"
      "out = []\n"
      "for alg, secret, claims in json.loads(sys.argv[1]):\n"
      "    claims = {k: now + v[1] if isinstance(v, list) else v for k, v in claims.items()}\n"
      "    out.append(jwt.encode(claims, None if alg == 'none' else secret, algorithm=alg))\n"
      "print(json.dumps(out))\n";
  // With -c, the first argument after the script is sys.argv[1], which is where the script reads
  // the specs.
  auto r = ostrel::testing::RunCommand({"/usr/bin/python3", "-c", kScript, specs.dump()});
  // ASSERT_EQ would not compile here because the function returns a value. After a failed run the
  // parse below throws on empty output, which also fails the test.
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out).get<std::vector<std::string>>();
}

nlohmann::json Now(int offset) { return nlohmann::json::array({"now", offset}); }

// A server on a free loopback port, serving on a thread of its own, whose
// log output the test reads.
class ServerFixture : public ::testing::Test {
 protected:
  void Serve(ServerOptions options = {}) {
    // The callback is called while the server works on its own thread and the test reads on
    // another, so both sides take mu_. It replaces any output the caller had set in options.
    options.output = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      output_ += line;
    };
    server_ = std::make_unique<Server>(std::move(options));
    // Routes are in place before Start, so no request can arrive ahead of its handler.
    Routes(*server_);
    // Port 0 lets the system choose a free port; Port() gives the actual one once Start has bound
    // it.
    auto started = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(started) << started.error().Message();
    runner_ = std::thread([this] { ended_ = server_->Run(); });
    // The probe loop below sleeps at most 500 times 5 ms, about 2.5 s in all. With request_log on,
    // its pings are logged too, which is why the log tests take a snapshot of Output() first.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // The listener is bound already; wait until the serving loop runs.
    for (int i = 0; i < 500 && !client_->Get("/ping"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stop makes Run return, and only then can the join finish. The two checks cover a Serve that
  // ended early at a failed Start, where the server exists but the thread does not.
  void TearDown() override {
    if (server_) server_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  virtual void Routes(Server& s) {
    s.Get("/ping", [](Context& c) { return c.JSON(200, {{"pong", true}}); });
    s.Get("/items/new", [](Context& c) { return c.JSON(200, {{"route", "new"}}); });
    s.Put("/reset/:token", [](Context& c) { return c.JSON(200, {{"token", c.Param("token")}}); });
    s.Get("/items/:id", [](Context& c) {
      // The "-" fallback makes a missing q visible in the reply.
      return c.JSON(200, {{"route", "param"}, {"id", c.Param("id")}, {"q", c.QueryParam("q").value_or("-")}});
    });
    s.Put("/items/:id/name/:name", [](Context& c) {
      auto body = c.BindJSON();
      // Both returns of the lambda must have the same type for it to be deduced, so the error is
      // wrapped in HandlerResult explicitly.
      if (!body) return HandlerResult(std::unexpected(body.error()));
      return c.JSON(201, {{"id", c.Param("id")}, {"name", c.Param("name")}, {"body", *body}});
    });
    // The return type is spelled out because a body that only throws would be deduced as void.
    s.Get("/boom", [](Context&) -> HandlerResult { throw std::runtime_error("handler exploded"); });
    s.Get("/refused", [](Context&) { return HandlerResult(std::unexpected(HTTPError{423, "locked out"})); });
    auto& api = s.NewGroup("/kavo/api/v1", kSecret);
    api.Delete("/login", [](Context& c) {
      return c.JSON(200, {{"userId", c.ClaimText("userId").value_or("<none>")}, {"claims", c.Claims()}});
    });
    auto& refresh = s.NewGroup("/kavo/refresh/v1", kRefreshSecret);
    refresh.Get("/refresh", [](Context& c) { return c.JSON(200, {{"userId", c.ClaimText("userId").value_or("")}}); });
    auto& open = s.NewGroup("/open");
    open.Get("/door", [](Context& c) { return c.JSON(200, {{"claims", c.Claims()}}); });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Parsing with exceptions off turns a body that is not JSON into a discarded value. The result
  // must hold a response, since r is dereferenced unchecked.
  static nlohmann::json Body(const httplib::Result& r) { return nlohmann::json::parse(r->body, nullptr, false); }

  // Members are destroyed in reverse order, so output_ and mu_ go before server_, whose callback
  // uses both. TearDown therefore has to end the serving first.
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
  std::thread runner_;
  Status ended_;
  std::mutex mu_;
  std::string output_;
};

TEST_F(ServerFixture, BearerGuard) {
  Serve();
  // Tokens 1 to 5 each break one thing that token 0 has right: algorithm, signature, expiry,
  // secret or start time. Offsets of minutes and hours keep the verdicts independent of the
  // seconds between minting and sending.
  auto tokens = PyJwt(nlohmann::json::array({
      {"HS256", kSecret, {{"userId", "u-7"}, {"keyId", "k-1"}, {"exp", Now(3600)}}},  // 0 good
      {"HS512", kSecret, {{"userId", "u-7"}, {"exp", Now(3600)}}},                    // 1
      {"none", "", {{"userId", "u-7"}, {"exp", Now(3600)}}},                          // 2
      {"HS256", kSecret, {{"userId", "u-7"}, {"exp", Now(-120)}}},                    // 3 expired
      {"HS256", "not-the-secret", {{"userId", "u-7"}, {"exp", Now(3600)}}},           // 4
      {"HS256", kSecret, {{"userId", "u-7"}, {"nbf", Now(3600)}}},                    // 5
      {"HS256", kRefreshSecret, {{"userId", "u-8"}}},                                 // 6 refresh token
  }));
  struct Case {
    std::string what;
    // With nullopt no Authorization header is sent at all, which is a different case from a header
    // with an empty token.
    std::optional<std::string> authorization;
    int status;
    std::string message;  // framework answer; empty for success
  };
  // The rows draw the line between the two refusals: 400 when no bearer token can be taken from
  // the header, 401 when there is one but it does not verify. "a.b.c" has the three parts of a JWT
  // and so lands on the 401 side.
  const Case cases[] = {
      {"HS256 with the group's secret", "Bearer " + tokens[0], 200, ""},
      {"scheme in lower case", "bearer " + tokens[0], 200, ""},
      {"no header", std::nullopt, 400, "missing or malformed jwt"},
      {"basic scheme", "Basic dXNlcjpwYXNz", 400, "missing or malformed jwt"},
      {"scheme without token", "Bearer ", 400, "missing or malformed jwt"},
      {"token without scheme", tokens[0], 400, "missing or malformed jwt"},
      {"HS512", "Bearer " + tokens[1], 401, "invalid or expired jwt"},
      {"alg none", "Bearer " + tokens[2], 401, "invalid or expired jwt"},
      {"expired", "Bearer " + tokens[3], 401, "invalid or expired jwt"},
      {"wrong secret", "Bearer " + tokens[4], 401, "invalid or expired jwt"},
      {"nbf in the future", "Bearer " + tokens[5], 401, "invalid or expired jwt"},
      {"refresh token on the api group", "Bearer " + tokens[6], 401, "invalid or expired jwt"},
      {"garbage", "Bearer a.b.c", 401, "invalid or expired jwt"},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    auto r = client_->Delete("/kavo/api/v1/login", headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.message.empty()) {
      EXPECT_EQ(Body(r)["userId"], "u-7") << c.what;
      EXPECT_EQ(Body(r)["claims"]["keyId"], "k-1") << c.what;
    } else {
      // Comparing the whole body also rules out extra fields that would tell why a token was
      // refused.
      EXPECT_EQ(Body(r), nlohmann::json({{"message", c.message}})) << c.what;
    }
  }
  // Each group checks its own secret.
  auto r = client_->Get("/kavo/refresh/v1/refresh", {{"Authorization", "Bearer " + tokens[6]}});
  // Token 6 has no exp claim, so this also shows that a token without an expiry is accepted.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Body(r)["userId"], "u-8");
  r = client_->Get("/kavo/refresh/v1/refresh", {{"Authorization", "Bearer " + tokens[0]}});
  EXPECT_EQ(r->status, 401);
  // Under a guarded prefix the guard runs before routing.
  r = client_->Get("/kavo/api/v1/nothing-here");
  // An unknown path without a token gets 400, not 404; the 404 appears only once the token is
  // good.
  EXPECT_EQ(r->status, 400);
  r = client_->Get("/kavo/api/v1/nothing-here", {{"Authorization", "Bearer " + tokens[0]}});
  EXPECT_EQ(r->status, 404);
  r = client_->Get("/kavo/api/v1/login", {{"Authorization", "Bearer " + tokens[0]}});
  EXPECT_EQ(r->status, 405);
  // A prefix is a whole path segment; an unguarded group has no claims.
  r = client_->Get("/kavo/api/v1x");
  // No token is sent here, so a guard that matched by plain string prefix would answer 400
  // instead.
  EXPECT_EQ(r->status, 404);
  r = client_->Get("/open/door");
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(Body(r)["claims"].is_null());
}

TEST_F(ServerFixture, Routing) {
  Serve();
  auto r = client_->Get("/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(Body(r), nlohmann::json({{"message", "Not Found"}}));
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  r = client_->Post("/ping", "", "application/json");
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(Body(r), nlohmann::json({{"message", "Method Not Allowed"}}));
  EXPECT_EQ(r->get_header_value("Allow"), "GET");
  // A trailing slash makes a different path; it is neither stripped nor redirected.
  EXPECT_EQ(client_->Get("/ping/")->status, 404);

  // A literal segment wins over a parameter; parameters are raw segments.
  EXPECT_EQ(Body(client_->Get("/items/new"))["route"], "new");
  r = client_->Get("/items/a%2Fb?q=x%20y");
  // The path keeps %2F undecoded, so an encoded slash cannot split a segment, while the query
  // value is decoded from x%20y to "x y".
  EXPECT_EQ(Body(r), nlohmann::json({{"route", "param"}, {"id", "a%2Fb"}, {"q", "x y"}}));

  // JSON bodies.
  r = client_->Put("/items/7/name/box", R"({"serial": 12})", "application/json");
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(Body(r), nlohmann::json({{"id", "7"}, {"name", "box"}, {"body", {{"serial", 12}}}}));
  r = client_->Put("/items/7/name/box", "", "application/json");
  // An empty body binds as an empty object instead of failing as a syntax error.
  EXPECT_EQ(Body(r)["body"], nlohmann::json::object());
  r = client_->Put("/items/7/name/box", R"({"serial": })", "application/json");
  EXPECT_EQ(r->status, 400);
  // The offset counts bytes up to and including the offending one: in {"serial": } the closing
  // brace is the 12th.
  EXPECT_TRUE(Body(r)["message"].get<std::string>().starts_with("Syntax error: offset=12, error=")) << r->body;
  // The body is not JSON either, yet the answer is 415 rather than 400, so the content type is
  // judged before parsing.
  r = client_->Put("/items/7/name/box", "serial=12", "text/plain");
  EXPECT_EQ(r->status, 415);
  EXPECT_EQ(Body(r), nlohmann::json({{"message", "Unsupported Media Type"}}));

  // A handler's own error answer.
  r = client_->Get("/refused");
  EXPECT_EQ(r->status, 423);
  EXPECT_EQ(Body(r), nlohmann::json({{"message", "locked out"}}));

  // A long path is still routed, not a crash.
  EXPECT_EQ(client_->Get("/" + std::string(7000, 'a'))->status, 404);
}

TEST_F(ServerFixture, RecoversFromAThrowingHandler) {
  Serve();
  auto r = client_->Get("/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Body(r), nlohmann::json({{"message", "Internal Server Error"}}));
  // The log is read right after the reply, so the server has to write the line before it answers.
  auto out = Output();
  ASSERT_TRUE(out.starts_with("[PANIC RECOVER] handler exploded ")) << out;
  // The first newline must also be the last character, so whatever follows the message is
  // flattened onto one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  EXPECT_LE(out.size(), std::string("[PANIC RECOVER] handler exploded ").size() + 4096 + 1);
  // The server goes on.
  r = client_->Get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerFixture, RequestLogInPrettyFormat) {
  ServerOptions options;
  options.request_log = true;
  Serve(std::move(options));
  const auto before = Output();  // the readiness probe
  client_->Get("/items/3?q=1");
  client_->Get("/nope", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  auto out = Output().substr(before.size());
  // Group 1 is the time zone, so the address is m[2], the method m[3], the URI m[4], the status
  // m[5] and the error m[6].
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) remote_ip:\[([^\]]*)\], method:\[(\w+)\], uri:\[([^\]]*)\], status:\[(\d+)\], error:\[([^\]]*)\]\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, line)) << out;
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(m[2], "127.0.0.1");
  EXPECT_EQ(m[3], "GET");
  EXPECT_EQ(m[4], "/items/3?q=1");
  EXPECT_EQ(m[5], "200");
  EXPECT_EQ(m[6], "");
  // The remainder is copied into a named string because m keeps iterators into the text it
  // matched, and rest has to outlive the checks below. A full match proves that exactly one more
  // line was written.
  auto rest = m.suffix().str();
  ASSERT_TRUE(std::regex_match(rest, m, line)) << rest;
  // The first entry of X-Forwarded-For is logged in place of the peer address.
  EXPECT_EQ(m[2], "203.0.113.9");
  EXPECT_EQ(m[5], "404");
  EXPECT_EQ(m[6], "code=404, message=Not Found");
}

TEST_F(ServerFixture, RequestLogNeverShowsTokenParameters) {
  ServerOptions options;
  options.request_log = true;
  Serve(std::move(options));
  const auto before = Output();
  auto r = client_->Put("/reset/s3cr3t-reset?x=s3cr3t-reset", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(Body(r)["token"], "s3cr3t-reset");
  auto out = Output().substr(before.size());
  // The value of :token is logged as "-", whereas the :id in /items/3 above is logged as it came.
  // The handler still receives the real value.
  EXPECT_NE(out.find("uri:[/reset/-?x="), std::string::npos) << out;
  EXPECT_EQ(out.find("/reset/s3cr3t-reset"), std::string::npos) << out;
}

TEST_F(ServerFixture, NoRequestLogOtherwise) {
  Serve();
  client_->Get("/ping");
  client_->Get("/nope");
  // Even the 404 leaves no trace, and neither do the readiness probes.
  EXPECT_EQ(Output(), "");
}

TEST_F(ServerFixture, BodySizeCap) {
  ServerOptions options;
  options.body_limit = 1024;
  Serve(std::move(options));
  // This is valid JSON of 2002 bytes against a cap of 1024, so only its size can cause the
  // refusal.
  auto r = client_->Put("/items/7/name/box", "[" + std::string(2000, ' ') + "]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(Body(r), nlohmann::json({{"message", "Request Entity Too Large"}}));
  r = client_->Put("/items/7/name/box", "[1]", "application/json");
  EXPECT_EQ(r->status, 201);
}

// Clients that send their heads a byte at a time hold only their own
// connection: a ping is answered meanwhile, and each slow one gets 408 once
// its head deadline passes.
TEST_F(ServerFixture, SlowClientsDoNotHoldUpOthers) {
  // At one byte every 200 ms, a client has sent about 20 bytes when the 4 s are up. Steady traffic
  // must not extend the deadline, which covers the whole head.
  Serve(ServerOptions{.head_deadline = std::chrono::seconds(4)});
  std::vector<std::unique_ptr<ostrel::testing::RawClient>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<ostrel::testing::RawClient>(server_->Port()));
    // "G" followed by endless "E" never contains a line break, so the request line stays
    // incomplete.
    ASSERT_TRUE(slow.back()->Send("G"));
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done) {
      // The result is ignored because a send may fail once the server has refused that client.
      for (auto& c : slow) (void)c->Send("E");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  httplib::Client quick("127.0.0.1", server_->Port());
  // A second is plenty on an idle machine; the bound is loose for loaded ones.
  quick.set_read_timeout(std::chrono::seconds(10));
  for (int i = 0; i < 5; ++i) {
    auto r = quick.Get("/ping");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  // The dribbling goes on during this read, so the 408 has to arrive while bytes are still coming
  // in. The first client connected earliest and is due first.
  std::string refused = slow.front()->ReadAll();
  done = true;
  dribble.join();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with(R"({"message":"Request Timeout"})" "\n")) << refused;
}

TEST(ServerStart, ReportsBindFailuresAsErrors) {
  Server first;
  // Start alone binds the port; first never runs, yet it keeps second from taking it.
  ASSERT_TRUE(first.Start("127.0.0.1:0"));
  Server second;
  auto taken = second.Start("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: Address already in use");
  // In turn: no colon, a port that is not a number, one above 65535, an empty one and a negative
  // one.
  for (const char* bad : {"7075", "127.0.0.1:http", "127.0.0.1:70000", ":", "127.0.0.1:-1"}) {
    Server s;
    EXPECT_FALSE(s.Start(bad)) << bad;
  }
}

TEST(ServerStart, EmptyHostListensOnAllInterfaces) {
  int port = ostrel::testing::FreePort();
  Server s;
  s.Get("/ping", [](Context& c) { return c.JSON(200, {{"pong", true}}); });
  auto started = s.Start(":" + std::to_string(port));
  ASSERT_TRUE(started) << started.error().Message();
  Status ended;
  std::thread runner([&] { ended = s.Run(); });
  httplib::Client client("127.0.0.1", port);
  auto r = client.Get("/ping");
  for (int i = 0; i < 500 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r = client.Get("/ping");
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Both families: IPv6 loopback reaches the same listener where the host has it.
  ostrel::testing::RawClient v6(port, AF_INET6);
  if (v6.Connected()) {
    // Connection: close asks the server to hang up after the answer, which gives ReadAll an end to
    // read to.
    ASSERT_TRUE(v6.Send("GET /ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(v6.ReadAll().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  s.Stop();
  // ended is written on the runner thread, so it may be read only after the join.
  runner.join();
  // Run reports an error even after an orderly Stop, and this message is how a caller can tell
  // that case apart.
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "http: Server closed");
}

}  // namespace
}  // namespace ostrel::controller

#include "wexo/pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "common/logging.h"
#include "support/fake_vorn.h"
#include "support/pki.h"
#include "support/process.h"

namespace ostrel::wexo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using namespace std::chrono_literals;

// Collects log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::SetSink(nullptr); }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A basic provider that counts what the workers asked of it.
class CountingProvider : public ILoginProvider {
 public:
  bool Authenticated() override { return inner_.Authenticated(); }
  bool Login(const std::string& u, const std::string& p) override {
    ++logins;
    return inner_.Login(u, p);
  }
  void Unauthorized(std::uint64_t g) override {
    ++unauthorized;
    inner_.Unauthorized(g);
  }
  std::uint64_t UpdateRequest(RequestHeaders& h) override { return inner_.UpdateRequest(h); }
  std::atomic<int> logins{0};
  std::atomic<int> unauthorized{0};

 private:
  BasicAuthentication inner_;
};

std::shared_ptr<HttpServicePool> Pool(const std::string& url, std::shared_ptr<ILoginProvider> provider = nullptr,
                                      std::int64_t max = 2, std::chrono::nanoseconds timeout = 5s) {
  return CreateHttpServicePool(url, "svc", "secret-pass", max, timeout, std::move(provider));
}

TEST(HttpServicePool, RepliesByStatus) {
  FakeVorn fake;
  struct Case {
    int status;
    bool service_error;
  };
  for (Case c : {Case{200, false}, Case{204, false}, Case{210, false}, Case{211, true}, Case{404, false},
                 Case{500, true}, Case{302, true}}) {
    SCOPED_TRACE(c.status);
    fake.Reset();
    fake.On("GET", "/vornservice/x",
            FakeReply{.status = c.status, .body = "body-" + std::to_string(c.status), .headers = {{"Location", "/elsewhere"}},
                      .delay = {}, .content_type = "application/json"});
    auto reply = Pool(fake.URL())->Get("/vornservice/x");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Code(), c.status);
    auto* err = dynamic_cast<const ServiceError*>(reply.get());
    EXPECT_EQ(err != nullptr, c.service_error);
    if (c.status != 204) {
      EXPECT_EQ(reply->Body(), "body-" + std::to_string(c.status));
      EXPECT_EQ(reply->Header().at("Content-Type").front(), "application/json");
    }
    if (err != nullptr) {
      EXPECT_EQ(Error::Of(std::dynamic_pointer_cast<const ServiceError>(reply)).Message(),
                "Exception (" + std::to_string(c.status) + ") Body: body-" + std::to_string(c.status));
    }
    // Redirects are not followed: the fake saw exactly one request.
    EXPECT_EQ(fake.Count(), 1);
  }
}

TEST(HttpServicePool, UnreachableAndSlowPlatformGive514) {
  int closed_port = ostrel::testing::FreePort();
  auto refused = Pool("http://127.0.0.1:" + std::to_string(closed_port))->Get("/vornservice/x");
  EXPECT_EQ(refused->Code(), 514);
  EXPECT_EQ(refused->Body(), "");
  EXPECT_TRUE(refused->Header().empty());
  EXPECT_EQ(std::dynamic_pointer_cast<const ServiceError>(refused)->Message(), "Exception (514) Body: ");

  FakeVorn fake;
  fake.On("GET", "/slow", FakeReply{.status = 200, .body = "late", .headers = {}, .delay = 3s, .content_type = "text/plain"});
  // The late answer would be a 200: the 514 shows the time-out, not the wait.
  auto slow = Pool(fake.URL(), nullptr, 1, 200ms)->Get("/slow");
  EXPECT_EQ(slow->Code(), 514);
}

TEST(HttpServicePool, VerifiesTlsAndRefusesAnUntrustedServer) {
  ostrel::testing::TempDir dir;
  ostrel::testing::TestPki pki(dir.path());
  auto server_cert = pki.Issue("server", "127.0.0.1");
  httplib::SSLServer server(server_cert.cert.c_str(), server_cert.key.c_str());
  std::atomic<int> served{0};
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  auto reply = Pool("https://127.0.0.1:" + std::to_string(port), nullptr, 1)->Get("/x");
  EXPECT_EQ(reply->Code(), 514);
  EXPECT_EQ(served, 0);

  // The operator's private root, named by SSL_CERT_FILE or SSL_CERT_DIR.
  ostrel::testing::TempDir hashed;
  std::filesystem::copy_file(pki.ca().cert, hashed / "private-root.pem");
  ASSERT_EQ(ostrel::testing::Shell("openssl rehash '" + hashed.path().string() + "'").status, 0);
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"SSL_CERT_FILE", pki.ca().cert.string()},
                                    {"SSL_CERT_DIR", hashed.path().string()}}) {
    ostrel::testing::ScopedEnv trust(name, value);
    reply = Pool("https://127.0.0.1:" + std::to_string(port), nullptr, 1)->Get("/x");
    EXPECT_EQ(reply->Code(), 200) << name;
  }
  EXPECT_EQ(served, 2);
  server.stop();
  t.join();
}

TEST(HttpServicePool, OversizedReplyBodyIsAnErrorReply) {
  FakeVorn fake;
  fake.On("GET", "/big", FakeReply{.status = 200, .body = std::string(kMaxReplyBody + 1, 'x'), .headers = {},
                                   .delay = {}, .content_type = "text/plain"});
  fake.On("GET", "/small", FakeReply{.status = 200, .body = "ok", .headers = {}, .delay = {}, .content_type = "text/plain"});
  // The time-out is not what this test is about: a sanitizer build on a
  // busy machine moves the large body slowly.
  auto pool = Pool(fake.URL(), nullptr, 1, 60s);
  EXPECT_EQ(pool->Get("/big")->Code(), 514);
  EXPECT_EQ(pool->Get("/small")->Body(), "ok");  // the worker goes on
}

TEST(HttpServicePool, RequestsThatCannotBeBuiltGive513) {
  FakeVorn fake;
  struct Case {
    std::string base, path;
    std::optional<Headers> headers;
  };
  for (const Case& c : {
           Case{fake.URL(), "vornservice/key", {}},                    // no leading slash
           Case{fake.URL(), "/a b", {}},                               // not a URL
           Case{"not a url", "/vornservice/key", {}},                  // bad base
           Case{"ftp://127.0.0.1", "/vornservice/key", {}},            // not http(s)
           Case{fake.URL(), "/x", Headers{{"X-Id", "1\r\nCookie: stolen"}}},  // header injection
           Case{fake.URL(), "/x", Headers{{"Bad Name", "v"}}},
       }) {
    SCOPED_TRACE(c.base + c.path);
    auto reply = Pool(c.base, nullptr, 1)->Get(c.path, c.headers);
    EXPECT_EQ(reply->Code(), 513);
    EXPECT_EQ(reply->Body(), "");
  }
  EXPECT_EQ(fake.Count(), 0);
}

TEST(HttpServicePool, WorkerCountBelowOneGivesOneWorker) {
  for (std::int64_t max : {0, -3}) {
    auto pool = Pool("http://127.0.0.1:1", nullptr, max);
    EXPECT_EQ(pool->WorkerCount(), 1u);
    EXPECT_EQ(pool->QueueCapacity(), 4u);
    EXPECT_EQ(pool->Settings().Max, max);
  }
  EXPECT_EQ(Pool("http://127.0.0.1:1", nullptr, 3)->QueueCapacity(), 12u);
}

TEST(HttpServicePool, SendsMethodsBodiesAndHeaders) {
  FakeVorn fake;
  fake.SetDefault(FakeReply{.status = 200, .body = "{}", .headers = {}, .delay = {}, .content_type = "application/json"});
  // A base URL ending in "/" keeps the doubled slash.
  auto pool = Pool(fake.URL() + "/", nullptr, 2, 2s);
  EXPECT_EQ(pool->Get("/vornservice/key/")->Code(), 200);
  EXPECT_EQ(pool->Delete("/d")->Code(), 200);
  EXPECT_EQ(pool->Post("/p", std::string(R"({"a":1})"), Headers{{"x-custom-id", "7"}})->Code(), 200);
  EXPECT_EQ(pool->Put("/u", std::nullopt)->Code(), 200);
  EXPECT_EQ(pool->Patch("/f", std::string("a=b"), Headers{{"content-type", "text/plain"}})->Code(), 200);
  EXPECT_EQ(pool->Post("/empty", std::string())->Code(), 200);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "//vornservice/key/");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, R"({"a":1})");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[2].Header("X-Custom-Id"), "7");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].body, "");
  EXPECT_EQ(reqs[3].Header("Content-Length"), "0");  // absent data: still a stated length
  EXPECT_EQ(reqs[4].method, "PATCH");
  EXPECT_EQ(reqs[4].HeaderValues("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(reqs[4].body, "a=b");
  EXPECT_EQ(reqs[5].Header("Content-Length"), "0");  // empty data: an empty body
  for (const auto& r : reqs) EXPECT_FALSE(r.Header("Authorization").has_value());
}

TEST(HttpServicePool, RetriesAfter401WithAFreshLogin) {
  FakeVorn fake;
  auto r401 = [](std::string body) {
    return FakeReply{.status = 401, .body = std::move(body), .headers = {}, .delay = {}, .content_type = "text/plain"};
  };
  fake.On("GET", "/twice", {r401("a"), r401("b"), FakeReply{.status = 200, .body = "ok", .headers = {}, .delay = {}, .content_type = "text/plain"}});
  fake.On("GET", "/always", r401("denied"));

  auto provider = std::make_shared<CountingProvider>();
  auto pool = Pool(fake.URL(), provider, 1);
  auto ok = pool->Get("/twice");
  EXPECT_EQ(ok->Code(), 200);
  EXPECT_EQ(ok->Body(), "ok");
  EXPECT_EQ(provider->unauthorized, 2);
  EXPECT_EQ(provider->logins, 3);
  for (const auto& r : fake.Requests("GET", "/twice")) {
    EXPECT_EQ(r.Header("Authorization"), "Basic c3ZjOnNlY3JldC1wYXNz");  // svc:secret-pass
  }

  auto denied = pool->Get("/always");
  EXPECT_EQ(denied->Code(), 401);
  EXPECT_NE(dynamic_cast<const WebResponse*>(denied.get()), nullptr);
  EXPECT_EQ(denied->Body(), "denied");
  EXPECT_EQ(fake.Count("GET", "/always"), 3);

  // Without a provider the first 401 is handed over at once.
  auto plain = Pool(fake.URL())->Get("/always");
  EXPECT_EQ(plain->Code(), 401);
  EXPECT_EQ(fake.Count("GET", "/always"), 4);
}

TEST(HttpServicePool, ConcurrentCallersShareOneFormLogin) {
  FakeVorn fake;
  fake.On("POST", "/vornservice/login",
          FakeReply{.status = 200, .body = "{}", .headers = {{"Set-Cookie", "JSESSIONID=abc; Path=/"}},
                    .delay = 100ms, .content_type = "application/json"});
  fake.SetDefault(FakeReply{.status = 200, .body = "{}", .headers = {}, .delay = {}, .content_type = "application/json"});
  auto pool = Pool(fake.URL(), NewVornFormAuthentication(fake.URL()), 8);

  std::vector<std::future<int>> callers;
  for (int i = 0; i < 20; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      return pool->Get("/vornservice/key/" + std::to_string(i))->Code();
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), 200);
  EXPECT_EQ(fake.Count("POST", "/vornservice/login"), 1);
  auto reqs = fake.Requests();
  int with_cookie = 0;
  for (const auto& r : reqs) {
    if (r.path != "/vornservice/login" && r.Header("Cookie") == "JSESSIONID=abc; Path=/") ++with_cookie;
  }
  EXPECT_EQ(with_cookie, 20);
}

TEST(HttpServicePool, WorkerFailureStillGivesOneReply) {
  struct Thrower : ILoginProvider {
    bool Authenticated() override { return true; }
    bool Login(const std::string&, const std::string&) override { return true; }
    void Unauthorized(std::uint64_t) override {}
    std::uint64_t UpdateRequest(RequestHeaders&) override { throw std::runtime_error("boom"); }
  };
  FakeVorn fake;
  auto pool = Pool(fake.URL(), std::make_shared<Thrower>(), 1);
  EXPECT_EQ(pool->Get("/x")->Code(), 514);
  EXPECT_EQ(pool->Get("/x")->Code(), 514);  // the worker survived
}

// Callers wait for a worker no longer than the pool's time-out. The one
// worker is held in its login (which no time-out bounds): the requests
// behind it, queued or still waiting for queue room, are answered 514 at
// their time-out and never sent, while the request the worker took is
// still answered once the worker goes on.
TEST(HttpServicePool, CallersWaitForAWorkerAtMostTheTimeOut) {
  struct HeldLogin : ILoginProvider {
    bool Authenticated() override { return inner.Authenticated(); }
    bool Login(const std::string& u, const std::string& p) override {
      in_login.set_value();
      release.wait();
      return inner.Login(u, p);
    }
    void Unauthorized(std::uint64_t g) override { inner.Unauthorized(g); }
    std::uint64_t UpdateRequest(RequestHeaders& h) override { return inner.UpdateRequest(h); }
    BasicAuthentication inner;
    std::promise<void> in_login;
    std::shared_future<void> release;
  };
  FakeVorn fake;
  fake.SetDefault(FakeReply{.status = 200, .body = "{}", .headers = {}, .delay = {}, .content_type = "application/json"});
  auto provider = std::make_shared<HeldLogin>();
  std::promise<void> release;
  provider->release = release.get_future().share();
  auto taken = provider->in_login.get_future();
  LogCapture logs;
  auto pool = Pool(fake.URL(), provider, 1, 300ms);
  ASSERT_EQ(pool->QueueCapacity(), 4u);

  auto first = std::async(std::launch::async, [&] { return pool->Get("/taken")->Code(); });
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  // One more than the queue holds: the last waits for room, not a worker.
  std::vector<std::future<Reply>> behind;
  for (int i = 0; i < 5; ++i) {
    behind.push_back(std::async(std::launch::async, [&, i] { return pool->Put("/behind/" + std::to_string(i), "{}"); }));
  }
  for (auto& b : behind) {
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready) << "a caller still waits for the held worker";
    auto reply = b.get();
    EXPECT_EQ(reply->Code(), ServiceError::kNotSent);
    EXPECT_NE(dynamic_cast<const ServiceError*>(reply.get()), nullptr);
    EXPECT_EQ(reply->Body(), "");
  }
  EXPECT_THAT(logs.All(), HasSubstr("Could not 'do' request @ [put]. [no worker free within 300ms]"));
  release.set_value();
  EXPECT_EQ(first.get(), 200);
  // The freed worker finds nothing left to send.
  EXPECT_EQ(pool->Get("/after")->Code(), 200);
  EXPECT_EQ(fake.Count("PUT", "/behind/0") + fake.Count("PUT", "/behind/4"), 0);
  EXPECT_EQ(fake.Count(), 2);
}

TEST(HttpServicePool, LogsKeepQueriesBodiesAndCredentialsOut) {
  FakeVorn fake;
  fake.AcceptLogin("JSESSIONID=cookie-value");
  fake.On("GET", "/e", FakeReply{.status = 500, .body = "service-body", .headers = {}, .delay = {}, .content_type = "text/plain"});
  fake.On("GET", "/u", FakeReply{.status = 401, .body = "user-token-body", .headers = {}, .delay = {}, .content_type = "text/plain"});
  LogCapture logs;
  {
    auto service = Pool(fake.URL(), NewVornFormAuthentication(fake.URL()), 1);
    EXPECT_EQ(service->Get("/e?token=query-secret")->Code(), 500);
    // A path that itself carries a secret shows only its log form.
    EXPECT_EQ(service->Put(RequestPath("/e/path-secret", "/e/-"), std::nullopt)->Code(), 404);
    auto users = Pool(fake.URL(), nullptr, 1);
    EXPECT_EQ(users->Get("/u?password=query-secret")->Code(), 401);
    EXPECT_EQ(users->Get("/e")->Code(), 500);
  }
  std::string all = logs.All();
  EXPECT_THAT(all, HasSubstr("Response to [/e] NOT successful."));
  EXPECT_THAT(all, HasSubstr("Unauthorized response received. Invalidating loginProvider if present. [/u]"));
  // The service-account pool's body shows at debug level only.
  EXPECT_THAT(all, HasSubstr("Response body [service-body]"));
  EXPECT_THAT(all, HasSubstr("[/e/-]"));
  for (const char* secret : {"query-secret", "user-token-body", "cookie-value", "secret-pass", "path-secret"}) {
    EXPECT_THAT(all, Not(HasSubstr(secret)));
  }
  // One body line, at debug level: the user-login pool's 500 body is not logged.
  auto first = all.find("Response body [");
  EXPECT_EQ(all.find("Response body [", first + 1), std::string::npos);
  auto line_start = all.rfind('\n', first);
  EXPECT_THAT(all.substr(line_start + 1, first - line_start), HasSubstr(R"("level":"debug")"));
}

}  // namespace
}  // namespace ostrel::wexo

// Floods against the daemon binary, started with a small limit on open
// descriptors so that the bounds that follow from it are met within
// seconds: whatever one listener's peers hold, what the others need stays
// free. Each row floods one way and then checks what must still work.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_limit.h"
#include "support/daemon.h"
#include "support/fake_vorn.h"
#include "support/key_emulator.h"
#include "support/key_server.h"
#include "support/process.h"
#include "support/raw_client.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Settings = std::map<std::string, std::string>;

// The daemon's open-file limit, and the bound on key connections without a
// session key that follows from it (a quarter). A sanitizer makes each
// session thread of the daemon costlier: there the limit is smaller, so
// that the floods weigh less on the tests running beside them.
constexpr unsigned long kOpenFiles = kSanitized ? 512 : 1024;
constexpr int kUnprovenBound = kOpenFiles / 4;
// Connections each HTTP listener takes (an eighth).
constexpr int kHttpConnections = kOpenFiles / 8;

// What a flood runs against: the daemon, and the two platforms it may be
// pointed at.
struct Rig {
  FakeVorn platform;       // answers every request 404 and records it
  SilentListener silent;   // takes connections and never answers
  std::unique_ptr<Daemon> daemon;
};

struct Flood {
  const char* name;
  // .env settings over the test daemon's defaults.
  std::function<Settings(const Rig&)> settings;
  // Floods the daemon, then checks what must still hold.
  std::function<void(Rig&)> run;
};

// A key proving itself with a certificate of the daemon's CA, through to
// its FINAL.
void KeyHandshake(Daemon& d) {
  auto cert = d.pki().Issue("key-a", "0x0000ABCD");
  const KeyExchangeRequest proof{.cert_pem = ReadFile(cert.cert), .key_pem = ReadFile(cert.key)};
  KeyEmulator key;
  ASSERT_TRUE(OpenKeySession(key, d.key_port(), proof));
  auto check = key.CertificateCheck(proof.cert_pem, proof.key_pem);
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_TRUE(check->success());
  ASSERT_TRUE(key.Final());
  EXPECT_TRUE(key.WaitClosed(10s));
}

// More idle key connections than the daemon has descriptors: the oldest
// are reset, a warning counts them, and a key's handshake still completes.
void IdleKeyConnections(Rig& rig) {
  Daemon& d = *rig.daemon;
  std::vector<std::unique_ptr<KeyEmulator>> idle;
  for (unsigned long i = 0; i < kOpenFiles + kUnprovenBound; ++i) {
    idle.push_back(std::make_unique<KeyEmulator>());
    ASSERT_TRUE(idle.back()->Connect(d.key_port(), false)) << "connection " << i;
  }
  EXPECT_TRUE(idle.front()->WaitEnded(10s)) << "the oldest idle connection is still open";
  KeyHandshake(d);
  EXPECT_TRUE(d.process().WaitForOutput("key connections that had not shown a session key", 10s, true))
      << d.process().Stderr().substr(0, 4000);
}

// Bare FINALs in production mode: no hello, no proof, and no call to the
// platform on their behalf.
void BareFinals(Rig& rig) {
  Daemon& d = *rig.daemon;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        KeyEmulator peer;
        ASSERT_TRUE(peer.Connect(d.key_port(), false));
        ASSERT_TRUE(peer.Final());
        // The session's end, and whatever it calls, comes before its close.
        ASSERT_TRUE(peer.WaitClosed(10s));
      }
    });
  }
  for (auto& t : senders) t.join();
  for (const auto& r : rig.platform.Requests()) {
    ADD_FAILURE() << "the platform was called: " << r.method << " " << r.target;
  }
}

// A ping on a new connection, answered 200.
void PingAnswers(int port) {
  RawClient c(port);
  ASSERT_TRUE(c.Send("GET /kavo/v1/ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string answer = c.ReadAll(10s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
}

// More connections than each HTTP listener takes, together more than the
// daemon has descriptors: unfinished heads, which the server would keep for
// their head deadline, and kept-alive ones after an answer, on the phone API
// and the store. The oldest make way, so a ping still answers, the store
// answers, and a key's handshake completes: what the HTTP clients hold
// leaves the key listener its share.
void IdlePhoneConnections(Rig& rig) {
  Daemon& d = *rig.daemon;
  ASSERT_TRUE(WaitForPort(d.rest_port(), 10s));
  ASSERT_TRUE(WaitForPort(d.store_port(), 10s));
  std::vector<std::unique_ptr<RawClient>> held;
  for (int port : {d.rest_port(), d.store_port()}) {
    for (int i = 0; i < 6 * kHttpConnections; ++i) {
      held.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(held.back()->Connected()) << "connection " << i;
      // Answers are left unread: waiting for them here would give a daemon
      // without the bound the time to end the unfinished heads.
      (void)held.back()->Send(i % 4 == 0 ? "GET /kavo/v1/ping HTTP/1.1\r\nHost: h\r\n\r\n"
                                         : "GET /kavo/v1/ping HTTP/1.1\r\nHost: h\r\nX-Slow: ");
    }
  }
  PingAnswers(d.rest_port());
  RawClient store(d.store_port());
  ASSERT_TRUE(store.Send("GET /keys HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string keys = store.ReadAll(10s);
  EXPECT_TRUE(keys.starts_with("HTTP/1.1 200 ")) << keys.substr(0, 200);
  KeyHandshake(d);
}

// Logins against a platform that never answers: each caller waits at most
// the pool's time-out for a worker, so all are answered, as failed logins,
// within a few time-outs rather than one time-out per worker each.
void LoginsOnASilentPlatform(Rig& rig) {
  constexpr int kLogins = kHttpConnections - 8;  // below every connection and thread bound of the phone API
  Daemon& d = *rig.daemon;
  ASSERT_TRUE(WaitForPort(d.rest_port(), 10s));
  const std::string body = R"({"username":"alice","password":"pw","key":{"serial":1}})";
  const std::string login = fmt::format(
      "POST /kavo/v1/login HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kLogins; ++i) {
    clients.push_back(std::make_unique<RawClient>(d.rest_port()));
    ASSERT_TRUE(clients.back()->Send(login)) << "login " << i;
  }
  // Two workers at one time-out each would take kLogins / 2 time-outs.
  const auto until = Clock::now() + 20s;
  for (int i = 0; i < kLogins; ++i) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::string answer = clients[i]->ReadAll(std::max(wait, 1ms));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << "login " << i << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("UNAUTHORIZED_ACCESS"), std::string::npos) << "login " << i;
  }
}

TEST(DaemonFloods, WhatOnePeerHoldsOthersStillGet) {
  if (common::RaiseOpenFileLimit().limit < 4 * kOpenFiles) GTEST_SKIP() << "descriptor limit too low";
  const Flood floods[] = {
      {"idle key connections past the bound", [](const Rig&) { return Settings{}; }, IdleKeyConnections},
      {"bare FINALs in production mode",
       [](const Rig& rig) {
         return Settings{{"APP_MODE", "production"}, {"VORNSERVICE_URL", rig.platform.URL()}};
       },
       BareFinals},
      {"idle phone and store connections past the bound", [](const Rig&) { return Settings{}; },
       IdlePhoneConnections},
      {"logins on a silent platform",
       [](const Rig& rig) {
         return Settings{{"VORN_LOGIN_URL", fmt::format("http://127.0.0.1:{}", rig.silent.port())},
                         {"VORN_LOGIN_TIMEOUT", "1s"}};
       },
       LoginsOnASilentPlatform},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    Rig rig;
    rig.daemon = std::make_unique<Daemon>(Daemon::Options{.env_file = flood.settings(rig), .open_files = kOpenFiles});
    flood.run(rig);
    EXPECT_FALSE(rig.daemon->process().Wait(0ms).has_value()) << rig.daemon->process().Stderr().substr(0, 4000);
  }
}

}  // namespace
}  // namespace ostrel::testing

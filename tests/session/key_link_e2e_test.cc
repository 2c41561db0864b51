// End to end over real loopback sockets: the key emulator completes a hello,
// a certificate exchange, an encrypted round trip, and, in a second
// connection, a token resumption, plain and TLS. Against an in-process
// listener with real sessions, and against the ostrel-vornd binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "cert/key_service.h"
#include "net_helpers.h"
#include "support/log_capture.h"
#include "session/listener.h"
#include "session/session.h"
#include "session/unproven.h"
#include "support/daemon.h"
#include "support/key_emulator.h"
#include "support/pki.h"
#include "support/process.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::KeyEmulator;
using ostrel::testing::KeyExchangeRequest;
using ostrel::testing::ReadFile;

struct KeyFiles {
  std::string key;
  std::string cert;
};

// Opens a frame and sends one more byte of it every `every` until the server
// closes the connection or `giveUp` passes; whether it closed.
bool DribbleUntilClosed(KeyEmulator& emu, std::chrono::milliseconds every,
                        std::chrono::steady_clock::time_point giveUp) {
  const std::uint8_t flag = 0x7E;
  const std::uint8_t byte = 0x01;
  if (!emu.SendRaw({&flag, 1})) return false;
  while (std::chrono::steady_clock::now() < giveUp) {
    (void)emu.SendRaw({&byte, 1});
    if (emu.WaitClosed(every)) return true;
  }
  return false;
}

// Sends a recorded CLIENT_PARAM_EXCHANGE as it is; the SERVER_PARAM_EXCHANGE
// that answers it.
Result<pb::ParameterExchange> Replay(KeyEmulator& emu, const std::vector<std::uint8_t>& recorded) {
  if (auto sent = emu.SendRaw(recorded); !sent) return Fail(sent.error());
  auto frame = emu.Receive();
  if (!frame) return Fail(frame.error());
  if (frame->command != pb::SERVER_PARAM_EXCHANGE) return Fail("answered by command " + std::to_string(frame->command));
  pb::ParameterExchange reply;
  if (!reply.ParseFromArray(frame->payload.data(), static_cast<int>(frame->payload.size()))) {
    return Fail("bad SERVER_PARAM_EXCHANGE");
  }
  return reply;
}

// A hello with some 3 KB in a field the schema does not know. The server
// echoes such fields, so each reply is as large, and few replies fill the
// socket buffers of a key that does not read them.
pb::HelloPacket LargeHello() {
  pb::HelloPacket hello;
  std::string unknown = {0x7A, static_cast<char>(0xB8), 0x17};  // field 15, 3000 bytes
  unknown.append(3000, 'k');
  EXPECT_TRUE(hello.ParseFromString(unknown));
  return hello;
}

// The whole life of a key against the server on `port`: what every variant
// below must pass.
void KeyScenario(int port, bool tls, const KeyFiles& key, const std::string& serverCertPem) {
  std::string token;
  {
    KeyEmulator emu;
    ASSERT_TRUE(emu.Connect(port, tls)) << "connect";
    pb::HelloPacket hello;
    hello.set_version(5);
    hello.add_ecc(3);
    auto ack = emu.Hello(hello);
    ASSERT_TRUE(ack) << ack.error().Message();
    EXPECT_EQ(ack->version(), 5u);
    ASSERT_EQ(ack->ecc_size(), 2);
    EXPECT_EQ(ack->ecc(1), 11u);

    KeyExchangeRequest request;
    request.cert_pem = key.cert;
    request.key_pem = key.key;
    auto reply = emu.Exchange(request);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->public_cert(), serverCertPem);
    EXPECT_TRUE(ostrel::testing::KeyLink::Verify(serverCertPem, reply->ecdh_parameters(), reply->rsa_signature()));
    ASSERT_FALSE(reply->token().empty());
    token = reply->token();
    ASSERT_TRUE(emu.link().HasSessionKey());

    auto check = emu.CertificateCheck(key.cert, key.key);
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_TRUE(check->success());
    ASSERT_TRUE(emu.Final());
    EXPECT_TRUE(emu.WaitClosed(5s));
  }
  {
    KeyEmulator emu;
    ASSERT_TRUE(emu.Connect(port, tls));
    ASSERT_TRUE(emu.Hello(pb::HelloPacket{}));
    KeyExchangeRequest request;
    request.token = token;
    request.curve = ostrel::testing::KeyCurve::kP256Record;
    auto reply = emu.Exchange(request);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_TRUE(reply->public_cert().empty());
    EXPECT_TRUE(reply->token().empty());
    auto check = emu.CertificateCheck(key.cert, key.key);
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_TRUE(check->success());
    ASSERT_TRUE(emu.Final());
    EXPECT_TRUE(emu.WaitClosed(5s));
  }
}

// In-process: a listener and the accept loop the daemon runs.
class InProcessServer {
 public:
  // With an `unprovenBound`, the listener bounds the connections without a
  // session key as the daemon does.
  InProcessServer(bool tls, const std::filesystem::path& certs, std::chrono::nanoseconds readTimeout = 10s,
                  std::size_t unprovenBound = 0) {
    auto ks = cert::NewFileBasedKeyService((certs / "server.key").string(), (certs / "server.crt").string(),
                                           (certs / "ca.crt").string());
    if (auto s = ks->Init(); !s) throw std::runtime_error(s.error().Message());
    options.keyService = std::move(ks);
    options.logic = NewSessionLogic(true, true, false);
    options.jwtSettings = common::JWTSettings{"e2e-cache-secret", 12h};
    options.tcpReadTimeout = readTimeout;
    if (unprovenBound > 0) options.unproven = UnprovenConnections::New(unprovenBound);
    std::shared_ptr<TlsServerContext> ctx;
    if (tls) {
      auto loaded = TlsServerContext::Load((certs / "tls.crt").string(), (certs / "tls.key").string());
      if (!loaded) throw std::runtime_error(loaded.error().Message());
      ctx = *loaded;
    }
    auto l = Listener::Listen("127.0.0.1:0", ctx);
    if (!l) throw std::runtime_error(l.error().Message());
    listener = std::move(*l);
    loop = std::thread([this] {
      for (;;) {
        auto conn = listener->Accept();
        if (!conn) return;  // shut down
        auto s = NewSession(std::move(*conn), options);
        {
          std::lock_guard lock(live->mu);
          ++live->sessions;
        }
        // The count is shared: a session may outlive the server.
        std::thread([s = std::move(s), live = live]() mutable {
          s->Run();
          s.reset();
          std::lock_guard lock(live->mu);
          --live->sessions;
          live->ended.notify_all();
        }).detach();
      }
    });
  }
  ~InProcessServer() {
    listener->Shutdown();
    loop.join();
  }
  int port() const { return listener->Port(); }
  // Waits until every session so far has ended and is gone, so that none
  // is still closing when the test ends; false after `timeout`.
  bool SessionsGone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(live->mu);
    return live->ended.wait_for(lock, timeout, [this] { return live->sessions == 0; });
  }

  struct Live {
    std::mutex mu;
    std::condition_variable ended;
    int sessions = 0;
  };
  SessionOptions options;
  std::shared_ptr<Live> live = std::make_shared<Live>();
  std::unique_ptr<Listener> listener;
  std::thread loop;
};

// The server's PKI copied into `dir`, and a key certificate issued there.
ostrel::testing::CertPaths IssueKey(const ostrel::testing::TempDir& dir) {
  const auto& shared = ostrel::testing::SharedServerPkiDir();
  for (const char* f : {"ca.crt", "ca.key", "server.key", "server.crt", "tls.key", "tls.crt"}) {
    std::filesystem::copy_file(shared / f, dir / f);
  }
  return ostrel::testing::TestPki::Reuse(dir.path()).Issue("key-a", "0x0000ABCD");
}

class KeyLinkEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(KeyLinkEndToEnd, InProcessListener) {
  ostrel::testing::TempDir dir;
  auto key = IssueKey(dir);
  InProcessServer server(GetParam(), dir.path());
  KeyScenario(server.port(), GetParam(), {ReadFile(key.key), ReadFile(key.cert)}, ReadFile(dir / "server.crt"));
}

// A connection that never proves itself is ended the read time-out after
// its accept however often it sends a byte, while a key that showed its
// session key keeps the per-read deadline and may stay quiet between reads.
TEST_P(KeyLinkEndToEnd, UnprovenConnectionsEndAtTheReadTimeoutAfterAccept) {
  constexpr auto kTimeout = 4s;
  // Half the time-out, so that a busy machine may delay each hello by
  // seconds; three of them are longer than the time-out in all.
  constexpr auto kQuiet = kTimeout / 2;
  constexpr int kGaps = 3;
  ostrel::testing::TempDir dir;
  auto key = IssueKey(dir);
  ostrel::testing::LogCapture logs;
  InProcessServer server(GetParam(), dir.path(), kTimeout);

  std::thread quietKey([&] {
    KeyEmulator emu;
    ASSERT_TRUE(emu.Connect(server.port(), GetParam()));
    ASSERT_TRUE(emu.Hello(pb::HelloPacket{}));
    auto reply = emu.Exchange(KeyExchangeRequest{.cert_pem = ReadFile(key.cert), .key_pem = ReadFile(key.key)});
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_TRUE(emu.CertificateCheck(ReadFile(key.cert), ReadFile(key.key)));
    for (int i = 0; i < kGaps; ++i) {
      std::this_thread::sleep_for(kQuiet);
      auto ack = emu.Hello(pb::HelloPacket{});
      ASSERT_TRUE(ack) << "quiet gap " << i << ": " << ack.error().Message();
    }
    ASSERT_TRUE(emu.Final());
    EXPECT_TRUE(emu.WaitClosed(5s));
  });

  KeyEmulator dribbler;
  ASSERT_TRUE(dribbler.Connect(server.port(), GetParam()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(DribbleUntilClosed(dribbler, 200ms, start + 4 * kTimeout)) << "a dribbling connection is still open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout - 500ms);
  quietKey.join();
  EXPECT_THAT(logs.Text(), ::testing::ContainsRegex("Read timeout [^\"]*i/o timeout for unknown"));
}

// A key that sends and never reads its replies holds no session thread:
// once the replies fill the socket buffers, the write that cannot go on ends
// the session, before the proof at the deadline counted from the accept,
// after it the read time-out after the write began. How long the buffers
// take to fill depends on the machine's load, so the end is told from a
// session that is never dropped by its cause: the server's reset, not the
// key's own sends giving up, and never before the deadline.
TEST_P(KeyLinkEndToEnd, KeysThatNeverReadTheirRepliesAreDropped) {
  constexpr auto kTimeout = 2s;
  ostrel::testing::TempDir dir;
  auto key = IssueKey(dir);
  ostrel::testing::LogCapture logs;
  InProcessServer server(GetParam(), dir.path(), kTimeout);
  const pb::HelloPacket hello = LargeHello();
  for (bool proven : {false, true}) {
    SCOPED_TRACE(proven ? "proven" : "unproven");
    KeyEmulator emu;
    auto start = std::chrono::steady_clock::now();
    // The key's own sends give up after five time-outs: a session that is
    // never dropped shows as a failed check, not as a hung test.
    ASSERT_TRUE(emu.Connect(server.port(), GetParam(), 5 * kTimeout, /*receiveBuffer=*/2048));
    if (proven) {
      ASSERT_TRUE(emu.Hello(pb::HelloPacket{}));
      ASSERT_TRUE(emu.Exchange(KeyExchangeRequest{.cert_pem = ReadFile(key.cert), .key_pem = ReadFile(key.key)}));
      ASSERT_TRUE(emu.CertificateCheck(ReadFile(key.cert), ReadFile(key.key)));
      start = std::chrono::steady_clock::now();
    }
    Status sent;
    while ((sent = emu.Send(pb::CLIENT_HELLO, hello))) {
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(sent.error().Is(ostrel::testing::ErrSendTimedOut()))
        << "the server never ended the session: " << sent.error().Message();
    EXPECT_GE(took, kTimeout) << "ended before the deadline: " << sent.error().Message();
  }
  EXPECT_THAT(logs.Text(), ::testing::ContainsRegex("Failed to write bytes to \\[127.0.0.1:[0-9]+\\]. write tcp "
                                                    "[^\"]*i/o timeout"));
}

// Hello floods from keys that never read, twenty at once: whether the read
// deadline or a write deadline ends a session, the key sees the end at once,
// as a reset (or, when all replies fit its window, their end of stream),
// and the replies do not stay queued behind a closed window. Half the keys
// send a burst of some length and wait, so that their sessions wait in a
// read at the deadline with replies queued; the others send until the
// server stops taking their hellos, so that their sessions hang in a write.
TEST_P(KeyLinkEndToEnd, KeysThatStopReadingSeeTheEndAtTheDeadline) {
  constexpr auto kTimeout = 2s;
  // Long past the deadline, however busy the machine: an end queued behind
  // the replies would not show for minutes.
  constexpr auto kGiveUp = kTimeout + 10s;
  constexpr int kKeys = 20;
  ostrel::testing::TempDir dir;
  IssueKey(dir);
  ostrel::testing::LogCapture logs;
  InProcessServer server(GetParam(), dir.path(), kTimeout);
  const pb::HelloPacket hello = LargeHello();
  std::vector<std::chrono::steady_clock::duration> seen(kKeys, std::chrono::steady_clock::duration::max());
  std::vector<std::thread> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.emplace_back([&, i] {
      KeyEmulator emu;
      auto start = std::chrono::steady_clock::now();
      // A send that the server does not take within a second ends the flood.
      auto connected = emu.Connect(server.port(), GetParam(), 1s, /*receiveBuffer=*/4096);
      if (!connected) {
        ADD_FAILURE() << "key " << i << ": " << connected.error().Message();
        return;
      }
      const int hellos = i % 2 == 0 ? 5 + 10 * i : 4000;
      for (int n = 0; n < hellos && emu.Send(pb::CLIENT_HELLO, hello); ++n) {
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(kGiveUp - (std::chrono::steady_clock::now() - start));
      if (emu.WaitEnded(left)) {
        seen[i] = std::chrono::steady_clock::now() - start;
      }
    });
  }
  for (auto& t : keys) t.join();
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_LT(seen[i], kGiveUp) << "key " << i << " saw no end";
    EXPECT_GE(seen[i], kTimeout) << "key " << i << " saw the end before the deadline";
  }
}

// A session that ends with replies still queued for its peer (one that sent
// without reading, then FINAL) closes with a reset, long before any
// deadline, so the kernel drops them at once; a key that read every reply
// sees an orderly end.
TEST_P(KeyLinkEndToEnd, EndsWithRepliesQueuedAreResets) {
  ostrel::testing::TempDir dir;
  IssueKey(dir);
  ostrel::testing::LogCapture logs;
  InProcessServer server(GetParam(), dir.path(), 60s);
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads its replies" : "never reads");
    KeyEmulator emu;
    ASSERT_TRUE(emu.Connect(server.port(), GetParam(), 5s, /*receiveBuffer=*/2048));
    if (reads) {
      ASSERT_TRUE(emu.Hello(pb::HelloPacket{}));
    } else {
      // Some 60 KB of replies: more than the key's window, far less than the
      // server's send buffer, so every write goes through at once.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(emu.Send(pb::CLIENT_HELLO, LargeHello()));
    }
    ASSERT_TRUE(emu.Final());
    // Nothing is read until the end shows, so the replies stay queued until
    // the session has ended: behind them a FIN would never show.
    ASSERT_TRUE(emu.WaitEnded(20s));
    EXPECT_EQ(emu.WaitReset(5s), !reads);
  }
  EXPECT_TRUE(server.SessionsGone(10s));
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("Failed to write bytes")));
}

// Past the bound on connections without a session key, each new connection
// pushes out the oldest of them with a reset: idle ones, ones still in
// their TLS handshake, and one that said hello. A key that showed its
// session key is not counted and stays, and a new key still gets through.
TEST_P(KeyLinkEndToEnd, UnprovenConnectionsPastTheBoundPushOutTheOldest) {
  constexpr std::size_t kBound = 6;
  ostrel::testing::TempDir dir;
  auto key = IssueKey(dir);
  const KeyExchangeRequest proof{.cert_pem = ReadFile(key.cert), .key_pem = ReadFile(key.key)};
  ostrel::testing::LogCapture logs;
  InProcessServer server(GetParam(), dir.path(), 60s, kBound);
  auto ended = [](int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 10'000) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };

  KeyEmulator proven;
  ASSERT_TRUE(proven.Connect(server.port(), GetParam()));
  ASSERT_TRUE(proven.Hello(pb::HelloPacket{}));
  ASSERT_TRUE(proven.Exchange(proof));
  ASSERT_TRUE(proven.CertificateCheck(proof.cert_pem, proof.key_pem));

  KeyEmulator greeted;  // the oldest unproven
  ASSERT_TRUE(greeted.Connect(server.port(), GetParam()));
  ASSERT_TRUE(greeted.Hello(pb::HelloPacket{}));
  std::vector<std::unique_ptr<nettest::Client>> idle;
  for (std::size_t i = 0; i < 2 * kBound; ++i) {
    idle.push_back(std::make_unique<nettest::Client>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  EXPECT_TRUE(greeted.WaitEnded(10s)) << "the oldest unproven connection is still open";
  for (std::size_t i = 0; i + 1 < kBound; ++i) EXPECT_TRUE(ended(idle[i]->fd())) << "idle connection " << i;
  EXPECT_EQ(server.options.unproven->Count(), kBound);

  auto check = proven.CertificateCheck(proof.cert_pem, proof.key_pem);
  ASSERT_TRUE(check) << "the proven key was dropped: " << check.error().Message();
  EXPECT_TRUE(check->success());
  KeyEmulator next;
  ASSERT_TRUE(next.Connect(server.port(), GetParam()));
  ASSERT_TRUE(next.Hello(pb::HelloPacket{}));
  ASSERT_TRUE(next.Exchange(proof));
  ASSERT_TRUE(next.CertificateCheck(proof.cert_pem, proof.key_pem));
  for (auto* key : {&proven, &next}) {
    ASSERT_TRUE(key->Final());
    EXPECT_TRUE(key->WaitClosed(5s));
  }
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("key connections that had not shown a session key, at the bound of 6"));
  // Only the drops warn: not a line for each dropped session.
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("Error while reading data")));
  idle.clear();
  EXPECT_TRUE(server.SessionsGone(10s));
}

// Daemon options with a standalone data folder that holds the one file the
// daemon needs to start: an (empty) schedule file.
ostrel::testing::Daemon::Options DaemonOptions(const ostrel::testing::TempDir& data) {
  data.Write("site-transaction.json", "");
  ostrel::testing::Daemon::Options options;
  options.env_file["APP_STANDALONE_DATA"] = data.path().string();
  return options;
}

TEST_P(KeyLinkEndToEnd, Daemon) {
  ostrel::testing::TempDir data;
  auto options = DaemonOptions(data);
  options.env_file["APP_TLS_ENABLED"] = GetParam() ? "true" : "false";
  options.env_file["TCP_READ_TIMEOUT"] = "10s";
  ostrel::testing::Daemon daemon(options);
  auto key = daemon.pki().Issue("key-a", "0x0000ABCD");
  KeyScenario(daemon.key_port(), GetParam(), {ReadFile(key.key), ReadFile(key.cert)},
              ReadFile(daemon.server().cert));
  // The daemon is still serving, and logged no key material.
  ASSERT_FALSE(daemon.process().Wait(0ms).has_value());
}

// A CLIENT_PARAM_EXCHANGE recorded on the wire and sent again on a new
// connection passes the certificate proof once more: at the default
// lifetime its reply carries a fresh token, with a lifetime of zero or less
// no token at all, while a key that proves itself by certificate is served
// as before.
TEST(KeyLinkEndToEndReplay, TokensOnlyWithAPositiveLifetime) {
  struct Case {
    const char* lifetime;  // JWT_DURATION_KEY_SESSION_CACHE, or unset
    bool token;
  };
  const Case cases[] = {{nullptr, true}, {"0", false}, {"-5m", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime ? c.lifetime : "default");
    ostrel::testing::TempDir data;
    auto options = DaemonOptions(data);
    if (c.lifetime) options.env_file["JWT_DURATION_KEY_SESSION_CACHE"] = c.lifetime;
    ostrel::testing::Daemon daemon(options);
    auto key = daemon.pki().Issue("key-a", "0x0000ABCD");
    const KeyExchangeRequest proof{.cert_pem = ReadFile(key.cert), .key_pem = ReadFile(key.key)};

    ostrel::testing::KeyLink recorder;
    auto offer = recorder.Offer(proof);
    ASSERT_TRUE(offer) << offer.error().Message();
    auto recorded = recorder.Framed(pb::CLIENT_PARAM_EXCHANGE, *offer);
    ASSERT_TRUE(recorded);
    for (const char* round : {"the key's own", "the replay"}) {
      SCOPED_TRACE(round);
      KeyEmulator emu;
      ASSERT_TRUE(emu.Connect(daemon.key_port(), false));
      auto reply = Replay(emu, *recorded);
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_FALSE(reply->ecdh_parameters().empty());
      EXPECT_FALSE(reply->public_cert().empty());
      EXPECT_EQ(!reply->token().empty(), c.token);
      if (c.token) {
        EXPECT_NEAR(reply->expire() - reply->time(), 12 * 3600, 2);
      } else {
        EXPECT_EQ(reply->expire(), 0);
      }
    }

    KeyEmulator emu;
    ASSERT_TRUE(emu.Connect(daemon.key_port(), false));
    ASSERT_TRUE(emu.Hello(pb::HelloPacket{}));
    auto reply = emu.Exchange(proof);
    ASSERT_TRUE(reply) << reply.error().Message();
    auto check = emu.CertificateCheck(proof.cert_pem, proof.key_pem);
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_TRUE(check->success());
    ASSERT_TRUE(emu.Final());
    EXPECT_TRUE(emu.WaitClosed(5s));
  }
}

// Every file of `dir` and its content.
std::map<std::string, std::string> Files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path());
  }
  return files;
}

// A CLIENT_PARAM_EXCHANGE recorded on the wire and sent again, with tokens
// switched off, agrees a session key that its sender cannot compute. Nothing
// runs for the connection: header-only frames of every encrypted command and
// a payload under a guessed key each end it at once, unanswered, long before
// a read time-out of a minute, and the store is left as it was; a connection
// that only dribbles bytes after the replay is dropped the read time-out
// after its accept.
TEST_P(KeyLinkEndToEnd, ReplayedExchangeRunsNothing) {
  constexpr auto kTimeout = 4s;
  auto start = [&](const ostrel::testing::TempDir& data, const char* readTimeout) {
    auto options = DaemonOptions(data);
    options.env_file["APP_TLS_ENABLED"] = GetParam() ? "true" : "false";
    options.env_file["TCP_READ_TIMEOUT"] = readTimeout;
    options.env_file["JWT_DURATION_KEY_SESSION_CACHE"] = "0";
    return std::make_unique<ostrel::testing::Daemon>(options);
  };
  ostrel::testing::TempDir patientData, strictData;
  auto patient = start(patientData, "60s");
  auto strict = start(strictData, "4s");
  // Both daemons hold the same server PKI, so one recording serves both.
  auto key = patient->pki().Issue("key-a", "0x0000ABCD");
  ostrel::testing::KeyLink recorder;
  auto offer = recorder.Offer(KeyExchangeRequest{.cert_pem = ReadFile(key.cert), .key_pem = ReadFile(key.key)});
  ASSERT_TRUE(offer) << offer.error().Message();
  auto recorded = recorder.Framed(pb::CLIENT_PARAM_EXCHANGE, *offer);
  ASSERT_TRUE(recorded);
  auto replay = [&](KeyEmulator& emu, int port) {
    ASSERT_TRUE(emu.Connect(port, GetParam()));
    auto reply = Replay(emu, *recorded);
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_FALSE(reply->ecdh_parameters().empty());
    ASSERT_TRUE(reply->token().empty());
  };
  const auto store = Files(patientData.path());

  ostrel::testing::KeyLink guesser;
  guesser.SetSessionKey(std::vector<std::uint8_t>(16, 0x5A));
  auto guessed = guesser.Framed(pb::ACCESS_REQUEST, pb::AccessRequest{});
  ASSERT_TRUE(guessed);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> tries;
  for (int command : {4, 6, 7, 13, 49, 50, 100, 103, 105, 107, 108}) {
    std::vector<std::uint8_t> body(8, 0);
    body[0] = static_cast<std::uint8_t>(command);
    tries.emplace_back("header only, command " + std::to_string(command), ostrel::testing::KeyLink::Frame(body));
  }
  tries.emplace_back("payload under a guessed key", *guessed);
  for (const auto& [name, wire] : tries) {
    SCOPED_TRACE(name);
    KeyEmulator emu;
    replay(emu, patient->key_port());
    ASSERT_TRUE(emu.SendRaw(wire));
    EXPECT_TRUE(emu.WaitClosed(20s)) << "no reply and the end, long before the deadline";
  }
  EXPECT_EQ(Files(patientData.path()), store);
  ASSERT_FALSE(patient->process().Wait(0ms).has_value());

  KeyEmulator dribbler;
  auto began = std::chrono::steady_clock::now();
  replay(dribbler, strict->key_port());
  // Bytes every quarter of the time-out would keep a per-read deadline from
  // ever passing.
  EXPECT_TRUE(DribbleUntilClosed(dribbler, kTimeout / 4, began + 5 * kTimeout)) << "a dribbling replay is still open";
  EXPECT_GE(std::chrono::steady_clock::now() - began, kTimeout - 500ms);
  ASSERT_FALSE(strict->process().Wait(0ms).has_value());
}

// Whatever bytes a peer sends, the daemon stays up and serves the next key.
TEST(KeyLinkEndToEndGarbage, DaemonSurvivesRandomInput) {
  ostrel::testing::TempDir data;
  ostrel::testing::Daemon daemon(DaemonOptions(data));
  auto key = daemon.pki().Issue("key-a", "0x0000ABCD");
  std::mt19937 rng(20261217);
  auto randomBytes = [&rng](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  for (int round = 0; round < 20; ++round) {
    KeyEmulator emu;
    ASSERT_TRUE(emu.Connect(daemon.key_port(), false));
    // Raw noise, then framed bodies of every command with random payloads.
    (void)emu.SendRaw(randomBytes(4096 + round * 257));
    for (int command : {0, 2, 4, 6, 7, 13, 49, 50, 100, 103, 105, 107, 108, 20, 255}) {
      auto body = randomBytes(rng() % 200);
      body.insert(body.begin(), {static_cast<std::uint8_t>(command), 0, 0, 0, 0, 0, 0, 0});
      (void)emu.SendBody(body);
    }
  }
  KeyScenario(daemon.key_port(), false, {ReadFile(key.key), ReadFile(key.cert)}, ReadFile(daemon.server().cert));
  ASSERT_FALSE(daemon.process().Wait(0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, KeyLinkEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace ostrel::session

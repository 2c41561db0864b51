/*
 * Tests the server side of a TLS connection over real loopback sockets, against OpenSSL's client
 * API, a plain TCP client and the openssl command. The fixture tests start from a finished
 * handshake, which needs both ends moving at once, so the client connects on a second thread while
 * the test thread accepts and handshakes. The handshake tests begin one step earlier and let it
 * stall, fail or meet s_client. The last test loads unusable certificates and keys and expects
 * error values.
 */
#include "session/tls_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net_helpers.h"
#include "session/listener.h"
#include "support/pki.h"
#include "support/process.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;
using nettest::AcceptOne;
using nettest::Bytes;
using nettest::Client;
using nettest::ListenLoopback;
using nettest::Text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One throw-away PKI for the whole suite: making RSA keys is slow.
class Pki {
 public:
  static Pki& Get() {
    static Pki pki;
    return pki;
  }
  // Members are built in declaration order: the CA takes this directory's path and then issues
  // both certificates, so these four lines cannot be reordered.
  ostrel::testing::TempDir dir;
  ostrel::testing::TestPki ca{dir.path()};
  ostrel::testing::CertPaths server = ca.Issue("server", "localhost");
  ostrel::testing::CertPaths other = ca.Issue("other", "other");
};

// A TLS client on a blocking socket that checks the server against the CA.
class TlsClient {
 public:
  // Prepares the TLS objects without any TLS traffic; the handshake waits for Connect().
  // SSL_set_fd only borrows the descriptor, so the socket stays with tcp_.
  explicit TlsClient(int port) : tcp_(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, Pki::Get().ca.ca().cert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // OpenSSL calls this when the server requests a certificate; returning 0 goes on without one.
    // The lambda has to convert to a C function pointer, so it captures nothing and reports
    // through a static flag.
    SSL_CTX_set_client_cert_cb(ctx_, [](SSL*, X509**, EVP_PKEY**) {
      asked_for_client_cert = true;
      return 0;
    });
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tcp_.fd());
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Connect() { return SSL_connect(ssl_) == 1; }
  void Write(const std::string& data) { ASSERT_EQ(SSL_write(ssl_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size())); }
  // Asks for no more than the bytes still missing. A close or error ends it early with a shorter
  // string, which shows in the caller's comparison.
  std::string Read(std::size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  void Shutdown() { SSL_shutdown(ssl_); }
  Client& tcp() { return tcp_; }
  // Shared by all clients in the process and not reset, so a request in an earlier handshake also
  // fails the echo test. Atomic because the callback runs on the thread inside Connect().
  static inline std::atomic<bool> asked_for_client_cert{false};

 private:
  Client tcp_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

std::shared_ptr<TlsServerContext> ServerContext() {
  auto ctx = TlsServerContext::Load(Pki::Get().server.cert.string(), Pki::Get().server.key.string());
  EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : ctx.error().Message());
  return ctx ? *ctx : nullptr;
}

// A handshaken server/client pair.
class TlsPair : public ::testing::Test {
 protected:
  // An ASSERT that fails here makes GoogleTest skip the test body, so the tests use conn_ without
  // checking it.
  void SetUp() override {
    listener_ = ListenLoopback(ServerContext());
    ASSERT_NE(listener_, nullptr);
    client_ = std::make_unique<TlsClient>(listener_->Port());
    ASSERT_TRUE(client_->tcp().connected());
    // SSL_connect blocks until the server answers, and those answers come from Handshake() below,
    // so one thread could not do both. The future from std::async waits in its destructor: an
    // early return by an ASSERT does not leave the lambda with a dead fixture.
    auto connected = std::async(std::launch::async, [this] { return client_->Connect(); });
    conn_ = AcceptOne(*listener_);
    ASSERT_NE(conn_, nullptr);
    auto st = conn_->Handshake(DeadlineAfter(10s));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_TRUE(connected.get());
  }
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<TlsClient> client_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(TlsPair, EchoWithoutAskingForAClientCertificate) {
  EXPECT_EQ(conn_->RemoteAddress(), client_->tcp().Address());
  client_->Write("ping over tls");
  std::vector<std::uint8_t> buf(4096);
  auto n = conn_->Read(buf, DeadlineAfter(5s));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  ASSERT_TRUE(conn_->WriteAll(std::span(buf).first(*n), DeadlineAfter(5s)).has_value());
  EXPECT_EQ(client_->Read(*n), "ping over tls");
  EXPECT_FALSE(TlsClient::asked_for_client_cert);
}

// A 1000-byte record read through a 10-byte buffer takes at least 100 reads: the first waits for
// the socket, the next run to half the record, two come too late, and the rest must still deliver
// every byte in order.
TEST_F(TlsPair, BytesHeldInsideOpenSSLAreReadWithoutWaitingButNotPastTheDeadline) {
  std::string record(1000, '\0');
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i);
  client_->Write(record);  // one TLS record
  std::vector<std::uint8_t> buf(10);
  std::string got;
  auto n = conn_->Read(buf, DeadlineAfter(5s));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  got += Text(std::span(buf).first(*n));
  // The rest of the record sits decrypted inside OpenSSL while the socket is
  // empty; a read that waited for the socket would time out here.
  auto first = Clock::now();
  while (got.size() < record.size() / 2) {
    auto m = conn_->Read(buf, first + 1s);
    ASSERT_TRUE(m.has_value()) << "after " << got.size() << " bytes: " << m.error().Message();
    got += Text(std::span(buf).first(*m));
  }
  // Past its deadline a read hands out nothing, held bytes included, and
  // they stay for the next read.
  for (auto passed : {first, Clock::now()}) {
    // The first deadline lies before the loop above; the second was taken as the list was built,
    // so it has only just been reached.
    auto late = conn_->Read(buf, passed);
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().Is(ErrTimeout)) << late.error().Message();
  }
  while (got.size() < record.size()) {
    auto m = conn_->Read(buf, DeadlineAfter(5s));
    ASSERT_TRUE(m.has_value()) << "after " << got.size() << " bytes: " << m.error().Message();
    got += Text(std::span(buf).first(*m));
  }
  EXPECT_EQ(got, record);
  // The record is used up and the client is silent but connected, so the read waits and ends in
  // ErrTimeout, not ErrEOF.
  auto none = conn_->Read(buf, DeadlineAfter(100ms));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrTimeout));
}

TEST_F(TlsPair, LargeWriteArrivesWhole) {
  std::string data(4 << 20, '\0');
  // Since 13 * 256 is a multiple of 256, i * 13 alone would repeat every 256 bytes; i / 999 shifts
  // the pattern by one every 999 bytes, so misplaced blocks show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 999);
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    received = client_->Read(data.size());
  });
  auto st = conn_->WriteAll(Bytes(data), DeadlineAfter(30s));
  // Joined before the ASSERT: a return with the thread still joinable would end in std::terminate,
  // and received may be read only once the reader is done.
  reader.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST_F(TlsPair, CloseNotifyAndPlainCloseAreEOF) {
  // Sends close_notify but leaves the TCP connection open, so the EOF below comes from the TLS
  // alert and not from a FIN.
  client_->Shutdown();
  std::vector<std::uint8_t> buf(16);
  auto n = conn_->Read(buf, DeadlineAfter(5s));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrEOF));
  EXPECT_TRUE(conn_->Close().has_value());
}

TEST_F(TlsPair, PeerVanishingWithoutCloseNotifyIsEOF) {
  // FIN without close_notify (a full close could turn into RST because of
  // the unread session tickets).
  ::shutdown(client_->tcp().fd(), SHUT_WR);
  std::vector<std::uint8_t> buf(16);
  auto n = conn_->Read(buf, DeadlineAfter(5s));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "EOF");
}

TEST_F(TlsPair, WriteToResetPeerIsAnErrorNotASignal) {
  linger hard{1, 0};  // close with RST
  ::setsockopt(client_->tcp().fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  client_->tcp().Close();
  std::string data(1 << 20, 'x');
  Status st;
  // A write can succeed while the kernel still takes the bytes, so up to 20 writes of 1 MiB are
  // tried until one fails. st starts out as success, which lets the loop begin.
  for (int i = 0; i < 20 && st.has_value(); ++i) st = conn_->WriteAll(Bytes(data), DeadlineAfter(5s));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("write tcp"));
  EXPECT_TRUE(conn_->Close().has_value());  // no close_notify onto a dead socket
}

TEST_F(TlsPair, ResetDropsWhatThePeerDidNotRead) {
  std::string data(16 << 20, 'x');
  ASSERT_FALSE(conn_->WriteAll(Bytes(data), DeadlineAfter(200ms)).has_value());
  ASSERT_TRUE(conn_->Reset().has_value());
  EXPECT_TRUE(nettest::SeesReset(client_->tcp().fd(), 2s));
}

TEST(TlsHandshake, RunsUnderTheDeadlineNotInAccept) {
  auto listener = ListenLoopback(ServerContext());
  ASSERT_NE(listener, nullptr);
  Client silent(listener->Port());  // connects, never says anything
  ASSERT_TRUE(silent.connected());
  // Accept returns at once: no TLS byte has been exchanged yet.
  auto conn = AcceptOne(*listener);
  ASSERT_NE(conn, nullptr);
  // Taken before the deadline is computed, so a handshake that waits its deadline out measures at
  // least 150 ms.
  auto start = Clock::now();
  auto st = conn->Handshake(DeadlineAfter(150ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrTimeout));
  EXPECT_THAT(st.error().Message(), StartsWith("failed tls handshake: read tcp "));
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(TlsHandshake, GarbageAndEarlyCloseAreErrorsNotCrashes) {
  auto listener = ListenLoopback(ServerContext());
  ASSERT_NE(listener, nullptr);
  {
    Client plain(listener->Port());
    // The length is explicit because the text begins with a zero byte: built from the bare
    // literal, the string would be empty.
    plain.Send(std::string("\x00\x00\x10\x01\x00\x00\x00\x00 plain key frame\r\n\x7e", 28));
    auto conn = AcceptOne(*listener);
    ASSERT_NE(conn, nullptr);
    auto st = conn->Handshake(DeadlineAfter(5s));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr("failed tls handshake: read tcp"));
    EXPECT_THAT(st.error().Message(), HasSubstr(": tls: "));
    EXPECT_TRUE(conn->Close().has_value());  // no close_notify after a fatal error
  }
  {
    Client gone(listener->Port());
    gone.Close();
    auto conn = AcceptOne(*listener);
    ASSERT_NE(conn, nullptr);
    auto st = conn->Handshake(DeadlineAfter(5s));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrEOF));
  }
}

TEST(TlsHandshake, OpensslSClientEcho) {
  auto listener = ListenLoopback(ServerContext());
  ASSERT_NE(listener, nullptr);
  std::thread server([&] {
    auto conn = AcceptOne(*listener);
    if (!conn) return;
    auto st = conn->Handshake(DeadlineAfter(20s));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::vector<std::uint8_t> buf(64);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto n = conn->Read(buf, DeadlineAfter(20s));
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      line += Text(std::span(buf).first(*n));
    }
    std::string reply = "echo: " + line;
    ASSERT_TRUE(conn->WriteAll(Bytes(reply), DeadlineAfter(20s)).has_value());
    (void)conn->Close();
  });
  // -verify_return_error turns a failed certificate check into a failed command, so status 0 also
  // covers the chain. -quiet keeps session details off the output and makes s_client stay after
  // its input ends, until the server closes.
  auto r = ostrel::testing::RunCommand(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener->Port()), "-CAfile",
       Pki::Get().ca.ca().cert.string(), "-verify_return_error", "-quiet"},
      {}, "hello\n", 30s);
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "echo: hello\n");
}

TEST(TlsServerContext, LoadFailuresAreErrorValues) {
  auto& pki = Pki::Get();
  ostrel::testing::TempDir dir;
  auto locked = dir / "locked.key";
  // Encrypts the server's own key, so the passphrase is all that keeps it from loading. OpenSSL by
  // default would ask for it on the terminal; the load has to return an error instead.
  auto enc = ostrel::testing::Shell("openssl pkey -in '" + pki.server.key.string() + "' -aes256 -passout pass:secret -out '" +
                                    locked.string() + "'");
  ASSERT_EQ(enc.status, 0) << enc.err;
  auto garbage = dir.Write("garbage.pem", "not a pem file\n");

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"missing certificate", (dir / "nope.crt").string(), pki.server.key.string(), "failed load tls certificate "},
      {"certificate not PEM", garbage.string(), pki.server.key.string(), "failed load tls certificate "},
      {"missing key", pki.server.cert.string(), (dir / "nope.key").string(), "failed load tls private key "},
      {"key of another certificate", pki.server.cert.string(), pki.other.key.string(), "failed load tls "},
      {"key behind a passphrase", pki.server.cert.string(), locked.string(), "failed load tls private key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = TlsServerContext::Load(c.cert, c.key);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_THAT(ctx.error().Message(), StartsWith(c.prefix));
    EXPECT_THAT(ctx.error().Message(), HasSubstr(": tls: "));
  }
  // The error queue belongs to the thread, and an entry left in it could be taken for the result
  // of a later, unrelated SSL call.
  EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left behind for the next caller
}

}  // namespace
}  // namespace ostrel::session

// The session core and the handshake over the in-memory connection, with the
// key emulator's independent link code as the key and mocked services.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cert/key_service.h"
#include "common/base64.h"
#include "common/logging.h"
#include "pb/encoding.h"
#include "session/memory_connection.h"
#include "session/session_impl.h"
#include "session/token.h"
#include "support/key_emulator.h"
#include "support/mocks.h"
#include "support/pki.h"
#include "support/process.h"
#include "transformer/transformer.h"
#include "wexo/dump.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Not;
using ostrel::testing::KeyCurve;
using ostrel::testing::KeyExchangeRequest;
using ostrel::testing::KeyFrame;
using ostrel::testing::KeyLink;
using Bytes = std::vector<std::uint8_t>;

// One secret serves three users: the sessions sign and check their tokens with it, the Python
// script mints its tokens under it, and some tests hand it straight to signToken and
// validateToken. All of them need the same value, or a token such as the script's hs256 would no
// longer be accepted.
constexpr char kCacheSecret[] = "test-cache-secret";

// PEM text of a private key and of its certificate. They are separate fields so that a test can
// put one key's private key beside another key's certificate. The private key comes first, which
// matters where a Pair is built with braces.
struct Pair {
  std::string key;
  std::string cert;
};

// The test PKI: a CA with the server and two keys, and a foreign CA with one
// key. RSA key generation is the slow part, so the files are made once per
// build tree (under a lock, for tests running in parallel) and reused.
struct Pki {
  std::filesystem::path dir;
  Pair keyA, keyB, foreignKey;
  std::string serverCert;
  std::shared_ptr<cert::KeyService> keyService;
  // Looked up by case name, for example "expired" or "hs512", so the names used in the tests have
  // to match the ones the script prints.
  nlohmann::json pyTokens;  // PyJWT-minted tokens for key A

  // The steps depend on one another: the files must exist before they are loaded, the key service
  // needs Init before it can validate, and the script needs the identity that validation yields.
  // Any failure throws, so a test never runs against a half-built PKI.
  Pki() : dir(ostrel::testing::BinaryDir() / "tests" / "session" / "session_test_pki") {
    MakeOnce();
    keyA = Load("key-a");
    keyB = Load("key-b");
    foreignKey = Load("foreign/key-f");
    serverCert = ostrel::testing::ReadFile(dir / "server.crt");
    auto ks = cert::NewFileBasedKeyService((dir / "server.key").string(), (dir / "server.crt").string(),
                                           (dir / "ca.crt").string());
    if (auto s = ks->Init(); !s) throw std::runtime_error(s.error().Message());
    keyService = std::move(ks);
    // The identity in the minted tokens is taken from key A's certificate through the same
    // Validate and IdentityOf calls that the token tests use. A token that validates can therefore
    // be compared for equality with the identity of that certificate.
    auto id = IdentityOf(*keyService->Validate(keyA.cert));
    auto r = ostrel::testing::RunCommand({"/usr/bin/python3",
                                          (ostrel::testing::SourceDir() / "tests/session/key_tokens.py").string(),
                                          kCacheSecret, id->CommonName, id->Fingerprint, (dir / "key-b.key").string()});
    if (r.status != 0) throw std::runtime_error("key_tokens.py: " + r.err);
    pyTokens = nlohmann::json::parse(r.out);
  }

  void MakeOnce() {
    namespace fs = std::filesystem;
    // The lock file lies beside the PKI directory, so the parent has to exist before the lock can
    // be opened; on a new build tree it may not.
    fs::create_directories(dir.parent_path());
    // The lock is a sibling of the directory and not a file within it, because the directory is
    // removed while the lock is held. A second test process blocks in flock until the first has
    // finished, then finds the marker and reuses the files.
    int lock = ::open((dir.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    // The marker is the last file written. A run that dies halfway through key generation leaves
    // no marker, so the next run starts again instead of loading a partial set.
    auto done = dir / "complete";
    // Certificates last a year; make fresh ones long before that.
    bool fresh = fs::exists(done) && fs::last_write_time(done) > fs::file_time_type::clock::now() - 24h * 30;
    if (!fresh) {
      // This clears expired files as well as the remains of an interrupted run. The marker goes
      // with them, so the directory counts as unfinished until the last step below.
      fs::remove_all(dir);
      fs::create_directories(dir / "foreign");
      ostrel::testing::TestPki pki(dir);
      pki.Issue("server", "ostrel-vornd");
      pki.Issue("key-a", "0x0000ABCD");
      pki.Issue("key-b", "0x0000BEEF");
      ostrel::testing::TestPki foreign(dir / "foreign", "Foreign CA");
      foreign.Issue("key-f", "0x0000F00D");
      // Must stay after the last Issue call: once this file exists, other processes skip
      // generation and load the keys at once.
      std::ofstream(done) << "ok\n";
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
  }

  Pair Load(const std::string& name) const {
    return {ostrel::testing::ReadFile(dir / (name + ".key")), ostrel::testing::ReadFile(dir / (name + ".crt"))};
  }
};

Pki& TestKeys() {
  // Built on first use and never deleted, so references to it stay valid until the process ends,
  // whatever the order of static destruction. If the constructor throws, the static remains
  // uninitialised and the next call tries again.
  static Pki* pki = new Pki();
  return *pki;
}

// Captures log lines for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    // JSON output is needed by Messages, which parses each captured line, and the debug level lets
    // tests look for lines of any severity. A test that opens a second LogCapture for a single
    // case reads that case's lines from it and not from the fixture's.
    logging::Configure(logging::Level::kDebug, logging::Format::kJson, "ostrel-vornd");
    logging::SetSink([this](std::string_view line) {
      // Sessions log from their own threads while the test thread may be reading, so the readers
      // below take the same mutex.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it has to be taken out before the members it
  // writes to are destroyed.
  ~LogCapture() { logging::SetSink(nullptr); }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }
  // The messages in order.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // A line without a "message" field yields an empty string, which keeps the indices in step
    // with the captured lines. WriteFailures relies on such an index to skip everything logged
    // during its setup.
    for (auto& l : lines_) out.push_back(nlohmann::json::parse(l).value("message", ""));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

template <class M>
M Decode(const KeyFrame& f) {
  // M appears only as the return type, so callers have to name it. A payload that does not parse
  // is recorded as a test failure, but the function still returns whatever was decoded and the
  // caller goes on.
  M m;
  EXPECT_TRUE(m.ParseFromArray(f.payload.data(), static_cast<int>(f.payload.size())));
  return m;
}

// `data` followed by its CRC16, computed here bit by bit.
Bytes WithCrc(Bytes data) {
  // The register starts at FFFF, shifts right and gets no final inversion. With no data the loop
  // is skipped and the result is the bytes FF FF, which is the payload the empty-reply test
  // expects. Computing it here keeps the check independent of the code under test.
  std::uint16_t crc = 0xFFFF;
  for (auto b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  // The low byte goes first: a CRC of 0x1234 is appended as 34 12.
  data.push_back(crc & 0xFF);
  data.push_back(crc >> 8);
  return data;
}

// Builds an unframed body: eight header bytes with the command number in the first and zeros in
// the rest, then the payload exactly as given. No CRC is added and nothing is encrypted, so
// callers can make malformed payloads. The command must fit in one byte; a larger one would be
// cut.
Bytes RawBody(int command, Bytes payload) {
  Bytes body(8, 0);
  body[0] = static_cast<std::uint8_t>(command);
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

// A session running on its own thread over an in-memory connection, with
// the key emulator's link as the key side.
class Harness {
 public:
  // The session exists from here on but does not run until Start. Tests use the gap to set key
  // details, feed input or make the connection fail. Without factories the session has no handlers
  // for the later commands. The peer end is shared, so it can still be inspected after the session
  // has closed its side.
  explicit Harness(SessionOptions options, HandlerFactories factories = {}) {
    auto pair = NewMemoryPair();
    peer = pair.peer;
    s = NewSessionWith(std::move(pair.connection), options, factories);
  }
  ~Harness() { End(); }

  void Start() {
    // The flag is set after Run has returned, so a true value means that the session has finished
    // its closing work too. It is atomic because the test thread polls it while this thread may be
    // writing it.
    thread = std::thread([this] {
      s->Run();
      done = true;
    });
  }
  // Ends the session by end of stream, if it still runs, and waits for it.
  void End() {
    // Makes End harmless when the session was never started or has been joined already. Tests
    // therefore call it freely before reading the session's state, and the destructor calls it
    // once more.
    if (!thread.joinable()) return;
    if (!done) peer->FeedEOF();
    thread.join();
  }
  // Waits for the session to end by itself.
  bool Ended(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // Joining before returning lets the test read the session's members without a race. On a
    // time-out the thread is left running and false is returned; the destructor then ends it by
    // end of stream.
    if (done && thread.joinable()) thread.join();
    return done;
  }

  void Feed(const Bytes& bytes) { peer->Feed(bytes); }
  // The frame is built by `link`, so an encrypted command goes out under whatever session key the
  // key side holds at that moment, even one the server never agreed.
  void Send(int command, const google::protobuf::Message& m) {
    auto f = link.Framed(command, m);
    // A fatal assertion leaves just this function: nothing is fed, and the calling test carries on
    // with its next line.
    ASSERT_TRUE(f) << f.error().Message();
    Feed(*f);
  }
  // Every frame written since the last call, waiting until at least `n` writes came.
  std::vector<KeyFrame> Replies(std::size_t n = 1, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<Bytes> writes;
    // Writes() holds everything since the connection began, so the target is counted from
    // `consumed`: with 3 taken and n = 1 the loop waits for a fourth. With n = 0 it takes what is
    // there without waiting, which suits a session that has already ended. A time-out is no
    // failure here; the caller gets what came.
    while ((writes = peer->Writes()).size() < consumed + n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    std::vector<KeyFrame> frames;
    for (; consumed < writes.size(); ++consumed) {
      // The raw bytes are kept beside the parsed frames because some tests compare IVs or whole
      // wire images, which parsing would lose.
      rawWrites.push_back(writes[consumed]);
      auto f = link.ParseAll(writes[consumed]);
      EXPECT_TRUE(f) << f.error().Message();
      if (f) frames.insert(frames.end(), f->begin(), f->end());
    }
    return frames;
  }
  // Everything the session answered to what was fed before: a hello goes
  // last, and its answer proves that everything before it was handled.
  std::vector<KeyFrame> Drain() {
    pb::HelloPacket barrier;
    // The hello works as a barrier because it is plain, needs no session key and has its version
    // echoed back. It can thus be used at any stage of the handshake, as long as no test sends
    // this version for its own purpose.
    barrier.set_version(0xB0B);
    Send(pb::CLIENT_HELLO, barrier);
    std::vector<KeyFrame> all;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto got = Replies(1, 100ms);
      all.insert(all.end(), got.begin(), got.end());
      // Frames are answered in order and the barrier was sent last, so looking at the last frame
      // is enough. Its answer is removed, and an empty result then means that nothing else was
      // answered.
      if (!all.empty() && all.back().command == pb::SERVER_HELLO_ACK &&
          Decode<pb::HelloPacket>(all.back()).version() == 0xB0B) {
        all.pop_back();
        return all;
      }
    }
    // Reached when the barrier gets no answer within five seconds, for example because the session
    // has ended. Tests that expect the session to end use Ended and then Replies(0) instead of
    // Drain.
    ADD_FAILURE() << "the session did not answer the barrier hello";
    return all;
  }
  // A parameter exchange; the reply frame (none on no reply).
  std::optional<pb::ParameterExchange> Exchange(const KeyExchangeRequest& request) {
    // An absent result means the session refused the exchange and sent nothing. A reply that is
    // present but empty means that no proof was found. Only a reply with key parameters leads to
    // Agree, which gives `link` the new session key. The server has then agreed a key but has not
    // yet seen it used, because the barrier hello is plain.
    auto offer = link.Offer(request);
    EXPECT_TRUE(offer) << offer.error().Message();
    Send(pb::CLIENT_PARAM_EXCHANGE, *offer);
    auto frames = Drain();
    if (frames.empty()) return std::nullopt;
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, pb::SERVER_PARAM_EXCHANGE);
    EXPECT_FALSE(frames[0].encrypted);
    auto reply = Decode<pb::ParameterExchange>(frames[0]);
    if (!reply.ecdh_parameters().empty()) {
      auto agreed = link.Agree(reply);
      EXPECT_TRUE(agreed) << agreed.error().Message();
    }
    return reply;
  }
  // Command 108 with `pair`; the 109 answer's success, none without an answer.
  std::optional<bool> CertificateCheck(const Pair& pair) {
    // Request and answer are both encrypted, so an answer of either kind also shows that the two
    // sides hold the same session key; tests use it as that probe. No value means the request was
    // not answered, false that it was answered and the certificate refused. The first one after an
    // exchange is also what shows the key to the session.
    auto msg = ostrel::testing::CertificateCheckRequest(pair.cert, pair.key);
    EXPECT_TRUE(msg);
    Send(pb::CERTIFICATE_VERIFY_REQUEST, *msg);
    auto frames = Drain();
    if (frames.empty()) return std::nullopt;
    EXPECT_EQ(frames[0].command, pb::CERTIFICATE_VERIFY_RESPONSE);
    EXPECT_TRUE(frames[0].encrypted);
    return Decode<pb::CertificateVerifyResponse>(frames[0]).success();
  }

  std::shared_ptr<MemoryPeer> peer;
  std::unique_ptr<session> s;
  KeyLink link;
  std::vector<Bytes> rawWrites;
  // The index into the peer's writes of the first one not yet returned. Replies alone advances it,
  // so a frame is handed out once.
  std::size_t consumed = 0;
  std::thread thread;
  std::atomic<bool> done{false};
};

class SessionTest : public ::testing::Test {
 protected:
  // The member initialisers have run by now, so the mocks declared further down already exist.
  // Tests change `options` before they build a Harness, which takes its own copy; a later change
  // does not reach it through this object.
  SessionTest() {
    options.keyService = TestKeys().keyService;
    options.vornService = vorn;
    options.transactionService = transactions;
    options.logic = NewSessionLogic(true, true, false);
    options.jwtSettings = common::JWTSettings{kCacheSecret, 12h};
    // Zero switches the read and write deadlines off, so a slow machine cannot end a session
    // early. The deadline tests set their own value.
    options.tcpReadTimeout = 0s;
  }

  // The private key is carried along to sign the offer. A test that needs a bad proof starts from
  // this request and changes one field, so that a single thing is wrong with it.
  KeyExchangeRequest CertProof(const Pair& p, KeyCurve curve = KeyCurve::kX25519) {
    KeyExchangeRequest r;
    r.cert_pem = p.cert;
    r.key_pem = p.key;
    r.curve = curve;
    return r;
  }
  static KeyExchangeRequest TokenProof(const std::string& token) {
    KeyExchangeRequest r;
    r.token = token;
    return r;
  }

  LogCapture logs;
  // A NiceMock lets calls without an expectation pass quietly. Tests that must prove that no call
  // happened replace it with a StrictMock.
  std::shared_ptr<NiceMock<ostrel::testing::MockVornService>> vorn =
      std::make_shared<NiceMock<ostrel::testing::MockVornService>>();
  std::shared_ptr<NiceMock<ostrel::testing::MockTransactionService>> transactions =
      std::make_shared<NiceMock<ostrel::testing::MockTransactionService>>();
  SessionOptions options;
};

// ---- hello ----

TEST_F(SessionTest, HelloEchoesTheOfferWithElevenAppended) {
  struct Case {
    const char* name;
    Bytes payload;  // protobuf bytes, CRC added by the envelope
    std::uint32_t version;
    std::vector<std::uint32_t> ecc;
    Bytes echoed;  // the reply's protobuf bytes, when checked
  };
  pb::HelloPacket full;
  full.set_version(5);
  full.add_ecc(3);
  full.add_ecc(9);
  full.add_hash(1);
  std::string fullBytes = full.SerializeAsString();
  pb::HelloPacket fullReply = full;
  fullReply.add_ecc(11);
  std::string fullReplyBytes = fullReply.SerializeAsString();
  // Field 15 (varint 7) is not in the schema: it comes back as it was.
  Bytes unknown = {0x08, 0x01, 0x78, 0x07};
  // By the protobuf encoding, 08 01 is version 1, 12 01 0B is field 2 as a packed list of one byte
  // with the value 11, and 78 07 is field 15. The unknown field follows the known ones, although
  // it was received before the 11 was added.
  Bytes unknownReply = {0x08, 0x01, 0x12, 0x01, 0x0B, 0x78, 0x07};
  // In the undecodable case 08 05 gives version 5, and 1A opens field 3 as a length-delimited
  // value whose length is missing. Its expected bytes are left empty, which turns the byte
  // comparison off for that case.
  const Case cases[] = {
      {"full offer", Bytes(fullBytes.begin(), fullBytes.end()), 5, {3, 9, 11},
       Bytes(fullReplyBytes.begin(), fullReplyBytes.end())},
      {"empty payload", {}, 0, {11}, {0x12, 0x01, 0x0B}},
      {"unknown field", unknown, 1, {11}, unknownReply},
      // Truncated after the version: what decoded is used.
      {"undecodable", {0x08, 0x05, 0x1A}, 5, {11}, {}},
  };
  Harness h(options);
  h.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty payload is sent as a bare header with no CRC, and the session takes it as a hello
    // without fields. Adding FF FF here would test a different input.
    Bytes payload = c.payload.empty() ? Bytes{} : WithCrc(c.payload);
    h.Feed(KeyLink::Frame(RawBody(pb::CLIENT_HELLO, payload)));
    auto frames = h.Replies();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, pb::SERVER_HELLO_ACK);
    EXPECT_FALSE(frames[0].encrypted);
    auto reply = Decode<pb::HelloPacket>(frames[0]);
    EXPECT_EQ(reply.version(), c.version);
    EXPECT_THAT(reply.ecc(), ::testing::ElementsAreArray(c.ecc));
    if (!c.echoed.empty()) {
      EXPECT_EQ(frames[0].payload, c.echoed);
    }
  }
}

// ---- frames the session drops ----

TEST_F(SessionTest, BrokenInputIsDroppedAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* log;  // a message that must appear, or empty
  };
  Bytes badFcs = KeyLink::Frame(RawBody(pb::CLIENT_HELLO, {}));
  // The flip comes after framing, so the check sequence was computed for the byte as it was before
  // and no longer matches. Changing the body before framing would give a valid frame with other
  // content.
  badFcs[2] ^= 0x01;
  // The sizes sit just on the wrong side of their limits: five bytes against the eight-byte
  // header, one payload byte against a two-byte CRC, and ten against a 16-byte IV. The last two
  // cases have an empty log text, so for them the test checks silence and survival alone.
  const Case cases[] = {
      {"body shorter than the header", KeyLink::Frame(Bytes{0x00, 0x00, 0x00, 0x00, 0x00}),
       "is shorter than its header"},
      {"plain payload with a wrong CRC", KeyLink::Frame(RawBody(pb::CLIENT_PARAM_EXCHANGE, {0x08, 0x01, 0x00, 0x00})),
       "CRC error when handling data for command CLIENT_PARAM_EXCHANGE"},
      {"plain payload of one byte", KeyLink::Frame(RawBody(pb::CLIENT_HELLO, {0x08})),
       "CRC error when handling data for command CLIENT_HELLO"},
      {"encrypted command before key agreement", KeyLink::Frame(RawBody(pb::NOTIFICATION_REQUEST, Bytes(20, 0x41))),
       "Invalid encrypted payload for message 13"},
      {"encrypted payload shorter than its IV", KeyLink::Frame(RawBody(pb::HELLO_KEY_DETAILS, Bytes(10, 0x41))),
       "Invalid encrypted payload for message 4"},
      {"header-only encrypted command", KeyLink::Frame(RawBody(pb::NOTIFICATION_REQUEST, {})),
       "Invalid encrypted payload for message 13"},
      {"unnamed command", KeyLink::Frame(RawBody(20, {})), "Handle encrypted data for command 20"},
      {"server command from the key", KeyLink::Frame(RawBody(pb::SERVER_HELLO_ACK, {0xFF, 0xFF})), ""},
      {"bad frame check sequence", badFcs, ""},
  };
  Harness h(options);
  h.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.Feed(c.wire);
    // This proves two things at once: the broken frame got no reply, and the session still answers
    // the frame that follows it.
    EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
    if (*c.log) {
      EXPECT_THAT(logs.All(), HasSubstr(c.log));
    }
  }
  h.End();
  EXPECT_FALSE(h.s->HasSessionKey());
}

// The CRC is correct, so the payload passes that check and fails in the protobuf decoder. Unlike a
// hello, where the decoded part is used, a partly decoded exchange is refused, and the session
// goes on without a reply.
TEST_F(SessionTest, UndecodableParameterExchangeIsAHandlerError) {
  Harness h(options);
  h.Start();
  // Field 1 (public_cert) of length 5 with 3 bytes present: a decode error.
  h.Feed(KeyLink::Frame(RawBody(pb::CLIENT_PARAM_EXCHANGE, WithCrc({0x0A, 0x05, 0x61, 0x62, 0x63}))));
  EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
  EXPECT_THAT(logs.All(), HasSubstr("Failed to handle request. failed unmarshal pb.ParameterExchange: "));
}

// ---- certificate proof and key agreement ----

TEST_F(SessionTest, CertificateProofAgreesAKeyOnEveryCurve) {
  for (KeyCurve curve : {KeyCurve::kX25519, KeyCurve::kP256Record, KeyCurve::kP256Bare}) {
    SCOPED_TRACE(static_cast<int>(curve));
    Harness h(options);
    h.Start();
    // Taken before the exchange, so the reply's time can only be equal or later; the five seconds
    // of tolerance cover rounding and a slow run. The expiry is expected 43200 seconds on, which
    // is the fixture's lifetime of 12 hours.
    auto before = std::chrono::system_clock::now();
    auto reply = h.Exchange(CertProof(TestKeys().keyA, curve));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->public_cert(), TestKeys().serverCert);
    // The server signs its own key parameters, and its certificate is in the same reply, so the
    // key side can check the signature without knowing anything beforehand.
    EXPECT_TRUE(KeyLink::Verify(TestKeys().serverCert, reply->ecdh_parameters(), reply->rsa_signature()));
    // Each size is one byte more than the public value itself: 32 bytes for X25519 and 65 for an
    // uncompressed P-256 point. Both P-256 forms of the offer get a reply of the same size.
    EXPECT_EQ(reply->ecdh_parameters().size(), curve == KeyCurve::kX25519 ? 33u : 66u);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_NEAR(reply->time(), now, 5);
    ASSERT_FALSE(reply->token().empty());
    EXPECT_NEAR(reply->expire(), now + 12 * 3600, 5);
    ASSERT_TRUE(h.link.HasSessionKey());

    // The agreed key carries encrypted commands both ways, a fresh IV each.
    EXPECT_EQ(h.CertificateCheck(TestKeys().keyA), std::optional<bool>(true));
    EXPECT_EQ(h.CertificateCheck(TestKeys().keyB), std::optional<bool>(true));
    ASSERT_GE(h.rawWrites.size(), 4u);
    // Skips one leading frame byte and the eight-byte header, then takes the 16 bytes of the IV.
    auto iv = [](const Bytes& frame) { return Bytes(frame.begin() + 9, frame.begin() + 25); };
    // Each exchange with the helper leaves two writes, the answer and the barrier's. Six writes
    // are expected here, so index 4 is the second certificate answer and index 2 the first.
    EXPECT_NE(iv(h.rawWrites[h.rawWrites.size() - 2]), iv(h.rawWrites[h.rawWrites.size() - 4]));
    h.End();
    ASSERT_TRUE(h.s->RemotePublicCert().has_value());
    EXPECT_EQ(h.s->RemotePublicCert()->SubjectCommonName(), "0x0000ABCD");
    ASSERT_TRUE(h.s->ProvenIdentity().has_value());
    EXPECT_EQ(h.s->ProvenIdentity()->CommonName, "0x0000ABCD");
  }
}

// Each case breaks one part of the proof: who issued the certificate, what was signed, or which
// key signed. All must end the same way, with no reply at all and neither key, certificate nor
// identity stored. A fresh session per case keeps one refusal from hiding another.
TEST_F(SessionTest, FailedProofsLeaveTheSessionWithoutKey) {
  struct Case {
    const char* name;
    KeyExchangeRequest request;
    const char* log;
  };
  KeyExchangeRequest forged = CertProof(TestKeys().keyA);
  forged.sign_instead = "other bytes";
  KeyExchangeRequest wrongKey = CertProof(TestKeys().keyA);
  wrongKey.key_pem = TestKeys().keyB.key;
  const Case cases[] = {
      {"certificate of a foreign CA", CertProof(TestKeys().foreignKey),
       "Failed to handle request. failed validate public certificate: "},
      {"signature over other bytes", forged, "Failed to handle request. invalid signature"},
      {"signature by another key", wrongKey, "Failed to handle request. invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(options);
    h.Start();
    EXPECT_FALSE(h.Exchange(c.request).has_value());
    EXPECT_THAT(logs.All(), HasSubstr(c.log));
    h.End();
    EXPECT_FALSE(h.s->HasSessionKey());
    EXPECT_FALSE(h.s->RemotePublicCert().has_value());
    EXPECT_FALSE(h.s->ProvenIdentity().has_value());
  }
}

// The proof itself is valid in all of these cases; what fails is computing a shared key. The
// session must not keep the certificate it had already accepted by then.
TEST_F(SessionTest, UnusableKeyAgreementParametersAreRefused) {
  struct Case {
    const char* name;
    std::string params;
  };
  // The lengths are given explicitly because the second byte of a record is zero, and a string
  // built from the bare literal would stop there after one byte. In the 31-byte case the record
  // announces 0x20, that is 32, and one byte is missing; the 64-byte point is one short of the 65
  // an uncompressed point has.
  const Case cases[] = {
      {"empty", ""},
      {"record without a point", std::string("\x03\x00\x1D", 3)},
      {"X25519 key of 31 bytes", std::string("\x03\x00\x1D\x20", 4) + std::string(31, '\x09')},
      {"compressed P-256 point", std::string("\x03\x00\x17\x21\x02", 5) + std::string(32, '\x11')},
      {"P-256 point of 64 bytes", std::string("\x04", 1) + std::string(63, '\x11')},
      {"low-order X25519 point", std::string("\x03\x00\x1D\x20", 4) + std::string(32, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(options);
    h.Start();
    pb::ParameterExchange msg;
    msg.set_public_cert(TestKeys().keyA.cert);
    msg.set_ecdh_parameters(c.params);
    // The unusable parameters are signed properly with key A. With a bad signature the exchange
    // would be refused for that reason, and the parameters would not be tested.
    msg.set_rsa_signature(*KeyLink::Sign(TestKeys().keyA.key, c.params));
    h.Send(pb::CLIENT_PARAM_EXCHANGE, msg);
    EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
    EXPECT_THAT(logs.All(), HasSubstr("Failed to handle request. failed generate "));
    h.End();
    EXPECT_FALSE(h.s->HasSessionKey());
    EXPECT_FALSE(h.s->RemotePublicCert().has_value());
  }
}

// Having no proof is not treated as an error: the session answers with an empty message, where a
// wrong proof gets no answer. The log must give the reason for the token's rejection first and the
// general warning after it.
TEST_F(SessionTest, NeitherProofGetsAnEmptyReply) {
  Harness h(options);
  h.Start();
  auto reply = h.Exchange(TokenProof(TestKeys().pyTokens["expired"]));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ByteSizeLong(), 0u);
  auto messages = logs.Messages();
  auto parse = std::find_if(messages.begin(), messages.end(),
                            [](auto& m) { return m.starts_with("Could not parse key token. "); });
  auto warn = std::find(messages.begin(), messages.end(), "Token not valid and certificate not present");
  ASSERT_NE(parse, messages.end());
  ASSERT_NE(warn, messages.end());
  EXPECT_LT(parse, warn);
  // The empty message still carries its CRC.
  ASSERT_GE(h.rawWrites.size(), 2u);  // the reply, then the barrier's
  // The barrier's answer is the last write, so the reply is the one before it.
  EXPECT_EQ(h.rawWrites[h.rawWrites.size() - 2], KeyLink::Frame(RawBody(pb::SERVER_PARAM_EXCHANGE, {0xFF, 0xFF})));
  // No key: encrypted commands fail, whatever key the key uses.
  h.link.SetSessionKey(Bytes(16, 0x5A));
  // The key side encrypts under a key of its own choosing while the server has none, so the
  // request is refused before its content is looked at.
  EXPECT_FALSE(h.CertificateCheck(TestKeys().keyA).has_value());
  EXPECT_THAT(logs.All(), HasSubstr("Invalid encrypted payload for message 108"));
}

// ---- session-cache tokens ----

TEST_F(SessionTest, TokenResumesTheProvenIdentity) {
  // The token is taken out of a session that is then destroyed, and a new one accepts it. Nothing
  // passes between the two sessions but the token and the shared secret.
  std::string token;
  KeyIdentity provenA;
  {
    Harness first(options);
    first.Start();
    auto reply = first.Exchange(CertProof(TestKeys().keyA));
    ASSERT_TRUE(reply);
    token = reply->token();
    first.End();
    provenA = *first.s->ProvenIdentity();
  }
  // Token alone, and token with another key's certificate: the token wins.
  for (bool withOtherCert : {false, true}) {
    SCOPED_TRACE(withOtherCert);
    Harness h(options);
    h.Start();
    KeyExchangeRequest r = TokenProof(token);
    if (withOtherCert) {
      // The second certificate is genuine and properly signed, so it would be a valid proof by
      // itself. That the identity is still key A's, and that no certificate is stored, shows that
      // the token was used.
      r.cert_pem = TestKeys().keyB.cert;
      r.key_pem = TestKeys().keyB.key;
    }
    auto reply = h.Exchange(r);
    ASSERT_TRUE(reply);
    // A resumed session gets no certificate, signature or new token, but it does get a time and
    // key parameters, as the encrypted check that follows would fail without them. The old token
    // is not prolonged.
    EXPECT_TRUE(reply->public_cert().empty());
    EXPECT_TRUE(reply->rsa_signature().empty());
    EXPECT_TRUE(reply->token().empty());
    EXPECT_EQ(reply->expire(), 0);
    EXPECT_NE(reply->time(), 0);
    EXPECT_EQ(h.CertificateCheck(TestKeys().keyA), std::optional<bool>(true));
    h.End();
    EXPECT_FALSE(h.s->RemotePublicCert().has_value());
    EXPECT_EQ(h.s->ProvenIdentity(), provenA);
  }
}

// Calls validateToken directly, with no session involved. There are two kinds of rejection: a
// token that fails parsing or its checks is logged with the reason, and one that parses but lacks
// an expiry or a part of the identity is turned down without that line.
TEST_F(SessionTest, TokensMintedElsewhere) {
  struct Case {
    const char* name;
    bool valid;
    const char* log;  // expected "Could not parse key token. ..." reason, or empty for silence
  };
  const Case cases[] = {
      {"hs256", true, ""},
      {"hs384", true, ""},
      {"hs512", true, ""},
      {"rs256", false, "unexpected signing method: RS256"},
      {"none", false, "unexpected signing method: none"},
      {"wrong_secret", false, "signature is invalid"},
      {"expired", false, "token is expired"},
      {"not_yet_valid", false, "token is not valid yet"},
      {"issued_in_future", false, "token used before issued"},
      {"no_exp", false, ""},
      {"exp_as_text", false, "exp"},
      {"no_identity", false, ""},
      {"no_fingerprint", false, ""},
  };
  auto identityA = IdentityOf(*TestKeys().keyService->Validate(TestKeys().keyA.cert));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case is needed for the negative checks: a line left from an earlier case would
    // make the expected silence fail.
    LogCapture caseLogs;
    auto id = validateToken(kCacheSecret, TestKeys().pyTokens[c.name].get<std::string>());
    EXPECT_EQ(id.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*id, *identityA);
    }
    auto all = caseLogs.All();
    if (*c.log) {
      EXPECT_THAT(all, HasSubstr(std::string("Could not parse key token. ") + c.log));
    } else {
      EXPECT_THAT(all, Not(HasSubstr("Could not parse key token")));
    }
    // A token is never written to the log.
    EXPECT_THAT(all, Not(HasSubstr(TestKeys().pyTokens[c.name].get<std::string>())));
  }
}

// A token that is correctly signed and in date still proves nothing if it names no key. The
// session treats it like an expired one: an empty reply and no session key.
TEST_F(SessionTest, TokenWithoutIdentityIsNoProof) {
  Harness h(options);
  h.Start();
  auto reply = h.Exchange(TokenProof(TestKeys().pyTokens["no_identity"]));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ByteSizeLong(), 0u);
  h.End();
  EXPECT_FALSE(h.s->HasSessionKey());
}

TEST_F(SessionTest, SignedTokenCarriesIdentityAndLifetime) {
  // The fingerprint comes first and the common name second. The claims checked below put the
  // common name in "sub" and the fingerprint under "cnf".
  KeyIdentity id{"3q2-7w", "0x0000ABCD"};
  auto signed_ = signToken(kCacheSecret, 90min, id);
  ASSERT_TRUE(signed_);
  // PyJWT decodes the token as an independent reader and verifies the signature as it does so. A
  // mistake that signToken and validateToken had in common would show here, where a round trip
  // between the two would pass.
  auto r = ostrel::testing::RunCommand(
      {"/usr/bin/python3", "-c",
       "import jwt,sys,json; print(json.dumps(jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'])))",
       signed_->Token, kCacheSecret});
  ASSERT_EQ(r.status, 0) << r.err;
  auto claims = nlohmann::json::parse(r.out);
  // 90 minutes make 5400 seconds between the two claims. Comparing them with each other and not
  // with the clock keeps the check exact.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["nbf"].get<std::int64_t>(), 90 * 60);
  EXPECT_EQ(claims["exp"].get<std::int64_t>(), signed_->Expire);
  EXPECT_EQ(claims["sub"], "0x0000ABCD");
  EXPECT_EQ(claims["cnf"]["x5t#S256"], "3q2-7w");
  EXPECT_EQ(validateToken(kCacheSecret, signed_->Token), std::optional<KeyIdentity>(id));
  EXPECT_EQ(validateToken("another secret", signed_->Token), std::nullopt);
}

// A lifetime of zero or less switches session-cache tokens off: the
// certificate proof earns no token and no expiry, and a token issued
// before proves nothing, so every session proves itself by certificate.
TEST_F(SessionTest, NoTokensWithoutALifetime) {
  std::string earlier;
  {
    Harness h(options);
    h.Start();
    auto reply = h.Exchange(CertProof(TestKeys().keyA));
    ASSERT_TRUE(reply);
    // Issued while the lifetime is still 12 hours, so it is correctly signed and in date
    // throughout the test. When it is refused later, the cause is the changed setting and not its
    // age.
    earlier = reply->token();
    ASSERT_FALSE(earlier.empty());
  }
  // Both values are spelled as nanoseconds because a braced list needs a single type. Zero and
  // minus one hour must behave alike.
  for (auto lifetime : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1h)}) {
    SCOPED_TRACE(lifetime.count());
    LogCapture caseLogs;
    options.jwtSettings.Duration = lifetime;
    {
      Harness h(options);
      h.Start();
      auto reply = h.Exchange(CertProof(TestKeys().keyA));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->public_cert(), TestKeys().serverCert);
      EXPECT_FALSE(reply->rsa_signature().empty());
      EXPECT_TRUE(reply->token().empty());
      EXPECT_EQ(reply->expire(), 0);
      EXPECT_EQ(h.CertificateCheck(TestKeys().keyA), std::optional<bool>(true));
    }
    {
      Harness h(options);
      h.Start();
      auto reply = h.Exchange(TokenProof(earlier));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->ByteSizeLong(), 0u);
      h.End();
      EXPECT_FALSE(h.s->HasSessionKey());
    }
    {
      Harness h(options);
      h.Start();
      KeyExchangeRequest both = CertProof(TestKeys().keyA);
      // With tokens switched off the session must pass over this one and go on to the certificate.
      // That the server certificate is in the reply, and the key's certificate is stored, shows
      // which proof was used.
      both.token = earlier;
      auto reply = h.Exchange(both);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->public_cert(), TestKeys().serverCert);
      EXPECT_TRUE(reply->token().empty());
      h.End();
      EXPECT_TRUE(h.s->RemotePublicCert().has_value());
    }
    // Issuing no token is the intended behaviour here, so it must not be logged as a failure to
    // create one.
    EXPECT_THAT(caseLogs.All(), Not(HasSubstr("Failed create token for key")));
  }
}

// ---- one identity per session ----

TEST_F(SessionTest, LaterExchangeMustProveTheSameIdentity) {
  std::string tokenB;
  {
    Harness b(options);
    b.Start();
    // Token B comes from a separate session, since a session that has proven key A would refuse
    // key B's certificate.
    tokenB = b.Exchange(CertProof(TestKeys().keyB))->token();
  }
  Harness h(options);
  h.Start();
  ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
  auto keyA1 = h.link.SessionKey();
  std::string tokenA;

  // Another key's certificate, or its token: refused, the session key stays.
  for (const auto& request : {CertProof(TestKeys().keyB), TokenProof(tokenB)}) {
    auto offer = h.link.Offer(request);
    h.Send(pb::CLIENT_PARAM_EXCHANGE, *offer);
    EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
    EXPECT_THAT(logs.All(), HasSubstr("key identity differs from the one proven in this session"));
    // The probe is encrypted under the key agreed at first. An answer shows that the refused
    // exchange did not replace the key on the server.
    EXPECT_EQ(h.CertificateCheck(TestKeys().keyA), std::optional<bool>(true));
  }
  // The same key again: a new session key.
  auto again = h.Exchange(CertProof(TestKeys().keyA, KeyCurve::kP256Record));
  ASSERT_TRUE(again);
  // The identity stays the same but the key must change, since the new exchange uses fresh
  // parameters, here on another curve as well.
  EXPECT_NE(h.link.SessionKey(), keyA1);
  EXPECT_EQ(h.CertificateCheck(TestKeys().keyA), std::optional<bool>(true));
  h.End();
  EXPECT_EQ(h.s->RemotePublicCert()->SubjectCommonName(), "0x0000ABCD");
}

// The server key service, failing to sign on demand.
class FlakySigner : public cert::KeyService {
 public:
  // Wraps the shared key service and passes everything on to it except signing while `fail` is
  // set. Init does nothing, because the wrapped service has been initialised by the test PKI
  // already.
  explicit FlakySigner(std::shared_ptr<cert::KeyService> real) : real_(std::move(real)) {}
  Status Init() override { return {}; }
  std::string PublicCertificate() const override { return real_->PublicCertificate(); }
  Result<cert::Bytes> SignRSA256(std::span<const std::uint8_t> data) const override {
    if (fail) return Fail("signer unavailable");
    return real_->SignRSA256(data);
  }
  Result<cert::X509Certificate> Validate(std::string_view c) const override { return real_->Validate(c); }
  // Switched by the test thread while the session thread may be signing, hence atomic.
  std::atomic<bool> fail{false};

 private:
  std::shared_ptr<cert::KeyService> real_;
};

// Signing is the last step that can fail after the key side's proof has been accepted. The first
// half shows that a failure on a fresh session stores nothing, the second that a failure on a
// later exchange leaves the earlier key in force.
TEST_F(SessionTest, FailedServerSignatureChangesNothing) {
  auto signer = std::make_shared<FlakySigner>(TestKeys().keyService);
  options.keyService = signer;
  {
    signer->fail = true;
    Harness h(options);
    h.Start();
    EXPECT_FALSE(h.Exchange(CertProof(TestKeys().keyA)).has_value());
    EXPECT_THAT(logs.All(), HasSubstr("Failed to handle request. failed sign public params: signer unavailable"));
    h.End();
    EXPECT_FALSE(h.s->HasSessionKey());
    EXPECT_FALSE(h.s->RemotePublicCert().has_value());
    EXPECT_FALSE(h.s->ProvenIdentity().has_value());
  }
  {
    signer->fail = false;
    Harness h(options);
    h.Start();
    ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
    // Saved so that the key side can be put back to it after the failed exchange; the check at the
    // end then tests the server's key alone.
    auto agreed = h.link.SessionKey();
    signer->fail = true;
    auto offer = h.link.Offer(CertProof(TestKeys().keyA));
    h.Send(pb::CLIENT_PARAM_EXCHANGE, *offer);
    EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
    // The first key still holds on both sides.
    h.link.SetSessionKey(agreed);
    EXPECT_EQ(h.CertificateCheck(TestKeys().keyA), std::optional<bool>(true));
  }
}

// ---- certificate check (108) ----

TEST_F(SessionTest, CertificateCheckStoresNothing) {
  Harness h(options);
  h.Start();
  ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
  EXPECT_EQ(h.CertificateCheck(TestKeys().foreignKey), std::optional<bool>(false));
  EXPECT_THAT(logs.All(), HasSubstr("Failed to verify key new certificate against our CA"));
  // The certificate is key B's and valid under the CA, but the request is signed with key A's
  // private key. The chain check passes and the signature check fails, which is why a different
  // log line is expected from the one for the foreign certificate.
  Pair mismatched{TestKeys().keyA.key, TestKeys().keyB.cert};
  EXPECT_EQ(h.CertificateCheck(mismatched), std::optional<bool>(false));
  EXPECT_THAT(logs.All(), HasSubstr("Could not verify key new certificate signature"));
  EXPECT_EQ(h.CertificateCheck(TestKeys().keyB), std::optional<bool>(true));
  h.End();
  // Key B's certificate was accepted just before, so this shows that a successful check does not
  // change who the session belongs to.
  EXPECT_EQ(h.s->RemotePublicCert()->SubjectCommonName(), "0x0000ABCD");
  EXPECT_EQ(h.s->ProvenIdentity()->CommonName, "0x0000ABCD");
}

// ---- end of session ----

domain::Key TestKey() {
  domain::Key k;
  k.ID = "key-1";
  // The serial matches key A's common name 0x0000ABCD, and EventOfType expects this serial and
  // this ID. Tests that prove key A and look for events must use these values together.
  k.Serial = 0xABCD;
  k.BoxNo = "B1";
  k.LogLoginEvent = true;
  k.Longitude = 18.5;
  return k;
}


TEST_F(SessionTest, FinalEndsTheSessionOnceAfterTheWholeRead) {
  struct Case {
    const char* name;
    int finals;
    bool helloAfter;
  };
  const Case cases[] = {{"final then hello", 1, true}, {"two finals", 2, false}, {"final, hello, final", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mock for each case makes the expected single call count per case. It is verified
    // explicitly at the end of the loop, because `options` still holds the mock and would delay
    // the check until after the case.
    auto tx = std::make_shared<NiceMock<ostrel::testing::MockTransactionService>>();
    options.transactionService = tx;
    EXPECT_CALL(*tx, NoSchedulesSent(0xABCDu, false)).Times(1);
    Harness h(options);
    // Without accepted key details the session would call no service at its end, and the expected
    // NoSchedulesSent would not come.
    h.s->SetKeyDetails(TestKey());
    Bytes read;
    auto final = KeyLink::Frame(RawBody(pb::FINAL, {}));
    pb::HelloPacket hello;
    hello.set_version(7);
    read.insert(read.end(), final.begin(), final.end());
    if (c.helloAfter) {
      auto f = h.link.Framed(pb::CLIENT_HELLO, hello);
      read.insert(read.end(), f->begin(), f->end());
    }
    if (c.finals == 2) read.insert(read.end(), final.begin(), final.end());
    // Everything is fed before the session starts, so the first read returns it in one piece.
    // FINAL marks the session as ending, but the rest of that read is still handled: the hello is
    // answered, and a second FINAL adds no second call.
    h.Feed(read);  // one chunk: one read
    h.Start();
    ASSERT_TRUE(h.Ended());
    auto frames = h.Replies(0);
    ASSERT_EQ(frames.size(), c.helloAfter ? 1u : 0u);
    EXPECT_TRUE(h.peer->Closed());
    ::testing::Mock::VerifyAndClearExpectations(tx.get());
  }
}

// Handlers of later features, faked through the seam.
struct FakeTransactions : TransactionHandler {
  explicit FakeTransactions(bool ok) : ok(ok) {}
  // An acknowledgement gets an empty Reply, which sends nothing. Any other command is answered
  // with the key's serial in the sequence field, so the test can see that the session passed its
  // own key details to the handler.
  Result<Reply> Handle(pb::BufferType command, std::span<const std::uint8_t>, SessionInfo& info) override {
    ++calls;
    if (command == pb::ACKNOWLEDGE_MESSAGE) return Reply{};
    pb::KeyTransactionSetup setup;
    setup.set_sequence(info.KeySerial());
    return proto::CreateOstrelMessage(pb::TRANSACTION_CONFIG_REPLY, setup);
  }
  // Decides what the session reports at its end: UploadedState and success for true, the failed
  // transfer event for false, as far as events are switched on.
  bool Success() const override { return ok; }
  bool ok;
  int calls = 0;
};
struct FakeEvents : EventUploadHandler {
  Result<Reply> Handle(pb::BufferType, std::span<const std::uint8_t>, SessionInfo&) override { return Reply{}; }
  bool Success() const override { return true; }
};
struct FakeNotifications : NotificationHandler {
  Result<Reply> Handle(pb::BufferType, std::span<const std::uint8_t>, SessionInfo&) override {
    // An error from a handler is logged and gets no reply, and the session goes on; the outcome
    // test looks for this text in the log.
    return Fail("no notification today");
  }
};
struct FakeRequests : RequestManager {
  Result<Reply> Handle(pb::BufferType, std::span<const std::uint8_t>, SessionInfo&) override { return Reply{}; }
  // The names are deliberately out of order, so the expectation on TransferCompleted also checks
  // that the list arrives unsorted and complete.
  std::vector<std::string> DownloadedFiles() const override { return {"t-2", "t-1"}; }
};

MATCHER_P(EventOfType, type, "") { return arg.Type == type && arg.KeySerial == 0xABCD && *arg.KeyId == "key-1"; }

// Strict mocks and a fixed sequence pin down which calls are made at the end and in what order.
// With delivery and events on there are five: upload event, download state, transfer event, cache
// cleared, transfer completed. With delivery and events off, two remain: the download state and
// the completed transfer.
TEST_F(SessionTest, FinishReportsTheOutcome) {
  struct Case {
    const char* name;
    bool transactions;
    bool delivered;
    bool logTransferEvents;
  };
  const Case cases[] = {
      {"delivered, events on", true, true, true},
      {"not delivered, events on", true, false, true},
      {"delivered, events off", true, true, false},
      {"no access request", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_shared<::testing::StrictMock<ostrel::testing::MockVornService>>();
    auto tx = std::make_shared<::testing::StrictMock<ostrel::testing::MockTransactionService>>();
    options.vornService = v;
    options.transactionService = tx;
    options.logic = NewSessionLogic(c.logTransferEvents, true, false);
    {
      ::testing::InSequence order;
      if (c.logTransferEvents) EXPECT_CALL(*v, LogEvent(EventOfType(domain::EventUploadSuccess))).WillOnce([] { return true; });
      if (c.transactions && c.delivered) EXPECT_CALL(*v, UpdateDownloadState(0xABCDu, "UPDATED")).WillOnce([] { return Status{}; });
      if (c.transactions && c.logTransferEvents) {
        if (c.delivered) {
          EXPECT_CALL(*v, LogEvent(EventOfType(domain::EventTransferSuccess))).WillOnce([] { return true; });
          EXPECT_CALL(*tx, ClearCache(0xABCDu));
        } else {
          EXPECT_CALL(*v, LogEvent(EventOfType(domain::EventTransferFailed))).WillOnce([] { return true; });
        }
      }
      // Applies to a session in which no access request came, so no transaction handler was ever
      // made. A delivery that failed does not count as this case.
      if (!c.transactions) EXPECT_CALL(*tx, NoSchedulesSent(0xABCDu, false)).WillOnce([] { return Status{}; });
      EXPECT_CALL(*v, TransferCompleted(std::vector<std::string>{"t-2", "t-1"})).WillOnce([] { return Status{}; });
    }
    int made = 0;
    HandlerFactories f;
    f.transaction = [&](const HandlerContext& ctx) {
      // Counted to show that the handler is made once: two access requests and an acknowledgement
      // all go to the same one.
      ++made;
      EXPECT_EQ(ctx.maxTXSize, 4096u);
      return std::make_unique<FakeTransactions>(c.delivered);
    };
    f.eventUpload = [](const HandlerContext&, const domain::Key* k) {
      EXPECT_NE(k, nullptr);
      return std::make_unique<FakeEvents>();
    };
    f.notification = [](const HandlerContext&) { return std::make_shared<FakeNotifications>(); };
    f.requestManager = [](const HandlerContext&, std::shared_ptr<NotificationHandler> n) {
      EXPECT_NE(n, nullptr);
      return std::make_unique<FakeRequests>();
    };
    Harness h(options, f);
    h.s->SetKeyDetails(TestKey());
    h.Start();
    ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
    pb::AcknowledgeMessage ack;
    // An acknowledgement before any access request is ignored.
    h.Send(pb::ACKNOWLEDGE_MESSAGE, ack);
    EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
    if (c.transactions) {
      pb::AccessRequest req;
      for (int i = 0; i < 2; ++i) {
        h.Send(pb::ACCESS_REQUEST, req);
        auto frames = h.Drain();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].command, pb::TRANSACTION_CONFIG_REPLY);
        EXPECT_TRUE(frames[0].encrypted);
        EXPECT_EQ(Decode<pb::KeyTransactionSetup>(frames[0]).sequence(), 0xABCDu);
      }
      h.Send(pb::ACKNOWLEDGE_MESSAGE, ack);
      EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
      EXPECT_EQ(made, 1);
    }
    // None of these three is answered: two fakes return an empty Reply and the notification fake
    // fails. The messages can be of any type, because the fakes do not read the payload.
    h.Send(pb::EVENT_UPLOAD_REQUEST, pb::EventMessages{});
    h.Send(pb::UPDATE_REQUEST, pb::KeyBusy{});
    h.Send(pb::NOTIFICATION_REQUEST, pb::KeyBusy{});
    EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
    EXPECT_THAT(logs.All(), HasSubstr("Failed to handle request. no notification today"));
    h.Feed(KeyLink::Frame(RawBody(pb::FINAL, {})));
    ASSERT_TRUE(h.Ended());
    ::testing::Mock::VerifyAndClearExpectations(v.get());
    ::testing::Mock::VerifyAndClearExpectations(tx.get());
  }
}

// A session whose key details were never accepted reaches no service at its
// end, whatever it did before: a bare FINAL (no NoSchedulesSent with serial
// 0), or a connection that proved itself and ran every handler but whose
// key details never came or were refused, ended by FINAL or by its peer.
TEST_F(SessionTest, EndsWithoutAcceptedKeyDetailsCallNoService) {
  struct Case {
    const char* name;
    bool proven;    // the parameter exchange and handlers ran
    bool refused;   // key details came and were refused
    bool final;     // ended by FINAL, else by end of stream
  };
  const Case cases[] = {
      {"bare FINAL", false, false, true},
      {"proven, no key details, FINAL", true, false, true},
      {"proven, key details refused, FINAL", true, true, true},
      {"proven, no key details, peer closed", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Strict: any call to either service fails the case.
    options.vornService = std::make_shared<::testing::StrictMock<ostrel::testing::MockVornService>>();
    options.transactionService = std::make_shared<::testing::StrictMock<ostrel::testing::MockTransactionService>>();
    options.logic = NewSessionLogic(true, true, false);
    HandlerFactories f;
    f.transaction = [](const HandlerContext&) { return std::make_unique<FakeTransactions>(true); };
    f.eventUpload = [](const HandlerContext&, const domain::Key*) { return std::make_unique<FakeEvents>(); };
    f.notification = [](const HandlerContext&) { return std::make_shared<FakeNotifications>(); };
    f.requestManager = [](const HandlerContext&, std::shared_ptr<NotificationHandler>) {
      return std::make_unique<FakeRequests>();
    };
    Harness h(options, f);
    // An empty value stands for details that were refused, as distinct from none having come at
    // all.
    if (c.refused) h.s->SetKeyDetails(std::nullopt);
    h.Start();
    if (c.proven) {
      ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
      // The handlers run although no key details were accepted; the exchange and a shown session
      // key are enough for that. It makes the test stricter, since there is an outcome to report
      // and still no service may be called.
      h.Send(pb::ACCESS_REQUEST, pb::AccessRequest{});
      h.Send(pb::EVENT_UPLOAD_REQUEST, pb::EventMessages{});
      h.Send(pb::UPDATE_REQUEST, pb::KeyBusy{});
      EXPECT_EQ(h.Drain().size(), 1u);  // the fake's TRANSACTION_CONFIG_REPLY
    }
    if (c.final) {
      h.Feed(KeyLink::Frame(RawBody(pb::FINAL, {})));
      ASSERT_TRUE(h.Ended());
    } else {
      h.End();
    }
    EXPECT_TRUE(h.peer->Closed());
  }
}

// The exchange has to come first. Without a session key the commands would be refused as
// undecryptable and would not get as far as the search for a handler. One message type serves for
// all commands, because the payload is not looked at when no handler exists.
TEST_F(SessionTest, CommandsWithoutHandlerAreLoggedAndIgnored) {
  Harness h(options);
  h.Start();
  ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
  for (int command : {pb::ACCESS_REQUEST, pb::NOTIFICATION_REQUEST, pb::KEY_BUSY,
                      pb::EVENT_UPLOAD_REQUEST, pb::UPDATE_REQUEST, pb::CA_INFO_REPLY}) {
    h.Send(command, pb::KeyBusy{});
  }
  EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
  EXPECT_THAT(logs.All(), HasSubstr("No handler for command ACCESS_REQUEST; ignored"));
  EXPECT_THAT(logs.All(), HasSubstr("No handler for command CA_INFO_REPLY; ignored"));
}

// Without a session key no encrypted command reaches a handler, not even an
// empty one that needs no decryption: each is refused as a payload that
// does not decrypt, and the session goes on. Once the key has shown the
// session key, a payload that fails is logged and skipped and an empty one
// is handled.
// Every encrypted command with a handler, and one without a name.
const int kEncryptedCommands[] = {pb::HELLO_KEY_DETAILS,   pb::ACCESS_REQUEST, pb::ACKNOWLEDGE_MESSAGE,
                                  pb::NOTIFICATION_REQUEST, pb::KEY_BUSY,       pb::EVENT_UPLOAD_REQUEST,
                                  pb::UPDATE_REQUEST,       pb::FILE_TRANSFER_RESPONSE, pb::TRANSFER_ACK,
                                  pb::CA_INFO_REPLY,        pb::CERTIFICATE_VERIFY_REQUEST, 20};

// Fake handlers whose making is noted in `made`.
HandlerFactories RecordingFactories(std::vector<std::string>& made) {
  // The factories keep a reference to the caller's vector, so it has to outlive every session made
  // with them. An entry is added when a handler is made, not when it is used.
  HandlerFactories f;
  f.transaction = [&made](const HandlerContext&) {
    made.push_back("transaction");
    return std::make_unique<FakeTransactions>(true);
  };
  f.eventUpload = [&made](const HandlerContext&, const domain::Key*) {
    made.push_back("event upload");
    return std::make_unique<FakeEvents>();
  };
  f.notification = [&made](const HandlerContext&) {
    made.push_back("notification");
    return std::make_shared<FakeNotifications>();
  };
  f.requestManager = [&made](const HandlerContext&, std::shared_ptr<NotificationHandler>) {
    made.push_back("request manager");
    return std::make_unique<FakeRequests>();
  };
  return f;
}

TEST_F(SessionTest, EncryptedCommandsWithoutSessionKeyReachNoHandler) {
  const auto& commands = kEncryptedCommands;
  std::vector<std::string> made;
  HandlerFactories f = RecordingFactories(made);
  // Nothing reaches the platform either (the key details would look the key up).
  auto v = std::make_shared<::testing::StrictMock<ostrel::testing::MockVornService>>();
  options.vornService = v;
  Harness h(options, f);
  h.Start();
  // Header-only frames, and payloads under a key the server never agreed;
  // first on a fresh connection, then after an exchange that proved nothing.
  auto sendAll = [&] {
    for (int command : commands) {
      h.Feed(KeyLink::Frame(RawBody(command, {})));
      // The key side is given a key the server never agreed, so that it can encrypt at all. The
      // header-only frame above covers the case in which there is nothing to decrypt.
      h.link.SetSessionKey(Bytes(16, 0x5A));
      auto sealed = h.link.Envelope(command, pb::KeyBusy{}, true);
      ASSERT_TRUE(sealed);
      h.Feed(KeyLink::Frame(*sealed));
    }
    EXPECT_THAT(h.Drain(), ::testing::IsEmpty());
  };
  sendAll();
  auto none = h.Exchange(KeyExchangeRequest{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ByteSizeLong(), 0u);
  sendAll();
  EXPECT_THAT(made, ::testing::IsEmpty());
  auto messages = logs.Messages();
  for (int command : commands) {
    SCOPED_TRACE(command);
    auto refused = fmt::format("Invalid encrypted payload for message {}", command);
    // Two frames per command in each of two rounds make four refusals. The "Handling" line must be
    // missing as well, which places the refusal before the dispatch to a handler.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), refused), 4);
    auto handled = fmt::format("Handling {} from", pb::BufferTypeName(command));
    EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), [&](auto& m) { return m.starts_with(handled); }));
  }

  ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
  // Shows the session key first. Before that a single frame that does not decrypt would end the
  // session, and the rest of this test needs it to go on.
  EXPECT_EQ(h.CertificateCheck(TestKeys().keyA), std::optional<bool>(true));
  EXPECT_TRUE(h.s->KeyShown());
  KeyLink guesser;
  guesser.SetSessionKey(Bytes(16, 0x5A));
  h.Feed(KeyLink::Frame(*guesser.Envelope(pb::ACCESS_REQUEST, pb::AccessRequest{}, true)));
  h.Feed(KeyLink::Frame(RawBody(pb::ACCESS_REQUEST, {})));
  auto frames = h.Drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, pb::TRANSACTION_CONFIG_REPLY);
  EXPECT_THAT(made, ::testing::ElementsAre("transaction"));
  messages = logs.Messages();
  // ACCESS_REQUEST is number 6. Four refusals come from the two rounds above and the fifth from
  // the frame encrypted under the guessed key; the empty one after it is handled and adds none.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Invalid encrypted payload for message 6"), 5);
  EXPECT_TRUE(h.s->Running());
}

// After a parameter exchange nothing runs for the key until it has shown the
// session key: a recorded exchange sent again passes the identity proof and
// agrees a key that its sender cannot compute. The first encrypted frame
// that does not decrypt under that key and pass its CRC, an empty one
// included, ends the session; nothing after it in the same read is handled,
// so that a guess at the CRC costs a whole handshake.
TEST_F(SessionTest, ReplayedExchangeGetsOneTryAtTheSessionKey) {
  // The recorder plays the genuine key. Its private parameters stay in this object, and the
  // harness replays just the recorded bytes, so its own link cannot compute the key that the
  // server agrees.
  KeyLink recorder;
  auto offer = recorder.Offer(CertProof(TestKeys().keyA));
  ASSERT_TRUE(offer);
  auto recorded = recorder.Framed(pb::CLIENT_PARAM_EXCHANGE, *offer);
  ASSERT_TRUE(recorded);
  KeyLink guesser;
  guesser.SetSessionKey(Bytes(16, 0x5A));
  struct Case {
    std::string name;
    int command;
    Bytes payload;
  };
  std::vector<Case> cases;
  for (int command : kEncryptedCommands) {
    cases.push_back({fmt::format("header only, command {}", command), command, {}});
  }
  auto guessed = guesser.Envelope(pb::ACCESS_REQUEST, pb::AccessRequest{}, true);
  ASSERT_TRUE(guessed);
  // The first eight bytes are dropped because RawBody puts its own header in front again.
  cases.push_back({"payload under a guessed key", pb::ACCESS_REQUEST, Bytes(guessed->begin() + 8, guessed->end())});
  // With a 16-byte IV, 15 bytes are one too few, while the next case has exactly an IV and nothing
  // to decrypt after it. Together with the header-only frames this makes 15 cases.
  cases.push_back({"payload shorter than an IV", pb::NOTIFICATION_REQUEST, Bytes(15, 0x41)});
  cases.push_back({"IV alone", pb::EVENT_UPLOAD_REQUEST, Bytes(16, 0x41)});

  std::vector<std::string> made;
  HandlerFactories f = RecordingFactories(made);
  options.vornService = std::make_shared<::testing::StrictMock<ostrel::testing::MockVornService>>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLogs;
    Harness h(options, f);
    h.Start();
    // One read: the exchange, the frame, and a hello that must go unanswered.
    Bytes wire = *recorded;
    auto frame = KeyLink::Frame(RawBody(c.command, c.payload));
    wire.insert(wire.end(), frame.begin(), frame.end());
    auto hello = h.link.Framed(pb::CLIENT_HELLO, pb::HelloPacket{});
    wire.insert(wire.end(), hello->begin(), hello->end());
    // Feeding all three frames at once tests that the rest of a read is dropped. If the hello came
    // in a later read, its missing answer would prove only that the session had ended.
    h.Feed(wire);
    ASSERT_TRUE(h.Ended());
    auto frames = h.Replies(0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, pb::SERVER_PARAM_EXCHANGE);
    // The two states differ: the server holds a key from the moment it accepts the exchange, but
    // the key counts as shown only after a frame has decrypted under it.
    EXPECT_TRUE(h.s->HasSessionKey());
    EXPECT_FALSE(h.s->KeyShown());
    EXPECT_THAT(made, ::testing::IsEmpty());
    auto messages = caseLogs.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         fmt::format("Invalid encrypted payload for message {}", c.command)),
              1);
    // The exchange is the only frame handled; the hello after the frame is not.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](auto& m) { return m.starts_with("Handling "); }), 1);
    // Not a missed deadline: the connection closes as usual.
    EXPECT_TRUE(h.peer->Closed());
    EXPECT_FALSE(h.peer->WasReset());
  }
}

// Answers every notification request with its own content, remembering
// where the session handed each payload over.
struct EchoNotifications : NotificationHandler {
  Result<Reply> Handle(pb::BufferType, std::span<const std::uint8_t> payload, SessionInfo&) override {
    // Stores a view and not a copy, so the test can look at the session's own memory after the
    // call. Such a view is good only while the session lives and its buffer has not been replaced,
    // which is why the test reads just the newest one.
    seen.push_back(payload);
    pb::Notification n;
    EXPECT_TRUE(n.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    return proto::CreateOstrelMessage(pb::NOTIFICATION_REPLY, n);
  }
  std::vector<std::span<const std::uint8_t>> seen;
};

// The session's one cipher decrypts and encrypts payloads of any size in
// turn (its buffers grow and are reused), and every decrypted payload is
// wiped once handled.
TEST_F(SessionTest, EncryptedPayloadsRoundTripAndAreWipedOnceHandled) {
  auto echo = std::make_shared<EchoNotifications>();
  HandlerFactories f;
  f.notification = [&](const HandlerContext&) { return echo; };
  Harness h(options, f);
  h.Start();
  ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
  // The large payload comes first so that the smaller ones reuse a buffer that still has room. For
  // n = 0 the sequence is 1, so there is still something to encrypt, because protobuf leaves out a
  // field with the value zero.
  for (std::uint32_t n : {3000u, 10u, 0u, 700u}) {
    pb::Notification sent;
    sent.set_top(std::string(n, 'q'));
    sent.set_sequence(n + 1);
    h.Send(pb::NOTIFICATION_REQUEST, sent);
    auto frames = h.Drain();
    ASSERT_EQ(frames.size(), 1u) << n;
    EXPECT_TRUE(frames[0].encrypted);
    auto back = Decode<pb::Notification>(frames[0]);
    EXPECT_EQ(back.top(), sent.top());
    EXPECT_EQ(back.sequence(), n + 1);
    ASSERT_FALSE(echo->seen.empty());
    // Read after Drain has returned: the barrier's answer proves that the notification was fully
    // handled, wiping included. The size must cover the text, or an empty view would pass the
    // check for zeros.
    auto handled = echo->seen.back();
    EXPECT_GE(handled.size(), n);
    EXPECT_TRUE(std::all_of(handled.begin(), handled.end(), [](std::uint8_t b) { return b == 0; })) << n;
  }
}

// A running session of key 0x0000ABCD [B1] that proved itself and started
// an event upload; its platform expects to hear once that the upload failed.
std::unique_ptr<Harness> UploadingSession(SessionOptions options) {
  auto v = std::make_shared<NiceMock<ostrel::testing::MockVornService>>();
  // FakeEvents itself reports success, yet a failed upload is expected, because the tests using
  // this session end it by a read error, an end of stream or a stalled write and not by FINAL. The
  // expectation is checked when the mock is destroyed.
  EXPECT_CALL(*v, LogEvent(EventOfType(domain::EventUploadFailed))).WillOnce([] { return true; });
  options.vornService = v;
  HandlerFactories f;
  f.eventUpload = [](const HandlerContext&, const domain::Key*) { return std::make_unique<FakeEvents>(); };
  // On the heap because a Harness cannot be moved: its thread holds a pointer to it. The checks
  // below are non-fatal ones, since a fatal assertion is not allowed in a function that returns a
  // value.
  auto h = std::make_unique<Harness>(options, f);
  h->s->SetKeyDetails(TestKey());
  h->Start();
  EXPECT_TRUE(h->Exchange(KeyExchangeRequest{.cert_pem = TestKeys().keyA.cert, .key_pem = TestKeys().keyA.key}));
  h->Send(pb::EVENT_UPLOAD_REQUEST, pb::EventMessages{});
  // Waits until the upload has reached its handler. If the connection broke before that, there
  // would be no upload to report as failed.
  h->Drain();
  return h;
}

TEST_F(SessionTest, ReadFailureAfterUploadLogsTheFailedUpload) {
  auto h = UploadingSession(options);
  h->peer->FeedError(Error::New("connection reset by peer"));
  ASSERT_TRUE(h->Ended());
  EXPECT_THAT(logs.All(), HasSubstr("Error while reading data for 0x0000ABCD [B1]. connection reset by peer"));
}

TEST_F(SessionTest, ReadDeadline) {
  for (auto timeout : {std::chrono::nanoseconds(4min), std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE(timeout.count());
    LogCapture caseLogs;
    options.tcpReadTimeout = timeout;
    Harness h(options);
    h.Start();
    // Makes sure that the session has both read and written before the time-out, so both lists of
    // deadlines have entries to check.
    h.Drain();
    h.peer->FeedTimeout();
    ASSERT_TRUE(h.Ended());
    auto messages = caseLogs.Messages();
    bool announced = std::find(messages.begin(), messages.end(),
                               "Session's TCP Read Timeout for [192.0.2.10:50000] enabled to 4m0s") != messages.end();
    EXPECT_EQ(announced, timeout.count() > 0);
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](auto& m) {
      return m.starts_with("Read timeout ") && m.find("i/o timeout") != std::string::npos && m.ends_with(" for unknown");
    }));
    // An empty deadline means to wait without limit. With a time-out of zero all of them must be
    // empty, yet a time-out reported by the connection still ends the session.
    for (auto& d : h.peer->ReadDeadlines()) EXPECT_EQ(d.has_value(), timeout.count() > 0);
    ASSERT_FALSE(h.peer->WriteDeadlines().empty());
    for (auto& d : h.peer->WriteDeadlines()) EXPECT_EQ(d.has_value(), timeout.count() > 0);
  }
}

// Until the key proves an identity every read and every write waits at
// most until the read time-out after the accept; from the proof on each
// gets its own.
TEST_F(SessionTest, ReadsAndWritesBeforeTheProofShareOneDeadline) {
  options.tcpReadTimeout = 4min;
  Harness h(options);
  h.Start();
  // Two rounds give at least two reads and two writes. With one of each, a deadline renewed at
  // every call could not be told from a shared one.
  h.Drain();
  h.Drain();
  auto reads = h.peer->ReadDeadlines();
  auto writes = h.peer->WriteDeadlines();
  ASSERT_GE(reads.size(), 2u);
  ASSERT_GE(writes.size(), 2u);
  const Deadline accepted = reads.front();
  ASSERT_TRUE(accepted.has_value());
  for (auto& d : reads) EXPECT_EQ(d, accepted);
  for (auto& d : writes) EXPECT_EQ(d, accepted);
  // The exchange alone proves nothing: a recording of it would do as well.
  ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
  h.Drain();
  EXPECT_EQ(h.peer->ReadDeadlines().back(), accepted);
  EXPECT_EQ(h.peer->WriteDeadlines().back(), accepted);
  auto proven = [&] {
    // The round makes the session start another read and write after the proof. Their deadlines
    // are later than the first because they count four minutes from now and not from the accept.
    h.Drain();
    ASSERT_TRUE(h.peer->ReadDeadlines().back().has_value());
    ASSERT_TRUE(h.peer->WriteDeadlines().back().has_value());
    EXPECT_GT(*h.peer->ReadDeadlines().back(), *accepted);
    EXPECT_GT(*h.peer->WriteDeadlines().back(), *accepted);
  };
  EXPECT_EQ(h.CertificateCheck(TestKeys().keyA), std::optional<bool>(true));
  proven();
  // A later exchange asks for its new key to be shown, but the connection
  // has proven itself and keeps its own deadlines.
  ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
  EXPECT_FALSE(h.s->KeyShown());
  proven();
  // The second exchange asked for its new key to be shown, and an empty encrypted frame does not
  // show it. The session ends, although the connection had proven itself with the earlier key.
  h.Feed(KeyLink::Frame(RawBody(pb::ACCESS_REQUEST, {})));
  ASSERT_TRUE(h.Ended());
}

// A session that ends because its peer missed a deadline closes with a
// reset, so that replies the peer never read are dropped; every other end
// closes as usual.
TEST_F(SessionTest, OnlyAMissedDeadlineClosesWithAReset) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> end;
    bool reset;
  };
  // Wrapped around ErrTimeout, and wrapped once more in the handshake case, so the session has to
  // recognise a time-out through several layers of an error.
  const Error timedOut = Error::Wrap("read memory 192.0.2.10:50000", ErrTimeout);
  const Case cases[] = {
      {"read deadline", [](Harness& h) { h.peer->FeedTimeout(); }, true},
      {"write deadline",
       [&](Harness& h) {
         // A failing write shows only when there is something to write, so a hello is sent to call
         // for a reply.
         h.peer->FailWrites(timedOut);
         h.Send(pb::CLIENT_HELLO, pb::HelloPacket{});
       },
       true},
      {"TLS handshake deadline", [&](Harness& h) { h.peer->FailHandshake(Error::Wrap("failed tls handshake", timedOut)); },
       true},
      {"FINAL", [](Harness& h) { h.Feed(KeyLink::Frame(RawBody(pb::FINAL, {}))); }, false},
      {"end of stream", [](Harness& h) { h.peer->FeedEOF(); }, false},
      {"read error", [](Harness& h) { h.peer->FeedError(Error::New("connection reset by peer")); }, false},
      {"failed TLS handshake", [](Harness& h) { h.peer->FailHandshake(Error::New("failed tls handshake: tls: bad")); },
       false},
  };
  options.tcpReadTimeout = 4min;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(options);
    // Runs before the session starts, so the condition is in place at the first read, write or
    // handshake and the outcome does not depend on timing.
    c.end(h);
    h.Start();
    ASSERT_TRUE(h.Ended());
    EXPECT_TRUE(h.peer->Closed());
    EXPECT_EQ(h.peer->WasReset(), c.reset);
  }
}

// Bytes that were there before the deadline after the accept are not
// served after it: the session ends unanswered.
TEST_F(SessionTest, WaitingBytesAreNotServedPastTheDeadlineAfterAccept) {
  options.tcpReadTimeout = 100ms;
  Harness h(options);
  h.Send(pb::CLIENT_HELLO, pb::HelloPacket{});
  // The session was created before the wait and starts after it, so 150 ms have passed against a
  // limit of 100. The limit thus counts from the creation of the session and not from the start of
  // its thread.
  std::this_thread::sleep_for(150ms);
  h.Start();
  ASSERT_TRUE(h.Ended());
  EXPECT_THAT(h.Replies(0), ::testing::IsEmpty());
  EXPECT_THAT(logs.All(), HasSubstr("i/o timeout for unknown"));
}

// A reply that cannot be written within its deadline ends the session with
// one log line: the rest of the read is not handled, and a started event
// upload counts as failed. Any other write error shows at the next read.
TEST_F(SessionTest, WriteFailures) {
  struct Case {
    const char* name;
    Error error;
    bool ends;
  };
  const Case cases[] = {
      {"broken pipe", Error::New("broken pipe"), false},
      {"stalled", Error::Wrap("write memory 192.0.2.10:50000", ErrTimeout), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLogs;
    auto h = UploadingSession(options);
    // Everything logged up to here belongs to the setup, which has hellos of its own. The counts
    // below begin after it.
    const auto before = caseLogs.Messages().size();
    h->peer->FailWrites(c.error);
    Bytes twoHellos = *h->link.Framed(pb::CLIENT_HELLO, pb::HelloPacket{});
    twoHellos.insert(twoHellos.end(), twoHellos.begin(), twoHellos.end());
    h->Feed(twoHellos);  // one read
    if (!c.ends) {
      // A broken pipe does not end the session by itself: both hellos are handled, both writes
      // fail, and it is still running after 200 ms. It then takes an end of stream to finish it.
      EXPECT_FALSE(h->Ended(200ms));
      h->peer->FeedEOF();
    }
    ASSERT_TRUE(h->Ended());
    EXPECT_TRUE(h->peer->Closed());
    auto messages = caseLogs.Messages();
    auto count = [&](std::string_view prefix) {
      return std::count_if(messages.begin() + before, messages.end(), [&](auto& m) { return m.starts_with(prefix); });
    };
    // For the stalled write the first reply already ends the session, so the second hello of the
    // same read is not handled and there is one failed write instead of two.
    EXPECT_EQ(count("Handling CLIENT_HELLO"), c.ends ? 1 : 2);
    EXPECT_EQ(count("Failed to write bytes to [192.0.2.10:50000]. " + c.error.Message()), c.ends ? 1 : 2);
    EXPECT_EQ(count("Error while reading data for 0x0000ABCD [B1]. EOF"), c.ends ? 0 : 1);
    EXPECT_EQ(count("Read timeout"), 0);
  }
}

TEST_F(SessionTest, NoKeyMaterialInLogsOrDumps) {
  // A global switch that sends dumps to standard output, so it is turned off again after the
  // capture to leave other tests undisturbed.
  wexo::SetDumpEnabled(true);
  ::testing::internal::CaptureStdout();
  std::string token;
  Bytes key;
  {
    Harness h(options);
    h.Start();
    auto reply = h.Exchange(CertProof(TestKeys().keyA));
    token = reply->token();
    key = h.link.SessionKey();
    h.CertificateCheck(TestKeys().keyB);
  }
  {
    Harness h(options);
    h.Start();
    h.Exchange(TokenProof(token));
    // The added character makes the token invalid, which takes the path that logs a parse failure.
    // That message must not repeat the token either.
    h.Exchange(TokenProof(token + "x"));
  }
  std::string dumped = ::testing::internal::GetCapturedStdout();
  wexo::SetDumpEnabled(false);
  // Proves that dumping was really on. Without it the negative checks would pass on an empty text.
  EXPECT_THAT(dumped, HasSubstr("Public Params"));
  std::string hexUpper, hexLower, hexDump;
  for (auto b : key) {
    hexUpper += fmt::format("{:02X}", b);
    hexLower += fmt::format("{:02x}", b);
  }
  // Key bytes could also appear in a dump with blanks between them. Five bytes in that form are
  // looked for, four here and the fifth at the comparison, which is short enough not to be split
  // easily by a row's layout.
  for (std::size_t i = 0; i < 4; ++i) hexDump += fmt::format("{:02X} ", key[i]);
  for (const std::string& text : {logs.All(), dumped}) {
    EXPECT_THAT(text, Not(HasSubstr(token)));
    // Looks for the signature part alone, from the last dot on, because a log that cut off the
    // front of the token would still give that part away.
    EXPECT_THAT(text, Not(HasSubstr(token.substr(token.rfind('.')))));
    EXPECT_THAT(text, Not(HasSubstr(hexUpper)));
    EXPECT_THAT(text, Not(HasSubstr(hexLower)));
    EXPECT_THAT(text, Not(HasSubstr(base64::Encode(key))));
    EXPECT_THAT(text, Not(HasSubstr(hexDump + fmt::format("{:02X}", key[4]))));
  }
}

// ---- the real handlers through a session ----

// The daemon's own handler factories behind a session, with a mocked platform:
// the event upload, the notification shared by command 13 and the update
// phase, the CA request and a file that the key refuses three times.
class RealHandlersTest : public SessionTest {
 protected:
  // 52 bytes with non-ASCII characters: more than the 31 of a schedule text.
  const std::string kTop = "Schl\u00fcssel f\u00fcr T\u00fcr 7 \u2014 Gr\u00fc\u00dfe aus K\u00f6ln, bitte!";

  RealHandlersTest() {
    domain::Key record;
    record.ID = "key-1";
    record.Serial = 0xABCD;
    record.BoxNo = "B1";
    record.Validated = true;
    record.LogLoginEvent = false;
    // The record is captured by value, since the mock calls this long after the constructor's
    // local variable is gone.
    ON_CALL(*vorn, FindKeyBySerial(0xABCDu)).WillByDefault([record](domain::KeySerialNumber) {
      return MaybeResult<domain::Key>(record);
    });
    ON_CALL(*vorn, GetKeyConfig(_)).WillByDefault([](domain::KeySerialNumber) {
      return MaybeResult<domain::KeyConfig>(domain::KeyConfig{});
    });
    ON_CALL(*vorn, FindByRfOrSerial(_, _)).WillByDefault([](std::int64_t, std::int32_t) {
      return MaybeResult<domain::Lock>(std::optional<domain::Lock>{});
    });
    ON_CALL(*vorn, LogEvent(_)).WillByDefault([this](const domain::Event& e) {
      // The mocks note their calls as text in one list, so a test can compare kinds, arguments and
      // order at once. The session thread writes the list; the test reads it after End has joined
      // that thread.
      calls.push_back(fmt::format("event {} key={}", e.ID, e.KeyId.value_or("none")));
      return true;
    });
    ON_CALL(*vorn, GetKeyNotification(_)).WillByDefault([this](domain::KeySerialNumber s) {
      calls.push_back(fmt::format("notification {:X}", s));
      return MaybeResult<domain::KeyNotification>(domain::KeyNotification{kTop, "bottom", "GREEN"});
    });
    ON_CALL(*vorn, FetchFiles(_)).WillByDefault([this](domain::KeySerialNumber s) {
      calls.push_back(fmt::format("fetch {:X}", s));
      domain::File f;
      f.Id = "f1";
      f.Name = "firmware.bin";
      // With packets of 512 bytes a file of 600 takes two, the second with 88, so the transfer
      // includes a short last packet.
      f.Data.assign(600, 0x5A);
      return Result<std::vector<domain::File>>(std::vector<domain::File>{f});
    });
    ON_CALL(*vorn, StartFileDownload(_)).WillByDefault([this](const std::string& id) {
      calls.push_back("start " + id);
      return Status{};
    });
    ON_CALL(*vorn, DownloadedFile(_)).WillByDefault([this](const std::string& id) {
      calls.push_back("downloaded " + id);
      return Status{};
    });
    ON_CALL(*vorn, FailedDownload(_, _, _))
        .WillByDefault([this](const std::string& id, const std::string& error, std::int64_t retries) {
          calls.push_back(fmt::format("failed {} {} {}", id, error, retries));
          return Status{};
        });
    ON_CALL(*vorn, UpdateKeyCA(_)).WillByDefault([this](const domain::UpdateCertificate& c) {
      calls.push_back(fmt::format("ca {} {}", c.KeyId, c.DistinguishName));
      return MaybeResult<domain::Certificate>(std::optional<domain::Certificate>{});
    });
  }

  // A reply as text: its command, what it carries, and "(plain)" when it was
  // not encrypted.
  std::string Describe(const KeyFrame& f) {
    std::string out;
    switch (f.command) {
      case pb::HELLO_SERVER_DETAILS:
        out = "5";
        break;
      case pb::EVENT_MESSAGE_ACKNOWLEDGE: {
        auto ack = Decode<pb::AcknowledgeMessage>(f);
        out = fmt::format("51 [{}]", fmt::join(ack.sequences(), ","));
        break;
      }
      case pb::NOTIFICATION_REPLY: {
        auto n = Decode<pb::Notification>(f);
        // A text that is not the complete one is shown with "cut:" and what arrived, so a failed
        // comparison tells at once how much of it was lost.
        out = fmt::format("14 {}|{}|{}", n.top() == kTop ? "TOP" : "cut:" + n.top(), n.bottom(), n.color());
        break;
      }
      case pb::FILE_TRANSFER_REQUEST:
        out = "102 " + Decode<pb::VornFileTransferRequest>(f).file().name();
        break;
      case pb::TRANSFER_DATA: {
        auto d = Decode<pb::VornFileTransferData>(f);
        out = fmt::format("104 seq={} len={}", d.sequence(), d.data().size());
        break;
      }
      default:
        out = std::to_string(f.command);
    }
    // An encrypted reply is left unmarked. The expected texts contain no "(plain)", so a reply
    // sent without encryption fails the comparison.
    return f.encrypted ? out : out + " (plain)";
  }

  std::vector<std::string> calls;
};

TEST_F(RealHandlersTest, EventUploadAndUpdatePhaseThroughASession) {
  using M = std::function<std::unique_ptr<google::protobuf::Message>()>;
  // One command with the replies it must bring, complete and in order. The message is given as a
  // function because protobuf messages of different types can be held only through a pointer to
  // their base class.
  struct Step {
    pb::BufferType command;
    M message;
    std::vector<std::string> replies;
  };
  const auto details = []() -> std::unique_ptr<google::protobuf::Message> {
    auto d = std::make_unique<pb::KeyDetails>();
    d->set_key_serial(0xABCD);
    d->set_key_box("B1");
    d->set_key_sw_version(0x010203);
    return d;
  };
  const auto upload = [](std::uint32_t sequence) -> M {
    return [sequence] {
      auto m = std::make_unique<pb::EventMessages>();
      auto* e = m->add_events();
      e->set_sequence(sequence);
      e->set_event(7);
      e->set_time(1700000000);
      e->set_hitag(std::string("\x01\x02\x03\x04\x05", 5));
      e->set_lock_serial(0x00C0FFEE);
      return m;
    };
  };
  const auto empty = []() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<pb::KeyBusy>(); };
  const auto packet = [](std::uint32_t size) -> M {
    return [size] {
      auto m = std::make_unique<pb::VornFileTransferResponse>();
      m->set_packet_size(size);
      return m;
    };
  };
  // A sequence of zero or more confirms that packet, and -1 refuses the file. The third refusal
  // ends the attempts: the session reports the download as failed with a count of 3 and sends 101.
  const auto ack = [](std::int32_t sequence) -> M {
    return [sequence] {
      auto m = std::make_unique<pb::VornFileTransferAck>();
      m->set_sequence(sequence);
      return m;
    };
  };
  const auto ca = []() -> std::unique_ptr<google::protobuf::Message> {
    auto m = std::make_unique<pb::CaInformation>();
    m->set_subject("CN=Key Root");
    return m;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  };
  // In the long case the notification is fetched once and then reused for both 13 requests and the
  // update phase. The CA request, 106, comes in before the first data and is not repeated. After
  // the refusals a new update request fetches the file again and completes it with 512 and 88
  // bytes.
  const std::vector<Case> cases = {
      {"events before the key details stay without key: the handler took the key of the first 50",
       {{pb::EVENT_UPLOAD_REQUEST, upload(1), {"51 [1]"}},
        {pb::HELLO_KEY_DETAILS, details, {"5"}},
        {pb::EVENT_UPLOAD_REQUEST, upload(2), {"51 [2]"}}},
       {"event 1 key=none", "event 2 key=none"}},
      {"events after the key details carry the key",
       {{pb::HELLO_KEY_DETAILS, details, {"5"}}, {pb::EVENT_UPLOAD_REQUEST, upload(3), {"51 [3]"}}},
       {"event 3 key=key-1"}},
      {"one notification for 13 and the update phase, sent whole; CA request; three refusals of the file",
       {{pb::HELLO_KEY_DETAILS, details, {"5"}},
        {pb::NOTIFICATION_REQUEST, empty, {"14 TOP|bottom|GREEN"}},
        {pb::NOTIFICATION_REQUEST, empty, {"14 TOP|bottom|GREEN"}},
        {pb::UPDATE_REQUEST, empty, {"14 TOP|bottom|GREEN"}},
        {pb::TRANSFER_ACK, ack(0), {"102 firmware.bin"}},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), {"106"}},
        {pb::CA_INFO_REPLY, ca, {"102 firmware.bin"}},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), {"104 seq=0 len=512"}},
        {pb::TRANSFER_ACK, ack(-1), {"102 firmware.bin"}},
        {pb::TRANSFER_ACK, ack(-1), {"102 firmware.bin"}},
        {pb::TRANSFER_ACK, ack(-1), {"101"}},
        {pb::UPDATE_REQUEST, empty, {"102 firmware.bin"}},
        {pb::FILE_TRANSFER_RESPONSE, packet(512), {"104 seq=0 len=512"}},
        {pb::TRANSFER_ACK, ack(0), {"104 seq=1 len=88"}},
        {pb::TRANSFER_ACK, ack(1), {"101"}}},
       {"notification ABCD", "fetch ABCD", "start f1", "ca key-1 CN=Key Root", "fetch ABCD", "start f1",
        "failed f1 general 3", "fetch ABCD", "start f1", "downloaded f1"}},
  };
  ::testing::internal::CaptureStdout();  // the update phase's plain lines
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list belongs to the fixture and would otherwise carry over from the previous case.
    calls.clear();
    Harness h(options, DefaultHandlerFactories());
    h.Start();
    ASSERT_TRUE(h.Exchange(CertProof(TestKeys().keyA)));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {} (command {})", i, static_cast<int>(c.steps[i].command)));
      h.Send(c.steps[i].command, *c.steps[i].message());
      std::vector<std::string> got;
      // Draining after every step ties the replies to the command that caused them; sending all
      // steps first would still give the right frames, but not show which step each belongs to.
      for (const auto& f : h.Drain()) got.push_back(Describe(f));
      EXPECT_EQ(got, c.steps[i].replies);
    }
    h.End();
    EXPECT_EQ(calls, c.calls);
  }
  ::testing::internal::GetCapturedStdout();

  // The refused-key notification among the schedule messages stays cut.
  const std::string cut = transformer::ConvertNotification({kTop, "b", "c"}).top();
  EXPECT_LE(cut.size(), 31u);
  EXPECT_EQ(kTop.rfind(cut, 0), 0u);
  EXPECT_EQ(kTop.size(), 52u);
}

}  // namespace
}  // namespace ostrel::session

// The key details step of a session with a mocked vorn service: the key
// proves itself in a real parameter exchange (certificate or token) first,
// then HELLO_KEY_DETAILS goes to the session's handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cert/key_service.h"
#include "common/logging.h"
#include "pb/codec.h"
#include "pb/encoding.h"
#include "session/memory_connection.h"
#include "session/session_impl.h"
#include "session/token.h"
#include "support/key_emulator.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/pki.h"
#include "support/process.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// Calls the session's key details handler directly on the test thread and compares its reply, the
// platform calls in order, the key the session holds afterwards and the log lines. Platform holds
// the scripted answers and records the calls made through a mock service; KeyStep builds a session
// on that mock and, unless told otherwise, has a key prove itself first. The order is fixed: wire
// the mock, build the KeyStep, then send details. The PKI is created once and shared, while each
// table case gets its own logs, platform, mock and session.
constexpr char kCacheSecret[] = "key-step-cache-secret";
// Below 0x80000000, so its signed and unsigned forms agree. Its hex text, padded to eight digits,
// is the common name that the certificate checks compare with.
constexpr domain::KeySerialNumber kSerial = 0x0000ABCD;

// One PKI for the binary: the server pair and a key certificate for CN
// "0x0000ABCD".
struct Pki {
  ostrel::testing::TempDir dir;
  std::shared_ptr<cert::KeyService> keyService;
  std::string keyCert, keyKey;
  std::optional<cert::X509Certificate> parsed;

  // Both pairs come from one CA, whose certificate the key service is given, so the key's
  // certificate passes Validate. A failed Init throws, because gtest's fatal assertions cannot be
  // used in a constructor and no test could run without the service.
  Pki() {
    ostrel::testing::TestPki pki(dir.path());
    auto server = pki.Issue("server", "ostrel-vornd");
    auto key = pki.Issue("key", domain::Hex(kSerial));
    keyCert = ostrel::testing::ReadFile(key.cert);
    keyKey = ostrel::testing::ReadFile(key.key);
    auto ks = cert::NewFileBasedKeyService(server.key.string(), server.cert.string(), pki.ca().cert.string());
    if (auto s = ks->Init(); !s) throw std::runtime_error(s.error().Message());
    keyService = std::move(ks);
    parsed = *keyService->Validate(keyCert);
  }
};

// Built on the first call and shared by the later ones. The object is never deleted, so references
// to it stay valid until the process ends.
Pki& TestKeys() {
  static Pki* pki = new Pki();
  return *pki;
}

// Lines at every level, captured while it lives.
class Logs : public ostrel::testing::LogCapture {
 public:
  // The capture in the base class is set up first, then the level goes down to debug, so the
  // checks that no secret is logged cover debug lines too.
  Logs() { logging::Configure(logging::Level::kDebug, logging::Format::kJson, "ostrel-vornd"); }
  std::string All() const { return Text(); }
};

std::string Coordinate(const std::optional<double>& v) { return v ? fmt::format("{:f}", *v) : "none"; }

// What the platform answers, and the calls it saw, in order.
struct Platform {
  // The defaults are successful calls that found nothing, which is not the same as a failed call:
  // an empty find leads to AddKey, while an error ends the step.
  MaybeResult<domain::Key> find = std::optional<domain::Key>{};
  MaybeResult<domain::Key> add = std::optional<domain::Key>{};
  MaybeResult<domain::KeyConfig> config = std::optional<domain::KeyConfig>{};
  std::vector<std::string> calls;
  std::vector<domain::Event> events;
  std::vector<domain::UpdateCertificate> certificates;

  // The actions capture this and read find, add and config at the time of the call. The Platform
  // must therefore outlive the mock's use, and a test may change an answer after wiring, as
  // RepeatedDetailsAndBadPayloads does.
  void Wire(ostrel::testing::MockVornService& m) {
    ON_CALL(m, FindKeyBySerial(_)).WillByDefault([this](domain::KeySerialNumber s) {
      calls.push_back("FindKeyBySerial " + domain::Hex(s));
      return find;
    });
    ON_CALL(m, AddKey(_)).WillByDefault([this](const domain::Key& k) {
      // Missing coordinates are written as none, so they cannot be mistaken for zero. The id comes
      // last: the empty id of a new key shows as a line ending in "id=".
      calls.push_back(fmt::format("AddKey {} box={} version={} lon={} lat={} id={}", domain::Hex(k.Serial), k.BoxNo,
                                  k.Version, Coordinate(k.Longitude), Coordinate(k.Latitude), k.ID));
      return add;
    });
    ON_CALL(m, UpdateKey(_)).WillByDefault([this](const domain::Key& k) -> Status {
      calls.push_back(fmt::format("UpdateKey {} box={} version={} lon={} lat={}", k.ID, k.BoxNo, k.Version,
                                  Coordinate(k.Longitude), Coordinate(k.Latitude)));
      return {};
    });
    ON_CALL(m, NoGpsCoordinates(_)).WillByDefault([this](const std::string& id) -> Status {
      calls.push_back("NoGpsCoordinates " + id);
      return {};
    });
    ON_CALL(m, UpdateKeyCertificate(_)).WillByDefault([this](const domain::UpdateCertificate& c) {
      calls.push_back(fmt::format("UpdateKeyCertificate {} dn={}", c.KeyId, c.DistinguishName));
      certificates.push_back(c);
      return MaybeResult<domain::Certificate>(std::optional<domain::Certificate>{});
    });
    ON_CALL(m, GetKeyConfig(_)).WillByDefault([this](domain::KeySerialNumber s) {
      calls.push_back("GetKeyConfig " + domain::Hex(s));
      return config;
    });
    ON_CALL(m, LogEvent(_)).WillByDefault([this](const domain::Event& e) {
      calls.push_back(fmt::format("LogEvent {}", e.Type));
      events.push_back(e);
      return true;
    });
  }
};

// Box, version and position differ from what Details sends, so a recorded call shows whether a
// value came from the record or from the key. The default secret is Base64 for 00 01 02 03, which
// with session number 7 reads session=7:00010203 in a reply.
domain::Key Record(bool validated, bool logLogins, std::string secret = "AAECAw==") {
  domain::Key k;
  k.ID = "key-1";
  k.Serial = kSerial;
  k.BoxNo = "old-box";
  k.Version = "0.0.1";
  k.Longitude = 5.5;
  k.Latitude = 6.5;
  k.Validated = validated;
  k.LogLoginEvent = logLogins;
  k.Session = domain::Session{std::move(secret), 7};
  return k;
}

// The expiry matches the key's real certificate in both variants. With sameDates false just the
// issue date differs, so that difference alone has to count as a renewal.
domain::Certificate RecordedCertificate(std::string dn, bool sameDates) {
  domain::Certificate c;
  c.DistinguishName = std::move(dn);
  c.ExpireOn = TestKeys().parsed->NotAfter();
  c.IssuedOn = sameDates ? TestKeys().parsed->NotBefore() : utils::Time::FromUnix(1'000'000);
  return c;
}

enum class Proof { kCertificate, kToken, kNone };

// A session over an in-memory connection, driven from the test thread.
class KeyStep {
 public:
  // kNone stops once the session is built, which leaves it without a proven identity. The other
  // two run a real parameter exchange through handleParameters, with a certificate and its private
  // key or with a token.
  KeyStep(std::shared_ptr<service::IVornService> vorn, Proof proof) {
    SessionOptions options;
    options.keyService = TestKeys().keyService;
    options.vornService = std::move(vorn);
    options.logic = NewSessionLogic(true, false, false);
    options.jwtSettings = common::JWTSettings{kCacheSecret, 1h};
    s = NewSessionWith(NewMemoryPair().connection, options, HandlerFactories{});
    if (proof == Proof::kNone) return;
    ostrel::testing::KeyExchangeRequest request;
    if (proof == Proof::kCertificate) {
      request.cert_pem = TestKeys().keyCert;
      request.key_pem = TestKeys().keyKey;
    } else {
      auto id = IdentityOf(*TestKeys().parsed);
      // Signed with the same secret that handleParameters gets below; under another one the
      // signature would not verify. The identity is taken from the key's certificate, so both
      // kinds of proof stand for the same key.
      request.token = signToken(kCacheSecret, 1h, *id)->Token;
    }
    auto offer = link.Offer(request);
    EXPECT_TRUE(offer) << offer.error().Message();
    auto bytes = pb::Marshal(*offer);
    auto reply = s->handleParameters(*bytes, kCacheSecret, 1h);
    EXPECT_TRUE(reply && *reply) << (reply ? "no reply" : reply.error().Message());
    EXPECT_TRUE(s->ProvenIdentity().has_value());
  }

  // The handler's reply as "<command> ...".
  std::string Details(const pb::KeyDetails& details) {
    // Folds the handler's outcome into one string that a table can hold: an error, no reply, 239
    // for FINAL, or the command with mode, count and, if present, the session.
    auto bytes = pb::Marshal(details);
    auto reply = s->handleKeyDetails(*bytes);
    if (!reply) return "error: " + reply.error().Message();
    if (!*reply) return "no reply";
    auto raw = (*reply)->RawData();
    pb::ServerDetails sd;
    // The last two bytes of RawData are left out, as they do not belong to the protobuf message.
    EXPECT_TRUE(sd.ParseFromArray(raw.data(), static_cast<int>(raw.size() - 2)));
    EXPECT_NEAR(static_cast<double>(sd.time()), static_cast<double>(utils::UnixTime()), 5);
    // FINAL is how the step turns a key away: the message still carries the server's time, but
    // neither configuration nor session may come with it.
    if ((*reply)->Command() == pb::FINAL) {
      EXPECT_FALSE(sd.has_configuration());
      EXPECT_FALSE(sd.has_session());
      return "239";
    }
    std::string out = fmt::format("{} mode={} count={}", static_cast<int>((*reply)->Command()),
                                  sd.configuration().key_mode(), sd.configuration().enrolment_count());
    if (sd.has_session()) {
      out += fmt::format(" session={}:", sd.session().number());
      // Unsigned, so that a byte from 0x80 up prints as two hex digits and not as a negative
      // number.
      for (unsigned char b : sd.session().secret()) out += fmt::format("{:02x}", b);
    }
    return out;
  }

  // Reads, for example, "0x0000ABCD [B7]" for serial and box; "none" means that the session holds
  // no key.
  std::string Key() const { return s->KeyDetails() ? s->KeyDetails()->String() : "none"; }

  ostrel::testing::KeyLink link;
  std::unique_ptr<session> s;
};

// One raw value serves both coordinates. With the default the table expects 0.000000 for each, and
// that still counts as a position: it replaces the record's 5.5 and 6.5, and no NoGpsCoordinates
// call is made.
pb::KeyDetails Details(bool position, std::uint32_t raw = 0xFFFFFFFF) {
  pb::KeyDetails d;
  d.set_key_serial(kSerial);
  d.set_key_box("B7");
  d.set_key_sw_version(0x010203);
  d.set_key_hw_version("ignored");
  if (position) {
    d.mutable_position()->set_longitude(raw);
    d.mutable_position()->set_latitude(raw);
  }
  return d;
}

TEST(KeyDetailsTest, KeyStepTable) {
  const std::string cn = domain::Hex(kSerial);
  auto withCert = [](domain::Key k, domain::Certificate c) {
    k.Certificate = std::move(c);
    return k;
  };
  // calls is compared whole and in order, so an extra or missing call fails the case, while logs
  // lists fragments that must occur among other lines. script fills a fresh Platform before the
  // session exists.
  struct Case {
    const char* name;
    Proof proof;
    pb::KeyDetails details;
    std::function<void(Platform&)> script;
    std::string reply;
    std::vector<std::string> calls;
    std::string key;  // the session's key afterwards
    std::vector<std::string> logs;
  };
  const std::string found = "FindKeyBySerial 0x0000ABCD";
  const std::string updated = "UpdateKey key-1 box=B7 version=1.2.3 lon=0.000000 lat=0.000000";
  // Without a position from the key, the update repeats the coordinates of the record.
  const std::string updatedKeepingPosition = "UpdateKey key-1 box=B7 version=1.2.3 lon=5.500000 lat=6.500000";
  const std::string recorded = "UpdateKeyCertificate key-1 dn=0x0000ABCD";
  // Served cases go through lookup, add or update, certificate, configuration and event, in that
  // order. A validated key gets its configuration, and event 24 if the record's login switch is
  // on; any other key gets event 68 and no configuration. An added key is not updated afterwards,
  // and the session keeps the record the platform returned, hence old-box and not B7.
  const std::vector<Case> cases = {
      {"known and validated",
       Proof::kCertificate,
       Details(true),
       [](Platform& p) {
         p.find = Record(true, true);
         p.config = domain::KeyConfig{.EnrolmentCount = 3};
       },
       "5 mode=0 count=3 session=7:00010203",
       {found, updated, recorded, "GetKeyConfig 0x0000ABCD", "LogEvent 24"},
       "0x0000ABCD [B7]",
       {R"("module":"session-details","key":"0x0000ABCD","time")", "Longitude: 0.000000 Latitude: 0.000000",
        "Create key certificate", "Key mode 0x00000000 enrol 3 fingerprint", "Key serial: 0000ABCD", "Box: B7",
        "Version: 00010203"}},
      {"validated without login events, negative count",
       Proof::kCertificate,
       Details(true),
       [](Platform& p) {
         p.find = Record(true, false);
         p.config = domain::KeyConfig{.EnrolmentCount = -2};
       },
       "5 mode=0 count=0 session=7:00010203",
       {found, updated, recorded, "GetKeyConfig 0x0000ABCD"},
       "0x0000ABCD [B7]",
       {}},
      {"configuration call fails",
       Proof::kCertificate,
       Details(true),
       [](Platform& p) {
         p.find = Record(true, false);
         // A failed configuration call does not end the step: the key still gets reply 5 with its
         // session, and a count of 0.
         p.config = std::unexpected(Error::New("not found"));
       },
       "5 mode=0 count=0 session=7:00010203",
       {found, updated, recorded, "GetKeyConfig 0x0000ABCD"},
       "0x0000ABCD [B7]",
       {"Failed to retrieve key configuration. not found"}},
      {"not validated: event 68 whatever the switch, no configuration",
       Proof::kCertificate,
       Details(false),
       [](Platform& p) { p.find = Record(false, false); },
       "5 mode=0 count=0 session=7:00010203",
       {found, "NoGpsCoordinates key-1", updatedKeepingPosition, recorded, "LogEvent 68"},
       "0x0000ABCD [B7]",
       {"Did not receive key coordinates"}},
      {"unknown, then added",
       Proof::kCertificate,
       Details(true, pb::DoubleToFixed(45.0)),
       [](Platform& p) { p.add = Record(false, true); },
       "5 mode=0 count=0 session=7:00010203",
       {found, "AddKey 0x0000ABCD box=B7 version=1.2.3 lon=45.000000 lat=45.000000 id=", recorded, "LogEvent 68"},
       "0x0000ABCD [old-box]",
       {"Creating key"}},
      {"add fails",
       Proof::kCertificate,
       Details(false),
       [](Platform& p) { p.add = std::unexpected(Error::New("unknown error when creating key")); },
       "239",
       {found, "AddKey 0x0000ABCD box=B7 version=1.2.3 lon=none lat=none id="},
       "none",
       {"Failed to add key to system unknown error when creating key"}},
      {"add gives nothing",
       Proof::kCertificate,
       Details(false),
       [](Platform&) {},
       "239",
       {found, "AddKey 0x0000ABCD box=B7 version=1.2.3 lon=none lat=none id="},
       "none",
       {"Failed to add key to system"}},
      {"lookup error ends the step without adding",
       Proof::kCertificate,
       Details(false),
       [](Platform& p) { p.find = std::unexpected(Error::New("unexpected end of input")); },
       "239",
       {found},
       "none",
       {"Failed to retrieve key with serial"}},
      {"session secret not Base64",
       Proof::kCertificate,
       Details(true),
       [](Platform& p) { p.find = Record(false, false, "not base64!"); },
       "5 mode=0 count=0",
       {found, updated, recorded, "LogEvent 68"},
       "0x0000ABCD [B7]",
       {"Failed to decode session key"}},
      {"token session records no certificate",
       Proof::kToken,
       Details(true),
       [](Platform& p) { p.find = Record(false, false); },
       "5 mode=0 count=0 session=7:00010203",
       {found, updated, "LogEvent 68"},
       "0x0000ABCD [B7]",
       {}},
      {"equal certificate is not recorded again",
       Proof::kCertificate,
       Details(true),
       [&](Platform& p) { p.find = withCert(Record(false, false), RecordedCertificate(cn, true)); },
       "5 mode=0 count=0 session=7:00010203",
       {found, updated, "LogEvent 68"},
       "0x0000ABCD [B7]",
       {}},
      {"renewed certificate (same name, new dates) is recorded",
       Proof::kCertificate,
       Details(true),
       [&](Platform& p) { p.find = withCert(Record(false, false), RecordedCertificate(cn, false)); },
       "5 mode=0 count=0 session=7:00010203",
       {found, updated, recorded, "LogEvent 68"},
       "0x0000ABCD [B7]",
       {"Cetificate change detected, updating it"}},
      {"impostor certificate is refused",
       Proof::kCertificate,
       Details(true),
       [&](Platform& p) { p.find = withCert(Record(true, true), RecordedCertificate("0x0000BEEF", true)); },
       "239",
       {found},
       "none",
       {R"("level":"warn","module":"session-details","key":"0x0000ABCD")"}},
      {"impostor token is refused",
       Proof::kToken,
       Details(true),
       [&](Platform& p) { p.find = withCert(Record(true, true), RecordedCertificate("0x0000BEEF", true)); },
       "239",
       {found},
       "none",
       {"key details refused"}},
      {"no proven identity: nothing reaches the platform",
       Proof::kNone,
       Details(true),
       [](Platform& p) { p.find = Record(true, true); },
       "239",
       {},
       "none",
       {"Key details before the key proved its identity; refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    Platform platform;
    c.script(platform);
    auto vorn = std::make_shared<NiceMock<ostrel::testing::MockVornService>>();
    platform.Wire(*vorn);
    KeyStep step(vorn, c.proof);
    EXPECT_EQ(step.Details(c.details), c.reply);
    EXPECT_EQ(platform.calls, c.calls);
    EXPECT_EQ(step.Key(), c.key);
    if (c.key != "none") {
      EXPECT_EQ(step.s->KeySerial(), kSerial);
    }
    const std::string all = logs.All();
    for (const auto& l : c.logs) EXPECT_THAT(all, HasSubstr(l)) << all;
    // Neither the session secret nor its decoded bytes show in any line.
    EXPECT_THAT(all, Not(HasSubstr("AAECAw==")));
    // The secret that cannot be decoded is covered as well: the message about the failed decoding
    // must not quote it.
    EXPECT_THAT(all, Not(HasSubstr("not base64!")));
    // The certificate record: the subject's common name and its validity.
    for (const auto& cert : platform.certificates) {
      // Name and dates must be those of the certificate the key proved itself with, also where the
      // platform held a record with another issue date.
      EXPECT_EQ(cert.DistinguishName, cn);
      EXPECT_EQ(cert.ExpireOn, TestKeys().parsed->NotAfter());
      EXPECT_EQ(cert.IssuedOn, TestKeys().parsed->NotBefore());
      EXPECT_EQ(cert.Id, "");
      EXPECT_FALSE(cert.Key.has_value());
    }
  }
}

TEST(KeyDetailsTest, KeyEventsCarryTheRecordsIdSerialAndPosition) {
  Logs logs;
  Platform platform;
  auto k = Record(true, true);
  // With all 32 bits set the serial becomes -1 in the event, whose serial is signed.
  k.Serial = 0xFFFFFFFF;
  platform.find = k;
  auto vorn = std::make_shared<NiceMock<ostrel::testing::MockVornService>>();
  platform.Wire(*vorn);
  KeyStep step(vorn, Proof::kCertificate);
  // Differs from the record's 5.5 and 6.5, so the event shows that it carries the position just
  // reported.
  auto d = Details(true, pb::DoubleToFixed(-12.5));
  d.set_key_serial(0xFFFFFFFF);
  ASSERT_THAT(step.Details(d), HasSubstr("5 "));
  ASSERT_EQ(platform.events.size(), 1u);
  const auto& e = platform.events[0];
  EXPECT_EQ(e.Type, domain::EventKeyLogin);
  EXPECT_EQ(e.KeyId, "key-1");
  EXPECT_EQ(e.KeySerial, -1);
  ASSERT_TRUE(e.Longitude && e.Latitude);
  EXPECT_NEAR(*e.Longitude, -12.5, 1e-6);
  EXPECT_NEAR(*e.Latitude, -12.5, 1e-6);
  EXPECT_NEAR(static_cast<double>(e.Time), static_cast<double>(utils::UnixTime()), 5);
  EXPECT_EQ(e.RF, 0);
  EXPECT_FALSE(e.UserId.has_value());

  // Without a position the event has none either.
  auto none = BuildKeyEvent(domain::Key{.ID = "k", .Serial = 1}, domain::EventTransferFailed);
  EXPECT_FALSE(none.Longitude.has_value());
  EXPECT_FALSE(none.Latitude.has_value());
  EXPECT_EQ(none.Type, 28);
}

TEST(KeyDetailsTest, RepeatedDetailsAndBadPayloads) {
  Logs logs;
  Platform platform;
  platform.find = Record(false, false);
  auto vorn = std::make_shared<NiceMock<ostrel::testing::MockVornService>>();
  platform.Wire(*vorn);
  KeyStep step(vorn, Proof::kCertificate);

  // Not a KeyDetails: a handler error, no reply, no key.
  auto bad = step.s->handleKeyDetails(Bytes{0x0A, 0x05, 0x01});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("failed unmarshal keydetails: "));
  EXPECT_EQ(step.Key(), "none");
  // Parsing comes before the lookup, so a bad payload causes no platform call.
  EXPECT_TRUE(platform.calls.empty());

  EXPECT_THAT(step.Details(Details(false)), HasSubstr("5 "));
  EXPECT_EQ(step.Key(), "0x0000ABCD [B7]");
  // A later command 4 that cannot be served leaves the session without a key.
  platform.find = std::unexpected(Error::New("platform down"));
  EXPECT_EQ(step.Details(Details(false)), "239");
  // The key from the earlier step has to go too; otherwise the session would carry on with a key
  // that the platform did not confirm this time.
  EXPECT_EQ(step.Key(), "none");
}

}  // namespace
}  // namespace ostrel::session

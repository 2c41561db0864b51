// Key details end to end in backend mode against the fake vorn platform,
// with the key emulator's independent link code as the key: in one process
// (a key listener on 127.0.0.1, a session per connection served by
// VornService over a real worker pool), and through the real daemon started
// in mode "production".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "domain/types.h"
#include "pb/encoding.h"
#include "service/vorn_service.h"
#include "session/session.h"
#include "support/daemon.h"
#include "support/fake_vorn.h"
#include "support/key_emulator.h"
#include "support/key_server.h"
#include "support/log_capture.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using json = nlohmann::json;

// Each test scripts the platform's answers with fake.On, opens a key session, sends one KeyDetails
// through SendDetails and compares the ServerDetails it reads back. It then inspects the requests
// the fake platform recorded, which exist only once the session has run the step. The fixture runs
// the server inside the test process; the last test starts the daemon instead and goes on to
// schedule delivery with the same key session.
constexpr domain::KeySerialNumber kSerial = 0x8000ABCD;  // negative on the platform's wire
// The platform takes the serial as a signed 32-bit number: 0x8000ABCD minus 2^32 is -2147439667,
// the number in every route below that names the serial.
const std::string kFind = "/vornservice/key/find/by/serial/-2147439667";

// Sends HELLO_KEY_DETAILS and reads the HELLO_SERVER_DETAILS answer, which
// must come encrypted; none (with a test failure) otherwise.
std::optional<pb::ServerDetails> SendDetails(ostrel::testing::KeyEmulator& key, const pb::KeyDetails& details) {
  // A failed send or receive ends the helper with nullopt, so callers assert on the result before
  // they dereference it.
  if (auto sent = key.Send(pb::HELLO_KEY_DETAILS, details); !sent) {
    ADD_FAILURE() << sent.error().Message();
    return std::nullopt;
  }
  auto reply = key.Receive();
  if (!reply) {
    ADD_FAILURE() << reply.error().Message();
    return std::nullopt;
  }
  EXPECT_EQ(reply->command, pb::HELLO_SERVER_DETAILS);
  EXPECT_TRUE(reply->encrypted);
  pb::ServerDetails sd;
  EXPECT_TRUE(sd.ParseFromArray(reply->payload.data(), static_cast<int>(reply->payload.size())));
  return sd;
}

// Member order matters: destruction runs in reverse, so the server goes first, while the fake
// platform and the PKI still exist. The constructor body runs after the members are built, which
// lets it read pki.keyService and fake.URL().
class KeyDetailsEndToEnd : public ::testing::Test {
 protected:
  KeyDetailsEndToEnd() {
    logging::Configure(logging::Level::kInfo, logging::Format::kJson, "ostrel-vornd");
    SessionOptions options;
    options.keyService = pki.keyService;
    options.vornService =
        service::NewVornService(wexo::CreateHttpServicePool(fake.URL(), "", "", 2, 5s, nullptr), false, "0123456789abcdef");
    options.logic = NewSessionLogic(true, false, false);
    options.jwtSettings = common::JWTSettings{"e2e-cache-secret", 1h};
    options.tcpReadTimeout = 10s;
    server = std::make_unique<ostrel::testing::KeyServer>(options);
  }

  void Handshake(ostrel::testing::KeyEmulator& key) {
    ASSERT_TRUE(ostrel::testing::OpenKeySession(key, server->Port(), pki.CertificateProof()));
  }

  ostrel::testing::LogCapture logs;
  ostrel::testing::KeyLinkPki pki{kSerial};
  FakeVorn fake;
  std::unique_ptr<ostrel::testing::KeyServer> server;
};

TEST_F(KeyDetailsEndToEnd, KnownKeyGetsItsConfigurationAndSessionSecret) {
  // Box and version differ from what the key sends below, so the update can be told from an echo
  // of this record. The secret is Base64 for the four bytes DE AD BE EF.
  const json record = {{"keyId", "key/1"},
                       {"serialNo", static_cast<std::int32_t>(kSerial)},
                       {"boxNo", "old"},
                       {"validated", true},
                       {"swVersion", "0.0.1"},
                       {"logLoginEvents", true},
                       {"session", {{"accessObjectId", "key/1"}, {"secret", "3q2+7w=="}, {"number", 41}}}};
  fake.On("GET", kFind, FakeReply{.status = 200, .body = FakeVorn::Envelope(200, record)});
  // The id key/1 has to travel as key%2F1: an unescaped slash would split it into two path
  // segments and miss this route.
  fake.On("PUT", "/vornservice/key/key%2F1/no/gps/lock", FakeReply{.status = 200, .body = FakeVorn::Envelope(200, 1)});
  fake.On("PUT", "/vornservice/key/sync/site", FakeReply{.status = 200, .body = FakeVorn::Envelope(200)});
  // enrolmentMode is true here, yet the reply must carry key_mode 0; the fingerprint count of 2
  // does reach the key, as its enrolment count.
  fake.On("GET", "/vornservice/key/config/-2147439667",
          FakeReply{.status = 200, .body = FakeVorn::Envelope(200, {{"enrolmentMode", true}, {"fingerprintCount", 2}})});

  fake.On("PUT", "/vornservice/key/certificate", FakeReply{.status = 200, .body = FakeVorn::Envelope(200, json::object())});

  ostrel::testing::KeyEmulator key;
  Handshake(key);
  pb::KeyDetails details;
  details.set_key_serial(kSerial);
  details.set_key_box("B7");
  // One byte per part, written in decimal: 02, 0A, 01 becomes 2.10.1 in the update. No position is
  // set, which is what leads to the no/gps/lock request.
  details.set_key_sw_version(0x020A01);
  auto sd = SendDetails(key, details);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->configuration().key_mode(), 0u);
  EXPECT_EQ(sd->configuration().enrolment_count(), 2u);
  EXPECT_EQ(sd->session().number(), 41u);
  EXPECT_EQ(sd->session().secret(), std::string("\xDE\xAD\xBE\xEF"));
  ASSERT_TRUE(key.Final());
  EXPECT_TRUE(key.WaitClosed(5s));

  // The platform saw the lookup, the missing position, the update and the configuration call.
  ASSERT_EQ(fake.Count("GET", kFind), 1);
  EXPECT_EQ(fake.Requests("GET", kFind)[0].target, kFind + "?includeCertificate=true&includeSession=true");
  EXPECT_EQ(fake.Count("PUT", "/vornservice/key/key%2F1/no/gps/lock"), 1);
  auto updates = fake.Requests("PUT", "/vornservice/key/sync/site");
  ASSERT_EQ(updates.size(), 1u);
  auto body = json::parse(updates[0].body);
  EXPECT_EQ(body["keyId"], "key/1");
  EXPECT_EQ(body["serialNo"], static_cast<std::int32_t>(kSerial));
  EXPECT_EQ(body["boxNo"], "B7");
  EXPECT_EQ(body["swVersion"], "2.10.1");
  EXPECT_EQ(fake.Count("GET", "/vornservice/key/config/-2147439667"), 1);
  // The certificate the key proved itself with is recorded under the subject's common name.
  auto certificates = fake.Requests("PUT", "/vornservice/key/certificate");
  ASSERT_EQ(certificates.size(), 1u);
  auto recorded = json::parse(certificates[0].body);
  EXPECT_EQ(recorded["keyId"], "key/1");
  EXPECT_EQ(recorded["dn"], domain::Hex(kSerial));
  EXPECT_GT(recorded["expireOn"].get<std::int64_t>(), recorded["issuedOn"].get<std::int64_t>());
  EXPECT_THAT(logs.Text(), Not(HasSubstr("3q2+7w==")));
}

TEST_F(KeyDetailsEndToEnd, UnknownKeyIsAdded) {
  // HTTP itself succeeds and the envelope carries the 404, so an unknown key is told by the
  // envelope's status and leads to an add, not to an error.
  fake.On("GET", kFind, FakeReply{.status = 200, .body = FakeVorn::Envelope(404)});
  // The platform's answer to the add, which the session then works with: the null session leaves
  // the reply without one, and for a key that is not validated the enrolment count stays 0.
  const json created = {{"keyId", "new-key"},   {"serialNo", static_cast<std::int32_t>(kSerial)},
                        {"boxNo", "B9"},        {"validated", false},
                        {"swVersion", "1.0.0"}, {"session", nullptr}};
  fake.On("POST", "/vornservice/key/", FakeReply{.status = 201, .body = FakeVorn::Envelope(201, created)});

  ostrel::testing::KeyEmulator key;
  Handshake(key);
  pb::KeyDetails details;
  details.set_key_serial(kSerial);
  details.set_key_box("B9");
  details.set_key_sw_version(0x010000);
  // Coordinates cross the wire in fixed point and are turned back into doubles for the platform,
  // hence the tolerance of 1e-6 below.
  details.mutable_position()->set_longitude(pb::DoubleToFixed(18.25));
  details.mutable_position()->set_latitude(pb::DoubleToFixed(-33.5));
  auto sd = SendDetails(key, details);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->configuration().enrolment_count(), 0u);
  EXPECT_FALSE(sd->has_session());

  auto adds = fake.Requests("POST", "/vornservice/key/");
  ASSERT_EQ(adds.size(), 1u);
  auto body = json::parse(adds[0].body);
  // A key the platform does not know has no id yet; the answer to the add brings one, here
  // new-key.
  EXPECT_EQ(body["keyId"], "");
  EXPECT_EQ(body["serialNo"], static_cast<std::int32_t>(kSerial));
  EXPECT_EQ(body["boxNo"], "B9");
  EXPECT_EQ(body["swVersion"], "1.0.0");
  EXPECT_NEAR(body["longitude"].get<double>(), 18.25, 1e-6);
  EXPECT_NEAR(body["latitude"].get<double>(), -33.5, 1e-6);
  ASSERT_TRUE(key.Final());
  EXPECT_TRUE(key.WaitClosed(5s));
}

TEST(KeyDetailsDaemon, BackendModeServesKeyDetailsAndSchedulesFromThePlatform) {
  FakeVorn fake;
  // AQID is Base64 for the bytes 01 02 03, which the key must receive as its decoded secret.
  const json record = {{"keyId", "key-7"},  {"serialNo", static_cast<std::int32_t>(kSerial)},
                       {"boxNo", "old"},    {"validated", true},
                       {"swVersion", "1"},  {"session", {{"accessObjectId", "key-7"}, {"secret", "AQID"}, {"number", 5}}}};
  fake.On("GET", kFind, FakeReply{.status = 200, .body = FakeVorn::Envelope(200, record)});
  fake.On("PUT", "/vornservice/key/key-7/no/gps/lock", FakeReply{.status = 200, .body = FakeVorn::Envelope(200, 1)});
  fake.On("PUT", "/vornservice/key/sync/site", FakeReply{.status = 200, .body = FakeVorn::Envelope(200)});
  fake.On("PUT", "/vornservice/key/certificate", FakeReply{.status = 200, .body = FakeVorn::Envelope(200, json::object())});
  fake.On("GET", "/vornservice/key/config/-2147439667",
          FakeReply{.status = 200, .body = FakeVorn::Envelope(200, {{"fingerprintCount", 4}})});
  // Two schedules of one keyholder on two locks.
  json schedules = json::array();
  // Both entries share one user id but differ in transaction, access point and lock serial (0x5000
  // and 0x5001). The rfId values start at 0xA000000000, which needs 40 bits and would be cut by a
  // 32-bit integer.
  for (int i = 0; i < 2; ++i) {
    schedules.push_back(
        {{"transaction",
          {{"transactionId", "st-" + std::to_string(i)}, {"start", 1765966500}, {"end", 1766052900},
           {"operation", "ACCESS"}}},
         {"keyholder", {{"userId", "user-1"}, {"firstName", "Ann"}, {"lastName", "Lee"}}},
         {"logicSet", json::array({{{"apId", "lock/" + std::to_string(i)},
                                    {"rfId", 0xA000000000 + i},
                                    {"serialNo", 0x5000 + i},
                                    {"description", "Door " + std::to_string(i)}}})}});
  }
  fake.On("GET", "/vornservice/sitetransaction/key/-2147439667",
          FakeReply{.status = 200, .body = FakeVorn::Envelope(200, {{"list", schedules}, {"count", 2}})});

  ostrel::testing::Daemon::Options options;
  // The fake answers at both the service and the login address. With the basic provider the user
  // name and password go into the Authorization header, which is checked on the lookup below.
  options.env_file = {{"APP_MODE", "production"},
                      {"VORNSERVICE_URL", fake.URL()},
                      {"VORN_LOGIN_URL", fake.URL()},
                      {"APP_VORN_LOGIN_PROVIDER", "basic"},
                      {"VORNSERVICE_USERNAME", "vornd"},
                      {"VORNSERVICE_PASSWORD", "test-password"}};
  ostrel::testing::Daemon daemon(options);
  // The pair comes from the daemon's own PKI, so that its chain leads to a CA the daemon knows.
  // The common name is the serial that the details repeat.
  auto pair = daemon.pki().Issue("key", domain::Hex(kSerial));
  ostrel::testing::KeyExchangeRequest proof;
  proof.cert_pem = ostrel::testing::ReadFile(pair.cert);
  proof.key_pem = ostrel::testing::ReadFile(pair.key);

  ostrel::testing::KeyEmulator key;
  ASSERT_TRUE(ostrel::testing::OpenKeySession(key, daemon.key_port(), proof));
  pb::KeyDetails details;
  details.set_key_serial(kSerial);
  details.set_key_box("B7");
  details.set_key_sw_version(0x010203);
  auto sd = SendDetails(key, details);
  ASSERT_TRUE(sd) << daemon.process().Stderr();
  EXPECT_EQ(sd->configuration().enrolment_count(), 4u);
  EXPECT_EQ(sd->session().number(), 5u);
  EXPECT_EQ(sd->session().secret(), std::string("\x01\x02\x03"));

  // Schedule delivery from the platform, batch by batch until the empty reply.
  auto delivery = ostrel::testing::DeliverSchedules(key);
  EXPECT_TRUE(delivery.complete) << daemon.process().Stderr();
  ASSERT_EQ(delivery.transactions.size(), 2u);
  EXPECT_EQ(delivery.transactions[0].lock_serial(), 0x5000u);
  // Two schedules but one keyholder: the user must arrive once, although each schedule names it.
  ASSERT_EQ(delivery.users.size(), 1u);
  EXPECT_EQ(delivery.users[0].name(), "Ann");
  ASSERT_TRUE(key.Final());
  EXPECT_TRUE(key.WaitClosed(5s));

  // Every platform call carried the service account's login.
  auto finds = fake.Requests("GET", kFind);
  ASSERT_EQ(finds.size(), 1u);
  // The Base64 text of user name and password joined by a colon, as HTTP basic authentication
  // defines it. A missing header becomes an empty string and fails the comparison.
  EXPECT_EQ(finds[0].Header("Authorization").value_or(""), "Basic dm9ybmQ6dGVzdC1wYXNzd29yZA==");
  auto updates = fake.Requests("PUT", "/vornservice/key/sync/site");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(json::parse(updates[0].body)["swVersion"], "1.2.3");
  EXPECT_EQ(fake.Count("PUT", "/vornservice/key/certificate"), 1);
  EXPECT_EQ(fake.Count("GET", "/vornservice/sitetransaction/key/-2147439667"), 1);
  EXPECT_THAT(daemon.process().Stderr(), Not(HasSubstr("AQID")));
}

}  // namespace
}  // namespace ostrel::session

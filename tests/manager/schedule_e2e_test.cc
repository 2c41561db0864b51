// Schedule delivery end to end, in one process: a key listener on 127.0.0.1,
// a session per connection, the key details through the real key handler,
// the schedules from the platform through VornTransactionService over a
// real worker pool against the fake vorn platform, and the key emulator's
// independent link code as the key, which asks for access and acknowledges
// every batch until the empty reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "domain/types.h"
#include "encryption/pin.h"
#include "service/vorn_transaction_service.h"
#include "session/session.h"
#include "support/fake_vorn.h"
#include "support/key_emulator.h"
#include "support/key_server.h"
#include "support/log_capture.h"
#include "support/mocks.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ostrel::testing::FakeReply;
using ostrel::testing::FakeVorn;
using json = nlohmann::json;

// As a signed 32-bit number this serial is 0x8000ABCD - 2^32 = 2147527629 - 4294967296 =
// -2147439667, which is the last path segment of both URLs below. A serial with the top bit clear
// would read the same signed or unsigned and would not test the conversion.
constexpr domain::KeySerialNumber kSerial = 0x8000ABCD;  // negative on the platform's wire
// Given to the transaction service and used again in the test to decrypt the PIN the platform was
// sent, so both sides must use this one constant.
constexpr char kLockKey[] = "0123456789abcdef";
const std::string kBySerial = "/vornservice/sitetransaction/key/-2147439667";
const std::string kByPrint = "/vornservice/sitetransaction/fingerprint/-2147439667";

// 120 schedules over 40 locks and 10 users, each with a lock rule; the
// first is a commissioning of a lock that supports the ostrel PIN.
json Schedules() {
  json list = json::array();
  for (int i = 0; i < 120; ++i) {
    // The moduli fix the counts the tests expect: locks 0 to 39 come up three times each and users
    // 0 to 9 twelve times each, so a delivery that repeated an item per schedule would give far
    // more than 40 lock states and 10 users.
    const int lock = i % 40, user = i % 10;
    json logic = {{"apId", "lock/" + std::to_string(lock)},
                  {"rfId", 0xA000000000 + lock},
                  {"serialNo", 0x5000 + lock},
                  {"description", "Door " + std::to_string(lock) + " of the east wing"},
                  {"entryType", "SINGLE"},
                  {"states", {{"operation", "AND"}, {"rules", {{{"rule", "OPEN"}, {"rfId", 0xB000 + lock}, {"state", "CLOSED"}, {"description", "Rule lock"}}}}}}};
    std::string operation = "ACCESS";
    // Locks repeat every 40 schedules, so schedules 40 and 80 share this one's rfId and serialNo
    // but stay plain ACCESS under "lock/0". Just one schedule in the list asks for a
    // commissioning.
    if (i == 0) {
      operation = "ACCESS_COMMISSION";
      logic["featureVersion"] = 0x400;
      logic["apId"] = "commissioned/lock";
    }
    list.push_back({{"transaction",
                     {{"transactionId", "st-" + std::to_string(i)},
                      {"start", 1765966500},
                      {"end", 1766052900},
                      {"operation", operation},
                      {"jobCard", "JC-" + std::to_string(i)},
                      {"keyPowerDownTime", 30 + i}}},
                    {"keyholder", {{"userId", "user-" + std::to_string(user)}, {"firstName", "First"}, {"lastName", "Last"}}},
                    {"siteUniqueId", lock / 10},
                    {"siteName", "Site"},
                    {"logicSet", json::array({logic})},
                    {"fingerprint", json::array({{{"id", user}, {"data", "AAECAwQF"}}})}});
  }
  return list;
}

// Each test gets its own server and fake platform. A test first sets the fake's replies and the
// mock's expectations, because sessions start using them once a key connects; then it calls Start,
// Deliver, Final and WaitClosed in that order. The logs are read last, when the session has ended.
class ScheduleEndToEnd : public ::testing::Test {
 protected:
  ScheduleEndToEnd() {
    logging::Configure(logging::Level::kInfo, logging::Format::kJson, "ostrel-vornd");
    // The stored record agrees with what Start sends as the key's details: same serial, box "B7"
    // and version 2.10.1. Change them together.
    domain::Key record;
    record.ID = "key/1";
    record.Serial = kSerial;
    record.BoxNo = "B7";
    record.Version = "2.10.1";
    record.Validated = true;
    ON_CALL(*vorn, FindKeyBySerial(kSerial)).WillByDefault(Return(MaybeResult<domain::Key>(record)));

    SessionOptions options;
    options.keyService = pki.keyService;
    options.vornService = vorn;
    options.transactionService =
        service::NewVornTransactionService(wexo::CreateHttpServicePool(fake.URL(), "", "", 2, 5s, nullptr), kLockKey,
                                           60s);
    options.logic = NewSessionLogic(true, false, false);
    options.jwtSettings = common::JWTSettings{"e2e-cache-secret", 1h};
    // Longer than the 5 s the tests allow in WaitClosed, so a close that came from this time-out
    // instead of from the key's FINAL would be too late to pass.
    options.tcpReadTimeout = 10s;
    server = std::make_unique<ostrel::testing::KeyServer>(options);
  }

  // Connects, proves the key with its certificate and gives its details.
  void Start(ostrel::testing::KeyEmulator& key) {
    ASSERT_TRUE(ostrel::testing::OpenKeySession(key, server->Port(), pki.CertificateProof()));
    pb::KeyDetails details;
    details.set_key_serial(kSerial);
    details.set_key_box("B7");
    // One byte per part: 0x02, 0x0A, 0x01 is 2.10.1, the version in the fixture's key record.
    details.set_key_sw_version(0x020A01);
    ASSERT_TRUE(key.Send(pb::HELLO_KEY_DETAILS, details));
    auto reply = key.Receive();
    ASSERT_TRUE(reply) << reply.error().Message();
    ASSERT_EQ(reply->command, pb::HELLO_SERVER_DETAILS);
  }

  struct Delivery {
    std::vector<int> commands;                   // reply commands in order
    std::vector<std::uint32_t> sequences;        // every item's number, in order received
    std::vector<pb::Transaction> transactions;   // every transaction received
    std::size_t largestPayload = 0;
    // Stays false once a single reply came unencrypted. It is also true when no reply came, so
    // check it together with the commands.
    bool allEncrypted = true;
  };

  // ACCESS_REQUEST, then an acknowledgement of every batch until the empty
  // TRANSACTION_REPLY.
  Delivery Deliver(ostrel::testing::KeyEmulator& key, const std::string& fingerprint) {
    // gtest's ASSERT macros need a void function, and this one returns a value: failures are
    // recorded with EXPECT or ADD_FAILURE, and the caller gets what had arrived until then.
    Delivery d;
    pb::AccessRequest request;
    request.set_fingerprint_data(fingerprint);
    EXPECT_TRUE(key.Send(pb::ACCESS_REQUEST, request));
    // Bounds the exchange: a server that kept sending batches and never the empty reply would end
    // in the failure below the loop, not in a hang.
    for (int round = 0; round < 1000; ++round) {
      auto reply = key.Receive();
      if (!reply) {
        ADD_FAILURE() << reply.error().Message();
        return d;
      }
      d.commands.push_back(reply->command);
      d.allEncrypted = d.allEncrypted && reply->encrypted;
      d.largestPayload = std::max(d.largestPayload, reply->payload.size());
      const auto* data = reply->payload.data();
      const int size = static_cast<int>(reply->payload.size());
      pb::AcknowledgeMessage ack;
      // Notes a number twice: in this round's acknowledgement, which starts empty for every reply,
      // and in the record of the whole delivery.
      auto take = [&](std::uint32_t s) {
        ack.add_sequences(s);
        d.sequences.push_back(s);
      };
      switch (reply->command) {
        case pb::TRANSACTION_CONFIG_REPLY: {
          pb::KeyTransactionSetup m;
          EXPECT_TRUE(m.ParseFromArray(data, size));
          // Schedule i asks for 30 + i, so 149 is that of i = 119, the largest of the 120.
          EXPECT_EQ(m.power_down(), 149u);
          take(m.sequence());
          break;
        }
        case pb::FINGERPRINT_REPLY: {
          pb::FingerprintInformationReply m;
          EXPECT_TRUE(m.ParseFromArray(data, size));
          for (const auto& i : m.fingerprints()) take(i.sequence());
          break;
        }
        case pb::TRANSACTION_REPLY: {
          pb::AccessReply m;
          EXPECT_TRUE(m.ParseFromArray(data, size));
          // The empty reply is not acknowledged, but its command is already recorded, so a
          // complete delivery ends with TRANSACTION_REPLY in commands.
          if (m.transactions_size() == 0) return d;  // everything delivered and confirmed
          for (const auto& i : m.transactions()) {
            take(i.sequence());
            d.transactions.push_back(i);
          }
          break;
        }
        case pb::LOCK_INFO_REPLY: {
          pb::LockStatusInformationReply m;
          EXPECT_TRUE(m.ParseFromArray(data, size));
          for (const auto& i : m.statuses()) take(i.sequence());
          break;
        }
        case pb::USER_INFO_REPLY: {
          pb::UserInformationReply m;
          EXPECT_TRUE(m.ParseFromArray(data, size));
          for (const auto& i : m.users()) take(i.sequence());
          break;
        }
        default:
          ADD_FAILURE() << "unexpected reply " << reply->command;
          return d;
      }
      EXPECT_TRUE(key.Send(pb::ACKNOWLEDGE_MESSAGE, ack));
    }
    ADD_FAILURE() << "no end of delivery";
    return d;
  }

  std::string Logs() const { return log.Text(); }

  ostrel::testing::LogCapture log;
  FakeVorn fake;
  std::shared_ptr<NiceMock<ostrel::testing::MockVornService>> vorn =
      std::make_shared<NiceMock<ostrel::testing::MockVornService>>();
  ostrel::testing::KeyLinkPki pki{kSerial};
  std::unique_ptr<ostrel::testing::KeyServer> server;  // last: its sessions use the rest
};

TEST_F(ScheduleEndToEnd, KeyReceivesEveryBatchAndAcknowledgesUntilTheEmptyReply) {
  const std::string page = FakeVorn::Envelope(200, {{"list", Schedules()}, {"count", 120}});
  fake.On("GET", kByPrint, FakeReply{.body = page});
  fake.On("GET", kBySerial, FakeReply{.body = page});
  fake.On("PUT", "/vornservice/lock/ostrel/commission", FakeReply{.body = FakeVorn::Envelope(200)});
  // One call for each of the two deliveries in this test. It is set before the first key connects,
  // as gmock requires expectations to precede the calls they match.
  EXPECT_CALL(*vorn, UpdateDownloadState(kSerial, "UPDATED")).Times(2);

  // A template whose Base64 holds "+", "/" and "=".
  const std::string tmpl("\xFB\xFF\xBF\xFB\xEF", 5);
  ostrel::testing::KeyEmulator key;
  Start(key);
  Delivery d = Deliver(key, tmpl);

  // 1 setup + 10 fingerprints + 120 transactions + 40 lock states + 10 users.
  const std::uint32_t n = 1 + 10 + 120 + 40 + 10;
  // n is 181, and the numbers count down over all kinds of item together: the setup message
  // carries 180, the next item 179, and the last one 0. A gap, a repeat or a batch out of order
  // breaks the match.
  ASSERT_EQ(d.sequences.size(), n);
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(d.sequences[i], n - 1 - i);
  EXPECT_EQ(d.commands.front(), pb::TRANSACTION_CONFIG_REPLY);
  EXPECT_EQ(d.commands.back(), pb::TRANSACTION_REPLY);
  // Five kinds of item at one reply each, plus the empty reply, make 6; more than that means some
  // kind was split.
  EXPECT_GT(d.commands.size(), 6u) << "the transactions need several batches";
  EXPECT_TRUE(d.allEncrypted);
  EXPECT_LE(d.largestPayload, 3276u + 3u);

  // The commissioning went out with a new PIN that the platform stored,
  // AES-GCM encrypted, as the lock's pending PIN.
  ASSERT_EQ(d.transactions.size(), 120u);
  const auto& commissioning = d.transactions.front();
  EXPECT_EQ(commissioning.type(), static_cast<std::uint32_t>(pb::ACCESS_COMMISSION));
  // Read before the second delivery, which is served the same page with the same commissioning in
  // it.
  auto stored = fake.Requests("PUT", "/vornservice/lock/ostrel/commission");
  ASSERT_EQ(stored.size(), 1u);
  auto body = json::parse(stored[0].body);
  EXPECT_EQ(body["lockId"], "commissioned/lock");
  // GCM authenticates what it decrypts, so a value stored under another key fails here and does
  // not pass as some other PIN.
  auto pin = encryption::DecryptPin(kLockKey, body["pendingKey"].get<std::string>());
  ASSERT_TRUE(pin);
  EXPECT_EQ(commissioning.pin_code(), static_cast<std::uint32_t>(*pin));
  // Schedule 1 is a plain ACCESS: its code is a constant known beforehand, unlike the
  // commissioning's, which can be checked only against the stored copy.
  EXPECT_EQ(d.transactions[1].pin_code(), 0x12345678u);

  auto fetched = fake.Requests("GET", kByPrint);
  // One fetch served every batch of the delivery; the later rounds did not ask the platform again.
  ASSERT_EQ(fetched.size(), 1u);
  // The template's bytes FB FF BF FB EF are "+/+/++8=" in Base64. Each "+", "/" and "=" must be
  // percent-encoded, since a bare "+" in a query is commonly read as a space.
  EXPECT_EQ(fetched[0].query, "print=%2B%2F%2B%2F%2B%2B8%3D");
  ASSERT_TRUE(key.Final());
  EXPECT_TRUE(key.WaitClosed(5s));

  // The delivery counted: the key's schedule cache was cleared, so a new
  // session asks the platform again.
  ostrel::testing::KeyEmulator again;
  Start(again);
  // An empty fingerprint makes the service ask by serial, a path the first delivery never used, so
  // the count below is this session's alone.
  Delivery second = Deliver(again, "");
  EXPECT_EQ(second.sequences.size(), n - 10);  // by serial: no fingerprints
  EXPECT_EQ(fake.Count("GET", kBySerial), 1);
  ASSERT_TRUE(again.Final());
  EXPECT_TRUE(again.WaitClosed(5s));

  const auto logs = Logs();
  // The template is biometric data and must not reach the log, neither as Base64 nor in the
  // escaped form of the query. The last check, for a line that must be there, also shows that the
  // log was captured at all.
  EXPECT_EQ(logs.find("+/+/++8="), std::string::npos);
  EXPECT_EQ(logs.find("%2B%2F%2B%2F%2B%2B8%3D"), std::string::npos);
  EXPECT_NE(logs.find("No space left for more transactions, leaving for next request"), std::string::npos);
}

TEST_F(ScheduleEndToEnd, AFailedFetchIsNoDelivery) {
  fake.On("GET", kBySerial, FakeReply{.status = 502, .body = "<html>bad gateway</html>"});
  // Stated outright because a NiceMock would let an unexpected call pass silently.
  EXPECT_CALL(*vorn, UpdateDownloadState(_, _)).Times(0);
  ostrel::testing::KeyEmulator key;
  Start(key);
  Delivery d = Deliver(key, "");
  EXPECT_TRUE(d.sequences.empty());
  // To the key a failed fetch looks like having no schedules: one empty reply and nothing to
  // acknowledge. Only the log line checked below tells the two apart.
  EXPECT_EQ(d.commands, std::vector<int>{pb::TRANSACTION_REPLY});
  ASSERT_TRUE(key.Final());
  EXPECT_TRUE(key.WaitClosed(5s));
  EXPECT_NE(Logs().find("Failed to retrieve"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::session

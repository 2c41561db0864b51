#include "manager/transaction_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging.h"
#include "framer/hdlc.h"
#include "pb/codec.h"
#include "session/memory_connection.h"
#include "session/session_impl.h"
#include "session/transaction_handler.h"
#include "support/log_capture.h"
#include "support/mocks.h"
#include "support/process.h"
#include "transformer/transformer.h"

namespace ostrel::manager {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;

class FakeSession final : public session::SessionInfo {
 public:
  const domain::Key* KeyDetails() const override { return key ? &*key : nullptr; }
  domain::KeySerialNumber KeySerial() const override { return key ? key->Serial : 0; }
  std::optional<domain::Key> key;
};

using ostrel::testing::LogCapture;

// How many captured lines hold `text`.
int Count(const LogCapture& log, std::string_view text) {
  int n = 0;
  const std::string all = log.Text();
  for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
  return n;
}

// How often `number` stands in the log as a number of its own, not as digits
// inside another one (a time stamp holds any short number now and then).
int CountNumber(const LogCapture& log, std::int64_t number) {
  const std::string all = log.Text(), text = std::to_string(number);
  auto digit = [&](std::size_t at) { return at < all.size() && all[at] >= '0' && all[at] <= '9'; };
  int n = 0;
  for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) {
    if (!(p > 0 && digit(p - 1)) && !digit(p + text.size())) ++n;
  }
  return n;
}

// A decoded reply: its command, the sequence numbers it carries in order,
// and its protobuf payload.
struct Sent {
  int command = -1;
  std::vector<std::uint32_t> sequences;
  std::string payload;
  pb::AccessReply transactions;
  pb::FingerprintInformationReply fingerprints;
  pb::Notification notification;
};

Sent Decode(const Reply& reply) {
  Sent s;
  if (!reply) return s;
  s.command = reply->Command();
  auto raw = reply->RawData();
  s.payload.assign(raw.begin(), raw.end() - 2);  // without the CRC
  // Replies are assembled from items encoded ahead; the bytes must be what
  // protobuf itself makes of the same message.
  auto parse = [&](google::protobuf::Message& m) {
    EXPECT_TRUE(m.ParseFromString(s.payload));
    EXPECT_EQ(m.SerializeAsString(), s.payload) << "reply " << s.command << " is not protobuf's own encoding";
  };
  switch (s.command) {
    case pb::TRANSACTION_CONFIG_REPLY: {
      pb::KeyTransactionSetup m;
      parse(m);
      s.sequences = {m.sequence()};
      break;
    }
    case pb::NOTIFICATION_REPLY:
      parse(s.notification);
      s.sequences = {s.notification.sequence()};
      break;
    case pb::FINGERPRINT_REPLY:
      parse(s.fingerprints);
      for (const auto& f : s.fingerprints.fingerprints()) s.sequences.push_back(f.sequence());
      break;
    case pb::TRANSACTION_REPLY:
      parse(s.transactions);
      for (const auto& t : s.transactions.transactions()) s.sequences.push_back(t.sequence());
      break;
    case pb::LOCK_INFO_REPLY: {
      pb::LockStatusInformationReply m;
      parse(m);
      for (const auto& i : m.statuses()) s.sequences.push_back(i.sequence());
      break;
    }
    case pb::USER_INFO_REPLY: {
      pb::UserInformationReply m;
      parse(m);
      for (const auto& i : m.users()) s.sequences.push_back(i.sequence());
      break;
    }
    default:
      ADD_FAILURE() << "unexpected reply " << s.command;
  }
  return s;
}

std::vector<std::uint8_t> Encode(const google::protobuf::Message& m) {
  std::string bytes = m.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

domain::Fingerprint Fp(std::string id, std::string user, std::size_t size = 8) {
  return domain::Fingerprint{std::move(id), domain::Bytes(size, 0xAB), std::move(user)};
}

domain::Keyholder Holder(std::string id, std::string first = "First", std::vector<domain::Fingerprint> fps = {}) {
  domain::Keyholder h;
  h.Id = std::move(id);
  h.FirstName = std::move(first);
  h.LastName = "Last";
  h.Fingerprints = std::move(fps);
  return h;
}

domain::Transaction Tx(std::string id, std::string lock_id, domain::Keyholder holder) {
  domain::Transaction t;
  t.Id = std::move(id);
  t.Lock.Id = std::move(lock_id);
  t.Lock.Serial = 0x3000;
  t.Lock.RfId = 0x10;
  t.User = std::move(holder);
  t.Time = domain::TimeComponent{100, 200};
  return t;
}

domain::LogicComponent Rule(domain::RfIdType rf, std::string description = "lock") {
  return domain::LogicComponent{domain::OperationAction::AND,
                                {domain::LogicRule{.RfId = rf, .Description = std::move(description)}}};
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    session.key = domain::Key{};
    session.key->Serial = 0x00C0FFEE;
    session.key->Validated = true;
    Build();
  }

  void Build(bool serialForPin = false, TransactionManager::PinSource pins = GeneratePinCode) {
    auto m = std::make_unique<TransactionManager>(4096, false, serialForPin, service, std::move(pins));
    manager = m.get();
    handler = std::make_unique<session::transactionHandler>(std::move(m), nullptr);
  }

  void Serve(std::vector<domain::Transaction> txs) {
    EXPECT_CALL(service, FetchBySerial(0x00C0FFEEu)).WillOnce(Return(service::TransactionFetch{std::move(txs), {}}));
  }

  Sent Request(const std::string& fingerprint = "") {
    pb::AccessRequest request;
    request.set_fingerprint_data(fingerprint);
    auto reply = handler->Handle(pb::ACCESS_REQUEST, Encode(request), session);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? Decode(*reply) : Sent{};
  }

  Sent Ack(std::vector<std::uint32_t> sequences) {
    pb::AcknowledgeMessage ack;
    for (auto s : sequences) ack.add_sequences(s);
    auto reply = handler->Handle(pb::ACKNOWLEDGE_MESSAGE, Encode(ack), session);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? Decode(*reply) : Sent{};
  }

  // Acknowledges every reply until the empty TRANSACTION_REPLY; the replies
  // in order, the empty one included.
  std::vector<Sent> DeliverAll(const std::string& fingerprint = "") {
    std::vector<Sent> out{Request(fingerprint)};
    while (!out.back().sequences.empty() && out.size() < 10000) out.push_back(Ack(out.back().sequences));
    return out;
  }

  NiceMock<testing::MockTransactionService> service;
  FakeSession session;
  TransactionManager* manager = nullptr;
  std::unique_ptr<session::transactionHandler> handler;
};

TEST_F(Delivery, EightItemsInKindOrderThenTheEmptyReply) {
  auto holder = Holder("u1", "Ann", {Fp("1", "u1"), Fp("2", "u1")});
  auto a = Tx("t-0", "lock-a", holder);
  a.Access = domain::AccessComponent{.KeyPowerDown = 30};
  a.Logic = Rule(0xA1);
  auto b = Tx("t-1", "lock-b", holder);
  b.Logic = Rule(0xB2);
  Serve({a, b});

  auto r = Request();
  EXPECT_EQ(r.command, pb::TRANSACTION_CONFIG_REPLY);
  EXPECT_THAT(r.sequences, ElementsAre(7));
  EXPECT_FALSE(handler->Successful());

  r = Ack({7});
  EXPECT_EQ(r.command, pb::FINGERPRINT_REPLY);
  EXPECT_THAT(r.sequences, ElementsAre(6, 5));
  r = Ack({6, 5});
  EXPECT_EQ(r.command, pb::TRANSACTION_REPLY);
  EXPECT_THAT(r.sequences, ElementsAre(4, 3));
  EXPECT_EQ(r.transactions.transactions(0).hitag(), std::string("\0\0\0\0\x10", 5));
  r = Ack({4, 3});
  EXPECT_EQ(r.command, pb::LOCK_INFO_REPLY);
  EXPECT_THAT(r.sequences, ElementsAre(2, 1));
  r = Ack({2, 1});
  EXPECT_EQ(r.command, pb::USER_INFO_REPLY);
  EXPECT_THAT(r.sequences, ElementsAre(0));
  EXPECT_FALSE(handler->Successful());
  r = Ack({0});
  EXPECT_EQ(r.command, pb::TRANSACTION_REPLY);
  EXPECT_THAT(r.sequences, IsEmpty());
  EXPECT_TRUE(handler->Successful());
  EXPECT_EQ(manager->Pending(), 0u);
}

// Invalid UTF-8 in any text of a schedule never reaches the wire: each text
// is repaired where it enters the conversion, the batches are not checked
// again, and every reply still parses (the runtime refuses invalid UTF-8 in
// a text field) and the delivery completes.
TEST_F(Delivery, InvalidUTF8NeverReachesTheWire) {
  const std::string bad = "X\xFF\xC3";
  auto holder = Holder("u\x80", bad, {Fp("1", "u\x80")});
  holder.LastName = bad;
  auto t = Tx("t-0", "lock-a", holder);
  t.Lock.Description = bad;
  t.JobCard = bad;
  t.Site = domain::SiteComponent{1, bad};
  t.Logic = Rule(0xA1, bad);
  Serve({t});
  auto replies = DeliverAll();
  ASSERT_FALSE(replies.empty());
  EXPECT_TRUE(replies.back().sequences.empty());
  EXPECT_TRUE(handler->Successful());
  std::size_t checked = 0;
  for (const auto& r : replies) {
    if (r.command == pb::TRANSACTION_REPLY && r.transactions.transactions_size() > 0) {
      const auto& tx = r.transactions.transactions(0);
      EXPECT_EQ(tx.description(), "X\xEF\xBF\xBD\xEF\xBF\xBD");
      EXPECT_EQ(tx.job_card(), tx.description());
      EXPECT_EQ(tx.site_name(), tx.description());
      ++checked;
    }
    if (r.command == pb::FINGERPRINT_REPLY) {
      EXPECT_EQ(r.fingerprints.fingerprints(0).user_id(), "u\xEF\xBF\xBD");
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2u);
}

TEST_F(Delivery, DuplicatesAreDeliveredOnce) {
  // The same fingerprint reached through the keyholder and a verification
  // user; two fingerprints with empty ids; one user under two names; two
  // rules for one lock; power-down times 30, none and 120.
  auto holder = Holder("u1", "Ann", {Fp("1", "u1"), Fp("", "u1"), Fp("", "u1")});
  auto a = Tx("t-0", "lock-a", holder);
  a.Access = domain::AccessComponent{.KeyPowerDown = 30};
  a.Logic = Rule(0xA1, "first rule");
  a.Verification = domain::VerificationComponent{{holder, Holder("u2", "Bob", {Fp("1", "u1"), Fp("9", "u2")})}, 60};
  auto b = Tx("t-1", "lock-b", Holder("u1", "Renamed"));
  b.Logic = Rule(0xA1, "second rule");
  auto c = Tx("t-2", "lock-c", Holder("u2", "Bob"));
  c.Access = domain::AccessComponent{.KeyPowerDown = 120};
  EXPECT_CALL(service, FetchByFingerprint(0x00C0FFEEu, domain::Bytes{'t'}))
      .WillOnce(Return(service::TransactionFetch{{a, b, c}, {}}));

  std::vector<Sent> replies = DeliverAll("t");
  // 10 items: setup, fingerprints (u1: "1" and ""; u2: "9"), 3 transactions,
  // 1 lock, 2 users.
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].command, pb::TRANSACTION_CONFIG_REPLY);
  EXPECT_THAT(replies[0].sequences, ElementsAre(9));
  EXPECT_EQ(replies[1].command, pb::FINGERPRINT_REPLY);
  EXPECT_THAT(replies[1].sequences, ElementsAre(8, 7, 6));
  EXPECT_THAT(replies[2].sequences, ElementsAre(5, 4, 3));
  EXPECT_EQ(replies[3].command, pb::LOCK_INFO_REPLY);
  EXPECT_THAT(replies[3].sequences, ElementsAre(2));
  pb::LockStatusInformationReply locks;
  ASSERT_TRUE(locks.ParseFromString(replies[3].payload));
  EXPECT_EQ(locks.statuses(0).description(), "first rule");
  EXPECT_EQ(replies[4].command, pb::USER_INFO_REPLY);
  pb::UserInformationReply users;
  ASSERT_TRUE(users.ParseFromString(replies[4].payload));
  ASSERT_EQ(users.users_size(), 2);
  for (const auto& u : users.users()) {
    if (u.user_id() == "u1") {
      EXPECT_EQ(u.name(), "Ann");  // the first names seen win
    }
  }
  EXPECT_TRUE(handler->Successful());

  pb::KeyTransactionSetup setup;
  Build();
  EXPECT_CALL(service, FetchBySerial(_)).WillOnce(Return(service::TransactionFetch{{a, b, c}, {}}));
  auto first = handler->Handle(pb::ACCESS_REQUEST, {}, session);
  ASSERT_TRUE(first && *first);
  auto raw = (*first)->RawData();
  ASSERT_TRUE(setup.ParseFromArray(raw.data(), static_cast<int>(raw.size() - 2)));
  EXPECT_EQ(setup.power_down(), 120u);
}

TEST_F(Delivery, UnconfirmedItemsComeAgainInTheirOrderAndNothingIsFetchedTwice) {
  Serve({Tx("t-0", "a", Holder("u")), Tx("t-1", "b", Holder("u")), Tx("t-2", "c", Holder("u"))});
  EXPECT_CALL(service, FetchByFingerprint(_, _)).Times(0);
  auto r = Request();
  EXPECT_EQ(r.command, pb::TRANSACTION_REPLY);
  EXPECT_THAT(r.sequences, ElementsAre(3, 2, 1));
  r = Ack({2, 99});  // an unknown number is ignored
  EXPECT_THAT(r.sequences, ElementsAre(3, 1));
  // A second request, even with a template, only gets the next reply.
  r = Request("another template");
  EXPECT_THAT(r.sequences, ElementsAre(3, 1));
  r = Ack({3, 1});
  EXPECT_EQ(r.command, pb::USER_INFO_REPLY);
  EXPECT_THAT(r.sequences, ElementsAre(0));
}

TEST_F(Delivery, DamagedRequests) {
  Serve({Tx("t-0", "a", Holder("u"))});
  LogCapture log;
  // A damaged ACCESS_REQUEST still asks for access.
  auto reply = handler->Handle(pb::ACCESS_REQUEST, std::vector<std::uint8_t>{0x08, 0x80}, session);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->Command(), pb::TRANSACTION_REPLY);
  EXPECT_EQ(Count(log, "Failed to unmarshal request ["), 1);
  // A damaged acknowledgement is the handler's error and confirms nothing.
  auto bad = handler->Handle(pb::ACKNOWLEDGE_MESSAGE, std::vector<std::uint8_t>{0x0A, 0x09}, session);
  EXPECT_FALSE(bad);
  EXPECT_EQ(Count(log, "Failed to acknowledge messages ["), 1);
  EXPECT_EQ(manager->Pending(), 2u);
}

// When is a delivery successful: only a fetch without error whose every
// item was confirmed.
TEST_F(Delivery, SuccessNeedsAFetchWithoutErrorAndEveryItemConfirmed) {
  // No schedules at all: the first reply is the empty one.
  Serve({});
  auto r = Request();
  EXPECT_EQ(r.command, pb::TRANSACTION_REPLY);
  EXPECT_THAT(r.sequences, IsEmpty());
  EXPECT_TRUE(handler->Successful());

  // A failed fetch: the empty reply, but no delivery; not fetched again.
  Build();
  EXPECT_CALL(service, FetchBySerial(_)).WillOnce(Return(std::unexpected(Error::New("platform down"))));
  {
    LogCapture log;
    r = Request();
    EXPECT_EQ(Count(log, "Failed to retrieve platform down"), 1);
  }
  EXPECT_THAT(r.sequences, IsEmpty());
  EXPECT_FALSE(handler->Successful());
  Request();
  EXPECT_FALSE(handler->Successful());

  // An access request before the key details is no delivery either; a
  // later one, after the details, fetches.
  Build();
  auto key = session.key;
  session.key.reset();
  r = Request();
  EXPECT_THAT(r.sequences, IsEmpty());
  EXPECT_FALSE(handler->Successful());
  session.key = key;
  Serve({Tx("t-0", "a", Holder("u"))});
  r = Request();
  EXPECT_THAT(r.sequences, ElementsAre(1));
  r = Ack({1});
  r = Ack({0});
  EXPECT_TRUE(handler->Successful());

  // A key that is not validated gets nothing and nothing is fetched: no
  // schedules were delivered.
  Build();
  session.key->Validated = false;
  EXPECT_CALL(service, FetchBySerial(_)).Times(0);
  r = Request();
  EXPECT_THAT(r.sequences, IsEmpty());
  EXPECT_FALSE(handler->Successful());
}

TEST_F(Delivery, ARefusedKeyGetsTheNotificationAlone) {
  EXPECT_CALL(service, FetchBySerial(_))
      .WillOnce(Return(service::TransactionFetch{{Tx("t-0", "a", Holder("u"))}, domain::KeyNotification{"Key blocked", "", ""}}));
  auto r = Request();
  EXPECT_EQ(r.command, pb::NOTIFICATION_REPLY);
  EXPECT_THAT(r.sequences, ElementsAre(0));
  EXPECT_EQ(r.notification.top(), "Key blocked");
  r = Ack({0});
  EXPECT_EQ(r.command, pb::TRANSACTION_REPLY);
  EXPECT_THAT(r.sequences, IsEmpty());
  EXPECT_TRUE(handler->Successful());
}

TEST_F(Delivery, PinRule) {
  constexpr std::int32_t kSupportsPin = 0x400 | 0x1;
  auto commission = [](std::string lock_id, std::int32_t serial) {
    auto t = Tx("t-" + lock_id, lock_id, Holder("u"));
    t.Operation = domain::TransactionOperationType::ACCESS_COMMISSION;
    t.Lock.Serial = serial;
    t.Lock.FeatureVersion = 0x400;
    return t;
  };
  struct Case {
    const char* name;
    std::function<void(domain::Transaction&)> change;
    bool serialForPin;
    bool storeOk;
    int stores;
    std::uint32_t pin;
    pb::TransactionType type;
  };
  const Case cases[] = {
      {"pending PIN used", [](auto& t) { t.Lock.PendingPinCode = 4242; }, false, true, 0, 4242, pb::ACCESS_COMMISSION},
      {"serial as PIN", [](auto&) {}, true, true, 1, 0x5150, pb::ACCESS_COMMISSION},
      {"random PIN", [](auto&) {}, false, true, 1, 777, pb::ACCESS_COMMISSION},
      {"store fails", [](auto&) {}, true, false, 1, 0x12345678, pb::ACCESS},
      {"lock has a PIN", [](auto& t) { t.Lock.PinCode = 11; }, true, true, 0, 11, pb::ACCESS_COMMISSION},
      {"no PIN support", [](auto& t) { t.Lock.FeatureVersion = 0x3FF; }, true, true, 0, 0x12345678,
       pb::ACCESS_COMMISSION},
      {"no feature version", [](auto& t) { t.Lock.FeatureVersion.reset(); }, true, true, 0, 0x12345678,
       pb::ACCESS_COMMISSION},
      {"plain access", [](auto& t) { t.Operation = domain::TransactionOperationType::ACCESS; }, true, true, 0,
       0x12345678, pb::ACCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.serialForPin, [] { return std::optional<std::int32_t>(777); });
    auto t = commission("lock-1", 0x5150);
    t.Lock.FeatureVersion = kSupportsPin;
    c.change(t);
    // The list is the service's own (its cache): the rule must leave it as it is.
    const auto list = std::make_shared<const service::TransactionList>(service::TransactionList{t});
    EXPECT_CALL(service, FetchBySerial(0x00C0FFEEu)).WillOnce(Return(service::TransactionFetch{list}));
    std::vector<std::int32_t> stored;
    EXPECT_CALL(service, StorePendingPin("lock-1", _)).Times(c.stores).WillRepeatedly([&](auto&, std::int32_t pin) {
      stored.push_back(pin);
      return c.storeOk ? Status{} : Status(std::unexpected(Error::New("refused")));
    });
    LogCapture log;
    auto r = Request();
    ASSERT_EQ(r.transactions.transactions_size(), 1);
    EXPECT_EQ(r.transactions.transactions(0).pin_code(), c.pin);
    EXPECT_EQ(r.transactions.transactions(0).type(), static_cast<std::uint32_t>(c.type));
    for (auto pin : stored) EXPECT_EQ(CountNumber(log, pin), 0) << "a PIN reached the log";
    EXPECT_EQ(list->front().Lock.PinCode, t.Lock.PinCode);
    EXPECT_EQ(list->front().Operation, t.Operation);
    ::testing::Mock::VerifyAndClearExpectations(&service);
  }

  // One PIN per lock: three transactions of one lock store one PIN and all
  // carry it; another lock gets its own.
  int drawn = 0;
  Build(false, [&] { return std::optional<std::int32_t>(1000 + drawn++); });
  Serve({commission("lock-1", 1), commission("lock-1", 1), commission("lock-2", 2), commission("lock-1", 1)});
  EXPECT_CALL(service, StorePendingPin("lock-1", 1000)).WillOnce(Return(Status{}));
  EXPECT_CALL(service, StorePendingPin("lock-2", 1001)).WillOnce(Return(Status{}));
  auto r = Request();
  std::vector<std::uint32_t> pins;
  for (const auto& t : r.transactions.transactions()) pins.push_back(t.pin_code());
  EXPECT_THAT(pins, ElementsAre(1000, 1000, 1001, 1000));

  // A failed store for a lock is not retried for its next transaction.
  Build(true);
  Serve({commission("lock-1", 1), commission("lock-1", 1)});
  EXPECT_CALL(service, StorePendingPin("lock-1", 1)).WillOnce(Return(std::unexpected(Error::New("refused"))));
  r = Request();
  for (const auto& t : r.transactions.transactions()) EXPECT_EQ(t.type(), static_cast<std::uint32_t>(pb::ACCESS));
}

// The python checker: for every batch, its size and the sizes of its items,
// each decoded by python protobuf from our bytes.
const char* const kSizes = R"(
import sys
sys.path.insert(0, sys.argv[1])
from pb import vorn_pb2
kinds = {"8": (vorn_pb2.AccessReply, "transactions"), "10": (vorn_pb2.FingerprintInformationReply, "fingerprints")}
for line in sys.stdin:
    command, hexed = line.split()
    cls, field = kinds[command]
    m = cls()
    m.ParseFromString(bytes.fromhex(hexed))
    items = getattr(m, field)
    print(len(m.SerializeToString()), " ".join(str(i.sequence) + ":" + str(i.ByteSize()) for i in items))
)";

struct Batch {
  std::size_t size = 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> items;  // sequence, size alone

  // The size the bound is checked against when the last item is taken: the
  // reply without it plus the item alone (its tag and length not counted).
  std::size_t Checked() const {
    std::size_t last = items.back().second;
    return size - 1 - (last < 128 ? 1 : last < 16384 ? 2 : 3);
  }
};

std::vector<Batch> PythonSizes(const std::vector<Sent>& replies) {
  testing::TempDir dir;
  auto gen = testing::RunCommand({OSTREL_PROTOC, "--python_out=" + dir.path().string(), "-I",
                                  ostrel::testing::SourceDir().string() + "/src",
                                  ostrel::testing::SourceDir().string() + "/src/pb/vorn.proto"});
  EXPECT_EQ(gen.status, 0) << gen.err;
  auto script = dir.Write("sizes.py", kSizes);
  std::string input;
  for (const auto& r : replies) {
    std::string hex;
    for (unsigned char c : r.payload) hex += fmt::format("{:02x}", c);
    input += fmt::format("{} {}\n", r.command, hex.empty() ? "00" : hex);
  }
  auto run = testing::RunCommand({"/usr/bin/python3", script.string(), dir.path().string()}, {}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<Batch> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Batch b;
    words >> b.size;
    for (std::string item; words >> item;) {
      auto colon = item.find(':');
      b.items.emplace_back(std::stoul(item.substr(0, colon)), std::stoul(item.substr(colon + 1)));
    }
    out.push_back(b);
  }
  return out;
}

TEST_F(Delivery, BatchesEndAtTheFirstItemThatDoesNotFit) {
  // Transactions of varied sizes: each batch must stay within 3276 bytes
  // and end only where the next item would not fit, even when a later,
  // smaller one would.
  std::vector<domain::Transaction> txs;
  for (int i = 0; i < 150; ++i) {
    auto t = Tx(fmt::format("t-{}", i), fmt::format("lock-{}", i), Holder("u"));
    t.Lock.Description = std::string(static_cast<std::size_t>(i % 32), 'd');
    t.JobCard = std::string(static_cast<std::size_t>((i * 7) % 32), 'j');
    t.Logic = domain::LogicComponent{};
    for (int k = 0; k < (i % 5) * 6; ++k) t.Logic->Rules.push_back(domain::LogicRule{.RfId = 0x100 + k});
    txs.push_back(t);
  }
  Serve(txs);
  LogCapture log;
  auto replies = DeliverAll();
  std::vector<Sent> batches;
  for (const auto& r : replies) {
    if (r.command == pb::TRANSACTION_REPLY && !r.sequences.empty()) batches.push_back(r);
  }
  ASSERT_GT(batches.size(), 3u);
  auto sizes = PythonSizes(batches);
  ASSERT_EQ(sizes.size(), batches.size());
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(sizes[i].Checked(), 3276u);
    delivered += sizes[i].items.size();
    if (i + 1 < sizes.size()) {
      EXPECT_GT(sizes[i].size + sizes[i + 1].items.front().second, 3276u) << "the next item would have fit";
    }
  }
  EXPECT_EQ(delivered, txs.size());
  EXPECT_EQ(Count(log, "No space left for more transactions, leaving for next request"),
            static_cast<int>(batches.size()) - 1);
  EXPECT_TRUE(handler->Successful());
}

TEST_F(Delivery, ABatchTakesAnItemThatEndsExactlyAtTheBound) {
  // Two fingerprints: the first of a size chosen so that the reply so far
  // plus the second item alone is exactly 3276 bytes (taken), then one byte
  // larger (left for the next reply).
  auto second = transformer::ConvertFingerprint(2, "2", domain::Bytes(100, 1), "u");
  std::size_t room = 0;
  for (std::size_t n = 2900; n < 3300 && room == 0; ++n) {
    auto first = transformer::ConvertFingerprint(3, "1", domain::Bytes(n, 1), "u");
    pb::FingerprintInformationReply reply;
    *reply.add_fingerprints() = first;
    if (reply.ByteSizeLong() + second.ByteSizeLong() == 3276) room = n;
  }
  ASSERT_NE(room, 0u);
  for (std::size_t n : {room, room + 1}) {
    SCOPED_TRACE(n);
    Build();
    auto t = Tx("t", "a", Holder("u", "F", {Fp("1", "u", n), Fp("2", "u", 100)}));
    Serve({t});
    auto first = Request();
    ASSERT_EQ(first.command, pb::FINGERPRINT_REPLY);
    auto sizes = PythonSizes({first});
    ASSERT_EQ(sizes.size(), 1u);
    if (n == room) {
      EXPECT_EQ(first.sequences.size(), 2u);
      EXPECT_EQ(sizes[0].Checked(), 3276u);
    } else {
      EXPECT_EQ(first.sequences.size(), 1u);
    }
  }
}

TEST_F(Delivery, AnItemTooLargeForABatchGoesAloneOrIsDropped) {
  // Largest item that still fits one frame: 8-byte header, 16-byte IV, the
  // reply's tag and length, the item, the CRC and the FCS under 4096 bytes.
  auto itemOfSize = [](std::size_t want) {
    for (std::size_t n = want - 20; n <= want; ++n) {
      auto f = transformer::ConvertFingerprint(3, "big", domain::Bytes(n, 0x7E), "u");
      if (f.ByteSizeLong() == want) return n;
    }
    return std::size_t{0};
  };
  const std::size_t fits = itemOfSize(4064);  // 1 + 3 + 4064 + 28 = 4096 - 1
  const std::size_t tooBig = itemOfSize(4065);
  ASSERT_NE(fits, 0u);
  ASSERT_NE(tooBig, 0u);

  for (auto [size, sentAlone] : {std::pair{fits, true}, std::pair{tooBig, false}}) {
    SCOPED_TRACE(size);
    Build();
    Serve({Tx("t", "a", Holder("u", "F", {Fp("1", "u"), Fp("2", "u", size), Fp("3", "u")}))});
    LogCapture log;
    auto first = Request();
    ASSERT_EQ(first.command, pb::FINGERPRINT_REPLY);
    std::vector<Sent> replies{first};
    while (!replies.back().sequences.empty()) replies.push_back(Ack(replies.back().sequences));
    std::vector<std::vector<std::uint32_t>> fingerprintBatches;
    for (const auto& r : replies) {
      if (r.command == pb::FINGERPRINT_REPLY) fingerprintBatches.push_back(r.sequences);
    }
    if (sentAlone) {
      EXPECT_THAT(fingerprintBatches, ElementsAre(ElementsAre(4), ElementsAre(3), ElementsAre(2)));
      EXPECT_TRUE(handler->Successful());
      // The lone item's reply, encrypted and framed, is received whole.
      Build();
      Serve({Tx("t", "a", Holder("u", "F", {Fp("2", "u", size)}))});
      pb::AccessRequest request;
      auto reply = handler->Handle(pb::ACCESS_REQUEST, Encode(request), session);
      ASSERT_TRUE(reply && *reply);
      auto aes = proto::NewAESEncoder(std::vector<std::uint8_t>(16, 7));
      auto body = (*reply)->Pack(*aes);
      ASSERT_TRUE(body);
      auto framer = framer::NewHDLCFramer(4096);
      auto frame = framer.Frame(*body);
      std::int32_t got = 0;
      for (auto b : frame) {
        auto out = framer.Unframe(b);
        if (out.length > 0) got = out.length;
      }
      EXPECT_EQ(got, static_cast<std::int32_t>(body->size()));
      EXPECT_EQ(body->size() + 2, 4095u);
    } else {
      // Dropped with an error line; the items behind it still go out, and
      // the delivery does not count as successful.
      EXPECT_THAT(fingerprintBatches, ElementsAre(ElementsAre(4), ElementsAre(2)));
      EXPECT_EQ(Count(log, "Dropping schedule item 3"), 1);
      EXPECT_EQ(replies.back().command, pb::TRANSACTION_REPLY);
      EXPECT_THAT(replies.back().sequences, IsEmpty());
      EXPECT_FALSE(handler->Successful());
    }
  }
}

TEST_F(Delivery, NoTemplateOrPinInTheLog) {
  logging::Configure(logging::Level::kDebug, logging::Format::kJson, "test");
  const std::string secret = "TEMPLATE-SECRET";
  auto t = Tx("t", "a", Holder("u", "F", {domain::Fingerprint{"1", domain::Bytes(secret.begin(), secret.end()), "u"}}));
  t.Operation = domain::TransactionOperationType::ACCESS_COMMISSION;
  t.Lock.FeatureVersion = 0x400;
  Build(false, [] { return std::optional<std::int32_t>(987654); });
  EXPECT_CALL(service, FetchByFingerprint(_, _)).WillOnce(Return(service::TransactionFetch{{t}, {}}));
  EXPECT_CALL(service, StorePendingPin(_, 987654)).WillOnce(Return(Status{}));
  LogCapture log;
  DeliverAll(secret);
  EXPECT_GT(Count(log, "Key requesting access"), 0);
  EXPECT_EQ(Count(log, secret), 0);
  EXPECT_EQ(Count(log, "987654"), 0);
  logging::Configure(logging::Level::kInfo, logging::Format::kJson, "test");
}

TEST(KeyBusy, IsLoggedNeverAnsweredAndChangesNothing) {
  auto pair = session::NewMemoryPair();
  session::SessionOptions options;
  options.logic = session::NewSessionLogic(false, false, false);
  auto s = session::NewSessionWith(std::move(pair.connection), options, session::DefaultHandlerFactories());
  // Earlier tests may have raised the level; this one reads a debug line.
  logging::Configure(logging::Level::kDebug, logging::Format::kJson, "");
  LogCapture log;
  pb::KeyBusy busy;
  busy.set_progress(17);
  auto reply = s->handleKeyBusy(pb::KEY_BUSY, Encode(busy));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, nullptr);
  EXPECT_EQ(Count(log, "Key is at sequence 17"), 1);
  auto damaged = s->handleKeyBusy(pb::KEY_BUSY, std::vector<std::uint8_t>{0x08});
  ASSERT_TRUE(damaged) << "not a handler error";
  EXPECT_EQ(*damaged, nullptr);
  EXPECT_EQ(Count(log, "Failed to unmarshal key busy ["), 1);
  EXPECT_TRUE(pair.peer->Writes().empty());
}

}  // namespace
}  // namespace ostrel::manager

/*
 * Checks the conversion of domain records (transactions, lock states, users, fingerprints,
 * notifications, setups) into protobuf messages. Transaction tests start from Base(), add the
 * parts they need, run Convert and compare fields with the expected wire values: five-byte tags,
 * fixed-point positions, clamped numbers, texts of at most 31 bytes. Convert also has a form that
 * fills a message given by the caller, and its result is held against a fresh conversion byte by
 * byte. The last test sends the encoded bytes through Python's protobuf, so encoding and schema
 * are judged by a second implementation. It needs protoc, /usr/bin/python3 and the source tree.
 */
#include "transformer/transformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pb/codec.h"
#include "pb/encoding.h"
#include "support/process.h"

#include <fmt/format.h>

namespace ostrel::transformer {
namespace {

using domain::TransactionOperationType;

// The smallest transaction the tests build on: identity, lock and time window, with no positions,
// access rules or texts. Parts a test does not set must therefore come out absent or zero.
domain::Transaction Base() {
  domain::Transaction t;
  t.Id = "tx-1";
  // The top bit is set, so the signed serial is negative (-2147483647). The message must carry the
  // same 32 bits as the unsigned 2147483649.
  t.Lock.Serial = static_cast<std::int32_t>(0x80000001u);
  // Five different bytes, so a wrong byte order or a dropped byte shows: the tag must come out as
  // 01 02 03 04 05, highest byte first.
  t.Lock.RfId = 0x0102030405;
  t.Time = domain::TimeComponent{1000, 2000};
  return t;
}

TEST(Convert, TimeWindowPinAndExitLock) {
  auto t = Base();
  auto plain = Convert(7, false, 1, t);
  EXPECT_EQ(plain.sequence(), 7u);
  EXPECT_EQ(plain.lock_serial(), 0x80000001u);
  // The explicit length matters for tags: others in these tests hold zero bytes, where a plain
  // literal would end early.
  EXPECT_EQ(plain.hitag(), std::string("\x01\x02\x03\x04\x05", 5));
  EXPECT_EQ(plain.type(), static_cast<std::uint32_t>(pb::ACCESS));
  EXPECT_EQ(plain.start_time(), 1000);
  EXPECT_EQ(plain.end_time(), 2000);
  // Base() sets no PinCode, and this fixed value then takes its place. The second half of the test
  // shows that a set pin wins.
  EXPECT_EQ(plain.pin_code(), 0x12345678u);
  EXPECT_FALSE(plain.has_lock_pos());

  // An exit lock opens the window at both ends: the start becomes 0 and the end moves back by
  // 14400, here from 2000 to 16400.
  t.Access = domain::AccessComponent{.ExitLock = true};
  t.Lock.PinCode = 4321;
  auto exit = Convert(7, false, 1, t);
  EXPECT_EQ(exit.start_time(), 0);
  EXPECT_EQ(exit.end_time(), 2000 + 14400);
  EXPECT_EQ(exit.pin_code(), 4321u);

  // The extension saturates instead of overflowing.
  t.Time->End = std::numeric_limits<std::int64_t>::max() - 5;
  // The end is 5 below the largest int64, so adding 14400 would overflow, which is undefined for
  // signed integers. The result has to stop at the maximum.
  EXPECT_EQ(Convert(7, false, 1, t).end_time(), std::numeric_limits<std::int64_t>::max());
  // With the flag off the start is 1000 again, so it is the flag that widens the window and not
  // the mere presence of an access part.
  t.Access->ExitLock = false;
  t.Time->End = 2000;
  EXPECT_EQ(Convert(7, false, 1, t).start_time(), 1000);
}

// The limit is 31 bytes, not characters. A text of 40 bytes loses 9, one of exactly 31 stays
// whole, and the 32-byte site name drops to 30, because a cut at 31 would leave half of its last
// character.
TEST(Convert, TextsAreCutAtCharacterBoundaries) {
  auto t = Base();
  t.Lock.Description = std::string(40, 'a');
  t.JobCard = std::string(31, 'j');
  t.Site = domain::SiteComponent{9, std::string(30, 's') + "\xC3\xA9"};  // 32 bytes, last char 2 bytes
  auto out = Convert(0, false, 1, t);
  EXPECT_EQ(out.description(), std::string(31, 'a'));
  EXPECT_EQ(out.job_card(), std::string(31, 'j'));
  EXPECT_EQ(out.site_name(), std::string(30, 's'));
  EXPECT_EQ(out.site_id(), 9u);
  t.Site->Name.clear();
  EXPECT_FALSE(Convert(0, false, 1, t).site_name().size());
}

// Each text is checked where it enters the conversion: invalid UTF-8 becomes
// U+FFFD (before the cut, so the cut stays at a character boundary), and the
// messages then encode with the full check that a batch no longer repeats.
TEST(Convert, InvalidUTF8TextsAreRepairedOnce) {
  // Two separate faults: FF can never occur in UTF-8, and C3 opens a two-byte character that does
  // not follow. Each becomes its own U+FFFD of three bytes, so the repaired text has 4 + 3 + 3 =
  // 10 bytes and stays under the cut.
  const std::string bad = "Door\xFF\xC3";
  const std::string fixed = "Door\xEF\xBF\xBD\xEF\xBF\xBD";
  auto t = Base();
  t.Lock.Description = bad;
  t.JobCard = bad;
  // 30 bytes as given, but 32 once FF has grown into three bytes. Measuring the length before the
  // repair would let an overlong name through.
  t.Site = domain::SiteComponent{1, std::string(29, 's') + "\xFF"};
  domain::Keyholder user;
  // A lone continuation byte. Ids go through the same repair as the display texts.
  user.Id = "u\x80";
  t.Verification = domain::VerificationComponent{{user}, 5};
  auto out = Convert(0, false, 1, t);
  EXPECT_EQ(out.description(), fixed);
  EXPECT_EQ(out.job_card(), fixed);
  EXPECT_EQ(out.site_name(), std::string(29, 's'));  // U+FFFD would pass 31 bytes
  EXPECT_EQ(out.verification().users(0).user_id(), "u\xEF\xBF\xBD");
  EXPECT_TRUE(pb::Marshal(out));

  // The other converters take their texts as plain arguments, so each has to repair them itself.
  // The loop below then encodes all three messages.
  auto lock = ConvertLockState(1, 2, domain::AssetRuleState::OPEN, domain::LockState::OPEN, bad, 3);
  EXPECT_EQ(lock.description(), fixed);
  auto holder = ConvertUserInfo(2, "id\xFE", bad, bad);
  EXPECT_EQ(holder.user_id(), "id\xEF\xBF\xBD");
  EXPECT_EQ(holder.name(), fixed);
  EXPECT_EQ(holder.surname(), fixed);
  // The template is a bytes field and must keep its FF unchanged, while the user id beside it is
  // text and is repaired.
  auto fp = ConvertFingerprint(3, "f", std::vector<std::uint8_t>{0xFF}, "u\xFF");
  EXPECT_EQ(fp.user_id(), "u\xEF\xBF\xBD");
  EXPECT_EQ(fp.data(), "\xFF");  // bytes, not text
  for (const google::protobuf::Message* m : std::initializer_list<const google::protobuf::Message*>{&lock, &holder, &fp}) {
    EXPECT_TRUE(pb::Marshal(*m));
  }
}

TEST(Convert, PositionsAndRadius) {
  auto t = Base();
  // Only the latitude is given. The position still counts as present, and the longitude left at
  // its default goes out as 0.
  t.Lock.Position = domain::CoordinateComponent{.Latitude = 45.0};
  // The radius loses its fraction instead of being rounded: 25.9 becomes 25.
  t.Position = domain::CoordinateComponent{.Longitude = -90.0, .Latitude = 10.0, .Radius = 25.9f};
  auto out = Convert(0, false, 1, t);
  ASSERT_TRUE(out.has_lock_pos());
  EXPECT_EQ(out.lock_pos().latitude(), pb::DoubleToFixed(45.0));
  EXPECT_EQ(out.lock_pos().longitude(), 0u);
  ASSERT_TRUE(out.has_auth_pos());
  EXPECT_EQ(out.auth_pos().longitude(), pb::DoubleToFixed(-90.0));
  EXPECT_EQ(out.auth_radius(), 25u);

  // The second argument drops the position of the transaction together with its radius. The
  // position of the lock stays, since it is a separate part.
  auto ignored = Convert(0, true, 1, t);
  EXPECT_TRUE(ignored.has_lock_pos());
  EXPECT_FALSE(ignored.has_auth_pos());
  EXPECT_EQ(ignored.auth_radius(), 0u);

  // Converting a float outside the target's range to an unsigned integer is undefined in C++, so
  // these cases need a fixed answer: NaN and negative values give 0, values too large give the
  // uint32 maximum.
  const std::pair<float, std::uint32_t> radii[] = {{std::nanf(""), 0u},
                                                   {-3.5f, 0u},
                                                   {1e20f, std::numeric_limits<std::uint32_t>::max()},
                                                   {std::numeric_limits<float>::infinity(),
                                                    std::numeric_limits<std::uint32_t>::max()}};
  for (auto [r, want] : radii) {
    t.Position->Radius = r;
    EXPECT_EQ(Convert(0, false, 1, t).auth_radius(), want) << r;
  }
}

TEST(Convert, TypesAccessDelaysLogicAndVerification) {
  // Numbers 0 to 3 map to a named type. The values just outside, 4 and -1, must map to the unknown
  // type and not pass through as raw numbers.
  const std::pair<std::int64_t, pb::TransactionType> types[] = {
      {0, pb::ACCESS}, {1, pb::ACCESS_COMMISSION}, {2, pb::SITE_SYNC}, {3, pb::REPLACE_LATCH},
      {4, pb::UNKNOWN_TRANSACTION}, {-1, pb::UNKNOWN_TRANSACTION}};
  for (auto [op, want] : types) {
    auto t = Base();
    t.Operation = static_cast<TransactionOperationType>(op);
    EXPECT_EQ(Convert(0, false, 1, t).type(), static_cast<std::uint32_t>(want)) << op;
  }

  auto t = Base();
  // The entry type 3 is cast on purpose. It must not count as one-shot; the same transaction with
  // SINGLE does so further down.
  t.Access = domain::AccessComponent{.MinimumTime = 30, .EntryType = static_cast<domain::EntryType>(3)};
  t.TimeDelay = domain::TimeDelayComponent{5, 6, 7};
  // OR is sent as and_or false. The two rules have opposite states, so a swapped order or an
  // inverted state would show: OPEN is 1 and CLOSED is 0.
  t.Logic = domain::LogicComponent{domain::OperationAction::OR,
                                   {{.RfId = 0xAA, .Rule = domain::AssetRuleState::OPEN},
                                    {.RfId = 0xBB, .Rule = domain::AssetRuleState::CLOSED}}};
  domain::Keyholder u;
  u.Id = "user-9";
  u.Index = 2;
  t.Verification = domain::VerificationComponent{{u}, 15};
  auto out = Convert(0, false, 1, t);
  EXPECT_EQ(out.cool_down(), 30u);
  EXPECT_EQ(out.one_shot(), 0u);
  EXPECT_EQ(out.time_delay(), 5u);
  EXPECT_EQ(out.grace_period(), 6u);
  EXPECT_EQ(out.duress_period(), 7u);
  ASSERT_TRUE(out.has_logic());
  EXPECT_FALSE(out.logic().and_or());
  ASSERT_EQ(out.logic().states_size(), 2);
  EXPECT_EQ(out.logic().states(0).state(), 1u);
  // A short tag is filled with leading zero bytes to five, so 0xAA becomes 00 00 00 00 AA.
  EXPECT_EQ(out.logic().states(0).hitag(), std::string("\0\0\0\0\xAA", 5));
  EXPECT_EQ(out.logic().states(1).state(), 0u);
  ASSERT_EQ(out.verification().users_size(), 1);
  EXPECT_EQ(out.verification().users(0).index(), 2u);
  EXPECT_EQ(out.verification().users(0).user_id(), "user-9");
  EXPECT_EQ(out.verification().timeout(), 15u);

  t.Access->EntryType = domain::EntryType::SINGLE;
  EXPECT_EQ(Convert(0, false, 1, t).one_shot(), 1u);
  // Logic without rules is still sent as a present, empty part. A receiver can thus tell it from a
  // transaction that has no logic.
  t.Logic->Rules.clear();
  EXPECT_TRUE(Convert(0, false, 1, t).has_logic());
  EXPECT_EQ(Convert(0, false, 1, t).logic().states_size(), 0);
}

// One message filled again for item after item must hold exactly what a
// fresh conversion of each item holds: no part or field of the item before
// may stay behind, and parts kept for reuse come back empty.
TEST(Convert, ReusedMessageHoldsOnlyTheLatestItem) {
  // Sets the optional parts together, so that any of them left behind shows up when a barer item
  // follows in the same message.
  auto full = Base();
  full.Lock.Description = "A long description of the east door";
  full.Lock.Position = domain::CoordinateComponent{.Longitude = 18.4, .Latitude = -33.9};
  full.Position = domain::CoordinateComponent{.Longitude = 18.5, .Latitude = -33.8, .Radius = 150};
  full.Access = domain::AccessComponent{.MinimumTime = 30, .EntryType = domain::EntryType::SINGLE};
  full.TimeDelay = domain::TimeDelayComponent{5, 6, 7};
  full.Site = domain::SiteComponent{4, "Site four"};
  full.JobCard = "JC-1";
  full.Logic = domain::LogicComponent{domain::OperationAction::AND,
                                      {{.RfId = 0xAA, .Rule = domain::AssetRuleState::OPEN},
                                       {.RfId = 0xBB, .Rule = domain::AssetRuleState::CLOSED}}};
  domain::Keyholder u;
  u.Id = "user-9";
  u.Index = 2;
  full.Verification = domain::VerificationComponent{{u, u}, 15};
  full.Lock.PinCode = 4321;

  auto bare = Base();
  auto fewer = full;  // parts present, with fewer entries and other values
  fewer.Lock.Position = domain::CoordinateComponent{.Latitude = 1.0};
  fewer.Logic->Rules.resize(1);
  fewer.Logic->Operation = domain::OperationAction::OR;
  fewer.Verification->Users.resize(1);
  // Logic present but without rules: the states of the item before must go while the part itself
  // stays.
  auto only_logic = Base();
  only_logic.Logic = domain::LogicComponent{domain::OperationAction::AND, {}};

  pb::Transaction reused;
  std::uint32_t sequence = 0;
  // The order carries the test. Full to bare checks clearing, bare to full checks refilling, fewer
  // checks shrinking lists, and full twice in a row checks that users and states are replaced, not
  // appended.
  for (const auto* t : {&full, &bare, &full, &fewer, &only_logic, &full, &full}) {
    // Each item goes in with its position first and without it next, so the second pass must also
    // clear the position and radius of the first.
    for (bool ignore_gps : {false, true}) {
      Convert(reused, sequence, ignore_gps, 1, *t);
      // Comparing the encoded bytes also catches a part that is present but empty: it still writes
      // its tag and a zero length, which a check of its fields would not reveal.
      EXPECT_EQ(reused.SerializeAsString(), Convert(sequence, ignore_gps, 1, *t).SerializeAsString())
          << "item " << sequence;
      ++sequence;
    }
  }

  // The other kinds, one message each, from a full item to an emptier one.
  pb::LockStatusInformation lock;
  ConvertLockState(lock, 1, 0xAA, domain::AssetRuleState::OPEN, domain::LockState::OPEN, "Door", 1);
  ConvertLockState(lock, 0, 0, domain::AssetRuleState::CLOSED, domain::LockState::CLOSED, "", 0);
  EXPECT_EQ(lock.SerializeAsString(),
            ConvertLockState(0, 0, domain::AssetRuleState::CLOSED, domain::LockState::CLOSED, "", 0).SerializeAsString());
  pb::UserInformation user;
  ConvertUserInfo(user, 1, "u-1", "First", "Last");
  // Zero numbers and empty texts are not written, so a properly cleared message encodes to no
  // bytes at all.
  ConvertUserInfo(user, 0, "", "", "");
  EXPECT_EQ(user.SerializeAsString(), "");
  pb::FingerprintInformation print;
  ConvertFingerprint(print, 1, "fp", std::vector<std::uint8_t>{1, 2}, "u-1");
  // The result is empty although "fp" is passed again, so the fingerprint's own id does not travel
  // in this message.
  ConvertFingerprint(print, 0, "fp", {}, "");
  EXPECT_EQ(print.SerializeAsString(), "");
}

TEST(ConvertItems, FingerprintLockStateUserNotificationSetup) {
  // Holds both a zero byte and 255, so a template treated as a C string or as text would come out
  // short or changed.
  const std::vector<std::uint8_t> tmpl = {0, 1, 2, 255};
  auto fp = ConvertFingerprint(3, "fp-id", tmpl, "user-1");
  EXPECT_EQ(fp.sequence(), 3u);
  EXPECT_EQ(fp.data(), std::string("\0\1\2\xff", 4));
  EXPECT_EQ(fp.user_id(), "user-1");

  // A state outside the enum, here 9, must report the same 2 as UNKNOWN and not its raw number.
  // The rule stays OPEN throughout, so the result follows the lock state alone.
  for (auto [state, want] : {std::pair{domain::LockState::CLOSED, 0u}, {domain::LockState::OPEN, 1u},
                             {domain::LockState::UNKNOWN, 2u}, {static_cast<domain::LockState>(9), 2u}}) {
    auto ls = ConvertLockState(4, 0x0A0B, domain::AssetRuleState::OPEN, state, std::string(35, 'd'), 1);
    EXPECT_EQ(ls.state(), want);
    EXPECT_EQ(ls.description(), std::string(31, 'd'));
    EXPECT_EQ(ls.hitag(), std::string("\0\0\0\x0A\x0B", 5));
  }

  auto user = ConvertUserInfo(5, std::string(40, 'i'), std::string(32, 'n'), "Smith");
  EXPECT_EQ(user.user_id(), std::string(40, 'i'));  // ids are never cut
  EXPECT_EQ(user.name(), std::string(31, 'n'));
  EXPECT_EQ(user.surname(), "Smith");

  // An ordinary notification has its texts cut at 31 bytes like the others. The update
  // notification below keeps 33, 40 and 32 bytes, so the two converters cannot stand in for each
  // other.
  auto n = ConvertNotification({std::string(33, 't'), "bottom", "red"});
  EXPECT_EQ(n.top(), std::string(31, 't'));
  EXPECT_EQ(n.color(), "red");
  EXPECT_EQ(n.sequence(), 0u);
  // The update phase's notification goes whole.
  auto whole = ConvertUpdateNotification({std::string(33, 't'), std::string(40, 'b'), std::string(32, 'c')});
  EXPECT_EQ(whole.top(), std::string(33, 't'));
  EXPECT_EQ(whole.bottom(), std::string(40, 'b'));
  EXPECT_EQ(whole.color(), std::string(32, 'c'));
  EXPECT_EQ(whole.sequence(), 0u);

  auto setup = ConvertTransactionConfig(6, 90);
  EXPECT_EQ(setup.sequence(), 6u);
  EXPECT_EQ(setup.power_down(), 90u);
}

}  // namespace
}  // namespace ostrel::transformer

namespace ostrel::transformer {
namespace {

// Covers numbers the wire format cannot hold. Coordinates that are not finite or are absurdly
// large (1e300) become 0, as do negative durations and a negative user index. An index of -4
// wrapped to 32 bits would read as 4294967292.
TEST(Convert, OutOfRangeNumbersAreDefined) {
  auto t = Base();
  const double inf = std::numeric_limits<double>::infinity();
  t.Lock.Position = domain::CoordinateComponent{.Longitude = std::nan(""), .Latitude = inf};
  t.Position = domain::CoordinateComponent{.Longitude = -inf, .Latitude = 1e300};
  t.Access = domain::AccessComponent{.MinimumTime = -60};
  t.TimeDelay = domain::TimeDelayComponent{-1, -300, -2};
  domain::Keyholder u;
  u.Index = -4;
  t.Verification = domain::VerificationComponent{{u}, -60};
  auto out = Convert(0, false, 1, t);
  EXPECT_EQ(out.lock_pos().latitude(), 0u);
  EXPECT_EQ(out.lock_pos().longitude(), 0u);
  EXPECT_EQ(out.auth_pos().latitude(), 0u);
  EXPECT_EQ(out.auth_pos().longitude(), 0u);
  // Negative durations are clamped to 0, never wrapped into years.
  EXPECT_EQ(out.cool_down(), 0u);
  EXPECT_EQ(out.time_delay(), 0u);
  EXPECT_EQ(out.grace_period(), 0u);
  EXPECT_EQ(out.duress_period(), 0u);
  EXPECT_EQ(out.verification().timeout(), 0u);
  EXPECT_EQ(out.verification().users(0).index(), 0u);
}

// Python protobuf decodes a fully populated transaction to this text.
TEST(Convert, GoldenTransactionDecodedByPython) {
  domain::Transaction t;
  t.Id = "T7-0";
  t.Operation = domain::TransactionOperationType::ACCESS_COMMISSION;
  t.Lock.Serial = -2;
  t.Lock.RfId = 0xA1B2C3D4E5;
  t.Lock.Description = "Main gate \xE2\x82\xAC";
  t.Lock.PinCode = 4321;
  // Fixed-point degrees map a full turn onto 2^32: 90 gives 2^30 = 1073741824, and -45 wraps to
  // 2^32 - 2^29 = 3758096384. The 180 further down gives 2^31 = 2147483648.
  t.Lock.Position = domain::CoordinateComponent{.Longitude = 90.0, .Latitude = -45.0};
  t.JobCard = "JC-9";
  t.Time = domain::TimeComponent{1765966500, 1765970100};
  t.Site = domain::SiteComponent{12, "North"};
  t.Position = domain::CoordinateComponent{.Longitude = 180.0, .Latitude = 0.0, .Radius = 25.9f};
  t.Logic = domain::LogicComponent{domain::OperationAction::AND,
                                   {{.RfId = 0x0102030405, .Rule = domain::AssetRuleState::OPEN},
                                    {.RfId = 0x06, .Rule = domain::AssetRuleState::CLOSED}}};
  // With the exit lock set, the expected text has no start_time, since zero is not printed, and
  // its end_time is 1765970100 + 14400 = 1765984500.
  t.Access = domain::AccessComponent{.MinimumTime = 300, .EntryType = domain::EntryType::SINGLE, .ExitLock = true};
  t.TimeDelay = domain::TimeDelayComponent{10, 300, 20};
  domain::Keyholder v;
  v.Id = "u2";
  v.Index = 1;
  t.Verification = domain::VerificationComponent{{v}, 60};
  // The message may contain zero bytes, which a command-line argument cannot carry, so it is
  // passed to Python as hex digits.
  auto bytes = Convert(9, false, 0x1234, t).SerializeAsString();
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);

  testing::TempDir dir;
  // The include root is src, so protoc writes the module below the folder as pb/vorn_pb2.py. That
  // is what lets the script import it from pb.
  auto gen = testing::RunCommand({OSTREL_PROTOC, "--python_out=" + dir.path().string(), "-I",
                                  ostrel::testing::SourceDir().string() + "/src",
                                  ostrel::testing::SourceDir().string() + "/src/pb/vorn.proto"});
  // Stops here when generation fails; otherwise the import error from Python would hide protoc's
  // own message.
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto run = testing::RunCommand(
      {"/usr/bin/python3", "-c",
       "import sys; sys.path.insert(0, sys.argv[1]); from pb import vorn_pb2; "
       "from google.protobuf import text_format; m = vorn_pb2.Transaction(); "
       "m.ParseFromString(bytes.fromhex(sys.argv[2])); print(text_format.MessageToString(m, as_one_line=True, "
       "as_utf8=True))",
       dir.path().string(), hex});
  ASSERT_EQ(run.status, 0) << run.err;
  // Fields at their default are not printed: the zero latitude of auth_pos and the state of the
  // CLOSED rule are missing here. Tags are bytes and print as octal escapes (A1 is \241), while
  // the description keeps its euro sign because of as_utf8.
  EXPECT_EQ(run.out,
            "sequence: 9 description: \"Main gate \xE2\x82\xAC\" lock_serial: 4294967294 "
            "hitag: \"\\241\\262\\303\\324\\345\" type: 3 end_time: 1765984500 "
            "lock_pos { latitude: 3758096384 longitude: 1073741824 } "
            "auth_pos { longitude: 2147483648 } auth_radius: 25 cool_down: 300 one_shot: 1 time_delay: 10 "
            "grace_period: 300 duress_period: 20 site_id: 12 "
            "logic { and_or: true states { hitag: \"\\001\\002\\003\\004\\005\" state: 1 } "
            "states { hitag: \"\\000\\000\\000\\000\\006\" } } "
            "verification { users { index: 1 user_id: \"u2\" } timeout: 60 } pin_code: 4321 job_card: \"JC-9\" "
            "site_name: \"North\"\n");
}

}  // namespace
}  // namespace ostrel::transformer

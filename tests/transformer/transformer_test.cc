#include "transformer/transformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pb/encoding.h"

namespace ostrel::transformer {
namespace {

using domain::TransactionOperationType;

domain::Transaction Base() {
  domain::Transaction t;
  t.Id = "tx-1";
  t.Lock.Serial = static_cast<std::int32_t>(0x80000001u);
  t.Lock.RfId = 0x0102030405;
  t.Time = domain::TimeComponent{1000, 2000};
  return t;
}

TEST(Convert, TimeWindowPinAndExitLock) {
  auto t = Base();
  auto plain = Convert(7, false, 1, t);
  EXPECT_EQ(plain.sequence(), 7u);
  EXPECT_EQ(plain.lock_serial(), 0x80000001u);
  EXPECT_EQ(plain.hitag(), std::string("\x01\x02\x03\x04\x05", 5));
  EXPECT_EQ(plain.type(), static_cast<std::uint32_t>(pb::ACCESS));
  EXPECT_EQ(plain.start_time(), 1000);
  EXPECT_EQ(plain.end_time(), 2000);
  EXPECT_EQ(plain.pin_code(), 0x12345678u);
  EXPECT_FALSE(plain.has_lock_pos());

  t.Access = domain::AccessComponent{.ExitLock = true};
  t.Lock.PinCode = 4321;
  auto exit = Convert(7, false, 1, t);
  EXPECT_EQ(exit.start_time(), 0);
  EXPECT_EQ(exit.end_time(), 2000 + 14400);
  EXPECT_EQ(exit.pin_code(), 4321u);

  // The extension saturates instead of overflowing.
  t.Time->End = std::numeric_limits<std::int64_t>::max() - 5;
  EXPECT_EQ(Convert(7, false, 1, t).end_time(), std::numeric_limits<std::int64_t>::max());
  t.Access->ExitLock = false;
  t.Time->End = 2000;
  EXPECT_EQ(Convert(7, false, 1, t).start_time(), 1000);
}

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

TEST(Convert, PositionsAndRadius) {
  auto t = Base();
  t.Lock.Position = domain::CoordinateComponent{.Latitude = 45.0};
  t.Position = domain::CoordinateComponent{.Longitude = -90.0, .Latitude = 10.0, .Radius = 25.9f};
  auto out = Convert(0, false, 1, t);
  ASSERT_TRUE(out.has_lock_pos());
  EXPECT_EQ(out.lock_pos().latitude(), pb::DoubleToFixed(45.0));
  EXPECT_EQ(out.lock_pos().longitude(), 0u);
  ASSERT_TRUE(out.has_auth_pos());
  EXPECT_EQ(out.auth_pos().longitude(), pb::DoubleToFixed(-90.0));
  EXPECT_EQ(out.auth_radius(), 25u);

  auto ignored = Convert(0, true, 1, t);
  EXPECT_TRUE(ignored.has_lock_pos());
  EXPECT_FALSE(ignored.has_auth_pos());
  EXPECT_EQ(ignored.auth_radius(), 0u);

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
  const std::pair<std::int64_t, pb::TransactionType> types[] = {
      {0, pb::ACCESS}, {1, pb::ACCESS_COMMISSION}, {2, pb::SITE_SYNC}, {3, pb::REPLACE_LATCH},
      {4, pb::UNKNOWN_TRANSACTION}, {-1, pb::UNKNOWN_TRANSACTION}};
  for (auto [op, want] : types) {
    auto t = Base();
    t.Operation = static_cast<TransactionOperationType>(op);
    EXPECT_EQ(Convert(0, false, 1, t).type(), static_cast<std::uint32_t>(want)) << op;
  }

  auto t = Base();
  t.Access = domain::AccessComponent{.MinimumTime = 30, .EntryType = static_cast<domain::EntryType>(3)};
  t.TimeDelay = domain::TimeDelayComponent{5, 6, 7};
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
  EXPECT_EQ(out.logic().states(0).hitag(), std::string("\0\0\0\0\xAA", 5));
  EXPECT_EQ(out.logic().states(1).state(), 0u);
  ASSERT_EQ(out.verification().users_size(), 1);
  EXPECT_EQ(out.verification().users(0).index(), 2u);
  EXPECT_EQ(out.verification().users(0).user_id(), "user-9");
  EXPECT_EQ(out.verification().timeout(), 15u);

  t.Access->EntryType = domain::EntryType::SINGLE;
  EXPECT_EQ(Convert(0, false, 1, t).one_shot(), 1u);
  t.Logic->Rules.clear();
  EXPECT_TRUE(Convert(0, false, 1, t).has_logic());
  EXPECT_EQ(Convert(0, false, 1, t).logic().states_size(), 0);
}

TEST(ConvertItems, FingerprintLockStateUserNotificationSetup) {
  const std::vector<std::uint8_t> tmpl = {0, 1, 2, 255};
  auto fp = ConvertFingerprint(3, "fp-id", tmpl, "user-1");
  EXPECT_EQ(fp.sequence(), 3u);
  EXPECT_EQ(fp.data(), std::string("\0\1\2\xff", 4));
  EXPECT_EQ(fp.user_id(), "user-1");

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

  auto n = ConvertNotification({std::string(33, 't'), "bottom", "red"});
  EXPECT_EQ(n.top(), std::string(31, 't'));
  EXPECT_EQ(n.color(), "red");
  EXPECT_EQ(n.sequence(), 0u);

  auto setup = ConvertTransactionConfig(6, 90);
  EXPECT_EQ(setup.sequence(), 6u);
  EXPECT_EQ(setup.power_down(), 90u);
}

}  // namespace
}  // namespace ostrel::transformer

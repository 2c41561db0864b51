#include "vorn/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging.h"

namespace ostrel::vorn {
namespace {

using ::testing::HasSubstr;

TEST(VornConvert, LockFieldsToDomain) {
  struct Case {
    std::string state, commission, comms;
    domain::LockState want_state;
    std::optional<domain::LockCommissionState> want_commission;
    std::optional<domain::CommunicationInterface> want_comms;
  };
  using CS = domain::LockCommissionState;
  using CI = domain::CommunicationInterface;
  for (const Case& c : {
           Case{"OPEN", "COMMISSIONED", "BT", domain::LockState::OPEN, CS::COMMISSIONED, CI::BT},
           Case{"CLOSED", "UNCOMMISSIONED", "RF", domain::LockState::CLOSED, CS::UNCOMMISSIONED, CI::RF},
           Case{"open", "other", "bt", domain::LockState::UNKNOWN, CS::DISCOVERED, CI::RF},
           Case{"", "", "", domain::LockState::UNKNOWN, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.state + "/" + c.commission + "/" + c.comms);
    Lock lock{.LockId = "L", .RfId = 7, .SerialNo = -3, .State = c.state, .CommissionState = c.commission,
              .Type = 2, .CommsInterface = c.comms, .ReplacementRfId = 4, .FeatureVersion = 6};
    domain::Lock d = toDomainLock(lock);
    EXPECT_EQ(d.Id, "L");
    EXPECT_EQ(d.RfId, 7);
    EXPECT_EQ(d.Serial, -3);
    EXPECT_EQ(d.Description, std::optional<std::string>(""));  // always present
    EXPECT_EQ(d.State, c.want_state);
    EXPECT_EQ(d.CommissionState, c.want_commission);
    EXPECT_EQ(d.Communication, c.want_comms);
    EXPECT_EQ(d.FeatureVersion, 6);
    EXPECT_FALSE(d.flaggedForReplacement.has_value());
    EXPECT_FALSE(d.PinCode.has_value());
    EXPECT_FALSE(d.Position.has_value());
  }
}

TEST(VornConvert, NotificationLines) {
  struct Case {
    std::string message, top, bottom;
  };
  for (const Case& c : {Case{"one\ntwo\nthree", "one", "two"}, Case{"single", "single", ""}, Case{"a\n", "a", ""},
                        Case{"", "", ""}}) {
    auto n = toDomainNotification(Notification{.Message = c.message, .Colour = "RED", .Buzz = true});
    EXPECT_EQ(n, (domain::KeyNotification{.Top = c.top, .Bottom = c.bottom, .Color = "RED"})) << c.message;
  }
}

TEST(VornConvert, OtaUpdatesDropUndecodableEntries) {
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto files = toDomainOtaUpdate({
      {.UpdateId = 1, .Type = "FIRMWARE", .Name = "fw", .Data = "AAE="},
      {.UpdateId = 2, .Type = "firmware", .Name = "a", .Data = ""},
      {.UpdateId = 7, .Type = "KEY", .Name = "bad", .Data = "not base64!"},
      {.UpdateId = 3, .Type = "", .Name = "b", .Data = "AA=="},
      {.UpdateId = 4, .Type = "CERTIFICATE", .Name = "c", .Data = "AA=="},
      {.UpdateId = 5, .Type = "KEY", .Name = "k", .Data = "AA=="},
      {.UpdateId = 6, .Type = "CA", .Name = "ca", .Data = "AA=="},
  });
  logging::SetSink(nullptr);
  ASSERT_EQ(files.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(f.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  using FT = domain::FileType;
  EXPECT_EQ(files[0].FileType, FT::FIRMWARE);
  EXPECT_EQ(files[0].Data, (domain::Bytes{0x00, 0x01}));
  EXPECT_EQ(files[1].FileType, FT::FIRMWARE);
  EXPECT_EQ(files[2].FileType, FT::FIRMWARE);
  EXPECT_EQ(files[3].FileType, FT::CERTIFICATE);
  EXPECT_EQ(files[4].FileType, FT::KEY);
  EXPECT_EQ(files[5].FileType, FT::CA);
  EXPECT_EQ(files[5].Crc, 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Could not Base64 decode file data for 7"));
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"error")"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("module")));
}

TEST(VornConvert, SmallRecords) {
  auto config = toDomainKeyConfig(KeyConfig{.EnrolmentMode = false, .FingerprintCount = 3});
  EXPECT_TRUE(config.ManualMode);
  EXPECT_EQ(config.EnrolmentCount, 3);
  EXPECT_EQ(config.Time, 0);
  EXPECT_FALSE(config.ACLEnabled);

  auto session = toDomainSession(KeySession{.AccessObjectId = "k", .Secret = "c2VjcmV0", .Number = 9});
  EXPECT_EQ(session, (domain::Session{.Secret = "c2VjcmV0", .No = 9}));

  auto device = fromVornDevice(SmartPhoneDevice{.Id = 4, .DeviceId = "d", .UserId = "u", .Name = "n", .Version = "v",
                                                .Os = "IOS", .LastChangedOn = 1});
  EXPECT_EQ(device.Id, "d");
  EXPECT_EQ(device.OS, "IOS");
  EXPECT_EQ(device.UserId, "u");

  EXPECT_EQ(DomainFromTrend(BatteryTrend{.Id = 5, .AccessObjectId = "k", .Value = 2.5f, .CreatedOn = 3,
                                         .Type = "BATT_LOW_READING"})
                .Type,
            domain::TrendType::LOW);
  for (const char* t : {"BATT_HIGH_READING", "batt_low_reading", ""}) {
    EXPECT_EQ(DomainFromTrend(BatteryTrend{.Type = t}).Type, domain::TrendType::HIGH) << t;
  }
  auto trend = DomainFromTrend(BatteryTrend{.Id = 5, .AccessObjectId = "k", .Value = 2.5f, .CreatedOn = 3});
  EXPECT_EQ(trend.ID, "5");
  EXPECT_EQ(trend.KeyId, "k");
  EXPECT_FALSE(DomainFromTrend(BatteryTrend{}).ID.has_value());
  EXPECT_EQ(TrendFromDomain(domain::BatteryTrend{.Type = domain::TrendType::LOW}).Type, "BATT_LOW_READING");

  EXPECT_FALSE(toDomainCertificate(std::nullopt).has_value());
}

}  // namespace
}  // namespace ostrel::vorn

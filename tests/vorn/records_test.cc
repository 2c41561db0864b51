#include "vorn/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorn/convert.h"

namespace ostrel::vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(VornRecords, WriteGoldenJson) {
  domain::Key key;
  key.ID = "k1";
  key.Serial = 0xFFFFFFFF;
  key.UserID = "u1";
  key.BoxNo = "B7";
  key.Version = "1.2.3";
  key.Validated = true;  // not sent
  EXPECT_EQ(json::Marshal(fromDomainKey(key)),
            R"({"keyId":"k1","serialNo":-1,"userId":"u1","boxNo":"B7","validated":null,"swVersion":"1.2.3",)"
            R"("session":null})");
  key.Longitude = 18.5;
  key.Latitude = -33.25;
  EXPECT_THAT(json::Marshal(fromDomainKey(key)),
              HasSubstr(R"("swVersion":"1.2.3","longitude":18.5,"latitude":-33.25,"session":null})"));

  domain::Lock lock;
  lock.Id = "L1";
  lock.Serial = 5;
  lock.RfId = 0x1122334455;
  lock.State = static_cast<domain::LockState>(7);
  EXPECT_EQ(json::Marshal(fromDomainLock(lock)),
            R"({"lockId":"L1","rfId":73588229205,"serialNo":5,"description":"","longitude":null,"latitude":null,)"
            R"("state":"UNKNOWN","commissionState":"","type":0,"commsInterface":"RF","replacementRfId":null,)"
            R"("replacementSerialNo":null,"featureVersion":null})");
  lock.Description = "gate";
  lock.State = domain::LockState::OPEN;
  lock.CommissionState = domain::LockCommissionState::UNCOMMISSIONED;
  lock.Position = domain::NewCoordinateComponent(1.5, 2.5, std::nullopt);
  lock.Communication = domain::CommunicationInterface::BT;
  lock.FeatureVersion = 3;
  EXPECT_EQ(json::Marshal(fromDomainLock(lock)),
            R"({"lockId":"L1","rfId":73588229205,"serialNo":5,"description":"gate","longitude":1.5,"latitude":2.5,)"
            R"("state":"OPEN","commissionState":"UNCOMMISSIONED","type":0,"commsInterface":"BT","replacementRfId":null,)"
            R"("replacementSerialNo":null,"featureVersion":3})");

  domain::Event event;
  event.KeySerial = -2;
  event.Type = domain::EventKeyLogin;
  event.RF = 9;
  event.Serial = 77;
  event.Time = 1700000000;
  event.Longitude = 3.3;
  EXPECT_EQ(json::Marshal(fromDomainEvent(event)),
            R"({"logId":null,"keyId":"","keySerialNo":-2,"lockId":null,"lockSerialNo":77,"lockRfId":9,)"
            R"("loggedTime":1700000000,"notificationId":24,"longitude":3.3,"latitude":0,"logAction":"NONE",)"
            R"("keyholderId":""})");

  domain::LockStateUpdate update;
  update.Id = "not sent";
  update.TimeUpdated = 12;
  update.State = domain::LockState::CLOSED;
  update.KeyID = "k1";
  EXPECT_EQ(json::Marshal(fromDomainLockUpdate(update)),
            R"({"timeUpdated":12,"latitude":0,"longitude":0,"commissionState":"","state":"CLOSED","keyId":"k1"})");
  update.FeatureVersion = 0;
  EXPECT_THAT(json::Marshal(fromDomainLockUpdate(update)), HasSubstr(R"("keyId":"k1","featureVersion":0})"));

  domain::UpdateCertificate cert;
  cert.KeyId = "k1";
  cert.DistinguishName = "CN=key";
  cert.ExpireOn = utils::Time::FromUnix(1800000000, 999);
  cert.IssuedOn = utils::Time::FromUnix(1700000000);
  EXPECT_EQ(json::Marshal(fromDomainCertificate(cert)),
            R"({"id":0,"keyId":"k1","dn":"CN=key","expireOn":1800000000,"issuedOn":1700000000,"type":"CERTIFICATE",)"
            R"("key":null})");

  domain::BatteryTrend trend{.KeyId = "k1", .Value = 3.3f, .CreatedOn = 5, .Type = domain::TrendType::HIGH};
  EXPECT_EQ(json::Marshal(TrendFromDomain(trend)),
            R"({"accessObjectId":"k1","value":3.3,"createdOn":5,"type":"BATT_HIGH_READING"})");

  auto device = toVornDevice("d1", "u1", "Pixel", "14", "ANDROID");
  EXPECT_EQ(json::Marshal(device),
            R"({"deviceId":"d1","userId":"u1","name":"Pixel","version":"14","os":"ANDROID","lastChangedOn":)" +
                std::to_string(device.LastChangedOn) + "}");
  EXPECT_NEAR(static_cast<double>(device.LastChangedOn), static_cast<double>(utils::UnixTime()), 2);

  EXPECT_EQ(json::Marshal(OtaProgressUpdate{.Id = "7", .State = "DONE", .Error = {}, .Progress = {}, .Retry = {}}),
            R"({"id":"7","state":"DONE"})");
  EXPECT_EQ(json::Marshal(OtaProgressUpdate{.Id = "7", .State = "FAILED", .Error = "crc", .Progress = 0.1f, .Retry = 2}),
            R"({"id":"7","state":"FAILED","error":"crc","progress":0.1,"retry":2})");
  EXPECT_EQ(json::Marshal(std::vector<FingerprintEnrolment>{{.Data = "AAE=", .UserId = "", .EnrolledOn = -1}}),
            R"([{"data":"AAE=","userId":"","enrolledOn":-1}])");
  EXPECT_EQ(json::Marshal(OstrelCommissionPending{.LockId = "L1", .PendingKey = "x"}),
            R"({"lockId":"L1","pendingKey":"x"})");
}

TEST(VornRecords, EnvelopeReading) {
  auto ok = ReadVornResult(R"({"rc":200,"rm":"fine","src":"S","result":{"keyId":"k1"}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Rc, 200);
  ASSERT_TRUE(ok->Result.has_value());
  EXPECT_EQ(ok->Result->text, R"({"keyId":"k1"})");
  EXPECT_EQ(DecodeRaw<Key>(*ok->Result)->KeyId, "k1");

  auto no_result = ReadVornResult(R"({"RC":404,"result":null})");
  ASSERT_TRUE(no_result.has_value());
  EXPECT_EQ(no_result->Rc, 404);  // keys match without regard to case
  EXPECT_FALSE(no_result->Result.has_value());
  EXPECT_FALSE(ReadVornResult(R"({"rc":201})")->Result.has_value());

  auto service = ReadVornServiceResult(
      R"({"rc":400,"rm":"bad","src":"SFC_X","result":null,"serviceResult":[{"errorType":"E","code":"C",)"
      R"("reasonCode":"R","reasonMessage":"M","Object":{"x":1}}]})");
  ASSERT_TRUE(service.has_value());
  auto errors = DecodeRaw<std::vector<VornError>>(*service->ServiceResult);
  ASSERT_TRUE(errors.has_value());
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].ReasonMessage, "M");

  std::string deep = std::string(200, '[') + std::string(200, ']');
  for (std::string bad : {std::string(""), std::string("<html>secret-page</html>"), std::string("[]"),
                          std::string(R"({"rc":"200"})"), std::string(R"({"rc":200.5})"),
                          R"({"rc":200,"result":)" + deep + "}"}) {
    auto r = ReadVornResult(bad);
    EXPECT_FALSE(r.has_value()) << bad.substr(0, 40);
    if (!r) {
      EXPECT_THAT(r.error().Message(), Not(HasSubstr("secret-page")));
    }
  }
}

TEST(VornRecords, StrictReadingOfKeys) {
  auto key = json::Unmarshal<Key>(
      R"({"keyId":"k1","SERIALNO":-1,"validated":true,"unknown":[1,2],"logLoginEvents":true,)"
      R"("certificate":{"id":9,"keyId":"k1","dn":"CN=k","expireOn":1800000000,"issuedOn":null,"type":"C",)"
      R"("key":{"keyId":"k1","serialNo":-2147483648,"boxNo":"B"}},"session":{"secret":"s","number":4}})");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  domain::Key d = toDomainKey(*key);
  EXPECT_EQ(d.Serial, 0xFFFFFFFFu);
  EXPECT_TRUE(d.Validated);
  EXPECT_TRUE(d.LogLoginEvent);
  EXPECT_FALSE(d.AllowACL);
  EXPECT_FALSE(d.Active.has_value());
  ASSERT_TRUE(d.Certificate.has_value());
  EXPECT_EQ(d.Certificate->Id, "9");
  EXPECT_EQ(d.Certificate->ExpireOn, utils::Time::FromDate(2027, 1, 15, 8, 0, 0));
  EXPECT_TRUE(d.Certificate->IssuedOn.IsZero());
  ASSERT_TRUE(d.Certificate->Key.has_value());
  EXPECT_EQ(d.Certificate->Key->Serial, 0x80000000u);
  EXPECT_EQ(d.Certificate->Key->KeyId, "k1");
  EXPECT_FALSE(d.CA.has_value());
  ASSERT_TRUE(d.Session.has_value());
  EXPECT_EQ(d.Session->Secret, "s");
  EXPECT_EQ(d.Session->No, 4);

  for (const char* bad : {R"({"serialNo":4294967295})", R"({"serialNo":3.7})", R"({"keyId":17})",
                          R"({"validated":"SECRET-yes"})", R"({"session":[]})"}) {
    auto r = json::Unmarshal<Key>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("SECRET")));
  }
}

TEST(VornRecords, LocksReadLeniently) {
  struct Case {
    const char* json;
    std::optional<double> lon, lat;
    std::int32_t serial;
    std::optional<std::int32_t> feature;
  };
  for (const Case& c : {
           Case{R"({"lockId":"L","serialNo":5,"longitude":"","latitude":2.5})", std::nullopt, 2.5, 5, std::nullopt},
           Case{R"({"lockId":"L","serialNo":5,"longitude":1.5,"latitude":"12.5"})", 1.5, std::nullopt, 5, std::nullopt},
           Case{R"({"lockId":"L","serialNo":"five","longitude":1.5,"latitude":2.5,"featureVersion":"x"})", 1.5, 2.5, 0, 0},
           Case{R"({"lockId":"L","serialNo":5,"longitude":null,"featureVersion":4})", std::nullopt, std::nullopt, 5, 4},
       }) {
    SCOPED_TRACE(c.json);
    auto lock = json::Unmarshal<Lock>(c.json);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    EXPECT_EQ(lock->LockId, "L");
    EXPECT_EQ(lock->Longitude, c.lon);
    EXPECT_EQ(lock->Latitude, c.lat);
    EXPECT_EQ(lock->SerialNo, c.serial);
    EXPECT_EQ(lock->FeatureVersion, c.feature);
    domain::Lock d = toDomainLock(*lock);
    EXPECT_EQ(d.Position.has_value(), c.lon.has_value() && c.lat.has_value());
  }
  // Locks inside a page are read the same way.
  auto page = ReadVornResult(
      R"({"rc":200,"result":{"list":[{"lockId":"A","longitude":"?"},{"lockId":"B"}],"count":2,"limit":100,"offset":0}})");
  ASSERT_TRUE(page.has_value());
  auto p = DecodeRaw<Pagination>(*page->Result);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Count, 2);
  auto locks = DecodeRaw<std::vector<Lock>>(p->List);
  ASSERT_TRUE(locks.has_value());
  ASSERT_EQ(locks->size(), 2u);
  EXPECT_EQ((*locks)[1].LockId, "B");

  EXPECT_TRUE((Lock{.ReplacementRfId = 3}).FlaggedForReplacement());
  EXPECT_TRUE((Lock{.ReplacementSerialNo = -1}).FlaggedForReplacement());
  EXPECT_FALSE((Lock{.ReplacementRfId = 0, .ReplacementSerialNo = 0}).FlaggedForReplacement());
}

TEST(VornRecords, ScheduleRecords) {
  auto details = json::Unmarshal<std::vector<SiteTransactionDetails>>(R"([{
    "transaction":{"transactionId":"t1","pointId":"p","userId":"u","start":100,"end":200,"longitude":null,
                   "latitude":1.5,"gpsRadius":3.3,"jobCard":"J","operation":"ACCESS","keyPowerDownTime":null},
    "keyholder":{"userId":"u","firstName":null,"lastName":"L"},
    "siteUniqueId":-7,"siteName":null,
    "logicSet":[{"states":{"operation":"AND","rules":[{"rule":"OPEN","apId":"a","rfId":5,"assetId":1,
                 "description":"d","state":"OPEN"}],"child":{"operation":"OR","rules":[],"child":null}},
                 "assetId":1,"apId":"a","rfId":5,"serialNo":9,"isExitLock":true,"minTime":null,
                 "featureMultiAccess":{"verificationCount":null,"verificationTimeout":30,
                   "users":[{"userId":null,"fingerprints":[{"id":1,"data":"AAE=","userId":"u"}]}]},
                 "privateKey":"pk","pendingKey":null}],
    "fingerprint":[{"id":null,"data":"AAE=","userId":null}]}])");
  ASSERT_TRUE(details.has_value()) << details.error().Message();
  const auto& d = (*details)[0];
  EXPECT_EQ(d.Transaction.End, 200);
  EXPECT_FALSE(d.Transaction.Longitude.has_value());
  EXPECT_EQ(d.Transaction.GpsRadius, 3.3f);
  EXPECT_EQ(d.Keyholder->LastName, "L");
  EXPECT_FALSE(d.Keyholder->FirstName.has_value());
  EXPECT_EQ(d.SiteUniqueId, -7);
  ASSERT_EQ(d.LogicSet.size(), 1u);
  const auto& logic = d.LogicSet[0];
  ASSERT_TRUE(logic.States.has_value());
  ASSERT_NE(logic.States->Child, nullptr);
  EXPECT_EQ(logic.States->Child->Operation, "OR");
  EXPECT_EQ(logic.States->Child->Child, nullptr);
  EXPECT_EQ(logic.FeatureMultiAccess->VerificationTimeout, 30);
  EXPECT_FALSE(logic.FeatureMultiAccess->Users[0].UserId.has_value());
  EXPECT_EQ(logic.FeatureMultiAccess->Users[0].Fingerprints[0].Data, "AAE=");
  EXPECT_EQ(logic.PrivateKey, "pk");
  EXPECT_FALSE(logic.PendingKey.has_value());

  // A rule tree deeper than any site uses is refused, not walked.
  std::string tree = R"({"operation":"AND","rules":[],"child":null})";
  for (int i = 0; i < 40; ++i) tree = R"({"operation":"AND","rules":[],"child":)" + tree + "}";
  EXPECT_FALSE(json::Unmarshal<LockOperation>(tree).has_value());
  EXPECT_EQ(json::Marshal(*json::Unmarshal<LockOperation>(R"({"operation":"OR","rules":[],"child":null})")),
            R"({"operation":"OR","rules":[],"child":null})");
}

}  // namespace
}  // namespace ostrel::vorn

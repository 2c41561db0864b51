/*
 * Pins the behaviour of the domain records that other code depends on: which event values count as
 * valid, the text forms of enumerations and keys, how a lock and its updates are built from an
 * event, and the exact JSON text of the records. The golden-text tests compare whole strings, so
 * member order, omitted members and explicit nulls are all part of the contract. Reading is
 * checked separately: member names match in any case, while numbers out of range and wrong types
 * are refused. The last test gives the written JSON to Python, so that writer and reader cannot
 * agree on a shared mistake.
 */
#include <gtest/gtest.h>

#include "domain/json.h"
#include "domain/model.h"
#include "support/process.h"

namespace ostrel::domain {
namespace {

TEST(EventChecks, Table) {
  struct Case {
    std::int32_t serial;
    // Must stay 64 bits wide: 0xFFFFFFFF is then 4294967295, which is refused, while -1 is a
    // different value and is accepted.
    std::int64_t rf;
    bool valid_serial, valid_rf;
  } cases[] = {
      {0, 5, false, true},          {0x12345678, 5, false, true}, {-1, 5, false, true},
      {7, 0, true, false},          {7, 0xFFFFFFFF, true, false}, {7, -1, true, true},
      {0x12345679, 0xFFFFFFFE, true, true},
  };
  for (const auto& c : cases) {
    Event e;
    e.Serial = c.serial;
    e.RF = c.rf;
    EXPECT_EQ(e.ValidSerial(), c.valid_serial) << c.serial;
    EXPECT_EQ(e.ValidRF(), c.valid_rf) << c.rf;
    // Lock creation needs both checks to pass: {7, 0} has a good serial but fails on its RF, and
    // {7, -1} passes.
    EXPECT_EQ(e.ValidLockCreationInfo(), c.valid_serial && c.valid_rf);
  }
}

TEST(EventChecks, PositionAndTrends) {
  Event e;
  EXPECT_FALSE(e.ValidPosition());
  e.Longitude = 18.4;
  EXPECT_FALSE(e.ValidPosition());  // longitude only
  // A latitude of exactly 0.0 does not make the position valid, even with the longitude set.
  e.Latitude = 0.0;
  EXPECT_FALSE(e.ValidPosition());
  e.Latitude = -33.9;
  EXPECT_TRUE(e.ValidPosition());

  EXPECT_FALSE(e.HaveTrends());
  // Presence counts here, not the value: a battery reading of zero is still a trend.
  e.BatteryLow = 0.0f;
  EXPECT_TRUE(e.HaveTrends());
}

TEST(TextForms, EnumerationsAndKeys) {
  EXPECT_EQ(ToString(LockState::CLOSED), "CLOSED");
  EXPECT_EQ(ToString(LockState::OPEN), "OPEN");
  // Casts make values outside the enumeration. Each text function has its own fallback for them
  // instead of failing: UNKNOWN here, and DISCOVERED, RF and NONE below.
  EXPECT_EQ(ToString(static_cast<LockState>(7)), "UNKNOWN");
  EXPECT_EQ(ToString(LockCommissionState::UNCOMMISSIONED), "UNCOMMISSIONED");
  EXPECT_EQ(ToString(LockCommissionState::COMMISSIONED), "COMMISSIONED");
  EXPECT_EQ(ToString(static_cast<LockCommissionState>(-1)), "DISCOVERED");
  EXPECT_EQ(ToString(CommunicationInterface::BT), "BT");
  EXPECT_EQ(ToString(static_cast<CommunicationInterface>(5)), "RF");
  EXPECT_EQ(ToString(LogAction::USE_LOCK_SERIAL), "USE_LOCK_SERIAL");
  EXPECT_EQ(ToString(static_cast<LogAction>(2)), "NONE");
  EXPECT_EQ(Value(EntryType::SINGLE), 1u);
  EXPECT_EQ(Value(static_cast<EntryType>(2)), 2u);
  // Values that are not known entry types become 0, so -1 does not turn into a huge unsigned
  // number.
  EXPECT_EQ(Value(static_cast<EntryType>(3)), 0u);
  EXPECT_EQ(Value(static_cast<EntryType>(-1)), 0u);

  Key k;
  k.Serial = 0xAB;
  k.BoxNo = "B7";
  // The serial is padded to eight upper-case hex digits, so 0xAB gives 0x000000AB.
  EXPECT_EQ(k.String(), "0x000000AB [B7]");
  EXPECT_EQ(Hex(0xDEADBEEF), "0xDEADBEEF");
  // The user and the operating system do not show in the text. The extra parentheses keep the
  // commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((Device{"d1", "u", "Pixel", "1.2", "ANDROID"}.String()), "Device ID [d1] - Pixel version 1.2");
}

TEST(Certificates, EqualsIgnoresIdAndKey) {
  Certificate a{"1", "CN=k", utils::Time::FromUnix(2000, 5), utils::Time::FromUnix(1000), KeyMinimal{1, "b", "k"}};
  Certificate b{"2", "CN=k", utils::Time::FromUnix(2000, 5), utils::Time::FromUnix(1000), std::nullopt};
  EXPECT_TRUE(a.Equals(b));
  b.ExpireOn = utils::Time::FromUnix(2000, 6);  // one nanosecond apart
  EXPECT_FALSE(a.Equals(b));
  UpdateCertificate u;
  // Assigning through the base reference copies only the Certificate part; the KeyId set next is
  // outside what Equals compares.
  static_cast<Certificate&>(u) = a;
  u.KeyId = "other";
  EXPECT_TRUE(u.Equals(a));
}

TEST(Locks, CreateLockFromEvent) {
  Event e;
  e.Serial = 42;
  // Needs more than 32 bits: a narrower field on the way would cut it to 0x22334455 and fail the
  // check below.
  e.RF = 0x1122334455;
  e.Longitude = 18.5;
  auto lock = CreateLock(e);
  EXPECT_EQ(lock.Id, "");
  EXPECT_EQ(lock.Serial, 42);
  EXPECT_EQ(lock.RfId, 0x1122334455);
  EXPECT_EQ(lock.State, LockState::UNKNOWN);
  EXPECT_EQ(lock.CommissionState, LockCommissionState::DISCOVERED);
  EXPECT_FALSE(lock.Position);  // no latitude
  EXPECT_EQ(lock.Communication, CommunicationInterface::RF);
  EXPECT_FALSE(lock.FeatureVersion);
  // Tests presence, so a lock made from an event must leave these unset, not merely empty or zero.
  EXPECT_FALSE(lock.Description || lock.PinCode || lock.PendingPinCode || lock.flaggedForReplacement);
  EXPECT_FALSE(lock.FlaggedForReplacement());

  e.Latitude = -33.9;
  e.FeatureVersion = 0x400;
  lock = CreateLock(e);
  ASSERT_TRUE(lock.Position);
  // The third member is the radius, which stays unset in a position taken from an event.
  EXPECT_EQ(*lock.Position, (CoordinateComponent{18.5, -33.9, std::nullopt}));
  EXPECT_EQ(lock.FeatureVersion, 0x400);
}

TEST(Locks, StateAndCommissionUpdates) {
  Lock lock;
  lock.Id = "lock-1";
  Event e;
  e.Time = 1700000000;
  e.Latitude = 1.5;
  e.KeyId = "";  // present but empty: the given key id is used
  auto u = lock.CreateStateUpdate("key-9", e, LockState::OPEN);
  EXPECT_EQ(u.Id, "lock-1");
  EXPECT_EQ(u.TimeUpdated, 1700000000);
  // Unlike CreateLock, which sets a position only when both coordinates are there, an update
  // carries over a single one.
  EXPECT_EQ(u.Latitude, 1.5);
  EXPECT_FALSE(u.Longitude);
  EXPECT_EQ(u.KeyID, "key-9");
  EXPECT_EQ(u.State, LockState::OPEN);
  EXPECT_FALSE(u.CommissionState);
  EXPECT_FALSE(u.FeatureVersion);

  e.KeyId = "key-from-event";
  e.FeatureVersion = 3;
  // The event's own key id wins over the argument once it is not empty. Each update sets only the
  // state it is about and leaves the other unset.
  u = lock.CreateCommissionUpdate("key-9", e, LockCommissionState::COMMISSIONED);
  EXPECT_EQ(u.KeyID, "key-from-event");
  EXPECT_EQ(u.CommissionState, LockCommissionState::COMMISSIONED);
  EXPECT_FALSE(u.State);
  EXPECT_EQ(u.FeatureVersion, 3);
}

TEST(Notifications, Constructors) {
  EXPECT_EQ(EmptyNotification(), (KeyNotification{"", "", ""}));
  EXPECT_EQ(ExceptionNotification("No access"), (KeyNotification{"No access", "", ""}));
  // An empty string that is present makes the request valid; only the default, with nothing set,
  // is not.
  EXPECT_TRUE(PasswordChangeRequest{""}.IsValid());
  EXPECT_FALSE(PasswordChangeRequest{}.IsValid());
}

TEST(DomainJson, LockGoldenTexts) {
  Lock lock;
  lock.Serial = 5;
  lock.RfId = -1;
  // These four members are written even for a default lock, with an unset commission state as
  // null. The other unset members are left out altogether.
  EXPECT_EQ(json::Marshal(lock), R"({"serial":5,"rfId":-1,"state":0,"commissionState":null})");
  lock.Id = "abc";
  lock.Description = "";  // a present empty description still counts as set
  lock.State = LockState::UNKNOWN;
  lock.CommissionState = LockCommissionState::COMMISSIONED;
  lock.Position = CoordinateComponent{18.5, std::nullopt, 2.5f};
  lock.Communication = CommunicationInterface::RF;  // present zero is written
  lock.FeatureVersion = 1024;
  lock.PinCode = 1234;
  lock.PendingPinCode = 0;
  // Set on purpose although the expected text has no such member: the flag must not reach the
  // JSON.
  lock.flaggedForReplacement = true;
  EXPECT_EQ(json::Marshal(lock),
            R"({"id":"abc","serial":5,"rfId":-1,"description":"","state":2,"commissionState":2,)"
            R"("position":{"longitude":18.5,"radius":2.5},"communication":0,"featureVersion":1024,)"
            R"("privatePin":1234,"pendingPin":0})");
}

TEST(DomainJson, EventGoldenTexts) {
  Event e;
  e.KeySerial = -2;
  EXPECT_EQ(json::Marshal(e), R"({"keySerialNo":-2,"featureVersion":null,"batteryLow":null,"batteryHigh":null})");
  e.ID = 3;
  e.KeyId = "k";
  e.Type = EventFingerprintEnrolment;
  e.RF = 9;
  e.Serial = 8;
  e.Time = 1700000000;
  e.Longitude = 18.4236;
  e.Latitude = -33.9249;
  e.UserId = "u";
  // The byte 250 encodes to "+g==", which tells the standard base64 alphabet from the URL-safe one
  // and shows that padding is kept.
  e.Fingerprint = {1, 2, 3, 250};
  e.LogAction = LogAction::NONE;
  e.FeatureVersion = 0;
  // Must be written with the shortest digits that identify the float. Widened to double first, it
  // would come out as 3.299999952316284.
  e.BatteryLow = 3.3f;
  e.BatteryHigh = 4.1f;
  EXPECT_EQ(json::Marshal(e),
            R"({"id":3,"keyId":"k","keySerialNo":-2,"type":73,"rfId":9,"serial":8,"time":1700000000,)"
            R"("longitude":18.4236,"latitude":-33.9249,"userId":"u","fingerprint":"AQID+g==","logAction":0,)"
            R"("featureVersion":0,"batteryLow":3.3,"batteryHigh":4.1})");
}

TEST(DomainJson, KeyAndCertificateGoldenText) {
  Key k;
  k.ID = "key-1";
  // The largest 32-bit value shows that a key's serial is unsigned: it must be written as
  // 4294967295, not -1.
  k.Serial = 0xFFFFFFFF;
  k.Validated = true;
  Certificate c;
  c.DistinguishName = "CN=key";
  c.ExpireOn = utils::Time::FromUnix(1700000000, 5000);
  c.Key = KeyMinimal{1, "B1", "key-1"};
  k.Certificate = c;
  k.Session = Session{"c2VjcmV0", 4};
  // Unlike a lock or an event, a key writes its empty strings and writes unset members as null.
  // The 5000 nanoseconds become .000005, and the unset issue time becomes the first instant of
  // year 1.
  EXPECT_EQ(json::Marshal(k),
            R"({"id":"key-1","serial":4294967295,"version":"","boxNo":"","longitude":null,"latitude":null,)"
            R"("userId":"","validated":true,"logLoginEvent":false,)"
            R"("certificate":{"id":"","dn":"CN=key","expireOn":"2023-11-14T22:13:20.000005Z",)"
            R"("issuedOn":"0001-01-01T00:00:00Z","key":{"serial":1,"boxNo":"B1","keyId":"key-1"}},)"
            R"("ca":null,"session":{"secret":"c2VjcmV0","number":4}})");
  auto back = json::Unmarshal<Key>(json::Marshal(k));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Serial, 0xFFFFFFFFu);
  ASSERT_TRUE(back->Certificate);
  EXPECT_TRUE(back->Certificate->Equals(c));
  // The year 1 text must be read back as the zero time, or an unset issue time would look set
  // after a round trip.
  EXPECT_TRUE(back->Certificate->IssuedOn.IsZero());
  EXPECT_EQ(back->Session, k.Session);
}

TEST(DomainJson, PhoneRecords) {
  LoginResponse r;
  r.UserID = "u1";
  // The cookie and the password change request are filled in to prove that neither shows up in the
  // written response.
  r.SessionCookie = "secret-cookie";
  r.Token = "t";
  r.ExpireAt = 10;
  r.ExpireIn = 3600;
  r.Roles = {"KEYHOLDER"};
  r.PasswordChangeRequest = PasswordChangeRequest{"reset"};
  EXPECT_EQ(json::Marshal(r),
            R"({"userId":"u1","token":"t","exp":10,"expIn":3600,"roles":["KEYHOLDER"],"session":null})");

  // The data member has three forms: unset leaves it out, an empty string gives null, and other
  // text goes in as raw JSON, not as a quoted string.
  EXPECT_EQ(json::Marshal(ErrorMessage{"SUCCESS", "ok", std::nullopt}), R"({"sfc":"SUCCESS","message":"ok"})");
  EXPECT_EQ(json::Marshal(ErrorMessage{"X", "m", ""}), R"({"sfc":"X","message":"m","data":null})");
  EXPECT_EQ(json::Marshal(ErrorMessage{"X", "m", R"({"resetToken":"r"})"}),
            R"({"sfc":"X","message":"m","data":{"resetToken":"r"}})");
  EXPECT_EQ(json::Marshal(FingerprintEnrolment{"2024", "AQI=", "u", 5}),
            R"({"date":"2024","data":"AQI=","userId":"u","enrolledOn":5})");
  EXPECT_EQ(json::Marshal(KeyNotification{"a", "b", "RED"}), R"({"top":"a","bottom":"b","color":"RED"})");

  auto d = json::Unmarshal<Device>(R"({"id":"d","userId":"u","name":"n","version":"v","os":"IOS","extra":1})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Id, "d");
  EXPECT_EQ(d->UserId, "u");
  EXPECT_EQ(d->OS, "IOS");

  auto login = json::Unmarshal<KeyLogin>(R"({"SERIAL":-5,"boxno":"B"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Serial, -5);
  EXPECT_EQ(login->Box, "B");
}

TEST(DomainJson, ReadingIsCaseInsensitiveAndStrict) {
  auto lock = json::Unmarshal<Lock>(
      R"({"ID":"x","Serial":7,"RFID":12,"STATE":1,"commissionstate":null,"Position":{"LATITUDE":1.5},)"
      R"("privatepin":99,"flaggedForReplacement":true,"somethingElse":[1]})");
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(lock->Id, "x");
  EXPECT_EQ(lock->Serial, 7);
  EXPECT_EQ(lock->RfId, 12);
  EXPECT_EQ(lock->State, LockState::OPEN);
  EXPECT_FALSE(lock->CommissionState);
  ASSERT_TRUE(lock->Position);
  EXPECT_EQ(lock->Position->Latitude, 1.5);
  EXPECT_EQ(lock->PinCode, 99);
  EXPECT_FALSE(lock->flaggedForReplacement);  // never read from JSON

  // Each text breaks one rule: a fraction, values beyond 32 signed bits (2147483648 is one above
  // the maximum, -2147483649 one below the minimum), and a name where the state's number belongs.
  for (const char* bad : {R"({"serial":3.7})", R"({"serial":1e10})", R"({"serial":2147483648})",
                          R"({"featureVersion":-2147483649})", R"({"state":"OPEN"})"}) {
    EXPECT_FALSE(json::Unmarshal<Lock>(bad)) << bad;
  }
  // One padding character is missing; the full form is "AQID+g==".
  EXPECT_FALSE(json::Unmarshal<Event>(R"({"fingerprint":"AQID+g="})"));
  // A float ends near 3.4e38, so this must be an error and not become infinity.
  EXPECT_FALSE(json::Unmarshal<Event>(R"({"batteryLow":1e39})"));
  EXPECT_FALSE(json::Unmarshal<Key>(R"({"serial":-1})"));
  EXPECT_FALSE(json::Unmarshal<Certificate>(R"({"expireOn":1700000000})"));
}

// The standalone store's files and the phone API are read by other programs:
// check the texts with an independent JSON reader.
TEST(DomainJson, PythonReadsRecords) {
  Event e;
  e.KeySerial = 1;
  e.Fingerprint = {0, 255};
  // Python compares with the double 0.1, which holds only if the text is 0.1 and not the widened
  // 0.10000000149011612.
  e.BatteryHigh = 0.1f;
  Lock l;
  l.Serial = 2;
  l.Description = "d\xc3\xa9";
  testing::TempDir dir;
  auto ep = dir.Write("event.json", json::Marshal(e));
  auto lp = dir.Write("lock.json", json::Marshal(l));
  // The doubled backslashes leave the escapes for Python to resolve; a real zero byte would end
  // the command argument early. After -c the two paths are argv[1] and argv[2], and a failed
  // assertion gives a non-zero exit status.
  auto res = testing::RunCommand(
      {"/usr/bin/python3", "-c",
       "import json,sys,base64\n"
       "e=json.load(open(sys.argv[1])); l=json.load(open(sys.argv[2]))\n"
       "assert base64.b64decode(e['fingerprint'])==b'\\x00\\xff', e\n"
       "assert e['batteryHigh']==0.1 and e['batteryLow'] is None and e['featureVersion'] is None, e\n"
       "assert l=={'serial':2,'rfId':0,'description':'d\\u00e9','state':0,'commissionState':None}, l\n",
       ep.string(), lp.string()});
  EXPECT_EQ(res.status, 0) << res.err;
}

}  // namespace
}  // namespace ostrel::domain

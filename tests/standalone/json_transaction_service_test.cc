#include "standalone/json_transaction_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace ostrel::service {
namespace {

std::string Schedule(const std::string& id, int start, int end, const std::string& pin) {
  return R"({"transaction":{"transactionId":")" + id + R"(","start":)" + std::to_string(start) + R"(,"end":)" +
         std::to_string(end) + R"(,"operation":"ACCESS"},"siteUniqueId":1,"logicSet":[{"serialNo":11,"rfId":1,"privateKey":)" +
         pin + R"(},{"serialNo":12,"rfId":2}],"fingerprint":[{"id":5,"data":"AQID","userId":"u1"}]})";
}

std::string Reply(int rc, const std::string& list) {
  return R"({"rc":)" + std::to_string(rc) + R"(,"rm":"Key blocked","src":"S1","result":{"list":)" + list +
         R"(,"count":2}})";
}

class JsonScheduleTest : public StoreTest {
 protected:
  std::unique_ptr<JsonTransactionService> Service(std::int32_t schedule_time = 0) {
    auto s = NewJsonTransactionService(Path("site-transaction.json"), schedule_time, [this] { return now_; });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }
  std::int64_t now_ = 1'800'000'000;
};

TEST_F(JsonScheduleTest, MissingFileAtStartIsAnError) {
  auto s = NewJsonTransactionService(Path("site-transaction.json"), 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), ::testing::HasSubstr("site-transaction.json"));
  Put("site-transaction.json", "");
  EXPECT_TRUE(NewJsonTransactionService(Path("site-transaction.json"), 0).has_value());
}

TEST_F(JsonScheduleTest, FileContentTable) {
  const std::string two = "[" + Schedule("T1", 100, 200, R"("1234")") + "," + Schedule("T2", 300, 400, "null") + "]";
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> ids;
    std::string log;
  } cases[] = {
      {"two schedules", Reply(200, two), {"T1-0", "T1-1", "T2-0", "T2-1"}, ""},
      {"rc up to 210 is success", Reply(210, two), {"T1-0", "T1-1", "T2-0", "T2-1"}, ""},
      {"negative rc is success", Reply(-1, two), {"T1-0", "T1-1", "T2-0", "T2-1"}, ""},
      {"refusal", Reply(500, two), {}, "Key blocked"},
      {"invalid JSON", "{\"rc\":", {}, "Could not unmarshal Vorn result."},
      {"empty file", "", {}, "Could not unmarshal Vorn result."},
      {"no result", R"({"rc":200,"rm":"ok"})", {}, ""},
      {"null list", Reply(200, "null"), {}, ""},
      {"bad pagination", R"({"rc":200,"result":[1]})", {}, "Could not unmarshal Vorn pagination result."},
      {"bad list", Reply(200, R"([{"logicSet":5}])"), {}, "Could not unmarshal Vorn site transaction result."},
  };
  Put("site-transaction.json", "");
  auto service = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("site-transaction.json", c.content);
    auto fetch = service->FetchBySerial(0x0A);
    ASSERT_TRUE(fetch.has_value());
    std::vector<std::string> ids;
    for (const auto& t : fetch->List()) ids.push_back(t.Id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_FALSE(fetch->Notification.has_value());  // never, not even for a refusal
    if (!c.log.empty()) {
      EXPECT_FALSE(log_.Matching({c.log, "vorn-service"}).empty());
    }
  }
}

TEST_F(JsonScheduleTest, TimesAreKeptOrShiftedAroundNow) {
  Put("site-transaction.json", Reply(200, "[" + Schedule("T1", 100, 200, "null") + "]"));
  auto keep = Service(0);
  auto fetch = keep->FetchBySerial(1);
  ASSERT_TRUE(fetch);
  ASSERT_EQ(fetch->List().size(), 2u);
  EXPECT_EQ(fetch->List()[0].Time->Start, 100);
  EXPECT_EQ(fetch->List()[0].Time->End, 200);

  auto shifted = Service(3600);
  fetch = shifted->FetchBySerial(1);
  ASSERT_TRUE(fetch);
  for (const auto& t : fetch->List()) {
    EXPECT_EQ(t.Time->Start, now_ - 300);
    EXPECT_EQ(t.Time->End, now_ + 3600);
  }
  now_ += 50;  // every fetch takes the time afresh
  fetch = shifted->FetchBySerial(1);
  EXPECT_EQ(fetch->List()[0].Time->Start, now_ - 300);
}

TEST_F(JsonScheduleTest, EveryKeyGetsTheSameSchedulesWithPlainPins) {
  Put("site-transaction.json", Reply(200, "[" + Schedule("T1", 1, 2, R"("4711")") + "," +
                                              Schedule("T2", 1, 2, R"("47x1")") + "]"));
  auto service = Service();
  auto a = service->FetchBySerial(0x00000001);
  auto b = service->FetchBySerial(0x80000000);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->List().size(), 4u);
  ASSERT_EQ(b->List().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a->List()[i].Id, b->List()[i].Id);
  EXPECT_EQ(a->List()[0].Lock.PinCode, 4711);
  EXPECT_FALSE(a->List()[2].Lock.PinCode.has_value());  // not a decimal number
  EXPECT_TRUE(a->List()[0].User.Fingerprints.empty());
  EXPECT_EQ(log_.Matching({"Request transactions using serial 0x00000001 only"}).size(), 1u);
  EXPECT_EQ(log_.Matching({"Request transactions using serial 0x-80000000 only"}).size(), 1u);

  // By fingerprint the holder's templates from the file come along.
  auto f = service->FetchByFingerprint(0xFFFFFFFF, {9, 8, 7});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->List().size(), 4u);
  ASSERT_EQ(f->List()[0].User.Fingerprints.size(), 1u);
  EXPECT_EQ(f->List()[0].User.Fingerprints[0].Data, (domain::Bytes{1, 2, 3}));
  auto lines = log_.Matching({"0x-0000001"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("fingerprint"));
}

// The file is decoded once per change: content changed behind an unchanged
// stamp (same inode, size and modification time) is not read again, while
// any change of the stamp is seen by the very next fetch.
TEST_F(JsonScheduleTest, FileIsReadOncePerChange) {
  const std::string path = Path("site-transaction.json");
  auto ids = [](const Result<TransactionFetch>& fetch) {
    std::vector<std::string> out;
    if (fetch) {
      for (const auto& t : fetch->List()) out.push_back(t.Id);
    }
    return out;
  };
  auto setMtime = [&](std::int64_t sec) {
    const timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto rewriteInPlace = [&](const std::string& content) {
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };

  Put("site-transaction.json", Reply(200, "[" + Schedule("TA", 1, 2, "null") + "]"));
  setMtime(1'700'000'000);
  const ino_t inode = Inode("site-transaction.json");
  auto service = Service();
  EXPECT_EQ(ids(service->FetchBySerial(1)), (std::vector<std::string>{"TA-0", "TA-1"}));

  // Same size, same inode, modification time put back: the stored schedules.
  rewriteInPlace(Reply(200, "[" + Schedule("TB", 1, 2, "null") + "]"));
  setMtime(1'700'000'000);
  ASSERT_EQ(Inode("site-transaction.json"), inode);
  EXPECT_EQ(ids(service->FetchBySerial(2)), (std::vector<std::string>{"TA-0", "TA-1"}));
  EXPECT_EQ(ids(service->FetchByFingerprint(3, {1})), (std::vector<std::string>{"TA-0", "TA-1"}));

  // A new modification time alone: read again.
  setMtime(1'700'000'001);
  EXPECT_EQ(ids(service->FetchBySerial(4)), (std::vector<std::string>{"TB-0", "TB-1"}));

  // Another size (modification time put back again): read again.
  rewriteInPlace(Reply(200, "[" + Schedule("TCC", 1, 2, "null") + "]"));
  setMtime(1'700'000'001);
  EXPECT_EQ(ids(service->FetchBySerial(5)), (std::vector<std::string>{"TCC-0", "TCC-1"}));

  // Replaced by another file of the same size and time: another inode, read again.
  const std::string other = Path("other.json");
  {
    std::FILE* f = std::fopen(other.c_str(), "w");
    const std::string content = Reply(200, "[" + Schedule("TDD", 1, 2, "null") + "]");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  const timespec times[2] = {{1'700'000'001, 0}, {1'700'000'001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(ids(service->FetchBySerial(6)), (std::vector<std::string>{"TDD-0", "TDD-1"}));

  // Damaged content is decoded (and logged) once per change, and gives none.
  Put("site-transaction.json", "{\"rc\":");
  EXPECT_TRUE(ids(service->FetchBySerial(7)).empty());
  EXPECT_TRUE(ids(service->FetchBySerial(8)).empty());
  EXPECT_EQ(log_.Matching({"Could not unmarshal Vorn result."}).size(), 1u);
}

TEST_F(JsonScheduleTest, DeletedFileFailsTheFetch) {
  Put("site-transaction.json", Reply(200, "[]"));
  auto service = Service();
  ASSERT_TRUE(service->FetchBySerial(1));
  std::filesystem::remove(dir_ / "site-transaction.json");
  auto fetch = service->FetchBySerial(1);
  ASSERT_FALSE(fetch.has_value());
  EXPECT_THAT(fetch.error().Message(), ::testing::HasSubstr("site-transaction.json"));
  EXPECT_FALSE(service->FetchByFingerprint(1, {1}).has_value());
}

TEST_F(JsonScheduleTest, OtherOperationsDoNothing) {
  Put("site-transaction.json", Reply(200, "[]"));
  auto service = Service();
  service->ClearCache(1);
  EXPECT_TRUE(service->NoSchedulesSent(1, false));
  EXPECT_TRUE(service->StorePendingPin("lock", 1234));
  EXPECT_TRUE(service->GenerateMetrics().empty());
}

}  // namespace
}  // namespace ostrel::service

#include "standalone/json_transaction_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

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

std::vector<std::string> Ids(const Result<TransactionFetch>& fetch) {
  std::vector<std::string> out;
  if (fetch) {
    for (const auto& t : fetch->List()) out.push_back(t.Id);
  }
  return out;
}

std::vector<std::string> IdsOf(const std::string& id) { return {id + "-0", id + "-1"}; }

constexpr std::int64_t kOldTime = 1'700'000'000;

void SetTimes(const std::string& path) {
  const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void Write(const std::string& path, const std::string& content, const char* mode) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}
void WriteInPlace(const std::string& path, const std::string& content) { Write(path, content, "r+"); }
void WriteNew(const std::string& path, const std::string& content) { Write(path, content, "w"); }

// Lets the file system's clock move on, so that a change after it gets
// another change time than whatever came before.
void NextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Ways of changing the schedule file that keep what a quick look at it shows
// (size and modification time, some even the inode), as copies with `cp -p`,
// `touch -r` and archive extraction do.
class ScheduleFileChangeTest : public JsonScheduleTest {
 protected:
  std::string File() const { return Path("site-transaction.json"); }
  static std::string Content(const std::string& id) { return Reply(200, "[" + Schedule(id, 1, 2, "null") + "]"); }

  // A service that keeps any read at once: these tests make every change a
  // tick after the read, so that only the stamp can tell.
  std::unique_ptr<JsonTransactionService> Keeping(storefile::ChangeWatch watch = {}) {
    watch.racyWindow = std::chrono::nanoseconds(0);
    auto s = NewJsonTransactionService(File(), 0, [this] { return now_; }, std::move(watch));
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(ScheduleFileChangeTest, EveryChangeIsSeenByTheNextFetch) {
  struct Case {
    const char* name;
    bool sameInode;
    std::function<void(const std::string& file, const std::string& next)> change;
  };
  const Case cases[] = {
      {"same size rewritten in place, times put back", true,
       [](const std::string& file, const std::string& next) {
         WriteInPlace(file, next);
         SetTimes(file);
       }},
      {"deleted and recreated with the same size and times", false,
       [](const std::string& file, const std::string& next) {
         std::filesystem::remove(file);
         WriteNew(file, next);
         SetTimes(file);
       }},
      // The second rename puts the cached inode back in place, its content
      // changed meanwhile and its times put back.
      {"renamed over twice, back to the cached inode", true,
       [](const std::string& file, const std::string& next) {
         const std::string aside = file + ".aside", other = file + ".other";
         ASSERT_EQ(::link(file.c_str(), aside.c_str()), 0);
         WriteNew(other, next);
         ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
         WriteInPlace(aside, next);
         SetTimes(aside);
         ASSERT_EQ(std::rename(aside.c_str(), file.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("site-transaction.json", Content("TA"));
    SetTimes(File());
    const ino_t inode = Inode("site-transaction.json");
    auto service = Keeping();
    NextTick();
    EXPECT_EQ(Ids(service->FetchBySerial(1)), IdsOf("TA"));
    EXPECT_EQ(Ids(service->FetchBySerial(2)), IdsOf("TA"));

    NextTick();
    c.change(File(), Content("TB"));
    if (c.sameInode) {
      EXPECT_EQ(Inode("site-transaction.json"), inode);
    }
    EXPECT_EQ(Ids(service->FetchBySerial(3)), IdsOf("TB"));
    EXPECT_EQ(Ids(service->FetchByFingerprint(4, {1})), IdsOf("TB"));
  }
}

// A settled file is decoded once per change, damaged content included.
TEST_F(ScheduleFileChangeTest, SettledFileIsDecodedOncePerChange) {
  Put("site-transaction.json", "{\"rc\":");
  auto service = Keeping();
  NextTick();
  EXPECT_TRUE(Ids(service->FetchBySerial(1)).empty());
  EXPECT_TRUE(Ids(service->FetchBySerial(2)).empty());
  EXPECT_EQ(log_.Matching({"Could not unmarshal Vorn result."}).size(), 1u);

  NextTick();
  Put("site-transaction.json", Content("TC"));
  EXPECT_EQ(Ids(service->FetchBySerial(3)), IdsOf("TC"));
}

// A file written within moments of a read may change again in the same tick
// without its stamp showing it, so such a read serves its fetch only.
TEST_F(ScheduleFileChangeTest, RecentlyChangedFileIsReadAgain) {
  Put("site-transaction.json", "{\"rc\":");
  auto service = Service();
  EXPECT_TRUE(Ids(service->FetchBySerial(1)).empty());
  EXPECT_TRUE(Ids(service->FetchBySerial(2)).empty());
  EXPECT_EQ(log_.Matching({"Could not unmarshal Vorn result."}).size(), 2u);

  // Rewritten at once, with the same size and times: still seen.
  Put("site-transaction.json", Content("TA"));
  SetTimes(File());
  EXPECT_EQ(Ids(service->FetchBySerial(3)), IdsOf("TA"));
  WriteInPlace(File(), Content("TB"));
  SetTimes(File());
  EXPECT_EQ(Ids(service->FetchBySerial(4)), IdsOf("TB"));
}

// The file overwritten while a fetch reads it: that fetch has what it read,
// and the next one reads again rather than keeping a read that may be torn.
TEST_F(ScheduleFileChangeTest, OverwriteDuringTheReadIsNotKept) {
  Put("site-transaction.json", Content("TA"));
  SetTimes(File());
  bool overwrite = true;
  auto service = Keeping({.afterRead = [&] {
    if (!std::exchange(overwrite, false)) return;
    NextTick();
    WriteInPlace(File(), Content("TB"));
    SetTimes(File());
  }});
  NextTick();
  EXPECT_EQ(Ids(service->FetchBySerial(1)), IdsOf("TA"));
  EXPECT_EQ(Ids(service->FetchBySerial(2)), IdsOf("TB"));
  EXPECT_EQ(Ids(service->FetchBySerial(3)), IdsOf("TB"));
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

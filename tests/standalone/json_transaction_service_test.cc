#include "standalone/json_transaction_service.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "standalone/json_file.h"
#include "store_fixture.h"
#include "support/process.h"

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
  std::unique_ptr<JsonTransactionService> Service(std::int32_t schedule_time = 0,
                                                  ScheduleFile::DecodeHook onDecode = {}) {
    auto s = NewJsonTransactionService(Path("site-transaction.json"), schedule_time, [this] { return now_; },
                                       std::move(onDecode));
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
      {"trailing garbage", Reply(200, two) + "garbage", {}, "Could not unmarshal Vorn result."},
      {"a NUL and garbage after the document", Reply(200, two) + '\0' + "garbage", {},
       "Could not unmarshal Vorn result."},
      {"a NUL after the document", Reply(200, two) + '\0', {}, "Could not unmarshal Vorn result."},
      {"a second document", Reply(200, two) + Reply(200, two), {}, "Could not unmarshal Vorn result."},
      {"a NUL and a second document", Reply(200, two) + '\0' + Reply(200, two), {}, "Could not unmarshal Vorn result."},
      {"whitespace after the document", Reply(200, two) + " \n", {"T1-0", "T1-1", "T2-0", "T2-1"}, ""},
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

// Ways of changing the schedule file that keep what a quick look at it shows
// (size, times, some even the inode), as copies with `cp -p`, `touch -r`,
// archive extraction, stores through a mapping and long writes do.
class ScheduleFileChangeTest : public JsonScheduleTest {
 protected:
  std::string File() const { return Path("site-transaction.json"); }
  static std::string Content(const std::string& id) { return Reply(200, "[" + Schedule(id, 1, 2, "null") + "]"); }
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
      // The second rename puts the first inode back in place, its content
      // changed meanwhile and its times put back.
      {"renamed over twice, back to the first inode", true,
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
    auto service = Service();
    EXPECT_EQ(Ids(service->FetchBySerial(1)), IdsOf("TA"));
    EXPECT_EQ(Ids(service->FetchBySerial(2)), IdsOf("TA"));

    c.change(File(), Content("TB"));
    if (c.sameInode) {
      EXPECT_EQ(Inode("site-transaction.json"), inode);
    }
    EXPECT_EQ(Ids(service->FetchBySerial(3)), IdsOf("TB"));
    EXPECT_EQ(Ids(service->FetchByFingerprint(4, {1})), IdsOf("TB"));
  }
}

// Stores through a shared mapping change no time of the file once its page
// is dirty (and none at all on tmpfs): the second store here shows only in
// the bytes.
TEST_F(ScheduleFileChangeTest, StoresThroughASharedMappingAreSeen) {
  Put("site-transaction.json", Content("TA"));
  auto service = Service();
  EXPECT_EQ(Ids(service->FetchBySerial(1)), IdsOf("TA"));

  const std::size_t size = Content("TA").size();
  const int fd = ::open(File().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  for (const char* id : {"TB", "TC"}) {
    SCOPED_TRACE(id);
    std::memcpy(map, Content(id).data(), size);
    EXPECT_EQ(Ids(service->FetchBySerial(2)), IdsOf(id));
    EXPECT_EQ(Ids(service->FetchBySerial(3)), IdsOf(id));
  }
  ::munmap(map, size);
  ::close(fd);
  EXPECT_EQ(Ids(service->FetchBySerial(4)), IdsOf("TC"));
}

// A fetch that reads a write half done serves what it read, and the fetch
// after the write ends has the whole new file, though the write changed
// neither the size nor the times.
TEST_F(ScheduleFileChangeTest, HalfWrittenReadIsNotKept) {
  const auto two = [](const std::string& a, const std::string& b) {
    return Reply(200, "[" + Schedule(a, 1, 2, "null") + "," + Schedule(b, 1, 2, "null") + "]");
  };
  const std::string before = two("TA", "TB"), after = two("TC", "TD");
  ASSERT_EQ(before.size(), after.size());
  Put("site-transaction.json", before);
  SetTimes(File());
  auto service = Service();
  EXPECT_EQ(Ids(service->FetchBySerial(1)), (std::vector<std::string>{"TA-0", "TA-1", "TB-0", "TB-1"}));

  WriteInPlace(File(), after.substr(0, after.find("TD")));  // stalled before the second schedule
  SetTimes(File());
  EXPECT_EQ(Ids(service->FetchBySerial(2)), (std::vector<std::string>{"TC-0", "TC-1", "TB-0", "TB-1"}));
  WriteInPlace(File(), after);
  SetTimes(File());
  EXPECT_EQ(Ids(service->FetchBySerial(3)), (std::vector<std::string>{"TC-0", "TC-1", "TD-0", "TD-1"}));
}

// Decoding logs for these contents, so the log counts the decodes: one per
// content, however many fetches and whatever the file's times do.
TEST_F(ScheduleFileChangeTest, UnchangedContentIsDecodedOnce) {
  const struct {
    const char* name;
    std::string content;
    std::string log;
  } cases[] = {
      {"invalid JSON", "{\"rc\":", "Could not unmarshal Vorn result."},
      {"refusal", Reply(500, "[]"), "Key blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decodes = [&] { return log_.Matching({c.log}).size(); };
    const std::size_t start = decodes();
    Put("site-transaction.json", c.content);
    auto service = Service();
    for (std::uint32_t serial = 1; serial <= 20; ++serial) {
      EXPECT_TRUE(service->FetchBySerial(serial).has_value());
      EXPECT_TRUE(service->FetchByFingerprint(serial, {1}).has_value());
    }
    EXPECT_EQ(decodes(), start + 1);

    WriteNew(File(), c.content);  // the same bytes written anew: new times, nothing to decode
    EXPECT_TRUE(service->FetchBySerial(21).has_value());
    EXPECT_EQ(decodes(), start + 1);

    WriteNew(File(), c.content + " ");
    EXPECT_TRUE(service->FetchBySerial(22).has_value());
    EXPECT_TRUE(service->FetchBySerial(23).has_value());
    EXPECT_EQ(decodes(), start + 2);
  }
}

// A change is seen wherever it falls among the pieces that a fetch compares
// with the bytes already decoded, and the fetch serves exactly the new bytes.
TEST_F(ScheduleFileChangeTest, ChangesAroundTheComparedPieces) {
  constexpr std::size_t kPiece = storefile::kComparePiece;
  // `doc` padded with blanks to `size` bytes, the last of them `last`.
  const auto padded = [](const std::string& doc, std::size_t size, char last = ' ') {
    std::string out = doc;
    out.resize(size, ' ');
    out.back() = last;
    return out;
  };
  const std::string lead(kPiece + 100, ' ');
  const struct {
    const char* name;
    std::string before, after;
    std::vector<std::string> ids;
  } cases[] = {
      {"changed in the first piece", padded(Content("TA"), kPiece + 7), padded(Content("TB"), kPiece + 7),
       IdsOf("TB")},
      {"changed in a later piece", lead + Content("TA"), lead + Content("TB"), IdsOf("TB")},
      {"its last byte changed", padded(Content("TA"), kPiece + 7, 'x'), padded(Content("TA"), kPiece + 7),
       IdsOf("TA")},
      {"cut short at the end of a piece", padded(Content("TA"), 2 * kPiece + 1, 'x'),
       padded(Content("TA"), 2 * kPiece), IdsOf("TA")},
      {"grown past the end of a piece", padded(Content("TA"), kPiece), padded(Content("TA"), kPiece) + "x", {}},
      {"emptied", Content("TA"), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("site-transaction.json", c.before);
    auto service = Service();
    ASSERT_TRUE(service->FetchBySerial(1).has_value());
    WriteNew(File(), c.after);
    EXPECT_EQ(Ids(service->FetchBySerial(2)), c.ids);
    EXPECT_EQ(Ids(service->FetchBySerial(3)), c.ids);
  }
}

// Sessions that arrive together at one change share its one decode. The
// decode lasts until every session has set out and a while after, so that
// the others read the changed file while it runs.
TEST_F(ScheduleFileChangeTest, SessionsArrivingAtOneChangeShareOneDecode) {
  constexpr int kSessions = 8;
  std::string changed = Content("TB");
  changed.resize(4 << 20, ' ');  // long enough for the reads to overlap
  Put("site-transaction.json", Content("TA"));
  std::atomic<int> decodes{0}, setOut{0};
  auto service = Service(0, [&](std::string_view bytes) {
    ++decodes;
    if (bytes.find("TB") == std::string_view::npos) return;
    for (int i = 0; i < 1000 && setOut < kSessions; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  ASSERT_EQ(Ids(service->FetchBySerial(1)), IdsOf("TA"));
  WriteNew(File(), changed);

  std::latch start(kSessions);
  std::vector<std::vector<std::string>> served(kSessions);
  std::vector<std::thread> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.emplace_back([&, i] {
      start.arrive_and_wait();
      ++setOut;
      served[i] = Ids(i % 2 ? service->FetchBySerial(i) : service->FetchByFingerprint(i, {1}));
    });
  }
  for (auto& s : sessions) s.join();
  for (const auto& ids : served) EXPECT_EQ(ids, IdsOf("TB"));
  EXPECT_EQ(decodes, 2);
}

// The decode of an older read that ends after that of a newer one does not
// replace it: each fetch serves what it read, and the next fetch of the
// newer content decodes nothing.
TEST_F(ScheduleFileChangeTest, SlowDecodeOfAnOlderReadIsNotKept) {
  for (const char* newer : {"TC", "TA"}) {  // a third content, or the first one back
    SCOPED_TRACE(newer);
    Put("site-transaction.json", Content("TA"));
    std::atomic<int> decodes{0};
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    auto service = Service(0, [&](std::string_view bytes) {
      ++decodes;
      if (bytes.find("TB") == std::string_view::npos) return;
      entered.set_value();
      released.wait_for(std::chrono::seconds(10));
    });
    ASSERT_EQ(Ids(service->FetchBySerial(1)), IdsOf("TA"));
    WriteNew(File(), Content("TB"));
    auto older = std::async(std::launch::async, [&] { return Ids(service->FetchBySerial(2)); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    WriteNew(File(), Content(newer));
    EXPECT_EQ(Ids(service->FetchBySerial(3)), IdsOf(newer));
    const int before = decodes;
    release.set_value();
    EXPECT_EQ(older.get(), IdsOf("TB"));
    EXPECT_EQ(Ids(service->FetchBySerial(4)), IdsOf(newer));
    EXPECT_EQ(decodes, before);
  }
}

// Fetches of an unchanged file take no memory of its size: the peak
// resident memory grows by far less than the file over a few of them.
TEST_F(ScheduleFileChangeTest, UnchangedLargeFileTakesNoMemoryOfItsSize) {
  constexpr std::size_t kSize = 48 << 20;
  {
    std::string content = Content("TA");
    content.resize(kSize, ' ');
    Put("site-transaction.json", content);
  }
  auto service = Service();
  ASSERT_EQ(Ids(service->FetchBySerial(1)), IdsOf("TA"));
  ASSERT_TRUE(testing::ResetPeakResident());
  const long before = testing::PeakResidentKiB();
  for (std::uint32_t serial = 2; serial <= 4; ++serial) EXPECT_EQ(Ids(service->FetchBySerial(serial)), IdsOf("TA"));
  EXPECT_LT(testing::PeakResidentKiB() - before, static_cast<long>(kSize / 1024 / 4));
}

// Key sessions fetch while the operator replaces the file as the README
// says: each fetch has one whole file or the other.
TEST_F(ScheduleFileChangeTest, ConcurrentFetchesDuringReplacements) {
  Put("site-transaction.json", Content("TA"));
  auto service = Service();
  std::atomic<bool> done{false};
  std::atomic<int> fetches{0}, wrong{0};
  std::vector<std::thread> sessions;
  for (std::uint32_t t = 0; t < 4; ++t) {
    sessions.emplace_back([&, t] {
      for (int i = 0; i < 200 && !done; ++i) {
        auto ids = Ids(t % 2 ? service->FetchBySerial(t) : service->FetchByFingerprint(t, {1}));
        if (ids != IdsOf("TA") && ids != IdsOf("TB")) ++wrong;
        ++fetches;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(storefile::WriteAtomic(File(), Content(i % 2 ? "TA" : "TB")));
  }
  done = true;
  for (auto& s : sessions) s.join();
  EXPECT_GT(fetches, 0);
  EXPECT_EQ(wrong, 0);
}

// Fails the fetch, with an error naming the path, without waiting: on a
// FIFO that nothing writes, a blocking open would never return, so after a
// generous bound the test opens it for writing to let the fetch go.
void ExpectFailsAtOnce(JsonTransactionService& service, const std::string& path, const std::string& why) {
  auto pending = std::async(std::launch::async, [&] { return service.FetchBySerial(1); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the fetch still waits after 10 s";
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  auto fetch = pending.get();
  ASSERT_FALSE(fetch.has_value());
  EXPECT_THAT(fetch.error().Message(), ::testing::HasSubstr(path));
  EXPECT_THAT(fetch.error().Message(), ::testing::HasSubstr(why));
}

TEST_F(ScheduleFileChangeTest, AnythingButARegularFileFailsAtOnce) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"directory", [](const std::string& path) { std::filesystem::create_directory(path); }},
      {"link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("site-transaction.json", Content("TA"));
    auto service = Service();
    ASSERT_EQ(Ids(service->FetchBySerial(1)), IdsOf("TA"));
    std::filesystem::remove(File());
    c.make(File());
    ExpectFailsAtOnce(*service, File(), "fstat " + File() + ": not a regular file");
    std::filesystem::remove(File());
  }
}

// Sparse files: a size the file system reports without the disk holding it.
TEST_F(ScheduleFileChangeTest, FileOverTheCapFailsBeforeItIsRead) {
  const struct {
    const char* name;
    off_t size;
    bool fails;
  } cases[] = {
      {"at the cap", static_cast<off_t>(kMaxScheduleFile), false},
      {"one byte over", static_cast<off_t>(kMaxScheduleFile) + 1, true},
      {"3 GiB", off_t{3} << 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("site-transaction.json", "");
    ASSERT_EQ(::truncate(File().c_str(), c.size), 0);
    auto service = Service();
    if (!c.fails) {
      // Read whole; NUL bytes are no JSON, so no schedules.
      auto fetch = service->FetchBySerial(1);
      ASSERT_TRUE(fetch.has_value()) << fetch.error().Message();
      EXPECT_TRUE(fetch->List().empty());
      continue;
    }
    ASSERT_TRUE(testing::ResetPeakResident());
    const long before = testing::PeakResidentKiB();
    auto fetch = service->FetchBySerial(1);
    ASSERT_FALSE(fetch.has_value());
    EXPECT_EQ(fetch.error().Message(),
              "fstat " + File() + ": larger than the limit of " + std::to_string(kMaxScheduleFile) + " bytes");
    EXPECT_LT(testing::PeakResidentKiB() - before, 8 * 1024);
  }
}

TEST_F(JsonScheduleTest, DeletedFileFailsTheFetch) {
  Put("site-transaction.json", Reply(200, "[]"));
  auto service = Service();
  ASSERT_TRUE(service->FetchBySerial(1));
  std::filesystem::remove(dir_ / "site-transaction.json");
  auto fetch = service->FetchBySerial(1);
  ASSERT_FALSE(fetch.has_value());
  EXPECT_THAT(fetch.error().Message(), ::testing::StartsWith("open " + Path("site-transaction.json") + ": "));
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

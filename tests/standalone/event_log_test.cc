// The store's event log: appended in place, read by the /events route, kept
// whole through concurrent events, hand edits, damage and killed writers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "domain/json.h"
#include "standalone/array_log.h"
#include "store_fixture.h"
#include "support/process.h"
#include "utils/json.h"

namespace ostrel::service {
namespace {

namespace json = utils::json;
using domain::Event;

// An event of the usual size (about 135 bytes as JSON), told apart by its id.
Event EventNo(std::int64_t id) {
  Event e;
  e.ID = id;
  e.KeySerial = 0x00C0FFEE;
  e.Type = 17;
  e.RF = 0xA000000000 + id % 500;
  e.Serial = 100001;
  e.Time = 1765966500 + id;
  e.FeatureVersion = 3;
  e.BatteryLow = 3.3f;
  e.BatteryHigh = 3.9f;
  return e;
}

std::string Marshalled(std::int64_t from, std::int64_t to) {
  std::vector<Event> events;
  for (std::int64_t id = from; id < to; ++id) events.push_back(EventNo(id));
  return json::Marshal(events);
}

// The file's text as a whole JSON text, the way any other reader takes it.
std::vector<std::int64_t> StrictIds(const std::string& text) {
  std::vector<std::int64_t> ids;
  auto events = json::Unmarshal<std::vector<Event>>(text);
  EXPECT_TRUE(events) << events.error().Message();
  if (events) {
    for (const auto& e : *events) ids.push_back(e.ID);
  }
  return ids;
}

// The file's text as the store reads it: what a cut append left after the
// list is not part of it, and `cut` tells whether there is such a remainder.
std::optional<std::vector<std::int64_t>> StoreIds(const std::string& text, bool& cut) {
  std::vector<std::int64_t> ids;
  auto outline = storefile::SplitArray(text, [&ids](std::string_view element) -> Status {
    auto e = json::Unmarshal<Event>(element);
    if (!e) return std::unexpected(e.error());
    ids.push_back(e->ID);
    return {};
  });
  if (!outline) return std::nullopt;
  cut = outline->end < text.size();
  return ids;
}

// Bytes this process has read through system calls so far; none where the
// kernel does not tell.
std::optional<long long> BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

class EventLogTest : public StoreTest {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  std::string Events(VornFileService& store, int* status = nullptr) {
    httplib::Client client("127.0.0.1", store.HttpPort());
    client.set_read_timeout(std::chrono::seconds(60));  // a long log, a busy machine
    auto r = client.Get("/events");
    if (!r) return "no answer";
    if (status) *status = r->status;
    return r->body;
  }
};

TEST_F(EventLogTest, LargeLogTakesConcurrentEventsOnceEachInCallOrder) {
  constexpr int kLogged = 100000, kThreads = 8, kEach = 10;
  Put("events.json", Marshalled(0, kLogged));
  auto store = Open("127.0.0.1:0");
  ASSERT_TRUE(store);

  struct Call {
    std::int64_t id;
    long called, returned;  // on one clock shared by every thread
  };
  std::atomic<long> clock{0};
  std::vector<std::vector<Call>> calls(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::int64_t id = 1000000 + t * 1000 + i;
        const long called = clock++;
        EXPECT_TRUE(store->LogEvent(EventNo(id)));
        calls[t].push_back({id, called, clock++});
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string text = Read("events.json");
  const auto ids = StrictIds(text);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kLogged + kThreads * kEach));
  for (int i = 0; i < kLogged; ++i) ASSERT_EQ(ids[i], i);
  std::map<std::int64_t, std::size_t> at;
  for (std::size_t i = kLogged; i < ids.size(); ++i) {
    EXPECT_TRUE(at.emplace(ids[i], i).second) << "twice: " << ids[i];
  }
  std::vector<Call> all;
  for (const auto& c : calls) all.insert(all.end(), c.begin(), c.end());
  ASSERT_EQ(at.size(), all.size());
  // An event whose LogEvent returned before another's was called comes first.
  for (const auto& a : all) {
    ASSERT_TRUE(at.contains(a.id)) << a.id;
    for (const auto& b : all) {
      if (a.returned < b.called) {
        EXPECT_LT(at[a.id], at[b.id]) << a.id << " before " << b.id;
      }
    }
  }

  int status = 0;
  EXPECT_EQ(Events(*store, &status), text + "\n");
  EXPECT_EQ(status, 200);
}

// Once the log has been read, an event reads a few bytes of it, and reading
// it (the first event after start-up, or after an edit) holds one event at a
// time, not the log.
TEST_F(EventLogTest, AnEventReadsItsTailNotTheLog) {
  Put("events.json", Marshalled(0, 100000));
  const auto size = std::filesystem::file_size(dir_ / "events.json");
  auto store = Open();
  ASSERT_TRUE(store);

  long before = 0;
  if (!testing::kSanitized) {
    ASSERT_TRUE(testing::ResetPeakResident());
    before = testing::PeakResidentKiB();
  }
  const auto read_before = BytesRead();
  ASSERT_TRUE(store->LogEvent(EventNo(100000)));
  if (!testing::kSanitized) {
    EXPECT_LT(testing::PeakResidentKiB() - before, 2 * 1024) << "log of " << size << " bytes";
  }

  const auto read_first = BytesRead();
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(store->LogEvent(EventNo(100000 + i)));
  const auto read_after = BytesRead();
  if (read_before && read_first && read_after) {
    EXPECT_GE(static_cast<std::uintmax_t>(*read_first - *read_before), size);
    EXPECT_LT(*read_after - *read_first, 10 * 1024) << "log of " << size << " bytes";
  }
  const auto ids = StrictIds(Read("events.json"));
  ASSERT_EQ(ids.size(), 100011u);
  EXPECT_EQ(ids.back(), 100010);
}

TEST_F(EventLogTest, FileStatesBeforeAnEvent) {
  const std::string one = json::Marshal(EventNo(1)), two = json::Marshal(EventNo(2));
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> after;    // none: LogEvent fails, the file stays
    std::string answer;                  // of /events before the event; empty: 500
  } cases[] = {
      {"missing", std::nullopt, "[" + two + "]", "null"},
      {"empty", "", "[" + two + "]", "null"},
      {"null", "null\n", "[" + two + "]", "null"},
      {"empty list", "[ ]\n", "[" + two + "]", "[]"},
      {"one event", "[" + one + "]", "[" + one + "," + two + "]", "[" + one + "]"},
      {"pretty, with a newline", "[\n  " + one + "\n]\n", "[\n  " + one + "\n," + two + "]", "[" + one + "]"},
      {"append cut short", "[" + one + "]" + two.substr(0, 9), "[" + one + "," + two + "]", "[" + one + "]"},
      {"append cut before its comma", "[" + one + "]" + two + "]", "[" + one + "," + two + "]", "[" + one + "]"},
      {"append cut to zeros, longer than an event", "[" + one + "]" + std::string(400, '\0'),
       "[" + one + "," + two + "]",
       "[" + one + "]"},
      {"cut short", "[" + one, std::nullopt, ""},
      {"not events", "[1,2]", std::nullopt, ""},
      {"a field of the wrong type", R"([{"id":"x"}])", std::nullopt, ""},
      {"text after the list", "[" + one + "]x", std::nullopt, ""},
      {"a second list", "[" + one + "]\n[" + one + "]", std::nullopt, ""},
      {"whitespace only", "  \n", std::nullopt, ""},
      {"an object", one, std::nullopt, ""},
  };
  // One store for all: each file is a hand edit made between two events.
  auto store = Open("127.0.0.1:0");
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "events.json");
    if (c.content) Put("events.json", *c.content);
    int status = 0;
    const std::string answer = Events(*store, &status);
    if (c.answer.empty()) {
      EXPECT_EQ(status, 500);
      EXPECT_EQ(answer, "{\"code\":\"FAIL_LOAD_EVENTS\",\"message\":\"Failed load events\"}\n");
    } else {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(answer, c.answer + "\n");
    }

    const auto failures = log_.Matching({"Failed to load events", "events.json"}).size();
    for (int attempt = 0; attempt < (c.after ? 1 : 2); ++attempt) {
      EXPECT_EQ(store->LogEvent(EventNo(2)), c.after.has_value());
    }
    if (c.after) {
      EXPECT_EQ(Read("events.json"), *c.after);
      EXPECT_EQ(log_.Matching({"Failed to load events", "events.json"}).size(), failures);
    } else {
      EXPECT_EQ(Read("events.json"), *c.content);
      EXPECT_EQ(log_.Matching({"Failed to load events", "events.json"}).size(), failures + 2);
    }
  }
}

TEST_F(EventLogTest, HandEditsBetweenEvents) {
  auto store = Open();
  ASSERT_TRUE(store);
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(store->LogEvent(EventNo(id)));

  // Pretty-printed, with a line feed at the end.
  auto parsed = json::Parse(Read("events.json"));
  ASSERT_TRUE(parsed);
  Put("events.json", parsed->dump(2) + "\n");
  ASSERT_TRUE(store->LogEvent(EventNo(4)));
  EXPECT_EQ(StrictIds(Read("events.json")), (std::vector<std::int64_t>{1, 2, 3, 4}));

  // An event taken out, the file rewritten in place.
  Put("events.json", "[" + json::Marshal(EventNo(1)) + "," + json::Marshal(EventNo(3)) + "," +
                         json::Marshal(EventNo(4)) + "]");
  ASSERT_TRUE(store->LogEvent(EventNo(5)));
  EXPECT_EQ(StrictIds(Read("events.json")), (std::vector<std::int64_t>{1, 3, 4, 5}));

  // Replaced by another file, as editors save, one event added by hand.
  std::string text = Read("events.json");
  text.insert(text.size() - 1, "," + json::Marshal(EventNo(50)));
  Put("events.new", text);
  std::filesystem::rename(dir_ / "events.new", dir_ / "events.json");
  ASSERT_TRUE(store->LogEvent(EventNo(6)));
  EXPECT_EQ(StrictIds(Read("events.json")), (std::vector<std::int64_t>{1, 3, 4, 5, 50, 6}));

  // Broken in the middle, size and end unchanged: the event fails until the
  // file is mended. A hand edit comes later than the event before it; file
  // times may be as coarse as a clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string good = Read("events.json");
  std::string broken = good;
  broken.replace(broken.find("\"id\":3"), 6, "\"id\":x");
  Put("events.json", broken);
  EXPECT_FALSE(store->LogEvent(EventNo(7)));
  EXPECT_EQ(Read("events.json"), broken);
  Put("events.json", good);
  ASSERT_TRUE(store->LogEvent(EventNo(7)));
  EXPECT_EQ(StrictIds(Read("events.json")), (std::vector<std::int64_t>{1, 3, 4, 5, 50, 6, 7}));
}

// A writer killed at any point leaves a log that reads and holds every event
// whose LogEvent returned: the child reports each on a pipe once it returns.
TEST_F(EventLogTest, KilledWriterLosesNoReturnedEvent) {
  constexpr int kRounds = 30;
  std::vector<std::int64_t> returned;
  int cut = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(stdout);  // else the child prints what is buffered again
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      logging::SetSink([](std::string_view) {});
      auto child = NewVornFileService(dir_.path().string(), "", false, 0, kSecret);
      if (!child) ::_exit(2);
      for (std::int64_t id = round * 1000000;; ++id) {
        if (!(*child)->LogEvent(EventNo(id))) ::_exit(3);
        if (::write(fds[1], &id, sizeof id) != sizeof id) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // A few events in, and a little later each round, so that the kill
    // lands at every step of an append.
    auto read_id = [&](std::int64_t& id) { return ::read(fds[0], &id, sizeof id) == sizeof id; };
    std::int64_t id = 0;
    for (int i = 0; i < 1 + round % 3 && read_id(id); ++i) returned.push_back(id);
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 10)));
    ::kill(pid, SIGKILL);
    while (read_id(id)) returned.push_back(id);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;

    const std::string text = Read("events.json");
    bool remainder = false;
    auto ids = StoreIds(text, remainder);
    ASSERT_TRUE(ids) << "the log no longer reads";
    cut += remainder;
    // Every returned event, once, in order; events whose call was cut short
    // may be there or not.
    std::size_t next = 0;
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (i > 0) {
        ASSERT_LT((*ids)[i - 1], (*ids)[i]);
      }
      if (next < returned.size() && (*ids)[i] == returned[next]) ++next;
    }
    ASSERT_EQ(next, returned.size());
  }
  std::printf("%d of %d kills cut an append short\n", cut, kRounds);

  auto store = Open();
  ASSERT_TRUE(store->LogEvent(EventNo(-1)));
  const auto ids = StrictIds(Read("events.json"));
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), -1);
}

}  // namespace
}  // namespace ostrel::service

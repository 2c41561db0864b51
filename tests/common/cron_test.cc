#include "common/cron.h"

#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "common/logging.h"

namespace ostrel::common {
namespace {

using namespace std::chrono_literals;

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Local time from "YYYY-MM-DD hh:mm:ss".
TimePoint Local(const char* text) {
  std::tm t{};
  EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &t), nullptr) << text;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

std::string Show(TimePoint tp) {
  if (tp == TimePoint::max()) return "never";
  std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  std::tm t{};
  localtime_r(&secs, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %a", &t);
  auto frac = tp - std::chrono::floor<std::chrono::seconds>(tp);
  return std::string(buf) + (frac.count() != 0 ? "+frac" : "");
}

TEST(CronSpec, NextFiringInLocalTime) {
  ZoneGuard zone("UTC0");
  struct Case {
    const char* spec;
    const char* from;
    const char* want;
  };
  const Case cases[] = {
      // Seconds come first, so five fields fire every second.
      {"* * * * *", "2027-01-10 12:00:00", "2027-01-10 12:00:01 Sun"},
      {"* * * * * *", "2027-01-10 23:59:59", "2027-01-11 00:00:00 Mon"},
      {"*/15 * * * * *", "2027-01-10 10:00:07", "2027-01-10 10:00:15 Sun"},
      {"5/20 * * * * *", "2027-01-10 10:00:26", "2027-01-10 10:00:45 Sun"},
      {"0 30 9 * * mon-fri", "2027-01-09 10:00:00", "2027-01-11 09:30:00 Mon"},
      {"0 30 9 * * MON-FRI", "2027-01-11 09:30:00", "2027-01-12 09:30:00 Tue"},
      {"0 0 0 1 jul,Jan *", "2027-02-01 00:00:00", "2027-07-01 00:00:00 Thu"},
      {"0 0 0 1 1 ?", "2027-12-31 23:59:59", "2028-01-01 00:00:00 Sat"},
      {"10,20 5-6 * * * *", "2027-01-10 10:06:20", "2027-01-10 11:05:10 Sun"},
      {"0 0 0 29 feb *", "2027-03-01 00:00:00", "2028-02-29 00:00:00 Tue"},
      // Both day fields restricted: either one matches (the 13th or a Friday).
      {"0 0 12 13 * fri", "2027-01-09 00:00:00", "2027-01-13 12:00:00 Wed"},
      {"0 0 12 13 * fri", "2027-01-13 13:00:00", "2027-01-15 12:00:00 Fri"},
      // Day of month restricted, day of week "*": both must match.
      {"0 0 0 13 * *", "2027-01-14 00:00:00", "2027-02-13 00:00:00 Sat"},
      {"0 0 0 31 2 *", "2027-01-01 00:00:00", "never"},
  };
  for (const auto& c : cases) {
    auto s = ParseCronSpec(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Message();
    EXPECT_EQ(Show((*s)->Next(Local(c.from))), c.want) << c.spec << " from " << c.from;
  }
  // A fraction of a second counts as that second.
  auto every = ParseCronSpec("* * * * * *");
  EXPECT_EQ(Show((*every)->Next(Local("2027-01-10 12:00:00") + 500ms)), "2027-01-10 12:00:01 Sun");
}

TEST(CronSpec, FollowsTheLocalZoneAcrossSummerTime) {
  // Central Europe without tzdata: summer time starts 2027-03-28 02:00.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  auto s = ParseCronSpec("0 0 12 * * *");
  ASSERT_TRUE(s);
  auto from = Local("2027-03-27 12:00:00");
  auto next = (*s)->Next(from);
  EXPECT_EQ(Show(next), "2027-03-28 12:00:00 Sun");
  EXPECT_EQ(next - from, 23h);
  // 02:30 does not exist that night; the next one is a day later.
  auto gap = ParseCronSpec("0 30 2 * * *");
  EXPECT_EQ(Show((*gap)->Next(Local("2027-03-28 00:00:00"))), "2027-03-29 02:30:00 Mon");
}

TEST(CronSpec, Every) {
  auto s = ParseCronSpec("@every 1m");
  ASSERT_TRUE(s);
  auto t = std::chrono::system_clock::from_time_t(1'800'000'000) + 250ms;
  EXPECT_EQ((*s)->Next(t), std::chrono::system_clock::from_time_t(1'800'000'060));
  // Below one second it is one second; fractions of seconds are dropped.
  EXPECT_EQ((*ParseCronSpec("@every 10ms"))->Next(t), std::chrono::system_clock::from_time_t(1'800'000'001));
  EXPECT_EQ((*ParseCronSpec("@every 1.5s"))->Next(t), std::chrono::system_clock::from_time_t(1'800'000'001));
  EXPECT_EQ((*ParseCronSpec("@every 1h30m"))->Next(t), std::chrono::system_clock::from_time_t(1'800'005'400));
}

TEST(CronSpec, RefusesBadSpecs) {
  for (const char* bad : {"", "   ", "* * * *", "* * * * * * *", "60 * * * * *", "* 60 * * * *", "* * 24 * * *",
                          "* * * 0 * *", "* * * 32 * *", "* * * * 13 *", "* * * * * 7", "*/0 * * * * *",
                          "5-1 * * * * *", "1-2-3 * * * * *", "1/2/3 * * * * *", "x * * * * *", "* * * * foo *",
                          "-1 * * * * *", "1, * * * * *", "@every", "@every ", "@every x", "@every 5", "@daily"}) {
    auto s = ParseCronSpec(bad);
    EXPECT_FALSE(s) << "'" << bad << "'";
    if (!s) {
      EXPECT_FALSE(s.error().Message().empty());
    }
  }
}

// A job body that counts its firings and can be held open.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;
  void Fire() {
    std::lock_guard lock(mu);
    ++fired;
    cv.notify_all();
  }
  bool AwaitFired(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return fired >= n; });
  }
};

class CronRun : public ::testing::Test {
 protected:
  CronRun() : start_(std::chrono::system_clock::from_time_t(1'800'000'000) + 300ms) {
    clock_ = std::make_shared<ManualClock>(start_);
  }
  // Waits until the scheduler sleeps and returns its wake-up time.
  TimePoint NextWake() {
    TimePoint t{};
    EXPECT_TRUE(clock_->AwaitWaiter(&t));
    return t;
  }
  TimePoint start_;
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(CronRun, FiresOnScheduleFromTheInjectedClock) {
  Cron cron(clock_);
  Probe every, each_second;
  ASSERT_TRUE(cron.AddFunc("@every 1m", [&] { every.Fire(); }));
  ASSERT_TRUE(cron.AddFunc("*/10 * * * * *", [&] { each_second.Fire(); }));
  cron.Start();
  const auto base = std::chrono::floor<std::chrono::seconds>(start_);
  EXPECT_EQ(NextWake(), base + 10s);  // 1'800'000'000 is a multiple of 10
  clock_->Set(base + 10s);
  ASSERT_TRUE(each_second.AwaitFired(1));
  EXPECT_EQ(NextWake(), base + 20s);
  // Waking late fires each due job once and plans from the current time.
  clock_->Set(base + 61s);
  ASSERT_TRUE(every.AwaitFired(1));
  ASSERT_TRUE(each_second.AwaitFired(2));
  EXPECT_EQ(NextWake(), base + 70s);
  {
    std::lock_guard lock(each_second.mu);
    EXPECT_EQ(each_second.fired, 2);
  }
  EXPECT_EQ(every.fired, 1);
}

TEST_F(CronRun, FiringsOverlapOnTheirOwnThreads) {
  Cron cron(clock_);
  Probe running, done;
  ASSERT_TRUE(cron.AddFunc("* * * * * *", [&] {
    running.Fire();
    // Returns only once a second firing runs beside this one.
    if (running.AwaitFired(2)) done.Fire();
  }));
  cron.Start();
  clock_->Set(NextWake());
  clock_->Set(NextWake());
  EXPECT_TRUE(done.AwaitFired(2));
}

TEST_F(CronRun, ThrowingJobIsLoggedAndSchedulingGoesOn) {
  std::mutex log_mu;
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(line);
  });
  Probe probe;
  {
    Cron cron(clock_);
    ASSERT_TRUE(cron.AddFunc("* * * * * *", [&] {
      probe.Fire();
      throw std::runtime_error("disk on fire");
    }));
    cron.Start();
    clock_->Set(NextWake());
    ASSERT_TRUE(probe.AwaitFired(1));
    clock_->Set(NextWake());
    ASSERT_TRUE(probe.AwaitFired(2));
    NextWake();
  }
  // The throwing firings finish just after their count: wait for their lines.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(log_mu);
      if (lines.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  logging::SetSink(nullptr);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("disk on fire"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"module\":\"cron\""), std::string::npos) << lines[0];
}

TEST_F(CronRun, JobAddedAfterStartIsPlanned) {
  Cron cron(clock_);
  cron.Start();
  EXPECT_EQ(NextWake(), TimePoint::max());
  Probe probe;
  ASSERT_TRUE(cron.AddFunc("@every 5s", [&] { probe.Fire(); }));
  // The idle wait may still be on its way out: wait for the new plan.
  auto wake = NextWake();
  for (int i = 0; i < 5000 && wake == TimePoint::max(); ++i) {
    std::this_thread::sleep_for(1ms);
    wake = NextWake();
  }
  EXPECT_EQ(wake, std::chrono::floor<std::chrono::seconds>(start_) + 5s);
  clock_->Set(wake);
  EXPECT_TRUE(probe.AwaitFired(1));
  cron.Stop();
  cron.Stop();
}

}  // namespace
}  // namespace ostrel::common

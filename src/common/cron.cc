/*
 * Runs functions at times given by text specs. ParseCronSpec turns a spec into a Schedule that is
 * not changed afterwards; Cron keeps one entry per job, and its loop thread sleeps on a Clock
 * until the earliest due time, then starts each due job on a thread of its own. One mutex guards
 * the entries and is released while the loop sleeps, so AddFunc can add a job and wake the loop
 * through a shared stop source. Time comes only from the Clock, so ManualClock can drive the whole
 * scheduler by hand.
 */
#include "common/cron.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "common/flags.h"
#include "common/logging.h"

namespace ostrel::common {
namespace {

const logging::Logger kLog{"cron"};

using std::chrono::seconds;

TimePoint FloorSeconds(TimePoint t) { return std::chrono::floor<seconds>(t); }

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  bool WaitUntil(TimePoint deadline, std::stop_token stop) override {
    // Nothing ever notifies this local condition variable; it exists so that the stop token can
    // cut the sleep short. The constant false predicates keep a spurious wake from counting as
    // success.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // TimePoint::max() stands for no deadline, as when Cron has no entries; only a stop request
    // ends this wait.
    if (deadline == TimePoint::max()) {
      cv.wait(lock, stop, [] { return false; });
      return false;
    }
    // The wait may end early (spurious wake, clock adjustments): go on
    // until wall time has really reached the deadline.
    while (Now() < deadline) {
      cv.wait_until(lock, stop, deadline, [] { return false; });
      if (stop.stop_requested()) return false;
    }
    return true;
  }
};

// "@every": a fixed delay of whole seconds, at least one, counted from the
// whole second of the time it is asked about.
class EverySchedule : public Schedule {
 public:
  // Rounds down after raising to the minimum: 1500ms becomes 1 s, and 200ms or a negative delay
  // also becomes 1 s. A delay of zero would make the loop fire without pause.
  explicit EverySchedule(std::chrono::nanoseconds delay) {
    if (delay < seconds(1)) delay = seconds(1);
    delay_ = std::chrono::floor<seconds>(delay);
  }
  // Asked at 12:00:10.7 with a delay of 5 s, this gives 12:00:15; runs are not aligned to round
  // clock times.
  TimePoint Next(TimePoint t) const override { return FloorSeconds(t) + delay_; }

 private:
  seconds delay_;
};

struct FieldBounds {
  int min;
  int max;
  const char* const* names;  // lower-case names, names[i] = min + i
  int name_count;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
// Starts with Sunday as 0 to match tm_wday. The day-of-week range ends at 6, so 7 is refused as a
// name for Sunday.
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldBounds kSeconds{0, 59, nullptr, 0};
constexpr FieldBounds kMinutes{0, 59, nullptr, 0};
constexpr FieldBounds kHours{0, 23, nullptr, 0};
constexpr FieldBounds kDom{1, 31, nullptr, 0};
constexpr FieldBounds kMonths{1, 12, kMonthNames, 12};
constexpr FieldBounds kDow{0, 6, kDayNames, 7};

// Bit v is set when value v is allowed; the largest value, 59, fits into 64 bits.
struct Field {
  std::uint64_t bits = 0;
  bool star = false;  // "*" or "?" without a step: matters for day matching
  bool Has(int v) const { return (bits >> v) & 1U; }
};

// Keeps empty pieces and returns at least one, so callers may read element 0 unchecked; an empty
// piece, as in "1,,2", is refused later by ParseValue. The views point into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Accepts a whole name in any case, such as "MAR" as 1 + 2 = 3, or a number that uses up the whole
// text. The range is left to ParseField.
Result<int> ParseValue(std::string_view text, const FieldBounds& b) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < b.name_count; ++i) {
    if (lower == b.names[i]) return b.min + i;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Fail(fmt::format("failed to parse int from {}", text));
  }
  return v;
}

Result<Field> ParseField(std::string_view text, const FieldBounds& b) {
  Field f;
  for (auto part : Split(text, ',')) {
    auto range_step = Split(part, '/');
    if (range_step.size() > 2) return Fail(fmt::format("too many slashes: {}", part));
    auto low_high = Split(range_step[0], '-');
    int start = 0;
    int end = 0;
    bool star = false;
    if (low_high[0] == "*" || low_high[0] == "?") {
      if (low_high.size() > 1) return Fail(fmt::format("too many hyphens: {}", part));
      start = b.min;
      end = b.max;
      star = true;
    } else {
      if (low_high.size() > 2) return Fail(fmt::format("too many hyphens: {}", part));
      auto s = ParseValue(low_high[0], b);
      if (!s) return Fail(s.error());
      start = end = *s;
      if (low_high.size() == 2) {
        auto e = ParseValue(low_high[1], b);
        if (!e) return Fail(e.error());
        end = *e;
      }
    }
    int step = 1;
    if (range_step.size() == 2) {
      auto st = ParseValue(range_step[1], FieldBounds{0, 0, nullptr, 0});
      if (!st) return Fail(st.error());
      step = *st;
      if (step == 0) return Fail(fmt::format("step of range should be a positive number: {}", part));
      // "N/step" means "N-max/step".
      if (!star && low_high.size() == 1) end = b.max;
      if (step > 1) star = false;
    }
    // These checks must stay ahead of the loop: they keep each shift count within the field's
    // bounds and so below 64.
    if (start < b.min) return Fail(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, part));
    if (end > b.max) return Fail(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, part));
    if (start > end) return Fail(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, part));
    for (int v = start; v <= end; v += step) f.bits |= std::uint64_t{1} << v;
    f.star = f.star || star;
  }
  return f;
}

class FieldSchedule : public Schedule {
 public:
  Field second, minute, hour, dom, month, dow;

  // Finds the first matching local time strictly after tp, going from month down to second. For "0
  // 30 9 * * *" asked at 10:00:00 it starts at 10:00:01, steps hour by hour past midnight, wraps
  // to recheck month and day, and ends at 09:30:00 the next day.
  TimePoint Next(TimePoint tp) const override {
    std::time_t secs = std::chrono::system_clock::to_time_t(FloorSeconds(tp)) + 1;
    std::tm t{};
    // Keeps secs and its broken-down local form in step; every move goes through here.
    auto set = [&](std::time_t x) {
      secs = x;
      localtime_r(&secs, &t);
    };
    auto from_tm = [&] {
      // Lets mktime work out daylight saving for the new date. It also normalises overflowing
      // fields, so 32 January becomes 1 February.
      t.tm_isdst = -1;
      set(std::mktime(&t));
    };
    set(secs);
    const int year_limit = t.tm_year + 5;
    // Each loop moves to the start of the next unit of its field; when that
    // rolls over a larger unit, the larger fields are checked again.
  wrap:
    // Ends the search for dates that never come, such as 30 February. The returned maximum is
    // later than any real time, so Loop never finds the entry due.
    if (t.tm_year > year_limit) return TimePoint::max();
    while (!month.Has(t.tm_mon + 1)) {
      t.tm_mday = 1;
      // Smaller fields go back to their start only when a larger one moves, so the earliest time
      // in the new month is not skipped.
      t.tm_hour = t.tm_min = t.tm_sec = 0;
      t.tm_mon += 1;
      int year = t.tm_year;
      from_tm();
      if (t.tm_year != year) goto wrap;
    }
    while (!DayMatches(t)) {
      t.tm_hour = t.tm_min = t.tm_sec = 0;
      t.tm_mday += 1;
      int mon = t.tm_mon;
      from_tm();
      if (t.tm_mon != mon) goto wrap;
    }
    // Hours, minutes and seconds move in absolute time, so a change of the
    // UTC offset neither repeats nor loops.
    while (!hour.Has(t.tm_hour)) {
      int day = t.tm_mday;
      set(secs - t.tm_min * 60 - t.tm_sec + 3600);
      if (t.tm_mday != day) goto wrap;
    }
    while (!minute.Has(t.tm_min)) {
      int h = t.tm_hour;
      set(secs - t.tm_sec + 60);
      if (t.tm_hour != h) goto wrap;
    }
    while (!second.Has(t.tm_sec)) {
      int m = t.tm_min;
      set(secs + 1);
      if (t.tm_min != m) goto wrap;
    }
    return std::chrono::system_clock::from_time_t(secs);
  }

 private:
  // Standard cron: when either day field is unrestricted both must match,
  // otherwise either one is enough.
  bool DayMatches(const std::tm& t) const {
    bool d = dom.Has(t.tm_mday);
    bool w = dow.Has(t.tm_wday);
    // "0 0 0 13 * fri" fires on each 13th and also on each Friday, while "0 0 0 13 * *" fires on
    // the 13th only, as the star day of week matches everything.
    if (dom.star || dow.star) return d && w;
    return d || w;
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<SystemClockImpl>();
  return clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::WaitUntil(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Registered before the notify so that AwaitWaiter, which shares this condition variable, sees
  // the new deadline when it wakes.
  waiting_.push_back(deadline);
  cv_.notify_all();
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  // Removes a single entry; waiters with equal deadlines each take out one, and it does not matter
  // which.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), deadline));
  return reached;
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  cv_.notify_all();
}

// Lets the driver of the clock make sure another thread is blocked before it moves time on. On a
// time-out it returns false and leaves *deadline untouched. A waiter without a deadline counts too
// and is reported as TimePoint::max().
bool ManualClock::AwaitWaiter(TimePoint* deadline, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A waiter whose deadline has passed is about to wake, not waiting.
  auto blocked = [&] {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](TimePoint d) { return d > now_; });
  };
  if (!cv_.wait_for(lock, timeout, blocked)) return false;
  TimePoint earliest = TimePoint::max();
  for (auto d : waiting_) {
    if (d > now_) earliest = std::min(earliest, d);
  }
  if (deadline != nullptr) *deadline = earliest;
  return true;
}

Result<std::shared_ptr<const Schedule>> ParseCronSpec(std::string_view spec) {
  if (spec.starts_with("@every ")) {
    std::chrono::nanoseconds d{};
    auto text = spec.substr(7);
    if (!flags::ParseDuration(text, &d)) return Fail(fmt::format("failed to parse duration {}", spec));
    return std::make_shared<const EverySchedule>(d);
  }
  // Only "@every " with its blank is known, so "@daily" ends here.
  if (spec.starts_with("@")) return Fail(fmt::format("unrecognized descriptor: {}", spec));
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    std::size_t start = i;
    while (i < spec.size() && !std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    if (i > start) fields.push_back(spec.substr(start, i - start));
  }
  if (fields.empty()) return Fail("empty spec string");
  // With seconds first, five fields leave out the day of week, so
  // "* * * * *" fires every second.
  if (fields.size() < 5 || fields.size() > 6) {
    return Fail(fmt::format("expected 5 to 6 fields, found {}: {}", fields.size(), spec));
  }
  if (fields.size() == 5) fields.push_back("*");
  auto s = std::make_shared<FieldSchedule>();
  // Must follow the order of the fields in the text, since fields[f] is paired with targets[f].
  const std::pair<Field*, const FieldBounds*> targets[] = {{&s->second, &kSeconds}, {&s->minute, &kMinutes},
                                                           {&s->hour, &kHours},     {&s->dom, &kDom},
                                                           {&s->month, &kMonths},   {&s->dow, &kDow}};
  for (std::size_t f = 0; f < 6; ++f) {
    auto parsed = ParseField(fields[f], *targets[f].second);
    if (!parsed) return Fail(fmt::format("failed to parse {}", spec), parsed.error());
    *targets[f].first = *parsed;
  }
  return std::shared_ptr<const Schedule>(std::move(s));
}

Cron::Cron(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// The loop thread uses this object, so it has to be joined before the members go away.
Cron::~Cron() { Stop(); }

// A bad spec fails before the lock is taken, adding no entry and using up no id. Before Start()
// the due time stays unset, and Start() fills it in.
Result<Cron::EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> job) {
  auto schedule = ParseCronSpec(spec);
  if (!schedule) return Fail(schedule.error());
  std::lock_guard lock(mu_);
  Entry e{next_id_++, std::string(spec), *schedule, std::make_shared<const std::function<void()>>(std::move(job)), {}};
  if (started_) e.next = e.schedule->Next(clock_->Now());
  entries_.push_back(std::move(e));
  // Without this a job due sooner than the current sleep would start late. Loop replaces wake_
  // only under the mutex, so the request reaches either the running wait or a source about to be
  // waited on.
  wake_.request_stop();
  return entries_.back().id;
}

void Cron::Start() {
  std::lock_guard lock(mu_);
  // Stop() leaves started_ set, so a stopped Cron is not started again by another call.
  if (started_) return;
  started_ = true;
  auto now = clock_->Now();
  for (auto& e : entries_) e.next = e.schedule->Next(now);
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Cron::Stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it, because Loop needs the mutex to finish. A
    // second call finds nothing to join. Jobs already started are not waited for.
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    loop.join();
  }
}

void Cron::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    TimePoint earliest = TimePoint::max();
    for (const auto& e : entries_) earliest = std::min(earliest, e.next);
    // A stop source cannot be reset, so each round needs a new one. The local copy shares its
    // state and can be used after the unlock, while AddFunc reaches it through wake_.
    wake_ = std::stop_source();
    std::stop_source wake = wake_;
    lock.unlock();
    {
      // Passes a stop of the thread on to the wait. If the stop came earlier, the callback runs
      // right here, so it is not missed.
      std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
      clock_->WaitUntil(earliest, wake.get_token());
    }
    lock.lock();
    if (stop.stop_requested()) break;
    auto now = clock_->Now();
    for (auto& e : entries_) {
      if (e.next > now) continue;
      // The thread is detached and owns copies of the spec and the job pointer, so it depends on
      // neither the entry nor this object. A job that runs longer than its interval overlaps with
      // its next run.
      std::thread([spec = e.spec, job = e.job] { RunJob(spec, job); }).detach();
      // Counted from now, so missed runs are dropped: an "@every 5s" job found 12 s late fires
      // once and is next due 5 s from now.
      e.next = e.schedule->Next(now);
    }
  }
}

// An exception that left the thread's function would end the whole process, so each one is logged
// here with the spec of its job.
void Cron::RunJob(const std::string& spec, const std::shared_ptr<const std::function<void()>>& job) {
  try {
    (*job)();
  } catch (const std::exception& e) {
    kLog.Err().Str("spec", spec).Err(e.what()).Msg("job failed");
  } catch (...) {
    kLog.Err().Str("spec", spec).Err("unknown exception").Msg("job failed");
  }
}

}  // namespace ostrel::common

// One event logged by the standalone store into a log of 100,000 events,
// beside the same into a log of 1,000 in the same run: an event should cost
// about itself, whatever the log's length. The data folder lies in memory
// where the machine offers it, so that the disk's flushes (the same for
// both) do not hide what the log's length adds.
//
// Also printed, without a row: the first event after start-up into the log
// of 100,000, which reads the whole log once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "capture.h"
#include "common/logging.h"
#include "domain/json.h"
#include "rows.h"
#include "standalone/vorn_file_service.h"

namespace {

using namespace ostrel;

constexpr char kSecret[] = "4830215967043812";

// A key's lock event of the usual size, about 135 bytes as JSON.
domain::Event LockEvent(std::int64_t n) {
  domain::Event e;
  e.ID = n;
  e.KeySerial = 0x00C0FFEE;
  e.Type = 17;
  e.RF = 0xA000000000 + n % 500;
  e.Serial = 100001 + static_cast<std::int32_t>(n % 500);
  e.Time = 1765966500 + n;
  e.FeatureVersion = 3;
  e.BatteryLow = 3.3f;
  e.BatteryHigh = 3.9f;
  return e;
}

const std::filesystem::path& BenchRoot() {
  static const std::filesystem::path root = [] {
    const std::string base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/event_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return root;
}

// A data folder whose event log holds `events` events.
std::string DataDir(std::int64_t events) {
  const auto dir = BenchRoot() / std::to_string(events);
  std::filesystem::create_directories(dir);
  std::vector<domain::Event> list;
  for (std::int64_t n = 0; n < events; ++n) list.push_back(LockEvent(n));
  std::ofstream(dir / "events.json", std::ios::binary | std::ios::trunc) << utils::json::Marshal(list);
  return dir.string();
}

std::unique_ptr<service::VornFileService> Store(const std::string& dir) {
  logging::Configure(logging::Level::kInfo, logging::Format::kJson, "bench");
  logging::SetSink([](std::string_view) {});
  auto store = service::NewVornFileService(dir, "", false, 0, kSecret);
  return store ? std::move(*store) : nullptr;
}

// Steady state: the log was read by the first event; each one after it.
void Append(benchmark::State& state, std::int64_t logged) {
  const auto dir = DataDir(logged);
  auto store = Store(dir);
  if (!store || !store->LogEvent(LockEvent(-1))) {
    state.SkipWithError("first event not logged");
    return;
  }
  std::int64_t n = logged;
  for (auto _ : state) {
    if (!store->LogEvent(LockEvent(n++))) state.SkipWithError("event not logged");
  }
}
void BM_AppendTo1000(benchmark::State& state) { Append(state, 1000); }
void BM_AppendTo100000(benchmark::State& state) { Append(state, 100000); }
BENCHMARK(BM_AppendTo1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendTo100000)->Unit(benchmark::kMicrosecond);

// The first event after start-up: a new store reads the whole log once.
void BM_FirstEventTo100000(benchmark::State& state) {
  const auto dir = DataDir(100000);
  std::int64_t n = 100000;
  for (auto _ : state) {
    auto store = Store(dir);
    if (!store || !store->LogEvent(LockEvent(n++))) state.SkipWithError("event not logged");
  }
}
BENCHMARK(BM_FirstEventTo100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto figures = ostrel::bench::RunAll(argc, argv);
  std::error_code ignored;
  std::filesystem::remove_all(BenchRoot(), ignored);
  auto seconds = [&](const char* name) { return ostrel::bench::SecondsPerIteration(figures, name); };
  auto us = [](double s) { return fmt::format("{:.1f} us", s * 1e6); };
  const double large = seconds("BM_AppendTo100000"), small = seconds("BM_AppendTo1000");
  if (large > 0 && small > 0) {
    ostrel::bench::Row("event.append", us(large) + " (log of 100,000)", "log of 1,000 " + us(small), large / small);
  } else if (figures.contains("BM_AppendTo100000") || figures.contains("BM_AppendTo1000")) {
    ostrel::bench::Failed("event.append", "not measured");
  }
  return 0;
}

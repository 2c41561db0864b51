// Runs the registered Google Benchmarks with the usual console output and
// keeps each run's figures, so that a program can turn them into rows of the
// results table (bench/rows.h) once every benchmark of the same run is done.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace ostrel::bench {

struct Figures {
  double secondsPerIteration = 0;  // real time
  double bytesPerSecond = 0;       // 0 where the benchmark counts no bytes
  std::map<std::string, double> counters;
  bool failed = false;
};

class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      Figures f;
      f.failed = run.error_occurred;
      if (run.iterations > 0) f.secondsPerIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [name, counter] : run.counters) {
        if (name == "bytes_per_second") {
          f.bytesPerSecond = counter.value;
        } else {
          f.counters[name] = counter.value;
        }
      }
      figures[run.run_name.function_name] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figures> figures;  // by benchmark function name
};

// Runs every benchmark that the command line selects; the figures by name.
inline std::map<std::string, Figures> RunAll(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return std::move(reporter.figures);
}

// Seconds per iteration of the benchmark `name`; 0 when it did not run or failed.
inline double SecondsPerIteration(const std::map<std::string, Figures>& figures, const std::string& name) {
  auto it = figures.find(name);
  return it == figures.end() || it->second.failed ? 0.0 : it->second.secondsPerIteration;
}

}  // namespace ostrel::bench

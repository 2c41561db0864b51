// Latency histogram in fixed millisecond bins, published as a JSON object.
//
// Thread safety: Record and ToJSON may be called from any thread; each
// histogram has its own mutex, so ToJSON always sees a consistent snapshot.
// Counters are 64-bit integers, so a bin keeps counting for the life of the
// process (a float counter would stop at 16,777,216).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::metric {

class HistogramMetric {
 public:
  static constexpr std::size_t kBins = 10;

  HistogramMetric();
  // Counts one value into the bin (lower, upper] that holds it ([0, 100] for
  // the first); a negative value raises only the total.
  void Record(float value);
  // {"lte_100": n, ..., "lte_4000": n, "mt_4000": n}.
  nlohmann::json ToJSON() const;

  const std::string& Unit() const { return unit_; }
  std::int64_t Total() const;

 private:
  std::array<float, kBins> limits_;
  std::array<std::uint64_t, kBins> bins_{};
  std::string unit_ = "ms";
  std::int64_t total_ = 0;
  mutable std::mutex mu_;
};

// Every histogram of the system: limits 100, 250, 500, 750, 1000, 1500,
// 2000, 3000, 4000 ms and the largest float (more than 4000), unit "ms".
HistogramMetric NewHistogramMetrics();

}  // namespace ostrel::metric

/*
 * Sorts recorded values into bins by upper limit and publishes the counts under names built from
 * those limits. Recording and both ways of reading take the same mutex, so bins and total change
 * together.
 */
#include "metric/histogram.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::metric {
namespace {

std::string BinName(std::string_view prefix, float limit) {
  std::string name = fmt::format("{}{:2.0f}", prefix, limit);
  for (auto& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

}  // namespace

HistogramMetric::HistogramMetric()
    : limits_{100, 250, 500, 750, 1000, 1500, 2000, 3000, 4000, std::numeric_limits<float>::max()} {}

HistogramMetric NewHistogramMetrics() { return HistogramMetric(); }

void HistogramMetric::Record(float value) {
  std::lock_guard lock(mu_);
  if (value >= 0 && value <= limits_[0]) {
    bins_[0] += 1;
  } else {
    for (std::size_t i = 1; i < kBins; ++i) {
      // Upper limits are inclusive: 250 lands in bin 1, 250.5 in bin 2. NaN and infinity match no
      // bin, so the total can exceed the sum of the bins.
      if (limits_[i - 1] < value && value <= limits_[i]) {
        bins_[i] += 1;
        break;
      }
    }
  }
  ++total_;
}

nlohmann::json HistogramMetric::ToJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t i = 0; i < kBins; ++i) {
    // The last bin has no upper limit worth printing, so it is named after the limit below it:
    // mt_4000.
    std::string name = limits_[i] == std::numeric_limits<float>::max() && i > 0
                           ? BinName("mt_", limits_[i - 1])
                           : BinName("lte_", limits_[i]);
    out[name] = bins_[i];
  }
  return out;
}

std::int64_t HistogramMetric::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace ostrel::metric

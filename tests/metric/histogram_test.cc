/*
 * Checks a millisecond histogram through its JSON form and its total: the empty state, the bin
 * edges, and that parallel recording loses no counts.
 */
#include "metric/histogram.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::metric {
namespace {

TEST(HistogramMetric, FreshHistogramHasTenZeroBins) {
  auto h = NewHistogramMetrics();
  // nlohmann::json sorts object keys as text, so lte_1000 comes before lte_250.
  EXPECT_EQ(h.ToJSON().dump(),
            R"({"lte_100":0,"lte_1000":0,"lte_1500":0,"lte_2000":0,"lte_250":0,"lte_3000":0,"lte_4000":0,)"
            R"("lte_500":0,"lte_750":0,"mt_4000":0})");
  EXPECT_EQ(h.Unit(), "ms");
}

TEST(HistogramMetric, ValuesFallIntoClosedAboveBins) {
  struct Case {
    float value;
    const char* bin;  // nullptr: no bin
  };
  for (Case c : {Case{0, "lte_100"}, Case{100, "lte_100"}, Case{100.5f, "lte_250"}, Case{250, "lte_250"},
                 Case{4000, "lte_4000"}, Case{4001, "mt_4000"}, Case{3.4028235e38f, "mt_4000"}, Case{-1, nullptr}}) {
    SCOPED_TRACE(c.value);
    auto h = NewHistogramMetrics();
    h.Record(c.value);
    // The total also counts a value that has no bin: -1 gives a total of 1 while the bins sum to
    // 0.
    EXPECT_EQ(h.Total(), 1);
    int counted = 0;
    const nlohmann::json bins = h.ToJSON();
    for (auto it = bins.begin(); it != bins.end(); ++it) {
      counted += it->get<int>();
      if (c.bin != nullptr && it.key() == c.bin) {
        EXPECT_EQ(*it, 1);
      }
    }
    EXPECT_EQ(counted, c.bin != nullptr ? 1 : 0);
  }
}

TEST(HistogramMetric, ConcurrentRecordsAreAllCounted) {
  auto h = NewHistogramMetrics();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each thread runs through 0 to 4999 twice, so the threads compete for the same bins; no
      // value is negative, so bins and total must both reach 8 * 10000.
      for (int i = 0; i < 10000; ++i) h.Record(static_cast<float>(i % 5000));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(h.Total(), 80000);
  std::uint64_t sum = 0;
  const nlohmann::json bins = h.ToJSON();
  for (auto it = bins.begin(); it != bins.end(); ++it) sum += it->get<std::uint64_t>();
  EXPECT_EQ(sum, 80000u);
}

}  // namespace
}  // namespace ostrel::metric

// The results table of scripts/bench: each benchmark program adds one row per
// figure, beside the reference it measured in the same run, so a reader
// compares ratios rather than absolute times that depend on the machine.
//
// Rows go to the file named by OSTREL_BENCH_ROWS (scripts/bench sets it), or
// to standard error when it is unset. A figure that could not be measured is
// reported with Failed(): scripts/bench then exits non-zero.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::bench {

namespace detail {
inline void Append(const std::string& line) {
  const char* path = std::getenv("OSTREL_BENCH_ROWS");
  if (path == nullptr || *path == '\0') {
    std::fputs(line.c_str(), stderr);
    return;
  }
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}
}  // namespace detail

// name: dotted row name ("handshake.cert"); value and reference with their
// units ("412 us", "openssl rsa2048 sign 289 us"); ratio as the row defines it.
inline void Row(std::string_view name, std::string_view value, std::string_view reference, double ratio) {
  detail::Append(fmt::format("{}\t{}\t{}\t{:.2f}\n", name, value, reference, ratio));
}

inline void Failed(std::string_view name, std::string_view why) {
  detail::Append(fmt::format("FAILED\t{}\t{}\t-\n", name, why));
}

}  // namespace ostrel::bench

/*
 * Renders labelled bytes as a hex listing and prints it only while a process-wide atomic flag is
 * on.
 */
#include "wexo/dump.h"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace ostrel::wexo {
namespace {
std::atomic<bool> dumpPrintEnabled{false};
}  // namespace

void SetDumpEnabled(bool enabled) { dumpPrintEnabled.store(enabled, std::memory_order_relaxed); }

bool DumpEnabled() { return dumpPrintEnabled.load(std::memory_order_relaxed); }

std::string FormatDump(std::string_view label, std::span<const std::uint8_t> data) {
  std::string out(label);
  // Four characters a byte cover the hex and the line's offset: 16 bytes take 10 + 48 + 1 = 59 of
  // 64. The 32 leaves room for a short last line and the total.
  out.reserve(label.size() + data.size() * 4 + 32);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) fmt::format_to(std::back_inserter(out), "\n{:08X} ", i);
    if (i % 16 == 8) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:02X} ", data[i]);
  }
  fmt::format_to(std::back_inserter(out), "\nTotal bytes {}\n", data.size());
  return out;
}

void DebugPrint(std::string_view label, std::span<const std::uint8_t> data) {
  if (!DumpEnabled()) return;
  std::string text = FormatDump(label, data);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ostrel::wexo

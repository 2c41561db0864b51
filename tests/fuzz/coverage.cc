// Coverage feedback for libFuzzer from a g++ build. g++ offers only
// -fsanitize-coverage=trace-pc, which this libFuzzer no longer reads, so each
// instrumented block's return address is hashed into 8-bit counters that
// libFuzzer does read. Built without instrumentation itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* end);

namespace {
alignas(64) std::uint8_t counters[1 << 16];
}

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & 0xFFFF];
}

__attribute__((constructor)) static void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

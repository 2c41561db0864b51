// Shared by the fuzz targets: a failed invariant aborts, so libFuzzer keeps
// the input; log lines are dropped, as every target logs per input.
#pragma once

#include <cstdlib>
#include <string_view>

#include "common/logging.h"

namespace ostrel::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline void Quiet() {
  logging::SetSink([](std::string_view) {});
}

}  // namespace ostrel::fuzz

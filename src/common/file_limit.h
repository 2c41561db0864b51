// The process's limit on open descriptors. Every key session and every HTTP
// client holds one, and service managers commonly start daemons with a soft
// limit of 1024, far below the hard limit they allow.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"

namespace ostrel::common {

struct OpenFileLimit {
  std::uint64_t limit = 0;       // the soft limit in force afterwards; 0 when unknown
  std::optional<Error> failure;  // why it could not be raised, when it could not
};

// Raises the soft RLIMIT_NOFILE to the hard limit, as common daemons do at
// start-up. A failure leaves the limit as it was. Call it before threads
// that open descriptors exist.
OpenFileLimit RaiseOpenFileLimit();

}  // namespace ostrel::common

/*
 * Lifts the soft limit on open descriptors to the hard limit and reports the value in force, with
 * an error if a system call failed.
 */
#include "common/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ostrel::common {

OpenFileLimit RaiseOpenFileLimit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) {
    return {0, Error::New(fmt::format("getrlimit: {}", std::strerror(errno)))};
  }
  OpenFileLimit result{static_cast<std::uint64_t>(now.rlim_cur), std::nullopt};
  if (now.rlim_cur == now.rlim_max) return result;
  // Keeping the hard limit unchanged means no privilege is needed.
  const rlimit raised{now.rlim_max, now.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    result.failure = Error::New(fmt::format("setrlimit: {}", std::strerror(errno)));
    return result;
  }
  result.limit = static_cast<std::uint64_t>(raised.rlim_cur);
  return result;
}

}  // namespace ostrel::common

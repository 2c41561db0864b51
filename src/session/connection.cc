#include "session/connection.h"

namespace ostrel::session {

const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrEOF = Error::New("EOF");
const Error ErrClosed = Error::New("use of closed network connection");

Deadline DeadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
  auto now = Clock::now();
  // A huge timeout ("2562047h") must not wrap around into the past.
  auto room = Clock::time_point::max() - now;
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace ostrel::session

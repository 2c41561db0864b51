// OpenSSL's per-thread error queue as text for our error values.
#pragma once

#include <optional>
#include <string>

namespace ostrel::common {

enum class OpenSSLText {
  kReason,  // the reason alone ("bad decrypt")
  kFull,    // OpenSSL's whole line ("error:1C800064:Provider routines::bad decrypt")
};

// The oldest queued error (the root cause) as text, or none when OpenSSL
// queued nothing. The queue is emptied either way, so a failure never leaks
// into a later call on the same thread.
std::optional<std::string> TakeOpenSSLError(OpenSSLText form = OpenSSLText::kFull);

}  // namespace ostrel::common

/*
 * Takes the calling thread's oldest OpenSSL error code, then clears the queue, and words the code
 * as asked.
 */
#include "common/openssl_error.h"

#include <openssl/err.h>

namespace ostrel::common {

std::optional<std::string> TakeOpenSSLError(OpenSSLText form) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::nullopt;
  if (form == OpenSSLText::kReason) {
    if (const char* reason = ERR_reason_error_string(code)) return std::string(reason);
    // A code without a known reason text also yields none, although an error was queued.
    return std::nullopt;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(text);
}

}  // namespace ostrel::common

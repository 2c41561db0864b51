// libFuzzer target for the session-cache token a key hands back instead of
// its certificate: the whole check (JWT parts, Base64url, header and claims
// JSON, HMAC, times, identity claims) under the daemon's secret.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "session/token.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)ostrel::session::validateToken("fuzz-session-cache-secret", token);
  return 0;
}

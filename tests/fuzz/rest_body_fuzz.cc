// libFuzzer target for the phone API's request bodies through the real
// binding: a JSON request body (up to the 1 MiB body cap) bound as a login
// and as a password change, as the routes bind them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/binding.h"
#include "controller/server.h"
#include "httpserver/server.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::controller;
  ostrel::httpserver::Request req;
  req.method = "POST";
  req.target = "/login";
  req.headers.Add("Content-Type", "application/json");
  req.body.assign(reinterpret_cast<const char*>(data), size);
  ostrel::httpserver::Response res;
  Context c(req, res);
  (void)BindUserLogin(c);
  (void)BindPasswordChange(c);
  return 0;
}

// libFuzzer target for the phone API's request bodies through the real
// binding: a JSON request body (up to the 1 MiB body cap) bound as a login
// and as a password change, as the routes bind them.
#include <cstddef>
#include <cstdint>
#include <string>

#include <httplib.h>

#include "controller/binding.h"
#include "controller/server.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::controller;
  httplib::Request req;
  req.method = "POST";
  req.path = "/login";
  req.set_header("Content-Type", "application/json");
  req.body.assign(reinterpret_cast<const char*>(data), size);
  httplib::Response res;
  Context c(req, res);
  (void)BindUserLogin(c);
  (void)BindPasswordChange(c);
  return 0;
}

// A stand-in for ostrel-vornd's key side, for the handshake bench while the
// daemon's accept loop does not run sessions yet: the same listener, session
// and key service, wired as the daemon's accept loop wires them.
//
// Usage: handshake_standin <port> <server.key> <server.crt> <ca.crt>
#include <cstdio>
#include <thread>

#include "cert/key_service.h"
#include "common/logging.h"
#include "session/listener.h"
#include "session/runner.h"
#include "session/session.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  using namespace std::chrono_literals;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s port server.key server.crt ca.crt\n", argv[0]);
    return 2;
  }
  logging::Configure(logging::Level::kWarn, logging::Format::kJson, "ostrel-vornd");
  std::shared_ptr<cert::KeyService> keys = cert::NewFileBasedKeyService(argv[2], argv[3], argv[4]);
  if (auto s = keys->Init(); !s) logging::Fatal(s.error().Message());
  auto options = session::NewSessionOptions(keys, nullptr, nullptr, 4096, 4096,
                                            session::NewSessionLogic(true, true, false),
                                            common::JWTSettings{"cache-lemon-@-pine-river", 12h}, true, 4min,
                                            session::EventOptions{true, 3500ms});
  auto listener = session::Listener::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!listener) logging::Fatal(listener.error().Message());
  std::printf("Listen on: %s\n", (*listener)->Address().c_str());
  std::fflush(stdout);
  logging::Fatal(session::AcceptLoop(std::move(*listener), options).Message());
}

// A scripted OpenVPN management console on 127.0.0.1 for the discovery tests:
// it accepts one connection and plays its script, recording every byte the
// client sends.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::zorbin::testing {

struct ConsoleStep {
  enum Kind { kSend, kExpect, kClose, kStall } kind;
  std::string text;  // kSend: bytes to send; kExpect: wait until the client has sent this text
};

class FakeConsole {
 public:
  explicit FakeConsole(std::vector<ConsoleStep> script);
  ~FakeConsole();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the client sent; waits (up to 5 s) for the client to finish.
  std::string Received();

  // The console of an OpenVPN server with a password, its greeting, the given
  // status report and the closing dialogue.
  static std::vector<ConsoleStep> PasswordDialogue(const std::string& password, const std::string& status);

 private:
  void Serve();
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<ConsoleStep> script_;
  std::mutex mu_;
  std::string received_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrel::zorbin::testing

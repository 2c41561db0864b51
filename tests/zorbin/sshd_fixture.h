// A real OpenSSH server for the dock tests: /usr/sbin/sshd started as a child
// of the test on a loopback address, with a throw-away host key, its own
// config, root's authorized key in the test's temp dir, and debug logging so
// tests can see what the server accepted.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace ostrel::zorbin::testing {

// A client key pair made with ssh-keygen (ed25519, no passphrase).
struct KeyPair {
  std::filesystem::path private_key;
  std::string public_line;  // "ssh-ed25519 AAAA... comment"
};
KeyPair MakeKey(const std::filesystem::path& dir, const std::string& name);

struct SshdOptions {
  std::string address = "127.0.0.1";
  int port = 0;               // 0: a free port
  std::string extra_config;   // appended to sshd_config
};

class TestSshd {
 public:
  // `client_key` is authorized for root (and for the password test user).
  TestSshd(const std::filesystem::path& dir, const KeyPair& client_key, const SshdOptions& options = {});

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // The known_hosts line for this server's host key.
  std::string KnownHostsLine() const;
  // Sends `sig` to every process below the listening server (the
  // per-connection server processes and the commands they run).
  void SignalSessions(int sig) const;
  // What the server logged so far.
  std::string Log() const { return process_->Stderr(); }

 private:
  std::string address_;
  int port_ = 0;
  std::string host_public_;
  std::unique_ptr<ostrel::testing::Process> process_;
};

// A dock that hangs: connections complete and then hear nothing.
using ostrel::testing::SilentListener;

// A local dock user for the SSH tests, created once (idempotently, under a
// lock) with useradd and chpasswd: sshd checks passwords against the system's
// user database and root's own password is not the tests' to change, and the
// user's plain /bin/sh keeps the machine's root shell start-up files out of
// every remote command.
inline constexpr const char* kDockUser = "zorbin-dock-test";
inline constexpr const char* kDockUserPassword = "fentlow";
void EnsureDockUser();
// Gives `path` to the dock user (so remote commands may write there).
void ChownToDockUser(const std::filesystem::path& path);

}  // namespace ostrel::zorbin::testing

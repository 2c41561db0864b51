/*
 * Builds a throw-away sshd for tests: generates a host key, writes the authorized key and config
 * into the given folder, starts the server as a child process and waits until it listens. Shell
 * steps go through Run, which throws on a non-zero status, so a failed set-up surfaces as an
 * exception. The port and host key fixed in the constructor later form the known-hosts line, and
 * the child process supplies both the log and the root of the process tree to signal. The dock
 * user must exist before a path can be given to it.
 */
#include "zorbin/sshd_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <vector>
#include <stdexcept>

#include <fmt/format.h>

namespace ostrel::zorbin::testing {

using ostrel::testing::Shell;

namespace {

void Run(const std::string& command) {
  auto r = Shell(command);
  if (r.status != 0) throw std::runtime_error(fmt::format("'{}' failed: {}{}", command, r.out, r.err));
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// ssh-keygen asks before it overwrites a file, so `name` should be new in `dir`. The public half
// lands beside the private key with `.pub` added.
KeyPair MakeKey(const std::filesystem::path& dir, const std::string& name) {
  auto path = dir / name;
  Run(fmt::format("ssh-keygen -q -t ed25519 -N '' -C zorbin-test -f '{}'", path.string()));
  return {path, Trim(ostrel::testing::ReadFile(path.string() + ".pub"))};
}

TestSshd::TestSshd(const std::filesystem::path& dir, const KeyPair& client_key, const SshdOptions& options)
    : address_(options.address), port_(options.port != 0 ? options.port : ostrel::testing::FreePort()) {
  // sshd refuses to start without its privilege separation directory.
  ::mkdir("/run/sshd", 0755);
  std::filesystem::create_directories(dir);
  auto host_key = dir / "ssh_host_ed25519_key";
  // Without `-C` ssh-keygen appends its own user@host comment; KnownHostsLine counts on that last
  // field being there.
  Run(fmt::format("ssh-keygen -q -t ed25519 -N '' -f '{}'", host_key.string()));
  host_public_ = Trim(ostrel::testing::ReadFile(host_key.string() + ".pub"));
  auto authorized = dir / "authorized_keys";
  std::ofstream(authorized) << client_key.public_line << "\n";
  auto config = dir / "sshd_config";
  // sshd keeps the first value it reads for most keywords, so extra_config at the end can add
  // settings but not override those above. `StrictModes no` stops sshd from refusing the key file
  // over the ownership or mode of the temporary folder.
  std::ofstream(config) << fmt::format(
      "Port {}\nListenAddress {}\nHostKey {}\nPidFile none\nAuthorizedKeysFile {}\n"
      "PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n"
      "StrictModes no\nUseDNS no\nPrintMotd no\nLogLevel DEBUG3\n{}\n",
      port_, address_, host_key.string(), authorized.string(), options.extra_config);
  // `-D` keeps sshd in the foreground, so the child's pid is the listener's; `-e` sends the log to
  // stderr, which the wait below and Log() read.
  process_ = std::make_unique<ostrel::testing::Process>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
  if (!process_->WaitForOutput("Server listening on", std::chrono::seconds(10), /*in_stderr=*/true)) {
    throw std::runtime_error("sshd did not start: " + process_->Stderr());
  }
}

void TestSshd::SignalSessions(int sig) const {
  // Parent links from /proc, then every descendant of the server.
  std::vector<std::pair<pid_t, pid_t>> links;  // pid, parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ostrel::testing::ReadFile(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces or `)`, so parsing
    // starts after the last one: `812 (sshd) S 790` gives state S and parent 790.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) links.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> below{process_->pid()};
  // The list grows while it is walked, so it is indexed, not iterated. With server 100 and links
  // 110 to 100 and 120 to 110 it becomes 100, 110, 120.
  for (size_t i = 0; i < below.size(); ++i) {
    for (const auto& [pid, parent] : links) {
      if (parent == below[i]) below.push_back(pid);
    }
  }
  // Starts at 1 to spare the listener itself.
  for (size_t i = 1; i < below.size(); ++i) ::kill(below[i], sig);
}

// OpenSSH looks up a bare host name for port 22 and `[host]:port` for other ports.
std::string TestSshd::KnownHostsLine() const {
  std::string host = port_ == 22 ? address_ : fmt::format("[{}]:{}", address_, port_);
  // The host key file's comment is not part of a known_hosts entry.
  std::string key = host_public_.substr(0, host_public_.rfind(' '));
  return host + " " + key;
}

void EnsureDockUser() {
  // Descriptor 9 holds the lock until this shell exits; a test process waiting in `flock 9` then
  // finds the user and skips the creation.
  Run(fmt::format(
      // Checked under the lock too: a user that exists is one whose password is set.
      "exec 9>/run/lock/zorbin-test-user.lock && flock 9 && "
      "(id -u {0} >/dev/null 2>&1 || (useradd --no-create-home --home-dir / --shell /bin/sh {0} && "
      "echo '{0}:{1}' | chpasswd))",
      kDockUser, kDockUserPassword));
}

void ChownToDockUser(const std::filesystem::path& path) {
  Run(fmt::format("chown {} '{}'", kDockUser, path.string()));
}

}  // namespace ostrel::zorbin::testing

/*
 * Starts the daemon under test in its own temporary folder and waits until it can serve. The
 * constructor copies the shared server PKI, writes the settings to a .env file, starts the process
 * and hands over to the readiness check, which combines the process output, TCP connections and
 * the process state. Ports are picked before the daemon binds them, so a start that fails on a
 * busy address is repeated with new ones.
 */
#include "support/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ostrel::testing {

const std::filesystem::path& SharedServerPkiDir() {
  static TempDir* dir = nullptr;
  static std::once_flag once;
  // Parallel callers wait here until the files exist. If issuing throws, the flag stays unset and
  // the next caller tries again in a new directory.
  std::call_once(once, [] {
    dir = new TempDir();  // kept for the life of the test binary
    TestPki pki(dir->path());
    pki.Issue("server", "ostrel-vornd", TestPki::Options{.ext_key_usage = "serverAuth"});
    pki.Issue("tls", "127.0.0.1", TestPki::Options{.ext_key_usage = "serverAuth"});
  });
  return dir->path();
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try uses a new socket, since one whose connect failed cannot be portably reused. The
    // server sees a successful try as a connection closed without data.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Daemon::Daemon(Options options) {
  const auto& shared = SharedServerPkiDir();
  auto certs = dir_.path() / "certs";
  std::filesystem::create_directories(certs);
  // Copies let a test change or delete its files without touching those of other fixtures.
  for (const char* f : {"ca.crt", "ca.key", "server.key", "server.crt", "tls.key", "tls.crt"}) {
    std::filesystem::copy_file(shared / f, certs / f);
  }
  pki_ = std::make_unique<TestPki>(TestPki::Reuse(certs));
  server_ = {certs / "server.key", certs / "server.crt"};
  std::filesystem::create_directories(dir_.path() / "data");
  // Standalone mode needs a schedule file; this one holds no schedules.
  dir_.Write("data/site-transaction.json", R"({"rc":200,"rm":"OK","src":"","result":{"list":[]}})");

  // A free port may be taken by a parallel test before the daemon binds it:
  // a start that ends on a busy address is tried again with other ports.
  for (int attempt = 1;; ++attempt) {
    key_port_ = FreePort();
    rest_port_ = FreePort();
    store_port_ = FreePort();
    std::map<std::string, std::string> env = {
        {"APP_HOST", "127.0.0.1"},
        {"APP_PORT", std::to_string(key_port_)},
        {"APP_HOST_ADDRESS", fmt::format("127.0.0.1:{}", rest_port_)},
        {"APP_STANDALONE_HOST_ADDRESS", fmt::format("127.0.0.1:{}", store_port_)},
        {"APP_MODE", "standalone"},
        {"APP_STANDALONE_DATA", (dir_.path() / "data").string()},
        {"APP_PRIVATE_KEY_FILE", (certs / "server.key").string()},
        {"APP_PUBLIC_CERT_FILE", (certs / "server.crt").string()},
        {"APP_CA_FILE", (certs / "ca.crt").string()},
        {"APP_TLS_PRIVATE_KEY_FILE", (certs / "tls.key").string()},
        {"APP_TLS_PUBLIC_CERT_FILE", (certs / "tls.crt").string()},
        {"APP_ENCRYPT_PLAIN_LOCKS", "false"},
        {"APP_DUMP_BUFFERS", "false"},
        {"PKI_ENABLED", "false"},
        {"VORNSERVICE_URL", "http://127.0.0.1:9"},
        {"VORN_LOGIN_URL", "http://127.0.0.1:9"},
    };
    // The test's settings come last and replace defaults of the same name. Values are written
    // between quotes without escaping.
    for (const auto& [k, v] : options.env_file) env[k] = v;
    std::string text;
    for (const auto& [k, v] : env) text += k + "=\"" + v + "\"\n";
    dir_.Write(".env", text);

    // The order matters: a launcher such as prlimit with its options, then the binary with -env,
    // then the extra flags.
    std::vector<std::string> argv = options.launcher;
    argv.insert(argv.end(), {(BinaryDir() / "bin" / "ostrel-vornd").string(), "-env", (dir_.path() / ".env").string()});
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    process_ = std::make_unique<Process>(argv, options.environment, /*clear_env=*/true, dir_.path(),
                                         options.open_files);
    // Without waiting there is one attempt, and the process may still be starting or may have
    // ended already.
    if (!options.wait_ready) return;
    // If the test sets its own REST address, nothing needs to listen on rest_port_, and waiting
    // for it would fail the start.
    const bool own_rest_port = !options.env_file.contains("APP_HOST_ADDRESS");
    if (Ready(own_rest_port)) return;
    const bool busy = process_->Stderr().find("address already in use") != std::string::npos;
    // Other failures are not repeated, and the third busy address is final. The output goes into
    // the exception because the folder is removed with the fixture.
    if (!busy || attempt == 3) {
      throw std::runtime_error("daemon did not start:\n" + process_->Stdout() + "\n" + process_->Stderr());
    }
    process_.reset();
  }
}

bool Daemon::Ready(bool own_rest_port) {
  // Started: "Listen on:" printed, the key port (and our REST port) taking
  // connections, and the process still running after that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (process_->Stdout().find("Listen on:") == std::string::npos) {
    // A zero wait just polls; a value means that the process has ended.
    if (process_->Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WaitForPort(key_port_, std::chrono::seconds(10))) return false;
  if (own_rest_port && !WaitForPort(rest_port_, std::chrono::seconds(10))) return false;
  // A connection proves that something listens, perhaps another process that took the port first.
  // The pause gives a daemon that failed to bind time to exit, so that the last check notices it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !process_->Wait(std::chrono::milliseconds(0)).has_value();
}

}  // namespace ostrel::testing

// Runs the real ostrel-vornd binary for end-to-end tests: a temporary folder
// with a throw-away server PKI (CA, server key and certificate, TLS pair), a
// .env file of the test's settings, free loopback ports, and the process.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/pki.h"
#include "support/process.h"

namespace ostrel::testing {

class Daemon {
 public:
  struct Options {
    // Settings written to the .env file, over the defaults below.
    std::map<std::string, std::string> env_file;
    // Environment variables of the process.
    std::map<std::string, std::string> environment;
    std::vector<std::string> args;  // extra command-line flags
    // A command that starts the daemon in its place (e.g. prlimit with its
    // options); the daemon's command line follows it.
    std::vector<std::string> launcher;
    bool wait_ready = true;         // wait for "Listen on:" and the key port
    // A positive value: the daemon's limit on open descriptors, soft and
    // hard alike, so that the bounds that follow from it are small.
    unsigned long open_files = 0;
  };

  // Defaults: plain listener on 127.0.0.1 with a free port, REST API on a
  // free port, standalone store address on a free port, PKI off, standalone
  // mode on an empty data folder, the server PKI of this fixture.
  explicit Daemon(Options options);
  Daemon() : Daemon(Options{}) {}

  Process& process() { return *process_; }
  const TempDir& dir() const { return dir_; }
  TestPki& pki() { return *pki_; }
  int key_port() const { return key_port_; }
  int rest_port() const { return rest_port_; }
  int store_port() const { return store_port_; }
  // Paths of the CA certificate and the server pair that the daemon loaded.
  const CertPaths& server() const { return server_; }

 private:
  bool Ready(bool own_rest_port);

  TempDir dir_;
  std::unique_ptr<TestPki> pki_;
  CertPaths server_;
  int key_port_;
  int rest_port_;
  int store_port_;
  std::unique_ptr<Process> process_;
};

// The server PKI is made once per test binary and copied into each fixture:
// RSA key generation is the slow part.
const std::filesystem::path& SharedServerPkiDir();

// Waits until 127.0.0.1:port accepts a TCP connection.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

}  // namespace ostrel::testing

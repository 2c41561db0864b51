// Test helpers for real processes and sockets: run a program as a child with
// its own environment, read what it prints, stop it; make a temporary folder;
// find a free loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// The folder of built programs and the source tree, as CMake configured them.
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();

// A temporary folder, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` to a file in the folder and returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog and then hear nothing, like a peer that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The number of a "Name:" line ("Threads:", "VmRSS:" in KiB) of a process's
// /proc status, this process's for pid 0; 0 when it cannot be read.
long StatusField(pid_t pid, std::string_view field);
// Built with AddressSanitizer or ThreadSanitizer. Freed memory then sits in
// the sanitizer's quarantine and shadow, so resident figures are the code's
// own only in the plain build; and every thread runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
// The resident memory of a process (this one by default) in KiB; 0 when it
// cannot be read.
long ResidentKiB(pid_t pid = 0);
// The peak resident memory of a process (this one by default) in KiB since
// it started or since its last ResetPeakResident(); 0 when it cannot be read.
long PeakResidentKiB(pid_t pid = 0);
// Starts the peak over from the present resident memory; false when the
// kernel does not allow it.
bool ResetPeakResident();

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` to its end with the given extra environment and standard input.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs a shell command line with /bin/sh -c.
CommandResult Shell(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child process that runs beside the test; its standard output and error
// are collected by background readers. Killed (SIGKILL) when destroyed.
class Process {
 public:
  // `clear_env` starts from an empty environment (PATH and HOME kept). A
  // positive `open_files` becomes the child's limit on open descriptors,
  // soft and hard, set before it runs the program.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          bool clear_env = false, const std::filesystem::path& cwd = {}, unsigned long open_files = 0);
  ~Process();
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until `text` appears in standard output (or error), or the time runs out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool in_stderr = false);
  // Waits for the end of the process; the exit status, or none on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  std::string Stdout();
  std::string Stderr();

 private:
  struct Impl;
  Impl* impl_;
  pid_t pid_ = -1;
};

// Sets (or, with none, unsets) an environment variable of this process for
// the object's life and puts back what was there. Only for tests that start
// no thread reading the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()); old != nullptr) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ostrel::testing

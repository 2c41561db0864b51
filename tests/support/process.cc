/*
 * Gives tests temporary folders, local ports, memory figures from /proc and child processes. Both
 * ways to run a child share Spawn, which puts it in a process group of its own with its output on
 * pipes. RunCommand blocks and collects everything before it returns, whereas Process lets the
 * child run on while two reader threads gather its output under a mutex.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace ostrel::testing {

std::filesystem::path BinaryDir() { return OSTREL_TESTSUPPORT_BINARY_DIR; }
std::filesystem::path SourceDir() { return OSTREL_TESTSUPPORT_SOURCE_DIR; }

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// `name` may contain folders, as in "conf/a.json". The temporary stream closes at the end of its
// statement, so the content is on file before the path is returned.
std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// The socket is closed again before returning, so the port is not reserved; bind it soon.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Nothing calls accept, yet the kernel completes handshakes up to the backlog. A client therefore
// connects and then gets no answer, which is what time-out tests need.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent listener: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

// A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `field` must include the colon. For "VmRSS:     5120 kB" stol skips the blanks, stops before the
// unit and gives 5120. A missing field or process gives 0.
long StatusField(pid_t pid, std::string_view field) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

long ResidentKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }

long PeakResidentKiB(pid_t pid) { return StatusField(pid, "VmHWM:"); }

bool ResetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  // Writing 5 makes the kernel reset the VmHWM peak to the current resident size. The flush is
  // needed because a refused write shows only then.
  out << "5";
  out.flush();
  return out.good();
}

namespace {

std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra, bool clear) {
  std::map<std::string, std::string> env;
  if (clear) {
    // The sanitizer options travel too: a sanitized child must report where
    // the test run collects reports.
    for (const char* k : {"PATH", "HOME", "TZ", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                          "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(k)) env[k] = v;
    }
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Applied last, so the caller's values win over inherited ones.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd,
            int err_fd, const std::filesystem::path& cwd, unsigned long open_files = 0) {
  // The pointer arrays are built before the fork: the parent may have other threads, and
  // allocating in the child could block on a heap lock that one of them held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // With its own group, the child and what it starts can be killed together through the negative
    // pid.
    setpgid(0, 0);
    if (in_fd >= 0) dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Must follow the dup2 calls, which still need the original descriptors.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (open_files > 0) {
      const rlimit files{open_files, open_files};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
    }
    execvpe(args[0], args.data(), envp.data());
    // 127 is also what a shell reports for a command it can't run. _exit skips the parent's exit
    // handlers and buffered output.
    _exit(127);
  }
  return pid;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& input, std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = Spawn(argv, BuildEnv(env, false), in[0], out[1], err[1], {});
  // While the parent held these ends open, the reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Input is written on its own thread, because a child that fills its output pipe before reading
  // all its input would otherwise deadlock with us.
  std::thread writer([fd = in[1], input] {
    // Lets a write to a child that has closed its input fail with an error instead of killing the
    // test process. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  CommandResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // On time-out the group goes first; the second kill covers a child that hasn't reached
      // setpgid yet. The output so far is kept.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can still be read.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Joined after the child is reaped, when a writer blocked on a full pipe has had its write fail.
  writer.join();
  r.status = DecodeStatus(st);
  return r;
}

CommandResult Shell(const std::string& command, std::chrono::milliseconds timeout) {
  return RunCommand({"/bin/sh", "-c", command}, {}, "", timeout);
}

// `mu` guards the two output strings that the readers fill. `exited` and `status` are not locked:
// only the thread that owns the Process may call Wait or destroy it.
struct Process::Impl {
  std::mutex mu;
  std::string out, err;
  std::thread readers[2];
  bool exited = false;
  int status = -1;
};

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 bool clear_env, const std::filesystem::path& cwd, unsigned long open_files)
    : impl_(new Impl) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = Spawn(argv, BuildEnv(env, clear_env), devnull, out[1], err[1], cwd, open_files);
  close(devnull);
  close(out[1]);
  close(err[1]);
  for (int i = 0; i < 2; ++i) {
    int fd = i == 0 ? out[0] : err[0];
    // Reading all the time keeps the child from blocking on a full pipe, even if the test never
    // looks at the output.
    impl_->readers[i] = std::thread([this, fd, i] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(impl_->mu);
        (i == 0 ? impl_->out : impl_->err).append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
}

Process::~Process() {
  // A child already reaped by Wait must not be signalled, since its pid may have been reused. The
  // readers use `impl_`, so they are joined before it is deleted.
  if (!impl_->exited) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  for (auto& t : impl_->readers) {
    if (t.joinable()) t.join();
  }
  delete impl_;
}

// Searches everything since the start, so text printed before the call matches at once. With a
// zero time-out it returns false without looking.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool in_stderr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(impl_->mu);
      if ((in_stderr ? impl_->err : impl_->out).find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// nullopt means still running. A zero time-out still checks once, and after the exit further calls
// return the stored status.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (impl_->exited) return impl_->status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      impl_->exited = true;
      impl_->status = DecodeStatus(st);
      // Let the readers drain what the process wrote before it ended.
      for (auto& t : impl_->readers) {
        if (t.joinable()) t.join();
      }
      return impl_->status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reaches the process alone and not its group, unlike the kill in the destructor.
void Process::Signal(int sig) { kill(pid_, sig); }

// Returns a copy of what has arrived so far; it is complete once Wait has given a status.
std::string Process::Stdout() {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

std::string Process::Stderr() {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

}  // namespace ostrel::testing

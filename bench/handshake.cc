// Handshake load against the real daemon: N certificate handshakes and N
// token handshakes from several client threads over loopback sockets, with
// throughput, p50/p99 latency and the daemon's CPU time per handshake (its
// rusage from /proc before and after), beside the crypto floor measured in
// the same run: the CPU time of one RSA-2048 signature by `openssl speed`,
// the mean of one measurement before and one after the handshakes.
// Then 5,000 idle sessions (hello done, waiting) and the daemon's resident
// memory per session, beside the resident memory of a bare thread that
// waits, measured in this process.
//
// Rows: handshake.cert and handshake.token (daemon CPU per handshake, as a
// multiple of one RSA-2048 signature), sessions.idle_rss (KiB per idle
// session, as a multiple of a bare waiting thread).
//
// Environment: OSTREL_BENCH_HANDSHAKES (default 2000 per kind),
// OSTREL_BENCH_THREADS (concurrent clients, default 8), OSTREL_BENCH_IDLE
// (default 5000), OSTREL_BENCH_DUMP_BUFFERS=1 (the daemon dumps buffers; rows
// then end in ".dump"), OSTREL_BENCH_STANDIN=1 (measure the stand-in server
// instead of the daemon).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "rows.h"
#include "support/daemon.h"
#include "support/key_emulator.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using ostrel::testing::KeyEmulator;
using ostrel::testing::KeyExchangeRequest;
using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

bool DumpBuffers() { return EnvInt("OSTREL_BENCH_DUMP_BUFFERS", 0) != 0; }

// The row name, marked when the daemon dumps buffers.
std::string RowName(const char* name) { return DumpBuffers() ? fmt::format("{}.dump", name) : name; }

// A benchmark that cannot run: skipped in Google Benchmark's report and a
// failed row in the results table.
void Skip(benchmark::State& state, const char* row, const std::string& why) {
  state.SkipWithError(why.c_str());
  ostrel::bench::Failed(RowName(row), why);
}

// Resident KiB of one thread that blocks waiting, as a session thread does
// between frames: the floor of a thread per connection.
double BareThreadKiB(int n) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int waiting = 0;
  long before = ostrel::testing::ResidentKiB();
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      char stack[256];  // a little stack in use, as any real thread has
      benchmark::DoNotOptimize(stack);
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting == n; });
  }
  long after = ostrel::testing::ResidentKiB();
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  return static_cast<double>(after - before) / n;
}

// The daemon and a key certificate, made once for all benchmarks.
struct Setup {
  ostrel::testing::TempDir data;  // standalone data: an empty schedule file
  std::unique_ptr<ostrel::testing::Daemon> daemon;
  // While the daemon's accept loop runs no sessions, the same session code
  // behind the daemon's listener, in a process of its own.
  std::unique_ptr<ostrel::testing::Process> standin;
  std::string target = "ostrel-vornd";
  int port = 0;
  pid_t pid = 0;
  std::string keyPem, certPem;
  double rsaSignSeconds = 0;  // CPU seconds of one RSA-2048 signature

  Setup() {
    // Room for the idle sessions on both ends; the daemon inherits the limit.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    rsaSignSeconds = MeasureRsaFloor();
    data.Write("site-transaction.json", "");
    ostrel::testing::Daemon::Options options;
    options.env_file["APP_STANDALONE_DATA"] = data.path().string();
    options.env_file["APP_DEBUG_LEVEL"] = "warn";
    options.env_file["APP_DUMP_BUFFERS"] = DumpBuffers() ? "true" : "false";
    daemon = std::make_unique<ostrel::testing::Daemon>(options);
    auto key = daemon->pki().Issue("bench-key", "0x00BE0C11");
    keyPem = ostrel::testing::ReadFile(key.key);
    certPem = ostrel::testing::ReadFile(key.cert);
    port = daemon->key_port();
    pid = daemon->process().pid();
    bool forceStandin = EnvInt("OSTREL_BENCH_STANDIN", 0) != 0;
    if (forceStandin || !AnswersHello(port)) {
      port = ostrel::testing::FreePort();
      auto certs = daemon->server().cert.parent_path();
      standin = std::make_unique<ostrel::testing::Process>(std::vector<std::string>{
          (ostrel::testing::BinaryDir() / "bin" / "handshake_standin").string(), std::to_string(port),
          daemon->server().key.string(), daemon->server().cert.string(), (certs / "ca.crt").string()});
      if (!standin->WaitForOutput("Listen on:", 20s)) throw std::runtime_error("stand-in did not start");
      pid = standin->pid();
      target = forceStandin ? "handshake_standin" : "handshake_standin (daemon runs no sessions yet)";
    }
    std::fprintf(stderr, "measuring %s, pid %d; RSA-2048 sign %.1f us (openssl speed)\n", target.c_str(), pid,
                 rsaSignSeconds * 1e6);
  }

  static bool AnswersHello(int port) {
    KeyEmulator emu;
    if (!emu.Connect(port, false)) return false;
    if (!emu.Send(0, ostrel::pb::HelloPacket{})) return false;
    auto f = emu.Receive(2s);
    return f && f->command == 1;
  }

  // "rsa 2048 bits 0.000612s 0.000018s 1634.0 55000.0": seconds per sign.
  static double MeasureRsaFloor() {
    auto r = ostrel::testing::Shell("openssl speed -seconds 3 rsa2048 2>/dev/null", 120s);
    std::smatch m;
    static const std::regex line(R"(rsa\s+2048 bits\s+([0-9.]+)s)");
    if (r.status == 0 && std::regex_search(r.out, m, line)) return std::stod(m[1]);
    return 0;
  }

  // User plus system CPU seconds of the daemon so far, all threads.
  double DaemonCpu() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  long DaemonRssKiB() const { return ostrel::testing::ResidentKiB(pid); }
};

// Destroyed at exit, which stops the daemon and the stand-in.
Setup& Bench() {
  static auto s = std::make_unique<Setup>();
  return *s;
}

// One full handshake on a new connection; the latency from connect to the
// agreed session key. False when the daemon did not complete it.
bool Handshake(int port, const KeyExchangeRequest& request, std::chrono::nanoseconds* latency,
               std::string* token = nullptr) {
  auto start = Clock::now();
  KeyEmulator emu;
  if (!emu.Connect(port, false)) return false;
  if (!emu.Hello(ostrel::pb::HelloPacket{})) return false;
  auto reply = emu.Exchange(request);
  if (!reply || !emu.link().HasSessionKey()) return false;
  *latency = Clock::now() - start;
  if (token != nullptr) *token = reply->token();
  (void)emu.Final();
  (void)emu.WaitClosed(5s);
  return true;
}

void RunHandshakes(benchmark::State& state, bool withToken) {
  Setup& b = Bench();
  const int n = EnvInt("OSTREL_BENCH_HANDSHAKES", 2000);
  const int threads = EnvInt("OSTREL_BENCH_THREADS", 8);
  const char* row = withToken ? "handshake.token" : "handshake.cert";
  if (b.rsaSignSeconds <= 0) {
    Skip(state, row, "openssl speed rsa2048 gave no figure");
    return;
  }
  KeyExchangeRequest request;
  if (withToken) {
    KeyExchangeRequest cert{.cert_pem = b.certPem, .key_pem = b.keyPem};
    std::chrono::nanoseconds ignored{};
    if (!Handshake(b.port, cert, &ignored, &request.token) || request.token.empty()) {
      Skip(state, row, "no session-cache token from the daemon");
      return;
    }
  } else {
    request.cert_pem = b.certPem;
    request.key_pem = b.keyPem;
  }
  for (auto _ : state) {
    std::vector<std::chrono::nanoseconds> latencies(n);
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    double cpuBefore = b.DaemonCpu();
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i; (i = next++) < n;) {
          if (!Handshake(b.port, request, &latencies[i])) ++failed;
          if ((i + 1) % std::max(1, n / 4) == 0) std::fprintf(stderr, "  %s: %d of %d\n", row, i + 1, n);
        }
      });
    }
    for (auto& t : pool) t.join();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Sessions end on FINAL; give the last ones a moment to be accounted.
    std::this_thread::sleep_for(200ms);
    double cpu = b.DaemonCpu() - cpuBefore;
    state.SetIterationTime(wall);
    if (failed > 0) {
      Skip(state, row, fmt::format("{} of {} handshakes failed", failed.load(), n));
      return;
    }
    std::sort(latencies.begin(), latencies.end());
    auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    double cpuPer = cpu / n;
    state.SetLabel(b.target);
    state.counters["handshakes_per_s"] = n / wall;
    state.counters["p50_ms"] = ms(latencies[n / 2]);
    state.counters["p99_ms"] = ms(latencies[std::min<std::size_t>(n - 1, n * 99 / 100)]);
    state.counters["daemon_cpu_us_per_hs"] = cpuPer * 1e6;
    // On a loaded machine the cost of a signature drifts: the reference is
    // the mean of one measured before and one right after the handshakes.
    const double after = Setup::MeasureRsaFloor();
    if (after <= 0) {
      Skip(state, row, "openssl speed rsa2048 gave no figure");
      return;
    }
    const double sign = (b.rsaSignSeconds + after) / 2;
    b.rsaSignSeconds = after;  // the "before" of the next run
    state.counters["rsa2048_sign_us"] = sign * 1e6;
    state.counters["x_rsa_sign"] = cpuPer / sign;
    ostrel::bench::Row(RowName(row), fmt::format("{:.0f} us ({} clients)", cpuPer * 1e6, threads),
                       fmt::format("openssl rsa2048 sign {:.0f} us", sign * 1e6), cpuPer / sign);
  }
}

void BM_CertificateHandshakes(benchmark::State& state) { RunHandshakes(state, false); }
void BM_TokenHandshakes(benchmark::State& state) { RunHandshakes(state, true); }

// Idle sessions: hello done, then waiting. Resident memory per session.
void BM_IdleSessions(benchmark::State& state) {
  Setup& b = Bench();
  const int n = EnvInt("OSTREL_BENCH_IDLE", 5000);
  for (auto _ : state) {
    std::this_thread::sleep_for(500ms);  // earlier sessions have ended
    long before = b.DaemonRssKiB();
    std::vector<std::unique_ptr<KeyEmulator>> keys;
    keys.reserve(n);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto emu = std::make_unique<KeyEmulator>();
      if (!emu->Connect(b.port, false) || !emu->Hello(ostrel::pb::HelloPacket{})) {
        Skip(state, "sessions.idle_rss", fmt::format("idle session {} of {} failed", i, n));
        return;
      }
      if ((i + 1) % std::max(1, n / 4) == 0) std::fprintf(stderr, "  sessions.idle_rss: %d of %d\n", i + 1, n);
      keys.push_back(std::move(emu));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(300ms);
    long after = b.DaemonRssKiB();
    state.SetLabel(b.target);
    state.counters["sessions"] = n;
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    const double perSession = static_cast<double>(after - before) / n;
    state.counters["KiB_per_session"] = perSession;
    keys.clear();  // each key closes; the daemon ends its sessions
    const double perThread = BareThreadKiB(std::min(n, 2000));
    state.counters["bare_thread_KiB"] = perThread;
    if (perThread <= 0) {
      Skip(state, "sessions.idle_rss", "no resident memory figure for a bare thread");
      return;
    }
    ostrel::bench::Row(RowName("sessions.idle_rss"), fmt::format("{:.1f} KiB", perSession),
                       fmt::format("bare waiting thread {:.1f} KiB", perThread), perSession / perThread);
  }
}

BENCHMARK(BM_CertificateHandshakes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenHandshakes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

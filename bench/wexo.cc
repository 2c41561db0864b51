// Requests per second through the platform HTTP pool (8 workers) from 8 and
// from 32 calling threads, beside the same requests sent by plain libcurl
// from as many threads (one kept-alive easy handle each), against one canned
// platform in this program.
//
// The canned platform serves every connection on a thread of its own and
// answers a head with one fixed reply, so it does not shape the comparison:
// neither side waits for a free server slot, and its work per request (one
// read, one write) is a small share of a libcurl request's. Its CPU time per
// request is printed beside the rates.
//
// The two sides alternate in short rounds (pool first in one round, plain
// libcurl first in the next), so that load from elsewhere on the machine
// falls on both; every connection is open before the first round.
//
// Rows: pool.8 and pool.32, the median over the rounds of the pool's rate as
// a share of plain libcurl's in the same round (1.00: the pool costs
// nothing); the value and the reference are the medians of each side's rates.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rows.h"
#include "wexo/pool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;
constexpr int kRounds = 21;
constexpr auto kWindow = std::chrono::milliseconds(200);
const char kPath[] = "/vornservice/key/find/by/serial/1?includeCertificate=true&includeSession=true";
constexpr std::string_view kBody = R"({"rc":200,"rm":"","src":"","result":{"keyId":"k1"}})";

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The vorn platform reduced to one fixed 200 reply per request head. Only
// bodiless requests come here, so the end of a head ends a request.
class CannedPlatform {
 public:
  CannedPlatform() {
    reply_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                         kBody.size(), kBody);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~CannedPlatform() { Stop(); }

  // Closes the listener and every connection, and waits for their threads.
  void Stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::unique_lock lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    std::vector<std::thread> servers = std::move(servers_);
    lock.unlock();
    for (auto& t : servers) t.join();
  }

  // 0 when the listener could not be set up.
  int Port() const { return port_; }
  // After Stop(): requests answered and the CPU time spent on them.
  long Served() const { return served_; }
  double CpuSeconds() const {
    std::lock_guard lock(mu_);
    return cpu_seconds_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      connections_.push_back(fd);
      servers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string in;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      std::size_t end;
      bool ok = true;
      while (ok && (end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        ok = ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply_.size());
        ++served_;
      }
      if (!ok) break;
    }
    const double cpu = ThreadCpuSeconds();
    std::lock_guard lock(mu_);
    cpu_seconds_ += cpu;
    // The descriptor closes only here, so that the destructor never shuts
    // down a number that another socket has taken since.
    ::close(fd);
    std::erase(connections_, fd);
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> served_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
  double cpu_seconds_ = 0;
};

// Requests per second of `callers` threads, each calling `one(t)` over and
// over for `window`; -1 once a request has failed.
double Rate(int callers, Clock::duration window, const std::function<bool(int)>& one) {
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::atomic<long> done{0};
  Clock::time_point until;
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      go.wait(false);
      long n = 0;
      while (!failed && Clock::now() < until) {
        if (!one(t)) failed = true;
        ++n;
      }
      done += n;
    });
  }
  const auto start = Clock::now();
  until = start + window;
  go = true;
  go.notify_all();
  for (auto& th : threads) th.join();
  const double spent = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : static_cast<double>(done) / spent;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One plain libcurl client per calling thread, each with its options set
// once and its connection kept, as a caller without the pool would hold it.
class PlainClients {
 public:
  PlainClients(const std::string& url, int count) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    for (int t = 0; t < count; ++t) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
      handles_.push_back(h);
    }
  }
  ~PlainClients() {
    for (CURL* h : handles_) curl_easy_cleanup(h);
    curl_slist_free_all(headers_);
  }
  PlainClients(const PlainClients&) = delete;
  PlainClients& operator=(const PlainClients&) = delete;

  bool Get(int t) {
    long status = 0;
    return curl_easy_perform(handles_[t]) == CURLE_OK &&
           curl_easy_getinfo(handles_[t], CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  curl_slist* headers_ = nullptr;
  std::vector<CURL*> handles_;
};

// One row: `callers` threads through the pool against as many plain clients.
bool Compare(int callers, ostrel::wexo::HttpServicePool& pool, PlainClients& plain) {
  const auto through_pool = [&](int) { return pool.Get(kPath)->Code() == 200; };
  const auto direct = [&](int t) { return plain.Get(t); };
  // Opens every connection of both sides before anything is counted.
  Rate(callers, kWindow / 2, through_pool);
  Rate(callers, kWindow / 2, direct);

  std::vector<double> pool_rates, plain_rates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double p, d;
    if (round % 2 == 0) {
      p = Rate(callers, kWindow, through_pool);
      d = Rate(callers, kWindow, direct);
    } else {
      d = Rate(callers, kWindow, direct);
      p = Rate(callers, kWindow, through_pool);
    }
    if (p <= 0 || d <= 0) {
      ostrel::bench::Failed(fmt::format("pool.{}", callers), p <= 0 ? "a pool request failed" : "a plain request failed");
      return false;
    }
    pool_rates.push_back(p);
    plain_rates.push_back(d);
    ratios.push_back(p / d);
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  fmt::print(stderr, "pool.{}: ratios of the {} rounds {:.2f} to {:.2f}\n", callers, kRounds, *lo, *hi);
  ostrel::bench::Row(fmt::format("pool.{}", callers),
                     fmt::format("{:.0f} req/s ({} workers)", Median(pool_rates), kWorkers),
                     fmt::format("plain libcurl {} threads {:.0f} req/s", callers, Median(plain_rates)),
                     Median(ratios));
  return true;
}

}  // namespace

int main() {
  ostrel::wexo::GlobalInit();
  CannedPlatform platform;
  if (platform.Port() == 0) {
    for (const char* row : {"pool.8", "pool.32"}) ostrel::bench::Failed(row, "no listener for the canned platform");
    return 1;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", platform.Port());
  bool ok = true;
  {
    auto pool = ostrel::wexo::CreateHttpServicePool(base, "svc", "pw", kWorkers, std::chrono::seconds(10), nullptr);
    PlainClients plain(base + kPath, 32);
    for (int callers : {8, 32}) ok = Compare(callers, *pool, plain) && ok;
  }
  platform.Stop();
  const long served = platform.Served();
  const double cpu = platform.CpuSeconds();
  if (served > 0) {
    fmt::print(stderr, "canned platform: {} requests, {:.2f} us CPU each\n", served, cpu * 1e6 / static_cast<double>(served));
  }
  return ok ? 0 : 1;
}

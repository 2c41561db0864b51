// Requests per second of GET /kavo/v1/ping through the phone API's server
// (transport, router, login controller), from 64 keep-alive connections
// each with one request in flight, beside the same transport answering a
// fixed 200 with the same body without the router, measured in the same
// run (the mean of one run before and one after).
//
// Row: http.ping, the ping rate as a share of the reference's (1.00: the
// router costs nothing). Environment: OSTREL_BENCH_SECONDS per measurement
// (default 3), OSTREL_BENCH_CONNECTIONS (default 64).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/config.h"
#include "controller/login_controller.h"
#include "controller/server.h"
#include "httpserver/server.h"
#include "rows.h"

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

const std::string kRequest = "GET /kavo/v1/ping HTTP/1.1\r\nHost: bench\r\n\r\n";
const std::string kBody = R"({"version":"0.3.4","buildDate":"2026-03-30 16:55:00"})" "\n";

// One kept-alive connection asking over and over; counts whole answers.
void Client(int port, const std::atomic<bool>& stop, std::atomic<long>& answers, std::atomic<bool>& failed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    failed = true;
    ::close(fd);
    return;
  }
  std::string in;
  char buf[8192];
  while (!stop) {
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) break;
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        std::size_t whole = end + 4 + (cl < end ? std::stoul(in.substr(cl + 16)) : 0);
        if (in.size() >= whole) {
          if (!in.starts_with("HTTP/1.1 200 ")) failed = true;
          in.erase(0, whole);
          break;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        failed = true;
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    ++answers;
  }
  ::close(fd);
}

// Answers per second from `connections` clients over `seconds`, after a
// short warm-up; 0 when a request failed.
double Rate(int port, int connections, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long> answers{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&] { Client(port, stop, answers, failed); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = answers;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long counted = answers - before;
  const double spent = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : clients) t.join();
  return failed ? 0 : static_cast<double>(counted) / spent;
}

// The reference: the transport alone, a fixed answer.
double FixedRate(int connections, int seconds) {
  ostrel::httpserver::Server server({}, [](const ostrel::httpserver::Request&, ostrel::httpserver::Response& res) {
    res.body = kBody;
    res.headers.Set("Content-Type", "application/json; charset=UTF-8");
  });
  if (!server.Listen("127.0.0.1:0")) return 0;
  std::thread serving([&] { server.Serve(); });
  double rate = Rate(server.Port(), connections, seconds);
  server.Stop();
  serving.join();
  return rate;
}

double PingRate(int connections, int seconds) {
  using namespace ostrel::controller;
  ostrel::common::Config config;
  Server server(ServerOptions{.output = [](std::string_view) {}});
  auto& api = server.NewGroup("/kavo/api/v1", "bench-secret");
  // The ping route needs none of the services.
  SetupLoginController(server, api, nullptr, nullptr, nullptr, &config, "0.3.4", "2026-03-30 16:55:00");
  if (!server.Start("127.0.0.1:0")) return 0;
  std::thread serving([&] { (void)server.Run(); });
  double rate = Rate(server.Port(), connections, seconds);
  server.Stop();
  serving.join();
  return rate;
}

}  // namespace

int main() {
  const int seconds = EnvInt("OSTREL_BENCH_SECONDS", 3);
  const int connections = EnvInt("OSTREL_BENCH_CONNECTIONS", 64);
  const double before = FixedRate(connections, seconds);
  const double ping = PingRate(connections, seconds);
  const double after = FixedRate(connections, seconds);
  const double reference = (before + after) / 2;
  fmt::print(stderr, "fixed 200: {:.0f} and {:.0f} req/s; ping: {:.0f} req/s\n", before, after, ping);
  if (ping <= 0 || before <= 0 || after <= 0) {
    ostrel::bench::Failed("http.ping", "a request failed");
    return 1;
  }
  ostrel::bench::Row("http.ping", fmt::format("{:.0f} req/s ({} connections)", ping, connections),
                     fmt::format("fixed 200 without the router {:.0f} req/s", reference), ping / reference);
  return 0;
}

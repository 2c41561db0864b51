// libFuzzer target for the HTTP transport under both listeners: each input is
// what a client sends on one loopback connection to the real server, after
// which the client closes its sending side and reads until the server
// closes. The limits are set small so that inputs reach them.
//
// Invariants on what comes back: every answer is a well-formed status line,
// fields and a body of its Content-Length (none for HEAD); the handler's
// answers come in order, exactly one per request it was given; an answer
// the server raises itself (a refusal, no handler involved) or one marked
// "Connection: close" is the last thing on the connection, which the server
// then closes; an interim 100 Continue never follows another; every final
// answer carries a Date.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "httpserver/server.h"

namespace {

using ostrel::fuzz::Check;
using namespace ostrel::httpserver;

// Bytes past this are dropped: every limit under test lies well below.
constexpr std::size_t kMaxInput = 64 * 1024;

std::mutex mu;
// Of every request the handler was given for the current input, in order.
// The previous input's connection has closed, so its handlers are done.
std::vector<std::string> methods;

Server* server = nullptr;

void Handle(const Request& req, Response& res) {
  std::lock_guard lock(mu);
  res.headers.Set("X-Seq", std::to_string(methods.size()));
  methods.push_back(req.method);
  res.body = "ok";
}

std::size_t Handled() {
  std::lock_guard lock(mu);
  return methods.size();
}

bool IsHead(std::size_t seq) {
  std::lock_guard lock(mu);
  return seq < methods.size() && methods[seq] == "HEAD";
}

// Everything the server sends back for `input`.
std::string Exchange(std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(server->Port()));
  int connected = -1;
  do {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (connected != 0 && errno == EINTR);
  Check(connected == 0 || errno == EISCONN);
  std::string got;
  bool sending = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    // No input waits on a deadline: the client's end of input ends every
    // request. A minute without progress is a hang. (libFuzzer's timer
    // interrupts waits.)
    int ready = ::poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;
    Check(ready == 1);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // Once the server has refused, what is left is not read.
      if (n < 0 && errno != EAGAIN && errno != EINTR) input = {};
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
  }
  ::close(fd);
  return got;
}

bool IsStatusLine(std::string_view line) {
  if (line.size() < 14 || !line.starts_with("HTTP/1.1 ") || line[12] != ' ') return false;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  for (char c : line.substr(13)) {
    if (!std::isprint(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Checks the answers in `stream`; returns how many came from the handler.
std::size_t CheckAnswers(std::string_view stream) {
  std::size_t next = 0;
  bool after_continue = false;
  while (!stream.empty()) {
    auto end = stream.find("\r\n\r\n");
    Check(end != std::string_view::npos);
    std::string_view head = stream.substr(0, end + 2);
    stream.remove_prefix(end + 4);
    auto line_end = head.find("\r\n");
    Check(IsStatusLine(head.substr(0, line_end)));
    const int status = std::stoi(std::string(head.substr(9, 3)));
    if (status == 100) {
      Check(head == "HTTP/1.1 100 Continue\r\n" && !after_continue);
      after_continue = true;
      continue;
    }
    after_continue = false;
    std::string_view fields = head.substr(line_end + 2);
    std::string length_text;
    std::string seq_text;
    bool close = false;
    bool dated = false;
    while (!fields.empty()) {
      auto eol = fields.find("\r\n");
      std::string_view field = fields.substr(0, eol);
      fields.remove_prefix(eol + 2);
      auto colon = field.find(": ");
      Check(colon != std::string_view::npos && colon > 0);
      std::string_view name = field.substr(0, colon);
      std::string_view value = field.substr(colon + 2);
      if (name == "Content-Length") length_text = value;
      if (name == "X-Seq") seq_text = value;
      if (name == "Date") dated = value.size() == 29 && value.ends_with(" GMT");
      if (name == "Connection") {
        Check(value == "close" || value == "Keep-Alive");
        close = value == "close";
      }
    }
    Check(!length_text.empty() && dated);
    const std::size_t length = std::stoul(length_text);
    if (seq_text.empty()) {
      // A refusal of the server's own: the last answer, and the connection
      // closes after it. Its body is left out when the request was HEAD.
      Check(status >= 400 && close && length == 7 && (stream == "refused" || stream.empty()));
      break;
    }
    Check(status == 200 && std::stoul(seq_text) == next);
    const std::size_t body = IsHead(next) ? 0 : length;
    Check(length == 2 && body <= stream.size());
    Check(body == 0 || stream.substr(0, 2) == "ok");
    stream.remove_prefix(body);
    ++next;
    if (close) Check(stream.empty());
  }
  // A 100 Continue may be the last thing when the client went before the
  // body it announced.
  return next;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrel::fuzz::Quiet();
  Options options{.body_limit = 16 * 1024,
                  .head_limit = 8 * 1024,
                  .field_limit = 32,
                  .write_timeout = std::chrono::seconds(5)};
  options.error_body = [](Response& res) { res.body = "refused"; };
  server = new Server(std::move(options), Handle);
  Check(server->Listen("127.0.0.1:0").has_value());
  std::thread([] { server->Serve(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));
  {
    std::lock_guard lock(mu);
    methods.clear();
  }
  std::string got = Exchange(input);
  // Every request the handler was given was answered, and no more.
  Check(CheckAnswers(got) == Handled());
  return 0;
}

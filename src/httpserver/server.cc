#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace ostrel::httpserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Why reading stopped short.
enum class ReadEnd { kOk, kClosed, kTimeout, kTooLarge, kBad };

// One connection's socket with its read buffer; every wait is bounded.
class Conn {
 public:
  Conn(int fd, int stop_fd, const Options& o) : fd_(fd), stop_fd_(stop_fd), o_(o) {}

  // Waits until readable, `until` passes, or the server stops.
  ReadEnd Fill(Clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return ReadEnd::kTimeout;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return ReadEnd::kClosed;
      if (n == 0) continue;
      char chunk[kReadChunk];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return ReadEnd::kClosed;
      buf_.append(chunk, static_cast<std::size_t>(got));
      return ReadEnd::kOk;
    }
  }

  // Reads the request head: its first byte within the keep-alive time, the
  // rest within the head deadline. On kOk `head` holds it without the
  // closing empty line.
  ReadEnd ReadHead(std::string& head) {
    std::optional<Clock::time_point> deadline;
    std::size_t from = 0;
    for (;;) {
      // Blank lines before a request are skipped.
      std::size_t blank = 0;
      while (blank < buf_.size() && (buf_[blank] == '\r' || buf_[blank] == '\n')) ++blank;
      if (blank > 0 && deadline == std::nullopt) buf_.erase(0, blank);
      if (!buf_.empty() && !deadline) deadline = Clock::now() + o_.head_deadline;
      // The head ends with an empty line; bare line feeds are accepted too.
      for (std::size_t i = from; i < buf_.size(); ++i) {
        if (buf_[i] != '\n') continue;
        std::size_t next = i + 1;
        if (next < buf_.size() && buf_[next] == '\r') ++next;
        if (next < buf_.size() && buf_[next] == '\n') {
          if (i > o_.head_limit) return ReadEnd::kTooLarge;
          head.assign(buf_, 0, i > 0 && buf_[i - 1] == '\r' ? i - 1 : i);
          buf_.erase(0, next + 1);
          return ReadEnd::kOk;
        }
      }
      from = buf_.size() > 2 ? buf_.size() - 2 : 0;
      if (buf_.size() > o_.head_limit) return ReadEnd::kTooLarge;
      ReadEnd r = Fill(deadline ? *deadline : Clock::now() + o_.keep_alive);
      if (r == ReadEnd::kTimeout && !deadline) return ReadEnd::kClosed;  // idle: close quietly
      if (r != ReadEnd::kOk) return r;
    }
  }

  // Exactly `n` more bytes of body, each read within the read time-out.
  ReadEnd ReadExact(std::size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (ReadEnd r = Fill(Clock::now() + o_.read_timeout); r != ReadEnd::kOk) return r;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return ReadEnd::kOk;
  }

  ReadEnd ReadLine(std::string& line, std::size_t limit) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        if (nl > limit) return ReadEnd::kTooLarge;
        line.assign(buf_, 0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf_.erase(0, nl + 1);
        return ReadEnd::kOk;
      }
      if (buf_.size() > limit) return ReadEnd::kTooLarge;
      if (ReadEnd r = Fill(Clock::now() + o_.read_timeout); r != ReadEnd::kOk) return r;
    }
  }

  // A chunked body, decoded under the body cap; trailers are dropped.
  ReadEnd ReadChunked(std::string& body) {
    std::string line;
    for (;;) {
      if (ReadEnd r = ReadLine(line, 1024); r != ReadEnd::kOk) return r == ReadEnd::kTooLarge ? ReadEnd::kBad : r;
      std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
      std::size_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (ec == std::errc::result_out_of_range) return ReadEnd::kTooLarge;
      if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) return ReadEnd::kBad;
      if (size == 0) break;
      if (size > o_.body_limit - body.size()) return ReadEnd::kTooLarge;
      if (ReadEnd r = ReadExact(size, body); r != ReadEnd::kOk) return r;
      if (ReadEnd r = ReadLine(line, 2); r != ReadEnd::kOk || !line.empty()) return ReadEnd::kBad;
    }
    std::size_t trailers = 0;
    for (;;) {
      if (ReadEnd r = ReadLine(line, o_.head_limit); r != ReadEnd::kOk) return r;
      if (line.empty()) return ReadEnd::kOk;
      if ((trailers += line.size()) > o_.head_limit) return ReadEnd::kTooLarge;
    }
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(o_.write_timeout.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (fds[1].revents & POLLIN) != 0) return false;
      ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
  int stop_fd_;
  const Options& o_;
  std::string buf_;
};

std::string AddressText(const sockaddr_storage& ss, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    }
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    port = ntohs(a.sin_port);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  }
  return text;
}

// Parses the head into `req`; false when it is not a request.
bool ParseHead(std::string_view head, httplib::Request& req) {
  auto line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) return false;
  if (target.empty() || target.find_first_of(" \t") != std::string_view::npos) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  req.method = method;
  req.target = target;
  req.version = version;
  auto q = target.find('?');
  req.path = httplib::detail::decode_url(std::string(target.substr(0, q)), false);
  if (q != std::string_view::npos) httplib::detail::parse_query_text(std::string(target.substr(q + 1)), req.params);

  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 1);
    line_end = head.find('\n');
    std::string_view field = head.substr(0, line_end);
    if (field.ends_with('\r')) field.remove_suffix(1);
    auto colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = field.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
    req.headers.emplace(std::string(name), std::string(Trim(field.substr(colon + 1))));
  }
  return true;
}

bool WantsClose(const httplib::Request& req) {
  std::string connection = req.get_header_value("Connection");
  if (EqualNoCase(connection, "close")) return true;
  return req.version == "HTTP/1.0" && !EqualNoCase(connection, "keep-alive");
}

}  // namespace

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

struct Server::Impl {
  Options options;
  Handler handler;
  int listen_fd = -1;
  int stop_fd = -1;  // an eventfd, readable once stopping
  int port = -1;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable changed;
  std::size_t live = 0;  // connection threads running

  static std::string Serialize(const httplib::Response& res, bool head_only, bool close) {
    std::string_view reason = StatusText(res.status);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason.empty() ? "Unknown" : reason);
    for (const auto& [name, value] : res.headers) {
      if (EqualNoCase(name, "Content-Length") || EqualNoCase(name, "Connection")) continue;
      out += fmt::format("{}: {}\r\n", name, value);
    }
    out += close ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n";
    out += fmt::format("Content-Length: {}\r\n\r\n", res.body.size());
    if (!head_only) out += res.body;
    return out;
  }

  void ErrorAnswer(Conn& conn, int status) {
    httplib::Response res;
    res.status = status;
    if (options.error_body) options.error_body(res);
    (void)conn.Write(Serialize(res, false, true));
  }

  // One request; false when the connection must close.
  bool ServeOne(Conn& conn, const std::string& remote, int remote_port) {
    std::string head;
    switch (conn.ReadHead(head)) {
      case ReadEnd::kOk: break;
      case ReadEnd::kTimeout: ErrorAnswer(conn, 408); return false;
      case ReadEnd::kTooLarge: ErrorAnswer(conn, 431); return false;
      default: return false;
    }
    httplib::Request req;
    req.remote_addr = remote;
    req.remote_port = remote_port;
    if (!ParseHead(head, req)) {
      ErrorAnswer(conn, 400);
      return false;
    }
    head = std::string();

    // The body: refused by its declared size before a byte of it is read.
    std::string encoding = req.get_header_value("Transfer-Encoding");
    const bool chunked = EqualNoCase(Trim(encoding), "chunked");
    if (!encoding.empty() && !chunked) {
      ErrorAnswer(conn, 400);
      return false;
    }
    std::optional<std::size_t> length;
    if (req.has_header("Content-Length")) {
      std::string text = req.get_header_value("Content-Length");
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc::result_out_of_range) {
        n = SIZE_MAX;
      } else if (text.empty() || ec != std::errc() || end != text.data() + text.size() || chunked) {
        ErrorAnswer(conn, 400);
        return false;
      }
      length = n;
    }
    if (length && *length > options.body_limit) {
      ErrorAnswer(conn, 413);
      return false;
    }
    if ((chunked || (length && *length > 0)) && EqualNoCase(req.get_header_value("Expect"), "100-continue")) {
      if (!conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    ReadEnd body = ReadEnd::kOk;
    if (chunked) {
      body = conn.ReadChunked(req.body);
    } else if (length) {
      body = conn.ReadExact(*length, req.body);
    }
    if (body == ReadEnd::kTooLarge) {
      ErrorAnswer(conn, 413);
      return false;
    }
    if (body == ReadEnd::kBad) {
      ErrorAnswer(conn, 400);
      return false;
    }
    if (body != ReadEnd::kOk) return false;

    httplib::Response res;
    res.status = 200;
    try {
      handler(req, res);
    } catch (...) {
      // The handlers recover their own faults; this keeps the connection
      // thread alive should one slip through.
      res = httplib::Response();
      res.status = 500;
      if (options.error_body) options.error_body(res);
    }
    const bool close = WantsClose(req) || EqualNoCase(res.get_header_value("Connection"), "close") || stopping;
    if (!conn.Write(Serialize(res, req.method == "HEAD", close))) return false;
    return !close;
  }

  void Connection(int fd, const std::string& remote, int remote_port) {
    {
      Conn conn(fd, stop_fd, options);
      while (!stopping && ServeOne(conn, remote, remote_port)) {
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::lock_guard lock(mu);
    --live;
    changed.notify_all();
  }
};

Server::Server(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Stop();
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->live == 0; });
  lock.unlock();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
}

Status Server::Listen(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("listen tcp {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port_text = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port", address));
  }
  auto failed = [&](const char* op, int err) {
    return Fail(fmt::format("listen tcp {}: {}: {}", address, op, std::strerror(err)));
  };

  int fd = -1;
  if (host.empty()) {
    // Every interface of both families: one IPv6 socket that takes IPv4 as
    // mapped addresses; a host without IPv6 falls back to IPv4 only.
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int no = 0;
      int yes = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        ::close(fd);
        return failed("bind", err);
      }
    } else {
      host = "0.0.0.0";
    }
  }
  if (fd < 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
      return Fail(fmt::format("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
    }
    int err = EADDRNOTAVAIL;
    for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      int yes = 1;
      // No SO_REUSEPORT: a second process on the port must fail to bind.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(list);
    if (fd < 0) return failed("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return failed("listen", err);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int bound_port = 0;
  (void)AddressText(bound, bound_port);
  impl_->listen_fd = fd;
  impl_->port = bound_port;
  return {};
}

int Server::Port() const { return impl_->port; }

void Server::Serve() {
  Impl& s = *impl_;
  while (!s.stopping && s.listen_fd >= 0) {
    {
      // Beyond the bound, clients wait in the listen backlog.
      std::unique_lock lock(s.mu);
      s.changed.wait(lock, [&] { return s.live < s.options.max_connections || s.stopping; });
    }
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a client gone before accept: go on.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    int remote_port = 0;
    std::string remote = AddressText(peer, remote_port);
    {
      std::lock_guard lock(s.mu);
      ++s.live;
    }
    try {
      std::thread([&s, fd, remote = std::move(remote), remote_port] { s.Connection(fd, remote, remote_port); })
          .detach();
    } catch (const std::system_error&) {
      ::close(fd);
      std::lock_guard lock(s.mu);
      --s.live;
    }
  }
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return s.live == 0; });
}

void Server::Stop() {
  if (impl_->stopping.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  std::lock_guard lock(impl_->mu);
  impl_->changed.notify_all();
}

}  // namespace ostrel::httpserver

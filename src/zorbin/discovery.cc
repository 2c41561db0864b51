/*
 * Obtains the list of connected docks from an OpenVPN status report, either from a file read whole
 * or through a console dialogue over TCP. Both routes pass single lines to ParseRow, which takes
 * only those that open with an address and a comma. On the console route DialTCP yields a
 * connected socket, RunConsole carries bytes between it and a ConsoleReader, and the reader's
 * state decides what to send and when to stop. Rows reach the caller only if the dialogue got as
 * far as the END line.
 */
#include "zorbin/discovery.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "zorbin/log.h"

namespace ostrel::zorbin {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "\A\d+\.\d+\.\d+\.\d+,"
bool StartsWithAddressAndComma(std::string_view line) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    size_t start = i;
    while (i < line.size() && IsDigit(line[i])) ++i;
    if (i == start) return false;
    char want = part < 3 ? '.' : ',';
    if (i >= line.size() || line[i] != want) return false;
    ++i;
  }
  return true;
}

std::string Errno(int err) { return std::strerror(err); }

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what went out and repeats.
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(fmt::format("write console: {}", Errno(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Runs the dialogue on `fd` until the reader finishes or the console fails.
Status RunConsole(int fd, ConsoleReader& reader, std::chrono::milliseconds read_timeout) {
  char buf[4096];
  while (!reader.finished()) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh on each pass, so read_timeout limits a stretch of silence, not the
    // length of the whole dialogue.
    int ready = ::poll(&p, 1, static_cast<int>(read_timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(fmt::format("read console: {}", Errno(errno)));
    if (ready == 0) {
      return Fail(fmt::format("console sent nothing for {} ms before END", read_timeout.count()));
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(fmt::format("read console: {}", Errno(errno)));
    if (n == 0) return Fail("console closed the connection before END");
    // A reply is written before the next byte is fed, and bytes behind END in the same chunk are
    // dropped once the reader has finished.
    for (ssize_t i = 0; i < n && !reader.finished(); ++i) {
      std::string reply = reader.Feed(buf[i]);
      if (!reply.empty()) {
        if (auto st = WriteAll(fd, reply); !st) return st;
      }
    }
  }
  return {};
}

}  // namespace

std::optional<OpenVPNDock> ParseRow(std::string_view line) {
  if (!StartsWithAddressAndComma(line)) return std::nullopt;
  size_t comma = line.find(',');
  std::string_view ip = line.substr(0, comma);
  std::string_view rest = line.substr(comma + 1);
  std::string_view id = rest.substr(0, rest.find(','));
  return OpenVPNDock{std::string(TrimSpaces(id)), std::string(TrimSpaces(ip))};
}

std::vector<OpenVPNDock> ParseStatus(std::string_view text) {
  std::vector<OpenVPNDock> rows;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is still parsed; text then becomes empty, which ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto row = ParseRow(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

Result<std::vector<OpenVPNDock>> GetConnectedDocksFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Error err = Error::New(fmt::format("open {}: {}", path, Errno(errno)));
    Logf("Could not read VPN docks from [{}], error |{}|", path, err.Message());
    return std::unexpected(err);
  }
  std::ostringstream text;
  // An empty file sets the fail flag of text, not the bad flag of in, so it gives an empty list
  // rather than an error.
  text << in.rdbuf();
  if (in.bad()) {
    Error err = Error::New(fmt::format("read {}: {}", path, Errno(errno)));
    Logf("Could not read VPN docks from [{}], error |{}|", path, err.Message());
    return std::unexpected(err);
  }
  return ParseStatus(text.str());
}

std::string ConsoleReader::Feed(char byte) {
  std::string out;
  // A carriage return is noted but not stored, so one in mid-line vanishes: "ab", CR, "c" is
  // collected as "abc".
  if (byte == '\r') {
    carriage_return_ = true;
  } else if (byte == '\n' && carriage_return_) {
    // The flag stays set: CR LF LF ends a further, empty line.
    std::string line;
    // The swap leaves line_ empty, ready for the next line, before the finished one is handled.
    line.swap(line_);
    out = HandleLine(line);
  } else {
    // Bytes over the limit are dropped, but the line still ends normally and is handled in its
    // shortened form.
    if (line_.size() < kMaxLine) line_.push_back(byte);
    carriage_return_ = false;
  }
  // The password prompt ends in ":" without a line end; a console without a
  // password gets it at the ":" of its greeting instead.
  if (state_ == OpenVPNLogin && byte == ':') {
    // The colon is already in line_, which is not cleared here. When it came from the greeting,
    // the rest of that line is added behind it, and HandleLine, by then in OpenVPNPostLogin, can
    // still find the help text in it. The state change keeps later colons from sending the
    // password again.
    out += password_ + "\r\n";
    state_ = OpenVPNPostLogin;
  }
  return out;
}

std::string ConsoleReader::HandleLine(const std::string& line) {
  switch (state_) {
    case OpenVPNLogin:
    case OpenVPNQuit:
      return {};
    case OpenVPNPostLogin:
      if (line.find("type 'help' for more info") != std::string::npos) {
        state_ = OpenVPNStatus;
        return "status\r\n";
      }
      return {};
    case OpenVPNStatus:
      // Only the report's own closing line ends it: a common name such as
      // "BACKEND-7" must not cut the list short.
      if (line == "END") {
        state_ = OpenVPNQuit;
        return "quit\r\n";
      }
      if (auto row = ParseRow(line)) rows_.push_back(std::move(*row));
      return {};
  }
  return {};
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // Splitting at the last colon keeps those inside an IPv6 host: "[::1]:7505" gives "::1" and
  // "7505" once the brackets are removed.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(fmt::format("address {}: missing port", address));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return Fail(fmt::format("address {}: missing port", address));
  return std::pair{std::string(host), std::string(port)};
}

Result<int> DialTCP(const std::string& address, std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (gai != 0) return Fail(fmt::format("dial tcp {}: {}", address, ::gai_strerror(gai)));
  std::string last = "no address";
  // One deadline covers the connection attempts to all resolved addresses, so an unresponsive
  // first address leaves less time for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // With a non-blocking socket connect returns at once with EINPROGRESS, and the poll below can
    // limit the wait.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errno(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      // A ready socket means only that the attempt has ended; SO_ERROR tells whether it succeeded.
      // The result is put into errno because the failure path below builds its message from there.
      if (ready == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        errno = ready == 0 ? ETIMEDOUT : errno;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      // The socket goes back to blocking mode before it is handed out, so WriteAll can wait in
      // send instead of failing with EAGAIN.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    last = Errno(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(fmt::format("dial tcp {}: {}", address, last));
}

Result<std::vector<OpenVPNDock>> GetConnectedDocksFromTelnet(const std::string& address, const std::string& password,
                                                             std::chrono::milliseconds read_timeout) {
  auto fd = DialTCP(address, read_timeout);
  if (!fd) {
    Logf("Could not connect to telnet server. [{}]\n", fd.error().Message());
    return std::unexpected(fd.error());
  }
  ConsoleReader reader(password);
  Status outcome;
  // The reader runs as a task of its own; discovery reads its rows only after
  // the task has ended.
  std::thread task([&] { outcome = RunConsole(*fd, reader, read_timeout); });
  // The task uses outcome, reader and fd by reference, so it must have ended before the socket is
  // closed and the results are read.
  task.join();
  ::close(*fd);
  // Rows gathered before a failure are discarded, so a partial list is not mistaken for a full
  // one.
  if (!outcome) return Fail("failed read status from console", outcome.error());
  return reader.rows();
}

}  // namespace ostrel::zorbin

/*
 * Opens a listening TCP socket from a "host:port" text, accepts connections on it and decides
 * whether an accept error can be survived. Listen splits and resolves the text, tries the
 * addresses until one binds, and hands the descriptor to a Listener, which owns it until
 * destruction. Accept wraps a new descriptor as a plain or TLS connection. Its failures go through
 * AcceptErrorPolicy::Recover, which tells the caller whether to accept again. The policy keeps its
 * back-off without a lock, so each accepting thread needs its own.
 */
#include "session/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "session/socket_connection.h"

namespace ostrel::session {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(std::string_view address) {
  // Brackets keep the colons of an IPv6 host apart from the port's: "[::1]:4000" has its ']' at 4,
  // giving host "::1" and port "4000".
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return Fail("missing port in address");
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  // A bare "::1:4000" is refused, since the last group could be address or port.
  if (address.substr(0, colon).find(':') != std::string_view::npos) return Fail("too many colons in address");
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Binds and listens on one candidate address; the socket or the failed call.
Result<int> Open(const addrinfo& ai, bool dual_stack) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return Fail(SyscallFailure("socket", errno));
  int one = 1;
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Replies are written whole; Nagle would only delay the last segment.
  // Accepted connections inherit the option, so no call per connection.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Cleared explicitly because the system default may be IPv6 only; it has to happen before bind.
  if (ai.ai_family == AF_INET6 && dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  const char* call = nullptr;
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    call = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    call = "listen";
  }
  if (call != nullptr) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(SyscallFailure(call, err));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, std::shared_ptr<TlsServerContext> tls) {
  const std::string context = fmt::format("listen tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(context, hp.error());
  // No host, or "::", means every address: one IPv6 socket that takes IPv4 too.
  bool wildcard = hp->host.empty() || hp->host == "::";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) return Fail(context, Error::New(fmt::format("lookup {}: {}", hp->host, ::gai_strerror(rc))));
  // These point into the list at `found`, so it is freed only after the last attempt.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) candidates.push_back(ai);
  }
  // A name listens on its IPv4 address first; the wildcard on dual-stack IPv6.
  int preferred = wildcard ? AF_INET6 : AF_INET;
  // The other family stays behind the preferred one as a fallback: a wildcard on a host without
  // IPv6 still gets its IPv4 socket. Within a family the resolver's order is kept.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const addrinfo* ai) { return ai->ai_family == preferred; });

  // Stands only if there is no candidate; otherwise the error of the last attempt is reported.
  Result<int> opened = Fail("no address to listen on");
  for (const addrinfo* ai : candidates) {
    opened = Open(*ai, wildcard);
    if (opened) break;
  }
  ::freeaddrinfo(found);
  if (!opened) return Fail(context, opened.error());

  // Asked back from the kernel, which picks the port when 0 was requested.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(*opened, reinterpret_cast<sockaddr*>(&bound), &len);
  int port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Listener>(new Listener(
      *opened, FormatSocketAddress(reinterpret_cast<sockaddr*>(&bound), len), port, std::move(tls)));
}

Listener::Listener(int fd, std::string address, int port, std::shared_ptr<TlsServerContext> tls)
    : fd_(fd), address_(std::move(address)), port_(port), tls_(std::move(tls)) {}

// No thread may still be in Accept here: the descriptor number could be reused at once.
// AcceptLoop's threads share ownership of the listener for as long as they run.
Listener::~Listener() { ::close(fd_); }

// Leaves the descriptor open, so its number stays reserved while other threads wake. On Linux
// their accept fails with EINVAL, which counts as fatal and so ends an accept loop.
void Listener::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void Listener::SetAcceptTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder becomes microseconds: 1500ms gives 1s and 500000us.
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<std::unique_ptr<Connection>> Listener::Accept() {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  // The flags apply to the new socket only; the listening one stays blocking, which is what makes
  // this call wait.
  int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // SO_RCVTIMEO ran out. Accepting tests for ErrTimeout before it consults the policy, so an
    // idle wait is not taken for a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(fmt::format("accept tcp {}", address_), ErrTimeout);
    return Fail(fmt::format("accept tcp {}", address_), SyscallFailure("accept4", errno));
  }
  SocketEnds ends{fd, FormatSocketAddress(reinterpret_cast<sockaddr*>(&peer), peer_len)};
  if (tls_) {
    auto conn = TlsConnection::New(tls_, fd, std::move(ends));
    if (!conn) return Fail(fmt::format("accept tcp {}", address_), conn.error());
    return std::unique_ptr<Connection>(std::move(*conn));
  }
  return std::unique_ptr<Connection>(std::make_unique<SocketConnection>(fd, std::move(ends)));
}

AcceptErrorKind ClassifyAcceptError(const Error& error) {
  const auto* sys = error.As<SyscallError>();
  if (sys == nullptr) return AcceptErrorKind::kFatal;
  switch (sys->errnum()) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return AcceptErrorKind::kTransient;
    // Exhaustion does not pass by itself, and an immediate retry would likely fail again and spin;
    // the pause gives other sessions time to free resources.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrorKind::kBackOff;
    default:
      return AcceptErrorKind::kFatal;
  }
}

AcceptErrorPolicy::AcceptErrorPolicy(Sleeper sleep) : sleep_(std::move(sleep)) {
  // The default argument is an empty function, and calling one would throw.
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

bool AcceptErrorPolicy::Recover(const Error& error) {
  switch (ClassifyAcceptError(error)) {
    case AcceptErrorKind::kTransient:
      logging::Warn().Msgf("Accept error: {}; retrying", error.Message());
      return true;
    case AcceptErrorKind::kBackOff:
      // Successive failures wait 5, 10, 20 and so on to 640ms, then 1000ms, as 1280 is capped.
      // Transient errors in between leave the step as it is; only Accepted resets it.
      backoff_ = backoff_ == std::chrono::milliseconds::zero() ? kFirstBackOff : std::min(backoff_ * 2, kMaxBackOff);
      logging::Warn().Msgf("Accept error: {}; retrying in {}ms", error.Message(), backoff_.count());
      sleep_(backoff_);
      return true;
    case AcceptErrorKind::kFatal:
      break;
  }
  return false;
}

}  // namespace ostrel::session

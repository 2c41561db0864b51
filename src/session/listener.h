// The key listener: a TCP socket on host:port that hands out plain or
// TLS-wrapped connections, and the accept loop's error policy.
//
// Accept blocks; several threads may wait in it at once, and each connection
// goes to one of them. A TLS connection comes back before any TLS byte is
// exchanged: its session runs Handshake().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "session/connection.h"
#include "session/tls_connection.h"

namespace ostrel::session {

class Listener {
 public:
  // Opens "host:port" with SO_REUSEADDR. The host may be an IPv4 address, a
  // bracketed IPv6 address ("[::1]:4000"), a name, or empty (all addresses,
  // IPv6 and IPv4). With `tls` every accepted connection speaks TLS.
  // Errors read "listen tcp <address>: <call>: <reason>".
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address,
                                                  std::shared_ptr<TlsServerContext> tls = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection. Errors carry a SyscallError with the errno, for
  // ClassifyAcceptError; after the accept time-out without a connection the
  // error matches ErrTimeout.
  Result<std::unique_ptr<Connection>> Accept();

  // How long Accept waits for a connection; zero (the default) for ever.
  void SetAcceptTimeout(std::chrono::milliseconds timeout);

  // The bound address ("127.0.0.1:40123"; the real port when 0 was asked).
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

  // Wakes a blocked Accept (which then fails) and refuses further ones; the
  // socket itself is released by the destructor. Safe from another thread.
  void Shutdown();

 private:
  Listener(int fd, std::string address, int port, std::shared_ptr<TlsServerContext> tls);
  int fd_;
  std::string address_;
  int port_;
  std::shared_ptr<TlsServerContext> tls_;
};

enum class AcceptErrorKind {
  kTransient,  // ECONNABORTED, EINTR, EPROTO: try again at once
  kBackOff,    // EMFILE, ENFILE, ENOBUFS, ENOMEM: try again after a pause
  kFatal,      // anything else: the daemon ends
};

AcceptErrorKind ClassifyAcceptError(const Error& error);

// The accept loop's answer to an accept error:
//   auto conn = listener.Accept();
//   if (!conn) { if (!policy.Recover(conn.error())) logging::Fatal(conn.error().Message()); continue; }
//   policy.Accepted();
class AcceptErrorPolicy {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  static constexpr std::chrono::milliseconds kFirstBackOff{5};
  static constexpr std::chrono::milliseconds kMaxBackOff{1000};

  // `sleep` waits for a back-off; the default sleeps the calling thread.
  explicit AcceptErrorPolicy(Sleeper sleep = {});

  // A transient error is logged (and, when resources ran out, waited out
  // with a back-off that doubles from 5ms to at most 1s): true, go on.
  // A fatal error returns false and is not logged; the caller ends the process.
  bool Recover(const Error& error);
  // A connection came in: the next back-off starts short again.
  void Accepted() { backoff_ = std::chrono::milliseconds::zero(); }

 private:
  Sleeper sleep_;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace ostrel::session

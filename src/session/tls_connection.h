// TLS key connections. The listener wraps each accepted socket without any
// TLS traffic; the server handshake runs later, in the session's own thread,
// through Handshake() under the read deadline, so a slow or silent client
// never holds up the accept loop.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "session/connection.h"
#include "session/socket_io.h"

namespace ostrel::session {

// The server side of TLS: one PEM certificate (with any chain that follows
// it in the file) and its private key. No client certificate is requested;
// everything else is OpenSSL's default. Shared, read-only, by all sessions.
class TlsServerContext {
 public:
  // Fails (never prompts) on an unreadable file, a key protected by a
  // passphrase, or a key that does not match the certificate.
  static Result<std::shared_ptr<TlsServerContext>> Load(const std::string& cert_file, const std::string& key_file);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class TlsConnection : public Connection {
 public:
  // Takes ownership of a connected socket (made non-blocking); no byte is
  // sent or read yet. On failure the socket is closed.
  static Result<std::unique_ptr<TlsConnection>> New(std::shared_ptr<TlsServerContext> context, int fd,
                                                    SocketEnds ends);
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // The server handshake; a Read before it runs the handshake implicitly
  // under the read's deadline.
  Status Handshake(Deadline deadline) override;
  // Decrypted bytes that OpenSSL already holds are returned at once,
  // without waiting for the socket.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer, Deadline deadline) override;
  Status WriteAll(std::span<const std::uint8_t> data, Deadline deadline) override;
  std::string RemoteAddress() const override { return ends_.remote; }
  Status Close() override;
  Status Reset() override;
  std::size_t Queued() const override { return QueuedBytes(fd_); }
  void Abort() override { AbortSocket(fd_); }

 private:
  TlsConnection(std::shared_ptr<TlsServerContext> context, SSL* ssl, int fd, SocketEnds ends);
  // Turns a failed SSL_* call into "wait and retry" (an empty Status) or the
  // error that ends the operation.
  Status Await(int ret, const char* op, Deadline deadline);

  std::shared_ptr<TlsServerContext> context_;
  SSL* ssl_;
  int fd_;
  SocketEnds ends_;
  bool broken_ = false;  // a fatal TLS error: no close_notify may follow
};

}  // namespace ostrel::session

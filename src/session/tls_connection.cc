#include "session/tls_connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "common/openssl_error.h"

namespace ostrel::session {
namespace {

// The oldest queued OpenSSL error (the root cause) as "tls: <reason>", or
// `fallback`; the thread's error queue is emptied either way.
Error TlsError(const char* fallback) {
  return Error::New("tls: " + common::TakeOpenSSLError(common::OpenSSLText::kReason).value_or(fallback));
}

int FdOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the key has gone; this one uses send(MSG_NOSIGNAL) so that a vanished
// peer is only an error value.
int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(FdOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(FdOf(bio), data, static_cast<std::size_t>(length), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  // Lets OpenSSL tell a closed stream (BIO_eof) from a socket error.
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// Key files protected by a passphrase are refused instead of prompting on
// the daemon's terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::Load(const std::string& cert_file,
                                                                  const std::string& key_file) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail("failed create tls context", TlsError("out of memory"));
  std::shared_ptr<TlsServerContext> context(new TlsServerContext(ctx));
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return Fail("failed load tls certificate " + cert_file, TlsError("no certificate"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail("failed load tls private key " + key_file, TlsError("no private key"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Fail("failed load tls key pair", TlsError("private key does not match public key"));
  }
  // Partial writes let WriteAll keep its own offset across WANT_WRITE;
  // released buffers keep idle sessions small.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  ERR_clear_error();
  return context;
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<TlsConnection>> TlsConnection::New(std::shared_ptr<TlsServerContext> context, int fd,
                                                          SocketEnds ends) {
  ERR_clear_error();
  BIO_METHOD* method = SocketBioMethod();
  SSL* ssl = method != nullptr ? SSL_new(context->native()) : nullptr;
  BIO* bio = ssl != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return Fail("failed create tls connection", SyscallFailure("SSL_new", ENOMEM));
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsConnection>(new TlsConnection(std::move(context), ssl, fd, std::move(ends)));
}

TlsConnection::TlsConnection(std::shared_ptr<TlsServerContext> context, SSL* ssl, int fd, SocketEnds ends)
    : context_(std::move(context)), ssl_(ssl), fd_(fd), ends_(std::move(ends)) {}

TlsConnection::~TlsConnection() {
  if (fd_ >= 0) (void)Close();
  SSL_free(ssl_);
}

Status TlsConnection::Await(int ret, const char* op, Deadline deadline) {
  int saved_errno = errno;
  int error = SSL_get_error(ssl_, ret);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    bool reading = error == SSL_ERROR_WANT_READ;
    auto ready = WaitReady(fd_, reading ? POLLIN : POLLOUT, deadline);
    if (!ready) return Fail(ends_.Context(reading ? "read" : "write"), ready.error());
    if (*ready == Ready::kTimedOut) return Fail(ends_.Context(reading ? "read" : "write"), ErrTimeout);
    return {};
  }
  if (error == SSL_ERROR_ZERO_RETURN) {  // close_notify
    ERR_clear_error();
    return Fail(ErrEOF);
  }
  broken_ = true;
  unsigned long code = ERR_peek_error();
  if (error == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
      ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // Keys often just close the socket; that is the end of the stream too.
    ERR_clear_error();
    return Fail(ErrEOF);
  }
  if (error == SSL_ERROR_SYSCALL && code == 0) {
    if (saved_errno == 0) return Fail(ErrEOF);
    return Fail(ends_.Context(op), SyscallFailure(op[0] == 'w' ? "send" : "recv", saved_errno));
  }
  return Fail(ends_.Context(op), TlsError("protocol error"));
}

Status TlsConnection::Handshake(Deadline deadline) {
  if (fd_ < 0) return Fail(ErrClosed);
  if (Passed(deadline)) return Fail("failed tls handshake", Error::Wrap(ends_.Context("read"), ErrTimeout));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) return {};
    if (auto st = Await(ret, "read", deadline); !st) return Fail("failed tls handshake", st.error());
  }
}

Result<std::size_t> TlsConnection::Read(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (fd_ < 0) return Fail(ErrClosed);
  if (buffer.empty()) return 0;
  // Checked before SSL_read: a record that OpenSSL already holds is not
  // handed out past the deadline either.
  if (Passed(deadline)) return Fail(ends_.Context("read"), ErrTimeout);
  int want = buffer.size() > INT_MAX ? INT_MAX : static_cast<int>(buffer.size());
  for (;;) {
    // SSL_read comes before any poll: a record that OpenSSL has already
    // taken off the socket is invisible to poll but must be returned now.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_, buffer.data(), want);
    if (n > 0) return static_cast<std::size_t>(n);
    if (auto st = Await(n, "read", deadline); !st) return std::unexpected(st.error());
  }
}

Status TlsConnection::WriteAll(std::span<const std::uint8_t> data, Deadline deadline) {
  if (fd_ < 0) return Fail(ErrClosed);
  if (Passed(deadline)) return Fail(ends_.Context("write"), ErrTimeout);
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t left = data.size() - done;
    int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_, data.data() + done, chunk);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (auto st = Await(n, "write", deadline); !st) return st;
  }
  return {};
}

Status TlsConnection::Close() {
  if (fd_ < 0) return Fail(ErrClosed);
  if (!broken_ && SSL_is_init_finished(ssl_)) {
    // One try at close_notify; the socket is non-blocking, so this never waits.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  return CloseSocket(fd_, ends_, false);
}

Status TlsConnection::Reset() { return CloseSocket(fd_, ends_, true); }

}  // namespace ostrel::session

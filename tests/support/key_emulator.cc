/*
 * Speaks the client end of a framed, encrypted protobuf link, so that tests can drive a server on
 * the loopback interface. Outgoing messages get a payload CRC, optional AES-CTR encryption and an
 * 8-byte header in Envelope, then byte stuffing, a second CRC and flags in Frame; incoming bytes
 * pass through Push, Unframe and Next, which undo those layers in reverse. KeyLink holds the state
 * of the conversation (buffered input, the pending ECDH pair, the session key), and KeyEmulator
 * adds a plain or TLS socket with deadlines. Commands outside the plain set need a session key, so
 * Connect and then Exchange normally come before them.
 */
#include "support/key_emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ostrel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kFlag = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;

// CRC-16/MCRF4XX, bit by bit: reflected 0x1021, start 0xFFFF, no complement.
std::uint16_t Crc(std::span<const std::uint8_t> data) {
  // Empty input returns this start value, 0xFFFF. Envelope relies on that for a message that
  // encodes to no bytes: its payload is then just the CRC, FF FF.
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return crc;
}

// The bytes that may not appear raw between the flags. XOR with 0x20 turns them into 5E, 5D, 28
// and 5F, none of which is in this set, so an escaped byte can't be mistaken for a flag or another
// escape.
bool Stuffed(std::uint8_t b) { return b == 0x7E || b == 0x7D || b == 0x08 || b == 0x7F; }

Bytes FrameBody(std::span<const std::uint8_t> body) {
  Bytes out{kFlag};
  auto put = [&out](std::uint8_t b) {
    if (Stuffed(b)) {
      out.push_back(kEscape);
      out.push_back(b ^ 0x20);
    } else {
      out.push_back(b);
    }
  };
  for (std::uint8_t b : body) put(b);
  // The frame check is the complemented CRC, low byte first, and is stuffed like the body because
  // either of its bytes may equal a flag. An empty body gives 0xFFFF ^ 0xFFFF = 0, so the frame is
  // 7E 00 00 7E, which Unframe refuses as short.
  std::uint16_t fcs = Crc(body) ^ 0xFFFF;
  put(fcs & 0xFF);
  put(fcs >> 8);
  out.push_back(kFlag);
  return out;
}

// Reports the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that a later
// failure isn't described by leftovers of this one.
std::string SslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// The free function is a template argument, so the smart pointers below carry no extra state. It
// must return void, which is why Bio uses BIO_free_all: BIO_free returns an int and would not
// match.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Serves both directions, since CTR mode XORs the same key stream to encrypt and to decrypt. The
// key and the IV must each hold 16 bytes; the lengths are not checked here, so callers check them
// first. CTR has no padding, so the output is as long as the input and no final call is needed.
Result<Bytes> AesCtr(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                     std::span<const std::uint8_t> in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      (!in.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)) {
    return Fail("aes-ctr: " + SslError());
  }
  return out;
}

// The key's own ECDH key pair for one exchange.
struct KeyAgreement {
  PKey key;
  KeyCurve curve;

  // Both P-256 variants get the same kind of key pair; they differ only in how Parameters encodes
  // the public key.
  static Result<KeyAgreement> Make(KeyCurve curve) {
    EVP_PKEY* k = curve == KeyCurve::kX25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (k == nullptr) return Fail("keygen: " + SslError());
    return KeyAgreement{PKey(k), curve};
  }

  Bytes PublicKey() const {
    // Large enough for either form: 32 bytes for X25519, 65 for an uncompressed P-256 point. The
    // buffer is cut to the real length at the end.
    Bytes pub(80);
    std::size_t len = 0;
    if (curve == KeyCurve::kX25519) {
      // The raw-key call reads len as the buffer's capacity before it writes the key length there,
      // so it can't start at zero. The P-256 call takes the capacity as a separate argument.
      len = pub.size();
      EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len);
    } else {
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(), &len);
    }
    pub.resize(len);
    return pub;
  }

  Bytes Parameters() const {
    Bytes pub = PublicKey();
    Bytes out;
    // The last byte of each prefix is the length of the key that follows: 0x20 is 32 and 0x41 is
    // 65. The bare form sends the point with no prefix at all.
    switch (curve) {
      case KeyCurve::kX25519: out = {0x03, 0x00, 0x1D, 0x20}; break;
      case KeyCurve::kP256Record: out = {0x03, 0x00, 0x17, 0x41}; break;
      case KeyCurve::kP256Bare: break;
    }
    out.insert(out.end(), pub.begin(), pub.end());
    return out;
  }

  // The secret from the server's parameters: a length byte and its public key.
  Result<Bytes> Derive(std::string_view server_params) const {
    // The length byte must cover exactly the rest: an X25519 reply is 33 bytes starting with 0x20,
    // a P-256 reply 66 bytes starting with 0x41. The cast matters where char is signed, as a
    // length byte of 0x80 or more would otherwise compare as negative. Unlike Parameters, no curve
    // prefix is expected here.
    if (server_params.empty() || static_cast<std::uint8_t>(server_params[0]) != server_params.size() - 1) {
      return Fail("server parameters malformed");
    }
    auto point = reinterpret_cast<const unsigned char*>(server_params.data() + 1);
    std::size_t point_len = server_params.size() - 1;
    PKey peer;
    if (curve == KeyCurve::kX25519) {
      peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, point_len));
    } else {
      PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      // A writable array because the OSSL_PARAM constructor takes a non-const char pointer; the
      // size 0 passed with it makes OpenSSL measure the string itself.
      char group[] = "P-256";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(point), point_len),
          OSSL_PARAM_construct_end()};
      EVP_PKEY* p = nullptr;
      if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
          EVP_PKEY_fromdata(ctx.get(), &p, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        peer.reset(p);
      }
    }
    if (!peer) return Fail("server public key refused: " + SslError());
    PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The first derive call, with a null buffer, only asks for the room needed; the second fills
    // the secret and sets its actual length.
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
      return Fail("derive: " + SslError());
    }
    Bytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return Fail("derive: " + SslError());
    secret.resize(len);
    return secret;
  }
};

std::string AsString(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace

bool KeyLinkPlainCommand(int command) {
  // 0 to 3 are the hello and parameter exchange, which run before a session key exists, and 239 is
  // what Final sends. Framed and Next both decide on encryption from this list, so a change here
  // affects both directions.
  return command == 0 || command == 1 || command == 2 || command == 3 || command == 239;
}

// ---- KeyLink ----

struct KeyLink::Receiver {
  // The receive state outlives a call, so a frame may arrive split over several Push calls at any
  // byte, even between an escape and the byte it escapes.
  std::deque<std::uint8_t> rx;
  bool in_frame = false;
  bool escaped = false;
  Bytes frame;

  // The next good frame body out of rx, if one is complete. A bad FCS is an error.
  Result<std::optional<Bytes>> Unframe() {
    while (!rx.empty()) {
      std::uint8_t b = rx.front();
      rx.pop_front();
      if (b == kFlag) {
        // A flag closes a frame only when bytes were collected since the opening one, so 7E 7E
        // counts as a single opening. Clearing escaped also drops an escape left dangling before
        // the previous closing flag.
        if (!in_frame || frame.empty()) {  // opening flag (or doubled flags)
          in_frame = true;
          escaped = false;
          frame.clear();
          continue;
        }
        // The frame state is reset before the checks below, so after an error the next call goes
        // on with whatever follows the bad frame in rx. The next frame needs an opening flag of
        // its own; bytes before that flag are skipped.
        in_frame = false;
        Bytes got = std::move(frame);
        frame.clear();
        // Two bytes are the check sequence, so anything under three has no body.
        if (got.size() < 3) return Fail("short frame");
        // Low byte first, as FrameBody writes it: the trailing bytes 34 12 read as 0x1234.
        std::uint16_t fcs = static_cast<std::uint16_t>(got[got.size() - 2] | got[got.size() - 1] << 8);
        got.resize(got.size() - 2);
        if ((Crc(got) ^ 0xFFFF) != fcs) return Fail("frame check sequence wrong");
        return std::optional<Bytes>(std::move(got));
      }
      if (!in_frame) continue;
      if (b == kEscape) {
        escaped = true;
        continue;
      }
      frame.push_back(escaped ? b ^ 0x20 : b);
      escaped = false;
    }
    return std::optional<Bytes>();
  }
};

struct KeyLink::Agreement {
  // Wraps the file-local KeyAgreement so that the header can declare this type without showing
  // OpenSSL.
  KeyAgreement agreement;
};

KeyLink::KeyLink() : rx_(std::make_unique<Receiver>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Receiver and
// Agreement to delete them. A moved-from KeyLink has no receiver, so assign a new one before
// calling Push or Next on it.
KeyLink::~KeyLink() = default;
KeyLink::KeyLink(KeyLink&&) noexcept = default;
KeyLink& KeyLink::operator=(KeyLink&&) noexcept = default;

std::vector<std::uint8_t> KeyLink::Frame(std::span<const std::uint8_t> body) { return FrameBody(body); }

Result<std::vector<std::uint8_t>> KeyLink::Envelope(int command, const google::protobuf::Message& message,
                                                    bool encrypt) const {
  std::string encoded;
  if (!message.SerializeToString(&encoded)) return Fail("encode failed");
  Bytes payload(encoded.begin(), encoded.end());
  // The CRC covers the plain protobuf bytes and is encrypted together with them. It is stored
  // uncomplemented and low byte first, which lets Next check it by running the CRC over everything
  // and expecting zero.
  std::uint16_t crc = Crc(payload);
  payload.push_back(crc & 0xFF);
  payload.push_back(crc >> 8);
  // The header is the command byte and seven zero bytes, and it stays readable even when the
  // payload is encrypted. For a 10-byte message the plain body is 8 + 10 + 2 = 20 bytes and the
  // encrypted one 8 + 16 + 12 = 36.
  Bytes body(8, 0);
  body[0] = static_cast<std::uint8_t>(command);
  if (encrypt) {
    if (!HasSessionKey()) return Fail("no session key");
    // Each message gets a fresh random IV, sent in front of the ciphertext. Repeating one under
    // the same key would repeat the CTR key stream.
    Bytes iv(16);
    RAND_bytes(iv.data(), 16);
    auto ct = AesCtr(session_key_, iv, payload);
    if (!ct) return Fail(ct.error());
    body.insert(body.end(), iv.begin(), iv.end());
    body.insert(body.end(), ct->begin(), ct->end());
  } else {
    body.insert(body.end(), payload.begin(), payload.end());
  }
  return body;
}

Result<std::vector<std::uint8_t>> KeyLink::Framed(int command, const google::protobuf::Message& message) const {
  auto body = Envelope(command, message, !KeyLinkPlainCommand(command));
  if (!body) return Fail(body.error());
  return Frame(*body);
}

void KeyLink::Push(std::span<const std::uint8_t> bytes) { rx_->rx.insert(rx_->rx.end(), bytes.begin(), bytes.end()); }

Result<std::optional<KeyFrame>> KeyLink::Next() {
  auto body = rx_->Unframe();
  if (!body) return Fail(body.error());
  if (!body->has_value()) return std::optional<KeyFrame>();
  Bytes& b = **body;
  if (b.size() < 8) return Fail("frame shorter than its header");
  KeyFrame f;
  f.command = b[0];
  Bytes payload(b.begin() + 8, b.end());
  // A body that is only a header is accepted under any command, without a key or a CRC, and leaves
  // encrypted false. CertificateCheck relies on that flag to refuse such a reply.
  if (!KeyLinkPlainCommand(f.command) && !payload.empty()) {
    if (!HasSessionKey()) return Fail("encrypted reply without a session key");
    if (payload.size() < 16) return Fail("encrypted payload without IV");
    auto pt = AesCtr(session_key_, std::span(payload).first(16), std::span(payload).subspan(16));
    if (!pt) return Fail(pt.error());
    payload = std::move(*pt);
    f.encrypted = true;
  }
  if (!payload.empty()) {
    // Running the CRC over data followed by its own CRC gives zero. For an empty message the
    // payload is FF FF, whose CRC is 0, and cutting two bytes leaves nothing.
    if (payload.size() < 2 || Crc(payload) != 0) return Fail("payload CRC wrong");
    payload.resize(payload.size() - 2);
  }
  f.payload = std::move(payload);
  return std::optional<KeyFrame>(std::move(f));
}

// Stops at the first bad frame and returns only the error, without the frames parsed before it. An
// incomplete tail is no error: it stays buffered for the next Push.
Result<std::vector<KeyFrame>> KeyLink::ParseAll(std::span<const std::uint8_t> bytes) {
  Push(bytes);
  std::vector<KeyFrame> frames;
  for (;;) {
    auto f = Next();
    if (!f) return Fail(f.error());
    if (!f->has_value()) return frames;
    frames.push_back(std::move(**f));
  }
}

Result<pb::ParameterExchange> KeyLink::Offer(const KeyExchangeRequest& request) {
  auto agreement = KeyAgreement::Make(request.curve);
  if (!agreement) return Fail(agreement.error());
  pb::ParameterExchange msg;
  msg.set_ecdh_parameters(AsString(agreement->Parameters()));
  msg.set_public_cert(request.cert_pem);
  msg.set_token(request.token);
  if (!request.key_pem.empty()) {
    // The signature covers the exact parameter bytes being sent, so they must be set in the
    // message before this point.
    auto sig = Sign(request.key_pem, request.sign_instead.value_or(msg.ecdh_parameters()));
    if (!sig) return Fail(sig.error());
    msg.set_rsa_signature(*sig);
  }
  // Stored last, so a failed signature leaves an earlier offer in place; a successful one replaces
  // it.
  pending_ = std::make_unique<Agreement>(Agreement{std::move(*agreement)});
  return msg;
}

Status KeyLink::Agree(const pb::ParameterExchange& reply) {
  if (!pending_) return Fail("no parameters offered");
  auto secret = pending_->agreement.Derive(reply.ecdh_parameters());
  // The pair is dropped before the result is checked, so one offer serves one attempt, even a
  // failed one. The session key changes only at the end, and a failure keeps the former key.
  pending_.reset();
  if (!secret) return Fail(secret.error());
  if (secret->size() < 16) return Fail("shared secret too short");
  // The session key is the first 16 bytes of the raw shared secret, with no key derivation
  // function. Both curves give a 32-byte secret, of which bytes 16 to 31 go unused.
  session_key_.assign(secret->begin(), secret->begin() + 16);
  return {};
}

Result<std::string> KeyLink::Sign(const std::string& key_pem, std::string_view data) {
  Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("key: " + SslError());
  MdCtx md(EVP_MD_CTX_new());
  // The first EVP_DigestSign call, without a buffer, reports the largest signature size; the
  // second signs and sets the real length, to which the string is then cut.
  std::size_t len = 0;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail("sign: " + SslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail("sign: " + SslError());
  }
  sig.resize(len);
  return sig;
}

bool KeyLink::Verify(const std::string& cert_pem, std::string_view data, std::string_view signature) {
  Bio bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return false;
  // Borrowed from the certificate, so it must not be freed and is valid only while cert lives.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  MdCtx md(EVP_MD_CTX_new());
  bool ok = pub != nullptr && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // A mismatch leaves entries in OpenSSL's error queue, which would otherwise surface in the next
  // SslError text or mislead SSL_get_error.
  ERR_clear_error();
  return ok;
}

const Error& ErrSendTimedOut() {
  // One shared object, so that callers can recognise this cause under the "write" or "tls write"
  // error that WriteAll wraps around it.
  static const Error err = Error::New("send timed out");
  return err;
}

Result<pb::ParameterExchange> CertificateCheckRequest(const std::string& cert_pem, const std::string& key_pem) {
  pb::ParameterExchange msg;
  msg.set_public_cert(cert_pem);
  // The 32 random bytes travel in the ecdh_parameters field, though no key agreement follows: no
  // key pair is made and the link's session key stays as it is.
  Bytes data(32);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  msg.set_ecdh_parameters(AsString(data));
  auto sig = KeyLink::Sign(key_pem, msg.ecdh_parameters());
  if (!sig) return Fail(sig.error());
  msg.set_rsa_signature(*sig);
  return msg;
}

// ---- KeyEmulator ----

struct KeyEmulator::Socket {
  // A negative fd means not connected, and a null ssl means plain TCP; WriteAll and Read choose
  // their path by these two.
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool eof = false;
  bool reset = false;  // the end came as a reset

  ~Socket() { Close(); }

  // May be called repeatedly; Connect and the destructor both use it. SSL_set_fd leaves the
  // descriptor in our ownership, so SSL_free does not close it and it is closed once, here. No TLS
  // close_notify is sent, so the server sees just the TCP connection end.
  void Close() {
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    eof = false;
    reset = false;
  }

  Status WriteAll(std::span<const std::uint8_t> data) {
    if (fd < 0) return Fail("not connected");
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n;
      if (ssl != nullptr) {
        // Cleared first and saved right after the write, so that the value examined below belongs
        // to this call and not to an earlier one or to SSL_get_error.
        errno = 0;
        n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (n <= 0) {
          int saved = errno;
          int error = SSL_get_error(ssl, static_cast<int>(n));
          // On this blocking socket SO_SNDTIMEO makes a stalled write return early, which OpenSSL
          // reports as WANT_WRITE. Part of the data may already be out, so the stream can end in
          // the middle of a frame.
          if (error == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return Fail("tls write", ErrSendTimedOut());
          }
          if (error == SSL_ERROR_SYSCALL && saved != 0 && ERR_peek_error() == 0) {
            return Fail(std::string("tls write: ") + std::strerror(saved));
          }
          return Fail("tls write: " + SslError());
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would kill the test process. A send may take only part of the data, hence
        // the loop; the time-out applies to each send, not to the whole buffer.
        n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("write", ErrSendTimedOut());
          return Fail(std::string("write: ") + std::strerror(errno));
        }
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Reads what is there within the deadline; an empty result on time-out.
  Result<Bytes> Read(Clock::time_point deadline) {
    if (fd < 0) return Fail("not connected");
    if (eof) return Fail("connection closed");
    for (;;) {
      // Bytes OpenSSL has already decrypted no longer make the descriptor readable, so polling for
      // them could wait until the deadline with data at hand.
      if (ssl == nullptr || SSL_pending(ssl) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative time-out would make poll wait forever. With zero it still picks up data that
        // has already arrived, even after the deadline.
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Fail(std::string("poll: ") + std::strerror(errno));
        if (r == 0) return Bytes{};
      }
      std::uint8_t buf[4096];
      ssize_t n;
      if (ssl != nullptr) {
        // Without this, a stale ECONNRESET from an earlier call could be taken for a reset below.
        errno = 0;
        n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          int error = SSL_get_error(ssl, static_cast<int>(n));
          if (error == SSL_ERROR_WANT_READ) continue;
          // Set for an orderly end and for a failed read alike; later reads then fail at once
          // until Close. A failed poll does not set it, which lets WaitClosed tell the two apart.
          eof = true;
          reset = error == SSL_ERROR_SYSCALL && errno == ECONNRESET;
          return Fail("connection closed");
        }
      } else {
        n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof = true;
          reset = n < 0 && errno == ECONNRESET;
          return Fail(n == 0 ? std::string("connection closed") : std::string("read: ") + std::strerror(errno));
        }
      }
      return Bytes(buf, buf + n);
    }
  }
};

KeyEmulator::KeyEmulator() : socket_(std::make_unique<Socket>()) {}
KeyEmulator::~KeyEmulator() = default;

void KeyEmulator::Close() { socket_->Close(); }

Status KeyEmulator::Connect(int port, bool tls, std::chrono::milliseconds timeout, int receiveBuffer) {
  Socket& s = *socket_;
  s.Close();
  // A new link drops the old session key, the pending offer and any half-received frame, none of
  // which belong to the new connection.
  link_ = KeyLink();
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer > 0) ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // 1500 ms becomes 1 s and 500 * 1000 = 500000 microseconds. Zero would mean no time-out at all.
  // On Linux the send time-out also bounds the connect below.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(std::string("connect: ") + std::strerror(errno));
  }
  // For TLS the same time-out is put on receiving too, because the handshake blocks on reads that
  // no poll guards.
  if (!tls) return {};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (s.ctx == nullptr) return Fail("tls context: " + SslError());
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_NONE, nullptr);
  s.ssl = SSL_new(s.ctx);
  SSL_set_fd(s.ssl, s.fd);
  if (SSL_connect(s.ssl) != 1) return Fail("tls handshake: " + SslError());
  // A zero timeval removes the receive time-out again; from here on Read takes its deadline from
  // poll.
  timeval none{};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return {};
}

Status KeyEmulator::SendRaw(std::span<const std::uint8_t> bytes) { return socket_->WriteAll(bytes); }

// Neither encrypts nor adds a header or payload CRC, so the caller supplies the whole envelope,
// malformed if the test wants that.
Status KeyEmulator::SendBody(std::span<const std::uint8_t> body) { return socket_->WriteAll(KeyLink::Frame(body)); }

Status KeyEmulator::Send(int command, const google::protobuf::Message& message) {
  auto frame = link_.Framed(command, message);
  if (!frame) return Fail(frame.error());
  return socket_->WriteAll(*frame);
}

Result<KeyFrame> KeyEmulator::Receive(std::chrono::milliseconds timeout) {
  // Fixed once, so a server that trickles bytes can't extend the wait with each read.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered input is tried before the socket: when one read brings two frames, the second
    // Receive returns without reading again.
    auto f = link_.Next();
    if (!f) return Fail(f.error());
    if (f->has_value()) return std::move(**f);
    auto got = socket_->Read(deadline);
    if (!got) return Fail(got.error());
    if (got->empty()) return Fail("timed out waiting for a frame");
    link_.Push(*got);
  }
}

bool KeyEmulator::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto got = socket_->Read(deadline);
    // A reset counts as closed too, and an end seen by an earlier read gives true at once. The
    // result is false when there is no connection or poll failed.
    if (!got) return socket_->eof;
    if (got->empty()) return false;
    link_.Push(*got);
    auto f = link_.Next();
    // Bytes that don't complete a frame are tolerated; a whole frame or a broken one ends the wait
    // with false.
    if (!f || f->has_value()) return false;
  }
}

bool KeyEmulator::WaitReset(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // What arrives is not pushed to the link, so a later Receive won't find it.
    auto got = socket_->Read(deadline);
    if (!got) return socket_->reset;
    if (got->empty()) return false;
  }
}

bool KeyEmulator::WaitEnded(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    // POLLIN is left out so that unread replies don't wake the poll; POLLERR and POLLHUP are
    // reported without being asked for. With no connection the fd is -1, which poll ignores, so
    // the wait simply times out.
    pollfd p{socket_->fd, POLLRDHUP, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
    if (r == 0 || errno != EINTR) return false;
  }
}

Result<pb::HelloPacket> KeyEmulator::Hello(const pb::HelloPacket& hello) {
  if (auto s = Send(0, hello); !s) return Fail(s.error());
  // The next frame is taken as the answer, so earlier replies must have been received before this
  // call. Exchange and CertificateCheck work the same way.
  auto f = Receive();
  if (!f) return Fail(f.error());
  if (f->command != 1) return Fail("hello answered by command " + std::to_string(f->command));
  pb::HelloPacket reply;
  if (!reply.ParseFromArray(f->payload.data(), static_cast<int>(f->payload.size()))) return Fail("bad hello reply");
  return reply;
}

Result<pb::ParameterExchange> KeyEmulator::Exchange(const KeyExchangeRequest& request) {
  auto msg = link_.Offer(request);
  if (!msg) return Fail(msg.error());
  if (auto s = Send(2, *msg); !s) return Fail(s.error());
  auto f = Receive();
  if (!f) return Fail(f.error());
  if (f->command != 3) return Fail("parameter exchange answered by command " + std::to_string(f->command));
  pb::ParameterExchange reply;
  if (!reply.ParseFromArray(f->payload.data(), static_cast<int>(f->payload.size()))) {
    return Fail("bad parameter reply");
  }
  // A reply without parameters leaves the session key unchanged and the offered pair pending. Once
  // Agree succeeds, Send encrypts the commands that aren't plain with the new key.
  if (!reply.ecdh_parameters().empty()) {
    if (auto s = link_.Agree(reply); !s) return Fail(s.error());
  }
  return reply;
}

Result<pb::CertificateVerifyResponse> KeyEmulator::CertificateCheck(const std::string& cert_pem,
                                                                    const std::string& key_pem) {
  auto msg = CertificateCheckRequest(cert_pem, key_pem);
  if (!msg) return Fail(msg.error());
  // 108 is not a plain command, so this fails with "no session key" unless Exchange has agreed one
  // or the test has set one through link().
  if (auto s = Send(108, *msg); !s) return Fail(s.error());
  auto f = Receive();
  if (!f) return Fail(f.error());
  if (f->command != 109 || !f->encrypted) {
    return Fail("certificate check answered by command " + std::to_string(f->command));
  }
  pb::CertificateVerifyResponse reply;
  if (!reply.ParseFromArray(f->payload.data(), static_cast<int>(f->payload.size()))) return Fail("bad 109 reply");
  return reply;
}

Status KeyEmulator::Final() {
  // A bare 8-byte header with no payload CRC, unlike an empty message sent through Send, which
  // would add FF FF.
  Bytes body(8, 0);
  body[0] = 239;
  return SendBody(body);
}

}  // namespace ostrel::testing

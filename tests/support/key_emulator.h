// A key emulator: an electronic key's side of the key link, over a real TCP
// or TLS socket on the loopback interface.
//
// It is written apart from the daemon's own link code on purpose: its own
// framing and CRC (bitwise, not table-driven), its own AES-128-CTR, ECDH and
// RSA calls on OpenSSL EVP. Only the generated protobuf messages are shared,
// because they are the schema both sides must agree on. A fault in the
// daemon's framer, envelope or cipher therefore shows up as a failed
// exchange instead of being mirrored by the test.
//
// One emulator is one connection, used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "common/error.h"
#include "pb/vorn.pb.h"

namespace ostrel::testing {

// The plain commands of the link; every other command is encrypted.
bool KeyLinkPlainCommand(int command);

// The cause of a send that could not go on within the connection's send
// time-out: the server took nothing more, but did not end the connection.
const Error& ErrSendTimedOut();

// The key side of the ECDH parameters it offers.
enum class KeyCurve {
  kX25519,      // named-curve record 03 00 1D 20 + 32-byte key
  kP256Record,  // named-curve record 03 00 17 41 + 65-byte point
  kP256Bare,    // the 65-byte uncompressed point alone
};

// A received envelope: the command and its protobuf bytes, already
// decrypted (for encrypted commands) and stripped of their checked CRC.
struct KeyFrame {
  int command = -1;
  std::vector<std::uint8_t> payload;
  bool encrypted = false;
};

struct KeyExchangeRequest {
  std::string cert_pem;  // sent as public_cert when not empty
  std::string key_pem;   // PKCS#8 RSA key that signs ecdh_parameters, when not empty
  std::string token;     // session-cache token, when not empty
  KeyCurve curve = KeyCurve::kX25519;
  // Signs these bytes instead of ecdh_parameters (a forged proof).
  std::optional<std::string> sign_instead;
};

// The key's side of the link without a socket: envelopes, frames, the
// receiver, the key agreement and the session key. Unit tests drive a
// session's in-memory connection with it; KeyEmulator puts it on a socket.
class KeyLink {
 public:
  KeyLink();
  ~KeyLink();
  KeyLink(KeyLink&&) noexcept;
  KeyLink& operator=(KeyLink&&) noexcept;

  // 7E, stuffed body and FCS, 7E.
  static std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> body);
  // The envelope of `message` under `command`: header, protobuf, CRC,
  // encrypted under the session key when `encrypt` is set.
  Result<std::vector<std::uint8_t>> Envelope(int command, const google::protobuf::Message& message,
                                             bool encrypt) const;
  // Frame(Envelope(...)), encrypted exactly when `command` is not a plain one.
  Result<std::vector<std::uint8_t>> Framed(int command, const google::protobuf::Message& message) const;

  // Feeds received bytes; complete frames queue up for Next.
  void Push(std::span<const std::uint8_t> bytes);
  // The next received frame, none when no complete frame is queued, or an
  // error for a bad FCS, a short body, a bad CRC or an undecryptable payload.
  Result<std::optional<KeyFrame>> Next();
  // Every frame of `bytes` (a whole written stream), in order.
  Result<std::vector<KeyFrame>> ParseAll(std::span<const std::uint8_t> bytes);

  // The CLIENT_PARAM_EXCHANGE message for `request`; keeps the key's ECDH
  // key pair until Agree.
  Result<pb::ParameterExchange> Offer(const KeyExchangeRequest& request);
  // Agrees the session key from a SERVER_PARAM_EXCHANGE reply that carries
  // ecdh_parameters.
  Status Agree(const pb::ParameterExchange& reply);

  bool HasSessionKey() const { return session_key_.size() == 16; }
  const std::vector<std::uint8_t>& SessionKey() const { return session_key_; }
  void SetSessionKey(std::vector<std::uint8_t> key) { session_key_ = std::move(key); }

  // RSA PKCS#1 v1.5 SHA-256 over data with a PKCS#8 PEM key / checked with a PEM certificate.
  static Result<std::string> Sign(const std::string& key_pem, std::string_view data);
  static bool Verify(const std::string& cert_pem, std::string_view data, std::string_view signature);

 private:
  struct Receiver;
  struct Agreement;
  std::unique_ptr<Receiver> rx_;
  std::unique_ptr<Agreement> pending_;
  std::vector<std::uint8_t> session_key_;
};

class KeyEmulator {
 public:
  KeyEmulator();
  ~KeyEmulator();
  KeyEmulator(const KeyEmulator&) = delete;
  KeyEmulator& operator=(const KeyEmulator&) = delete;

  // Connects to 127.0.0.1:port; with TLS the handshake completes here (the
  // server certificate is not checked: a test peer). A send that cannot go
  // on for `timeout` fails with ErrSendTimedOut. A positive `receiveBuffer`
  // sets SO_RCVBUF (before the connect, so that the advertised window
  // follows it).
  Status Connect(int port, bool tls, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                 int receiveBuffer = 0);
  void Close();

  // Frames `body` and writes it.
  Status SendBody(std::span<const std::uint8_t> body);
  // Writes bytes as they are (several frames in one write, broken frames).
  Status SendRaw(std::span<const std::uint8_t> bytes);
  // Sends `message` encrypted exactly when `command` is not a plain one.
  Status Send(int command, const google::protobuf::Message& message);

  // The next frame; an error on time-out, close, a bad FCS, CRC or decryption.
  Result<KeyFrame> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closes the connection within `timeout`, with no
  // frame arriving before.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Reads and drops whatever comes until the end: true when the server
  // reset the connection within `timeout`, false on its end of stream or
  // the time-out.
  bool WaitReset(std::chrono::milliseconds timeout);
  // True when the server resets the connection, or its end of stream
  // arrives, within `timeout`. Reads nothing, so the replies stay queued: a
  // FIN behind replies that do not fit the receive window never shows.
  bool WaitEnded(std::chrono::milliseconds timeout);

  // CLIENT_HELLO, answered by SERVER_HELLO_ACK.
  Result<pb::HelloPacket> Hello(const pb::HelloPacket& hello);
  // CLIENT_PARAM_EXCHANGE, answered by SERVER_PARAM_EXCHANGE. When the reply
  // carries ecdh_parameters the session key is agreed from them.
  Result<pb::ParameterExchange> Exchange(const KeyExchangeRequest& request);
  // CERTIFICATE_VERIFY_REQUEST (encrypted), answered by CERTIFICATE_VERIFY_RESPONSE.
  Result<pb::CertificateVerifyResponse> CertificateCheck(const std::string& cert_pem, const std::string& key_pem);
  // FINAL; nothing comes back.
  Status Final();

  KeyLink& link() { return link_; }

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  KeyLink link_;
};

// The CERTIFICATE_VERIFY_REQUEST message: a random challenge signed with `key_pem`.
Result<pb::ParameterExchange> CertificateCheckRequest(const std::string& cert_pem, const std::string& key_pem);

}  // namespace ostrel::testing

// The session record and its operations. Internal to the session module:
// the command handlers that are session operations (hello, parameter
// exchange, certificate check, key details, key busy) are members here and
// live in their own files; everything else reaches a session through
// Session and SessionInfo.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cert/key_service.h"
#include "common/config.h"
#include "domain/model.h"
#include "ecc/ecc.h"
#include "encryption/aes.h"
#include "framer/hdlc.h"
#include "pb/vorn.pb.h"
#include "session/connection.h"
#include "session/handlers.h"
#include "session/session.h"
#include "session/token.h"
#include "session/unproven.h"

namespace ostrel::session {

class session final : public Session, public SessionInfo {
 public:
  session(std::unique_ptr<Connection> conn, const SessionOptions& options, const HandlerFactories& factories);
  ~session() override;

  void Run() override;
  const domain::Key* KeyDetails() const override { return key ? &*key : nullptr; }
  domain::KeySerialNumber KeySerial() const override { return keySerial; }

  // Called by the key details: the record becomes the session's key, its
  // serial the session's key serial when a record is given.
  void SetKeyDetails(std::optional<domain::Key> details);
  // End-of-session bookkeeping on FINAL; runs once per session.
  void Finish();

  // Frame and payload handling, exposed for the session's own tests.
  void handleFrame(std::span<const std::uint8_t> frame);
  Status handleEncrypted(pb::BufferType command, std::span<const std::uint8_t> payload);
  Status handleData(pb::BufferType command, std::span<const std::uint8_t> payload, bool encrypted);
  void handleMessageResponse(const proto::OstrelMessage& reply, bool encrypted);

  // Hello, parameter exchange and certificate check.
  Result<Reply> handleHello(std::span<const std::uint8_t> payload);
  Result<Reply> handleParameters(std::span<const std::uint8_t> payload, std::string_view secret,
                                 std::chrono::nanoseconds lifetime);
  // The SERVER_PARAM_EXCHANGE reply after a key agreement; with the
  // certificate proof (no valid token) signed, with the server certificate
  // and a new token bound to `identity`.
  Result<Reply> respondParameters(const ecc::CurveInformation& curve, bool tokenValid, const KeyIdentity& identity,
                                  std::string_view secret, std::chrono::nanoseconds lifetime);
  Result<Reply> invalidTokenParameters();
  Result<Reply> handleCertificateSwop(std::span<const std::uint8_t> payload);
  Result<Reply> respondCertificateSwop(bool success);

  // Key details (key_handler.cc): HELLO_SERVER_DETAILS, or FINAL when the key
  // can be neither found nor added or its claim does not fit the identity it
  // proved. handleKey makes the found or added record the session's key.
  Result<Reply> handleKeyDetails(std::span<const std::uint8_t> payload);
  std::optional<domain::Key> handleKey(const pb::KeyDetails& details);
  void handleKeyCertificate(const domain::Key& k);

  // Session operations of later features; until they are built they log the
  // command and answer nothing.
  Result<Reply> handleKeyBusy(pb::BufferType command, std::span<const std::uint8_t> payload);

  // Key events the session logs about itself at the platform (each but
  // EventKeyNotValid only for keys whose LogLoginEvent is set).
  void logKeyEvent(const domain::Key& k, domain::EventType type);
  void logKeyNotValid(const domain::Key& k);
  void logLoginEvent(const domain::Key& k);
  void logTransferSuccess(const domain::Key& k);
  void logTransferFailed(const domain::Key& k);
  void logEventUploadSuccess(const domain::Key& k);
  void logEventUploadFailed(const domain::Key& k);

  // State read by the key details and by tests.
  const std::optional<cert::X509Certificate>& RemotePublicCert() const { return remotePublicCert; }
  const std::optional<KeyIdentity>& ProvenIdentity() const { return identity; }
  bool HasSessionKey() const { return sharedKey.size() >= 16; }
  bool KeyShown() const { return keyShown; }
  bool Running() const { return running; }

 private:
  // "0x%08X [%s]" of the key, or "unknown" without one.
  std::string keyText() const;
  std::span<const std::uint8_t> getKey() const { return std::span(sharedKey).first(16); }
  // Replaces the session key (the old one wiped); the cipher is keyed anew
  // at its next use, and the key has to show the new one before anything
  // runs for it.
  void setSessionKey(std::vector<std::uint8_t> key);
  // The cipher of the session key, both directions; keyed on first use.
  Result<encryption::AESCipher*> sessionCipher();
  HandlerContext handlerContext() const;
  NotificationHandler* setupNotificationHandler();
  Result<Reply> dispatch(pb::BufferType command, std::span<const std::uint8_t> payload);
  // The deadline of the next read or write: the read time-out from now once
  // the key has shown a session key; before that the one deadline the read
  // time-out after the accept, so a connection that dribbles bytes, or
  // sends without reading, ends then whatever it does. A recorded exchange
  // sent again passes the identity proof but cannot show the key. None
  // without a read time-out.
  Deadline ioDeadline() const;
  // Ends the session without FINAL: the read loop stops and a started event
  // upload is reported as failed.
  void abandon();
  // Ends the session at once: nothing more of the current read is handled.
  // With `missedDeadline` the connection is closed with a reset.
  void halt(bool missedDeadline);

  bool running = true;
  std::unique_ptr<Connection> conn;
  // Counts the connection against the listener's bound until it shows a
  // session key; released before the connection closes.
  UnprovenConnections::Ticket unproven;
  std::string remoteAddress;
  std::uint32_t maxRXSize;
  std::uint32_t maxTXSize;
  framer::HDCLFramer hdlcFramer;
  std::vector<std::uint8_t> sharedKey;
  // An encrypted payload from the key decrypted under the current session
  // key and passed its CRC. Until then no encrypted command is handled, and
  // the first one that fails ends the session.
  bool keyShown = false;
  // Some session key was shown on this connection: per-operation deadlines
  // from then on, also across a later exchange.
  bool connectionProven = false;
  std::optional<encryption::AESCipher> cipher;
  // Kept between payloads (see common::Room): the decrypted payload, wiped
  // after its handling; a reply's ciphertext; a reply's frame.
  std::vector<std::uint8_t> plainBuffer;
  std::vector<std::uint8_t> sealedBuffer;
  std::vector<std::uint8_t> wireBuffer;
  common::JWTSettings jwtSettings;
  std::shared_ptr<cert::KeyService> keyService;
  std::optional<cert::X509Certificate> remotePublicCert;
  // The identity the key proved (certificate or token); once set, every later
  // parameter exchange must prove the same one.
  std::optional<KeyIdentity> identity;
  domain::KeySerialNumber keySerial = 0;
  std::optional<domain::Key> key;
  // Key details were accepted once: only then does the end of the session
  // reach the services.
  bool keyAccepted = false;
  std::unique_ptr<TransactionHandler> transactionHandler;
  std::shared_ptr<service::ITransactionService> transactionService;
  std::unique_ptr<EventUploadHandler> eventHandler;
  std::shared_ptr<service::IVornService> vornService;
  std::shared_ptr<NotificationHandler> notificationHandler;
  std::shared_ptr<const sessionLogic> logic;
  std::unique_ptr<RequestManager> requestManager;
  bool useLiveGPS;
  std::chrono::nanoseconds tcpReadTimeout;
  // The read time-out after the accept: the latest moment for the key to
  // show a session key (none without a read time-out).
  Deadline identityDeadline;
  EventOptions eventOptions;
  HandlerFactories factories;
  bool finished = false;
  // The session ended mid-read (a reply that could not be written in time, a
  // key that failed to show the session key): nothing more is handled or sent.
  bool halted = false;
  // The peer missed a deadline: the connection ends with a reset.
  bool resetOnClose = false;
};

// Logs that no handler serves `command` yet; no reply.
Result<Reply> NotHandled(pb::BufferType command);

// A key event as the session records it: the key's id, serial and position,
// the type and the current time.
domain::Event BuildKeyEvent(const domain::Key& key, domain::EventType type);

// A session with its own handler factories (tests put fakes in).
std::unique_ptr<session> NewSessionWith(std::unique_ptr<Connection> conn, const SessionOptions& options,
                                        const HandlerFactories& factories);

}  // namespace ostrel::session

#include "session/session.h"

#include <openssl/crypto.h>

#include "common/buffer.h"
#include "common/flags.h"
#include "common/logging.h"
#include "encryption/aes.h"
#include "framer/crc16.h"
#include "pb/encoding.h"
#include "service/interfaces.h"
#include "session/session_impl.h"

namespace ostrel::session {
namespace {

const logging::Logger kLog{"session"};

bool unencryptedCommand(int command) {
  switch (command) {
    case pb::CLIENT_HELLO:
    case pb::SERVER_HELLO_ACK:
    case pb::CLIENT_PARAM_EXCHANGE:
    case pb::SERVER_PARAM_EXCHANGE:
    case pb::FINAL:
      return true;
    default:
      return false;
  }
}

// Decrypted payloads never outlive their handling in readable form.
struct Wiped {
  std::span<std::uint8_t> bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

const Error CorruptEncryptedPayload = Error::New("encrypted payload corrupt");

std::shared_ptr<const sessionLogic> NewSessionLogic(bool logTransferEvents, bool ignoreGPSCoordinates,
                                                    bool serialForPin) {
  return std::make_shared<const sessionLogic>(sessionLogic{logTransferEvents, ignoreGPSCoordinates, serialForPin});
}

SessionOptions NewSessionOptions(std::shared_ptr<cert::KeyService> keyService,
                                 std::shared_ptr<service::ITransactionService> transactionService,
                                 std::shared_ptr<service::IVornService> vornService, std::uint32_t maxRXSize,
                                 std::uint32_t maxTXSize, std::shared_ptr<const sessionLogic> logic,
                                 common::JWTSettings jwtSettings, bool useLiveGPS,
                                 std::chrono::nanoseconds tcpReadTimeout, EventOptions eventOptions) {
  return SessionOptions{std::move(keyService), std::move(transactionService), std::move(vornService),
                        maxRXSize,             maxTXSize,                     std::move(logic),
                        std::move(jwtSettings), useLiveGPS,                   tcpReadTimeout,
                        eventOptions};
}

std::unique_ptr<Session> NewSession(std::unique_ptr<Connection> conn, const SessionOptions& options) {
  return NewSessionWith(std::move(conn), options, DefaultHandlerFactories());
}

std::unique_ptr<session> NewSessionWith(std::unique_ptr<Connection> conn, const SessionOptions& options,
                                        const HandlerFactories& factories) {
  return std::make_unique<session>(std::move(conn), options, factories);
}

session::session(std::unique_ptr<Connection> c, const SessionOptions& options, const HandlerFactories& f)
    : conn(std::move(c)),
      remoteAddress(conn->RemoteAddress()),
      maxRXSize(options.maxRXSize == 0 ? 1 : options.maxRXSize),
      maxTXSize(options.maxTXSize),
      hdlcFramer(framer::NewHDLCFramer(static_cast<std::int32_t>(options.maxTXSize))),
      jwtSettings(options.jwtSettings),
      keyService(options.keyService),
      transactionService(options.transactionService),
      vornService(options.vornService),
      logic(options.logic ? options.logic : NewSessionLogic(false, false, false)),
      useLiveGPS(options.useLiveGPS),
      tcpReadTimeout(options.tcpReadTimeout),
      identityDeadline(DeadlineAfter(options.tcpReadTimeout)),
      eventOptions(options.eventOptions),
      factories(f) {
  if (options.unproven) unproven = options.unproven->Admit(*conn);
  if (logging::Enabled(logging::Level::kDebug)) {
    kLog.Debug().Msgf("Connection established from {}", remoteAddress);
  }
}

session::~session() {
  if (!sharedKey.empty()) OPENSSL_cleanse(sharedKey.data(), sharedKey.size());
}

void session::setSessionKey(std::vector<std::uint8_t> newKey) {
  if (!sharedKey.empty()) OPENSSL_cleanse(sharedKey.data(), sharedKey.size());
  sharedKey = std::move(newKey);
  keyShown = false;
  cipher.reset();
}

Result<encryption::AESCipher*> session::sessionCipher() {
  if (!HasSessionKey()) return Fail("no session key");
  if (!cipher) {
    auto made = encryption::NewAESCipher(getKey());
    if (!made) return std::unexpected(made.error());
    cipher.emplace(std::move(*made));
  }
  return &*cipher;
}

std::string session::keyText() const { return key ? key->String() : "unknown"; }

Deadline session::ioDeadline() const {
  return connectionProven ? DeadlineAfter(tcpReadTimeout) : identityDeadline;
}

void session::abandon() {
  running = false;
  if (logic->logTransferEvents && eventHandler && key) logEventUploadFailed(*key);
}

void session::halt(bool missedDeadline) {
  halted = true;
  resetOnClose = resetOnClose || missedDeadline;
  abandon();
}

void session::SetKeyDetails(std::optional<domain::Key> details) {
  if (details) {
    keySerial = details->Serial;
    keyAccepted = true;
  }
  key = std::move(details);
}

void session::Run() {
  if (tcpReadTimeout.count() > 0) {
    logging::Info().Msgf("Session's TCP Read Timeout for [{}] enabled to {}", remoteAddress,
                         flags::FormatDuration(tcpReadTimeout));
  }
  auto readFailed = [this](const Error& err) {
    abandon();
    if (unproven.Dropped()) {
      // Pushed out for a newer connection; the bound's own warning counts
      // these, a line each would flood the log.
      resetOnClose = true;
      return;
    }
    if (err.Is(ErrTimeout)) {
      // A peer that let the deadline pass may have stopped reading too: what
      // is still queued for it must not outlive the session.
      resetOnClose = true;
      logging::Err().Msgf("Read timeout {} for {}", err.Message(), keyText());
    } else {
      logging::Err().Msgf("Error while reading data for {}. {}", keyText(), err.Message());
    }
  };
  // TLS connections shake hands here, in the session's own thread, under the
  // same deadline as a read.
  if (auto hs = conn->Handshake(ioDeadline()); !hs) readFailed(hs.error());
  std::vector<std::uint8_t> buffer(maxRXSize);
  while (running) {
    auto n = conn->Read(buffer, ioDeadline());
    if (!n) {
      readFailed(n.error());
      break;
    }
    if (logging::Enabled(logging::Level::kDebug)) {
      kLog.Debug().Msgf("Received {} bytes from {} for {}", *n, remoteAddress, keyText());
    }
    // Every byte of the read is fed, even after a frame that ended the
    // session with FINAL; a halt stops it (no reply can go out, or the key
    // used up its one try at the session key).
    std::span<const std::uint8_t> rest(buffer.data(), *n);
    while (!rest.empty() && !halted) {
      auto r = hdlcFramer.UnframeBlock(rest);
      if (r.length > 0) handleFrame(r.frame);
    }
  }
  unproven.Release();
  // Replies still queued at the end mean a peer that sends without reading
  // (an honest key reads each reply before its next command): a reset frees
  // them at once, where a close would leave them in the kernel for as long
  // as the peer keeps its window shut.
  if (conn->Queued() > 0) resetOnClose = true;
  auto closed = resetOnClose ? conn->Reset() : conn->Close();
  if (!closed) logging::Err().Msgf("Error closing socket: {}", closed.error().Message());
}

void session::handleFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < proto::kHeaderSize) {
    logging::Err().Msgf("Frame of {} bytes is shorter than its header, dropped", frame.size());
    return;
  }
  auto command = static_cast<pb::BufferType>(frame[0]);
  auto payload = frame.subspan(proto::kHeaderSize);
  if (unencryptedCommand(command)) {
    (void)handleData(command, payload, false);
  } else {
    (void)handleEncrypted(command, payload);
  }
}

Status session::handleEncrypted(pb::BufferType command, std::span<const std::uint8_t> payload) {
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debug().Msgf("Handle encrypted data for command {}", pb::BufferTypeName(command));
  }
  // Nothing runs for a key before it has shown the session key, not even a
  // command with an empty payload that needs no decryption: without a
  // session key such a command is refused, after a parameter exchange it
  // must show the key. A recorded exchange sent again passes the identity
  // proof, but its sender cannot compute the session key.
  if (keyShown && payload.empty()) return handleData(command, payload, true);
  Wiped plain;
  bool ok = false;
  if (payload.size() >= encryption::kIVSize && HasSessionKey()) {
    auto c = sessionCipher();
    if (c) {
      plain.bytes = common::Room(plainBuffer, payload.size() - encryption::kIVSize);
      ok = (*c)->DecryptTo(payload, plain.bytes) && framer::CRC16Valid(plain.bytes).valid;
    }
  }
  if (!ok) {
    logging::Err().Msgf("Invalid encrypted payload for message {}", static_cast<int>(command));
    // One try per exchange: were the session to go on, a sender without the
    // key could try frame after frame until one passed the 16-bit CRC.
    if (HasSessionKey() && !keyShown) halt(false);
    return Fail(CorruptEncryptedPayload);
  }
  keyShown = true;
  if (!connectionProven) {
    connectionProven = true;
    unproven.Release();
  }
  return handleData(command, plain.bytes, true);
}

Status session::handleData(pb::BufferType command, std::span<const std::uint8_t> payload, bool encrypted) {
  if (command == pb::FINAL) {
    Finish();
    return {};
  }
  std::span<const std::uint8_t> data;
  if (!payload.empty()) {
    auto check = framer::CRC16Valid(payload);
    if (!check.valid) {
      logging::Err().Msgf("CRC error when handling data for command {}", pb::BufferTypeName(command));
      return {};
    }
    data = check.data;
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debug().Msgf("Handling {} from [{}] for key {}", pb::BufferTypeName(command), remoteAddress,
                          keyText());
  }
  auto reply = dispatch(command, data);
  if (!reply) {
    logging::Err().Msgf("Failed to handle request. {}", reply.error().Message());
    return Fail(reply.error());
  }
  if (*reply) handleMessageResponse(**reply, encrypted);
  return {};
}

HandlerContext session::handlerContext() const {
  return HandlerContext{vornService, transactionService, maxTXSize, logic, eventOptions};
}

NotificationHandler* session::setupNotificationHandler() {
  if (!notificationHandler && factories.notification) notificationHandler = factories.notification(handlerContext());
  return notificationHandler.get();
}

Result<Reply> session::dispatch(pb::BufferType command, std::span<const std::uint8_t> payload) {
  switch (static_cast<int>(command)) {
    case pb::CLIENT_HELLO:
      return handleHello(payload);
    case pb::CLIENT_PARAM_EXCHANGE:
      return handleParameters(payload, jwtSettings.Secret, jwtSettings.Duration);
    case pb::HELLO_KEY_DETAILS:
      return handleKeyDetails(payload);
    case pb::ACCESS_REQUEST:
      if (!transactionHandler && factories.transaction) transactionHandler = factories.transaction(handlerContext());
      if (!transactionHandler) return NotHandled(command);
      return transactionHandler->Handle(command, payload, *this);
    case pb::ACKNOWLEDGE_MESSAGE:
      // Nothing to acknowledge before the first ACCESS_REQUEST.
      if (!transactionHandler) return Reply{};
      return transactionHandler->Handle(command, payload, *this);
    case pb::NOTIFICATION_REQUEST:
      if (setupNotificationHandler() == nullptr) return NotHandled(command);
      return notificationHandler->Handle(command, payload, *this);
    case pb::KEY_BUSY:
      return handleKeyBusy(command, payload);
    case pb::EVENT_UPLOAD_REQUEST:
      if (!eventHandler && factories.eventUpload) eventHandler = factories.eventUpload(handlerContext(), KeyDetails());
      if (!eventHandler) return NotHandled(command);
      return eventHandler->Handle(command, payload, *this);
    case pb::UPDATE_REQUEST:
    case pb::FILE_TRANSFER_RESPONSE:
    case pb::TRANSFER_ACK:
    case pb::CA_INFO_REPLY:
      if (!requestManager && factories.requestManager) {
        setupNotificationHandler();
        requestManager = factories.requestManager(handlerContext(), notificationHandler);
      }
      if (!requestManager) return NotHandled(command);
      return requestManager->Handle(command, payload, *this);
    case pb::CERTIFICATE_VERIFY_REQUEST:
      return handleCertificateSwop(payload);
    default:
      return Reply{};
  }
}

void session::handleMessageResponse(const proto::OstrelMessage& reply, bool encrypted) {
  std::optional<proto::CipherEncoder> aes;
  if (encrypted) {
    auto c = sessionCipher();
    if (!c) {
      logging::Err().Msgf("Failed to pack reply {}. {}", pb::BufferTypeName(reply.Command()), c.error().Message());
      return;
    }
    aes.emplace(**c);
  }
  // Header and ciphertext go into the frame as two parts, and the frame into
  // a buffer the session keeps: one copy of the reply after encryption.
  auto body = reply.PackParts(aes ? static_cast<const proto::Encoder&>(*aes) : proto::DefaultEncoder(), sealedBuffer);
  if (!body) {
    logging::Err().Msgf("Failed to pack reply {}. {}", pb::BufferTypeName(reply.Command()), body.error().Message());
    return;
  }
  auto room = common::Room(wireBuffer, framer::HDCLFramer::MaxFrameSize(proto::kHeaderSize + body->encoded.size()));
  auto frame = room.first(hdlcFramer.FrameTo({body->header, body->encoded}, room));
  auto written = conn->WriteAll(frame, ioDeadline());
  if (key) logging::Debug().Msgf("{} - Sending response", key->String());
  if (!written) {
    logging::Err().Msgf("Failed to write bytes to [{}]. {}", remoteAddress, written.error().Message());
    // A key that does not take its replies would hold the session for ever;
    // other write errors show at the next read.
    if (written.error().Is(ErrTimeout)) halt(true);
  } else {
    logging::Debug().Msgf("Wrote {} bytes to [{}]", frame.size(), remoteAddress);
  }
}

void session::Finish() {
  // Two FINAL frames in one read must not report the session twice.
  if (finished) return;
  finished = true;
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debug().Msgf("{} Session completed successfully", keyText());
  }
  // A peer whose key details were never accepted has proven nothing that
  // the services could book: its end reaches neither the platform nor the
  // store, not even with a serial of 0.
  if (!keyAccepted) {
    running = false;
    return;
  }
  if (eventHandler && logic->logTransferEvents && key) logEventUploadSuccess(*key);
  if (transactionHandler) {
    bool success = transactionHandler->Success();
    if (success && key && vornService) (void)vornService->UpdateDownloadState(key->Serial, "UPDATED");
    if (logic->logTransferEvents) {
      if (success) {
        if (key) logTransferSuccess(*key);
        if (transactionService) transactionService->ClearCache(keySerial);
      } else if (key) {
        logTransferFailed(*key);
      }
    }
  } else if (transactionService) {
    (void)transactionService->NoSchedulesSent(keySerial, false);
  }
  if (requestManager && vornService) {
    auto ids = requestManager->DownloadedFiles();
    if (!ids.empty()) (void)static_cast<service::IFileService&>(*vornService).TransferCompleted(ids);
  }
  running = false;
}

}  // namespace ostrel::session

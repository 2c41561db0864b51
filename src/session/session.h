// A key session: one accepted key connection, served by one thread from the
// first byte to the close.
//
// The daemon's accept loop does, per accepted connection:
//
//   auto s = session::NewSession(std::move(connection), options);
//   std::thread([s = std::move(s)] { s->Run(); }).detach();
//
// Run reads frames, checks and decrypts payloads, dispatches them by command
// and writes each reply framed, encrypted exactly when its request was. It
// returns once the key sent FINAL, closed the connection, stayed silent
// past the read time-out, left a reply unread for the read time-out, had
// not proven an identity (certificate or token) by the read time-out after
// the accept, or was pushed out, before it showed its session key, by the
// listener's bound (SessionOptions::unproven); the connection is closed
// then, with a reset when replies are still queued for the peer. A Session
// is used by one thread only; the options' services and session logic are
// shared, read-only, by all sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/config.h"
#include "common/error.h"
#include "domain/model.h"
#include "session/connection.h"

namespace ostrel::cert {
class KeyService;
}
namespace ostrel::service {
class IVornService;
class ITransactionService;
}  // namespace ostrel::service

namespace ostrel::session {

class UnprovenConnections;

// The switches that start-up sets once for all sessions.
struct sessionLogic {
  bool logTransferEvents = false;
  bool ignoreGPSCoordinates = false;
  bool serialForPin = false;
};

std::shared_ptr<const sessionLogic> NewSessionLogic(bool logTransferEvents, bool ignoreGPSCoordinates,
                                                    bool serialForPin);

// Settings of the event upload, handed to its manager.
struct EventOptions {
  bool EnableCache = true;
  std::chrono::nanoseconds EventWaterMark{0};
};

// What start-up hands to every session; each session copies it.
struct SessionOptions {
  std::shared_ptr<cert::KeyService> keyService;
  std::shared_ptr<service::ITransactionService> transactionService;
  std::shared_ptr<service::IVornService> vornService;
  std::uint32_t maxRXSize = 4096;
  std::uint32_t maxTXSize = 4096;
  std::shared_ptr<const sessionLogic> logic;
  // Session-cache tokens; a Duration of zero or less issues and accepts none.
  common::JWTSettings jwtSettings;
  bool useLiveGPS = false;
  std::chrono::nanoseconds tcpReadTimeout{0};  // zero or less: no deadline, for reads and writes
  EventOptions eventOptions;
  // The listener's bound on connections without a session key, shared by
  // all its sessions; none: no bound.
  std::shared_ptr<UnprovenConnections> unproven;
};

SessionOptions NewSessionOptions(std::shared_ptr<cert::KeyService> keyService,
                                 std::shared_ptr<service::ITransactionService> transactionService,
                                 std::shared_ptr<service::IVornService> vornService, std::uint32_t maxRXSize,
                                 std::uint32_t maxTXSize, std::shared_ptr<const sessionLogic> logic,
                                 common::JWTSettings jwtSettings, bool useLiveGPS,
                                 std::chrono::nanoseconds tcpReadTimeout, EventOptions eventOptions);

class Session {
 public:
  virtual ~Session() = default;
  // Serves the connection until the session ends, then closes it.
  virtual void Run() = 0;
};

// What a session tells its handlers about its key.
class SessionInfo {
 public:
  virtual ~SessionInfo() = default;
  // The key record once the key details are known, else none.
  virtual const domain::Key* KeyDetails() const = 0;
  // 0 until the key details are known.
  virtual domain::KeySerialNumber KeySerial() const = 0;
};

// "encrypted payload corrupt": an encrypted payload that did not decrypt to
// bytes with a good CRC (or came before any session key).
extern const Error CorruptEncryptedPayload;

std::unique_ptr<Session> NewSession(std::unique_ptr<Connection> conn, const SessionOptions& options);

}  // namespace ostrel::session

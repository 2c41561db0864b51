// The seam between the session core and the command handlers that a session
// creates lazily, on the first command that needs each: the transaction
// handler (ACCESS_REQUEST, ACKNOWLEDGE_MESSAGE), the event-upload handler
// (EVENT_UPLOAD_REQUEST), the notification handler (NOTIFICATION_REQUEST)
// and the update-phase request manager (UPDATE_REQUEST, FILE_TRANSFER_RESPONSE,
// TRANSFER_ACK, CA_INFO_REPLY).
//
// A feature plugs in by implementing its interface below and returning it
// from its factory in DefaultHandlerFactories() (handlers_pending.cc); a
// factory that returns nullptr means the feature is not built, and the
// session logs the command and ignores it. Handlers belong to their session's
// thread and die with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "pb/vorn.pb.h"
#include "proto/secure.h"
#include "session/session.h"

namespace ostrel::session {

// A handler's answer: a reply to send, or nullptr for none.
using Reply = std::unique_ptr<proto::OstrelMessage>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // `payload` is the protobuf encoding, CRC checked and removed.
  virtual Result<Reply> Handle(pb::BufferType command, std::span<const std::uint8_t> payload,
                               SessionInfo& session) = 0;
};

class TransactionHandler : public CommandHandler {
 public:
  // True once the key confirmed every schedule message of the delivery.
  virtual bool Success() const = 0;
};

class EventUploadHandler : public CommandHandler {
 public:
  virtual bool Success() const = 0;
};

class NotificationHandler : public CommandHandler {};

class RequestManager : public CommandHandler {
 public:
  // Ids of the file transfers downloaded in this session, in download order.
  virtual std::vector<std::string> DownloadedFiles() const = 0;
};

// What a factory may use; the services and logic are shared, read-only.
struct HandlerContext {
  std::shared_ptr<service::IVornService> vornService;
  std::shared_ptr<service::ITransactionService> transactionService;
  std::uint32_t maxTXSize = 0;
  std::shared_ptr<const sessionLogic> logic;
  EventOptions eventOptions;
};

struct HandlerFactories {
  // First ACCESS_REQUEST.
  std::function<std::unique_ptr<TransactionHandler>(const HandlerContext&)> transaction;
  // First EVENT_UPLOAD_REQUEST; `key` is the session's key at that moment (may be null).
  std::function<std::unique_ptr<EventUploadHandler>(const HandlerContext&, const domain::Key* key)> eventUpload;
  // First NOTIFICATION_REQUEST or update command.
  std::function<std::shared_ptr<NotificationHandler>(const HandlerContext&)> notification;
  // First update command; `notification` is the session's (shared with command 13).
  std::function<std::unique_ptr<RequestManager>(const HandlerContext&, std::shared_ptr<NotificationHandler>)>
      requestManager;
};

// The factories of the features built into this daemon.
const HandlerFactories& DefaultHandlerFactories();

}  // namespace ostrel::session

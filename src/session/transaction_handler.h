// The session side of the schedule delivery: decodes the key's ACCESS_REQUEST
// and ACKNOWLEDGE_MESSAGE, hands them to the session's transaction manager
// and picks the next reply by a fixed priority (setup, notification,
// fingerprints, transactions, lock information, user information), ending
// with an empty TRANSACTION_REPLY once every item is confirmed.
//
// One handler per session, made on the first ACCESS_REQUEST and used only by
// the session's thread.
#pragma once

#include <memory>
#include <span>

#include "common/error.h"
#include "manager/transaction_manager.h"
#include "session/handlers.h"

namespace ostrel::session {

class transactionHandler final : public TransactionHandler {
 public:
  // `service` only keeps the schedule service that the manager uses alive.
  transactionHandler(std::unique_ptr<manager::ITransactionManager> manager,
                     std::shared_ptr<service::ITransactionService> service);

  // ACCESS_REQUEST and ACKNOWLEDGE_MESSAGE; any other command gets no reply.
  Result<Reply> Handle(pb::BufferType command, std::span<const std::uint8_t> payload,
                       SessionInfo& session) override;
  bool Success() const override { return Successful(); }

  // True only when a reply found every item confirmed and the manager's
  // schedules were fetched without error and delivered whole: an access
  // request before the key details, a key that is not validated (nothing is
  // fetched) or a failed fetch is no delivery.
  bool Successful() const;
  // Nothing to do at the end of a session; kept for the session's calls.
  void Complete(const sessionLogic&) {}

 private:
  Result<Reply> handleServerMessages(domain::KeySerialNumber serial);

  std::unique_ptr<manager::ITransactionManager> transactionManager;
  std::shared_ptr<service::ITransactionService> service;
  bool success = false;
};

// The handler with a new TransactionManager over the context's schedule
// service, batch bound and switches; nullptr without a schedule service.
std::unique_ptr<TransactionHandler> NewTransactionHandler(const HandlerContext& context);

}  // namespace ostrel::session

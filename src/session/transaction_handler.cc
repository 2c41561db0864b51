/*
 * Feeds access requests and acknowledgements into a transaction manager and lets the work still
 * left there choose the answer. An access request initializes the manager and an acknowledgement
 * confirms sequences; both then end in handleServerMessages, so each of these messages draws at
 * most one reply. The handler itself remembers only whether a reply ever found nothing left. The
 * busy message is handled apart from this and touches neither manager nor handler.
 */
#include "session/transaction_handler.h"

#include <optional>
#include <utility>

#include "common/logging.h"
#include "pb/codec.h"
#include "session/session_impl.h"

namespace ostrel::session {
namespace {

logging::Line Debug(domain::KeySerialNumber serial) {
  return std::move(logging::Logger("transaction").Debug().Str("key", domain::Hex(serial)));
}

}  // namespace

transactionHandler::transactionHandler(std::unique_ptr<manager::ITransactionManager> manager,
                                       std::shared_ptr<service::ITransactionService> service)
    : transactionManager(std::move(manager)), service(std::move(service)) {}

// success is never cleared once set, so from then on the answer follows Delivered().
bool transactionHandler::Successful() const { return success && transactionManager->Delivered(); }

Result<Reply> transactionHandler::Handle(pb::BufferType command, std::span<const std::uint8_t> payload,
                                         SessionInfo& session) {
  const domain::KeySerialNumber serial = session.KeySerial();
  switch (command) {
    case pb::ACCESS_REQUEST: {
      pb::AccessRequest request;
      // A damaged request still asks for access: go on with what it yielded.
      if (auto s = pb::Unmarshal(payload, request); !s) {
        logging::Warn().Msgf("Failed to unmarshal request [{}]", s.error().Message());
      }
      Debug(serial).Msg("Key requesting access");
      if (request.has_details()) Debug(serial).Msgf("Box No {}", request.details().key_box());
      const domain::Key* key = session.KeyDetails();
      const auto& fp = request.fingerprint_data();
      // Without key details the manager is still initialized, with no key, and a reply is chosen
      // as usual. The key and the fingerprint bytes are handed over as copies, since the request
      // ends with this block.
      transactionManager->Initialize(key ? std::optional(*key) : std::nullopt, domain::Bytes(fp.begin(), fp.end()));
      return handleServerMessages(serial);
    }
    case pb::ACKNOWLEDGE_MESSAGE: {
      pb::AcknowledgeMessage ack;
      // Unlike a damaged access request, a damaged acknowledgement ends the call with an error
      // before the loop, so none of its sequences is confirmed.
      if (auto s = pb::Unmarshal(payload, ack); !s) {
        logging::Warn().Msgf("Failed to acknowledge messages [{}]", s.error().Message());
        return std::unexpected(s.error());
      }
      // Thousands of confirmations in a large delivery: the line (and the
      // key's hex text) only when debug lines are written.
      const bool debug = logging::Enabled(logging::Level::kDebug);
      // The whole batch is confirmed before one reply is chosen: three sequences in one
      // acknowledgement draw one reply, not three.
      for (std::uint32_t sequence : ack.sequences()) {
        if (debug) Debug(serial).Msgf("Key confirmed {}", sequence);
        (void)transactionManager->Confirm(sequence);
      }
      return handleServerMessages(serial);
    }
    default:
      return Reply{};
  }
}

// The order of the tests is the order of delivery. With fingerprints and transactions both left,
// fingerprints are sent, and transactions wait for a call in which FingerprintsLeft() is false.
Result<Reply> transactionHandler::handleServerMessages(domain::KeySerialNumber serial) {
  auto& m = *transactionManager;
  if (m.TransactionConfigLeft()) {
    Debug(serial).Msg("Sending transaction configuration");
    return m.TransactionConfig();
  }
  if (m.NotificationLeft()) {
    Debug(serial).Msg("Sending transaction notification");
    return m.Notification();
  }
  if (m.FingerprintsLeft()) {
    Debug(serial).Msg("Sending fingerprints");
    return m.Fingerprints();
  }
  if (m.TransactionsLeft()) {
    Debug(serial).Msg("Sending transactions");
    return m.Transactions();
  }
  if (m.LockInformationLeft()) {
    Debug(serial).Msg("Sending lock information");
    return m.LockInformation();
  }
  if (m.UserInformationLeft()) {
    Debug(serial).Msg("Sending user information");
    return m.UserInformation();
  }
  Debug(serial).Msg("All transactions messages sent and confirmed");
  // This point is also reached when there was nothing to send from the start, which is why
  // Successful() asks the manager as well.
  success = true;
  return m.Empty();
}

std::unique_ptr<TransactionHandler> NewTransactionHandler(const HandlerContext& context) {
  if (!context.transactionService) return nullptr;
  // A context without switches gets the default ones.
  const sessionLogic logic = context.logic ? *context.logic : sessionLogic{};
  auto manager = std::make_unique<manager::TransactionManager>(context.maxTXSize, logic.ignoreGPSCoordinates,
                                                               logic.serialForPin, *context.transactionService);
  return std::make_unique<transactionHandler>(std::move(manager), context.transactionService);
}

// A damaged message is logged and gives an empty reply, not an error to the caller.
Result<Reply> session::handleKeyBusy(pb::BufferType, std::span<const std::uint8_t> payload) {
  pb::KeyBusy busy;
  if (auto s = pb::Unmarshal(payload, busy); !s) {
    logging::Warn().Msgf("Failed to unmarshal key busy [{}]", s.error().Message());
    return Reply{};
  }
  logging::Debug().Msgf("Key is at sequence {}", busy.progress());
  return Reply{};  // KEY_BUSY is never answered
}

}  // namespace ostrel::session

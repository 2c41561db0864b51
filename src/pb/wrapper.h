// ITransactionalMessage: the schedule messages a key acknowledges by their
// sequence number. The schedule delivery keeps its pending messages as
// ITransactionalMessage and drops each once its Sequential() is acknowledged.
// Only the six sequenced messages can be wrapped (checked at compile time).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>

#include "pb/vorn.pb.h"

namespace ostrel::pb {

class ITransactionalMessage {
 public:
  virtual ~ITransactionalMessage() = default;
  virtual std::uint32_t Sequential() const = 0;
  // The wrapped message, for encoding.
  virtual const google::protobuf::Message& Message() const = 0;
};

template <class T>
concept TransactionalMessage =
    std::same_as<T, Transaction> || std::same_as<T, FingerprintInformation> || std::same_as<T, UserInformation> ||
    std::same_as<T, LockStatusInformation> || std::same_as<T, KeyTransactionSetup> || std::same_as<T, Notification>;

template <TransactionalMessage T>
class Transactional final : public ITransactionalMessage {
 public:
  explicit Transactional(T message) : message_(std::move(message)) {}
  std::uint32_t Sequential() const override { return message_.sequence(); }
  const google::protobuf::Message& Message() const override { return message_; }
  const T& Get() const { return message_; }

 private:
  T message_;
};

template <TransactionalMessage T>
std::unique_ptr<ITransactionalMessage> NewTransactionalMessage(T message) {
  return std::make_unique<Transactional<T>>(std::move(message));
}

}  // namespace ostrel::pb

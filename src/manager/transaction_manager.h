// The schedule side of one key session: fetches the key's schedules once
// through the schedule service, numbers everything the key needs (setup,
// notification, fingerprints, transactions, lock states, users) as link
// items, and builds size-bounded replies from the items not yet confirmed.
//
// A batch takes items of its kind in order while the reply so far plus the
// next item alone stays within 80 % of the transmit size, and stops at the
// first that does not fit. An item too large for any batch goes out alone
// when its reply still fits one frame; otherwise it is dropped with an error
// line (and the delivery no longer counts as complete), so that it never
// holds back the items behind it.
//
// One manager per session, used only by its thread: no locking. Every reply
// operation returns the message to send, none (nullptr) when there is nothing
// of that kind, or the error of CreateOstrelMessage.
#pragma once

#include <google/protobuf/message.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "pb/vorn.pb.h"
#include "proto/secure.h"
#include "service/interfaces.h"

namespace ostrel::manager {

using Reply = std::unique_ptr<proto::OstrelMessage>;

class ITransactionManager {
 public:
  virtual ~ITransactionManager() = default;
  virtual Status Confirm(std::uint32_t sequence) = 0;
  virtual Result<Reply> Empty() = 0;
  virtual Result<Reply> Fingerprints() = 0;
  virtual bool FingerprintsLeft() const = 0;
  virtual void Initialize(const std::optional<domain::Key>& key, const domain::Bytes& fingerprint) = 0;
  virtual Result<Reply> LockInformation() = 0;
  virtual bool LockInformationLeft() const = 0;
  virtual Result<Reply> Notification() = 0;
  virtual bool NotificationLeft() const = 0;
  virtual Result<Reply> TransactionConfig() = 0;
  virtual bool TransactionConfigLeft() const = 0;
  virtual Result<Reply> Transactions() = 0;
  virtual bool TransactionsLeft() const = 0;
  virtual Result<Reply> UserInformation() = 0;
  virtual bool UserInformationLeft() const = 0;
  // True once the key's schedules were fetched without error and no item had
  // to be dropped: only then may an empty list count as a full delivery.
  virtual bool Delivered() const = 0;
};

// A new lock PIN from the secure random source; none if the source fails.
std::optional<std::int32_t> GeneratePinCode();

class TransactionManager final : public ITransactionManager {
 public:
  using PinSource = std::function<std::optional<std::int32_t>()>;

  // `max_tx_size` is the session's maximum transmit size; a reply's payload
  // is bounded by 80 % of it.
  TransactionManager(std::uint32_t max_tx_size, bool ignore_gps, bool serial_for_pin,
                     service::ITransactionService& transactions, PinSource pin_source = GeneratePinCode);

  Status Confirm(std::uint32_t sequence) override;
  Result<Reply> Empty() override;
  Result<Reply> Fingerprints() override;
  bool FingerprintsLeft() const override;
  void Initialize(const std::optional<domain::Key>& key, const domain::Bytes& fingerprint) override;
  Result<Reply> LockInformation() override;
  bool LockInformationLeft() const override;
  Result<Reply> Notification() override;
  bool NotificationLeft() const override;
  Result<Reply> TransactionConfig() override;
  bool TransactionConfigLeft() const override;
  Result<Reply> Transactions() override;
  bool TransactionsLeft() const override;
  Result<Reply> UserInformation() override;
  bool UserInformationLeft() const override;
  bool Delivered() const override { return fetched_ok_ && !dropped_; }

  std::uint32_t MaxTXBuffer() const { return maxTXBuffer_; }
  // Items not yet confirmed (nor dropped).
  std::size_t Pending() const;

 private:
  // The six kinds of item, in the order they are numbered and sent.
  enum Kind : std::size_t { kSetup, kNotification, kFingerprint, kTransaction, kLockInfo, kUser, kKinds };
  struct Item {
    std::size_t offset;  // of its encoding in encoded_
    std::uint32_t size;  // encoded size of the item alone
    std::uint32_t sequence;
    bool pending;
  };
  // Items of one kind sit together in the list: [begin, end). `first` is at
  // or before the first pending one, so batches skip what is confirmed.
  struct Range {
    std::size_t begin = 0, end = 0, first = 0, pending = 0;
  };

  void Fetch();
  void BuildTransactionMessages(const service::TransactionFetch& fetch);
  // The PIN rule of an ACCESS_COMMISSION transaction: the copy to send when
  // the rule changes it, none when it goes as it is.
  std::optional<domain::Transaction> WithPinRule(const domain::Transaction& transaction);
  // Encodes a converted item as the next of its kind.
  void Append(Kind kind, const google::protobuf::Message& message, std::uint32_t sequence);
  void Retire(Kind kind, Item& item);
  // Moves the range's `first` past confirmed items; the first pending index.
  std::size_t First(Kind kind);
  std::span<const std::uint8_t> Encoding(const Item& item) const;
  Result<Reply> Batch(Kind kind, pb::BufferType command, const char* full_line);
  Result<Reply> Single(Kind kind, pb::BufferType command);

  std::uint32_t maxTXSize_;
  std::uint32_t maxTXBuffer_;
  bool ignoreGPS_;
  bool serialForPin_;
  bool fetched_ = false;
  bool fetched_ok_ = false;  // the schedules came back without error
  bool dropped_ = false;
  domain::KeySerialNumber keySerialNo_ = 0;
  bool validated_ = false;
  domain::Bytes fingerprintData_;
  service::ITransactionService& transactionService_;
  PinSource pin_source_;
  // PINs decided for this build, by lock id (none: storing failed), so that
  // every transaction of one lock carries the same PIN.
  std::map<std::string, std::optional<std::int32_t>> pins_;
  // Every item is converted and encoded once, as it is numbered; replies are
  // put together from these bytes (a batch reply is its items' encodings,
  // each behind its field tag and length, exactly as protobuf would write it).
  std::vector<std::uint8_t> encoded_;
  // The items in sequence order, highest number first: the item at index i
  // carries the number size()-1-i, so a confirmation finds its item directly.
  // Confirmed items stay in place, marked, and are skipped.
  std::vector<Item> transactionMessages_;
  std::array<Range, kKinds> ranges_{};
};

}  // namespace ostrel::manager

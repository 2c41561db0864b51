// The service interfaces: the only way key sessions, the phone REST API,
// start-up and the cron jobs reach the vorn platform, the standalone files
// and the PKI. Start-up picks the implementations once and shares them.
//
// Contract for every interface here:
// - Every operation may be called from many threads at once; implementations
//   guard their own state, callers take no lock.
// - Calls are synchronous and complete in themselves; callers do not retry.
// - A record or list result comes with an error; MaybeResult distinguishes a
//   value, none without an error (the documented not-found answer of
//   FindKeyBySerial, FindByRfOrSerial and GetKeyNotification) and an error.
// - Operations returning a plain bool report failures only in the log.
//
// IKeyService, INotificationService and IFileService are narrower views of
// the one IVornService object: IVornService derives from all three, so a
// reference to any view reaches the same object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "utils/json.h"

namespace ostrel::service {

// Named latency histograms, each in its JSON form.
using Metrics = std::map<std::string, utils::json::Raw>;

class IKeyService {
 public:
  virtual ~IKeyService() = default;
  virtual MaybeResult<domain::Key> AddKey(const domain::Key& key) = 0;
  virtual MaybeResult<domain::Key> FindKeyBySerial(domain::KeySerialNumber serial) = 0;
  virtual MaybeResult<domain::Session> GenerateSession(const std::string& key_id) = 0;
  virtual MaybeResult<domain::KeyConfig> GetKeyConfig(domain::KeySerialNumber serial) = 0;
  virtual Status KeyLogin(const std::string& key_id, const std::string& user_id) = 0;
  virtual Status KeyLogout(const std::string& key_id, const std::string& user_id) = 0;
  virtual Result<std::vector<domain::BatteryTrendResponse>> LogBatteryTrends(
      const std::vector<domain::BatteryTrend>& trends) = 0;
  virtual Status NoGpsCoordinates(const std::string& key_id) = 0;
  virtual MaybeResult<domain::Device> RegisterDevice(const std::string& user_id, const domain::Device& device) = 0;
  virtual Status UpdateDownloadState(domain::KeySerialNumber serial, const std::string& status) = 0;
  virtual Status UpdateKey(const domain::Key& key) = 0;
  virtual MaybeResult<domain::Certificate> UpdateKeyCA(const domain::UpdateCertificate& ca) = 0;
  virtual MaybeResult<domain::Certificate> UpdateKeyCertificate(const domain::UpdateCertificate& certificate) = 0;
};

class INotificationService {
 public:
  virtual ~INotificationService() = default;
  virtual MaybeResult<domain::KeyNotification> GetKeyNotification(domain::KeySerialNumber serial) = 0;
};

class IFileService {
 public:
  virtual ~IFileService() = default;
  virtual Status DownloadedFile(const std::string& id) = 0;
  virtual Status Evaluate() = 0;
  virtual Status FailedDownload(const std::string& id, const std::string& error, std::int64_t retry_count) = 0;
  virtual Result<std::vector<domain::File>> FetchFiles(domain::KeySerialNumber serial) = 0;
  virtual Status StartFileDownload(const std::string& id) = 0;
  // Called only with at least one id.
  virtual Status TransferCompleted(const std::vector<std::string>& ids) = 0;
};

// The operations of the three views are inherited; the rest follow in their
// slot order.
class IVornService : public IKeyService, public INotificationService, public IFileService {
 public:
  ~IVornService() override = default;
  virtual MaybeResult<domain::Lock> Add(const domain::Lock& lock, const std::string& key_id) = 0;
  virtual Result<bool> CertificateRenewed(const domain::CreatedCertificate& certificate) = 0;
  virtual bool CheckReplacement(const std::string& lock_id, const domain::Event& event) = 0;
  virtual Status EnrolFingerprint(domain::KeySerialNumber serial, std::int64_t enrolled_on,
                                  const domain::Bytes& fingerprint) = 0;
  virtual MaybeResult<domain::Lock> FindByRfOrSerial(std::int64_t rf_id, std::int32_t serial) = 0;
  virtual Result<std::vector<domain::Certificate>> FindExpiringCertificates() = 0;
  // A page shorter than `limit` is the last.
  virtual Result<std::vector<domain::Lock>> FindPlainLocks(std::int32_t offset, std::int32_t limit) = 0;
  virtual Metrics GenerateMetrics() = 0;
  virtual Status KeyArriveAtSite(const std::string& key_id) = 0;
  virtual Status KeyDepartSite(const std::string& key_id) = 0;
  virtual bool LogEvent(const domain::Event& event) = 0;
  virtual bool PossibleLatchReplacement(const std::string& lock_id, const domain::Event& event) = 0;
  virtual bool PossibleLockReplacement(const std::string& lock_id, const domain::Event& event) = 0;
  virtual bool UpdateLastChange(const std::string& lock_id, std::int64_t time) = 0;
  virtual bool UpdateLocation(const domain::Lock& lock, std::int64_t time) = 0;
  virtual Status UpdateLockPrivateKey(const std::vector<domain::Lock>& locks) = 0;
  virtual bool UpdatePosition(const domain::Lock& lock, float longitude, float latitude) = 0;
  virtual bool UpdateState(const domain::LockStateUpdate& update) = 0;
  // A WrappedVornError carries the platform's refusal code and text.
  virtual Status UpdateUserPassword(const std::string& user_id, const domain::PasswordChange& change) = 0;
  virtual bool OstrelCommission(const std::string& lock_id, std::int64_t time) = 0;
};

using TransactionList = std::vector<domain::Transaction>;

// A schedule fetch: either the key's transactions and no notification, or no
// transactions and a notification whose top line is the platform's refusal.
//
// The list is shared and never changed once handed out, so that a cached
// list goes to every session that asks for it without a copy; a session that
// must change a schedule (a new lock PIN) changes its own copy of that one.
struct TransactionFetch {
  TransactionFetch() = default;
  TransactionFetch(TransactionList transactions, std::optional<domain::KeyNotification> notification = std::nullopt)
      : Transactions(std::make_shared<const TransactionList>(std::move(transactions))),
        Notification(std::move(notification)) {}
  TransactionFetch(std::shared_ptr<const TransactionList> transactions,
                   std::optional<domain::KeyNotification> notification = std::nullopt)
      : Transactions(std::move(transactions)), Notification(std::move(notification)) {}

  // The transactions; none when there is no list.
  const TransactionList& List() const {
    static const TransactionList kNone;
    return Transactions ? *Transactions : kNone;
  }

  std::shared_ptr<const TransactionList> Transactions;
  std::optional<domain::KeyNotification> Notification;
};

class ITransactionService {
 public:
  virtual ~ITransactionService() = default;
  virtual void ClearCache(std::uint32_t serial) = 0;
  virtual Result<TransactionFetch> FetchByFingerprint(std::uint32_t serial, const domain::Bytes& fingerprint) = 0;
  virtual Result<TransactionFetch> FetchBySerial(std::uint32_t serial) = 0;
  virtual Metrics GenerateMetrics() = 0;
  virtual Status NoSchedulesSent(domain::KeySerialNumber serial, bool check_only) = 0;
  // An error means the PIN was not stored.
  virtual Status StorePendingPin(const std::string& lock_id, std::int32_t pin) = 0;
};

// A login answer. With ErrorPasswordChange the response still carries the
// PasswordChangeRequest with the reset token, so both parts are returned.
struct LoginResult {
  domain::LoginResponse Response;
  std::optional<Error> Err;  // none on success
};

class ILoginService {
 public:
  virtual ~ILoginService() = default;
  // `reset_token` is the path segment as the client sent it, still escaped;
  // one that is not a single escaped segment fails with ErrInvalidResetToken.
  // A MultipleErrors carries the platform's list of refusals.
  virtual Status CompletePasswordChangeRequest(const std::string& reset_token,
                                               const domain::PasswordChange& change) = 0;
  virtual LoginResult Login(const std::string& user_name, const std::string& password) = 0;
};

class IRefreshService {
 public:
  virtual ~IRefreshService() = default;
  virtual Result<bool> Delete(const std::string& user_id) = 0;
  virtual Result<bool> Refresh(const std::string& id, const std::string& token) = 0;
  virtual Result<std::string> Request(const std::string& id, std::int64_t expiry_seconds) = 0;
};

class ICertificateService {
 public:
  virtual ~ICertificateService() = default;
  // A new key and certificate for the key named by certificate.Key; an error
  // or none means the renewal failed.
  virtual MaybeResult<domain::CreatedCertificate> Enroll(const domain::Certificate& certificate) = 0;
};

}  // namespace ostrel::service

// VornFileService: the vorn service answered from the files of a data
// directory, so that keys can be served without the vorn platform.
//
// Keys, locks, events, fingerprint enrolments and the key notification are
// JSON files ("keys.json", "locks.json", "events.json", "fingerprints.json",
// "notification.json"); the files that keys download ("binary.firmware",
// "client.crt", "client.key", "ca.crt") are plain files chosen by the
// transfer mask. Operations only the platform can perform answer neutrally.
//
// Guarantees:
// - Thread safety: every operation may be called from any thread. One store
//   mutex is held from an operation's first load to its last write, and
//   around the transfer mask and the enrolment counter, so no two
//   load-modify-write sequences interleave. Nothing is cached: every
//   operation reads the files afresh.
// - A file that cannot be opened, or whose content does not decode, fails
//   the operation (lookups and additions return the error, LogEvent and
//   UpdateState return false) and is never written.
// - Writes replace a file atomically with mode 0600; a failed write is
//   logged and otherwise not reported, as the platform's callers expect.
// - The event log is the exception: LogEvent appends in place (see
//   standalone/array_log.h), costing about the event whatever the log's
//   length, and returns true only once the event is on disk; a crash leaves
//   a log that reads, holding every event it returned true for. A failed
//   write returns false too, so that the key keeps the event.
//
// With a listen address the store also serves its small HTTP interface
// (records, notification, transfer mask) on a thread of its own. That
// interface has no access check, which is why its default address is the
// loopback one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "service/interfaces.h"
#include "standalone/array_log.h"

namespace ostrel::service {

class FileServiceHttp;

class VornFileService final : public IVornService {
 public:
  ~VornFileService() override;
  VornFileService(const VornFileService&) = delete;
  VornFileService& operator=(const VornFileService&) = delete;

  // The port of the HTTP interface (useful with a ":0" address); -1 without one.
  int HttpPort() const;

  // ---- IKeyService
  MaybeResult<domain::Key> AddKey(const domain::Key& key) override;
  MaybeResult<domain::Key> FindKeyBySerial(domain::KeySerialNumber serial) override;
  MaybeResult<domain::Session> GenerateSession(const std::string& key_id) override;
  MaybeResult<domain::KeyConfig> GetKeyConfig(domain::KeySerialNumber serial) override;
  Status KeyLogin(const std::string& key_id, const std::string& user_id) override;
  Status KeyLogout(const std::string& key_id, const std::string& user_id) override;
  Result<std::vector<domain::BatteryTrendResponse>> LogBatteryTrends(
      const std::vector<domain::BatteryTrend>& trends) override;
  Status NoGpsCoordinates(const std::string& key_id) override;
  MaybeResult<domain::Device> RegisterDevice(const std::string& user_id, const domain::Device& device) override;
  Status UpdateDownloadState(domain::KeySerialNumber serial, const std::string& status) override;
  Status UpdateKey(const domain::Key& key) override;
  MaybeResult<domain::Certificate> UpdateKeyCA(const domain::UpdateCertificate& ca) override;
  MaybeResult<domain::Certificate> UpdateKeyCertificate(const domain::UpdateCertificate& certificate) override;

  // ---- INotificationService
  MaybeResult<domain::KeyNotification> GetKeyNotification(domain::KeySerialNumber serial) override;

  // ---- IFileService
  Status DownloadedFile(const std::string& id) override;
  Status Evaluate() override;
  Status FailedDownload(const std::string& id, const std::string& error, std::int64_t retry_count) override;
  Result<std::vector<domain::File>> FetchFiles(domain::KeySerialNumber serial) override;
  Status StartFileDownload(const std::string& id) override;
  Status TransferCompleted(const std::vector<std::string>& ids) override;

  // ---- IVornService
  MaybeResult<domain::Lock> Add(const domain::Lock& lock, const std::string& key_id) override;
  Result<bool> CertificateRenewed(const domain::CreatedCertificate& certificate) override;
  bool CheckReplacement(const std::string& lock_id, const domain::Event& event) override;
  Status EnrolFingerprint(domain::KeySerialNumber serial, std::int64_t enrolled_on,
                          const domain::Bytes& fingerprint) override;
  MaybeResult<domain::Lock> FindByRfOrSerial(std::int64_t rf_id, std::int32_t serial) override;
  Result<std::vector<domain::Certificate>> FindExpiringCertificates() override;
  Result<std::vector<domain::Lock>> FindPlainLocks(std::int32_t offset, std::int32_t limit) override;
  Metrics GenerateMetrics() override;
  Status KeyArriveAtSite(const std::string& key_id) override;
  Status KeyDepartSite(const std::string& key_id) override;
  bool LogEvent(const domain::Event& event) override;
  bool PossibleLatchReplacement(const std::string& lock_id, const domain::Event& event) override;
  bool PossibleLockReplacement(const std::string& lock_id, const domain::Event& event) override;
  bool UpdateLastChange(const std::string& lock_id, std::int64_t time) override;
  bool UpdateLocation(const domain::Lock& lock, std::int64_t time) override;
  Status UpdateLockPrivateKey(const std::vector<domain::Lock>& locks) override;
  bool UpdatePosition(const domain::Lock& lock, float longitude, float latitude) override;
  bool UpdateState(const domain::LockStateUpdate& update) override;
  Status UpdateUserPassword(const std::string& user_id, const domain::PasswordChange& change) override;
  bool OstrelCommission(const std::string& lock_id, std::int64_t time) override;

 private:
  friend class FileServiceHttp;
  friend Result<std::unique_ptr<VornFileService>> NewVornFileService(const std::string&, const std::string&, bool,
                                                                     std::uint32_t, const std::string&, std::size_t);
  VornFileService(const std::string& directory, bool enrolment_mode, std::uint32_t transfer_mask,
                  domain::Session session);

  // Route bodies of the HTTP interface, each under the store mutex.
  Result<std::string> LocksJson();
  Result<std::string> EventsJson();
  Result<std::string> KeysJson();
  Result<std::string> FingerprintsJson();
  Result<std::string> NotificationJson();
  // Replaces "notification.json"; returns the stored notification as JSON.
  std::string StoreNotification(const domain::KeyNotification& notification);
  std::uint32_t TransferMask();
  void SetTransferMask(std::uint32_t mask);

  // Writes a file, logging a failure; callers hold mu_.
  void Write(const std::string& path, const std::string& json);

  const std::string workingDirectory;
  const std::string lockFile;
  const std::string eventFile;
  const std::string keyFile;
  const std::string fingerprintFile;
  const std::string firmwareFile;
  const std::string certFile;
  const std::string certKeyFile;
  const std::string certCaFile;
  const std::string notificationFile;
  const bool enrolmentMode;
  const domain::Session session;

  std::mutex mu_;  // the store lock: the files, keyTransferMask, enrolmentCount, eventLog_
  std::uint64_t enrolmentCount = 0;
  std::uint32_t keyTransferMask;
  storefile::ArrayLog eventLog_;

  std::unique_ptr<FileServiceHttp> http_;
};

// Builds the store on `data_directory` and, when `listen_address` is not
// empty ("host:port", ":port" for every interface, port 0 for a free one),
// starts its HTTP interface, with at most `http_connection_limit`
// connections at once (0: no bound but the descriptor limit).
// `session_secret` is the 16-digit text whose Base64 form every key receives
// as its session secret (number 1).
//
// Errors: a session secret that is not 16 decimal digits, and an HTTP
// interface that cannot listen ("Error starting server: listen tcp ...");
// start-up treats either as fatal. Once listening, a server that stops for
// any reason other than the store's destruction ends the process with a
// fatal "Error starting server" line.
Result<std::unique_ptr<VornFileService>> NewVornFileService(const std::string& data_directory,
                                                            const std::string& listen_address, bool enrolment_mode,
                                                            std::uint32_t transfer_mask,
                                                            const std::string& session_secret,
                                                            std::size_t http_connection_limit = 0);

}  // namespace ostrel::service

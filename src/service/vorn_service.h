// VornService: IVornService backed by the vorn platform's REST/JSON API.
//
// Every call goes through the service-account HTTP worker pool and follows
// one pattern: format the path (ids percent-encoded, key serials as signed
// 32-bit numbers), encode the body, send and read the reply body as the
// result envelope whatever the HTTP status was (CallVorn), apply the call's
// success rule,
// decode the payload and convert it to the domain model. A platform that
// answers a refusal with a non-2xx status and a JSON envelope is therefore
// judged by the envelope; a reply that is not an envelope (an error page, the
// empty body of a request the pool could not build or send) fails the call
// with the decoding error. Nothing is retried here (the pool retries an
// expired login).
//
// Thread safety: one VornService is shared by every session, the event
// handler, the phone REST API and the cron jobs. Its fields never change
// after construction; the two latency histograms guard themselves.
//
// Failures are return values (an error, none, or false) with one log line
// of the step that failed; no log line carries a key serial as a field, a
// secret or a fingerprint template.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "encryption/pin.h"
#include "metric/histogram.h"
#include "service/interfaces.h"
#include "vorn/records.h"
#include "wexo/pool.h"

namespace ostrel::service {

class VornService final : public IVornService {
 public:
  // Use NewVornService.
  VornService(std::shared_ptr<wexo::HttpServicePool> pool, bool hashPasswordChange, std::string lockDataKey);

  // ---- Key calls
  MaybeResult<domain::Key> AddKey(const domain::Key& key) override;
  // None and no error when the platform has no such key. The latency of the
  // whole lookup is recorded as "keyDetails" whatever the outcome.
  MaybeResult<domain::Key> FindKeyBySerial(domain::KeySerialNumber serial) override;
  MaybeResult<domain::Session> GenerateSession(const std::string& key_id) override;
  // ErrEntityNotFound for a key the platform does not know.
  MaybeResult<domain::KeyConfig> GetKeyConfig(domain::KeySerialNumber serial) override;
  MaybeResult<domain::KeyNotification> GetKeyNotification(domain::KeySerialNumber serial) override;
  Status EnrolFingerprint(domain::KeySerialNumber serial, std::int64_t enrolled_on,
                          const domain::Bytes& fingerprint) override;
  MaybeResult<domain::Device> RegisterDevice(const std::string& user_id, const domain::Device& device) override;
  Status UpdateDownloadState(domain::KeySerialNumber serial, const std::string& status) override;
  Status NoGpsCoordinates(const std::string& key_id) override;
  Status UpdateKey(const domain::Key& key) override;
  // "events" and "keyDetails"; sends nothing.
  Metrics GenerateMetrics() override;

  // ---- Lock, event, file, certificate, PIN and login calls: forwards to
  // the calls of vorn_lock_calls.h, vorn_file_calls.h, vorn_user_calls.h and
  // vorn_pki_calls.h.
  MaybeResult<domain::Lock> Add(const domain::Lock& lock, const std::string& key_id) override;
  Result<bool> CertificateRenewed(const domain::CreatedCertificate& certificate) override;
  bool CheckReplacement(const std::string& lock_id, const domain::Event& event) override;
  Status DownloadedFile(const std::string& id) override;
  Status Evaluate() override;
  Status FailedDownload(const std::string& id, const std::string& error, std::int64_t retry_count) override;
  Result<std::vector<domain::File>> FetchFiles(domain::KeySerialNumber serial) override;
  MaybeResult<domain::Lock> FindByRfOrSerial(std::int64_t rf_id, std::int32_t serial) override;
  Result<std::vector<domain::Certificate>> FindExpiringCertificates() override;
  Result<std::vector<domain::Lock>> FindPlainLocks(std::int32_t offset, std::int32_t limit) override;
  Status KeyArriveAtSite(const std::string& key_id) override;
  Status KeyDepartSite(const std::string& key_id) override;
  Status KeyLogin(const std::string& key_id, const std::string& user_id) override;
  Status KeyLogout(const std::string& key_id, const std::string& user_id) override;
  Result<std::vector<domain::BatteryTrendResponse>> LogBatteryTrends(
      const std::vector<domain::BatteryTrend>& trends) override;
  bool LogEvent(const domain::Event& event) override;
  bool PossibleLatchReplacement(const std::string& lock_id, const domain::Event& event) override;
  bool PossibleLockReplacement(const std::string& lock_id, const domain::Event& event) override;
  Status StartFileDownload(const std::string& id) override;
  Status TransferCompleted(const std::vector<std::string>& ids) override;
  bool UpdateLastChange(const std::string& lock_id, std::int64_t time) override;
  bool UpdateLocation(const domain::Lock& lock, std::int64_t time) override;
  MaybeResult<domain::Certificate> UpdateKeyCA(const domain::UpdateCertificate& ca) override;
  MaybeResult<domain::Certificate> UpdateKeyCertificate(const domain::UpdateCertificate& certificate) override;
  Status UpdateLockPrivateKey(const std::vector<domain::Lock>& locks) override;
  bool UpdatePosition(const domain::Lock& lock, float longitude, float latitude) override;
  bool UpdateState(const domain::LockStateUpdate& update) override;
  Status UpdateUserPassword(const std::string& user_id, const domain::PasswordChange& change) override;
  bool OstrelCommission(const std::string& lock_id, std::int64_t time) override;

  // The shared GET step: the raw "result" of the reply to a GET of `path`,
  // or ErrEntityNotFound when the envelope holds none ("rc" is not looked
  // at), or the envelope's decoding error.
  Result<utils::json::Raw> get(const std::string& path);

 private:
  // Decodes "result" as record T; a failure is logged as
  // "<payloadText> [<error>]" and returned.
  template <class T>
  static Result<T> payload(const utils::json::Raw& raw, std::string_view payloadText);

  // Error line of module "vorn-service": "<text> [<error>]".
  static void logDecodeError(std::string_view text, const Error& error);

  std::shared_ptr<wexo::HttpServicePool> httpService;
  bool hashPasswordChange;
  std::unique_ptr<encryption::IEncryptionService> encryptionService;
  metric::HistogramMetric eventMetric;
  metric::HistogramMetric keyDetailsMetric;
};

// Keeps the pool and the switch, makes the lock PIN cipher from the lock data
// key and the two histograms. Sends nothing and does not fail.
std::shared_ptr<VornService> NewVornService(std::shared_ptr<wexo::HttpServicePool> pool, bool hashPasswordChange,
                                            std::string lockDataKey);

// The success rule most calls share: 200 <= rc <= 210.
inline bool CodeSuccess(std::int64_t rc) { return rc >= 200 && rc <= 210; }

template <class T>
Result<T> VornService::payload(const utils::json::Raw& raw, std::string_view payloadText) {
  auto record = vorn::DecodeRaw<T>(raw);
  if (!record) logDecodeError(payloadText, record.error());
  return record;
}

}  // namespace ostrel::service

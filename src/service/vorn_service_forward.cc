// The VornService operations whose platform calls live in files of their own
// (locks and events, file transfers and certificate records, user calls, PKI
// and plain-lock PINs): each forwards to its call over the service-account
// pool.
#include "service/vorn_file_calls.h"
#include "service/vorn_lock_calls.h"
#include "service/vorn_pki_calls.h"
#include "service/vorn_service.h"
#include "service/vorn_user_calls.h"

namespace ostrel::service {

// httpService is dereferenced without a check, here and in the other calls that take it, so the
// pool must be set before an operation runs. The result comes back untouched: no retry, logging or
// mapping happens at this level.
MaybeResult<domain::Lock> VornService::Add(const domain::Lock& lock, const std::string& key_id) {
  return vornlocks::Add(*httpService, lock, key_id);
}
// A plain bool has no room for an error, so unlike the Status and Result operations this one
// cannot hand its caller a reason along with a false.
bool VornService::CheckReplacement(const std::string& lock_id, const domain::Event& event) {
  return vornlocks::CheckReplacement(*httpService, lock_id, event);
}
// The RF id is 64 bits wide and the serial a signed 32-bit number; swapped arguments still
// compile, and a large RF id would then be narrowed.
MaybeResult<domain::Lock> VornService::FindByRfOrSerial(std::int64_t rf_id, std::int32_t serial) {
  return vornlocks::FindByRfOrSerial(*httpService, rf_id, serial);
}
Status VornService::KeyArriveAtSite(const std::string& key_id) {
  return vornlocks::KeyArriveAtSite(*httpService, key_id);
}
Status VornService::KeyDepartSite(const std::string& key_id) { return vornlocks::KeyDepartSite(*httpService, key_id); }
Result<std::vector<domain::BatteryTrendResponse>> VornService::LogBatteryTrends(
    const std::vector<domain::BatteryTrend>& trends) {
  return vornlocks::LogBatteryTrends(*httpService, trends);
}
// Besides the pool this hands over eventMetric, a member of the service that no other operation
// here uses.
bool VornService::LogEvent(const domain::Event& event) {
  return vornlocks::LogEvent(*httpService, eventMetric, event);
}
bool VornService::PossibleLatchReplacement(const std::string& lock_id, const domain::Event& event) {
  return vornlocks::PossibleLatchReplacement(*httpService, lock_id, event);
}
bool VornService::PossibleLockReplacement(const std::string& lock_id, const domain::Event& event) {
  return vornlocks::PossibleLockReplacement(*httpService, lock_id, event);
}
bool VornService::UpdateLastChange(const std::string& lock_id, std::int64_t time) {
  return vornlocks::UpdateLastChange(*httpService, lock_id, time);
}
bool VornService::UpdateLocation(const domain::Lock& lock, std::int64_t time) {
  return vornlocks::UpdateLocation(*httpService, lock, time);
}
// The pool is not passed on, so this call cannot use it, in contrast to the neighbouring updates.
// Longitude comes before latitude; both are floats, so a swapped pair compiles silently.
bool VornService::UpdatePosition(const domain::Lock& lock, float longitude, float latitude) {
  return vornlocks::UpdatePosition(lock, longitude, latitude);
}
bool VornService::UpdateState(const domain::LockStateUpdate& update) {
  return vornlocks::UpdateState(*httpService, update);
}
bool VornService::OstrelCommission(const std::string& lock_id, std::int64_t time) {
  return vornlocks::OstrelCommission(*httpService, lock_id, time);
}

Status VornService::DownloadedFile(const std::string& id) { return vornfiles::DownloadedFile(*httpService, id); }
Status VornService::Evaluate() { return vornfiles::Evaluate(*httpService); }
Status VornService::FailedDownload(const std::string& id, const std::string& error, std::int64_t retry_count) {
  return vornfiles::FailedDownload(*httpService, id, error, retry_count);
}
Result<std::vector<domain::File>> VornService::FetchFiles(domain::KeySerialNumber serial) {
  return vornfiles::FetchFiles(*httpService, serial);
}
Status VornService::StartFileDownload(const std::string& id) { return vornfiles::StartFileDownload(*httpService, id); }
Status VornService::TransferCompleted(const std::vector<std::string>& ids) {
  return vornfiles::TransferCompleted(*httpService, ids);
}
MaybeResult<domain::Certificate> VornService::UpdateKeyCA(const domain::UpdateCertificate& ca) {
  return vornfiles::UpdateKeyCA(*httpService, ca);
}
MaybeResult<domain::Certificate> VornService::UpdateKeyCertificate(const domain::UpdateCertificate& certificate) {
  return vornfiles::UpdateKeyCertificate(*httpService, certificate);
}

// The service:: prefix is needed: inside a member function the plain name finds
// VornService::KeyLogin first and hides the free function, so the call would be matched against
// the member's two parameters and fail to compile. KeyLogout and UpdateUserPassword need it for
// the same reason.
Status VornService::KeyLogin(const std::string& key_id, const std::string& user_id) {
  return service::KeyLogin(*httpService, key_id, user_id);
}
Status VornService::KeyLogout(const std::string& key_id, const std::string& user_id) {
  return service::KeyLogout(*httpService, key_id, user_id);
}
// hashPasswordChange travels with the call because the free function decides by it whether the
// current password is hashed before the request body is built.
Status VornService::UpdateUserPassword(const std::string& user_id, const domain::PasswordChange& change) {
  return service::UpdateUserPassword(*httpService, hashPasswordChange, user_id, change);
}

Result<bool> VornService::CertificateRenewed(const domain::CreatedCertificate& certificate) {
  return vornpki::CertificateRenewed(*httpService, certificate);
}
Result<std::vector<domain::Certificate>> VornService::FindExpiringCertificates() {
  return vornpki::FindExpiringCertificates(*httpService);
}
Result<std::vector<domain::Lock>> VornService::FindPlainLocks(std::int32_t offset, std::int32_t limit) {
  return vornpki::FindPlainLocks(*httpService, offset, limit);
}
// This one also needs encryptionService, dereferenced like the pool, so both members must be set
// before locks are handed over.
Status VornService::UpdateLockPrivateKey(const std::vector<domain::Lock>& locks) {
  return vornpki::UpdateLockPrivateKey(*httpService, *encryptionService, locks);
}

}  // namespace ostrel::service

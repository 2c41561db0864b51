// The VornService operations whose platform calls this daemon does not make
// yet. Each answers a clear "not implemented" error (or false, with an error
// line) until its calls land in a file of their own and its entry here goes.
#include <fmt/format.h>

#include "service/vorn_service.h"

namespace ostrel::service {

// Builds the error without logging it, since the caller receives the text: "Evaluate" becomes
// "Evaluate not implemented". The name is passed as a literal at each entry, so renaming a method
// means changing its text by hand.
Error VornService::notImplemented(std::string_view operation) {
  return Error::New(fmt::format("{} not implemented", operation));
}

// The counterpart for operations that return bool: false cannot carry a text, so the reason goes
// to the log as an error line on each call. LogEvent, for instance, writes "LogEvent not
// implemented" and answers false.
bool VornService::notImplementedFalse(std::string_view operation) {
  logging::Logger{"vorn-service"}.Err().Msgf("{} not implemented", operation);
  return false;
}

// The parameters stay unnamed because nothing reads them. Fail turns the Error into the failed
// state of the return type, so the caller gets an error and not an empty value.
MaybeResult<domain::Lock> VornService::Add(const domain::Lock&, const std::string&) {
  return Fail(notImplemented("Add"));
}
// The failure sits in the Result and not in its bool, so a caller has to test for the error before
// it reads the value.
Result<bool> VornService::CertificateRenewed(const domain::CreatedCertificate&) {
  return Fail(notImplemented("CertificateRenewed"));
}
// To the caller this false looks the same as a negative answer; the error line is what tells the
// two apart.
bool VornService::CheckReplacement(const std::string&, const domain::Event&) {
  return notImplementedFalse("CheckReplacement");
}
Status VornService::DownloadedFile(const std::string&) { return Fail(notImplemented("DownloadedFile")); }
Status VornService::Evaluate() { return Fail(notImplemented("Evaluate")); }
Status VornService::FailedDownload(const std::string&, const std::string&, std::int64_t) {
  return Fail(notImplemented("FailedDownload"));
}
// An error and not an empty vector, which a caller could take for a key without files to fetch.
// The certificate and plain-lock searches below keep to the same rule.
Result<std::vector<domain::File>> VornService::FetchFiles(domain::KeySerialNumber) {
  return Fail(notImplemented("FetchFiles"));
}
MaybeResult<domain::Lock> VornService::FindByRfOrSerial(std::int64_t, std::int32_t) {
  return Fail(notImplemented("FindByRfOrSerial"));
}
Result<std::vector<domain::Certificate>> VornService::FindExpiringCertificates() {
  return Fail(notImplemented("FindExpiringCertificates"));
}
Result<std::vector<domain::Lock>> VornService::FindPlainLocks(std::int32_t, std::int32_t) {
  return Fail(notImplemented("FindPlainLocks"));
}
Status VornService::KeyArriveAtSite(const std::string&) { return Fail(notImplemented("KeyArriveAtSite")); }
Status VornService::KeyDepartSite(const std::string&) { return Fail(notImplemented("KeyDepartSite")); }
Status VornService::KeyLogin(const std::string&, const std::string&) { return Fail(notImplemented("KeyLogin")); }
Status VornService::KeyLogout(const std::string&, const std::string&) { return Fail(notImplemented("KeyLogout")); }
Result<std::vector<domain::BatteryTrendResponse>> VornService::LogBatteryTrends(
    const std::vector<domain::BatteryTrend>&) {
  return Fail(notImplemented("LogBatteryTrends"));
}
bool VornService::LogEvent(const domain::Event&) { return notImplementedFalse("LogEvent"); }
bool VornService::PossibleLatchReplacement(const std::string&, const domain::Event&) {
  return notImplementedFalse("PossibleLatchReplacement");
}
bool VornService::PossibleLockReplacement(const std::string&, const domain::Event&) {
  return notImplementedFalse("PossibleLockReplacement");
}
Status VornService::StartFileDownload(const std::string&) { return Fail(notImplemented("StartFileDownload")); }
Status VornService::TransferCompleted(const std::vector<std::string>&) {
  return Fail(notImplemented("TransferCompleted"));
}
bool VornService::UpdateLastChange(const std::string&, std::int64_t) { return notImplementedFalse("UpdateLastChange"); }
bool VornService::UpdateLocation(const domain::Lock&, std::int64_t) { return notImplementedFalse("UpdateLocation"); }
MaybeResult<domain::Certificate> VornService::UpdateKeyCA(const domain::UpdateCertificate&) {
  return Fail(notImplemented("UpdateKeyCA"));
}
MaybeResult<domain::Certificate> VornService::UpdateKeyCertificate(const domain::UpdateCertificate&) {
  return Fail(notImplemented("UpdateKeyCertificate"));
}
Status VornService::UpdateLockPrivateKey(const std::vector<domain::Lock>&) {
  return Fail(notImplemented("UpdateLockPrivateKey"));
}
// Has no caller and never sends anything.
bool VornService::UpdatePosition(const domain::Lock&, float, float) { return false; }
bool VornService::UpdateState(const domain::LockStateUpdate&) { return notImplementedFalse("UpdateState"); }
// Nothing is hashed or sent, and the error names just the operation, so neither the passwords nor
// the user id reach the text.
Status VornService::UpdateUserPassword(const std::string&, const domain::PasswordChange&) {
  return Fail(notImplemented("UpdateUserPassword"));
}
bool VornService::OstrelCommission(const std::string&, std::int64_t) { return notImplementedFalse("OstrelCommission"); }

}  // namespace ostrel::service

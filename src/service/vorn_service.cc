// VornService: construction, the shared call steps and the key calls.
#include "service/vorn_service.h"

#include <chrono>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/logging.h"
#include "service/errors.h"
#include "service/vorn_user_calls.h"
#include "utils/time.h"
#include "vorn/convert.h"
#include "wexo/http.h"

namespace ostrel::service {
namespace {

const logging::Logger kLog{"vorn-service"};
// The failure lines of the key calls name the key service.
const logging::Logger kKeyLog{"service-key"};

// Serials travel as the platform's signed 32-bit numbers: 0xFFFFFFFF is -1.
std::int32_t Signed(domain::KeySerialNumber serial) { return static_cast<std::int32_t>(serial); }

// The serial goes into the path in signed form: "config" with serial 0x80000000 gives
// "/vornservice/key/config/-2147483648".
std::string KeyPath(std::string_view what, domain::KeySerialNumber serial) {
  return fmt::format("/vornservice/key/{}/{}", what, Signed(serial));
}

}  // namespace

// The cipher takes over the lock data key and is held through its interface, the type that the PIN
// update call expects. The pool is shared with other owners, while the cipher belongs to this
// object alone.
VornService::VornService(std::shared_ptr<wexo::HttpServicePool> pool, bool hashPasswordChange,
                         std::string lockDataKey)
    : httpService(std::move(pool)),
      hashPasswordChange(hashPasswordChange),
      encryptionService(
          std::make_unique<encryption::AESGCMEncryptionService>(encryption::NewAESGCMEncryptionService(std::move(lockDataKey)))),
      eventMetric(metric::NewHistogramMetrics()),
      keyDetailsMetric(metric::NewHistogramMetrics()) {}

std::shared_ptr<VornService> NewVornService(std::shared_ptr<wexo::HttpServicePool> pool, bool hashPasswordChange,
                                            std::string lockDataKey) {
  return std::make_shared<VornService>(std::move(pool), hashPasswordChange, std::move(lockDataKey));
}

// Defined here and not beside the payload template in the header, because the logger it writes to
// is private to this file.
void VornService::logDecodeError(std::string_view text, const Error& error) {
  kLog.Err().Msgf("{} [{}]", text, error.Message());
}

// FindKeyBySerial, GetKeyConfig and GetKeyNotification build on this step. It keeps "not found"
// apart from other failures by its error value, and each caller decides whether that is an error
// or an empty answer.
Result<utils::json::Raw> VornService::get(const std::string& path) {
  auto envelope = CallVorn(*httpService, "GET", path, std::nullopt, "Could not unmarshal Vorn key result.");
  if (!envelope) return Fail(envelope.error());
  if (envelope->Result) return std::move(*envelope->Result);
  // Logged as information, since a missing entity is an ordinary answer for the callers that turn
  // it into none.
  kLog.Info().Msgf("Did not find entity: {}", path);
  return Fail(ErrEntityNotFound);
}

// The answer has three forms: a key, none for an unknown serial, or an error when the envelope or
// the record cannot be decoded.
MaybeResult<domain::Key> VornService::FindKeyBySerial(domain::KeySerialNumber serial) {
  const std::string path = KeyPath("find/by/serial", serial) + "?includeCertificate=true&includeSession=true";
  const auto start = std::chrono::steady_clock::now();
  auto raw = get(path);
  // The clock is read before the outcome is examined, so failed and unsuccessful lookups are
  // measured too. Decoding the key record comes later and is not part of the time.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // The integer division drops the fraction of a millisecond: 12,900,000 ns is recorded as 12, and
  // anything below 1,000,000 ns as 0.
  keyDetailsMetric.Record(static_cast<float>(elapsed.count() / 1'000'000));
  if (!raw) {
    // Only this one error becomes an empty answer; any other must reach the caller, or a platform
    // failure would look like an unknown key.
    if (raw.error().Is(ErrEntityNotFound)) return std::optional<domain::Key>{};
    return Fail(raw.error());
  }
  auto record = payload<vorn::Key>(*raw, "Could not unmarshal Vorn key itself.");
  if (!record) return Fail(record.error());
  return vorn::toDomainKey(*record);
}

// Returns the key as the platform stored it, converted from the reply, and not a copy of the
// argument. Callers should go on with the returned key.
MaybeResult<domain::Key> VornService::AddKey(const domain::Key& key) {
  std::string body = utils::json::Marshal(vorn::fromDomainKey(key));
  auto envelope = CallVorn(*httpService, "POST", "/vornservice/key/", std::move(body),
                                                "Could not unmarshal Vorn key service result during creation.");
  if (!envelope) return Fail(envelope.error());
  // A returned record is the created key, whatever "rc" says.
  if (envelope->Result) {
    auto record = payload<vorn::Key>(*envelope->Result, "Could not unmarshal Vorn key itself during creation.");
    if (!record) return Fail(record.error());
    return vorn::toDomainKey(*record);
  }
  kKeyLog.Err().Msg("Could not create key on Vorn.");
  return Fail("unknown error when creating key");
}

// Judged by "rc" alone, unlike AddKey: a "result" in the reply is neither needed nor read, so the
// caller's key is not refreshed from it.
Status VornService::UpdateKey(const domain::Key& key) {
  std::string body = utils::json::Marshal(vorn::fromDomainKey(key));
  auto envelope = CallVorn(*httpService, "PUT", "/vornservice/key/sync/site", std::move(body),
                                                "Could not unmarshal Vorn key service result during update.");
  if (!envelope) return Fail(envelope.error());
  if (CodeSuccess(envelope->Rc)) return {};
  kKeyLog.Err().Msg("Could not update key on Vorn.");
  return Fail("unknown error when updating key");
}

// The request has no body; the session comes entirely from the reply. As in AddKey, a present
// "result" decides and "rc" is not consulted.
MaybeResult<domain::Session> VornService::GenerateSession(const std::string& key_id) {
  auto envelope = CallVorn(
      *httpService, "PUT", fmt::format("/vornservice/key/session/{}/generate", wexo::PercentEncode(key_id)), std::nullopt,
      "Could not unmarshal Vorn key session result during update.");
  if (!envelope) return Fail(envelope.error());
  if (envelope->Result) {
    auto record = payload<vorn::KeySession>(*envelope->Result, "Could not unmarshal Vorn key itself during update.");
    if (!record) return Fail(record.error());
    return vorn::toDomainSession(*record);
  }
  kKeyLog.Err().Msg("Could not generate key session on Vorn.");
  return Fail("unknown error when updating key");
}

MaybeResult<domain::KeyConfig> VornService::GetKeyConfig(domain::KeySerialNumber serial) {
  // Unlike the key lookup, "not found" is an error here.
  auto raw = get(KeyPath("config", serial));
  // ErrEntityNotFound passes through unchanged, so a caller can still tell an unknown key from a
  // failed call by testing for it.
  if (!raw) return Fail(raw.error());
  auto record = payload<vorn::KeyConfig>(*raw, "Could not unmarshal Vorn key configuration.");
  if (!record) return Fail(record.error());
  return vorn::toDomainKeyConfig(*record);
}

MaybeResult<domain::KeyNotification> VornService::GetKeyNotification(domain::KeySerialNumber serial) {
  auto raw = get(KeyPath("notification", serial));
  if (!raw) {
    // A key without a notification is a normal case, answered with none as in FindKeyBySerial.
    if (raw.error().Is(ErrEntityNotFound)) return std::optional<domain::KeyNotification>{};
    return Fail(raw.error());
  }
  auto record = payload<vorn::Notification>(*raw, "Could not unmarshal Vorn key notificaiton.");
  if (!record) return Fail(record.error());
  return vorn::toDomainNotification(*record);
}

Status VornService::EnrolFingerprint(domain::KeySerialNumber serial, std::int64_t enrolled_on,
                                     const domain::Bytes& fingerprint) {
  // The call takes a list, so the single enrolment is wrapped in a vector and is encoded as a JSON
  // array with one element. The template is binary and travels as Base64 text, because JSON
  // strings cannot hold arbitrary bytes. For the time, 2147483647 is sent as it is, 2147483648
  // becomes -2147483648 and 4294967296 becomes 0.
  const std::vector<vorn::FingerprintEnrolment> enrolments{vorn::FingerprintEnrolment{
      .Data = base64::Encode(fingerprint),
      .UserId = "",
      // The platform keeps 32-bit times: the low 32 bits, as a signed number.
      .EnrolledOn = static_cast<std::int32_t>(static_cast<std::uint32_t>(enrolled_on)),
  }};
  std::string body = utils::json::Marshal(enrolments);
  auto envelope = CallVorn(
      *httpService, "PUT", fmt::format("/vornservice/fingerprint/enrol/{}", Signed(serial)), std::move(body),
      "Could not unmarshal Vorn key service result during update.");
  if (!envelope) return Fail(envelope.error());
  // This range is wider than CodeSuccess: an "rc" of 404 still counts as done here, while 199 and
  // 500 fail.
  if (envelope->Rc >= 200 && envelope->Rc <= 499) return {};
  kLog.Err().Msgf("Could not enrol fingerprint. [{}]", envelope->Rm);
  return Fail("fingerprint enrolment failed");
}

// Returns the device as stored by the platform. An empty operating system is sent as "ANDROID";
// any other value is passed on unchanged.
MaybeResult<domain::Device> VornService::RegisterDevice(const std::string& user_id, const domain::Device& device) {
  // The device's own user id is not sent: the device belongs to the user who logged in.
  auto record = vorn::toVornDevice(device.Id, user_id, device.Name, device.Version,
                                   device.OS.empty() ? "ANDROID" : device.OS);
  std::string body = utils::json::Marshal(record);
  auto envelope = CallVorn(*httpService, "PUT", "/vornservice/device", std::move(body),
                                                "Could not unmarshal Vorn device service result.");
  if (!envelope) return Fail(envelope.error());
  // The stored device is the answer, so a reply without one fails even if its "rc" reports
  // success. This failure is returned without a log line.
  if (!envelope->Result) return Fail("empty device response");
  auto stored = payload<vorn::SmartPhoneDevice>(*envelope->Result, "Could not unmarshal Vorn device itself.");
  if (!stored) return Fail(stored.error());
  return vorn::fromVornDevice(*stored);
}

// The status is free text inside a query string, hence the percent-encoding. Success means that
// the envelope has a "result"; its content is not decoded.
Status VornService::UpdateDownloadState(domain::KeySerialNumber serial, const std::string& status) {
  auto envelope = CallVorn(
      *httpService, "PUT",
      fmt::format("/vornservice/key/update/transstatus/{}?status={}", Signed(serial), wexo::PercentEncode(status)),
      std::nullopt, "Could not unmarshal Vorn key download result update.");
  if (!envelope) return Fail(envelope.error());
  if (envelope->Result) return {};
  kKeyLog.Err().Msg("Could not update key download status on Vorn.");
  return Fail("unknown error when updating key");
}

Status VornService::NoGpsCoordinates(const std::string& key_id) {
  auto envelope = CallVorn(
      *httpService, "PUT", fmt::format("/vornservice/key/{}/no/gps/lock", wexo::PercentEncode(key_id)), std::nullopt,
      "Could not unmarshal Vorn key no GPS lock result update.");
  if (!envelope) return Fail(envelope.error());
  // Two conditions must hold here: "rc" from 200 to 210 and a "result". An "rc" of 200 without a
  // "result" ends in the error below, and a refused "rc" returns earlier, without a log line.
  if (!CodeSuccess(envelope->Rc)) return Fail("invalid response");
  if (envelope->Result) return {};
  kKeyLog.Err().Msg("Could not update key no GPS status on Vorn.");
  return Fail("unknown error when updating key");
}

// Each histogram is dumped to JSON text and wrapped as raw JSON. The values are those at the time
// of the call, and reading them does not go through the pool.
Metrics VornService::GenerateMetrics() {
  Metrics metrics;
  metrics["events"] = utils::json::Raw{eventMetric.ToJSON().dump()};
  metrics["keyDetails"] = utils::json::Raw{keyDetailsMetric.ToJSON().dump()};
  return metrics;
}

}  // namespace ostrel::service

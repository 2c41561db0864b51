/*
 * Turns each file-transfer and certificate operation into one CallVorn request and maps the
 * envelope that comes back to a Status or a domain value. The three transfer states share
 * updateOtaState and the two certificate records share updateCertificateOrCA, while the remaining
 * calls build their request themselves. Where the payload matters it is decoded in a second step,
 * so a readable envelope with an unreadable "result" still fails the call. CallVorn is handed the
 * text for an unreadable envelope, so the functions here just pass its error on.
 */
#include "service/vorn_file_calls.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"
#include "service/vorn_user_calls.h"
#include "utils/json.h"
#include "vorn/convert.h"
#include "vorn/records.h"

namespace ostrel::service::vornfiles {
namespace {

const logging::Logger kLog{"vorn-service"};
// The failure line of the certificate calls names the key service.
const logging::Logger kKeyLog{"service-key"};

// FetchFiles and Evaluate read the plain result envelope; CallVorn reads the
// service envelope, whose only extra key "serviceResult" they never look at,
// so both read the same replies alike.

constexpr std::string_view kUpdatePath = "/vornservice/key-transfer/update";

void logDecodeError(std::string_view text, const Error& error) { kLog.Err().Msgf("{} [{}]", text, error.Message()); }

// Copies the whole update, so a field the caller leaves out goes to the platform record with the
// default of FileOtaStatusUpdate. StartFileDownload sets just Id and State; FailedDownload adds
// Error and Retry.
Status updateOtaState(wexo::HttpServicePool& pool, const domain::FileOtaStatusUpdate& update) {
  // The transfer id travels in the JSON body and the path is the same for each state, so the id
  // needs no percent-encoding.
  const vorn::OtaProgressUpdate record{
      .Id = update.Id,
      .State = update.State,
      .Error = update.Error,
      .Progress = update.Progress,
      .Retry = update.Retry,
  };
  auto envelope = CallVorn(pool, "PUT", std::string(kUpdatePath), utils::json::Marshal(record),
                           "Could not unmarshal Vorn file transfer update result during creation.");
  if (!envelope) return Fail(envelope.error());
  return {};
}

// The kind is put into the path as it stands, so it must be a literal that needs no escaping: "ca"
// gives /vornservice/key/ca.
MaybeResult<domain::Certificate> updateCertificateOrCA(wexo::HttpServicePool& pool, std::string_view kind,
                                                       const domain::UpdateCertificate& certificate) {
  auto envelope = CallVorn(pool, "PUT", fmt::format("/vornservice/key/{}", kind),
                           utils::json::Marshal(vorn::fromDomainCertificate(certificate)),
                           "Could not unmarshal key certificate update.");
  if (!envelope) return Fail(envelope.error());
  // The code in the envelope is not consulted: a missing result is a failure even when "rc"
  // reports success.
  if (!envelope->Result) {
    kKeyLog.Err().Msg("Could not update key certificate on Vorn.");
    return Fail("unknown error when updating key");
  }
  auto stored = vorn::DecodeRaw<vorn::KeyCertificate>(*envelope->Result);
  if (!stored) {
    logDecodeError("Could not unmarshal Vorn key certificate itself during update.", stored.error());
    return Fail(stored.error());
  }
  // The conversion takes an optional, so the decoded record is moved into one; stored must not be
  // read after this.
  return vorn::toDomainCertificate(std::optional(std::move(*stored)));
}

}  // namespace

Result<std::vector<domain::File>> FetchFiles(wexo::HttpServicePool& pool, domain::KeySerialNumber serial) {
  // The platform's serials are signed 32-bit: 0x80000000 travels as -2147483648.
  auto envelope = CallVorn(
      pool, "GET", fmt::format("/vornservice/key-transfer/pending/by/serial/{}", static_cast<std::int32_t>(serial)),
      std::nullopt, "Could not unmarshal Vorn ota update result.");
  if (!envelope) return Fail(envelope.error());
  // Having nothing pending is an ordinary answer, so it is logged at info level and returned as a
  // success.
  if (!envelope->Result) {
    kLog.Info().Msg("Did not find any ota updates");
    return std::vector<domain::File>{};
  }
  auto updates = vorn::DecodeRaw<std::vector<vorn::OtaUpdate>>(*envelope->Result);
  // A list that is present but unreadable is an error, which lets the caller tell it from having
  // no transfers.
  if (!updates) {
    logDecodeError("Could not unmarshal Vorn ota update list.", updates.error());
    return Fail(updates.error());
  }
  return vorn::toDomainOtaUpdate(*updates);
}

Status StartFileDownload(wexo::HttpServicePool& pool, const std::string& id) {
  return updateOtaState(pool, {.Id = id, .State = "DOWNLOADING"});
}

Status DownloadedFile(wexo::HttpServicePool& pool, const std::string& id) {
  return updateOtaState(pool, {.Id = id, .State = "DOWNLOADED"});
}

// The retry count is the caller's own and is passed on as given; nothing here counts attempts or
// starts another one.
Status FailedDownload(wexo::HttpServicePool& pool, const std::string& id, const std::string& error,
                      std::int64_t retry_count) {
  return updateOtaState(pool, {.Id = id, .State = "FAILED", .Error = error, .Retry = retry_count});
}

// There is no early return for an empty list: the request is sent then as well.
Status TransferCompleted(wexo::HttpServicePool& pool, const std::vector<std::string>& ids) {
  auto envelope = CallVorn(pool, "PUT", "/vornservice/key-transfer/update/complete", utils::json::Marshal(ids),
                           "Could not unmarshal Vorn file transfer complete result during creation.");
  if (!envelope) return Fail(envelope.error());
  return {};
}

// Differs from UpdateKeyCA in the path segment alone; the log lines and errors of the two are the
// same.
MaybeResult<domain::Certificate> UpdateKeyCertificate(wexo::HttpServicePool& pool,
                                                      const domain::UpdateCertificate& certificate) {
  return updateCertificateOrCA(pool, "certificate", certificate);
}

MaybeResult<domain::Certificate> UpdateKeyCA(wexo::HttpServicePool& pool, const domain::UpdateCertificate& ca) {
  return updateCertificateOrCA(pool, "ca", ca);
}

Status Evaluate(wexo::HttpServicePool& pool) {
  auto envelope = CallVorn(pool, "PUT", "/vornservice/key-transfer/evaluate", std::nullopt,
                           "Could not unmarshal evaluate response.");
  if (!envelope) return Fail(envelope.error());
  // With a result present, 210 passes and 211 fails. CodeSuccess, used by the lock calls, also has
  // a lower bound of 200, so using it here would turn an "rc" of 0 into a failure.
  if (envelope->Result && envelope->Rc <= 210) return {};
  return Fail("could not evaluate");
}

}  // namespace ostrel::service::vornfiles

/*
 * Fetches expiring key certificates and plain locks from the platform, and sends renewed
 * certificates and encrypted lock PINs back. A function sends one pool request, reads the reply
 * body as an envelope and applies its own success rule, and the two fetches then decode the
 * payload in two steps, first the page and then the records of its list. The functions keep no
 * state between calls, so paging through the locks and pairing a fetch with its later update are
 * left to the caller.
 */
#include "service/vorn_pki_calls.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"
#include "service/errors.h"
#include "utils/json.h"
#include "vorn/convert.h"
#include "vorn/records.h"

namespace ostrel::service::vornpki {
namespace {

// A function-local static is built on first use, so no logger has to exist before other static
// objects are initialised.
const logging::Logger& Log() {
  static const logging::Logger log{"vorn-service"};
  return log;
}

const logging::Logger& KeyLog() {
  static const logging::Logger log{"service-key"};
  return log;
}

// Both ends are included: 200 and 210 pass, 199 and 211 fail.
bool CodeSuccess(std::int64_t rc) { return rc >= 200 && rc <= 210; }

// The pool always answers; an absent reply reads like the empty body of a
// request that could not be sent.
const std::string& BodyOf(const wexo::Reply& reply) {
  // Static because BodyOf returns a reference, which must stay valid after the call when there is
  // no reply to refer to.
  static const std::string kNoBody;
  return reply ? reply->Body() : kNoBody;
}

void LogDecodeError(std::string_view text, const Error& error) {
  Log().Err().Msgf("{} [{}]", text, error.Message());
}

}  // namespace

// Only the first decoding failure, that of the envelope, is forgiven. Once a "result" is present,
// a page or list that cannot be decoded is an error, so an empty list never hides a malformed
// payload.
Result<std::vector<domain::Certificate>> FindExpiringCertificates(wexo::HttpServicePool& pool) {
  auto reply = pool.Get(
      fmt::format("/vornservice/key-certificate/expiring/certificates?days={}", kExpiringCertificateDays));
  // The null test must stay first, as the status and the body below are read through the reply.
  if (!reply || reply->Code() != 200) return Fail("failed to get expiring certificates");
  // An unreadable body leaves the envelope empty, which reads as no result.
  auto envelope = vorn::ReadVornResult(reply->Body());
  std::vector<domain::Certificate> certificates;
  if (!envelope || envelope->Rc != 200 || !envelope->Result) return certificates;
  auto page = vorn::DecodeRaw<vorn::Pagination>(*envelope->Result);
  if (!page) return Fail("could not unmarshal certificate pagination");
  // The page keeps its list undecoded, so the records need a decoding step of their own.
  auto records = vorn::DecodeRaw<std::vector<vorn::KeyCertificate>>(page->List);
  if (!records) return Fail("could not unmarshal expiring certificates");
  certificates.reserve(records->size());
  for (auto& record : *records) {
    // A record that does not convert is skipped without an error, so the answer can be shorter
    // than the platform's page.
    if (auto certificate = vorn::toDomainCertificate(std::move(record))) {
      certificates.push_back(std::move(*certificate));
    }
  }
  return certificates;
}

// Only the presence of "result" decides; "rc" is not looked at. A plain false is never returned:
// the outcome is either true or an error.
Result<bool> CertificateRenewed(wexo::HttpServicePool& pool, const domain::CreatedCertificate& certificate) {
  // The certificate serial is not part of the record.
  const vorn::CreatedCertificate record{
      .KeyId = certificate.KeyId, .Certificate = certificate.Certificate, .Key = certificate.Key};
  auto reply = pool.Put("/vornservice/key-certificate/renew", utils::json::Marshal(record));
  // BodyOf lets an absent reply take the same path as an empty body, so no separate null check is
  // needed here.
  auto envelope = vorn::ReadVornServiceResult(BodyOf(reply));
  if (!envelope) {
    LogDecodeError("Could not unmarshal certificate renewal.", envelope.error());
    return Fail(envelope.error());
  }
  if (envelope->Result) return true;
  KeyLog().Err().Msg("Could not renew key certificate on Vorn.");
  return Fail("unknown error when updating key");
}

Result<std::vector<domain::Lock>> FindPlainLocks(wexo::HttpServicePool& pool, std::int32_t offset,
                                                 std::int32_t limit) {
  auto reply = pool.Get(fmt::format("/vornservice/lock/plain?offset={}&limit={}", offset, limit));
  auto envelope = vorn::ReadVornServiceResult(BodyOf(reply));
  if (!envelope) {
    LogDecodeError("Could not unmarshal Vorn result.", envelope.error());
    return Fail(envelope.error());
  }
  // Every code up to 210, negative ones included, counts as success.
  if (envelope->Rc > 210) {
    Log().Warn().Msg(envelope->Rm);
    return Fail(NewVornError(envelope->Src, envelope->Rm));
  }
  std::vector<domain::Lock> locks;
  // Tested after "rc", so a refusal without a "result" is still reported as an error and not as an
  // empty page.
  if (!envelope->Result) return locks;
  auto page = vorn::DecodeRaw<vorn::Pagination>(*envelope->Result);
  if (!page) {
    LogDecodeError("Could not unmarshal Vorn pagination result.", page.error());
    return Fail(page.error());
  }
  auto records = vorn::DecodeRaw<std::vector<vorn::Lock>>(page->List);
  if (!records) {
    LogDecodeError("Could not unmarshal Vorn plain lock list.", records.error());
    return Fail(records.error());
  }
  locks.reserve(records->size());
  for (const auto& record : *records) locks.push_back(vorn::toDomainLock(record));
  return locks;
}

Status UpdateLockPrivateKey(wexo::HttpServicePool& pool, const encryption::IEncryptionService& pins,
                            const std::vector<domain::Lock>& locks) {
  if (locks.empty()) return {};
  std::vector<vorn::OstrelCommissionUpdate> updates;
  updates.reserve(locks.size());
  for (const auto& lock : locks) {
    // A lock's private PIN is its own serial number.
    auto pin = pins.Encrypt(lock.Serial);
    if (!pin) {
      Log().Err().Msgf("Failed to generate pin for {}. [{}]", lock.Id, pin.error().Message());
      // One failed encryption does not hold up the other locks. Success of the whole call
      // therefore does not prove that each lock was sent; only the log line tells which one was
      // left out.
      continue;
    }
    updates.push_back({.LockId = lock.Id, .PrivateKey = std::move(*pin)});
  }
  auto reply = pool.Put("/vornservice/lock/plain", utils::json::Marshal(updates));
  auto envelope = vorn::ReadVornResult(BodyOf(reply));
  if (!envelope) {
    LogDecodeError("Could not unmarshal Vorn update pin service result during update.", envelope.error());
    return Fail(envelope.error());
  }
  // The request carries all updates together and is judged by the single "rc" of its envelope, so
  // there is no result per lock.
  if (CodeSuccess(envelope->Rc)) return {};
  Log().Err().Msgf("Could not update lock pin. [{}]", envelope->Rm);
  return Fail("failed update lock pin");
}

}  // namespace ostrel::service::vornpki

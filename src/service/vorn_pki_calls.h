// The vorn platform calls behind the certificate monitor and the plain-lock
// PIN updater: the expiring key certificates and their renewal, the plain
// locks and their encrypted private PINs.
//
// Free functions over the service-account pool (and, for the PINs, the lock
// PIN cipher), so that VornService's operations of the same names forward to
// them:
//
//   Status VornService::UpdateLockPrivateKey(const std::vector<domain::Lock>& locks) {
//     return vornpki::UpdateLockPrivateKey(*httpService, *encryptionService, locks);
//   }
//
// They follow the common call pattern of VornService: the reply body
// is read as the result envelope whatever the HTTP status was (except for
// the expiring list, which wants HTTP 200 as well), failures are returned
// with one log line of the step that failed, nothing is retried.
//
// No log line carries a PIN, a private key or a certificate body.
// Thread safety: stateless; the pool and the cipher may be shared.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "encryption/pin.h"
#include "wexo/pool.h"

namespace ostrel::service::vornpki {

// Key certificates expiring within this many days are renewed.
inline constexpr int kExpiringCertificateDays = 90;

// GET "/vornservice/key-certificate/expiring/certificates?days=90": the first
// page of expiring certificates. HTTP status other than 200: the error
// "failed to get expiring certificates"; an unreadable envelope, "rc" other
// than 200 or no "result": an empty list and no error. Logs nothing.
Result<std::vector<domain::Certificate>> FindExpiringCertificates(wexo::HttpServicePool& pool);

// PUT "/vornservice/key-certificate/renew" with {"keyId","certificate","key"}.
// True when the reply carries a "result"; otherwise false with the error
// "unknown error when updating key" (or the envelope's decoding error).
Result<bool> CertificateRenewed(wexo::HttpServicePool& pool, const domain::CreatedCertificate& certificate);

// GET "/vornservice/lock/plain?offset=%d&limit=%d": one page of locks whose
// PIN the platform does not hold encrypted yet. "rc" above 210 is a refusal,
// returned as a service VornError ("src", "rm"); no "result" is an empty page.
Result<std::vector<domain::Lock>> FindPlainLocks(wexo::HttpServicePool& pool, std::int32_t offset,
                                                 std::int32_t limit);

// PUT "/vornservice/lock/plain" with one {"lockId","privateKey"} per lock,
// the private PIN being the lock's serial encrypted with `pins`. A lock whose
// PIN cannot be encrypted is logged and left out; an empty list sends
// nothing. Success is "rc" 200 to 210.
Status UpdateLockPrivateKey(wexo::HttpServicePool& pool, const encryption::IEncryptionService& pins,
                            const std::vector<domain::Lock>& locks);

}  // namespace ostrel::service::vornpki

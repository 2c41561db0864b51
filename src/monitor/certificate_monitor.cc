/*
 * Each firing takes the expiring list from one service, has the other enrol every entry in turn,
 * and hands each result back to the first. Nothing is remembered between firings, so a failed
 * certificate is tried again only if a later list still names it.
 */
#include "monitor/certificate_monitor.h"

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/logging.h"

namespace ostrel::monitor {

CertificateMonitor::CertificateMonitor(std::shared_ptr<service::IVornService> vornService,
                                       std::shared_ptr<service::ICertificateService> certificateService)
    : vornService(std::move(vornService)), certificateService(std::move(certificateService)) {}

std::shared_ptr<CertificateMonitor> NewCertificateMonitor(
    std::shared_ptr<service::IVornService> vornService,
    std::shared_ptr<service::ICertificateService> certificateService) {
  return std::make_shared<CertificateMonitor>(std::move(vornService), std::move(certificateService));
}

void CertificateMonitor::Check() {
  // Taken without waiting and held until Check returns by whichever path.
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) return;

  auto certificates = vornService->FindExpiringCertificates();
  if (!certificates) {
    logging::Err().Msgf("Failed to retrieve expiring certificates from Vorn. [{}]", certificates.error().Message());
    return;
  }
  for (const auto& certificate : *certificates) {
    const std::string name = fmt::format("Name {}", certificate.DistinguishName);
    std::fwrite(name.data(), 1, name.size(), stdout);
    // Flushed at once so the name is visible before the enrolment starts, even when stdout is
    // buffered.
    std::fflush(stdout);
    auto created = certificateService->Enroll(certificate);
    // Enroll can fail with an error or succeed with nothing inside; error() may be read only in
    // the first case.
    if (!created || !*created) {
      const std::string cause = created ? std::string("no certificate issued") : created.error().Message();
      logging::Err().Msgf("Failed to renew expiring certificates from PKI. [{}]", cause);
      continue;
    }
    // CertificateRenewed logs its own failure; there is no retry within a firing.
    (void)vornService->CertificateRenewed(**created);
  }
}

}  // namespace ostrel::monitor

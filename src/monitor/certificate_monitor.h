// The certificate monitor: renews the key certificates that the vorn
// platform lists as expiring, one enrolment at the PKI per certificate, and
// hands each new certificate and key back to the platform.
//
// Check is one firing of the cron job (every second). Firings do not
// overlap: while one still renews, a new firing returns at once, so that a
// certificate is never enrolled twice because its renewal took longer than a
// second. A failed enrolment or report is logged and the firing goes on with
// the next certificate; the next firing starts from the platform's list
// again.
//
// Thread safety: Check may be called from any thread; the monitor keeps only
// the services, which are shared, and the running flag.
#pragma once

#include <memory>
#include <mutex>

#include "service/interfaces.h"

namespace ostrel::monitor {

class CertificateMonitor {
 public:
  // Use NewCertificateMonitor.
  CertificateMonitor(std::shared_ptr<service::IVornService> vornService,
                     std::shared_ptr<service::ICertificateService> certificateService);

  void Check();

 private:
  std::shared_ptr<service::IVornService> vornService;
  std::shared_ptr<service::ICertificateService> certificateService;
  std::mutex running;  // held by the firing in progress
};

std::shared_ptr<CertificateMonitor> NewCertificateMonitor(
    std::shared_ptr<service::IVornService> vornService,
    std::shared_ptr<service::ICertificateService> certificateService);

}  // namespace ostrel::monitor

#include "service/plain_lock_updater.h"

#include <string>
#include <unordered_set>

#include "common/logging.h"

namespace ostrel::service {

void UpdatePlainLockPins(IVornService& vorn) {
  std::unordered_set<std::string> seen;
  for (;;) {
    // The fetch logs its own failure.
    auto page = vorn.FindPlainLocks(0, kPlainLockPageSize);
    if (!page) return;
    bool progress = false;
    for (const auto& lock : *page) progress = seen.insert(lock.Id).second || progress;
    if (!page->empty() && !progress) {
      logging::Warn().Msg("Plain locks were not updated, stop updating lock pin codes");
      return;
    }
    // A failed update is logged by the call; the page-size rule still decides.
    (void)vorn.UpdateLockPrivateKey(*page);
    if (page->size() < static_cast<std::size_t>(kPlainLockPageSize)) return;
  }
}

}  // namespace ostrel::service

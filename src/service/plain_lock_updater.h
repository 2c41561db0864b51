// The plain-lock PIN updater: a one-shot background task that has the vorn
// platform store an encrypted private PIN for every lock it lists as plain.
//
// It asks for pages of kPlainLockPageSize plain locks, always from offset 0
// (the locks just updated leave the platform's plain list, so the first page
// then holds the next ones), and hands each page to UpdateLockPrivateKey. It
// ends on a failed fetch, on a page shorter than the page size, and on a page
// that holds no lock it has not seen before: the platform did not take the
// last update (the update failed, or no PIN of the page could be encrypted),
// and asking again would only repeat the same pass without end.
//
// Thread safety: runs on its own thread; shares only the vorn service.
#pragma once

#include <cstdint>

#include "service/interfaces.h"

namespace ostrel::service {

inline constexpr std::int32_t kPlainLockPageSize = 100;

// Blocks until one of the stop rules holds. Start-up runs it on a thread of
// its own when APP_ENCRYPT_PLAIN_LOCKS is on.
void UpdatePlainLockPins(IVornService& vorn);

}  // namespace ostrel::service

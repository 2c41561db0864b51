// VornTransactionService: the schedule service of mode "production". Fetches a
// key's schedules from the vorn platform, by serial or by the fingerprint
// template of the key's access request, converts them to domain
// transactions (decrypting the locks' PINs) and keeps each answer for a
// while, so that a key that reconnects soon is served without a platform
// call. A refusal of the platform comes back as a KeyNotification with its
// message, not as an error.
//
// Cache: one entry per key serial and fetch kind, the kind being "by serial"
// or the SHA-256 of the template, so that a fetch by fingerprint is only
// ever answered with the schedules fetched for that very template, never
// with another holder's. ClearCache makes every entry of the serial stale.
// The cache lock is held only to look up, store or clear an entry, never
// across a platform call; two sessions of one key may therefore both fetch,
// and the later store wins.
//
// The template travels only as a percent-encoded query value and is never
// logged. Thread safety: one service is shared by every session and the
// build-information route; the cache and the latency histogram guard
// themselves, everything else is constant after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "encryption/pin.h"
#include "metric/histogram.h"
#include "service/interfaces.h"
#include "vorn/records.h"
#include "wexo/pool.h"

namespace ostrel::service {

// One platform schedule as domain transactions, one per entry of its logic
// set. `fingerprint` is the template of a fetch by fingerprint (empty for a
// fetch by serial): only then are fingerprints and verification components
// carried. PINs are read with `pins`; one that does not decrypt is absent.
std::vector<domain::Transaction> Convert(const vorn::SiteTransactionDetails& details,
                                         const domain::Bytes& fingerprint,
                                         const encryption::IEncryptionService& pins);

// The schedules of a platform reply body: the envelope, its "result" as a
// page and the page's "list". A refusal ("rc" above 210) is a VornError
// carrying "src" and "rm"; every other error is a decoding error. Each
// failure is logged (module "vorn-service").
Result<std::vector<vorn::SiteTransactionDetails>> extractSiteTransactions(std::string_view body);

class VornTransactionService final : public ITransactionService {
 public:
  // Reads a monotonic clock; tests pass their own.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Use NewVornTransactionService.
  VornTransactionService(std::shared_ptr<wexo::HttpServicePool> pool, std::string lockDataKey,
                         std::chrono::nanoseconds cacheAge, Clock clock);

  void ClearCache(std::uint32_t serial) override;
  Result<TransactionFetch> FetchByFingerprint(std::uint32_t serial, const domain::Bytes& fingerprint) override;
  Result<TransactionFetch> FetchBySerial(std::uint32_t serial) override;
  // {"transactions": the latency histogram of the platform fetches}.
  Metrics GenerateMetrics() override;
  Status NoSchedulesSent(domain::KeySerialNumber serial, bool check_only) override;
  Status StorePendingPin(const std::string& lock_id, std::int32_t pin) override;

 private:
  // Serial and fetch kind: empty for a fetch by serial, else the SHA-256 of
  // the template (never empty).
  using CacheKey = std::pair<std::int32_t, std::string>;
  struct transactionCache {
    std::optional<std::chrono::steady_clock::time_point> lastFetchTime;  // none: stale
    std::shared_ptr<const TransactionList> tranactions;
  };

  Result<TransactionFetch> fetchFromCacheOrService(const std::string& path, std::int32_t serial,
                                                   const domain::Bytes& fingerprint);
  Result<TransactionFetch> toDomainTransaction(std::string_view body, const domain::Bytes& fingerprint) const;

  std::shared_ptr<wexo::HttpServicePool> httpService;
  std::unique_ptr<encryption::IEncryptionService> encryptionService;
  const std::chrono::nanoseconds cacheAge;  // 0 or less: no cache
  const Clock clock;
  std::mutex cacheLock;
  std::map<CacheKey, transactionCache> transactionCaches;
  metric::HistogramMetric transactionMetric;
};

// The pool is the service-account pool, the key text LOCK_DATA_ENCRYPTION_KEY
// and the age APP_CACHE_TRANSACTION_AGE. Sends nothing and does not fail.
std::shared_ptr<VornTransactionService> NewVornTransactionService(std::shared_ptr<wexo::HttpServicePool> pool,
                                                                  std::string lockDataKey,
                                                                  std::chrono::nanoseconds cacheAge,
                                                                  VornTransactionService::Clock clock = {});

}  // namespace ostrel::service

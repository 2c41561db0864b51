#include "standalone/json_transaction_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/logging.h"
#include "service/vorn_transaction_service.h"
#include "standalone/json_file.h"
#include "utils/time.h"

namespace ostrel::service {

namespace {

// Serials print as the platform's signed 32-bit numbers ("0x-0000001").
std::string SignedHex(std::uint32_t serial) { return fmt::format("0x{:08X}", static_cast<std::int32_t>(serial)); }

}  // namespace

JsonTransactionService::JsonTransactionService(std::string json_file, std::int32_t schedule_time, UnixClock now)
    : jsonFile(std::move(json_file)),
      scheduleTime(schedule_time),
      now_(now ? std::move(now) : UnixClock(utils::UnixTime)),
      pins_(encryption::NewPlainEncryptionService("")) {}

Result<std::unique_ptr<JsonTransactionService>> NewJsonTransactionService(const std::string& file,
                                                                          std::int32_t schedule_time,
                                                                          UnixClock now) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", file, std::strerror(errno)));
  return std::make_unique<JsonTransactionService>(file, schedule_time, std::move(now));
}

Result<TransactionFetch> JsonTransactionService::Fetch(const domain::Bytes& fingerprint) const {
  auto body = storefile::ReadExisting(jsonFile);
  if (!body) return std::unexpected(body.error());
  // Damaged content or a refusal gives no schedules (already logged), and
  // no notification: standalone keys are never refused.
  auto schedules = extractSiteTransactions(*body);
  if (!schedules) return TransactionFetch{};
  TransactionFetch fetch;
  for (auto& details : *schedules) {
    if (scheduleTime != 0) {
      // Afresh for each schedule, as a long file may take a moment.
      std::int64_t now = now_();
      details.Transaction.Start = static_cast<std::int32_t>(now - 300);
      details.Transaction.End = static_cast<std::int32_t>(now + scheduleTime);
    }
    auto converted = Convert(details, fingerprint, pins_);
    fetch.Transactions.insert(fetch.Transactions.end(), std::make_move_iterator(converted.begin()),
                              std::make_move_iterator(converted.end()));
  }
  return fetch;
}

void JsonTransactionService::ClearCache(std::uint32_t) {}

Result<TransactionFetch> JsonTransactionService::FetchByFingerprint(std::uint32_t serial,
                                                                    const domain::Bytes& fingerprint) {
  logging::Debug().Msgf("Request transactions using fingerprint for {}", SignedHex(serial));
  return Fetch(fingerprint);
}

Result<TransactionFetch> JsonTransactionService::FetchBySerial(std::uint32_t serial) {
  logging::Debug().Msgf("Request transactions using serial {} only", SignedHex(serial));
  return Fetch({});
}

Metrics JsonTransactionService::GenerateMetrics() { return {}; }

Status JsonTransactionService::NoSchedulesSent(domain::KeySerialNumber, bool) { return {}; }

Status JsonTransactionService::StorePendingPin(const std::string&, std::int32_t) { return {}; }

}  // namespace ostrel::service

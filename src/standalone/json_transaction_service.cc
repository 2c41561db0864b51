#include "standalone/json_transaction_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

Result<std::shared_ptr<const ScheduleFile::Schedules>> ScheduleFile::Read() {
  // The bytes themselves decide, not the file's times: stores through a
  // mapping and writes that outlast a clock tick leave those unchanged.
  auto body = storefile::ReadRegular(path_, kMaxScheduleFile);
  if (!body) return std::unexpected(body.error());
  std::shared_ptr<const Decoded> decoded;
  {
    std::lock_guard lock(lastLock);
    decoded = last;
  }
  if (!decoded || decoded->bytes != *body) {
    // Damaged content or a refusal gives no schedules (already logged), and
    // no notification: standalone keys are never refused. Sessions that read
    // a change together may each decode it; the last one kept serves on.
    auto schedules = extractSiteTransactions(*body);
    decoded = std::make_shared<const Decoded>(
        Decoded{std::move(*body), schedules ? std::move(*schedules) : Schedules{}});
    std::lock_guard lock(lastLock);
    last = decoded;
  }
  return std::shared_ptr<const Schedules>(decoded, &decoded->schedules);
}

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

Result<TransactionFetch> JsonTransactionService::Fetch(const domain::Bytes& fingerprint) {
  auto schedules = jsonFile.Read();
  if (!schedules) return std::unexpected(schedules.error());
  TransactionList list;
  for (const auto& stored : **schedules) {
    const vorn::SiteTransactionDetails* details = &stored;
    vorn::SiteTransactionDetails shifted;
    if (scheduleTime != 0) {
      // Afresh for each schedule, as a long file may take a moment.
      shifted = stored;
      std::int64_t now = now_();
      shifted.Transaction.Start = static_cast<std::int32_t>(now - 300);
      shifted.Transaction.End = static_cast<std::int32_t>(now + scheduleTime);
      details = &shifted;
    }
    auto converted = Convert(*details, fingerprint, pins_);
    list.insert(list.end(), std::make_move_iterator(converted.begin()), std::make_move_iterator(converted.end()));
  }
  return TransactionFetch{std::move(list)};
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

/*
 * Serves every key the schedules of one local file. Each fetch has ScheduleFile read the file,
 * which compares the bytes with contents already decoded or being decoded and decodes only what is
 * new; sessions that meet the same bytes share one decode through a condition variable. Fetch then
 * converts the shared schedules for the given fingerprint, moving their times first if a schedule
 * time is set. The remaining interface calls have nothing to do here.
 */
#include "standalone/json_transaction_service.h"

#include <sys/stat.h>

#include <algorithm>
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

// Takes lock_ twice, with the file read between: first to number the read and copy the known
// contents, then to join a decode or register a new one.
Result<std::shared_ptr<const ScheduleFile::Schedules>> ScheduleFile::Read() {
  // The bytes themselves decide, not the file's times: stores through a
  // mapping and writes that outlast a clock tick leave those unchanged.
  std::uint64_t read = 0;
  // Holds shared ownership, so the views passed to ReadRegular stay valid after the lock is
  // released, even if another session replaces kept_ meanwhile. Its order gives `same` its meaning
  // as an index.
  std::vector<std::shared_ptr<Content>> known;
  {
    std::lock_guard lock(lock_);
    read = ++reads_;
    if (kept_) known.push_back(kept_);
    known.insert(known.end(), decoding_.begin(), decoding_.end());
  }
  std::vector<std::string_view> knownBytes;
  knownBytes.reserve(known.size());
  for (const auto& content : known) knownBytes.emplace_back(content->bytes);
  auto got = storefile::ReadRegular(path_, kMaxScheduleFile, knownBytes);
  if (!got) return std::unexpected(got.error());
  if (got->same) return Serve(known[*got->same], read);

  std::shared_ptr<Content> content;
  bool decode = false;
  {
    std::lock_guard lock(lock_);
    // A decode begun since this read began may be of the same bytes; those
    // known before differ from them.
    const auto same = [&](const std::shared_ptr<Content>& c) {
      return c && std::ranges::find(known, c) == known.end() && c->bytes == got->bytes;
    };
    // A decode that began after the copy was taken may already have finished, so kept_ is searched
    // as well as decoding_.
    if (same(kept_)) {
      content = kept_;
    } else if (auto it = std::ranges::find_if(decoding_, same); it != decoding_.end()) {
      content = *it;
    } else {
      content = std::make_shared<Content>(Content{.bytes = std::move(got->bytes)});
      decoding_.push_back(content);
      // Only the session that adds the content decodes it; others that find it wait in Serve.
      decode = true;
    }
  }
  return decode ? Decode(content, read) : Serve(content, read);
}

std::shared_ptr<const ScheduleFile::Schedules> ScheduleFile::Serve(const std::shared_ptr<Content>& content,
                                                                   std::uint64_t read) {
  std::unique_lock lock(lock_);
  // Returns at once for content that is decoded already, such as the kept one.
  decodedCv_.wait(lock, [&] { return content->decoded; });
  KeepIfNewer(content, read);
  // This pointer shares ownership of the whole content but points at its schedules, so they live
  // until the last caller lets go, even after kept_ moves on.
  return std::shared_ptr<const Schedules>(content, &content->schedules);
}

std::shared_ptr<const ScheduleFile::Schedules> ScheduleFile::Decode(const std::shared_ptr<Content>& content,
                                                                    std::uint64_t read) {
  if (onDecode_) onDecode_(content->bytes);
  // Damaged content or a refusal gives no schedules (already logged), and
  // no notification: standalone keys are never refused.
  if (auto schedules = extractSiteTransactions(content->bytes)) content->schedules = std::move(*schedules);
  {
    std::lock_guard lock(lock_);
    content->decoded = true;
    std::erase(decoding_, content);
  }
  // Wakes all, since sessions waiting for different contents share this one condition variable.
  decodedCv_.notify_all();
  return Serve(content, read);
}

// Call with lock_ held. If read 5 decodes slowly and read 6 is served first, keptRead_ is 6 and
// read 5 changes nothing here, though its caller still gets its own schedules. Reads count from 1,
// so the first one served is always kept.
void ScheduleFile::KeepIfNewer(const std::shared_ptr<Content>& content, std::uint64_t read) {
  if (read <= keptRead_) return;
  kept_ = content;
  keptRead_ = read;
}

JsonTransactionService::JsonTransactionService(std::string json_file, std::int32_t schedule_time, UnixClock now,
                                               ScheduleFile::DecodeHook onDecode)
    : jsonFile(std::move(json_file), std::move(onDecode)),
      scheduleTime(schedule_time),
      now_(now ? std::move(now) : UnixClock(utils::UnixTime)),
      pins_(encryption::NewPlainEncryptionService("")) {}

Result<std::unique_ptr<JsonTransactionService>> NewJsonTransactionService(const std::string& file,
                                                                          std::int32_t schedule_time, UnixClock now,
                                                                          ScheduleFile::DecodeHook onDecode) {
  struct stat st {};
  // Checks only that the path can be looked up. A directory passes here and fails at the first
  // fetch, as does a file removed later.
  if (::stat(file.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", file, std::strerror(errno)));
  return std::make_unique<JsonTransactionService>(file, schedule_time, std::move(now), std::move(onDecode));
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
      // With now = 1000000 and scheduleTime = 3600, the schedule runs from 999700 to 1003600. The
      // change goes to a copy because the decoded schedules are const and shared between sessions.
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

// No state is held per key, so there is nothing to clear for a serial.
void JsonTransactionService::ClearCache(std::uint32_t) {}

Result<TransactionFetch> JsonTransactionService::FetchByFingerprint(std::uint32_t serial,
                                                                    const domain::Bytes& fingerprint) {
  logging::Debug().Msgf("Request transactions using fingerprint for {}", SignedHex(serial));
  return Fetch(fingerprint);
}

// The serial serves only the log line; Convert gets an empty fingerprint.
Result<TransactionFetch> JsonTransactionService::FetchBySerial(std::uint32_t serial) {
  logging::Debug().Msgf("Request transactions using serial {} only", SignedHex(serial));
  return Fetch({});
}

Metrics JsonTransactionService::GenerateMetrics() { return {}; }

Status JsonTransactionService::NoSchedulesSent(domain::KeySerialNumber, bool) { return {}; }

// Reports success without keeping the PIN; fetches take their PINs from the file alone.
Status JsonTransactionService::StorePendingPin(const std::string&, std::int32_t) { return {}; }

}  // namespace ostrel::service

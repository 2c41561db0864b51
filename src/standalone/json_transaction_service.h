// JsonTransactionService: the schedule service of standalone mode. Every key
// gets every schedule of one file ("site-transaction.json": a reply of the
// platform's schedule call), optionally shifted so that it is valid now.
//
// Every fetch opens and reads the file whole; its schedules are decoded again
// only when the bytes read differ from those of the last decode, so a file
// changed in any way (in place, through a mapping, with its times put back)
// is seen by the next fetch. The errors: a file that cannot be opened or
// read, anything but a regular file at the path, a file above
// kMaxScheduleFile bytes. Content that does not decode, or that carries a
// refusal ("rc" above 210), gives no schedules (logged once per content).
// Lock PINs in the file are plain decimal text. Reading the reply and
// converting each schedule are shared with the platform's schedule service.
//
// Thread safety: any number of sessions may fetch at once (ScheduleFile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "encryption/pin.h"
#include "service/interfaces.h"
#include "vorn/records.h"
#include "wexo/http.h"

namespace ostrel::service {

// The file holds one reply of the platform's schedule call, so it is bounded
// as such a reply is.
inline constexpr std::size_t kMaxScheduleFile = wexo::kMaxReplyBody;

// The schedules of a schedule file as it reads now. Every Read opens and
// reads the file whole, and decodes it only when the bytes differ from those
// of the last decode. Errors are those of the read (storefile::ReadRegular
// with kMaxScheduleFile); content that does not decode gives no schedules.
// Thread safe: the last decode is guarded by its own mutex, held only to
// look it up or replace it, never across the read.
class ScheduleFile {
 public:
  using Schedules = std::vector<vorn::SiteTransactionDetails>;
  explicit ScheduleFile(std::string path) : path_(std::move(path)) {}
  Result<std::shared_ptr<const Schedules>> Read();

 private:
  // Bytes of the file and their schedules; never changed once made.
  struct Decoded {
    std::string bytes;
    Schedules schedules;
  };

  const std::string path_;
  std::mutex lastLock;  // last
  std::shared_ptr<const Decoded> last;
};

// Unix seconds now.
using UnixClock = std::function<std::int64_t()>;

class JsonTransactionService final : public ITransactionService {
 public:
  JsonTransactionService(std::string json_file, std::int32_t schedule_time, UnixClock now);

  void ClearCache(std::uint32_t serial) override;
  Result<TransactionFetch> FetchByFingerprint(std::uint32_t serial, const domain::Bytes& fingerprint) override;
  Result<TransactionFetch> FetchBySerial(std::uint32_t serial) override;
  Metrics GenerateMetrics() override;
  Status NoSchedulesSent(domain::KeySerialNumber serial, bool check_only) override;
  Status StorePendingPin(const std::string& lock_id, std::int32_t pin) override;

 private:
  Result<TransactionFetch> Fetch(const domain::Bytes& fingerprint);

  ScheduleFile jsonFile;
  const std::int32_t scheduleTime;  // 0 keeps the file's times
  const UnixClock now_;
  const encryption::PlainEncryptionService pins_;
};

// `file` must exist (its lookup error is returned otherwise). With a
// `schedule_time` other than 0 every schedule runs from 300 s before each
// fetch to `schedule_time` seconds after it. `now` defaults to the wall clock.
Result<std::unique_ptr<JsonTransactionService>> NewJsonTransactionService(const std::string& file,
                                                                          std::int32_t schedule_time,
                                                                          UnixClock now = {});

}  // namespace ostrel::service

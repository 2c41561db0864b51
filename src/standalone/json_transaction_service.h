// JsonTransactionService: the schedule service of standalone mode. Every key
// gets every schedule of one file ("site-transaction.json": a reply of the
// platform's schedule call), optionally shifted so that it is valid now.
//
// The file is read and decoded once per change of it, not once per fetch: a
// fetch that finds the file as it was decoded before (same inode, size,
// modification and change time) uses those schedules, and a changed file is
// seen by the next fetch. A read is kept only when the file looked the same
// before and after it and had not changed within moments of it; otherwise
// it serves that one fetch and the next reads again (storefile::ChangeWatch). Only a file that cannot be opened or read is an error. Content
// that does not decode, or that carries a refusal ("rc" above 210), gives no
// schedules (logged once per change). Lock PINs in the file are plain
// decimal text. Reading the reply and converting each schedule are shared
// with the platform's schedule service.
//
// Thread safety: any number of sessions may fetch at once; the decoded file
// is guarded by its own mutex, held only to look it up or replace it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "encryption/pin.h"
#include "service/interfaces.h"
#include "standalone/json_file.h"
#include "vorn/records.h"

namespace ostrel::service {

// Unix seconds now.
using UnixClock = std::function<std::int64_t()>;

class JsonTransactionService final : public ITransactionService {
 public:
  JsonTransactionService(std::string json_file, std::int32_t schedule_time, UnixClock now,
                         storefile::ChangeWatch watch = {});

  void ClearCache(std::uint32_t serial) override;
  Result<TransactionFetch> FetchByFingerprint(std::uint32_t serial, const domain::Bytes& fingerprint) override;
  Result<TransactionFetch> FetchBySerial(std::uint32_t serial) override;
  Metrics GenerateMetrics() override;
  Status NoSchedulesSent(domain::KeySerialNumber serial, bool check_only) override;
  Status StorePendingPin(const std::string& lock_id, std::int32_t pin) override;

 private:
  using Schedules = std::vector<vorn::SiteTransactionDetails>;
  Result<TransactionFetch> Fetch(const domain::Bytes& fingerprint);
  // The file's schedules, decoded again only when the file changed.
  Result<std::shared_ptr<const Schedules>> Load();

  const std::string jsonFile;
  const std::int32_t scheduleTime;  // 0 keeps the file's times
  const UnixClock now_;
  const encryption::PlainEncryptionService pins_;
  const storefile::ChangeWatch watch_;

  std::mutex fileLock;  // loaded, stamp
  std::shared_ptr<const Schedules> loaded;
  storefile::FileStamp stamp;
};

// `file` must exist (its lookup error is returned otherwise). With a
// `schedule_time` other than 0 every schedule runs from 300 s before each
// fetch to `schedule_time` seconds after it. `now` defaults to the wall clock.
Result<std::unique_ptr<JsonTransactionService>> NewJsonTransactionService(const std::string& file,
                                                                          std::int32_t schedule_time,
                                                                          UnixClock now = {},
                                                                          storefile::ChangeWatch watch = {});

}  // namespace ostrel::service

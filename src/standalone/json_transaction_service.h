// JsonTransactionService: the schedule service of standalone mode. Every key
// gets every schedule of one file ("site-transaction.json": a reply of the
// platform's schedule call), optionally shifted so that it is valid now.
//
// Every fetch opens and reads the file whole; its schedules are decoded again
// only when the bytes read differ from those already decoded, so a file
// changed in any way (in place, through a mapping, with its times put back)
// is seen by the next fetch. The errors: a file that cannot be opened or
// read, anything but a regular file at the path, a file above
// kMaxScheduleFile bytes. Content that does not decode, that carries a
// refusal ("rc" above 210) or anything after its JSON document gives no
// schedules (logged once per content). Lock PINs in the file are plain
// decimal text. Reading the reply and converting each schedule are shared
// with the platform's schedule service.
//
// Thread safety: any number of sessions may fetch at once (ScheduleFile).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// The schedules of a schedule file as it reads now. Every Read opens the
// file and reads it whole, comparing it in pieces with the contents already
// decoded, so an unchanged file costs no memory of its size; a content is
// decoded only when no decode of the same bytes is kept or under way.
// Sessions whose reads return bytes that are being decoded wait for that
// decode and share it, so each content is decoded at most once at a time.
// The kept decode is that of the newest read (reads count from their
// start): a slow decode of an older read never replaces it. Errors are those
// of the read (storefile::ReadRegular with kMaxScheduleFile); content that
// does not decode gives no schedules.
// Thread safe: the decodes are guarded by their own mutex, held only to look
// them up or change them, never across a read or a decode.
class ScheduleFile {
 public:
  using Schedules = std::vector<vorn::SiteTransactionDetails>;
  // Called with the bytes before each decode begins (for tests).
  using DecodeHook = std::function<void(std::string_view bytes)>;

  explicit ScheduleFile(std::string path, DecodeHook onDecode = {})
      : path_(std::move(path)), onDecode_(std::move(onDecode)) {}
  Result<std::shared_ptr<const Schedules>> Read();

 private:
  // The bytes of one read and their schedules. `bytes` never changes once
  // made; `schedules` is written by the one session that decodes them,
  // before `decoded` is set, and never changes after.
  struct Content {
    std::string bytes;
    Schedules schedules;
    bool decoded = false;  // guarded by lock_
  };
  // The schedules of `content`, once decoded, for the read numbered `read`.
  std::shared_ptr<const Schedules> Serve(const std::shared_ptr<Content>& content, std::uint64_t read);
  // Decodes `content`, which this read has just put in decoding_.
  std::shared_ptr<const Schedules> Decode(const std::shared_ptr<Content>& content, std::uint64_t read);
  // Makes `content` the kept one when `read` is newer than the kept one's.
  void KeepIfNewer(const std::shared_ptr<Content>& content, std::uint64_t read);

  const std::string path_;
  const DecodeHook onDecode_;
  std::mutex lock_;
  std::condition_variable decodedCv_;  // a content of decoding_ was decoded
  std::uint64_t reads_ = 0;            // reads begun
  std::shared_ptr<Content> kept_;      // decoded
  std::uint64_t keptRead_ = 0;         // the newest read that found kept_
  // Contents being decoded, no two of the same bytes.
  std::vector<std::shared_ptr<Content>> decoding_;
};

// Unix seconds now.
using UnixClock = std::function<std::int64_t()>;

class JsonTransactionService final : public ITransactionService {
 public:
  JsonTransactionService(std::string json_file, std::int32_t schedule_time, UnixClock now,
                         ScheduleFile::DecodeHook onDecode = {});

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
                                                                          UnixClock now = {},
                                                                          ScheduleFile::DecodeHook onDecode = {});

}  // namespace ostrel::service

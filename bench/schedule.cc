// Schedule delivery of a large key: 2,000 transactions across 500 locks and
// 200 users, converted, numbered and sent in size-bounded batches until the
// empty reply, beside the bare protobuf serialization of the same reply
// messages in the same run. Allocations are counted per delivery.
//
// Decoding of a 1.50 MB platform reply of 2,016 schedules into records,
// beside one simdjson parse of the same bytes in the same run.
//
// The standalone schedule file of that reply, unchanged: read, compared with
// the bytes of the last decode and its schedules reused, beside reading the
// same file alone in the same run. The same for a schedule file of 48 MiB,
// beside reading it into a buffer kept from one read to the next.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "capture.h"
#include "common/logging.h"
#include "manager/transaction_manager.h"
#include "pb/codec.h"
#include "rows.h"
#include "service/vorn_transaction_service.h"
#include "session/transaction_handler.h"
#include "standalone/json_transaction_service.h"
#include "transformer/transformer.h"
#include "utils/json.h"
#include "vorn/records.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// GCC cannot see that the replaced new and delete belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ostrel;

constexpr int kTransactions = 2000, kLocks = 500, kUsers = 200;

service::TransactionFetch Schedule() {
  service::TransactionList list;
  for (int i = 0; i < kTransactions; ++i) {
    const int lock = i % kLocks, user = i % kUsers;
    domain::Transaction t;
    t.Id = "site-transaction-" + std::to_string(i) + "-0";
    t.Lock.Id = "lock-" + std::to_string(lock);
    t.Lock.Serial = 0x10000 + lock;
    t.Lock.RfId = 0xA000000000 + lock;
    t.Lock.Description = "Door " + std::to_string(lock) + " east wing";
    t.Lock.Position = domain::CoordinateComponent{.Longitude = 18.4 + lock * 1e-4, .Latitude = -33.9};
    t.Lock.PinCode = 1000 + lock;
    t.User.Id = "user-" + std::to_string(user);
    t.User.FirstName = "First" + std::to_string(user);
    t.User.LastName = "Last" + std::to_string(user);
    t.JobCard = "JC-" + std::to_string(i);
    t.Time = domain::TimeComponent{1765966500, 1765966500 + 86400};
    t.Site = domain::SiteComponent{lock / 50, "Site " + std::to_string(lock / 50)};
    t.Position = t.Lock.Position;
    t.Logic = domain::LogicComponent{domain::OperationAction::AND,
                                     {domain::LogicRule{.RfId = t.Lock.RfId, .Description = *t.Lock.Description}}};
    t.Access = domain::AccessComponent{.MinimumTime = 60, .EntryType = domain::EntryType::SINGLE,
                                       .KeyPowerDown = static_cast<std::uint32_t>(30 + i % 90)};
    list.push_back(std::move(t));
  }
  return service::TransactionFetch{std::move(list)};
}

// Hands out the same list at every fetch, as the platform service does from
// its cache.
class StaticSchedules final : public service::ITransactionService {
 public:
  StaticSchedules() : fetch(Schedule()) {}
  void ClearCache(std::uint32_t) override {}
  Result<service::TransactionFetch> FetchByFingerprint(std::uint32_t s, const domain::Bytes&) override {
    return FetchBySerial(s);
  }
  Result<service::TransactionFetch> FetchBySerial(std::uint32_t) override { return fetch; }
  service::Metrics GenerateMetrics() override { return {}; }
  Status NoSchedulesSent(domain::KeySerialNumber, bool) override { return {}; }
  Status StorePendingPin(const std::string&, std::int32_t) override { return {}; }
  service::TransactionFetch fetch;
};

class Key final : public session::SessionInfo {
 public:
  Key() {
    key.Serial = 0x00C0FFEE;
    key.Validated = true;
  }
  const domain::Key* KeyDetails() const override { return &key; }
  domain::KeySerialNumber KeySerial() const override { return key.Serial; }
  domain::Key key;
};

std::vector<std::uint8_t> Bytes(const google::protobuf::Message& m) {
  std::string s = m.SerializeAsString();
  return {s.begin(), s.end()};
}

// One delivery, as the key drives it. Returns the replies' payloads and the
// acknowledgements sent, so that later runs can replay the key's side.
struct Recording {
  std::vector<std::vector<std::uint8_t>> acks;
  std::vector<std::unique_ptr<google::protobuf::Message>> replies;
};

template <class T>
std::unique_ptr<google::protobuf::Message> Parse(std::span<const std::uint8_t> raw, pb::AcknowledgeMessage& ack) {
  auto m = std::make_unique<T>();
  m->ParseFromArray(raw.data(), static_cast<int>(raw.size() - 2));
  if constexpr (requires { m->sequence(); }) {
    ack.add_sequences(m->sequence());
  } else {
    const auto* field = m->GetDescriptor()->field(0);
    const auto* refl = m->GetReflection();
    for (int i = 0; i < refl->FieldSize(*m, field); ++i) {
      const auto& item = refl->GetRepeatedMessage(*m, field, i);
      ack.add_sequences(static_cast<std::uint32_t>(
          item.GetReflection()->GetUInt32(item, item.GetDescriptor()->FindFieldByName("sequence"))));
    }
  }
  return m;
}

Recording Record(StaticSchedules& service) {
  Recording rec;
  Key key;
  session::HandlerContext ctx;
  ctx.transactionService = std::shared_ptr<service::ITransactionService>(&service, [](auto*) {});
  ctx.maxTXSize = 4096;
  auto handler = session::NewTransactionHandler(ctx);
  auto reply = handler->Handle(pb::ACCESS_REQUEST, Bytes(pb::AccessRequest{}), key);
  while (reply && *reply) {
    pb::AcknowledgeMessage ack;
    auto raw = (*reply)->RawData();
    switch ((*reply)->Command()) {
      case pb::TRANSACTION_CONFIG_REPLY: rec.replies.push_back(Parse<pb::KeyTransactionSetup>(raw, ack)); break;
      case pb::TRANSACTION_REPLY: rec.replies.push_back(Parse<pb::AccessReply>(raw, ack)); break;
      case pb::LOCK_INFO_REPLY: rec.replies.push_back(Parse<pb::LockStatusInformationReply>(raw, ack)); break;
      case pb::USER_INFO_REPLY: rec.replies.push_back(Parse<pb::UserInformationReply>(raw, ack)); break;
      default: std::abort();
    }
    if (ack.sequences_size() == 0) break;  // the empty reply
    rec.acks.push_back(Bytes(ack));
    reply = handler->Handle(pb::ACKNOWLEDGE_MESSAGE, rec.acks.back(), key);
  }
  if (!handler->Success()) std::abort();
  return rec;
}

StaticSchedules& Service() {
  static StaticSchedules s;
  return s;
}
const Recording& Recorded() {
  static Recording r = Record(Service());
  return r;
}

void Quiet() {
  logging::Configure(logging::Level::kInfo, logging::Format::kJson, "bench");
  logging::SetSink([](std::string_view) {});  // lines are formatted, then dropped
}

// Conversion, numbering, the PIN rule and every batch until the empty reply,
// with the key's acknowledgements replayed.
void BM_FullDelivery(benchmark::State& state) {
  Quiet();
  auto& service = Service();
  const auto& rec = Recorded();
  Key key;
  session::HandlerContext ctx;
  ctx.transactionService = std::shared_ptr<service::ITransactionService>(&service, [](auto*) {});
  ctx.maxTXSize = 4096;
  const auto request = Bytes(pb::AccessRequest{});
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    auto handler = session::NewTransactionHandler(ctx);
    auto reply = handler->Handle(pb::ACCESS_REQUEST, request, key);
    benchmark::DoNotOptimize(reply);
    for (const auto& ack : rec.acks) {
      reply = handler->Handle(pb::ACKNOWLEDGE_MESSAGE, ack, key);
      benchmark::DoNotOptimize(reply);
    }
    handler.reset();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["replies"] = static_cast<double>(rec.replies.size());
  state.counters["allocs/delivery"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullDelivery)->Unit(benchmark::kMillisecond);

// The same reply messages, serialized alone.
void BM_BareSerialization(benchmark::State& state) {
  Quiet();
  const auto& rec = Recorded();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    for (const auto& m : rec.replies) {
      std::string out = m->SerializeAsString();
      benchmark::DoNotOptimize(out);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["replies"] = static_cast<double>(rec.replies.size());
  state.counters["allocs/delivery"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareSerialization)->Unit(benchmark::kMillisecond);

// Where the time goes: the first request alone (fetch, numbering, the
// conversion of every item and the first reply)...
void BM_FirstRequestOnly(benchmark::State& state) {
  Quiet();
  auto& service = Service();
  Key key;
  session::HandlerContext ctx;
  ctx.transactionService = std::shared_ptr<service::ITransactionService>(&service, [](auto*) {});
  ctx.maxTXSize = 4096;
  const auto request = Bytes(pb::AccessRequest{});
  for (auto _ : state) {
    auto handler = session::NewTransactionHandler(ctx);
    auto reply = handler->Handle(pb::ACCESS_REQUEST, request, key);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_FirstRequestOnly)->Unit(benchmark::kMillisecond);

// ...the conversion of the same schedule to link
// messages alone (no numbering, no batches)...
void BM_ConvertOnly(benchmark::State& state) {
  Quiet();
  const auto& fetch = Service().fetch;
  for (auto _ : state) {
    std::uint32_t n = 0;
    for (const auto& t : fetch.List()) {
      auto m = transformer::Convert(n++, false, 0x00C0FFEE, t);
      benchmark::DoNotOptimize(m);
    }
  }
}
BENCHMARK(BM_ConvertOnly)->Unit(benchmark::kMillisecond);

// ...and the envelope step of every reply: the checked encoding (UTF-8 of
// every text field) and the payload CRC.
void BM_CreateOstrelMessageOnly(benchmark::State& state) {
  Quiet();
  const auto& rec = Recorded();
  for (auto _ : state) {
    for (const auto& m : rec.replies) {
      auto out = proto::CreateOstrelMessage(pb::TRANSACTION_REPLY, *m);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_CreateOstrelMessageOnly)->Unit(benchmark::kMillisecond);

// ---- Decoding a platform reply

constexpr int kReplySchedules = 2016;

// A schedule reply as the platform sends it: 2,016 schedules, each with its
// keyholder and one lock (every other one with its rule), 1.50 MB in all.
const std::string& Reply() {
  static const std::string body = [] {
    std::vector<vorn::SiteTransactionDetails> list;
    for (int i = 0; i < kReplySchedules; ++i) {
      vorn::SiteTransactionDetails d;
      d.Transaction.TransactionId = fmt::format("T{:08d}", i);
      d.Transaction.PointId = "p" + std::to_string(i % kLocks);
      d.Transaction.UserId = "u" + std::to_string(i % kUsers);
      d.Transaction.Start = 1765966500;
      d.Transaction.End = 1765966500 + 86400;
      d.Transaction.Longitude = 18.4231 + i * 1e-5;
      d.Transaction.Latitude = -33.9189;
      d.Transaction.GpsRadius = 150;
      d.Transaction.JobCard = "J" + std::to_string(100000 + i);
      d.Transaction.Operation = "AND";
      d.Transaction.KeyPowerDownTime = 30 + i % 90;
      d.Keyholder = vorn::Keyholder{"u" + std::to_string(i % kUsers), "F" + std::to_string(i % kUsers),
                                    "L" + std::to_string(i % kUsers)};
      d.SiteUniqueId = i % 10;
      d.SiteName = "S" + std::to_string(i % 10);
      vorn::AssetLogic a;
      const int lock = i % kLocks;
      vorn::LockRule rule{"UNLOCK", "l" + std::to_string(lock), 0xA000000000 + lock, lock,
                          "D" + std::to_string(lock), "CLOSED"};
      if (i % 2 == 0) a.States = vorn::LockOperation{"AND", {rule}, nullptr};
      a.AssetId = lock;
      a.ApId = "l" + std::to_string(lock);
      a.RfId = 0xA000000000 + lock;
      a.SerialNo = 0x10000 + lock;
      a.Description = "D" + std::to_string(lock);
      a.IsExitLock = false;
      a.EntryType = "SINGLE";
      a.MinTime = 60;
      a.TimeDelay = 10;
      a.TimeDelayGrace = 300;
      a.DuressEnabled = false;
      a.PrivateKey = std::to_string(1000 + lock);
      a.FeatureVersion = 3;
      d.LogicSet.push_back(std::move(a));
      list.push_back(std::move(d));
    }
    vorn::Pagination page;
    page.List.text = utils::json::Marshal(list);
    page.Count = page.Limit = kReplySchedules;
    vorn::VornServiceResult envelope;
    envelope.Rc = 200;
    envelope.Rm = "OK";
    envelope.Src = "vornservice";
    envelope.Result = utils::json::Raw{utils::json::Marshal(page)};
    return utils::json::Marshal(envelope);
  }();
  return body;
}

// The reference: one simdjson parse of the same bytes (padded once, outside
// the timed region, as simdjson needs).
void BM_SimdjsonParse(benchmark::State& state) {
  const simdjson::padded_string padded(Reply());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson refused the reply");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Reply().size()));
}
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond);

// The reply body into the platform's schedule records, as every fetch does.
void BM_DecodeReply(benchmark::State& state) {
  Quiet();
  const std::string& body = Reply();
  for (auto _ : state) {
    auto list = service::extractSiteTransactions(body);
    if (!list || list->size() != kReplySchedules) state.SkipWithError("reply not decoded");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeReply)->Unit(benchmark::kMillisecond);

// ---- Fetching from an unchanged standalone schedule file

// The reply above as the schedule file, in a folder of its own that main
// removes.
const std::filesystem::path& ScheduleDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "schedule-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::ofstream(std::filesystem::path(tmpl) / "site-transaction.json", std::ios::binary) << Reply();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}
std::string SchedulePath() { return (ScheduleDir() / "site-transaction.json").string(); }

// The schedule file of 48 MiB: the reply above padded with blanks (a JSON
// text may end in them). Reading and comparing do not depend on what the
// bytes say, and the padding keeps the one decode before the timing cheap.
constexpr std::size_t kLargeFile = 48 << 20;
const std::string& LargeSchedulePath() {
  static const std::string path = [] {
    const auto file = ScheduleDir() / "large-site-transaction.json";
    std::string content = Reply();
    content.resize(kLargeFile, ' ');
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }();
  return path;
}

// Open, size, read whole into `body` (resized to the file's size), close.
bool ReadInto(const std::string& path, std::string& body) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  body.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  while (used < body.size()) {
    const ssize_t n = ::read(fd, body.data() + used, body.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return used == body.size();
}

// The references: the file read whole into a fresh buffer, or into one
// kept from the read before (a first read, untimed, makes it).
void ReadFile(benchmark::State& state, const std::string& path, bool reuse) {
  std::string kept;
  if (reuse && !ReadInto(path, kept)) {
    state.SkipWithError("schedule file not read");
    return;
  }
  for (auto _ : state) {
    std::string fresh;
    std::string& body = reuse ? kept : fresh;
    if (!ReadInto(path, body)) {
      state.SkipWithError("schedule file not read");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
void BM_ReadFileAlone(benchmark::State& state) { ReadFile(state, SchedulePath(), false); }
BENCHMARK(BM_ReadFileAlone)->Unit(benchmark::kMillisecond);
void BM_ReadLargeFileReused(benchmark::State& state) { ReadFile(state, LargeSchedulePath(), true); }
BENCHMARK(BM_ReadLargeFileReused)->Unit(benchmark::kMillisecond);

// Read, compare, reuse: the part of a key's fetch that the file's content
// decides, after a first read that decoded it.
void ReadUnchanged(benchmark::State& state, const std::string& path) {
  Quiet();
  service::ScheduleFile file(path);
  if (!file.Read()) {
    state.SkipWithError("schedule file not read");
    return;
  }
  for (auto _ : state) {
    auto schedules = file.Read();
    if (!schedules || (*schedules)->size() != kReplySchedules) state.SkipWithError("schedules not reused");
    benchmark::DoNotOptimize(schedules);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
void BM_ReadUnchangedFile(benchmark::State& state) { ReadUnchanged(state, SchedulePath()); }
BENCHMARK(BM_ReadUnchangedFile)->Unit(benchmark::kMillisecond);
void BM_ReadUnchangedLargeFile(benchmark::State& state) { ReadUnchanged(state, LargeSchedulePath()); }
BENCHMARK(BM_ReadUnchangedLargeFile)->Unit(benchmark::kMillisecond);

// Where the rest of a fetch goes: the whole fetch by serial, with the
// conversion of every schedule to domain transactions.
void BM_FetchUnchangedFile(benchmark::State& state) {
  Quiet();
  auto service = service::NewJsonTransactionService(SchedulePath(), 0);
  if (!service || !(*service)->FetchBySerial(1)) {
    state.SkipWithError("schedule file not served");
    return;
  }
  for (auto _ : state) {
    auto fetch = (*service)->FetchBySerial(1);
    if (!fetch || fetch->List().size() != kReplySchedules) state.SkipWithError("schedules not served");
    benchmark::DoNotOptimize(fetch);
  }
}
BENCHMARK(BM_FetchUnchangedFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using ostrel::bench::Failed;
  using ostrel::bench::Row;
  auto figures = ostrel::bench::RunAll(argc, argv);
  std::error_code ignored;
  std::filesystem::remove_all(ScheduleDir(), ignored);
  auto seconds = [&](const char* name) { return ostrel::bench::SecondsPerIteration(figures, name); };
  auto ms = [](double s) { return fmt::format("{:.2f} ms", s * 1e3); };
  const double simd = seconds("BM_SimdjsonParse"), decode = seconds("BM_DecodeReply");
  if (simd > 0 && decode > 0) {
    Row("schedule.decode", fmt::format("{} ({:.2f} MB, {} schedules)", ms(decode), Reply().size() / 1e6, kReplySchedules),
        "simdjson parse " + ms(simd), decode / simd);
  } else if (figures.contains("BM_DecodeReply")) {
    Failed("schedule.decode", "not measured");
  }
  const double reuse = seconds("BM_ReadUnchangedFile"), read = seconds("BM_ReadFileAlone");
  if (reuse > 0 && read > 0) {
    Row("schedule.fetch", fmt::format("{} (read, compare, reuse; {:.2f} MB)", ms(reuse), Reply().size() / 1e6),
        "reading the file alone " + ms(read), reuse / read);
  } else if (figures.contains("BM_ReadUnchangedFile")) {
    Failed("schedule.fetch", "not measured");
  }
  const double large = seconds("BM_ReadUnchangedLargeFile"), reused = seconds("BM_ReadLargeFileReused");
  if (large > 0 && reused > 0) {
    Row("schedule.fetch.48mib", fmt::format("{} (read, compare, reuse; {:.2f} MB)", ms(large), kLargeFile / 1e6),
        "reading into a kept buffer " + ms(reused), large / reused);
  } else if (figures.contains("BM_ReadUnchangedLargeFile")) {
    Failed("schedule.fetch.48mib", "not measured");
  }
  const double full = seconds("BM_FullDelivery"), bare = seconds("BM_BareSerialization");
  if (full > 0 && bare > 0) {
    const auto& counters = figures["BM_FullDelivery"].counters;
    const double allocs = counters.contains("allocs/delivery") ? counters.at("allocs/delivery") : 0;
    Row("schedule.delivery", fmt::format("{} ({:.0f} allocations)", ms(full), allocs),
        "bare serialization " + ms(bare), full / bare);
  } else if (figures.contains("BM_FullDelivery")) {
    Failed("schedule.delivery", "not measured");
  }
  return 0;
}

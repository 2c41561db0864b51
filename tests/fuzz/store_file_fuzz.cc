// libFuzzer target for the standalone store's JSON files: each input is
// written as every one of the store's files ("keys.json", "locks.json",
// "events.json", "fingerprints.json", "notification.json") of a scratch data
// folder, and the store's operations read them as a key session does,
// including those that decode, change and write a file back.
//
// The event log, appended to in place, is checked against the general
// parser: an input that decodes as a list of events (or is empty or null)
// takes the event, and an event taken leaves a file that decodes whole,
// one event longer; an event refused leaves the input as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/json.h"
#include "domain/model.h"
#include "fuzz_support.h"
#include "standalone/vorn_file_service.h"
#include "utils/json.h"

namespace {

using namespace ostrel;

std::filesystem::path folder;
std::unique_ptr<service::VornFileService> store;

void WriteAll(const std::uint8_t* data, std::size_t size) {
  for (const char* name : {"keys.json", "locks.json", "events.json", "fingerprints.json", "notification.json"}) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::Check(out.good());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  // A scratch folder of its own, in memory where the machine offers it.
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = base + "/store_file_fuzz.XXXXXX";
  fuzz::Check(::mkdtemp(pattern.data()) != nullptr);
  folder = pattern;
  std::atexit([] { std::filesystem::remove_all(folder); });
  auto made = service::NewVornFileService(folder, "", true, 0, "1234567890123456");
  fuzz::Check(made.has_value());
  store = std::move(*made);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteAll(data, size);
  (void)store->FindKeyBySerial(12648430);
  (void)store->GetKeyNotification(12648430);
  (void)store->FindByRfOrSerial(112394521857, 100001);
  (void)store->FindPlainLocks(0, 100);
  (void)store->FindExpiringCertificates();
  (void)store->UpdateState(domain::LockStateUpdate{.Id = "1", .TimeUpdated = 1700000000, .KeyID = "1"});
  const std::string input(reinterpret_cast<const char*>(data), size);
  using Events = std::optional<std::vector<domain::Event>>;
  std::optional<std::size_t> held;  // the events in the input, when the general parser reads it
  if (input.empty()) {
    held = 0;
  } else if (auto events = utils::json::Unmarshal<Events>(input)) {
    held = *events ? (*events)->size() : 0;
  }
  const bool logged =
      store->LogEvent(domain::Event{.KeySerial = 12648430, .RF = 112394521857, .Serial = 100001, .Time = 1700000000});
  std::ifstream in(folder / "events.json", std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (held) fuzz::Check(logged);
  if (logged) {
    auto events = utils::json::Unmarshal<Events>(after);
    fuzz::Check(events && *events && !(*events)->empty());
    fuzz::Check(!held || (*events)->size() == *held + 1);
  } else {
    fuzz::Check(after == input);
  }
  (void)store->EnrolFingerprint(12648430, 1700000000, domain::Bytes{1, 2, 3});
  return 0;
}

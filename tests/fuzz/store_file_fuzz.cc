// libFuzzer target for the standalone store's JSON files: each input is
// written as every one of the store's files ("keys.json", "locks.json",
// "events.json", "fingerprints.json", "notification.json") of a scratch data
// folder, and the store's operations read them as a key session does,
// including those that decode, change and write a file back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "domain/model.h"
#include "fuzz_support.h"
#include "standalone/vorn_file_service.h"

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
  (void)store->LogEvent(domain::Event{.KeySerial = 12648430, .RF = 112394521857, .Serial = 100001, .Time = 1700000000});
  (void)store->EnrolFingerprint(12648430, 1700000000, domain::Bytes{1, 2, 3});
  return 0;
}

// Shared pieces of the standalone store tests: a data directory, captured
// log lines, and a store without (or with) its HTTP interface.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "standalone/vorn_file_service.h"
#include "support/process.h"

namespace ostrel::service {

// It must be sixteen digits, or the store is not created. The session tests compare against its
// Base64 form, so a change here needs a change there.
inline constexpr char kSecret[] = "4830215967043812";

class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the object must not move while it is installed.
  // Debug level lets the tests count low-level lines too.
  LogCapture() {
    logging::Configure(logging::Level::kDebug, logging::Format::kJson, "test");
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::SetSink(nullptr); }
  // Lines holding every one of `parts`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) {
    // Threads of the store may log while a test reads, so the search holds the sink's mutex and
    // returns copies.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class StoreTest : public ::testing::Test {
 protected:
  // Stores opened in one test share the directory, so a later one finds the files of an earlier
  // one. A failed creation is recorded as a test failure and gives null.
  std::unique_ptr<VornFileService> Open(const std::string& address = "", bool enrolment = false,
                                        std::uint32_t mask = 0) {
    auto store = NewVornFileService(dir_.path().string(), address, enrolment, mask, kSecret);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().Message());
    return store ? std::move(*store) : nullptr;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Read(const std::string& name) const { return testing::ReadFile(dir_ / name); }
  void Put(const std::string& name, const std::string& content) const { dir_.Write(name, content); }
  // A file replaced through a rename gets another inode even when its bytes are equal.
  ino_t Inode(const std::string& name) const {
    struct stat st {};
    ::stat(Path(name).c_str(), &st);
    return st.st_ino;
  }
  mode_t Mode(const std::string& name) const {
    struct stat st {};
    ::stat(Path(name).c_str(), &st);
    // The mask drops the file type: 0100600 becomes 0600.
    return st.st_mode & 07777;
  }

  LogCapture log_;
  testing::TempDir dir_;
};

}  // namespace ostrel::service

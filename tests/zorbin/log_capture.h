// Collects zorbin's log lines for the life of the object.
#pragma once

#include <mutex>
#include <string>

#include "zorbin/log.h"

namespace ostrel::zorbin::testing {

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace ostrel::zorbin::testing

// Captures the log lines of a test: while a LogCapture lives, every line goes
// to it instead of standard error. Text() (or Raw()) holds the JSON lines as
// written; Summary(fields) gives one line per log line with the values of the
// named fields separated by blanks ("-" for a missing field), by default
// "<level> <module> <message>". Lines may come from any thread.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logging.h"

namespace ostrel::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logging::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  std::string Raw() const { return Text(); }

  std::string Summary(std::initializer_list<std::string_view> fields = {"level", "module", "message"}) const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& line : lines_) {
      auto l = nlohmann::json::parse(line, nullptr, false);
      if (!l.is_object()) {
        out += "? - " + line + "\n";
        continue;
      }
      std::string row;
      for (auto f : fields) {
        if (!row.empty()) row += ' ';
        auto it = l.find(std::string(f));
        if (it == l.end()) {
          row += "-";
        } else if (it->is_string()) {
          row += it->get<std::string>();
        } else {
          row += it->dump();
        }
      }
      out += row + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::testing

// zorbin's own log lines: "YYYY/MM/DD HH:MM:SS msg" in local time on standard
// error, a line break added when the message has none. This is the plain form
// operators of the dock tool read and grep; it is not the daemon's structured
// logger. Safe to call from any thread: each line is one write.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostrel::zorbin {

void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line and ends the process with status 1 at once: no destructors
// run, so worker threads still inside an SSH call cannot trip over teardown.
[[noreturn]] void Fatal(std::string_view message);

// Test hook: whole lines (with their time prefix and line break) go to `sink`
// instead of standard error. nullptr restores standard error.
void SetLogSink(std::function<void(const std::string&)> sink);

// Flushes the standard streams and ends the process with `status` without
// running destructors (threads may still be blocked in network calls).
[[noreturn]] void ExitNow(int status);

}  // namespace ostrel::zorbin

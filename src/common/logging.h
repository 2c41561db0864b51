// Structured, levelled logging to standard error.
//
// A line is built with fields and emitted by Msg()/Msgf(), as one write, so
// lines from different threads never interleave. The JSON form holds
// "level", "app" (unless the level is debug), the line's own fields in the
// order added, "time" (Unix milliseconds) and "message". The console form
// shows time, level, message and key=value fields. Until Configure() runs,
// lines are JSON at level debug without an "app" field.
//
// Thread safety: everything here may be called from any thread; Configure()
// is meant to run once at start-up before other threads exist.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

namespace ostrel::logging {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
enum class Format { kJson, kConsole };

// "debug", "info", "warn", "error" without regard to case; anything else is info.
Level ParseLevel(std::string_view text);
// "json" and "console" keep JSON lines; every other format is the console form.
Format ParseFormat(std::string_view text);

// Sets the level, the format and the "app" field (written unless debug).
void Configure(Level level, Format format, std::string app);
bool Enabled(Level level);

// Test hook: lines go to `sink` (without the trailing newline) instead of
// standard error. Pass nullptr to restore standard error.
void SetSink(std::function<void(std::string_view)> sink);

class Line {
 public:
  explicit Line(Level level);
  Line(Line&&) = default;
  Line(const Line&) = delete;

  Line& Str(std::string_view key, std::string_view value);
  Line& Int(std::string_view key, std::int64_t value);
  Line& Uint(std::string_view key, std::uint64_t value);
  Line& Bool(std::string_view key, bool value);
  Line& Float(std::string_view key, double value);
  // The field "error" with the error's message.
  Line& Err(const Error& error);
  Line& Err(std::string_view message);

  void Msg(std::string_view message);
  template <class... A>
  void Msgf(fmt::format_string<A...> format, A&&... args) {
    if (enabled_) Msg(fmt::format(format, std::forward<A>(args)...));
  }

 private:
  struct Field {
    std::string key;
    std::string value;
    bool quoted;  // a text, as opposed to a number or boolean
  };
  Level level_;
  bool enabled_;
  std::vector<Field> fields_;
};

Line Debug();
Line Info();
Line Warn();
Line Err();

// A logger whose lines carry the field "module".
class Logger {
 public:
  explicit Logger(std::string module) : module_(std::move(module)) {}
  Line Debug() const { return At(Level::kDebug); }
  Line Info() const { return At(Level::kInfo); }
  Line Warn() const { return At(Level::kWarn); }
  Line Err() const { return At(Level::kError); }
  Line At(Level level) const {
    Line line(level);
    line.Str("module", module_);
    return line;
  }

 private:
  std::string module_;
};

// A plain line, "YYYY/MM/DD hh:mm:ss text" in local time, on standard error
// (the form of the standard library logger, outside the structured log).
void Plain(std::string_view text);

// The fatal line: "YYYY/MM/DD hh:mm:ss text" in local time on standard error,
// then the process ends with status 1 without running static destructors
// (other threads may still be using them).
[[noreturn]] void Fatal(std::string_view text);

// Flushes standard output and standard error, then ends the process at once.
[[noreturn]] void Exit(int status);

// JSON string escaping (quotes included); invalid UTF-8 becomes U+FFFD.
std::string JsonQuote(std::string_view text);

}  // namespace ostrel::logging

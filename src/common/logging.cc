/*
 * Turns log calls into lines of text and writes them to standard error or to a sink. A Line
 * decides at construction whether it is enabled, collects its fields as text, and Msg() formats
 * them under the mutex that also guards format, app name and sink. The level is kept apart in an
 * atomic, so disabled lines cost no lock. Plain() and Fatal() bypass all this: they use neither
 * the mutex, the sink nor the level.
 */
#include "common/logging.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace ostrel::logging {
namespace {

// The mutex guards the other three members; Configure(), SetSink() and Msg() hold it whenever they
// touch them.
struct State {
  std::mutex mu;
  Format format = Format::kJson;
  std::string app;
  std::function<void(std::string_view)> sink;
};

State& state() {
  // Never destroyed: threads may log while the process exits.
  static State* s = new State;
  return *s;
}

// Outside State so that Enabled() can read it without taking the mutex.
std::atomic<int> g_level{static_cast<int>(Level::kDebug)};

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

const char* LevelShort(Level l) {
  switch (l) {
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
  }
  return "INF";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7F may be,
  // hence the detour through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Local time as RFC 3339 with nanoseconds, e.g. 2026-12-17T11:45:52.123456789+01:00.
std::string Rfc3339Nano(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before the division so that both parts come out positive: -12600
    // seconds gives 3 and 30, printed as -03:30.
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:09}{}", date, frac, zone);
}

// write() may accept only part of the data, so the loop drops what was taken and goes on. An
// interrupted call is repeated; after any other error the rest of the line is dropped.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Level ParseLevel(std::string_view text) {
  auto l = Lower(text);
  if (l == "debug") return Level::kDebug;
  if (l == "warn") return Level::kWarn;
  if (l == "error") return Level::kError;
  return Level::kInfo;
}

Format ParseFormat(std::string_view text) {
  auto f = Lower(text);
  return (f == "json" || f == "console") ? Format::kJson : Format::kConsole;
}

void Configure(Level level, Format format, std::string app) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.format = format;
  s.app = std::move(app);
  g_level.store(static_cast<int>(level));
}

// Relies on the enumerators rising with severity. Relaxed order is enough because no other data is
// read on the strength of this value.
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

void SetSink(std::function<void(std::string_view)> sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

// Walks the text byte by byte: ASCII is escaped or copied, and a lead byte of 0x80 or more has its
// whole sequence checked before it is copied.
std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a well-formed UTF-8 sequence; replace anything else.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      // The mask keeps the lead byte's payload bits, and each further byte adds six. For C3 A9 the
      // length is 2, the mask 0x1F, and 3 shifted by six plus 0x29 gives 0xE9.
      unsigned cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      // Right bit patterns are not enough: surrogates, values above 0x10FFFF and overlong forms
      // are refused too. C0 AF decodes to 0x2F, below the 0x80 minimum for two bytes.
      ok = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
           cp >= (len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead byte survives. C0
      // AF therefore becomes two replacement characters.
      ++i;
    }
  }
  out += '"';
  return out;
}

// The decision is made once: a level change after this point does not affect a line already begun.
Line::Line(Level level) : level_(level), enabled_(Enabled(level)) {}

Line& Line::Str(std::string_view key, std::string_view value) {
  if (enabled_) fields_.push_back({std::string(key), std::string(value), true});
  return *this;
}
Line& Line::Int(std::string_view key, std::int64_t value) {
  if (enabled_) fields_.push_back({std::string(key), std::to_string(value), false});
  return *this;
}
Line& Line::Uint(std::string_view key, std::uint64_t value) {
  if (enabled_) fields_.push_back({std::string(key), std::to_string(value), false});
  return *this;
}
Line& Line::Bool(std::string_view key, bool value) {
  if (enabled_) fields_.push_back({std::string(key), value ? "true" : "false", false});
  return *this;
}
Line& Line::Float(std::string_view key, double value) {
  if (enabled_) fields_.push_back({std::string(key), fmt::format("{}", value), false});
  return *this;
}
Line& Line::Err(const Error& error) { return Str("error", error.Message()); }
Line& Line::Err(std::string_view message) { return Str("error", message); }

void Line::Msg(std::string_view message) {
  if (!enabled_) return;
  // Taken before waiting for the mutex, so the stamp is the time of the call; lines from two
  // threads can appear slightly out of time order.
  auto now = std::chrono::system_clock::now();
  auto& s = state();
  std::string out;
  // Held until the line is out, so even a line that needs several write() calls stays whole among
  // other Msg() lines.
  std::lock_guard lock(s.mu);
  if (s.format == Format::kJson) {
    out = fmt::format("{{\"level\":\"{}\"", LevelName(level_));
    // Tests the configured level, not this line's: with debug configured, an error line has no
    // "app" either.
    if (g_level.load() != static_cast<int>(Level::kDebug) && !s.app.empty()) {
      out += ",\"app\":" + JsonQuote(s.app);
    }
    for (const auto& f : fields_) {
      // Numbers and booleans go in bare; only text fields are quoted and escaped.
      out += ',' + JsonQuote(f.key) + ':' + (f.quoted ? JsonQuote(f.value) : f.value);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    out += fmt::format(",\"time\":{},\"message\":{}}}", ms, JsonQuote(message));
  } else {
    out = fmt::format("{} {} {}", Rfc3339Nano(now), LevelShort(level_), message);
    if (g_level.load() != static_cast<int>(Level::kDebug) && !s.app.empty()) {
      out += " app=" + s.app;
    }
    for (const auto& f : fields_) {
      // Text stays bare unless blanks, quotes, "=", tabs or newlines would blur where it ends. An
      // empty text is quoted as well, giving key="" rather than nothing after the sign.
      bool plain = f.value.find_first_of(" \"=\t\n") == std::string::npos && !f.value.empty();
      out += ' ' + f.key + '=' + (f.quoted && !plain ? JsonQuote(f.value) : f.value);
    }
  }
  if (s.sink) {
    // Runs with the mutex held, so a sink must not emit log lines or call SetSink() or
    // Configure(): the mutex is not recursive.
    s.sink(out);
    return;
  }
  out += '\n';
  WriteAll(STDERR_FILENO, out);
}

Line Debug() { return Line(Level::kDebug); }
Line Info() { return Line(Level::kInfo); }
Line Warn() { return Line(Level::kWarn); }
Line Err() { return Line(Level::kError); }

// _Exit skips static destructors and atexit handlers and need not flush stdio buffers, so the
// flushes have to come first.
void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void Plain(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}", stamp, text);
  if (!line.ends_with('\n')) line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view text) {
  // Flushed before the message so that output already buffered comes ahead of the fatal line.
  std::fflush(stdout);
  Plain(text);
  Exit(1);
}

}  // namespace ostrel::logging

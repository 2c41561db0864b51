// Go-style command-line flags: single- or double-dash names, the value after
// a blank or "=", boolean flags without a value (or "=true"/"=false"),
// parsing stops at the first non-flag argument or at "--".
//
// On an unknown flag or a malformed value Parse() prints the error and the
// usage text to standard error and returns kError; on -h/-help it prints the
// usage text and returns kHelp. What the program then does (exit 2 or 0) is
// its own choice.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program);
  ~FlagSet();

  // Each call registers a flag and returns where its value lives; the pointer
  // stays valid for the life of the FlagSet.
  std::string* String(std::string name, std::string default_value, std::string usage);
  bool* Bool(std::string name, bool default_value, std::string usage);
  std::int64_t* Int(std::string name, std::int64_t default_value, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds default_value, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // argv[0] is skipped.
  Outcome Parse(int argc, const char* const* argv);
  Outcome Parse(const std::vector<std::string>& args);  // without the program name

  // Arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag;
  Flag* Find(std::string_view name) const;
  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
};

// Go's strconv.ParseBool words: 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view text);
// Go's strconv.ParseInt(text, 0, 64): optional sign, "0x"/"0b"/"0o"/leading-0
// base prefixes, "_" only between digits or after a prefix; none when out of
// range.
std::optional<std::int64_t> ParseInt(std::string_view text);

// Go's duration syntax ("300ms", "1h30m", "-1.5h", "0"); an error text on failure.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out);
// Go's duration text form: "4m0s", "3.5s", "1h0m0s", "0s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace ostrel::flags

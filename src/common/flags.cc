/*
 * Parses command-line flags, with number, duration and help text handling in the style of Go's
 * flag package. A program first defines its flags, each definition returning a pointer to the
 * place that holds the value, and then calls Parse, which writes to those places. The pointers
 * therefore show the defaults until Parse runs, and they belong to the FlagSet, so they must not
 * outlive it. Parse stops at the first argument that is not a flag and keeps the rest for the
 * caller. Usage renders the definitions, and is printed on a bad argument or a request for help.
 */
#include "common/flags.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace ostrel::flags {

enum class Kind { kString, kBool, kInt, kDuration };

// One defined flag with its current value. Only the value field that matches kind is used;
// default_text is the default in printable form, kept because parsing overwrites the value.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  Kind kind;
  std::string default_text;
  std::string string_value;
  bool bool_value = false;
  std::int64_t int_value = 0;
  std::chrono::nanoseconds duration_value{0};
  bool set = false;
};

std::optional<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Go's strconv.ParseInt(s, 0, 64): sign, base prefix, underscores only
// between digits and only with a prefix.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lower-cases a letter, so 0X1F and 0x1F both read as 31.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
  }
  if (prefixed) {
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // 017 reads as octal 15, while a lone 0 stays decimal because of the size test.
    base = 8;
    s.remove_prefix(1);
    prefixed = true;  // a leading "0" counts as a prefix for underscores
  }
  if (s.empty()) return std::nullopt;
  // Magnitude bound: 2^63 for a negative value, 2^63-1 otherwise.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  std::uint64_t v = 0;
  // As in Go with base 0: an underscore must follow a digit or the base
  // prefix and precede a digit.
  char last = prefixed ? 'p' : '\0';
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (last != '0' && last != 'p') return std::nullopt;
      last = '_';
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests v * base + d against limit without computing it, since the product could wrap. For
    // 9223372036854775808 the last digit is refused (922337203685477580 > 922337203685477579), but
    // with a minus sign limit is one higher and it fits.
    if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    last = '0';
    any = true;
  }
  if (!any || last == '_') return std::nullopt;
  // Negating in unsigned arithmetic also covers 2^63, which has no positive int64_t form.
  return static_cast<std::int64_t>(neg ? 0 - v : v);
}

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up do not compare as below 0x20 and UTF-8 text passes unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Reads an optional sign and then number and unit pairs, adding them up: 1h30m is 3600 s + 1800 s.
// A bare 0 is the one number that needs no unit. *out is written only on success.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(1) << 63;  // magnitude bound
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    // Integer part.
    std::uint64_t whole = 0;
    size_t i = 0;
    bool pre = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kMax - 1) / 10) return false;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMax - 1 + 1) return false;
      pre = true;
    }
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        post = true;
        // The digit is still consumed, but frac and scale stay in step by both ignoring it.
        if (frac > (kMax - 1) / 10) continue;  // drop digits past precision
        frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    if (!pre && !post) return false;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return false;  // missing unit
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1'000;
    else if (unit == "ms") mult = 1'000'000;
    else if (unit == "s") mult = 1'000'000'000;
    else if (unit == "m") mult = 60'000'000'000;
    else if (unit == "h") mult = 3'600'000'000'000;
    else return false;
    if (whole > kMax / mult) return false;
    std::uint64_t v = whole * mult;
    if (frac > 0) {
      // 1.5h has frac 5 and scale 10, so this adds 5 * 360000000000 ns, half an hour, to the whole
      // hour.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kMax) return false;
    }
    total += v;
    if (total > kMax) return false;
  }
  if (neg) {
    *out = std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
    return true;
  }
  // A magnitude of exactly 2^63 fits only a negative value, which has returned above.
  if (total > kMax - 1) return false;
  *out = std::chrono::nanoseconds(static_cast<std::int64_t>(total));
  return true;
}

// Writes a form that ParseDuration reads. Below one second a single unit is used (1500 ns gives
// 1.5µs); from there on seconds are always printed and minutes and hours only when reached, so 90
// minutes gives 1h30m0s.
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Converted before negating, because the lowest int64_t has no positive counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  auto frac = [](std::uint64_t v, int prec) {
    // v has `prec` fractional digits; print with trailing zeros removed.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      // Digits come out lowest first; zeros are dropped until the first non-zero one, so 1050 with
      // prec 3 gives .05 and 1.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    return std::make_pair(print ? "." + digits : std::string(), v);
  };
  std::string out;
  std::uint64_t v = u;
  if (v < 1'000'000'000) {
    int prec;
    std::string unit;
    if (v < 1'000) {
      return (neg ? "-" : "") + std::to_string(v) + "ns";
    } else if (v < 1'000'000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [f, whole] = frac(v, prec);
    return (neg ? "-" : "") + std::to_string(whole) + f + unit;
  }
  auto [f, secs] = frac(v, 9);
  out = std::to_string(secs % 60) + f + "s";
  std::uint64_t mins = secs / 60;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    std::uint64_t hours = mins / 60;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return (neg ? "-" : "") + out;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}
FlagSet::~FlagSet() = default;

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->kind = Kind::kString;
  f->default_text = def;
  f->string_value = std::move(def);
  // Each flag is its own heap object, so this address stays valid while flags_ grows.
  auto* p = &f->string_value;
  flags_.push_back(std::move(f));
  return p;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->kind = Kind::kBool;
  f->default_text = def ? "true" : "false";
  f->bool_value = def;
  auto* p = &f->bool_value;
  flags_.push_back(std::move(f));
  return p;
}

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->kind = Kind::kInt;
  f->default_text = std::to_string(def);
  f->int_value = def;
  auto* p = &f->int_value;
  flags_.push_back(std::move(f));
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->kind = Kind::kDuration;
  // Usage compares this text with 0s to recognise a zero default.
  f->default_text = FormatDuration(def);
  f->duration_value = def;
  auto* p = &f->duration_value;
  flags_.push_back(std::move(f));
  return p;
}

FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Tells an explicit flag from an untouched default, even when the values are equal; an undefined
// name gives false.
bool FlagSet::IsSet(std::string_view name) const {
  const Flag* f = Find(name);
  return f != nullptr && f->set;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kInt: line += " int"; break;
      case Kind::kDuration: line += " duration"; break;
      case Kind::kBool: break;
    }
    // A one-letter boolean flag, such as "  -v", is four characters, short enough to share its
    // line with the help text.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement is six characters long, and stepping over it keeps the search from finding
    // its own line break again.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    bool zero = (f->kind == Kind::kString && f->default_text.empty()) ||
                (f->kind == Kind::kBool && f->default_text == "false") ||
                (f->kind == Kind::kInt && f->default_text == "0") ||
                (f->kind == Kind::kDuration && f->default_text == "0s");
    if (!zero) {
      line += f->kind == Kind::kString ? " (default " + Quote(f->default_text) + ")"
                                       : " (default " + f->default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

// Values are stored as they are read, so on an error the flags before the bad one keep their new
// values and args_ is unchanged. A repeated flag keeps its last value.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [this](const std::string& message) {
    std::fputs((message + "\n" + Usage()).c_str(), stderr);
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone - is an ordinary argument and also ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string> value;
    // Only the first = splits, so -a=b=c gives b=c, and -a= gives an empty value rather than none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Reached only when the program has not defined help or h itself.
      if (name == "help" || name == "h") {
        std::fputs(Usage().c_str(), stderr);
        return Outcome::kHelp;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean never takes the next argument: -v false sets v to true and leaves false as the
    // first remaining argument.
    if (f->kind == Kind::kBool) {
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        f->bool_value = *b;
      } else {
        f->bool_value = true;
      }
      f->set = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash, so -n -5 works.
      value = args[++i];
    }
    switch (f->kind) {
      case Kind::kString:
        f->string_value = *value;
        break;
      case Kind::kInt: {
        auto n = ParseInt(*value);
        if (!n) return fail(fmt::format("invalid value {} for flag -{}: parse error", Quote(*value), name));
        f->int_value = *n;
        break;
      }
      case Kind::kDuration: {
        std::chrono::nanoseconds d;
        if (!ParseDuration(*value, &d)) {
          return fail(fmt::format("invalid value {} for flag -{}: parse error", Quote(*value), name));
        }
        f->duration_value = d;
        break;
      }
      case Kind::kBool:
        break;
    }
    f->set = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace ostrel::flags

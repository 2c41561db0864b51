/*
 * Turns the text of an environment file into an ordered list of key and value pairs. ParseEnvFile
 * cuts the text into lines and hands each one to ParseLine with the pairs gathered so far, so a
 * $NAME can refer only to lines above it. ParseLine strips the optional export, ParseSetting
 * splits key from value, and ParseValue handles quotes and calls Resolve for escapes and
 * variables. The first malformed line ends the parse and no pairs are returned. ReadEnvFile adds
 * the name check and the reading of the file.
 */
#include "common/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace ostrel::common {
namespace {

constexpr std::string_view kBlanks = " \t\f\v\r\n";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view TrimLeft(std::string_view s) {
  auto i = s.find_first_not_of(kBlanks);
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  auto i = s.find_last_not_of(kBlanks);
  return i == std::string_view::npos ? std::string_view{} : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

bool IsVarChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// $NAME takes the latest earlier line of this file, else the environment.
std::string Variable(std::string_view name, const EnvEntries& earlier) {
  // Repeated keys stay in the list as separate entries, so the search runs backwards to meet the
  // newest first.
  for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  // getenv needs a terminated string, which a view into the line is not; a name that is not set
  // gives an empty text.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// One pass, so that an expanded value is never itself expanded or unescaped.
std::string Resolve(std::string_view v, bool double_quoted, const EnvEntries& earlier) {
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char d = v[i + 1];
      if (d == '$') {
        out += '$';
        i += 2;
      } else if (double_quoted) {
        out += d == 'n' ? '\n' : d == 'r' ? '\r' : d;
        i += 2;
      } else {
        // Outside quotes the backslash stays and only it is consumed, so the next character gets
        // its own turn: \\$A gives \$A.
        out += c;
        ++i;
      }
      continue;
    }
    if (c == '$') {
      bool braced = i + 1 < v.size() && v[i + 1] == '{';
      std::size_t start = i + (braced ? 2 : 1);
      std::size_t end = start;
      while (end < v.size() && IsVarChar(v[end])) ++end;
      // An unclosed ${A or a $ with no name character after it falls through, and the dollar is
      // copied as it stands; $HOMEdir expands HOME and keeps dir.
      bool closed = !braced || (end < v.size() && v[end] == '}');
      if (end > start && closed) {
        out += Variable(v.substr(start, end - start), earlier);
        i = end + (braced ? 1 : 0);
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

enum class Outcome { kSkip, kSetting, kMalformed };

// `s` is a trimmed, non-empty value text. A quoted value ends at the first
// closing quote that only blanks or a comment follow; a quote that never
// closes is malformed, while one closed too early reads as an unquoted value.
Outcome ParseValue(std::string_view s, const EnvEntries& earlier, std::string* value) {
  if (s.empty()) {
    value->clear();
    return Outcome::kSetting;
  }
  char q = s[0];
  if (q == '"' || q == '\'') {
    bool closed = false;
    for (std::size_t p = 1; p < s.size(); ++p) {
      // Skips the escaped character, so \" does not close the value; in single quotes a backslash
      // is ordinary.
      if (q == '"' && s[p] == '\\') {
        ++p;
        continue;
      }
      if (s[p] != q) continue;
      // The search goes on past a quote with other text behind it: "a" b" closes at the last quote
      // and yields a" b.
      closed = true;
      std::string_view tail = TrimLeft(s.substr(p + 1));
      if (tail.empty() || tail[0] == '#') {
        std::string_view inner = s.substr(1, p - 1);
        *value = q == '\'' ? std::string(inner) : Resolve(inner, true, earlier);
        return Outcome::kSetting;
      }
    }
    if (!closed) return Outcome::kMalformed;
  }
  *value = Resolve(TrimRight(s.substr(0, s.find('#'))), false, earlier);
  return Outcome::kSetting;
}

Outcome ParseSetting(std::string_view s, const EnvEntries& earlier, std::string* key, std::string* value) {
  std::size_t i = 0;
  while (i < s.size() && IsKeyChar(s[i])) ++i;
  if (i == 0) return Outcome::kMalformed;
  std::string_view rest = s.substr(i);
  std::string_view v;
  // The colon must follow the key directly and have a blank after it, so a:b is refused while a =
  // b passes below.
  if (rest.size() >= 2 && rest[0] == ':' && IsBlank(rest[1])) {
    v = TrimLeft(rest.substr(1));
  } else {
    rest = TrimLeft(rest);
    if (rest.empty() || rest[0] != '=') return Outcome::kMalformed;
    v = TrimLeft(rest.substr(1));
  }
  *key = std::string(s.substr(0, i));
  return ParseValue(v, earlier, value);
}

Outcome ParseLine(std::string_view line, const EnvEntries& earlier, std::string* key, std::string* value) {
  line = Trim(line);
  if (line.empty() || line[0] == '#') return Outcome::kSkip;
  constexpr std::string_view kExport = "export";
  // The blank keeps a key such as exported=1 from losing its first six letters.
  if (line.starts_with(kExport) && line.size() > kExport.size() && IsBlank(line[kExport.size()])) {
    // A failed try may already have written *key; the second call overwrites it when it succeeds.
    auto r = ParseSetting(TrimLeft(line.substr(kExport.size())), earlier, key, value);
    if (r == Outcome::kSetting) return r;
  }
  // Also "export = x", a setting of the key "export".
  return ParseSetting(line, earlier, key, value);
}

}  // namespace

Result<EnvEntries> ParseEnvFile(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  EnvEntries entries;
  int number = 0;
  while (!text.empty()) {
    // Lines end at "\n", "\r\n" or a lone "\r".
    std::size_t eol = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, eol);
    if (eol == std::string_view::npos) {
      text = {};
    } else {
      std::size_t next = eol + 1;
      // Takes \r\n as one line end, which keeps the line number in the error message right.
      if (text[eol] == '\r' && next < text.size() && text[next] == '\n') ++next;
      text.remove_prefix(next);
    }
    ++number;
    std::string key, value;
    switch (ParseLine(line, entries, &key, &value)) {
      case Outcome::kSkip:
        break;
      case Outcome::kSetting:
        entries.emplace_back(std::move(key), std::move(value));
        break;
      case Outcome::kMalformed:
        return Fail(fmt::format("malformed line {}", number));
    }
  }
  return entries;
}

bool IsEnvFileName(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".env" || ext == ".dotenv";
}

Result<EnvEntries> ReadEnvFile(const std::string& path) {
  if (!IsEnvFileName(path)) return Fail("unsupported config type");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("failed open config file: {}", std::strerror(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read error is kept first.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("failed read config file: {}", std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto entries = ParseEnvFile(text);
  if (!entries) return Fail("failed parse config file", entries.error());
  return entries;
}

}  // namespace ostrel::common

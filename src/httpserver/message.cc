// The request and answer types of the transport and the answer's wire form,
// apart from the connection code so that their users do not compile the HTTP
// library.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "httpserver/server.h"
#include "httpserver/wire.h"

namespace ostrel::httpserver {
namespace {

// The -1 for anything but a hex digit is what makes PercentDecode leave a malformed escape as it
// stands.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The sizes are compared first because std::equal is given no end for `b` and would read past a
// shorter one. The casts matter too: tolower on a negative char is undefined.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first match in list order wins. The pointer leads into list_, so don't hold it across a Set,
// which may erase that field.
const std::string* Fields::Find(std::string_view name) const {
  for (const auto& [n, v] : list_) {
    if (EqualNoCase(n, name)) return &v;
  }
  return nullptr;
}

// An absent field and an empty one look alike here; use Find to tell them apart.
std::string Fields::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v == nullptr ? std::string() : *v;
}

// Keeps fields already there under the same name, so Get goes on returning the earliest.
void Fields::Add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }

void Fields::Set(std::string_view name, std::string value) {
  // Drops every spelling and repeat of the name, and the new field goes last. `name` is read again
  // after the erase, so it must not view a field of this list.
  std::erase_if(list_, [&](const auto& field) { return EqualNoCase(field.first, name); });
  list_.emplace_back(std::string(name), std::move(value));
}

// Decodes in a single pass: "%2541" becomes "%41", not "A", since decoded output is never looked
// at again.
std::string PercentDecode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text; a trailing "%4" is copied literally.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // An escaped plus (%2B) was appended above and never gets here, so it stays a plus even in a
    // query.
    out += plus_as_blank && c == '+' ? ' ' : c;
  }
  return out;
}

std::string Request::DecodedPath() const {
  std::string_view t = target;
  // Cut before decoding, so that an encoded %3F stays part of the path. Without a '?', find gives
  // npos and the whole target is taken.
  return PercentDecode(t.substr(0, t.find('?')), false);
}

// Returns the first pair whose decoded key matches. nullopt means absent; both "name" and "name="
// give an empty string.
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = t.substr(q + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The extra 1 is the '&', which the last pair lacks, hence the min. An empty pair, as in
    // "a&&b", still removes one character, so the loop ends.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Keys and values are decoded only after splitting, so an encoded '&' or '=' can't divide a
    // pair.
    if (PercentDecode(key, true) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Empty for a code not listed; Serialize then writes "Unknown".
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string HttpDate(std::time_t when) {
  // Indexed by tm_wday and tm_mon, which count from Sunday and January as 0, so the order is
  // fixed.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  ::gmtime_r(&when, &t);
  // Spelled out rather than strftime's %a and %b, which follow the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

namespace {

// The Date of this second, formatted once per second per thread.
const std::string& DateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Tested with != so that a clock set back also refreshes the text.
  if (now != second) {
    second = now;
    text = HttpDate(now);
  }
  return text;
}

}  // namespace

std::string Serialize(const Response& res, bool head_only, bool close) {
  std::string_view reason = StatusText(res.status);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\n", res.status, reason.empty() ? "Unknown" : reason,
                                DateNow());
  for (const auto& [name, value] : res.headers) {
    // These are written here from the actual body and `close`; a handler's own copy would repeat
    // or contradict them.
    if (EqualNoCase(name, "Content-Length") || EqualNoCase(name, "Connection") ||
        EqualNoCase(name, "Transfer-Encoding") || EqualNoCase(name, "Date")) {
      continue;
    }
    // Never a line break into the head, whatever a handler put there.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += close ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n";
  // The full body size even when head_only leaves the body out, as a HEAD answer describes what
  // GET would send.
  out += fmt::format("Content-Length: {}\r\n\r\n", res.body.size());
  if (!head_only) out += res.body;
  return out;
}

}  // namespace ostrel::httpserver

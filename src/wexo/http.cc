/*
 * Sends single HTTP requests through a libcurl easy handle and collects status, headers and a
 * size-limited body in memory. JoinURL builds a URL that stays on the base's host, RequestHeaders
 * gathers the header lines, and Transfer::Do turns both into libcurl options and runs the request.
 * During the run libcurl hands the reply to WriteHeader and WriteBody, which share one Sink on
 * Do's stack. The handle outlives each request so that its connection can be reused.
 */
#include "wexo/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace ostrel::wexo {
namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Line ends are cut only at the back, since libcurl passes header lines with their CRLF. The
// result views the caller's buffer.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct UrlParts {
  std::string scheme, host, port;
};

// Splits a URL with libcurl's own parser, so checks made on the parts match what the transfer will
// connect to. With flags 0 a URL without a scheme is an error, not a guess.
Result<UrlParts> ParseUrl(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  UrlParts parts;
  auto get = [&](CURLUPart part, unsigned flags, std::string* out) -> bool {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return false;
    *out = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, 0, &parts.scheme) || !get(CURLUPART_HOST, 0, &parts.host) ||
      !get(CURLUPART_PORT, CURLU_DEFAULT_PORT, &parts.port)) {
    return Fail("invalid URL: no scheme, host or port");
  }
  if (parts.scheme != "http" && parts.scheme != "https") return Fail("invalid URL: unsupported scheme");
  return parts;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared by both callbacks for one transfer; too_big tells Do that the limit, not the
// network, ended it.
struct Sink {
  IncomingReply* reply;
  std::size_t max_body;
  bool too_big = false;
};

extern "C" std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  // A body of exactly max_body bytes passes: with a limit of 10 and 8 held, 2 more fit and 3
  // abort.
  if (sink->reply->body.size() + len > sink->max_body) {
    sink->too_big = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  // An exception must not unwind through libcurl's C frames, so a failed allocation becomes a
  // short count, which aborts the transfer.
  try {
    sink->reply->body.append(data, len);
  } catch (...) {
    return 0;
  }
  return len;
}

extern "C" std::size_t WriteHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line (after "100 Continue" or an interim reply): only
      // the headers of the final reply count.
      sink->reply->header.clear();
      return len;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon; returning len skips it and lets the
    // transfer go on.
    if (colon == std::string_view::npos || colon == 0) return len;
    // Repeated headers gather under one key in arrival order, whatever case the server used.
    sink->reply->header[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(Trim(line.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
  return len;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Upper-cases the first letter and each one after a hyphen and lowers the rest: "content-TYPE"
// becomes "Content-Type", "ETag" becomes "Etag".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = (c == '-');
  }
  return out;
}

// Unset or empty variables leave libcurl's defaults in place. Call it after curl_easy_reset, which
// would drop these options.
void UseSystemTrust(void* curl) {
  CURL* h = static_cast<CURL*>(curl);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
}

// Dot segments are refused because URL normalisation would remove them and change the path.
// Percent signs pass, so "a%2Fb" counts as one segment.
bool IsEscapedPathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '?' || c == '#') return false;
  }
  return true;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, or bytes from 0x80 up could give a negative index into kHex. Byte 0xE9 becomes
    // "%E9", a blank "%20".
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Appends without replacing, so adding a name twice sends it twice.
void RequestHeaders::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

bool RequestHeaders::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
}

// Do sends the entries as they stand, so run this first. A CR or LF in a value would start another
// header line, and a NUL would cut the C string given to libcurl.
Status RequestHeaders::Validate() const {
  for (const auto& [name, value] : entries_) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      return Fail("invalid header name");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(fmt::format("invalid value for header {}", name));
    }
  }
  return {};
}

Result<std::string> JoinURL(std::string_view base, std::string_view path) {
  if (!path.starts_with('/')) return Fail("request path must start with \"/\"");
  auto base_parts = ParseUrl(std::string(base));
  if (!base_parts) return Fail("invalid base URL", base_parts.error());
  std::string url = std::string(base) + std::string(path);
  auto parts = ParseUrl(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme != base_parts->scheme || parts->host != base_parts->host || parts->port != base_parts->port) {
    return Fail("request path leaves the base URL's host");
  }
  return url;
}

std::string_view PathForLog(std::string_view path) {
  return path.substr(0, path.find_first_of("?#"));
}

// A failed init leaves a null handle, which Do reports as an error.
Transfer::Transfer() {
  GlobalInit();
  handle_ = curl_easy_init();
}

Transfer::~Transfer() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<IncomingReply> Transfer::Do(const OutgoingRequest& request, std::chrono::nanoseconds timeout,
                                   std::size_t max_body) {
  CURL* h = static_cast<CURL*>(handle_);
  if (h == nullptr) return Fail("could not create HTTP client");
  // Reset drops the previous request's options but keeps the open
  // connection for reuse.
  curl_easy_reset(h);

  IncomingReply reply;
  Sink sink{&reply, max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_line = [&](const std::string& line) -> bool {
    // Append returns the list's head, usually the pointer already held, so ownership is released
    // before reset; otherwise reset could free the list it takes over. On failure the old list
    // stays owned.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers.Entries()) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!add_line(value.empty() ? name + ";" : name + ": " + value)) return Fail("out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!add_line("Expect:")) return Fail("out of memory");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would disturb a multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary 3xx reply.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  UseSystemTrust(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (timeout.count() > 0) {
    // Rounded up, because libcurl reads 0 ms as no limit: 300 microseconds become 1 ms. A timeout
    // of zero or less sets no limit.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // POST, PUT and PATCH always state their length ("Content-Length: 0"
    // when there is no data); without it a server waits for a body until
    // the connection closes.
    static const char kEmpty[] = "";
    bool sized = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (request.body || sized) {
      const char* data = request.body ? request.body->data() : kEmpty;
      std::size_t size = request.body ? request.body->size() : 0;
      // The explicit size lets a body hold NUL bytes. libcurl does not copy POSTFIELDS, so the
      // request's body must stay alive until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    }
    // Replaces only the verb: POSTFIELDS alone would send POST, and a request without data would
    // go out as GET.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);

  CURLcode rc = curl_easy_perform(h);
  // The header list and the error buffer die with this call.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // Tested before rc, which would show only a general write error.
  if (sink.too_big) return Fail(fmt::format("reply body exceeds {} bytes", max_body));
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(std::move(detail));
  }
  // Error statuses such as 404 are still a successful result here; callers must look at
  // reply.status.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace ostrel::wexo

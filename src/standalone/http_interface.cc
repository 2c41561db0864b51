#include "standalone/http_interface.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/logging.h"
#include "domain/json.h"
#include "standalone/vorn_file_service.h"

namespace ostrel::service {

namespace json = utils::json;

namespace {

// The interface has always answered without a content type of its own, which
// clients saw as sniffed plain text; keep that.
constexpr char kContentType[] = "text/plain; charset=utf-8";

void Answer(httplib::Response& res, int status, std::string json) {
  res.status = status;
  json += '\n';
  res.set_content(std::move(json), kContentType);
}

void AnswerError(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  json::Object o;
  o.Field("code", code).Field("message", message);
  Answer(res, status, std::move(o).Done());
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWriteMethod(const std::string& method) { return method == "POST" || method == "PUT"; }

}  // namespace

Result<std::uint32_t> ParseTransferMask(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Fail("invalid syntax");
  std::int64_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return Fail("invalid syntax");
    v = v * 16 + d;
    if (v > std::int64_t{1} << 32) v = std::int64_t{1} << 32;  // out of range either way; no overflow
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return Fail("value out of range");
  }
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

FileServiceHttp::FileServiceHttp(VornFileService& store) : store_(store) {}

Result<std::unique_ptr<FileServiceHttp>> FileServiceHttp::Start(VornFileService& store, const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  std::string_view port_text = std::string_view(address).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port", address));
  }

  std::unique_ptr<FileServiceHttp> self(new FileServiceHttp(store));
  auto& http = self->http_;
  http.set_read_timeout(std::chrono::seconds(10));
  http.set_write_timeout(std::chrono::seconds(10));
  // Without SO_REUSEPORT (httplib's default adds it) a second process on the
  // same port fails to bind instead of silently sharing it.
  http.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  FileServiceHttp* h = self.get();
  auto without_body = [h](const httplib::Request& req, httplib::Response& res) {
    h->Handle(req, res, std::string());
  };
  // Bodies are read through our own capped receiver: httplib's length limit
  // does not cover chunked or compressed bodies.
  auto with_body = [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool too_large = false;
    auto receive = [&](const char* data, std::size_t n) {
      if (body.size() + n > kMaxRequestBody) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    };
    bool ok = req.is_multipart_form_data()
                  ? reader([](const httplib::MultipartFormData&) { return true; }, receive)
                  : reader(receive);
    if (!ok && too_large) {
      res.set_header("Connection", "close");
      AnswerError(res, 413, "FAIL_REQUEST_TOO_LARGE", "Request body too large");
      return;
    }
    h->Handle(req, res, ok ? std::optional<std::string>(std::move(body)) : std::nullopt);
  };
  http.Get(".*", without_body);
  http.Options(".*", without_body);
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);

  logging::Info().Msgf("Creating web service for Vorn file service on {}", address);
  errno = 0;
  if (port == 0) {
    port = http.bind_to_any_port(host);
  } else if (!http.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) {
    int err = errno;
    return Fail(fmt::format("listen tcp {}: bind: {}", address, err != 0 ? std::strerror(err) : "failed"));
  }
  self->port_ = port;
  self->thread_ = std::thread([h] {
    h->http_.listen_after_bind();
    h->done_ = true;
    if (h->closing_) {
      logging::Info().Msg("Server exiting");
      return;
    }
    // The daemon cannot go on without the interface it was asked to serve.
    logging::Fatal("Error starting server");
  });
  return self;
}

FileServiceHttp::~FileServiceHttp() {
  if (!thread_.joinable()) return;  // never listened
  closing_ = true;
  // stop() only acts on a running server: wait until the thread got there.
  while (!done_ && !http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_.stop();
  thread_.join();
}

void FileServiceHttp::Handle(const httplib::Request& req, httplib::Response& res,
                             const std::optional<std::string>& body) {
  const std::string& path = req.path;
  if (path == "/events") {
    Records(res, store_.EventsJson(), "FAIL_LOAD_EVENTS", "Failed load events", "Failed to load events");
  } else if (path == "/locks") {
    Records(res, store_.LocksJson(), "FAIL_LOAD_LOCKS", "Failed load locks", "Failed to load locks");
  } else if (path == "/keys") {
    Records(res, store_.KeysJson(), "FAIL_LOAD_KEYS", "Failed load keys", "Failed to load keys");
  } else if (path == "/fingerprints") {
    Records(res, store_.FingerprintsJson(), "FAIL_LOAD_FINGERPRINTS", "Failed load fingerprints",
            "Failed to load fingerprints");
  } else if (path == "/notification") {
    Notification(req, res, body);
  } else if (path == "/file/transfer/mode") {
    TransferMode(req, res);
  } else {
    res.status = 404;
    res.set_content("404 page not found\n", kContentType);
  }
}

void FileServiceHttp::Records(httplib::Response& res, Result<std::string> loaded, const char* code,
                              const char* message, const char* log_line) {
  if (!loaded) {
    logging::Err().Err(loaded.error()).Msg(log_line);
    AnswerError(res, 500, code, message);
    return;
  }
  Answer(res, 200, std::move(*loaded));
}

void FileServiceHttp::Notification(const httplib::Request& req, httplib::Response& res,
                                   const std::optional<std::string>& body) {
  if (!IsWriteMethod(req.method)) {
    Records(res, store_.NotificationJson(), "FAIL_LOAD_NOTIFICATION", "Failed load notification",
            "Failed to load notification");
    return;
  }
  auto decoded = body ? json::Unmarshal<domain::KeyNotification>(*body)
                      : Result<domain::KeyNotification>(std::unexpected(Error::New("failed read request body")));
  if (!decoded) {
    logging::Err().Msgf("Invalid notification. {}", decoded.error().Message());
    AnswerError(res, 500, "FAIL_INVALID_NOTIFICATION", "Invalid notification");
    return;
  }
  Answer(res, 202, store_.StoreNotification(*decoded));
}

void FileServiceHttp::TransferMode(const httplib::Request& req, httplib::Response& res) {
  if (IsWriteMethod(req.method)) {
    std::string mode = req.get_param_value("mode");
    if (!mode.empty()) {
      auto mask = ParseTransferMask(mode);
      if (!mask) {
        logging::Err().Msgf("Failed parse transfer mask. {}", mask.error().Message());
        // Only the error: a second JSON document after it would leave the
        // answer unreadable.
        AnswerError(res, 406, "FAIL_PARSE_TRANSFER_MASK", "Failed parse transfer mask");
        return;
      }
      store_.SetTransferMask(*mask);
    }
  }
  json::Object o;
  o.Field("mode", store_.TransferMask());
  Answer(res, 200, std::move(o).Done());
}

}  // namespace ostrel::service

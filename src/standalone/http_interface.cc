/*
 * Answers HTTP requests for the standalone store. Start binds the address, then hands the server
 * to a thread of its own, whose requests all come in through Handle, which picks a route by path.
 * The routes ask the store for JSON text or change its notification or transfer mask, and Answer
 * writes their responses, AnswerError building the JSON for failures. The destructor stops the
 * server and joins the thread, so the store must outlive this object.
 */
#include "standalone/http_interface.h"

#include <charconv>
#include <chrono>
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

void Answer(httpserver::Response& res, int status, std::string json) {
  res.status = status;
  json += '\n';
  res.body = std::move(json);
  res.headers.Set("Content-Type", kContentType);
}

// The code and message are fixed texts at each call here; the underlying error goes to the log,
// not to the client.
void AnswerError(httpserver::Response& res, int status, std::string_view code, std::string_view message) {
  json::Object o;
  o.Field("code", code).Field("message", message);
  Answer(res, status, std::move(o).Done());
}

// Gives 0 to 15, for example 'b' is 98 - 97 + 10 = 11, or -1 for any other character. The 'x' of a
// "0x" prefix is one of those, so ParseTransferMask refuses "0x1F".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWriteMethod(const std::string& method) { return method == "POST" || method == "PUT"; }

}  // namespace

// Reads sign and magnitude apart and checks the range last. "-1" gives 0xFFFFFFFF and "-80000000"
// gives 0x80000000, while "80000000" is 2147483648, one above the signed maximum, and fails.
Result<std::uint32_t> ParseTransferMask(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text.
  if (text.empty()) return Fail("invalid syntax");
  std::int64_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return Fail("invalid syntax");
    v = v * 16 + d;
    // From the clamped 2^32 one more digit gives at most 2^36 + 15, which fits 64 bits and is
    // clamped again, so input of any length ends out of range with either sign.
    if (v > std::int64_t{1} << 32) v = std::int64_t{1} << 32;  // out of range either way; no overflow
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return Fail("value out of range");
  }
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

FileServiceHttp::FileServiceHttp(VornFileService& store) : store_(store) {}

Result<std::unique_ptr<FileServiceHttp>> FileServiceHttp::Start(VornFileService& store, const std::string& address,
                                                                std::size_t connection_limit) {
  std::unique_ptr<FileServiceHttp> self(new FileServiceHttp(store));
  // The lambdas below keep this raw pointer. It stays good when `self` is returned, since moving a
  // unique_ptr does not move the object.
  FileServiceHttp* h = self.get();
  httpserver::Options options{.body_limit = kMaxRequestBody,
                              .body_deadline = std::chrono::seconds(10),
                              .write_timeout = std::chrono::seconds(10),
                              .connection_limit = connection_limit};
  options.error_body = [](httpserver::Response& res) {
    if (res.status == 413) AnswerError(res, 413, "FAIL_REQUEST_TOO_LARGE", "Request body too large");
  };
  // Every method reaches the routes; each route decides what it does with it.
  self->http_ = std::make_unique<httpserver::Server>(
      std::move(options), [h](const httpserver::Request& req, httpserver::Response& res) { h->Handle(req, res); });

  logging::Info().Msgf("Creating web service for Vorn file service on {}", address);
  // Listening comes before the thread starts, so a bind failure reaches the caller and the port is
  // known on return. On failure the destructor finds no thread to join.
  if (auto listening = self->http_->Listen(address); !listening) return std::unexpected(listening.error());
  self->port_ = self->http_->Port();
  self->thread_ = std::thread([h] {
    h->http_->Serve();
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
  // Must be set before Stop: once Serve returns, the thread reads this flag, and finding it false
  // would take the fatal path.
  closing_ = true;
  http_->Stop();
  thread_.join();
}

void FileServiceHttp::Handle(const httpserver::Request& req, httpserver::Response& res) {
  const std::string path = req.DecodedPath();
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
    Notification(req, res);
  } else if (path == "/file/transfer/mode") {
    TransferMode(req, res);
  } else {
    Answer(res, 404, "404 page not found");
  }
}

// Shared by the reading routes: `loaded` is the finished result of the store call, turned into
// either a 200 or a logged 500.
void FileServiceHttp::Records(httpserver::Response& res, Result<std::string> loaded, const char* code,
                              const char* message, const char* log_line) {
  if (!loaded) {
    logging::Err().Err(loaded.error()).Msg(log_line);
    AnswerError(res, 500, code, message);
    return;
  }
  Answer(res, 200, std::move(*loaded));
}

void FileServiceHttp::Notification(const httpserver::Request& req, httpserver::Response& res) {
  if (!IsWriteMethod(req.method)) {
    Records(res, store_.NotificationJson(), "FAIL_LOAD_NOTIFICATION", "Failed load notification",
            "Failed to load notification");
    return;
  }
  auto decoded = json::Unmarshal<domain::KeyNotification>(req.body);
  if (!decoded) {
    logging::Err().Msgf("Invalid notification. {}", decoded.error().Message());
    AnswerError(res, 500, "FAIL_INVALID_NOTIFICATION", "Invalid notification");
    return;
  }
  Answer(res, 202, store_.StoreNotification(*decoded));
}

void FileServiceHttp::TransferMode(const httpserver::Request& req, httpserver::Response& res) {
  if (IsWriteMethod(req.method)) {
    std::string mode = req.Query("mode").value_or("");
    // A write with a missing or empty mode leaves the mask alone and is answered like a read.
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

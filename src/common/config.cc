/*
 * Builds one Config from process variables, an environment file and built-in defaults. InitConfig
 * first refills the shared file map, then asks a typed getter for each key; the getters all go
 * through Lookup, so an empty value counts as unset for every type, but they differ in what they
 * do with text that does not parse. The map has no lock, so InitConfig must not run again while
 * another thread may call a getter. DefaultSecrets works afterwards on the finished Config and
 * compares it with the same constants that served as defaults.
 */
#include "common/config.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/envfile.h"
#include "common/flags.h"
#include "common/logging.h"

namespace ostrel::common {
namespace {

using namespace std::chrono_literals;

// Built-in secrets. They stay settings with these values so existing
// installations keep working; start-up warns while any of them is unchanged.
constexpr std::string_view kDefaultLockDataKey = "7d2e90c4a1b36a0e06d9c2a47b1e3c20";
constexpr std::string_view kDefaultVornPassword = "e50befa0e2b0f5f1fc878802afb99915";
constexpr std::string_view kDefaultJWTSecret = "plain-sign-@-moon-cats";
constexpr std::string_view kDefaultRefreshSecret = "renew-token-@-delta-echo-xyz";
constexpr std::string_view kDefaultKeyTokenSecret = "cache-lemon-@-pine-river";
constexpr std::string_view kDefaultStandaloneSessionSecret = "4830215967043812";

// Values of the environment file, keys upper-cased. Written only by
// InitConfig(), which runs before any other thread exists.
std::map<std::string, std::string>& FileValues() {
  // Allocated once and never destroyed, so a lookup made while static objects are being torn down
  // at exit still finds a valid map.
  static auto* values = new std::map<std::string, std::string>;
  return *values;
}

// Changes ASCII letters only and ignores the locale, so a key gives the same result on every host;
// other bytes pass through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The environment variable of exactly this name unless it is empty, else the file.
std::string Lookup(std::string_view key) {
  std::string name(key);
  // An empty variable does not hide the file: with APP_MODE set to nothing in the environment and
  // app_mode=test in the file, the result is "test". Case matters here, unlike in the file lookup
  // below.
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return v;
  auto& file = FileValues();
  // Relies on InitConfig having upper-cased the stored keys. find() is used rather than
  // operator[], which would insert an entry for each missing key and so turn a read into a write.
  auto it = file.find(Upper(key));
  return it != file.end() ? it->second : std::string();
}

}  // namespace

// Because empty means unset, a non-empty default cannot be overridden with an empty string:
// "APP_HOST_ADDRESS=" still gives ":7075".
std::string GetEnvironment(std::string_view key, std::string_view default_value) {
  std::string v = Lookup(key);
  return v.empty() ? std::string(default_value) : v;
}

std::int64_t GetEnvironmentInt(std::string_view key, std::int64_t default_value) {
  std::string v = Lookup(key);
  if (v.empty()) return default_value;
  // The default stands in only for a missing value. Text that does not parse gives 0, so
  // APP_PORT=abc yields 0 and not 7777.
  return flags::ParseInt(v).value_or(0);
}

std::uint32_t GetEnvironmentUInt32(std::string_view key, std::uint32_t default_value) {
  std::string v = Lookup(key);
  if (v.empty()) return default_value;
  // Unsigned: no sign of either kind.
  if (v[0] == '+' || v[0] == '-') return 0;
  auto n = flags::ParseInt(v);
  // The parsed value is 64 bits wide, so 4294967296 can be told from a valid number here; the cast
  // alone would wrap it to 0 and 4294967297 to 1.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*n);
}

bool GetEnvironmentBool(std::string_view key, bool default_value) {
  std::string v = Lookup(key);
  if (v.empty()) return default_value;
  // Unrecognised text is false even where the default is true, so APP_DUMP_BUFFERS=yes switches
  // the dump off.
  return flags::ParseBool(v).value_or(false);
}

Duration GetEnvironmentDuration(std::string_view key, Duration default_value) {
  std::string v = Lookup(key);
  if (v.empty()) return default_value;
  Duration d{0};
  if (!flags::ParseDuration(v, &d)) {
    // Unlike the number and bool getters, this one keeps the default for bad text and logs the
    // value, so TCP_READ_TIMEOUT=soon still gives 4 minutes.
    logging::Err().Msgf("Could not parse {}", v);
    return default_value;
  }
  return d;
}

std::string URLWithoutUserInfo(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last '@' ends the login, so a password that itself contains '@' is removed whole:
  // "u:p@q@h" becomes "h".
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}", url.substr(0, start), url.substr(start + at + 1));
}

Config InitConfig(const std::string& path) {
  // Flushed at once because stdout is usually block-buffered when it is not a terminal, and the
  // line would otherwise show up late.
  std::printf("Read from %s\n", path.c_str());
  std::fflush(stdout);

  // A missing, misnamed or malformed file contributes nothing, silently:
  // the environment and the defaults still make a complete configuration.
  auto& file = FileValues();
  // Drops the values of an earlier call, so keys that are gone from the file do not linger. This
  // and the fill below must come before the first getter call.
  file.clear();
  if (!path.empty()) {
    if (auto entries = ReadEnvFile(path)) {
      // Keys that differ only in case fall together here, and the one visited last wins.
      for (auto& [key, value] : *entries) file[Upper(key)] = value;
    }
  }

  Config c;
  auto& app = c.App;
  app.DateFormat = GetEnvironment("APP_DEFAULT_DATE_FORMAT", "02 Jan 06 15:04 MST");
  app.Mode = GetEnvironment("APP_MODE", "production");
  app.DebugLevel = GetEnvironment("APP_DEBUG_LEVEL", "");
  app.DebugFormat = GetEnvironment("APP_DEBUG_FORMAT", "");
  app.PrivateKeyFile = GetEnvironment("APP_PRIVATE_KEY_FILE", "/etc/vorn/ostrel-vornd/certs/server.key");
  app.PublicCertFile = GetEnvironment("APP_PUBLIC_CERT_FILE", "/etc/vorn/ostrel-vornd/certs/server.crt");
  app.CAFile = GetEnvironment("APP_CA_FILE", "/etc/vorn/ostrel-vornd/certs/ca.crt");
  app.Host = GetEnvironment("APP_HOST", "0.0.0.0");
  app.Port = GetEnvironmentInt("APP_PORT", 7777);
  app.DumpBuffers = GetEnvironmentBool("APP_DUMP_BUFFERS", true);
  app.StandaloneData = GetEnvironment("APP_STANDALONE_DATA", "/usr/local/vorn/ostrel-vornd/data");
  app.StandaloneTimeOffset = GetEnvironmentInt("APP_STANDALONE_TIME_OFFSET", 0);
  // The store's HTTP interface hands out key records and fingerprint
  // templates without any access check: loopback only unless asked (":7074").
  app.StandaloneHostAddress = GetEnvironment("APP_STANDALONE_HOST_ADDRESS", "127.0.0.1:7074");
  app.VornLoginProvider = GetEnvironment("APP_VORN_LOGIN_PROVIDER", "form");
  app.StandAloneEnrolment = GetEnvironmentBool("APP_STANDALONE_ENROLMENT", false);
  app.StandAloneTransferMask = GetEnvironmentUInt32("APP_STANDALONE_TRANSFER_MASK", 0);
  app.HostAddress = GetEnvironment("APP_HOST_ADDRESS", ":7075");
  app.LimitKeyholderOnly = GetEnvironmentBool("APP_LIMIT_ASSIGNED_KEYHOLDER", true);
  app.HashPassword = GetEnvironmentBool("APP_HASH_PASSWORD", false);
  app.RestrictAssignedKey = GetEnvironmentBool("APP_RESTRICT_KEY_ASSIGNED_ONLY", true);
  app.RestrictActiveKeyOnly = GetEnvironmentBool("APP_RESTRICT_KEY_ACTIVE_ONLY", false);
  app.LogTransferEvents = GetEnvironmentBool("APP_LOG_TRANSFER_EVENTS", true);
  app.IgnoreGPSCoordinates = GetEnvironmentBool("APP_IGNORE_GPS_COORDINATES", true);
  app.SerialForPin = GetEnvironmentBool("APP_SERIAL_FOR_PIN", false);
  app.HashPasswordChange = GetEnvironmentBool("APP_HASH_PASSWORD_CHANGE", true);
  app.TLSEnabled = GetEnvironmentBool("APP_TLS_ENABLED", false);
  app.TLSPrivateKeyFile = GetEnvironment("APP_TLS_PRIVATE_KEY_FILE", "/etc/vorn/ostrel-vornd/certs/tls.key");
  app.TLSPublicCertFile = GetEnvironment("APP_TLS_PUBLIC_CERT_FILE", "/etc/vorn/ostrel-vornd/certs/tls.crt");
  app.LockDataKey = GetEnvironment("LOCK_DATA_ENCRYPTION_KEY", kDefaultLockDataKey);
  app.RealTimeGPSCoordinates = GetEnvironmentBool("APP_REALTIME_GPS_COORDINATES", true);
  app.EncryptPlainLocks = GetEnvironmentBool("APP_ENCRYPT_PLAIN_LOCKS", true);
  app.TCPReadTimeout = GetEnvironmentDuration("TCP_READ_TIMEOUT", 4min);
  app.EventWaterMark = GetEnvironmentDuration("APP_EVENT_WATERMARK", 3500ms);
  app.EnableCache = GetEnvironmentBool("APP_CACHE_EVENT_ENABLED", true);
  app.CacheTransactionAge = GetEnvironmentDuration("APP_CACHE_TRANSACTION_AGE", 60s);
  // The key session secret that every standalone key receives.
  app.StandaloneSessionSecret = GetEnvironment("APP_STANDALONE_SESSION_SECRET", kDefaultStandaloneSessionSecret);

  c.PKI.Enabled = GetEnvironmentBool("PKI_ENABLED", true);
  c.PKI.Url = GetEnvironment("PKI_URL", "https://pki.vorn.local:8443");
  c.PKI.Certificate = GetEnvironment("PKI_CERTIFICATE", "client.crt");
  c.PKI.Key = GetEnvironment("PKI_KEY", "client.key");
  c.PKI.CAName = GetEnvironment("PKI_CA_NAME", "SmartlockVornCA");
  c.PKI.ProfileName = GetEnvironment("PKI_PROFILE_NAME", "VornKey");
  c.PKI.EntityName = GetEnvironment("PKI_ENTITY_NAME", "SmartKey");

  // The login pool and the service pool have separate keys although their default URLs are equal:
  // setting VORNSERVICE_URL alone leaves user logins at the default address.
  c.LoginSettings.URL = GetEnvironment("VORN_LOGIN_URL", "http://127.0.0.1:8080");
  c.LoginSettings.Max = GetEnvironmentInt("VORN_LOGIN_MAX", 2);
  c.LoginSettings.Timeout = GetEnvironmentDuration("VORN_LOGIN_TIMEOUT", 15s);

  c.Vorn.URL = GetEnvironment("VORNSERVICE_URL", "http://127.0.0.1:8080");
  c.Vorn.Username = GetEnvironment("VORNSERVICE_USERNAME", "vornd");
  c.Vorn.Password = GetEnvironment("VORNSERVICE_PASSWORD", kDefaultVornPassword);
  c.Vorn.Max = GetEnvironmentInt("VORNSERVICE_MAX", 2);
  c.Vorn.Timeout = GetEnvironmentDuration("VORNSERVICE_TIMEOUT", 30s);

  c.JWT.Secret = GetEnvironment("JWT_SECRET", kDefaultJWTSecret);
  c.JWT.Duration = GetEnvironmentDuration("JWT_DURATION", 1h);
  c.Refresh.Secret = GetEnvironment("JWT_SECRET_REFRESH", kDefaultRefreshSecret);
  c.Refresh.Duration = GetEnvironmentDuration("JWT_DURATION_REFRESH", 24h);
  c.KeyToken.Secret = GetEnvironment("JWT_SECRET_KEY_SESSION_CACHE", kDefaultKeyTokenSecret);
  c.KeyToken.Duration = GetEnvironmentDuration("JWT_DURATION_KEY_SESSION_CACHE", 12h);

  // The service URL may carry a login; only its user-free form is shown.
  std::printf("%s host ad %s\n", URLWithoutUserInfo(c.Vorn.URL).c_str(), app.HostAddress.c_str());
  std::fflush(stdout);
  return c;
}

// Compares values, not origins: a secret set explicitly to its default text is still reported.
// Names come out in the order of the table. With nothing configured the mode is "production", so
// the standalone secret is left out and five names are returned.
std::vector<std::string> DefaultSecrets(const Config& config) {
  const std::pair<std::string_view, bool> secrets[] = {
      {"LOCK_DATA_ENCRYPTION_KEY", config.App.LockDataKey == kDefaultLockDataKey},
      {"VORNSERVICE_PASSWORD", config.Vorn.Password == kDefaultVornPassword},
      {"JWT_SECRET", config.JWT.Secret == kDefaultJWTSecret},
      {"JWT_SECRET_REFRESH", config.Refresh.Secret == kDefaultRefreshSecret},
      {"JWT_SECRET_KEY_SESSION_CACHE", config.KeyToken.Secret == kDefaultKeyTokenSecret},
      {"APP_STANDALONE_SESSION_SECRET",
       config.App.IsStandalone() && config.App.StandaloneSessionSecret == kDefaultStandaloneSessionSecret},
  };
  std::vector<std::string> out;
  for (auto [key, unchanged] : secrets) {
    if (unchanged) out.emplace_back(key);
  }
  return out;
}

}  // namespace ostrel::common

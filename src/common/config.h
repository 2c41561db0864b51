// The daemon's configuration, read once at start-up.
//
// Every key's value comes from the process environment variable of exactly
// that name when it is set and not empty, else from the environment file
// (keys matched without regard to case), else from the key's built-in
// default. InitConfig() runs on the main thread before any other thread
// exists; the Config it returns is read-only afterwards and needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::common {

using Duration = std::chrono::nanoseconds;

struct ApplicationSettings {
  std::string Mode;
  std::string DebugLevel;
  std::string DebugFormat;
  std::string DateFormat;
  std::string PrivateKeyFile;
  std::string PublicCertFile;
  std::string CAFile;
  std::string Host;
  std::int64_t Port = 0;
  bool DumpBuffers = false;
  std::string StandaloneData;
  std::int64_t StandaloneTimeOffset = 0;
  std::string StandaloneHostAddress;
  std::string VornLoginProvider;
  bool StandAloneEnrolment = false;
  std::uint32_t StandAloneTransferMask = 0;
  std::string HostAddress;
  bool LimitKeyholderOnly = false;
  bool HashPassword = false;
  bool RestrictAssignedKey = false;
  bool RestrictActiveKeyOnly = false;
  bool LogTransferEvents = false;
  bool IgnoreGPSCoordinates = false;
  bool SerialForPin = false;
  bool HashPasswordChange = false;
  bool TLSEnabled = false;
  std::string TLSPrivateKeyFile;
  std::string TLSPublicCertFile;
  std::string LockDataKey;
  bool RealTimeGPSCoordinates = false;
  bool EncryptPlainLocks = false;
  Duration TCPReadTimeout{0};
  bool EnableCache = false;
  Duration EventWaterMark{0};
  Duration CacheTransactionAge{0};
  std::string StandaloneSessionSecret;  // 16 decimal digits

  // Any mode but exactly "production" serves the keys from the standalone store.
  bool IsStandalone() const { return Mode != "production"; }
};

// One HTTP worker pool: base URL, service-account login, worker count and
// per-request time-out.
struct HttpSettings {
  std::string URL;
  std::string Username;
  std::string Password;
  std::int64_t Max = 0;
  Duration Timeout{0};
};

struct JWTSettings {
  std::string Secret;                   // HMAC signing secret
  std::chrono::nanoseconds Duration{0};  // token lifetime
};

struct PKISettings {
  bool Enabled = false;
  std::string Url;
  std::string Certificate;  // path of the client certificate
  std::string Key;          // path of the client key
  std::string CAName;
  std::string ProfileName;
  std::string EntityName;
};

struct Config {
  ApplicationSettings App;
  HttpSettings Vorn;           // service-account pool
  HttpSettings LoginSettings;  // user-login pool; Username/Password stay empty
  JWTSettings JWT;             // access tokens of the phone API
  JWTSettings Refresh;         // refresh route group
  PKISettings PKI;
  JWTSettings KeyToken;        // session-cache tokens of the key link
};

// Prints "Read from <path>", reads the environment file at `path` (nothing
// when empty, missing, not named *.env / *.dotenv, or malformed), reads
// every key and prints "<Vorn.URL without user:password> host ad <App.HostAddress>".
Config InitConfig(const std::string& path);

// The looked-up value of `key`, or `default_value` when it is empty.
std::string GetEnvironment(std::string_view key, std::string_view default_value);
// flags::ParseInt (Go's ParseInt(value, 0, 64): sign, "0x"/"0b"/"0o"/leading-"0"
// prefixes); 0 when the value does not parse or is out of range.
std::int64_t GetEnvironmentInt(std::string_view key, std::int64_t default_value);
// Like GetEnvironmentInt without a sign, range 0..4294967295; else 0.
std::uint32_t GetEnvironmentUInt32(std::string_view key, std::uint32_t default_value);
// 1 t T TRUE true True / 0 f F FALSE false False; any other value is false.
bool GetEnvironmentBool(std::string_view key, bool default_value);
// Go duration text ("90s", "1h30m", "0"); the default, and the error line
// "Could not parse <value>", when it does not parse.
Duration GetEnvironmentDuration(std::string_view key, Duration default_value);

// The secret keys (VORNSERVICE_PASSWORD, LOCK_DATA_ENCRYPTION_KEY, the three
// JWT secrets and, in standalone mode, APP_STANDALONE_SESSION_SECRET) whose
// value is still the built-in default. Names only, so callers can warn without ever showing a secret.
std::vector<std::string> DefaultSecrets(const Config& config);

// `url` with any "user:password@" part of its authority removed, for printing.
std::string URLWithoutUserInfo(std::string_view url);

}  // namespace ostrel::common

#include "common/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/envfile.h"
#include "common/logging.h"

namespace ostrel::common {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start from an environment without any configuration key.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string_view name = kv.substr(0, kv.find('='));
      for (std::string_view prefix : {"APP_", "VORN", "JWT_", "PKI_", "TCP_", "LOCK_", "app_"}) {
        if (name.starts_with(prefix)) names.emplace_back(name);
      }
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Init("");  // forget any file an earlier test read
    logging::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    logging::SetSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  Config Init(const std::string& path) {
    ::testing::internal::CaptureStdout();
    Config c = InitConfig(path);
    out_ = ::testing::internal::GetCapturedStdout();
    return c;
  }

  std::filesystem::path dir_;
  std::string out_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  std::string path = (dir_ / ".env").string();
  Config c = Init(path);
  EXPECT_EQ(out_, "Read from " + path + "\nhttp://127.0.0.1:8080 host ad :7075\n");
  EXPECT_TRUE(lines_.empty());

  const auto& a = c.App;
  EXPECT_EQ(a.DateFormat, "02 Jan 06 15:04 MST");
  EXPECT_EQ(a.Mode, "production");
  EXPECT_FALSE(a.IsStandalone());
  EXPECT_EQ(a.DebugLevel, "");
  EXPECT_EQ(a.DebugFormat, "");
  EXPECT_EQ(a.PrivateKeyFile, "/etc/vorn/ostrel-vornd/certs/server.key");
  EXPECT_EQ(a.PublicCertFile, "/etc/vorn/ostrel-vornd/certs/server.crt");
  EXPECT_EQ(a.CAFile, "/etc/vorn/ostrel-vornd/certs/ca.crt");
  EXPECT_EQ(a.Host, "0.0.0.0");
  EXPECT_EQ(a.Port, 7777);
  EXPECT_TRUE(a.DumpBuffers);
  EXPECT_EQ(a.StandaloneData, "/usr/local/vorn/ostrel-vornd/data");
  EXPECT_EQ(a.StandaloneTimeOffset, 0);
  EXPECT_EQ(a.StandaloneHostAddress, "127.0.0.1:7074");
  EXPECT_EQ(a.StandaloneSessionSecret, "4830215967043812");
  EXPECT_EQ(a.VornLoginProvider, "form");
  EXPECT_FALSE(a.StandAloneEnrolment);
  EXPECT_EQ(a.StandAloneTransferMask, 0u);
  EXPECT_EQ(a.HostAddress, ":7075");
  EXPECT_TRUE(a.LimitKeyholderOnly);
  EXPECT_FALSE(a.HashPassword);
  EXPECT_TRUE(a.RestrictAssignedKey);
  EXPECT_FALSE(a.RestrictActiveKeyOnly);
  EXPECT_TRUE(a.LogTransferEvents);
  EXPECT_TRUE(a.IgnoreGPSCoordinates);
  EXPECT_FALSE(a.SerialForPin);
  EXPECT_TRUE(a.HashPasswordChange);
  EXPECT_FALSE(a.TLSEnabled);
  EXPECT_EQ(a.TLSPrivateKeyFile, "/etc/vorn/ostrel-vornd/certs/tls.key");
  EXPECT_EQ(a.TLSPublicCertFile, "/etc/vorn/ostrel-vornd/certs/tls.crt");
  EXPECT_EQ(a.LockDataKey, "7d2e90c4a1b36a0e06d9c2a47b1e3c20");
  EXPECT_TRUE(a.RealTimeGPSCoordinates);
  EXPECT_TRUE(a.EncryptPlainLocks);
  EXPECT_EQ(a.TCPReadTimeout, 4min);
  EXPECT_EQ(a.EventWaterMark, 3500ms);
  EXPECT_TRUE(a.EnableCache);
  EXPECT_EQ(a.CacheTransactionAge, 60s);

  EXPECT_TRUE(c.PKI.Enabled);
  EXPECT_TRUE(c.PKI.Url.starts_with("https://"));
  EXPECT_EQ(c.PKI.Certificate, "client.crt");
  EXPECT_EQ(c.PKI.Key, "client.key");
  EXPECT_EQ(c.PKI.CAName, "SmartlockVornCA");
  EXPECT_EQ(c.PKI.ProfileName, "VornKey");
  EXPECT_EQ(c.PKI.EntityName, "SmartKey");

  EXPECT_EQ(c.LoginSettings.URL, "http://127.0.0.1:8080");
  EXPECT_EQ(c.LoginSettings.Username, "");
  EXPECT_EQ(c.LoginSettings.Password, "");
  EXPECT_EQ(c.LoginSettings.Max, 2);
  EXPECT_EQ(c.LoginSettings.Timeout, 15s);

  EXPECT_EQ(c.Vorn.URL, "http://127.0.0.1:8080");
  EXPECT_EQ(c.Vorn.Username, "vornd");
  EXPECT_EQ(c.Vorn.Password, "e5c4a09b3d7f2e8160ab4c9d3e27f15b");
  EXPECT_EQ(c.Vorn.Max, 2);
  EXPECT_EQ(c.Vorn.Timeout, 30s);

  EXPECT_EQ(c.JWT.Secret, "plain-sign-@-moon-cats");
  EXPECT_EQ(c.JWT.Duration, 1h);
  EXPECT_EQ(c.Refresh.Secret, "renew-token-@-delta-echo-xyz");
  EXPECT_EQ(c.Refresh.Duration, 24h);
  EXPECT_EQ(c.KeyToken.Secret, "cache-lemon-@-pine-river");
  EXPECT_EQ(c.KeyToken.Duration, 12h);

  EXPECT_THAT(DefaultSecrets(c), ElementsAre("LOCK_DATA_ENCRYPTION_KEY", "VORNSERVICE_PASSWORD", "JWT_SECRET",
                                             "JWT_SECRET_REFRESH", "JWT_SECRET_KEY_SESSION_CACHE"));
}

TEST_F(ConfigTest, EnvironmentOverFileOverDefault) {
  std::string path = Write("cfg.env", "APP_MODE=standalone\napp_port=8000\nVORNSERVICE_URL=http://file:1\n");
  ::setenv("APP_MODE", "", 1);  // set but empty: does not hide the file
  ::setenv("app_port", "9000", 1);  // only the exact upper-case name is looked up
  Config c = Init(path);
  EXPECT_EQ(c.App.Mode, "standalone");
  EXPECT_TRUE(c.App.IsStandalone());
  EXPECT_EQ(c.App.Port, 8000);
  EXPECT_EQ(c.Vorn.URL, "http://file:1");

  ::setenv("APP_MODE", "production", 1);
  ::setenv("VORNSERVICE_URL", "http://env:2", 1);
  c = Init(path);
  EXPECT_EQ(c.App.Mode, "production");
  EXPECT_EQ(c.Vorn.URL, "http://env:2");
  EXPECT_EQ(out_, "Read from " + path + "\nhttp://env:2 host ad :7075\n");

  ::setenv("APP_MODE", "Production", 1);  // compared exactly
  EXPECT_TRUE(Init(path).App.IsStandalone());
}

TEST_F(ConfigTest, FilesThatContributeNothing) {
  std::filesystem::create_directory(dir_ / "dir.env");
  const std::string paths[] = {
      Write("bad.env", "APP_PORT=8000\nAPP_HOST=1.2.3.4\nnot a setting\n"),
      Write("config", "APP_PORT=8000\n"),
      Write("config.json", "APP_PORT=8000\n"),
      (dir_ / "missing.env").string(),
      (dir_ / "dir.env").string(),
  };
  for (const auto& path : paths) {
    Config c = Init(path);
    EXPECT_EQ(c.App.Port, 7777) << path;
    EXPECT_EQ(c.App.Host, "0.0.0.0") << path;
    EXPECT_EQ(out_, "Read from " + path + "\nhttp://127.0.0.1:8080 host ad :7075\n");
  }
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(Init(Write("x.dotenv", "\xEF\xBB\xBF" "export APP_PORT: 0x1F40\n")).App.Port, 8000);
}

TEST_F(ConfigTest, Integers) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"7777", 7777},  {"0x1E61", 7777}, {"0X1e61", 7777}, {"-0x10", -16}, {"+5", 5},
      {"0b101", 5},    {"0o17", 15},     {"017", 15},      {"0", 0},       {"00", 0},
      {"0x_1F", 31},   {"0_7", 7},       {"7777abc", 0},   {"08", 0},      {"0x1__F", 0},
      {"0x", 0},       {"0b2", 0},       {"_1", 0},        {"1__0", 0},    {"1_", 0},
      {" 1", 0},       {"1 ", 0},        {"+", 0},         {"--1", 0},     {"1.0", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", 0}, {"99999999999999999999", 0},
  };
  for (auto [text, want] : cases) {
    ::setenv("APP_PORT", text, 1);
    EXPECT_EQ(GetEnvironmentInt("APP_PORT", 7777), want) << text;
  }
  ::unsetenv("APP_PORT");
  EXPECT_EQ(GetEnvironmentInt("APP_PORT", 7777), 7777);
}

TEST_F(ConfigTest, UnsignedIntegers) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"4294967295", 4294967295u}, {"0xFFFFFFFF", 4294967295u}, {"0b11", 3}, {"010", 8},
      {"4294967296", 0},           {"-1", 0},                    {"+1", 0},  {"-0", 0}, {"x", 0},
  };
  for (auto [text, want] : cases) {
    ::setenv("APP_STANDALONE_TRANSFER_MASK", text, 1);
    EXPECT_EQ(GetEnvironmentUInt32("APP_STANDALONE_TRANSFER_MASK", 7), want) << text;
  }
  ::setenv("APP_STANDALONE_TRANSFER_MASK", "-1", 1);
  EXPECT_EQ(Init("").App.StandAloneTransferMask, 0u);
}

TEST_F(ConfigTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    ::setenv("APP_TLS_ENABLED", t, 1);
    EXPECT_TRUE(GetEnvironmentBool("APP_TLS_ENABLED", false)) << t;
  }
  // Anything but a true word is false, even where the default is true.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", " true"}) {
    ::setenv("APP_DUMP_BUFFERS", f, 1);
    EXPECT_FALSE(GetEnvironmentBool("APP_DUMP_BUFFERS", true)) << f;
  }
  ::setenv("APP_DUMP_BUFFERS", "yes", 1);
  EXPECT_FALSE(Init("").App.DumpBuffers);
}

TEST_F(ConfigTest, Durations) {
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"0", 0s}, {"90s", 90s}, {"1h30m", 90min}, {"3.5s", 3500ms}, {"-1.5h", -90min}, {"1.5µs", 1500ns},
  };
  for (auto [text, want] : cases) {
    ::setenv("TCP_READ_TIMEOUT", text, 1);
    EXPECT_EQ(GetEnvironmentDuration("TCP_READ_TIMEOUT", 4min), want) << text;
  }
  EXPECT_TRUE(lines_.empty());

  // A bare number other than 0 keeps the default and says so in one JSON line.
  ::setenv("TCP_READ_TIMEOUT", "240", 1);
  ::setenv("APP_EVENT_WATERMARK", "3.5 s", 1);
  Config c = Init("");
  EXPECT_EQ(c.App.TCPReadTimeout, 4min);
  EXPECT_EQ(c.App.EventWaterMark, 3500ms);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0], HasSubstr(R"("level":"error")"));
  EXPECT_THAT(lines_[0], HasSubstr(R"("message":"Could not parse 240")"));
  EXPECT_THAT(lines_[0], Not(HasSubstr("module")));
  EXPECT_THAT(lines_[1], HasSubstr(R"("message":"Could not parse 3.5 s")"));
}

TEST_F(ConfigTest, SecretsNeverPrinted) {
  ::setenv("VORNSERVICE_URL", "https://svc:s3cret@vorn.example:8443/base", 1);
  ::setenv("JWT_SECRET", "operator-chosen", 1);
  ::setenv("LOCK_DATA_ENCRYPTION_KEY", "00112233445566778899aabbccddeeff", 1);
  Config c = Init("");
  EXPECT_EQ(out_, "Read from \nhttps://vorn.example:8443/base host ad :7075\n");
  EXPECT_EQ(c.Vorn.URL, "https://svc:s3cret@vorn.example:8443/base");  // the client still logs in with it
  EXPECT_THAT(DefaultSecrets(c),
              ElementsAre("VORNSERVICE_PASSWORD", "JWT_SECRET_REFRESH", "JWT_SECRET_KEY_SESSION_CACHE"));
  // The standalone session secret matters only where standalone keys get it.
  ::setenv("APP_MODE", "standalone", 1);
  EXPECT_THAT(DefaultSecrets(Init("")),
              ElementsAre("VORNSERVICE_PASSWORD", "JWT_SECRET_REFRESH", "JWT_SECRET_KEY_SESSION_CACHE",
                          "APP_STANDALONE_SESSION_SECRET"));
  ::setenv("APP_STANDALONE_SESSION_SECRET", "1111222233334444", 1);
  EXPECT_THAT(DefaultSecrets(Init("")), Not(::testing::Contains("APP_STANDALONE_SESSION_SECRET")));

  const std::pair<const char*, const char*> urls[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://u:p@h/x@y?q=a@b", "http://h/x@y?q=a@b"},
      {"http://u:p@w@h:1", "http://h:1"},
      {"http://user@h", "http://h"},
      {"u:p@h:1/x", "h:1/x"},
      {"", ""},
  };
  for (auto [in, want] : urls) EXPECT_EQ(URLWithoutUserInfo(in), want) << in;
}

}  // namespace
}  // namespace ostrel::common

// The daemon binary as a subprocess: command line, standard output, log
// levels and formats, listeners.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "support/daemon.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

std::string Binary() { return (BinaryDir() / "bin" / "ostrel-vornd").string(); }

TEST(DaemonCommandLine, VersionUsageAndBadFlags) {
  TempDir dir;
  // -version wins over everything, the configuration is not even read.
  auto v = RunCommand({Binary(), "-env", "/nonexistent/.env", "-version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Version: 0.3.4\n");

  for (const char* help : {"-h", "-help", "--help"}) {
    auto h = RunCommand({Binary(), help});
    EXPECT_EQ(h.status, 0) << help;
    EXPECT_EQ(h.out, "");
    EXPECT_NE(h.err.find("Level debugging enabled accross the board. [debug,info,warn,error]"), std::string::npos);
  }
  for (std::vector<std::string> bad : {std::vector<std::string>{"-bogus"}, {"-env"}, {"-version=maybe"}}) {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), bad.begin(), bad.end());
    auto r = RunCommand(argv);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_NE(r.err.find("Usage of"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST(DaemonStartup, StandardOutputLines) {
  Daemon d(Daemon::Options{.env_file = {{"VORNSERVICE_URL", "https://svc:pa55@vorn.example:8443/x"}}});
  auto out = d.process().Stdout();
  // The standalone store names its data folder between the two.
  EXPECT_EQ(out, fmt::format("Read from {}\n"
                             "https://vorn.example:8443/x host ad 127.0.0.1:{}\n"
                             "Working directory: {}\n"
                             "Version: 0.3.4\n"
                             "Listen on: 127.0.0.1:{}\n",
                             (d.dir().path() / ".env").string(), d.rest_port(), (d.dir().path() / "data").string(),
                             d.key_port()));
}

// Each row: flags, APP_DEBUG_LEVEL / APP_DEBUG_FORMAT, and what stderr must show.
TEST(DaemonStartup, LevelAndFormatTable) {
  struct Row {
    std::vector<std::string> args;
    std::string env_level, env_format;
    bool json;            // JSON lines rather than the console form
    bool warnings;        // the default-secret warnings are shown
    bool app_field;       // lines carry "app"
  };
  const Row rows[] = {
      {{}, "", "", false, true, true},
      {{"-format", "json"}, "", "", true, true, true},
      {{"-format", "console"}, "", "", true, true, true},
      {{"-format", "PRETTY"}, "", "", false, true, true},
      {{"-level", "DEBUG", "-format", "json"}, "", "", true, true, false},
      {{"-level", "debug", "-format", "json"}, "warn", "", true, true, true},
      {{"-format", "json"}, "error", "", true, false, true},
      {{"-format", "json"}, "", "xml", false, true, true},
      {{"-level", "bogus", "-format", "pretty"}, "", "JSON", true, true, true},
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string> file;
    if (!row.env_level.empty()) file["APP_DEBUG_LEVEL"] = row.env_level;
    if (!row.env_format.empty()) file["APP_DEBUG_FORMAT"] = row.env_format;
    Daemon d(Daemon::Options{.env_file = file, .args = row.args});
    std::this_thread::sleep_for(100ms);
    std::string err = d.process().Stderr();
    std::string label = fmt::format("{} level={} format={}", fmt::join(row.args, " "), row.env_level, row.env_format);
    bool has_warning = err.find("VORNSERVICE_PASSWORD") != std::string::npos;
    EXPECT_EQ(has_warning, row.warnings) << label << "\n" << err;
    if (!row.warnings) continue;
    if (row.json) {
      // Every line must be a JSON object with the fields in order.
      TempDir t;
      auto log = t.Write("log.txt", err);
      auto r = RunCommand({"/usr/bin/python3", "-c",
                           "import json,sys\n"
                           "for line in open(sys.argv[1]):\n"
                           "  o=json.loads(line)\n"
                           "  keys=list(o)\n"
                           "  assert keys[0]=='level' and keys[-2:]==['time','message'], keys\n"
                           "  assert isinstance(o['time'], int) and o['time']>1_600_000_000_000\n"
                           "  print('app' in o)\n",
                           log.string()});
      ASSERT_EQ(r.status, 0) << label << r.err;
      EXPECT_NE(r.out.find(row.app_field ? "True" : "False"), std::string::npos) << label;
      EXPECT_EQ(r.out.find(row.app_field ? "False" : "True"), std::string::npos) << label;
    } else {
      EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d) WRN )")))
          << label << "\n" << err;
      EXPECT_EQ(err.find("{\"level\""), std::string::npos) << label;
    }
  }
}

TEST(DaemonStartup, SecretsAreNamedNeverShown) {
  Daemon d(Daemon::Options{.env_file = {{"JWT_SECRET", "operator-chosen"}}, .args = {"-format", "json"}});
  std::this_thread::sleep_for(100ms);
  auto err = d.process().Stderr();
  EXPECT_NE(err.find("JWT_SECRET_REFRESH"), std::string::npos);
  EXPECT_EQ(err.find("\"key\":\"JWT_SECRET\""), std::string::npos);
  for (const char* secret : {"e5c4a09b3d7f2e8160ab4c9d3e27f15b", "7d2e90c4a1b36a0e06d9c2a47b1e3c20",
                             "plain-sign-@-moon-cats", "renew-token-@-delta-echo-xyz", "cache-lemon-@-pine-river",
                             "operator-chosen"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(d.process().Stdout().find(secret), std::string::npos) << secret;
  }
}

TEST(DaemonStartup, KeyPortInUseIsFatal) {
  Daemon first;
  Daemon second(Daemon::Options{.env_file = {{"APP_PORT", std::to_string(first.key_port())}}, .wait_ready = false});
  auto status = second.process().Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(std::regex_search(second.process().Stderr(),
                                std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp .*address already in use)")))
      << second.process().Stderr();
}

// Started with a low soft limit on open descriptors, as service managers
// commonly do, the daemon raises it to the hard limit and says so once.
TEST(DaemonStartup, RaisesTheOpenFileLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  const rlim_t soft = std::min<rlim_t>(256, hard / 2);
  Daemon d(Daemon::Options{.args = {"-format", "json"},
                           .launcher = {"prlimit", fmt::format("--nofile={}:{}", soft, hard), "--"}});
  std::smatch m;
  auto limits = ReadFile(fmt::format("/proc/{}/limits", d.process().pid()));
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files +(\d+) +(\d+))"))) << limits;
  EXPECT_EQ(m[1], std::to_string(hard));
  EXPECT_EQ(m[2], std::to_string(hard));
  auto err = d.process().Stderr();
  std::regex line(fmt::format(R"(\{{"level":"info","app":"ostrel-vornd","module":"main","time":\d+,)"
                              R"("message":"Open file limit: {}"\}})",
                              hard));
  EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()), 1) << err;
}

TEST(DaemonStartup, TlsListenerCompletesHandshake) {
  Daemon d(Daemon::Options{.env_file = {{"APP_TLS_ENABLED", "true"}}});
  auto r = Shell(fmt::format("echo | openssl s_client -connect 127.0.0.1:{} -CAfile '{}' -verify_return_error "
                             "-brief 2>&1",
                             d.key_port(), d.pki().ca().cert.string()),
                 20s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("CONNECTION ESTABLISHED"), std::string::npos) << r.out;
}

// A plain key listener is named once at start-up as a risk, with TLS as
// the cure; a TLS one is not.
TEST(DaemonStartup, PlainKeyListenerIsWarnedOnce) {
  const std::string warning = "Key listener is plain TCP";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Daemon d(Daemon::Options{.env_file = {{"APP_TLS_ENABLED", tls ? "true" : "false"}}, .args = {"-format", "json"}});
    // The line comes before the key port opens, so it is there once the
    // port answers; the sleep lets the reader catch up.
    std::this_thread::sleep_for(100ms);
    auto err = d.process().Stderr();
    std::regex line(R"(\{"level":"warn","app":"ostrel-vornd","module":"main","time":\d+,"message":"Key listener is )"
                    R"(plain TCP: [^"]*APP_TLS_ENABLED=true[^"]*"\})");
    EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()), tls ? 0 : 1)
        << err;
    EXPECT_EQ(err.find(warning) != std::string::npos, !tls);
  }
}

TEST(DaemonStartup, MissingTlsPairIsFatal) {
  Daemon d(Daemon::Options{.env_file = {{"APP_TLS_ENABLED", "true"}, {"APP_TLS_PUBLIC_CERT_FILE", "/nonexistent.crt"}},
                           .wait_ready = false});
  auto status = d.process().Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
}

}  // namespace
}  // namespace ostrel::testing

namespace ostrel::testing {
namespace {

TEST(DaemonStartup, RestPortInUseIsFatal) {
  Daemon first;
  Daemon second(Daemon::Options{.env_file = {{"APP_HOST_ADDRESS", fmt::format("127.0.0.1:{}", first.rest_port())}},
                                .wait_ready = false});
  auto status = second.process().Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
}

// The bearer guard of the api group, with tokens minted by PyJWT.
TEST(DaemonRest, BearerGuardOnApiGroup) {
  Daemon d(Daemon::Options{.env_file = {{"JWT_SECRET", "guard-test-secret"}}});
  ASSERT_TRUE(WaitForPort(d.rest_port(), std::chrono::seconds(10)));
  auto mint = [](const std::string& alg, const std::string& secret, int exp_offset) {
    auto r = RunCommand({"/usr/bin/python3", "-c",
                         "import jwt,sys,time\n"
                         "print(jwt.encode({'userId':'u','exp':int(time.time())+int(sys.argv[3])},sys.argv[2],"
                         "algorithm=sys.argv[1]))",
                         alg, secret, std::to_string(exp_offset)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  auto status_of = [&](const std::string& auth) {
    std::string header = auth.empty() ? "" : fmt::format("-H 'Authorization: {}'", auth);
    auto r = Shell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' {} http://127.0.0.1:{}/kavo/api/v1/nothing",
                               header, d.rest_port()));
    return r.out;
  };
  EXPECT_EQ(status_of(""), "400");
  EXPECT_EQ(status_of("Basic dTpw"), "400");
  EXPECT_EQ(status_of("Bearer " + mint("HS256", "guard-test-secret", 60)), "404");  // passes the guard
  EXPECT_EQ(status_of("bearer " + mint("HS256", "guard-test-secret", 60)), "404");
  EXPECT_EQ(status_of("Bearer " + mint("HS512", "guard-test-secret", 60)), "401");
  EXPECT_EQ(status_of("Bearer " + mint("HS256", "wrong-secret", 60)), "401");
  EXPECT_EQ(status_of("Bearer " + mint("HS256", "guard-test-secret", -60)), "401");
  auto none = RunCommand({"/usr/bin/python3", "-c",
                          "import jwt\nprint(jwt.encode({'userId':'u'},None,algorithm='none'))"});
  EXPECT_EQ(status_of("Bearer " + none.out.substr(0, none.out.find('\n'))), "401");
}

}  // namespace
}  // namespace ostrel::testing

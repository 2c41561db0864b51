// ostrel-vornd: the key session server. Start-up reads the flags and the
// configuration, sets up logging, loads the server's key material, builds the
// services of the mode, opens the key listener, starts the scheduled jobs and
// the phone REST API, and then accepts key connections for ever, one session
// thread per connection. Every long-lived object here lives until the process
// ends; the process has no orderly shutdown.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cert/key_service.h"
#include "common/config.h"
#include "common/cron.h"
#include "common/file_limit.h"
#include "common/flags.h"
#include "common/logging.h"
#include "controller/account_controller.h"
#include "controller/build_controller.h"
#include "controller/login_controller.h"
#include "controller/refresh_controller.h"
#include "controller/server.h"
#include "monitor/certificate_monitor.h"
#include "pb/codec.h"
#include "session/listener.h"
#include "standalone/json_transaction_service.h"
#include "standalone/vorn_file_service.h"
#include "service/certificate_service.h"
#include "service/interfaces.h"
#include "service/plain_lock_updater.h"
#include "service/vorn_login_service.h"
#include "service/vorn_refresh_service.h"
#include "service/vorn_service.h"
#include "service/vorn_transaction_service.h"
#include "session/runner.h"
#include "session/session.h"
#include "session/unproven.h"
#include "wexo/dump.h"
#include "wexo/http.h"
#include "wexo/login.h"
#include "wexo/pool.h"

namespace ostrel {
namespace {

constexpr char kVersion[] = "0.3.4";
constexpr char kBuildTime[] = "2026-03-30 16:55:00";
constexpr char kApp[] = "ostrel-vornd";

// Holds the settled level and format in lower case, which the exact comparisons here and in main,
// such as format == "pretty", depend on.
struct LoggingConfig {
  std::string level;
  std::string format;
  bool IsDebug() const { return level == "debug"; }
};

// Works on its own copy of the string. The cast to unsigned char is needed because std::tolower is
// undefined for negative values other than EOF, which a byte above 0x7F becomes where char is
// signed.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A non-empty setting in the configuration wins over the command-line flag, separately for level
// and format. With DebugLevel "WARN" and the flag at "debug" the level is "warn"; with DebugLevel
// empty and the flag at its default "INFO" it is "info".
LoggingConfig setupLogging(const common::Config& config, const std::string& level_flag,
                           const std::string& format_flag) {
  return {Lower(config.App.DebugLevel.empty() ? level_flag : config.App.DebugLevel),
          Lower(config.App.DebugFormat.empty() ? format_flag : config.App.DebugFormat)};
}

void initLogging(const LoggingConfig& lc) {
  logging::Configure(logging::ParseLevel(lc.level), logging::ParseFormat(lc.format), kApp);
}

// Built-in secrets stay usable so an existing installation keeps working, but
// an operator must hear that they are still the published defaults.
void WarnDefaultSecrets(const common::Config& config) {
  for (const auto& key : common::DefaultSecrets(config)) {
    logging::Logger("main").Warn().Str("key", key).Msg("Secret is still at its built-in default value");
  }
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  using namespace ostrel;

  // argv[0] may be null when argc is 0, so the built-in name stands in for it.
  flags::FlagSet fs(argc > 0 ? argv[0] : kApp);
  auto* env = fs.String("env", ".env", "Environment flag");
  auto* version = fs.Bool("version", false, "Displays the application version.");
  auto* level = fs.String("level", "INFO", "Level debugging enabled accross the board. [debug,info,warn,error]");
  auto* format = fs.String("format", "pretty", "Debug output format");
  // The first two cases have no break and rely on logging::Exit not returning; otherwise a help
  // request would fall through and start the server. Help ends with status 0, a bad command line
  // with 2.
  switch (fs.Parse(argc, argv)) {
    case flags::FlagSet::Outcome::kHelp: logging::Exit(0);
    case flags::FlagSet::Outcome::kError: logging::Exit(2);
    case flags::FlagSet::Outcome::kOk: break;
  }
  // Answered before the configuration is read, so the version can be asked for on a machine that
  // has no usable environment file.
  if (*version) {
    std::printf("Version: %s\n", kVersion);
    logging::Exit(0);
  }

  // libcurl must be set up before any thread exists.
  wexo::GlobalInit();
  // The configuration has to be read before logging is set up, because its level and format
  // override the flags. Anything logged before initLogging therefore does not follow those
  // settings yet.
  const common::Config config = common::InitConfig(*env);
  const LoggingConfig lc = setupLogging(config, *level, *format);
  initLogging(lc);
  pb::RouteProtobufLogs();
  WarnDefaultSecrets(config);
  const logging::Logger mainLog("main");
  // Failing to raise the limit is only a warning, and start-up goes on with the limit reported
  // here. That number also sizes two later bounds: the connections of each HTTP listener (a limit
  // of 1024 gives 128) and the unproven key connections set just before the accept loop.
  const auto files = common::RaiseOpenFileLimit();
  if (files.failure) mainLog.Warn().Msgf("Could not raise the open file limit: {}", files.failure->Message());
  if (files.limit > 0) mainLog.Info().Msgf("Open file limit: {}", files.limit);
  // Each HTTP listener takes at most an eighth of the descriptors, so that
  // neither can take those that key sessions, the platform and files need.
  const std::size_t httpConnections = files.limit / 8;
  wexo::SetDumpEnabled(config.App.DumpBuffers);

  std::shared_ptr<cert::KeyService> keyService =
      cert::NewFileBasedKeyService(config.App.PrivateKeyFile, config.App.PublicCertFile, config.App.CAFile);
  // The process waits five seconds before it ends, so a supervisor that restarts it at once does
  // not spin on key files that cannot be loaded.
  if (auto ok = keyService->Init(); !ok) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    logging::Fatal(ok.error().Message());
  }
  // Only the outcome is used here and the pool itself is dropped: a CA file that gives no pool
  // stops start-up now.
  if (auto pool = cert::SetupCertificatePool(config.App.CAFile); !pool) logging::Fatal(pool.error().Message());

  // These four stay null until the branch on the mode below has filled them, so whatever takes one
  // of them must be created after that branch.
  std::shared_ptr<service::IVornService> vornService;
  std::shared_ptr<service::ITransactionService> transactionService;
  std::shared_ptr<wexo::HttpServicePool> servicePool;
  std::shared_ptr<wexo::HttpServicePool> loginPool;
  // Both modes talk to the platform for phone logins and token refreshes.
  auto buildPools = [&] {
    std::shared_ptr<wexo::ILoginProvider> provider;
    if (config.App.VornLoginProvider == "form") {
      mainLog.Info().Msg("Vorn using form authentication provider.");
      provider = wexo::NewVornFormAuthentication(config.Vorn.URL);
    } else {
      mainLog.Info().Msg("Vorn using basic authentication provider.");
      provider = std::make_shared<wexo::BasicAuthentication>();
    }
    // The platform pool logs in through the provider chosen above, while the login pool has its
    // own URL, account and limits and is given no provider.
    servicePool = wexo::CreateHttpServicePool(config.Vorn.URL, config.Vorn.Username, config.Vorn.Password,
                                              config.Vorn.Max, config.Vorn.Timeout, provider);
    loginPool = wexo::CreateHttpServicePool(config.LoginSettings.URL, config.LoginSettings.Username,
                                            config.LoginSettings.Password, config.LoginSettings.Max,
                                            config.LoginSettings.Timeout, nullptr);
  };
  // Standalone mode takes its schedules and its store from local data, so there the platform pools
  // serve only the phone login and refresh services. In the other mode the transaction and vorn
  // services use the platform pool as well.
  if (config.App.IsStandalone()) {
    logging::Info().Msg("Standalone");
    const auto offset = config.App.StandaloneTimeOffset;
    // Checked before the cast to 32 bits: an offset of 2147483648 ends start-up here, where the
    // cast would turn it into -2147483648.
    if (offset < INT32_MIN || offset > INT32_MAX) {
      logging::Fatal("could not load APP_STANDALONE_TIME_OFFSET: value out of range");
    }
    auto schedules = service::NewJsonTransactionService(
        fmt::format("{}/site-transaction.json", config.App.StandaloneData), static_cast<std::int32_t>(offset));
    if (!schedules) logging::Fatal(fmt::format("could not load {}", schedules.error().Message()));
    auto store = service::NewVornFileService(config.App.StandaloneData, config.App.StandaloneHostAddress,
                                             config.App.StandAloneEnrolment, config.App.StandAloneTransferMask,
                                             config.App.StandaloneSessionSecret, httpConnections);
    if (!store) logging::Fatal(fmt::format("could not load {}", store.error().Message()));
    transactionService = std::move(*schedules);
    vornService = std::move(*store);
    buildPools();
  } else {
    logging::Info().Msg("Vorn service");
    // Must come before the two services below: they take servicePool at construction and would be
    // handed a null pointer.
    buildPools();
    transactionService =
        service::NewVornTransactionService(servicePool, config.App.LockDataKey, config.App.CacheTransactionAge);
    vornService = service::NewVornService(servicePool, config.App.HashPasswordChange, config.App.LockDataKey);
  }
  std::shared_ptr<service::ILoginService> loginService =
      service::NewVornLoginService(loginPool, config.App.HashPassword);
  std::shared_ptr<service::IRefreshService> refreshService = service::NewVornRefreshService(servicePool);

  // Stays null when PKI is disabled, and the job that calls it is then never added. It needs
  // vornService, so it can only be built after the branch on the mode.
  std::shared_ptr<monitor::CertificateMonitor> certificateMonitor;
  if (config.PKI.Enabled) {
    auto pki = service::NewPrimeKeyService(config.PKI.Url, config.PKI.CAName, config.PKI.ProfileName,
                                           config.PKI.EntityName, config.PKI.Certificate, config.PKI.Key);
    if (!pki) logging::Fatal(fmt::format("Could not create renwal service: {}", pki.error().Message()));
    certificateMonitor = monitor::NewCertificateMonitor(vornService, *pki);
  }

  const std::string address = fmt::format("{}:{}", config.App.Host, config.App.Port);
  std::printf("Version: %s\n", kVersion);
  std::printf("Listen on: %s\n", address.c_str());
  // Standard output is block buffered when it goes to a pipe or a file, so without the flush these
  // lines could stay unseen while the server runs.
  std::fflush(stdout);

  // A null context is how the listener is told to use plain TCP.
  std::shared_ptr<session::TlsServerContext> tls;
  if (config.App.TLSEnabled) {
    auto loaded = session::TlsServerContext::Load(config.App.TLSPublicCertFile, config.App.TLSPrivateKeyFile);
    if (!loaded) logging::Fatal(loaded.error().Message());
    tls = *loaded;
  } else {
    mainLog.Warn().Msg(
        "Key listener is plain TCP: anyone on the network path can record key exchanges and replay them; "
        "set APP_TLS_ENABLED=true (README, Security)");
  }
  // Opened before the jobs and the REST API start, so an unusable address ends the process before
  // either has done any work. Connections are accepted only when AcceptLoop is reached at the end.
  auto listener = session::Listener::Listen(address, tls);
  if (!listener) logging::Fatal(listener.error().Message());

  common::Cron cron;
  (void)cron.AddFunc("@every 1m", [vornService] {
    // The outcome of a run is dropped, so a failed one does not end the job: the next run comes
    // with the next minute.
    logging::Info().Msg("Evaluate OTA schedules");
    (void)vornService->Evaluate();
  });
  // With the seconds field first this fires every second.
  if (certificateMonitor) (void)cron.AddFunc("* * * * *", [certificateMonitor] { certificateMonitor->Check(); });
  cron.Start();

  // Phone REST API. The server lives until the process ends; if it ever
  // stops, so does the daemon.
  auto* rest = new controller::Server(
      controller::ServerOptions{.request_log = lc.format == "pretty", .connection_limit = httpConnections});
  // Each group is created with a secret of its own. The controllers below add their routes to
  // these groups and must do so before Start and Run, so that no request meets a half-built API.
  auto& api = rest->NewGroup("/kavo/api/v1", config.JWT.Secret);
  auto& refresh = rest->NewGroup("/kavo/refresh/v1", config.Refresh.Secret);
  // The controllers get the address of main's local configuration. It stays valid because main
  // does not return while the REST thread runs.
  controller::SetupLoginController(*rest, api, loginService, vornService, refreshService, &config, kVersion,
                                   kBuildTime);
  controller::SetupBuildController(*rest, api, kVersion, kBuildTime, transactionService, vornService);
  controller::SetupRefreshController(*rest, refresh, &config);
  controller::SetupAccountController(*rest, api, vornService, &config);
  // Start reports its failure here on the main thread, whereas Run blocks and so gets a thread of
  // its own. Should Run return, even without an error, Fatal ends the whole process.
  if (auto started = rest->Start(config.App.HostAddress); !started) logging::Fatal(started.error().Message());
  std::thread([rest] {
    auto ended = rest->Run();
    logging::Fatal(ended ? "http: Server closed" : ended.error().Message());
  }).detach();

  // Runs beside the sessions on a detached thread, so a large number of locks does not delay
  // start-up. The lambda's copy of the pointer keeps the service alive for as long as the update
  // takes.
  if (config.App.EncryptPlainLocks) {
    logging::Info().Msg("Update plain lock private pin codes");
    std::thread([vornService] { service::UpdatePlainLockPins(*vornService); }).detach();
  }

  session::SessionOptions options = session::NewSessionOptions(
      keyService, transactionService, vornService, 4096, 4096,
      session::NewSessionLogic(config.App.LogTransferEvents, config.App.IgnoreGPSCoordinates,
                               config.App.SerialForPin),
      config.KeyToken, config.App.RealTimeGPSCoordinates, config.App.TCPReadTimeout,
      session::EventOptions{.EnableCache = config.App.EnableCache, .EventWaterMark = config.App.EventWaterMark});
  // Has to be set before options goes to AcceptLoop. The bound comes from the open file limit, as
  // the HTTP bounds do.
  options.unproven = session::UnprovenConnections::New(session::UnprovenConnections::BoundFor(files.limit));

  // AcceptLoop takes over the listener and returns only with an error, which ends the process.
  logging::Fatal(session::AcceptLoop(std::move(*listener), options).Message());
}

// The zorbin program end to end: flags, export mode, and documenting runs
// against status files, a scripted console and real sshd docks.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "zorbin/console_fake.h"
#include "zorbin/sshd_fixture.h"

namespace ostrel::zorbin {
namespace {

using ostrel::testing::BinaryDir;
using ostrel::testing::CommandResult;
using ostrel::testing::FreePort;
using ostrel::testing::Process;
using ostrel::testing::ReadFile;
using ostrel::testing::RunCommand;
using ostrel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string Zorbin() { return (BinaryDir() / "bin" / "zorbin").string(); }

// Each argument is wrapped in single quotes, so an empty value or one with a semicolon reaches the
// program as one literal argument; an argument must not contain a single quote itself. `exec`
// replaces the shell, leaving zorbin as the process that is run and timed.
CommandResult RunZorbin(const TempDir& cwd, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                        std::chrono::seconds limit = 60s) {
  // The tool writes relative paths into its working folder: run it in the test's own.
  std::string cmd = fmt::format("cd '{}' && exec '{}'", cwd.path().string(), Zorbin());
  for (const auto& a : args) cmd += fmt::format(" '{}'", a);
  std::vector<std::string> argv{"/bin/sh", "-c", cmd};
  // emplace keeps a HOME the caller has set. Otherwise HOME is the test's folder, which is why
  // tests can put keys and known hosts in its `.ssh`.
  env.emplace("HOME", cwd.path().string());
  return RunCommand(argv, env, "", limit);
}

TEST(ZorbinCliTest, VersionGoesFirst) {
  TempDir dir;
  // Both flags are given, so the missing export file shows that the version output ends the run
  // before any work starts.
  auto r = RunZorbin(dir, {"-version", "-export"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zorbin\nVersion: 1.1.3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "export.csv"));
}

TEST(ZorbinCliTest, CommandLineErrorsEndWithStatusTwo) {
  TempDir dir;
  auto r = RunZorbin(dir, {"-nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Export caced file to CSV"));
  EXPECT_THAT(r.err, HasSubstr("telnet\t- Connect directly"));
  EXPECT_EQ(RunZorbin(dir, {"-workers", "many"}).status, 2);

  // Zero, a negative number and 2147483648, which is one more than a signed 32-bit integer can
  // hold.
  for (const char* workers : {"0", "-3", "2147483648"}) {
    // The MAC is valid here, and the loop below leaves the worker count alone, so each refusal has
    // a single cause. No openvpn.csv exists in the folder: a run that got as far as discovery
    // would end with status 1, so status 2 also shows that the flags are checked first.
    r = RunZorbin(dir, {"-workers", workers, "-invalid-mac", "0a1b2c3d4e5f", "-mode", "file"});
    EXPECT_EQ(r.status, 2) << workers;
    EXPECT_THAT(r.err, HasSubstr("-workers"));
  }
  // The MAC goes into a shell command on every dock: only its exact form is taken.
  for (const char* mac : {"", "0A1B2C3D4E5F", "0a1b2c3d4e5f;id", "0a:1b:2c:3d:4e:5f"}) {
    r = RunZorbin(dir, {"-mode", "file", "-invalid-mac", mac});
    EXPECT_EQ(r.status, 2) << mac;
    EXPECT_THAT(r.err, HasSubstr("-invalid-mac"));
  }
  // Fourteen hex digits: the value from the environment goes through the same length rule as the
  // flag.
  r = RunZorbin(dir, {"-mode", "file"}, {{"ZORBIN_INVALID_MAC", "0a1b2c3d4e5fff"}});
  EXPECT_EQ(r.status, 2);
  // Empty counts as unset: the flag's (empty) default, refused the same way.
  r = RunZorbin(dir, {"-mode", "file"}, {{"ZORBIN_INVALID_MAC", ""}});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("-invalid-mac"));
}

// The worker count belongs to the documenting run alone, and has no bound
// of its own below what the system can start.
TEST(ZorbinCliTest, WorkersOnlyMatterToTheDocumentingRun) {
  TempDir dir;
  // Zero workers is refused with status 2 in a documenting run, yet an export accepts it because
  // it starts none.
  auto r = RunZorbin(dir, {"-export", "-workers", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "export.csv"));
  EXPECT_THAT(r.err, HasSubstr("\nFinished exporting\n"));

  // One dock is enough, since the point is to start all 5000 threads. Nothing listens on the port,
  // so the dock itself fails quickly, and that failure leaves the exit status at 0.
  dir.Write("openvpn.csv", "127.0.0.1,dock-1,x,y\n");
  // Above the old cap of 4096. Starting that many threads takes half a
  // minute under ThreadSanitizer on an idle machine, minutes on a busy one.
  r = RunZorbin(dir, {"-mode", "file", "-invalid-mac", "0a1b2c3d4e5f", "-workers", "5000"},
                {{"ZORBIN_DOCK_PORT", std::to_string(FreePort())}}, 540s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Could not retrieve dock [dock-1]. [general error connecting to dock]"));
  EXPECT_THAT(r.err, HasSubstr("\nFinished documenting\n"));
}

TEST(ZorbinCliTest, ExportWritesCsvFromCache) {
  TempDir dir;
  // The two records differ on purpose. `vpnid` and `VPNID` both fill the VPN ID, so key case does
  // not matter; type 1 prints as CIT and a missing type as Branch; a missing creation time prints
  // a fixed default while `today` passes through unchanged; the comma in the first comment forces
  // quotes in the CSV.
  dir.Write("docks.json", R"([{"vpnid":"dock-1","DockType":1,"Comment":"a, b"},{"VPNID":"dock-2","CreatedOn":"today"}])");
  auto r = RunZorbin(dir, {"-export", "-cache", "docks.json", "-export-file", "out.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "out.csv"),
            "VPN ID,MAC,Dock type,KRX Installed,KRX Version,Key Updater,Created on,Comment,Error\n"
            "dock-1,,CIT,false,,,03 Aug 20 13:00 SAST,\"a, b\",\n"
            "dock-2,,Branch,false,,,today,,\n");
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Exporting to output file\n)")))
      << r.err;
  EXPECT_THAT(r.err, HasSubstr(" \nFinished exporting\n"));

  // Defaults: cache.json (missing here) and export.csv.
  r = RunZorbin(dir, {"-export"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Could not read cached file...using empty cache"));
  EXPECT_EQ(ReadFile(dir / "export.csv"),
            "VPN ID,MAC,Dock type,KRX Installed,KRX Version,Key Updater,Created on,Comment,Error\n");

  // The parent folder does not exist and is not created, so the export fails with status 1 and
  // must not claim to have finished.
  r = RunZorbin(dir, {"-export", "-export-file", "missing/dir.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not create export file [missing/dir.csv]. "));
  EXPECT_THAT(r.err, Not(HasSubstr("Finished exporting")));
}

TEST(ZorbinCliTest, DiscoveryFailuresAreFatal) {
  TempDir dir;
  const std::string mac = "0a1b2c3d4e5f";
  auto r = RunZorbin(dir, {"-mode", "file", "-openvpn", "gone.csv", "-invalid-mac", mac});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not read connected docks from [gone.csv]. "));
  // Only the exact word "telnet" selects the console.
  r = RunZorbin(dir, {"-mode", "Telnet", "-invalid-mac", mac});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not read connected docks from [openvpn.csv]. "));

  std::string address = fmt::format("127.0.0.1:{}", FreePort());
  // No `-mode` here, yet the console is dialled, so telnet is the default mode.
  r = RunZorbin(dir, {"-telnet", address, "-invalid-mac", mac});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(fmt::format("Could not read connected docks direct from Telnet [{}]. ", address)));
}

TEST(ZorbinCliTest, EmptyDiscoveryEndsNormally) {
  TempDir dir;
  // Section headings without a single client row: discovery succeeds with no docks, so nothing is
  // submitted and the run still ends with status 0.
  dir.Write("openvpn.csv", "OpenVPN CLIENT LIST\nROUTING TABLE\nGLOBAL STATS\nEND\n");
  auto r = RunZorbin(dir, {"-mode", "file", "-invalid-mac", "0a1b2c3d4e5f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, Not(HasSubstr("Submitted all request")));
  EXPECT_THAT(r.err, HasSubstr("\nFinished documenting\n"));
}

// 300 docks on loopback addresses where nothing listens: every dock is
// reported with its own VPN ID, whichever loop receives its result.
TEST(ZorbinCliTest, ThreeHundredUnreachableDocks) {
  TempDir dir;
  std::string status = "ROUTING TABLE\nVirtual Address,Common Name,Real Address,Last Ref\n";
  // Gives each dock its own address: the third octet is i / 200 and the last is i % 200 + 1, so i
  // = 199 yields 0 and 200, i = 200 yields 1 and 1, and i = 299 yields 1 and 100. Names are padded
  // to three digits, as in dock-007, which the pattern below relies on.
  for (int i = 0; i < 300; ++i) status += fmt::format("127.77.{}.{},dock-{:03},198.51.100.1:1194,x\n", i / 200, i % 200 + 1, i);
  dir.Write("status.csv", status);
  auto r = RunZorbin(dir, {"-mode", "file", "-openvpn", "status.csv", "-invalid-mac", "0a1b2c3d4e5f"},
                     {{"ZORBIN_DOCK_PORT", std::to_string(FreePort())}});
  EXPECT_EQ(r.status, 0);
  // A set drops repeats, so a size of 300 means that every dock was named at least once. A result
  // credited to the wrong dock would leave another name missing.
  std::set<std::string> reported;
  std::regex line(R"(Could not retrieve dock \[(dock-\d{3})\]\. \[general error connecting to dock\])");
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it) reported.insert((*it)[1]);
  EXPECT_EQ(reported.size(), 300u);
  EXPECT_THAT(r.err, HasSubstr("4 - ("));
  EXPECT_THAT(r.err, HasSubstr("(300/300) Registering new dock with VPN ID of dock-299\n"));
  EXPECT_THAT(r.err, HasSubstr("\nFinished documenting\n"));
}

TEST(ZorbinCliTest, ConsoleDiscoveryFeedsTheRun) {
  TempDir dir;
  // The password reaches the program only through the environment. The scripted reply lists two
  // docks, and both must come back as failed connections, which shows that the console's rows went
  // into the run.
  testing::FakeConsole console(testing::FakeConsole::PasswordDialogue(
      "env-secret", "ROUTING TABLE\r\n127.78.0.1,dock-a,x,y\r\n127.78.0.2,dock-b,x,y\r\nEND\r\n"));
  auto r = RunZorbin(dir, {"-telnet", console.address(), "-invalid-mac", "0a1b2c3d4e5f"},
                     {{"ZORBIN_TELNET_PASSWORD", "env-secret"}, {"ZORBIN_DOCK_PORT", std::to_string(FreePort())}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole conversation is compared, so an extra or reordered command would fail here too.
  EXPECT_EQ(console.Received(), "env-secret\r\nstatus\r\nquit\r\n");
  EXPECT_THAT(r.err, HasSubstr("Could not retrieve dock [dock-a]. [general error connecting to dock]"));
  EXPECT_THAT(r.err, HasSubstr("Could not retrieve dock [dock-b]. [general error connecting to dock]"));
  EXPECT_THAT(r.err, Not(HasSubstr("env-secret")));
}

TEST(ZorbinCliTest, PasswordFlagOverridesEnvironment) {
  TempDir dir;
  testing::FakeConsole console(testing::FakeConsole::PasswordDialogue("flag-pw", "END\r\n"));
  // Flag and environment carry different passwords, and the console's record shows which one was
  // sent.
  auto r = RunZorbin(dir, {"-telnet", console.address(), "-telnet-password", "flag-pw", "-invalid-mac", "0a1b2c3d4e5f"},
                     {{"ZORBIN_TELNET_PASSWORD", "env-pw"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(console.Received(), "flag-pw\r\nstatus\r\nquit\r\n");
}

TEST(ZorbinCliTest, EmptyTelnetPasswordInTheEnvironmentCountsAsUnset) {
  TempDir dir;
  testing::FakeConsole console(testing::FakeConsole::PasswordDialogue("mokbra", "END\r\n"));
  // The variable is set but empty. Taken literally it would send an empty first line; the expected
  // record has the built-in password there instead.
  auto r = RunZorbin(dir, {"-telnet", console.address(), "-invalid-mac", "0a1b2c3d4e5f"},
                     {{"ZORBIN_TELNET_PASSWORD", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(console.Received(), "mokbra\r\nstatus\r\nquit\r\n");
}

// A dock that does not know the operator's key: with an empty
// ZORBIN_DOCK_PASSWORD the built-in password is still tried, not skipped.
TEST(ZorbinCliTest, EmptyDockPasswordInTheEnvironmentCountsAsUnset) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".ssh");
  // The dock authorizes this key, but it lies outside `.ssh` and no setting points to it, so the
  // program does not offer it and has to go on to the password.
  auto stranger = testing::MakeKey(dir.path(), "stranger");
  testing::TestSshd dock(dir / "dock", stranger, {"127.79.0.5", 0, ""});
  // Without this entry the connection would end at the host key, before any password is tried.
  std::ofstream(dir / ".ssh" / "known_hosts") << dock.KnownHostsLine() << "\n";
  dir.Write("openvpn.csv", "127.79.0.5,dock-pw,x,y\n");
  auto r = RunZorbin(dir, {"-mode", "file", "-invalid-mac", "0a1b2c3d4e5f"},
                     {{"ZORBIN_DOCK_PORT", std::to_string(dock.port())}, {"ZORBIN_DOCK_PASSWORD", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Could not retrieve dock [dock-pw]."));
  // This text fits both an accepted and a failed attempt in sshd's log, so it shows only that a
  // password was sent. The run's own message above shows that the dock was not retrieved.
  EXPECT_THAT(dock.Log(), HasSubstr("password for root"));
}

TEST(ZorbinCliTest, SigtermDuringWaitEndsPromptly) {
  TempDir dir;
  testing::SilentListener docks;
  // Two docks for two workers, so both workers are stuck on a silent connection when the signal
  // comes.
  dir.Write("openvpn.csv", "127.0.0.1,dock-1,x,y\n127.0.0.1,dock-2,x,y\n");
  Process p({Zorbin(), "-mode", "file", "-invalid-mac", "0a1b2c3d4e5f", "-workers", "2"},
            {{"HOME", dir.path().string()}, {"ZORBIN_DOCK_PORT", std::to_string(docks.port())}}, false,
            dir.path());
  // Waiting for this line puts the signal in the waiting phase and not in start-up, when a
  // different path would be tested.
  ASSERT_TRUE(p.WaitForOutput("Submitted all request...waiting for results", 10s, /*in_stderr=*/true)) << p.Stderr();
  auto sent = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto status = p.Wait(25s);
  ASSERT_TRUE(status.has_value());
  // Status 0 shows that SIGTERM was handled and the run closed in order; a process killed by the
  // signal would not report it.
  EXPECT_EQ(*status, 0);
  // Not at the docks' time-out of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  EXPECT_THAT(p.Stderr(), HasSubstr("Signal to exit caught...writing cache file"));
  EXPECT_THAT(p.Stderr(), HasSubstr("\nFinished documenting\n"));
  // Docks cut short by the signal are not reported as failed.
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("Could not retrieve dock")));
}

// Real docks: two sshd servers on the same port of two loopback addresses,
// one healthy with the bad MAC in its bridge file, one that refuses every
// session; a third address has nothing listening. The run reports the two
// failures by name, repairs the healthy dock and ends with status 0.
TEST(ZorbinCliTest, RunAgainstRealDocks) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".ssh");
  // No option names this key, so the login further down also shows that the program looks for
  // `id_ed25519` in HOME's `.ssh`.
  auto key = testing::MakeKey(dir / ".ssh", "id_ed25519");
  // ZORBIN_DOCK_PORT is one value for all docks, so both servers share a port and differ by
  // address.
  int port = FreePort();
  testing::TestSshd good(dir / "good", key, {"127.79.0.2", port, ""});
  testing::TestSshd no_sessions(dir / "bad", key, {"127.79.0.3", port, "MaxSessions 0"});
  // Both servers need an entry: without its own, the dock that refuses sessions would fail at the
  // host key with the general connection error and never reach the session step.
  std::ofstream(dir / ".ssh" / "known_hosts") << good.KnownHostsLine() << "\n" << no_sessions.KnownHostsLine() << "\n";
  // Upper case in the file and lower case on the command line, so the repair also depends on the
  // match ignoring case.
  auto conf = dir.Write("bridge.conf", "address 0A1B2C3D4E5F\n");
  auto script = dir.Write("update.bash", fmt::format("#!/bin/sh\necho 'address 112233445566' > {}\n", conf.string()));
  ::chmod(script.c_str(), 0755);
  dir.Write("openvpn.csv",
            "ROUTING TABLE\n127.79.0.2,dock-good,x,y\n127.79.0.3,dock-nosession,x,y\n127.79.0.4,dock-gone,x,y\n");

  auto r = RunZorbin(dir, {"-mode", "file", "-invalid-mac", "0a1b2c3d4e5f", "-workers", "3"},
                     {{"ZORBIN_DOCK_PORT", std::to_string(port)},
                      {"ZORBIN_DOCK_PASSWORD", "unused-dock-pw"},
                      {"ZORBIN_BRIDGE_CONF", conf.string()},
                      {"ZORBIN_BRIDGE_UPDATE_SCRIPT", script.string()}});
  // Two of the three docks fail, and the status is still 0: a dock's failure is reported in the
  // log and does not fail the run.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(conf), "address 112233445566\n");
  // The message keeps its chain of causes because login had worked; the dock with nothing
  // listening gets the general connection text instead.
  EXPECT_THAT(r.err, HasSubstr("Could not retrieve dock [dock-nosession]. [failed check bridge configuration: "
                               "failed create session: "));
  EXPECT_THAT(r.err, HasSubstr("Could not retrieve dock [dock-gone]. [general error connecting to dock]"));
  EXPECT_THAT(r.err, Not(HasSubstr("Could not retrieve dock [dock-good]")));
  EXPECT_THAT(r.err, Not(HasSubstr("unused-dock-pw")));
  // Together with the password's absence from the output above, this shows that the key opened the
  // session.
  EXPECT_THAT(good.Log(), HasSubstr("Accepted publickey for root"));
}

}  // namespace
}  // namespace ostrel::zorbin

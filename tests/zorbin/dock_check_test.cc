/*
 * Exercises the dock check over real SSH. The fixture prepares a temporary folder with a key pair,
 * a bridge file folder and a repair script, and points the dock settings at them; a test that
 * needs a server calls StartDock, which fills in the port and the known-hosts file, and only then
 * connects. Results are judged from four sides: the returned status, the bridge file on disk, the
 * captured log lines and the server's own debug log. The first two tests need no server and pin
 * down the MAC rule, the command strings and the path rule.
 */
#include "zorbin/dock_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "zorbin/log_capture.h"
#include "zorbin/sshd_fixture.h"

namespace ostrel::zorbin {
namespace {

using ostrel::testing::ReadFile;
using ostrel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kMac[] = "0a1b2c3d4e5f";

TEST(ZorbinValidMACTest, OnlyTwelveLowerCaseHexDigits) {
  EXPECT_TRUE(ValidMAC("0a1b2c3d4e5f"));
  // Several entries are exactly twelve characters long (the upper-case one, the one ending in g,
  // the one with a trailing space and the `$(reboot)000` one), so a length check alone would let
  // them through. The others are too short or too long.
  for (const char* bad : {"", "0a1b2c3d4e5", "0a1b2c3d4e5f0", "0A1B2C3D4E5F", "0a:1b:2c:3d:4e", "0a1b2c3d4e5g",
                          "0a1b2c;rm -rf", "0a1b2c3d4e5 ", "$(reboot)000"}) {
    EXPECT_FALSE(ValidMAC(bad)) << bad;
  }
}

TEST(ZorbinRemoteCommandTest, CommandsForTheDefaultLayout) {
  DockSSHSettings s;
  // The tail `|| true` is part of the contract: grep exits with 1 when nothing matches, and
  // without the tail a dock that lacks the MAC would look like a failed command.
  EXPECT_EQ(CheckCommand(s, kMac), "cat /etc/mosquitto/conf.d/bridge.conf | grep -i 0a1b2c3d4e5f || true");
  // `rm -f` succeeds on a missing file too, so the `&&` lets the script run whether or not there
  // was a bridge file, but not after a failed removal.
  EXPECT_EQ(RepairCommand(s), "rm -fr /etc/mosquitto/conf.d/bridge.conf && /etc/mosquitto/bridge_cfg_update.bash");
  // The commands above carry their paths unquoted, so a semicolon, a space or `$(` in a path would
  // change what the remote shell runs.
  EXPECT_TRUE(SafeRemotePath("/etc/mosquitto/conf.d/bridge.conf"));
  EXPECT_FALSE(SafeRemotePath("/tmp/x; reboot"));
  EXPECT_FALSE(SafeRemotePath("/tmp/$(id)"));
  EXPECT_FALSE(SafeRemotePath(""));
}

// A dock: a real sshd on loopback, its bridge file and regeneration script in
// the test's own folder.
class ZorbinDockTest : public ::testing::Test {
 protected:
  // Starts no server, so that a test can still change settings, pass extra sshd options or put
  // another listener in the dock's place.
  void SetUp() override {
    testing::EnsureDockUser();
    // The dock user reads the authorized keys and runs the script; it owns
    // the folder that holds the bridge file.
    ::chmod(dir_.path().c_str(), 0755);
    // Deleting and recreating bridge.conf needs write permission on its folder, not on the file,
    // so handing over the folder is enough even though the test process writes the file itself.
    std::filesystem::create_directories(dir_ / "dock");
    testing::ChownToDockUser(dir_ / "dock");
    key_ = testing::MakeKey(dir_.path(), "id_ed25519");
    settings_.user = testing::kDockUser;
    settings_.identity_files = {key_.private_key.string()};
    settings_.known_hosts = (dir_ / "known_hosts").string();
    settings_.bridge_conf = (dir_ / "dock" / "bridge.conf").string();
    settings_.update_script = (dir_ / "bridge_cfg_update.bash").string();
    // Deliberately wrong: a login that works with these settings must have used the key. The text
    // is also distinctive enough to search the log for.
    settings_.password = "not-the-password";
    settings_.timeout = 5s;
    // The default script puts a different MAC in the file and prints nothing that contains kMac,
    // so the repair counts as corrected.
    WriteScript(fmt::format("echo 'address 112233445566' > {}\necho regenerated\n", settings_.bridge_conf));
  }
  // May be called again in mid-test to swap the script. The execute bit is needed because the
  // repair command runs the script by its path.
  void WriteScript(const std::string& body) {
    dir_.Write("bridge_cfg_update.bash", "#!/bin/sh\n" + body);
    ::chmod(settings_.update_script.c_str(), 0755);
  }
  void WriteBridge(const std::string& content) { dir_.Write("dock/bridge.conf", content); }

  // The known-hosts file can be written only after the server exists, because its line holds the
  // generated host key and the chosen port. The TestSshd constructor returns once sshd is
  // listening, so a test may connect straight away.
  void StartDock(const std::string& extra_config = "") {
    sshd_ = std::make_unique<testing::TestSshd>(dir_ / "sshd", key_, testing::SshdOptions{"127.0.0.1", 0, extra_config});
    settings_.port = sshd_->port();
    std::ofstream(settings_.known_hosts) << sshd_->KnownHostsLine() << "\n";
  }

  std::string Log() { return log_.text(); }

  // Members are destroyed in reverse order, so this folder outlives sshd_, whose config and keys
  // are inside it.
  TempDir dir_;
  testing::KeyPair key_;
  DockSSHSettings settings_;
  std::unique_ptr<testing::TestSshd> sshd_;
  testing::LogCapture log_;
};

TEST_F(ZorbinDockTest, UpperCaseMacIsFoundAndRepaired) {
  StartDock();
  // The file has the MAC in upper case and kMac is lower case, so only `grep -i` finds it. The
  // `connection krx` line is gone afterwards because the repair replaces the whole file.
  WriteBridge("connection krx\naddress 0A1B2C3D4E5F\n");
  ASSERT_TRUE(CheckKRXMAC("dock-1", "127.0.0.1", kMac, settings_));
  EXPECT_EQ(ReadFile(settings_.bridge_conf), "address 112233445566\n");
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Check if dock with IP [127.0.0.1] has 0a1b2c3d4e5f as MAC\n"));
  EXPECT_THAT(log, HasSubstr(fmt::format("Getting dock's KRX MAC: [cat {} | grep -i 0a1b2c3d4e5f || true]\n",
                                         settings_.bridge_conf)));
  EXPECT_THAT(log, HasSubstr("Correcting KRX MAC\n"));
  // The operator's key is tried before the password.
  EXPECT_THAT(sshd_->Log(), HasSubstr(fmt::format("Accepted publickey for {}", testing::kDockUser)));
  EXPECT_THAT(log, Not(HasSubstr("not-the-password")));
}

TEST_F(ZorbinDockTest, AbsentMacOrMissingFileIsLeftAlone) {
  StartDock();
  WriteBridge("address 112233445566\n");
  ASSERT_TRUE(CheckKRXMAC("dock-1", "127.0.0.1", kMac, settings_));
  EXPECT_EQ(ReadFile(settings_.bridge_conf), "address 112233445566\n");

  // With no file, cat fails and grep reads empty input; `|| true` still gives status 0, so the
  // check sees the same empty output as for an absent MAC.
  std::filesystem::remove(settings_.bridge_conf);
  ASSERT_TRUE(CheckKRXMAC("dock-1", "127.0.0.1", kMac, settings_));
  EXPECT_FALSE(std::filesystem::exists(settings_.bridge_conf));  // the script never ran
  EXPECT_THAT(Log(), HasSubstr("MAC is correct"));
  EXPECT_THAT(Log(), Not(HasSubstr("Correcting KRX MAC")));
}

TEST_F(ZorbinDockTest, RepairThatStillShowsTheMacIsNotCorrected) {
  StartDock();
  WriteBridge("address 0a1b2c3d4e5f\n");
  // This script writes no file, and the repair has removed the old one, so the verdict can come
  // only from what the script prints.
  WriteScript("echo 'still 0a1b2c3d4e5f'\n");
  auto client = SSHDialTimeout("tcp", fmt::format("127.0.0.1:{}", settings_.port), settings_, 5s);
  ASSERT_TRUE(client) << client.error().Message();
  // Two layers: the outer result says whether the command could be run, the inner bool is the
  // answer. Hence the ASSERT on the result before it is dereferenced.
  auto found = DockHasInvalidKRXMac(**client, settings_, kMac);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  auto corrected = CorrectKRXMac(**client, settings_, kMac);
  ASSERT_TRUE(corrected);
  EXPECT_FALSE(*corrected);
  // The same case only: an upper-case echo counts as corrected.
  WriteScript("echo 'now 0A1B2C3D4E5F'\n");
  corrected = CorrectKRXMac(**client, settings_, kMac);
  ASSERT_TRUE(corrected);
  EXPECT_TRUE(*corrected);
}

TEST_F(ZorbinDockTest, FailingRepairIsTheDocksError) {
  StartDock();
  WriteBridge("address 0a1b2c3d4e5f\n");
  // The removal succeeds, so the status of the whole `&&` chain is the script's 4. Login had
  // worked, which is why the error must not be ErrDockConnection.
  WriteScript("exit 4\n");
  auto st = CheckKRXMAC("dock-1", "127.0.0.1", kMac, settings_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrDockConnection()));
  EXPECT_THAT(st.error().Message(), HasSubstr("Process exited with status 4"));
  EXPECT_THAT(Log(), HasSubstr("Could not retrieve MAC address. Process exited with status 4"));
}

TEST_F(ZorbinDockTest, ExecuteReportsExitStatusAndKeepsStdoutOnly) {
  StartDock();
  auto client = SSHDialTimeout("tcp", fmt::format("127.0.0.1:{}", settings_.port), settings_, 5s);
  ASSERT_TRUE(client) << client.error().Message();
  // The 300000 bytes on stderr share the channel's flow-control window with stdout. A client that
  // left them unread could stall the command, and one that mixed them in would not return just
  // `out`.
  auto out = Execute(**client, "echo out; echo err >&2; head -c 300000 /dev/zero | tr '\\0' e >&2");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "out\n");
  auto failed = Execute(**client, "echo partial; exit 3");
  ASSERT_FALSE(failed);
  // As gives a null pointer when the error is of another kind, so this must hold before status()
  // is read. The text printed before `exit 3` does not turn the failure into a success.
  ASSERT_NE(failed.error().As<ExitError>(), nullptr);
  EXPECT_EQ(failed.error().As<ExitError>()->status(), 3);
  // One channel per command: the client still works after a failed one.
  EXPECT_EQ(Execute(**client, "echo again").value_or(""), "again\n");
  // A MAC that is not exactly 12 lower-case hex digits never reaches the shell.
  EXPECT_FALSE(DockHasInvalidKRXMac(**client, settings_, "0a1b2c3d4e5f; touch /tmp/x"));
}

TEST_F(ZorbinDockTest, SilentCommandSurvivesOnKeepalives) {
  StartDock();
  // The command stays silent for 2 s, twice the time-out, so it passes only if answered keepalives
  // count as life. At 300 ms apart there is room for about six of them.
  settings_.timeout = 1s;
  settings_.keepalive_interval = 300ms;
  auto client = SSHDialTimeout("tcp", fmt::format("127.0.0.1:{}", settings_.port), settings_, 1s);
  ASSERT_TRUE(client) << client.error().Message();
  auto out = Execute(**client, "sleep 2; echo done");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "done\n");
  EXPECT_THAT(sshd_->Log(), HasSubstr("rtype keepalive@openssh.com want_reply 1"));
}

TEST_F(ZorbinDockTest, DockThatStopsAnsweringFailsTheCommand) {
  StartDock();
  settings_.timeout = 1s;
  settings_.keepalive_interval = 300ms;
  auto client = SSHDialTimeout("tcp", fmt::format("127.0.0.1:{}", settings_.port), settings_, 1s);
  ASSERT_TRUE(client) << client.error().Message();
  // Execute blocks this thread, so the stop has to come from another one. The half second lets the
  // command start first. Stopped processes keep their TCP connection open, so only the missing
  // keepalive replies give them away.
  std::thread freeze([&] {
    std::this_thread::sleep_for(500ms);
    sshd_->SignalSessions(SIGSTOP);
  });
  auto start = std::chrono::steady_clock::now();
  auto out = Execute(**client, "sleep 20; echo done");
  auto took = std::chrono::steady_clock::now() - start;
  // Join before the first ASSERT: an early return with a joinable std::thread would terminate the
  // program.
  freeze.join();
  // Stopped processes act on a termination signal such as SIGTERM only once they are continued, so
  // wake them before the fixture is torn down.
  sshd_->SignalSessions(SIGCONT);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), HasSubstr("keepalive"));
  // Well before the command would have finished.
  EXPECT_LT(took, 15s);
}

TEST_F(ZorbinDockTest, PasswordLoginWhenNoKeyIsAccepted) {
  StartDock();
  WriteBridge("address 0a1b2c3d4e5f\n");
  settings_.password = testing::kDockUserPassword;
  // A key file that does not exist leaves the password as the only way in.
  settings_.identity_files = {(dir_ / "no-such-key").string()};
  ASSERT_TRUE(CheckKRXMAC("dock-1", "127.0.0.1", kMac, settings_));
  EXPECT_THAT(sshd_->Log(), HasSubstr(fmt::format("Accepted password for {}", testing::kDockUser)));
  EXPECT_EQ(ReadFile(settings_.bridge_conf), "address 112233445566\n");
  EXPECT_THAT(Log(), Not(HasSubstr(testing::kDockUserPassword)));

  settings_.password = "wrong";
  auto st = CheckKRXMAC("dock-1", "127.0.0.1", kMac, settings_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDockConnection()));
}

TEST_F(ZorbinDockTest, UnknownOrChangedHostKeyIsRefused) {
  StartDock();
  WriteBridge("address 0a1b2c3d4e5f\n");
  // An empty file makes the host key unknown, whereas the rewritten line further down makes it a
  // mismatch; both must end as a connection error.
  std::ofstream(settings_.known_hosts, std::ios::trunc) << "";
  auto st = CheckKRXMAC("dock-7", "127.0.0.1", kMac, settings_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDockConnection()));
  EXPECT_EQ(st.error().Message(), "general error connecting to dock");
  EXPECT_THAT(Log(), HasSubstr("Could not connect to dock dock-7, experienced "));

  // Another server's key under this dock's name.
  TempDir other_dir;
  auto other = testing::TestSshd(other_dir.path(), key_);
  std::string line = other.KnownHostsLine();
  // The text from the first space on is the key type and key, and only the host field before it is
  // replaced. `[host]:2201 ssh-ed25519 K` becomes `[host]:<dock port> ssh-ed25519 K`, so the
  // lookup finds an entry for this dock with the wrong key.
  line = fmt::format("[127.0.0.1]:{}", settings_.port) + line.substr(line.find(' '));
  std::ofstream(settings_.known_hosts, std::ios::trunc) << line << "\n";
  st = CheckKRXMAC("dock-7", "127.0.0.1", kMac, settings_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDockConnection()));
  EXPECT_THAT(Log(), HasSubstr("has changed"));

  // Missing known-hosts file.
  settings_.known_hosts = (dir_ / "none").string();
  EXPECT_FALSE(CheckKRXMAC("dock-7", "127.0.0.1", kMac, settings_));
  // This log covers all three attempts, so no login was accepted in any of them.
  EXPECT_THAT(sshd_->Log(), Not(HasSubstr("Accepted")));
  EXPECT_EQ(ReadFile(settings_.bridge_conf), "address 0a1b2c3d4e5f\n");
}

TEST_F(ZorbinDockTest, SessionThatCannotBeOpenedIsThatDocksError) {
  // Login still succeeds with this option and only opening a session fails, so the error must
  // differ from ErrDockConnection.
  StartDock("MaxSessions 0");
  WriteBridge("address 0a1b2c3d4e5f\n");
  auto st = CheckKRXMAC("dock-3", "127.0.0.1", kMac, settings_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrDockConnection()));
  EXPECT_THAT(st.error().Message(), HasSubstr("failed create session"));
  EXPECT_THAT(Log(), HasSubstr("Failed to create session: "));
  EXPECT_EQ(ReadFile(settings_.bridge_conf), "address 0a1b2c3d4e5f\n");
}

TEST_F(ZorbinDockTest, ListenerThatNeverAnswersTimesOut) {
  testing::SilentListener dock;
  settings_.port = dock.port();
  settings_.timeout = 700ms;
  auto start = std::chrono::steady_clock::now();
  auto st = CheckKRXMAC("dock-9", "127.0.0.1", kMac, settings_);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDockConnection()));
  // The lower bound shows that the 700 ms time-out ended the attempt and not an immediate refusal;
  // it sits a little below 700 to leave room for timer slack.
  EXPECT_GE(took, 600ms);
  // Not at the default time-out of 30 s.
  EXPECT_LT(took, 20s);
}

TEST_F(ZorbinDockTest, NothingListeningIsAConnectionError) {
  settings_.port = ostrel::testing::FreePort();
  auto st = CheckKRXMAC("dock-9", "127.0.0.1", kMac, settings_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDockConnection()));
  EXPECT_THAT(Log(), HasSubstr("Could not connect to dock dock-9, experienced "));
}

}  // namespace
}  // namespace ostrel::zorbin

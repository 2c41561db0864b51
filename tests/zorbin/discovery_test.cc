/*
 * Checks how connected docks are read from an OpenVPN status report, from single rows up to a live
 * console. The parser tests pass in strings, and the reader tests feed ConsoleReader one byte at a
 * time and compare what it wants sent back. The client tests run GetConnectedDocksFromTelnet()
 * against a scripted console on a loopback port and finally against a real OpenVPN process. In a
 * complete dialogue the client sends the password, "status" and "quit" in that order, each one
 * drawn out by particular text from the console.
 */
#include "zorbin/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "zorbin/console_fake.h"
#include "zorbin/log_capture.h"

namespace ostrel::zorbin {
namespace {

using ostrel::testing::TempDir;
using testing::ConsoleStep;
using testing::FakeConsole;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct RowCase {
  std::string line;
  // Empty when the line is not a routing-table row, which differs from a row whose name is empty.
  std::optional<OpenVPNDock> row;
};

class ZorbinParseRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(ZorbinParseRowTest, AppliesTheRoutingTableRowRule) { EXPECT_EQ(ParseRow(GetParam().line), GetParam().row); }

INSTANTIATE_TEST_SUITE_P(
    Lines, ZorbinParseRowTest,
    ::testing::Values(
        RowCase{"10.8.0.6,dock-017,203.0.113.9:51234,Thu Dec 17 11:00:00 2026", OpenVPNDock{"dock-017", "10.8.0.6"}},
        RowCase{"10.8.0.6,  dock-017  ,x", OpenVPNDock{"dock-017", "10.8.0.6"}},
        RowCase{"10.8.0.6,dock-017", OpenVPNDock{"dock-017", "10.8.0.6"}},
        RowCase{"10.8.0.6,", OpenVPNDock{"", "10.8.0.6"}},
        RowCase{"1.2.3.4,dock\tx,y", OpenVPNDock{"dock\tx", "1.2.3.4"}},
        RowCase{"dock-017,203.0.113.9:51234,100,200,Thu", std::nullopt},  // client list row
        RowCase{" 10.8.0.6,dock-017,x", std::nullopt},                     // blank before the address
        RowCase{"10.8.0.6 ,dock-017,x", std::nullopt},                     // blank before the comma
        RowCase{"10.8.0,dock,x", std::nullopt}, RowCase{"10.8.0.6.7,dock,x", std::nullopt},
        RowCase{"10.8.0.6", std::nullopt}, RowCase{"a.b.c.d,dock", std::nullopt},
        RowCase{"Virtual Address,Common Name,Real Address,Last Ref", std::nullopt}, RowCase{"", std::nullopt},
        RowCase{"\xD9\xA1.2.3.4,dock", std::nullopt}));  // a non-ASCII digit is not a digit here

TEST(ZorbinParseStatusTest, KeepsRowOrderAndStripsCarriageReturnLineEnds) {
  // The line ends are mixed on purpose of the check: most are CR LF, one is a bare LF. In the row
  // for dock-2 the name is the last text before the CR, so a CR that was kept could show up in the
  // name.
  std::string report =
      "OpenVPN CLIENT LIST\r\nUpdated,Thu Dec 17 11:00:00 2026\r\n"
      "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since\r\n"
      "dock-017,203.0.113.9:51234,100,200,Thu\r\n"
      "ROUTING TABLE\r\nVirtual Address,Common Name,Real Address,Last Ref\r\n"
      "10.8.0.6,dock-017,203.0.113.9:51234,Thu\r\n10.8.0.10,dock-2\r\n10.8.0.7,dock-001,x,y\n"
      "GLOBAL STATS\r\nMax bcast/mcast queue length,0\r\nEND\r\n";
  // Sorting by name or by address would put dock-001 before dock-2, so this order can only be that
  // of the report.
  EXPECT_THAT(ParseStatus(report), ElementsAre(OpenVPNDock{"dock-017", "10.8.0.6"}, OpenVPNDock{"dock-2", "10.8.0.10"},
                                               OpenVPNDock{"dock-001", "10.8.0.7"}));
  // A report without rows is an empty list; ParseStatus() has no separate result for a missing
  // routing table.
  EXPECT_THAT(ParseStatus(""), IsEmpty());
  EXPECT_THAT(ParseStatus("OpenVPN CLIENT LIST\nEND\n"), IsEmpty());
}

class ZorbinDiscoveryLogTest : public ::testing::Test {
 protected:
  // Captures the log for the whole test, including the console failure tests that derive from this
  // fixture.
  testing::LogCapture log_;
};

TEST_F(ZorbinDiscoveryLogTest, StatusFileRowsAndErrors) {
  TempDir dir;
  // The last row has no line end and must still be read.
  auto file = dir.Write("status.csv", "ROUTING TABLE\n10.8.0.6,dock-017,x,y\n10.8.0.9,dock-018,x,y");
  auto docks = GetConnectedDocksFromFile(file.string());
  ASSERT_TRUE(docks);
  EXPECT_THAT(*docks, ElementsAre(OpenVPNDock{"dock-017", "10.8.0.6"}, OpenVPNDock{"dock-018", "10.8.0.9"}));

  // An empty file is a valid report with no docks, whereas a missing file is an error that also
  // names its path in the log.
  auto empty = GetConnectedDocksFromFile(dir.Write("empty.csv", "").string());
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  auto missing = GetConnectedDocksFromFile((dir / "missing.csv").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(log_.text(), HasSubstr("Could not read VPN docks from [" + (dir / "missing.csv").string() + "], error |"));
}

// The reader on its own, fed byte strings.
std::string FeedAll(ConsoleReader& r, const std::string& bytes) {
  std::string written;
  // Joins the replies to all bytes, so the result shows what was sent but not at which byte. Tests
  // that care about the moment split their input over several calls.
  for (char c : bytes) written += r.Feed(c);
  return written;
}

TEST(ZorbinConsoleReaderTest, WholeDialogue) {
  ConsoleReader r("pw");
  EXPECT_EQ(FeedAll(r, "ENTER PASSWORD:"), "pw\r\n");
  EXPECT_EQ(r.state(), OpenVPNPostLogin);
  EXPECT_EQ(FeedAll(r, "SUCCESS: password is correct\r\n"), "");
  // The SUCCESS line drew no reply; it is the line with the help hint that releases "status".
  EXPECT_EQ(FeedAll(r, ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"), "status\r\n");
  // "END" inside a name must not finish the report, so nothing is sent until a line consists of
  // END alone. The client list row adds no dock, and the blanks around dock-2 are dropped.
  EXPECT_EQ(FeedAll(r, "OpenVPN CLIENT LIST\r\ndock-END,1.2.3.4:5,1,2,x\r\nROUTING TABLE\r\n"
                       "10.8.0.6,dock-END,1.2.3.4:5,x\r\n10.8.0.7, dock-2 ,x,y\r\n"),
            "");
  EXPECT_EQ(FeedAll(r, "END\r\n"), "quit\r\n");
  EXPECT_TRUE(r.finished());
  EXPECT_THAT(r.rows(), ElementsAre(OpenVPNDock{"dock-END", "10.8.0.6"}, OpenVPNDock{"dock-2", "10.8.0.7"}));
}

TEST(ZorbinConsoleReaderTest, PasswordGoesAtTheFirstColonOnly) {
  ConsoleReader r("pw");
  // A greeting line with a colon before the prompt takes the password.
  EXPECT_EQ(FeedAll(r, ">INFO:"), "pw\r\n");
  // The password was spent on the colon of ">INFO:", so the colon of the real prompt draws nothing
  // and "status" is the only reply.
  EXPECT_EQ(FeedAll(r, "OpenVPN Management Interface -- type 'help' for more info\r\nENTER PASSWORD:"), "status\r\n");
}

TEST(ZorbinConsoleReaderTest, BareLineFeedsNeverEndALine) {
  ConsoleReader r("pw");
  EXPECT_EQ(FeedAll(r, "ENTER PASSWORD:"), "pw\r\n");
  // None of these line feeds follows a CR, so neither the help hint nor END is acted on and the
  // reader stays where the password left it.
  EXPECT_EQ(FeedAll(r, "SUCCESS\n>INFO: type 'help' for more info\n10.8.0.6,d,x\nEND\n"), "");
  EXPECT_EQ(r.state(), OpenVPNPostLogin);
}

// If the first LF cleared the flag, the second would become part of the following line, which
// would then read "\nEND" and no longer match the end marker.
TEST(ZorbinConsoleReaderTest, CarriageReturnFlagStaysForAFurtherLineFeed) {
  ConsoleReader r("pw");
  // The leading colon stands in for the password prompt and the help hint for the greeting, which
  // is enough to reach the status state.
  FeedAll(r, ":\r\n type 'help' for more info\r\n");
  ASSERT_EQ(r.state(), OpenVPNStatus);
  // CR LF LF: the second LF ends an empty line, so "END" begins a line of its own.
  EXPECT_EQ(FeedAll(r, "x\r\n\nEND\r\n"), "quit\r\n");
}

TEST(ZorbinConsoleReaderTest, EndlessLineIsCapped) {
  ConsoleReader r("pw");
  FeedAll(r, ":\r\ntype 'help' for more info\r\n");
  // Twice the cap arrives without a line end. The CR LF that follows must still close the line, so
  // that END stands on its own and draws "quit".
  FeedAll(r, std::string(ConsoleReader::kMaxLine * 2, 'x'));
  EXPECT_EQ(FeedAll(r, "\r\nEND\r\n"), "quit\r\n");
}

// dock-017 appears in both the client list and the routing table, yet it is expected once, from
// the routing table.
const char kStatus[] =
    "OpenVPN CLIENT LIST\r\nUpdated,Thu Dec 17 11:00:00 2026\r\n"
    "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since\r\n"
    "dock-017,203.0.113.9:51234,100,200,Thu\r\nROUTING TABLE\r\nVirtual Address,Common Name,Real Address,Last Ref\r\n"
    "10.8.0.6,dock-017,203.0.113.9:51234,Thu\r\n10.8.0.7,dock-018,203.0.113.9:51235,Thu\r\n"
    "GLOBAL STATS\r\nMax bcast/mcast queue length,0\r\nEND\r\n";

TEST_F(ZorbinDiscoveryLogTest, ConsoleWithPasswordGivesRowsAndQuits) {
  FakeConsole console(FakeConsole::PasswordDialogue("s3cret", kStatus));
  auto docks = GetConnectedDocksFromTelnet(console.address(), "s3cret", std::chrono::seconds(5));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(docks) << docks.error().Message();
  EXPECT_THAT(*docks, ElementsAre(OpenVPNDock{"dock-017", "10.8.0.6"}, OpenVPNDock{"dock-018", "10.8.0.7"}));
  // Received() waits for the script to finish, so this compares the complete conversation,
  // including the final "quit".
  EXPECT_EQ(console.Received(), "s3cret\r\nstatus\r\nquit\r\n");
  // The password has to go over the connection but must not reach the log.
  EXPECT_THAT(log_.text(), Not(HasSubstr("s3cret")));
}

struct ConsoleFailure {
  std::string name;
  std::vector<ConsoleStep> script;
  std::string received;  // what the client sent before it gave up
};

// The parameter interface is added on its own because the fixture already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class ZorbinConsoleFailureTest : public ZorbinDiscoveryLogTest, public ::testing::WithParamInterface<ConsoleFailure> {};

TEST_P(ZorbinConsoleFailureTest, EndingBeforeEndIsAnError) {
  FakeConsole console(GetParam().script);
  auto start = std::chrono::steady_clock::now();
  auto docks = GetConnectedDocksFromTelnet(console.address(), "pw", std::chrono::milliseconds(300));
  // A stalled console ends at the read time-out, not at the default of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_FALSE(docks);
  // A stalling script ends when the client closes its side, so this call also depends on the
  // client having closed the connection after its error.
  EXPECT_EQ(console.Received(), GetParam().received);
}

// In "ClosedAfterPrompt" the script never expects the password; the fake's last reads before
// closing pick it up. "WrongPasswordPromptsAgain" receives "pw" once, since a second prompt is not
// answered and the read then times out. "ClosedInsideReport" has already delivered a full row, but
// a report without END is an error and not a shorter list; its greeting also draws the password
// without any prompt. "SilentConsole" shows that the client sends nothing until the console has
// spoken.
INSTANTIATE_TEST_SUITE_P(
    Consoles, ZorbinConsoleFailureTest,
    ::testing::Values(
        ConsoleFailure{"ClosedAfterPrompt", {{ConsoleStep::kSend, "ENTER PASSWORD:"}, {ConsoleStep::kClose, ""}}, "pw\r\n"},
        ConsoleFailure{"WrongPasswordPromptsAgain",
                       {{ConsoleStep::kSend, "ENTER PASSWORD:"},
                        {ConsoleStep::kExpect, "pw\r\n"},
                        {ConsoleStep::kSend, "ENTER PASSWORD:"},
                        {ConsoleStep::kStall, ""}},
                       "pw\r\n"},
        ConsoleFailure{"BareLineFeeds",
                       {{ConsoleStep::kSend, "ENTER PASSWORD:"},
                        {ConsoleStep::kExpect, "pw\r\n"},
                        {ConsoleStep::kSend, "SUCCESS: ok\n>INFO: type 'help' for more info\n10.8.0.6,d,x\nEND\n"},
                        {ConsoleStep::kClose, ""}},
                       "pw\r\n"},
        ConsoleFailure{"ClosedInsideReport",
                       {{ConsoleStep::kSend, ">INFO:OpenVPN Management Interface -- type 'help' for more info\r\n"},
                        {ConsoleStep::kExpect, "status\r\n"},
                        {ConsoleStep::kSend, "ROUTING TABLE\r\n10.8.0.6,dock-1,x,y\r\n"},
                        {ConsoleStep::kClose, ""}},
                       "pw\r\nstatus\r\n"},
        ConsoleFailure{"SilentConsole", {{ConsoleStep::kStall, ""}}, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ZorbinDiscoveryLogTest, NoConsoleListening) {
  std::string address = "127.0.0.1:" + std::to_string(ostrel::testing::FreePort());
  auto docks = GetConnectedDocksFromTelnet(address, "pw", std::chrono::seconds(2));
  ASSERT_FALSE(docks);
  // A refused connection is reported twice: in the returned error and in the log.
  EXPECT_THAT(log_.text(), HasSubstr("Could not connect to telnet server. ["));
}

// A real OpenVPN process (point-to-point, null device, so no tunnel device
// is needed) with a password-protected management console. Without a server
// and clients its status report has no routing-table rows; the dialogue is
// the real one.
TEST_F(ZorbinDiscoveryLogTest, RealOpenVPNConsole) {
  TempDir dir;
  // The file ends in a line feed that is not part of the password, so the client below passes
  // "ovpn-pw" without it.
  auto pw = dir.Write("mgmt-pw", "ovpn-pw\n");
  // Two ports are needed: this one for the TCP console, the next for the tunnel's own UDP socket.
  int port = ostrel::testing::FreePort();
  int lport = ostrel::testing::FreePort();
  ostrel::testing::Process ovpn({"/usr/sbin/openvpn", "--dev", "null", "--proto", "udp", "--local", "127.0.0.1",
                                 "--lport", std::to_string(lport), "--management", "127.0.0.1", std::to_string(port),
                                 pw.string(), "--verb", "3"});
  // Connecting before this line appears could be refused, because the process needs time to open
  // its console.
  ASSERT_TRUE(ovpn.WaitForOutput("MANAGEMENT: TCP Socket listening", std::chrono::seconds(10)))
      << ovpn.Stdout() << ovpn.Stderr();
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto docks = GetConnectedDocksFromTelnet(address, "ovpn-pw", std::chrono::seconds(5));
  ASSERT_TRUE(docks) << docks.error().Message();
  // Success with no docks means the dialogue ran through to END, unlike the failure below.
  EXPECT_THAT(*docks, IsEmpty());

  // A wrong password makes OpenVPN prompt again; the silence is an error.
  auto wrong = GetConnectedDocksFromTelnet(address, "nope", std::chrono::milliseconds(500));
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace ostrel::zorbin

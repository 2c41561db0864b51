#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging.h"
#include "session/connection.h"
#include "session/listener.h"
#include "session/memory_connection.h"
#include "session/socket_io.h"
#include "net_helpers.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;
using nettest::AcceptOne;
using nettest::Bytes;
using nettest::Client;
using nettest::ListenLoopback;
using nettest::Text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A timeout of zero or less switches the deadline off, giving nullopt and not a deadline that has
// already passed.
TEST(DeadlineAfter, ZeroOrNegativeMeansNone) {
  EXPECT_FALSE(DeadlineAfter(0s).has_value());
  EXPECT_FALSE(DeadlineAfter(-5s).has_value());
  auto d = DeadlineAfter(2s);
  ASSERT_TRUE(d.has_value());
  // Asks for one second out of the two, so a slow run between the two clock readings does not fail
  // the test.
  EXPECT_GT(*d, Clock::now() + 1s);
  // The largest configurable timeout does not wrap into the past.
  auto huge = DeadlineAfter(std::chrono::nanoseconds::max());
  ASSERT_TRUE(huge.has_value());
  // nanoseconds::max() is about 292 years in 64 bits, so adding it to a nonzero nanosecond count
  // overflows unless the sum is capped.
  EXPECT_GT(*huge, Clock::now() + 24h);
}

// Gives each test one established TCP pair: client_ is the peer and conn_ the accepted end under
// test.
class PlainConnection : public ::testing::Test {
 protected:
  // The kernel completes the connect from the listen backlog, so the client can connect before
  // anything accepts and no thread is needed. A fatal failure here makes gtest skip the test body,
  // which is why the tests use the pointers unchecked.
  void SetUp() override {
    listener_ = ListenLoopback();
    ASSERT_NE(listener_, nullptr);
    client_ = std::make_unique<Client>(listener_->Port());
    ASSERT_TRUE(client_->connected());
    conn_ = AcceptOne(*listener_);
    ASSERT_NE(conn_, nullptr);
  }
  // Members are destroyed in reverse order: the accepted connection first, then the client, then
  // the listener.
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(PlainConnection, ReadsWhatThePeerSentAndReportsItsAddress) {
  EXPECT_EQ(conn_->RemoteAddress(), client_->Address());
  client_->Send("hello key");
  std::vector<std::uint8_t> buf(4096);
  // Read returns as soon as some bytes are there; it does not wait to fill the 4096-byte buffer.
  auto n = conn_->Read(buf, DeadlineAfter(5s));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(Text(std::span(buf).first(*n)), "hello key");
}

TEST_F(PlainConnection, ReadDeadlineFires) {
  std::vector<std::uint8_t> buf(16);
  auto start = Clock::now();
  auto n = conn_->Read(buf, DeadlineAfter(150ms));
  auto waited = Clock::now() - start;
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrTimeout));
  // The message names the local address first and the peer second, seen from the accepted end.
  EXPECT_EQ(n.error().Message(),
            "read tcp " + listener_->Address() + "->" + client_->Address() + ": i/o timeout");
  // The lower bound is exact, since a deadline must not fire early; the upper one is loose to
  // allow for a loaded machine.
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 10s);
  // The connection is still usable after a time-out.
  client_->Send("x");
  ASSERT_TRUE(conn_->Read(buf, DeadlineAfter(5s)).has_value());
}

// A deadline that has passed ends a read or write at once, even with bytes
// waiting in the socket or room to send: a peer that keeps the socket busy
// cannot stretch it. Nothing is lost for a later call.
TEST_F(PlainConnection, PassedDeadlineRefusesWaitingBytesAndFreeRoom) {
  client_->Send("waiting");
  std::vector<std::uint8_t> buf(16);
  ASSERT_TRUE(conn_->Read(buf, DeadlineAfter(5s)).has_value());  // "waiting" in one read
  client_->Send("more");
  std::this_thread::sleep_for(50ms);  // in the server's receive queue
  // The current time has been reached by the time Read compares it, so it serves as a passed
  // deadline.
  auto passed = Clock::now();
  auto n = conn_->Read(buf, passed);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrTimeout));
  EXPECT_THAT(n.error().Message(), StartsWith("read tcp "));
  auto w = conn_->WriteAll(Bytes("x"), passed);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrTimeout));
  EXPECT_THAT(w.error().Message(), StartsWith("write tcp "));
  // The refused read left "more" in the socket, so a later read with time to spare still gets it.
  auto later = conn_->Read(buf, DeadlineAfter(5s));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(Text(std::span(buf).first(*later)), "more");
  ASSERT_TRUE(conn_->WriteAll(Bytes("y"), DeadlineAfter(5s)).has_value());
  // The client's first byte is "y": nothing of the refused "x" was sent.
  EXPECT_EQ(client_->Receive(1), "y");
}

TEST_F(PlainConnection, NoDeadlineWaitsForData) {
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    client_->Send("late");
  });
  std::vector<std::uint8_t> buf(16);
  auto n = conn_->Read(buf, std::nullopt);
  // Joined before any assertion, because a failed ASSERT leaves the function and destroying a
  // joinable thread ends the process.
  late.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
}

// Bytes sent before the close are delivered first; the end of the stream is reported by the next
// read, as an error and not as a count of zero.
TEST_F(PlainConnection, PeerCloseIsEOF) {
  client_->Send("last");
  client_->Close();
  std::vector<std::uint8_t> buf(16);
  ASSERT_EQ(conn_->Read(buf, DeadlineAfter(5s)).value_or(0), 4u);
  auto n = conn_->Read(buf, DeadlineAfter(5s));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrEOF));
  EXPECT_EQ(n.error().Message(), "EOF");
}

TEST_F(PlainConnection, LargeWriteArrivesWholeThroughPartialWrites) {
  // Far beyond the socket buffers, so send() returns short and would block.
  std::string data(8 << 20, '\0');
  // i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one for each 4 KiB block.
  // Byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256. A block that was lost,
  // repeated or swapped with a near one therefore shows up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);  // let the buffers fill first
    received = client_->Receive(data.size());
  });
  auto st = conn_->WriteAll(Bytes(data), DeadlineAfter(30s));
  // The reader thread fills received, so it may be looked at only after the join.
  reader.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // A plain comparison keeps a failure from printing both 8 MiB strings.
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

// The client reads nothing, so once the socket buffers are full the 16 MiB write can make no
// progress and must end at its deadline. What was already sent is not taken back.
TEST_F(PlainConnection, WriteDeadlineFiresWhenPeerStopsReading) {
  std::string data(16 << 20, 'x');
  auto start = Clock::now();
  auto st = conn_->WriteAll(Bytes(data), DeadlineAfter(200ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrTimeout));
  EXPECT_THAT(st.error().Message(), StartsWith("write tcp "));
  EXPECT_GE(Clock::now() - start, 200ms);
}

// Writing to a reset socket raises SIGPIPE by default, which would kill the test process; reaching
// the assertions is part of what is tested.
TEST_F(PlainConnection, WriteToResetPeerIsAnErrorNotASignal) {
  linger hard{1, 0};  // close with RST
  ::setsockopt(client_->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  client_->Close();
  std::string data(1 << 20, 'x');
  // Starts out as success, so the loop below writes until the first failure, at most 20 times.
  Status st;
  // The first write may still be taken by the kernel before the RST is seen.
  for (int i = 0; i < 20 && st.has_value(); ++i) st = conn_->WriteAll(Bytes(data), DeadlineAfter(5s));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("write tcp"));
  // The failure must come from the reset and not from the five-second deadline running out.
  EXPECT_FALSE(st.error().Is(ErrTimeout));
}

// The calls after the close have no deadline and still return at once, since a closed connection
// has nothing to wait for. A second Close reports ErrClosed as well.
TEST_F(PlainConnection, CloseIsFinal) {
  ASSERT_TRUE(conn_->Close().has_value());
  std::vector<std::uint8_t> buf(4);
  EXPECT_TRUE(conn_->Read(buf, std::nullopt).error().Is(ErrClosed));
  EXPECT_TRUE(conn_->WriteAll(Bytes("x"), std::nullopt).error().Is(ErrClosed));
  EXPECT_TRUE(conn_->Close().error().Is(ErrClosed));
  // The peer sees the end of the stream.
  EXPECT_EQ(client_->Receive(1), "");
}

// A peer that stopped reading learns of the end at once, and the kernel
// drops what was queued for it.
TEST_F(PlainConnection, ResetDropsWhatThePeerDidNotRead) {
  std::string data(16 << 20, 'x');
  // The write has to time out: that proves the buffers are full and that data is still queued when
  // the reset comes.
  ASSERT_FALSE(conn_->WriteAll(Bytes(data), DeadlineAfter(200ms)).has_value());
  ASSERT_TRUE(conn_->Reset().has_value());
  // An ordinary close would let the peer read the queued bytes and then the end of the stream; a
  // reset cuts it off.
  EXPECT_TRUE(nettest::SeesReset(client_->fd(), 2s));
  // Reset also closes the connection, so a Close after it finds nothing left to do.
  EXPECT_TRUE(conn_->Close().error().Is(ErrClosed));
}

TEST(Listener, BusyPortIsAnError) {
  auto first = ListenLoopback();
  ASSERT_NE(first, nullptr);
  std::string address = "127.0.0.1:" + std::to_string(first->Port());
  // The first listener is still alive here and holds the port.
  auto second = Listener::Listen(address);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "listen tcp " + address + ": bind: address already in use");
}

// The address is split into host and port before any socket is bound, and each malformed shape has
// its own message. "::1:4000" is refused because an IPv6 host needs brackets to set it apart from
// the port.
TEST(Listener, RefusesMalformedAddresses) {
  struct Case {
    const char* address;
    const char* message;
  };
  for (const Case& c : {Case{"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
                        Case{"::1:4000", "listen tcp ::1:4000: too many colons in address"},
                        Case{"[::1:4000", "listen tcp [::1:4000: missing ']' in address"},
                        Case{"[::1]4000", "listen tcp [::1]4000: missing port in address"}}) {
    auto l = Listener::Listen(c.address);
    ASSERT_FALSE(l.has_value()) << c.address;
    EXPECT_EQ(l.error().Message(), c.message);
  }
  // A port that is not a number passes the split and fails in the lookup; only the start of the
  // message is compared.
  auto bad_port = Listener::Listen("127.0.0.1:notaport");
  ASSERT_FALSE(bad_port.has_value());
  EXPECT_THAT(bad_port.error().Message(), StartsWith("listen tcp 127.0.0.1:notaport: lookup 127.0.0.1: "));
}

// On a dual-stack socket an IPv4 peer appears as ::ffff:127.0.0.1. RemoteAddress must show the
// plain form that the client sees. Port 0 lets the kernel choose, and Port() gives the number it
// chose.
TEST(Listener, WildcardTakesIPv4ClientsWithPlainAddresses) {
  auto l = Listener::Listen(":0");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  Client client((*l)->Port());
  ASSERT_TRUE(client.connected());
  auto conn = AcceptOne(**l);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->RemoteAddress(), client.Address());
}

// An address without a host, or with the IPv6 wildcard (APP_HOST "[::]"),
// listens on both families: IPv6 clients connect as well as IPv4 ones.
TEST(Listener, NoHostIsDualStack) {
  for (const char* address : {":0", "[::]:0"}) {
    SCOPED_TRACE(address);
    auto l = Listener::Listen(address);
    // Only the explicit IPv6 wildcard may be skipped; ":0" has to work on a host without IPv6 too.
    // The skip leaves the whole test, which loses nothing as this address comes last.
    if (!l && std::string(address) != ":0") GTEST_SKIP() << "no IPv6: " << l.error().Message();
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>((*l)->Port()));
    sa.sin6_addr = in6addr_loopback;
    // EADDRNOTAVAIL means that the host has no ::1 to connect to, which says nothing about the
    // listener. Other failures go on to the accept check.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRNOTAVAIL) {
      ::close(fd);
      GTEST_SKIP() << "no IPv6 loopback";
    }
    // Accepted before the IPv4 client connects, so it is clear which peer each accept returns.
    auto conn = AcceptOne(**l);
    ASSERT_NE(conn, nullptr);
    EXPECT_THAT(conn->RemoteAddress(), StartsWith("[::1]:"));
    ::close(fd);
    Client v4((*l)->Port());
    ASSERT_TRUE(v4.connected());
    auto conn4 = AcceptOne(**l);
    ASSERT_NE(conn4, nullptr);
    EXPECT_EQ(conn4->RemoteAddress(), v4.Address());
  }
}

TEST(Listener, IPv6Loopback) {
  auto l = Listener::Listen("[::1]:0");
  // A host without ::1 cannot bind this address, so a failed listen skips the test.
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Message();
  EXPECT_THAT((*l)->Address(), StartsWith("[::1]:"));
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<std::uint16_t>((*l)->Port()));
  sa.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto conn = AcceptOne(**l);
  ASSERT_NE(conn, nullptr);
  EXPECT_THAT(conn->RemoteAddress(), StartsWith("[::1]:"));
  ::close(fd);
}

// A thread stuck in Accept must be freed by Shutdown from another thread, and the error must be
// fatal so that an accept loop ends and does not retry.
TEST(Listener, ShutdownWakesABlockedAcceptWithAFatalError) {
  auto l = ListenLoopback();
  ASSERT_NE(l, nullptr);
  std::optional<Result<std::unique_ptr<Connection>>> got;
  std::thread acceptor([&] { got.emplace(l->Accept()); });
  // Gives the thread time to block inside Accept before the shutdown.
  std::this_thread::sleep_for(100ms);
  l->Shutdown();
  acceptor.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(ClassifyAcceptError(got->error()), AcceptErrorKind::kFatal);
}

TEST(Listener, RunningOutOfDescriptorsIsABackOffError) {
  auto l = ListenLoopback();
  ASSERT_NE(l, nullptr);
  // UBSan checks the object behind the first virtual call of each type
  // through a pipe, which needs free descriptors; both ways through Accept
  // (a connection, a failure) run once before descriptors run out.
  {
    Client warm(l->Port());
    ASSERT_TRUE(warm.connected());
    EXPECT_TRUE(l->Accept().has_value());
    auto closed = ListenLoopback();
    ASSERT_NE(closed, nullptr);
    closed->Shutdown();
    EXPECT_FALSE(closed->Accept().has_value());
  }
  // Connected before the limit is lowered, because the client's own socket needs a descriptor.
  Client client(l->Port());
  ASSERT_TRUE(client.connected());
  // accept4 takes the lowest free descriptor: a limit right there, just
  // above the descriptors in use, leaves it none.
  int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // The limit is one above the highest descriptor allowed. If the lowest free one is 9, a limit of
  // 9 permits 0 to 8, which are all in use. Only the soft limit changes, so it can be raised again
  // without privileges.
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // The old limit is restored right after this call and before any assertion, so a failure cannot
  // leave the rest of the process short of descriptors.
  auto failed = l->Accept();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "accept tcp " + l->Address() + ": accept4: too many open files");
  EXPECT_EQ(ClassifyAcceptError(failed.error()), AcceptErrorKind::kBackOff);
  // The pending connection is still there once descriptors are free again.
  EXPECT_NE(AcceptOne(*l), nullptr);
}

// Errors that concern one connection are transient, shortages call for waiting, and errors of the
// listening socket itself are fatal.
TEST(AcceptErrors, Classification) {
  struct Case {
    int errnum;
    AcceptErrorKind kind;
  };
  for (const Case& c : {Case{ECONNABORTED, AcceptErrorKind::kTransient}, Case{EINTR, AcceptErrorKind::kTransient},
                        Case{EPROTO, AcceptErrorKind::kTransient}, Case{EMFILE, AcceptErrorKind::kBackOff},
                        Case{ENFILE, AcceptErrorKind::kBackOff}, Case{ENOBUFS, AcceptErrorKind::kBackOff},
                        Case{ENOMEM, AcceptErrorKind::kBackOff}, Case{EBADF, AcceptErrorKind::kFatal},
                        Case{EINVAL, AcceptErrorKind::kFatal}, Case{ENOTSOCK, AcceptErrorKind::kFatal}}) {
    // Wrapped in the same way as a real accept failure, so the errno has to be found beneath the
    // outer text.
    Error e = Error::Wrap("accept tcp 127.0.0.1:4000", SyscallFailure("accept4", c.errnum));
    EXPECT_EQ(ClassifyAcceptError(e), c.kind) << c.errnum;
  }
  // An error without an errno cannot be judged and counts as fatal, so it does not keep a loop
  // retrying.
  EXPECT_EQ(ClassifyAcceptError(Error::New("something else")), AcceptErrorKind::kFatal);
}

// Recover returns true when the caller should go on accepting. Sleeping is passed in as a
// function, so the waits are recorded and take no time.
TEST(AcceptErrors, PolicyLogsBacksOffAndResets) {
  std::vector<std::string> lines;
  // The sink refers to a local vector and must be removed before the test ends. The checks up to
  // there are EXPECTs, which do not leave the function early.
  logging::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<long> sleeps;
  AcceptErrorPolicy policy([&](std::chrono::milliseconds d) { sleeps.push_back(d.count()); });
  auto err = [](int errnum) { return Error::Wrap("accept tcp 127.0.0.1:4000", SyscallFailure("accept4", errnum)); };

  EXPECT_TRUE(policy.Recover(err(ECONNABORTED)));
  EXPECT_TRUE(sleeps.empty());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(policy.Recover(err(EMFILE)));
  // The wait doubles from 5 ms to 640 ms, and the next step of 1280 is capped at 1000. The
  // transient error before it added no wait.
  EXPECT_EQ(sleeps, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  policy.Accepted();
  EXPECT_TRUE(policy.Recover(err(ENFILE)));
  // A successful accept resets the wait, so the next shortage starts at 5 ms again.
  EXPECT_EQ(sleeps.back(), 5);
  std::size_t logged = lines.size();
  EXPECT_FALSE(policy.Recover(err(EBADF)));
  EXPECT_EQ(lines.size(), logged);  // the caller writes the fatal line
  logging::SetSink(nullptr);

  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("Accept error: accept tcp 127.0.0.1:4000: accept4: software caused connection abort; retrying"));
  EXPECT_THAT(lines[1], HasSubstr("Accept error: accept tcp 127.0.0.1:4000: accept4: too many open files; retrying in 5ms"));
}

// The peer's feed calls queue a script that the reads consume in order, one step at a time. With a
// 4-byte buffer, "abcdef" and "gh" come out as "abcd", "ef" and "gh", then the time-out, the error
// and the end of stream follow.
TEST(MemoryPair, ScriptedReadsWritesAndClose) {
  auto [conn, peer] = NewMemoryPair("192.0.2.7:4711");
  EXPECT_EQ(conn->RemoteAddress(), "192.0.2.7:4711");
  peer->Feed("abcdef");
  peer->Feed("gh");
  peer->FeedTimeout();
  peer->FeedError(Error::New("boom"));
  peer->FeedEOF();

  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(conn->Read(buf, DeadlineAfter(1s)).value_or(0), 4u);  // chunk split by the buffer
  EXPECT_EQ(Text(std::span(buf).first(4)), "abcd");
  EXPECT_EQ(conn->Read(buf, std::nullopt).value_or(0), 2u);  // chunks are not merged
  EXPECT_EQ(conn->Read(buf, std::nullopt).value_or(0), 2u);
  EXPECT_TRUE(conn->Read(buf, std::nullopt).error().Is(ErrTimeout));
  EXPECT_EQ(conn->Read(buf, std::nullopt).error().Message(), "boom");
  EXPECT_TRUE(conn->Read(buf, std::nullopt).error().Is(ErrEOF));
  EXPECT_TRUE(conn->Read(buf, std::nullopt).error().Is(ErrEOF));  // EOF stays
  // Failed reads record their deadline too: three with data, one time-out, one error and two ends
  // of stream make seven.
  EXPECT_EQ(peer->ReadDeadlines().size(), 7u);
  EXPECT_TRUE(peer->ReadDeadlines()[0].has_value());
  EXPECT_FALSE(peer->ReadDeadlines()[1].has_value());

  ASSERT_TRUE(conn->WriteAll(Bytes("one"), DeadlineAfter(1s)).has_value());
  ASSERT_TRUE(conn->WriteAll(Bytes("two"), std::nullopt).has_value());
  peer->FailWrites(Error::New("broken pipe"));
  EXPECT_EQ(conn->WriteAll(Bytes("three"), std::nullopt).error().Message(), "broken pipe");
  // The failed write is not among the stored writes, but its deadline is recorded, hence two
  // writes and three deadlines.
  ASSERT_EQ(peer->Writes().size(), 2u);
  EXPECT_EQ(Text(peer->Written()), "onetwo");
  EXPECT_EQ(peer->WriteDeadlines().size(), 3u);

  EXPECT_TRUE(conn->Handshake(std::nullopt).has_value());
  EXPECT_EQ(peer->Handshakes(), 1);
  EXPECT_FALSE(peer->Closed());
  conn.reset();  // the session drops its end: closed, the peer still answers
  EXPECT_TRUE(peer->Closed());
}

// With nothing queued, Read behaves like a silent peer: it blocks until its deadline, or without
// one until something is fed from another thread.
TEST(MemoryPair, EmptyScriptWaitsForFeedOrDeadline) {
  auto [conn, peer] = NewMemoryPair();
  std::vector<std::uint8_t> buf(8);
  auto n = conn->Read(buf, DeadlineAfter(50ms));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrTimeout));

  // The thread gets its own copy of the peer handle and feeds while the read below is waiting.
  std::thread feeder([p = peer] {
    std::this_thread::sleep_for(50ms);
    p->Feed("late");
  });
  auto m = conn->Read(buf, std::nullopt);
  feeder.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, 4u);
}

}  // namespace
}  // namespace ostrel::session

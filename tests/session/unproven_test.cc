// The bound on connections without a session key, over in-memory
// connections: which connection a newcomer pushes out, what is no longer
// counted, and the warnings that count the dropped.
#include "session/unproven.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "session/memory_connection.h"
#include "support/log_capture.h"

namespace ostrel::session {
namespace {

using namespace std::chrono_literals;

TEST(UnprovenConnections, BoundFollowsTheOpenFileLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t bound;
  };
  for (auto c : {Case{0, 4096}, Case{3, 1}, Case{1024, 256}, Case{16383, 4095}, Case{16384, 4096},
                 Case{1 << 20, 4096}}) {
    EXPECT_EQ(UnprovenConnections::BoundFor(c.limit), c.bound) << c.limit;
  }
}

// Connections admitted in order; the test keeps both ends.
struct Admitted {
  std::vector<MemoryPair> pairs;
  std::vector<UnprovenConnections::Ticket> tickets;
  void Add(UnprovenConnections& bound) {
    pairs.push_back(NewMemoryPair());
    tickets.push_back(bound.Admit(*pairs.back().connection));
  }
  bool Aborted(std::size_t i) const { return pairs[i].peer->Aborted(); }
};

TEST(UnprovenConnections, NewcomersPushOutTheOldestUnproven) {
  auto bound = UnprovenConnections::New(3);
  Admitted a;
  for (int i = 0; i < 3; ++i) a.Add(*bound);
  EXPECT_EQ(bound->Count(), 3u);
  // 1 shows its key: it no longer counts, and makes room.
  a.tickets[1].Release();
  a.Add(*bound);  // 3
  EXPECT_EQ(bound->Count(), 3u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(a.Aborted(i)) << i;

  a.Add(*bound);  // 4 pushes out 0, the oldest
  a.Add(*bound);  // 5 pushes out 2; 1 is proven and never goes
  for (std::size_t i : {0u, 2u}) {
    EXPECT_TRUE(a.Aborted(i)) << i;
    EXPECT_TRUE(a.tickets[i].Dropped()) << i;
  }
  for (std::size_t i : {1u, 3u, 4u, 5u}) {
    EXPECT_FALSE(a.Aborted(i)) << i;
    EXPECT_FALSE(a.tickets[i].Dropped()) << i;
  }
  EXPECT_EQ(bound->Count(), 3u);
  // A dropped connection's own release, at its close, changes nothing.
  a.tickets[0].Release();
  EXPECT_EQ(bound->Count(), 3u);
  // A ticket that goes away (a session that closed) stops counting.
  a.tickets[4] = UnprovenConnections::Ticket();
  EXPECT_EQ(bound->Count(), 2u);
  a.Add(*bound);
  EXPECT_FALSE(a.Aborted(3));
}

// An aborted connection's blocked read wakes with the end of stream.
TEST(UnprovenConnections, TheDroppedConnectionsReadWakes) {
  auto bound = UnprovenConnections::New(1);
  auto first = NewMemoryPair();
  auto ticket = bound->Admit(*first.connection);
  std::thread reader([&] {
    std::uint8_t buf[16];
    auto n = first.connection->Read(buf, std::nullopt);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(ErrEOF));
  });
  auto second = NewMemoryPair();
  auto next = bound->Admit(*second.connection);
  reader.join();
  EXPECT_TRUE(ticket.Dropped());
}

// Warnings come at most one a second; together they count every drop, the
// first at once.
TEST(UnprovenConnections, WarningsCountTheDropped) {
  ostrel::testing::LogCapture logs;
  auto bound = UnprovenConnections::New(2);
  Admitted a;
  for (int i = 0; i < 2 + 50; ++i) a.Add(*bound);
  std::this_thread::sleep_for(1100ms);
  a.Add(*bound);
  std::int64_t dropped = 0;
  int lines = 0;
  std::istringstream text(logs.Text());
  for (std::string line; std::getline(text, line);) {
    auto j = nlohmann::json::parse(line);
    if (!j.contains("dropped")) continue;
    if (lines == 0) {
      EXPECT_EQ(j["dropped"], 1);
      EXPECT_EQ(j["level"], "warn");
      EXPECT_EQ(j["message"], "Dropped 1 key connections that had not shown a session key, at the bound of 2");
    }
    ++lines;
    dropped += j["dropped"].get<std::int64_t>();
  }
  EXPECT_EQ(dropped, 51);
  EXPECT_GE(lines, 2);
  EXPECT_LT(lines, 10);
}

}  // namespace
}  // namespace ostrel::session

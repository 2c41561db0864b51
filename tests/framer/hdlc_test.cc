#include "framer/hdlc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace ostrel::framer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures log lines for the life of the fixture.
class HDLC : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { logging::SetSink(nullptr); }

  // Feeds all bytes; returns every non-zero result in order.
  std::vector<UnframeResult> Feed(HDCLFramer& f, const Bytes& bytes) {
    std::vector<UnframeResult> out;
    for (std::uint8_t b : bytes) {
      auto r = f.Unframe(b);
      if (r.length != 0) out.push_back(std::move(r));
    }
    return out;
  }
  // Feeds all bytes a block at a time, cut where `cuts` says (ascending
  // positions); returns every non-zero result in order.
  std::vector<UnframeResult> FeedBlocks(HDCLFramer& f, const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    std::vector<UnframeResult> out;
    std::size_t from = 0;
    auto feed = [&](std::size_t to) {
      std::span<const std::uint8_t> rest(bytes.data() + from, to - from);
      while (!rest.empty()) {
        const std::size_t before = rest.size();
        auto r = f.UnframeBlock(rest);
        EXPECT_LT(rest.size(), before);
        if (r.length != 0) out.push_back(std::move(r));
      }
      from = to;
    };
    for (std::size_t c : cuts) feed(c);
    feed(bytes.size());
    return out;
  }
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) {
        EXPECT_THAT(l, HasSubstr(R"("module":"crc")"));
        ++n;
      }
    }
    return n;
  }

  std::vector<std::string> lines;
  HDCLFramer framer = NewHDLCFramer(4096);
};

TEST_F(HDLC, FrameVectors) {
  EXPECT_EQ(framer.Frame(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}),
            (Bytes{0x7E, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x6E, 0x90, 0x7E}));
  // 0x11 (like every other control byte) is not stuffed.
  EXPECT_EQ(framer.Frame(Bytes{0x7E, 0x7D, 0x08, 0x7F, 0x11}),
            (Bytes{0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x28, 0x7D, 0x5F, 0x11, 0x30, 0xDE, 0x7E}));
  EXPECT_EQ(framer.Frame(Bytes{}), (Bytes{0x7E, 0x00, 0x00, 0x7E}));
  EXPECT_EQ(framer.Frame(Bytes{0x03, 0x13}).size(), 6u);
}

// The session frames header and payload as two parts into a kept buffer:
// the same bytes as the joined body, whatever the split, stuffed bytes and
// 16-byte runs on either side of it, and nothing written past the frame.
TEST_F(HDLC, FrameToPartsMatchesTheJoinedBody) {
  std::mt19937 rng(17);
  Bytes body(300);
  for (auto& b : body) b = (rng() % 5 == 0) ? 0x7D : static_cast<std::uint8_t>(rng());
  body[8] = 0x7E, body[16] = 0x08, body[299] = 0x7F;
  const Bytes joined = framer.Frame(body);
  Bytes out(HDCLFramer::MaxFrameSize(body.size()) + 8);
  for (std::size_t split : {0, 1, 8, 9, 16, 17, 150, 299, 300}) {
    std::fill(out.begin(), out.end(), 0xEE);
    std::span<const std::uint8_t> all(body);
    std::size_t n = framer.FrameTo({all.first(split), all.subspan(split)}, out);
    ASSERT_EQ(n, joined.size()) << split;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), joined) << split;
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), [](auto b) { return b == 0xEE; }));
  }
  std::span<std::uint8_t> tooSmall(out.data(), HDCLFramer::MaxFrameSize(body.size()) - 1);
  EXPECT_THROW(framer.FrameTo({body}, tooSmall), std::length_error);
}

TEST_F(HDLC, OnlyClosingFlagReturnsTheBody) {
  Bytes body{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  Bytes wire = framer.Frame(body);
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    auto r = framer.Unframe(wire[i]);
    EXPECT_EQ(r.length, 0) << i;
    EXPECT_TRUE(r.frame.empty());
  }
  auto r = framer.Unframe(wire.back());
  EXPECT_EQ(r.length, 9);
  EXPECT_EQ(r.frame, body);
  EXPECT_TRUE(lines.empty());
}

TEST_F(HDLC, EmptyFrameIsTooShort) {
  EXPECT_TRUE(Feed(framer, framer.Frame(Bytes{})).empty());
  EXPECT_EQ(Count("Not enough to caluclate CRC"), 1);
}

TEST_F(HDLC, StuffedFCSBytesAreAccepted) {
  // Search bodies whose FCS holds each stuffed byte, low or high.
  for (std::uint8_t special : {0x7E, 0x7D, 0x08, 0x7F}) {
    bool found = false;
    for (std::uint32_t n = 0; n < 0x20000 && !found; ++n) {
      Bytes body{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16)};
      Bytes wire = framer.Frame(body);
      // The FCS is the last two de-stuffed bytes before the closing flag.
      std::size_t at = wire.size() - 2;
      bool stuffed = wire[at - 1] == 0x7D && (wire[at] ^ 0x20) == special;
      if (!stuffed) continue;
      found = true;
      auto got = Feed(framer, wire);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].frame, body);
    }
    EXPECT_TRUE(found) << int(special);
  }
}

TEST_F(HDLC, CorruptFrameThenGoodFrame) {
  Bytes body{0x01, 0x02, 0x03, 0x04};
  Bytes bad = framer.Frame(body);
  bad[2] ^= 0x01;
  Bytes good = framer.Frame(body);
  bad.insert(bad.end(), good.begin(), good.end());
  auto got = Feed(framer, bad);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].length, -1);
  EXPECT_TRUE(got[0].frame.empty());
  EXPECT_EQ(got[1].length, 4);
  EXPECT_EQ(got[1].frame, body);
  EXPECT_EQ(Count("CRC Error detected"), 1);
}

TEST_F(HDLC, ClosingFlagNeverOpensNextFrame) {
  Bytes a{0xAA, 0xBB}, b{0xCC, 0xDD};
  Bytes fa = framer.Frame(a), fb = framer.Frame(b);
  // 7E A 7E B 7E: B arrives while idle, its closing flag opens a new frame.
  Bytes wire(fa.begin(), fa.end());
  wire.insert(wire.end(), fb.begin() + 1, fb.end());
  auto got = Feed(framer, wire);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame, a);
  // The next proper frame's opening flag ends that empty frame as too short;
  // its body then arrives while idle.
  got = Feed(framer, fa);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(Count("Not enough to caluclate CRC"), 1);
  // Back in step only after an extra flag.
  Bytes resync{0x7E};
  resync.insert(resync.end(), fa.begin(), fa.end());
  got = Feed(framer, resync);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame, a);
}

TEST_F(HDLC, TwoFlagsThenFrame) {
  Bytes body{0x10, 0x20, 0x30};
  Bytes wire{0x7E, 0x7E};
  Bytes f = framer.Frame(body);
  wire.insert(wire.end(), f.begin(), f.end());
  auto got = Feed(framer, wire);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame, body);
  EXPECT_EQ(Count("Not enough to caluclate CRC"), 1);
}

TEST_F(HDLC, EscapeRules) {
  // Any byte after 7D is XORed; two escapes act as one; a flag after an
  // escape still ends the frame.
  Bytes body{0x61, 0x7E, 0x55};
  std::uint16_t fcs = static_cast<std::uint16_t>(~0);
  {
    Bytes f = framer.Frame(body);
    fcs = static_cast<std::uint16_t>(f[f.size() - 3] | (f[f.size() - 2] << 8));
    ASSERT_NE(f[f.size() - 3], 0x7D);  // plain FCS bytes for this body
    ASSERT_NE(f[f.size() - 2], 0x7D);
  }
  Bytes wire{0x7E, 0x7D, 0x41, 0x7D, 0x7D, 0x5E, 0x55, static_cast<std::uint8_t>(fcs),
             static_cast<std::uint8_t>(fcs >> 8), 0x7E};
  auto got = Feed(framer, wire);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame, body);

  got = Feed(framer, Bytes{0x7E, 0x01, 0x02, 0x03, 0x7D, 0x7E});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length, -1);
  EXPECT_TRUE(Feed(framer, Bytes{0x00, 0x11}).empty());  // idle again: ignored
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(HDLC, LengthLimit) {
  // 4093-byte body + FCS = 4095 de-stuffed bytes: received.
  Bytes body(4093, 0x5A);
  auto got = Feed(framer, framer.Frame(body));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].length, 4093);

  // 4094-byte body: abandoned at its 4096th byte without a log line; its
  // closing flag opens an empty frame that the next opening flag ends.
  Bytes big(4094, 0x08);  // stuffed bytes count once
  big[0] = 0xA5;
  Bytes wire = framer.Frame(big);
  Bytes next = framer.Frame(Bytes{0x01, 0x02});
  got = Feed(framer, wire);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(lines.empty());
  got = Feed(framer, next);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(Count("Not enough to caluclate CRC"), 1);
  Bytes resync{0x7E};
  resync.insert(resync.end(), next.begin(), next.end());
  got = Feed(framer, resync);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].frame, ElementsAre(0x01, 0x02));
}

TEST_F(HDLC, LargeLimitGrowsTheBuffer) {
  HDCLFramer big = NewHDLCFramer(200000);
  Bytes body(150000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31);
  auto got = Feed(big, big.Frame(body));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame, body);
}

TEST_F(HDLC, AbandonedBytesNeverReappear) {
  // A frame that outgrows the limit, whose tail looks like a whole frame
  // without its opening flag: nothing of it may come out.
  HDCLFramer small = NewHDLCFramer(16);
  Bytes inner = small.Frame(Bytes{0x09, 0x09, 0x09});
  Bytes wire{0x7E};
  wire.insert(wire.end(), 20, 0x33);
  wire.insert(wire.end(), inner.begin() + 1, inner.end());
  EXPECT_TRUE(Feed(small, wire).empty());
}

TEST_F(HDLC, RandomRoundTripsWeightedToStuffedBytes) {
  std::mt19937 rng(20261217);
  const std::uint8_t specials[] = {0x7E, 0x7D, 0x08, 0x7F, 0x5E, 0x5D, 0x20};
  Bytes stream;
  std::vector<Bytes> bodies;
  for (int i = 0; i < 2000; ++i) {
    Bytes body(1 + rng() % 300);
    for (auto& b : body) b = (rng() % 2) ? specials[rng() % std::size(specials)] : static_cast<std::uint8_t>(rng());
    Bytes f = framer.Frame(body);
    stream.insert(stream.end(), f.begin(), f.end());
    if (rng() % 4 == 0) stream.insert(stream.end(), {0x00, 0x7D, 0x20});  // noise while idle
    bodies.push_back(std::move(body));
  }
  auto got = Feed(framer, stream);
  ASSERT_EQ(got.size(), bodies.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].length, static_cast<std::int32_t>(bodies[i].size()));
    EXPECT_EQ(got[i].frame, bodies[i]) << i;
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(HDLC, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  Bytes noise(1 << 16);
  for (auto& b : noise) b = (rng() % 3 == 0) ? 0x7E : static_cast<std::uint8_t>(rng());
  for (auto& r : Feed(framer, noise)) {
    if (r.length > 0) {
      EXPECT_EQ(r.frame.size(), static_cast<std::size_t>(r.length));
    }
  }
}

// A stream dense in flags, escapes, stuffed bytes, bad FCSs, short and
// oversize frames: the block feed must give what the byte feed gives, for
// one block, for every two-way split and for random cuts.
TEST_F(HDLC, BlockFeedMatchesByteFeed) {
  std::mt19937 rng(17);
  const std::uint8_t specials[] = {0x7E, 0x7D, 0x08, 0x7F, 0x5E, 0x5D};
  auto makeStream = [&](HDCLFramer& f, int frames, std::size_t maxBody) {
    Bytes stream;
    for (int i = 0; i < frames; ++i) {
      Bytes body(rng() % maxBody);
      for (auto& b : body) b = (rng() % 3 == 0) ? specials[rng() % std::size(specials)] : static_cast<std::uint8_t>(rng());
      Bytes wire = f.Frame(body);
      if (rng() % 5 == 0 && wire.size() > 2) wire[1 + rng() % (wire.size() - 2)] ^= 0x01;  // bad FCS or cut frame
      stream.insert(stream.end(), wire.begin(), wire.end());
      for (unsigned noise = rng() % 4; noise > 0; --noise) stream.push_back(specials[rng() % std::size(specials)]);
    }
    return stream;
  };
  struct Case {
    std::int32_t limit;
    int frames;
    std::size_t maxBody;
  };
  for (Case c : {Case{4096, 12, 40}, Case{24, 150, 30}, Case{4096, 300, 600}, Case{200000, 3, 150000}}) {
    HDCLFramer ref = NewHDLCFramer(c.limit);
    const Bytes stream = makeStream(ref, c.frames, c.maxBody);
    const auto want = Feed(ref, stream);
    auto same = [&](const std::vector<UnframeResult>& got, const std::string& how) {
      ASSERT_EQ(got.size(), want.size()) << how;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].length, want[i].length) << how << " " << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << how << " " << i;
      }
    };
    HDCLFramer whole = NewHDLCFramer(c.limit);
    same(FeedBlocks(whole, stream, {}), "one block");
    if (stream.size() < 8000) {
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        HDCLFramer split = NewHDLCFramer(c.limit);
        same(FeedBlocks(split, stream, {cut}), "cut at " + std::to_string(cut));
      }
    }
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = rng() % 64; at < stream.size(); at += 1 + rng() % (round < 10 ? 20 : 5000)) cuts.push_back(at);
      HDCLFramer chunked = NewHDLCFramer(c.limit);
      same(FeedBlocks(chunked, stream, cuts), "random cuts, round " + std::to_string(round));
    }
  }
}

}  // namespace
}  // namespace ostrel::framer

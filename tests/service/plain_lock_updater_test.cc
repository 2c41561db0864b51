/*
 * Drives UpdatePlainLockPins against a mocked platform and checks how its paging ends. The task
 * keeps asking for 100 locks from offset 0, because an accepted update takes the handled locks off
 * the list and moves the next ones to the front. A page shorter than 100 ends the task after its
 * update, while a failed fetch or a page of locks already seen ends it before one.
 */
#include "service/plain_lock_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "service/errors.h"
#include "support/mocks.h"

namespace ostrel::service {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;
using ostrel::testing::MockVornService;

// A platform holding `total` plain locks, taking every lock of a successful
// update off its list, optionally refusing updates.
struct PlainLockPlatform {
  std::deque<domain::Lock> plain;
  bool takesUpdates = true;
  int fetches = 0;
  std::vector<std::size_t> updates;  // page sizes handed to UpdateLockPrivateKey

  explicit PlainLockPlatform(int total) {
    for (int i = 0; i < total; ++i) plain.push_back(domain::Lock{.Id = "L" + std::to_string(i), .Serial = i});
  }

  // The actions capture this, so the platform must stay in place and outlive the calls on the
  // mock. The matchers accept just offset 0 with limit 100, so a fetch that advanced the offset
  // would fail the test.
  void Wire(MockVornService& vorn) {
    EXPECT_CALL(vorn, FindPlainLocks(0, 100)).WillRepeatedly(Invoke([this](std::int32_t, std::int32_t limit) {
      ++fetches;
      std::vector<domain::Lock> page(plain.begin(),
                                     plain.begin() + std::min<std::size_t>(plain.size(), static_cast<std::size_t>(limit)));
      return Result<std::vector<domain::Lock>>(page);
    }));
    EXPECT_CALL(vorn, UpdateLockPrivateKey(_)).WillRepeatedly(Invoke([this](const std::vector<domain::Lock>& page) {
      // Recorded before the refusal, so refused updates count too.
      updates.push_back(page.size());
      if (!takesUpdates) return Status(Fail("failed update lock pin"));
      // Popping by count instead of by Id works because a page is a copy of the front of the list.
      for (std::size_t i = 0; i < page.size(); ++i) plain.pop_front();
      return Status{};
    }));
  }
};

TEST(UpdatePlainLockPins, PagesFromOffsetZeroUntilAShortPage) {
  struct Case {
    int total;
    int fetches;
    std::vector<std::size_t> updates;
  };
  // With 100 locks the full page cannot show that it was the last, so a second fetch returns
  // nothing, and that empty page is still handed to the update: {100, 0}.
  for (const Case& c : {Case{250, 3, {100, 100, 50}}, Case{100, 2, {100, 0}}, Case{0, 1, {0}}}) {
    SCOPED_TRACE(c.total);
    MockVornService vorn;
    PlainLockPlatform platform(c.total);
    platform.Wire(vorn);
    UpdatePlainLockPins(vorn);
    EXPECT_EQ(platform.fetches, c.fetches);
    EXPECT_EQ(platform.updates, c.updates);
    EXPECT_TRUE(platform.plain.empty());
  }
}

TEST(UpdatePlainLockPins, FailedFetchEndsTheTaskWithoutAnUpdate) {
  MockVornService vorn;
  EXPECT_CALL(vorn, FindPlainLocks(0, 100))
      .WillOnce(Return(Result<std::vector<domain::Lock>>(std::unexpected(NewVornError("SFC_X", "refused")))));
  EXPECT_CALL(vorn, UpdateLockPrivateKey(_)).Times(0);
  UpdatePlainLockPins(vorn);
}

TEST(UpdatePlainLockPins, StopsWhenThePlatformKeepsListingTheSameLocks) {
  // The update fails every time, so the same full page comes back: the task
  // must not ask for it without end.
  MockVornService vorn;
  PlainLockPlatform platform(150);
  platform.takesUpdates = false;
  platform.Wire(vorn);
  UpdatePlainLockPins(vorn);
  // The second fetch returns L0 to L99 again, so the task stops before a second update.
  EXPECT_EQ(platform.fetches, 2);
  EXPECT_EQ(platform.updates, std::vector<std::size_t>{100});
}

TEST(UpdatePlainLockPins, StopsWhenPagesOnlyAlternateBetweenKnownLocks) {
  MockVornService vorn;
  auto pageOf = [](int first) {
    std::vector<domain::Lock> page;
    for (int i = first; i < first + 100; ++i) page.push_back(domain::Lock{.Id = "L" + std::to_string(i), .Serial = i});
    return Result<std::vector<domain::Lock>>(page);
  };
  // The third page differs from the second but repeats the first, so a comparison with the
  // previous page alone would miss it.
  EXPECT_CALL(vorn, FindPlainLocks(0, 100))
      .WillOnce(Return(pageOf(0)))
      .WillOnce(Return(pageOf(100)))
      .WillOnce(Return(pageOf(0)));
  EXPECT_CALL(vorn, UpdateLockPrivateKey(_)).Times(2).WillRepeatedly(Return(Status{}));
  UpdatePlainLockPins(vorn);
}

}  // namespace
}  // namespace ostrel::service

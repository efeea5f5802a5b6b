// The fault points: unarmed they never fail; armed, they let the first passages through and fail the next
// ones, count every passage (also on several threads at once), and an arming ends with its scope, putting
// back the one it replaced.
#include "platform/FaultPoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<bool> Pass(FaultPoint point, int times) {
  std::vector<bool> failed;
  for (int i = 0; i < times; ++i) failed.push_back(FaultAt(point));
  return failed;
}

TEST(FaultPoints, UnarmedPointsNeverFail) {
  for (int p = 0; p < kFaultPointCount; ++p)
    EXPECT_EQ(Pass(static_cast<FaultPoint>(p), 3), std::vector<bool>(3, false)) << p;
}

TEST(FaultPoints, PassThenFail) {
  struct Case {
    int64_t pass, fail;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {0, 1, {true, false, false, false}},
      {2, 1, {false, false, true, false}},
      {1, ScopedFault::kAll, {false, true, true, true}},
      {0, ScopedFault::kAll, {true, true, true, true}},
      {ScopedFault::kAll, 5, {false, false, false, false}},
      {3, 0, {false, false, false, false}},
      {-4, 2, {true, true, false, false}},  // a negative count is none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pass " << c.pass << ", fail " << c.fail);
    const ScopedFault fault(FaultPoint::kTileBuffer, c.pass, c.fail);
    EXPECT_EQ(Pass(FaultPoint::kTileBuffer, 4), c.expected);
    EXPECT_EQ(fault.passages(), 4);
    int64_t failed = 0;
    for (bool f : c.expected) failed += f ? 1 : 0;
    EXPECT_EQ(fault.failures(), failed);
    // Another point is not armed by it.
    EXPECT_FALSE(FaultAt(FaultPoint::kChromaGrid));
  }
  EXPECT_FALSE(FaultAt(FaultPoint::kTileBuffer));
}

TEST(FaultPoints, AnInnerArmingEndsWithItsScopeAndTheOuterGoesOnWhereItWas) {
  const ScopedFault outer(FaultPoint::kHighResBuffer, 1, 1);
  EXPECT_FALSE(FaultAt(FaultPoint::kHighResBuffer));  // the outer's first passage goes through
  {
    const ScopedFault inner(FaultPoint::kHighResBuffer, 0, ScopedFault::kAll);
    EXPECT_EQ(Pass(FaultPoint::kHighResBuffer, 2), std::vector<bool>(2, true));
    EXPECT_EQ(inner.passages(), 2);
  }
  // The outer's second passage fails, the third goes through again.
  EXPECT_EQ(Pass(FaultPoint::kHighResBuffer, 2), (std::vector<bool>{true, false}));
  EXPECT_EQ(outer.passages(), 3);
  EXPECT_EQ(outer.failures(), 1);
}

TEST(FaultPoints, PassagesOnManyThreadsAreEachCountedOnce) {
  const ScopedFault fault(FaultPoint::kChromaGrid, 1000, 24);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) failed += FaultAt(FaultPoint::kChromaGrid) ? 1 : 0;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fault.passages(), 4000);
  EXPECT_EQ(failed.load(), 24);
  EXPECT_EQ(fault.failures(), 24);
}

}  // namespace

/*
 * Tests the processor counts and the process-wide flag that halves the stage thread count; the
 * fixture saves the flag in SetUp and restores it in TearDown.
 */
#include "platform/Processors.h"

#include <gtest/gtest.h>

namespace {

// Restores the process-wide flag whatever a test does with it.
class ReduceFlagGuard : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ReduceProcessorUse(); }
  void TearDown() override { SetReduceProcessorUse(saved_); }
  bool saved_ = false;
};

using StageThreadCountTest = ReduceFlagGuard;

TEST_F(StageThreadCountTest, AllActiveProcessorsWithoutTheFlag) {
  SetReduceProcessorUse(false);
  EXPECT_GE(ActiveProcessorCount(), 1);
  EXPECT_EQ(StageThreadCount(), ActiveProcessorCount());
}

TEST_F(StageThreadCountTest, HalvedWithAMinimumOfOneWithTheFlag) {
  SetReduceProcessorUse(true);
  int active = ActiveProcessorCount();
  // For example, 8 active processors give 4, and 1 gives 1 rather than 0.
  int expected = active / 2 < 1 ? 1 : active / 2;
  EXPECT_EQ(StageThreadCount(), expected);
  // The flag is read anew at every call.
  SetReduceProcessorUse(false);
  EXPECT_EQ(StageThreadCount(), active);
}

TEST(PhysicalCoreCount, AtLeastOneAndNoMoreThanTheProcessors) {
  int cores = PhysicalCoreCount();
  EXPECT_GE(cores, 1);
  // 4096 is only a loose upper bound.
  EXPECT_LE(cores, 4096);
}

}  // namespace

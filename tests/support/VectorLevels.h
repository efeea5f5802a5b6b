// A kernel test as a table over the vector levels: the same checks at every level this process may use
// (UsableVectorLevels(), which TALVOREN_SIMD lowers), each under a guard that puts the level back however
// the checks end.
#pragma once

#include <gtest/gtest.h>

#include "platform/VectorLevel.h"

// Runs check() at every usable level, lowest first, with the level's name in the messages of its failures;
// stops at the first level whose checks fail fatally.
template <typename Check>
void AtEveryVectorLevel(Check check) {
  for (VectorLevel level : UsableVectorLevels()) {
    ScopedVectorLevel guard(level);
    SCOPED_TRACE(testing::Message() << "vector level " << VectorLevelName(level));
    check();
    if (testing::Test::HasFatalFailure()) return;
  }
}

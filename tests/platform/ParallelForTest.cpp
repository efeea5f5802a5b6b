// ParallelFor: every index runs exactly once on at most the threads asked for, a thread that cannot be
// started leaves its share to the others, a cancelled stage takes no further index, and the band rows cover
// the rows once.
#include "platform/ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/FaultPoints.h"
#include "platform/StageCancel.h"

namespace {

// Runs count indices on `threads` threads; the number of runs of each index and the workers seen.
struct Outcome {
  std::vector<int> runs;
  std::vector<int> workers;
};

Outcome RunIndices(int threads, int64_t count) {
  Outcome o;
  std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
  std::vector<std::atomic<int>> workers(static_cast<size_t>(threads > 0 ? threads : 1));
  ParallelFor(threads, count, [&](int64_t index, int worker) {
    runs[static_cast<size_t>(index)].fetch_add(1);
    workers[static_cast<size_t>(worker)].fetch_add(1);
  });
  for (auto& r : runs) o.runs.push_back(r.load());
  for (auto& w : workers) o.workers.push_back(w.load());
  return o;
}

TEST(ParallelFor, EveryIndexRunsOnceOnTheThreadsAskedFor) {
  struct Case {
    int threads;
    int64_t count;
    int64_t starts;
  };
  for (const Case c : {Case{1, 5, 0}, Case{4, 1, 0}, Case{4, 3, 2}, Case{4, 1000, 3}, Case{0, 7, 0}, Case{-2, 7, 0}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " indices");
    const ScopedFault starts(FaultPoint::kThreadStart, ScopedFault::kAll, 0);
    const Outcome o = RunIndices(c.threads, c.count);
    EXPECT_EQ(starts.passages(), c.starts);
    EXPECT_EQ(o.runs, std::vector<int>(static_cast<size_t>(c.count), 1));
  }
  // Nothing to do: no thread, nothing run.
  const ScopedFault starts(FaultPoint::kThreadStart, ScopedFault::kAll, 0);
  ParallelFor(4, 0, [](int64_t, int) { ADD_FAILURE() << "ran an index of none"; });
  EXPECT_EQ(starts.passages(), 0);
}

TEST(ParallelFor, AThreadThatCannotStartLeavesItsShareToTheOthers) {
  for (int starts : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << starts << " threads may start");
    const ScopedFault limit(FaultPoint::kThreadStart, starts);
    const Outcome o = RunIndices(4, 400);
    EXPECT_EQ(o.runs, std::vector<int>(400, 1));
    // Workers beyond the ones that started never ran, and after the first refusal no start was tried.
    for (int w = starts + 1; w < 4; ++w) EXPECT_EQ(o.workers[static_cast<size_t>(w)], 0) << w;
    EXPECT_EQ(limit.passages(), starts + 1);
  }
  // No thread at all: the calling thread runs every index.
  const ScopedFault none(FaultPoint::kThreadStart, 0);
  const Outcome o = RunIndices(8, 100);
  EXPECT_EQ(o.runs, std::vector<int>(100, 1));
  EXPECT_EQ(o.workers[0], 100);
}

// A cancelled job's stage takes no more indices: none when cancelled before, about one a thread when cancelled
// at the first (the threads look before each index they take). The started threads answer to the calling
// thread's cancel, and indices run in order, so the ones that ran are the first ones.
TEST(ParallelFor, ACancelledStageTakesNoFurtherIndex) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    for (int64_t cancelAt : {1, 2, 3}) {
      const StageCancelAfter cancel(cancelAt);
      const ScopedStageCancel scope(&cancel);
      std::vector<std::atomic<int>> runs(1000);
      std::atomic<int> seenCancelled{0};
      ParallelFor(threads, 1000, [&](int64_t index, int) {
        runs[static_cast<size_t>(index)].fetch_add(1);
        if (CurrentStageCancel() == &cancel) seenCancelled.fetch_add(1);
      });
      int ran = 0;
      for (auto& r : runs) ran += r.load();
      EXPECT_LE(ran, cancelAt - 1 + threads - 1) << "cancelled at question " << cancelAt;
      for (int i = 0; i < ran; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << i;
      EXPECT_EQ(seenCancelled.load(), ran);
    }
  }
  // Without a cancel in force every index runs.
  EXPECT_EQ(RunIndices(4, 1000).runs, std::vector<int>(1000, 1));
}

TEST(BandRows, BandsCoverTheRowsOnceWithTheLongerOnesFirst) {
  for (int64_t rows : {1, 7, 100, 101}) {
    for (int64_t bands : {1, 3, 7}) {
      int64_t next = 0;
      for (int64_t i = 0; i < bands; ++i) {
        int64_t first = 0, end = 0;
        BandRows(rows, bands, i, &first, &end);
        EXPECT_EQ(first, next) << rows << " rows, band " << i << " of " << bands;
        EXPECT_GE(end - first, rows / bands);
        EXPECT_LE(end - first, rows / bands + 1);
        next = end;
      }
      EXPECT_EQ(next, rows);
    }
  }
}

}  // namespace

/*
 * Exercises how qv_dng_host runs dng_area_task work: QvComputeRowBands splits an area into row
 * bands, and PerformAreaTask calls Start once, Process per tile under a thread index on worker
 * threads or the calling thread, then Finish. Tasks named with the tile-writer prefix get one
 * stream per tile instead. RecordingTask logs every call with its thread and counts how often each
 * pixel is processed, while ScopedFault makes thread starts fail so the fallbacks run. Further
 * tests cover exceptions and cancels reaching the caller, the reported thread count,
 * qv_dng_abort_sniffer and qv_dng_buffer_image.
 */
#include "process/QvDngHost.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dngkit/dng_area_task.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_tag_types.h"
#include "platform/FaultPoints.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"

namespace {

// Restores the process-wide reduce flag whatever a test does with it.
class QvDngHostTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ReduceProcessorUse(); }
  void TearDown() override { SetReduceProcessorUse(saved_); }
  bool saved_ = false;
};

// One Process call; the thread is kept so tests can check that a thread index never moves between
// threads.
struct TileCall {
  uint32 threadIndex;
  dng_rect tile;
  pthread_t thread;
};

// Records every Start, Process and Finish, and counts how often each pixel of its area is processed.
class RecordingTask : public dng_area_task {
 public:
  // counts_ holds one counter per pixel of area, row by row; the three limits go straight into the
  // fields the host reads when splitting the work.
  RecordingTask(const char* name, const dng_rect& area, uint32 maxThreads, uint32 minArea, dng_point maxTile)
      : dng_area_task(name), area_(area), counts_(static_cast<size_t>(area.H()) * area.W()) {
    fMaxThreads = maxThreads;
    fMinTaskArea = minArea;
    fMaxTileSize = maxTile;
  }
  // The coverage test sets a cell height of 2 for even thread limits, so band heights rounded to
  // the cell are covered too.
  void SetUnitCell(dng_point cell) { fUnitCell = cell; }

  // Records what the host passes, then throws when throwInStart is set, before any Process call
  // can happen.
  void Start(uint32 threadCount, const dng_rect&, const dng_point& tileSize, dng_memory_allocator* allocator,
             dng_abort_sniffer*) override {
    startThreads = static_cast<int>(threadCount);
    startTile = tileSize;
    startAllocator = allocator;
    if (throwInStart) ThrowMemoryFull("start");
  }
  // inFlight is raised first and lowered on both ways out, so 0 after PerformAreaTask returns or
  // throws shows no Process call was still running; calls is locked because several threads append
  // at once.
  void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer*) override {
    inFlight.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls.push_back(TileCall{threadIndex, tile, pthread_self()});
    }
    // The 2 ms sleep keeps the other bands busy while this one fails, so the exception has to wait
    // for threads still working.
    if (static_cast<int>(threadIndex) == throwOnThread) {
      usleep(2000);
      inFlight.fetch_sub(1);
      Throw_dng_error(dng_error_write_file, "tile write");
    }
    // Only thread index 0 sets the watched cancel int, with an atomic store since other threads
    // read it, so the cancel arrives while the task is running.
    if (watched != nullptr && threadIndex == 0) __atomic_store_n(watched, 1, __ATOMIC_RELEASE);
    // Pixels of a tile outside area_ are skipped, so only the area itself is checked for coverage.
    for (int32 r = tile.t; r < tile.b; ++r)
      for (int32 c = tile.l; c < tile.r; ++c)
        if (area_.Contains(dng_point(r, c)))
          counts_[static_cast<size_t>(r - area_.t) * area_.W() + (c - area_.l)].fetch_add(1);
    // The 200 µs pause keeps tiles slow enough that threads overlap and a cancel lands before
    // every tile is done.
    usleep(200);
    inFlight.fetch_sub(1);
  }
  void Finish(uint32 threadCount) override { finishThreads = static_cast<int>(threadCount); }

  // A pixel never processed (0) or processed twice (2) fails the check.
  bool EveryPixelOnce() const {
    return std::all_of(counts_.begin(), counts_.end(), [](const std::atomic<uint8_t>& c) { return c.load() == 1; });
  }
  // The rows each thread index covered, as one rectangle per index.
  std::map<uint32, dng_rect> BandsByIndex() const {
    std::map<uint32, dng_rect> bands;
    // Joins the tiles of each index; tiles (0, 0, 128, 128) and (0, 128, 128, 256) of index 0 give
    // (0, 0, 128, 256).
    for (const TileCall& c : calls) bands[c.threadIndex] = bands[c.threadIndex] | c.tile;
    return bands;
  }

  std::vector<TileCall> calls;
  // -1 means the call never came; the failure tests expect finishThreads to stay -1.
  int startThreads = -1;
  int finishThreads = -1;
  dng_point startTile;
  dng_memory_allocator* startAllocator = nullptr;
  int throwOnThread = -1;
  bool throwInStart = false;
  int* watched = nullptr;
  std::atomic<int> inFlight{0};

 private:
  dng_rect area_;
  std::vector<std::atomic<uint8_t>> counts_;
  std::mutex mutex_;
};

// Every call of one thread index came from one thread.
bool EachIndexOnOneThread(const RecordingTask& task) {
  std::map<uint32, pthread_t> threadOf;
  for (const TileCall& c : task.calls) {
    // emplace keeps the first thread seen for an index; any later call of that index on another
    // thread fails the check.
    auto [at, added] = threadOf.emplace(c.threadIndex, c.thread);
    if (!added && !pthread_equal(at->second, c.thread)) return false;
  }
  return true;
}

// The distinct threads that processed tiles.
std::vector<pthread_t> ThreadsSeen(const RecordingTask& task) {
  // A linear search with pthread_equal, since pthread_t values need not compare with ==.
  std::vector<pthread_t> seen;
  for (const TileCall& c : task.calls)
    if (std::none_of(seen.begin(), seen.end(), [&](pthread_t t) { return pthread_equal(t, c.thread); }))
      seen.push_back(c.thread);
  return seen;
}

TEST(QvRowBands, HeightsAndCountsOfTheBandSplit) {
  struct Case {
    // h x w is the area, n the thread limit, rows and bands the expected band height and count;
    // e.g. 1000 rows over 8 threads give 125 rows, raised to 128, and 7 bands, the last taking
    // 1000 - 6 x 128 = 232 rows, as the next test checks.
    uint32 h, w, n, minArea, tileHeight, cell, rows, bands;
  };
  const Case cases[] = {
      {1000, 3000, 8, 4096, 128, 1, 128, 7},   // rows 125 is below minRows 128
      {1000, 3000, 8, 4096, 128, 2, 128, 7},   // a cell of 2 keeps 128
      {10000, 4001, 8, 4096, 128, 1, 1248, 8}, // lowered to a multiple of 32
      {1000, 4001, 16, 0, 100, 1, 128, 7},     // raised above minRows to the next multiple of 32
      {10000, 3000, 8, 4096, 128, 1, 1248, 8}, // 1250 x 3000 is not a multiple of 32, 1248 x 3000 is
      {200, 3000, 8, 4096, 128, 1, 128, 1},    // fewer than 2 x minRows rows: one band
      {50, 10, 8, 0, 16, 1, 32, 1},            // shorter than 2 x minRows: one band
      {1000, 100, 4, 1000000, 16, 1, 1000, 1}, // a large minimum area takes the whole height
  };
  for (const Case& c : cases) {
    QvRowBands b = QvComputeRowBands(c.h, c.w, c.n, c.minArea, c.tileHeight, c.cell);
    EXPECT_EQ(b.rows, c.rows) << c.h << " x " << c.w << " n=" << c.n;
    EXPECT_EQ(b.bands, c.bands) << c.h << " x " << c.w << " n=" << c.n;
  }
}

TEST_F(QvDngHostTest, EightThreadsOverAThousandRowsMakeSevenBands) {
  SetReduceProcessorUse(false);
  if (StageThreadCount() < 8) GTEST_SKIP() << "needs 8 active processors";
  const dng_rect area(0, 0, 1000, 3000);
  RecordingTask task("band_task", area, 8, 4096, dng_point(128, 128));
  qv_dng_host host;
  host.PerformAreaTask(task, area);
  // The host reports the 8 threads it may use, but Start and Finish get 7 because only 7 bands
  // exist.
  EXPECT_EQ(host.PerformAreaTaskThreads(), 8u);
  EXPECT_EQ(task.startThreads, 7);
  EXPECT_EQ(task.finishThreads, 7);
  EXPECT_EQ(task.startTile, dng_point(128, 128));
  // With no allocator given to the host, Start receives the default DNG allocator.
  EXPECT_EQ(task.startAllocator, &gDefaultDNGMemoryAllocator);
  EXPECT_TRUE(task.EveryPixelOnce());
  auto bands = task.BandsByIndex();
  ASSERT_EQ(bands.size(), 7u);
  for (uint32 i = 0; i < 6; ++i) EXPECT_EQ(bands[i], dng_rect(128 * i, 0, 128 * (i + 1), 3000)) << i;
  EXPECT_EQ(bands[6], dng_rect(768, 0, 1000, 3000));
  // Each band ran on one thread, six of them started and the calling thread.
  EXPECT_TRUE(EachIndexOnOneThread(task));
  EXPECT_LE(ThreadsSeen(task).size(), 7u);
}

// A band whose thread cannot be started runs on another thread under its own thread index, so the state
// that Start made for that index serves it alone; every pixel is processed once.
TEST_F(QvDngHostTest, ABandWhoseThreadCannotStartRunsOnAnotherUnderItsOwnIndex) {
  SetReduceProcessorUse(false);
  if (StageThreadCount() < 4) GTEST_SKIP() << "needs 4 active processors";
  const dng_rect area(0, 0, 1000, 3000);
  for (int started : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << started << " threads start");
    RecordingTask task("band_task", area, 4, 4096, dng_point(128, 128));
    // failures() is expected to be 1 in every round, and at most started + 1 threads (the started
    // workers and the calling thread) appear in the calls.
    const ScopedFault starts(FaultPoint::kThreadStart, started);
    qv_dng_host host;
    host.PerformAreaTask(task, area);
    EXPECT_EQ(task.startThreads, 4);
    EXPECT_EQ(task.finishThreads, 4);
    EXPECT_TRUE(task.EveryPixelOnce());
    const auto bands = task.BandsByIndex();
    // 4 threads split 1000 rows into 250, lowered to 248; the last band takes 1000 - 3 x 248 = 256
    // rows.
    ASSERT_EQ(bands.size(), 4u);
    // 250 rows of 3000 are no multiple of 32 samples; 248 rows are.
    for (uint32 i = 0; i < 3; ++i) EXPECT_EQ(bands.at(i), dng_rect(248 * i, 0, 248 * (i + 1), 3000)) << i;
    EXPECT_EQ(bands.at(3), dng_rect(744, 0, 1000, 3000));
    EXPECT_TRUE(EachIndexOnOneThread(task));
    EXPECT_LE(ThreadsSeen(task).size(), static_cast<size_t>(started + 1));
    EXPECT_EQ(starts.failures(), 1);
  }
}

TEST_F(QvDngHostTest, EveryPixelIsProcessedExactlyOnceForAnyThreadLimit) {
  SetReduceProcessorUse(false);
  // The areas include a single pixel, a negative top and widths that are multiples of neither the
  // tile nor 32.
  const dng_rect areas[] = {dng_rect(0, 0, 1, 1),        dng_rect(5, 7, 12, 20),
                            dng_rect(-40, 3, 700, 4004), dng_rect(0, 0, 2000, 97),
                            dng_rect(10, 10, 300, 33)};
  for (const dng_rect& area : areas)
    for (uint32 maxThreads : {1u, 2u, 3u, 5u, 8u, 16u, 128u})
      for (uint32 minArea : {0u, 4096u}) {
        RecordingTask task("coverage", area, maxThreads, minArea, dng_point(64, 128));
        task.SetUnitCell(dng_point(maxThreads % 2 == 0 ? 2 : 1, 1));
        qv_dng_host host;
        host.PerformAreaTask(task, area);
        EXPECT_TRUE(task.EveryPixelOnce()) << area.t << "," << area.l << "," << area.b << "," << area.r
                                           << " maxThreads " << maxThreads;
        // The reported count is min(processors, limit) even for a 1 x 1 area, where there are
        // fewer bands than threads.
        EXPECT_EQ(host.PerformAreaTaskThreads(), std::min<uint32>(StageThreadCount(), maxThreads));
        EXPECT_EQ(task.startThreads, task.finishThreads);
        // Every thread index lies below the count Start announced.
        for (const TileCall& c : task.calls) EXPECT_LT(static_cast<int>(c.threadIndex), task.startThreads);
      }
}

TEST_F(QvDngHostTest, ThreadCountFollowsTheReduceFlagAndTheLastTasksLimit) {
  const uint32 active = static_cast<uint32>(ActiveProcessorCount());
  SetReduceProcessorUse(true);
  qv_dng_host host;
  // With the flag set the host uses half the active processors, but at least one: 8 give 4, 1
  // gives 1.
  EXPECT_EQ(host.PerformAreaTaskThreads(), std::max<uint32>(1, active / 2));
  // The flag is read anew at every task.
  SetReduceProcessorUse(false);
  const dng_rect area(0, 0, 64, 64);
  RecordingTask wide("wide", area, 128, 0, dng_point(16, 16));
  host.PerformAreaTask(wide, area);
  // A limit of 128 exceeds the processors, so the full active count comes back.
  EXPECT_EQ(host.PerformAreaTaskThreads(), active);
  RecordingTask four("four", area, 4, 0, dng_point(16, 16));
  host.PerformAreaTask(four, area);
  EXPECT_EQ(host.PerformAreaTaskThreads(), std::min<uint32>(active, 4));
  // A limit of 1 keeps all work on the calling thread, as the loop below checks.
  RecordingTask one("one", dng_rect(0, 0, 1000, 1000), 1, 0, dng_point(16, 16));
  host.PerformAreaTask(one, dng_rect(0, 0, 1000, 1000));
  EXPECT_EQ(host.PerformAreaTaskThreads(), 1u);
  EXPECT_EQ(one.startThreads, 1);
  for (const TileCall& c : one.calls) EXPECT_TRUE(pthread_equal(c.thread, pthread_self()));
}

TEST_F(QvDngHostTest, TileWriterTasksRunOneThreadPerTileStream) {
  SetReduceProcessorUse(false);
  const uint32 n = static_cast<uint32>(StageThreadCount());
  for (uint32 k : {1u, 2u, 4u, 8u}) {
    // 16 rows by 16 x k columns make exactly k tiles of 16 x 16, and m = min(processors, k)
    // streams are expected.
    const dng_rect area(0, 0, 16, static_cast<int32>(16 * k));
    RecordingTask task("dng_write_tiles_task", area, 128, 0, dng_point(16, 16));
    qv_dng_host host;
    host.PerformAreaTask(task, area);
    const uint32 m = std::min(n, k);
    if (m < 2) {
      EXPECT_EQ(task.startThreads, 1);
      ASSERT_EQ(task.calls.size(), k);  // the whole area walked on the calling thread
      EXPECT_TRUE(pthread_equal(task.calls[0].thread, pthread_self()));
      continue;
    }
    // Whether or not threads can be started, every stream runs once under its own index.
    for (bool threads : {true, false}) {
      RecordingTask streams("dng_write_tiles_task", area, 128, 0, dng_point(16, 16));
      // kAll lets every thread start and 0 lets none; passages() is then expected to be m - 1,
      // with one stream left on the caller, or 1, a single refused start.
      const ScopedFault starts(FaultPoint::kThreadStart, threads ? ScopedFault::kAll : 0);
      qv_dng_host alone;
      alone.PerformAreaTask(streams, area);
      EXPECT_EQ(streams.startThreads, static_cast<int>(m)) << k;
      EXPECT_EQ(streams.finishThreads, static_cast<int>(m));
      ASSERT_EQ(streams.calls.size(), m);
      std::vector<uint32> indices;
      for (const TileCall& c : streams.calls) {
        // Every call is expected to get the rect (0, 0, 16, 16) whatever its stream, so only the
        // thread index tells the streams apart.
        EXPECT_EQ(c.tile, dng_rect(0, 0, 16, 16));
        if (!threads) {
          EXPECT_TRUE(pthread_equal(c.thread, pthread_self()));
        }
        indices.push_back(c.threadIndex);
      }
      std::sort(indices.begin(), indices.end());
      for (uint32 i = 0; i < m; ++i) EXPECT_EQ(indices[i], i);
      EXPECT_LE(ThreadsSeen(streams).size(), static_cast<size_t>(m));
      EXPECT_EQ(starts.passages(), static_cast<int64_t>(threads ? m - 1 : 1));
    }
  }
}

TEST_F(QvDngHostTest, AnEarlierTasksThreadLimitSizesTheNextTileWriter) {
  SetReduceProcessorUse(false);
  if (StageThreadCount() < 4) GTEST_SKIP() << "needs 4 active processors";
  qv_dng_host host;
  const dng_rect small(0, 0, 256, 256);
  RecordingTask limited("limited", small, 4, 0, dng_point(16, 16));
  host.PerformAreaTask(limited, small);
  ASSERT_EQ(host.PerformAreaTaskThreads(), 4u);
  // The tile writer sizes its area from the host's answer: k = min(tiles, threads) tiles of 16 x 16.
  const uint32 tiles = 40;
  const uint32 k = std::min(tiles, host.PerformAreaTaskThreads());
  const dng_rect area(0, 0, 16, static_cast<int32>(16 * k));
  RecordingTask writer("dng_write_tiles_task", area, 128, 0, dng_point(16, 16));
  host.PerformAreaTask(writer, area);
  // The writer area holds 4 tiles because of the earlier limit of 4, so 4 streams run even though
  // its own limit is 128.
  EXPECT_EQ(writer.startThreads, 4);
  EXPECT_EQ(writer.calls.size(), 4u);
  // The writer's own limit is the default, so the host reports the full count again.
  EXPECT_EQ(host.PerformAreaTaskThreads(), static_cast<uint32>(StageThreadCount()));
}

TEST_F(QvDngHostTest, OnlyTheFullFifteenCharacterPrefixSelectsTheTileWriterPath) {
  SetReduceProcessorUse(false);
  if (StageThreadCount() < 2) GTEST_SKIP() << "needs 2 active processors";
  const dng_rect area(0, 0, 16, 128);
  // "dng_write_tile" is one character short of the prefix, and null and empty names must not
  // select the writer path either.
  for (const char* name : {"dng_write_tile", static_cast<const char*>(nullptr), ""}) {
    RecordingTask task(name, area, 128, 0, dng_point(16, 16));
    qv_dng_host host;
    host.PerformAreaTask(task, area);
    // Row bands: 16 rows make one band, walked tile by tile on the calling thread.
    EXPECT_EQ(task.startThreads, 1);
    // 16 x 128 in 16 x 16 tiles gives 128 / 16 = 8 tiles in the single band.
    EXPECT_EQ(task.calls.size(), 8u);
    EXPECT_TRUE(task.EveryPixelOnce());
  }
}

TEST_F(QvDngHostTest, AWorkerThreadsExceptionReachesTheCallerAfterAllThreadsAreJoined) {
  SetReduceProcessorUse(false);
  if (StageThreadCount() < 3) GTEST_SKIP() << "needs 3 active processors";
  // The failing band is tried at each of the thread indices 0 to 2 that the limit of 3 allows.
  const dng_rect area(0, 0, 2000, 512);
  for (int throwOn : {0, 1, 2}) {
    RecordingTask task("failing", area, 3, 0, dng_point(32, 512));
    task.throwOnThread = throwOn;  // the band of that thread index, whichever thread runs it
    qv_dng_host host;
    try {
      host.PerformAreaTask(task, area);
      ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
      EXPECT_EQ(e.ErrorCode(), dng_error_write_file);
      EXPECT_EQ(e.Message(), "tile write");
    }
    // 0 shows every Process call had ended before the exception left PerformAreaTask.
    EXPECT_EQ(task.inFlight.load(), 0);
    EXPECT_EQ(task.finishThreads, -1);  // Finish is not called for a failed task
    const size_t calls = task.calls.size();
    // After a 20 ms wait the call count must not grow, so no thread kept working past the throw.
    usleep(20000);
    EXPECT_EQ(task.calls.size(), calls);  // nothing runs any more
  }
  // Without threads the bands run on the calling thread in order: the band after the failing one never runs.
  {
    RecordingTask task("failing alone", area, 3, 0, dng_point(32, 512));
    task.throwOnThread = 1;
    const ScopedFault noThreads(FaultPoint::kThreadStart, 0);
    qv_dng_host host;
    EXPECT_THROW(host.PerformAreaTask(task, area), dng_exception);
    EXPECT_EQ(task.finishThreads, -1);
    for (const TileCall& c : task.calls) {
      EXPECT_TRUE(pthread_equal(c.thread, pthread_self()));
      EXPECT_LT(c.threadIndex, 2u);
    }
  }
  // An exception in Start leaves before any thread starts.
  RecordingTask task("start fails", area, 3, 0, dng_point(32, 512));
  task.throwInStart = true;
  qv_dng_host host;
  EXPECT_THROW(host.PerformAreaTask(task, area), dng_exception);
  EXPECT_TRUE(task.calls.empty());
}

TEST_F(QvDngHostTest, ATileWritersFailureReachesTheCaller) {
  SetReduceProcessorUse(false);
  if (StageThreadCount() < 2) GTEST_SKIP() << "needs 2 active processors";
  const dng_rect area(0, 0, 16, 64);
  RecordingTask task("dng_write_tiles_task", area, 128, 0, dng_point(16, 16));
  // 16 x 64 makes up to four streams; the one with index 1 throws, and inFlight must be 0
  // afterwards.
  task.throwOnThread = 1;
  qv_dng_host host;
  EXPECT_THROW(host.PerformAreaTask(task, area), dng_exception);
  EXPECT_EQ(task.inFlight.load(), 0);
}

TEST_F(QvDngHostTest, TheSnifferCancelsARunningTask) {
  int cancel = 0;
  qv_dng_abort_sniffer sniffer(&cancel);
  qv_dng_host host(nullptr, &sniffer);
  const dng_rect area(0, 0, 1024, 256);
  // 1024 x 256 in 16 x 256 tiles is 64 tiles across up to 4 threads.
  RecordingTask task("cancelled", area, 4, 0, dng_point(16, 256));
  // Index 0 sets the cancel int on its first tile, so the sniffer finds it set while other tiles
  // remain.
  task.watched = &cancel;
  try {
    host.PerformAreaTask(task, area);
    ADD_FAILURE() << "no exception";
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_user_canceled);
  }
  EXPECT_LT(task.calls.size(), 64u);  // not every tile was processed
}

// A job's cancel stops a task of its stage whether its sniffer or its threads notice it first: the sniffer
// given the stage's cancel throws, and bands that ParallelFor leaves for the cancel end the task the same way.
TEST_F(QvDngHostTest, TheJobsCancelStopsATaskOfItsStage) {
  const dng_rect area(0, 0, 1024, 256);
  for (int64_t at : {1, 2, 5}) {
    SCOPED_TRACE(testing::Message() << "cancelled at question " << at);
    // StageCancelAfter(at) becomes the current stage's cancel for this scope, and the sniffer
    // takes it from CurrentStageCancel().
    const StageCancelAfter cancel(at);
    const ScopedStageCancel scope(&cancel);
    qv_dng_abort_sniffer sniffer(nullptr, CurrentStageCancel());
    qv_dng_host host(nullptr, &sniffer);
    RecordingTask task("cancelled", area, 4, 0, dng_point(16, 256));
    try {
      host.PerformAreaTask(task, area);
      ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
      EXPECT_EQ(e.ErrorCode(), dng_error_user_canceled);
    }
    EXPECT_EQ(task.finishThreads, -1);
    // The bound allows `at` tiles plus one more per stage thread.
    EXPECT_LE(task.calls.size(), static_cast<size_t>(at + StageThreadCount()));  // of 64 tiles
  }
  // Without a cancel the same task runs through.
  qv_dng_abort_sniffer sniffer(nullptr, nullptr);
  qv_dng_host host(nullptr, &sniffer);
  RecordingTask task("whole", area, 4, 0, dng_point(16, 256));
  host.PerformAreaTask(task, area);
  EXPECT_TRUE(task.EveryPixelOnce());
}

TEST(QvDngAbortSniffer, ThrowsUserCancelledOnceTheWatchedIntIsSet) {
  int watched = 0;
  qv_dng_abort_sniffer sniffer(&watched);
  EXPECT_TRUE(sniffer.ThreadSafe());
  EXPECT_FALSE(sniffer.SupportsPriorityWait());
  EXPECT_EQ(sniffer.Priority(), dng_priority_high);
  EXPECT_NO_THROW(sniffer.Sniff());
  EXPECT_FALSE(sniffer.Busy());
  // Any nonzero value counts as set, negative ones too, and Busy stays false after each throw.
  for (int value : {1, -1, 42}) {
    watched = value;
    try {
      dng_abort_sniffer::SniffForAbort(&sniffer);
      ADD_FAILURE() << "no exception for " << value;
    } catch (const dng_exception& e) {
      EXPECT_EQ(e.ErrorCode(), dng_error_user_canceled);
    }
    EXPECT_FALSE(sniffer.Busy());
  }
  // With no watched int, Sniff does not throw.
  qv_dng_abort_sniffer unwatched(nullptr);
  EXPECT_NO_THROW(unwatched.Sniff());
}

TEST(QvDngBufferImage, StepsForEachLayout) {
  struct Case {
    int32 rowStep;
    bool planar;
    int32 row, col, plane;
  };
  // Steps count samples, not bytes: packed interleaved rows are 3 x 4000 = 12000 samples and
  // planar rows 4000 with planes 4000 x 10 = 40000 apart, while an explicit row step of 4096 puts
  // planes 4096 x 10 = 40960 apart.
  const uint32 w = 4000, h = 10, planes = 3;
  const Case cases[] = {
      {0, false, 12000, 3, 1},
      {0, true, 4000, 1, 40000},
      {12288, false, 12288, 3, 1},
      {4096, true, 4096, 1, 40960},
  };
  // 200000 samples cover the largest layout, 3 x 40960 = 122880.
  std::vector<uint16> memory(200000);
  for (const Case& c : cases) {
    qv_dng_buffer_image image(dng_rect(h, w), planes, ttShort, memory.data(), c.rowStep, c.planar);
    const dng_pixel_buffer& b = image.Buffer();
    EXPECT_EQ(b.fRowStep, c.row);
    EXPECT_EQ(b.fColStep, c.col);
    EXPECT_EQ(b.fPlaneStep, c.plane);
    EXPECT_EQ(b.fPixelSize, 2u);
    EXPECT_EQ(b.fPlane, 0u);
    EXPECT_EQ(b.fPlanes, planes);
    EXPECT_EQ(b.fArea, dng_rect(h, w));
    EXPECT_EQ(b.fData, memory.data());
  }
  // A row step of 8 bytes leaves 2 spare after 2 pixels of 3 one-byte samples.
  qv_dng_buffer_image bytes(dng_rect(2u, 2u), 3, ttByte, memory.data(), 8, false);
  EXPECT_EQ(bytes.Buffer().fPixelSize, 1u);
  EXPECT_EQ(bytes.Buffer().fRowStep, 8);
}

TEST(QvDngBufferImage, OverflowingBoundsAreRefused) {
  uint16 pixel[3] = {};
  try {
    // Left -2 and right 0x7FFFFFFF give a width past the int32 range, so construction fails; so
    // does the negative row step below.
    qv_dng_buffer_image image(dng_rect(0, -2, 1, 0x7FFFFFFF), 3, ttShort, pixel, 0, false);
    ADD_FAILURE();
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_unknown);
    EXPECT_EQ(e.Message(), "Overflow computing rectangle width");
  }
  EXPECT_THROW(qv_dng_buffer_image(dng_rect(0, 0, 1, 1), 3, ttShort, pixel, -6, false), dng_exception);
}

TEST(QvDngBufferImage, ClippedTileBuffersPointIntoTheCallersMemory) {
  const uint32 w = 40, h = 30;
  std::vector<uint16> memory(3 * w * h);
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint16>(i);
  qv_dng_buffer_image image(dng_rect(h, w), 3, ttShort, memory.data(), 0, false);
  {
    // Rows -5..10 and columns 35..60 clip to the 40 x 30 image as (0, 35, 10, 40), so the data
    // starts at row 0, column 35, 35 x 3 samples in.
    dng_const_tile_buffer tile(image, dng_rect(-5, 35, 10, 60));
    EXPECT_EQ(tile.fArea, dng_rect(0, 35, 10, 40));
    EXPECT_EQ(tile.fData, memory.data() + 35 * 3);
    EXPECT_FALSE(tile.fDirty);
    EXPECT_EQ(*tile.ConstPixel_uint16(9, 39, 2), memory[(9 * w + 39) * 3 + 2]);
  }
  {
    // Rows 20..50 clip to 20..30, and the data starts (20 x 40 + 10) x 3 samples in.
    dng_dirty_tile_buffer tile(image, dng_rect(20, 10, 50, 20));
    EXPECT_EQ(tile.fArea, dng_rect(20, 10, 30, 20));
    EXPECT_EQ(tile.fData, memory.data() + (20 * w + 10) * 3);
    EXPECT_TRUE(tile.fDirty);
  }
}

TEST(QvDngBufferImage, GetPutCloneAndPixelType) {
  const uint32 w = 17, h = 9;
  std::vector<uint16> memory(3 * w * h);
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint16>(i * 31);
  qv_dng_buffer_image image(dng_rect(h, w), 3, ttShort, memory.data(), 0, false);
  // Float reads give samples in [0, 1]; writing them back restores the 16-bit values exactly.
  std::vector<real32> floats(3 * 5 * 4);
  // A 5 x 4 area (rows 2..7, columns 3..7) of 3 planes needs 60 floats.
  dng_pixel_buffer fb(dng_rect(2, 3, 7, 7), 0, 3, ttFloat, floats.data());
  image.Get(fb);
  EXPECT_FLOAT_EQ(*fb.ConstPixel_real32(2, 3, 1), memory[(2 * w + 3) * 3 + 1] / 65535.0f);
  *fb.DirtyPixel_real32(4, 4, 0) = 2.0f;  // clamped to 65535
  image.Put(fb);
  EXPECT_EQ(memory[(4 * w + 4) * 3 + 0], 65535);
  // A pixel left untouched keeps its exact value after the round trip through floats.
  EXPECT_EQ(memory[(4 * w + 5) * 3 + 2], static_cast<uint16>(((4 * w + 5) * 3 + 2) * 31));
  std::unique_ptr<dng_image> clone(image.Clone());
  EXPECT_TRUE(clone->EqualArea(image, image.Bounds(), 0, 3));
  memory[0] = 12345;
  EXPECT_FALSE(clone->EqualArea(image, image.Bounds(), 0, 3));  // the clone owns its pixels
  try {
    // ttByte would change the 2-byte sample size and is refused; ttSShort keeps it and is
    // accepted.
    image.SetPixelType(ttByte);
    ADD_FAILURE();
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.Message(), "Cannot change pixel size for existing image");
  }
  image.SetPixelType(ttSShort);
  EXPECT_EQ(image.PixelType(), static_cast<uint32>(ttSShort));
  EXPECT_EQ(image.Buffer().fPixelType, static_cast<uint32>(ttSShort));
}

}  // namespace

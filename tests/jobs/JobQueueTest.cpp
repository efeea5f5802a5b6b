/*
 * Tests JobQueue's bookkeeping through a Harness that adds jobs and runs the main queue on demand.
 * Each added job raises the batch total, and the percent is taken over twelve tasks per job. Task
 * counts and job completions feed getProcessingStats, and the counters return to zero when a batch
 * ends or is cancelled. The later tests cover first-in-first-out removal, the order of the two
 * halves of cancelling, sequence-number storage, and starting workers when thread creation is
 * limited by a fault point.
 */
#include "jobs/JobQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "JobTestSupport.h"
#include "platform/FaultPoints.h"

namespace {

using jobtest::DefaultOptions;
using jobtest::Harness;

TEST(JobQueue, QueuingCountsOneJobAndTwelveTasksAndPostsStatusFromTheQueue) {
  Harness h;
  h.add(DefaultOptions(), "/in/A.ORF");
  h.add(DefaultOptions(), "/in/B.ORF");
  int32_t percent = -1, completed = -1, total = -1;
  h.queue->getProcessingStats(&percent, &completed, &total);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(total, 2);
  EXPECT_EQ(h.queue->totalProcessingJobs(), 2u);
  // The status notifications arrive only when the main queue runs, with the queue as sender.
  EXPECT_TRUE(h.statusSenders.empty());
  // Each add queues one status operation on the main queue, so draining runs two here and only
  // then fills statusSenders.
  EXPECT_EQ(h.mainQueue.drain(), 2u);
  ASSERT_EQ(h.statusSenders.size(), 2u);
  EXPECT_EQ(h.statusSenders[0], h.queue.get());

  // First in, first out.
  std::unique_ptr<TalvorenProcessingJob> first(h.queue->removeJobFromProcessingQueue());
  std::unique_ptr<TalvorenProcessingJob> second(h.queue->removeJobFromProcessingQueue());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->mInputFileName.GetFullName(), "A.ORF");
  EXPECT_EQ(second->mInputFileName.GetFullName(), "B.ORF");
  // Taking a job does not count it done.
  EXPECT_EQ(h.queue->totalProcessingJobs(), 2u);
}

// Each job weighs twelve tasks, so for example 3 tasks of 2 jobs is 3/24 = 12.5%, which rounds to
// 13; 13 tasks of 1 job is 108.3%, which is cut to 100.
TEST(JobQueue, PercentIsRoundedAndCappedAtOneHundred) {
  struct Case {
    int jobs;
    int tasksDone;
    int32_t percent;
  };
  const Case cases[] = {
      {1, 13, 100},  // 108 is capped
      {2, 1, 4},     // 4.17
      {2, 3, 13},    // 12.5 rounds away from zero
      {1, 12, 100},
      {1, 0, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    for (int i = 0; i < c.jobs; ++i) h.add(DefaultOptions(), "/in/X.ORF");
    h.queue->updateProcessingJobTaskStatus(c.tasksDone);
    int32_t percent = -1;
    h.queue->getProcessingStats(&percent, nullptr, nullptr);
    EXPECT_EQ(percent, c.percent) << c.tasksDone << " of " << c.jobs * 12;
    // Cancelling clears the queued jobs and counters before the next case builds a fresh harness.
    h.queue->cancelProcessing();
  }
}

TEST(JobQueue, NoBatchGivesZeroPercentNotADivisionByZero) {
  Harness h;
  int32_t percent = -1, completed = -1, total = -1;
  h.queue->getProcessingStats(&percent, &completed, &total);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(total, 0);
  // A running job of a cancelled batch may still count tasks while there is no batch.
  h.queue->updateProcessingJobTaskStatus(3);
  h.queue->getProcessingStats(&percent, &completed, &total);
  EXPECT_EQ(percent, 0);
}

// 5 then -2 leaves 3 tasks of 24, which is 12.5% and rounds to 13; a negative count must reduce
// the sum rather than wrap to a huge unsigned value.
TEST(JobQueue, TaskCountsAreWidenedWithTheirSign) {
  Harness h;
  h.add(DefaultOptions(), "/in/A.ORF");
  h.add(DefaultOptions(), "/in/B.ORF");
  h.queue->updateProcessingJobTaskStatus(5);
  h.queue->updateProcessingJobTaskStatus(-2);
  int32_t percent = -1;
  h.queue->getProcessingStats(&percent, nullptr, nullptr);
  EXPECT_EQ(percent, 13);  // 3 of 24
  h.queue->cancelProcessing();
}

TEST(JobQueue, CountersReturnToZeroWhenTheLastJobOfTheBatchEnds) {
  Harness h;
  h.add(DefaultOptions(), "/in/A.ORF");
  h.add(DefaultOptions(), "/in/B.ORF");
  // Removing jobs leaves them counted in the batch; only updateProcessingJobStatus marks one
  // complete.
  delete h.queue->removeJobFromProcessingQueue();
  delete h.queue->removeJobFromProcessingQueue();
  h.queue->updateProcessingJobTaskStatus(12);
  h.queue->updateProcessingJobStatus();
  int32_t percent = -1, completed = -1, total = -1;
  h.queue->getProcessingStats(&percent, &completed, &total);
  // One job complete with its 12 tasks gives 12 of 24 tasks, so 50%.
  EXPECT_EQ(percent, 50);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(total, 2);
  h.queue->updateProcessingJobTaskStatus(12);
  h.queue->updateProcessingJobStatus();
  h.queue->getProcessingStats(&percent, &completed, &total);
  // Once completed reaches the total of 2, every counter resets instead of staying at 100%.
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(h.queue->totalProcessingJobs(), 0u);
}

TEST(JobQueue, CancellingRunsTheInterfaceHalfFirstThenEmptiesTheQueueAndZeroesTheCounters) {
  Harness h;
  for (int i = 0; i < 5; ++i) h.add(DefaultOptions(), "/in/X.ORF");
  uint64_t jobsSeenByInterface = 99;
  h.queue->setStopProcessingUIHandler([&] { jobsSeenByInterface = h.queue->totalProcessingJobs(); });
  h.queue->cancelProcessing();
  // The handler saw all five jobs, so the interface half ran before the queue was emptied.
  EXPECT_EQ(jobsSeenByInterface, 5u);
  EXPECT_EQ(h.queue->totalProcessingJobs(), 0u);
  // The semaphore still holds the five wake-ups: each finds the queue empty.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.queue->removeJobFromProcessingQueue(), nullptr);
  // stopProcessingUI alone does only the interface half.
  h.add(DefaultOptions(), "/in/Y.ORF");
  jobsSeenByInterface = 99;
  h.queue->stopProcessingUI();
  EXPECT_EQ(jobsSeenByInterface, 1u);
  EXPECT_EQ(h.queue->totalProcessingJobs(), 1u);
  // No status notification comes from cancelling itself.
  h.mainQueue.drain();
  // Five notifications from the first adds plus one from Y; cancelProcessing and stopProcessingUI
  // add none.
  EXPECT_EQ(h.statusSenders.size(), 6u);
}

TEST(JobQueue, ACompletionAfterACancelCountsTowardTheNextBatch) {
  Harness h;
  h.add(DefaultOptions(), "/in/A.ORF");
  std::unique_ptr<TalvorenProcessingJob> running(h.queue->removeJobFromProcessingQueue());
  // The taken job is still running when its batch is cancelled; its completion arrives after B and
  // C start a new batch.
  h.queue->cancelProcessing();
  h.add(DefaultOptions(), "/in/B.ORF");
  h.add(DefaultOptions(), "/in/C.ORF");
  // The cancelled job ends: it counts as one of the new batch.
  h.queue->updateProcessingJobTaskStatus(12);
  h.queue->updateProcessingJobStatus();
  int32_t percent = -1, completed = -1, total = -1;
  h.queue->getProcessingStats(&percent, &completed, &total);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(total, 2);
  // One job complete plus its 12 tasks of the new 24 gives 1 of 2 jobs and 50%.
  EXPECT_EQ(percent, 50);
  h.queue->cancelProcessing();
}

TEST(JobQueue, SequenceNumbersAreTakenAndStored) {
  Harness h;
  std::vector<int32_t> stored;
  h.queue->setSequenceStartStoreHandler([&](int32_t v) { stored.push_back(v); });
  // Loading sets the start to 7 and the step to 2 without calling the store handler; stored stays
  // empty until a number is taken.
  h.queue->loadSequenceSettings(7, 2);
  EXPECT_EQ(h.queue->sequenceStart(), 7);
  EXPECT_EQ(h.queue->getSequenceStartAndIncrement(), 7);
  EXPECT_EQ(h.queue->sequenceStart(), 9);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], 9);
  h.queue->setSequenceStart(100);
  EXPECT_EQ(h.queue->getSequenceStartAndIncrement(), 100);
  // Storage happens on setSequenceStart (100) and on each take (7 becomes 9, 100 becomes 102).
  EXPECT_EQ(stored, (std::vector<int32_t>{9, 100, 102}));
}

// At a limit on threads the workers that do start take every job; the one that could not start is said.
TEST(JobQueue, WorkersWhoseThreadsCannotStartAreLeftOutAndTheOthersTakeEveryJob) {
  struct Case {
    int64_t starts;
    int started;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}, Case{ScopedFault::kAll, 4}}) {
    SCOPED_TRACE(testing::Message() << c.starts << " starts");
    Harness h;
    std::atomic<int> ran{0};
    JobStageFunctions stages;
    stages.readRawFile = [&](auto&&...) {
      ran.fetch_add(1);
      // Every job fails at the first stage, so a job ends quickly without any file being read.
      return -1030;
    };
    JobQueue::WorkerStart start;
    {
      // The fault lets only c.starts thread creations succeed, and kAll lets every one succeed; it
      // is lifted when the block ends, before any job runs.
      const ScopedFault fault(FaultPoint::kThreadStart, c.starts);
      start = h.queue->startJobProcessors(4, stages);
    }
    EXPECT_EQ(start.started, c.started);
    // Any shortfall below the four requested workers reports EAGAIN; a full start reports 0.
    EXPECT_EQ(start.error, c.started < 4 ? EAGAIN : 0);
    // Only workers whose thread started hold an operation on the processor queue.
    EXPECT_EQ(h.queue->jobProcessorQueue().operationCount(), static_cast<size_t>(c.started));
    if (c.started == 0) continue;
    for (int i = 0; i < 6; ++i) h.add(DefaultOptions(), "/in/X.ORF");
    // Polls for up to 2000 × 5 ms, about 10 s, draining the main queue so that status operations
    // posted by the workers run.
    for (int i = 0; i < 2000 && h.queue->totalProcessingJobs() != 0; ++i) {
      h.mainQueue.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(h.queue->totalProcessingJobs(), 0u);
    EXPECT_EQ(ran.load(), 6);
  }
}

TEST(JobQueue, StoppingWithoutWorkersDestroysQueuedJobs) {
  Harness h;
  for (int i = 0; i < 3; ++i) h.add(DefaultOptions(), "/in/X.ORF");
  // With no worker to take them, the three queued jobs must still be removed and counted out.
  h.queue->stopProcessing();
  EXPECT_EQ(h.queue->totalProcessingJobs(), 0u);
}

}  // namespace

// Admission of jobs by memory: the decision over limits, usages and estimates; jobs that wait until a running
// one ends, and show as queued meanwhile; a job that ran out of memory beside others, retried alone.
#include "jobs/JobMemoryAdmission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "JobTestSupport.h"
#include "jobs/JobProcessorOperation.h"

namespace {

using jobtest::CallLog;
using jobtest::DefaultOptions;
using jobtest::Gate;
using jobtest::Harness;
using jobtest::RecordingStages;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A cgroup's figures as the reading gives them: limit 0 is none (the machine's MemAvailable counts then).
MemoryAvailability Memory(uint64_t limitMiB, uint64_t usageMiB, uint64_t memAvailableMiB = 20480) {
  MemoryAvailability m;
  m.known = true;
  m.limitBytes = limitMiB * kMiB;
  m.totalBytes = limitMiB != 0 ? limitMiB * kMiB : 24576 * kMiB;
  const uint64_t room = limitMiB > usageMiB ? limitMiB - usageMiB : 0;
  m.availableBytes = (limitMiB != 0 ? std::min(room, memAvailableMiB) : memAvailableMiB) * kMiB;
  return m;
}

TEST(JobMemoryAdmission, AJobFitsWhenTheRunningEstimatesItsOwnAndTheMarginFitTheRoom) {
  struct Case {
    const char* name;
    MemoryAvailability memory;
    uint64_t runningMiB, runningHeldMiB, estimateMiB, ownHeldMiB;
    bool fits;
  };
  // Margin: 64 MiB + 1/32 of the limit (3 GiB: 160 MiB; 12 GiB: 448 MiB; no limit, 24 GiB: 832 MiB).
  const Case cases[] = {
      {"3 GiB, idle process: a third 20 MP job", Memory(3072, 150), 1600, 0, 800, 0, true},
      {"3 GiB, idle process: a fourth", Memory(3072, 150), 2400, 0, 800, 0, false},
      {"3 GiB, two running at their peak hold what the usage shows", Memory(3072, 1550), 1600, 1400, 800, 0, true},
      {"3 GiB, a neighbour took 1 GiB", Memory(3072, 1150), 1600, 0, 800, 0, false},
      {"3 GiB, its worker keeps its last image's planes", Memory(3072, 950), 1600, 0, 800, 800, true},
      {"kept planes count up to the estimate only", Memory(3072, 2950), 1600, 0, 800, 5000, false},
      {"held memory counts up to the estimates only", Memory(3072, 2950), 1600, 1600, 800, 0, false},
      {"exactly full", Memory(3072, 112), 2000, 0, 800, 0, true},
      {"one byte short", Memory(3072, 113), 2000, 0, 800, 0, false},
      {"12 GiB, 80 MP jobs: a fourth", Memory(12288, 200), 8100, 0, 2700, 0, true},
      {"12 GiB, 80 MP jobs: a fifth", Memory(12288, 200), 10800, 0, 2700, 0, false},
      {"no limit: MemAvailable", Memory(0, 0, 8192), 6400, 0, 800, 0, true},
      {"no limit, a busy machine", Memory(0, 0, 4096), 3200, 0, 800, 0, false},
      {"usage above the limit", Memory(1024, 2048), 100, 0, 100, 0, false},
      {"memory unknown", MemoryAvailability{}, 1 << 30, 0, 1 << 30, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFigures f;
    f.runningEstimates = c.runningMiB * kMiB;
    f.runningHeld = c.runningHeldMiB * kMiB;
    f.estimate = c.estimateMiB * kMiB;
    f.ownHeld = c.ownHeldMiB * kMiB;
    EXPECT_EQ(JobFitsInMemory(c.memory, f), c.fits);
  }
  // Pools are mapped before they are written: what they hold counts only as far as the process grew. Four
  // 80 MP jobs in 12 GiB, their pools 6 GiB mapped while the process holds 3.8 GiB above idle: no fifth.
  AdmissionFigures mapped;
  mapped.runningEstimates = 4 * 2768 * kMiB;
  mapped.runningHeld = 6178 * kMiB;
  mapped.estimate = 2768 * kMiB;
  EXPECT_TRUE(JobFitsInMemory(Memory(12288, 3974), mapped));  // the resident size unknown
  mapped.residentAboveIdle = 3874 * kMiB;
  EXPECT_FALSE(JobFitsInMemory(Memory(12288, 3974), mapped));
  mapped.residentAboveIdle = 7000 * kMiB;  // above what is held: the held figures as they are
  EXPECT_TRUE(JobFitsInMemory(Memory(12288, 3974), mapped));
  // A header that claims an absurd size waits to run alone instead of wrapping around.
  AdmissionFigures hostile;
  hostile.estimate = EstimateJobPeakBytes(uint64_t{1} << 62);
  EXPECT_FALSE(JobFitsInMemory(Memory(0, 0), hostile));
  EXPECT_EQ(EstimateJobPeakBytes(0), kJobPeakFixedBytes);
  EXPECT_EQ(EstimateJobPeakBytes(5240 * 3912), kJobPeakFixedBytes + uint64_t{5240} * 3912 * kJobPeakBytesPerPixel);
  // The settings that raise the peak raise the estimate: 20 MP from 785 MB to 1.03, 1.11 and 1.36 GB.
  struct Setting {
    bool fullSizePreview, lensOpcodes;
    uint64_t bytesPerPixel;
  };
  for (const Setting& c :
       {Setting{false, false, 35}, Setting{true, false, 47}, Setting{false, true, 51}, Setting{true, true, 63}}) {
    EXPECT_EQ(JobPeakBytesPerPixel(c.fullSizePreview, c.lensOpcodes), c.bytesPerPixel);
    EXPECT_EQ(EstimateJobPeakBytes(5240 * 3912, JobPeakBytesPerPixel(c.fullSizePreview, c.lensOpcodes)),
              kJobPeakFixedBytes + uint64_t{5240} * 3912 * c.bytesPerPixel);
  }
}

// An admission request on a thread of its own, which tells when it has to wait and when it got in.
struct Waiter {
  std::promise<void> waiting;
  std::future<uint64_t> ticket;
  std::atomic<bool> wanted{true};

  Waiter(JobMemoryAdmission& admission, uint64_t estimateMiB, bool alone) {
    JobMemoryAdmission::Request r;
    r.estimate = estimateMiB * kMiB;
    r.alone = alone;
    r.stillWanted = [this] { return wanted.load(); };
    r.onFirstWait = [this] { waiting.set_value(); };
    std::future<void> hasToWait = waiting.get_future();
    ticket = std::async(std::launch::async, [&admission, r] { return admission.admit(r); });
    hasToWait.wait();
  }
};

TEST(JobMemoryAdmission, WaitingJobsStartWhenRunningOnesEndAndAloneGoesFirst) {
  // 3 GiB with the process idle at 100 MiB; the jobs' own usage is what they hold.
  std::atomic<uint64_t> usage{100};
  JobMemoryAdmission admission([&] { return Memory(3072, usage.load()); });
  int idleReleases = 0;
  admission.setIdleMemoryRelease([&] { ++idleReleases; });

  auto request = [](uint64_t estimateMiB, bool alone = false) {
    JobMemoryAdmission::Request r;
    r.estimate = estimateMiB * kMiB;
    r.alone = alone;
    r.onFirstWait = [] { ADD_FAILURE() << "had to wait"; };
    return r;
  };
  // However large, the first job starts.
  const uint64_t a = admission.admit(request(2000));
  ASSERT_NE(a, 0u);
  EXPECT_FALSE(admission.ranBesideOthers(a));
  // A second one does not fit beside it, and waits.
  Waiter b(admission, 2000, false);
  EXPECT_EQ(idleReleases, 1);
  // One that fits starts beside the first; both ran beside another now.
  const uint64_t c = admission.admit(request(500));
  ASSERT_NE(c, 0u);
  EXPECT_TRUE(admission.ranBesideOthers(a));
  EXPECT_TRUE(admission.ranBesideOthers(c));
  // A job that asks to run alone waits for both, and the small ones that come after it wait behind it.
  Waiter alone(admission, 100, true);
  Waiter small(admission, 10, false);
  admission.release(a);
  EXPECT_EQ(b.ticket.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  admission.release(c);
  const uint64_t aloneTicket = alone.ticket.get();
  ASSERT_NE(aloneTicket, 0u);
  EXPECT_FALSE(admission.ranBesideOthers(aloneTicket));
  EXPECT_EQ(admission.runningJobs(), 1u);  // nothing started beside it
  admission.release(aloneTicket);
  const uint64_t bTicket = b.ticket.get();
  const uint64_t smallTicket = small.ticket.get();
  EXPECT_NE(bTicket, 0u);
  EXPECT_NE(smallTicket, 0u);
  admission.release(bTicket);
  admission.release(smallTicket);

  // A cancelled waiter gives up without a ticket.
  const uint64_t d = admission.admit(request(2000));
  Waiter cancelled(admission, 2000, false);
  cancelled.wanted = false;
  admission.wake();
  EXPECT_EQ(cancelled.ticket.get(), 0u);
  admission.release(d);
  EXPECT_EQ(admission.runningJobs(), 0u);
}

// The process's resident size tells how much of the running jobs' pools is written: a job whose pool is
// mapped but not yet written does not make room for another.
TEST(JobMemoryAdmission, MappedButUnwrittenPoolsMakeNoRoom) {
  // 3 GiB; the process idle at 100 MiB, which the first reading learns.
  std::atomic<uint64_t> usage{100};
  JobMemoryAdmission admission([&] {
    MemoryAvailability m = Memory(3072, usage.load());
    m.processResidentBytes = usage.load() * kMiB;
    return m;
  });
  JobMemoryAdmission::Request first;
  first.estimate = 2000 * kMiB;
  first.heldBytes = [] { return 2000 * kMiB; };  // its pool mapped whole at once
  const uint64_t a = admission.admit(first);
  ASSERT_NE(a, 0u);
  usage = 600;  // of which it wrote 500 MiB
  // 2000 + 900 + 160 MiB of margin against 3072 - 600 + 500: it waits (counting the whole pool, it would
  // start and the two would need more than the limit).
  Waiter second(admission, 900, false);
  EXPECT_EQ(second.ticket.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
  admission.release(a);
  usage = 100;
  const uint64_t b = second.ticket.get();
  EXPECT_NE(b, 0u);
  admission.release(b);
}

const std::string kBigInput = "/photos/BIG.ORF";

// Pipeline runs with a fake memory source of 3 GiB, the process idle at 100 MiB.
void UseFakeMemory(Harness& h) {
  h.queue->memoryAdmission().setMemorySource([] { return Memory(3072, 100); });
}

TEST(JobMemoryAdmission, AJobThatDoesNotFitWaitsAsAQueuedOneUntilCancelled) {
  Harness h;
  UseFakeMemory(h);
  auto calls = std::make_shared<CallLog>();
  JobStageFunctions stages = RecordingStages(calls);
  stages.estimatePeakMemory = [](const wxString&, uint64_t) { return 2000 * kMiB; };
  auto gate = std::make_shared<Gate>();
  auto read = stages.readRawFile;
  stages.readRawFile = [read, gate](const wxString& p, RawImageContext* ctx, auto... rest) {
    gate->arriveAndWait();
    return read(p, ctx, rest...);
  };
  h.add(DefaultOptions(), "/photos/FIRST.ORF");
  h.add(DefaultOptions(), "/photos/SECOND.ORF");
  h.queue->startJobProcessors(2, stages);
  ASSERT_TRUE(gate->waitForArrivals(1));
  // The other worker took the other job and waits for memory: one line, and the job counts as not started.
  std::string waiting;
  ASSERT_TRUE(h.mainQueue.runUntil(
      [&] {
        for (const auto& e : h.log) {
          const size_t at = e.text.find(": Waiting for memory...\n");
          if (at != std::string::npos) waiting = e.text.substr(5, at - 5);
        }
        return !waiting.empty();
      },
      std::chrono::seconds(20)))
      << ::testing::PrintToString(h.lines());
  const std::string running = waiting == "FIRST.ORF" ? "SECOND.ORF" : "FIRST.ORF";
  int32_t percent = -1, completed = -1, total = -1;
  h.queue->getProcessingStats(&percent, &completed, &total);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(total, 2);
  h.queue->cancelProcessing();
  gate->open();
  ASSERT_TRUE(h.finish());
  // The running job is cancelled at its next step, the waiting one where it waits: nothing of it ran.
  std::vector<std::string> lines;
  for (const std::string& line : h.lines()) lines.push_back(line.substr(line.find(' ') + 1));
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{running + ": Canceled.\n", running + ": Loading RAW image...\n",
                                    waiting + ": Canceled.\n", waiting + ": Waiting for memory...\n"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  std::vector<std::string> stageCalls = calls->calls();
  std::sort(stageCalls.begin(), stageCalls.end());
  EXPECT_EQ(stageCalls, (std::vector<std::string>{
                            "free", "free", "read /photos/" + running + " xmp=0 make= model= kw=0: ca=1 vig=1"}));
}

TEST(JobMemoryAdmission, AMemoryErrorBesideOtherJobsIsRetriedAloneBeforeItIsReported) {
  struct Case {
    const char* name;
    bool failsAloneToo;
    std::vector<std::string> bigLines;  // after the job's prefix
  };
  const std::vector<std::string> firstAttempt{": Loading RAW image...\n",
                                              ": Not enough memory beside the other images; trying again alone...\n",
                                              ": Loading RAW image...\n"};
  auto then = [&](std::vector<std::string> more) {
    std::vector<std::string> lines = firstAttempt;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const Case cases[] = {
      {"fits alone", false,
       then({": RAW processing...\n", ": Lens correction...\n", ": Luminance noise reduction stage 1...\n",
             ": Color noise reduction...\n", ": Sharpening...\n", ": Luminance noise reduction stage 2 ...\n",
             ": Saving...\n", "success"})},
      {"fails alone too", true, then({": ERROR: Memory error, could not allocate required memory buffer (err=-1).\n"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    UseFakeMemory(h);
    auto calls = std::make_shared<CallLog>();
    JobStageFunctions stages = RecordingStages(calls);
    stages.estimatePeakMemory = [](const wxString&, uint64_t) { return 500 * kMiB; };  // the two fit by their estimates
    // Jobs inside their steps: from the reader to the context's release.
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto smallReading = std::make_shared<Gate>();
    auto bigAttempts = std::make_shared<std::atomic<int>>(0);
    auto percentOnRetry = std::make_shared<std::atomic<int>>(-1);
    const bool failsAloneToo = c.failsAloneToo;
    JobQueue* queue = h.queue.get();
    // The small job waits in its reader until the big one has failed beside it; the big one fails its
    // first load for memory while the small one is there, and its second with it as the only job.
    stages.readRawFile = [read = stages.readRawFile, inside, smallReading, bigAttempts, failsAloneToo](
                             const wxString& p, RawImageContext* ctx, auto... rest) {
      inside->fetch_add(1);
      const int r = read(p, ctx, rest...);
      if (!p.EndsWith("BIG.ORF")) {
        smallReading->arriveAndWait();
        return r;
      }
      if (bigAttempts->fetch_add(1) == 0) {
        EXPECT_TRUE(smallReading->waitForArrivals(1));
        return -1;
      }
      EXPECT_EQ(inside->load(), 1);
      return failsAloneToo ? -1 : r;
    };
    // The retry counts the tasks the first attempt counted only once: 12 of the small job and the load.
    stages.demosaicRawImage = [bigAttempts, percentOnRetry, queue](RawImageContext*, int) {
      if (bigAttempts->load() == 2) {
        int32_t percent = -1;
        queue->getProcessingStats(&percent, nullptr, nullptr);
        percentOnRetry->store(percent);
      }
      return 0;
    };
    stages.freeRawImageContext = [inside](RawImageContext*) { inside->fetch_sub(1); };
    h.add(DefaultOptions(), kBigInput, "/tmp/talvoren-test-out/BIG.dng");
    h.add(DefaultOptions(), "/photos/SMALL.ORF", "/tmp/talvoren-test-out/SMALL.dng");
    h.queue->startJobProcessors(2, stages);
    ASSERT_TRUE(h.mainQueue.runUntil(
        [&] {
          for (const auto& e : h.log)
            if (e.text.find("trying again alone") != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(20)));
    smallReading->open();
    ASSERT_TRUE(h.finish());
    std::vector<std::string> bigLines;
    int smallSuccesses = 0;
    for (const auto& e : h.log) {
      const size_t name = e.text.find("BIG.ORF");
      if (name == std::string::npos) {
        smallSuccesses += e.type == kLogMessageSuccess ? 1 : 0;
        continue;
      }
      bigLines.push_back(e.type == kLogMessageSuccess ? "success" : e.text.substr(name + 7));
    }
    EXPECT_EQ(bigLines, c.bigLines);
    EXPECT_EQ(smallSuccesses, 1);
    EXPECT_EQ(bigAttempts->load(), 2);
    if (!c.failsAloneToo) {
      EXPECT_EQ(percentOnRetry->load(), 54);  // 13 of 24 tasks
    }
    EXPECT_EQ(h.queue->totalProcessingJobs(), 0u);  // both counted done: the batch is over
  }
}

}  // namespace

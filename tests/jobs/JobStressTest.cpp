// Many small jobs on eight workers with cancels at random moments: the counters end at zero and every job
// that a worker took ends exactly once and each of its attempts is cleaned up once (a memory error beside
// other jobs is tried again alone) (run under the sanitizers for races and leaks).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "JobTestSupport.h"
#include "jobs/JobProcessorOperation.h"
#include "jobs/JobStatusPresenter.h"
#include "support/NullProgressView.h"

namespace {

using jobtest::DefaultOptions;
using jobtest::Harness;


void BriefPause(uint32_t seed) {
  if (seed % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(seed % 200));
}

TEST(JobStress, EightWorkersTwoHundredJobsRandomCancels) {
  Harness h;
  NullProgressView view(/*logWindowVisible=*/true);
  JobStatusPresenter presenter(*h.queue, view);
  presenter.subscribe();

  std::atomic<int> frees{0};
  JobStageFunctions stages;
  stages.readRawFile = [](const wxString& path, RawImageContext* ctx, auto...) {
    uint32_t n = static_cast<uint32_t>(std::hash<std::string>()(std::string(path.utf8_str())));
    BriefPause(n);
    ctx->mIsoSpeed = 100 + n % 30000;
    ctx->mRawBitsPerSample = 12;
    if (n % 17 == 0) return -1030;
    return 0;
  };
  stages.demosaicRawImage = [](RawImageContext* ctx, int) -> int {
    BriefPause(ctx->mIsoSpeed);
    if (ctx->mIsoSpeed % 23 == 0) throw std::runtime_error("demosaic");
    return 0;
  };
  stages.convertRgb16ToFloatPlanes = [](RawImageContext* ctx, bool, float) {
    BriefPause(ctx->mIsoSpeed + 1);
    return ctx->mIsoSpeed % 29 == 0 ? -1 : 0;
  };
  stages.saveDng = [](const wxString&, wxString*, RawImageContext* ctx, auto...) {
    BriefPause(ctx->mIsoSpeed + 2);
    return 0;
  };
  stages.freeRawImageContext = [&frees](RawImageContext*) { frees.fetch_add(1); };
  h.queue->startJobProcessors(8, stages);

  std::mt19937 random(12345);
  int queued = 0;
  int cancels = 0;
  while (queued < 200) {
    int burst = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < burst && queued < 200; ++i, ++queued) {
      h.add(DefaultOptions(), "/stress/J" + std::to_string(queued) + ".ORF");
    }
    h.mainQueue.waitAndDrain(std::chrono::milliseconds(random() % 3));
    switch (random() % 10) {
      case 0:
        h.queue->cancelProcessing();
        ++cancels;
        break;
      case 1: {
        auto operations = h.queue->jobProcessorQueue().operations();
        auto worker = std::dynamic_pointer_cast<JobProcessorOperation>(operations[random() % operations.size()]);
        worker->cancelCurrentJob();
        break;
      }
      default:
        break;
    }
  }
  ASSERT_TRUE(h.finish(std::chrono::seconds(60)));
  EXPECT_GT(cancels, 0);

  // The counters are back at zero.
  int32_t percent = -1, completed = -1, total = -1;
  h.queue->getProcessingStats(&percent, &completed, &total);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(total, 0);

  // Every job a worker took ended once: one success or error line at most, one canceled line at most, and at
  // least one of them; and its context was cleaned up once.
  struct Ends {
    int success = 0, error = 0, canceled = 0;
  };
  std::map<std::string, Ends> jobs;
  int retries = 0;
  for (const jobtest::LogEntry& entry : h.log) {
    size_t colon = entry.text.find(": ");
    ASSERT_NE(colon, std::string::npos) << entry.text;
    if (entry.text.find("trying again alone") != std::string::npos) ++retries;
    Ends& ends = jobs[entry.text.substr(5, colon - 5)];
    if (entry.type == kLogMessageSuccess) ++ends.success;
    if (entry.type == kLogMessageError) ++ends.error;
    if (entry.type == kLogMessageCanceled) ++ends.canceled;
  }
  for (const auto& [name, ends] : jobs) {
    EXPECT_LE(ends.success + ends.error, 1) << name;
    EXPECT_LE(ends.canceled, 1) << name;
    EXPECT_GE(ends.success + ends.error + ends.canceled, 1) << name;
  }
  EXPECT_EQ(frees.load(), static_cast<int>(jobs.size()) + retries);
  EXPECT_LE(jobs.size(), 200u);
  presenter.unsubscribe();
}

}  // namespace

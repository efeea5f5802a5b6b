// The sharpening step of high-resolution shots inside a job: which files get it, with which clip level,
// and what its failures do to the job.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "JobTestSupport.h"
#include "raw/RawImageContext.h"
#include "support/OrfWriter.h"
#include "support/ScratchFolder.h"

namespace {

using jobtest::CallLog;
using jobtest::DefaultOptions;
using jobtest::Harness;
using jobtest::RecordingStages;


// Real stages, with the deconvolution recording the plane size and clip level it is called with.
struct RecordedRun {
  // Held through a shared pointer so the wrapping lambda below can keep its own copy and log into
  // it from the worker thread.
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::vector<std::string> lines;
};

// Runs one real file through a single worker with the stock stages, only the deconvolution
// wrapped, and waits up to 120 s for the job to end.
RecordedRun RunRealFile(const std::string& path) {
  RecordedRun run;
  JobStageFunctions stages = DefaultJobStageFunctions();
  EXPECT_TRUE(static_cast<bool>(stages.deconvolveRgb16));
  auto real = stages.deconvolveRgb16;
  auto calls = run.calls;
  // Logs "deconvolveRgb16 WxH clip" and then forwards, so the real result still reaches the saved
  // DNG; the test parses this exact format.
  stages.deconvolveRgb16 = [real, calls](uint16_t* plane, uint64_t w, uint64_t h, uint16_t clip) {
    calls->add("deconvolveRgb16 " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(clip));
    return real(plane, w, h, clip);
  };
  Harness h;
  h.queue->startJobProcessors(1, stages);
  h.add(DefaultOptions(), path, path + ".dng");
  EXPECT_TRUE(h.finish(std::chrono::seconds(120)));
  run.lines = h.lines();
  return run;
}

TEST(HighResDeconvolutionJob, OnlyARawWidthAbove8000GetsTheStep) {
  ScratchFolder folder;
  // 8000 and 8001 sit on both sides of the boundary: only a width strictly above 8000 gets the
  // step.
  for (uint32_t width : {8000u, 8001u}) {
    SCOPED_TRACE(width);
    const std::string path = folder.file("W" + std::to_string(width) + ".ORF");
    SyntheticOrf orf;
    orf.width = width;
    orf.height = 64;
    orf.layout = 34717;
    orf.samples = MakeNoiseSamples(width, 64, width);
    ASSERT_TRUE(WriteOrf(path, orf));
    RecordedRun run = RunRealFile(path);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines.back().find(": Success. Saved to"), std::string::npos) << run.lines.back();
    std::vector<std::string> calls = run.calls->calls();
    if (width > 8000) {
      // Exactly one call: the step runs once per image.
      ASSERT_EQ(calls.size(), 1u);
      // The demosaicked image, with the normalised white level as the clip.
      EXPECT_EQ(calls[0].rfind("deconvolveRgb16 ", 0), 0u) << calls[0];
      EXPECT_NE(calls[0].find(" 65535"), std::string::npos) << calls[0];
    } else {
      EXPECT_TRUE(calls.empty());
    }
    // The output is written whether or not the step ran.
    EXPECT_TRUE(std::filesystem::exists(path + ".dng"));
  }
}

// Stand-in stages around a demosaic that leaves a small RGB plane of the test's own.
struct StandInRun {
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::vector<uint16_t> rgb = std::vector<uint16_t>(8 * 4 * 3, 100);
  // Declared last, so it is destroyed before rgb and calls, which the stages handed to its queue
  // point into.
  Harness h;
};

JobStageFunctions HighResStandIns(StandInRun& run, bool highRes, std::vector<uint16_t> whiteLevels, int status) {
  JobStageFunctions stages = RecordingStages(run.calls);
  auto read = stages.readRawFile;
  // Runs the recording reader first, then overrides the high-resolution flag and the four white
  // levels the job decides from.
  stages.readRawFile = [read, highRes, whiteLevels](const wxString& path, RawImageContext* ctx, auto... rest) {
    const int r = read(path, ctx, rest...);
    ctx->mIsHighResShot = highRes;
    for (int i = 0; i < 4; ++i) ctx->mWhiteLevels[i] = whiteLevels[i];
    return r;
  };
  uint16_t* plane = run.rgb.data();
  // Points the context at the test's buffer instead of allocating a plane.
  stages.demosaicRawImage = [plane](RawImageContext* ctx, int) {
    ctx->mRgb16Plane = plane;
    ctx->mWidth = 8;
    ctx->mHeight = 4;
    return 0;
  };
  auto calls = run.calls;
  // Logs 1 when it was given the test's own plane and 0 otherwise, followed by the size and the
  // clip it received.
  stages.deconvolveRgb16 = [calls, plane, status](uint16_t* p, uint64_t w, uint64_t h, uint16_t clip) {
    calls->add("deconvolveRgb16 " + std::to_string(p == plane) + " " + std::to_string(w) + "x" + std::to_string(h) +
               " " + std::to_string(clip));
    return status;
  };
  // The buffer belongs to run.rgb, so the release only drops the pointer.
  stages.freeRawImageContext = [](RawImageContext* ctx) { ctx->mRgb16Plane = nullptr; };
  return stages;
}

TEST(HighResDeconvolutionJob, TheClipIsTheLargestWhiteLevelAndAFailureEndsTheJob) {
  {
    StandInRun run;
    // Levels 4000, 4095, 1000 and 3000 give a clip of 4095, the largest of the four.
    run.h.queue->startJobProcessors(1, HighResStandIns(run, true, {4000, 4095, 1000, 3000}, 0));
    run.h.add(DefaultOptions(), "/photos/HR.ORF", "/tmp/talvoren-test-out/HR.dng");
    ASSERT_TRUE(run.h.finish());
    EXPECT_TRUE(run.calls->contains("deconvolveRgb16 1 8x4 4095"));
    EXPECT_TRUE(run.calls->contains("afterSave /tmp/talvoren-test-out/HR.dng"));
  }
  {
    StandInRun run;
    // Same levels, but not a high-resolution shot: no deconvolution entry may appear at all.
    run.h.queue->startJobProcessors(1, HighResStandIns(run, false, {4000, 4095, 1000, 3000}, 0));
    run.h.add(DefaultOptions(), "/photos/HR.ORF", "/tmp/talvoren-test-out/HR.dng");
    ASSERT_TRUE(run.h.finish());
    for (const std::string& call : run.calls->calls()) EXPECT_NE(call.rfind("deconvolveRgb16", 0), 0u) << call;
  }
  struct Failure {
    int status;
    std::string line;
  };
  // A status of -1 is reported as the memory error; any other failure, here -8, as an unknown
  // error carrying its code.
  for (const Failure& f : {Failure{-1, ": ERROR: Memory error, could not allocate required memory buffer (err=-1).\n"},
                           Failure{-8, ": ERROR: Unknown error occurred while processing (err=-8).\n"}}) {
    StandInRun run;
    run.h.queue->startJobProcessors(1, HighResStandIns(run, true, {65535, 65535, 65535, 65535}, f.status));
    run.h.add(DefaultOptions(), "/photos/HR.ORF", "/tmp/talvoren-test-out/HR.dng");
    ASSERT_TRUE(run.h.finish());
    EXPECT_TRUE(run.calls->contains("deconvolveRgb16 1 8x4 65535"));
    const std::vector<std::string> lines = run.h.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[T1] HR.ORF" + f.line);
    // After a failed step, no lens, save or afterSave stage runs.
    for (const std::string& call : run.calls->calls()) {
      EXPECT_NE(call.rfind("lens", 0), 0u) << call;
      EXPECT_NE(call.rfind("save", 0), 0u) << call;
      EXPECT_NE(call.rfind("afterSave", 0), 0u) << call;
    }
  }
}

TEST(HighResDeconvolutionJob, AHighResolutionShotWithoutAnRgbPlaneIsAMemoryErrorWithoutTheStep) {
  StandInRun run;
  JobStageFunctions stages = HighResStandIns(run, true, {65535, 65535, 65535, 65535}, 0);
  // Sets only the size and leaves mRgb16Plane unset, so the job has no plane to sharpen.
  stages.demosaicRawImage = [](RawImageContext* ctx, int) {
    ctx->mWidth = 8;
    ctx->mHeight = 4;
    return 0;
  };
  run.h.queue->startJobProcessors(1, stages);
  run.h.add(DefaultOptions(), "/photos/HR.ORF", "/tmp/talvoren-test-out/HR.dng");
  ASSERT_TRUE(run.h.finish());
  const std::vector<std::string> lines = run.h.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[T1] HR.ORF: ERROR: Memory error, could not allocate required memory buffer (err=-1).\n");
  // The job ends before the step is called and before any save.
  for (const std::string& call : run.calls->calls()) {
    EXPECT_NE(call.rfind("deconvolveRgb16", 0), 0u) << call;
    EXPECT_NE(call.rfind("save", 0), 0u) << call;
    EXPECT_NE(call.rfind("afterSave", 0), 0u) << call;
  }
}

}  // namespace

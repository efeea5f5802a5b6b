// Test helpers for the job queue and the pipeline: a private main queue and notification centre, a recorder
// of the notifications, and stage tables made of stand-ins that record their calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/JobNotifications.h"
#include "jobs/JobQueue.h"
#include "jobs/JobStages.h"
#include "jobs/ProcessingJob.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "raw/RawImageContext.h"

namespace jobtest {

// One log notification as the main thread received it, with the sender kept so tests can check
// which object posted it.
struct LogEntry {
  const void* sender;
  std::string text;
  int32_t type;
};

// A job queue with its own main queue and notification centre, recording every notification.
class Harness {
 public:
  // `mainQueue` and `center` are declared before `queue`, so they are constructed before JobQueue
  // receives their addresses.
  Harness() : queue(std::make_unique<JobQueue>(JobNotificationTarget{&mainQueue, &center})) {
    center.addObserver(kJobProcessorLogNotification, nullptr, [this](const Notification& n) {
      // A missing type key is recorded as -1, because -1 is passed as the second argument of
      // intValue.
      log.push_back(LogEntry{n.object, n.stringValue(kLogMessageKey), n.intValue(kLogMessageTypeKey, -1)});
    });
    center.addObserver(kJobProcessorStatusNotification, nullptr, [this](const Notification& n) {
      statusSenders.push_back(n.object);
    });
  }
  // Stopping first and draining before the reset delivers the last posted notifications while
  // `log` and `center` still exist; the explicit reset also destroys the queue before the members
  // declared after it, which would otherwise be destroyed first.
  ~Harness() {
    queue->stopProcessing();
    mainQueue.drain();
    queue.reset();
  }

  void add(const TalvorenConversionOptionsObject& options, const std::string& input,
           const std::string& output = "/tmp/talvoren-test-out/OUT.dng", bool overwriteExternalEdit = false) {
    // Every job added without an output path gets the same default output file.
    queue->addJobToProcessingQueue(
        new TalvorenProcessingJob(options, wxFileName(input), wxFileName(output), overwriteExternalEdit));
  }

  // Drains the main queue until the batch is over, then stops the workers and drains what they posted last.
  bool finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Waits, for at most `timeout`, for the queue to report no jobs. The result is kept so that
    // the workers are stopped and the main queue drained even after a timeout.
    bool done = mainQueue.runUntil([this] { return queue->totalProcessingJobs() == 0; }, timeout);
    queue->stopProcessing();
    // Delivers the notifications the workers posted while stopping, so `log` is complete when this
    // returns.
    mainQueue.drain();
    return done;
  }

  // The texts of the log lines, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const LogEntry& e : log) out.push_back(e.text);
    return out;
  }

  DispatchMainQueue mainQueue;
  NotificationCenter center;
  std::unique_ptr<JobQueue> queue;
  // Only the observers write these members, and they run when the main queue is drained on the
  // test thread.
  std::vector<LogEntry> log;               // main thread only
  std::vector<const void*> statusSenders;  // main thread only
};

// The settings the pipeline sees with the registered defaults: the three levels 0 and the pixels corrected.
inline TalvorenConversionOptionsObject DefaultOptions() {
  TalvorenConversionOptionsObject options;
  options.mSharpeningLevel = 0;
  options.mLuminanceNoiseReductionLevel = 0;
  options.mColorNoiseReductionLevel = 0;
  options.mLensCorrectionsType = 1;
  options.mUseLensDistortionCorrection = true;
  options.mUseLensChromaticAberrationCorrection = true;
  options.mUseLensVignettingCorrection = true;
  options.mBitsPerSample = 16;
  options.mDateFormatString = "%Y-%m-%d";
  return options;
}

// Calls of the stand-in stages, from any worker thread.
class CallLog {
 public:
  void add(const std::string& call) {
    // Workers append from several threads at once, so every access holds the mutex.
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(call);
  }
  // Returns a copy taken under the lock, so the caller can iterate over it while workers keep
  // appending.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  // The call text must match exactly; a prefix does not count.
  bool contains(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::string& c : mCalls)
      if (c == call) return true;
    return false;
  }

 private:
  // Mutable, so the const readers can lock it.
  mutable std::mutex mMutex;
  std::vector<std::string> mCalls;
};

// What the stand-in reader puts into the context.
struct FakeImage {
  // These defaults are copied into the reader when RecordingStages is called, so later changes to
  // a FakeImage do not reach stages already built.
  uint32_t isoSpeed = 200;
  uint16_t rawBitsPerSample = 12;
  float wb[3] = {2.0f, 1.0f, 1.5f};
  const char* dateTimeOriginal = "2024:05:06 07:08:09";
  const char* dateTimeDigitized = "2024:05:06 07:08:09";
};

// Every stage succeeds and records its name (and the values that matter) in `calls`.
inline JobStageFunctions RecordingStages(std::shared_ptr<CallLog> calls, FakeImage image = FakeImage()) {
  // Each stage captures the shared CallLog, so the log stays alive as long as any copy of the
  // stages held by a worker.
  JobStageFunctions s;
  s.readRawFile = [calls, image](const wxString& path, RawImageContext* ctx, const RawReadOptions& o) {
    calls->add("read " + std::string(path.utf8_str()) + " xmp=" + std::to_string(o.buildXmp) +
               " make=" + std::string(o.xmp.makeOverride.utf8_str()) +
               " model=" + std::string(o.xmp.modelOverride.utf8_str()) + " kw=" + std::to_string(o.xmp.appendKeywords) +
               ":" + std::string(o.xmp.keywords.utf8_str()) + " ca=" + std::to_string(o.xmp.lateralColorCorrected) +
               " vig=" + std::to_string(o.xmp.vignettingCorrected));
    ctx->mIsoSpeed = image.isoSpeed;
    ctx->mRawBitsPerSample = image.rawBitsPerSample;
    for (int i = 0; i < 3; ++i) ctx->mWbMultipliers[i] = image.wb[i];
    // snprintf cuts the text to the size of the context's field and always ends it with a NUL.
    std::snprintf(ctx->mDateTimeOriginal, sizeof ctx->mDateTimeOriginal, "%s", image.dateTimeOriginal);
    std::snprintf(ctx->mDateTimeDigitized, sizeof ctx->mDateTimeDigitized, "%s", image.dateTimeDigitized);
    return 0;
  };
  s.demosaicRawImage = [calls](RawImageContext*, int type) {
    calls->add("demosaic " + std::to_string(type));
    return 0;
  };
  s.deconvolveRgb16 = [calls](uint16_t*, uint64_t, uint64_t, uint16_t clip) {
    calls->add("deconvolveRgb16 " + std::to_string(clip));
    return 0;
  };
  s.lensCorrectionStage = [calls](RawImageContext*, bool d, bool c, bool v) {
    calls->add("lens " + std::to_string(d) + std::to_string(c) + std::to_string(v));
    return 0;
  };
  s.convertRgb16ToFloatPlanes = [calls](RawImageContext*, bool subtract, float exponent) {
    calls->add("toFloat " + std::to_string(subtract) + " " + std::to_string(exponent));
    return 0;
  };
  s.computeStageParameters = [calls](uint32_t iso, int32_t lum, int32_t col) {
    calls->add("parameters " + std::to_string(iso) + " " + std::to_string(lum) + " " + std::to_string(col));
    // The strengths are fixed and exactly representable as floats, so the later stages always
    // record the same text, for example "cnr 0.250000 3.000000".
    StageParameters p;
    p.mLuminanceStrength = 0.5f;
    p.mColorStrength = 0.25f;
    p.mColorRadius = 3.0f;
    p.mStage2Blend = 0.75f;
    p.mStage2NoiseScale = 0.125f;
    return p;
  };
  s.convertRgbToLumaChroma = [calls](RawImageContext*, float exponent, float r, float g, float b) {
    char text[128];
    // The exponent is printed with eight significant digits, so the test can tell apart values
    // that %g's six digits would make identical.
    std::snprintf(text, sizeof text, "toLumaChroma %.8g %g %g %g", exponent, r, g, b);
    calls->add(text);
    return 0;
  };
  s.reduceLuminanceNoiseStage1 = [calls](RawImageContext*, int iso, float strength) {
    calls->add("lnr1 " + std::to_string(iso) + " " + std::to_string(strength));
    return 0;
  };
  s.reduceColorNoise = [calls](RawImageContext*, float strength, float radius) {
    calls->add("cnr " + std::to_string(strength) + " " + std::to_string(radius));
    return 0;
  };
  s.sharpenLuma = [calls](RawImageContext*, int level, int iso) {
    calls->add("sharpen " + std::to_string(level) + " " + std::to_string(iso));
    return 0;
  };
  s.deconvolveLumaLight = [calls](RawImageContext*, int iso) {
    calls->add("deconvolveLight " + std::to_string(iso));
    return 0;
  };
  s.wienerDenoisePlane = [calls](const PlaneView&, const PlaneView&, const PlaneView&, float noise, float blend,
                                 float scale) {
    calls->add("wiener " + std::to_string(noise) + " " + std::to_string(blend) + " " + std::to_string(scale));
    return 0;
  };
  s.convertLumaChromaToRgb = [calls](RawImageContext*, float exponent, float, float, float) {
    calls->add("toRgb " + std::to_string(exponent));
    return 0;
  };
  s.convertToOutputBitDepth = [calls](RawImageContext*, int bits) {
    calls->add("bitDepth " + std::to_string(bits));
    return 0;
  };
  s.saveDng = [calls](const wxString&, wxString* output, RawImageContext* ctx, int, int bits, int, bool warpD,
                      bool warpC, bool vig, int, int, int nr, bool, bool, bool keepXmp, int reserved, int, int,
                      bool overwrite) {
    calls->add("save " + std::string(output->utf8_str()) + " bits=" + std::to_string(bits) + " opcodes=" +
               std::to_string(warpD) + std::to_string(warpC) + std::to_string(vig) + " nr=" + std::to_string(nr) +
               " xmp=" + std::to_string(keepXmp) + " reserved=" + std::to_string(reserved) +
               " overwrite=" + std::to_string(overwrite) + " make=" + ctx->mMakeOverride +
               " model=" + ctx->mModelOverride);
    return 0;
  };
  s.afterSave = [calls](const TalvorenProcessingJob&, const wxString& output) {
    calls->add("afterSave " + std::string(output.utf8_str()));
  };
  // A "free" entry for each cleanup lets tests count how many contexts were released.
  s.freeRawImageContext = [calls](RawImageContext*) { calls->add("free"); };
  return s;
}

// A gate that a stand-in stage waits at until the test opens it; the test can wait until a stage arrived.
class Gate {
 public:
  // Each arrival consumes one opening; an open made before the arrival is stored, so a later
  // arrival passes at once.
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mArrived;
    // Arrivals and the waiting test share one condition variable, so notify_all is needed to wake
    // both kinds of waiter.
    mChanged.notify_all();
    // Time-limited, so that a failed test cannot leave a worker waiting forever.
    if (mChanged.wait_for(lock, std::chrono::seconds(20), [this] { return mOpened > 0; })) --mOpened;
  }
  // Counts every arrival since the gate was made, so `n` is a running total and not the number now
  // waiting.
  bool waitForArrivals(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mArrived >= n; });
  }
  // Lets `n` arrivals through, whether they are already waiting or come later.
  void open(int n = 1) {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpened += n;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mArrived = 0;
  int mOpened = 0;
};

}  // namespace jobtest

// The per-image pipeline: the worker loop, the steps of one job with their log lines and task counts, the
// error exit, the job end and the clean-up.
#include "jobs/JobProcessorOperation.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <wx/datetime.h>

#include "dng/DngOutputFile.h"
#include "dngkit/dng_errors.h"
#include "dngkit/dng_exceptions.h"
#include "jobs/JobNotifications.h"
#include "jobs/JobQueue.h"
#include "jobs/ProcessingJob.h"
#include "platform/JobMessages.h"
#include "platform/PowerAssertion.h"
#include "raw/FileNames.h"
#include "raw/RawImageContext.h"

namespace {

int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stores a user's make or model in a fixed field of the context: converted to the current locale's multibyte
// encoding, at most 63 bytes and a terminating zero; a text that cannot be converted stores an empty string.
void StoreOverride(char (&field)[64], const wxString& text) {
  wxCharBuffer converted = text.mb_str(wxConvLibc);
  const char* bytes = converted.data();
  if (bytes == nullptr || (converted.length() == 0 && !text.empty())) bytes = "";
  std::snprintf(field, sizeof field, "%s", bytes);
}

// A context date text, which may fill its whole field without a terminating zero.
wxString ContextDateText(const char (&field)[20]) {
  return wxString::FromUTF8(field, strnlen(field, sizeof field));
}

// The stages' messages as log lines with the job's prefix. A message that names a file may carry its bytes,
// which need not be UTF-8.
wxString MessageLines(const wxString& prefix, const std::vector<std::string>& messages) {
  wxString lines;
  for (const std::string& message : messages) lines += prefix + ": " + TextFromBytes(message) + "\n";
  return lines;
}

// The preview size setting's value for a preview of the image's own size.
constexpr int32_t kFullSizePreview = 3;

// 1/2.2 as a float.
constexpr float kLumaChromaExponent = 0.45454544f;

PlaneView FloatPlaneView(const RawImageContext& context, int plane) {
  PlaneView view;
  view.data = context.mFloatPlanes[plane];
  view.width = static_cast<uint64_t>(static_cast<int64_t>(context.mWidth));
  view.height = static_cast<uint64_t>(static_cast<int64_t>(context.mHeight));
  view.stride = context.mFloatStride;
  return view;
}

}  // namespace

wxString ResolveDatePlaceholders(const wxString& path, const RawImageContext& context, const wxString& dateFormat) {
  struct Pair {
    const char* datePlaceholder;
    const char* timePlaceholder;
    const char (*text)[20];
  };
  const Pair pairs[] = {
      {"Shot Date", "Shot Time", &context.mDateTimeDigitized},
      {"Modification Date", "Modification Time", &context.mDateTimeModified},
      {"Creation Date", "Creation Time", &context.mDateTimeOriginal},
  };
  wxString result = path;
  for (const Pair& pair : pairs) {
    const wxString datePlaceholder(pair.datePlaceholder);
    const wxString timePlaceholder(pair.timePlaceholder);
    if (!result.Contains(datePlaceholder) && !result.Contains(timePlaceholder)) continue;
    wxDateTime when;
    wxString::const_iterator end;
    if (!when.ParseFormat(ContextDateText(*pair.text), "%Y:%m:%d %H:%M:%S", wxDefaultDateTime, &end) ||
        !when.IsValid()) {
      continue;
    }
    const wxString dateText = when.Format(dateFormat);
    const wxString timeText = when.Format("%H.%M.%S");
    result.Replace(datePlaceholder, dateText, true);
    result.Replace(timePlaceholder, timeText, true);
  }
  return result;
}

// The working state of one job, created afresh for each.
struct JobProcessorOperation::JobRun {
  TalvorenProcessingJob* job = nullptr;
  std::unique_ptr<RawImageContext> context;
  wxString prefix;
  wxString sourcePath;
  wxString plannedOutputPath;
  wxString outputPath;  // resolved before saving; the save stage may change it
  wxString makeText, modelText, keywordText;
  bool makeSwitch = false, modelSwitch = false, keywordSwitch = false;
  int effectiveBitDepth = 0;
  float wb[3] = {0.0f, 0.0f, 0.0f};
  StageParameters parameters;
  int tasksRemaining = static_cast<int>(kTasksPerJob);
  // Tasks that an earlier attempt of the job counted already: a retry counts them only once.
  int taskCredit = 0;
  int result = 0;
  bool memoryFailure = false;  // the attempt failed because memory was refused
  uint64_t admission = 0;      // the ticket of the memory admission while the job holds one
  bool saved = false;
  bool countedDone = false;
  int64_t startMs = 0;
};

JobProcessorOperation::JobProcessorOperation(JobQueue* jobQueue, JobStageFunctions stages)
    : mJobQueue(jobQueue), mStages(std::move(stages)), mBlockPool(CreateBlockPool()) {
  mContinueJob.exchange(true);
}

JobProcessorOperation::~JobProcessorOperation() { ReleaseBlockPool(mBlockPool); }

void JobProcessorOperation::cancelCurrentJob() { mContinueJob.exchange(false); }

void JobProcessorOperation::cancel() {
  Operation::cancel();
  cancelCurrentJob();
}

void JobProcessorOperation::postStatusUpdateEvent() {
  PostJobStatusNotification(mJobQueue->notificationTarget(), this, weak_from_this().lock());
}

void JobProcessorOperation::postLogEvent(const std::string& utf8Text, int32_t type) {
  PostJobLogNotification(mJobQueue->notificationTarget(), this, weak_from_this().lock(), utf8Text, type);
}

void JobProcessorOperation::PostLine(const wxString& line, int32_t type) { postLogEvent(LogLineToUtf8(line), type); }

void JobProcessorOperation::CountTasks(JobRun& run, int n) {
  const int credited = std::min(run.taskCredit, n);
  run.taskCredit -= credited;
  if (n > credited) mJobQueue->updateProcessingJobTaskStatus(n - credited);
  postStatusUpdateEvent();
  run.tasksRemaining -= n;
}

void JobProcessorOperation::releaseIdleMemory() {
  if (!mHoldsAdmission.load()) ReleaseFreePoolBlocks(mBlockPool);
}

bool JobProcessorOperation::Admit(JobRun& run, uint64_t estimate, bool alone) {
  JobMemoryAdmission& admission = mJobQueue->memoryAdmission();
  JobMemoryAdmission::Request request;
  request.estimate = estimate;
  request.alone = alone;
  BlockPool* pool = mBlockPool;
  request.heldBytes = [pool] { return static_cast<uint64_t>(BlockPoolBytes(pool)); };
  // As every step does: a cancel of the operation clears the flag too.
  request.stillWanted = [this] { return MayContinue(); };
  if (!alone) {
    request.onFirstWait = [this, &run] { PostLine(run.prefix + ": Waiting for memory...\n", kLogMessageProgress); };
  }
  bool crowded = false;
  run.admission = admission.admit(request, &crowded);
  mHoldsAdmission.store(run.admission != 0);
  // Where memory is short, the job needs what the workers without a job keep for their next ones (alone,
  // it was the memory's fault before).
  if (run.admission != 0 && (crowded || alone)) {
    admission.releaseIdleMemory();
    // A job that does not fit even with the memory to itself is tried all the same (the estimate is what such
    // images usually take): the kernel may end the program for it, so the log says so first.
    const uint64_t room = admission.runningJobs() == 1 ? admission.roomAlone(request) : 0;
    if (room != 0 && estimate > room) {
      PostLine(run.prefix + ": Needs about " + MemoryAmountText(estimate) + " of memory where " +
                   MemoryAmountText(room) + " is free; trying anyway...\n",
               kLogMessageProgress);
    }
  }
  return run.admission != 0;
}

void JobProcessorOperation::ReleaseAdmission(JobRun& run) {
  if (run.admission == 0) return;
  mHoldsAdmission.store(false);
  mJobQueue->memoryAdmission().release(run.admission);
  run.admission = 0;
}

void JobProcessorOperation::main() {
  while (!isCancelled()) {
    JobRun run;
    PowerAssertionId assertion = 0;
    bool assertionCreated = false;
    // The job's planes come from the worker's pool; after the job the pool keeps what this job took.
    BlockPoolScope pooled(mBlockPool);
    try {
      run.job = mJobQueue->removeJobFromProcessingQueue();
      if (run.job == nullptr) continue;  // a wake-up without a job: test for cancellation again
      assertionCreated = PowerAssertionCreateWithName(kPowerAssertionTypeNoIdleSleep, kPowerAssertionLevelOn,
                                                      kPowerAssertionName, &assertion) == kPowerAssertionSuccess;
      mContinueJob.exchange(true);
      RunJob(run);

      // Clean-up.
      delete run.job;
      run.job = nullptr;
      if (assertionCreated) {
        assertionCreated = false;
        PowerAssertionRelease(assertion);
      }
      if (run.context) {
        if (mStages.freeRawImageContext) mStages.freeRawImageContext(run.context.get());
        run.context.reset();
      }
      TrimBlockPool(mBlockPool);
      // Only now, with the job's memory back in the pool: a job that waits for it reads the memory next.
      ReleaseAdmission(run);
    } catch (...) {
      try {
        if (assertionCreated) PowerAssertionRelease(assertion);
        if (run.context) {
          if (mStages.freeRawImageContext) mStages.freeRawImageContext(run.context.get());
          run.context.reset();
        }
        ReleaseAdmission(run);
        PostLine(wxString::Format("[T%d]: ERROR: Unknown exception thrown during image processing.\n", mThreadNumber),
                 kLogMessageError);
        // Settle the interrupted job so that its batch still completes, then go on with the next one.
        if (run.job != nullptr) {
          if (run.tasksRemaining > 0) CountTasks(run, run.tasksRemaining);
          if (!run.countedDone) {
            run.countedDone = true;
            mJobQueue->updateProcessingJobStatus();
            postStatusUpdateEvent();
          }
          delete run.job;
          run.job = nullptr;
        }
      } catch (...) {
      }
    }
  }
}

void JobProcessorOperation::RunJob(JobRun& run) {
  const TalvorenProcessingJob& job = *run.job;
  run.prefix = wxString::Format("[T%d] ", mThreadNumber) + job.mInputFileName.GetFullName();
  run.sourcePath = job.mInputFileName.GetFullPath();
  run.plannedOutputPath = job.mOutputFileName.GetFullPath();
  run.makeText = job.mOverwriteMake ? job.mMake : wxString();
  run.modelText = job.mOverwriteModel ? job.mModel : wxString();
  run.keywordText = job.mAppendXmpKeywords ? job.mKeywords : wxString();
  run.makeSwitch = job.mOverwriteMake && !run.makeText.empty();
  run.modelSwitch = job.mOverwriteModel && !run.modelText.empty();
  run.keywordSwitch = job.mAppendXmpKeywords && !run.keywordText.empty();
  run.context = std::make_unique<RawImageContext>();  // the record's defaults

  // What the stages say about this job (a reader's reason, a library's warning, a save's system error) is
  // collected on this thread and ends up in this job's own lines, never in wx's process-wide log.
  JobMessageCapture messages;
  try {
    postStatusUpdateEvent();
    if (!job.mOutputFolderProblem.empty()) {
      // The folder was found unwritable when the batch was planned: nothing is read for a file that could
      // not be saved.
      run.startMs = NowMilliseconds();
      ReportJobMessage(std::string(job.mOutputFolderProblem.utf8_str()));
      run.result = MayContinue() ? kStatusCannotCreateOutput : 0;
    } else {
      const bool lensOpcodes = job.mLensCorrectionsType == 0 &&
                               (job.mUseLensDistortionCorrection || job.mUseLensChromaticAberrationCorrection ||
                                job.mUseLensVignettingCorrection);
      const uint64_t estimate =
          mStages.estimatePeakMemory
              ? mStages.estimatePeakMemory(run.sourcePath,
                                           JobPeakBytesPerPixel(job.mPreviewSize == kFullSizePreview, lensOpcodes))
              : 0;
      TakeJobShortage();  // nothing of an earlier job's
      // Cancelled while it waited for memory, it ends as a job cancelled before its loading does.
      if (Admit(run, estimate, false)) {
        run.startMs = NowMilliseconds();
        run.result = RunAttempt(run);
      }
      const int shortage = run.saved ? 0 : TakeJobShortage();
      // Memory refused, or descriptors or disk space run out, while other jobs held theirs: once more, with the
      // process to itself, before the failure is reported.
      if ((run.memoryFailure || shortage != 0) && mJobQueue->memoryAdmission().ranBesideOthers(run.admission) &&
          MayContinue() && !DngSavesAbandoned()) {
        if (run.context && mStages.freeRawImageContext) mStages.freeRawImageContext(run.context.get());
        run.context = std::make_unique<RawImageContext>();
        ReleaseAdmission(run);
        messages.Take();
        const char* want = run.memoryFailure                            ? "Not enough memory"
                           : shortage == ENOSPC || shortage == EDQUOT ? "Not enough room on the disk"
                                                                      : "Too many files open";
        PostLine(run.prefix + ": " + want + " beside the other images; trying again alone...\n", kLogMessageProgress);
        run.taskCredit = static_cast<int>(kTasksPerJob) - run.tasksRemaining;
        run.tasksRemaining = static_cast<int>(kTasksPerJob);
        run.memoryFailure = false;
        run.saved = false;
        run.outputPath.clear();
        // Cancelled while it waited: the error exit counts the rest and posts the canceled line.
        run.result = Admit(run, estimate, true) ? RunAttempt(run) : 0;
      }
    }
    if (run.saved) {
      // A job that went through keeps its warnings as ordinary lines, before its success line.
      const wxString warnings = MessageLines(run.prefix, messages.Take());
      if (!warnings.empty()) PostLine(warnings, kLogMessageProgress);
      const double elapsed = static_cast<double>(NowMilliseconds() - run.startMs) * 0.001;
      PostLine(run.prefix + ": Success. Saved to \"" + run.outputPath + "\"" +
                   wxString::Format(" (%.2fs total).\n", elapsed),
               kLogMessageSuccess);
    }
  } catch (...) {
    run.result = kStatusExceptionCaught;
    run.saved = false;
  }
  const wxString reasons = MessageLines(run.prefix, messages.Take());

  if (!run.saved) {
    // The error exit.
    if (run.tasksRemaining > 0) {
      CountTasks(run, run.tasksRemaining);
      if (!MayContinue()) PostLine(run.prefix + ": Canceled.\n", kLogMessageCanceled);
    }
    // The error line, followed in the same message by the reasons the stages gave, one line each.
    const char* line = run.result == kStatusUnsupportedFormat
                           ? ": ERROR: Unsupported model or file format (err=%d).\n"
                           : (run.result == kStatusMemoryError
                                  ? ": ERROR: Memory error, could not allocate required memory buffer (err=%d).\n"
                                  : ": ERROR: Unknown error occurred while processing (err=%d).\n");
    if (run.result != 0) PostLine(run.prefix + wxString::Format(line, run.result) + reasons, kLogMessageError);
  }

  // The job end.
  run.countedDone = true;
  mJobQueue->updateProcessingJobStatus();
  postStatusUpdateEvent();
  if (run.saved && run.result == 0 && mStages.afterSave) mStages.afterSave(job, run.outputPath);
}

int JobProcessorOperation::RunAttempt(JobRun& run) {
  try {
    const int r = RunSteps(run);
    if (r == kStatusMemoryError) run.memoryFailure = true;
    return r;
  } catch (const std::bad_alloc&) {
  } catch (const dng_exception& e) {
    if (e.ErrorCode() != dng_error_memory) throw;
  }
  // The exception's usual result, with its cause.
  ReportJobMessage("not enough memory");
  run.memoryFailure = true;
  run.saved = false;
  return kStatusExceptionCaught;
}

int JobProcessorOperation::RunSteps(JobRun& run) {
  const TalvorenProcessingJob& job = *run.job;
  RawImageContext* context = run.context.get();
  int r = 0;

  // 1: loading.
  if (!MayContinue()) return 0;
  PostLine(run.prefix + ": Loading RAW image...\n", kLogMessageProgress);
  if (mStages.readRawFile) {
    const bool lensCorrected = job.mLensCorrectionsType != 2;
    r = mStages.readRawFile(run.sourcePath, context, run.keywordSwitch || job.mPreserveIptcXmp || job.mPreserveExif,
                            job.mPreserveMakernote, job.mPreserveExif, &run.makeText, &run.modelText,
                            job.mPreserveIptcXmp, job.mPreserveAdobeCameraRawSettings, run.keywordSwitch,
                            &run.keywordText, true, true, job.mDisableLightroomSharpening,
                            job.mDisableLightroomLuminanceNR, job.mDisableLightroomColorNR,
                            job.mUseLensChromaticAberrationCorrection && lensCorrected,
                            job.mUseLensVignettingCorrection && lensCorrected,
                            job.mTranslateFilmSimulationToCameraProfile);
  }
  run.effectiveBitDepth = job.mBitsPerSample != 0 ? job.mBitsPerSample : context->mRawBitsPerSample;
  if (r == 0) {
    if (run.makeSwitch) StoreOverride(context->mMakeOverride, run.makeText);
    if (run.modelSwitch) StoreOverride(context->mModelOverride, run.modelText);
    std::copy(std::begin(context->mWbMultipliers), std::end(context->mWbMultipliers), run.wb);
    // A file without a usable white-balance record (no maker note, or a damaged one) leaves zeros here.
    // The colour-difference planes divide by the largest multiplier and by each one on the way back, so a
    // zero would turn the whole image black (or NaN); treat a missing multiplier as 1.0, as the save stage
    // does for the as-shot neutral.
    for (float& factor : run.wb) {
      if (!(factor > 0.0f) || !std::isfinite(factor)) factor = 1.0f;
    }
  }
  CountTasks(run, 1);
  if (r != 0) return r;

  const int iso = static_cast<int>(context->mIsoSpeed);

  // 2: RAW processing, with the deconvolution of high-resolution shots.
  if (!MayContinue()) return 0;
  PostLine(run.prefix + ": RAW processing...\n", kLogMessageProgress);
  if (mStages.demosaicRawImage) r = mStages.demosaicRawImage(context, job.mRawProcessType);
  if (r == 0 && context->mIsHighResShot) {
    if (context->mRgb16Plane == nullptr) {
      r = kStatusMemoryError;
    } else if (mStages.deconvolveRgb16) {
      const uint16_t clip = *std::max_element(std::begin(context->mWhiteLevels), std::end(context->mWhiteLevels));
      r = mStages.deconvolveRgb16(context->mRgb16Plane, static_cast<uint64_t>(static_cast<int64_t>(context->mWidth)),
                                  static_cast<uint64_t>(static_cast<int64_t>(context->mHeight)), clip);
    }
  }
  CountTasks(run, 1);
  if (r != 0) return r;

  // 3: lens correction in the pixels.
  if (!MayContinue()) return 0;
  if (job.mLensCorrectionsType == 1) {
    PostLine(run.prefix + ": Lens correction...\n", kLogMessageProgress);
    if (mStages.lensCorrectionStage) {
      r = mStages.lensCorrectionStage(context, job.mUseLensDistortionCorrection,
                                      job.mUseLensChromaticAberrationCorrection, job.mUseLensVignettingCorrection);
    }
  }
  CountTasks(run, 1);
  if (r != 0) return r;

  const bool fastPath = job.mLuminanceNoiseReductionLevel == 1 && job.mColorNoiseReductionLevel == 1 &&
                        job.mSharpeningLevel == 1 && context->mIsoSpeed > kFastPathIsoAbove;
  if (fastPath) {
    // 4: only the bit depth, and only when it changes.
    if (!MayContinue()) return 0;
    if (run.effectiveBitDepth != 16) {
      PostLine(run.prefix + ": Bit depth conversion...\n", kLogMessageProgress);
      if (mStages.convertRgb16ToFloatPlanes) r = mStages.convertRgb16ToFloatPlanes(context, true, 1.0f);
      if (r == 0 && mStages.convertToOutputBitDepth) r = mStages.convertToOutputBitDepth(context, run.effectiveBitDepth);
    }
    CountTasks(run, 8);
    if (r != 0) return r;
  } else {
    // 5: float planes.
    if (!MayContinue()) return 0;
    if (mStages.convertRgb16ToFloatPlanes) r = mStages.convertRgb16ToFloatPlanes(context, true, 1.0f);
    CountTasks(run, 1);
    if (r != 0) return r;

    // 6: stage parameters, then luma and chroma.
    if (!MayContinue()) return 0;
    if (mStages.computeStageParameters) {
      run.parameters = mStages.computeStageParameters(context->mIsoSpeed, job.mLuminanceNoiseReductionLevel,
                                                      job.mColorNoiseReductionLevel);
    }
    if (mStages.convertRgbToLumaChroma) {
      r = mStages.convertRgbToLumaChroma(context, kLumaChromaExponent, run.wb[0], run.wb[1], run.wb[2]);
    }
    CountTasks(run, 1);
    if (MayContinue()) CountTasks(run, 1);
    if (r != 0) return r;

    // 7: luminance noise reduction, first stage.
    if (!MayContinue()) return 0;
    if (job.mLuminanceNoiseReductionLevel != 1) {
      PostLine(run.prefix + ": Luminance noise reduction stage 1...\n", kLogMessageProgress);
      if (mStages.reduceLuminanceNoiseStage1) {
        r = mStages.reduceLuminanceNoiseStage1(context, iso, std::max(run.parameters.mLuminanceStrength, 0.0f));
      }
    }
    CountTasks(run, 1);
    if (r != 0) return r;

    // 8: colour noise reduction.
    if (!MayContinue()) return 0;
    if (job.mColorNoiseReductionLevel != 1) {
      PostLine(run.prefix + ": Color noise reduction...\n", kLogMessageProgress);
      if (mStages.reduceColorNoise) {
        r = mStages.reduceColorNoise(context, run.parameters.mColorStrength, run.parameters.mColorRadius);
      }
    }
    CountTasks(run, 1);
    if (r != 0) return r;

    // 9: sharpening, or the light deconvolution when sharpening is off.
    if (!MayContinue()) return 0;
    if (job.mSharpeningLevel != 1) {
      PostLine(run.prefix + ": Sharpening...\n", kLogMessageProgress);
      if (mStages.sharpenLuma) r = mStages.sharpenLuma(context, job.mSharpeningLevel, iso);
    } else if (context->mIsoSpeed <= kFastPathIsoAbove) {
      if (mStages.deconvolveLumaLight) r = mStages.deconvolveLumaLight(context, iso);
    }
    CountTasks(run, 1);
    if (r != 0) return r;

    // 10: luminance noise reduction, second stage.
    if (!MayContinue()) return 0;
    if (job.mLuminanceNoiseReductionLevel != 1) {
      PostLine(run.prefix + ": Luminance noise reduction stage 2 ...\n", kLogMessageProgress);
      if (run.parameters.mLuminanceStrength > 0.0f && mStages.wienerDenoisePlane) {
        r = mStages.wienerDenoisePlane(FloatPlaneView(*context, 0), FloatPlaneView(*context, 3),
                                       FloatPlaneView(*context, 4), 0.0f, run.parameters.mStage2Blend,
                                       run.parameters.mStage2NoiseScale);
      }
    }
    CountTasks(run, 1);
    if (r != 0) return r;

    // 11: back to RGB, then the output bit depth.
    if (!MayContinue()) return 0;
    if (mStages.convertLumaChromaToRgb) r = mStages.convertLumaChromaToRgb(context, 2.2f, run.wb[0], run.wb[1], run.wb[2]);
    if (r == 0 && mStages.convertToOutputBitDepth) r = mStages.convertToOutputBitDepth(context, run.effectiveBitDepth);
    CountTasks(run, 1);
    if (r != 0) return r;
  }
  // The float planes have served once the output depth is made: the save's images take their memory.
  FreeFloatPlanes(context);

  // 12: saving. The task is counted before the save, so a cancel from here on no longer stops the job.
  if (!MayContinue()) return 0;
  PostLine(run.prefix + ": Saving...\n", kLogMessageProgress);
  CountTasks(run, 1);
  // A job that replaces an external editor's file writes to that file's own path: no placeholder in its
  // folder or name may move it elsewhere (where the overwrite would replace some other file).
  run.outputPath = job.mOverwriteExternalEdit
                       ? run.plannedOutputPath
                       : ResolveDatePlaceholders(run.plannedOutputPath, *context, job.mDateFormatString);
  if (!mStages.saveDng) return kSaveStageMissingStatus;
  const bool asOpcodes = job.mLensCorrectionsType == 0;
  r = mStages.saveDng(run.sourcePath, &run.outputPath, context, job.mCameraProfileType, run.effectiveBitDepth,
                      job.mCompressionType, job.mUseLensDistortionCorrection && asOpcodes,
                      job.mUseLensChromaticAberrationCorrection && asOpcodes,
                      job.mUseLensVignettingCorrection && asOpcodes, job.mBaselineSharpnessFlag,
                      job.mBaselineNoiseFlag,
                      job.mDisableLightroomLuminanceNR && job.mDisableLightroomColorNR ? 1 : 0, job.mPreserveExif,
                      job.mPreserveMakernote, run.keywordSwitch || job.mPreserveIptcXmp, 0, job.mPreviewSize,
                      job.mPreviewQuality, job.mOverwriteExternalEdit);
  if (r == 0) run.saved = true;
  // A save abandoned because the program is ending left no file: the job was cancelled, nothing failed (even
  // when the save stopped before the front end had cancelled the jobs).
  if (r != 0 && DngSavesAbandoned()) {
    PostLine(run.prefix + ": Canceled.\n", kLogMessageCanceled);
    return 0;
  }
  return r;
}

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
#include <optional>
#include <span>

#include <wx/datetime.h>

#include "dng/DngOutputFile.h"
#include "dngkit/dng_errors.h"
#include "dngkit/dng_exceptions.h"
#include "jobs/JobNotifications.h"
#include "jobs/JobQueue.h"
#include "jobs/ProcessingJob.h"
#include "platform/JobMessages.h"
#include "platform/PowerAssertion.h"
#include "platform/StageCancel.h"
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

// What the job's settings ask of the reader. The make, model and keyword texts are the job's where their
// switches are on, else empty.
RawReadOptions ReaderOptions(const TalvorenProcessingJob& job, const wxString& make, const wxString& model,
                             bool appendKeywords, const wxString& keywords) {
  // Type 2 corrects nothing; otherwise the output's XMP tells raw editors that these are taken care of.
  const bool lensCorrected = job.mLensCorrectionsType != 2;
  return {.copyMakerNote = job.mPreserveMakernote,
          .buildXmp = appendKeywords || job.mPreserveIptcXmp || job.mPreserveExif,
          .xmp = {.dropExif = !job.mPreserveExif,
                  .makeOverride = make,
                  .modelOverride = model,
                  .dropIptc = !job.mPreserveIptcXmp,
                  .dropCameraRawSettings = !job.mPreserveAdobeCameraRawSettings,
                  .appendKeywords = appendKeywords,
                  .keywords = keywords,
                  .zeroSharpness = job.mDisableLightroomSharpening,
                  .zeroLuminanceSmoothing = job.mDisableLightroomLuminanceNR,
                  .zeroColorNoiseReduction = job.mDisableLightroomColorNR,
                  .lateralColorCorrected = job.mUseLensChromaticAberrationCorrection && lensCorrected,
                  .vignettingCorrected = job.mUseLensVignettingCorrection && lensCorrected,
                  .translatePictureMode = job.mTranslateFilmSimulationToCameraProfile},
          .levels = RawLevels::kNormalized};
}

// The context's white-balance multipliers. A file without a usable white-balance record (no maker note, or a
// damaged one) leaves zeros there. The colour-difference planes divide by the largest multiplier and by each
// one on the way back, so a zero would turn the whole image black (or NaN); a missing multiplier counts as
// 1.0, as the save stage does for the as-shot neutral.
void CopyWhiteBalance(const RawImageContext& context, float (&wb)[3]) {
  std::copy(std::begin(context.mWbMultipliers), std::end(context.mWbMultipliers), wb);
  for (float& factor : wb) {
    if (!(factor > 0.0f) || !std::isfinite(factor)) factor = 1.0f;
  }
}

// The preview size setting's value for a preview of the image's own size.
constexpr int32_t kFullSizePreview = 3;

// 1/2.2 as a float.
constexpr float kLumaChromaExponent = 0.45454544f;

int IsoSpeed(const RawImageContext& context) { return static_cast<int>(context.mIsoSpeed); }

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
  // The stages stop within a moment of a cancel instead of at their end.
  const StageCancelFlag cancel(mContinueJob);
  const ScopedStageCancel cancelScope(&cancel);
  try {
    const int r = RunSteps(run);
    // A stage stopped by the cancel: the job ends as cancelled, as at its next step.
    if (r == kStageCancelled) return 0;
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

// A step of a job: its work, and the tasks it counts once it is reached, whether or not its work ran or
// succeeded.
struct JobProcessorOperation::Step {
  int (JobProcessorOperation::*work)(JobRun&);
  int tasks;
  // Counted after those, only while the job may still continue.
  int tasksWhileContinuing = 0;
};

int JobProcessorOperation::RunSteps(JobRun& run) {
  using Op = JobProcessorOperation;
  static constexpr Step kOpening[] = {{&Op::Loading, 1}, {&Op::RawProcessing, 1}, {&Op::LensCorrection, 1}};
  // Only the bit depth is left to do at a high ISO speed with noise reduction and sharpening off: the eight
  // tasks of the full path at once.
  static constexpr Step kFastPath[] = {{&Op::BitDepthConversion, 8}};
  static constexpr Step kFullPath[] = {{&Op::FloatPlanes, 1},          {&Op::LumaChroma, 1, 1},
                                       {&Op::LuminanceNoiseStage1, 1}, {&Op::ColorNoiseReduction, 1},
                                       {&Op::Sharpening, 1},           {&Op::LuminanceNoiseStage2, 1},
                                       {&Op::BackToRgb, 1}};
  if (const std::optional<int> left = RunStepList(run, kOpening)) return *left;
  const std::span<const Step> middle = TakesFastPath(run) ? std::span<const Step>(kFastPath) : kFullPath;
  if (const std::optional<int> left = RunStepList(run, middle)) return *left;
  // The float planes have served once the output depth is made: the save's images take their memory.
  FreeFloatPlanes(run.context.get());
  return MayContinue() ? Saving(run) : 0;
}

std::optional<int> JobProcessorOperation::RunStepList(JobRun& run, std::span<const Step> steps) {
  for (const Step& step : steps) {
    if (!MayContinue()) return 0;
    const int r = (this->*step.work)(run);
    CountTasks(run, step.tasks);
    if (step.tasksWhileContinuing != 0 && MayContinue()) CountTasks(run, step.tasksWhileContinuing);
    if (r != 0) return r;
  }
  return std::nullopt;
}

bool JobProcessorOperation::TakesFastPath(const JobRun& run) {
  const TalvorenProcessingJob& job = *run.job;
  return job.mLuminanceNoiseReductionLevel == 1 && job.mColorNoiseReductionLevel == 1 && job.mSharpeningLevel == 1 &&
         run.context->mIsoSpeed > kFastPathIsoAbove;
}

int JobProcessorOperation::Loading(JobRun& run) {
  const TalvorenProcessingJob& job = *run.job;
  RawImageContext* context = run.context.get();
  PostLine(run.prefix + ": Loading RAW image...\n", kLogMessageProgress);
  int r = 0;
  if (mStages.readRawFile) {
    r = mStages.readRawFile(run.sourcePath, context,
                            ReaderOptions(job, run.makeText, run.modelText, run.keywordSwitch, run.keywordText));
  }
  run.effectiveBitDepth = job.mBitsPerSample != 0 ? job.mBitsPerSample : context->mRawBitsPerSample;
  if (r != 0) return r;
  if (run.makeSwitch) StoreOverride(context->mMakeOverride, run.makeText);
  if (run.modelSwitch) StoreOverride(context->mModelOverride, run.modelText);
  CopyWhiteBalance(*context, run.wb);
  return 0;
}

int JobProcessorOperation::RawProcessing(JobRun& run) {
  RawImageContext* context = run.context.get();
  PostLine(run.prefix + ": RAW processing...\n", kLogMessageProgress);
  const int r = mStages.demosaicRawImage ? mStages.demosaicRawImage(context, run.job->mRawProcessType) : 0;
  if (r != 0 || !context->mIsHighResShot) return r;
  // A high-resolution shot is deconvolved in its 16-bit RGB plane.
  if (context->mRgb16Plane == nullptr) return kStatusMemoryError;
  if (!mStages.deconvolveRgb16) return 0;
  const uint16_t clip = *std::max_element(std::begin(context->mWhiteLevels), std::end(context->mWhiteLevels));
  return mStages.deconvolveRgb16(context->mRgb16Plane, static_cast<uint64_t>(static_cast<int64_t>(context->mWidth)),
                                 static_cast<uint64_t>(static_cast<int64_t>(context->mHeight)), clip);
}

int JobProcessorOperation::LensCorrection(JobRun& run) {
  const TalvorenProcessingJob& job = *run.job;
  // Only type 1 corrects the pixels (type 0 writes the corrections as opcodes when saving).
  if (job.mLensCorrectionsType != 1) return 0;
  PostLine(run.prefix + ": Lens correction...\n", kLogMessageProgress);
  if (!mStages.lensCorrectionStage) return 0;
  return mStages.lensCorrectionStage(run.context.get(), job.mUseLensDistortionCorrection,
                                     job.mUseLensChromaticAberrationCorrection, job.mUseLensVignettingCorrection);
}

int JobProcessorOperation::BitDepthConversion(JobRun& run) {
  if (run.effectiveBitDepth == 16) return 0;
  PostLine(run.prefix + ": Bit depth conversion...\n", kLogMessageProgress);
  const int r = FloatPlanes(run);
  if (r != 0 || !mStages.convertToOutputBitDepth) return r;
  return mStages.convertToOutputBitDepth(run.context.get(), run.effectiveBitDepth);
}

int JobProcessorOperation::FloatPlanes(JobRun& run) {
  if (!mStages.convertRgb16ToFloatPlanes) return 0;
  return mStages.convertRgb16ToFloatPlanes(run.context.get(), true, 1.0f);
}

int JobProcessorOperation::LumaChroma(JobRun& run) {
  const TalvorenProcessingJob& job = *run.job;
  RawImageContext* context = run.context.get();
  if (mStages.computeStageParameters) {
    run.parameters = mStages.computeStageParameters(context->mIsoSpeed, job.mLuminanceNoiseReductionLevel,
                                                    job.mColorNoiseReductionLevel);
  }
  if (!mStages.convertRgbToLumaChroma) return 0;
  return mStages.convertRgbToLumaChroma(context, kLumaChromaExponent, run.wb[0], run.wb[1], run.wb[2]);
}

int JobProcessorOperation::LuminanceNoiseStage1(JobRun& run) {
  if (run.job->mLuminanceNoiseReductionLevel == 1) return 0;
  PostLine(run.prefix + ": Luminance noise reduction stage 1...\n", kLogMessageProgress);
  if (!mStages.reduceLuminanceNoiseStage1) return 0;
  return mStages.reduceLuminanceNoiseStage1(run.context.get(), IsoSpeed(*run.context),
                                            std::max(run.parameters.mLuminanceStrength, 0.0f));
}

int JobProcessorOperation::ColorNoiseReduction(JobRun& run) {
  if (run.job->mColorNoiseReductionLevel == 1) return 0;
  PostLine(run.prefix + ": Color noise reduction...\n", kLogMessageProgress);
  if (!mStages.reduceColorNoise) return 0;
  return mStages.reduceColorNoise(run.context.get(), run.parameters.mColorStrength, run.parameters.mColorRadius);
}

int JobProcessorOperation::Sharpening(JobRun& run) {
  const TalvorenProcessingJob& job = *run.job;
  RawImageContext* context = run.context.get();
  if (job.mSharpeningLevel != 1) {
    PostLine(run.prefix + ": Sharpening...\n", kLogMessageProgress);
    return mStages.sharpenLuma ? mStages.sharpenLuma(context, job.mSharpeningLevel, IsoSpeed(*run.context)) : 0;
  }
  // Sharpening off: the light deconvolution, except at the ISO speeds of the fast path.
  if (context->mIsoSpeed > kFastPathIsoAbove || !mStages.deconvolveLumaLight) return 0;
  return mStages.deconvolveLumaLight(context, IsoSpeed(*run.context));
}

int JobProcessorOperation::LuminanceNoiseStage2(JobRun& run) {
  if (run.job->mLuminanceNoiseReductionLevel == 1) return 0;
  PostLine(run.prefix + ": Luminance noise reduction stage 2 ...\n", kLogMessageProgress);
  if (!(run.parameters.mLuminanceStrength > 0.0f) || !mStages.wienerDenoisePlane) return 0;
  // The luma plane, filtered with float planes 3 and 4 as its scratch.
  const RawImageContext& context = *run.context;
  return mStages.wienerDenoisePlane(FloatPlaneView(context, 0), FloatPlaneView(context, 3),
                                    FloatPlaneView(context, 4), 0.0f, run.parameters.mStage2Blend,
                                    run.parameters.mStage2NoiseScale);
}

int JobProcessorOperation::BackToRgb(JobRun& run) {
  RawImageContext* context = run.context.get();
  int r = 0;
  if (mStages.convertLumaChromaToRgb) r = mStages.convertLumaChromaToRgb(context, 2.2f, run.wb[0], run.wb[1], run.wb[2]);
  if (r != 0 || !mStages.convertToOutputBitDepth) return r;
  return mStages.convertToOutputBitDepth(context, run.effectiveBitDepth);
}

int JobProcessorOperation::Saving(JobRun& run) {
  const TalvorenProcessingJob& job = *run.job;
  RawImageContext* context = run.context.get();
  PostLine(run.prefix + ": Saving...\n", kLogMessageProgress);
  // Counted before the save, so a cancel from here on no longer stops the job.
  CountTasks(run, 1);
  // A job that replaces an external editor's file writes to that file's own path: no placeholder in its
  // folder or name may move it elsewhere (where the overwrite would replace some other file).
  run.outputPath = job.mOverwriteExternalEdit
                       ? run.plannedOutputPath
                       : ResolveDatePlaceholders(run.plannedOutputPath, *context, job.mDateFormatString);
  if (!mStages.saveDng) return kSaveStageMissingStatus;
  const bool asOpcodes = job.mLensCorrectionsType == 0;
  const int r = mStages.saveDng(
      run.sourcePath, &run.outputPath, context, job.mCameraProfileType, run.effectiveBitDepth, job.mCompressionType,
      job.mUseLensDistortionCorrection && asOpcodes, job.mUseLensChromaticAberrationCorrection && asOpcodes,
      job.mUseLensVignettingCorrection && asOpcodes, job.mBaselineSharpnessFlag, job.mBaselineNoiseFlag,
      job.mDisableLightroomLuminanceNR && job.mDisableLightroomColorNR ? 1 : 0, job.mPreserveExif,
      job.mPreserveMakernote, run.keywordSwitch || job.mPreserveIptcXmp, 0, job.mPreviewSize, job.mPreviewQuality,
      job.mOverwriteExternalEdit);
  if (r == 0) run.saved = true;
  // A save abandoned because the program is ending left no file: the job was cancelled, nothing failed (even
  // when the save stopped before the front end had cancelled the jobs).
  if (r != 0 && DngSavesAbandoned()) {
    PostLine(run.prefix + ": Canceled.\n", kLogMessageCanceled);
    return 0;
  }
  return r;
}

// The conversion option record and the job record. The option record holds the current settings; a job
// carries its own copy of them, taken when its file was queued, with the input and output file names.
#pragma once

#include <cstdint>

#include <wx/filename.h>
#include <wx/string.h>

// Every conversion setting, in a fixed order. Copies share nothing: the texts are independent strings.
struct TalvorenConversionOptionsObject {
  int32_t mRawProcessType = 0;                 // demosaic variant
  bool mCombinePixelShift = false;             // kept with the settings; no stage reads it
  int32_t mSharpeningLevel = 0;                // 1 = off
  bool mDisableLightroomSharpening = false;
  int32_t mBaselineSharpnessFlag = 0;
  int32_t mLuminanceNoiseReductionLevel = 0;   // 1 = off
  bool mDisableLightroomLuminanceNR = false;
  int32_t mColorNoiseReductionLevel = 0;       // 1 = off
  bool mDisableLightroomColorNR = false;
  int32_t mBaselineNoiseFlag = 0;
  int32_t mLensCorrectionsType = 0;            // 0 DNG opcodes, 1 correct the pixels, 2 neither
  bool mUseLensDistortionCorrection = false;
  bool mUseLensChromaticAberrationCorrection = false;
  bool mUseLensVignettingCorrection = false;
  int32_t mCameraProfileType = 0;
  int32_t mBitsPerSample = 0;                  // 0 keeps the raw file's depth, else 8, 10 or 16
  int32_t mCompressionType = 0;                // 0, 1, 3 or 4
  bool mPreserveOriginalFileDate = false;
  bool mLockOutputFile = false;
  bool mPreserveExif = false;
  bool mOverwriteMake = false;
  wxString mMake;
  bool mOverwriteModel = false;
  wxString mModel;
  bool mPreserveMakernote = false;
  bool mTranslateFilmSimulationToCameraProfile = false;
  bool mPreserveIptcXmp = false;
  bool mPreserveAdobeCameraRawSettings = false;
  bool mAppendXmpKeywords = false;
  wxString mKeywords;                          // separated by commas
  int32_t mPreviewSize = 0;                    // 0 = no preview
  int32_t mPreviewQuality = 0;
  bool mOpenWithApp = false;
  wxString mOpenWithAppPath;
  wxString mDateFormatString;                  // strftime-style pattern of the output name's dates
};

// One queued conversion: the options as they were when the file was queued, and the files. The queue owns
// it until a worker takes it; then the worker owns it and deletes it when the job ends.
struct TalvorenProcessingJob : TalvorenConversionOptionsObject {
  TalvorenProcessingJob() = default;
  TalvorenProcessingJob(const TalvorenConversionOptionsObject& options, const wxFileName& inputFileName,
                        const wxFileName& outputFileName, bool overwriteExternalEdit)
      : TalvorenConversionOptionsObject(options),
        mInputFileName(inputFileName),
        mOutputFileName(outputFileName),
        mOverwriteExternalEdit(overwriteExternalEdit) {}

  // Members are released in reverse order: the output name, the input name, then the options.
  wxFileName mInputFileName;
  wxFileName mOutputFileName;   // date placeholders stay in it until the job resolves them before saving
  bool mOverwriteExternalEdit = false;
  // Set when planning found that the output folder cannot be written: why, naming the folder. Such a job
  // ends at once with the create error and this text, before anything is read.
  wxString mOutputFolderProblem;
};

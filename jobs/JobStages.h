// The stage functions that a conversion job calls, gathered in one table so that the pipeline runs against
// the real stages in the program and against stand-ins in tests. An empty entry is a stage this build does
// not have: the pipeline still announces and counts its step, but does no work there (the save step, which
// must not report a file it did not write, fails with kSaveStageMissingStatus instead).
#pragma once

#include <cstdint>
#include <functional>

#include <wx/string.h>

#include "jobs/StageParameters.h"
#include "platform/PlaneView.h"
#include "raw/RawFileReader.h"

struct RawImageContext;
struct TalvorenProcessingJob;

// The status of a save step when this build has no save stage (no stage returns it).
inline constexpr int kSaveStageMissingStatus = -1999;

struct JobStageFunctions {
  std::function<int(const wxString& sourcePath, RawImageContext*, const RawReadOptions&)> readRawFile;
  std::function<int(RawImageContext*, int rawProcessType)> demosaicRawImage;
  std::function<int(uint16_t* rgbPlane, uint64_t width, uint64_t height, uint16_t clip)> deconvolveRgb16;
  std::function<int(RawImageContext*, bool distortion, bool chromaticAberration, bool vignetting)>
      lensCorrectionStage;
  std::function<int(RawImageContext*, bool subtractBlack, float exponent)> convertRgb16ToFloatPlanes;
  std::function<StageParameters(uint32_t isoSpeed, int32_t luminanceLevel, int32_t colorLevel)>
      computeStageParameters;
  std::function<int(RawImageContext*, float exponent, float wbR, float wbG, float wbB)> convertRgbToLumaChroma;
  std::function<int(RawImageContext*, int isoSpeed, float strength)> reduceLuminanceNoiseStage1;
  std::function<int(RawImageContext*, float strength, float radius)> reduceColorNoise;
  std::function<int(RawImageContext*, int level, int isoSpeed)> sharpenLuma;
  std::function<int(RawImageContext*, int isoSpeed)> deconvolveLumaLight;
  std::function<int(const PlaneView& luma, const PlaneView& scratch1, const PlaneView& scratch2, float noise,
                    float blend, float noiseScale)>
      wienerDenoisePlane;
  std::function<int(RawImageContext*, float exponent, float wbR, float wbG, float wbB)> convertLumaChromaToRgb;
  std::function<int(RawImageContext*, int bitsPerSample)> convertToOutputBitDepth;
  // Saving: source path, output path (the stage may change it), context, camera profile type, bits per
  // sample, compression, distortion opcode, chromatic-aberration opcode, vignetting opcode, baseline
  // sharpness flag, baseline noise flag, noise reduction applied, keep EXIF, keep maker note, keep IPTC and
  // XMP, reserved (0), preview size, preview quality, overwrite an external editor's file.
  std::function<int(const wxString&, wxString*, RawImageContext*, int, int, int, bool, bool, bool, int, int, int,
                    bool, bool, bool, int, int, int, bool)>
      saveDng;
  // The file handling after a successful save, on the output path as the save stage left it.
  std::function<void(const TalvorenProcessingJob&, const wxString& outputPath)> afterSave;
  // The memory a conversion of the source file will hold at its peak, in bytes, told before it starts (the
  // admission of jobs by memory weighs it). Empty: the job counts as needing nothing of its own.
  std::function<uint64_t(const wxString& sourcePath, uint64_t bytesPerPixel)> estimatePeakMemory;
  // Releases what the context owns at the end of every job.
  std::function<void(RawImageContext*)> freeRawImageContext;
};

// The stages this build has.
JobStageFunctions DefaultJobStageFunctions();

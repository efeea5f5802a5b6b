// The real stages of a conversion job. Stages whose code is not in this build yet stay empty entries; see
// JobStages.h for what the pipeline does with them.
#include "jobs/JobStages.h"

#include "jobs/AfterSave.h"
#include "jobs/JobMemoryAdmission.h"
#include "jobs/StageParameters.h"

#include "dng/SaveDng.h"
#include "process/BitDepth.h"
#include "process/ColorNoise.h"
#include "process/Demosaic.h"
#include "process/HighResDeconvolution.h"
#include "process/LensCorrection.h"
#include "process/LuminanceNoise.h"
#include "process/PlaneConversions.h"
#include "process/Sharpening.h"
#include "process/WienerFilters.h"
#include "raw/OutputXmp.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "raw/RawPixelCount.h"

JobStageFunctions DefaultJobStageFunctions() {
  JobStageFunctions stages;
  stages.readRawFile = ReadRawFile;
  stages.freeRawImageContext = FreeRawImageContext;
  stages.demosaicRawImage = DemosaicRawImage;
  stages.deconvolveRgb16 = DeconvolveRgb16;
  // Forwards the context, the black-subtraction flag and the exponent unchanged, and returns the
  // stage's status as it is.
  stages.convertRgb16ToFloatPlanes = [](RawImageContext* ctx, bool subtractBlack, float exponent) {
    return ConvertRgb16ToFloatPlanes(ctx, subtractBlack, exponent);
  };
  // The two colour-space conversions forward the same way: the exponent and the three
  // white-balance gains reach the conversion in the order given.
  stages.convertRgbToLumaChroma = [](RawImageContext* ctx, float exponent, float wbR, float wbG, float wbB) {
    return ConvertRgbToLumaChroma(ctx, exponent, wbR, wbG, wbB);
  };
  stages.convertLumaChromaToRgb = [](RawImageContext* ctx, float exponent, float wbR, float wbG, float wbB) {
    return ConvertLumaChromaToRgb(ctx, exponent, wbR, wbG, wbB);
  };
  stages.convertToOutputBitDepth = ConvertToOutputBitDepth;
  stages.wienerDenoisePlane = WienerDenoisePlane;
  stages.lensCorrectionStage = LensCorrectionStage;
  stages.computeStageParameters = ComputeStageParameters;
  stages.sharpenLuma = SharpenLuma;
  stages.deconvolveLumaLight = DeconvolveLumaLight;
  stages.reduceLuminanceNoiseStage1 = ReduceLuminanceNoiseStage1;
  stages.reduceColorNoise = ReduceColorNoise;
  // The table's save entry takes the output path as a pointer that may be null, but SaveDng is
  // handed a wxString it may change; a null pointer is replaced by a local string, so any path the
  // save writes back is dropped.
  stages.saveDng = [](const wxString& srcPath, wxString* outPath, RawImageContext* ctx, int profileType,
                      int bitsPerSample, int compressionType, bool warpDistortion, bool warpChromatic,
                      bool fixVignette, int baselineSharpnessChoice, int baselineNoiseChoice,
                      int noiseReductionApplied, bool preserveExif, bool preserveMakerNote, bool preserveXmp,
                      int reserved, int previewSize, int previewQuality, bool overwriteExisting) {
    wxString unused;
    return SaveDng(srcPath, outPath != nullptr ? *outPath : unused, ctx, profileType, bitsPerSample,
                   compressionType, warpDistortion, warpChromatic, fixVignette, baselineSharpnessChoice,
                   baselineNoiseChoice, noiseReductionApplied, preserveExif, preserveMakerNote, preserveXmp,
                   reserved, previewSize, previewQuality, overwriteExisting);
  };
  // Reads the pixel count and the XMP packet size in one pass over the file, then adds two
  // estimates: the image's peak at the given bytes per pixel and the output XMP's peak.
  stages.estimatePeakMemory = [](const wxString& sourcePath, uint64_t bytesPerPixel) {
    // XMP of many properties, the raw file's own or a sidecar's, takes memory beside the image's.
    const RawFileSizes sizes = ReadRawFileSizes(sourcePath);
    return EstimateJobPeakBytes(sizes.pixels, bytesPerPixel) +
           EstimateOutputXmpPeakBytes(sourcePath, sizes.xmpPacketBytes);
  };
  stages.afterSave = [](const TalvorenProcessingJob& job, const wxString& outputPath) { AfterSave(job, outputPath); };
  return stages;
}

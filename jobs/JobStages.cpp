// The real stages of a conversion job. Stages whose code is not in this build yet stay empty entries; see
// JobStages.h for what the pipeline does with them.
#include "jobs/JobStages.h"

#include "jobs/StageParameters.h"

#include "process/BitDepth.h"
#include "process/ColorNoise.h"
#include "process/Demosaic.h"
#include "process/LensCorrection.h"
#include "process/LuminanceNoise.h"
#include "process/PlaneConversions.h"
#include "process/Sharpening.h"
#include "process/WienerFilters.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"

JobStageFunctions DefaultJobStageFunctions() {
  JobStageFunctions stages;
  stages.readRawFile = ReadRawFile;
  stages.freeRawImageContext = FreeRawImageContext;
  stages.demosaicRawImage = DemosaicRawImage;
  stages.convertRgb16ToFloatPlanes = ConvertRgb16ToFloatPlanes;
  stages.convertRgbToLumaChroma = ConvertRgbToLumaChroma;
  stages.convertLumaChromaToRgb = ConvertLumaChromaToRgb;
  stages.convertToOutputBitDepth = ConvertToOutputBitDepth;
  stages.wienerDenoisePlane = WienerDenoisePlane;
  stages.lensCorrectionStage = LensCorrectionStage;
  stages.computeStageParameters = ComputeStageParameters;
  stages.sharpenLuma = SharpenLuma;
  stages.deconvolveLumaLight = DeconvolveLumaLight;
  stages.reduceLuminanceNoiseStage1 = ReduceLuminanceNoiseStage1;
  stages.reduceColorNoise = ReduceColorNoise;
  // Not wired yet, because their stages are not in this build: deconvolveRgb16, saveDng and afterSave.
  return stages;
}

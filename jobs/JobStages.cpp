// The real stages of a conversion job. Stages whose code is not in this build yet stay empty entries; see
// JobStages.h for what the pipeline does with them.
#include "jobs/JobStages.h"

JobStageFunctions DefaultJobStageFunctions() {
  JobStageFunctions stages;
  // Not wired yet (their stages have not landed): readRawFile, demosaicRawImage, deconvolveRgb16,
  // lensCorrectionStage, convertRgb16ToFloatPlanes, computeStageParameters, convertRgbToLumaChroma,
  // reduceLuminanceNoiseStage1, reduceColorNoise, sharpenLuma, deconvolveLumaLight, wienerDenoisePlane,
  // convertLumaChromaToRgb, convertToOutputBitDepth, saveDng, afterSave, freeRawImageContext.
  return stages;
}

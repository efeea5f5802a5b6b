// The strengths, radius and blend that the noise-reduction stages take instead of the user's levels,
// derived once per image from its ISO speed and the two noise-reduction levels.
#pragma once

#include <cstdint>

struct StageParameters {
  float mIsoFactor = 0.0f;          // step factor s of the ISO speed
  float mBaseStrength = 0.0f;       // base of the luminance strength
  float mLuminanceStrength = 0.0f;  // luminance noise reduction (stage 1 argument; stage 2 runs when > 0)
  float mColorStrength = 0.0f;      // colour noise reduction
  float mColorRadius = 0.0f;        // colour noise reduction
  float mStage2Blend = 0.0f;        // share of the Wiener result in the luma after stage 2
  float mStage2NoiseScale = 0.0f;   // factor on the noise power that stage 2 estimates
};

// Derives the stage parameters. The levels are the settings panel's indexes: 1 is off, 0, 2, 3 and 4 have
// their own rows and every other value takes the rows of the other levels (off for the strengths). Pure, never fails.
StageParameters ComputeStageParameters(uint32_t isoSpeed, int32_t luminanceLevel, int32_t colorLevel);

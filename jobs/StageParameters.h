// The strengths, radius and blend that the noise-reduction stages take instead of the user's levels,
// derived once per image from its ISO speed and the two noise-reduction levels.
#pragma once

struct StageParameters {
  float mIsoFactor = 0.0f;
  float mBaseStrength = 0.0f;
  float mLuminanceStrength = 0.0f;
  float mColorStrength = 0.0f;
  float mColorRadius = 0.0f;
  float mStage2Blend = 0.0f;
  float mStage2NoiseScale = 0.0f;
};

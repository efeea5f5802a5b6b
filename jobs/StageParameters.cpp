/*
 * Turns an image's ISO speed and two level indexes into the stage parameters, using ISO step
 * tables and per-level factors. The step factor from IsoFactor sets the base strength, and the
 * luminance level scales that base. The same factor, raised to at least 4, sets the colour
 * strength for the colour level. The colour radius and the stage-2 blend come from their own ISO
 * tables, adjusted by the levels. There is no shared state.
 */
#include "jobs/StageParameters.h"

#include <algorithm>

namespace {

// Each bound is exclusive: ISO 200 gives 1.0, ISO 201 gives 1.19, and anything above 25600 gives
// 8.0.
float IsoFactor(uint32_t iso) {
  if (iso < 201) return 1.0f;
  if (iso < 281) return 1.19f;
  if (iso < 401) return 1.41f;
  if (iso < 561) return 1.68f;
  if (iso < 801) return 2.0f;
  if (iso < 1101) return 2.38f;
  if (iso < 1601) return 2.83f;
  if (iso < 2201) return 3.36f;
  if (iso < 3201) return 4.0f;
  if (iso < 6401) return 4.8f;
  if (iso < 12801) return 5.76f;
  if (iso < 25601) return 7.0f;
  return 8.0f;
}

float ColorRadiusForIso(uint32_t iso) {
  if (iso < 101) return 1.0f;
  if (iso < 201) return 2.0f;
  if (iso < 401) return 3.0f;
  if (iso < 801) return 4.0f;
  if (iso < 1601) return 5.0f;
  if (iso < 3201) return 6.0f;
  if (iso < 6401) return 7.0f;
  if (iso < 12801) return 9.0f;
  if (iso < 25601) return 11.0f;
  return 13.0f;
}

float Stage2BlendForIso(uint32_t iso) {
  if (iso < 201) return 0.2f;
  if (iso < 401) return 0.4f;
  if (iso < 801) return 0.6f;
  if (iso < 1601) return 0.72f;
  if (iso < 3201) return 0.864f;
  return 1.0f;
}

// Float times a factor in double precision, rounded back to float.
float ScaleInDouble(float value, double factor) { return static_cast<float>(static_cast<double>(value) * factor); }

}  // namespace

StageParameters ComputeStageParameters(uint32_t isoSpeed, int32_t luminanceLevel, int32_t colorLevel) {
  StageParameters p;
  const float s = IsoFactor(isoSpeed);
  p.mIsoFactor = s;

  // For example, ISO 400 has s = 1.41 and falls in the middle branch, so the base is 0.5 × 1.41 +
  // 0.5 = 1.205.
  if (isoSpeed > 12799) {
    p.mBaseStrength = s;
  } else if (isoSpeed < 101) {
    p.mBaseStrength = 0.5f;
  } else {
    p.mBaseStrength = 0.5f * s + 0.5f;
  }

  switch (luminanceLevel) {
    case 0: p.mLuminanceStrength = ScaleInDouble(p.mBaseStrength, 0.1); break;
    case 2: p.mLuminanceStrength = ScaleInDouble(p.mBaseStrength, 0.05); break;
    case 3: p.mLuminanceStrength = ScaleInDouble(p.mBaseStrength, 0.1); break;
    case 4: p.mLuminanceStrength = p.mBaseStrength * 0.25f; break;
    default: p.mLuminanceStrength = 0.0f; break;
  }

  // For example, ISO 400 (s = 1.41) is raised to 4.0, so c = 5.32, and colour level 4 gives about
  // 1.773.
  const float c = std::max(s, 4.0f) * 1.33f;
  switch (colorLevel) {
    case 0: p.mColorStrength = ScaleInDouble(c, 1.0 / 6.0); break;
    case 2: p.mColorStrength = ScaleInDouble(c, 1.0 / 15.0); break;
    case 3: p.mColorStrength = ScaleInDouble(c, 1.0 / 6.0); break;
    case 4: p.mColorStrength = ScaleInDouble(c, 1.0 / 3.0); break;
    default: p.mColorStrength = 0.0f; break;
  }

  float radius = ColorRadiusForIso(isoSpeed);
  if (colorLevel == 4) {
    radius += 2.0f;
  } else if (colorLevel == 2) {
    // Level 2 takes 2 off the radius but never goes below 1: ISO 800 goes from 4 to 2, and ISO 300
    // goes from 3 to 1.
    radius = radius > 3.0f ? radius - 2.0f : 1.0f;
  }
  p.mColorRadius = radius;

  // A luminance level without a row keeps these values.
  float blendFactor = 1.0f;
  float noiseScale = 0.2f;
  switch (luminanceLevel) {
    case 0: blendFactor = 0.66f; noiseScale = 0.2f; break;
    case 2: blendFactor = 0.5f; noiseScale = 0.125f; break;
    case 3: blendFactor = 0.75f; noiseScale = 0.25f; break;
    case 4: blendFactor = 1.0f; noiseScale = 0.5f; break;
    default: break;
  }
  // For example, ISO 1000 with luminance level 2 gives 0.72 × 0.5 = 0.36.
  p.mStage2Blend = Stage2BlendForIso(isoSpeed) * blendFactor;
  p.mStage2NoiseScale = noiseScale;
  return p;
}

/*
 * Fills an EXIF record's exposure rationals from real numbers, and fills each one's APEX value at
 * the same time. Both setters clear their pair first, so an input that is zero, negative, NaN or
 * infinite leaves the pair absent rather than holding old values.
 */
#include "dngkit/dng_exif.h"

#include <cmath>

void dng_exif::SetFNumber(real64 fs) {
  fFNumber.Clear();
  fApertureValue.Clear();
  if (!(fs > 0.0) || !std::isfinite(fs)) return;
  fFNumber.Set_real64(fs, 100);
  // APEX aperture value: 2 log2(f-number).
  fApertureValue.Set_real64(2.0 * std::log2(fs), 1000000);
}

void dng_exif::SetExposureTime(real64 seconds) {
  fExposureTime.Clear();
  fShutterSpeedValue.Clear();
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return;
  if (seconds < 1.0) {
    // Reciprocals of whole numbers are kept exact (1/250).
    const real64 inv = 1.0 / seconds;
    const real64 r = std::floor(inv + 0.5);
    // Example: 0.004 s gives inv 250 and r 250, so 1/250 is stored; 0.003 s gives inv 333.33, far
    // outside the 1e-6 relative tolerance of 333, so it is stored with denominator 1000000.
    if (std::fabs(inv - r) < 1e-6 * r && r <= 0xFFFFFFFF) {
      fExposureTime = dng_urational(1, static_cast<uint32>(r));
    } else {
      fExposureTime.Set_real64(seconds, 1000000);
    }
  } else {
    fExposureTime.Set_real64(seconds, 10);
  }
  fShutterSpeedValue.Set_real64(-std::log2(seconds), 1000000);
}

// Plain loops that the compiler vectorises; each computes exactly what its declaration says.
#include "platform/VectorOps.h"

#include <cmath>

// Clamps at zero instead of wrapping: with value 100, an element of 130 becomes 30 and one of 30
// becomes 0.
int SubtractConstantVectorU16InPlace(uint16_t value, uint16_t* srcDst, int64_t length) {
  if (srcDst == nullptr) return kVectorStatusNullPointer;
  // An empty vector is an error, not a no-op, and nothing is written.
  if (length <= 0) return kVectorStatusBadLength;
  for (int64_t i = 0; i < length; ++i) {
    uint16_t v = srcDst[i];
    srcDst[i] = static_cast<uint16_t>(v > value ? v - value : 0);
  }
  return kVectorStatusOk;
}

int ConvertVectorU16ToFloat(const uint16_t* src, float* dst, int64_t length) {
  if (src == nullptr || dst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  // Exact for every element, since any 16-bit integer fits in a float's 24-bit significand.
  for (int64_t i = 0; i < length; ++i) dst[i] = static_cast<float>(src[i]);
  return kVectorStatusOk;
}

int MultiplyConstantVectorFloatInPlace(float value, float* srcDst, int64_t length) {
  if (srcDst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  // Each product is rounded to float separately.
  for (int64_t i = 0; i < length; ++i) srcDst[i] *= value;
  return kVectorStatusOk;
}

namespace {

// Saturates an already rounded value. Comparisons are written so that NaN falls through to 0.
inline uint16_t SaturateU16(double rounded) {
  if (rounded >= 65535.0) return 65535;
  // The value is integral and below 65535 here, so the cast loses nothing.
  if (rounded > 0.0) return static_cast<uint16_t>(rounded);
  return 0;
}

}  // namespace

int ConvertVectorFloatToU16(const float* src, uint16_t* dst, int64_t length, int roundMode) {
  if (src == nullptr || dst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  switch (roundMode) {
    case kRoundTowardZero:
      // 2.9 gives 2, and -0.7 truncates to -0, which saturates to 0.
      for (int64_t i = 0; i < length; ++i) dst[i] = SaturateU16(std::trunc(static_cast<double>(src[i])));
      break;
    case kRoundNearestEven:
      // Under the default rounding environment, ties go to even: 2.5 gives 2 and 3.5 gives 4.
      for (int64_t i = 0; i < length; ++i) dst[i] = SaturateU16(std::nearbyint(static_cast<double>(src[i])));
      break;
    case kRoundHalfAwayFromZero:
      // The sum is exact in double precision, so truncating it gives the correctly rounded value.
      for (int64_t i = 0; i < length; ++i) {
        double v = static_cast<double>(src[i]);
        // 2.5 gives 3; -2.5 gives -3, which saturates to 0.
        dst[i] = SaturateU16(v >= 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5));
      }
      break;
    default:
      // The mode is checked only after the pointers and length, and dst is left untouched.
      return kVectorStatusBadArgument;
  }
  return kVectorStatusOk;
}

int ShiftLeftVectorU16InPlace(int shift, uint16_t* srcDst, int64_t length) {
  if (srcDst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  if (shift < 0 || shift > 15) return kVectorStatusBadArgument;
  // 0x8001 shifted by 1 becomes 0x0002 once truncated.
  for (int64_t i = 0; i < length; ++i) srcDst[i] = static_cast<uint16_t>(srcDst[i] << shift);
  return kVectorStatusOk;
}

// Vector primitives of the raw reader: in-place 16-bit arithmetic and the conversions between 16-bit
// samples and floats that level normalisation runs in fixed chunks. Each returns 0 on success or one of
// the negative statuses below; the raw reader passes a failing status on unchanged.
#pragma once

#include <cstdint>

constexpr int kVectorStatusOk = 0;
constexpr int kVectorStatusBadLength = -6;   // length <= 0
constexpr int kVectorStatusNullPointer = -8;
constexpr int kVectorStatusBadArgument = -13;  // e.g. a shift outside 0..15 or an unknown rounding mode

// Rounding modes of ConvertVectorFloatToU16.
constexpr int kRoundTowardZero = 0;
constexpr int kRoundNearestEven = 1;
constexpr int kRoundHalfAwayFromZero = 2;  // add 0.5 to the magnitude and truncate

// v[i] := max(v[i] - value, 0).
int SubtractConstantVectorU16InPlace(uint16_t value, uint16_t* srcDst, int64_t length);
// dst[i] := src[i] as float.
int ConvertVectorU16ToFloat(const uint16_t* src, float* dst, int64_t length);
// v[i] := v[i] * value, in single precision.
int MultiplyConstantVectorFloatInPlace(float value, float* srcDst, int64_t length);
// dst[i] := src[i] rounded by the given mode and saturated to 0..65535 (NaN gives 0).
int ConvertVectorFloatToU16(const float* src, uint16_t* dst, int64_t length, int roundMode);
// v[i] := v[i] << shift, truncated to 16 bits; shift 0..15.
int ShiftLeftVectorU16InPlace(int shift, uint16_t* srcDst, int64_t length);

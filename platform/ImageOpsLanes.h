// The lane code of the ImageOps primitives (ImageOpsLanes.cpp, written once with Highway and compiled for
// each vector level; every call runs the copy of the level in force), and what the power and transfer
// curves share with it: the tables of a power, a curve's set-up and its one-sample definition. Internal to
// ImageOps: the functions here check nothing; ImageOps.h says what each computes.
#pragma once

#include <cstdint>

namespace image_curves {

// The lane code works a block of samples at a time.
constexpr int kCurveBlock = 32;

constexpr int kPowerIndexBits = 7;
constexpr int kPowerIntervals = 1 << kPowerIndexBits;
// The bits of 0.6875, where z starts.
constexpr uint64_t kPowerStartBits = 0x3FE6000000000000ULL;
constexpr uint64_t kPowerExponentMask = 0xFFF0000000000000ULL;
// 2^(k y) for k = -1024 .. 1023, stored from index 0; k is taken modulo the table size, so that every bit
// pattern reads inside it.
constexpr uint64_t kPowerScaleBias = 1024;
constexpr uint64_t kPowerScaleEntries = 2048;
// Floats from 2^-40 up to 2^24 (64 binades of 128 intervals): the float power's table starts at the entry of
// 2^-40 (its bits shifted right by 16) and is indexed modulo its size.
constexpr uint32_t kFloatPowerLowBits = (127u - 40u) << 23;
constexpr uint32_t kFloatPowerSpanBits = 64u << 23;
constexpr uint32_t kFloatPowerFirstEntry = kFloatPowerLowBits >> (23 - 7);
constexpr uint32_t kFloatPowerEntries = 64u << 7;
constexpr int kPowerSeriesTerms = 4;
// Largest |r| over all intervals (2^-8 and the rounding of the reciprocals, with room to spare).
constexpr double kPowerLargestR = 0.004;
// Largest rest of the binomial series (relative) for an exponent to be served by the tables: a thousandth
// of the smallest spacing of floats.
constexpr double kPowerSeriesRest = 1e-13;

struct alignas(16) FloatPowerEntry {
  double inverseCentre;  // of the interval of [1, 2)
  double power;          // (2^e c)^y
};

struct PowerTables {
  uint64_t exponentBits;
  double series[kPowerSeriesTerms];  // binomial coefficients of (1 + r)^y, r^4 first, r^1 last
  double inverseCentre[kPowerIntervals];
  double centrePower[kPowerIntervals];  // c^y with c the exact reciprocal of inverseCentre
  double scalePower[kPowerScaleEntries];
  FloatPowerEntry floatEntries[kFloatPowerEntries];
};

enum class CurveKind { kPower, kBt709Forward, kBt709Inverse };

struct CurveSetup {
  CurveKind kind;
  float exponent;              // the power's
  double zeroResult;           // +0 ^ exponent
  const PowerTables* tables;   // of the power inside the curve
  float preScale = 1.0f;       // inputs multiplied by this first (1: left alone)
  bool clamp = false;          // then clamped to [0, 1]
  float postScale = 1.0f;      // results multiplied by this (1: left alone)
};

// The curve of one sample as the scalar twins define it (after the set-up's scaling and clamping, before its
// final scaling).
float CurveScalar(const CurveSetup& setup, float x);

// Whether the lane code leaves a sample (after the set-up's scaling and clamping) to CurveScalar: for the
// power anything but +0 and floats in [2^-40, 2^24), for the BT.709 curves infinities and NaN.
inline bool CurveLeavesToScalar(CurveKind kind, uint32_t bits) {
  if (kind == CurveKind::kPower) return bits - kFloatPowerLowBits >= kFloatPowerSpanBits && bits != 0;
  return (bits & 0x7F800000u) == 0x7F800000u;
}

// The curve over a row (dst may be src) at the level in force, when setup.tables is set: every sample gets
// the same double-precision operations in the same order at every level, so every level gives the same bits.
void CurveRow(const CurveSetup& setup, const float* src, float* dst, int64_t length);

}  // namespace image_curves

// The element-wise primitives: every element takes the same operations at every level and wherever it lies
// in a row (whole vectors, then narrower ones down to one lane), so every level gives the same bits.
namespace image_lanes {

void DeinterleaveSub(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                     const uint16_t black[3]);
void DeinterleaveScale(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width, float scale);
void Interleave(const float* src0, const float* src1, const float* src2, float* dst, int64_t width);
void InterleaveUnit16(const float* src0, const float* src1, const float* src2, uint16_t* dst, int64_t width);
void MulC(float* row, int64_t length, float value);
void Clamp(float* row, int64_t length, float lo, float hi);
void ConvertScaleRound(const float* src, uint16_t* dst, int64_t length, float scale);
void Add(const float* a, const float* b, float* dst, int64_t length);
void HalfDifference(const float* a, const float* b, float* dst, int64_t length);
void CenteredDouble(float* row, int64_t length);
void DecodeDifferencePlusLuma(const float* difference, const float* luma, float* dst, int64_t length);
void SubtractU16(uint16_t value, uint16_t* row, int64_t length);
void U16ToFloat(const uint16_t* src, float* dst, int64_t length);
// roundMode is one of kRoundTowardZero, kRoundNearestEven, kRoundHalfAwayFromZero.
void FloatToU16(const float* src, uint16_t* dst, int64_t length, int roundMode);
void ShiftLeftU16(int shift, uint16_t* row, int64_t length);

}  // namespace image_lanes

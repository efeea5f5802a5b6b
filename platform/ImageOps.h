// Row primitives: de-interleaving and interleaving of RGB rows, 16-bit <-> float conversion with saturation
// and rounding, scaling, clamping, powers, the BT.709 transfer curve and piecewise-linear 16-bit lookup for
// the plane conversions and the DNG layer; in-place 16-bit arithmetic and the conversions that the raw
// reader's level normalisation runs in fixed chunks.
//
// Every primitive checks its arguments, returns a status (0 on success) and works on one row (or any run of
// samples); the callers handle planes, bands and threads. The work is done by one Highway kernel file
// (ImageOpsLanes.cpp) at the vector level in force, with the same bits at every level. The results are
// exactly those stated, except the power and transfer-curve functions, which agree with a double-precision
// std::pow within one unit in the last place.
#pragma once

#include <cstdint>

// Status codes. The values follow the usual signal-processing library convention of negative errors.
constexpr int kImgOk = 0;
constexpr int kImgBadArgErr = -5;
constexpr int kImgSizeErr = -6;
constexpr int kImgNullPtrErr = -8;
constexpr int kImgStepErr = -14;
constexpr int kImgLutLevelsErr = -106;

// src holds `width` pixels of three interleaved 16-bit samples. Sample k of each pixel becomes
// float(max(v - black[k], 0)) in dstk[x].
int DeinterleaveSub16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                const uint16_t black[3]);

// Sample k of each pixel becomes float(v) * scale in dstk[x] (the product in single precision).
int DeinterleaveScale16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                  float scale);

// The three float rows interleaved into dst as s0, s1, s2 per pixel (3 x width floats).
int Interleave32fP3ToC3(const float* src0, const float* src1, const float* src2, float* dst, int64_t width);

// The three float rows interleaved into dst as 16-bit samples, each float v as uint16(c 65535 + 0.5) with
// c = min(max(v, 0), 1) (NaN gives 0), computed in single precision.
int InterleaveUnit32fP3To16uC3(const float* src0, const float* src1, const float* src2, uint16_t* dst,
                               int64_t width);

// row[i] *= value.
int MulC32fI(float* row, int64_t length, float value);

// row[i] = min(max(row[i], lo), hi); NaN becomes lo.
int Clamp32fI(float* row, int64_t length, float lo, float hi);

// dst[i] = saturate_u16(trunc(src[i] * scale + 0.5)), computed in single precision: a half rounds up;
// below 0 and NaN give 0, at 65535 or above 65535.
int ConvertScaleRound32fTo16u(const float* src, uint16_t* dst, int64_t length, float scale);

// dst[i] = a[i] + b[i]. dst may be a or b.
int Add32f(const float* a, const float* b, float* dst, int64_t length);

// dst[i] = (a[i] - b[i]) * 0.5 + 0.5: the colour-difference encoding. dst may be a or b.
int HalfDifference32f(const float* a, const float* b, float* dst, int64_t length);

// row[i] = (row[i] - 0.5) * 2: decodes a colour difference in place.
int CenteredDouble32fI(float* row, int64_t length);

// dst[i] = (difference[i] - 0.5) * 2 + luma[i]: CenteredDouble32fI and Add32f in one pass, same bits (dst may
// be either source).
int DecodeDifferencePlusLuma32f(const float* difference, const float* luma, float* dst, int64_t length);

// dst[i] = src[i] ^ exponent (dst may be src). Computed in double precision and rounded once.
int Pow32f(const float* src, float* dst, int64_t length, float exponent);

// The scaling, clamping and power of the luma/chroma conversions in one pass (dst may be src), with the
// results of the separate primitives bit for bit:
//   ScaleClampPow32f  dst[i] = min(max(src[i] * scale, 0), 1) ^ exponent   (MulC32fI, Clamp32fI, Pow32f)
//   ClampPowScale32f  dst[i] = min(max(src[i], 0), 1) ^ exponent * scale   (Clamp32fI, Pow32f, MulC32fI)
// A scale of 1 multiplies nothing.
int ScaleClampPow32f(const float* src, float* dst, int64_t length, float scale, float exponent);
int ClampPowScale32f(const float* src, float* dst, int64_t length, float exponent, float scale);

// The BT.709 transfer function over [0, 1] and its inverse (dst may be src):
//   forward  x < 0.018 ? 4.5 x : 1.099 x^0.45 - 0.099
//   inverse  y < 0.081 ? y / 4.5 : ((y + 0.099) / 1.099)^(1 / 0.45)
int Bt709Forward32f(const float* src, float* dst, int64_t length);
int Bt709Inverse32f(const float* src, float* dst, int64_t length);

// Piecewise-linear lookup of 16-bit samples through `count` (level, value) pairs with increasing levels.
// For levels[k] <= x < levels[k+1] the result is
//   values[k] + (x - levels[k]) * (values[k+1] - values[k]) / (levels[k+1] - levels[k])
// rounded half up; below levels[0] x passes unchanged; at or above levels[count-1] it is values[count-1].
// Results are clamped to [0, 65535]. The table is expanded once into one entry per 16-bit input.
struct LutLinear16u {
  uint16_t table[65536];
};
// kImgLutLevelsErr when count < 2 or the levels do not increase.
int LutLinear16uInit(LutLinear16u* lut, const int32_t* levels, const int32_t* values, int count);
// row[i] = lut(row[i]).
int LutLinear16uApplyI(const LutLinear16u* lut, uint16_t* row, int64_t length);

// ---- The raw reader's primitives. Their statuses: ----
constexpr int kVectorStatusOk = 0;
constexpr int kVectorStatusBadLength = -6;  // length <= 0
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
// v[i] := v[i] * value, in single precision (MulC32fI).
int MultiplyConstantVectorFloatInPlace(float value, float* srcDst, int64_t length);
// dst[i] := src[i] rounded by the given mode and saturated to 0..65535 (NaN gives 0).
int ConvertVectorFloatToU16(const float* src, uint16_t* dst, int64_t length, int roundMode);
// v[i] := v[i] << shift, truncated to 16 bits; shift 0..15.
int ShiftLeftVectorU16InPlace(int shift, uint16_t* srcDst, int64_t length);

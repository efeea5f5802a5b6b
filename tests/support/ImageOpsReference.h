// The plain scalar definitions of the ImageOps primitives (same contracts and statuses), one sample after
// the other: what the tests compare the primitives' lanes with, at every vector level.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/ImageOps.h"

namespace imgref {

namespace detail {
// The minimum and maximum of the primitives: the second operand when either is NaN.
inline float MaxOf(float a, float b) { return a > b ? a : b; }
inline float MinOf(float a, float b) { return a < b ? a : b; }
}  // namespace detail


// Each channel's black level is subtracted in int, so a sample below black floors at 0 instead of
// wrapping: 200 with black 256 gives 0, and 1256 gives 1000. Pixel x reads src[3x] to src[3x + 2]
// and writes index x of each plane.
inline int DeinterleaveSub16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                const uint16_t black[3]) {
  // The null and size checks run before any write, so a failing call leaves the planes untouched.
  // Width 0 returns kImgOk with nothing written.
  if (src == nullptr || dst0 == nullptr || dst1 == nullptr || dst2 == nullptr || black == nullptr)
    return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  float* dst[3] = {dst0, dst1, dst2};
  for (int64_t x = 0; x < width; ++x) {
    for (int k = 0; k < 3; ++k) {
      int v = static_cast<int>(src[3 * x + k]) - black[k];
      dst[k][x] = static_cast<float>(v < 0 ? 0 : v);
    }
  }
  return kImgOk;
}

// This reverses the deinterleave layout: sample x of plane k goes to dst[3x + k], with no
// conversion or clamping.
inline int Interleave32fP3ToC3(const float* src0, const float* src1, const float* src2, float* dst, int64_t width) {
  if (src0 == nullptr || src1 == nullptr || src2 == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  for (int64_t x = 0; x < width; ++x) {
    dst[3 * x] = src0[x];
    dst[3 * x + 1] = src1[x];
    dst[3 * x + 2] = src2[x];
  }
  return kImgOk;
}

inline int MulC32fI(float* row, int64_t length, float value) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) row[i] = row[i] * value;
  return kImgOk;
}

inline int Clamp32fI(float* row, int64_t length, float lo, float hi) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  // A NaN sample comes out as lo, because MaxOf(NaN, lo) returns lo and MinOf(lo, hi) keeps it.
  for (int64_t i = 0; i < length; ++i) row[i] = detail::MinOf(detail::MaxOf(row[i], lo), hi);
  return kImgOk;
}

// Rounding is half up: add 0.5, clamp, then truncate. At scale 65535, 0.5 gives 32767.5 + 0.5 =
// 32768, -3.2 gives 0, and anything past 65534.5 gives 65535.
inline int ConvertScaleRound32fTo16u(const float* src, uint16_t* dst, int64_t length, float scale) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) {
    float t = src[i] * scale;
    t = t + 0.5f;
    // Clamping before the cast keeps the int32 conversion in range. A NaN product ends up as 0
    // here, because MaxOf returns its second operand.
    t = detail::MinOf(detail::MaxOf(t, 0.0f), 65535.0f);
    dst[i] = static_cast<uint16_t>(static_cast<int32_t>(t));
  }
  return kImgOk;
}

inline int Add32f(const float* a, const float* b, float* dst, int64_t length) {
  if (a == nullptr || b == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) dst[i] = a[i] + b[i];
  return kImgOk;
}

// Maps a - b from [-1, 1] onto [0, 1]: a = 1 with b = 0 gives 1, and a = b gives 0.5. Each step is
// stored in float before the next one runs.
inline int HalfDifference32f(const float* a, const float* b, float* dst, int64_t length) {
  if (a == nullptr || b == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) {
    float d = a[i] - b[i];
    d = d * 0.5f;
    dst[i] = d + 0.5f;
  }
  return kImgOk;
}

// Undoes HalfDifference32f's halving and offset: 1 maps back to 1, 0.5 to 0 and 0 to -1.
inline int CenteredDouble32fI(float* row, int64_t length) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) row[i] = (row[i] - 0.5f) * 2.0f;
  return kImgOk;
}

// Rebuilds a channel from its HalfDifference32f against luma. With d = (a - luma) / 2 + 0.5, the
// sum gives a again, up to float rounding.
inline int DecodeDifferencePlusLuma32f(const float* difference, const float* luma, float* dst, int64_t length) {
  if (difference == nullptr || luma == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) dst[i] = (difference[i] - 0.5f) * 2.0f + luma[i];
  return kImgOk;
}

inline int Pow32f(const float* src, float* dst, int64_t length, float exponent) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const double e = exponent;
  // The power is taken in double and narrowed to float once. As with std::pow, a negative base
  // with a non-integer exponent gives NaN.
  for (int64_t i = 0; i < length; ++i) dst[i] = static_cast<float>(std::pow(static_cast<double>(src[i]), e));
  return kImgOk;
}

// Scales, clamps to [0, 1], then raises, one sample at a time, through the single-sample reference
// calls. ClampPowScale32f runs the same steps in another order. With src 2, scale 0.5 and exponent
// 2 this gives 1, while ClampPowScale32f gives 0.5.
inline int ScaleClampPow32f(const float* src, float* dst, int64_t length, float scale, float exponent) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) {
    float x = src[i];
    if (scale != 1.0f) MulC32fI(&x, 1, scale);
    Clamp32fI(&x, 1, 0.0f, 1.0f);
    Pow32f(&x, &dst[i], 1, exponent);
  }
  return kImgOk;
}

inline int ClampPowScale32f(const float* src, float* dst, int64_t length, float exponent, float scale) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) {
    float x = src[i];
    Clamp32fI(&x, 1, 0.0f, 1.0f);
    Pow32f(&x, &dst[i], 1, exponent);
    if (scale != 1.0f) MulC32fI(&dst[i], 1, scale);
  }
  return kImgOk;
}

namespace detail {
// The two pieces meet near 0.018, where 4.5x gives 0.081, and 1 maps to 1.099 - 0.099 = 1.
// Negative inputs take the linear piece.
inline float Bt709Forward(float v) {
  const double x = v;
  return static_cast<float>(x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099);
}
// The threshold 0.081 is the forward curve's value at 0.018, so each branch inverts the matching
// piece; for example, 0.045 goes back to 0.01.
inline float Bt709Inverse(float v) {
  const double y = v;
  return static_cast<float>(y < 0.081 ? y / 4.5 : std::pow((y + 0.099) / 1.099, 1.0 / 0.45));
}
}  // namespace detail

inline int Bt709Forward32f(const float* src, float* dst, int64_t length) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) dst[i] = detail::Bt709Forward(src[i]);
  return kImgOk;
}

inline int Bt709Inverse32f(const float* src, float* dst, int64_t length) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) dst[i] = detail::Bt709Inverse(src[i]);
  return kImgOk;
}

// Each sample is multiplied by scale, with no black subtraction and no clamping.
inline int DeinterleaveScale16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                         float scale) {
  if (src == nullptr || dst0 == nullptr || dst1 == nullptr || dst2 == nullptr) return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  float* dst[3] = {dst0, dst1, dst2};
  for (int64_t x = 0; x < width; ++x)
    for (int k = 0; k < 3; ++k) dst[k][x] = static_cast<float>(src[3 * x + k]) * scale;
  return kImgOk;
}

inline int InterleaveUnit32fP3To16uC3(const float* src0, const float* src1, const float* src2, uint16_t* dst,
                                      int64_t width) {
  if (src0 == nullptr || src1 == nullptr || src2 == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  const float* src[3] = {src0, src1, src2};
  for (int64_t x = 0; x < width; ++x)
    for (int k = 0; k < 3; ++k) {
      const float v = src[k][x];
      // Values are clamped to [0, 1] before scaling, and a NaN fails v > 0 and so writes 0. 0.5
      // becomes 32767.5 + 0.5, which truncates to 32768.
      const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
      dst[3 * x + k] = static_cast<uint16_t>(c * 65535.0f + 0.5f);
    }
  return kImgOk;
}

// One sample through the piecewise-linear lookup, the segment found by walking the levels and the
// interpolation rounded half up in 128-bit integers.
inline uint16_t LutLinear16u(const int32_t* levels, const int32_t* values, int count, uint16_t x) {
  // Table values outside 16 bits saturate at 0 or 65535.
  auto clamp = [](__int128 v) -> uint16_t { return v < 0 ? 0 : v > 65535 ? 65535 : static_cast<uint16_t>(v); };
  // Samples below the first level pass through unchanged instead of taking values[0].
  if (x < levels[0]) return x;
  // At or above the last level the last value holds. With ascending levels, this bound also stops
  // the walk below at the last segment.
  if (x >= levels[count - 1]) return clamp(values[count - 1]);
  int k = 0;
  while (levels[k + 1] <= x) ++k;
  // values[k] + floor(q + 1/2) with q = (x - levels[k]) (values[k + 1] - values[k]) / (levels[k + 1] - levels[k]).
  const __int128 twice = 2 * static_cast<__int128>(x - levels[k]) * (static_cast<int64_t>(values[k + 1]) - values[k]) +
                         (static_cast<int64_t>(levels[k + 1]) - levels[k]);
  // Each of the two multiplied differences can span about 32 bits, so doubling their product can
  // pass the int64 range.
  const __int128 divisor = 2 * (static_cast<__int128>(levels[k + 1]) - levels[k]);
  // With levels {0, 1000}, values {0, 65535} and x = 500: twice = 65536000 and divisor = 2000, so
  // q is 32768, which is the exact 32767.5 rounded up.
  __int128 q = twice / divisor;
  // Integer division truncates toward zero, so a negative quotient with a remainder is one too
  // high, and stepping down gives the floor. With levels {100, 200}, values {1000, 999} and x =
  // 160: twice = -20, divisor = 200, and q goes from 0 to -1, giving 999 (the exact value is
  // 999.4). At x = 150 twice is 0 and the result is 1000, the exact 999.5 rounded up.
  if (twice % divisor != 0 && twice < 0) --q;
  return clamp(values[k] + q);
}

}  // namespace imgref

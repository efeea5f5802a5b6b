// Row primitives of the plane conversions. The simple element-wise operations use SSE4.1 (the baseline of
// every supported machine) and finish the tail of a row with their scalar twin, which gives the same bits.
// The powers and transfer curves work in double precision on the lanes of the vector level (ImageOpsCurves.cpp,
// written once for every width); the operations are the same at every level, so all give the same bits. They
// put the tail of a row through the same lane code, so a sample's result never depends on where it sits in a
// row.
#include "platform/ImageOps.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include <immintrin.h>

#include "platform/ImageOpsCurves.h"

#if defined(__SSE4_1__)
#include <smmintrin.h>
#define IMG_HAVE_SSE41 1
#endif

namespace {

// Scalar twins of the packed minimum and maximum: the second operand wins when either is NaN.
inline float MaxOf(float a, float b) { return a > b ? a : b; }
inline float MinOf(float a, float b) { return a < b ? a : b; }

inline uint16_t ClampToU16(__int128 v) {
  if (v < 0) return 0;
  if (v > 65535) return 65535;
  return static_cast<uint16_t>(v);
}

// floor(a / b) for b > 0.
template <typename Int>
inline Int FloorDiv(Int a, Int b) {
  Int q = a / b;
  if ((a % b) != 0 && a < 0) --q;
  return q;
}

// The interpolated value of x in the segment [levels[k], levels[k+1]), rounded half up and clamped.
// Int must hold 2 * (x - levels[k]) * (values[k+1] - values[k]) + (levels[k+1] - levels[k]).
template <typename Int>
inline uint16_t Interpolate(const int32_t* levels, const int32_t* values, int k, int32_t x) {
  const Int num = static_cast<Int>(static_cast<int64_t>(x) - levels[k]) *
                  static_cast<Int>(static_cast<int64_t>(values[k + 1]) - values[k]);
  const Int den = static_cast<int64_t>(levels[k + 1]) - levels[k];
  return ClampToU16(values[k] + FloorDiv<Int>(2 * num + den, 2 * den));
}

// Whether every level and value is small enough for 64-bit interpolation (x is a 16-bit sample).
inline bool FitsInt64(const int32_t* levels, const int32_t* values, int count) {
  constexpr int32_t kLimit = 1 << 29;
  for (int k = 0; k < count; ++k)
    if (levels[k] < -kLimit || levels[k] > kLimit || values[k] < -kLimit || values[k] > kLimit) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Scalar definitions.

namespace imgref {

int DeinterleaveSub16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                const uint16_t black[3]) {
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

int Interleave32fP3ToC3(const float* src0, const float* src1, const float* src2, float* dst, int64_t width) {
  if (src0 == nullptr || src1 == nullptr || src2 == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  for (int64_t x = 0; x < width; ++x) {
    dst[3 * x] = src0[x];
    dst[3 * x + 1] = src1[x];
    dst[3 * x + 2] = src2[x];
  }
  return kImgOk;
}

int MulC32fI(float* row, int64_t length, float value) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) row[i] = row[i] * value;
  return kImgOk;
}

int Clamp32fI(float* row, int64_t length, float lo, float hi) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) row[i] = MinOf(MaxOf(row[i], lo), hi);
  return kImgOk;
}

int ConvertScaleRound32fTo16u(const float* src, uint16_t* dst, int64_t length, float scale) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) {
    float t = src[i] * scale;
    t = t + 0.5f;
    t = MinOf(MaxOf(t, 0.0f), 65535.0f);
    dst[i] = static_cast<uint16_t>(static_cast<int32_t>(t));
  }
  return kImgOk;
}

int Add32f(const float* a, const float* b, float* dst, int64_t length) {
  if (a == nullptr || b == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) dst[i] = a[i] + b[i];
  return kImgOk;
}

int HalfDifference32f(const float* a, const float* b, float* dst, int64_t length) {
  if (a == nullptr || b == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) {
    float d = a[i] - b[i];
    d = d * 0.5f;
    dst[i] = d + 0.5f;
  }
  return kImgOk;
}

int CenteredDouble32fI(float* row, int64_t length) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) row[i] = (row[i] - 0.5f) * 2.0f;
  return kImgOk;
}

int DecodeDifferencePlusLuma32f(const float* difference, const float* luma, float* dst, int64_t length) {
  if (difference == nullptr || luma == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) dst[i] = (difference[i] - 0.5f) * 2.0f + luma[i];
  return kImgOk;
}

int Pow32f(const float* src, float* dst, int64_t length, float exponent) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const double e = exponent;
  for (int64_t i = 0; i < length; ++i) dst[i] = static_cast<float>(std::pow(static_cast<double>(src[i]), e));
  return kImgOk;
}

int ScaleClampPow32f(const float* src, float* dst, int64_t length, float scale, float exponent) {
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

int ClampPowScale32f(const float* src, float* dst, int64_t length, float exponent, float scale) {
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

namespace {
inline float Bt709Forward(float v) {
  const double x = v;
  return static_cast<float>(x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099);
}
inline float Bt709Inverse(float v) {
  const double y = v;
  return static_cast<float>(y < 0.081 ? y / 4.5 : std::pow((y + 0.099) / 1.099, 1.0 / 0.45));
}
}  // namespace

int Bt709Forward32f(const float* src, float* dst, int64_t length) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) dst[i] = Bt709Forward(src[i]);
  return kImgOk;
}

int Bt709Inverse32f(const float* src, float* dst, int64_t length) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  for (int64_t i = 0; i < length; ++i) dst[i] = Bt709Inverse(src[i]);
  return kImgOk;
}

uint16_t LutLinear16u(const int32_t* levels, const int32_t* values, int count, uint16_t x) {
  if (x < levels[0]) return x;
  if (x >= levels[count - 1]) return ClampToU16(values[count - 1]);
  // The last k with levels[k] <= x.
  int lo = 0, hi = count - 1;
  while (hi - lo > 1) {
    int mid = lo + (hi - lo) / 2;
    if (levels[mid] <= x)
      lo = mid;
    else
      hi = mid;
  }
  return Interpolate<__int128>(levels, values, lo, x);
}

}  // namespace imgref

// ---------------------------------------------------------------------------------------------------------
// Powers and transfer curves in double precision, 32 samples at a time as independent groups of lanes, so
// that the table loads and polynomial chains of the groups overlap (the lane code is ImageOpsCurves.cpp).
//
// For an exponent y, x = 2^k z with z in [0.6875, 1.375). The seven bits below the leading one of x pick
// one of 128 intervals of z, with a point c inside (its centre), so that z = c (1 + r) with |r| < 2^-8, and
//   x^y = 2^(k y) * c^y * (1 + r)^y.
// The first two factors come from tables made once per exponent in long double precision; the last is the
// binomial series up to r^4. (For floats, which have a binade of their own for every k, one table holds
// (2^k c)^y for 64 binades.) An exponent is served this way when the rest of the series stays below 1e-13:
// the double result then lies far closer to the true power than the single-precision rounding that follows,
// so it nearly always rounds to the same float as the scalar definition and never lands more than one unit
// away. Exponents outside about -0.2 to 4.4 (the curves use 1/2.2, 2.2, 0.45 and 1/0.45) go through the
// scalar definition.

using namespace image_curves;

namespace {

// The binomial coefficients of (1 + r)^y beyond the last term used, weighted by the largest r.
bool SeriesRestIsSmall(double y) {
  if (!(std::fabs(y) <= 64.0)) return false;
  long double coefficient = 1.0L, rest = 0.0L, power = 1.0L;
  for (int n = 1; n <= 24; ++n) {
    coefficient = coefficient * (y - (n - 1)) / n;
    power *= kPowerLargestR;
    if (n > kPowerSeriesTerms) rest += std::fabs(coefficient) * power;
  }
  return rest <= kPowerSeriesRest;
}

void FillPowerTables(PowerTables* t, double y) {
  std::memcpy(&t->exponentBits, &y, sizeof(y));
  long double coefficient = 1.0L;
  for (int n = 1; n <= kPowerSeriesTerms; ++n) {
    coefficient = coefficient * (y - (n - 1)) / n;
    t->series[kPowerSeriesTerms - n] = static_cast<double>(coefficient);
  }
  for (int i = 0; i < kPowerIntervals; ++i) {
    const uint64_t lowBits = kPowerStartBits + (static_cast<uint64_t>(i) << (52 - kPowerIndexBits));
    const uint64_t highBits = lowBits + (uint64_t{1} << (52 - kPowerIndexBits));
    double low, high;
    std::memcpy(&low, &lowBits, sizeof(low));
    std::memcpy(&high, &highBits, sizeof(high));
    t->inverseCentre[i] = static_cast<double>(2.0L / (static_cast<long double>(low) + high));
    t->centrePower[i] = static_cast<double>(std::pow(static_cast<long double>(t->inverseCentre[i]), -y));
  }
  for (uint64_t i = 0; i < kPowerScaleEntries; ++i) {
    const long double k = static_cast<long double>(static_cast<int64_t>(i) - static_cast<int64_t>(kPowerScaleBias));
    t->scalePower[i] = static_cast<double>(std::exp2(k * y));
  }
  for (uint32_t i = 0; i < kFloatPowerEntries; ++i) {
    const uint32_t top = kFloatPowerFirstEntry + i;
    const long double e = static_cast<long double>(static_cast<int>(top >> kPowerIndexBits) - 127);
    const uint32_t interval = top & (kPowerIntervals - 1);
    const double inverse = static_cast<double>(1.0L / (1.0L + (interval + 0.5L) / kPowerIntervals));
    t->floatEntries[i].inverseCentre = inverse;
    t->floatEntries[i].power = static_cast<double>(std::exp2(e * y) * std::pow(static_cast<long double>(inverse), -y));
  }
}

// Tables of the exponents seen so far; they live as long as the process. Readers take no lock.
constexpr int kPowerTableSlots = 16;
std::atomic<const PowerTables*> gPowerTables[kPowerTableSlots];
std::mutex gPowerTablesMutex;

// The tables for y, or null when y is not served by them (or no slot is left).
const PowerTables* PowerTablesFor(double y) {
  uint64_t key;
  std::memcpy(&key, &y, sizeof(key));
  for (auto& slot : gPowerTables) {
    const PowerTables* t = slot.load(std::memory_order_acquire);
    if (t == nullptr) break;
    if (t->exponentBits == key) return t;
  }
  if (!SeriesRestIsSmall(y)) return nullptr;
  std::lock_guard<std::mutex> lock(gPowerTablesMutex);
  for (auto& slot : gPowerTables) {
    const PowerTables* t = slot.load(std::memory_order_acquire);
    if (t != nullptr && t->exponentBits == key) return t;
    if (t == nullptr) {
      auto* made = new (std::nothrow) PowerTables;
      if (made == nullptr) return nullptr;
      FillPowerTables(made, y);
      slot.store(made, std::memory_order_release);
      return made;
    }
  }
  return nullptr;
}

// An input as the curve sees it after the set-up's scaling and clamping (the scalar twins' operations).
float Prepared(const CurveSetup& setup, float x) {
  if (setup.preScale != 1.0f) imgref::MulC32fI(&x, 1, setup.preScale);
  if (setup.clamp) imgref::Clamp32fI(&x, 1, 0.0f, 1.0f);
  return x;
}

}  // namespace

float image_curves::CurveScalar(const CurveSetup& setup, float x) {
  float r = 0.0f;
  switch (setup.kind) {
    case CurveKind::kPower:
      imgref::Pow32f(&x, &r, 1, setup.exponent);
      break;
    case CurveKind::kBt709Forward:
      imgref::Bt709Forward32f(&x, &r, 1);
      break;
    case CurveKind::kBt709Inverse:
      imgref::Bt709Inverse32f(&x, &r, 1);
      break;
  }
  return r;
}

namespace {

int RunCurve(const CurveSetup& setup, const float* src, float* dst, int64_t length) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  if (setup.tables == nullptr) {
    for (int64_t i = 0; i < length; ++i) dst[i] = CurveScalar(setup, Prepared(setup, src[i])) * setup.postScale;
  } else {
    CurveRow(setup, src, dst, length);
  }
  return kImgOk;
}

}  // namespace

int Pow32f(const float* src, float* dst, int64_t length, float exponent) {
  const double zero = exponent > 0.0f ? 0.0 : exponent == 0.0f ? 1.0 : HUGE_VAL;
  return RunCurve({CurveKind::kPower, exponent, zero, PowerTablesFor(exponent)}, src, dst, length);
}

int ScaleClampPow32f(const float* src, float* dst, int64_t length, float scale, float exponent) {
  const double zero = exponent > 0.0f ? 0.0 : exponent == 0.0f ? 1.0 : HUGE_VAL;
  CurveSetup setup{CurveKind::kPower, exponent, zero, PowerTablesFor(exponent)};
  setup.preScale = scale;
  setup.clamp = true;
  return RunCurve(setup, src, dst, length);
}

int ClampPowScale32f(const float* src, float* dst, int64_t length, float exponent, float scale) {
  const double zero = exponent > 0.0f ? 0.0 : exponent == 0.0f ? 1.0 : HUGE_VAL;
  CurveSetup setup{CurveKind::kPower, exponent, zero, PowerTablesFor(exponent)};
  setup.clamp = true;
  setup.postScale = scale;
  return RunCurve(setup, src, dst, length);
}

int Bt709Forward32f(const float* src, float* dst, int64_t length) {
  static const PowerTables* const tables = PowerTablesFor(0.45);
  return RunCurve({CurveKind::kBt709Forward, 0.0f, 0.0, tables}, src, dst, length);
}

int Bt709Inverse32f(const float* src, float* dst, int64_t length) {
  static const PowerTables* const tables = PowerTablesFor(1.0 / 0.45);
  return RunCurve({CurveKind::kBt709Inverse, 0.0f, 0.0, tables}, src, dst, length);
}

// ---------------------------------------------------------------------------------------------------------
// Element-wise operations.

#if IMG_HAVE_SSE41

int DeinterleaveSub16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                const uint16_t black[3]) {
  if (src == nullptr || dst0 == nullptr || dst1 == nullptr || dst2 == nullptr || black == nullptr)
    return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  // Eight pixels (three registers of samples) per step; each channel gathers its samples from the three
  // registers with byte shuffles (-1 clears a byte).
  const __m128i r0 = _mm_setr_epi8(0, 1, 6, 7, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 3, 8, 9, 14, 15, -1, -1, -1, -1);
  const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, 10, 11);
  const __m128i g0 = _mm_setr_epi8(2, 3, 8, 9, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 5, 10, 11, -1, -1, -1, -1, -1, -1);
  const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 6, 7, 12, 13);
  const __m128i b0 = _mm_setr_epi8(4, 5, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 6, 7, 12, 13, -1, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 8, 9, 14, 15);
  const __m128i blackR = _mm_set1_epi16(static_cast<short>(black[0]));
  const __m128i blackG = _mm_set1_epi16(static_cast<short>(black[1]));
  const __m128i blackB = _mm_set1_epi16(static_cast<short>(black[2]));
  const __m128i zero = _mm_setzero_si128();
  auto store = [&](float* dst, __m128i v) {
    _mm_storeu_ps(dst, _mm_cvtepi32_ps(_mm_cvtepu16_epi32(v)));
    _mm_storeu_ps(dst + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)));
  };
  int64_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i* p = reinterpret_cast<const __m128i*>(src + 3 * x);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
    __m128i r = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, r0), _mm_shuffle_epi8(b, r1)), _mm_shuffle_epi8(c, r2));
    __m128i g = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, g0), _mm_shuffle_epi8(b, g1)), _mm_shuffle_epi8(c, g2));
    __m128i bl = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, b0), _mm_shuffle_epi8(b, b1)), _mm_shuffle_epi8(c, b2));
    store(dst0 + x, _mm_subs_epu16(r, blackR));
    store(dst1 + x, _mm_subs_epu16(g, blackG));
    store(dst2 + x, _mm_subs_epu16(bl, blackB));
  }
  return imgref::DeinterleaveSub16uC3To32fP3(src + 3 * x, dst0 + x, dst1 + x, dst2 + x, width - x, black);
}

int Interleave32fP3ToC3(const float* src0, const float* src1, const float* src2, float* dst, int64_t width) {
  if (src0 == nullptr || src1 == nullptr || src2 == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  int64_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128 r = _mm_loadu_ps(src0 + x), g = _mm_loadu_ps(src1 + x), b = _mm_loadu_ps(src2 + x);
    const __m128 rgLo = _mm_unpacklo_ps(r, g);                          // r0 g0 r1 g1
    const __m128 rgHi = _mm_unpackhi_ps(r, g);                          // r2 g2 r3 g3
    const __m128 y = _mm_shuffle_ps(b, rgLo, _MM_SHUFFLE(2, 2, 0, 0));  // b0 b0 r1 r1
    const __m128 z = _mm_shuffle_ps(g, b, _MM_SHUFFLE(1, 1, 1, 1));     // g1 g1 b1 b1
    const __m128 w = _mm_shuffle_ps(b, rgHi, _MM_SHUFFLE(3, 2, 3, 2));  // b2 b3 r3 g3
    float* d = dst + 3 * x;
    _mm_storeu_ps(d, _mm_shuffle_ps(rgLo, y, _MM_SHUFFLE(2, 0, 1, 0)));      // r0 g0 b0 r1
    _mm_storeu_ps(d + 4, _mm_shuffle_ps(z, rgHi, _MM_SHUFFLE(1, 0, 2, 0)));  // g1 b1 r2 g2
    _mm_storeu_ps(d + 8, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 3, 2, 0)));     // b2 r3 g3 b3
  }
  return imgref::Interleave32fP3ToC3(src0 + x, src1 + x, src2 + x, dst + 3 * x, width - x);
}

int MulC32fI(float* row, int64_t length, float value) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const __m128 c = _mm_set1_ps(value);
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) _mm_storeu_ps(row + i, _mm_mul_ps(_mm_loadu_ps(row + i), c));
  return imgref::MulC32fI(row + i, length - i, value);
}

int Clamp32fI(float* row, int64_t length, float lo, float hi) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const __m128 l = _mm_set1_ps(lo), h = _mm_set1_ps(hi);
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) _mm_storeu_ps(row + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(row + i), l), h));
  return imgref::Clamp32fI(row + i, length - i, lo, hi);
}

int ConvertScaleRound32fTo16u(const float* src, uint16_t* dst, int64_t length, float scale) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const __m128 s = _mm_set1_ps(scale), half = _mm_set1_ps(0.5f);
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(65535.0f);
  auto convert = [&](const float* p) {
    __m128 t = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), s), half);
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(t, zero), top));
  };
  int64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const __m128i lo = convert(src + i), hi = convert(src + i + 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi32(lo, hi));
  }
  return imgref::ConvertScaleRound32fTo16u(src + i, dst + i, length - i, scale);
}

int Add32f(const float* a, const float* b, float* dst, int64_t length) {
  if (a == nullptr || b == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) _mm_storeu_ps(dst + i, _mm_add_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  return imgref::Add32f(a + i, b + i, dst + i, length - i);
}

int HalfDifference32f(const float* a, const float* b, float* dst, int64_t length) {
  if (a == nullptr || b == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const __m128 half = _mm_set1_ps(0.5f);
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    _mm_storeu_ps(dst + i, _mm_add_ps(_mm_mul_ps(d, half), half));
  }
  return imgref::HalfDifference32f(a + i, b + i, dst + i, length - i);
}

int CenteredDouble32fI(float* row, int64_t length) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const __m128 half = _mm_set1_ps(0.5f), two = _mm_set1_ps(2.0f);
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) _mm_storeu_ps(row + i, _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(row + i), half), two));
  return imgref::CenteredDouble32fI(row + i, length - i);
}

int DecodeDifferencePlusLuma32f(const float* difference, const float* luma, float* dst, int64_t length) {
  if (difference == nullptr || luma == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const __m128 half = _mm_set1_ps(0.5f), two = _mm_set1_ps(2.0f);
  int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const __m128 d = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(difference + i), half), two);
    _mm_storeu_ps(dst + i, _mm_add_ps(d, _mm_loadu_ps(luma + i)));
  }
  return imgref::DecodeDifferencePlusLuma32f(difference + i, luma + i, dst + i, length - i);
}

#else  // no SSE4.1: the scalar definitions serve

int DeinterleaveSub16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                const uint16_t black[3]) {
  return imgref::DeinterleaveSub16uC3To32fP3(src, dst0, dst1, dst2, width, black);
}
int Interleave32fP3ToC3(const float* src0, const float* src1, const float* src2, float* dst, int64_t width) {
  return imgref::Interleave32fP3ToC3(src0, src1, src2, dst, width);
}
int MulC32fI(float* row, int64_t length, float value) { return imgref::MulC32fI(row, length, value); }
int Clamp32fI(float* row, int64_t length, float lo, float hi) { return imgref::Clamp32fI(row, length, lo, hi); }
int ConvertScaleRound32fTo16u(const float* src, uint16_t* dst, int64_t length, float scale) {
  return imgref::ConvertScaleRound32fTo16u(src, dst, length, scale);
}
int Add32f(const float* a, const float* b, float* dst, int64_t length) { return imgref::Add32f(a, b, dst, length); }
int HalfDifference32f(const float* a, const float* b, float* dst, int64_t length) {
  return imgref::HalfDifference32f(a, b, dst, length);
}
int CenteredDouble32fI(float* row, int64_t length) { return imgref::CenteredDouble32fI(row, length); }
int DecodeDifferencePlusLuma32f(const float* difference, const float* luma, float* dst, int64_t length) {
  return imgref::DecodeDifferencePlusLuma32f(difference, luma, dst, length);
}

#endif

// ---------------------------------------------------------------------------------------------------------
// Piecewise-linear lookup.

int LutLinear16uInit(LutLinear16u* lut, const int32_t* levels, const int32_t* values, int count) {
  if (lut == nullptr || levels == nullptr || values == nullptr) return kImgNullPtrErr;
  if (count < 2) return kImgLutLevelsErr;
  for (int k = 1; k < count; ++k)
    if (levels[k] <= levels[k - 1]) return kImgLutLevelsErr;
  const bool narrow = FitsInt64(levels, values, count);
  int k = 0;  // the segment of x once x reaches levels[0]
  for (int32_t x = 0; x < 65536; ++x) {
    uint16_t out;
    if (x < levels[0]) {
      out = static_cast<uint16_t>(x);
    } else if (x >= levels[count - 1]) {
      out = ClampToU16(values[count - 1]);
    } else {
      while (levels[k + 1] <= x) ++k;
      out = narrow ? Interpolate<int64_t>(levels, values, k, x) : Interpolate<__int128>(levels, values, k, x);
    }
    lut->table[x] = out;
  }
  return kImgOk;
}

int LutLinear16uApplyI(const LutLinear16u* lut, uint16_t* row, int64_t length) {
  if (lut == nullptr || row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const uint16_t* table = lut->table;
  for (int64_t i = 0; i < length; ++i) row[i] = table[row[i]];
  return kImgOk;
}

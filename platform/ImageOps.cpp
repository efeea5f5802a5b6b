// Row primitives: the checks of their arguments, the tables of the powers and the piecewise-linear lookup;
// the work on the samples is ImageOpsLanes.cpp's, at the vector level in force.
#include "platform/ImageOps.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/ImageOpsLanes.h"

namespace {

// The lanes' MaxOf and MinOf (platform/Highway.h) on one sample: the second operand when either is NaN.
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
// Powers and transfer curves in double precision, 32 samples at a time as independent groups of lanes, so
// that the table loads and polynomial chains of the groups overlap (the lane code is ImageOpsLanes.cpp).
//
// For an exponent y, x = 2^k z with z in [0.6875, 1.375). The seven bits below the leading one of x pick
// one of 128 intervals of z, with a point c inside (its centre), so that z = c (1 + r) with |r| < 2^-8, and
//   x^y = 2^(k y) * c^y * (1 + r)^y.
// The first two factors come from tables made once per exponent in long double precision; the last is the
// binomial series up to r^4. (For floats, which have a binade of their own for every k, one table holds
// (2^k c)^y for 64 binades.) An exponent is served this way when the rest of the series stays below 1e-13:
// the double result then lies far closer to the true power than the single-precision rounding that follows,
// so it nearly always rounds to the same float as std::pow in double precision and never lands more than one
// unit away. Exponents outside about -0.2 to 4.4 (the curves use 1/2.2, 2.2, 0.45 and 1/0.45) go through the
// one-sample definition, CurveScalar.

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

// An input as the curve sees it after the set-up's scaling and clamping (MulC32fI's and Clamp32fI's
// operations on one sample).
float Prepared(const CurveSetup& setup, float x) {
  if (setup.preScale != 1.0f) x = x * setup.preScale;
  if (setup.clamp) x = MinOf(MaxOf(x, 0.0f), 1.0f);
  return x;
}

}  // namespace

float image_curves::CurveScalar(const CurveSetup& setup, float x) {
  const double v = x;
  switch (setup.kind) {
    case CurveKind::kPower:
      return static_cast<float>(std::pow(v, static_cast<double>(setup.exponent)));
    case CurveKind::kBt709Forward:
      return static_cast<float>(v < 0.018 ? 4.5 * v : 1.099 * std::pow(v, 0.45) - 0.099);
    case CurveKind::kBt709Inverse:
      return static_cast<float>(v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45));
  }
  return x;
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

int DeinterleaveSub16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                const uint16_t black[3]) {
  if (src == nullptr || dst0 == nullptr || dst1 == nullptr || dst2 == nullptr || black == nullptr)
    return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  image_lanes::DeinterleaveSub(src, dst0, dst1, dst2, width, black);
  return kImgOk;
}

int DeinterleaveScale16uC3To32fP3(const uint16_t* src, float* dst0, float* dst1, float* dst2, int64_t width,
                                  float scale) {
  if (src == nullptr || dst0 == nullptr || dst1 == nullptr || dst2 == nullptr) return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  image_lanes::DeinterleaveScale(src, dst0, dst1, dst2, width, scale);
  return kImgOk;
}

int Interleave32fP3ToC3(const float* src0, const float* src1, const float* src2, float* dst, int64_t width) {
  if (src0 == nullptr || src1 == nullptr || src2 == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  image_lanes::Interleave(src0, src1, src2, dst, width);
  return kImgOk;
}

int InterleaveUnit32fP3To16uC3(const float* src0, const float* src1, const float* src2, uint16_t* dst,
                               int64_t width) {
  if (src0 == nullptr || src1 == nullptr || src2 == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (width < 0) return kImgSizeErr;
  image_lanes::InterleaveUnit16(src0, src1, src2, dst, width);
  return kImgOk;
}

int MulC32fI(float* row, int64_t length, float value) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  image_lanes::MulC(row, length, value);
  return kImgOk;
}

int Clamp32fI(float* row, int64_t length, float lo, float hi) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  image_lanes::Clamp(row, length, lo, hi);
  return kImgOk;
}

int ConvertScaleRound32fTo16u(const float* src, uint16_t* dst, int64_t length, float scale) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  image_lanes::ConvertScaleRound(src, dst, length, scale);
  return kImgOk;
}

int Add32f(const float* a, const float* b, float* dst, int64_t length) {
  if (a == nullptr || b == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  image_lanes::Add(a, b, dst, length);
  return kImgOk;
}

int HalfDifference32f(const float* a, const float* b, float* dst, int64_t length) {
  if (a == nullptr || b == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  image_lanes::HalfDifference(a, b, dst, length);
  return kImgOk;
}

int CenteredDouble32fI(float* row, int64_t length) {
  if (row == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  image_lanes::CenteredDouble(row, length);
  return kImgOk;
}

int DecodeDifferencePlusLuma32f(const float* difference, const float* luma, float* dst, int64_t length) {
  if (difference == nullptr || luma == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  image_lanes::DecodeDifferencePlusLuma(difference, luma, dst, length);
  return kImgOk;
}

// ---------------------------------------------------------------------------------------------------------
// The raw reader's primitives.

int SubtractConstantVectorU16InPlace(uint16_t value, uint16_t* srcDst, int64_t length) {
  if (srcDst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  image_lanes::SubtractU16(value, srcDst, length);
  return kVectorStatusOk;
}

int ConvertVectorU16ToFloat(const uint16_t* src, float* dst, int64_t length) {
  if (src == nullptr || dst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  image_lanes::U16ToFloat(src, dst, length);
  return kVectorStatusOk;
}

int MultiplyConstantVectorFloatInPlace(float value, float* srcDst, int64_t length) {
  if (srcDst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  image_lanes::MulC(srcDst, length, value);
  return kVectorStatusOk;
}

int ConvertVectorFloatToU16(const float* src, uint16_t* dst, int64_t length, int roundMode) {
  if (src == nullptr || dst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  if (roundMode != kRoundTowardZero && roundMode != kRoundNearestEven && roundMode != kRoundHalfAwayFromZero)
    return kVectorStatusBadArgument;
  image_lanes::FloatToU16(src, dst, length, roundMode);
  return kVectorStatusOk;
}

int ShiftLeftVectorU16InPlace(int shift, uint16_t* srcDst, int64_t length) {
  if (srcDst == nullptr) return kVectorStatusNullPointer;
  if (length <= 0) return kVectorStatusBadLength;
  if (shift < 0 || shift > 15) return kVectorStatusBadArgument;
  image_lanes::ShiftLeftU16(shift, srcDst, length);
  return kVectorStatusOk;
}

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

// Row primitives of the plane conversions. The simple element-wise operations use SSE4.1 (the baseline of
// every supported machine) and finish the tail of a row with their scalar twin, which gives the same bits.
// The powers and transfer curves work in double precision on four lanes (two SSE registers, or one AVX2
// register when the processor has it; the operations are the same, so both give the same bits), and put the
// tail of a row through the same lane code, so a sample's result never depends on where it sits in a row.
#include "platform/ImageOps.h"

#include <atomic>
#include <cmath>
#include <cstring>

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

int Pow32f(const float* src, float* dst, int64_t length, float exponent) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  const double e = exponent;
  for (int64_t i = 0; i < length; ++i) dst[i] = static_cast<float>(std::pow(static_cast<double>(src[i]), e));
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
// Powers and transfer curves in double precision, sixteen samples at a time as four independent groups of
// four lanes, so that the long polynomial chains of the groups overlap.

// The lane helpers return 32-byte vectors; they are always inlined, so no call ever uses that ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef double V4d __attribute__((vector_size(32)));
typedef int64_t V4l __attribute__((vector_size(32)));
typedef float V4f __attribute__((vector_size(16)));

constexpr int kGroups = 4;
constexpr int kBlock = 4 * kGroups;

struct Lanes {
  V4d g[kGroups];
};

#define IMG_LANES static inline __attribute__((always_inline))

IMG_LANES V4d Splat(double v) { return V4d{v, v, v, v}; }

// log2(x) for positive finite x (every positive float is a normal double). Absolute error below 1e-12.
IMG_LANES Lanes Log2Positive(const Lanes& x) {
  Lanes e, s, s2, p;
  for (int j = 0; j < kGroups; ++j) {
    const V4l bits = (V4l)x.g[j];
    V4l exponent = ((bits >> 52) & 0x7FF) - 1023;
    V4d m = (V4d)((bits & 0x000FFFFFFFFFFFFFLL) | 0x3FF0000000000000LL);  // [1, 2)
    const V4l high = m > Splat(1.4142135623730951);
    m = high ? m * 0.5 : m;      // [sqrt(1/2), sqrt(2))
    exponent = exponent - high;  // high lanes are -1
    // Exact for |n| < 2^51: n in the mantissa of 1.5 * 2^52, then that constant taken away again.
    e.g[j] = (V4d)(exponent + (V4l)Splat(6755399441055744.0)) - 6755399441055744.0;
    // log2(m) = 2 / ln 2 * atanh(s) with s = (m - 1) / (m + 1), |s| < 0.172.
    s.g[j] = (m - 1.0) / (m + 1.0);
    s2.g[j] = s.g[j] * s.g[j];
    p.g[j] = Splat(1.0 / 13);
  }
  const double c[] = {1.0 / 11, 1.0 / 9, 1.0 / 7, 1.0 / 5, 1.0 / 3, 1.0};
  for (double k : c)
    for (int j = 0; j < kGroups; ++j) p.g[j] = p.g[j] * s2.g[j] + k;
  Lanes r;
  for (int j = 0; j < kGroups; ++j) r.g[j] = e.g[j] + s.g[j] * p.g[j] * 2.8853900817779268;
  return r;
}

// 2^t, relative error below 1e-12; below 2^-1022 and above 2^1023 it saturates, which single precision
// turns into 0 and infinity.
IMG_LANES Lanes Exp2(const Lanes& input) {
  const V4d magic = Splat(6755399441055744.0);
  Lanes z, scale, p;
  for (int j = 0; j < kGroups; ++j) {
    V4d t = input.g[j] < Splat(-1022.0) ? Splat(-1022.0) : input.g[j];
    t = t > Splat(1023.0) ? Splat(1023.0) : t;
    const V4d shifted = t + magic;
    const V4d n = shifted - magic;  // t rounded to the nearest integer
    const V4l ni = (V4l)shifted - (V4l)magic;
    z.g[j] = (t - n) * 0.6931471805599453;  // |z| <= ln(2) / 2
    scale.g[j] = (V4d)((ni + 1023) << 52);
    p.g[j] = Splat(1.0 / 3628800.0);  // 1/10!
  }
  const double c[] = {1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
                      1.0 / 24.0,     1.0 / 6.0,     0.5,          1.0,         1.0};
  for (double k : c)
    for (int j = 0; j < kGroups; ++j) p.g[j] = p.g[j] * z.g[j] + k;
  Lanes r;
  for (int j = 0; j < kGroups; ++j) r.g[j] = p.g[j] * scale.g[j];
  return r;
}

IMG_LANES Lanes Scaled(const Lanes& x, double factor) {
  Lanes r;
  for (int j = 0; j < kGroups; ++j) r.g[j] = x.g[j] * factor;
  return r;
}

IMG_LANES Lanes Load(const float* src) {
  Lanes r;
  for (int j = 0; j < kGroups; ++j) {
    V4f v;
    std::memcpy(&v, src + 4 * j, sizeof(v));
    r.g[j] = __builtin_convertvector(v, V4d);
  }
  return r;
}

IMG_LANES void Store(float* dst, const Lanes& x) {
  for (int j = 0; j < kGroups; ++j) {
    const V4f f = __builtin_convertvector(x.g[j], V4f);
    std::memcpy(dst + 4 * j, &f, sizeof(f));
  }
}

struct PowCurve {
  double exponent;
  // Negative and NaN inputs go to the scalar definition.
  static bool Plain(float x) { return x >= 0.0f; }
  __attribute__((always_inline)) Lanes operator()(const Lanes& x) const {
    return Exp2(Scaled(Log2Positive(x), exponent));
  }
  float Scalar(float x) const {
    float r;
    imgref::Pow32f(&x, &r, 1, static_cast<float>(exponent));
    return r;
  }
};

struct Bt709ForwardCurve {
  static bool Plain(float x) { return x == x; }
  __attribute__((always_inline)) Lanes operator()(const Lanes& x) const {
    Lanes r = Exp2(Scaled(Log2Positive(x), 0.45));
    for (int j = 0; j < kGroups; ++j) r.g[j] = x.g[j] < Splat(0.018) ? x.g[j] * 4.5 : r.g[j] * 1.099 - 0.099;
    return r;
  }
  float Scalar(float x) const {
    float r;
    imgref::Bt709Forward32f(&x, &r, 1);
    return r;
  }
};

struct Bt709InverseCurve {
  static bool Plain(float x) { return x == x; }
  __attribute__((always_inline)) Lanes operator()(const Lanes& y) const {
    Lanes w;
    for (int j = 0; j < kGroups; ++j) w.g[j] = (y.g[j] + 0.099) / 1.099;
    Lanes r = Exp2(Scaled(Log2Positive(w), 1.0 / 0.45));
    for (int j = 0; j < kGroups; ++j) r.g[j] = y.g[j] < Splat(0.081) ? y.g[j] / 4.5 : r.g[j];
    return r;
  }
  float Scalar(float x) const {
    float r;
    imgref::Bt709Inverse32f(&x, &r, 1);
    return r;
  }
};

template <typename Curve>
IMG_LANES void CurveBlock(const Curve& curve, const float* src, float* dst) {
  float in[kBlock];
  std::memcpy(in, src, sizeof(in));  // dst may be src
  Store(dst, curve(Load(in)));
  bool plain = true;
  for (int j = 0; j < kBlock; ++j) plain &= Curve::Plain(in[j]);
  if (!plain) {
    for (int j = 0; j < kBlock; ++j)
      if (!Curve::Plain(in[j])) dst[j] = curve.Scalar(in[j]);
  }
}

template <typename Curve>
IMG_LANES void CurveRow(const Curve& curve, const float* src, float* dst, int64_t length) {
  int64_t i = 0;
  for (; i + kBlock <= length; i += kBlock) CurveBlock(curve, src + i, dst + i);
  if (i < length) {
    // The tail goes through the same lanes, padded with ones.
    float in[kBlock], out[kBlock];
    const int64_t rest = length - i;
    for (int64_t j = 0; j < kBlock; ++j) in[j] = j < rest ? src[i + j] : 1.0f;
    CurveBlock(curve, in, out);
    for (int64_t j = 0; j < rest; ++j) dst[i + j] = out[j];
  }
}

template <typename Curve>
__attribute__((target("avx2"))) void CurveRowAvx2(const Curve& curve, const float* src, float* dst, int64_t length) {
  CurveRow(curve, src, dst, length);
}

template <typename Curve>
void CurveRowBase(const Curve& curve, const float* src, float* dst, int64_t length) {
  CurveRow(curve, src, dst, length);
}

std::atomic<bool> gAvx2Allowed{true};

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && gAvx2Allowed.load(std::memory_order_relaxed);
}

template <typename Curve>
int RunCurve(const Curve& curve, const float* src, float* dst, int64_t length) {
  if (src == nullptr || dst == nullptr) return kImgNullPtrErr;
  if (length < 0) return kImgSizeErr;
  if (HasAvx2())
    CurveRowAvx2(curve, src, dst, length);
  else
    CurveRowBase(curve, src, dst, length);
  return kImgOk;
}

}  // namespace

void AllowImageOpsAvx2(bool allowed) { gAvx2Allowed.store(allowed, std::memory_order_relaxed); }

int Pow32f(const float* src, float* dst, int64_t length, float exponent) {
  return RunCurve(PowCurve{static_cast<double>(exponent)}, src, dst, length);
}

int Bt709Forward32f(const float* src, float* dst, int64_t length) {
  return RunCurve(Bt709ForwardCurve{}, src, dst, length);
}

int Bt709Inverse32f(const float* src, float* dst, int64_t length) {
  return RunCurve(Bt709InverseCurve{}, src, dst, length);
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

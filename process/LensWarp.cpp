#include "process/LensWarp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include <immintrin.h>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_tag_types.h"
#include "platform/Processors.h"

// ---------------------------------------------------------------------------------------------------------
// Warp parameters

qv_dng_warp_params_rectilinear::qv_dng_warp_params_rectilinear() = default;

qv_dng_warp_params_rectilinear::qv_dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[],
                                                               const dng_vector tanParams[],
                                                               const dng_point_real64& center)
    : dng_warp_params_rectilinear(planes, radParams, tanParams, center) {}

qv_dng_warp_params_rectilinear::~qv_dng_warp_params_rectilinear() = default;

void qv_dng_warp_params_rectilinear::PropagateToAllPlanes(uint32 totalPlanes) {
  if (totalPlanes > kMaxColorPlanes) totalPlanes = kMaxColorPlanes;
  for (uint32 p = fPlanes; p < totalPlanes; ++p) {
    fRadParams[p] = fRadParams[0];
    fTanParams[p] = fTanParams[0];
  }
}

// ---------------------------------------------------------------------------------------------------------
// Kernel

qv_dng_resample_ginseng::~qv_dng_resample_ginseng() = default;

real64 qv_dng_resample_ginseng::Extent() const { return 3.0; }

real64 qv_dng_resample_ginseng::Evaluate(real64 x) const {
  if (x == 0.0) return 1.0;
  const real64 kPi = 3.141592653589793;
  const real64 ax = std::fabs(x);
  const real64 s = std::sin(kPi * ax) / (kPi * ax);
  const real64 t = ax / 3.0;
  const real64 y = kPi * t;
  const real64 z = y * y;
  // P and Q in Horner form, highest power first.
  real64 p = 2701.1227108923235;
  p = p * z - 4695753.530642996;
  p = p * z + 3413234182.3017006;
  p = p * z - 1322983480332.1265;
  p = p * z + 290879526383477.56;
  p = p * z - 3.588817569910106e16;
  p = p * z + 2.3164335806340024e18;
  p = p * z - 6.672106568924916e19;
  p = p * z + 5.811993540016061e20;
  real64 q = z + 1606.9315734814877;
  q = q * z + 1501793.5949985855;
  q = q * z + 1013863514.358674;
  q = q * z + 524371026216.76495;
  q = q * z + 208166122130760.75;
  q = q * z + 6.092061398917522e16;
  q = q * z + 1.185770712190321e19;
  q = q * z + 1.1623987080032122e21;
  const real64 window = ((p * y) / q) / t;
  return s * window;
}

const qv_dng_resample_ginseng& qv_dng_resample_ginseng::Get() {
  // A function-local static: C++ guarantees one initialisation under concurrent first use. Never destroyed.
  static const qv_dng_resample_ginseng* const instance = new qv_dng_resample_ginseng();
  return *instance;
}

// ---------------------------------------------------------------------------------------------------------
// Warp filter

namespace {

constexpr uint32 kWarpMaxThreads = 128;

// Positions are only set up by rows when the source buffer lies well inside (-1e9, 1e9): positions beyond
// that range (and not-a-number) then always end at a clamp, which sets their phase to 0 as well.
constexpr int32 kRowSetupLimit = 999999000;

uint32 WarpThreads() {
  const uint32 n = StageThreadCount();
  return std::min<uint32>(std::max<uint32>(n, 1), kWarpMaxThreads);
}

bool SameCoefficients(const dng_vector& a, const dng_vector& b, uint32 count) {
  for (uint32 i = 0; i < count; ++i) {
    const real64 x = i < a.Count() ? a[i] : 0.0;
    const real64 y = i < b.Count() ? b[i] : 0.0;
    if (x != y) return false;
  }
  return true;
}

int32 CheckedInt32(int64 value) {
  if (value < std::numeric_limits<int32>::min() || value > std::numeric_limits<int32>::max()) {
    ThrowProgramError("Overflow in dng_rect constructor");
  }
  return static_cast<int32>(value);
}

int64 FloorToInt64(real64 v) {
  const real64 f = std::floor(v);
  if (!(f > -4.0e18 && f < 4.0e18)) ThrowProgramError("Overflow in dng_rect constructor");
  return static_cast<int64>(f);
}

int64 CeilToInt64(real64 v) {
  const real64 c = std::ceil(v);
  if (!(c > -4.0e18 && c < 4.0e18)) ThrowProgramError("Overflow in dng_rect constructor");
  return static_cast<int64>(c);
}

}  // namespace

qv_lcp_filter_warp::qv_lcp_filter_warp(const dng_image& src, dng_image& dst,
                                       std::unique_ptr<dng_warp_params>& params, const double radii[2],
                                       const dng_vector radial[3], const dng_vector tangential[3])
    : dng_filter_task("qv_lcp_filter_warp", src, dst), fParams(std::move(params)) {
  fMaxThreads = WarpThreads();
  fMinTaskArea = 4096;
  fUnitCell = dng_point(1, 1);
  fMaxTileSize = dng_point(128, 128);

  fSrcPlane = 0;
  fSrcPlanes = src.Planes();
  fSrcPixelType = ttFloat;
  fDstPlane = 0;
  fDstPlanes = dst.Planes();
  fDstPixelType = ttFloat;

  if (!fParams) ThrowProgramError("No warp parameters");
  fRadNop = fParams->IsRadNOPAll();
  fTanNop = fParams->IsTanNOPAll();
  if (fRadNop && fTanNop) ThrowProgramError("Warp is a no-op");

  const dng_rect& b = src.Bounds();
  fCenter.v = b.t + static_cast<real64>(b.b - b.t) * fParams->fCenter.v;
  fCenter.h = b.l + static_cast<real64>(b.r - b.l) * fParams->fCenter.h;

  if (radii[1] > 0.0 && radii[0] > 0.0) {
    fRadiusV = radii[0];
    fRadiusH = radii[1];
  } else {
    real64 m = 0.0;
    const real64 rows[2] = {static_cast<real64>(b.t), static_cast<real64>(b.b)};
    const real64 cols[2] = {static_cast<real64>(b.l), static_cast<real64>(b.r)};
    for (real64 row : rows)
      for (real64 col : cols) m = std::max(m, std::hypot(row - fCenter.v, col - fCenter.h));
    fRadiusV = m;
    fRadiusH = m;
  }
  fInvRadiusV = 1.0 / fRadiusV;
  fInvRadiusH = 1.0 / fRadiusH;

  fPlanesIdentical = SameCoefficients(radial[0], radial[1], 4) && SameCoefficients(radial[0], radial[2], 4) &&
                     SameCoefficients(tangential[0], tangential[1], 2) &&
                     SameCoefficients(tangential[0], tangential[2], 2);

  // The row set-up evaluates the rectilinear model itself, with the model's own operations in its order.
  const dng_warp_params& model = *fParams;
  if (typeid(model) == typeid(qv_dng_warp_params_rectilinear) || typeid(model) == typeid(dng_warp_params_rectilinear)) {
    const auto& rect = static_cast<const dng_warp_params_rectilinear&>(model);
    fRowPath = true;
    for (uint32 p = 0; p < 3; ++p) {
      if (rect.fRadParams[p].Count() < 4 || rect.fTanParams[p].Count() < 2) {
        fRowPath = false;
        break;
      }
      for (uint32 i = 0; i < 4; ++i) fCoefficients[p][i] = rect.fRadParams[p][i];
      for (uint32 i = 0; i < 2; ++i) fCoefficients[p][4 + i] = rect.fTanParams[p][i];
    }
  }
}

qv_lcp_filter_warp::~qv_lcp_filter_warp() = default;

void qv_lcp_filter_warp::Initialize(dng_host& host) {
  fWeights.Initialize(qv_dng_resample_ginseng::Get(), host.Allocator());
}

qv_lcp_filter_warp::Offsets qv_lcp_filter_warp::PixelOffsets(real64 y, real64 x) const {
  Offsets o;
  o.dv = y - fCenter.v;
  o.dh = x - fCenter.h;
  o.nv = o.dv * fInvRadiusV;
  o.nh = o.dh * fInvRadiusH;
  o.r2 = o.nv * o.nv + o.nh * o.nh;
  return o;
}

dng_point_real64 qv_lcp_filter_warp::SourcePosition(uint32 plane, const Offsets& o) const {
  if (fTanNop) {
    const real64 k = fParams->EvaluateRatio(plane, o.r2);
    return dng_point_real64(fCenter.v + o.dv * k, fCenter.h + o.dh * k);
  }
  const dng_point_real64 tan = fParams->EvaluateTangential(plane, o.r2, dng_point_real64(o.nv, o.nh),
                                                           dng_point_real64(o.nv * o.nv, o.nh * o.nh));
  if (fRadNop) return dng_point_real64(fCenter.v + o.dv + fRadiusV * tan.v, fCenter.h + o.dh + fRadiusH * tan.h);
  const real64 k = fParams->EvaluateRatio(plane, o.r2);
  return dng_point_real64(fCenter.v + fRadiusV * (o.nv * k + tan.v), fCenter.h + fRadiusH * (o.nh * k + tan.h));
}

dng_point_real64 qv_lcp_filter_warp::SourcePosition(uint32 plane, real64 y, real64 x) const {
  return SourcePosition(plane, PixelOffsets(y, x));
}

qv_lcp_filter_warp::SourceLayout qv_lcp_filter_warp::Layout(const dng_pixel_buffer& src) const {
  SourceLayout layout{};
  const dng_rect& a = src.fArea;
  for (uint32 p = 0; p < 3; ++p) layout.origin[p] = src.ConstPixel_real32(a.t, a.l, p);
  layout.rowStep = src.fRowStep;
  layout.colStep = src.fColStep;
  layout.top = a.t;
  layout.left = a.l;
  const int64 taps = static_cast<int64>(fWeights.Width());
  layout.maxTop = static_cast<int64>(a.b) - taps - 1;
  layout.maxLeft = static_cast<int64>(a.r) - taps - 1;
  layout.radius = static_cast<int32>(fWeights.Radius());
  layout.weights = fWeights.Weights32(dng_point(0, 0));
  layout.phaseSize = fWeights.Width() * fWeights.Width();
  return layout;
}

inline bool qv_lcp_filter_warp::PrepareWindow(const SourceLayout& layout, uint32 plane, const dng_point_real64& pos,
                                              int32 y, int32 x, Window* window, real32* copy) const {
  const real32* origin = layout.origin[plane];
  if (pos.v == static_cast<real64>(y) && pos.h == static_cast<real64>(x)) {
    *copy = origin[(y - layout.top) * layout.rowStep + (x - layout.left) * layout.colStep];
    return false;
  }
  // Positions far outside the buffer (or not numbers) end at the clamps below with phase 0.
  const real64 fv0 = std::floor(pos.v);
  const real64 fh0 = std::floor(pos.h);
  int64 iv;
  int64 ih;
  int32 phaseV = 0;
  int32 phaseH = 0;
  if (fv0 > -1.0e9 && fv0 < 1.0e9) {
    iv = static_cast<int64>(fv0);
    phaseV = std::clamp<int32>(static_cast<int32>((pos.v - fv0) * kResampleSubsampleCount2D), 0,
                               kResampleSubsampleCount2D - 1);
  } else {
    iv = fv0 > 0 ? 1000000000 : -1000000000;
  }
  if (fh0 > -1.0e9 && fh0 < 1.0e9) {
    ih = static_cast<int64>(fh0);
    phaseH = std::clamp<int32>(static_cast<int32>((pos.h - fh0) * kResampleSubsampleCount2D), 0,
                               kResampleSubsampleCount2D - 1);
  } else {
    ih = fh0 > 0 ? 1000000000 : -1000000000;
  }

  int64 top = iv + 1 - layout.radius;
  if (top < layout.top) {
    top = layout.top;
    phaseV = 0;
  } else if (top > layout.maxTop) {
    top = layout.maxTop;
    phaseV = 0;
  }
  int64 left = ih + 1 - layout.radius;
  if (left < layout.left) {
    left = layout.left;
    phaseH = 0;
  } else if (left > layout.maxLeft) {
    left = layout.maxLeft;
    phaseH = 0;
  }
  // A buffer narrower than the window cannot happen with the source areas of this filter (they are padded
  // by twice the window on each side); guard it all the same.
  if (top < layout.top || left < layout.left) ThrowProgramError("Warp source buffer smaller than the kernel");

  window->weights =
      layout.weights + (static_cast<uint32>(phaseV) * kResampleSubsampleCount2D + static_cast<uint32>(phaseH)) *
                           layout.phaseSize;
  window->samples = origin + (top - layout.top) * layout.rowStep + (left - layout.left) * layout.colStep;
  return true;
}

namespace {

// Clamps a weighted sum to [0, 1]; not-a-number becomes 0.
inline real32 ClampSample(real32 sum) {
  if (sum > 1.0f) return 1.0f;
  if (sum >= 0.0f) return sum;
  return 0.0f;
}

// The sums of N windows of 6 x 6 taps: every window has its own accumulator and sees its taps row by row,
// left to right, exactly as one window alone would, so the result does not depend on the batching; the
// independent accumulators only let the processor overlap the additions.
template <uint32 N>
void SumWindows6(const qv_lcp_filter_warp_window* windows, int32 rowStep, int32 colStep, int64 shift, real32* out) {
  real32 sum[N];
  for (uint32 n = 0; n < N; ++n) sum[n] = 0.0f;
  for (int32 i = 0; i < 6; ++i) {
    const int64 rowOffset = static_cast<int64>(i) * rowStep + shift;
    for (int32 j = 0; j < 6; ++j) {
      const int64 offset = rowOffset + static_cast<int64>(j) * colStep;
      for (uint32 n = 0; n < N; ++n) sum[n] += windows[n].weights[i * 6 + j] * windows[n].samples[offset];
    }
  }
  for (uint32 n = 0; n < N; ++n) out[n] = ClampSample(sum[n]);
}

// One row of a window's taps, taps C floats apart (C is 1 or 3): taps 0 to 3 in a vector and the row's last
// two taps, read without touching anything beyond the last tap.
template <int32 C>
inline __m128 FirstFourTaps(const real32* s) {
  if constexpr (C == 1) {
    return _mm_loadu_ps(s);
  } else {
    // Taps 0, 3, 6 and 9 are lane 0 and 3 of the first vector, lane 2 of the second, lane 1 of the third.
    const __m128 a = _mm_loadu_ps(s);
    const __m128 b = _mm_loadu_ps(s + 4);
    const __m128 c = _mm_loadu_ps(s + 8);
    const __m128 x = _mm_blend_ps(_mm_blend_ps(a, b, 0x4), c, 0x2);  // a0 c1 b2 a3
    return _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 2, 3, 0));
  }
}

// Two adjacent floats of each pointer in one vector: (first 0, first 1, second 0, second 1). The pairs lie
// at any 4-byte boundary, so each is copied as 8 bytes rather than read through a double pointer, which
// would claim an 8-byte alignment the data does not have; the compiler makes the same single loads of it.
inline __m128 TwoPairs(const real32* first, const real32* second) {
  double low, high;
  std::memcpy(&low, first, sizeof low);
  std::memcpy(&high, second, sizeof high);
  return _mm_castpd_ps(_mm_set_pd(high, low));
}

// Taps 4 and 5 of two windows' rows: (first 4, first 5, second 4, second 5).
template <int32 C>
inline __m128 LastTwoTaps(const real32* first, const real32* second) {
  if constexpr (C == 1) {
    return TwoPairs(first + 4, second + 4);
  } else {
    // Taps 4 and 5 are lanes 0 and 3 of the vector at 12.
    return _mm_shuffle_ps(_mm_loadu_ps(first + 12), _mm_loadu_ps(second + 12), _MM_SHUFFLE(3, 0, 3, 0));
  }
}

// The sums of G groups of four windows of 6 x 6 taps, one window per lane. Each row's products are formed
// window by window, transposed so that a lane holds one window's tap, and added tap by tap: every lane
// multiplies and adds exactly what SumWindows6 does for its window, in the same order, so the results are
// the same bit for bit. The groups are independent chains of additions that the processor overlaps.
template <int32 C, uint32 G>
void SumWindows6Lanes4(const qv_lcp_filter_warp_window* windows, int32 rowStep, int64 shift, real32* out) {
  __m128 sum[G];
  for (uint32 g = 0; g < G; ++g) sum[g] = _mm_setzero_ps();
  for (int32 i = 0; i < 6; ++i) {
    const int64 ro = static_cast<int64>(i) * rowStep + shift;
    const int32 wo = i * 6;
    for (uint32 g = 0; g < G; ++g) {
      const qv_lcp_filter_warp_window* w = windows + 4 * g;
      __m128 p0 = _mm_mul_ps(_mm_loadu_ps(w[0].weights + wo), FirstFourTaps<C>(w[0].samples + ro));
      __m128 p1 = _mm_mul_ps(_mm_loadu_ps(w[1].weights + wo), FirstFourTaps<C>(w[1].samples + ro));
      __m128 p2 = _mm_mul_ps(_mm_loadu_ps(w[2].weights + wo), FirstFourTaps<C>(w[2].samples + ro));
      __m128 p3 = _mm_mul_ps(_mm_loadu_ps(w[3].weights + wo), FirstFourTaps<C>(w[3].samples + ro));
      const __m128 p01 = _mm_mul_ps(TwoPairs(w[0].weights + wo + 4, w[1].weights + wo + 4),
                                    LastTwoTaps<C>(w[0].samples + ro, w[1].samples + ro));
      const __m128 p23 = _mm_mul_ps(TwoPairs(w[2].weights + wo + 4, w[3].weights + wo + 4),
                                    LastTwoTaps<C>(w[2].samples + ro, w[3].samples + ro));
      _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
      __m128 s = sum[g];
      s = _mm_add_ps(s, p0);
      s = _mm_add_ps(s, p1);
      s = _mm_add_ps(s, p2);
      s = _mm_add_ps(s, p3);
      s = _mm_add_ps(s, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
      sum[g] = _mm_add_ps(s, _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
    }
  }
  alignas(16) real32 sums[4 * G];
  for (uint32 g = 0; g < G; ++g) _mm_store_ps(sums + 4 * g, sum[g]);
  for (uint32 n = 0; n < 4 * G; ++n) out[n] = ClampSample(sums[n]);
}

template <int32 C>
uint32 SumWindows6Lanes(const qv_lcp_filter_warp_window* windows, uint32 count, int32 rowStep, int64 shift,
                        real32* out) {
  uint32 done = 0;
  for (; done + 12 <= count; done += 12) SumWindows6Lanes4<C, 3>(windows + done, rowStep, shift, out + done);
  for (; done + 4 <= count; done += 4) SumWindows6Lanes4<C, 1>(windows + done, rowStep, shift, out + done);
  return done;
}

#define QV_LCP_AVX2 __attribute__((target("avx2")))

// The sums of G groups of eight windows of 6 x 6 taps 1 float apart, one window per 256-bit lane. A window
// row is read as eight floats, multiplied by its eight weights and the eight products of the eight windows
// are transposed so that a lane holds one window's tap; lanes then add tap by tap, in SumWindows6's order.
// Rows 0 to 4 are read from their first tap (the two extra floats lie within the window's next row); row 5
// is read from two floats before its first tap, so that nothing beyond a window's last tap or a phase's last
// weight is touched.
template <uint32 G>
QV_LCP_AVX2 void SumWindows6Lanes8(const qv_lcp_filter_warp_window* windows, int32 rowStep, int64 shift,
                                   real32* out) {
  __m256 sum[G];
  for (uint32 g = 0; g < G; ++g) sum[g] = _mm256_setzero_ps();
  for (int32 i = 0; i < 6; ++i) {
    const int32 back = i == 5 ? 2 : 0;
    const int64 ro = static_cast<int64>(i) * rowStep + shift - back;
    const int32 wo = i * 6 - back;
    for (uint32 g = 0; g < G; ++g) {
      const qv_lcp_filter_warp_window* w = windows + 8 * g;
      __m256 p[8];
      for (uint32 k = 0; k < 8; ++k) p[k] = _mm256_mul_ps(_mm256_loadu_ps(w[k].weights + wo), _mm256_loadu_ps(w[k].samples + ro));
      const __m256 t0 = _mm256_unpacklo_ps(p[0], p[1]);
      const __m256 t1 = _mm256_unpackhi_ps(p[0], p[1]);
      const __m256 t2 = _mm256_unpacklo_ps(p[2], p[3]);
      const __m256 t3 = _mm256_unpackhi_ps(p[2], p[3]);
      const __m256 t4 = _mm256_unpacklo_ps(p[4], p[5]);
      const __m256 t5 = _mm256_unpackhi_ps(p[4], p[5]);
      const __m256 t6 = _mm256_unpacklo_ps(p[6], p[7]);
      const __m256 t7 = _mm256_unpackhi_ps(p[6], p[7]);
      // u0 holds column 0 of windows 0-3 and column 4 of the same windows; u4 the same of windows 4-7.
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
      __m256 tap[6];
      if (back == 0) {
        tap[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
        tap[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
        tap[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
        tap[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
        tap[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
        tap[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
      } else {
        tap[0] = _mm256_permute2f128_ps(u2, u6, 0x20);
        tap[1] = _mm256_permute2f128_ps(u3, u7, 0x20);
        tap[2] = _mm256_permute2f128_ps(u0, u4, 0x31);
        tap[3] = _mm256_permute2f128_ps(u1, u5, 0x31);
        tap[4] = _mm256_permute2f128_ps(u2, u6, 0x31);
        tap[5] = _mm256_permute2f128_ps(u3, u7, 0x31);
      }
      __m256 s = sum[g];
      for (int32 j = 0; j < 6; ++j) s = _mm256_add_ps(s, tap[j]);
      sum[g] = s;
    }
  }
  // Clamped to [0, 1]: above 1 becomes 1, [0, 1] (and -0) stays, below 0 and not-a-number become 0.
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  for (uint32 g = 0; g < G; ++g) {
    const __m256 low = _mm256_min_ps(one, sum[g]);  // one < sum ? one : sum, so not-a-number stays
    const __m256 keep = _mm256_cmp_ps(sum[g], zero, _CMP_GE_OQ);
    _mm256_storeu_ps(out + 8 * g, _mm256_and_ps(keep, low));
  }
}

QV_LCP_AVX2 uint32 SumWindows6Lanes8All(const qv_lcp_filter_warp_window* windows, uint32 count, int32 rowStep,
                                        int64 shift, real32* out) {
  uint32 done = 0;
  for (; done + 16 <= count; done += 16) SumWindows6Lanes8<2>(windows + done, rowStep, shift, out + done);
  for (; done + 8 <= count; done += 8) SumWindows6Lanes8<1>(windows + done, rowStep, shift, out + done);
  return done;
}

std::atomic<bool> gWideSumsAllowed{true};
std::atomic<bool> g512BitSetUpAllowed{true};

bool WideSums() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && gWideSumsAllowed.load(std::memory_order_relaxed);
}

// Whether rows are set up in 512-bit lanes.
bool WideSetup() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512dq");
  return has && WideSums() && g512BitSetUpAllowed.load(std::memory_order_relaxed);
}


// The sums of count windows whose samples lie shift floats after the windows' own (another plane of the
// same buffer).
void SumWindows6Shifted(const qv_lcp_filter_warp_window* windows, uint32 count, int32 rowStep, int32 colStep,
                        int64 shift, real32* out, bool lanes) {
  uint32 done = 0;
  if (lanes && colStep == 1) {
    if (WideSums()) done = SumWindows6Lanes8All(windows, count, rowStep, shift, out);
    done += SumWindows6Lanes<1>(windows + done, count - done, rowStep, shift, out + done);
  } else if (lanes && colStep == 3) {
    done = SumWindows6Lanes<3>(windows, count, rowStep, shift, out);
  }
  for (; done + 8 <= count; done += 8) SumWindows6<8>(windows + done, rowStep, colStep, shift, out + done);
  for (; done + 4 <= count; done += 4) SumWindows6<4>(windows + done, rowStep, colStep, shift, out + done);
  for (; done < count; ++done) SumWindows6<1>(windows + done, rowStep, colStep, shift, out + done);
}

}  // namespace

void qv_lcp_allow_wide_sums(bool allowed) { gWideSumsAllowed.store(allowed, std::memory_order_relaxed); }

void qv_lcp_allow_512_bit_set_up(bool allowed) { g512BitSetUpAllowed.store(allowed, std::memory_order_relaxed); }

void qv_lcp_sum_warp_windows6(const qv_lcp_filter_warp_window* windows, uint32 count, int32 rowStep,
                              int32 colStep, real32* out, bool lanes) {
  SumWindows6Shifted(windows, count, rowStep, colStep, 0, out, lanes);
}

void qv_lcp_filter_warp::SumWindows(const Window* windows, uint32 count, int32 rowStep, int32 colStep,
                                    real32* out) const {
  const int32 taps = static_cast<int32>(fWeights.Width());
  if (taps == 6) {
    qv_lcp_sum_warp_windows6(windows, count, rowStep, colStep, out, true);
    return;
  }
  for (uint32 n = 0; n < count; ++n) {
    real32 sum = 0.0f;
    for (int32 i = 0; i < taps; ++i) {
      const real32* row = windows[n].samples + static_cast<int64>(i) * rowStep;
      const real32* wr = windows[n].weights + i * taps;
      for (int32 j = 0; j < taps; ++j) sum += wr[j] * row[static_cast<int64>(j) * colStep];
    }
    out[n] = ClampSample(sum);
  }
}

void qv_lcp_filter_warp::ProcessArea(uint32, dng_pixel_buffer& src, dng_pixel_buffer& dst) {
  const dng_rect& area = dst.fArea;
  const uint32 planes = std::min<uint32>(fDstPlanes, 3);
  if (fRowPath && fWeights.Width() == 6 && src.fColStep == 1 && dst.fColStep == 1 &&
      !(fPlanesIdentical && fParams->IsRadNOP(0) && fParams->IsTanNOP(0))) {
    const SourceLayout layout = Layout(src);
    // Windows fit the buffer in both directions (the padded source areas always do).
    if (layout.maxTop >= layout.top && layout.maxLeft >= layout.left && layout.top > -kRowSetupLimit &&
        layout.left > -kRowSetupLimit && layout.maxTop < kRowSetupLimit && layout.maxLeft < kRowSetupLimit) {
      ProcessRows(layout, src, dst);
      return;
    }
  }
  // Samples are gathered in batches of windows and summed together; each destination sample still gets
  // exactly the value a sample-by-sample pass would give it.
  Window windows[kBatch * 3];
  real32* targets[kBatch * 3];
  real32 sums[kBatch * 3];
  uint32 pending = 0;
  const SourceLayout layout = Layout(src);
  auto flush = [&] {
    SumWindows(windows, pending, src.fRowStep, src.fColStep, sums);
    for (uint32 n = 0; n < pending; ++n) *targets[n] = sums[n];
    pending = 0;
  };
  real32* const dstOrigin = dst.DirtyPixel_real32(area.t, area.l, 0);
  auto add = [&](uint32 plane, const dng_point_real64& pos, int32 y, int32 x) {
    real32* target = dstOrigin + static_cast<int64>(y - area.t) * dst.fRowStep +
                     static_cast<int64>(x - area.l) * dst.fColStep + static_cast<int64>(plane) * dst.fPlaneStep;
    if (PrepareWindow(layout, plane, pos, y, x, &windows[pending], target)) targets[pending++] = target;
  };

  if (fPlanesIdentical) {
    if (fParams->IsRadNOP(0) && fParams->IsTanNOP(0)) {
      for (int32 y = area.t; y < area.b; ++y)
        for (int32 x = area.l; x < area.r; ++x)
          for (uint32 p = 0; p < planes; ++p) *dst.DirtyPixel_real32(y, x, p) = *src.ConstPixel_real32(y, x, p);
      return;
    }
    for (int32 y = area.t; y < area.b; ++y) {
      for (int32 x = area.l; x < area.r; ++x) {
        // One position, phase and set of weights for the three planes: only the plane's samples differ.
        const dng_point_real64 pos = SourcePosition(0, y, x);
        Window first;
        real32* target = dstOrigin + static_cast<int64>(y - area.t) * dst.fRowStep +
                         static_cast<int64>(x - area.l) * dst.fColStep;
        if (!PrepareWindow(layout, 0, pos, y, x, &first, target)) {
          for (uint32 p = 1; p < planes; ++p) {
            target[static_cast<int64>(p) * dst.fPlaneStep] =
                layout.origin[p][static_cast<int64>(y - layout.top) * layout.rowStep +
                                 static_cast<int64>(x - layout.left) * layout.colStep];
          }
          continue;
        }
        for (uint32 p = 0; p < planes; ++p) {
          windows[pending] = Window{first.samples + (layout.origin[p] - layout.origin[0]), first.weights};
          targets[pending++] = target + static_cast<int64>(p) * dst.fPlaneStep;
        }
        if (pending + 3 > kBatch * 3) flush();
      }
      flush();
    }
    return;
  }
  // Each plane from its own position; the pixel's offsets from the centre are shared by the planes.
  bool nop[3] = {false, false, false};
  for (uint32 p = 0; p < planes; ++p) nop[p] = fParams->IsRadNOP(p) && fParams->IsTanNOP(p);
  for (int32 y = area.t; y < area.b; ++y) {
    for (int32 x = area.l; x < area.r; ++x) {
      const Offsets o = PixelOffsets(y, x);
      for (uint32 p = 0; p < planes; ++p) {
        if (nop[p]) {
          *dst.DirtyPixel_real32(y, x, p) = *src.ConstPixel_real32(y, x, p);
          continue;
        }
        add(p, SourcePosition(p, o), y, x);
      }
      if (pending + 3 > kBatch * 3) flush();
    }
    flush();
  }
}

namespace {

// What the set-up of one plane's row of windows needs.
struct RowWarp {
  real64 cv, ch, invRv, invRh, rV, rH;
  real64 k0, k1, k2, k3, kt0, kt1;
  const real32* origin;   // the plane's first sample in the buffer
  const real32* weights;  // phase 0 of the weight table
  int32 rowStep;
  int32 top, left, maxTop, maxLeft;
  int32 radius;
  int32 phaseSize;
};

// One axis of eight windows: the first row (or column) of each window and its phase, from the source
// positions a (pixels 0-3) and b (pixels 4-7), exactly as PrepareWindow does it one position at a time.
QV_LCP_AVX2 inline __attribute__((always_inline)) void WindowAxis8(__m256d a, __m256d b, __m256i low, __m256i high,
                                                                   __m256i start, __m256i* first, __m256i* phase) {
  const __m256d lim = _mm256_set1_pd(1.0e9);
  const __m256d nlim = _mm256_set1_pd(-1.0e9);
  const __m256d scale = _mm256_set1_pd(kResampleSubsampleCount2D);
  const __m256d fa = _mm256_round_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m256d fb = _mm256_round_pd(b, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  // Outside (-1e9, 1e9): the nearer limit, not-a-number the lower one (max returns its second operand).
  const __m128i wa = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(fa, nlim), lim));
  const __m128i wb = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(fb, nlim), lim));
  // Within the range the phase is trunc((pos - floor) x 32); outside it the clamps below reset it.
  const __m128i pa = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(a, fa), scale));
  const __m128i pb = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(b, fb), scale));
  __m256i t = _mm256_add_epi32(_mm256_set_m128i(wb, wa), start);
  // A fraction just below 1 can round to 1 (positions a hair below 0): phase 31, as one at a time.
  __m256i ph = _mm256_min_epi32(_mm256_set_m128i(pb, pa), _mm256_set1_epi32(kResampleSubsampleCount2D - 1));
  const __m256i below = _mm256_cmpgt_epi32(low, t);
  t = _mm256_blendv_epi8(t, low, below);
  ph = _mm256_andnot_si256(below, ph);
  const __m256i above = _mm256_andnot_si256(below, _mm256_cmpgt_epi32(t, high));
  t = _mm256_blendv_epi8(t, high, above);
  ph = _mm256_andnot_si256(above, ph);
  *first = t;
  *phase = ph;
}

// The buffer's bounds and steps in eight 32-bit lanes.
struct WindowLimits8 {
  __m256i top, left, maxTop, maxLeft, start, rowStep, phaseSize;
};

QV_LCP_AVX2 inline __attribute__((always_inline)) WindowLimits8 Limits8(const RowWarp& w) {
  return {_mm256_set1_epi32(w.top),     _mm256_set1_epi32(w.left),    _mm256_set1_epi32(w.maxTop),
          _mm256_set1_epi32(w.maxLeft), _mm256_set1_epi32(1 - w.radius), _mm256_set1_epi32(w.rowStep),
          _mm256_set1_epi32(w.phaseSize)};
}

// Eight windows' first samples and weights as offsets from the buffer's first sample and phase 0.
QV_LCP_AVX2 inline __attribute__((always_inline)) void Offsets8(const WindowLimits8& l, __m256i firstRow,
                                                                __m256i phaseV, __m256i firstCol, __m256i phaseH,
                                                                __m256i* offset, __m256i* phase) {
  *offset = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(firstRow, l.top), l.rowStep),
                             _mm256_sub_epi32(firstCol, l.left));
  *phase = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_slli_epi32(phaseV, 5), phaseH), l.phaseSize);
}

// Broadcast constants of a row's position set-up.
struct RowConstants {
  __m256d cv, ch, dv, nv, nv2, invRh, k0, k1, k2, k3, kt0, kt1, twoKt0, twoKt1, two, rV, rH;
};

// The source positions of four pixels of the row at columns xd (Mode 0: radial warp only, 1: tangential
// only, 2: both), with the operations of SourcePosition in their order.
template <int Mode>
QV_LCP_AVX2 inline __attribute__((always_inline)) void Positions4(const RowConstants& c, __m256d xd, __m256d* sv,
                                                                  __m256d* sh) {
  const __m256d dh = _mm256_sub_pd(xd, c.ch);
  const __m256d nh = _mm256_mul_pd(dh, c.invRh);
  const __m256d nh2 = _mm256_mul_pd(nh, nh);
  const __m256d r2 = _mm256_add_pd(c.nv2, nh2);
  // k0 + r2 (k1 + r2 (k2 + r2 k3))
#define QV_LCP_RATIO() \
  _mm256_add_pd(c.k0, _mm256_mul_pd(r2, _mm256_add_pd(c.k1, _mm256_mul_pd(r2, _mm256_add_pd(c.k2, _mm256_mul_pd(r2, c.k3))))))
  if constexpr (Mode == 0) {
    const __m256d k = QV_LCP_RATIO();
    *sv = _mm256_add_pd(c.cv, _mm256_mul_pd(c.dv, k));
    *sh = _mm256_add_pd(c.ch, _mm256_mul_pd(dh, k));
  } else {
    const __m256d dvdh = _mm256_mul_pd(c.nv, nh);
    const __m256d tv = _mm256_add_pd(_mm256_mul_pd(c.kt0, _mm256_add_pd(r2, _mm256_mul_pd(c.two, c.nv2))),
                                     _mm256_mul_pd(c.twoKt1, dvdh));
    const __m256d th = _mm256_add_pd(_mm256_mul_pd(c.kt1, _mm256_add_pd(r2, _mm256_mul_pd(c.two, nh2))),
                                     _mm256_mul_pd(c.twoKt0, dvdh));
    if constexpr (Mode == 1) {
      *sv = _mm256_add_pd(_mm256_add_pd(c.cv, c.dv), _mm256_mul_pd(c.rV, tv));
      *sh = _mm256_add_pd(_mm256_add_pd(c.ch, dh), _mm256_mul_pd(c.rH, th));
    } else {
      const __m256d k = QV_LCP_RATIO();
      *sv = _mm256_add_pd(c.cv, _mm256_mul_pd(c.rV, _mm256_add_pd(_mm256_mul_pd(c.nv, k), tv)));
      *sh = _mm256_add_pd(c.ch, _mm256_mul_pd(c.rH, _mm256_add_pd(_mm256_mul_pd(nh, k), th)));
    }
  }
#undef QV_LCP_RATIO
}

// Four windows (samples, weights) from their sample and weight offsets, stored in order.
QV_LCP_AVX2 inline __attribute__((always_inline)) void StoreWindows4(__m128i offset, __m128i phase, __m256i origin,
                                                                     __m256i weights, qv_lcp_filter_warp_window* out) {
  const __m256i samples = _mm256_add_epi64(origin, _mm256_slli_epi64(_mm256_cvtepi32_epi64(offset), 2));
  const __m256i weightPtrs = _mm256_add_epi64(weights, _mm256_slli_epi64(_mm256_cvtepi32_epi64(phase), 2));
  const __m256i lo = _mm256_unpacklo_epi64(samples, weightPtrs);  // window 0 | window 2
  const __m256i hi = _mm256_unpackhi_epi64(samples, weightPtrs);  // window 1 | window 3
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// The windows of eight destination pixels at a time along a row. Returns how many pixels it set up (a
// multiple of eight); identity columns are appended.
template <int Mode>
QV_LCP_AVX2 uint32 SetupRow8(const RowWarp& w, int32 y, int32 x0, uint32 count, qv_lcp_filter_warp_window* windows,
                             int32* identity, uint32* identities) {
  RowConstants c;
  c.cv = _mm256_set1_pd(w.cv);
  c.ch = _mm256_set1_pd(w.ch);
  const real64 dvs = static_cast<real64>(y) - w.cv;
  const real64 nvs = dvs * w.invRv;
  c.dv = _mm256_set1_pd(dvs);
  c.nv = _mm256_set1_pd(nvs);
  c.nv2 = _mm256_set1_pd(nvs * nvs);
  c.invRh = _mm256_set1_pd(w.invRh);
  c.k0 = _mm256_set1_pd(w.k0);
  c.k1 = _mm256_set1_pd(w.k1);
  c.k2 = _mm256_set1_pd(w.k2);
  c.k3 = _mm256_set1_pd(w.k3);
  c.kt0 = _mm256_set1_pd(w.kt0);
  c.kt1 = _mm256_set1_pd(w.kt1);
  c.twoKt0 = _mm256_set1_pd(2.0 * w.kt0);
  c.twoKt1 = _mm256_set1_pd(2.0 * w.kt1);
  c.two = _mm256_set1_pd(2.0);
  c.rV = _mm256_set1_pd(w.rV);
  c.rH = _mm256_set1_pd(w.rH);
  const __m256d yd = _mm256_set1_pd(static_cast<real64>(y));
  const WindowLimits8 l = Limits8(w);
  const __m256i origin = _mm256_set1_epi64x(reinterpret_cast<int64>(w.origin));
  const __m256i weights = _mm256_set1_epi64x(reinterpret_cast<int64>(w.weights));
  __m256d xa = _mm256_add_pd(_mm256_set1_pd(static_cast<real64>(x0)), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d eight = _mm256_set1_pd(8.0);
  uint32 done = 0;
  uint32 ids = *identities;
  for (; done + 8 <= count; done += 8, xa = _mm256_add_pd(xa, eight)) {
    const __m256d xb = _mm256_add_pd(xa, four);
    __m256d sva, sha, svb, shb;
    Positions4<Mode>(c, xa, &sva, &sha);
    Positions4<Mode>(c, xb, &svb, &shb);
    const int sameA = _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(sva, yd, _CMP_EQ_OQ), _mm256_cmp_pd(sha, xa, _CMP_EQ_OQ)));
    const int sameB = _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(svb, yd, _CMP_EQ_OQ), _mm256_cmp_pd(shb, xb, _CMP_EQ_OQ)));
    unsigned same = static_cast<unsigned>(sameA | (sameB << 4));
    while (same != 0) {
      identity[ids++] = x0 + static_cast<int32>(done) + __builtin_ctz(same);
      same &= same - 1;
    }
    __m256i firstRow, phaseV, firstCol, phaseH;
    WindowAxis8(sva, svb, l.top, l.maxTop, l.start, &firstRow, &phaseV);
    WindowAxis8(sha, shb, l.left, l.maxLeft, l.start, &firstCol, &phaseH);
    __m256i offset, phase;
    Offsets8(l, firstRow, phaseV, firstCol, phaseH, &offset, &phase);
    StoreWindows4(_mm256_castsi256_si128(offset), _mm256_castsi256_si128(phase), origin, weights, windows + done);
    StoreWindows4(_mm256_extracti128_si256(offset, 1), _mm256_extracti128_si256(phase, 1), origin, weights,
                  windows + done + 4);
  }
  *identities = ids;
  return done;
}

#define QV_LCP_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512dq")))

// GCC 12's 512-bit intrinsics start from an "undefined" register that its flow analysis takes for an
// uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// One axis of eight windows in 512-bit lanes: the same floors, clamps and phases as WindowAxis8.
QV_LCP_AVX512 inline __attribute__((always_inline)) void WindowAxis8x512(__m512d a, __m256i low, __m256i high,
                                                                         __m256i start, __m256i* first,
                                                                         __m256i* phase) {
  const __m512d f = _mm512_roundscale_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  // Outside (-1e9, 1e9): the nearer limit, not-a-number the lower one (max returns its second operand).
  const __m256i whole = _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(f, _mm512_set1_pd(-1.0e9)), _mm512_set1_pd(1.0e9)));
  const __m256i ph = _mm256_min_epi32(_mm512_cvttpd_epi32(_mm512_mul_pd(_mm512_sub_pd(a, f), _mm512_set1_pd(kResampleSubsampleCount2D))),
                                      _mm256_set1_epi32(kResampleSubsampleCount2D - 1));
  const __m256i t = _mm256_add_epi32(whole, start);
  const __mmask8 clamped = _mm256_cmpgt_epi32_mask(low, t) | _mm256_cmpgt_epi32_mask(t, high);
  *first = _mm256_min_epi32(_mm256_max_epi32(t, low), high);
  *phase = _mm256_maskz_mov_epi32(static_cast<__mmask8>(~clamped), ph);
}

// The windows of eight destination pixels at a time along a row in 512-bit lanes, with SetupRow8's
// operations: the same windows and identity columns.
template <int Mode>
QV_LCP_AVX512 uint32 SetupRow8x512(const RowWarp& w, int32 y, int32 x0, uint32 count,
                                   qv_lcp_filter_warp_window* windows, int32* identity, uint32* identities) {
  const __m512d cv = _mm512_set1_pd(w.cv), ch = _mm512_set1_pd(w.ch);
  const real64 dvs = static_cast<real64>(y) - w.cv;
  const real64 nvs = dvs * w.invRv;
  const __m512d dv = _mm512_set1_pd(dvs), nv = _mm512_set1_pd(nvs), nv2 = _mm512_set1_pd(nvs * nvs);
  const __m512d invRh = _mm512_set1_pd(w.invRh);
  const __m512d k0 = _mm512_set1_pd(w.k0), k1 = _mm512_set1_pd(w.k1), k2 = _mm512_set1_pd(w.k2),
                k3 = _mm512_set1_pd(w.k3);
  const __m512d kt0 = _mm512_set1_pd(w.kt0), kt1 = _mm512_set1_pd(w.kt1);
  const __m512d twoKt0 = _mm512_set1_pd(2.0 * w.kt0), twoKt1 = _mm512_set1_pd(2.0 * w.kt1);
  const __m512d two = _mm512_set1_pd(2.0), rV = _mm512_set1_pd(w.rV), rH = _mm512_set1_pd(w.rH);
  const __m512d yd = _mm512_set1_pd(static_cast<real64>(y));
  const WindowLimits8 l = Limits8(w);
  const __m512i origin = _mm512_set1_epi64(reinterpret_cast<int64>(w.origin));
  const __m512i weights = _mm512_set1_epi64(reinterpret_cast<int64>(w.weights));
  // Samples and weights of windows 0-3 side by side, then of windows 4-7.
  const __m512i firstHalf = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
  const __m512i secondHalf = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
  __m512d xd = _mm512_add_pd(_mm512_set1_pd(static_cast<real64>(x0)), _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7));
  const __m512d eight = _mm512_set1_pd(8.0);
  uint32 done = 0;
  uint32 ids = *identities;
  for (; done + 8 <= count; done += 8, xd = _mm512_add_pd(xd, eight)) {
    const __m512d dh = _mm512_sub_pd(xd, ch);
    const __m512d nh = _mm512_mul_pd(dh, invRh);
    const __m512d nh2 = _mm512_mul_pd(nh, nh);
    const __m512d r2 = _mm512_add_pd(nv2, nh2);
    __m512d sv, sh;
    // k0 + r2 (k1 + r2 (k2 + r2 k3))
#define QV_LCP_RATIO512() \
  _mm512_add_pd(k0, _mm512_mul_pd(r2, _mm512_add_pd(k1, _mm512_mul_pd(r2, _mm512_add_pd(k2, _mm512_mul_pd(r2, k3))))))
    if constexpr (Mode == 0) {
      const __m512d k = QV_LCP_RATIO512();
      sv = _mm512_add_pd(cv, _mm512_mul_pd(dv, k));
      sh = _mm512_add_pd(ch, _mm512_mul_pd(dh, k));
    } else {
      const __m512d dvdh = _mm512_mul_pd(nv, nh);
      const __m512d tv = _mm512_add_pd(_mm512_mul_pd(kt0, _mm512_add_pd(r2, _mm512_mul_pd(two, nv2))),
                                       _mm512_mul_pd(twoKt1, dvdh));
      const __m512d th = _mm512_add_pd(_mm512_mul_pd(kt1, _mm512_add_pd(r2, _mm512_mul_pd(two, nh2))),
                                       _mm512_mul_pd(twoKt0, dvdh));
      if constexpr (Mode == 1) {
        sv = _mm512_add_pd(_mm512_add_pd(cv, dv), _mm512_mul_pd(rV, tv));
        sh = _mm512_add_pd(_mm512_add_pd(ch, dh), _mm512_mul_pd(rH, th));
      } else {
        const __m512d k = QV_LCP_RATIO512();
        sv = _mm512_add_pd(cv, _mm512_mul_pd(rV, _mm512_add_pd(_mm512_mul_pd(nv, k), tv)));
        sh = _mm512_add_pd(ch, _mm512_mul_pd(rH, _mm512_add_pd(_mm512_mul_pd(nh, k), th)));
      }
    }
#undef QV_LCP_RATIO512
    unsigned same = _mm512_cmp_pd_mask(sv, yd, _CMP_EQ_OQ) & _mm512_cmp_pd_mask(sh, xd, _CMP_EQ_OQ);
    while (same != 0) {
      identity[ids++] = x0 + static_cast<int32>(done) + __builtin_ctz(same);
      same &= same - 1;
    }
    __m256i firstRow, phaseV, firstCol, phaseH;
    WindowAxis8x512(sv, l.top, l.maxTop, l.start, &firstRow, &phaseV);
    WindowAxis8x512(sh, l.left, l.maxLeft, l.start, &firstCol, &phaseH);
    __m256i offset, phase;
    Offsets8(l, firstRow, phaseV, firstCol, phaseH, &offset, &phase);
    const __m512i samples = _mm512_add_epi64(origin, _mm512_slli_epi64(_mm512_cvtepi32_epi64(offset), 2));
    const __m512i weightPtrs = _mm512_add_epi64(weights, _mm512_slli_epi64(_mm512_cvtepi32_epi64(phase), 2));
    _mm512_storeu_si512(windows + done, _mm512_permutex2var_epi64(samples, firstHalf, weightPtrs));
    _mm512_storeu_si512(windows + done + 4, _mm512_permutex2var_epi64(samples, secondHalf, weightPtrs));
  }
  *identities = ids;
  return done;
}

#pragma GCC diagnostic pop

}  // namespace

uint32 qv_lcp_filter_warp::SetupRow(const SourceLayout& layout, uint32 plane, int32 y, int32 x0, uint32 count,
                                    Window* windows, int32* identity) const {
  uint32 ids = 0;
  uint32 done = 0;
  if (WideSums()) {
    const real64* k = fCoefficients[plane];
    const RowWarp w{fCenter.v, fCenter.h, fInvRadiusV, fInvRadiusH, fRadiusV, fRadiusH, k[0], k[1], k[2], k[3], k[4],
                    k[5], layout.origin[plane], layout.weights, static_cast<int32>(layout.rowStep),
                    static_cast<int32>(layout.top), static_cast<int32>(layout.left),
                    static_cast<int32>(layout.maxTop), static_cast<int32>(layout.maxLeft), layout.radius,
                    static_cast<int32>(layout.phaseSize)};
    if (WideSetup()) {
      if (fTanNop) {
        done = SetupRow8x512<0>(w, y, x0, count, windows, identity, &ids);
      } else if (fRadNop) {
        done = SetupRow8x512<1>(w, y, x0, count, windows, identity, &ids);
      } else {
        done = SetupRow8x512<2>(w, y, x0, count, windows, identity, &ids);
      }
    } else if (fTanNop) {
      done = SetupRow8<0>(w, y, x0, count, windows, identity, &ids);
    } else if (fRadNop) {
      done = SetupRow8<1>(w, y, x0, count, windows, identity, &ids);
    } else {
      done = SetupRow8<2>(w, y, x0, count, windows, identity, &ids);
    }
  }
  const Offsets rowOffsets = PixelOffsets(y, 0.0);
  for (; done < count; ++done) {
    const int32 x = x0 + static_cast<int32>(done);
    Offsets o = rowOffsets;
    o.dh = x - fCenter.h;
    o.nh = o.dh * fInvRadiusH;
    o.r2 = o.nv * o.nv + o.nh * o.nh;
    real32 copy;
    if (!PrepareWindow(layout, plane, SourcePosition(plane, o), y, x, &windows[done], &copy)) {
      identity[ids++] = x;
      windows[done] = Window{layout.origin[plane], layout.weights};
    }
  }
  return ids;
}

void qv_lcp_filter_warp::ProcessRows(const SourceLayout& layout, const dng_pixel_buffer& src,
                                     dng_pixel_buffer& dst) const {
  const dng_rect& area = dst.fArea;
  const uint32 planes = std::min<uint32>(fDstPlanes, 3);
  constexpr uint32 kChunk = 128;
  Window windows[kChunk];
  int32 identity[kChunk];
  bool nop[3] = {false, false, false};
  for (uint32 p = 0; p < planes; ++p) nop[p] = fParams->IsRadNOP(p) && fParams->IsTanNOP(p);
  const int32 rowStep = static_cast<int32>(layout.rowStep);
  for (int32 y = area.t; y < area.b; ++y) {
    for (int32 x0 = area.l; x0 < area.r; x0 += static_cast<int32>(kChunk)) {
      const uint32 n = std::min<uint32>(kChunk, static_cast<uint32>(area.r - x0));
      if (fPlanesIdentical) {
        // One set of windows (plane 0's) serves the three planes, each plane's samples a plane step further.
        const uint32 ids = SetupRow(layout, 0, y, x0, n, windows, identity);
        for (uint32 p = 0; p < planes; ++p) {
          real32* out = dst.DirtyPixel_real32(y, x0, p);
          SumWindows6Shifted(windows, n, rowStep, 1, layout.origin[p] - layout.origin[0], out, true);
          for (uint32 i = 0; i < ids; ++i) out[identity[i] - x0] = *src.ConstPixel_real32(y, identity[i], p);
        }
        continue;
      }
      for (uint32 p = 0; p < planes; ++p) {
        real32* out = dst.DirtyPixel_real32(y, x0, p);
        if (nop[p]) {
          std::memcpy(out, src.ConstPixel_real32(y, x0, p), n * sizeof(real32));
          continue;
        }
        const uint32 ids = SetupRow(layout, p, y, x0, n, windows, identity);
        SumWindows6Shifted(windows, n, rowStep, 1, 0, out, true);
        for (uint32 i = 0; i < ids; ++i) out[identity[i] - x0] = *src.ConstPixel_real32(y, identity[i], p);
      }
    }
  }
}

dng_rect qv_lcp_filter_warp::SrcArea(const dng_rect& dstArea) {
  const int64 pad = 2 * static_cast<int64>(fWeights.Radius() != 0 ? fWeights.Radius() : 3);
  int64 yMin = std::numeric_limits<int64>::max();
  int64 yMax = std::numeric_limits<int64>::min();
  int64 xMin = std::numeric_limits<int64>::max();
  int64 xMax = std::numeric_limits<int64>::min();
  const uint32 planes = std::min<uint32>(fDstPlanes, 3);
  for (uint32 p = 0; p < planes; ++p) {
    for (int32 c = dstArea.l; c < dstArea.r; ++c) {
      yMin = std::min(yMin, FloorToInt64(SourcePosition(p, dstArea.t, c).v));
      yMax = std::max(yMax, CeilToInt64(SourcePosition(p, dstArea.b - 1, c).v));
    }
    for (int32 row = dstArea.t; row < dstArea.b; ++row) {
      xMin = std::min(xMin, FloorToInt64(SourcePosition(p, row, dstArea.l).h));
      xMax = std::max(xMax, CeilToInt64(SourcePosition(p, row, dstArea.r - 1).h));
    }
  }
  if (yMin > yMax || xMin > xMax) return dstArea;
  const int64 t = yMin - pad, l = xMin - pad, b = yMax + pad, r = xMax + pad;
  if (b - t > std::numeric_limits<int32>::max() || r - l > std::numeric_limits<int32>::max()) {
    ThrowProgramError("Overflow in dng_rect constructor");
  }
  return dng_rect(CheckedInt32(t), CheckedInt32(l), CheckedInt32(b), CheckedInt32(r));
}

dng_point qv_lcp_filter_warp::SrcTileSize(const dng_point& dstTileSize) {
  if (dstTileSize.v <= 0) ThrowProgramError("Invalid tile height.");
  if (dstTileSize.h <= 0) ThrowProgramError("Invalid tile width.");
  const int64 radius = fWeights.Radius() != 0 ? fWeights.Radius() : 3;
  const real64 gap = std::hypot(static_cast<real64>(dstTileSize.h), static_cast<real64>(dstTileSize.v)) *
                     fInvRadiusH;
  const dng_point whole = SrcArea(fDstImage.Bounds()).Size();
  int64 coreV = whole.v;
  int64 coreH = whole.h;
  if (gap < 1.0) {
    const real64 dd = std::ceil(fParams->MaxSrcRadiusGap(gap) * fRadiusH);
    if (dd < static_cast<real64>(std::numeric_limits<int32>::max())) {
      const int64 d = static_cast<int64>(dd);
      coreV = std::min<int64>(d, whole.v);
      coreH = std::min<int64>(d, whole.h);
    }
  }
  // A tile's source area is padded by twice the kernel radius on each side and may reach one more pixel on
  // each side through the rounding of its extreme positions, so that much is added to the warped extent.
  const int64 margin = 2 * (2 * radius) + 2;
  coreV += margin;
  coreH += margin;
  const dng_rect& ib = fSrcImage.Bounds();
  const dng_point_real64 minDst((ib.t - fCenter.v) * fInvRadiusV, (ib.l - fCenter.h) * fInvRadiusH);
  const dng_point_real64 maxDst((ib.b - 1 - fCenter.v) * fInvRadiusV, (ib.r - 1 - fCenter.h) * fInvRadiusH);
  const dng_point_real64 tanGap = fParams->MaxSrcTanGap(minDst, maxDst);
  const real64 tv = std::ceil(tanGap.v * fRadiusV);
  const real64 th = std::ceil(tanGap.h * fRadiusH);
  if (!(tv >= 0.0 && tv < 1.0e9) || !(th >= 0.0 && th < 1.0e9)) ThrowProgramError("Overflow in dng_rect constructor");
  coreV += static_cast<int64>(tv);
  coreH += static_cast<int64>(th);
  return dng_point(CheckedInt32(coreV), CheckedInt32(coreH));
}

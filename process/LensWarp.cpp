/*
 * Resamples a three-plane float image through a rectilinear lens warp.
 * qv_dng_warp_params_rectilinear carries per-plane radial and tangential coefficients, and
 * qv_dng_resample_ginseng is the windowed-sinc kernel the weights are built from.
 * qv_lcp_filter_warp is the filter task: for each destination pixel it maps the pixel's offset
 * from the centre through the model to a source position, picks a window of source samples and a
 * weight set by the position's sub-pixel phase, and writes the clamped weighted sum. SrcArea and
 * SrcTileSize tell the toolkit how much source each destination tile needs. ProcessArea then takes
 * a row path with vector lanes for the rectilinear model with 6-tap weights, or a batched
 * per-pixel path otherwise, and Initialize must run before the task.
 */
#include "process/LensWarp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_tag_types.h"
#include "platform/Processors.h"
#include "process/LensWarpLanes.h"

// ---------------------------------------------------------------------------------------------------------
// Warp parameters

qv_dng_warp_params_rectilinear::qv_dng_warp_params_rectilinear() = default;

qv_dng_warp_params_rectilinear::qv_dng_warp_params_rectilinear(uint32 planes, const dng_vector radParams[],
                                                               const dng_vector tanParams[],
                                                               const dng_point_real64& center)
    : dng_warp_params_rectilinear(planes, radParams, tanParams, center) {}

qv_dng_warp_params_rectilinear::~qv_dng_warp_params_rectilinear() = default;

void qv_dng_warp_params_rectilinear::PropagateToAllPlanes(uint32 totalPlanes) {
  // Planes past kMaxColorPlanes are not stored, so the count is capped; planes below fPlanes keep
  // their own coefficients and the rest copy plane 0's.
  if (totalPlanes > kMaxColorPlanes) totalPlanes = kMaxColorPlanes;
  for (uint32 p = fPlanes; p < totalPlanes; ++p) {
    fRadParams[p] = fRadParams[0];
    fTanParams[p] = fTanParams[0];
  }
}

// ---------------------------------------------------------------------------------------------------------
// Kernel

qv_dng_resample_ginseng::~qv_dng_resample_ginseng() = default;

// The kernel's support reaches 3 source pixels on each side of the centre.
real64 qv_dng_resample_ginseng::Extent() const { return 3.0; }

real64 qv_dng_resample_ginseng::Evaluate(real64 x) const {
  // At 0 both the sinc and the window would divide zero by zero, so their limit, 1, is returned
  // directly.
  if (x == 0.0) return 1.0;
  const real64 kPi = 3.141592653589793;
  const real64 ax = std::fabs(x);
  // s is the normalised sinc of |x|, and the window is taken at t = |x| / 3, so it spans the
  // kernel's extent; the window is y * P(z) / Q(z) / t with y = pi * t and z = y squared.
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
  // The stage's thread count is clamped to [1, 128].
  return std::min<uint32>(std::max<uint32>(n, 1), kWarpMaxThreads);
}

// Entries past a vector's count compare as 0, so {a, b} and {a, b, 0, 0} count as the same
// coefficients; the first count entries are compared exactly.
bool SameCoefficients(const dng_vector& a, const dng_vector& b, uint32 count) {
  for (uint32 i = 0; i < count; ++i) {
    const real64 x = i < a.Count() ? a[i] : 0.0;
    const real64 y = i < b.Count() ? b[i] : 0.0;
    if (x != y) return false;
  }
  return true;
}

// Rect coordinates from SrcArea and SrcTileSize pass through here, so values outside int32 throw
// rather than wrap.
int32 CheckedInt32(int64 value) {
  if (value < std::numeric_limits<int32>::min() || value > std::numeric_limits<int32>::max()) {
    ThrowProgramError("Overflow in dng_rect constructor");
  }
  return static_cast<int32>(value);
}

int64 FloorToInt64(real64 v) {
  const real64 f = std::floor(v);
  // The negated test also rejects not-a-number, whose comparisons are all false, before the cast
  // to int64.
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
  // Source and destination buffers are requested as 32-bit floats, whatever the images' pixel
  // types.
  fSrcPixelType = ttFloat;
  fDstPlane = 0;
  fDstPlanes = dst.Planes();
  fDstPixelType = ttFloat;

  if (!fParams) ThrowProgramError("No warp parameters");
  fRadNop = fParams->IsRadNOPAll();
  fTanNop = fParams->IsTanNOPAll();
  if (fRadNop && fTanNop) ThrowProgramError("Warp is a no-op");

  const dng_rect& b = src.Bounds();
  // The centre is the model's fractional centre scaled to the source bounds: rows 0..4000 with 0.5
  // give row 2000.
  fCenter.v = b.t + static_cast<real64>(b.b - b.t) * fParams->fCenter.v;
  fCenter.h = b.l + static_cast<real64>(b.r - b.l) * fParams->fCenter.h;

  // radii[0] is the vertical radius and radii[1] the horizontal one. When either is not positive,
  // both become the distance from the centre to the farthest corner of the bounds.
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
  // The stored inverses let offsets be normalised by multiplication.
  fInvRadiusV = 1.0 / fRadiusV;
  fInvRadiusH = 1.0 / fRadiusH;

  // Planes count as identical by the radial and tangential arrays the caller passed, compared over
  // 4 and 2 terms.
  fPlanesIdentical = SameCoefficients(radial[0], radial[1], 4) && SameCoefficients(radial[0], radial[2], 4) &&
                     SameCoefficients(tangential[0], tangential[1], 2) &&
                     SameCoefficients(tangential[0], tangential[2], 2);

  // The row set-up evaluates the rectilinear model itself, with the model's own operations in its order.
  const dng_warp_params& model = *fParams;
  // typeid matches these two exact types only. Any other model, derived ones included, keeps the
  // per-pixel path, which calls the model's own methods.
  if (typeid(model) == typeid(qv_dng_warp_params_rectilinear) || typeid(model) == typeid(dng_warp_params_rectilinear)) {
    const auto& rect = static_cast<const dng_warp_params_rectilinear&>(model);
    fRowPath = true;
    for (uint32 p = 0; p < 3; ++p) {
      // A plane with fewer than 4 radial or 2 tangential terms turns the row path off, and the
      // coefficients already copied for earlier planes then go unused.
      if (rect.fRadParams[p].Count() < 4 || rect.fTanParams[p].Count() < 2) {
        fRowPath = false;
        break;
      }
      // fCoefficients[p] holds the radial terms at 0..3 and the tangential ones at 4..5, the
      // layout SetupRow passes on as k[0]..k[5].
      for (uint32 i = 0; i < 4; ++i) fCoefficients[p][i] = rect.fRadParams[p][i];
      for (uint32 i = 0; i < 2; ++i) fCoefficients[p][4 + i] = rect.fTanParams[p][i];
    }
  }
}

qv_lcp_filter_warp::~qv_lcp_filter_warp() = default;

void qv_lcp_filter_warp::Initialize(dng_host& host) {
  // The weights come from the shared kernel instance and the host's allocator; their width and
  // radius size the windows, the padding and the tile sizes below.
  fWeights.Initialize(qv_dng_resample_ginseng::Get(), host.Allocator());
}

// dv and dh are offsets from the centre in pixels, nv and nh the same offsets over the radii, and
// r2 the squared normalised radius. With centre column 3000 and radius 3605.55, column 3360.555 of
// the centre row gives nh = 0.1 and r2 = 0.01.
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
  // There are three cases. Radial only scales the offset by the ratio k. Tangential only adds the
  // tangential shift, brought back to pixels by the radii. Both scale the normalised offset, add
  // the shift and scale back. With k = 1.02 and dh = 360.555, radial only gives column 3000 +
  // 367.77.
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
  // origin[p] points at the top-left sample of plane p; the planes of one buffer share their row
  // and column steps.
  for (uint32 p = 0; p < 3; ++p) layout.origin[p] = src.ConstPixel_real32(a.t, a.l, p);
  layout.rowStep = src.fRowStep;
  layout.colStep = src.fColStep;
  layout.top = a.t;
  layout.left = a.l;
  const int64 taps = static_cast<int64>(fWeights.Width());
  // maxTop is the last window top allowed: with 6 taps over rows t..b-1, a window starting at b -
  // 7 ends at row b - 2.
  layout.maxTop = static_cast<int64>(a.b) - taps - 1;
  layout.maxLeft = static_cast<int64>(a.r) - taps - 1;
  layout.radius = static_cast<int32>(fWeights.Radius());
  // This points at phase (0, 0); PrepareWindow reaches the other phases by offsetting from it in
  // steps of phaseSize, which is taps x taps floats.
  layout.weights = fWeights.Weights32(dng_point(0, 0));
  layout.phaseSize = fWeights.Width() * fWeights.Width();
  return layout;
}

inline bool qv_lcp_filter_warp::PrepareWindow(const SourceLayout& layout, uint32 plane, const dng_point_real64& pos,
                                              int32 y, int32 x, Window* window, real32* copy) const {
  const real32* origin = layout.origin[plane];
  // A position landing exactly on its own pixel needs no filtering: the sample is copied to *copy
  // and no window is made.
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
    // The fractional part picks one of kResampleSubsampleCount2D phases, and the clamp guards
    // against rounding at the top end.
    phaseV = std::clamp<int32>(static_cast<int32>((pos.v - fv0) * kResampleSubsampleCount2D), 0,
                               kResampleSubsampleCount2D - 1);
  } else {
    // Out-of-range positions are parked at 1e9 or -1e9, which the edge clamps below always catch.
    // Not-a-number fails the range test and, not being > 0, goes to the negative side.
    iv = fv0 > 0 ? 1000000000 : -1000000000;
  }
  if (fh0 > -1.0e9 && fh0 < 1.0e9) {
    ih = static_cast<int64>(fh0);
    phaseH = std::clamp<int32>(static_cast<int32>((pos.h - fh0) * kResampleSubsampleCount2D), 0,
                               kResampleSubsampleCount2D - 1);
  } else {
    ih = fh0 > 0 ? 1000000000 : -1000000000;
  }

  // The window starts radius - 1 rows above the floor: with radius 3, floor 10 gives rows 8 to 13
  // for 6 taps.
  int64 top = iv + 1 - layout.radius;
  if (top < layout.top) {
    top = layout.top;
    // A clamped window is used at phase 0, so edge pixels take the whole-pixel weights.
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

  // The weights of phase (phaseV, phaseH) sit (phaseV * kResampleSubsampleCount2D + phaseH) *
  // phaseSize floats after those of phase (0, 0).
  window->weights =
      layout.weights + (static_cast<uint32>(phaseV) * kResampleSubsampleCount2D + static_cast<uint32>(phaseH)) *
                           layout.phaseSize;
  window->samples = origin + (top - layout.top) * layout.rowStep + (left - layout.left) * layout.colStep;
  return true;
}

namespace {

// Clamps a weighted sum to [0, 1]; not-a-number becomes 0.
inline real32 ClampSample(real32 sum) {
  // Not-a-number fails both tests and gives 0.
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

// The sums of count windows whose samples lie shift floats after the windows' own (another plane of the
// same buffer).
void SumWindows6Shifted(const qv_lcp_filter_warp_window* windows, uint32 count, int32 rowStep, int32 colStep,
                        int64 shift, real32* out, bool lanes) {
  uint32 done = 0;
  // The lanes report how many windows they finished; the rest go in groups of 8, then 4, then one
  // at a time.
  if (lanes) done = qv_lcp_sum_windows6_lanes(colStep, windows, count, rowStep, shift, out);
  for (; done + 8 <= count; done += 8) SumWindows6<8>(windows + done, rowStep, colStep, shift, out + done);
  for (; done + 4 <= count; done += 4) SumWindows6<4>(windows + done, rowStep, colStep, shift, out + done);
  for (; done < count; ++done) SumWindows6<1>(windows + done, rowStep, colStep, shift, out + done);
}

}  // namespace

// The entry point for windows of a single plane, with no shift.
void qv_lcp_sum_warp_windows6(const qv_lcp_filter_warp_window* windows, uint32 count, int32 rowStep,
                              int32 colStep, real32* out, bool lanes) {
  SumWindows6Shifted(windows, count, rowStep, colStep, 0, out, lanes);
}

void qv_lcp_filter_warp::SumWindows(const Window* windows, uint32 count, int32 rowStep, int32 colStep,
                                    real32* out) const {
  const int32 taps = static_cast<int32>(fWeights.Width());
  // Six taps take the fixed-size path with lanes; other widths sum each window in the same
  // row-by-row order.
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
  // The row path needs the rectilinear coefficients, six taps and contiguous columns in both
  // buffers; the case where every plane is the identity is left to the plain copy below.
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
  // PrepareWindow writes identity samples straight to the target, so only real windows are queued.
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
          // Plane p's window is plane 0's shifted by the distance between the plane origins, with
          // the same weights.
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

uint32 qv_lcp_filter_warp::SetupRow(const SourceLayout& layout, uint32 plane, int32 y, int32 x0, uint32 count,
                                    Window* windows, int32* identity) const {
  const real64* k = fCoefficients[plane];
  const qv_lcp_row_warp w{fCenter.v, fCenter.h, fInvRadiusV, fInvRadiusH, fRadiusV, fRadiusH, k[0], k[1], k[2],
                          k[3], k[4], k[5], layout.origin[plane], layout.weights, static_cast<int32>(layout.rowStep),
                          static_cast<int32>(layout.top), static_cast<int32>(layout.left),
                          static_cast<int32>(layout.maxTop), static_cast<int32>(layout.maxLeft), layout.radius,
                          static_cast<int32>(layout.phaseSize)};
  // The vector lanes set up the windows of whole vectors of pixels; the rest one at a time.
  uint32 ids = 0;
  // Mode 0, 1 or 2 selects the same three cases as SourcePosition: radial only, tangential only,
  // or both.
  uint32 done = qv_lcp_setup_row_lanes(fTanNop ? 0 : fRadNop ? 1 : 2, w, y, x0, count, windows, identity, &ids);
  // The vertical offsets are shared by the whole row; only the horizontal ones are recomputed for
  // each pixel.
  const Offsets rowOffsets = PixelOffsets(y, 0.0);
  for (; done < count; ++done) {
    const int32 x = x0 + static_cast<int32>(done);
    Offsets o = rowOffsets;
    o.dh = x - fCenter.h;
    o.nh = o.dh * fInvRadiusH;
    o.r2 = o.nv * o.nv + o.nh * o.nh;
    real32 copy;
    if (!PrepareWindow(layout, plane, SourcePosition(plane, o), y, x, &windows[done], &copy)) {
      // An identity pixel gets a harmless window at the buffer origin, so the batch sums can run
      // over all count windows; the caller then overwrites that output from the identity list.
      identity[ids++] = x;
      windows[done] = Window{layout.origin[plane], layout.weights};
    }
  }
  // Returns how many identity pixels were listed by the lanes and by this loop together.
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
      // Rows are done in chunks of up to 128 pixels, the size of the windows and identity arrays.
      const uint32 n = std::min<uint32>(kChunk, static_cast<uint32>(area.r - x0));
      if (fPlanesIdentical) {
        // One set of windows (plane 0's) serves the three planes, each plane's samples a plane step further.
        const uint32 ids = SetupRow(layout, 0, y, x0, n, windows, identity);
        for (uint32 p = 0; p < planes; ++p) {
          real32* out = dst.DirtyPixel_real32(y, x0, p);
          // A column step of 1 holds here because the row path is only taken with contiguous
          // columns.
          SumWindows6Shifted(windows, n, rowStep, 1, layout.origin[p] - layout.origin[0], out, true);
          // Identity pixels were given dummy windows, so their sums are replaced by the source
          // sample of the same pixel and plane.
          for (uint32 i = 0; i < ids; ++i) out[identity[i] - x0] = *src.ConstPixel_real32(y, identity[i], p);
        }
        continue;
      }
      for (uint32 p = 0; p < planes; ++p) {
        real32* out = dst.DirtyPixel_real32(y, x0, p);
        if (nop[p]) {
          // A plane with no warp is a straight copy of the chunk, which is contiguous in both
          // buffers.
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
  // The padding is twice the kernel radius, and a radius reported as 0 counts as 3: radius 3 pads
  // by 6.
  const int64 pad = 2 * static_cast<int64>(fWeights.Radius() != 0 ? fWeights.Radius() : 3);
  int64 yMin = std::numeric_limits<int64>::max();
  int64 yMax = std::numeric_limits<int64>::min();
  int64 xMin = std::numeric_limits<int64>::max();
  int64 xMax = std::numeric_limits<int64>::min();
  const uint32 planes = std::min<uint32>(fDstPlanes, 3);
  for (uint32 p = 0; p < planes; ++p) {
    // For every plane, vertical extremes are taken along the top and bottom rows and horizontal
    // extremes along the left and right columns.
    for (int32 c = dstArea.l; c < dstArea.r; ++c) {
      yMin = std::min(yMin, FloorToInt64(SourcePosition(p, dstArea.t, c).v));
      yMax = std::max(yMax, CeilToInt64(SourcePosition(p, dstArea.b - 1, c).v));
    }
    for (int32 row = dstArea.t; row < dstArea.b; ++row) {
      xMin = std::min(xMin, FloorToInt64(SourcePosition(p, row, dstArea.l).h));
      xMax = std::max(xMax, CeilToInt64(SourcePosition(p, row, dstArea.r - 1).h));
    }
  }
  // An empty destination area leaves the extremes unset and is returned as it is.
  if (yMin > yMax || xMin > xMax) return dstArea;
  // With a top-row minimum of 10, a bottom-row maximum of 140 and radius 3, the area spans rows 4
  // to 146.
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
  // gap is the tile diagonal in normalised units: 128 x 128 tiles with a radius of 3605.55 give
  // about 0.0502.
  const real64 gap = std::hypot(static_cast<real64>(dstTileSize.h), static_cast<real64>(dstTileSize.v)) *
                     fInvRadiusH;
  const dng_point whole = SrcArea(fDstImage.Bounds()).Size();
  int64 coreV = whole.v;
  int64 coreH = whole.h;
  // For a gap under one radius, the model's largest source spread for that gap, in pixels, bounds
  // the core, never above the whole image's source area; otherwise the whole source area is the
  // core.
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
  // The corners of the source bounds in normalised units, over which the model gives its largest
  // tangential shift.
  const dng_point_real64 minDst((ib.t - fCenter.v) * fInvRadiusV, (ib.l - fCenter.h) * fInvRadiusH);
  const dng_point_real64 maxDst((ib.b - 1 - fCenter.v) * fInvRadiusV, (ib.r - 1 - fCenter.h) * fInvRadiusH);
  const dng_point_real64 tanGap = fParams->MaxSrcTanGap(minDst, maxDst);
  const real64 tv = std::ceil(tanGap.v * fRadiusV);
  const real64 th = std::ceil(tanGap.h * fRadiusH);
  // A negative, huge or not-a-number tangential extent throws instead of reaching the tile size.
  if (!(tv >= 0.0 && tv < 1.0e9) || !(th >= 0.0 && th < 1.0e9)) ThrowProgramError("Overflow in dng_rect constructor");
  coreV += static_cast<int64>(tv);
  coreH += static_cast<int64>(th);
  return dng_point(CheckedInt32(coreV), CheckedInt32(coreH));
}

// The colour-noise grid's splat, blur and slice, written once with Highway and compiled for each vector level.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "process/ColorNoiseLanes.cpp"
#include "platform/Highway.h"

#include <algorithm>
#include <cstring>

#include "platform/StageCancel.h"
#include "platform/VectorLevel.h"
#include "process/ColorNoiseLanes.h"

HWY_BEFORE_NAMESPACE();
namespace color_noise_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

HWY_NOINLINE void SplatRow(const float* v, int64_t tw, float vmin, float sigmaR, float top, int32_t layer,
                           const int32_t* columnSplat, const int64_t* runStart, int64_t runs, float* position,
                           int32_t* layers, float* row) {
  lanes::HWY_NAMESPACE::EachLane(hn::ScalableTag<float>(), 0, tw, [&](auto d, int64_t x) {
    const hn::RebindToSigned<decltype(d)> di;
    const auto z = hn::Div(hn::Sub(hn::LoadU(d, v + x), hn::Set(d, vmin)), hn::Set(d, sigmaR));
    hn::StoreU(z, d, position + x);
    auto c = hn::Add(z, hn::Set(d, 0.5f));
    c = hn::IfThenElseZero(hn::Ge(c, hn::Zero(d)), c);  // below 0 or NaN: 0
    c = lanes::HWY_NAMESPACE::MinOf(c, hn::Set(d, top));  // no NaN is left
    const auto cz = hn::Add(hn::ConvertTo(di, c), hn::Set(di, 2));
    hn::StoreU(hn::Add(hn::Mul(cz, hn::Set(di, layer)), hn::LoadU(di, columnSplat + x)), di, layers + x);
  });
  // A pixel's value and weight added to its cell's pair in one two-lane vector.
  const hn::CappedTag<float, 2> d2;
  alignas(16) const float weight[2] = {0.0f, 1.0f};
  const auto one = hn::Load(d2, weight);
  const auto add = [&](int64_t x) {
    float* c = row + layers[x];
    hn::StoreU(hn::Add(hn::LoadU(d2, c), hn::InsertLane(one, 0, v[x])), d2, c);
  };
  for (int64_t s = 0; s < runs; s += 4) {
    int64_t b[5];
    for (int k = 0; k < 5; ++k) b[k] = runStart[s + k];
    const int64_t length = std::max(std::max(b[1] - b[0], b[2] - b[1]), std::max(b[3] - b[2], b[4] - b[3]));
    for (int64_t j = 0; j < length; ++j)
      for (int k = 0; k < 4; ++k)
        if (b[k] + j < b[k + 1]) add(b[k] + j);
  }
}

// One blur tap row: out = (before + 2 centre + after) / 4, element by element (the division by four is
// exact, so it is taken as a multiplication).
template <class D>
HWY_INLINE void BlurRow(D d, const float* before, const float* centre, const float* after, float* HWY_RESTRICT out,
                        int64_t n) {
  constexpr int64_t N = static_cast<int64_t>(hn::MaxLanes(D()));
  const auto two = hn::Set(d, 2.0f), quarter = hn::Set(d, 0.25f);
  int64_t i = 0;
  for (; i + N <= n; i += N) {
    const auto sum = hn::Add(hn::Add(hn::LoadU(d, before + i), hn::Mul(two, hn::LoadU(d, centre + i))),
                             hn::LoadU(d, after + i));
    hn::StoreU(hn::Mul(sum, quarter), d, out + i);
  }
  if constexpr (N > 4) {
    BlurRow(hn::Half<D>(), before + i, centre + i, after + i, out + i, n - i);
  } else {
    for (; i < n; ++i) out[i] = (before[i] + 2.0f * centre[i] + after[i]) / 4.0f;
  }
}

// The x and y passes (two each) of one value-axis layer of the grid into `out`. Only the inner cells are
// written; the outermost row and column of `out`, `a` and `b` (scratch layers) stay as they are, zero.
template <class D>
HWY_INLINE void BlurLayerXY(D d, const float* layer, int64_t gx, int64_t gy, float* a, float* b, float* out) {
  const int64_t row = gx * 2, inner = row - 4;
  for (int64_t y = 1; y < gy - 1; ++y) {
    const float* in = layer + y * row + 2;
    BlurRow(d, in - 2, in, in + 2, a + y * row + 2, inner);
  }
  for (int64_t y = 1; y < gy - 1; ++y) {
    const float* in = a + y * row + 2;
    BlurRow(d, in - 2, in, in + 2, b + y * row + 2, inner);
  }
  for (int64_t y = 1; y < gy - 1; ++y) {
    const float* in = b + y * row + 2;
    BlurRow(d, in - row, in, in + row, a + y * row + 2, inner);
  }
  for (int64_t y = 1; y < gy - 1; ++y) {
    const float* in = a + y * row + 2;
    BlurRow(d, in - row, in, in + row, out + y * row + 2, inner);
  }
}

// Each layer takes its x and y passes on its own, and the two value-axis passes follow three layers behind,
// so that the passes work on a few layers held in the cache instead of six times on the whole grid. A layer
// outside the grid reads as zero, as do the outer cells of every layer, which keeps the outer cells of the
// result zero.
HWY_NOINLINE void GridBlur(int64_t gx, int64_t gy, int64_t gz, float* grid, float* layers, float* blurred) {
  const hn::ScalableTag<float> d;
  const int64_t plane = gx * gy * 2;
  // One layer of zeros, two scratch, three after the x and y passes, three after the first value-axis pass.
  float* const zero = layers;
  float* const scratchA = zero + plane;
  float* const scratchB = scratchA + plane;
  float* const xy[3] = {scratchB + plane, scratchB + 2 * plane, scratchB + 3 * plane};
  float* const z1[3] = {scratchB + 4 * plane, scratchB + 5 * plane, scratchB + 6 * plane};
  auto xyLayer = [&](int64_t k) -> const float* { return k <= 0 || k >= gz - 1 ? zero : xy[k % 3]; };
  auto z1Layer = [&](int64_t k) -> const float* { return k <= 0 || k >= gz - 1 ? zero : z1[k % 3]; };
  for (int64_t k = 1; k <= gz; ++k) {
    // The grid of a whole plane (one thread's single tile) takes a while: the job's cancel is looked for at
    // every layer, and the blur stops there.
    if (StageCancelled()) return;
    if (k <= gz - 2) {
      BlurLayerXY(d, grid + k * plane, gx, gy, scratchA, scratchB, xy[k % 3]);
      std::memset(grid + k * plane, 0, static_cast<size_t>(plane) * sizeof(float));
    }
    if (k - 1 >= 1 && k - 1 <= gz - 2) BlurRow(d, xyLayer(k - 2), xyLayer(k - 1), xyLayer(k), z1[(k - 1) % 3], plane);
    if (k - 2 >= 1) BlurRow(d, z1Layer(k - 3), z1Layer(k - 2), z1Layer(k - 1), blurred + (k - 2) * plane, plane);
  }
  std::memset(blurred, 0, static_cast<size_t>(plane) * sizeof(float));
  std::memset(blurred + (gz - 1) * plane, 0, static_cast<size_t>(plane) * sizeof(float));
}

template <class D>
HWY_INLINE hn::Vec<D> Lerp(hn::Vec<D> a, hn::Vec<D> b, hn::Vec<D> t) {
  return hn::Add(a, hn::Mul(t, hn::Sub(b, a)));
}

// The four-float blocks at at[0 .. N / 4) as one vector, block i from at[i].
template <class D>
HWY_INLINE hn::Vec<D> LoadBlocks(D d, const float* const* at) {
  constexpr size_t N = hn::MaxLanes(D());
  if constexpr (N == 4) {
    return hn::LoadU(d, at[0]);
  } else {
    const hn::Half<D> half;
    return hn::Combine(d, LoadBlocks(half, at + N / 8), LoadBlocks(half, at));
  }
}

// N pixels at a time, in two halves of N / 2 pixels. A pixel's lower and upper x cells (sum and weight each)
// come in one four-float load; in a half, block j holds pixels 2j and 2j + 1 of the half, so that the sum and
// weight of each pixel sit in neighbouring lanes, in pixel order.
template <class D>
HWY_INLINE int64_t SliceLanes(D d, const float* cells, int64_t dy, const float* columnAx, const int32_t* columnCell,
                              float* row, int64_t x, int64_t end, float ay, int64_t gz, int64_t plane) {
  constexpr size_t N = hn::MaxLanes(D());
  const hn::RebindToSigned<D> di;
  const hn::Repartition<double, D> dd;
  const auto two = hn::Set(d, 2.0f), top = hn::Set(d, static_cast<float>(gz - 1)), zero = hn::Zero(d);
  const auto ayv = hn::Set(d, ay);
  const auto lastLayer = hn::Set(di, static_cast<int32_t>(gz - 1)), layer = hn::Set(di, static_cast<int32_t>(plane));
  // Lane i of half h belongs to pixel h * N / 2 + i / 2: spreads a value per pixel over its two lanes.
  alignas(64) int32_t spreadLanes[2][N];
  for (size_t i = 0; i < N; ++i) {
    spreadLanes[0][i] = static_cast<int32_t>(i / 2);
    spreadLanes[1][i] = static_cast<int32_t>(N / 2 + i / 2);
  }
  const auto spread0 = hn::SetTableIndices(d, spreadLanes[0]), spread1 = hn::SetTableIndices(d, spreadLanes[1]);
  for (; x + static_cast<int64_t>(N) <= end; x += static_cast<int64_t>(N)) {
    // As ClampCoordinate(position + 2, gz - 1): below 0 or NaN to 0, then above the top to the top (no NaN
    // is left for the minimum to choose).
    auto fz = hn::Add(hn::LoadU(d, row + x), two);
    fz = hn::Min(hn::IfThenElseZero(hn::Ge(fz, zero), fz), top);
    // The layer below, exact as a float here (0 <= fz < 2^23), and its integer from the bits of 2^23 + it.
    const auto below = hn::Floor(fz);
    const auto az = hn::Sub(fz, below);
    const auto z0 = hn::Sub(hn::BitCast(di, hn::Add(below, hn::Set(d, 8388608.0f))), hn::Set(di, 0x4B000000));
    alignas(64) int32_t lower[N], up[N];  // the cell (x0, y0, z0) of each pixel, and the step to its z1
    hn::Store(hn::Add(hn::Mul(z0, layer), hn::LoadU(di, columnCell + x)), di, lower);
    hn::Store(hn::IfThenElseZero(hn::Gt(lastLayer, z0), layer), di, up);
    const auto ax = hn::LoadU(d, columnAx + x);
    hn::Vec<D> result[2];
    for (size_t h = 0; h < 2; ++h) {
      // Corners (y0, z0), (y1, z0), (y0, z1), (y1, z1): lower x cells in xs[k], upper ones in xe[k].
      hn::Vec<D> xs[4], xe[4];
      for (int k = 0; k < 4; ++k) {
        const float* even[N / 4];
        const float* odd[N / 4];
        for (size_t j = 0; j < N / 4; ++j) {
          const size_t p = h * N / 2 + 2 * j;
          even[j] = cells + lower[p] + (k & 1 ? dy : 0) + (k & 2 ? up[p] : 0);
          odd[j] = cells + lower[p + 1] + (k & 1 ? dy : 0) + (k & 2 ? up[p + 1] : 0);
        }
        const auto a = hn::BitCast(dd, LoadBlocks(d, even)), b = hn::BitCast(dd, LoadBlocks(d, odd));
        xs[k] = hn::BitCast(d, hn::InterleaveLower(dd, a, b));
        xe[k] = hn::BitCast(d, hn::InterleaveUpper(dd, a, b));
      }
      const auto axv = hn::TableLookupLanes(ax, h == 0 ? spread0 : spread1);
      const auto azv = hn::TableLookupLanes(az, h == 0 ? spread0 : spread1);
      const auto c00 = Lerp<D>(xs[0], xe[0], axv);
      const auto c10 = Lerp<D>(xs[1], xe[1], axv);
      const auto c01 = Lerp<D>(xs[2], xe[2], axv);
      const auto c11 = Lerp<D>(xs[3], xe[3], axv);
      result[h] = Lerp<D>(Lerp<D>(c00, c10, ayv), Lerp<D>(c01, c11, ayv), azv);
    }
    // The even lanes of the two halves are the N pixels' sums in order, the odd lanes their weights.
    const auto sums = hn::ConcatEven(d, result[1], result[0]);
    const auto weights = hn::ConcatOdd(d, result[1], result[0]);
    hn::StoreU(hn::Div(sums, weights), d, row + x);
  }
  if constexpr (N > 4) {
    return SliceLanes(hn::Half<D>(), cells, dy, columnAx, columnCell, row, x, end, ay, gz, plane);
  } else {
    return x;
  }
}

// Eight pixels at a time at most: with sixteen lanes the loads of four pixels' cells into one vector cost
// more than the wider arithmetic saves (measured slower).
HWY_NOINLINE int64_t SliceRow(const float* cells, int64_t dy, const float* columnAx, const int32_t* columnCell,
                              float* row, int64_t x, int64_t end, float ay, int64_t gz, int64_t plane) {
  // The lanes take a layer's integer from the bits of its float, exact below 2^23 layers.
  if (gz > (int64_t{1} << 23)) return x;
  return SliceLanes(hn::CappedTag<float, 8>(), cells, dy, columnAx, columnCell, row, x, end, ay, gz, plane);
}

}  // namespace HWY_NAMESPACE
}  // namespace color_noise_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

void ChromaSplatRow(VectorLevel level, const float* v, int64_t tw, float vmin, float sigmaR, float top,
                    int32_t layer, const int32_t* columnSplat, const int64_t* runStart, int64_t runs,
                    float* position, int32_t* layers, float* row) {
  return AtLevel(level, color_noise_lanes::N_SSE4::SplatRow, color_noise_lanes::N_AVX2::SplatRow,
                 color_noise_lanes::N_AVX3::SplatRow)(v, tw, vmin, sigmaR, top, layer, columnSplat, runStart, runs,
                                                      position, layers, row);
}

void ChromaGridBlur(VectorLevel level, int64_t gx, int64_t gy, int64_t gz, float* grid, float* layers,
                    float* blurred) {
  return AtLevel(level, color_noise_lanes::N_SSE4::GridBlur, color_noise_lanes::N_AVX2::GridBlur,
                 color_noise_lanes::N_AVX3::GridBlur)(gx, gy, gz, grid, layers, blurred);
}

int64_t ChromaSliceRow(VectorLevel level, const float* cells, int64_t dy, const float* columnAx,
                       const int32_t* columnCell, float* row, int64_t x, int64_t end, float ay, int64_t gz,
                       int64_t plane) {
  return AtLevel(level, color_noise_lanes::N_SSE4::SliceRow, color_noise_lanes::N_AVX2::SliceRow,
                 color_noise_lanes::N_AVX3::SliceRow)(cells, dy, columnAx, columnCell, row, x, end, ay, gz, plane);
}

#endif  // HWY_ONCE

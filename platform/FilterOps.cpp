// Neighbourhood filter primitives on float planes.
//
// Every filter is written as passes over rows: for each kernel tap (or each 3- or 5-tap kernel row at
// once), one loop over the pixels of a row whose source pixels lie inside the plane. The loops are the row
// kernels of FilterOpsLanes, built for every vector level, which keep the order in which a pixel accumulates
// its terms; clipping each tap's range is what makes "outside counts as 0" exact without a padded copy.
#include "platform/FilterOps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/AlignedAlloc.h"
#include "platform/FilterOpsLanes.h"
#include "platform/StageCancel.h"

FilterScratch::~FilterScratch() { AlignedFree64(data_); }

bool FilterScratch::Reserve(int64_t count) {
  if (count <= capacity_ && data_ != nullptr) return true;
  AlignedFree64(data_);
  data_ = nullptr;
  capacity_ = 0;
  if (count <= 0 || count >= kAlignedAllocLimit / 4) return false;
  data_ = static_cast<float*>(AlignedAlloc64(count * 4));
  if (data_ == nullptr) return false;
  capacity_ = count;
  return true;
}

namespace {

inline float* Row(const PlaneView& v, int64_t y) { return PlaneRow<float>(v, static_cast<uint64_t>(y)); }

// A plane that a primitive may work on: pixels present and dimensions that fit the int arithmetic below.
int CheckPlane(const PlaneView& v) {
  if (v.data == nullptr) return kFilterNullPtrErr;
  if (v.width == 0 || v.height == 0) return kFilterSizeErr;
  if (v.width > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      v.height > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return kFilterSizeErr;
  return kFilterOk;
}

int CheckPair(const PlaneView& a, const PlaneView& b) {
  int status = CheckPlane(a);
  if (status == kFilterOk) status = CheckPlane(b);
  if (status == kFilterOk && (a.width != b.width || a.height != b.height)) status = kFilterSizeErr;
  return status;
}

inline float ExpNegInline(float x) {
  // Range reduction x = n ln2 + r with |r| <= ln2 / 2, the Taylor series of e^r to degree 7 and the
  // exponent 2^n put straight into the float's exponent field. ln2 is split so that n ln2 is exact.
  const float clamped = std::max(x, -87.0f);
  const float n = std::floor(clamped * 1.44269504f + 0.5f);
  float r = clamped - n * 0.693145751953125f;
  r = r - n * 1.42860677e-6f;
  float p = 1.98412698e-4f;
  p = p * r + 1.38888889e-3f;
  p = p * r + 8.33333333e-3f;
  p = p * r + 4.16666667e-2f;
  p = p * r + 1.66666667e-1f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const int32_t biased = static_cast<int32_t>(n) + 127;
  const float scale = std::bit_cast<float>(biased << 23);
  const float y = p * scale;
  return x >= -87.0f ? y : 0.0f;
}

// Adds tap k at source row s (pixel x reads s[x + dx]) to the pixels x0 .. x1 - 1 of acc whose neighbour
// lies in [0, width); the other pixels would add k x 0 and are skipped, which leaves their sums bit for bit
// alike. Long rows are worked in spans that stay in the first-level cache while every tap passes over them.
inline void AccumulateTapSpan(float* acc, const float* s, float k, int64_t dx, int64_t width, int64_t x0,
                              int64_t x1) {
  const int64_t lo = std::max<int64_t>(x0, -dx);
  const int64_t hi = std::min<int64_t>(x1, width - dx);
  if (hi > lo) filter_rows::Accumulate(acc + lo, s + lo + dx, k, hi - lo);
}

constexpr int64_t kChunk = 1024;

// Adds the k taps of one kernel row to the pixels x0 .. x1 - 1 of acc; tap t reads s[x + first + step t]
// (step +1 or -1), and neighbours outside [0, width) count as 0.
void AccumulateKernelRow(float* acc, const float* s, const float* taps, int k, int64_t first, int step,
                         int64_t width, int64_t x0, int64_t x1) {
  // The 3- and 5-tap rows add all their taps at once where every tap lies inside the row: each pixel adds
  // them in the order t = 0 .. k - 1, as the tap-by-tap passes do, so both give the same bits.
  const bool fused = k == 3 || k == 5;
  const int64_t last = first + static_cast<int64_t>(step) * (k - 1);
  const int64_t m0 = std::clamp<int64_t>(-std::min(first, last), x0, x1);
  const int64_t m1 = std::clamp<int64_t>(width - std::max(first, last), m0, x1);
  if (!fused || m1 <= m0) {
    for (int t = 0; t < k; ++t) AccumulateTapSpan(acc, s, taps[t], first + step * t, width, x0, x1);
    return;
  }
  for (int t = 0; t < k; ++t) AccumulateTapSpan(acc, s, taps[t], first + step * t, width, x0, m0);
  filter_rows::FusedTaps(k, step, acc + m0, s + m0 + first, taps, m1 - m0);
  for (int t = 0; t < k; ++t) AccumulateTapSpan(acc, s, taps[t], first + step * t, width, m1, x1);
}

}  // namespace

float ExpNegFast(float x) { return ExpNegInline(x); }

// The rows of the 3 x 3 and 5 x 5 kernels (filter_rows::KernelRow): whether a kernel has them, and whether its
// taps are all finite.
namespace {

struct KernelRows {
  bool fused = false;
  bool finite = true;
};

KernelRows KernelRowsFor(const float* kernel, int k) {
  KernelRows rows;
  rows.fused = k == 3 || k == 5;
  for (int i = 0; rows.fused && i < k * k; ++i) rows.finite = rows.finite && std::isfinite(kernel[i]);
  return rows;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Convolution

int Convolve32f::Setup(const float* kernel, int kw, int kh) {
  if (kernel == nullptr) return kFilterNullPtrErr;
  if (kw < 1 || kh < 1 || kw > 4096 || kh > 4096) return kFilterMaskSizeErr;
  if (!taps_.Reserve(static_cast<int64_t>(kw) * kh)) return kFilterMemAllocErr;
  std::memcpy(taps_.data(), kernel, sizeof(float) * static_cast<size_t>(kw) * kh);
  kw_ = kw;
  kh_ = kh;
  return kFilterOk;
}

int Convolve32f::Run(const PlaneView& src, const PlaneView& dst) const {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (taps_.data() == nullptr) return kFilterNullPtrErr;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  const int cx = kw_ / 2, cy = kh_ / 2;
  const KernelRows fused = kw_ == kh_ ? KernelRowsFor(taps_.data(), kw_) : KernelRows{};
  const float* rows[5];
  for (int64_t y = 0; y < height; ++y) {
    float* out = Row(dst, y);
    if (fused.fused && y - cy >= 0 && y + cy < height) {
      for (int j = 0; j < kh_; ++j) rows[j] = Row(src, y + cy - j);
      filter_rows::KernelRow(filter_rows::RowPass::kConvolve, kw_, fused.finite, out, nullptr, rows, taps_.data(),
                             width);
      continue;
    }
    std::fill(out, out + width, 0.0f);
    // t(x, y) = sum over j, i of K[j][i] src(x + cx - i, y + cy - j), in that order.
    for (int j = 0; j < kh_; ++j) {
      const int64_t sy = y + cy - j;
      if (sy < 0 || sy >= height) continue;
      AccumulateKernelRow(out, Row(src, sy), taps_.data() + j * kw_, kw_, cx, -1, width, 0, width);
    }
  }
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Gaussian blur

int GaussianBlur32f::Setup(int n, float sigma, int maxWidth, int maxHeight) {
  if (n < 3 || (n & 1) == 0 || n > 4095) return kFilterMaskSizeErr;
  if (!(sigma > 0.0f) || !std::isfinite(sigma)) return kFilterBadArgErr;
  if (maxWidth < 1 || maxHeight < 1) return kFilterSizeErr;
  if (!taps_.Reserve(n)) return kFilterMemAllocErr;
  const int h = n / 2;
  double sum = 0.0;
  for (int i = -h; i <= h; ++i) sum += std::exp(-static_cast<double>(i) * i / (2.0 * sigma * sigma));
  for (int i = -h; i <= h; ++i)
    taps_.data()[i + h] = static_cast<float>(std::exp(-static_cast<double>(i) * i / (2.0 * sigma * sigma)) / sum);
  const int64_t pixels = static_cast<int64_t>(maxWidth) * maxHeight;
  if (!work_.Reserve(pixels)) return kFilterMemAllocErr;
  capacity_ = pixels;
  n_ = n;
  return kFilterOk;
}

int GaussianBlur32f::Run(const PlaneView& src, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (n_ == 0 || work_.data() == nullptr) return kFilterNullPtrErr;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  if (width * height > capacity_) return kFilterSizeErr;
  const int h = n_ / 2;
  const float* w = taps_.data();
  float* work = work_.data();
  // Horizontal pass into the work plane (rows packed), then the vertical pass into dst.
  for (int64_t y = 0; y < height; ++y) {
    float* acc = work + y * width;
    std::fill(acc, acc + width, 0.0f);
    const float* s = Row(src, y);
    AccumulateKernelRow(acc, s, w, n_, -h, 1, width, 0, width);
  }
  for (int64_t y = 0; y < height; ++y) {
    float* out = Row(dst, y);
    std::fill(out, out + width, 0.0f);
    for (int i = 0; i < n_; ++i) {
      const int64_t sy = y + i - h;
      if (sy < 0 || sy >= height) continue;
      filter_rows::Accumulate(out, work + sy * width, w[i], width);
    }
  }
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Bilateral filter

int BilateralSpatialWeights(float size, int radius, float* weights) {
  const int side = 2 * radius + 1;
  int nonZero = 0;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int d2 = dx * dx + dy * dy;
      float weight = 0.0f;
      if (d2 <= radius * radius) {
        const double exponent = -static_cast<double>(d2) / (2.0 * static_cast<double>(size));
        if (exponent >= -25.0) weight = static_cast<float>(std::exp(exponent));
      }
      weights[(dy + radius) * side + dx + radius] = weight;
      if (weight != 0.0f) ++nonZero;
    }
  }
  return nonZero;
}

int BilateralDisc32f::Setup(int radius, float size, float valueVariance, int maxWidth) {
  if (radius < 1 || radius > 2047) return kFilterMaskSizeErr;
  if (!(size > 0.0f) || !std::isfinite(size)) return kFilterBadArgErr;
  if (!(valueVariance > 0.0f) || !std::isfinite(valueVariance)) return kFilterBadArgErr;
  if (maxWidth < 1) return kFilterSizeErr;
  const int side = 2 * radius + 1;
  if (!spatial_.Reserve(static_cast<int64_t>(side) * side)) return kFilterMemAllocErr;
  if (!rows_.Reserve(2 * static_cast<int64_t>(maxWidth))) return kFilterMemAllocErr;
  BilateralSpatialWeights(size, radius, spatial_.data());
  // (dx, dy) and (-dx, -dy) have the same spatial weight, so a pair is non-zero together.
  pairSlot_.assign(static_cast<size_t>(side) * side, -1);
  pairSlots_ = 0;
  if (radius <= kPairedRadius) {
    for (int i = side * side / 2 + 1; i < side * side; ++i)
      if (spatial_.data()[i] != 0.0f) pairSlot_[static_cast<size_t>(i)] = pairSlots_++;
    if (!pairWeights_.Reserve(static_cast<int64_t>(pairSlots_) * (radius + 1) * maxWidth)) {
      pairSlot_.assign(pairSlot_.size(), -1);
      pairSlots_ = 0;
    }
  }
  radius_ = radius;
  valueCoefficient_ = static_cast<float>(-1.0 / (2.0 * static_cast<double>(valueVariance)));
  capacity_ = maxWidth;
  return kFilterOk;
}

int BilateralDisc32f::Run(const PlaneView& src, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (radius_ == 0 || rows_.data() == nullptr) return kFilterNullPtrErr;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  if (width > capacity_) return kFilterSizeErr;
  const int r = radius_;
  const int side = 2 * r + 1;
  const float c = valueCoefficient_;
  float* num = rows_.data();
  float* den = num + capacity_;
  const int centre = r * side + r;
  const bool paired = pairSlots_ > 0;
  // The weights of pair slot k for the pixels of row y (written where the tap's neighbour is inside).
  auto weights = [&](int64_t y, int k) {
    return pairWeights_.data() + ((y % (r + 1)) * pairSlots_ + k) * capacity_;
  };
  for (int64_t y = 0; y < height; ++y) {
    const float* v = Row(src, y);
    for (int i = centre + 1; paired && i < side * side; ++i) {
      const int k = pairSlot_[static_cast<size_t>(i)];
      const int dx = i % side - r, dy = i / side - r;
      if (k < 0 || y + dy >= height) continue;
      const int64_t lo = std::clamp<int64_t>(-dx, 0, width);
      const int64_t hi = std::clamp<int64_t>(width - dx, lo, width);
      if (hi > lo)
        filter_rows::BilateralWeight(weights(y, k) + lo, v + lo, Row(src, y + dy) + lo + dx, spatial_.data()[i], c,
                                     hi - lo);
    }
    std::fill(num, num + width, 0.0f);
    std::fill(den, den + width, 0.0f);
    for (int dy = -r; dy <= r; ++dy) {
      const int64_t sy = y + dy;
      const bool rowInside = sy >= 0 && sy < height;
      const float* q = rowInside ? Row(src, sy) : nullptr;
      for (int dx = -r; dx <= r; ++dx) {
        const int i = (dy + r) * side + dx + r;
        const float ws = spatial_.data()[i];
        if (ws == 0.0f) continue;
        const int64_t lo = rowInside ? std::clamp<int64_t>(-dx, 0, width) : width;
        const int64_t hi = rowInside ? std::clamp<int64_t>(width - dx, lo, width) : width;
        if (!rowInside) {
          filter_rows::BilateralZeroTap(den, v, ws, c, width);
          continue;
        }
        if (lo > 0) filter_rows::BilateralZeroTap(den, v, ws, c, lo);
        if (hi > lo) {
          if (!paired || i == centre) {
            filter_rows::BilateralTap(num + lo, den + lo, v + lo, q + lo + dx, ws, c, hi - lo);
          } else if (i > centre) {
            filter_rows::BilateralWeightedTap(num + lo, den + lo, weights(y, pairSlot_[static_cast<size_t>(i)]) + lo,
                                    q + lo + dx, hi - lo);
          } else {
            // The pair seen from the neighbour (x + dx, y + dy), whose row came earlier.
            const int k = pairSlot_[static_cast<size_t>(side * side - 1 - i)];
            filter_rows::BilateralWeightedTap(num + lo, den + lo, weights(sy, k) + lo + dx, q + lo + dx, hi - lo);
          }
        }
        if (width > hi) filter_rows::BilateralZeroTap(den + hi, v + hi, ws, c, width - hi);
      }
    }
    filter_rows::Divide(Row(dst, y), num, den, width);
  }
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Detail blend

int HardLightDetail32f(const PlaneView& a, const PlaneView& t, float amount) {
  int status = CheckPair(a, t);
  if (status != kFilterOk) return status;
  const int64_t width = static_cast<int64_t>(a.width);
  for (uint64_t y = 0; y < a.height; ++y) filter_rows::HardLight(Row(t, y), Row(a, y), amount, width);
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Richardson-Lucy deconvolution

int DeconvolveLR32f::Setup(const float* kernel, int kernelSize, int maxWidth, int maxHeight) {
  if (kernel == nullptr) return kFilterNullPtrErr;
  if (kernelSize < 1 || kernelSize > 4096) return kFilterMaskSizeErr;
  if (maxWidth < 1 || maxHeight < 1) return kFilterSizeErr;
  const int64_t taps = static_cast<int64_t>(kernelSize) * kernelSize;
  if (!kernel_.Reserve(taps)) return kFilterMemAllocErr;
  std::memcpy(kernel_.data(), kernel, sizeof(float) * static_cast<size_t>(taps));
  const int group = std::max(1, kRatioRingRows / kernelSize);
  if (!ratio_.Reserve(static_cast<int64_t>(group) * kernelSize * maxWidth) || !row_.Reserve(maxWidth))
    return kFilterMemAllocErr;
  size_ = kernelSize;
  groupSize_ = group;
  rowCapacity_ = maxWidth;
  return kFilterOk;
}

int DeconvolveLR32f::Run(const PlaneView& src, const PlaneView& dst, int width, int height, int iterations) {
  if (src.data == nullptr || dst.data == nullptr) return kFilterNullPtrErr;
  if (size_ == 0 || ratio_.data() == nullptr) return kFilterNullPtrErr;
  if (width < 1 || height < 1 || static_cast<uint64_t>(width) > src.width ||
      static_cast<uint64_t>(height) > src.height || static_cast<uint64_t>(width) > dst.width ||
      static_cast<uint64_t>(height) > dst.height)
    return kFilterSizeErr;
  if (width > rowCapacity_) return kFilterSizeErr;
  if (iterations < 1) return kFilterBadArgErr;
  const int k = size_;
  const int c = k / 2;      // taps before the centre
  const int a = k - 1 - c;  // taps after it
  const float* K = kernel_.data();
  float* acc = row_.data();
  // Each iteration in flight has its ring of k ratio rows.
  auto ringRow = [&](int g, int r) { return ratio_.data() + (static_cast<int64_t>(g) * k + r % k) * width; };
  const KernelRows fused = KernelRowsFor(K, k);
  const float* rows[5];
  // ratio row r = observed / (estimate convolved with the PSF); it reads estimate rows r - a .. r + c.
  auto ratioRow = [&](int g, int r) {
    if (fused.fused && r - a >= 0 && r + c < height) {
      for (int j = 0; j < k; ++j) rows[j] = Row(dst, r + c - j);
      filter_rows::KernelRow(filter_rows::RowPass::kRatio, k, fused.finite, ringRow(g, r), Row(src, r), rows, K, width);
      return;
    }
    std::fill(acc, acc + width, 0.0f);
    for (int64_t x0 = 0; x0 < width; x0 += kChunk) {
      const int64_t x1 = std::min<int64_t>(width, x0 + kChunk);
      for (int j = 0; j < k; ++j) {
        const int sy = r + c - j;
        if (sy < 0 || sy >= height) continue;
        AccumulateKernelRow(acc, Row(dst, sy), K + j * k, k, c, -1, width, x0, x1);
      }
    }
    filter_rows::Ratio(ringRow(g, r), Row(src, r), acc, width);
  };
  // Estimate row y is multiplied by the ratio rows y - c .. y + a correlated with the PSF.
  auto updateRow = [&](int g, int y) {
    if (fused.fused && y - c >= 0 && y + a < height) {
      for (int j = 0; j < k; ++j) rows[j] = ringRow(g, y - c + j);
      filter_rows::KernelRow(filter_rows::RowPass::kUpdate, k, fused.finite, Row(dst, y), nullptr, rows, K, width);
      return;
    }
    std::fill(acc, acc + width, 0.0f);
    for (int64_t x0 = 0; x0 < width; x0 += kChunk) {
      const int64_t x1 = std::min<int64_t>(width, x0 + kChunk);
      for (int j = 0; j < k; ++j) {
        const int sy = y - c + j;
        if (sy < 0 || sy >= height) continue;
        AccumulateKernelRow(acc, ringRow(g, sy), K + j * k, k, -c, 1, width, x0, x1);
      }
    }
    filter_rows::Multiply(Row(dst, y), acc, width);
  };
  // The estimate lives in dst and starts from the observed values; a row is copied just before the first
  // ratio row that reads it.
  int copied = 0;
  auto copyThrough = [&](int last) {
    for (const int end = std::min(last + 1, height); copied < end; ++copied)
      std::memcpy(Row(dst, copied), Row(src, copied), sizeof(float) * width);
  };
  // The ratio rows that update estimate row y read estimate rows from y on only, so an iteration's ratio
  // runs just a rows ahead of its update and the estimate is updated in place. The next iteration's ratio
  // row r reads estimate rows up to r + c, which that update reaches k - 1 rows after its ratio row r: so
  // the iterations of a group sweep the rows together, each k - 1 rows behind the one before, while the
  // rows they share are still in the cache. Every row sees the same values, in the same order, as when
  // the iterations run one after the other.
  const int lag = k - 1;
  for (int done = 0; done < iterations; done += groupSize_) {
    const int n = std::min(groupSize_, iterations - done);
    const int last = height - 1 + a + (n - 1) * lag;
    for (int step = 0; step <= last; ++step) {
      // A whole plane can be one area: its job's cancel is looked for every few rows.
      if (StageCancelledAtRow(step)) return kStageCancelled;
      if (done == 0) copyThrough(step + c);
      for (int g = 0; g < n; ++g) {
        const int r = step - g * lag;  // the ratio row that this step makes
        const int y = r - a;           // and the estimate row that it then updates
        if (r < 0) break;
        if (y >= height) continue;
        if (r < height) ratioRow(g, r);
        if (y >= 0) updateRow(g, y);
      }
    }
  }
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Adaptive Wiener filter

namespace {

// The work buffer: column sums and squares (width + mw - 1 each), window means and variances (width each).
// A row's statistics are taken a block of columns at a time, in its first part.
int64_t WienerBufferDoubles(int64_t width, int mw) { return 2 * (width + mw - 1) + 2 * width; }

// The means and variances of windows [x, x + count) of area row y, from column sums and squares of count +
// mw - 1 columns. A window's sums are those of the whole row's pass: they depend only on its own columns.
void WienerWindowStats(const PlaneView& src, int mw, int mh, int ax, int ay, int64_t y, int64_t x, int64_t count,
                       double* sums, double* squares, double* mean, double* variance) {
  const int64_t x0 = ax - mw + 1 + x, y0 = ay - mh + 1;
  const int64_t columns = count + mw - 1;
  // The rows of the windows, in groups that fit the kernel's list.
  constexpr int kRowsAtOnce = 16;
  const float* rows[kRowsAtOnce];
  for (int j0 = 0; j0 < mh; j0 += kRowsAtOnce) {
    const int n = std::min(kRowsAtOnce, mh - j0);
    for (int j = 0; j < n; ++j) rows[j] = Row(src, y + y0 + j0 + j) + x0;
    if (j0 == 0) {
      filter_rows::WienerColumnSums(sums, squares, rows, n, columns);
    } else {
      for (int j = 0; j < n; ++j) filter_rows::WienerAddRow(sums, squares, rows[j], columns);
    }
  }
  filter_rows::WienerWindowStats(mean, variance, sums, squares, mw, static_cast<double>(mw) * mh, count);
}

// The block's place in the work buffer: sums, squares, means, variances.
struct WienerBlockBuffer {
  WienerBlockBuffer(void* buffer, int mw, int64_t count)
      : sums(static_cast<double*>(buffer)),
        squares(sums + count + mw - 1),
        mean(squares + count + mw - 1),
        variance(mean + count) {}
  double* sums;
  double* squares;
  double* mean;
  double* variance;
};

}  // namespace

int WienerFilterBufferSize(int width, int height, int mw, int mh, int* bytes) {
  if (bytes == nullptr) return kFilterNullPtrErr;
  if (width < 1 || height < 1) return kFilterSizeErr;
  if (mw < 1 || mh < 1 || mw > 4096 || mh > 4096) return kFilterMaskSizeErr;
  const int64_t size = WienerBufferDoubles(width, mw) * static_cast<int64_t>(sizeof(double));
  if (size > std::numeric_limits<int>::max()) return kFilterSizeErr;
  *bytes = static_cast<int>(size);
  return kFilterOk;
}

int WienerCheckArguments32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay,
                            const float* noise, const void* buffer) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  if (noise == nullptr || buffer == nullptr) return kFilterNullPtrErr;
  if (mw < 1 || mh < 1 || mw > 4096 || mh > 4096) return kFilterMaskSizeErr;
  if (ax < 0 || ax >= mw || ay < 0 || ay >= mh) return kFilterMaskSizeErr;
  if (!(*noise >= 0.0f && *noise < 1.0f)) return kFilterNoiseRangeErr;
  return kFilterOk;
}

void WienerReadRows(int64_t height, int mh, int ay, int64_t* first, int64_t* end) {
  *first = ay - mh + 1;
  *end = *first + height + mh - 1;
}

void WienerRangeRows32f(const PlaneView& src, int mw, int ax, int64_t first, int64_t end, float* lo, float* hi) {
  const int64_t x0 = ax - mw + 1;
  const int64_t columns = static_cast<int64_t>(src.width) + mw - 1;
  for (int64_t y = first; y < end; ++y) filter_rows::Range(lo, hi, Row(src, y) + x0, columns);
}

const double* WienerWindowBlock32f(const PlaneView& src, int mw, int mh, int ax, int ay, int64_t y, int64_t x,
                                   int64_t count, void* buffer) {
  const WienerBlockBuffer b(buffer, mw, count);
  WienerWindowStats(src, mw, mh, ax, ay, y, x, count, b.sums, b.squares, b.mean, b.variance);
  return b.variance;
}

void WienerVarianceRow32f(const PlaneView& src, int mw, int mh, int ax, int ay, int64_t y, void* buffer,
                          double* variances) {
  const int64_t width = static_cast<int64_t>(src.width);
  for (int64_t x = 0; x < width; x += kWienerBlockColumns) {
    const int64_t count = std::min(kWienerBlockColumns, width - x);
    const WienerBlockBuffer b(buffer, mw, count);
    WienerWindowStats(src, mw, mh, ax, ay, y, x, count, b.sums, b.squares, b.mean, variances + x);
  }
}

void WienerAddVariances(const double* variances, int64_t width, double* total) {
  double t = *total;
  for (int64_t x = 0; x < width; ++x) t += variances[x];
  *total = t;
}

float WienerNoiseFromTotal(double total, int64_t width, int64_t height, double range) {
  return static_cast<float>(total / (static_cast<double>(width) * height) / (range * range));
}

bool WienerCopiesArea(double nu, int mw, int mh) {
  return nu * (static_cast<double>(mw) * mh) < 1.0 / 8388608.0;
}

void WienerOutputRow32f(float* out, const float* s, const double* mean, const double* variance, double nu,
                        int64_t width) {
  filter_rows::WienerOutput(out, s, mean, variance, nu, width);
}

void WienerOutputRows32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay, double nu,
                         int64_t first, int64_t end, void* buffer) {
  const int64_t width = static_cast<int64_t>(src.width);
  for (int64_t y = first; y < end; ++y) {
    for (int64_t x = 0; x < width; x += kWienerBlockColumns) {
      const int64_t count = std::min(kWienerBlockColumns, width - x);
      const double* variance = WienerWindowBlock32f(src, mw, mh, ax, ay, y, x, count, buffer);
      filter_rows::WienerOutput(Row(dst, y) + x, Row(src, y) + x, variance - count, variance, nu, count);
    }
  }
}

int WienerFilter32f(const PlaneView& src, const PlaneView& dst, int mw, int mh, int ax, int ay, float* noise,
                    void* buffer) {
  const int status = WienerCheckArguments32f(src, dst, mw, mh, ax, ay, noise, buffer);
  if (status != kFilterOk) return status;
  const int64_t width = static_cast<int64_t>(src.width);
  const int64_t height = static_cast<int64_t>(src.height);
  int64_t readFirst = 0, readEnd = 0;
  WienerReadRows(height, mh, ay, &readFirst, &readEnd);
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  WienerRangeRows32f(src, mw, ax, readFirst, readEnd, &lo, &hi);
  const double range = static_cast<double>(hi) - static_cast<double>(lo);
  auto copyArea = [&]() {
    for (int64_t y = 0; y < height; ++y) std::memcpy(Row(dst, y), Row(src, y), sizeof(float) * width);
  };
  if (!(range > 0.0)) {
    // One value throughout: nothing to filter, and an estimate would divide by a range of 0. The estimate
    // left behind is 0; a given noise stays.
    copyArea();
    return kFilterOk;
  }
  if (*noise == 0.0f) {
    // Block by block along each row: the additions of a whole row in the same order.
    double total = 0.0;
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; x += kWienerBlockColumns) {
        const int64_t count = std::min(kWienerBlockColumns, width - x);
        WienerAddVariances(WienerWindowBlock32f(src, mw, mh, ax, ay, y, x, count, buffer), count, &total);
      }
    }
    *noise = WienerNoiseFromTotal(total, width, height, range);
  }
  const double nu = static_cast<double>(*noise) * range * range;
  if (WienerCopiesArea(nu, mw, mh)) {
    copyArea();
    return kFilterOk;
  }
  WienerOutputRows32f(src, dst, mw, mh, ax, ay, nu, 0, height, buffer);
  return kFilterOk;
}

// ---------------------------------------------------------------------------------------------------------
// Plane arithmetic

int MultiplyConst32f(const PlaneView& src, float c, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  for (uint64_t y = 0; y < src.height; ++y) {
    const float* s = Row(src, y);
    float* d = Row(dst, y);
    for (uint64_t x = 0; x < src.width; ++x) d[x] = c * s[x];
  }
  return kFilterOk;
}

int AddInPlace32f(const PlaneView& src, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  for (uint64_t y = 0; y < src.height; ++y) {
    const float* s = Row(src, y);
    float* d = Row(dst, y);
    for (uint64_t x = 0; x < src.width; ++x) d[x] = s[x] + d[x];
  }
  return kFilterOk;
}

int BlendInPlace32f(const PlaneView& src, float alpha, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  const float beta = 1.0f - alpha;
  for (uint64_t y = 0; y < src.height; ++y) {
    const float* s = Row(src, y);
    float* d = Row(dst, y);
    for (uint64_t x = 0; x < src.width; ++x) {
      const float a = alpha * s[x];
      const float b = beta * d[x];
      d[x] = a + b;
    }
  }
  return kFilterOk;
}

int Copy32f(const PlaneView& src, const PlaneView& dst) {
  int status = CheckPair(src, dst);
  if (status != kFilterOk) return status;
  for (uint64_t y = 0; y < src.height; ++y) std::memcpy(Row(dst, y), Row(src, y), sizeof(float) * src.width);
  return kFilterOk;
}

// Demosaic passes 1 to 3: green at the red and blue pixels from directional estimates weighted by gradient
// costs, its refinement from the 3x3 green neighbourhood, and the re-filtering of the measured greens.
#include "process/Demosaic.h"

#include <memory>
#include <new>

#include "process/DemosaicKernels.h"

using namespace demosaic;

namespace {

// Pass 1: every inner pixel of the band's rows. Variants differ in the two coefficients of the
// directional estimates (a on the centre, b on the centre plus the same-colour sample two away).
// The per-pixel reference form, step by step.
template <DemosaicVariant V>
void Pass1PerPixel(const DemosaicBand& b) {
  constexpr float a = V == DemosaicVariant::kA ? -0.25f : -0.5f;
  constexpr float pair = V == DemosaicVariant::kA ? -0.375f : -0.25f;
  const float wl = static_cast<float>(b.mWhiteLevel);
  const float e = 0.0005f * wl;
  const float balanceLimit = 0.025f * wl;
  const float invWl = 1.0f / wl;
  const int64_t rw = b.mRawWidth;

  int y0, y1;
  BandRows(b, b.mTopMargin, b.mTopMargin + b.mInnerHeight, &y0, &y1);
  const int x0 = b.mFirstColumn;
  const int x1 = b.mEndColumn;
  for (int y = y0; y < y1; ++y) {
    const uint16_t* raw = RawRow(b, y);
    uint16_t* out = RgbRow(b, y);
    const int colours[2] = {CfaColorAt(b.mCfaPattern, y, x0), CfaColorAt(b.mCfaPattern, y, x0 + 1)};
    for (int x = x0; x < x1; ++x) {
      const int colour = colours[(x - x0) & 1];
      uint16_t* px = out + Px(b, x);
      const uint16_t* r = raw + x;
      if (IsGreen(colour)) {
        px[1] = r[0];
        continue;
      }
      px[colour] = r[0];
      const float c = r[0];
      const float n1 = r[-rw], s1 = r[rw], w1 = r[-1], e1 = r[1];
      const float n2 = r[-2 * rw], s2 = r[2 * rw], w2 = r[-2], e2 = r[2];

      const float dN = (a * c + n1) + pair * (c + n2);
      const float dS = (a * c + s1) + pair * (c + s2);
      const float dW = (a * c + w1) + pair * (c + w2);
      const float dE = (a * c + e1) + pair * (c + e2);
      const float g0 = c + 0.25f * (((dN + dS) + dW) + dE);
      const float m5 = 0.2f * ((((n2 + s2) + w2) + e2) + c);
      if (m5 <= 0.0f || g0 <= 0.0f) {
        px[1] = g0 > 0.0f ? Trunc16(g0) : 0;
        continue;
      }

      const float ratio = g0 / m5;
      const float scaled = ratio * c;
      const float gN = Abs(scaled - n1), gS = Abs(scaled - s1), gW = Abs(scaled - w1), gE = Abs(scaled - e1);
      const float cdN = Abs(scaled - ratio * n2), cdS = Abs(scaled - ratio * s2);
      const float cdW = Abs(scaled - ratio * w2), cdE = Abs(scaled - ratio * e2);
      const float offset = -0.66f * (Min(Min(cdN, cdS), Min(cdW, cdE)) + Min(Min(gN, gS), Min(gW, gE)));

      float j = Abs(w1 - e1);  // horizontal green gradient
      float k = Abs(n1 - s1);  // vertical green gradient
      const float m = Min(j, k);
      float costN = 0.66f * ((gN + cdN) + offset) + m;
      float costS = 0.66f * ((gS + cdS) + offset) + m;
      float costW = 0.66f * ((gW + cdW) + offset) + m;
      float costE = 0.66f * ((gE + cdE) + offset) + m;
      float vTotal = costN + costS;
      float hTotal = costW + costE;

      if ((j < k && vTotal < hTotal) || (j > k && vTotal > hTotal)) {
        // The gradients contradict the direction totals: trust neither axis more than the other.
        const float mean = (j + k) * 0.5f;
        j = mean;
        k = mean;
        vTotal += mean;
        hTotal += mean;
      } else {
        vTotal += k;
        hTotal += j;
      }

      if (vTotal == hTotal) {
        costN += k;
        costS += k;
        costW += j;
        costE += j;
      } else {
        float z = (vTotal + e) / (hTotal + e);
        const float diff = Abs(k - j);
        if (diff < balanceLimit) {
          // Nearly equal gradients: pull the axis ratio toward balance and the smaller gradient up.
          const float t = diff * 40.0f * invWl;
          z = z * t + (1.0f - t);
          const float mx = Max(j, k);
          j = t * j + (1.0f - t) * mx;
          k = t * k + (1.0f - t) * mx;
        }
        costN += k;
        costS += k;
        costW += j;
        costE += j;
        if (z > 1.0f) {
          costN *= z;
          costS *= z;
        } else if (z < 1.0f) {
          const float inv = 1.0f / z;
          costW *= inv;
          costE *= inv;
        }
      }

      const float wN = e / (costN + e), wS = e / (costS + e), wW = e / (costW + e), wE = e / (costE + e);
      const float g = c + (((wN * dN + wS * dS) + wW * dW) + wE * dE) / (((wN + wS) + wW) + wE);
      px[1] = Trunc16(ClampToWhite(g, wl));
    }
  }
}

template <DemosaicVariant V>
Pass1Constants Pass1ConstantsOf(uint16_t whiteLevel) {
  const float wl = static_cast<float>(whiteLevel);
  return {V == DemosaicVariant::kA ? -0.25f : -0.5f, V == DemosaicVariant::kA ? -0.375f : -0.25f, 0.0005f * wl,
          0.025f * wl, 1.0f / wl, wl};
}

// Green at the red or blue raw sample r (row stride rw), one pixel of the grouped forms' row tails.
inline uint16_t Pass1At(const uint16_t* r, int64_t rw, const Pass1Constants& k) {
  return Trunc16(Pass1Pixel(float(r[0]), float(r[-rw]), float(r[rw]), float(r[-1]), float(r[1]), float(r[-2 * rw]),
                            float(r[2 * rw]), float(r[-2]), float(r[2]), k));
}

// Calls row(y, raw row, RGB row, colours of the band's first two columns) for every row of pass 1's band.
template <class Row>
inline void ForEachPass1Row(const DemosaicBand& b, Row&& row) {
  int y0, y1;
  BandRows(b, b.mTopMargin, b.mTopMargin + b.mInnerHeight, &y0, &y1);
  const int x0 = b.mFirstColumn;
  for (int y = y0; y < y1; ++y) {
    const int colours[2] = {CfaColorAt(b.mCfaPattern, y, x0), CfaColorAt(b.mCfaPattern, y, x0 + 1)};
    row(y, RawRow(b, y), RgbRow(b, y), colours);
  }
}

// Pass 1, grouped: 2 x lanes pixels from the first red or blue one at a time, the samples read as pairs of
// a row (one load gives a lane's sample and its right neighbour) and the pixels written whole. The channels
// that later passes fill are written as 0 here; the rest of a row goes one pixel at a time.
template <DemosaicVariant V, class G>
void Pass1Grouped(const DemosaicBand& b) {
  using M = MaskOf<G>;
  constexpr int kStep = 2 * Group<G>::kLanes;
  const Pass1Constants k = Pass1ConstantsOf<V>(b.mWhiteLevel);
  const int64_t rw = b.mRawWidth;
  const int x0 = b.mFirstColumn;
  const int x1 = b.mEndColumn;
  ForEachPass1Row(b, [&](int y, const uint16_t* raw, uint16_t* out, const int colours[2]) {
    int x = x0;
    if (IsGreen(colours[0])) out[Px(b, x++) + 1] = raw[x0];
    const bool red = CfaColorAt(b.mCfaPattern, y, x) == 0;
    const M zero{};
    for (; x + kStep - 1 < x1; x += kStep) {
      const uint16_t* r = raw + x;
      const M centre = Pairs<G>(r);  // the pixel and its green right neighbour
      const M right = Pairs<G>(r + 1);
      const G g = Pass1Pixel(LowHalves<G>(centre), HighHalves<G>(Pairs<G>(r - rw - 1)),
                             HighHalves<G>(Pairs<G>(r + rw - 1)), LowHalves<G>(Pairs<G>(r - 1)), LowHalves<G>(right),
                             HighHalves<G>(Pairs<G>(r - 2 * rw - 1)), HighHalves<G>(Pairs<G>(r + 2 * rw - 1)),
                             HighHalves<G>(Pairs<G>(r - 3)), HighHalves<G>(right), k);
      const M green = (centre & ~0xffff) | (__builtin_convertvector(g, M) & 0xffff);
      const M own = centre & 0xffff;
      StoreRgb(out + Px(b, x), red ? own : zero, green, red ? zero : own);
    }
    for (; x < x1; ++x) {
      const int colour = colours[(x - x0) & 1];
      if (IsGreen(colour)) {
        out[Px(b, x) + 1] = raw[x];
        continue;
      }
      out[Px(b, x) + colour] = raw[x];
      out[Px(b, x) + 1] = Pass1At(raw + x, rw, k);
    }
  });
}

// Passes 2 and 3 rewrite green in place over the interior (two pixels in from every side of the inner
// area), row after row, at one colour class of pixels: pass 2 at red and blue pixels, pass 3 at green ones.
// The per-pixel reference form; kernel(c, n, s, w, e, nw, ne, sw, se) is called with floats.
template <bool kAtGreenPixels, class Kernel>
void RefineGreenPerPixel(const DemosaicBand& b, Kernel kernel) {
  int bandFirst, bandEnd;
  BandRows(b, b.mTopMargin, b.mTopMargin + b.mInnerHeight, &bandFirst, &bandEnd);
  int y0, y1;
  BandRows(b, b.mTopMargin + 2, b.mTopMargin + b.mInnerHeight - 2, &y0, &y1);
  const int xBegin = b.mLeftMargin + 2;
  const int xEnd = b.mLeftMargin + b.mInnerWidth - 2;
  if (xBegin >= xEnd) return;

  for (int y = y0; y < y1; ++y) {
    uint16_t* row = RgbRow(b, y);
    const uint16_t* up = RowAbove(b, y, bandFirst);
    const uint16_t* down = RowBelow(b, y, bandEnd);
    int x = xBegin;
    if (IsGreen(CfaColorAt(b.mCfaPattern, y, x)) != kAtGreenPixels) ++x;
    for (; x < xEnd; x += 2) {
      const int64_t i = Px(b, x) + 1;
      float g = kernel(float(row[i]), float(up[i]), float(down[i]), float(row[i - 3]), float(row[i + 3]),
                       float(up[i - 3]), float(up[i + 3]), float(down[i - 3]), float(down[i + 3]));
      row[i] = Trunc16(g);
    }
  }
}

// The grouped form: the band keeps the greens of three rows (above, the row, below) as rows of their own,
// read in pairs like pass 1's samples; the row's new greens go into its own row (the next row's row above,
// as the plane's row would be) and back into the plane. Without memory for those rows it runs the
// per-pixel form, which gives the same greens.
template <bool kAtGreenPixels, class G, class Kernel>
void RefineGreenGrouped(const DemosaicBand& b, Kernel kernel) {
  using M = MaskOf<G>;
  int bandFirst, bandEnd;
  BandRows(b, b.mTopMargin, b.mTopMargin + b.mInnerHeight, &bandFirst, &bandEnd);
  int y0, y1;
  BandRows(b, b.mTopMargin + 2, b.mTopMargin + b.mInnerHeight - 2, &y0, &y1);
  const int w = b.mInnerWidth;
  const int iBegin = 2;  // inner columns
  const int iEnd = w - 2;
  if (iBegin >= iEnd || y0 >= y1) return;
  const int64_t rowLength = static_cast<int64_t>(w) + kRowPad;
  std::unique_ptr<uint16_t[]> rows(new (std::nothrow) uint16_t[static_cast<size_t>(3 * rowLength)]);
  if (!rows) return RefineGreenPerPixel<kAtGreenPixels>(b, kernel);
  uint16_t* up = rows.get();
  uint16_t* cur = up + rowLength;
  uint16_t* down = cur + rowLength;
  ExtractGreen(RowAbove(b, y0, bandFirst), up, w);
  ExtractGreen(RgbRow(b, y0), cur, w);
  for (int y = y0; y < y1; ++y) {
    ExtractGreen(RowBelow(b, y, bandEnd), down, w);
    const int first = IsGreen(CfaColorAt(b.mCfaPattern, y, b.mLeftMargin + iBegin)) == kAtGreenPixels ? iBegin
                                                                                                   : iBegin + 1;
    int i = first;
    M left = Pairs<G>(cur + i - 1);
    for (; i + kLast<G> < iEnd; i += kLast<G> + 2) {
      const M centre = Pairs<G>(cur + i);  // the pixel and its right neighbour
      const M above = Pairs<G>(up + i), aboveLeft = Pairs<G>(up + i - 1);
      const M below = Pairs<G>(down + i), belowLeft = Pairs<G>(down + i - 1);
      const G g = kernel(LowHalves<G>(centre), LowHalves<G>(above), LowHalves<G>(below), LowHalves<G>(left),
                         HighHalves<G>(centre), LowHalves<G>(aboveLeft), HighHalves<G>(above),
                         LowHalves<G>(belowLeft), HighHalves<G>(below));
      // The next group's left neighbours, read before the store that rewrites their pairs (a load straddling
      // a store still in flight waits for it).
      left = Pairs<G>(cur + i + kLast<G> + 1);
      const M result = (centre & ~0xffff) | (__builtin_convertvector(g, M) & 0xffff);
      __builtin_memcpy(cur + i, &result, sizeof result);
    }
    for (; i < iEnd; i += 2) {
      cur[i] = Trunc16(kernel(float(cur[i]), float(up[i]), float(down[i]), float(cur[i - 1]), float(cur[i + 1]),
                              float(up[i - 1]), float(up[i + 1]), float(down[i - 1]), float(down[i + 1])));
    }
    uint16_t* row = RgbRow(b, y);
    for (i = first; i < iEnd; i += 2) row[3 * i + 1] = cur[i];
    uint16_t* spare = up;
    up = cur;
    cur = down;
    down = spare;
  }
}

// The formulas of passes 2 and 3 for one float or a group, with the band's constants.
inline auto Pass2Kernel(const DemosaicBand& b) {
  const float e = 0.0005f * static_cast<float>(b.mWhiteLevel);
  return [e](auto c, auto n, auto s, auto w, auto ea, auto nw, auto ne, auto sw, auto se) {
    return Pass2Pixel(c, n, s, w, ea, nw, ne, sw, se, Splat(e, c));
  };
}

template <DemosaicVariant V>
inline auto Pass3Kernel(const DemosaicBand& b) {
  const float wl = static_cast<float>(b.mWhiteLevel);
  const float e = 0.0005f * wl;
  const float f = V == DemosaicVariant::kA ? 0.00075f * wl : e;
  return [e, f](auto c, auto n, auto s, auto w, auto ea, auto nw, auto ne, auto sw, auto se) {
    return Pass3Pixel<V>(c, n, s, w, ea, nw, ne, sw, se, Splat(e, c), Splat(f, c));
  };
}

template <class G>
void Pass2Grouped(const DemosaicBand& b) {
  RefineGreenGrouped<false, G>(b, Pass2Kernel(b));
}
template <DemosaicVariant V, class G>
void Pass3Grouped(const DemosaicBand& b) {
  RefineGreenGrouped<true, G>(b, Pass3Kernel<V>(b));
}

DEMOSAIC_AVX2 void Pass1AAvx2(const DemosaicBand& b) { Pass1Grouped<DemosaicVariant::kA, F8>(b); }
DEMOSAIC_AVX2 void Pass1BAvx2(const DemosaicBand& b) { Pass1Grouped<DemosaicVariant::kB, F8>(b); }
DEMOSAIC_AVX2 void Pass2Avx2(const DemosaicBand& b) { Pass2Grouped<F8>(b); }
DEMOSAIC_AVX2 void Pass3AAvx2(const DemosaicBand& b) { Pass3Grouped<DemosaicVariant::kA, F8>(b); }
DEMOSAIC_AVX2 void Pass3BAvx2(const DemosaicBand& b) { Pass3Grouped<DemosaicVariant::kB, F8>(b); }

}  // namespace

void DemosaicPass1A(const DemosaicBand& band) {
  EightLanes() ? Pass1AAvx2(band) : Pass1Grouped<DemosaicVariant::kA, F4>(band);
}
void DemosaicPass1B(const DemosaicBand& band) {
  EightLanes() ? Pass1BAvx2(band) : Pass1Grouped<DemosaicVariant::kB, F4>(band);
}
void DemosaicPass2(const DemosaicBand& band) { EightLanes() ? Pass2Avx2(band) : Pass2Grouped<F4>(band); }
void DemosaicPass3A(const DemosaicBand& band) {
  EightLanes() ? Pass3AAvx2(band) : Pass3Grouped<DemosaicVariant::kA, F4>(band);
}
void DemosaicPass3B(const DemosaicBand& band) {
  EightLanes() ? Pass3BAvx2(band) : Pass3Grouped<DemosaicVariant::kB, F4>(band);
}
void DemosaicPass1AScalar(const DemosaicBand& band) { Pass1PerPixel<DemosaicVariant::kA>(band); }
void DemosaicPass1BScalar(const DemosaicBand& band) { Pass1PerPixel<DemosaicVariant::kB>(band); }
void DemosaicPass2Scalar(const DemosaicBand& band) { RefineGreenPerPixel<false>(band, Pass2Kernel(band)); }
void DemosaicPass3AScalar(const DemosaicBand& band) {
  RefineGreenPerPixel<true>(band, Pass3Kernel<DemosaicVariant::kA>(band));
}
void DemosaicPass3BScalar(const DemosaicBand& band) {
  RefineGreenPerPixel<true>(band, Pass3Kernel<DemosaicVariant::kB>(band));
}

// Demosaic passes 4 to 6: the other chroma at red and blue pixels from the diagonals, red and blue at green
// pixels from the direct neighbours, and the re-filtering of the measured red and blue samples. All three
// read only values that no thread writes during the same pass.
//
// Frame of these passes: the top two inner rows, the last inner row, the left two inner columns and the
// last inner column. Frame pixels use simpler formulas that stay inside the raw plane's margins.
//
// A Highway kernel file (see DemosaicGreenLanes.cpp): the round is compiled for each vector level.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "process/DemosaicColourLanes.cpp"
#include "platform/Highway.h"

#include <algorithm>

#include "process/Demosaic.h"
#include "process/DemosaicKernels.h"
#include "process/DemosaicLanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace demosaic {
namespace HWY_NAMESPACE {

struct ColourGeometry {
  int bandFirst, bandEnd;
  int top, lastRow;    // first and last inner row
  int left, lastCol;   // first and last inner column
  float wl, c;         // white level and colour tolerance

  explicit ColourGeometry(const DemosaicBand& b) {
    BandRows(b, b.mTopMargin, b.mTopMargin + b.mInnerHeight, &bandFirst, &bandEnd);
    top = b.mTopMargin;
    lastRow = b.mTopMargin + b.mInnerHeight - 1;
    left = b.mLeftMargin;
    lastCol = b.mLeftMargin + b.mInnerWidth - 1;
    wl = static_cast<float>(b.mWhiteLevel);
    c = 0.00048828125f * wl;
  }
  bool FrameRow(int y) const { return y == top || y == top + 1 || y == lastRow; }
};

// ---- Passes 4 and 5: inverse-difference weights over four neighbours ----

// Weights u_k = 1 / (|g_k - gc| + c), normalised over the four.
template <class T>
HWY_INLINE void NeighbourWeights(T gc, T g1, T g2, T g3, T g4, T cTol, T* w1, T* w2, T* w3, T* w4) {
  T one = Splat(1.0f, gc);
  T u1 = one / (Abs(g1 - gc) + cTol);
  T u2 = one / (Abs(g2 - gc) + cTol);
  T u3 = one / (Abs(g3 - gc) + cTol);
  T u4 = one / (Abs(g4 - gc) + cTol);
  T sum = ((u1 + u2) + u3) + u4;
  *w1 = u1 / sum;
  *w2 = u2 / sum;
  *w3 = u3 / sum;
  *w4 = u4 / sum;
}

// Pass 4: the other chroma at a red or blue pixel from the four diagonal samples x1..x4 and greens g1..g4.
template <class T>
HWY_INLINE T Pass4Pixel(T gc, T g1, T g2, T g3, T g4, T x1, T x2, T x3, T x4, T cTol, T wl) {
  T w1, w2, w3, w4;
  NeighbourWeights(gc, g1, g2, g3, g4, cTol, &w1, &w2, &w3, &w4);
  T v = (((w1 * x1 + w2 * x2) + w3 * x3) + w4 * x4) +
        0.5f * (((w1 * (gc - g1) + w2 * (gc - g2)) + w3 * (gc - g3)) + w4 * (gc - g4));
  return ClampToWhite(v, wl);
}

// Pass 5 at an interior green pixel: neighbours in the order S, N, W, E.
template <class T>
HWY_INLINE void Pass5Pixel(T gc, T gs, T gn, T gw, T ge, T rs, T rn, T rw, T re, T bs, T bn, T bw, T be, T cTol, T wl,
                       T* red, T* blue) {
  T w1, w2, w3, w4;
  NeighbourWeights(gc, gs, gn, gw, ge, cTol, &w1, &w2, &w3, &w4);
  T correction = 0.5f * (((w1 * (gc - gs) + w2 * (gc - gn)) + w3 * (gc - gw)) + w4 * (gc - ge));
  T r = (((w1 * rs + w2 * rn) + w3 * rw) + w4 * re) + correction;
  T b = (((w1 * bs + w2 * bn) + w3 * bw) + w4 * be) + correction;
  *red = ClampToWhite(r, wl);
  *blue = ClampToWhite(b, wl);
}

// ---- Pass 6: re-filtered red or blue at an interior red or blue pixel (branch-free form) ----

template <class T>
HWY_INLINE T Pass6Pixel(T c, T n, T s, T w, T e, T nw, T ne, T sw, T se, T cTol) {
  const T mV = (n + s) * 0.5f;
  const T mH = (w + e) * 0.5f;
  const T mD1 = (nw + se) * 0.5f;
  const T mD2 = (ne + sw) * 0.5f;
  const T devV = Abs(c - mV) + cTol;
  const T devH = Abs(c - mH) + cTol;
  const T devD1 = Abs(c - mD1) + cTol;
  const T devD2 = Abs(c - mD2) + cTol;
  const T k = 0.5f * devV / devH + 0.5f;
  const T wV = cTol / (devV * k);
  const T wH = k * cTol / devH;
  T dmin = MinOf(MinOf(devV, devH), MinOf(devD1, devD2));
  const auto diagonalWins = Or(And(devD1 < devV, devD1 < devH), And(And(devD2 < devD1, devD2 < devV), devD2 < devH));
  dmin = Select(diagonalWins, dmin, Select(devH >= devV, dmin * k, dmin / k));
  const T wC = cTol / dmin;
  return (wV * mV + wH * mH + wC * c) / (wV + wH + wC);
}

// ---- Passes 4 to 6 in one round (the grouped form) ----
//
// Each band works down its rows holding the greens and the red and blue of the last rows as rows of their
// own (a ring in the band's scratch): pass 4 two rows ahead of the row it finishes, pass 5 one row ahead,
// then pass 6, and red and blue go into the plane once. The two rows on either side of the band that passes
// 5 and 6 read are computed again from the same inputs (the greens, which no thread writes any more, and the
// raw plane) instead of being read from the neighbouring band, so no band waits for another, and every
// value is the one the three rounds give.
class ColourRounds {
 public:
  explicit ColourRounds(const DemosaicBand& b) : b_(b), geo_(b), w_(b.mInnerWidth), rw_(b.mRawWidth) {
    for (int k = 0; k < kColourRing; ++k) {
      g_[k] = b.mColourRows + static_cast<int64_t>(3 * k) * ColourRowLength(w_);
      r_[k] = g_[k] + ColourRowLength(w_);
      bl_[k] = r_[k] + ColourRowLength(w_);
    }
  }

  void Run() {
    const int s4First = std::max(geo_.top, geo_.bandFirst - 2), s4Last = std::min(geo_.lastRow, geo_.bandEnd + 1);
    const int s5First = std::max(geo_.top, geo_.bandFirst - 1), s5Last = std::min(geo_.lastRow, geo_.bandEnd);
    int nextGreen = std::max(geo_.top, s4First - 1);
    for (int t = s4First; t <= s4Last + 2; ++t) {
      if (t <= s4Last) {
        for (; nextGreen <= std::min(geo_.lastRow, t + 1); ++nextGreen) {
          const uint16_t* row = RgbRow(b_, nextGreen);
          uint16_t* green = Green(nextGreen);
          if (nextGreen >= geo_.bandFirst && nextGreen < geo_.bandEnd) {
            ExtractGreen(row, green, w_);
          } else {
            // A neighbouring band's row, whose red and blue that band writes meanwhile: its greens alone.
            for (int i = 0; i < w_; ++i) green[i] = row[3 * i + 1];
          }
        }
        Pass4Row(t);
      }
      if (t - 1 >= s5First && t - 1 <= s5Last) Pass5Row(t - 1);
      if (t - 2 >= geo_.bandFirst && t - 2 < geo_.bandEnd) {
        Pass6Row(t - 2);
        WriteRow(t - 2);
      }
    }
  }

 private:
  uint16_t* Green(int y) const { return g_[y & (kColourRing - 1)]; }
  uint16_t* Red(int y) const { return r_[y & (kColourRing - 1)]; }
  uint16_t* Blue(int y) const { return bl_[y & (kColourRing - 1)]; }
  // Raw row y from the first inner column.
  const uint16_t* Raw(int y) const { return RawRow(b_, y) + b_.mLeftMargin; }
  // Inner column of the row's first red or blue pixel, and that colour.
  int FirstColour(int y) const { return IsGreen(CfaColorAt(b_.mCfaPattern, y, b_.mLeftMargin)) ? 1 : 0; }
  int RowColour(int y) const { return CfaColorAt(b_.mCfaPattern, y, b_.mLeftMargin + FirstColour(y)); }
  bool Interior(int i) const { return i >= 2 && i < w_ - 1; }
  // Whether a group of lanes from inner column i ends before the last inner column.
  bool GroupFits(int i) const { return i + kLast < w_ - 1; }

  void Pass4Row(int y) {
    const uint16_t* raw = Raw(y);
    const int colour = RowColour(y);
    uint16_t* own = colour == 0 ? Red(y) : Blue(y);
    uint16_t* other = colour == 0 ? Blue(y) : Red(y);
    __builtin_memcpy(own, raw, sizeof(uint16_t) * w_);  // the samples; pass 5 fills the green pixels
    const bool frameRow = geo_.FrameRow(y);
    const uint16_t* gy = Green(y);
    const uint16_t* gu = frameRow ? nullptr : Green(y - 1);
    const uint16_t* gd = frameRow ? nullptr : Green(y + 1);
    const int64_t rw = rw_;
    auto one = [&](int i) {
      const uint16_t* r = raw + i;
      float g1, g2, g3, g4;
      if (frameRow || !Interior(i)) {
        g1 = r[-2 * rw - 1];
        g2 = r[-2 * rw + 1];
        g3 = r[2 * rw - 1];
        g4 = r[2 * rw + 1];
      } else {
        g1 = gu[i - 1];
        g2 = gu[i + 1];
        g3 = gd[i - 1];
        g4 = gd[i + 1];
      }
      other[i] = Trunc16(Pass4Pixel(float(gy[i]), g1, g2, g3, g4, float(r[-rw - 1]), float(r[-rw + 1]),
                                    float(r[rw - 1]), float(r[rw + 1]), geo_.c, geo_.wl));
    };
    int i = FirstColour(y);
    for (; i < w_ && (frameRow || i < 2); i += 2) one(i);
    if (frameRow) return;
    const Floats cTol = hn::Set(D(), geo_.c), wl = hn::Set(D(), geo_.wl);
    for (; GroupFits(i); i += kLast + 2) {
      const uint16_t* r = raw + i;
      const SamplePairs centre = Pairs(gy + i);
      const Floats v = Pass4Pixel(LowHalves(centre), LowHalves(Pairs(gu + i - 1)), LowHalves(Pairs(gu + i + 1)),
                             LowHalves(Pairs(gd + i - 1)), LowHalves(Pairs(gd + i + 1)),
                             LowHalves(Pairs(r - rw - 1)), LowHalves(Pairs(r - rw + 1)),
                             LowHalves(Pairs(r + rw - 1)), LowHalves(Pairs(r + rw + 1)), cTol, wl);
      StorePairs(WithLowHalves(hn::Zero(DI()), v), other + i);  // the green pixels' halves are pass 5's
    }
    for (; i < w_; i += 2) one(i);
  }

  void Pass5Row(int y) {
    const uint16_t* raw = Raw(y);
    const bool redAcross = RowColour(y) == 0;
    const bool frameRow = geo_.FrameRow(y);
    uint16_t* ry = Red(y);
    uint16_t* by = Blue(y);
    const uint16_t* gy = Green(y);
    const uint16_t *gu = nullptr, *gd = nullptr, *ru = nullptr, *rd = nullptr, *bu = nullptr, *bd = nullptr;
    if (!frameRow) {
      gu = Green(y - 1), gd = Green(y + 1), ru = Red(y - 1), rd = Red(y + 1), bu = Blue(y - 1), bd = Blue(y + 1);
    }
    const int64_t rw = rw_;
    auto one = [&](int i) {
      if (frameRow || !Interior(i)) {
        const uint16_t* r = raw + i;
        const float across = (float(r[-1]) + float(r[1])) * 0.5f;
        const float along = (float(r[-rw]) + float(r[rw])) * 0.5f;
        ry[i] = Trunc16(redAcross ? across : along);
        by[i] = Trunc16(redAcross ? along : across);
        return;
      }
      float red, blue;
      Pass5Pixel(float(gy[i]), float(gd[i]), float(gu[i]), float(gy[i - 1]), float(gy[i + 1]), float(rd[i]),
                 float(ru[i]), float(ry[i - 1]), float(ry[i + 1]), float(bd[i]), float(bu[i]), float(by[i - 1]),
                 float(by[i + 1]), geo_.c, geo_.wl, &red, &blue);
      ry[i] = Trunc16(red);
      by[i] = Trunc16(blue);
    };
    int i = 1 - FirstColour(y);
    for (; i < w_ && (frameRow || i < 2); i += 2) one(i);
    if (frameRow) return;
    const Floats cTol = hn::Set(D(), geo_.c), wl = hn::Set(D(), geo_.wl);
    // The first group's left neighbours, read only when a group fits: from the third sample of a row one
    // sample wide, a group's pairs would end past the row's padding.
    SamplePairs redLeft = hn::Zero(DI()), blueLeft = hn::Zero(DI());
    if (GroupFits(i)) redLeft = Pairs(ry + i - 1), blueLeft = Pairs(by + i - 1);
    for (; GroupFits(i); i += kLast + 2) {
      const SamplePairs green = Pairs(gy + i), red = Pairs(ry + i), blue = Pairs(by + i);
      Floats r, bv;
      Pass5Pixel(LowHalves(green), LowHalves(Pairs(gd + i)), LowHalves(Pairs(gu + i)),
                 LowHalves(Pairs(gy + i - 1)), HighHalves(green), LowHalves(Pairs(rd + i)),
                 LowHalves(Pairs(ru + i)), LowHalves(redLeft), HighHalves(red),
                 LowHalves(Pairs(bd + i)), LowHalves(Pairs(bu + i)), LowHalves(blueLeft),
                 HighHalves(blue), cTol, wl, &r, &bv);
      // The next group's left neighbours, read before the stores that rewrite their pairs (see RefineGreen).
      redLeft = Pairs(ry + i + kLast + 1);
      blueLeft = Pairs(by + i + kLast + 1);
      StorePairs(WithLowHalves(red, r), ry + i);
      StorePairs(WithLowHalves(blue, bv), by + i);
    }
    for (; i < w_; i += 2) one(i);
  }

  void Pass6Row(int y) {
    if (geo_.FrameRow(y)) return;  // the frame keeps its samples
    const bool red = RowColour(y) == 0;
    uint16_t* cy = red ? Red(y) : Blue(y);
    const uint16_t* cu = red ? Red(y - 1) : Blue(y - 1);
    const uint16_t* cd = red ? Red(y + 1) : Blue(y + 1);
    int i = FirstColour(y) + 2;
    const Floats cTol = hn::Set(D(), geo_.c);
    SamplePairs left = hn::Zero(DI());
    if (GroupFits(i)) left = Pairs(cy + i - 1);  // as in Pass5Row
    for (; GroupFits(i); i += kLast + 2) {
      const SamplePairs centre = Pairs(cy + i), above = Pairs(cu + i), below = Pairs(cd + i);
      const Floats v = Pass6Pixel(LowHalves(centre), LowHalves(above), LowHalves(below), LowHalves(left),
                             HighHalves(centre), LowHalves(Pairs(cu + i - 1)), HighHalves(above),
                             LowHalves(Pairs(cd + i - 1)), HighHalves(below), cTol);
      left = Pairs(cy + i + kLast + 1);  // before the store (see RefineGreen)
      StorePairs(WithLowHalves(centre, v), cy + i);
    }
    for (; i < w_ - 1; i += 2) {
      cy[i] = Trunc16(Pass6Pixel(float(cy[i]), float(cu[i]), float(cd[i]), float(cy[i - 1]), float(cy[i + 1]),
                                 float(cu[i - 1]), float(cu[i + 1]), float(cd[i - 1]), float(cd[i + 1]), geo_.c));
    }
  }

  void WriteRow(int y) const {
    uint16_t* row = RgbRow(b_, y);
    const uint16_t* red = Red(y);
    const uint16_t* blue = Blue(y);
    for (int i = 0; i < w_; ++i) {
      row[3 * i] = red[i];
      row[3 * i + 2] = blue[i];
    }
  }

  const DemosaicBand& b_;
  const ColourGeometry geo_;
  const int w_;
  const int64_t rw_;
  uint16_t* g_[kColourRing];
  uint16_t* r_[kColourRing];
  uint16_t* bl_[kColourRing];
};

void ColourPassesGrouped(const DemosaicBand& b) { ColourRounds(b).Run(); }

}  // namespace HWY_NAMESPACE
}  // namespace demosaic
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
using namespace demosaic;

void DemosaicColourPasses(const DemosaicBand& band) {
  AtActiveLevel(N_SSE4::ColourPassesGrouped, N_AVX2::ColourPassesGrouped, N_AVX3::ColourPassesGrouped)(band);
}
int64_t DemosaicColourScratchLength(int innerWidth) { return ColourScratchLength(innerWidth); }
#endif  // HWY_ONCE

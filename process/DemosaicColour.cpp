// Demosaic passes 4 to 6: the other chroma at red and blue pixels from the diagonals, red and blue at green
// pixels from the direct neighbours, and the re-filtering of the measured red and blue samples. All three
// read only values that no thread writes during the same pass.
//
// Frame of these passes: the top two inner rows, the last inner row, the left two inner columns and the
// last inner column. Frame pixels use simpler formulas that stay inside the raw plane's margins.
#include "process/Demosaic.h"
#include "process/DemosaicKernels.h"

using namespace demosaic;

namespace {

// The rows and columns a band of passes 4 to 6 covers, plus the constants every pixel formula
// shares. Each pass builds one of these at the start of its band.
struct ColourGeometry {
  int bandFirst, bandEnd;
  int top, lastRow;    // first and last inner row
  int left, lastCol;   // first and last inner column
  float wl, c;         // white level and colour tolerance

  explicit ColourGeometry(const DemosaicBand& b) {
    // BandRows is given the inner rows, from the top margin to the top margin plus the inner
    // height, so bandFirst and bandEnd stay within them.
    BandRows(b, b.mTopMargin, b.mTopMargin + b.mInnerHeight, &bandFirst, &bandEnd);
    top = b.mTopMargin;
    lastRow = b.mTopMargin + b.mInnerHeight - 1;
    left = b.mLeftMargin;
    lastCol = b.mLeftMargin + b.mInnerWidth - 1;
    wl = static_cast<float>(b.mWhiteLevel);
    // The tolerance is the white level divided by 2048, so a white level of 4095 gives about 2.0.
    // Pass 6 adds it to each deviation and uses it as the numerator of its weights.
    c = 0.00048828125f * wl;
  }
  // The frame is two rows and columns deep at the top and left edges but only one deep at the
  // bottom and right.
  bool FrameRow(int y) const { return y == top || y == top + 1 || y == lastRow; }
  bool FrameCol(int x) const { return x == left || x == left + 1 || x == lastCol; }
};

// Pass 4 at one red or blue pixel.
inline void Pass4At(const DemosaicBand& b, const ColourGeometry& g, int y, int x, int colour, bool frame) {
  const int64_t rw = b.mRawWidth;
  const uint16_t* r = RawRow(b, y) + x;
  uint16_t* px = RgbRow(b, y) + Px(b, x);
  float g1, g2, g3, g4;
  // At a red or blue site, raw positions two rows up or down and one column aside are green. The
  // margins of at least 2 keep them inside the raw plane. Elsewhere the greens come from the RGB
  // plane at the diagonal neighbours, as passes 1 to 3 left them.
  if (frame) {
    g1 = r[-2 * rw - 1];
    g2 = r[-2 * rw + 1];
    g3 = r[2 * rw - 1];
    g4 = r[2 * rw + 1];
  } else {
    const uint16_t* up = RgbRow(b, y - 1) + Px(b, x);
    const uint16_t* down = RgbRow(b, y + 1) + Px(b, x);
    g1 = up[-3 + 1];
    g2 = up[3 + 1];
    g3 = down[-3 + 1];
    g4 = down[3 + 1];
  }
  const float v = Pass4Pixel(float(px[1]), g1, g2, g3, g4, float(r[-rw - 1]), float(r[-rw + 1]),
                             float(r[rw - 1]), float(r[rw + 1]), g.c, g.wl);
  // Colour 0 (red) writes channel 2 and colour 2 (blue) writes channel 0. Each site receives the
  // chroma it did not measure.
  px[2 - colour] = Trunc16(v);
}

template <class G>
void Pass4(const DemosaicBand& b, bool simd) {
  const ColourGeometry g(b);
  const int64_t rw = b.mRawWidth;
  for (int y = g.bandFirst; y < g.bandEnd; ++y) {
    const int c0 = CfaColorAt(b.mCfaPattern, y, g.left);
    const int c1 = CfaColorAt(b.mCfaPattern, y, g.left + 1);
    // A row's chroma is whichever of its first two sites is not green. Starting there and stepping
    // by 2 visits only that colour's sites.
    const int colour = IsGreen(c0) ? c1 : c0;        // the row's red or blue
    const int xFirst = IsGreen(c0) ? g.left + 1 : g.left;
    const bool frameRow = g.FrameRow(y);
    int x = xFirst;
    // Left frame columns.
    for (; x <= g.lastCol && (frameRow || x < g.left + 2); x += 2) Pass4At(b, g, y, x, colour, true);
    // The loop above has already finished a frame row. On other rows it has done only the two left
    // frame columns.
    if (frameRow) continue;
    if (simd) {
      const uint16_t* raw = RawRow(b, y);
      uint16_t* row = RgbRow(b, y);
      const uint16_t* up = RgbRow(b, y - 1);
      const uint16_t* down = RgbRow(b, y + 1);
      const G cTol = Splat(g.c, G{});
      const G wl = Splat(g.wl, G{});
      // Lanes lie two columns apart, so raw gathers step by 2 samples and RGB gathers by 6 values.
      // Because a group's last column x + kLast<G> must stay left of lastCol, that frame column
      // always falls to the single-site loop.
      for (; x + kLast<G> < g.lastCol; x += kLast<G> + 2) {
        const int64_t i = Px(b, x) + 1;
        G v = Pass4Pixel(Gather<G>(row + i, 6), Gather<G>(up + i - 3, 6), Gather<G>(up + i + 3, 6),
                         Gather<G>(down + i - 3, 6), Gather<G>(down + i + 3, 6), Gather<G>(raw + x - rw - 1, 2),
                         Gather<G>(raw + x - rw + 1, 2), Gather<G>(raw + x + rw - 1, 2),
                         Gather<G>(raw + x + rw + 1, 2), cTol, wl);
        Scatter<G>(row + Px(b, x) + (2 - colour), 6, v);
      }
    }
    // The tail handles the sites left after the last whole group and treats lastCol as frame.
    for (; x <= g.lastCol; x += 2) Pass4At(b, g, y, x, colour, x == g.lastCol);
  }
}

// Pass 5 at one green pixel.
inline void Pass5At(const DemosaicBand& b, const ColourGeometry& g, int y, int x, bool redAcross, bool frame) {
  uint16_t* px = RgbRow(b, y) + Px(b, x);
  // Frame green sites average their two raw row neighbours (across) and their two column
  // neighbours (along). redAcross says which of the two pairs is red: the row's non-green sites
  // carry that colour.
  if (frame) {
    const int64_t rw = b.mRawWidth;
    const uint16_t* r = RawRow(b, y) + x;
    const float across = (float(r[-1]) + float(r[1])) * 0.5f;
    const float along = (float(r[-rw]) + float(r[rw])) * 0.5f;
    px[0] = Trunc16(redAcross ? across : along);
    px[2] = Trunc16(redAcross ? along : across);
    return;
  }
  const uint16_t* up = RgbRow(b, y - 1) + Px(b, x);
  const uint16_t* down = RgbRow(b, y + 1) + Px(b, x);
  float red, blue;
  // Elsewhere red and blue are computed from the RGB values of the four direct neighbours and the
  // greens. This needs pass 4 to have filled both chroma at those neighbours.
  Pass5Pixel(float(px[1]), float(down[1]), float(up[1]), float(px[-3 + 1]), float(px[3 + 1]), float(down[0]),
             float(up[0]), float(px[-3]), float(px[3]), float(down[2]), float(up[2]), float(px[-3 + 2]),
             float(px[3 + 2]), g.c, g.wl, &red, &blue);
  px[0] = Trunc16(red);
  px[2] = Trunc16(blue);
}

template <class G>
void Pass5(const DemosaicBand& b, bool simd) {
  const ColourGeometry g(b);
  for (int y = g.bandFirst; y < g.bandEnd; ++y) {
    const int c0 = CfaColorAt(b.mCfaPattern, y, g.left);
    const int c1 = CfaColorAt(b.mCfaPattern, y, g.left + 1);
    const int other = IsGreen(c0) ? c1 : c0;  // colour of the row's non-green samples
    const bool redAcross = other == 0;
    // Green sites have the other parity: the first column when it is green, otherwise the second.
    const int xFirst = IsGreen(c0) ? g.left : g.left + 1;
    const bool frameRow = g.FrameRow(y);
    int x = xFirst;
    for (; x <= g.lastCol && (frameRow || x < g.left + 2); x += 2) Pass5At(b, g, y, x, redAcross, true);
    if (frameRow) continue;
    if (simd) {
      uint16_t* row = RgbRow(b, y);
      const uint16_t* up = RgbRow(b, y - 1);
      const uint16_t* down = RgbRow(b, y + 1);
      const G cTol = Splat(g.c, G{});
      const G wl = Splat(g.wl, G{});
      // Each lane's arguments sit at fixed offsets from its pixel's first value. Offsets -3 to -1
      // are the left pixel's three channels and +3 to +5 the right pixel's, in the same order as
      // the single-site call.
      for (; x + kLast<G> < g.lastCol; x += kLast<G> + 2) {
        const int64_t i = Px(b, x);
        G red, blue;
        Pass5Pixel(Gather<G>(row + i + 1, 6), Gather<G>(down + i + 1, 6), Gather<G>(up + i + 1, 6),
                   Gather<G>(row + i - 2, 6), Gather<G>(row + i + 4, 6), Gather<G>(down + i, 6),
                   Gather<G>(up + i, 6), Gather<G>(row + i - 3, 6), Gather<G>(row + i + 3, 6),
                   Gather<G>(down + i + 2, 6), Gather<G>(up + i + 2, 6), Gather<G>(row + i - 1, 6),
                   Gather<G>(row + i + 5, 6), cTol, wl, &red, &blue);
        Scatter<G>(row + i, 6, red);
        Scatter<G>(row + i + 2, 6, blue);
      }
    }
    for (; x <= g.lastCol; x += 2) Pass5At(b, g, y, x, redAcross, x == g.lastCol);
  }
}

// Pass 6 at one red or blue pixel of channel ch.
inline void Pass6At(const DemosaicBand& b, const ColourGeometry& g, int y, int x, int ch) {
  uint16_t* px = RgbRow(b, y) + Px(b, x);
  // Frame sites take back their raw sample without filtering.
  if (g.FrameRow(y) || g.FrameCol(x)) {
    px[ch] = RawRow(b, y)[x];
    return;
  }
  const uint16_t* up = RgbRow(b, y - 1) + Px(b, x);
  const uint16_t* down = RgbRow(b, y + 1) + Px(b, x);
  const float c = px[ch];
  const float n = up[ch], s = down[ch], w = px[ch - 3], e = px[ch + 3];
  const float nw = up[ch - 3], ne = up[ch + 3], sw = down[ch - 3], se = down[ch + 3];
  const float mV = (n + s) * 0.5f;
  const float mH = (w + e) * 0.5f;
  const float mD1 = (nw + se) * 0.5f;
  const float mD2 = (ne + sw) * 0.5f;
  // Adding the tolerance keeps every deviation at least g.c, so none is zero while the white level
  // is positive.
  const float devV = Abs(c - mV) + g.c;
  const float devH = Abs(c - mH) + g.c;
  const float devD1 = Abs(c - mD1) + g.c;
  const float devD2 = Abs(c - mD2) + g.c;
  const float k = 0.5f * devV / devH + 0.5f;
  const float wV = g.c / (devV * k);
  const float wH = k * g.c / devH;
  float dmin = Min(Min(devV, devH), Min(devD1, devD2));
  // A diagonal wins when its deviation is strictly below both the vertical and horizontal ones;
  // the second diagonal must also be strictly below the first. Otherwise dmin is multiplied by k
  // when devH is at least devV, and divided by k when it is not.
  const bool diagonalWins = (devD1 < devV && devD1 < devH) || (devD2 < devD1 && devD2 < devV && devD2 < devH);
  if (!diagonalWins) {
    if (devH >= devV) {
      dmin *= k;
    } else {
      dmin /= k;
    }
  }
  const float wC = g.c / dmin;
  // With tolerance 2, centre 100, north and south 100, west and east 110 and distant diagonals:
  // devV is 2, devH 12, k about 0.583, wV about 1.714 and wH about 0.097. dmin becomes about
  // 1.167, so wC is about 1.714 and the result is about 100.3, stored as 100.
  px[ch] = Trunc16((wV * mV + wH * mH + wC * c) / (wV + wH + wC));
}

template <class G>
void Pass6(const DemosaicBand& b, bool simd) {
  const ColourGeometry g(b);
  for (int y = g.bandFirst; y < g.bandEnd; ++y) {
    const int c0 = CfaColorAt(b.mCfaPattern, y, g.left);
    const int c1 = CfaColorAt(b.mCfaPattern, y, g.left + 1);
    const int ch = IsGreen(c0) ? c1 : c0;
    int x = IsGreen(c0) ? g.left + 1 : g.left;
    // Pass6At checks the frame itself, so frame rows go entirely to the final loop. Other rows
    // handle their left frame columns one site at a time before the groups start.
    if (simd && !g.FrameRow(y)) {
      for (; x < g.left + 2; x += 2) Pass6At(b, g, y, x, ch);
      uint16_t* row = RgbRow(b, y);
      const uint16_t* up = RgbRow(b, y - 1);
      const uint16_t* down = RgbRow(b, y + 1);
      const G cTol = Splat(g.c, G{});
      for (; x + kLast<G> < g.lastCol; x += kLast<G> + 2) {
        const int64_t i = Px(b, x) + ch;
        // Every value read lies at green sites or at the other chroma's sites, which this pass
        // never writes. Writing results in place therefore never changes what later groups read.
        G v = Pass6Pixel(Gather<G>(row + i, 6), Gather<G>(up + i, 6), Gather<G>(down + i, 6),
                         Gather<G>(row + i - 3, 6), Gather<G>(row + i + 3, 6), Gather<G>(up + i - 3, 6),
                         Gather<G>(up + i + 3, 6), Gather<G>(down + i - 3, 6), Gather<G>(down + i + 3, 6), cTol);
        Scatter<G>(row + i, 6, v);
      }
    }
    for (; x <= g.lastCol; x += 2) Pass6At(b, g, y, x, ch);
  }
}

// These are the pass templates built under DEMOSAIC_AVX2 for the wide groups.
DEMOSAIC_AVX2 void Pass4Avx2(const DemosaicBand& b) { Pass4<F8>(b, true); }
DEMOSAIC_AVX2 void Pass5Avx2(const DemosaicBand& b) { Pass5<F8>(b, true); }
DEMOSAIC_AVX2 void Pass6Avx2(const DemosaicBand& b) { Pass6<F8>(b, true); }

}  // namespace

// UseWideGroups chooses the wide build on each call; otherwise the narrower groups run.
void DemosaicPass4(const DemosaicBand& band) { UseWideGroups() ? Pass4Avx2(band) : Pass4<F4>(band, true); }
void DemosaicPass5(const DemosaicBand& band) { UseWideGroups() ? Pass5Avx2(band) : Pass5<F4>(band, true); }
void DemosaicPass6(const DemosaicBand& band) { UseWideGroups() ? Pass6Avx2(band) : Pass6<F4>(band, true); }
// These versions run every site through the single-site functions, with simd false.
void DemosaicPass6Scalar(const DemosaicBand& band) { Pass6<F4>(band, false); }
void DemosaicPass4Scalar(const DemosaicBand& band) { Pass4<F4>(band, false); }
void DemosaicPass5Scalar(const DemosaicBand& band) { Pass5<F4>(band, false); }

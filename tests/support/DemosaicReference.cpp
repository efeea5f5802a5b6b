/*
 * Computes the reference demosaic passes over one band. Each exported function builds a
 * ReferenceBand around the band and runs one pass over the band's rows that fall inside the inner
 * area, writing 16-bit RGB into the band's interleaved output plane. Pass 1 estimates green at
 * every site from the raw mosaic. Passes 2 and 3 rewrite green in place at non-green and then
 * green sites. Pass 4 fills the opposite colour at red and blue sites, pass 5 fills red and blue
 * at green sites, and pass 6 re-smooths each red or blue site's own colour. Each pass reads what
 * the earlier ones stored, and the variant changes coefficients only in passes 1 and 3.
 */
#include "support/DemosaicReference.h"

#include <algorithm>
#include <cmath>

namespace demosaic_test {
namespace {

// A short-lived view of one band: it caches the margins, inner size and white level, and clamps
// the band's rows to the inner area. It holds a reference to the band, so the band must outlive
// it.
class ReferenceBand {
 public:
  ReferenceBand(const DemosaicBand& band, DemosaicVariant variant)
      : band_(band), b_(variant == DemosaicVariant::kB), wl_(band.mWhiteLevel) {
    top_ = band.mTopMargin;
    left_ = band.mLeftMargin;
    w_ = band.mInnerWidth;
    h_ = band.mInnerHeight;
    // first_ never lies above the inner area, and end_ never lies below first_. A band wholly
    // outside the area gets an empty range: top 2, height 4 and rows 10 to 20 give first_ = 10 and
    // end_ = max(10, 6) = 10.
    first_ = std::max(band.mFirstRow, top_);
    end_ = std::max(first_, std::min(band.mEndRow, top_ + h_));
  }

  void Pass1() {
    // The directional differences d[k] = X1 + a*C + bb*(C + X2) vanish on a flat patch in both
    // variants. With C = X1 = X2 = 100, variant A gives -25 + 100 - 75 = 0 and variant B gives -50
    // + 100 - 50 = 0.
    const float a = b_ ? -0.5f : -0.25f;
    const float bb = b_ ? -0.25f : -0.375f;
    // e is a small fraction of the white level. It keeps the weights e / (c + e) finite at zero
    // cost and keeps the ratio Z defined when V or H is 0.
    const float e = 0.0005f * wl_;
    for (int y = first_; y < end_; ++y) {
      for (int x = left_; x < left_ + w_; ++x) {
        const int col = Colour(y, x);
        // A green site keeps its raw sample as green. A red or blue site keeps its sample in its
        // own channel and gets green estimated below.
        if (col == 1) {
          Out(y, x, 1) = RawSample(y, x);
          continue;
        }
        Out(y, x, col) = RawSample(y, x);
        const float C = Raw(y, x);
        const int dy[4] = {-1, 1, 0, 0}, dx[4] = {0, 0, -1, 1};  // N, S, W, E
        float X1[4], X2[4], d[4];
        for (int k = 0; k < 4; ++k) {
          X1[k] = Raw(y + dy[k], x + dx[k]);
          X2[k] = Raw(y + 2 * dy[k], x + 2 * dx[k]);
          d[k] = (a * C + X1[k]) + bb * (C + X2[k]);
        }
        // G0 is the centre plus the mean of the four directional differences. m5 is the mean of
        // the centre and the four same-colour samples two pixels away.
        const float G0 = C + 0.25f * (d[0] + d[1] + d[2] + d[3]);
        const float m5 = 0.2f * (X2[0] + X2[1] + X2[2] + X2[3] + C);
        // A non-positive mean or estimate leaves the ratio r without meaning. The plain estimate
        // is stored instead (0 when it is not positive) and the directional weighting is skipped.
        if (m5 <= 0 || G0 <= 0) {
          Out(y, x, 1) = G0 > 0 ? Store(G0) : 0;
          continue;
        }
        // L is the centre scaled by the ratio of the green estimate to the local mean of its own
        // colour. gdev and cdev measure how far each green neighbour, and each far same-colour
        // sample scaled the same way, lies from L.
        const float r = G0 / m5;
        const float L = r * C;
        float gdev[4], cdev[4];
        for (int k = 0; k < 4; ++k) {
          gdev[k] = std::fabs(L - X1[k]);
          cdev[k] = std::fabs(L - r * X2[k]);
        }
        // M removes a share of the smallest deviations, so each cost c[k] measures how much worse
        // its direction is than the best. m, the smaller of the two green gradients, lifts every
        // cost by the same amount.
        const float M = -0.66f * (*std::min_element(cdev, cdev + 4) + *std::min_element(gdev, gdev + 4));
        float J = std::fabs(X1[2] - X1[3]);
        float K = std::fabs(X1[0] - X1[1]);
        const float m = std::min(J, K);
        float c[4];
        for (int k = 0; k < 4; ++k) c[k] = 0.66f * (gdev[k] + cdev[k] + M) + m;
        float V = c[0] + c[1];
        float H = c[2] + c[3];
        // J is the west-east green gradient and K the north-south one. When they disagree with the
        // cost sums about which axis is smoother (J < K while V < H, or the reverse), both
        // gradients become their mean and are added to both sums. Otherwise V takes K and H takes
        // J.
        if ((J < K && V < H) || (J > K && V > H)) {
          const float mean = (J + K) * 0.5f;
          J = K = mean;
          V += mean;
          H += mean;
        } else {
          V += K;
          H += J;
        }
        // Equal sums give no preferred axis, so each direction only gets its own axis's gradient
        // added.
        if (V == H) {
          c[0] += K;
          c[1] += K;
          c[2] += J;
          c[3] += J;
        } else {
          // Z > 1 means the vertical sum is the larger, and the vertical costs are then multiplied
          // by Z. Z < 1 multiplies the horizontal costs by 1 / Z, so the costlier axis is
          // penalised further.
          float Z = (V + e) / (H + e);
          // When the two gradients are close, t = |K - J| * 40 / white level lies in [0, 1) and
          // pulls Z toward 1 and both gradients toward the larger one. For example, white level
          // 1000 and |K - J| = 10 give t = 0.4 and Z = 0.4 Z + 0.6.
          if (std::fabs(K - J) < 0.025f * wl_) {
            const float t = std::fabs(K - J) * 40 * (1 / static_cast<float>(wl_));
            Z = Z * t + (1 - t);
            const float mx = std::max(J, K);
            J = t * J + (1 - t) * mx;
            K = t * K + (1 - t) * mx;
          }
          c[0] += K;
          c[1] += K;
          c[2] += J;
          c[3] += J;
          if (Z > 1) {
            c[0] *= Z;
            c[1] *= Z;
          } else if (Z < 1) {
            c[2] *= 1 / Z;
            c[3] *= 1 / Z;
          }
        }
        // Each direction is weighted e / (c + e): 1 at zero cost, falling as the cost grows. Green
        // is the centre plus the weighted mean of the directional differences, clamped to 0 to
        // white level.
        float sw = 0, swd = 0;
        for (int k = 0; k < 4; ++k) {
          const float wk = e / (c[k] + e);
          swd += wk * d[k];
          sw += wk;
        }
        Out(y, x, 1) = Clamped(C + swd / sw);
      }
    }
  }

  // Rewrites green at red and blue sites, two pixels in from every side of the inner area. Out is
  // rewritten in raster order, so neighbours above and to the left already hold this pass's
  // result. The rows just outside the band come from the seam copies through G.
  void Pass2() {
    const float e = 0.0005f * wl_;
    for (int y = first_; y < end_; ++y) {
      for (int x = left_; x < left_ + w_; ++x) {
        if (!InGreenInterior(y, x) || Colour(y, x) == 1) continue;
        const float C = G(y, x);
        // The cost is the centre's distance from the pair's mean, plus 0.175 times the pair's
        // spread and the centre's distance from each member.
        auto cost = [&](float P, float Q) {
          return std::fabs(C - (P + Q) * 0.5f) + 0.175f * (std::fabs(P - Q) + std::fabs(C - P) + std::fabs(C - Q));
        };
        const float NW = G(y - 1, x - 1), NE = G(y - 1, x + 1), SW = G(y + 1, x - 1), SE = G(y + 1, x + 1);
        const float c1 = cost(NW, SE), c2 = cost(NE, SW);
        const float c0 = std::min(cost(G(y - 1, x), G(y + 1, x)), cost(G(y, x - 1), G(y, x + 1)));
        const float cmin = std::min({c1, c2, c0});
        // Each cost is measured from the lowest, so the cheapest of the three gets weight 1. A
        // cost one e above it gets 0.5.
        const float w1 = e / (c1 - cmin + e), w2 = e / (c2 - cmin + e), w0 = e / (c0 - cmin + e);
        // diag interpolates between the pair, leaning toward the member nearer the centre. C = 10,
        // P = 12 and Q = 20 give dP = 2 and dQ = 10, so the result is 12 + 8 * 2 / 12 ≈ 13.33.
        // Equal distances give the mean.
        auto diag = [&](float P, float Q) {
          const float dP = std::fabs(C - P), dQ = std::fabs(C - Q);
          if (dQ < dP) return Q + (P - Q) * dQ / (dP + dQ);
          if (dP < dQ) return P + (Q - P) * dP / (dP + dQ);
          return (P + Q) * 0.5f;
        };
        const float D1 = diag(NW, SE), D2 = diag(NE, SW);
        // Each diagonal contributes its interpolation averaged with the centre. The straight pairs
        // only add weight to keeping C.
        Out(y, x, 1) = Store((0.5f * (w1 * (D1 + C) + w2 * (D2 + C)) + w0 * C) / (w1 + w2 + w0));
      }
    }
  }

  // Re-smooths green at green sites, over the same interior and in the same raster order as pass
  // 2. Variant B uses the smaller centre factor f and a three-way mean in mix.
  void Pass3() {
    const float e = 0.0005f * wl_;
    const float f = b_ ? e : 0.00075f * wl_;
    for (int y = first_; y < end_; ++y) {
      for (int x = left_; x < left_ + w_; ++x) {
        if (!InGreenInterior(y, x) || Colour(y, x) != 1) continue;
        const float C = G(y, x);
        const float N = G(y - 1, x), S = G(y + 1, x), W = G(y, x - 1), E = G(y, x + 1);
        const float diag[4] = {G(y - 1, x - 1), G(y - 1, x + 1), G(y + 1, x - 1), G(y + 1, x + 1)};
        float min8 = std::min({std::fabs(C - N), std::fabs(C - S), std::fabs(C - W), std::fabs(C - E)});
        for (float v : diag) min8 = std::min(min8, std::fabs(C - v));
        const float mV = (N + S) * 0.5f, mH = (W + E) * 0.5f;
        const float dV = std::fabs(C - mV), dH = std::fabs(C - mH);
        // pV penalises the north and south neighbours when the vertical mean lies farther from the
        // centre than the horizontal one. pH does the same for west and east.
        const float pV = std::max(0.0f, dV - dH), pH = std::max(0.0f, dH - dV);
        const float wN = e / (std::fabs(C - N) + pV + e), wS = e / (std::fabs(C - S) + pV + e);
        const float wW = e / (std::fabs(C - W) + pH + e), wE = e / (std::fabs(C - E) + pH + e);
        // wC grows when any of the eight neighbours is close to the centre, so a pixel that
        // matches its surroundings keeps more of the directional mix Cp.
        const float wC = f / (min8 + e);
        auto mix = [&](float v, float P, float Q) {
          return b_ ? (v + P + Q) * 0.3333f : (v + (P + Q) * 0.5f) * 0.5f;
        };
        float Cp;
        // Cp mixes the centre with the pair whose mean lies nearer to it. On a tie the vertical
        // mix is then mixed with the horizontal pair.
        if (dV < dH) {
          Cp = mix(C, N, S);
        } else if (dH < dV) {
          Cp = mix(C, W, E);
        } else {
          Cp = mix(mix(C, N, S), W, E);
        }
        Out(y, x, 1) = Store((wC * Cp + wN * N + wS * S + wW * W + wE * E) / (wC + wN + wS + wW + wE));
      }
    }
  }

  // Inverse-difference weights over four greens.
  void Weights(float GC, const float Gk[4], float w[4]) const {
    // c keeps every distance above zero, so four equal greens still give finite weights. The
    // weights sum to 1: distances 0, 0, 0 and c give u = 1/c three times and 1/(2c) once, so the
    // weights are 2/7, 2/7, 2/7 and 1/7.
    const float c = 0.00048828125f * wl_;
    float u[4], sum = 0;
    for (int k = 0; k < 4; ++k) {
      u[k] = 1 / (std::fabs(Gk[k] - GC) + c);
      sum += u[k];
    }
    for (int k = 0; k < 4; ++k) w[k] = u[k] / sum;
  }

  // At red and blue sites, fills the other of the two colours (channel 2 - col, so 0 becomes 2 and
  // 2 becomes 0). It uses the four diagonal raw samples plus half the weighted difference between
  // the centre green and the neighbours' greens.
  void Pass4() {
    for (int y = first_; y < end_; ++y) {
      for (int x = left_; x < left_ + w_; ++x) {
        const int col = Colour(y, x);
        if (col == 1) continue;
        const int dy[4] = {-1, -1, 1, 1}, dx[4] = {-1, 1, -1, 1};  // NW, NE, SW, SE
        const bool frame = InColourFrame(y, x);
        float X[4], Gk[4], w[4];
        for (int k = 0; k < 4; ++k) {
          X[k] = Raw(y + dy[k], x + dx[k]);
          // In the colour frame, the neighbours' greens are read from the raw plane at the offsets
          // shown, not from the green plane.
          Gk[k] = frame ? Raw(y + 2 * dy[k], x + dx[k]) : G(y + dy[k], x + dx[k]);
        }
        const float GC = G(y, x);
        Weights(GC, Gk, w);
        float a = 0, corr = 0;
        for (int k = 0; k < 4; ++k) {
          a += w[k] * X[k];
          corr += w[k] * (GC - Gk[k]);
        }
        Out(y, x, 2 - col) = Clamped(a + 0.5f * corr);
      }
    }
  }

  // At green sites, fills red and blue. In the frame only plain means of the raw neighbours are
  // used. redAcross tells whether red lies to the left and right, and so which mean goes to red
  // and which to blue.
  void Pass5() {
    for (int y = first_; y < end_; ++y) {
      for (int x = left_; x < left_ + w_; ++x) {
        if (Colour(y, x) != 1) continue;
        const bool redAcross = Colour(y, x - 1) == 0;
        if (InColourFrame(y, x)) {
          const float across = (Raw(y, x - 1) + Raw(y, x + 1)) * 0.5f;
          const float along = (Raw(y - 1, x) + Raw(y + 1, x)) * 0.5f;
          Out(y, x, 0) = Store(redAcross ? across : along);
          Out(y, x, 2) = Store(redAcross ? along : across);
          continue;
        }
        const int dy[4] = {1, -1, 0, 0}, dx[4] = {0, 0, -1, 1};  // S, N, W, E
        float Gk[4], w[4];
        for (int k = 0; k < 4; ++k) Gk[k] = G(y + dy[k], x + dx[k]);
        const float GC = G(y, x);
        Weights(GC, Gk, w);
        // Both targets share one set of weights from the green differences and get the same
        // half-weight correction as pass 4.
        for (int target : {0, 2}) {
          float a = 0, corr = 0;
          for (int k = 0; k < 4; ++k) {
            const int ny = y + dy[k], nx = x + dx[k];
            // The raw sample where the neighbour measures this colour, else what pass 4 stored there.
            const float v = Colour(ny, nx) == target ? Raw(ny, nx) : static_cast<float>(Out(ny, nx, target));
            a += w[k] * v;
            corr += w[k] * (GC - Gk[k]);
          }
          Out(y, x, target) = Clamped(a + 0.5f * corr);
        }
      }
    }
  }

  // Re-smooths red and blue at their own sites from the values of that channel that the earlier
  // passes left around them. Frame pixels get their raw sample back instead.
  void Pass6() {
    const float c = 0.00048828125f * wl_;
    for (int y = first_; y < end_; ++y) {
      for (int x = left_; x < left_ + w_; ++x) {
        const int ch = Colour(y, x);
        if (ch == 1) continue;
        if (InColourFrame(y, x)) {
          Out(y, x, ch) = RawSample(y, x);
          continue;
        }
        auto at = [&](int dy, int dx) { return static_cast<float>(Out(y + dy, x + dx, ch)); };
        const float C = at(0, 0);
        const float mV = (at(-1, 0) + at(1, 0)) * 0.5f, mH = (at(0, -1) + at(0, 1)) * 0.5f;
        const float mD1 = (at(-1, -1) + at(1, 1)) * 0.5f, mD2 = (at(-1, 1) + at(1, -1)) * 0.5f;
        const float devV = std::fabs(C - mV) + c, devH = std::fabs(C - mH) + c;
        const float devD1 = std::fabs(C - mD1) + c, devD2 = std::fabs(C - mD2) + c;
        // K compares the vertical deviation with the horizontal one. Equal deviations give K = 1
        // and wV = wH. A vertical deviation three times the horizontal gives K = 2, wV = c / (6
        // devH) and wH = 2c / devH.
        const float K = 0.5f * devV / devH + 0.5f;
        const float wV = c / (devV * K), wH = K * c / devH;
        float dmin = std::min({devV, devH, devD1, devD2});
        // The smallest deviation sets the centre weight. Unless a diagonal is the most consistent,
        // it is multiplied by K ≤ 1 or divided by K > 1. Either way it can only shrink, so the
        // centre weight can only grow.
        if ((devD1 < devV && devD1 < devH) || (devD2 < devD1 && devD2 < devV && devD2 < devH)) {
          // a diagonal is the most consistent pair: the centre weight stays
        } else if (devH >= devV) {
          dmin *= K;
        } else {
          dmin /= K;
        }
        const float wC = c / dmin;
        Out(y, x, ch) = Store((wV * mV + wH * mH + wC * C) / (wV + wH + wC));
      }
    }
  }

 private:
  // Raw reads use full raw-image coordinates with stride mRawWidth. Out uses coordinates relative
  // to the inner area, row width w_, with three channels interleaved.
  uint16_t RawSample(int y, int x) const { return band_.mRawPlane[static_cast<int64_t>(y) * band_.mRawWidth + x]; }
  float Raw(int y, int x) const { return RawSample(y, x); }
  uint16_t& Out(int y, int x, int c) {
    return band_.mRgb16Plane[(static_cast<int64_t>(y - top_) * w_ + (x - left_)) * 3 + c];
  }
  // Green at (y, x): in passes 2 and 3 the rows just outside the band are the seam copies, where there are
  // some (another band rewrites those rows in the same pass).
  float G(int y, int x) {
    // The row just above first_ and the row at end_ read the band's seam copies when they exist. A
    // seam row is indexed like an Out row, with x relative to left_.
    const uint16_t* seam = y == first_ - 1 ? band_.mSeamRowAbove : y == end_ ? band_.mSeamRowBelow : nullptr;
    if (seam != nullptr) return seam[static_cast<int64_t>(x - left_) * 3 + 1];
    return Out(y, x, 1);
  }
  // Colour 3 is folded into 1, so both greens of the pattern count as green.
  int Colour(int y, int x) const {
    int c = CfaColorAt(band_.mCfaPattern, y, x);
    return c == 3 ? 1 : c;
  }
  // Store truncates toward zero and checks no range. Clamped first maps NaN and negatives to 0 and
  // caps at the white level.
  static uint16_t Store(float v) { return static_cast<uint16_t>(static_cast<int>(v)); }
  uint16_t Clamped(float v) const {
    if (std::isnan(v) || v < 0) return 0;
    if (v > wl_) return Store(wl_);
    return Store(v);
  }
  // Two pixels in from every side of the inner area.
  bool InGreenInterior(int y, int x) const {
    return y >= top_ + 2 && y < top_ + h_ - 2 && x >= left_ + 2 && x < left_ + w_ - 2;
  }
  // The top two rows, the left two columns, and the last row and last column of the inner area.
  bool InColourFrame(int y, int x) const {
    return y == top_ || y == top_ + 1 || y == top_ + h_ - 1 || x == left_ || x == left_ + 1 || x == left_ + w_ - 1;
  }

  const DemosaicBand& band_;
  bool b_;
  float wl_;
  int top_, left_, w_, h_;
  int first_, end_;  // the band's rows inside the inner area
};

}  // namespace

// Each call wraps the band in a fresh ReferenceBand. The variant matters only to passes 1 and 3,
// so the other passes use kA.
void ReferencePass1A(const DemosaicBand& band) { ReferenceBand(band, DemosaicVariant::kA).Pass1(); }
void ReferencePass1B(const DemosaicBand& band) { ReferenceBand(band, DemosaicVariant::kB).Pass1(); }
void ReferencePass2(const DemosaicBand& band) { ReferenceBand(band, DemosaicVariant::kA).Pass2(); }
void ReferencePass3A(const DemosaicBand& band) { ReferenceBand(band, DemosaicVariant::kA).Pass3(); }
void ReferencePass3B(const DemosaicBand& band) { ReferenceBand(band, DemosaicVariant::kB).Pass3(); }
void ReferencePass4(const DemosaicBand& band) { ReferenceBand(band, DemosaicVariant::kA).Pass4(); }
void ReferencePass5(const DemosaicBand& band) { ReferenceBand(band, DemosaicVariant::kA).Pass5(); }
void ReferencePass6(const DemosaicBand& band) { ReferenceBand(band, DemosaicVariant::kA).Pass6(); }

}  // namespace demosaic_test

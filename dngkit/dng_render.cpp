/*
 * Renders a negative's stage-3 image into an output-referred image. Render builds a per-pixel
 * Pipeline from the chosen camera profile and the negative's metadata: white balance, a
 * camera-to-ProPhoto matrix, hue/sat and look tables, exposure, a tone table, an output matrix and
 * an encoding table. It also builds two Axis filters that map the default crop onto the final
 * size. Both are handed by reference to dng_render_task, which resamples each tile horizontally,
 * then vertically, and runs every resampled pixel through the pipeline. When no profile yields
 * usable matrices, three-plane images are treated as balanced linear sRGB and other layouts as
 * gray.
 */
#include "dngkit/dng_render.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_area_task.h"
#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_resample.h"
#include "dngkit/dng_tag_types.h"

real64 WhiteXYToTemperature(real64 x, real64 y) {
  // McCamy's cubic in the slope from the epicentre of the isotemperature lines; the slope is limited to
  // where the cubic still rises with temperature.
  if (!std::isfinite(x) || !std::isfinite(y)) return 5000.0;
  // At or near y = 0.1858 the slope has no finite positive denominator, so the hottest temperature
  // is returned.
  const real64 denominator = 0.1858 - y;
  if (denominator >= -1.0e-6) return 50000.0;
  real64 n = (x - 0.3320) / denominator;
  n = std::max(n, -1.3);
  const real64 t = ((449.0 * n + 3525.0) * n + 6823.3) * n + 5520.33;
  // The result stays within 1000 to 50000 K, the same ceiling as the early return.
  return Pin_real64(1000.0, t, 50000.0);
}

// Maps light-source codes used as calibration illuminants to a colour temperature; unknown codes
// get 5000 K. Two unknown illuminants therefore give equal temperatures, which CalibrationWeight
// treats as a single calibration.
real64 IlluminantToTemperature(uint32 lightSource) {
  switch (lightSource) {
    case 1: return 5500.0;   // daylight
    case 2: return 4150.0;   // fluorescent
    case 3: return 2850.0;   // tungsten
    case 4: return 5500.0;   // flash
    case 9: return 5500.0;   // fine weather
    case 10: return 6500.0;  // cloudy
    case 11: return 7500.0;  // shade
    case 12: return 6400.0;  // daylight fluorescent
    case 13: return 5000.0;  // day white fluorescent
    case 14: return 4150.0;  // cool white fluorescent
    case 15: return 3525.0;  // white fluorescent
    case 16: return 3000.0;  // warm white fluorescent
    case 17: return 2856.0;  // standard light A
    case 18: return 4874.0;  // standard light B
    case 19: return 6774.0;  // standard light C
    case 20: return 5503.0;  // D55
    case 21: return 6504.0;  // D65
    case 22: return 7504.0;  // D75
    case 23: return 5003.0;  // D50
    case 24: return 3200.0;  // studio tungsten
    default: return 5000.0;
  }
}

namespace {

// The tone table holds kToneTableSize + 1 entries sampled evenly over [0, 1]. The encode table
// holds kEncodeTableSize entries spanning [0, 1] inclusive.
constexpr uint32 kToneTableSize = 4096;
constexpr uint32 kEncodeTableSize = 65536;

dng_vector_3 XYtoXYZ(const dng_xy_coord& xy) { return dng_vector_3(xy.x / xy.y, 1.0, (1.0 - xy.x - xy.y) / xy.y); }

bool FiniteMatrix(const dng_matrix& m) {
  for (uint32 r = 0; r < m.Rows(); ++r)
    for (uint32 c = 0; c < m.Cols(); ++c)
      if (!std::isfinite(m[r][c])) return false;
  return true;
}

// A missing or mis-sized second matrix returns the first one unchanged, as if weightA were 1.
dng_matrix Blend(const dng_matrix& a, const dng_matrix& b, real64 weightA) {
  if (b.IsEmpty() || b.Rows() != a.Rows() || b.Cols() != a.Cols()) return a;
  return weightA * a + (1.0 - weightA) * b;
}

// The weight of the first of two calibrations for a white of temperature t: linear in inverse temperature
// between the two, the nearer one beyond them.
real64 CalibrationWeight(real64 t, real64 t1, real64 t2) {
  if (t1 == t2) return 1.0;
  // For example, t = 4000 between t1 = 2856 and t2 = 6504 gives (0.000250 − 0.000154) / (0.000350
  // − 0.000154) ≈ 0.49. A white hotter than t2 goes negative and pins to 0.
  const real64 g = (1.0 / t - 1.0 / t2) / (1.0 / t1 - 1.0 / t2);
  return Pin_real64(0.0, g, 1.0);
}

// --- Hue / saturation / value tables -----------------------------------------------------------------------

struct HueSatTable {
  uint32 hues = 0;
  uint32 sats = 0;
  uint32 vals = 0;
  bool srgbValues = false;  // index and scale the value in sRGB encoding (tables with value divisions)
  // Entries are laid out value-major, then hue, then saturation: index = v·hues·sats + h·sats + s,
  // which is how the at() lambda in ApplyHueSat reads them.
  std::vector<dng_hue_sat_map::HSBModify> entries;
  // An empty table means the pipeline skips this stage.
  bool Active() const { return !entries.empty(); }
};

// Copies the deltas of the first map, or of the second when the first is invalid. It blends them
// with weightA only when both maps are valid and share all three division counts. A pair in which
// neither map is usable or non-identity yields an inactive table.
HueSatTable MakeTable(const dng_hue_sat_map& a, const dng_hue_sat_map* b, real64 weightA, uint32 encoding) {
  HueSatTable table;
  if (!a.IsValid() || a.IsIdentity()) {
    if (b == nullptr || !b->IsValid() || b->IsIdentity()) return table;
  }
  const dng_hue_sat_map& base = a.IsValid() ? a : *b;
  table.hues = base.HueDivisions();
  table.sats = base.SatDivisions();
  table.vals = base.ValDivisions();
  // At least two saturation divisions are needed because ApplyHueSat always interpolates between
  // s0 and s0 + 1.
  if (table.hues < 1 || table.sats < 2 || table.vals < 1) return HueSatTable();
  // Value is indexed in sRGB encoding only when the encoding asks for it and the table actually
  // has more than one value layer.
  table.srgbValues = encoding == encoding_sRGB && table.vals > 1;
  table.entries = base.Deltas();
  // A deltas array whose length disagrees with the divisions would be indexed out of range, so it
  // disables the table.
  if (table.entries.size() != static_cast<size_t>(table.hues) * table.sats * table.vals) return HueSatTable();
  const bool blend = b != nullptr && a.IsValid() && b->IsValid() && b->HueDivisions() == table.hues &&
                     b->SatDivisions() == table.sats && b->ValDivisions() == table.vals;
  if (blend) {
    const real32 wa = static_cast<real32>(weightA), wb = 1.0f - wa;
    for (size_t i = 0; i < table.entries.size(); ++i) {
      const auto& ea = a.Deltas()[i];
      const auto& eb = b->Deltas()[i];
      table.entries[i].fHueShift = wa * ea.fHueShift + wb * eb.fHueShift;
      table.entries[i].fSatScale = wa * ea.fSatScale + wb * eb.fSatScale;
      table.entries[i].fValScale = wa * ea.fValScale + wb * eb.fValScale;
    }
  }
  // Non-finite or negative entries become "no shift, scale 1", so a bad entry leaves the pixel
  // unchanged instead of spreading NaN or negatives.
  for (auto& e : table.entries) {
    if (!std::isfinite(e.fHueShift)) e.fHueShift = 0.0f;
    if (!std::isfinite(e.fSatScale) || e.fSatScale < 0.0f) e.fSatScale = 1.0f;
    if (!std::isfinite(e.fValScale) || e.fValScale < 0.0f) e.fValScale = 1.0f;
  }
  return table;
}

// This is the sRGB transfer curve on a clamped input, and DecodeSRGB is its inverse. For example,
// EncodeSRGB(0.5) ≈ 0.735, which decodes back to 0.5.
real32 EncodeSRGB(real32 x) {
  x = Pin_real32(0.0f, x, 1.0f);
  return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

real32 DecodeSRGB(real32 y) {
  y = Pin_real32(0.0f, y, 1.0f);
  return y <= 0.04045f ? y / 12.92f : std::pow((y + 0.055f) / 1.055f, 2.4f);
}

// RGB to hue (0 to 6), saturation and value, and back.
void RGBtoHSV(real32 r, real32 g, real32 b, real32& h, real32& s, real32& v) {
  // Hue is measured in sixths of a turn: red 0, green 2, blue 4. For example, (1, 0.5, 0) gives
  // delta = 1, red as the maximum, h = 0.5, s = 1 and v = 1.
  v = std::max(r, std::max(g, b));
  const real32 lo = std::min(r, std::min(g, b));
  const real32 delta = v - lo;
  s = v > 0.0f ? delta / v : 0.0f;
  if (delta <= 0.0f) {
    h = 0.0f;
  } else if (r == v) {
    h = (g - b) / delta;
    // Reds leaning toward magenta give a negative (g − b) and are wrapped into [5, 6).
    if (h < 0.0f) h += 6.0f;
  } else if (g == v) {
    h = 2.0f + (b - r) / delta;
  } else {
    h = 4.0f + (r - g) / delta;
  }
}

void HSVtoRGB(real32 h, real32 s, real32 v, real32& r, real32& g, real32& b) {
  if (s <= 0.0f) {
    r = g = b = v;
    return;
  }
  // A hue up to one turn outside [0, 6) is brought back before choosing a sector.
  if (h >= 6.0f) h -= 6.0f;
  if (h < 0.0f) h += 6.0f;
  // The min keeps the sector at 5 if the hue is still 6.0 after float wrapping.
  const int32 sector = std::min(static_cast<int32>(h), 5);
  const real32 f = h - static_cast<real32>(sector);
  const real32 p = v * (1.0f - s);
  const real32 q = v * (1.0f - s * f);
  const real32 t = v * (1.0f - s * (1.0f - f));
  switch (sector) {
    case 0: r = v; g = t; b = p; break;
    case 1: r = q; g = v; b = p; break;
    case 2: r = p; g = v; b = t; break;
    case 3: r = p; g = q; b = v; break;
    case 4: r = t; g = p; b = v; break;
    default: r = v; g = p; b = q; break;
  }
}

// Interpolates the table trilinearly at the pixel's HSV to get a hue shift in degrees, a
// saturation scale and a value scale, and applies them to rgb in place. Negative components count
// as 0.
void ApplyHueSat(const HueSatTable& table, real32 rgb[3]) {
  real32 h, s, v;
  RGBtoHSV(std::max(rgb[0], 0.0f), std::max(rgb[1], 0.0f), std::max(rgb[2], 0.0f), h, s, v);

  // Hue wraps around; saturation and value are clamped to the table.
  const real32 hf = h * (static_cast<real32>(table.hues) / 6.0f);
  // For example, with 6 hue divisions, h = 5.5 gives hf = 5.5, h0 = 5, hFrac = 0.5, and h1 wraps
  // to 0.
  int32 h0 = static_cast<int32>(hf);
  const real32 hFrac = hf - static_cast<real32>(h0);
  h0 = h0 % static_cast<int32>(table.hues);
  const int32 h1 = (h0 + 1) % static_cast<int32>(table.hues);

  const real32 sf = Pin_real32(0.0f, s, 1.0f) * static_cast<real32>(table.sats - 1);
  // s = 1 lands on the last division, which has no division above it, so s0 stops at sats − 2 with
  // sFrac = 1. For example, sats = 3 and sf = 2 give s0 = 1 and sFrac = 1.
  const int32 s0 = std::min(static_cast<int32>(sf), static_cast<int32>(table.sats) - 2);
  const real32 sFrac = sf - static_cast<real32>(s0);

  real32 vIndex = table.srgbValues ? EncodeSRGB(v) : Pin_real32(0.0f, v, 1.0f);
  int32 v0 = 0, v1 = 0;
  real32 vFrac = 0.0f;
  // A table with one value layer leaves vFrac at 0, and only layer 0 is read because the outer
  // loop below runs once.
  if (table.vals > 1) {
    const real32 vf = vIndex * static_cast<real32>(table.vals - 1);
    v0 = std::min(static_cast<int32>(vf), static_cast<int32>(table.vals) - 2);
    vFrac = vf - static_cast<real32>(v0);
    v1 = v0 + 1;
  }

  const uint32 hueStep = table.sats;
  const uint32 valStep = table.hues * table.sats;
  auto at = [&](int32 vi, int32 hi, int32 si) -> const dng_hue_sat_map::HSBModify& {
    return table.entries[static_cast<size_t>(vi) * valStep + static_cast<size_t>(hi) * hueStep + static_cast<size_t>(si)];
  };
  real32 shift = 0.0f, satScale = 0.0f, valScale = 0.0f;
  const int32 vs[2] = {v0, v1};
  const real32 vw[2] = {1.0f - vFrac, vFrac};
  const int32 hs[2] = {h0, h1};
  const real32 hw[2] = {1.0f - hFrac, hFrac};
  for (int32 iv = 0; iv < (table.vals > 1 ? 2 : 1); ++iv)
    for (int32 ih = 0; ih < 2; ++ih)
      for (int32 is = 0; is < 2; ++is) {
        const real32 w = (table.vals > 1 ? vw[iv] : 1.0f) * hw[ih] * (is == 0 ? 1.0f - sFrac : sFrac);
        // Corners with zero weight are skipped, so an exact grid hit reads only the corners that
        // matter.
        if (w == 0.0f) continue;
        const auto& e = at(vs[iv], hs[ih], s0 + is);
        shift += w * e.fHueShift;
        satScale += w * e.fSatScale;
        valScale += w * e.fValScale;
      }

  // The shift is in degrees, so 60 degrees moves the hue by one unit of the 0 to 6 scale.
  h += shift * (6.0f / 360.0f);
  while (h < 0.0f) h += 6.0f;
  while (h >= 6.0f) h -= 6.0f;
  // Saturation and value are capped at 1 after scaling, while hue wraps instead.
  s = std::min(s * satScale, 1.0f);
  if (table.srgbValues) {
    // In sRGB mode the value scale multiplies the encoded value, which is then decoded back to
    // linear.
    v = DecodeSRGB(std::min(vIndex * valScale, 1.0f));
  } else {
    v = std::min(v * valScale, 1.0f);
  }
  HSVtoRGB(h, s, v, rgb[0], rgb[1], rgb[2]);
}

// --- Tone curves ---------------------------------------------------------------------------------------------

// Samples a natural cubic spline through the points into table (size + 1 entries over [0, 1]), kept within
// [0, 1] and never falling.
void SplineTable(const std::vector<dng_tone_curve::point>& points, std::vector<real32>& table) {
  const size_t n = points.size();
  std::vector<real64> x(n), y(n), m(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    x[i] = points[i].x;
    y[i] = points[i].y;
  }
  // With only two points, m stays all zero and the curve is the straight line between them.
  if (n > 2) {
    // Second derivatives with zero curvature at both ends (tridiagonal solve).
    std::vector<real64> c(n, 0.0), d(n, 0.0);
    for (size_t i = 1; i + 1 < n; ++i) {
      const real64 h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
      const real64 a = h0, b = 2.0 * (h0 + h1), cc = h1;
      const real64 rhs = 6.0 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0);
      const real64 denom = b - a * c[i - 1];
      c[i] = cc / denom;
      d[i] = (rhs - a * d[i - 1]) / denom;
    }
    // Back-substitution runs from the last interior point down to index 1, and the end curvatures
    // m[0] and m[n − 1] stay 0.
    for (size_t i = n - 2; i >= 1; --i) m[i] = d[i] - c[i] * m[i + 1];
  }
  table.assign(kToneTableSize + 1, 0.0f);
  size_t seg = 0;
  real32 previous = 0.0f;
  for (uint32 k = 0; k <= kToneTableSize; ++k) {
    const real64 t = static_cast<real64>(k) / kToneTableSize;
    while (seg + 2 < n && t > x[seg + 1]) ++seg;
    const real64 h = x[seg + 1] - x[seg];
    const real64 a = (x[seg + 1] - t) / h, b = (t - x[seg]) / h;
    real64 value = a * y[seg] + b * y[seg + 1] + ((a * a * a - a) * m[seg] + (b * b * b - b) * m[seg + 1]) * h * h / 6.0;
    real32 v = static_cast<real32>(Pin_real64(0.0, value, 1.0));
    // Holding the output non-decreasing clips any dip the spline makes between points.
    if (v < previous) v = previous;
    table[k] = previous = v;
  }
  table[kToneTableSize] = std::max(table[kToneTableSize], previous);
}

// The curve used when the profile has none: lifts the mid-tones and rolls the highlights off gently, with a
// slight toe (linear in, linear out).
std::vector<dng_tone_curve::point> DefaultToneCurve() {
  return {{0.0f, 0.0f},   {0.01f, 0.0085f}, {0.04f, 0.045f}, {0.10f, 0.135f}, {0.18f, 0.245f},
          {0.30f, 0.39f}, {0.50f, 0.6f},    {0.75f, 0.83f},  {1.0f, 1.0f}};
}

// --- The per-pixel pipeline ----------------------------------------------------------------------------------

struct Pipeline {
  uint32 srcPlanes = 3;
  bool monoSource = false;
  // When true, each camera value is first mixed by the reference matrix before the white-balance
  // gain.
  bool useReference = false;
  // reference[k][j] weights camera plane j in output plane k; only the first srcPlanes rows and
  // columns are used.
  real32 reference[kMaxColorPlanes][kMaxColorPlanes] = {};
  // Per-plane gain applied after the reference matrix, followed by clamping to [0, 1].
  real32 wbScale[kMaxColorPlanes] = {1.0f, 1.0f, 1.0f, 1.0f};
  // Rows are ProPhoto RGB and columns are camera planes; only the first srcPlanes columns are
  // read.
  real32 cameraToWorking[3][kMaxColorPlanes] = {};
  HueSatTable hueSat;
  HueSatTable look;
  // A linear gain equal to 2 raised to the exposure in stops.
  real32 exposure = 1.0f;
  std::vector<real32> tone;
  uint32 outPlanes = 3;
  // Only the first outPlanes rows are read.
  real32 workingToOutput[3][3] = {};
  std::vector<real32> encode;

  // Interpolates linearly between neighbouring tone entries; NaN and non-positive inputs take the
  // first entry. For example, x = 0.5 gives f = 2048 with frac 0, so the result is tone[2048].
  // Since x < 1, i + 1 never exceeds kToneTableSize.
  real32 Tone(real32 x) const {
    if (!(x > 0.0f)) return tone[0];
    if (x >= 1.0f) return tone[kToneTableSize];
    const real32 f = x * static_cast<real32>(kToneTableSize);
    const uint32 i = static_cast<uint32>(f);
    const real32 frac = f - static_cast<real32>(i);
    return tone[i] + frac * (tone[i + 1] - tone[i]);
  }

  // Uses the nearest entry rather than interpolating. For example, x = 0.5 gives index
  // floor(32767.5 + 0.5) = 32768.
  real32 Encode(real32 x) const {
    if (!(x > 0.0f)) return encode[0];
    if (x >= 1.0f) return encode[kEncodeTableSize - 1];
    return encode[static_cast<uint32>(x * static_cast<real32>(kEncodeTableSize - 1) + 0.5f)];
  }

  // Tone that keeps the hue: the curve sets the largest and smallest components, the middle one keeps its
  // relative place between them.
  void ToneRGB(real32 rgb[3]) const {
    // For example, (0.2, 0.5, 0.4) gives hi = 1, lo = 0 and mid = 2. Plane 2 sits two thirds of
    // the way up, so it becomes tLo + (2/3)·(tHi − tLo).
    int32 hi = 0, lo = 0;
    for (int32 i = 1; i < 3; ++i) {
      if (rgb[i] > rgb[hi]) hi = i;
      if (rgb[i] < rgb[lo]) lo = i;
    }
    // When all three are equal, hi and lo are both 0, which would make mid 3 and the divisor 0;
    // the gray path avoids both.
    if (rgb[hi] <= rgb[lo]) {
      const real32 t = Tone(rgb[hi]);
      rgb[0] = rgb[1] = rgb[2] = t;
      return;
    }
    const int32 mid = 3 - hi - lo;
    const real32 tHi = Tone(rgb[hi]), tLo = Tone(rgb[lo]);
    const real32 tMid = tLo + (tHi - tLo) * (rgb[mid] - rgb[lo]) / (rgb[hi] - rgb[lo]);
    rgb[hi] = tHi;
    rgb[lo] = tLo;
    rgb[mid] = tMid;
  }

  // The steps run in this order: reference matrix, white-balance gain and clamp, camera to
  // ProPhoto, profile hue/sat map, exposure and clamp, look table, tone, output matrix and
  // encoding. Mono sources skip every colour step and use only plane 0.
  void Process(const real32* camera, real32* out) const {
    if (monoSource) {
      real32 v = Pin_real32(0.0f, camera[0] * exposure, 1.0f);
      v = Encode(Tone(v));
      for (uint32 p = 0; p < outPlanes; ++p) out[p] = v;
      return;
    }
    real32 balanced[kMaxColorPlanes];
    for (uint32 k = 0; k < srcPlanes; ++k) {
      real32 c = camera[k];
      if (useReference) {
        c = 0.0f;
        for (uint32 j = 0; j < srcPlanes; ++j) c += reference[k][j] * camera[j];
      }
      // Each balanced plane is clipped to [0, 1] before the matrix mixes the planes.
      balanced[k] = Pin_real32(0.0f, c * wbScale[k], 1.0f);
    }
    real32 rgb[3];
    for (uint32 i = 0; i < 3; ++i) {
      real32 sum = 0.0f;
      for (uint32 k = 0; k < srcPlanes; ++k) sum += cameraToWorking[i][k] * balanced[k];
      // Negative matrix results, from colours outside the working gamut, are clipped to 0.
      rgb[i] = std::max(sum, 0.0f);
    }
    if (hueSat.Active()) ApplyHueSat(hueSat, rgb);
    for (uint32 i = 0; i < 3; ++i) rgb[i] = Pin_real32(0.0f, rgb[i] * exposure, 1.0f);
    if (look.Active()) ApplyHueSat(look, rgb);
    ToneRGB(rgb);
    for (uint32 p = 0; p < outPlanes; ++p) {
      const real32 v = workingToOutput[p][0] * rgb[0] + workingToOutput[p][1] * rgb[1] + workingToOutput[p][2] * rgb[2];
      // Sums outside [0, 1] are not clamped here; Encode maps them to its first or last entry.
      out[p] = Encode(v);
    }
  }
};

// --- Resampling ---------------------------------------------------------------------------------------------

// For each destination index along one axis, the contiguous run of source indices it reads and their
// weights (summing to 1). Source indices stay within [lo, hi); taps beyond fold onto the edge.
struct Axis {
  // For destination index d, first[d] and count[d] give its source run, whose weights start at
  // weights[offset[d]].
  std::vector<int32> first;
  std::vector<uint32> count;
  std::vector<uint32> offset;
  std::vector<real32> weights;
  int32 lo = 0;  // the smallest and one past the largest source index read
  int32 hi = 0;
};

// Computes bicubic weights that map the source span [origin, origin + size) onto dstSize samples.
// When shrinking, the kernel is stretched by scale so every source pixel contributes; when
// enlarging, it keeps unit width.
Axis BuildAxis(real64 origin, real64 size, uint32 dstSize, int32 boundLo, int32 boundHi) {
  const dng_resample_function& kernel = dng_resample_bicubic::Get();
  const real64 scale = size / static_cast<real64>(dstSize);
  const real64 kernelScale = std::max(scale, 1.0);
  const real64 radius = kernel.Extent() * kernelScale;
  Axis axis;
  axis.first.resize(dstSize);
  axis.count.resize(dstSize);
  axis.offset.resize(dstSize);
  // lo and hi start inverted so the first destination index sets both.
  axis.lo = boundHi;
  axis.hi = boundLo;
  std::vector<real64> w;
  for (uint32 d = 0; d < dstSize; ++d) {
    // Pixel centres are aligned, so destination d sits at source coordinate origin + (d +
    // 0.5)·scale − 0.5. For example, halving 100 pixels to 50 from origin 0 puts d = 0 at 0.5,
    // between sources 0 and 1.
    const real64 center = origin + (static_cast<real64>(d) + 0.5) * scale - 0.5;
    const int64 a = static_cast<int64>(std::ceil(center - radius));
    const int64 b = static_cast<int64>(std::floor(center + radius));
    // For example, a centre at −0.5 with radius 2 spans taps −2 to 1. With boundLo = 0, taps −2,
    // −1 and 0 all add into w[0].
    const int32 ca = static_cast<int32>(std::clamp<int64>(a, boundLo, boundHi - 1));
    const int32 cb = static_cast<int32>(std::clamp<int64>(b, boundLo, boundHi - 1));
    w.assign(static_cast<size_t>(cb - ca + 1), 0.0);
    real64 sum = 0.0;
    for (int64 i = a; i <= b; ++i) {
      const real64 k = kernel.Evaluate((static_cast<real64>(i) - center) / kernelScale);
      const int64 ci = std::clamp<int64>(i, ca, cb);
      w[static_cast<size_t>(ci - ca)] += k;
      sum += k;
    }
    int32 start = ca;
    size_t lo = 0, hi = w.size();
    if (!(sum > 1.0e-9)) {
      // Cannot happen with an interpolating kernel; take the nearest pixel.
      const int64 nearest = std::clamp<int64>(std::llround(center), ca, cb);
      w.assign(1, 1.0);
      sum = 1.0;
      start = static_cast<int32>(nearest);
      hi = 1;
    } else {
      while (lo + 1 < hi && w[lo] == 0.0) ++lo;
      while (hi > lo + 1 && w[hi - 1] == 0.0) --hi;
    }
    // The run starts after the trimmed leading zeros, and trimming always leaves at least one tap.
    axis.first[d] = start + static_cast<int32>(lo);
    axis.count[d] = static_cast<uint32>(hi - lo);
    axis.offset[d] = static_cast<uint32>(axis.weights.size());
    // Weights are divided by the full kernel sum, so each trimmed, folded run still adds up to 1.
    for (size_t i = lo; i < hi; ++i) axis.weights.push_back(static_cast<real32>(w[i] / sum));
    axis.lo = std::min(axis.lo, axis.first[d]);
    axis.hi = std::max(axis.hi, axis.first[d] + static_cast<int32>(axis.count[d]));
  }
  return axis;
}

// An area task over the destination image. Each tile reads the source runs its Axis entries touch,
// filters horizontally and then vertically, runs the Pipeline on each pixel and puts the tile. It
// keeps the source, destination, axes and pipeline by reference, so they must outlive the task's
// run.
class dng_render_task : public dng_area_task {
 public:
  dng_render_task(const dng_image& src, dng_image& dst, const Axis& rows, const Axis& cols, const Pipeline& pipe,
                  real64 reduction)
      : dng_area_task("dng_render_task"), fSrc(src), fDst(dst), fRows(rows), fCols(cols), fPipe(pipe) {
    // Tiles are 32 rows tall and as wide as the destination, so each source row that is read
    // serves several destination rows in the vertical pass.
    fMaxTileSize = dng_point(32, std::max<int32>(1, static_cast<int32>(dst.Width())));
    // Enough source pixels per thread to be worth one.
    const real64 area = 65536.0 / std::max(reduction, 1.0);
    // For example, a 4× reduction gives 16384, while a 100× reduction falls to the 1024 floor.
    fMinTaskArea = static_cast<uint32>(std::max(area, 1024.0));
  }

  void Start(uint32 threadCount, const dng_rect& dstArea, const dng_point& tileSize, dng_memory_allocator* allocator,
             dng_abort_sniffer* sniffer) override {
    dng_area_task::Start(threadCount, dstArea, tileSize, allocator, sniffer);
    // Scratch is rebuilt for each run with one slot per thread, and Process selects its slot by
    // threadIndex.
    fScratch.clear();
    fScratch.resize(std::max<uint32>(threadCount, 1));
  }

  void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer* sniffer) override {
    // Buffers of this thread, kept from tile to tile (they only grow).
    Scratch& scratch = fScratch.at(threadIndex);
    const auto need = [](std::vector<real32>& v, size_t n) {
      if (v.size() < n) v.resize(n);
      return v.data();
    };
    const uint32 planes = fPipe.srcPlanes;
    const uint32 cols = tile.W();
    // The source rows the tile needs are the union of the runs of its destination rows. Runs are
    // not assumed to be ordered, so every row is scanned; the columns below are found the same
    // way.
    int32 rowLo = fRows.first[tile.t], rowHi = rowLo;
    for (int32 r = tile.t; r < tile.b; ++r) {
      rowLo = std::min(rowLo, fRows.first[r]);
      rowHi = std::max(rowHi, fRows.first[r] + static_cast<int32>(fRows.count[r]));
    }
    int32 colLo = fCols.first[tile.l], colHi = colLo;
    for (int32 c = tile.l; c < tile.r; ++c) {
      colLo = std::min(colLo, fCols.first[c]);
      colHi = std::max(colHi, fCols.first[c] + static_cast<int32>(fCols.count[c]));
    }
    // This is the width of each source chunk row, covering every column any tile column reads.
    const uint32 srcCols = static_cast<uint32>(colHi - colLo);

    // Horizontal pass: every source row the tile needs, filtered to the tile's columns, read in chunks. The
    // buffers have room for one vector of four beyond their samples (ResampleRowRgb reads and writes one).
    real32* rowsBuffer = need(scratch.rows, static_cast<size_t>(rowHi - rowLo) * cols * planes + 4);
    // Reading at most 16 source rows at a time bounds the chunk buffer at 16·srcCols·planes
    // floats, whatever the tile height.
    constexpr int32 kChunk = 16;
    real32* chunk = need(scratch.chunk, static_cast<size_t>(kChunk) * srcCols * planes + 4);
    for (int32 r0 = rowLo; r0 < rowHi; r0 += kChunk) {
      dng_abort_sniffer::SniffForAbort(sniffer);
      const int32 r1 = std::min(r0 + kChunk, rowHi);
      // The indexing below treats chunk as interleaved rows of srcCols·planes floats, starting at
      // column colLo.
      dng_pixel_buffer buffer(dng_rect(r0, colLo, r1, colHi), 0, planes, ttFloat, chunk);
      fSrc.Get(buffer);
      for (int32 r = r0; r < r1; ++r) {
        const real32* in = chunk + static_cast<size_t>(r - r0) * srcCols * planes;
        real32* out = rowsBuffer + static_cast<size_t>(r - rowLo) * cols * planes;
        if (planes == 3) {
          // The three sums of a column in the lanes of one vector, each lane adding its products in the
          // order of the general loop below, so the bits are the same.
          ResampleRowRgb(in, out, cols, fCols.first.data() + tile.l, colLo, fCols.count.data() + tile.l,
                         fCols.offset.data() + tile.l, fCols.weights.data());
          continue;
        }
        // For each tile column, this forms the weighted sum of its run of source pixels, plane by
        // plane.
        for (uint32 c = 0; c < cols; ++c) {
          const int32 dc = tile.l + static_cast<int32>(c);
          const real32* w = fCols.weights.data() + fCols.offset[dc];
          const real32* px = in + static_cast<size_t>(fCols.first[dc] - colLo) * planes;
          const uint32 taps = fCols.count[dc];
          real32 sum[kMaxColorPlanes] = {};
          for (uint32 t = 0; t < taps; ++t, px += planes)
            for (uint32 p = 0; p < planes; ++p) sum[p] += w[t] * px[p];
          for (uint32 p = 0; p < planes; ++p) out[c * planes + p] = sum[p];
        }
      }
    }

    // Vertical pass and colour.
    const uint32 outPlanes = fPipe.outPlanes;
    // Holds the finished tile, interleaved with outPlanes floats per pixel.
    real32* result = need(scratch.result, static_cast<size_t>(tile.H()) * cols * outPlanes);
    const size_t lineSize = static_cast<size_t>(cols) * planes;
    real32* line = need(scratch.line, lineSize);
    for (int32 r = tile.t; r < tile.b; ++r) {
      // Vertically filters destination row r: its run of source lines begins fRows.first[r] −
      // rowLo lines into rowsBuffer, and its count and weights come from fRows.
      ResampleRows(rowsBuffer + static_cast<size_t>(fRows.first[r] - rowLo) * lineSize, lineSize,
                   fRows.weights.data() + fRows.offset[r], fRows.count[r], line, lineSize);
      real32* out = result + static_cast<size_t>(r - tile.t) * cols * outPlanes;
      for (uint32 c = 0; c < cols; ++c) fPipe.Process(line + c * planes, out + c * outPlanes);
    }
    // The tile is written back as float samples covering exactly the tile rectangle.
    dng_pixel_buffer resultBuffer(tile, 0, outPlanes, ttFloat, result);
    fDst.Put(resultBuffer);
  }

 private:
  struct Scratch {
    std::vector<real32> rows;
    std::vector<real32> chunk;
    std::vector<real32> result;
    std::vector<real32> line;
  };

  const dng_image& fSrc;
  dng_image& fDst;
  const Axis& fRows;
  const Axis& fCols;
  const Pipeline& fPipe;
  std::vector<Scratch> fScratch;
};

}  // namespace

// Defaults are sRGB output, 8-bit pixels and no size limit (fMaximumSize 0).
dng_render::dng_render(dng_host& host, const dng_negative& negative)
    : fHost(host), fNegative(negative), fFinalSpace(&dng_space_sRGB::Get()), fFinalPixelType(ttByte), fMaximumSize(0) {}

dng_render::~dng_render() = default;

// Considers only profiles valid for the stage-3 plane count, or for the negative's colour channels
// when there is no stage-3 image. A profile named like the as-shot profile wins; otherwise the
// first valid profile is used, and the result is null when none is valid.
const dng_camera_profile* dng_render::RenderProfile() const {
  const dng_image* stage3 = fNegative.Stage3Image();
  const uint32 channels = stage3 ? stage3->Planes() : fNegative.ColorChannels();
  const dng_camera_profile* first = nullptr;
  for (uint32 i = 0; i < fNegative.ProfileCount(); ++i) {
    const dng_camera_profile& profile = fNegative.ProfileByIndex(i);
    if (!profile.IsValid(channels)) continue;
    if (!fNegative.AsShotProfileName().empty() && profile.Name() == fNegative.AsShotProfileName()) return &profile;
    if (first == nullptr) first = &profile;
  }
  return first;
}

// Returns the default crop within the stage-3 bounds. A non-positive crop size extends to the far
// edge; for example, a width of 4000 with origin 8 and size 0 gives 3992. A crop that leaves the
// bounds or is empty falls back to the whole image.
dng_rect_real64 dng_render::SourceArea() const {
  const dng_image* stage3 = fNegative.Stage3Image();
  if (stage3 == nullptr) ThrowProgramError("dng_render needs the negative's stage-3 image");
  const dng_rect& bounds = stage3->Bounds();
  const dng_rect_real64 whole(bounds);
  const real64 originH = fNegative.DefaultCropOriginH().As_real64();
  const real64 originV = fNegative.DefaultCropOriginV().As_real64();
  real64 sizeH = fNegative.DefaultCropSizeH().As_real64();
  real64 sizeV = fNegative.DefaultCropSizeV().As_real64();
  if (!(sizeH > 0.0)) sizeH = whole.W() - originH;
  if (!(sizeV > 0.0)) sizeV = whole.H() - originV;
  const dng_rect_real64 crop(whole.t + originV, whole.l + originH, whole.t + originV + sizeV, whole.l + originH + sizeH);
  // The negated test also rejects NaN edges.
  if (!(crop.t >= whole.t && crop.l >= whole.l && crop.b <= whole.b && crop.r <= whole.r) || crop.IsEmpty()) return whole;
  return crop;
}

// Multiplies the crop size by the default scale, shrinks both sides by one factor so the longer
// side fits fMaximumSize, and rounds each side into [1, 1e9]. For example, a 6000×4000 crop with
// limit 1024 gives 1024 wide by 683 high. The point is returned as (height, width).
dng_point dng_render::FinalSize() const {
  const dng_rect_real64 area = SourceArea();
  real64 scaleH = fNegative.DefaultScaleH().As_real64();
  real64 scaleV = fNegative.DefaultScaleV().As_real64();
  // If either scale is unusable, both are ignored, which keeps the crop's aspect ratio.
  if (!(scaleH > 0.0) || !(scaleV > 0.0)) scaleH = scaleV = 1.0;
  real64 w = area.W() * scaleH;
  real64 h = area.H() * scaleV;
  const real64 longest = std::max(w, h);
  if (fMaximumSize != 0 && static_cast<real64>(fMaximumSize) < longest) {
    const real64 factor = fMaximumSize / longest;
    w *= factor;
    h *= factor;
  }
  const auto side = [](real64 x) { return static_cast<int32>(std::max<real64>(1.0, std::min(std::floor(x + 0.5), 1.0e9))); };
  return dng_point(side(h), side(w));
}

// Validates the stage-3 image and the pixel type, then builds the colour pipeline, the tone and
// encode tables and the two resampling axes. It allocates the result through the host and runs the
// render task over the whole result.
std::unique_ptr<dng_image> dng_render::Render() {
  const dng_image* stage3 = fNegative.Stage3Image();
  if (stage3 == nullptr) ThrowProgramError("dng_render needs the negative's stage-3 image");
  if (fFinalPixelType != ttByte && fFinalPixelType != ttShort && fFinalPixelType != ttFloat) {
    ThrowProgramError("dng_render: unsupported final pixel type");
  }
  if (stage3->Planes() < 1 || stage3->Planes() > kMaxColorPlanes || stage3->Bounds().IsEmpty()) {
    ThrowProgramError("dng_render: unsupported stage-3 image");
  }

  Pipeline pipe;
  pipe.srcPlanes = stage3->Planes();
  const dng_color_space& working = dng_space_ProPhoto::Get();
  const dng_camera_profile* profile = RenderProfile();
  const uint32 n = pipe.srcPlanes;

  bool colourReady = false;
  real64 hueSatWeight = 1.0;
  // Any dng_exception raised here, for example by Invert on a singular matrix or by normalise on a
  // bad neutral, abandons the profile through the catch below.
  if (n > 1 && profile != nullptr) {
    try {
      dng_matrix ab(n, n);
      for (uint32 i = 0; i < n; ++i) {
        const real64 balance = fNegative.AnalogBalance(i);
        ab[i][i] = std::isfinite(balance) && balance > 0.0 ? balance : 1.0;
      }
      // The negative's calibration matrices are used only when its calibration signature equals
      // the profile's; otherwise both stay identity.
      const bool calibrate = profile->ProfileCalibrationSignature() == fNegative.CameraCalibrationSignature();
      dng_matrix cc1, cc2;
      cc1.SetIdentity(n);
      cc2.SetIdentity(n);
      if (calibrate) {
        const dng_matrix& c1 = fNegative.CameraCalibration1();
        const dng_matrix& c2 = fNegative.CameraCalibration2();
        if (c1.Rows() == n && c1.Cols() == n && FiniteMatrix(c1)) cc1 = c1;
        if (c2.Rows() == n && c2.Cols() == n && FiniteMatrix(c2)) cc2 = c2;
      }
      // A second colour matrix counts only when its row count matches the plane count; only then
      // are blend weights other than 1 used.
      const bool twoCalibrations = profile->HasColorMatrix2() && profile->ColorMatrix2().Rows() == n;
      const real64 t1 = IlluminantToTemperature(profile->CalibrationIlluminant1());
      const real64 t2 = IlluminantToTemperature(profile->CalibrationIlluminant2());
      auto weightFor = [&](const dng_xy_coord& xy) {
        return twoCalibrations ? CalibrationWeight(WhiteXYToTemperature(xy.x, xy.y), t1, t2) : 1.0;
      };
      // Returns the XYZ-to-camera matrix AB · CC · CM for blend weight w.
      auto xyzToCamera = [&](real64 w) {
        const dng_matrix cm = twoCalibrations ? Blend(profile->ColorMatrix1(), profile->ColorMatrix2(), w) : profile->ColorMatrix1();
        const dng_matrix cc = twoCalibrations ? Blend(cc1, cc2, w) : cc1;
        return ab * cc * cm;
      };

      // The white: from the camera neutral, else from the white's xy, else daylight.
      dng_xy_coord white{0.3324, 0.3474};
      dng_vector neutral;
      const dng_vector& asShot = fNegative.CameraNeutral();
      bool neutralOk = asShot.Count() == n;
      for (uint32 i = 0; neutralOk && i < n; ++i) neutralOk = std::isfinite(asShot[i]) && asShot[i] > 0.0;
      if (neutralOk) {
        neutral = asShot;
        dng_xy_coord guess{0.3457, 0.3585};
        // Fixed-point iteration: the white's temperature sets the blend weight, which changes the
        // matrix, which in turn moves the xy the neutral maps to. It stops after 30 passes, when
        // the summed xy change falls below 1e-7, or when a step leaves the valid range, keeping
        // the last good guess.
        for (uint32 pass = 0; pass < 30; ++pass) {
          const dng_vector xyz = Invert(xyzToCamera(weightFor(guess))) * neutral;
          const real64 sum = xyz[0] + xyz[1] + xyz[2];
          if (!(sum > 0.0) || !std::isfinite(sum)) break;
          const dng_xy_coord next{xyz[0] / sum, xyz[1] / sum};
          if (!(next.x > 0.0 && next.y > 0.0 && next.x < 1.0 && next.y < 1.0)) break;
          const bool done = std::fabs(next.x - guess.x) + std::fabs(next.y - guess.y) < 1.0e-7;
          guess = next;
          if (done) break;
        }
        white = guess;
      } else {
        // Without a usable as-shot neutral, the neutral is predicted from the white's xy through
        // the XYZ-to-camera matrix.
        if (fNegative.HasCameraWhiteXY()) white = fNegative.CameraWhiteXY();
        neutral = xyzToCamera(weightFor(white)) * XYtoXYZ(white);
      }
      const real64 weight = weightFor(white);
      hueSatWeight = weight;

      // Scales the vector so its largest entry is 1 and floors each entry at 0.001, so the gains 1
      // / v[i] never exceed 1000.
      auto normalise = [n](dng_vector& v) {
        const real64 top = v.MaxEntry();
        if (!(top > 0.0) || !std::isfinite(top)) ThrowMatrixMath("camera neutral");
        for (uint32 i = 0; i < n; ++i) v[i] = std::max(v[i] / top, 1.0e-3);
      };

      dng_matrix toPCS;  // balanced camera (1, ..., 1 = white) to XYZ D50
      const dng_matrix& fm1 = profile->ForwardMatrix1();
      const dng_matrix& fm2 = profile->ForwardMatrix2();
      if (fm1.Rows() == 3 && fm1.Cols() == n) {
        const dng_matrix fm = (twoCalibrations && fm2.Rows() == 3 && fm2.Cols() == n) ? Blend(fm1, fm2, weight) : fm1;
        // Undoes analog balance and calibration, so both the neutral and the pixels are in the
        // profile's reference camera space before white balance.
        const dng_matrix reference = Invert(ab * (twoCalibrations ? Blend(cc1, cc2, weight) : cc1));
        dng_vector referenceNeutral = reference * neutral;
        normalise(referenceNeutral);
        // The per-pixel reference mix is skipped when the matrix is identity.
        pipe.useReference = !reference.IsIdentity();
        for (uint32 r = 0; r < n; ++r)
          for (uint32 c = 0; c < n; ++c) pipe.reference[r][c] = static_cast<real32>(reference[r][c]);
        for (uint32 i = 0; i < n; ++i) pipe.wbScale[i] = static_cast<real32>(1.0 / referenceNeutral[i]);
        // The forward matrix maps the balanced white to D50; correct small departures.
        dng_vector ones(n);
        ones.SetIdentity(n);
        const dng_vector mapped = fm * ones;
        const dng_vector_3 d50 = PCStoXYZ();
        dng_matrix fix(3, 3);
        // For example, if the balanced white maps to an X 2% below D50, the X row is multiplied by
        // about 1.02.
        for (uint32 i = 0; i < 3; ++i) fix[i][i] = mapped[i] > 0.0 ? d50[i] / mapped[i] : 1.0;
        toPCS = fix * fm;
      } else {
        normalise(neutral);
        const dng_matrix toCamera = xyzToCamera(weight);
        dng_matrix cameraToXYZ;
        const dng_matrix& rm1 = profile->ReductionMatrix1();
        if (n > 3 && rm1.Rows() == 3 && rm1.Cols() == n) {
          const dng_matrix& rm2 = profile->ReductionMatrix2();
          const dng_matrix rm = (twoCalibrations && rm2.Rows() == 3 && rm2.Cols() == n) ? Blend(rm1, rm2, weight) : rm1;
          // With more than three planes, the reduction matrix gives a 3×n mapping instead of
          // inverting a non-square matrix.
          cameraToXYZ = Invert(rm * toCamera) * rm;
        } else {
          cameraToXYZ = Invert(toCamera);
        }
        // neutral.AsDiagonal() undoes the per-plane gains, so a balanced input of all ones maps
        // back to the camera neutral. MapWhiteMatrix then takes the scene white's XYZ to the PCS
        // white.
        dng_matrix m = MapWhiteMatrix(XYtoXYZ(white), PCStoXYZ()) * cameraToXYZ * neutral.AsDiagonal();
        dng_vector ones(n);
        ones.SetIdentity(n);
        // Scaling so that balanced white has Y = 1 keeps brightness independent of the matrices'
        // overall scale.
        const real64 y = (m * ones)[1];
        if (!(y > 0.0) || !std::isfinite(y)) ThrowMatrixMath("camera white");
        m.Scale(1.0 / y);
        toPCS = m;
        for (uint32 i = 0; i < n; ++i) pipe.wbScale[i] = static_cast<real32>(1.0 / neutral[i]);
      }
      const dng_matrix toWorking = working.MatrixFromPCS() * toPCS;
      if (!FiniteMatrix(toWorking)) ThrowMatrixMath("camera to working space");
      for (uint32 i = 0; i < 3; ++i)
        for (uint32 k = 0; k < n; ++k) pipe.cameraToWorking[i][k] = static_cast<real32>(toWorking[i][k]);
      colourReady = true;
    } catch (const dng_exception&) {
      // A profile whose matrices cannot be inverted: render as if there were none.
      pipe.useReference = false;
      // Resets what the try block may already have set. cameraToWorking is overwritten below for
      // three planes and is unused in mono mode.
      for (uint32 i = 0; i < kMaxColorPlanes; ++i) pipe.wbScale[i] = 1.0f;
    }
  }

  if (!colourReady) {
    if (n == 3) {
      // No usable profile: take the camera's balanced values as linear sRGB.
      const dng_vector& asShot = fNegative.CameraNeutral();
      bool neutralOk = asShot.Count() == 3;
      for (uint32 i = 0; neutralOk && i < 3; ++i) neutralOk = std::isfinite(asShot[i]) && asShot[i] > 0.0;
      const real64 top = neutralOk ? asShot.MaxEntry() : 1.0;
      // Gains are top / neutral, so the plane with the largest neutral keeps gain 1. For example,
      // a neutral of (0.5, 1, 0.8) gives gains (2, 1, 1.25).
      for (uint32 i = 0; i < 3; ++i) pipe.wbScale[i] = neutralOk ? static_cast<real32>(top / asShot[i]) : 1.0f;
      // The balanced camera values are treated as linear sRGB and carried through the PCS into
      // ProPhoto.
      const dng_matrix toWorking = working.MatrixFromPCS() * dng_space_sRGB::Get().MatrixToPCS();
      for (uint32 i = 0; i < 3; ++i)
        for (uint32 k = 0; k < 3; ++k) pipe.cameraToWorking[i][k] = static_cast<real32>(toWorking[i][k]);
    } else {
      // One channel (or a layout without a profile): the first plane is the gray value.
      pipe.monoSource = true;
    }
  }

  // Profile tables, exposure and tone.
  if (!pipe.monoSource && profile != nullptr && colourReady) {
    // A second hue/sat map is offered only when the profile has a second colour matrix, and it is
    // weighted by the white's temperature from the colour setup.
    const bool two = profile->HasColorMatrix2();
    pipe.hueSat = MakeTable(profile->HueSatDeltas1(), two ? &profile->HueSatDeltas2() : nullptr, hueSatWeight,
                            profile->HueSatMapEncoding());
    pipe.look = MakeTable(profile->LookTable(), nullptr, 1.0, profile->LookTableEncoding());
  }
  real64 ev = fNegative.BaselineExposure();
  // The profile's offset is added only when its denominator is nonzero.
  if (profile != nullptr && profile->BaselineExposureOffset().d != 0) ev += profile->BaselineExposureOffset().As_real64();
  if (!std::isfinite(ev)) ev = 0.0;
  // Exposure is clamped to ±10 stops; for example, ev = 1 doubles linear values before tone.
  pipe.exposure = static_cast<real32>(std::pow(2.0, Pin_real64(-10.0, ev, 10.0)));
  if (profile != nullptr && profile->HasToneCurve() && profile->ToneCurve().IsValid()) {
    SplineTable(profile->ToneCurve().fCoord, pipe.tone);
  } else {
    SplineTable(DefaultToneCurve(), pipe.tone);
  }

  // Output.
  const dng_color_space& space = *fFinalSpace;
  // The output plane count comes from the final colour space, so a gray space gets one plane even
  // for colour sources.
  pipe.outPlanes = space.Planes();
  if (pipe.monoSource) {
    // Gray in, gray (or equal RGB components) out.
  } else {
    const dng_matrix toOutput = space.MatrixFromPCS() * working.MatrixToPCS();
    for (uint32 p = 0; p < pipe.outPlanes; ++p)
      for (uint32 i = 0; i < 3; ++i) pipe.workingToOutput[p][i] = static_cast<real32>(toOutput[p][i]);
  }
  // The encode table samples the final space's gamma encoding at 65536 even steps over [0, 1].
  pipe.encode.resize(kEncodeTableSize);
  for (uint32 i = 0; i < kEncodeTableSize; ++i) {
    pipe.encode[i] = static_cast<real32>(space.GammaEncode(static_cast<real64>(i) / (kEncodeTableSize - 1)));
  }

  // Geometry.
  const dng_rect_real64 area = SourceArea();
  const dng_point size = FinalSize();
  const dng_rect& bounds = stage3->Bounds();
  // The crop may have fractional edges. Taps are limited to the stage-3 bounds rather than the
  // crop, so edge filtering can read pixels just outside the crop.
  const Axis cols = BuildAxis(area.l, area.W(), static_cast<uint32>(size.h), bounds.l, bounds.r);
  const Axis rows = BuildAxis(area.t, area.H(), static_cast<uint32>(size.v), bounds.t, bounds.b);

  // dng_rect(size.v, size.h) is {0, 0, height, width}.
  std::unique_ptr<dng_image> result(fHost.Make_dng_image(dng_rect(size.v, size.h), pipe.outPlanes, fFinalPixelType));
  // This is the number of source pixels per destination pixel, which the task uses to size its
  // work items.
  const real64 reduction = (area.W() / size.h) * (area.H() / size.v);
  dng_render_task task(*stage3, *result, rows, cols, pipe, reduction);
  // rows, cols, pipe and task are locals the task refers to, so all of them stay alive until this
  // call returns.
  fHost.PerformAreaTask(task, result->Bounds());
  return result;
}

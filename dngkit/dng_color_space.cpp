/*
 * Builds each colour space's matrices between its linear coordinates and D50 XYZ and implements
 * its transfer curve. SetRGBPrimaries turns primaries and white into a matrix to XYZ, adapts it to
 * D50 with MapWhiteMatrix and inverts it, while SetMonochrome builds the 1 x 3 and 3 x 1 pair
 * instead. Each concrete space is a function-local static created on the first call to Get.
 */
#include "dngkit/dng_color_space.h"

#include <cmath>

namespace {

// The D50 white as CIE xy.
constexpr real64 kD50x = 0.3457;
constexpr real64 kD50y = 0.3585;

// Scales to Y = 1, so y must be nonzero; for D50 (0.3457, 0.3585) this gives about (0.9643, 1,
// 0.8251).
dng_vector_3 XYtoXYZ(real64 x, real64 y) { return dng_vector_3(x / y, 1.0, (1.0 - x - y) / y); }

real64 Clamp01(real64 x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

}  // namespace

dng_vector_3 PCStoXYZ() { return XYtoXYZ(kD50x, kD50y); }

dng_matrix_3by3 MapWhiteMatrix(const dng_vector& fromWhiteXYZ, const dng_vector& toWhiteXYZ) {
  // The linear Bradford cone response matrix.
  const dng_matrix_3by3 cone(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
  const dng_vector from = cone * fromWhiteXYZ;
  const dng_vector to = cone * toWhiteXYZ;
  dng_vector_3 gain;
  for (uint32 i = 0; i < 3; ++i) {
    // A non-positive source response leaves that cone unchanged (gain 1) instead of dividing by
    // zero or flipping its sign.
    gain[i] = from[i] > 0.0 ? to[i] / from[i] : 1.0;
    // Keep absurd whites from producing absurd matrices.
    gain[i] = gain[i] < 0.1 ? 0.1 : (gain[i] > 10.0 ? 10.0 : gain[i]);
  }
  // Converts into cone space, scales each cone by its gain and converts back to XYZ.
  return dng_matrix_3by3(Invert(cone) * gain.AsDiagonal() * cone);
}

dng_color_space::~dng_color_space() = default;

void dng_color_space::SetRGBPrimaries(real64 rx, real64 ry, real64 gx, real64 gy, real64 bx, real64 by, real64 wx,
                                      real64 wy) {
  const dng_vector_3 r = XYtoXYZ(rx, ry);
  const dng_vector_3 g = XYtoXYZ(gx, gy);
  const dng_vector_3 b = XYtoXYZ(bx, by);
  const dng_matrix_3by3 primaries(r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]);
  const dng_vector_3 white = XYtoXYZ(wx, wy);
  // Scale the primaries so that RGB (1, 1, 1) gives the white.
  const dng_vector scale = Invert(primaries) * white;
  const dng_matrix toXYZ = primaries * scale.AsDiagonal();
  // Adapts from the space's own white to D50, so RGB white lands on the connection-space white.
  fMatrixToPCS = MapWhiteMatrix(white, PCStoXYZ()) * toXYZ;
  fMatrixFromPCS = Invert(fMatrixToPCS);
}

void dng_color_space::SetMonochrome() {
  fMatrixFromPCS = dng_matrix(1, 3);
  // Picks Y, the middle column, as the gray value.
  fMatrixFromPCS[0][1] = 1.0;
  const dng_vector_3 white = PCStoXYZ();
  fMatrixToPCS = dng_matrix(3, 1);
  // A gray value g maps to g times the D50 white, so gray 1 is the connection-space white.
  for (uint32 i = 0; i < 3; ++i) fMatrixToPCS[i][0] = white[i];
}

dng_space_sRGB::dng_space_sRGB() { SetRGBPrimaries(0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290); }

const dng_color_space& dng_space_sRGB::Get() {
  static const dng_space_sRGB space;
  return space;
}

real64 dng_space_sRGB::GammaEncode(real64 x) const {
  x = Clamp01(x);
  return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

real64 dng_space_sRGB::GammaDecode(real64 y) const {
  y = Clamp01(y);
  return y <= 0.04045 ? y / 12.92 : std::pow((y + 0.055) / 1.055, 2.4);
}

dng_space_ProPhoto::dng_space_ProPhoto() {
  SetRGBPrimaries(0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001, kD50x, kD50y);
}

const dng_color_space& dng_space_ProPhoto::Get() {
  static const dng_space_ProPhoto space;
  return space;
}

real64 dng_space_ProPhoto::GammaEncode(real64 x) const { return Clamp01(x); }
real64 dng_space_ProPhoto::GammaDecode(real64 y) const { return Clamp01(y); }

dng_space_GrayGamma22::dng_space_GrayGamma22() { SetMonochrome(); }

const dng_color_space& dng_space_GrayGamma22::Get() {
  static const dng_space_GrayGamma22 space;
  return space;
}

real64 dng_space_GrayGamma22::GammaEncode(real64 x) const { return std::pow(Clamp01(x), 1.0 / 2.2); }
real64 dng_space_GrayGamma22::GammaDecode(real64 y) const { return std::pow(Clamp01(y), 2.2); }

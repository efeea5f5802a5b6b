// Colour spaces that images are rendered into. Each space is described by its matrix from the profile
// connection space (CIE XYZ with the D50 white point, white at Y = 1) to its linear coordinates and by the
// transfer curve that encodes linear values for storage.
#pragma once

#include "dngkit/dng_matrix.h"
#include "dngkit/dng_types.h"

// CIE XYZ of the D50 white (Y = 1), the white of the connection space.
dng_vector_3 PCStoXYZ();

// Chromatic adaptation with the linear Bradford transform from one white to another (both XYZ, any scale).
dng_matrix_3by3 MapWhiteMatrix(const dng_vector& fromWhiteXYZ, const dng_vector& toWhiteXYZ);

class dng_color_space {
 public:
  virtual ~dng_color_space();
  dng_color_space(const dng_color_space&) = delete;
  dng_color_space& operator=(const dng_color_space&) = delete;

  // XYZ (D50) to the space's linear coordinates: 3 x 3 for an RGB space, 1 x 3 for a monochrome space
  // (the row that gives its gray value).
  const dng_matrix& MatrixFromPCS() const { return fMatrixFromPCS; }
  // The space's linear coordinates to XYZ (D50); 3 x 3 for an RGB space, 3 x 1 for a monochrome one (the
  // gray axis through the D50 white).
  const dng_matrix& MatrixToPCS() const { return fMatrixToPCS; }

  bool IsMonochrome() const { return fMatrixFromPCS.Rows() == 1; }
  uint32 Planes() const { return IsMonochrome() ? 1 : 3; }

  // The space's transfer curve: linear [0, 1] to encoded [0, 1], and back. Values outside [0, 1] are
  // clamped first.
  virtual real64 GammaEncode(real64 x) const = 0;
  virtual real64 GammaDecode(real64 y) const = 0;

 protected:
  dng_color_space() = default;
  // Sets both matrices of an RGB space from its primaries and white (CIE xy), adapting to D50.
  void SetRGBPrimaries(real64 rx, real64 ry, real64 gx, real64 gy, real64 bx, real64 by, real64 wx, real64 wy);
  void SetMonochrome();

  dng_matrix fMatrixFromPCS;
  dng_matrix fMatrixToPCS;
};

// sRGB: the Rec. 709 primaries with the D65 white and the sRGB transfer curve.
class dng_space_sRGB : public dng_color_space {
 public:
  static const dng_color_space& Get();
  real64 GammaEncode(real64 x) const override;
  real64 GammaDecode(real64 y) const override;

 private:
  dng_space_sRGB();
};

// Linear ProPhoto RGB (ROMM primaries, D50 white), the working space of hue/saturation maps and tone curves;
// its transfer curve is the identity.
class dng_space_ProPhoto : public dng_color_space {
 public:
  static const dng_color_space& Get();
  real64 GammaEncode(real64 x) const override;
  real64 GammaDecode(real64 y) const override;

 private:
  dng_space_ProPhoto();
};

// Gray with a pure power curve of 2.2; the gray value is the luminance Y.
class dng_space_GrayGamma22 : public dng_color_space {
 public:
  static const dng_color_space& Get();
  real64 GammaEncode(real64 x) const override;
  real64 GammaDecode(real64 y) const override;

 private:
  dng_space_GrayGamma22();
};

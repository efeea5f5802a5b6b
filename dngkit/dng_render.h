// Rendering of a negative's stage-3 image into an output-referred image (8-bit sRGB or gray gamma 2.2),
// at most a given size: the default crop, resampled with a cubic filter widened to the reduction, then
// white balance from the camera neutral, the camera profile's colour transform to XYZ (D50) (colour
// matrices interpolated by the white's colour temperature, or forward matrices), its hue/saturation map,
// the baseline exposure, its look table and tone curve (or the default curve), and the final space.
#pragma once

#include <memory>

#include "dngkit/dng_color_space.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_point.h"
#include "dngkit/dng_types.h"

class dng_host;
class dng_negative;
class dng_camera_profile;

// The correlated colour temperature (kelvin) of a white given as CIE xy, clamped to 1000 to 50000.
real64 WhiteXYToTemperature(real64 x, real64 y);
// The temperature of an EXIF light source (CalibrationIlluminant value); 5000 for unknown kinds.
real64 IlluminantToTemperature(uint32 lightSource);

class dng_render {
 public:
  // The negative must hold its stage-3 image when Render is called; both must outlive the render.
  dng_render(dng_host& host, const dng_negative& negative);
  virtual ~dng_render();

  dng_render(const dng_render&) = delete;
  dng_render& operator=(const dng_render&) = delete;

  // The space of the result (sRGB by default); a monochrome space gives one plane, an RGB space three.
  void SetFinalSpace(const dng_color_space& space) { fFinalSpace = &space; }
  const dng_color_space& FinalSpace() const { return *fFinalSpace; }

  // ttByte (the default), ttShort or ttFloat; others throw dng_error_unknown at Render.
  void SetFinalPixelType(uint32 pixelType) { fFinalPixelType = pixelType; }
  uint32 FinalPixelType() const { return fFinalPixelType; }

  // The longest side of the result; 0 (the default) or a size at least the image's gives the full size.
  void SetMaximumSize(uint32 size) { fMaximumSize = size; }
  uint32 MaximumSize() const { return fMaximumSize; }

  // The size (v = rows, h = columns) Render gives: the default crop at the default scale, reduced so that
  // its longest side is at most the maximum size, every side at least 1.
  dng_point FinalSize() const;

  // The rendered image, bounds (0, 0) to FinalSize(). Throws dng_error_unknown when the negative has no
  // stage-3 image, and whatever the host's area tasks throw.
  virtual std::unique_ptr<dng_image> Render();

 protected:
  // The profile the render uses: the one named by the as-shot profile name when it suits the image's
  // channels, else the first one that suits; null when none does.
  const dng_camera_profile* RenderProfile() const;
  // The default crop of the stage-3 image in its coordinates (the whole image when the crop is unset or
  // leaves it).
  dng_rect_real64 SourceArea() const;

  dng_host& fHost;
  const dng_negative& fNegative;
  const dng_color_space* fFinalSpace;
  uint32 fFinalPixelType;
  uint32 fMaximumSize;
};

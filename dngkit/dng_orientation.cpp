#include "dngkit/dng_orientation.h"

// TIFF values 1..8 and the internal code: rotation in the low two bits (quarter turns clockwise), mirror in
// bit 2. The mirror is applied horizontally after the rotation.
namespace {
constexpr uint32 kTiffToAdobe[9] = {dng_orientation::kUnknown,     dng_orientation::kNormal,
                                    dng_orientation::kMirror,      dng_orientation::kRotate180,
                                    dng_orientation::kMirror180,   dng_orientation::kMirror90CCW,
                                    dng_orientation::kRotate90CW,  dng_orientation::kMirror90CW,
                                    dng_orientation::kRotate90CCW};
}  // namespace

dng_orientation dng_orientation::TIFFtoDNG(uint32 tiff) {
  if (tiff >= 1 && tiff <= 8) return dng_orientation(kTiffToAdobe[tiff]);
  return dng_orientation(kUnknown);
}

uint32 dng_orientation::GetTIFF() const {
  for (uint32 t = 1; t <= 8; ++t) {
    if (kTiffToAdobe[t] == fAdobe) return t;
  }
  return 1;
}

dng_orientation dng_orientation::operator+(const dng_orientation& b) const {
  if (!IsValid() || !b.IsValid()) return dng_orientation(kUnknown);
  // Represent each as (mirror m, rotation r): x -> M^m R^r x. Composition: b after this.
  uint32 r1 = fAdobe & 3, m1 = fAdobe >> 2;
  uint32 r2 = b.fAdobe & 3, m2 = b.fAdobe >> 2;
  // M R^r = R^-r M, so M^m2 R^r2 M^m1 R^r1 = M^(m1^m2) R^((m1 ? -r2 : r2) + r1).
  uint32 r = ((m1 ? (4 - r2) : r2) + r1) & 3;
  return dng_orientation((m1 ^ m2) << 2 | r);
}

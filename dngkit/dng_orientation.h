// Image orientation as the TIFF Orientation tag and the DNG layer's metadata express it.
#pragma once

#include "dngkit/dng_types.h"

class dng_orientation {
 public:
  // The eight orientations: a rotation (0, 90 clockwise, 180, 90 counter-clockwise) with or without a
  // horizontal mirror, applied after it.
  enum : uint32 {
    kNormal = 0,
    kRotate90CW = 1,
    kRotate180 = 2,
    kRotate90CCW = 3,
    kMirror = 4,
    kMirror90CW = 5,
    kMirror180 = 6,
    kMirror90CCW = 7,
    kUnknown = 8
  };

  dng_orientation() = default;

  static dng_orientation Normal() { return dng_orientation(kNormal); }
  static dng_orientation Rotate90CW() { return dng_orientation(kRotate90CW); }
  static dng_orientation Rotate180() { return dng_orientation(kRotate180); }
  static dng_orientation Rotate90CCW() { return dng_orientation(kRotate90CCW); }
  // From a TIFF Orientation value (1 to 8); any other value is unknown.
  static dng_orientation TIFFtoDNG(uint32 tiff);

  // The TIFF Orientation value (1 to 8; 1 for an unknown orientation).
  uint32 GetTIFF() const;
  void SetTIFF(uint32 tiff) { *this = TIFFtoDNG(tiff); }
  uint32 GetAdobe() const { return fAdobe; }

  bool IsValid() const { return fAdobe < kUnknown; }
  bool FlipD() const { return (fAdobe & 1) != 0; }
  bool operator==(const dng_orientation& o) const { return fAdobe == o.fAdobe; }
  bool operator!=(const dng_orientation& o) const { return fAdobe != o.fAdobe; }

  // The orientation of applying this one and then b.
  dng_orientation operator+(const dng_orientation& b) const;

 private:
  explicit dng_orientation(uint32 adobe) : fAdobe(adobe) {}
  uint32 fAdobe = kNormal;
};

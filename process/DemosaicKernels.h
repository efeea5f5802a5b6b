// What the demosaic files share besides their vector code: the band geometry that every pass walks, the
// scratch rows of the grouped forms and the choice of a pass's copy by the vector level. Internal to the
// demosaic files; the per-level helpers are in DemosaicLanes-inl.h.
#pragma once

#include <cstdint>

#include "platform/VectorLevel.h"
#include "process/Demosaic.h"

namespace demosaic {

inline bool IsGreen(int colour) { return (colour & 1) != 0; }

// Rows of the band that lie inside the inner area (a band never writes outside it).
inline void BandRows(const DemosaicBand& b, int lo, int hi, int* first, int* end) {
  int f = b.mFirstRow > lo ? b.mFirstRow : lo;
  int e = b.mEndRow < hi ? b.mEndRow : hi;
  *first = f;
  *end = e > f ? e : f;
}

inline uint16_t* RgbRow(const DemosaicBand& b, int y) {
  return b.mRgb16Plane + static_cast<int64_t>(y - b.mTopMargin) * b.mInnerWidth * 3;
}

inline const uint16_t* RawRow(const DemosaicBand& b, int y) {
  return b.mRawPlane + static_cast<int64_t>(y) * b.mRawWidth;
}

// Index of column x in an RGB row.
inline int64_t Px(const DemosaicBand& b, int x) { return static_cast<int64_t>(x - b.mLeftMargin) * 3; }

// The RGB rows that row y of an in-place pass reads above and below it: the plane's rows, or the seam
// copies where the neighbouring row belongs to another band.
inline const uint16_t* RowAbove(const DemosaicBand& b, int y, int bandFirst) {
  return (y == bandFirst && b.mSeamRowAbove) ? b.mSeamRowAbove : RgbRow(b, y - 1);
}
inline const uint16_t* RowBelow(const DemosaicBand& b, int y, int bandEnd) {
  return (y + 1 == bandEnd && b.mSeamRowBelow) ? b.mSeamRowBelow : RgbRow(b, y + 1);
}

// Rows of greens, reds and blues that the grouped forms read in pairs are padded by kRowPad samples: a
// group's pairs, and the next group's read ahead, may reach past the row's end (never into a result).
constexpr int kRowPad = 32;

// Scratch of passes 4 to 6 in one round: a ring of kColourRing rows of greens, reds and blues per band.
constexpr int kColourRing = 8;
inline int64_t ColourRowLength(int innerWidth) { return static_cast<int64_t>(innerWidth) + kRowPad; }
inline int64_t ColourScratchLength(int innerWidth) { return 3 * kColourRing * ColourRowLength(innerWidth); }

// Byte shuffles that gather the greens of eight RGB pixels (three 128-bit registers of 16-bit samples) into
// one register: bytes[register][byte], 0x80 clears the byte.
struct GreenOfRgb {
  alignas(16) uint8_t bytes[3][16];
};
constexpr GreenOfRgb MakeGreenOfRgb() {
  GreenOfRgb t{};
  for (int j = 0; j < 3; ++j) {
    for (int byte = 0; byte < 16; ++byte) {
      const int k = 3 * (byte / 2) + 1 - 8 * j;  // the pixel's green among the register's eight samples
      t.bytes[j][byte] = k >= 0 && k < 8 ? static_cast<uint8_t>(2 * k + byte % 2) : uint8_t{0x80};
    }
  }
  return t;
}
inline constexpr GreenOfRgb kGreenOfRgb = MakeGreenOfRgb();

}  // namespace demosaic

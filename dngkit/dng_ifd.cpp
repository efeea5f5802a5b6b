/*
 * Lays out an image's tiles or its single strip, and writes the basic TIFF tags that describe it.
 * FindTileSize and SetSingleStrip set the layout fields, and the tile queries derive counts, areas
 * and row sizes from them. dng_basic_tag_set then adds the structure tags to a directory; its
 * offset and byte-count arrays hold one zero per strip or tile for the writer to fill later.
 */
#include "dngkit/dng_ifd.h"

#include <cmath>

#include "dngkit/dng_exceptions.h"

namespace {
// Division rounding up, done in 64 bits so that a + b - 1 cannot wrap; b must be nonzero.
uint32 CeilDiv(uint32 a, uint32 b) { return static_cast<uint32>((static_cast<uint64>(a) + b - 1) / b); }
// Rounds a up to a multiple of cell, which must be nonzero, and throws when the result exceeds 32
// bits; e.g. 1000 with cell 16 gives 1008.
uint32 RoundUp(uint32 a, uint32 cell) {
  const uint64 r = (static_cast<uint64>(a) + cell - 1) / cell * cell;
  if (r > 0xFFFFFFFFull) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
  return static_cast<uint32>(r);
}
}  // namespace

// The strip is recorded as a tile of the full image size, so the tile queries report exactly one
// tile.
void dng_ifd::SetSingleStrip() {
  fUsesStrips = true;
  fUsesTiles = false;
  fTileWidth = fImageWidth;
  fTileLength = fImageLength;
}

void dng_ifd::FindTileSize(uint32 bytesPerTile, uint32 cellH, uint32 cellV) {
  const uint32 bytesPerSample = (fBitsPerSample[0] + 7) / 8;
  const uint32 samples = fSamplesPerPixel ? fSamplesPerPixel : 1;
  const uint32 divisor = (bytesPerSample ? bytesPerSample : 1) * samples;
  const uint32 pixelsPerTile = bytesPerTile / divisor;
  // Aims for a square tile of about pixelsPerTile pixels. Example: 65536-byte tiles of one 2-byte
  // sample give 32768 pixels and side 181. A 4000-pixel-wide image then gets 23 tiles across and
  // width ceil(4000/23) = 174, before rounding up to the cell.
  const uint32 side = static_cast<uint32>(std::sqrt(static_cast<real64>(pixelsPerTile)) + 0.5);

  fTileWidth = side < fImageWidth ? side : fImageWidth;
  if (fTileWidth == 0) ThrowProgramError("Bad number of tiles across in dng_ifd::FindTileSize");
  const uint32 across = CeilDiv(fImageWidth, fTileWidth);
  if (across == 0) ThrowProgramError("Bad number of tiles across in dng_ifd::FindTileSize");
  // Spreading the width evenly over the tile count keeps the last column from being a thin sliver,
  // though the width may then differ from side.
  fTileWidth = RoundUp(CeilDiv(fImageWidth, across), cellH);

  // The length gets the rest of the pixel budget for the chosen width. It is clamped to [1, image
  // length] and spread evenly over the rows the same way as the width.
  fTileLength = pixelsPerTile / fTileWidth;
  if (fTileLength > fImageLength) fTileLength = fImageLength;
  if (fTileLength < 1) fTileLength = 1;
  const uint32 down = CeilDiv(fImageLength, fTileLength);
  // An image of length 0 gives no rows down, so the length falls back to one cell.
  fTileLength = down ? RoundUp(CeilDiv(fImageLength, down), cellV) : RoundUp(1, cellV);

  fUsesTiles = true;
  fUsesStrips = false;
}

uint32 dng_ifd::TilesAcross() const { return fTileWidth ? CeilDiv(fImageWidth, fTileWidth) : 0; }
uint32 dng_ifd::TilesDown() const { return fTileLength ? CeilDiv(fImageLength, fTileLength) : 0; }

uint32 dng_ifd::TilesPerImage() const {
  const uint64 n = static_cast<uint64>(TilesAcross()) * TilesDown();
  if (n > 0xFFFFFFFFull) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
  return static_cast<uint32>(n);
}

dng_rect dng_ifd::TileArea(uint32 rowIndex, uint32 colIndex) const {
  // Corners are computed in 64 bits so that a large index cannot wrap before the int32 check; the
  // last row and column may extend past the image.
  const int64 t = static_cast<int64>(rowIndex) * fTileLength;
  const int64 l = static_cast<int64>(colIndex) * fTileWidth;
  const int64 b = t + fTileLength;
  const int64 r = l + fTileWidth;
  if (b > 0x7FFFFFFF || r > 0x7FFFFFFF) ThrowProgramError("Overflow in dng_rect constructor");
  return dng_rect(static_cast<int32>(t), static_cast<int32>(l), static_cast<int32>(b), static_cast<int32>(r));
}

uint64 dng_ifd::TileRowBytes() const {
  // Bits are rounded up to whole bytes: width 175 with 3 samples of 12 bits is 6300 bits, giving
  // 788 bytes.
  return (static_cast<uint64>(fTileWidth) * fSamplesPerPixel * fBitsPerSample[0] + 7) / 8;
}

dng_basic_tag_set::dng_basic_tag_set(dng_tiff_directory& directory, const dng_ifd& info)
    : fTileCount(info.fUsesStrips ? 1 : info.TilesPerImage()) {
  auto add = [&](tiff_tag* tag) {
    fTags.emplace_back(tag);
    directory.Add(tag);
  };
  add(new tag_uint32(254, info.fNewSubFileType));
  add(new tag_uint32(256, info.fImageWidth));
  add(new tag_uint32(257, info.fImageLength));
  const uint32 samples = info.fSamplesPerPixel;
  // The arrays below hold at most four samples.
  if (samples == 0 || samples > 4) ThrowProgramError("Bad samples per pixel");
  uint16 bits[4], formats[4];
  bool signedOrFloat = false;
  for (uint32 i = 0; i < samples; ++i) {
    // Every sample repeats the first entry's bit depth and format.
    bits[i] = static_cast<uint16>(info.fBitsPerSample[0]);
    formats[i] = static_cast<uint16>(info.fSampleFormat[0]);
    signedOrFloat |= info.fSampleFormat[0] != 1;
  }
  add(new tag_uint16_ptr(258, bits, samples));
  add(new tag_uint16(259, static_cast<uint16>(info.fCompression)));
  add(new tag_uint16(262, static_cast<uint16>(info.fPhotometricInterpretation)));
  const uint32 b = info.fBitsPerSample[0];
  // FillOrder is written only for bit depths other than 8, 16 and 32.
  if (b != 8 && b != 16 && b != 32) add(new tag_uint16(266, static_cast<uint16>(info.fFillOrder)));
  add(new tag_uint16(277, static_cast<uint16>(samples)));
  add(new tag_uint16(284, static_cast<uint16>(info.fPlanarConfiguration)));
  if (info.fPredictor != 1) add(new tag_uint16(317, static_cast<uint16>(info.fPredictor)));
  // SampleFormat is left out when the format is 1, which is the only case where signedOrFloat
  // stays false.
  if (signedOrFloat) add(new tag_uint16_ptr(339, formats, samples));

  // The offset and byte-count tags start as zeros, one per strip or tile, until the writer places
  // the data.
  std::vector<uint32> zeros(fTileCount, 0);
  if (info.fUsesStrips) {
    add(new tag_uint32(278, info.fImageLength));
    fOffsets = new tag_uint32_ptr(273, zeros.data(), fTileCount);
    add(fOffsets);
    fByteCounts = new tag_uint32_ptr(279, zeros.data(), fTileCount);
    add(fByteCounts);
  } else {
    add(new tag_uint32(322, info.fTileWidth));
    add(new tag_uint32(323, info.fTileLength));
    fOffsets = new tag_uint32_ptr(324, zeros.data(), fTileCount);
    add(fOffsets);
    fByteCounts = new tag_uint32_ptr(325, zeros.data(), fTileCount);
    add(fByteCounts);
  }
}

// The description of one image directory as the writer builds it (dimensions, samples, compression, strip
// or tile geometry), and the basic tag set that turns it into the structure tags of a TIFF directory.
#pragma once

#include <memory>
#include <vector>

#include "dngkit/dng_rect.h"
#include "dngkit/dng_tag.h"
#include "dngkit/dng_types.h"

enum : uint32 {
  ccUncompressed = 1,
  ccJPEG = 7,
  ccDeflate = 8,
  ccLossyJPEG = 34892
};

enum : uint32 {
  piRGB = 2,
  piCFA = 32803,
  piLinearRaw = 34892
};

enum : uint32 {
  sfNewSubFileType_main = 0,
  sfPreviewImage = 1
};

class dng_ifd {
 public:
  uint32 fNewSubFileType = 0;
  uint32 fImageWidth = 0;
  uint32 fImageLength = 0;
  uint32 fBitsPerSample[4] = {0, 0, 0, 0};
  uint32 fCompression = ccUncompressed;
  uint32 fPredictor = 1;
  uint32 fPhotometricInterpretation = 0xFFFFFFFF;
  uint32 fFillOrder = 1;
  uint32 fSamplesPerPixel = 1;
  uint32 fPlanarConfiguration = 1;
  uint32 fSampleFormat[4] = {1, 1, 1, 1};
  // Quality of lossy JPEG: codes 100 to 200 mean the libjpeg quality (code - 100); -1 the default.
  int32 fCompressionQuality = -1;

  bool fUsesStrips = false;
  bool fUsesTiles = false;
  uint32 fTileWidth = 0;
  uint32 fTileLength = 0;

  // One strip covering the image.
  void SetSingleStrip();

  // Tiles of about bytesPerTile bytes (of all samples together) at the current BitsPerSample, in whole
  // cells: the side from the square root of the pixel count, then evened out over the image and rounded up
  // to the cell. A width of 0 throws dng_error_unknown "Bad number of tiles across in dng_ifd::FindTileSize".
  void FindTileSize(uint32 bytesPerTile, uint32 cellH = 16, uint32 cellV = 16);

  uint32 TilesAcross() const;
  uint32 TilesDown() const;
  uint32 TilesPerImage() const;
  // The area of a tile in image coordinates (it may reach beyond the image at the right and bottom).
  dng_rect TileArea(uint32 rowIndex, uint32 colIndex) const;
  // Bytes of one uncompressed tile row and of one uncompressed tile, rows starting on a byte.
  uint64 TileRowBytes() const;
};

// The structure tags of an image: NewSubFileType, ImageWidth, ImageLength, BitsPerSample, Compression,
// PhotometricInterpretation, FillOrder (bits other than 8, 16, 32), SamplesPerPixel, PlanarConfiguration,
// Predictor (when not 1), SampleFormat (when not unsigned), and RowsPerStrip with StripOffsets and
// StripByteCounts, or TileWidth, TileLength, TileOffsets and TileByteCounts. The offsets and byte counts
// are set as the data is written.
class dng_basic_tag_set {
 public:
  dng_basic_tag_set(dng_tiff_directory& directory, const dng_ifd& info);
  dng_basic_tag_set(const dng_basic_tag_set&) = delete;
  dng_basic_tag_set& operator=(const dng_basic_tag_set&) = delete;

  uint32 TileCount() const { return fTileCount; }
  void SetTileOffset(uint32 index, uint32 offset) { fOffsets->SetValue(index, offset); }
  void SetTileByteCount(uint32 index, uint32 count) { fByteCounts->SetValue(index, count); }

 private:
  uint32 fTileCount;
  std::vector<std::unique_ptr<tiff_tag>> fTags;
  tag_uint32_ptr* fOffsets = nullptr;
  tag_uint32_ptr* fByteCounts = nullptr;
};

// The TIFF directory reader of the raw file: one directory at a time into a TiffIfdRecord and into the
// per-image context (image tags, the EXIF directory with its maker note, the colour-filter pattern), and
// the decision whether a directory is the camera's raw image. Also the camera-model table.
#pragma once

#include <cstddef>
#include <cstdint>

struct RawImageContext;

// One directory read. A zeroed calloc block owned by the context through mIfdRecords; released with
// FreeTiffIfdRecord, which releases its strip tables too.
struct TiffIfdRecord {
  uint32_t mSubfileType;       // NewSubfileType; 3 when the tag is absent
  uint32_t mImageWidth;
  uint32_t mImageHeight;
  uint16_t mSampleBits;        // first BitsPerSample value
  uint16_t mCompression;
  uint16_t mPhotometric;       // 0xFFFF when the tag is absent
  uint16_t mSamplesPerPixel;
  uint32_t mStripCount;        // number of StripOffsets values as stored
  uint64_t* mStripOffsets;     // malloc'd table, or null
  uint32_t* mStripByteCounts;  // malloc'd table, or null
  int64_t mDirectoryOffset;    // file offset the directory was read from (a directory is read only once)
};

void FreeTiffIfdRecord(TiffIfdRecord* record);

// Reads the directory at `offset` (a negative offset reads from 0) of context->mRawFileHandle in the byte
// order context->mByteOrder. Returns the offset of the next directory in the chain, or 0 when the
// directory was refused: five records already exist, the directory was read before, lies outside the file
// or has more than 512 entries, or its record cannot be allocated.
uint32_t ReadTiffIfd(int64_t offset, RawImageContext* context);

// Whether `code` is one of the four Bayer patterns (RGGB, BGGR, GRBG, GBRG) in the context's pattern code.
bool IsBayerPattern(uint32_t code);

// Whether `make` begins with "olympus", without regard to case.
bool IsOlympusMake(const char* make);

// The row of the camera-model table that `model` begins with (without regard to case, first match in table
// order), or null for a model the converter does not support. displayName is null when the model's own name
// needs no change.
struct CameraModelEntry {
  const char* prefix;
  const char* displayName;
};
const CameraModelEntry* FindCameraModel(const char* model);

// Size in bytes of the open raw file (0 when it cannot be told).
int64_t RawFileSize(const RawImageContext* context);

// Reads up to `length` bytes of the open raw file at its position, as fread does. A read that fails (the
// device, not the end of the file) leaves its errno in mReadError, the first one kept: the reader then reports
// that instead of taking the missing bytes for the end of the data.
size_t ReadRawFileBytes(RawImageContext* context, void* out, size_t length);

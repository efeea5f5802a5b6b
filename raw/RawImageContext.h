// The state of one image while it travels through a conversion job: filled by the reader, transformed by
// the processing stages, consumed by the save stage. A plain record: stages read and write its fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <wx/string.h>

struct TiffIfdRecord;
struct LensDistortionModel;
struct VignetteModel;

constexpr int kMaxIfdRecords = 5;
constexpr int kFloatPlaneCount = 6;

struct RawImageContext {
  wxString mSourcePath;                 // full, normalised path of the raw file
  FILE* mRawFileHandle = nullptr;       // open only while the reader runs
  int mReadError = 0;                   // errno of the first read of the raw file that failed (0: none)
  uint16_t mByteOrder = 0;              // 0x4949 "II" or 0x4D4D "MM"
  uint16_t mMakerNoteByteOrder = 0;     // byte order in force when the maker-note tag was met
  int32_t mIfdCount = 0;                // TiffIfdRecords read (0 to 5)
  TiffIfdRecord* mIfdRecords[kMaxIfdRecords] = {};  // in reading order, owned
  uint32_t mCfaPattern = 0;             // 2x2 colour code, see CfaColorAt
  bool mExifPointsBack = false;         // the EXIF pointer led back to a directory already read
  float mCropFactor = 1.0f;
  char mCameraMake[64] = {};
  char mCameraModel[64] = {};
  char mModelDisplayName[64] = {};
  char mMakeOverride[64] = {};
  char mModelOverride[64] = {};
  uint16_t mOrientation = 0;
  int64_t mRawDataOffset = 0;
  int64_t mRawDataLength = 0;
  uint16_t mRawBitsPerSample = 0;
  uint16_t mRawFormat = 0;              // 34716 compressed, 34717 12-bit in 32-bit words, 34718 3-byte groups
  uint32_t mRawWidth = 0;               // raw columns, margins included
  uint32_t mRawHeight = 0;
  int32_t mWidth = 0;                   // processed image
  int32_t mHeight = 0;
  int32_t mCropBox[4] = {};             // top, left, bottom, right (exclusive), raw pixels
  int32_t mDefaultCropOrigin[2] = {};   // x, y
  int32_t mDefaultCropSize[2] = {};     // width, height
  int32_t mDefaultUserCrop[4] = {};     // top, left, bottom, right relative to the default crop origin
  float mWbMultipliers[3] = {};
  float mWbMultipliersA[3] = {};
  float mWbMultipliersB[3] = {};
  float mAnalogBalance[3] = {1.0f, 1.0f, 1.0f};
  bool mEqualizeBlackLevels = false;
  uint16_t mBlackLevels[4] = {};        // red, first green, second green, blue
  uint16_t mWhiteLevels[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  uint16_t mPictureMode = 0;            // 1 Vivid, 2 Natural, 3 Muted, 4 Portrait, 5 Monotone
  int32_t mMakerNoteCrop[4] = {};       // left, right, top, bottom (exclusive)
  int32_t mAspectFrame[4] = {};         // left, right, top, bottom (exclusive)
  bool mIsHighResShot = false;
  char mSerialNumber[32] = {};
  char mLensSerialNumber[32] = {};
  char mLensName[128] = {};
  bool mHasLensInfo = false;
  int32_t mLensInfo[8] = {};            // four rationals as numerator, denominator pairs
  uint8_t* mReadBuffer = nullptr;       // 128 KiB buffer of the compressed-raw bit reader, owned
  int32_t mReadPosition = 0;
  uint64_t mBitBuffer = 0;
  int32_t mBitCount = 0;
  uint32_t mIsoSpeed = 0;
  char mDateTimeOriginal[20] = {};
  char mDateTimeDigitized[20] = {};
  char mDateTimeModified[20] = {};
  int64_t mMakerNoteHeaderSize = 0;
  bool mCopyMakerNote = false;
  int64_t mMakerNoteOffset = 0;
  int64_t mMakerNoteLength = 0;
  void* mMakerNoteData = nullptr;       // heap copy of the maker note, owned
  std::string mXmpPacket;               // serialised XMP packet of the output
  uint64_t mXmpPacketBytes = 0;         // bytes of the raw file's own XMP packet (tag 700 of its first directory)
  uint16_t* mRawPlane = nullptr;        // mRawWidth x mRawHeight CFA plane, 64-byte aligned, owned
  int32_t mRgb16Stride = 0;             // bytes per row of mRgb16Plane
  uint16_t* mRgb16Plane = nullptr;      // interleaved 16-bit RGB, 64-byte aligned, owned
  int32_t mFloatStride = 0;             // bytes per row of every float plane
  float* mFloatPlanes[kFloatPlaneCount] = {};  // owned
  int32_t mToneTableSize = 0;
  int32_t* mToneTables[2] = {};         // input and output tone tables, 64-byte aligned, owned
  LensDistortionModel* mDistortionModel = nullptr;  // owned
  VignetteModel* mVignetteModel = nullptr;          // owned
};

// Colour (0 red, 1 green, 2 blue) of raw photosite (row, col) under the 2x2 colour-filter code of
// mCfaPattern: the four 2-bit colours of a cell are stored in raster order, (0,0) in the lowest bits.
inline int CfaColorAt(uint32_t code, uint32_t row, uint32_t col) {
  return static_cast<int>((code >> (((row & 1) * 2 + (col & 1)) * 2)) & 3);
}

// Releases everything the record owns, in a fixed order, and nulls each released pointer. Does not touch
// mRawFileHandle: the reader closes the file before it returns.
void FreeRawImageContext(RawImageContext* context);

// Releases the six float planes (last first) and nulls them.
void FreeFloatPlanes(RawImageContext* context);

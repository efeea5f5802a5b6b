// Decoders of the three raw layouts of the camera's raw strip into the 16-bit CFA plane, black-level
// equalisation, level normalisation and the 16-bit shift. The strip decoders over memory are pure
// functions (tests and benchmarks drive them alone); DecodeRawImage runs them on the open raw file.
#pragma once

#include <cstdint>

struct RawImageContext;

// Raw layout codes (the context's mRawFormat).
constexpr uint16_t kRawLayoutCompressed = 34716;   // the camera's lossless compression
constexpr uint16_t kRawLayoutPacked32 = 34717;     // 12-bit values MSB-first in little-endian 32-bit words
constexpr uint16_t kRawLayoutPacked3Byte = 34718;  // 12-bit pairs in 3-byte groups, a skipped byte after ten

// Largest raw image the reader decodes, in photosites (the largest camera frame is about 81 million).
constexpr int64_t kMaxRawPixels = 400'000'000;
// Bytes the compressed layout puts before its bit stream.
constexpr int kCompressedStripHeaderBytes = 7;
// Size of the compressed decoder's file buffer (the context's mReadBuffer).
constexpr int kRawReadBufferSize = 131072;

// Bytes a strip of 12-bit values in 3-byte groups needs: rows start on a fresh group, an odd width is
// stored as if it had one more column.
int64_t Packed3ByteStripBytes(uint32_t width, uint32_t height);
// Bytes a strip of 12-bit values in 32-bit words holds: width x height x 12 / 8, rounded down.
int64_t Packed32StripBytes(uint32_t width, uint32_t height);

// Each decodes `size` bytes of strip into plane (width x height values, rows without padding) and returns
// 0, or -1030 when the strip ends before the image does (no value is then invented from missing bytes).
// `bits` is the value width of the 3-byte-group layout (1 to 16; every camera file has 12).
int DecodePacked3ByteStrip(const uint8_t* strip, int64_t size, uint32_t width, uint32_t height, int bits,
                           uint16_t* plane);
int DecodePacked32Strip(const uint8_t* strip, int64_t size, uint32_t width, uint32_t height, uint16_t* plane);
// The strip starts with the 7 header bytes of the compressed layout.
int DecodeCompressedStrip(const uint8_t* strip, int64_t size, uint32_t width, uint32_t height, uint16_t* plane);

// Decodes the raw strip of the open raw file (mRawDataOffset, mRawDataLength, mRawFormat, mRawWidth,
// mRawHeight) into a new mRawPlane, then equalises the black levels. Returns 0; -1037 for a layout without a
// decoder; -1 when the plane cannot be allocated or the image is larger than the file or the size limit
// allow; -1030 when the strip is shorter than the layout needs or its bit depth cannot be decoded.
int DecodeRawImage(RawImageContext* context);

// Adds to each photosite the difference between the largest black level and its channel's black level,
// then sets all four black levels to the largest. Does nothing unless mEqualizeBlackLevels is set.
void EqualizeBlackLevels(RawImageContext* context);

// Maps black level [0] .. white level [0] onto 0 .. 65535 and resets the levels to 0 and 0xFFFF. Returns
// 0, -1 when the plane or the scratch vector is missing, -1030 when the white level is not above the black
// level, or the failing status of a vector primitive.
int NormalizeLevels(RawImageContext* context);

// Shifts the plane and the levels left so that mRawBitsPerSample bits fill 16 bits. Returns 0, -1 when the
// plane is missing, or the failing status of the shift.
int ShiftTo16Bits(RawImageContext* context);

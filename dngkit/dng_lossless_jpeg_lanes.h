// The lossless JPEG coder's loops over samples (dng_lossless_jpeg.cpp builds the table and the markers),
// written once with Highway for any vector width and compiled for each vector level; every call runs the
// copy of the level in force. The bytes are the same at every level.
#pragma once

#include <cstddef>
#include <vector>

#include "dngkit/dng_types.h"

// The Huffman code and its length for each category 0 to 16.
struct LosslessJpegCodes {
  uint16 code[17];
  uint8 length[17];
};

// Number of magnitude bits of each of n differences (the JPEG category SSSS), 0 to 16.
void LosslessJpegCategories(const int16* d, uint8* k, uint64 n);

// The entropy-coded segment of rows of samplesPerRow differences d with their categories k, into out (from
// its start; out only grows, so a buffer kept between calls is neither reallocated nor cleared again);
// returns its size. Each sample is its category's code and then its extra bits (the low bits of the
// difference, less one when it is negative; none for category 16), most significant bit first, a zero byte
// after every 0xFF, the last byte padded with ones.
size_t LosslessJpegScan(const int16* d, const uint8* k, uint32 rows, uint64 samplesPerRow,
                        const LosslessJpegCodes& codes, std::vector<uint8>& out);

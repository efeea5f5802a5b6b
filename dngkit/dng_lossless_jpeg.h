// The lossless JPEG process (SOF3, Huffman coded, predictor 1) as DNG stores compressed integer tiles:
// interleaved components, one per channel, 2 to 16 bits of precision.
#pragma once

#include <vector>

#include "dngkit/dng_types.h"

class dng_stream;

// Encodes rows x cols pixels of channels interleaved samples (steps in samples) at bitDepth bits of
// precision; samples must lie below 2^bitDepth (higher bits are dropped). One Huffman table, optimised for
// the tile, serves every component. The encoded bytes replace the contents of out.
void EncodeLosslessJPEG(const uint16* src, uint32 rows, uint32 cols, uint32 channels, uint32 bitDepth,
                        int32 rowStep, int32 colStep, std::vector<uint8>& out);

// The same, written to the stream at its position.
void EncodeLosslessJPEG(const uint16* src, uint32 rows, uint32 cols, uint32 channels, uint32 bitDepth,
                        int32 rowStep, int32 colStep, dng_stream& stream);

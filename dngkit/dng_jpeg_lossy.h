// Baseline (lossy) JPEG through libjpeg-turbo for 8-bit tiles and previews.
#pragma once

#include <vector>

#include "dngkit/dng_types.h"

class dng_abort_sniffer;

// Encodes rows x cols pixels of 1 or 3 interleaved 8-bit samples (steps in samples) at a libjpeg quality
// (1 to 100). Three samples are stored as RGB without colour transform and without chroma subsampling
// when keepRGB is true (DNG tiles), else as YCbCr, also without sub-sampling (previews). The bytes replace out's contents.
// Throws dng_error_memory or dng_error_unknown when libjpeg fails, and what the sniffer throws, which it asks
// every few dozen rows.
void EncodeLossyJPEG(const uint8* src, uint32 rows, uint32 cols, uint32 channels, int32 rowStep,
                     int32 colStep, int quality, bool keepRGB, std::vector<uint8>& out,
                     dng_abort_sniffer* sniffer = nullptr);

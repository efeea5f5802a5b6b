// The last processing stage before saving: float planes 0-2 (linear R, G, B) back into the 16-bit RGB plane
// at the output depth. Above 10 bits the samples stay linear; at 10 bits and below they carry the S-Log3
// curve, recorded as two 4096-entry tone tables in the context so that the save stage can write the
// linearisation that undoes it.
#pragma once

#include <cstdint>

struct RawImageContext;

constexpr int kToneTableEntries = 4096;

// Converts at `bits` per sample and rescales the black and white levels to the new range. Returns 0, -1
// when mRgb16Plane or a float plane 0-2 is missing or a tone table cannot be allocated, or the converter's
// status (the levels are then unchanged).
int ConvertToOutputBitDepth(RawImageContext* context, int bits);

// The two tone tables for output codes 0..maxValue: input[i] is the 16-bit linear level of entry i and
// output[i] its S-Log3 code; 4096 entries each, computed in single precision.
void FillLogToneTables(int32_t maxValue, int32_t* input, int32_t* output);

// Contexts as the bit-depth stage hands them to the save stage, for tests and benchmarks of saving.
#pragma once

#include <cstdint>

#include "raw/RawImageContext.h"

// Fills ctx like a processed frame: the camera's make and model, 12 raw bits, ISO 200, width x height with
// contiguous RGB rows, a default crop over the whole image, the given as-shot white balance, and a 16-bit RGB
// plane allocated but not filled (the context owns it: FreeRawImageContext releases it). Returns false when
// the plane cannot be allocated.
bool PrepareSaveContext(RawImageContext& ctx, const char* make, const char* model, int32_t width, int32_t height,
                        float wbR, float wbG, float wbB);

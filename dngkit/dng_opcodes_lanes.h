// The vignette opcode's row kernels, one variant per vector level, each chosen by the level in force at the
// call.
#pragma once

#include "dngkit/dng_types.h"

// The gains (as floats) of the first pixels of count of a row, from column col0 on, in whole vectors:
// EvaluateGain of ((col - cx)^2 + dy2) / m2 with the polynomial k[0..terms) in its order of operations.
// Returns how many it worked out.
int32 dng_vignette_gains_lanes(const real64* k, uint32 terms, real64 dy2, real64 cx, real64 m2, int32 col0,
                               int32 count, real32* gains);

// samples[c] = Pin(0, samples[c] * gains[c], 1) for the first samples of count in whole vectors (not-a-number
// stays); returns how many it did.
int32 dng_vignette_apply_lanes(const real32* gains, int32 count, real32* samples);

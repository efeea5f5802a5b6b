// The stage-2 linearization's row kernel, one variant per vector level, chosen by the level in force at the
// call.
#pragma once

#include "dngkit/dng_types.h"

// A row of count 16-bit samples whose planes follow each other (sample k in plane k % planes) linearized with
// each plane's black and scale, in whole runs of 24 samples (24 is a multiple of every plane count up to 4
// and of every vector's lanes); `black` and `scale` hold the 24 samples' values. Each sample takes the
// operations of the per-sample formula in their order: (x - black) * scale, + 0.5, floor, pinned to
// [0, 65535], so the same results. The black and scale must be finite. Returns how many it did.
uint32 dng_linearize_row16_lanes(const uint16* in, uint16* out, uint32 count, const real64* black,
                                 const real64* scale);

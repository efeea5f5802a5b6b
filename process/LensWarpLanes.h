// The warp filter's vector kernels (the row set-up of windows and the window sums), one variant per vector
// level, each chosen by the level in force at the call.
#pragma once

#include "process/LensWarp.h"

// What the set-up of one plane's row of windows needs.
struct qv_lcp_row_warp {
  real64 cv, ch, invRv, invRh, rV, rH;
  real64 k0, k1, k2, k3, kt0, kt1;
  const real32* origin;   // the plane's first sample in the buffer
  const real32* weights;  // phase 0 of the weight table
  int32 rowStep;
  int32 top, left, maxTop, maxLeft;
  int32 radius;
  int32 phaseSize;
};

// The windows of destination pixels (y, x0) onwards along a row, as many as the level's lanes allow in whole
// vectors (mode 0: radial warp only, 1: tangential only, 2: both); returns how many it set up. Identity
// columns are appended to identity (their count in *identities).
uint32 qv_lcp_setup_row_lanes(int mode, const qv_lcp_row_warp& w, int32 y, int32 x0, uint32 count,
                              qv_lcp_filter_warp_window* windows, int32* identity, uint32* identities);

// The clamped sums of the first windows of count in whole vectors (taps colStep 1 or 3 floats apart, samples
// shift floats after the windows' own); returns how many it summed.
uint32 qv_lcp_sum_windows6_lanes(int32 colStep, const qv_lcp_filter_warp_window* windows, uint32 count,
                                 int32 rowStep, int64 shift, real32* out);

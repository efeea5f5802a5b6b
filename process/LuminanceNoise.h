// Luminance noise reduction of the luma plane (plane 0; planes 3 and 4 are scratch). Stage 1 runs before
// colour noise reduction: an edge-preserving directional 3 x 3 smoothing, for stronger settings a Gaussian
// blur, a Wiener denoise and a bilateral filter, the chain chosen by ISO speed and strength. Stage 2 runs
// after sharpening and is a single WienerDenoisePlane of the luma (see WienerFilters.h).
#pragma once

#include "platform/PlaneView.h"

struct RawImageContext;

// The parameters stage 1 derives from its strength s: t = 0.14545456 s + 0.15 and the odd bilateral size
// k = max(3, trunc(2s) + 1) made odd, at most 7.
float LuminanceStage1Smoothing(float strength);
int LuminanceStage1BilateralSize(float strength);

// Returns 0 when the strength is 0 or below (nothing changes); otherwise a failing Wiener status or the
// status of the final bilateral step. -1 when plane 0, 3 or 4 is missing. The luma is in plane 0 afterwards.
int ReduceLuminanceNoiseStage1(RawImageContext* context, int iso, float strength);

// Edge-preserving 3 x 3 smoothing of source into destination (distinct planes of the same size): each pixel
// moves, by min(strength, 1) of the way, towards a mean of its centre and four line means weighted by their
// closeness to a robust reference; results below 0 become 0. Missing neighbours at the edges repeat the
// nearest pixel. Rows are split into bands over the stage thread count (bands whose thread cannot be started
// run on the others). Returns 0, or kStageCancelled with rows left unwritten when the job is cancelled.
int DirectionalSmooth3x3(const PlaneView& source, const PlaneView& destination, float strength);

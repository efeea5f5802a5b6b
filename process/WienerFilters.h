// Whole-plane adaptive Wiener filters for noise reduction. The calls return when the filters are done; their
// rows run on the stage threads, with the results of one thread.
#pragma once

#include "platform/PlaneView.h"

// Smooths the luma plane inside a 2-pixel frame: the mean of two 2 x 2 Wiener filters (one window reaching
// up and left of each pixel, one down and right) blended with the input by blend. s1 and s2 are scratch
// planes of the luma's size. noise 0 asks for an estimate from the plane; with noiseScale other than 1 the
// filters use noiseScale times that estimate. Returns 0, or the failing status of a filter step (-1 when
// work memory is short); on a failure the luma plane is left as it was. A plane of 4 pixels or fewer across
// or down is all frame and stays as it is. kStageCancelled when the job was cancelled: the planes are then
// unfinished.
int WienerDenoisePlane(const PlaneView& luma, const PlaneView& s1, const PlaneView& s2, float noise, float blend,
                       float noiseScale);

// destination = source, with the interior inside a frame of r pixels replaced by the r x r Wiener filter of
// the source (noise 0 = estimated from the source). r >= 3. Returns 0 or the filter's status (-1 when work
// memory is short, with the destination untouched). A plane of 2r pixels or fewer across or down is all
// frame: the destination becomes its copy. kStageCancelled when the job was cancelled, the destination
// unfinished.
int WienerFilterPlane(const PlaneView& source, const PlaneView& destination, int r, float noise);

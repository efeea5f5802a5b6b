// The extra sharpening step of high-resolution (sensor-shift) shots: right after the demosaic, each colour
// channel of the interleaved 16-bit RGB plane is deconvolved by Richardson-Lucy with a 5 x 5 Gaussian
// point-spread function (sigma 0.8125), six iterations, on float copies scaled to [0, 1] by a clip level.
#pragma once

#include <cstdint>

// Sharpens the interleaved R, G, B plane of width x height (rows packed, 6 bytes per pixel) in place.
// Samples are read as v / clip and written back as the result clipped to [0, 1] times clip, rounded.
// Returns 0, -1 when one of its buffers cannot be allocated (the plane is then untouched), or the status
// of the first failing split, deconvolution or merge (the plane's contents are then undefined).
int DeconvolveRgb16(uint16_t* rgbPlane, uint64_t width, uint64_t height, uint16_t clip);

// The 25 weights (row-major 5 x 5) of the point-spread function.
void FillHighResDeconvolutionKernel(float* kernel);

// Sharpening of the luma plane (plane 0; plane 3 is scratch): a Richardson-Lucy deconvolution followed by a
// hard-light detail pass, or, with sharpening off, a light two-iteration deconvolution. Both scale their
// point-spread function with the raw size, the crop factor and the ISO speed.
#pragma once

struct RawImageContext;

// The 3 x 3 normalised Gaussian of sigma, row by row: centre 1, edges exp(-1/(2 sigma^2)), corners
// exp(-1/sigma^2), each divided by their sum.
void Gaussian3x3(double sigma, double kernel[9]);

// The ISO factor of the point-spread function: 1.0 below 1600, 0.86 at 1600, 0.74 to 3200, 0.64 to 6400,
// 0.55 to 12800 and 0 above.
float SharpeningIsoFactor(int iso);
// The size term: raw width x 0.00025 x crop factor.
float SharpeningSizeTerm(const RawImageContext& context);

// The point-spread sigma of the sharpening deconvolution for a level (0 at ISO 12801 and above), and of the
// light deconvolution.
float SharpeningSigma(const RawImageContext& context, int level, int iso);
float LightDeconvolutionSigma(const RawImageContext& context, int iso);
// The detail kernel of a detail sigma: delta + G(sigma) - G(sigma / 4).
void DetailKernel3x3(double detailSigma, double kernel[9]);

// Returns -1 when plane 0 or 3 is missing or kernel memory is short, a failing deconvolution status, or the
// status of the detail pass.
int SharpenLuma(RawImageContext* context, int level, int iso);
// Returns -1 when plane 0 or 3 is missing or kernel memory is short, 0 (nothing changed) when the ISO factor
// is 0, otherwise the deconvolution status; the planes are exchanged even when it fails.
int DeconvolveLumaLight(RawImageContext* context, int iso);

/*
 * Sharpens the luma in plane 0 of a RawImageContext, using plane 3 as scratch, and leaves the
 * result in plane 0 on both paths. SharpenLuma takes a level's parameters, deconvolves plane 0
 * into plane 3 with a Gaussian point-spread function, then blends detail back into plane 0; when
 * the sigma is 0 it blends into plane 3 and exchanges the planes. DeconvolveLumaLight runs two
 * iterations and then exchanges. Kernels are 9-float heap blocks freed before each return.
 */
#include "process/Sharpening.h"

#include <cmath>

#include "platform/AlignedAlloc.h"
#include "process/ContextPlanes.h"
#include "process/TiledFilters.h"
#include "raw/RawImageContext.h"

namespace {

struct SharpeningLevel {
  float preSigma;
  int iterations;
  float amount;
  double detailSigma;
};

// Levels 2 to 4 have their own parameters; any other level, 1 or out of range alike, takes the
// default row.
SharpeningLevel LevelParameters(int level) {
  switch (level) {
    case 2: return {0.42f, 3, 0.5f, 0.405};
    case 3: return {0.5f, 5, 1.0f, 0.525};
    case 4: return {0.58f, 8, 2.0f, 0.6};
    default: return {0.5f, 5, 1.25f, 0.575};
  }
}

bool PlanesPresent(const RawImageContext& context) {
  return context.mFloatPlanes[0] != nullptr && context.mFloatPlanes[3] != nullptr;
}

// A heap block of 9 floats holding G(sigma).
float* GaussianKernelBlock(float sigma) {
  float* block = AllocVectorFloat(9);
  if (block == nullptr) return nullptr;
  double g[9];
  Gaussian3x3(sigma, g);
  for (int i = 0; i < 9; ++i) block[i] = static_cast<float>(g[i]);
  return block;
}

}  // namespace

// Example, sigma 1: edge 0.6065, corner 0.3679, sum 4.8976, giving centre 0.2042, edges 0.1238 and
// corners 0.0751; the nine values sum to 1.
void Gaussian3x3(double sigma, double kernel[9]) {
  const double edge = std::exp(-1.0 / (2.0 * sigma * sigma));
  const double corner = std::exp(-1.0 / (sigma * sigma));
  const double sum = 1.0 + 4.0 * edge + 4.0 * corner;
  const double c = corner / sum;
  const double e = edge / sum;
  const double values[9] = {c, e, c, e, 1.0 / sum, e, c, e, c};
  for (int i = 0; i < 9; ++i) kernel[i] = values[i];
}

float SharpeningIsoFactor(int iso) {
  if (iso < 1600) return 1.0f;
  if (iso == 1600) return 0.86f;
  if (iso <= 3200) return 0.74f;
  if (iso <= 6400) return 0.64f;
  if (iso <= 12800) return 0.55f;
  return 0.0f;
}

float SharpeningSizeTerm(const RawImageContext& context) {
  return static_cast<float>(context.mRawWidth) * 0.00025f * context.mCropFactor;
}

// The size factor stays 1 up to a size term of 1 and grows with its root beyond, meeting 1 at x =
// 1. Example: width 6000 and crop 1 give x 1.5 and factor 1.112, so level 3 at ISO 100 gives 0.5 x
// 1.112 = 0.556.
float SharpeningSigma(const RawImageContext& context, int level, int iso) {
  const float x = SharpeningSizeTerm(context);
  const float sizeFactor = x > 1.0f ? 0.5f + 0.5f * std::sqrt(x) : 1.0f;
  return LevelParameters(level).preSigma * sizeFactor * SharpeningIsoFactor(iso);
}

float LightDeconvolutionSigma(const RawImageContext& context, int iso) {
  const float x = SharpeningSizeTerm(context);
  const float sigma0 = x > 1.0f ? 0.175f + 0.175f * std::sqrt(x) : 0.35f;
  return sigma0 * SharpeningIsoFactor(iso);
}

// Both Gaussians sum to 1, so the kernel sums to 1 and flat areas keep their value.
void DetailKernel3x3(double detailSigma, double kernel[9]) {
  double wide[9];
  double narrow[9];
  Gaussian3x3(detailSigma, wide);
  Gaussian3x3(detailSigma / 4.0, narrow);
  for (int i = 0; i < 9; ++i) kernel[i] = (i == 4 ? 1.0 : 0.0) + wide[i] - narrow[i];
}

int SharpenLuma(RawImageContext* context, int level, int iso) {
  if (context == nullptr || !PlanesPresent(*context)) return -1;
  const SharpeningLevel p = LevelParameters(level);
  const float sigma = SharpeningSigma(*context, level, iso);

  float* detail = AllocVectorFloat(9);
  if (detail == nullptr) return -1;
  double k[9];
  DetailKernel3x3(p.detailSigma, k);
  for (int i = 0; i < 9; ++i) detail[i] = static_cast<float>(k[i]);

  int status = 0;
  // Sigma is 0 only when the ISO factor is 0 (above ISO 12800), since preSigma and the size factor
  // are positive; the detail pass then runs alone.
  if (sigma > 0.0f) {
    float* psf = GaussianKernelBlock(sigma);
    if (psf == nullptr) {
      FreeVectorFloat(detail);
      return -1;
    }
    status = DeconvolvePlaneTiled(ContextFloatPlane(*context, 0), ContextFloatPlane(*context, 3), psf, 3, 3,
                                  p.iterations);
    FreeVectorFloat(psf);
    if (status == 0) {
      status = DetailBlendPlaneTiled(ContextFloatPlane(*context, 3), ContextFloatPlane(*context, 0), detail, 3, 3,
                                     p.amount);
    }
  } else {
    status = DetailBlendPlaneTiled(ContextFloatPlane(*context, 0), ContextFloatPlane(*context, 3), detail, 3, 3,
                                   p.amount);
    // The detail pass wrote plane 3, so the exchange puts the result in plane 0 as the other
    // branch does.
    ExchangeFloatPlanes(context, 0, 3);
  }
  FreeVectorFloat(detail);
  return status;
}

int DeconvolveLumaLight(RawImageContext* context, int iso) {
  if (context == nullptr || !PlanesPresent(*context)) return -1;
  const float sigma = LightDeconvolutionSigma(*context, iso);
  if (sigma <= 0.0f) return 0;
  float* psf = GaussianKernelBlock(sigma);
  if (psf == nullptr) return -1;
  const int status =
      DeconvolvePlaneTiled(ContextFloatPlane(*context, 0), ContextFloatPlane(*context, 3), psf, 3, 3, 2);
  FreeVectorFloat(psf);
  ExchangeFloatPlanes(context, 0, 3);
  return status;
}

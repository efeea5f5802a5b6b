#include "dng/LensOpcodes.h"

#include <memory>
#include <new>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_lens_correction.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_opcodes.h"
#include "raw/LeastSquares.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"

namespace {

// The radial polynomial k0 r + k1 r^3 + k2 r^5 + k3 r^7 of one plane.
double RadialPolynomial(const double k[4], double r) {
  const double r2 = r * r;
  const double r3 = r2 * r;
  const double r5 = r3 * r2;
  const double r7 = r5 * r2;
  return k[0] * r + k[1] * r3 + k[2] * r5 + k[3] * r7;
}

// Fits the radial coefficients that move plane `plane` of a three-plane model onto plane 1: the target is
// r plus the plane's radial displacement minus plane 1's, sampled at 21 radii from 0 to 1, fitted by least
// squares on the basis (r, r^3, r^5, r^7).
void FitChromaticPlane(const LensDistortionModel& model, int plane, double out[4]) {
  constexpr int kSamples = 21;
  constexpr double kStep = 0.05;
  double a[16] = {};
  double b[4] = {};
  for (int i = 0; i < kSamples; ++i) {
    const double r = kStep * i;
    const double r2 = r * r;
    const double basis[4] = {r, r * r2, r * r2 * r2, r * r2 * r2 * r2};
    const double target = r + RadialPolynomial(model.mRadialCoefficients[plane], r) -
                          RadialPolynomial(model.mRadialCoefficients[1], r);
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) a[j * 4 + k] += basis[j] * basis[k];
      b[j] += basis[j] * target;
    }
  }
  SolveLeastSquares(4, a, b, out);
}

dng_vector Vector(const double* values, uint32 count) {
  dng_vector v(count);
  for (uint32 i = 0; i < count; ++i) v[i] = values[i];
  return v;
}

void AddVignetteOpcode(dng_negative& negative, const VignetteModel& model) {
  const std::vector<real64> k(model.mCoefficients, model.mCoefficients + dng_vignette_radial_params::kNumTerms);
  const dng_vignette_radial_params params(k, dng_point_real64(model.mCenterY, model.mCenterX));
  negative.OpcodeList3().Append(std::make_unique<dng_opcode_FixVignetteRadial>(params, dng_opcode::kFlag_Optional));
}

void AddWarpOpcode(dng_negative& negative, const LensDistortionModel& model, bool warpDistortion,
                   bool warpChromatic) {
  dng_warp_params_rectilinear params;
  params.fPlanes = model.mPlaneMode;
  // The model holds three coefficient sets: a plane count outside 1 to 3 cannot be filled from it.
  if (params.fPlanes < 1 || params.fPlanes > 3) ThrowBadFormat("Invalid warp plane count");

  if (params.fPlanes == 3 && !warpDistortion && warpChromatic) {
    double red[4];
    double blue[4];
    FitChromaticPlane(model, 0, red);
    FitChromaticPlane(model, 2, blue);
    const double identity[4] = {1.0, 0.0, 0.0, 0.0};
    params.fRadParams[0] = Vector(red, 4);
    params.fRadParams[1] = Vector(identity, 4);
    params.fRadParams[2] = Vector(blue, 4);
    for (uint32 p = 0; p < 3; ++p) params.fTanParams[p] = Vector(model.mTangentialCoefficients[p], 2);
  } else {
    // Distortion only: the same (green) coefficients for every colour.
    const bool shared = params.fPlanes != 1 && !warpChromatic;
    for (uint32 p = 0; p < params.fPlanes; ++p) {
      const uint32 from = shared ? 1 : p;
      params.fRadParams[p] = Vector(model.mRadialCoefficients[from], 4);
      params.fTanParams[p] = Vector(model.mTangentialCoefficients[from], 2);
    }
  }
  params.fCenter = dng_point_real64(model.mCenterY, model.mCenterX);

  // The opcode takes a copy of the parameters and refuses invalid ones with dng_error_bad_format.
  auto opcode = std::make_unique<dng_opcode_WarpRectilinear>(params, dng_opcode::kFlag_Optional);
  if (!opcode->Params().IsValid()) ThrowBadFormat("Invalid warp parameters");
  negative.OpcodeList3().Append(std::move(opcode));
}

}  // namespace

void AddLensOpcodes(dng_host&, dng_negative& negative, const RawImageContext& ctx, bool fixVignette,
                    bool warpDistortion, bool warpChromatic) {
  try {
    if (fixVignette && ctx.mVignetteModel != nullptr) AddVignetteOpcode(negative, *ctx.mVignetteModel);
    if ((warpDistortion || warpChromatic) && ctx.mDistortionModel != nullptr) {
      AddWarpOpcode(negative, *ctx.mDistortionModel, warpDistortion, warpChromatic);
    }
  } catch (const std::bad_alloc&) {
    ThrowMemoryFull("No memory for the lens opcodes");
  }
}

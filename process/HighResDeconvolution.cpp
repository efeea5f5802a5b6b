#include "process/HighResDeconvolution.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/FaultPoints.h"
#include "platform/PlaneView.h"
#include "process/PlaneConversions.h"
#include "process/TiledFilters.h"

namespace {

constexpr int kKernelSide = 5;
constexpr int kIterations = 6;

// The distinct weights of the 5 x 5 kernel, by (row, column) distance from the centre: the outer product of
// the normalised Gaussian taps (0.023758671, 0.23047373, 0.49153513, 0.23047373, 0.023758671).
constexpr float kCorner = 0.00056447444f;      // (2, 2)
constexpr float kEdgeOffCentre = 0.0054757502f;  // (2, 1) and (1, 2)
constexpr float kEdgeCentre = 0.011678222f;    // (2, 0) and (0, 2)
constexpr float kInnerDiagonal = 0.053118147f;  // (1, 1)
constexpr float kInnerAxis = 0.11328594f;      // (1, 0) and (0, 1)
constexpr float kCentre = 0.24160679f;         // (0, 0)

void* Allocate(size_t bytes) {
  if (FaultAt(FaultPoint::kHighResBuffer)) return nullptr;
  return std::malloc(bytes);
}

}  // namespace

void FillHighResDeconvolutionKernel(float* kernel) {
  static constexpr float kTable[kKernelSide][kKernelSide] = {
      {kCorner, kEdgeOffCentre, kEdgeCentre, kEdgeOffCentre, kCorner},
      {kEdgeOffCentre, kInnerDiagonal, kInnerAxis, kInnerDiagonal, kEdgeOffCentre},
      {kEdgeCentre, kInnerAxis, kCentre, kInnerAxis, kEdgeCentre},
      {kEdgeOffCentre, kInnerDiagonal, kInnerAxis, kInnerDiagonal, kEdgeOffCentre},
      {kCorner, kEdgeOffCentre, kEdgeCentre, kEdgeOffCentre, kCorner},
  };
  for (int row = 0; row < kKernelSide; ++row)
    for (int column = 0; column < kKernelSide; ++column) kernel[row * kKernelSide + column] = kTable[row][column];
}

int DeconvolveRgb16(uint16_t* rgbPlane, uint64_t width, uint64_t height, uint16_t clip) {
  // One float plane; a size that does not fit the address space is an allocation that cannot succeed.
  const bool fits = width == 0 || height <= std::numeric_limits<size_t>::max() / sizeof(float) / width;
  const size_t planeBytes = fits ? static_cast<size_t>(width * height * sizeof(float)) : 0;

  // R, G, B, scratch.
  float* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  float* kernel = nullptr;
  auto release = [&]() {
    for (float*& plane : planes) {
      std::free(plane);
      plane = nullptr;
    }
    std::free(kernel);
    kernel = nullptr;
  };

  bool allocated = fits;
  for (int i = 0; i < 4 && allocated; ++i) {
    planes[i] = static_cast<float*>(Allocate(planeBytes));
    allocated = planes[i] != nullptr;
  }
  if (allocated) {
    kernel = static_cast<float*>(Allocate(kKernelSide * kKernelSide * sizeof(float)));
    allocated = kernel != nullptr;
  }
  if (!allocated) {
    release();
    return -1;
  }

  const int64_t floatStride = static_cast<int64_t>(width * sizeof(float));
  auto view = [&](float* plane) { return PlaneView{plane, width, height, floatStride}; };
  const PlaneView rgb{rgbPlane, width, height, static_cast<int64_t>(width * 6)};

  // From here until the merge the RGB plane's rows serve the split as scratch.
  int status = SplitRgb16ToFloatPlanes(rgb, view(planes[0]), view(planes[1]), view(planes[2]), 0, 0, 0, clip, clip,
                                       clip, 1.0f, true);
  if (status != 0) {
    release();
    return status;
  }

  FillHighResDeconvolutionKernel(kernel);

  for (int channel = 0; channel < 3; ++channel) {
    status = DeconvolvePlaneTiled(view(planes[channel]), view(planes[3]), kernel, kKernelSide, kKernelSide,
                                  kIterations);
    if (status != 0) {
      release();
      return status;
    }
    // The result becomes the channel; the old channel data is the next channel's scratch.
    std::swap(planes[channel], planes[3]);
  }

  status = MergeFloatPlanesToRgb16(view(planes[0]), view(planes[1]), view(planes[2]), rgb, clip, 0, nullptr, nullptr);
  release();
  return status;
}

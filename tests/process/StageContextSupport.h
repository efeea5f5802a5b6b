// A per-image context holding only float planes, for the stage tests of the luma and chroma planes.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/PlaneView.h"
#include "process/ContextPlanes.h"
#include "raw/RawImageContext.h"

// Owns a RawImageContext and its kFloatPlaneCount float planes. They are allocated in the
// constructor and freed in the destructor. Copying is deleted so each plane is freed exactly once.
class FloatPlaneContext {
 public:
  FloatPlaneContext(int width, int height) {
    context_.mWidth = width;
    context_.mHeight = height;
    for (int i = 0; i < kFloatPlaneCount; ++i) {
      int stride = 0;
      context_.mFloatPlanes[i] = AllocImageFloat(width, height, &stride);
      // mFloatStride holds a single stride for every plane, so the value from the last allocation
      // is the one that stands.
      context_.mFloatStride = stride;
      // New planes start at 0.
      Fill(i, 0.0f);
    }
  }
  ~FloatPlaneContext() {
    for (float*& plane : context_.mFloatPlanes) {
      FreeImageFloat(plane);
      // Nulling the pointer leaves no dangling plane in the context.
      plane = nullptr;
    }
  }
  FloatPlaneContext(const FloatPlaneContext&) = delete;
  FloatPlaneContext& operator=(const FloatPlaneContext&) = delete;

  RawImageContext* get() { return &context_; }
  RawImageContext& operator*() { return context_; }
  int width() const { return context_.mWidth; }
  int height() const { return context_.mHeight; }
  // Reading through the view honours the stride. at picks row y first, then column x.
  PlaneView view(int plane) const { return ContextFloatPlane(context_, plane); }
  float& at(int plane, int x, int y) { return PlaneRow<float>(view(plane), y)[x]; }
  float at(int plane, int x, int y) const { return PlaneRow<float>(view(plane), y)[x]; }

  void Fill(int plane, float value) {
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) at(plane, x, y) = value;
  }
  void FillRandom(int plane, float lo, float hi, unsigned seed) {
    // A fixed seed gives the same values on every run.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) at(plane, x, y) = dist(rng);
  }
  // Packs the plane row by row into width × height values, without stride padding. This is the
  // layout MaxDiff reads.
  std::vector<float> Copy(int plane) const {
    std::vector<float> out;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) out.push_back(at(plane, x, y));
    return out;
  }
  // Largest absolute difference of a plane against packed values.
  double MaxDiff(int plane, const std::vector<float>& values) const {
    double worst = 0.0;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x)
        worst = std::max(worst, std::fabs(static_cast<double>(at(plane, x, y)) - values[y * width() + x]));
    return worst;
  }

 private:
  RawImageContext context_;
};

// Float planes for the filter tests: owned, padded like the engine's planes, with simple fillers and a
// comparison that reports the largest difference.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "platform/PlaneView.h"

class TestPlane {
 public:
  // The allocator reports the row stride and the view keeps it, so rows are reached through
  // PlaneRow rather than by stepping width floats.
  TestPlane(int width, int height) : width_(width), height_(height) {
    int stride = 0;
    data_ = AllocImageFloat(width, height, &stride);
    view_ = PlaneView{data_, static_cast<uint64_t>(width), static_cast<uint64_t>(height), stride};
  }
  ~TestPlane() { FreeImageFloat(data_); }
  // Copying is disabled because the destructor frees data_, so each buffer is owned and freed by
  // exactly one plane.
  TestPlane(const TestPlane&) = delete;
  TestPlane& operator=(const TestPlane&) = delete;

  const PlaneView& view() const { return view_; }
  int width() const { return width_; }
  int height() const { return height_; }
  float& at(int x, int y) { return PlaneRow<float>(view_, y)[x]; }
  float at(int x, int y) const { return PlaneRow<float>(view_, y)[x]; }
  const float* row(int y) const { return PlaneRow<float>(view_, y); }
  // Edge-replicated read, as the engines see the plane beyond its edges.
  float clamped(int64_t x, int64_t y) const {
    // Coordinates past an edge snap to the nearest border pixel: with width 10, x = -3 reads
    // column 0 and x = 12 reads column 9.
    x = x < 0 ? 0 : (x >= width_ ? width_ - 1 : x);
    y = y < 0 ? 0 : (y >= height_ ? height_ - 1 : y);
    return at(static_cast<int>(x), static_cast<int>(y));
  }

  void Fill(float value) {
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) at(x, y) = value;
  }
  // A smooth picture with edges and grain, values in [0.05, 0.95].
  void FillPicture(unsigned seed) {
    // The same seed gives the same picture.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> grain(-0.04f, 0.04f);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        float v = 0.5f + 0.25f * std::sin(x * 0.05f) * std::cos(y * 0.07f);
        // Blocks of 37 x 23 pixels get a 0.12 lift in a checker: x = 40, y = 0 gives 1 + 0, which
        // is odd, so no lift.
        if (((x / 37) + (y / 23)) % 2 == 0) v += 0.12f;
        at(x, y) = std::fmin(0.95f, std::fmax(0.05f, v + grain(rng)));
      }
    }
  }
  void CopyFrom(const TestPlane& other) {
    // Copies row by row because the stride can exceed the width; other must be at least this
    // plane's size, and the padding is left as it is.
    for (int y = 0; y < height_; ++y) std::memcpy(&at(0, y), other.row(y), sizeof(float) * width_);
  }

 private:
  int width_;
  int height_;
  float* data_ = nullptr;
  PlaneView view_;
};

inline double MaxDifference(const TestPlane& a, const TestPlane& b) {
  double worst = 0.0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const double d = std::fabs(static_cast<double>(a.at(x, y)) - b.at(x, y));
      if (!(d <= worst)) worst = d;  // NaN counts as the worst
    }
  return worst;
}

inline double MaxDifference(const TestPlane& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      // b is packed row-major with no padding: y = 2, x = 3 in a width of 10 reads b[23].
      const double d = std::fabs(a.at(x, y) - b[static_cast<size_t>(y) * a.width() + x]);
      if (!(d <= worst)) worst = d;
    }
  return worst;
}

inline bool BitEqual(const TestPlane& a, const TestPlane& b) {
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.row(y), b.row(y), sizeof(float) * a.width()) != 0) return false;
  return true;
}

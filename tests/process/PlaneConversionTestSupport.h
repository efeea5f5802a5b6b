// Helpers of the plane-conversion and bit-depth tests: a context that releases its planes and planes filled
// from a formula.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "process/PlaneConversions.h"
#include "raw/RawImageContext.h"

namespace planetest {

// A context that releases the planes, tables and RGB plane these tests give it.
struct OwnedContext {
  RawImageContext c;
  OwnedContext() = default;
  OwnedContext(const OwnedContext&) = delete;
  OwnedContext& operator=(const OwnedContext&) = delete;
  ~OwnedContext() {
    for (auto*& t : c.mToneTables) AlignedFree64(t), t = nullptr;
    for (auto*& p : c.mFloatPlanes) FreeImageFloat(p), p = nullptr;
    AlignedFree64(c.mRgb16Plane);
    c.mRgb16Plane = nullptr;
  }

  // An RGB plane of width x height whose rows are `stride` bytes (at least 6 x width), filled by f(x, y, k).
  void MakeRgb16(int width, int height, int stride, const std::function<uint16_t(int, int, int)>& f) {
    AlignedFree64(c.mRgb16Plane);
    c.mWidth = width;
    c.mHeight = height;
    c.mRgb16Stride = stride;
    c.mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(static_cast<int64_t>(stride) * height));
    std::memset(c.mRgb16Plane, 0xEE, static_cast<size_t>(stride) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int k = 0; k < 3; ++k) Rgb16(x, y)[k] = f(x, y, k);
  }

  // Six float planes of mWidth x mHeight; planes 0-2 filled by f(x, y, plane).
  void MakeFloatPlanes(const std::function<float(int, int, int)>& f) {
    for (auto*& p : c.mFloatPlanes) {
      FreeImageFloat(p);
      p = AllocImageFloat(c.mWidth, c.mHeight, &c.mFloatStride);
    }
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < c.mHeight; ++y)
        for (int x = 0; x < c.mWidth; ++x) Float(k, x, y) = f(x, y, k);
  }

  uint16_t* Rgb16(int x, int y) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(c.mRgb16Plane) +
                                       static_cast<int64_t>(y) * c.mRgb16Stride) +
           3 * x;
  }
  float& Float(int plane, int x, int y) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(c.mFloatPlanes[plane]) +
                                    static_cast<int64_t>(y) * c.mFloatStride)[x];
  }
  // Planes 0-2 as one vector (for comparing whole images).
  std::vector<float> FloatImage() {
    std::vector<float> v;
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < c.mHeight; ++y)
        for (int x = 0; x < c.mWidth; ++x) v.push_back(Float(k, x, y));
    return v;
  }
  std::vector<uint16_t> Rgb16Image() {
    std::vector<uint16_t> v;
    for (int y = 0; y < c.mHeight; ++y)
      for (int x = 0; x < 3 * c.mWidth; ++x) v.push_back(Rgb16(0, y)[x]);
    return v;
  }
};

}  // namespace planetest

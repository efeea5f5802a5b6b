// The description of one pixel plane handed between processing stages. It never owns the pixels.
#pragma once

#include <cstdint>

struct PlaneView {
  void* data = nullptr;   // first pixel
  uint64_t width = 0;     // pixels
  uint64_t height = 0;    // rows
  int64_t stride = 0;     // bytes from one row to the next
};

// Typed access to row y of a plane.
template <typename T>
inline T* PlaneRow(const PlaneView& v, uint64_t y) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(v.data) + static_cast<int64_t>(y) * v.stride);
}

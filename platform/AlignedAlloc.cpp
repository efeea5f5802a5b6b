// 64-byte-aligned allocation.
#include "platform/AlignedAlloc.h"

#include <cstdlib>

void* AlignedAlloc64(int64_t size) {
  if (size <= 0 || size >= kAlignedAllocLimit) return nullptr;
  // aligned_alloc wants a multiple of the alignment; rounding up stays below the limit's range.
  size_t rounded = (static_cast<size_t>(size) + 63u) & ~static_cast<size_t>(63u);
  return std::aligned_alloc(64, rounded);
}

void AlignedFree64(void* block) { std::free(block); }

float* AllocImageFloat(int width, int height, int* stride) {
  if (width <= 0 || height <= 0 || stride == nullptr) return nullptr;
  int64_t rowBytes = (static_cast<int64_t>(width) * 4 + 63) & ~int64_t{63};
  if (rowBytes >= kAlignedAllocLimit / height) return nullptr;
  auto* image = static_cast<float*>(AlignedAlloc64(rowBytes * height));
  if (image != nullptr) *stride = static_cast<int>(rowBytes);
  return image;
}

void FreeImageFloat(float* image) { AlignedFree64(image); }

float* AllocVectorFloat(int64_t count) {
  if (count <= 0 || count >= kAlignedAllocLimit / 4) return nullptr;
  return static_cast<float*>(AlignedAlloc64(count * 4));
}

void FreeVectorFloat(float* vector) { AlignedFree64(vector); }

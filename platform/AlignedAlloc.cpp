// 64-byte-aligned allocation.
#include "platform/AlignedAlloc.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

void AdviseLargePages(void* block, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end > start + 2 * kLargePage) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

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
  if (image == nullptr) return nullptr;
  *stride = static_cast<int>(rowBytes);
  AdviseLargePages(image, static_cast<size_t>(rowBytes * height));
  return image;
}

void FreeImageFloat(float* image) { AlignedFree64(image); }

float* AllocVectorFloat(int64_t count) {
  if (count <= 0 || count >= kAlignedAllocLimit / 4) return nullptr;
  return static_cast<float*>(AlignedAlloc64(count * 4));
}

void FreeVectorFloat(float* vector) { AlignedFree64(vector); }

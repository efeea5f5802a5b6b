// 64-byte-aligned allocation for pixel planes, tone tables and scratch rows.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest request the allocator accepts is one byte below this limit.
constexpr int64_t kAlignedAllocLimit = 0x7FFFFFB8;

// Returns a 64-byte-aligned block, or null when size <= 0, size >= kAlignedAllocLimit or memory is short.
void* AlignedAlloc64(int64_t size);
// Releases a block of AlignedAlloc64; null is ignored.
void AlignedFree64(void* block);

// A float image of width x height whose rows are padded to a multiple of 64 bytes. The row stride in bytes
// is written to *stride. Returns null (and leaves *stride untouched) when a dimension is not positive or
// the image is too large.
float* AllocImageFloat(int width, int height, int* stride);
void FreeImageFloat(float* image);

// A 64-byte-aligned vector of count floats (null when count <= 0 or too large); release with FreeVectorFloat.
float* AllocVectorFloat(int64_t count);
void FreeVectorFloat(float* vector);

// Asks the kernel for large pages behind a block of more than two of them (whole images and planes). They are
// written once soon after, and taking them a small page at a time costs more than the work on them.
void AdviseLargePages(void* block, size_t bytes);

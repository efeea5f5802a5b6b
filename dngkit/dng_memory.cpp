/*
 * Hands out blocks through a virtual allocator. Each buffer is wrapped in a block object that
 * frees it in its destructor, and both a null buffer and std::bad_alloc surface as
 * ThrowMemoryFull.
 */
#include "dngkit/dng_memory.h"


#include <cstdint>
#include <new>

#include "dngkit/dng_exceptions.h"
#include "platform/AlignedAlloc.h"

dng_memory_block::~dng_memory_block() = default;

namespace {


class malloc_block : public dng_memory_block {
 public:
  // Large blocks (whole images) come from the worker's pool, like the pixel planes.
  explicit malloc_block(uint32 size) : dng_memory_block(size) {
    // A null result throws from the constructor, so no block is ever left holding a null buffer.
    void* p = AllocBlock64(size);
    if (p == nullptr) ThrowMemoryFull("Unable to allocate memory block");
    SetBuffer(p);
  }
  ~malloc_block() override { AlignedFree64(Buffer()); }
};

}  // namespace

dng_memory_allocator::~dng_memory_allocator() = default;

dng_memory_block* dng_memory_allocator::Allocate(uint32 size) {
  try {
    return new malloc_block(size);
  } catch (const std::bad_alloc&) {
    ThrowMemoryFull("Unable to allocate memory block");
  }
}

dng_memory_allocator gDefaultDNGMemoryAllocator;

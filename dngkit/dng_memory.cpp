#include "dngkit/dng_memory.h"


#include <cstdint>
#include <cstdlib>
#include <new>

#include "dngkit/dng_exceptions.h"
#include "platform/AlignedAlloc.h"

dng_memory_block::~dng_memory_block() = default;

namespace {


class malloc_block : public dng_memory_block {
 public:
  explicit malloc_block(uint32 size) : dng_memory_block(size) {
    size_t bytes = size == 0 ? 64 : ((static_cast<size_t>(size) + 63u) & ~static_cast<size_t>(63u));
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) ThrowMemoryFull("Unable to allocate memory block");
    AdviseLargePages(p, bytes);
    SetBuffer(p);
  }
  ~malloc_block() override { std::free(Buffer()); }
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

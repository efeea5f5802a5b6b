#include "dngkit/dng_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "dngkit/dng_exceptions.h"

dng_memory_block::~dng_memory_block() = default;

namespace {

// Large blocks (whole images) ask for large pages: they are written soon after, and taking them a small page
// at a time costs more than the work on them.
void AdviseLargePages(void* block, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kLarge = size_t(2) << 20;
  if (bytes < 2 * kLarge) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end > start + kLarge) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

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

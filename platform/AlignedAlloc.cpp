// 64-byte-aligned allocation with a per-worker pool of large blocks.
//
// Every block carries a 64-byte header just before its first byte that says how to release it: small blocks
// come from aligned_alloc, large ones are mappings of their own (a pool's or the thread's).
#include "platform/AlignedAlloc.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Under AddressSanitizer every block comes from the C library, so that its checks see every access.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif

constexpr size_t kHeaderBytes = 64;
constexpr size_t kPageBytes = 4096;
constexpr uint64_t kSmallTag = 0x736d616c6c626c6bull;   // "smallblk"
constexpr uint64_t kMappedTag = 0x6d61707065646d65ull;  // "mappedme"

struct alignas(64) BlockHeader {
  uint64_t tag;
  size_t mappedBytes;  // the whole mapping, header included (large blocks)
  BlockPool* pool;     // the pool the block returns to, or null
  bool takenThisJob;   // pooled blocks: taken since the last trim
};
static_assert(sizeof(BlockHeader) == kHeaderBytes);

BlockHeader* HeaderOf(void* block) { return reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - kHeaderBytes); }
void* BlockOf(BlockHeader* header) { return reinterpret_cast<uint8_t*>(header) + kHeaderBytes; }

// A fresh mapping of `bytes` (a multiple of the page size) for a large block; null when memory is short.
BlockHeader* MapBlock(size_t bytes) {
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  AdviseLargePages(base, bytes);
  auto* header = static_cast<BlockHeader*>(base);
  header->tag = kMappedTag;
  header->mappedBytes = bytes;
  header->pool = nullptr;
  header->takenThisJob = false;
  return header;
}

void UnmapBlock(BlockHeader* header) { munmap(header, header->mappedBytes); }

thread_local BlockPool* tCurrentPool = nullptr;

}  // namespace

class BlockPool {
 public:
  // A block of at least `bytes` mapped bytes: the smallest free one that is not much larger, else a new one.
  BlockHeader* Take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      auto best = mFree.end();
      for (auto it = mFree.begin(); it != mFree.end(); ++it) {
        const size_t size = (*it)->mappedBytes;
        if (size >= bytes && size - bytes <= bytes / 2 && (best == mFree.end() || size < (*best)->mappedBytes))
          best = it;
      }
      if (best != mFree.end()) {
        BlockHeader* header = *best;
        mFree.erase(best);
        header->takenThisJob = true;
        mReferences.fetch_add(1);
        return header;
      }
    }
    BlockHeader* header = MapBlock(bytes);
    if (header == nullptr) return nullptr;
    header->pool = this;
    header->takenThisJob = true;
    std::lock_guard<std::mutex> lock(mMutex);
    mBytes += bytes;
    mReferences.fetch_add(1);
    return header;
  }

  // From any thread.
  void Give(BlockHeader* header) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mReleased) {
        mBytes -= header->mappedBytes;
        UnmapBlock(header);
      } else {
        mFree.push_back(header);
      }
    }
    Unreference();
  }

  void Trim() {
    std::lock_guard<std::mutex> lock(mMutex);
    auto kept = std::partition(mFree.begin(), mFree.end(), [](BlockHeader* h) { return h->takenThisJob; });
    for (auto it = kept; it != mFree.end(); ++it) {
      mBytes -= (*it)->mappedBytes;
      UnmapBlock(*it);
    }
    mFree.erase(kept, mFree.end());
    for (BlockHeader* h : mFree) h->takenThisJob = false;
  }

  // Every free block back to the system, whatever job took it last.
  void ReleaseFree() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (BlockHeader* h : mFree) {
      mBytes -= h->mappedBytes;
      UnmapBlock(h);
    }
    mFree.clear();
  }

  // The owner lets go: free blocks go back to the system now, taken ones when they are freed.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mReleased = true;
      for (BlockHeader* h : mFree) {
        mBytes -= h->mappedBytes;
        UnmapBlock(h);
      }
      mFree.clear();
    }
    Unreference();
  }

  size_t Bytes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
  }

 private:
  void Unreference() {
    if (mReferences.fetch_sub(1) == 1) delete this;
  }

  mutable std::mutex mMutex;
  std::vector<BlockHeader*> mFree;
  size_t mBytes = 0;
  bool mReleased = false;
  std::atomic<int64_t> mReferences{1};  // the owner and every taken block
};

void AdviseLargePages(void* block, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end > start + 2 * kLargePage) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void* AllocBlock64(size_t bytes) {
  if (bytes > SIZE_MAX - kHeaderBytes - kPageBytes) return nullptr;
  if (bytes == 0) bytes = 64;
  if (kMapLargeBlocks && bytes >= kLargeBlockBytes) {
    const size_t mapped = (bytes + kHeaderBytes + kPageBytes - 1) & ~(kPageBytes - 1);
    BlockHeader* header = tCurrentPool != nullptr ? tCurrentPool->Take(mapped) : MapBlock(mapped);
    return header == nullptr ? nullptr : BlockOf(header);
  }
  // aligned_alloc wants a multiple of the alignment.
  const size_t rounded = (bytes + kHeaderBytes + 63u) & ~size_t{63};
  void* base = std::aligned_alloc(64, rounded);
  if (base == nullptr) return nullptr;
  auto* header = static_cast<BlockHeader*>(base);
  header->tag = kSmallTag;
  header->mappedBytes = 0;
  header->pool = nullptr;
  header->takenThisJob = false;
  return BlockOf(header);
}

void* AlignedAlloc64(int64_t size) {
  if (size <= 0 || size >= kAlignedAllocLimit) return nullptr;
  return AllocBlock64(static_cast<size_t>(size));
}

void AlignedFree64(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  if (header->tag == kSmallTag) {
    std::free(header);
  } else if (header->pool != nullptr) {
    header->pool->Give(header);
  } else {
    UnmapBlock(header);
  }
}

float* AllocImageFloat(int width, int height, int* stride) {
  if (width <= 0 || height <= 0 || stride == nullptr) return nullptr;
  int64_t rowBytes = (static_cast<int64_t>(width) * 4 + 63) & ~int64_t{63};
  if (rowBytes >= kAlignedAllocLimit / height) return nullptr;
  auto* image = static_cast<float*>(AlignedAlloc64(rowBytes * height));
  if (image == nullptr) return nullptr;
  *stride = static_cast<int>(rowBytes);
  return image;
}

void FreeImageFloat(float* image) { AlignedFree64(image); }

float* AllocVectorFloat(int64_t count) {
  if (count <= 0 || count >= kAlignedAllocLimit / 4) return nullptr;
  return static_cast<float*>(AlignedAlloc64(count * 4));
}

void FreeVectorFloat(float* vector) { AlignedFree64(vector); }

void ConfigureProcessHeap() {
  mallopt(M_ARENA_MAX, 8);
  // Both fixed: setting either one alone stops the allocator from moving the other with what is freed.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

BlockPool* CreateBlockPool() { return new BlockPool(); }

void ReleaseBlockPool(BlockPool* pool) {
  if (pool != nullptr) pool->Release();
}

void TrimBlockPool(BlockPool* pool) {
  if (pool != nullptr) pool->Trim();
}

void ReleaseFreePoolBlocks(BlockPool* pool) {
  if (pool != nullptr) pool->ReleaseFree();
}

size_t BlockPoolBytes(const BlockPool* pool) { return pool != nullptr ? pool->Bytes() : 0; }

BlockPoolScope::BlockPoolScope(BlockPool* pool) : mPrevious(tCurrentPool) { tCurrentPool = pool; }

BlockPoolScope::~BlockPoolScope() { tCurrentPool = mPrevious; }

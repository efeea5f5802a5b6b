// 64-byte-aligned allocation for pixel planes, tone tables and scratch rows, with a pool per conversion
// worker that keeps the large blocks (whole planes and images) from one stage to the next and from one job
// to the next.
//
// Taking fresh memory from the system costs more than the work on it: the kernel clears every page when it
// is first touched. A worker therefore installs its pool on its thread for the length of a job
// (BlockPoolScope): every large block allocated on that thread comes from the pool, and goes back to it when
// freed, on whatever thread. After each job the worker trims the pool to the blocks that job took, so it
// holds at most what the last image needed. Threads without a pool map and unmap their large blocks
// directly; small blocks always come from the C library (and under AddressSanitizer, every block).
#pragma once

#include <cstddef>
#include <cstdint>

// Largest request the allocator accepts is one byte below this limit.
constexpr int64_t kAlignedAllocLimit = 0x7FFFFFB8;

// Blocks of this many bytes and more are large: mapped on their own, advised to use large pages, pooled. Whole
// planes of camera images are larger; the tile and row buffers of the stage threads are smaller and stay
// with the C library, which keeps them from one stage to the next by itself.
constexpr size_t kLargeBlockBytes = size_t{16} << 20;

// Returns a 64-byte-aligned block, or null when size <= 0, size >= kAlignedAllocLimit or memory is short.
void* AlignedAlloc64(int64_t size);
// Releases a block of AlignedAlloc64 or AllocBlock64; null is ignored.
void AlignedFree64(void* block);

// AlignedAlloc64 without its size limit, for the DNG layer's memory blocks; bytes 0 gives a block of 64.
void* AllocBlock64(size_t bytes);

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

// Sets the C library's allocator up for the conversion workers: call once at start, before threads run. The
// stage threads are short-lived and many at once (workers x stage threads); left alone, the allocator gives
// them up to eight arenas per processor, each a heap of its own whose memory is taken fresh from the kernel
// (cleared on first touch) and then kept with the tile buffers freed there. Eight arenas serve them all.
// The allocator also keeps what the stages free: its own choices map every buffer above a threshold that
// moves with what was freed last, unmap it when it is freed, and give the heaps' free tops back to the
// kernel, so the same row and tile buffers were taken fresh (cleared page by page) in every stage of every
// job. Buffers below 32 MB now come from the heaps, which keep up to 256 MB of free top.
void ConfigureProcessHeap();

// The pool of one worker. Create it when the worker starts and release it when the worker ends; blocks still
// taken then go back to the system when they are freed.
class BlockPool;
BlockPool* CreateBlockPool();
void ReleaseBlockPool(BlockPool* pool);
// Returns to the system every free block of the pool that no allocation took since the last trim.
void TrimBlockPool(BlockPool* pool);
// Returns every free block of the pool to the system (from any thread): for a worker that waits while
// others need the memory.
void ReleaseFreePoolBlocks(BlockPool* pool);
// Bytes of the blocks the pool holds, free or taken.
size_t BlockPoolBytes(const BlockPool* pool);

// Makes `pool` the pool of the calling thread's large allocations while the scope lives (null: none).
class BlockPoolScope {
 public:
  explicit BlockPoolScope(BlockPool* pool);
  ~BlockPoolScope();
  BlockPoolScope(const BlockPoolScope&) = delete;
  BlockPoolScope& operator=(const BlockPoolScope&) = delete;

 private:
  BlockPool* mPrevious;
};

#include "platform/AlignedAlloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

TEST(AlignedAlloc64, RefusesSizesOutsideItsRange) {
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{-64}, kAlignedAllocLimit, kAlignedAllocLimit + 1,
                       int64_t{1} << 40}) {
    EXPECT_EQ(AlignedAlloc64(size), nullptr) << "size " << size;
  }
}

TEST(AlignedAlloc64, ReturnsAlignedBlocks) {
  for (int64_t size : {int64_t{1}, int64_t{63}, int64_t{64}, int64_t{65}, int64_t{4097}, int64_t{1} << 20}) {
    void* block = AlignedAlloc64(size);
    ASSERT_NE(block, nullptr) << "size " << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    static_cast<uint8_t*>(block)[size - 1] = 0xAB;  // the whole requested range is usable
    AlignedFree64(block);
  }
  AlignedFree64(nullptr);
}

TEST(AllocImageFloat, PadsRowsToSixtyFourBytes) {
  struct Case {
    int width;
    int expectedStride;
  };
  for (Case c : {Case{1, 64}, Case{16, 64}, Case{17, 128}, Case{100, 448}, Case{4000, 16000}}) {
    int stride = -1;
    float* image = AllocImageFloat(c.width, 3, &stride);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(stride, c.expectedStride) << "width " << c.width;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image) % 64, 0u);
    // Every row starts aligned as well.
    EXPECT_EQ(stride % 64, 0);
    image[(2 * stride) / 4 + c.width - 1] = 1.0f;
    FreeImageFloat(image);
  }
}

TEST(AllocImageFloat, RefusesEmptyAndHugeImages) {
  int stride = 77;
  EXPECT_EQ(AllocImageFloat(0, 10, &stride), nullptr);
  EXPECT_EQ(AllocImageFloat(10, 0, &stride), nullptr);
  EXPECT_EQ(AllocImageFloat(-5, 10, &stride), nullptr);
  EXPECT_EQ(AllocImageFloat(100000, 100000, &stride), nullptr);
  EXPECT_EQ(stride, 77);
}

TEST(AllocVectorFloat, AlignedAndRefusesNonPositiveCounts) {
  EXPECT_EQ(AllocVectorFloat(0), nullptr);
  EXPECT_EQ(AllocVectorFloat(-3), nullptr);
  float* v = AllocVectorFloat(4096);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 64, 0u);
  v[4095] = 1.0f;
  FreeVectorFloat(v);
}

// The pool of a worker: large blocks come back to it from any thread and serve the next requests of a size
// it holds; after each job it keeps only what that job took.
TEST(BlockPool, KeepsTheLargeBlocksOfTheLastJob) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer every block comes from the C library";
#endif
  constexpr int64_t kPlane = int64_t{32} << 20, kImage = int64_t{48} << 20, kSmall = 4096;
  BlockPool* pool = CreateBlockPool();
  void* plane = nullptr;
  {
    BlockPoolScope scope(pool);
    plane = AlignedAlloc64(kPlane);
    void* image = AlignedAlloc64(kImage);
    void* small = AlignedAlloc64(kSmall);
    ASSERT_NE(plane, nullptr);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(plane) % 64, 0u);
    std::memset(plane, 1, kPlane);
    EXPECT_GE(BlockPoolBytes(pool), static_cast<size_t>(kPlane + kImage));
    EXPECT_LT(BlockPoolBytes(pool), static_cast<size_t>(kPlane + kImage + (1 << 20)));  // small blocks are not pooled
    std::thread([image] { AlignedFree64(image); }).join();  // freed on another thread
    AlignedFree64(small);
    AlignedFree64(plane);
    // The same size again: the block the pool holds, not a new one.
    void* again = AlignedAlloc64(kPlane);
    EXPECT_EQ(again, plane);
    // A request far smaller than any free block gets a block of its own.
    void* half = AlignedAlloc64(kPlane / 2);
    EXPECT_NE(half, nullptr);
    EXPECT_NE(half, plane);
    AlignedFree64(half);
    AlignedFree64(again);
  }
  TrimBlockPool(pool);  // the end of the first job: everything was taken in it
  const size_t afterFirst = BlockPoolBytes(pool);
  EXPECT_GE(afterFirst, static_cast<size_t>(kPlane + kImage + kPlane / 2));
  {
    BlockPoolScope scope(pool);
    void* p = AlignedAlloc64(kPlane);
    EXPECT_EQ(p, plane);
    AlignedFree64(p);
  }
  TrimBlockPool(pool);  // the second job took only the plane
  EXPECT_GE(BlockPoolBytes(pool), static_cast<size_t>(kPlane));
  EXPECT_LT(BlockPoolBytes(pool), static_cast<size_t>(kPlane + (1 << 20)));
  // Without a scope, large blocks do not come from the pool.
  void* unpooled = AlignedAlloc64(kPlane);
  EXPECT_NE(unpooled, plane);
  AlignedFree64(unpooled);
  // A block still taken when the pool is released goes back to the system when it is freed.
  void* outstanding = nullptr;
  {
    BlockPoolScope scope(pool);
    outstanding = AlignedAlloc64(kImage);
  }
  ReleaseBlockPool(pool);
  static_cast<uint8_t*>(outstanding)[kImage - 1] = 2;
  AlignedFree64(outstanding);
}

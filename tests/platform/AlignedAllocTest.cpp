#include "platform/AlignedAlloc.h"

#include <gtest/gtest.h>

#include <cstdint>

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

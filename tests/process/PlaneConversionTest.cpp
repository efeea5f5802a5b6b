// The plane conversions: band plans, known values of each conversion, band edges, thread-count
// independence, plane roles, the round trip and the failure statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/FaultPoints.h"
#include "platform/ImageOps.h"
#include "platform/Processors.h"
#include "process/PlaneConversionTestSupport.h"
#include "process/PlaneConversions.h"

namespace {

using planetest::OwnedContext;

// Counts the thread starts tried while it lives.
struct CountedStarts : ScopedFault {
  // Each test reads passages() from a CountedStarts as the number of thread starts tried while it
  // is in scope.
  CountedStarts() : ScopedFault(FaultPoint::kThreadStart, ScopedFault::kAll, 0) {}
};

// ---------------------------------------------------------------------------------------------------------
// Band plans.

TEST(PlaneConversionBands, ConverterBandsAreMultiplesOf192Rows) {
  // One expected plan: the image height, the divisions asked for, and the band rows, band count
  // and rows of the last band that PlanConverterBands must return.
  struct Row {
    uint64_t height;
    int divisions;
    uint64_t bandRows, count, lastRows;
  };
  // The rows fit one rule: height / divisions, rounded down to a multiple of 192, gives bandRows.
  // For example, 4000 / 8 = 500 rounds down to 384, count = 4000 / 384 = 10, and the last band
  // gets 4000 - 9 x 384 = 544. When the rounding gives 0, as with 1535 / 8 = 191, the whole height
  // becomes one band.
  const Row rows[] = {
      {1000, 2, 384, 2, 616},    // the last band takes the rest
      {4000, 8, 384, 10, 544},   // more bands than threads
      {1535, 8, 1535, 1, 1535},  // fewer than 192 x T rows: one band
      {1536, 8, 192, 8, 192},   {1000, 1, 1000, 1, 1000}, {5000, 3, 1536, 3, 1928}, {100, 4, 100, 1, 100},
      {0, 4, 0, 1, 0},          {383, 2, 383, 1, 383},    {384, 2, 192, 2, 192},
  };
  for (const Row& r : rows) {
    const PlaneBandPlan plan = PlanConverterBands(r.height, r.divisions);
    EXPECT_EQ(plan.bandRows, r.bandRows) << r.height << " / " << r.divisions;
    EXPECT_EQ(plan.count, r.count) << r.height << " / " << r.divisions;
    EXPECT_EQ(plan.lastRows, r.lastRows) << r.height << " / " << r.divisions;
  }
}

// The rows fit this rule: height / threads is rounded down until bandRows x stride is a multiple
// of 32 bytes, and it is kept at 64 rows or more. For example, 1000 / 8 = 125, and 125 x 12 = 1500
// is not a multiple of 32, so 120 is used. For 5000 rows on 100 threads, 50 is raised to 64, which
// gives 5000 / 64 = 78 bands with 5000 - 77 x 64 = 72 rows left for the last one.
TEST(PlaneConversionBands, LumaChromaBandsKeep32ByteBlocksAndAtLeast64Rows) {
  struct Row {
    int64_t height, stride;
    int threads;
    uint64_t bandRows, count, lastRows;
  };
  const Row rows[] = {
      {1000, 192, 3, 333, 3, 334},  // three equal bands, the last with the remainder
      {127, 64, 2, 127, 1, 127},    // fewer than 128 rows with two threads: one band
      {128, 64, 2, 64, 2, 64},      {1000, 64, 8, 125, 8, 125},
      {1000, 12, 8, 120, 8, 160},                                 // 125 x 12 bytes is no multiple of 32; 120 x 12 is
      {1000, 4004, 8, 120, 8, 160}, {5000, 64, 100, 64, 78, 72},  // 64-row floor caps the band count
      {1, 64, 1, 1, 1, 1},          {1000, 64, 1, 1000, 1, 1000},
  };
  for (const Row& r : rows) {
    const PlaneBandPlan plan = PlanLumaChromaBands(r.height, r.stride, r.threads);
    EXPECT_EQ(plan.bandRows, r.bandRows) << r.height << " " << r.stride << " " << r.threads;
    EXPECT_EQ(plan.count, r.count) << r.height << " " << r.stride << " " << r.threads;
    EXPECT_EQ(plan.lastRows, r.lastRows) << r.height << " " << r.stride << " " << r.threads;
    // A single band is exempt from the floor and from the alignment, as in the 127-row and 1-row
    // cases, so these two checks only apply when the image is split.
    if (plan.count > 1) {
      EXPECT_GE(plan.bandRows, 64u);
      EXPECT_EQ(plan.bandRows * r.stride % 32, 0);
    }
  }
}

// The conversions start exactly the threads their plans call for (the last band runs on the caller).
TEST(PlaneConversionBands, ConversionsStartTheirPlannedThreads) {
  struct Row {
    int width, height, threads;
    int splitStarts, lumaChromaStarts;
  };
  // Starts are one fewer than the bands. For 1000 rows on 3 threads, 333 is rounded down to 192,
  // which gives five converter bands and four starts. The luma/chroma plan gives three bands of
  // 333, 333 and 334 rows, so two starts.
  const Row rows[] = {
      {37, 1000, 2, 1, 1},
      {37, 1000, 3, 4, 2},  // 3 threads: five 192-row bands {5, 383, 2, 0, 1}, {5, 127, 2, 0, 0}, {3, 100, 8, 0, 0},
      {9, 4000, 8, 9, 7},
  };
  for (const Row& r : rows) {
    OwnedContext ctx;
    // The source is packed at width x 6 bytes per row: three 16-bit channels per pixel and no
    // padding.
    ctx.MakeRgb16(r.width, r.height, r.width * 6, [](int x, int y, int k) { return uint16_t(x + y + k); });
    {
      // The inner scope ends this counter before the second one starts, so each count covers one
      // conversion only.
      const CountedStarts starts;
      ASSERT_EQ(ConvertRgb16ToFloatPlanes(&ctx.c, true, 1.0f, r.threads), 0);
      EXPECT_EQ(starts.passages(), r.splitStarts) << r.height << " rows, " << r.threads << " threads";
    }
    const CountedStarts starts;
    ASSERT_EQ(ConvertRgbToLumaChroma(&ctx.c, 0.45454544f, 2.0f, 1.0f, 1.5f, r.threads), 0);
    EXPECT_EQ(starts.passages(), r.lumaChromaStarts) << r.height << " rows, " << r.threads << " threads";
  }
}

// Without a fixed count the conversions take the stage thread count at every call, so the
// reduce-processor-use setting reaches the next conversion.
TEST(PlaneConversionBands, ThreadCountIsReadAtEveryCall) {
  // The setting is put back at the end, so the tests that follow see it as it was before this one.
  const bool saved = ReduceProcessorUse();
  const int height = 4000, width = 4;
  std::vector<float> src(width * height, 0.5f);
  std::vector<uint16_t> out(3 * width * height);
  // One float plane serves as all three sources, since only the number of starts is checked here.
  const PlaneView p{src.data(), width, height, width * 4};
  for (bool reduce : {false, true, false}) {
    SetReduceProcessorUse(reduce);
    const CountedStarts starts;
    // The destination view gives 0 by 0. Only its pointer and its stride of width x 6 bytes are
    // used, because the size comes from the first source.
    ASSERT_EQ(MergeFloatPlanesToRgb16(p, p, p, {out.data(), 0, 0, width * 6}, 4095, 0, nullptr, nullptr), 0);
    // The plan is worked out after the call with the same setting, so a thread count cached from
    // an earlier call would give a different start count.
    const PlaneBandPlan plan = PlanConverterBands(height, StageThreadCount());
    EXPECT_EQ(starts.passages(), static_cast<int>(plan.count) - 1) << "reduce " << reduce;
  }
  SetReduceProcessorUse(saved);
}

// ---------------------------------------------------------------------------------------------------------
// 16-bit RGB to float planes.

TEST(SplitRgb16ToFloatPlanes, KnownValues) {
  struct Row {
    const char* what;
    uint16_t value, black, white;
    float expected;
  };
  // Worked row "mid": (2303 - 256) / (4351 - 256) = 2047 / 4095. With white 0 no scale is applied,
  // so 1234 - 34 stays 1200.
  const Row rows[] = {
      {"black", 256, 256, 4351, 0.0f},
      {"white", 4351, 256, 4351, 4095.0f * (1.0f / 4095.0f)},
      {"mid", 2303, 256, 4351, 2047.0f * (1.0f / 4095.0f)},
      {"below black", 100, 256, 4351, 0.0f},
      {"zero below black", 0, 4000, 4351, 0.0f},
      {"white level 0: unscaled", 1234, 34, 0, 1200.0f},
      {"white level 0, no black", 65535, 0, 0, 65535.0f},
      {"full 16-bit range", 32768, 0, 65535, 32768.0f * (1.0f / 65535.0f)},
  };
  for (const Row& r : rows) {
    // One pixel per channel position, so each row of the table runs through all three channels.
    uint16_t src[9] = {r.value, 0, 0, 0, r.value, 0, 0, 0, r.value};
    float dst[3][3];
    // The stride of 18 bytes holds exactly three pixels of three 16-bit channels.
    const PlaneView s{src, 3, 1, 18};
    PlaneView d[3];
    for (int k = 0; k < 3; ++k) d[k] = {dst[k], 3, 1, 12};
    ASSERT_EQ(
        SplitRgb16ToFloatPlanes(s, d[0], d[1], d[2], r.black, r.black, r.black, r.white, r.white, r.white, 1.0f, true),
        0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(dst[k][k], r.expected) << r.what << " channel " << k;
      // Values clipped below black must come out as +0, not -0. EXPECT_EQ alone would accept -0 ==
      // 0.
      EXPECT_FALSE(std::signbit(dst[k][k])) << r.what;
    }
  }
}

TEST(SplitRgb16ToFloatPlanes, EachChannelHasItsLevelsAndEachDestinationItsStride) {
  // Destination strides of 40, 37 and 64 floats differ from one another and from the source, so
  // any mix-up of strides shows up as wrong pixels.
  const int width = 37, height = 1000;  // 222-byte rows: neither bands nor rows fall on 32-byte lines
  std::vector<uint16_t> src(width * 3 * height);
  std::mt19937 rng(5);
  for (auto& v : src) v = static_cast<uint16_t>(rng() % 5000);
  // Green's white level of 0 means no scaling for that channel. Blue is scaled by 1 / (4000 -
  // 256).
  const uint16_t black[3] = {64, 128, 256}, white[3] = {4095, 0, 4000};
  const int64_t strides[3] = {40 * 4, 37 * 4, 64 * 4};
  std::vector<float> dst[3];
  // The fill of -9 marks the padding past each row's width, which the conversion must leave alone.
  for (int k = 0; k < 3; ++k) dst[k].assign(strides[k] / 4 * height, -9.0f);
  const PlaneView s{src.data(), width, height, width * 6};
  PlaneView d[3];
  for (int k = 0; k < 3; ++k) d[k] = {dst[k].data(), width, height, strides[k]};
  const std::vector<uint16_t> original = src;
  for (int threads : {1, 2, 3, 8}) {
    ASSERT_EQ(SplitRgb16ToFloatPlanes(s, d[0], d[1], d[2], black[0], black[1], black[2], white[0], white[1], white[2],
                                      0.0f /* read as 1 */, true, threads),
              0);
    for (int k = 0; k < 3; ++k) {
      // The expected scale repeats the conversion's own rule: 1 when the white level is 0,
      // otherwise 1 / (white - black) in float.
      const float scale = white[k] == 0 ? 1.0f : 1.0f / static_cast<float>(white[k] - black[k]);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < strides[k] / 4; ++x) {
          const float got = dst[k][y * strides[k] / 4 + x];
          if (x >= width) {
            ASSERT_EQ(got, -9.0f) << "padding written, channel " << k;
            continue;
          }
          // The comparison is against the copy taken before any run, with codes below black
          // clipped to 0 before scaling.
          const int v = std::max(0, original[(y * width + x) * 3 + k] - black[k]);
          ASSERT_EQ(got, static_cast<float>(v) * scale) << "channel " << k << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(SplitRgb16ToFloatPlanes, ResultDoesNotDependOnTheThreadCount) {
  for (int height : {1, 191, 777, 1000, 2113}) {
    const int width = 13;
    std::vector<uint16_t> src(width * 3 * height);
    // Seeding with the height gives every thread count the same random codes for a given height.
    std::mt19937 rng(height);
    for (auto& v : src) v = static_cast<uint16_t>(rng());
    std::vector<float> first;
    for (int threads : {1, 2, 3, 5, 8, 16}) {
      std::vector<uint16_t> copy = src;  // the source may serve as scratch
      // The three planes sit back to back in one vector, so a single memcmp covers all of them.
      std::vector<float> dst(3 * width * height);
      PlaneView d[3];
      for (int k = 0; k < 3; ++k) d[k] = {dst.data() + k * width * height, width, uint64_t(height), width * 4};
      ASSERT_EQ(SplitRgb16ToFloatPlanes({copy.data(), width, uint64_t(height), width * 6}, d[0], d[1], d[2], 10, 20, 30,
                                        60000, 50000, 40000, 1.0f, true, threads),
                0);
      // The first thread count's output becomes the reference. memcmp compares bits, so even a
      // difference between -0 and +0 would fail.
      if (first.empty())
        first = dst;
      else
        ASSERT_EQ(0, std::memcmp(first.data(), dst.data(), dst.size() * 4)) << height << " rows, " << threads;
    }
  }
}

TEST(SplitRgb16ToFloatPlanes, UnthreadedRunsOneBandOnTheCaller) {
  // All codes are 1000 and every level is 0, so every output value must be exactly 1000.0f.
  std::vector<uint16_t> src(3 * 8 * 2000, 1000);
  std::vector<float> dst(3 * 8 * 2000);
  PlaneView d[3];
  for (int k = 0; k < 3; ++k) d[k] = {dst.data() + k * 8 * 2000, 8, 2000, 32};
  const CountedStarts starts;
  // Passing false here, even with 8 threads asked for, must start no thread at all.
  ASSERT_EQ(SplitRgb16ToFloatPlanes({src.data(), 8, 2000, 48}, d[0], d[1], d[2], 0, 0, 0, 0, 0, 0, 1.0f, false, 8), 0);
  EXPECT_EQ(starts.passages(), 0);
  // The last float of the third plane is its final row, which shows the caller converted the whole
  // height by itself.
  EXPECT_EQ(dst.back(), 1000.0f);
}

TEST(SplitRgb16ToFloatPlanes, RefusesViewsThatDoNotFit) {
  uint16_t src[3 * 4 * 2] = {};
  float a[8], b[8], c[8];
  const PlaneView s{src, 4, 2, 24};
  const PlaneView ok{a, 4, 2, 16};
  struct Row {
    const char* what;
    PlaneView src, dst1;
    int status;
  };
  // Each row breaks one property of one view. A source of width 0 returns 0 without complaint,
  // although the destination has a width of 4.
  const Row rows[] = {
      {"null source", {nullptr, 4, 2, 24}, ok, kImgNullPtrErr},
      {"null destination", s, {nullptr, 4, 2, 16}, kImgNullPtrErr},
      {"destination too narrow", s, {b, 3, 2, 16}, kImgSizeErr},
      {"destination too short", s, {b, 4, 1, 16}, kImgSizeErr},
      {"destination stride too small", s, {b, 4, 2, 12}, kImgStepErr},
      {"source stride too small", {src, 4, 2, 20}, {b, 4, 2, 16}, kImgStepErr},
      {"empty area", {src, 0, 2, 24}, {b, 4, 2, 16}, 0},
  };
  // The first destination is always valid and the third is fixed, so only the source and the
  // second destination vary from row to row.
  for (const Row& r : rows)
    EXPECT_EQ(SplitRgb16ToFloatPlanes(r.src, ok, r.dst1, {c, 4, 2, 16}, 0, 0, 0, 0, 0, 0, 1.0f, true), r.status)
        << r.what;
}

// ---------------------------------------------------------------------------------------------------------
// Float planes to 16-bit RGB.

int32_t kLevels[] = {0, 16, 256, 16388, 65519, 65535};
int32_t kValues[] = {0, 1, 12, 177, 255, 255};

TEST(MergeFloatPlanesToRgb16, KnownValues) {
  struct Row {
    const char* what;
    float value;
    uint16_t maximum;
    bool table;
    uint16_t expected;
  };
  // NaN must be caught by the clip and give 0, not an undefined integer.
  const float nan = std::nanf("");
  // Rounding adds 0.5 and truncates. For example, 0.5 x 4095 + 0.5 = 2048, and 0.25 x 1024 + 0.5 =
  // 256.5, which becomes 256. With a maximum above 255, the table is not used even when it is
  // passed.
  const Row rows[] = {
      {"half of 4095 rounds up", 0.5f, 4095, false, 2048},
      {"above 1 clips", 1.2f, 4095, false, 4095},
      {"one", 1.0f, 4095, false, 4095},
      {"negative clips to 0", -0.3f, 4095, false, 0},
      {"NaN clips to 0", nan, 4095, false, 0},
      {"16-bit white", 1.0f, 65535, false, 65535},
      {"16-bit mid", 0.25f, 65535, false, 16384},  // 16383.75 + 0.5
      {"maximum 0 counts as 1", 0.5f, 0, false, 1},
      {"maximum 0, below half", 0.4f, 0, false, 0},
      {"8-bit table: white", 1.0f, 255, true, 255},
      {"8-bit table: black gives the first value", 0.0f, 255, true, 0},
      {"8-bit table: level 256", 256.0f / 65535.0f, 255, true, 12},
      {"8-bit table: between levels", 136.0f / 65535.0f, 255, true, 7},  // 1 + 120 * 11 / 240 = 6.5
      {"above 1 with a table", 3.0f, 255, true, 255},
      {"8 bits without a table: linear", 0.5f, 255, false, 128},
      {"table ignored at 2047", 0.5f, 2047, true, 1024},
      {"table ignored at 1024", 0.25f, 1024, true, 256},
  };
  for (const Row& r : rows) {
    // Nine pixels, so the value passes the vector body and the tail of the row primitives.
    const int width = 9;
    // In plane k only pixel k holds the value, so each channel is checked at a different x.
    float planes[3][width];
    for (int k = 0; k < 3; ++k)
      for (int x = 0; x < width; ++x) planes[k][x] = x == k ? r.value : 0.0f;
    uint16_t out[3 * width + 1];
    out[3 * width] = 0xBEEF;
    // Only the first source carries the 9 by 1 size. The other two views and the output give 0 by
    // 0 and supply just their pointers and strides.
    const PlaneView p0{planes[0], width, 1, width * 4}, p1{planes[1], 0, 0, width * 4}, p2{planes[2], 0, 0, width * 4};
    ASSERT_EQ(MergeFloatPlanesToRgb16(p0, p1, p2, {out, 0, 0, width * 6}, r.maximum, r.table ? 6 : 0,
                                      r.table ? kLevels : nullptr, r.table ? kValues : nullptr),
              0)
        << r.what;
    // out[3 * k + k] is channel k of pixel k, which is where plane k's value lands.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out[3 * k + k], r.expected) << r.what << " channel " << k;
    EXPECT_EQ(out[3 * width], 0xBEEF) << "wrote past the row";
  }
}

TEST(MergeFloatPlanesToRgb16, ResultDoesNotDependOnTheThreadCount) {
  for (int height : {1, 192, 777, 1000, 2113}) {
    for (bool table : {false, true}) {
      const int width = 37;  // 444-byte output rows
      // The source rows are 160 bytes, wider than the 148 bytes of data, so each plane has padding
      // between rows.
      const int stride = 40 * 4;
      std::vector<float> src(3 * stride / 4 * height);
      std::mt19937 rng(height);
      // Values from -0.1 to 1.1 hit both the clip at 0 and the clip at the maximum.
      std::uniform_real_distribution<float> dist(-0.1f, 1.1f);
      for (auto& v : src) v = dist(rng);
      std::vector<uint16_t> first;
      for (int threads : {1, 2, 3, 5, 8, 16}) {
        // Five extra elements set to 0xBEEF catch any write past the last output row.
        std::vector<uint16_t> out(width * 3 * height + 5, 0xBEEF);
        PlaneView p[3];
        for (int k = 0; k < 3; ++k) p[k] = {src.data() + k * stride / 4 * height, width, uint64_t(height), stride};
        ASSERT_EQ(MergeFloatPlanesToRgb16(p[0], p[1], p[2], {out.data(), 0, 0, width * 6}, table ? 255 : 4095,
                                          table ? 6 : 0, table ? kLevels : nullptr, table ? kValues : nullptr, threads),
                  0);
        EXPECT_EQ(out.back(), 0xBEEF);
        if (first.empty())
          first = out;
        else
          ASSERT_EQ(first, out) << height << " rows, " << threads << " threads, table " << table;
      }
    }
  }
}

TEST(MergeFloatPlanesToRgb16, Statuses) {
  // b holds 8 floats so the 2-by-2 view with a 16-byte stride stays inside it.
  float a[4] = {}, b[8] = {}, c[4] = {};
  uint16_t out[12] = {};
  const int32_t oneLevel[] = {0};
  struct Row {
    const char* what;
    PlaneView src0, src1;
    int levelCount;
    const int32_t* levels;
    int status;
  };
  const Row rows[] = {
      {"fine", {a, 4, 1, 16}, {b, 4, 1, 16}, 0, nullptr, 0},
      {"null source", {a, 4, 1, 16}, {nullptr, 4, 1, 16}, 0, nullptr, kImgNullPtrErr},
      {"sources with different strides", {a, 2, 2, 8}, {b, 2, 2, 16}, 0, nullptr, kImgStepErr},
      {"source stride below the width", {a, 4, 1, 8}, {b, 4, 1, 8}, 0, nullptr, kImgStepErr},
      {"table of one level", {a, 4, 1, 16}, {b, 4, 1, 16}, 1, oneLevel, kImgLutLevelsErr},
  };
  for (const Row& r : rows) {
    // The values table is passed only alongside a levels table, so the only error a row can
    // trigger is the one it is named for.
    const int32_t* values = r.levels != nullptr ? kValues : nullptr;
    // The third source copies src0's stride. That makes the "different strides" row a disagreement
    // between src0 and src1 only.
    EXPECT_EQ(MergeFloatPlanesToRgb16(r.src0, r.src1, {c, 4, 1, r.src0.stride}, {out, 0, 0, 24}, 255, r.levelCount,
                                      r.levels, values),
              r.status)
        << r.what;
  }
  // A scratch row that cannot be allocated ends the band with -1 before any pixel is read.
  const uint64_t hugeWidth = 200000000;
  // hugeWidth x 6 is about 1.2e9 bytes, which fits the 64-bit strides. The buffers themselves are
  // tiny, and the call only passes because it fails before touching any pixel.
  EXPECT_EQ(MergeFloatPlanesToRgb16({a, hugeWidth, 1, int64_t(hugeWidth * 4)}, {b, 0, 0, int64_t(hugeWidth * 4)},
                                    {c, 0, 0, int64_t(hugeWidth * 4)}, {out, 0, 0, int64_t(hugeWidth * 6)}, 4095, 0,
                                    nullptr, nullptr),
            -1);
}

// A band whose thread cannot be started (the process at its limit on threads) is converted by another
// thread: the converters succeed on fewer threads.
TEST(PlaneConversionBands, BandsWhoseThreadsCannotStartAreConvertedByTheOthers) {
  const int width = 8, height = 1000;
  std::vector<float> src(width * height, 0.5f);
  // For each value of started, that many thread starts succeed and the next one fails, so the
  // failure hits the first, second or fourth of the four wanted starts.
  for (int started : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << started << " threads start");
    std::vector<uint16_t> out(3 * width * height);
    const PlaneView p{src.data(), width, height, width * 4};
    std::vector<float> planes(3 * width * height, -1.0f);
    PlaneView d[3];
    for (int k = 0; k < 3; ++k) d[k] = {planes.data() + k * width * height, width, height, width * 4};
    const ScopedFault starts(FaultPoint::kThreadStart, started);
    // 1000 rows in bands of 192 give five bands: four starts wanted.
    EXPECT_EQ(MergeFloatPlanesToRgb16(p, p, p, {out.data(), 0, 0, width * 6}, 4095, 0, nullptr, nullptr, 5), 0);
    // 0.5 x 4095 + 0.5 = 2048.5 truncates to 2048, so a band left unconverted would show up as
    // zeros here.
    EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 2048));
    // Only one start fails: once a start is refused, the conversion tries no further starts and
    // keeps its remaining bands on the threads it already has.
    EXPECT_EQ(starts.failures(), 1);
    // With black 0 and white 4096, code 2048 converts back to exactly 0.5, so every plane element
    // must match.
    EXPECT_EQ(SplitRgb16ToFloatPlanes({out.data(), width, height, width * 6}, d[0], d[1], d[2], 0, 0, 0, 4096, 4096,
                                      4096, 1.0f, true, 5),
              0);
    EXPECT_EQ(planes, std::vector<float>(planes.size(), 0.5f));
  }
}

// ---------------------------------------------------------------------------------------------------------
// ConvertRgb16ToFloatPlanes.

TEST(ConvertRgb16ToFloatPlanes, UsesTheContextLevelsAndAllocatesSixPlanes) {
  OwnedContext ctx;
  // The stride is 21 x 6 + 2 = 128 bytes, so each source row ends with two bytes of padding.
  ctx.MakeRgb16(21, 7, 21 * 6 + 2, [](int x, int y, int k) { return uint16_t(100 * x + 10 * y + k * 1000); });
  // The pixel at (20, 6) is copied before the conversion, because the source may be used as
  // scratch.
  const uint16_t copy[3] = {ctx.Rgb16(20, 6)[0], ctx.Rgb16(20, 6)[1], ctx.Rgb16(20, 6)[2]};
  // The two greens give integer means (200 + 203) / 2 = 201 and (4095 + 4094) / 2 = 4094. Green's
  // scale is therefore 1 / (4094 - 201) = 1 / 3893.
  const uint16_t blacks[4] = {100, 200, 203, 300}, whites[4] = {4000, 4095, 4094, 4090};
  std::copy(blacks, blacks + 4, ctx.c.mBlackLevels);
  std::copy(whites, whites + 4, ctx.c.mWhiteLevels);
  ASSERT_EQ(ConvertRgb16ToFloatPlanes(&ctx.c, true, 1.0f), 0);
  EXPECT_EQ(ctx.c.mFloatStride, 128);  // 21 x 4 bytes padded to 64
  // All six planes must be allocated and 64-byte aligned, including the three that this conversion
  // does not fill.
  for (float* p : ctx.c.mFloatPlanes) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  }
  // Green uses the integer means 201 and 4094 of the two greens.
  EXPECT_EQ(ctx.Float(0, 20, 6), float(copy[0] - 100) * (1.0f / 3900.0f));
  EXPECT_EQ(ctx.Float(1, 20, 6), float(copy[1] - 201) * (1.0f / 3893.0f));
  EXPECT_EQ(ctx.Float(2, 20, 6), float(copy[2] - 300) * (1.0f / 3790.0f));
  EXPECT_EQ(ctx.Float(0, 0, 0), 0.0f);  // 0 is below the black level
  // After the black level has been subtracted, the context's black levels are zeroed, so a later
  // step will not subtract them again. The white levels stay unchanged.
  for (uint16_t b : ctx.c.mBlackLevels) EXPECT_EQ(b, 0);
  EXPECT_TRUE(std::equal(whites, whites + 4, ctx.c.mWhiteLevels));
}

TEST(ConvertRgb16ToFloatPlanes, WithoutBlackSubtractionLevelsStay) {
  OwnedContext ctx;
  ctx.MakeRgb16(3, 2, 18, [](int, int, int) { return uint16_t(2000); });
  const uint16_t blacks[4] = {100, 200, 200, 300};
  std::copy(blacks, blacks + 4, ctx.c.mBlackLevels);
  std::fill(ctx.c.mWhiteLevels, ctx.c.mWhiteLevels + 4, 4000);
  // With false the black levels are not subtracted at all: 2000 is divided by the full white level
  // of 4000 and the blacks are kept.
  ASSERT_EQ(ConvertRgb16ToFloatPlanes(&ctx.c, false, 1.0f), 0);
  EXPECT_EQ(ctx.Float(1, 2, 1), 2000.0f * (1.0f / 4000.0f));
  EXPECT_TRUE(std::equal(blacks, blacks + 4, ctx.c.mBlackLevels));
}

TEST(ConvertRgb16ToFloatPlanes, ReplacesThePlanesOfAnEarlierCall) {
  OwnedContext ctx;
  ctx.MakeRgb16(30, 4, 180, [](int x, int, int) { return uint16_t(x); });
  // Planes made beforehand with the value 7 must be replaced and the stride reset to 128, not
  // filled in place.
  ctx.MakeFloatPlanes([](int, int, int) { return 7.0f; });
  ASSERT_EQ(ConvertRgb16ToFloatPlanes(&ctx.c, true, 1.0f), 0);
  EXPECT_EQ(ctx.c.mFloatStride, 128);
  // With the levels OwnedContext leaves in place, code x comes out as x / 65535.
  EXPECT_EQ(ctx.Float(0, 29, 3), 29.0f * (1.0f / 65535.0f));
  EXPECT_EQ(ctx.Float(2, 0, 0), 0.0f);
}

TEST(ConvertRgb16ToFloatPlanes, FailureStatuses) {
  {
    OwnedContext ctx;  // no RGB plane: nothing changes
    ctx.c.mWidth = 4;
    ctx.c.mHeight = 4;
    ctx.c.mBlackLevels[0] = 5;
    // Without an RGB plane the call returns -1 before touching the planes or the black levels.
    EXPECT_EQ(ConvertRgb16ToFloatPlanes(&ctx.c, true, 1.0f), -1);
    EXPECT_EQ(ctx.c.mFloatPlanes[0], nullptr);
    EXPECT_EQ(ctx.c.mBlackLevels[0], 5);
  }
  {
    OwnedContext ctx;  // planes too large to allocate: -1, and no stale plane of another size stays behind
    ctx.MakeRgb16(2, 2, 12, [](int, int, int) { return uint16_t(1); });
    ctx.MakeFloatPlanes([](int, int, int) { return 0.0f; });
    // A size of 100000 by 100000 asks for 1e10 floats per plane. The allocation fails, and the
    // planes made earlier at 2 by 2 are freed rather than kept.
    ctx.c.mWidth = 100000;
    ctx.c.mHeight = 100000;
    EXPECT_EQ(ConvertRgb16ToFloatPlanes(&ctx.c, true, 1.0f), -1);
    for (float* p : ctx.c.mFloatPlanes) EXPECT_EQ(p, nullptr);
  }
  {
    OwnedContext ctx;  // a stride that cannot hold the row: the splitter's status, and blacks still zeroed
    ctx.MakeRgb16(8, 2, 48, [](int, int, int) { return uint16_t(1); });
    // Eight pixels need 48 bytes, so a 40-byte stride is refused by the splitter. The black levels
    // have already been zeroed by then.
    ctx.c.mRgb16Stride = 40;
    ctx.c.mBlackLevels[3] = 9;
    EXPECT_EQ(ConvertRgb16ToFloatPlanes(&ctx.c, true, 1.0f), kImgStepErr);
    EXPECT_EQ(ctx.c.mBlackLevels[3], 0);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Linear RGB <-> luma / chroma.

TEST(LumaChroma, WhiteBalanceFactorsBothWays) {
  // Multipliers (2.0, 1.0, 1.5) scale by 1, 0.5 and 0.75 on the way in and by 1, 2 and 4/3 on the way out.
  OwnedContext ctx;
  ctx.c.mWidth = 11;
  ctx.c.mHeight = 3;
  ctx.MakeFloatPlanes([](int, int, int) { return 0.4f; });
  // Exponent 1 means no curve, so the luma plane is the plain factored green. The factors are each
  // multiplier over the largest, 2.0.
  ASSERT_EQ(ConvertRgbToLumaChroma(&ctx.c, 1.0f, 2.0f, 1.0f, 1.5f), 0);
  const float r = 0.4f, g = 0.4f * 0.5f, b = 0.4f * 0.75f;
  EXPECT_EQ(ctx.Float(0, 10, 2), g);
  // Chroma is the difference from green, halved and centred on 0.5.
  EXPECT_EQ(ctx.Float(1, 10, 2), (r - g) * 0.5f + 0.5f);
  EXPECT_EQ(ctx.Float(2, 10, 2), (b - g) * 0.5f + 0.5f);
  ASSERT_EQ(ConvertLumaChromaToRgb(&ctx.c, 1.0f, 2.0f, 1.0f, 1.5f), 0);
  EXPECT_FLOAT_EQ(ctx.Float(0, 10, 2), 0.4f);
  EXPECT_FLOAT_EQ(ctx.Float(1, 10, 2), 0.4f);
  EXPECT_FLOAT_EQ(ctx.Float(2, 10, 2), 0.4f);
  // After the back conversion green is luma / 0.5 exactly, since no curve is applied at exponent
  // 1.
  EXPECT_EQ(ctx.Float(1, 0, 0), g * (1.0f / 0.5f));
}

TEST(LumaChroma, GreyGivesNeutralChromaAndLumaIsTheCurvedGreen) {
  struct Row {
    float exponent;
    int (*curve)(const float*, float*, int64_t);
  };
  const Row rows[] = {
      {0.45454544f, [](const float* s, float* d, int64_t n) { return Pow32f(s, d, n, 0.45454544f); }},
      {0.0f, Bt709Forward32f},
      {-1.0f, Bt709Forward32f},
      {1.0f,
       [](const float* s, float* d, int64_t n) {
         std::memcpy(d, s, n * 4);
         return 0;
       }},
  };
  for (const Row& row : rows) {
    OwnedContext ctx;
    ctx.c.mWidth = 19;
    ctx.c.mHeight = 5;
    // Values run from 0 to 94 / 94 = 1, with R = G = B at every pixel.
    ctx.MakeFloatPlanes([](int x, int y, int) { return (x + 19 * y) / 94.0f; });
    ASSERT_EQ(ConvertRgbToLumaChroma(&ctx.c, row.exponent, 1.0f, 1.0f, 1.0f), 0);
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 19; ++x) {
        const float g = (x + 19 * y) / 94.0f;
        float curved;
        // The expected luma is computed with the same primitive, one value at a time, so an exact
        // match is required.
        row.curve(&g, &curved, 1);
        ASSERT_EQ(ctx.Float(0, x, y), curved) << "exponent " << row.exponent;
        ASSERT_EQ(ctx.Float(1, x, y), 0.5f);
        ASSERT_EQ(ctx.Float(2, x, y), 0.5f);
      }
    }
  }
}

TEST(LumaChroma, PlaneRolesAreSwappedNotCopied) {
  OwnedContext ctx;
  ctx.c.mWidth = 4;
  ctx.c.mHeight = 4;
  ctx.MakeFloatPlanes([](int, int, int) { return 0.5f; });
  float* before[6];
  std::copy(ctx.c.mFloatPlanes, ctx.c.mFloatPlanes + 6, before);
  ASSERT_EQ(ConvertRgbToLumaChroma(&ctx.c, 0.45454544f, 1.0f, 1.0f, 1.0f), 0);
  // After the forward conversion, slot p holds what slot p + 3 held before. The results go into
  // the spare half and the two halves trade places, with no pixel copy.
  for (int p = 0; p < 6; ++p) EXPECT_EQ(ctx.c.mFloatPlanes[p], before[(p + 3) % 6]);
  ASSERT_EQ(ConvertLumaChromaToRgb(&ctx.c, 2.2f, 1.0f, 1.0f, 1.0f), 0);
  for (int p = 0; p < 6; ++p) EXPECT_EQ(ctx.c.mFloatPlanes[p], before[p]);
}

TEST(LumaChroma, MissingPlanesGiveMinusOneAndChangeNothing) {
  for (int missing = 0; missing < 6; ++missing) {
    OwnedContext ctx;
    ctx.c.mWidth = 4;
    ctx.c.mHeight = 2;
    ctx.MakeFloatPlanes([](int, int, int) { return 0.25f; });
    // One plane is freed and set to null, which both directions must refuse.
    FreeImageFloat(ctx.c.mFloatPlanes[missing]);
    ctx.c.mFloatPlanes[missing] = nullptr;
    float* before[6];
    std::copy(ctx.c.mFloatPlanes, ctx.c.mFloatPlanes + 6, before);
    EXPECT_EQ(ConvertRgbToLumaChroma(&ctx.c, 0.45454544f, 1.0f, 1.0f, 1.0f), -1) << missing;
    EXPECT_EQ(ConvertLumaChromaToRgb(&ctx.c, 2.2f, 1.0f, 1.0f, 1.0f), -1) << missing;
    EXPECT_TRUE(std::equal(before, before + 6, ctx.c.mFloatPlanes));
    // When plane 0 is the missing one there is nothing to read, so the unchanged value is checked
    // in every other case.
    if (missing != 0) {
      EXPECT_EQ(ctx.Float(0, 3, 1), 0.25f);
    }
  }
}

// A value cut by the forward clip comes back as 1 / factor, not as itself.
TEST(LumaChroma, ClippedValuesComeBackAsTheInverseFactor) {
  struct Row {
    float exponent, back;
  };
  const Row rows[] = {{0.45454544f, 2.2f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
  for (const Row& row : rows) {
    OwnedContext ctx;
    ctx.c.mWidth = 5;
    ctx.c.mHeight = 1;
    // Multipliers (1, 2, 1): R and B are scaled by 0.5, G by 1.
    ctx.MakeFloatPlanes([](int x, int, int k) { return k == 1 ? 0.3f : (x == 0 ? 2.5f : 0.6f); });
    ASSERT_EQ(ConvertRgbToLumaChroma(&ctx.c, row.exponent, 1.0f, 2.0f, 1.0f), 0);
    ASSERT_EQ(ConvertLumaChromaToRgb(&ctx.c, row.back, 1.0f, 2.0f, 1.0f), 0);
    if (row.exponent != 1.0f) {
      EXPECT_NEAR(ctx.Float(0, 0, 0), 2.0f, 2e-6f) << "exponent " << row.exponent;  // 2.5 was cut
      EXPECT_NEAR(ctx.Float(2, 0, 0), 2.0f, 2e-6f);
    } else {
      EXPECT_FLOAT_EQ(ctx.Float(0, 0, 0), 2.0f);  // the clip applies on the way in only
    }
    // At x = 4, 0.6 x 0.5 = 0.3 stays inside the range and comes back as 0.6 within float
    // rounding.
    EXPECT_NEAR(ctx.Float(0, 4, 0), 0.6f, 1e-6f);
    EXPECT_NEAR(ctx.Float(1, 4, 0), 0.3f, 1e-6f);
  }
}

TEST(LumaChroma, ResultDoesNotDependOnTheThreadCount) {
  // Heights of 64, 127 and 128 sit around the 64-row floor where the band count changes.
  for (int height : {1, 64, 127, 128, 777, 1000}) {
    for (bool forward : {true, false}) {
      std::vector<float> first;
      for (int threads : {1, 2, 3, 4, 8, 13}) {
        OwnedContext ctx;
        ctx.c.mWidth = 37;
        ctx.c.mHeight = height;
        // A fresh generator with the same seed for every thread count gives each context identical
        // input.
        std::mt19937 rng(height);
        std::uniform_real_distribution<float> dist(-0.05f, 1.05f);
        ctx.MakeFloatPlanes([&](int, int, int) { return dist(rng); });
        if (forward)
          ASSERT_EQ(ConvertRgbToLumaChroma(&ctx.c, 0.45454544f, 1.9f, 1.0f, 1.4f, threads), 0);
        else
          ASSERT_EQ(ConvertLumaChromaToRgb(&ctx.c, 2.2f, 1.9f, 1.0f, 1.4f, threads), 0);
        // FloatImage gathers the planes that the comparison covers.
        const auto image = ctx.FloatImage();
        if (first.empty())
          first = image;
        else
          ASSERT_EQ(0, std::memcmp(first.data(), image.data(), image.size() * 4))
              << height << " rows, " << threads << " threads, forward " << forward;
      }
    }
  }
}

// A band whose thread cannot start is converted on the calling thread: the image is always complete.
TEST(LumaChroma, BandsWhoseThreadsCannotStartAreStillConverted) {
  auto makeImage = [](OwnedContext& ctx) {
    ctx.c.mWidth = 9;
    ctx.c.mHeight = 1000;
    ctx.MakeFloatPlanes([](int x, int y, int k) { return float((x * 7 + y * 3 + k) % 101) / 100.0f; });
  };
  OwnedContext reference, tested;
  makeImage(reference);
  makeImage(tested);
  // The reference runs on a single thread, so it starts no thread at all.
  ASSERT_EQ(ConvertRgbToLumaChroma(&reference.c, 0.45454544f, 2.0f, 1.0f, 1.5f, 1), 0);
  // Two starts go through and the third is refused, on 1000 rows split for 8 threads.
  const ScopedFault starts(FaultPoint::kThreadStart, 2);
  ASSERT_EQ(ConvertRgbToLumaChroma(&tested.c, 0.45454544f, 2.0f, 1.0f, 1.5f, 8), 0);
  EXPECT_EQ(starts.failures(), 1);
  // The result must match the single-thread reference element for element, with no band left
  // unconverted.
  EXPECT_EQ(reference.FloatImage(), tested.FloatImage());
}

// ---------------------------------------------------------------------------------------------------------
// The whole road: 16-bit RGB -> float -> luma / chroma -> back -> 16-bit RGB.

TEST(PlaneConversionRoundTrip, RestoresTheSixteenBitCodesExceptWhereTheClipCut) {
  struct Row {
    float forward, back;
  };
  const Row rows[] = {{0.45454544f, 2.2f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
  const float wb[3] = {1.8f, 1.0f, 1.4f};
  // Each factor is a multiplier over the largest, 1.8, as in the white-balance test above.
  const float factor[3] = {1.0f, 1.0f / 1.8f, 1.4f / 1.8f};
  for (const Row& row : rows) {
    for (int threads : {1, 3, 8}) {
      OwnedContext ctx;
      const int width = 61, height = 500;
      std::mt19937 rng(7);
      // Codes run from 0 to 4199, so some exceed the white level of 4095 and must come back as
      // 4095.
      ctx.MakeRgb16(width, height, width * 6, [&](int, int, int) { return uint16_t(rng() % 4200); });
      const auto original = ctx.Rgb16Image();
      std::fill(ctx.c.mBlackLevels, ctx.c.mBlackLevels + 4, 0);
      std::fill(ctx.c.mWhiteLevels, ctx.c.mWhiteLevels + 4, 4095);
      ASSERT_EQ(ConvertRgb16ToFloatPlanes(&ctx.c, true, 1.0f, threads), 0);
      ASSERT_EQ(ConvertRgbToLumaChroma(&ctx.c, row.forward, wb[0], wb[1], wb[2], threads), 0);
      ASSERT_EQ(ConvertLumaChromaToRgb(&ctx.c, row.back, wb[0], wb[1], wb[2], threads), 0);
      PlaneView p[3];
      // These views cover the first three planes, which hold RGB again after the back conversion,
      // at the context's float stride.
      for (int k = 0; k < 3; ++k) p[k] = {ctx.c.mFloatPlanes[k], uint64_t(width), uint64_t(height), ctx.c.mFloatStride};
      // The merge writes back into the context's own RGB plane, so Rgb16Image afterwards shows the
      // round-trip result.
      ASSERT_EQ(MergeFloatPlanesToRgb16(p[0], p[1], p[2], {ctx.c.mRgb16Plane, 0, 0, ctx.c.mRgb16Stride}, 4095, 0,
                                        nullptr, nullptr, threads),
                0);
      const auto back = ctx.Rgb16Image();
      int64_t restored = 0;
      for (size_t i = 0; i < original.size(); ++i) {
        const int k = static_cast<int>(i % 3);
        // The source code is clamped to 4095 before scaling, matching the merge's clip of values
        // above 1 to the top code.
        const float linear = std::min(original[i], uint16_t(4095)) / 4095.0f;
        if (linear * factor[k] > 1.0f) {
          // Cut on the way in; comes back as 1 / factor, beyond the 12-bit range, so at the top code.
          ASSERT_EQ(back[i], 4095);
        } else {
          ASSERT_EQ(back[i], std::min(original[i], uint16_t(4095)))
              << "sample " << i << " exponent " << row.forward << " threads " << threads;
          ++restored;
        }
      }
      // At least nine samples in ten must come back exactly.
      EXPECT_GT(restored, static_cast<int64_t>(original.size() * 9 / 10));
    }
  }
}

// The float values themselves come back within a few units of single precision.
TEST(PlaneConversionRoundTrip, LinearValuesComeBackWithinRounding) {
  OwnedContext ctx;
  ctx.c.mWidth = 1001;
  ctx.c.mHeight = 3;
  // Red and blue are half of green, so with multipliers (2, 1, 2) nothing exceeds 1 after the
  // factors and no value is clipped.
  ctx.MakeFloatPlanes([](int x, int y, int k) { return (x + 1) / 1001.0f * (k == 1 ? 1.0f : 0.5f) + y * 1e-4f; });
  const auto original = ctx.FloatImage();
  ASSERT_EQ(ConvertRgbToLumaChroma(&ctx.c, 0.45454544f, 2.0f, 1.0f, 2.0f), 0);
  ASSERT_EQ(ConvertLumaChromaToRgb(&ctx.c, 2.2f, 2.0f, 1.0f, 2.0f), 0);
  const auto back = ctx.FloatImage();
  // The tolerance combines a fixed 2e-7 with 2e-6 relative to the value, allowing for rounding
  // through the curve and its inverse.
  for (size_t i = 0; i < original.size(); ++i) ASSERT_NEAR(back[i], original[i], 2e-7f + 2e-6f * original[i]) << i;
}

}  // namespace

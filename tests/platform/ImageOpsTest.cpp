// The row primitives against their scalar definitions (bit for bit, or within one unit in the last place
// for the curves), at lengths that leave every possible tail, plus their documented values and statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "platform/ImageOps.h"
#include "platform/VectorLevel.h"
#include "support/ImageOpsReference.h"
#include "support/VectorLevels.h"

namespace {

// Row lengths around the vector widths (4 and 8 samples) and a longer one.
const int64_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 1001};

// Floats spread over [-0.5, 1.5] with the special values a plane can hold mixed in.
std::vector<float> SampleFloats(size_t n, uint32_t seed) {
  // A fixed seed makes every sample set the same on each run and at each vector level.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  const float specials[] = {0.0f,
                            -0.0f,
                            1.0f,
                            0.5f,
                            0.018f,
                            0.081f,
                            1e-30f,
                            1e-40f,
                            65535.0f,
                            1e9f,
                            -1e9f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  // Specials go to index i*7 mod n, and a later one overwrites an earlier one at the same index;
  // with n=14, specials 0 and 2 both land at index 0, so 1.0f replaces 0.0f.
  for (size_t i = 0; i < n && i < sizeof(specials) / sizeof(specials[0]); ++i) v[(i * 7) % n] = specials[i];
  return v;
}

// Copies n floats of 4 bytes each, so a and d must both hold at least n floats.
void copy(const std::vector<float>& a, float* d, int64_t n) { std::memcpy(d, a.data(), n * 4); }

// Compares bit patterns, so -0.0 differs from 0.0 and a NaN can match a NaN, unlike ==.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Distance in units in the last place between two finite floats of the same sign (NaN only matches NaN).
int64_t UlpDistance(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  // Catches +0 and -0, whose patterns differ only in the sign bit.
  if (a == b) return 0;
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  // Floats of opposite sign get the largest distance instead of a count across zero.
  if ((ia < 0) != (ib < 0)) return INT64_MAX;
  // For floats of one sign, neighbouring bit patterns are neighbouring floats, so the integer
  // difference counts units; 1.0f and the next float up give 1.
  return std::llabs(static_cast<int64_t>(ia) - ib);
}

TEST(ImageOpsDeinterleave, MatchesScalarAndSubtractsWithSaturation) {
  AtEveryVectorLevel([&] {
    const uint16_t black[3] = {100, 0, 65535};
    for (int64_t w : kLengths) {
      // One source sample more than the row, and each plane is one longer than w and prefilled
      // with -7, to catch writes past the row.
      std::vector<uint16_t> src(3 * w + 1);
      std::mt19937 rng(static_cast<uint32_t>(w));
      for (auto& v : src) v = static_cast<uint16_t>(rng());
      // Channel 0's black is 100, so 99 must give 0; channel 2's black of 65535 makes every sample
      // of that channel 0.
      if (w > 0) src[0] = 99;  // below black: 0, never a wrapped value
      std::vector<float> fast[3], ref[3];
      for (int k = 0; k < 3; ++k) fast[k].assign(w + 1, -7.0f), ref[k].assign(w + 1, -7.0f);
      ASSERT_EQ(DeinterleaveSub16uC3To32fP3(src.data(), fast[0].data(), fast[1].data(), fast[2].data(), w, black), 0);
      ASSERT_EQ(imgref::DeinterleaveSub16uC3To32fP3(src.data(), ref[0].data(), ref[1].data(), ref[2].data(), w, black),
                0);
      for (int k = 0; k < 3; ++k) {
        for (int64_t x = 0; x < w; ++x) {
          ASSERT_EQ(fast[k][x], ref[k][x]) << "w " << w << " channel " << k << " x " << x;
          // The saturated difference: 99 - 100 gives 0, not a wrapped 65535.
          int expected = std::max(0, static_cast<int>(src[3 * x + k]) - black[k]);
          ASSERT_EQ(ref[k][x], static_cast<float>(expected));
        }
        EXPECT_EQ(fast[k][w], -7.0f) << "wrote past the row";
      }
      if (w > 0) {
        EXPECT_EQ(fast[0][0], 0.0f);
      }
    }
  });
}

TEST(ImageOpsInterleave, MatchesScalarLayout) {
  AtEveryVectorLevel([&] {
    for (int64_t w : kLengths) {
      std::vector<float> s0(w + 1), s1(w + 1), s2(w + 1), fast(3 * w + 1, -7.0f), ref(3 * w + 1, -7.0f);
      // Each plane gets its own range of values, so a swapped channel shows up as a wrong value.
      for (int64_t x = 0; x < w; ++x) s0[x] = x, s1[x] = 1000 + x, s2[x] = 2000 + x;
      ASSERT_EQ(Interleave32fP3ToC3(s0.data(), s1.data(), s2.data(), fast.data(), w), 0);
      ASSERT_EQ(imgref::Interleave32fP3ToC3(s0.data(), s1.data(), s2.data(), ref.data(), w), 0);
      for (int64_t x = 0; x < w; ++x) {
        ASSERT_EQ(ref[3 * x], s0[x]);
        ASSERT_EQ(ref[3 * x + 1], s1[x]);
        ASSERT_EQ(ref[3 * x + 2], s2[x]);
      }
      // Runs to index 3w inclusive, so the -7 after the row must also match.
      for (int64_t i = 0; i <= 3 * w; ++i) ASSERT_TRUE(SameBits(fast[i], ref[i])) << "w " << w << " i " << i;
    }
  });
}

// The element-wise float operations, each run fast and scalar on the same input.
TEST(ImageOpsElementwise, FastPathsGiveTheScalarBits) {
  AtEveryVectorLevel([&] {
    struct Case {
      const char* name;
      // Every case takes both inputs, so one table holds binary ops and in-place unary ops; the
      // unary ones copy a into d and ignore b.
      int (*fast)(const std::vector<float>&, const std::vector<float>&, float*, int64_t);
      int (*ref)(const std::vector<float>&, const std::vector<float>&, float*, int64_t);
    };
    const Case cases[] = {
        {"MulC",
         [](auto& a, auto&, float* d, int64_t n) {
           copy(a, d, n);
           return MulC32fI(d, n, 0.75f);
         },
         [](auto& a, auto&, float* d, int64_t n) {
           copy(a, d, n);
           return imgref::MulC32fI(d, n, 0.75f);
         }},
        {"Clamp",
         [](auto& a, auto&, float* d, int64_t n) {
           copy(a, d, n);
           return Clamp32fI(d, n, 0.0f, 1.0f);
         },
         [](auto& a, auto&, float* d, int64_t n) {
           copy(a, d, n);
           return imgref::Clamp32fI(d, n, 0.0f, 1.0f);
         }},
        {"Add", [](auto& a, auto& b, float* d, int64_t n) { return Add32f(a.data(), b.data(), d, n); },
         [](auto& a, auto& b, float* d, int64_t n) { return imgref::Add32f(a.data(), b.data(), d, n); }},
        {"HalfDifference",
         [](auto& a, auto& b, float* d, int64_t n) { return HalfDifference32f(a.data(), b.data(), d, n); },
         [](auto& a, auto& b, float* d, int64_t n) { return imgref::HalfDifference32f(a.data(), b.data(), d, n); }},
        {"CenteredDouble",
         [](auto& a, auto&, float* d, int64_t n) {
           copy(a, d, n);
           return CenteredDouble32fI(d, n);
         },
         [](auto& a, auto&, float* d, int64_t n) {
           copy(a, d, n);
           return imgref::CenteredDouble32fI(d, n);
         }},
    };
    for (const Case& c : cases) {
      for (int64_t n : kLengths) {
        const auto a = SampleFloats(n + 1, 1), b = SampleFloats(n + 1, 2);
        std::vector<float> fast(n + 1, -7.0f), ref(n + 1, -7.0f);
        ASSERT_EQ(c.fast(a, b, fast.data(), n), 0) << c.name;
        ASSERT_EQ(c.ref(a, b, ref.data(), n), 0) << c.name;
        // i reaches n, so the slot after the row must keep -7 in both outputs.
        for (int64_t i = 0; i <= n; ++i) ASSERT_TRUE(SameBits(fast[i], ref[i])) << c.name << " n " << n << " i " << i;
      }
    }
  });
}

TEST(ImageOpsElementwise, DocumentedValues) {
  struct Row {
    float in, clamped, halfDiffWithZero, centered;
  };
  const Row rows[] = {
      {-0.25f, 0.0f, 0.375f, -1.5f},
      {0.5f, 0.5f, 0.75f, 0.0f},
      {1.5f, 1.0f, 1.25f, 2.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, std::numeric_limits<float>::quiet_NaN(),
       std::numeric_limits<float>::quiet_NaN()},
  };
  for (const Row& r : rows) {
    float v = r.in;
    Clamp32fI(&v, 1, 0.0f, 1.0f);
    EXPECT_TRUE(SameBits(v, r.clamped)) << r.in;
    const float zero = 0.0f;
    HalfDifference32f(&r.in, &zero, &v, 1);
    // NaN never equals itself, so NaN results are matched through isnan.
    EXPECT_TRUE(v == r.halfDiffWithZero || (std::isnan(v) && std::isnan(r.halfDiffWithZero))) << r.in;
    v = r.in;
    CenteredDouble32fI(&v, 1);
    EXPECT_TRUE(v == r.centered || (std::isnan(v) && std::isnan(r.centered))) << r.in;
  }
}

TEST(ImageOpsConvert, RoundsHalvesUpAndSaturates) {
  AtEveryVectorLevel([&] {
    struct Row {
      float in, scale;
      uint16_t out;
    };
    // Each float is scaled, rounded half up and saturated to [0, 65535], with NaN going to 0; 1.2
    // x 4095 is about 4914, which still fits and is kept.
    const Row rows[] = {
        {0.5f, 4095.0f, 2048},  // 2047.5 rounds up
        {1.0f, 4095.0f, 4095},
        {1.2f, 4095.0f, 4914},  // no clamp to the scale here
        {-0.3f, 4095.0f, 0},
        {0.49999997f, 1.0f,
         1},  // the float sum 0.49999997 + 0.5 is 1.0 {2.5f, 1.0f, 3},       {1.0f, 65535.0f, 65535},
        {2.0f, 65535.0f, 65535},
        {std::numeric_limits<float>::quiet_NaN(), 255.0f, 0},
        {std::numeric_limits<float>::infinity(), 255.0f, 65535},
        {-std::numeric_limits<float>::infinity(), 255.0f, 0},
    };
    for (const Row& r : rows) {
      uint16_t fast = 1, ref = 2;
      // Run each through both the vector body (eight samples) and the scalar tail.
      std::vector<float> in(9, r.in);
      std::vector<uint16_t> out(9, 7);
      ASSERT_EQ(ConvertScaleRound32fTo16u(in.data(), out.data(), 9, r.scale), 0);
      // The reference converts only the one sample r.in.
      ASSERT_EQ(imgref::ConvertScaleRound32fTo16u(&r.in, &ref, 1, r.scale), 0);
      fast = out[0];
      EXPECT_EQ(fast, r.out) << r.in << " x " << r.scale;
      // out[8] is the one sample that the eight-wide body leaves to the scalar tail.
      EXPECT_EQ(out[8], r.out) << r.in << " x " << r.scale;
      EXPECT_EQ(ref, r.out) << r.in << " x " << r.scale;
    }
    for (int64_t n : kLengths) {
      const auto a = SampleFloats(n, 3);
      std::vector<uint16_t> fast(n + 1, 7), ref(n + 1, 7);
      // Scale 40000 pushes samples above about 1.64, and the large specials, past 65535, so every
      // tail length also sees saturation.
      ConvertScaleRound32fTo16u(a.data(), fast.data(), n, 40000.0f);
      imgref::ConvertScaleRound32fTo16u(a.data(), ref.data(), n, 40000.0f);
      EXPECT_EQ(fast, ref) << n;
    }
  });
}

// The curves: within one unit in the last place of the scalar definition, exact at 0 and 1, and a
// sample's result does not depend on its place in the row.
TEST(ImageOpsCurves, AgreeWithTheScalarDefinitions) {
  AtEveryVectorLevel([] {
    struct Curve {
      const char* name;
      int (*fast)(const float*, float*, int64_t);
      int (*ref)(const float*, float*, int64_t);
    };
    const Curve curves[] = {
        {"pow 1/2.2", [](const float* s, float* d, int64_t n) { return Pow32f(s, d, n, 0.45454544f); },
         [](const float* s, float* d, int64_t n) { return imgref::Pow32f(s, d, n, 0.45454544f); }},
        {"pow 2.2", [](const float* s, float* d, int64_t n) { return Pow32f(s, d, n, 2.2f); },
         [](const float* s, float* d, int64_t n) { return imgref::Pow32f(s, d, n, 2.2f); }},
        {"pow -1.5", [](const float* s, float* d, int64_t n) { return Pow32f(s, d, n, -1.5f); },
         [](const float* s, float* d, int64_t n) { return imgref::Pow32f(s, d, n, -1.5f); }},
        {"pow 0", [](const float* s, float* d, int64_t n) { return Pow32f(s, d, n, 0.0f); },
         [](const float* s, float* d, int64_t n) { return imgref::Pow32f(s, d, n, 0.0f); }},
        {"bt709", Bt709Forward32f, imgref::Bt709Forward32f},
        {"bt709 inverse", Bt709Inverse32f, imgref::Bt709Inverse32f},
    };
    for (const Curve& c : curves) {
      // n is odd; the sweep below writes i/(n/2) for i = 1 to 100001 at the odd indices 1 to
      // 200001, so the last value is exactly 1.0.
      const int64_t n = 200003;
      auto in = SampleFloats(n, 4);
      // Dense coverage of (0, 1], where the planes live.
      for (int64_t i = 0; i < n / 2; ++i) in[i * 2 + 1] = static_cast<float>(i + 1) / (n / 2);
      std::vector<float> fast(n), ref(n);
      ASSERT_EQ(c.fast(in.data(), fast.data(), n), 0);
      ASSERT_EQ(c.ref(in.data(), ref.data(), n), 0);
      int64_t differing = 0;
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_LE(UlpDistance(fast[i], ref[i]), 1) << c.name << " at " << in[i] << ": " << fast[i] << " vs " << ref[i];
        differing += !SameBits(fast[i], ref[i]);
      }
      // Fewer than one result in a thousand may differ at all, so here fewer than 200.
      EXPECT_LT(differing, n / 1000) << c.name;
      // Tails: every short row gives the same bits as the long one.
      for (int64_t len = 1; len <= 9; ++len) {
        std::vector<float> part(len);
        // Starting at index 5 puts the short rows at a different place relative to the vector
        // width than in the long row, yet each sample must keep its bits.
        c.fast(in.data() + 5, part.data(), len);
        for (int64_t i = 0; i < len; ++i) ASSERT_TRUE(SameBits(part[i], fast[5 + i])) << c.name << " len " << len;
      }
    }
  });
  const float ends[] = {0.0f, 1.0f};
  float out[2];
  for (float e : {0.45454544f, 2.2f}) {
    Pow32f(ends, out, 2, e);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f);
  }
  Bt709Forward32f(ends, out, 2);
  EXPECT_EQ(out[0], 0.0f);
  // At 1 the BT.709 curves are only required to be within four units, through EXPECT_FLOAT_EQ,
  // while the powers must give exactly 1.
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  Bt709Inverse32f(ends, out, 2);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
}

// Every vector level against the baseline (two double lanes in an SSE register, four in an AVX2 one, eight in
// an AVX-512 one): every curve and fused form of the pipeline over every 4099th float bit pattern, a dense sweep
// of [1/8, 2), the edges of the tables' range and the special values, at every tail length.
TEST(ImageOpsCurves, EveryVectorLevelGivesTheBitsOfTheBaseline) {
  std::vector<float> in;
  auto add = [&](uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, 4);
    in.push_back(x);
  };
  // A 64-bit counter lets the loop step past 0xFFFFFFFF and stop, where a 32-bit one would wrap;
  // the 4099 stride gives about a million patterns of both signs, NaNs included.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) add(static_cast<uint32_t>(bits));
  for (uint32_t bits = 0x3E000000u; bits < 0x40000000u; bits += 53) add(bits);
  for (uint32_t edge : {0x00000000u, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x2B800000u, 0x4B800000u, 0x3F800000u,
                        0x7F7FFFFFu, 0x7F800000u, 0x7F800001u, 0x7FC00000u, 0x7FFFFFFFu}) {
    for (uint32_t d = 0; d < 3; ++d) {
      // Each edge and its neighbours two patterns either side, with both signs; edge - d on zero
      // wraps to the top patterns, which are NaNs.
      add(edge + d), add(edge - d), add((edge + d) | 0x80000000u), add((edge - d) | 0x80000000u);
    }
  }
  const int64_t n = static_cast<int64_t>(in.size());
  using Run = int (*)(const float*, float*, int64_t);
  const std::pair<const char*, Run> curves[] = {
      {"pow 1/2.2", [](const float* s, float* d, int64_t k) { return Pow32f(s, d, k, 0.45454544f); }},
      {"pow 2.2", [](const float* s, float* d, int64_t k) { return Pow32f(s, d, k, 2.2f); }},
      {"pow 7.5", [](const float* s, float* d, int64_t k) { return Pow32f(s, d, k, 7.5f); }},
      {"scale, clamp, pow 1/2.2",
       [](const float* s, float* d, int64_t k) { return ScaleClampPow32f(s, d, k, 1.6f, 0.45454544f); }},
      {"clamp, pow 1/2.2",
       [](const float* s, float* d, int64_t k) { return ScaleClampPow32f(s, d, k, 1.0f, 0.45454544f); }},
      {"clamp, pow 2.2, scale",
       [](const float* s, float* d, int64_t k) { return ClampPowScale32f(s, d, k, 2.2f, 0.75f); }},
      {"bt709", Bt709Forward32f},
      {"bt709 inverse", Bt709Inverse32f},
  };
  for (const auto& [name, run] : curves) {
    std::vector<float> baseline(in.size());
    {
      // The SSE4 level's output is the reference that every other level must match bit for bit.
      ScopedVectorLevel level(VectorLevel::kSse4);
      ASSERT_EQ(run(in.data(), baseline.data(), n), 0);
    }
    AtEveryVectorLevel([&, name = name, run = run] {
      std::vector<float> out(in.size());
      ASSERT_EQ(run(in.data(), out.data(), n), 0);
      for (int64_t i = 0; i < n; ++i)
        ASSERT_TRUE(SameBits(out[i], baseline[i])) << name << " at bits " << std::hex << std::bit_cast<uint32_t>(in[i]);
      // Short rows: every tail length through the padded block.
      for (int64_t len = 1; len <= 40; ++len) {
        std::vector<float> part(static_cast<size_t>(len));
        // Short rows start 64 samples from the end, among the edge and special values, and each
        // length must give the baseline's bits there.
        run(in.data() + n - 64, part.data(), len);
        for (int64_t i = 0; i < len; ++i)
          ASSERT_TRUE(SameBits(part[i], baseline[n - 64 + i])) << name << " len " << len;
      }
    });
  }
}

// The exponents of the luma/chroma conversions and the BT.709 curve over a wide sweep of the floats a plane
// holds (every 509th float from 2^-30 to 2^4, so every binade and every interval inside it): the fast paths
// round like the scalar definition nearly everywhere.
TEST(ImageOpsCurves, PipelineCurvesRoundLikeTheScalarDefinitionAlmostEverywhere) {
  std::vector<float> in;
  // For positive floats the bit patterns rise with the value, so every 509th pattern samples each
  // binade evenly: 34 binades of 2^23 patterns divided by 509 is about 560000, above the 500000
  // asserted.
  const float first = std::ldexp(1.0f, -30), end = 16.0f;
  uint32_t from, to;
  std::memcpy(&from, &first, 4);
  std::memcpy(&to, &end, 4);
  for (uint32_t bits = from; bits < to; bits += 509) {
    float x;
    std::memcpy(&x, &bits, 4);
    in.push_back(x);
  }
  const auto n = static_cast<int64_t>(in.size());
  ASSERT_GT(n, 500000);
  AtEveryVectorLevel([&] {
    const struct {
      const char* name;
      int (*fast)(const float*, float*, int64_t);
      int (*ref)(const float*, float*, int64_t);
    } curves[] = {
        {"pow 1/2.2", [](const float* s, float* d, int64_t k) { return Pow32f(s, d, k, 0.45454544f); },
         [](const float* s, float* d, int64_t k) { return imgref::Pow32f(s, d, k, 0.45454544f); }},
        {"pow 2.2", [](const float* s, float* d, int64_t k) { return Pow32f(s, d, k, 2.2f); },
         [](const float* s, float* d, int64_t k) { return imgref::Pow32f(s, d, k, 2.2f); }},
        {"bt709", Bt709Forward32f, imgref::Bt709Forward32f},
        {"bt709 inverse", Bt709Inverse32f, imgref::Bt709Inverse32f},
    };
    for (const auto& c : curves) {
      std::vector<float> fast(in.size()), ref(in.size());
      ASSERT_EQ(c.fast(in.data(), fast.data(), n), 0);
      ASSERT_EQ(c.ref(in.data(), ref.data(), n), 0);
      int64_t differing = 0;
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_LE(UlpDistance(fast[i], ref[i]), 1) << c.name << " at " << in[i];
        differing += !SameBits(fast[i], ref[i]);
      }
      // At most one result in 100000 may differ, so about five here.
      EXPECT_LE(differing, n / 100000) << c.name;
    }
  });
}

// Exponents that the fast path does not serve, and more distinct exponents than it keeps tables for, from
// several threads at once: every result is still the scalar definition's, bit for bit where the scalar
// definition serves and within one unit elsewhere.
TEST(ImageOpsCurves, ManyExponentsFromManyThreadsStayExact) {
  const auto in = SampleFloats(4099, 11);
  // With the 40 exponents from 0.05 to 3.95 in steps of 0.1 added below, there are 45 in all.
  std::vector<float> exponents = {7.5f, -1.5f, -3.0f, 40.0f, 100.0f};
  for (int k = 0; k < 40; ++k) exponents.push_back(0.05f + 0.1f * static_cast<float>(k));
  std::vector<int64_t> worst(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> fast(in.size()), ref(in.size());
      // Each thread starts at its own index t and wraps with the modulo, so the four threads ask
      // for different exponents at the same time while each still covers all 45.
      for (size_t e = t; e < exponents.size() + t; ++e) {
        const float y = exponents[e % exponents.size()];
        Pow32f(in.data(), fast.data(), static_cast<int64_t>(in.size()), y);
        imgref::Pow32f(in.data(), ref.data(), static_cast<int64_t>(in.size()), y);
        // worst[t] is written only by thread t, so the threads need no lock.
        for (size_t i = 0; i < in.size(); ++i) worst[t] = std::max(worst[t], UlpDistance(fast[i], ref[i]));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int64_t w : worst) EXPECT_LE(w, 1);
  // Far outside what the tables serve, the scalar definition itself gives the result.
  std::vector<float> fast(in.size()), ref(in.size());
  for (float y : {7.5f, 40.0f, -1.5f}) {
    Pow32f(in.data(), fast.data(), static_cast<int64_t>(in.size()), y);
    imgref::Pow32f(in.data(), ref.data(), static_cast<int64_t>(in.size()), y);
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_TRUE(SameBits(fast[i], ref[i]) || (std::isnan(fast[i]) && std::isnan(ref[i]))) << y << " at " << in[i];
  }
}

// The one-pass scale, clamp and power give the bits of the separate primitives, on every path, at every
// tail length, with the special values, and in place.
TEST(ImageOpsCurves, FusedScaleClampPowerGivesTheSeparatePrimitivesBits) {
  AtEveryVectorLevel([] {
    for (int64_t n : kLengths) {
      const auto in = SampleFloats(static_cast<size_t>(n) + 1, 21);
      for (float exponent : {0.45454544f, 2.2f, 7.5f}) {
        for (float scale : {1.0f, 0.75f, 1.6f}) {
          SCOPED_TRACE(testing::Message() << "n " << n << " exponent " << exponent << " scale " << scale);
          // separate runs the three primitives one after another, fused writes to a new row with a
          // 9.0 sentinel after it, and inPlace passes one buffer as both source and destination.
          std::vector<float> separate(in), fused(n + 1, 9.0f), reference(n + 1, 9.0f), inPlace(in);
          MulC32fI(separate.data(), n, scale);
          Clamp32fI(separate.data(), n, 0.0f, 1.0f);
          Pow32f(separate.data(), separate.data(), n, exponent);
          ASSERT_EQ(ScaleClampPow32f(in.data(), fused.data(), n, scale, exponent), 0);
          ASSERT_EQ(ScaleClampPow32f(inPlace.data(), inPlace.data(), n, scale, exponent), 0);
          ASSERT_EQ(imgref::ScaleClampPow32f(in.data(), reference.data(), n, scale, exponent), 0);
          for (int64_t i = 0; i < n; ++i) {
            ASSERT_TRUE(SameBits(fused[i], separate[i])) << i << ": " << fused[i] << " vs " << separate[i];
            ASSERT_TRUE(SameBits(inPlace[i], separate[i])) << i;
            // The fused form must match the separate fast primitives exactly, but only needs to be
            // within one unit of the scalar reference.
            ASSERT_LE(UlpDistance(fused[i], reference[i]), 1) << i;
          }
          EXPECT_EQ(fused[n], 9.0f);

          // The other fused order: clamp, power, then scale.
          std::vector<float> after(in), fusedAfter(n + 1, 9.0f);
          Clamp32fI(after.data(), n, 0.0f, 1.0f);
          Pow32f(after.data(), after.data(), n, exponent);
          MulC32fI(after.data(), n, scale);
          ASSERT_EQ(ClampPowScale32f(in.data(), fusedAfter.data(), n, exponent, scale), 0);
          ASSERT_EQ(imgref::ClampPowScale32f(in.data(), reference.data(), n, exponent, scale), 0);
          for (int64_t i = 0; i < n; ++i) {
            ASSERT_TRUE(SameBits(fusedAfter[i], after[i])) << i << ": " << fusedAfter[i] << " vs " << after[i];
            ASSERT_LE(UlpDistance(fusedAfter[i], reference[i]), 1) << i;
          }
          EXPECT_EQ(fusedAfter[n], 9.0f);
        }
      }
    }
  });
  // A null pointer is refused with kImgNullPtrErr and a negative size with kImgSizeErr.
  EXPECT_EQ(ScaleClampPow32f(nullptr, nullptr, 1, 1.0f, 2.2f), kImgNullPtrErr);
  float f = 0.5f;
  EXPECT_EQ(ClampPowScale32f(&f, &f, -1, 2.2f, 1.0f), kImgSizeErr);
}

TEST(ImageOpsElementwise, DecodedDifferencePlusLumaGivesTheSeparatePrimitivesBits) {
  AtEveryVectorLevel([&] {
    for (int64_t n : kLengths) {
      const auto difference = SampleFloats(static_cast<size_t>(n) + 1, 31);
      const auto luma = SampleFloats(static_cast<size_t>(n) + 1, 32);
      std::vector<float> separate(difference), fused(n + 1, 9.0f), inPlace(difference);
      // Decoding by hand is the centered doubling and then adding luma: 0.75 becomes 0.5, and with
      // luma 0.2 the result is 0.7.
      CenteredDouble32fI(separate.data(), n);
      Add32f(separate.data(), luma.data(), separate.data(), n);
      ASSERT_EQ(DecodeDifferencePlusLuma32f(difference.data(), luma.data(), fused.data(), n), 0);
      // The difference row is also the destination, so each sample has to be read before it is
      // overwritten.
      ASSERT_EQ(DecodeDifferencePlusLuma32f(inPlace.data(), luma.data(), inPlace.data(), n), 0);
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(SameBits(fused[i], separate[i]) || (std::isnan(fused[i]) && std::isnan(separate[i])))
            << n << " " << i;
        ASSERT_TRUE(SameBits(inPlace[i], fused[i]) || (std::isnan(fused[i]) && std::isnan(inPlace[i])))
            << n << " " << i;
      }
      EXPECT_EQ(fused[n], 9.0f);
    }
    EXPECT_EQ(DecodeDifferencePlusLuma32f(nullptr, nullptr, nullptr, 1), kImgNullPtrErr);
  });
}

TEST(ImageOpsCurves, InPlaceWorks) {
  std::vector<float> v = {0.25f, 0.5f, 0.75f, 1.0f, 0.1f};
  // Source and destination are the same buffer; 0.1 squared is about 0.01, checked to within four
  // units.
  Pow32f(v.data(), v.data(), 5, 2.0f);
  EXPECT_FLOAT_EQ(v[0], 0.0625f);
  EXPECT_FLOAT_EQ(v[4], 0.01f);
}

TEST(ImageOpsLut, ExpandedTableMatchesDirectSearchEverywhere) {
  // A short table with rising and falling segments, a value beyond 16 bits and a level below zero.
  struct Table {
    std::vector<int32_t> levels, values;
  };
  const Table tables[] = {
      {{100, 200, 1000, 65535}, {0, 50, 10, 255}},
      {{-5, 3, 70000}, {7, 100000, 8}},
      {{0, 65535}, {0, 1023}},
      {{-2000000000, 1000, 2000000000}, {-2000000000, 2000000000, 0}},  // needs wide arithmetic
  };
  for (const Table& t : tables) {
    auto* lut = new LutLinear16u;
    const int count = static_cast<int>(t.levels.size());
    // Init expands the levels and values into the table that is applied below; the levels here
    // rise strictly, which the refusals in the status test require.
    ASSERT_EQ(LutLinear16uInit(lut, t.levels.data(), t.values.data(), count), 0);
    std::vector<uint16_t> row(65536);
    // An identity row holds every 16-bit input once, so the applied table is compared with the
    // direct search at each input.
    for (int x = 0; x < 65536; ++x) row[x] = static_cast<uint16_t>(x);
    ASSERT_EQ(LutLinear16uApplyI(lut, row.data(), 65536), 0);
    for (int x = 0; x < 65536; ++x)
      ASSERT_EQ(row[x], imgref::LutLinear16u(t.levels.data(), t.values.data(), count, static_cast<uint16_t>(x)))
          << "x " << x;
    delete lut;
  }
}

TEST(ImageOpsLut, DocumentedValues) {
  const int32_t levels[] = {100, 200, 65535};
  const int32_t values[] = {10, 13, 255};
  struct Row {
    uint16_t in, out;
  };
  const Row rows[] = {
      {0, 0},    {99, 99},   // below the first level: unchanged
      {100, 10}, {116, 10},  // 10 + 16 * 3 / 100 = 10.48
      {117, 11},             // 10.51
      {150, 12},             // 11.5 rounds up
      {200, 13}, {65534, 255}, {65535, 255},
  };
  // The reference interpolates between neighbouring levels and rounds half up: 65534 gives 13 +
  // 65334*242/65335, about 254.996, which rounds to 255.
  for (const Row& r : rows) EXPECT_EQ(imgref::LutLinear16u(levels, values, 3, r.in), r.out) << r.in;
}

TEST(ImageOpsStatus, BadArgumentsAreRefused) {
  float f[4] = {};
  uint16_t u[12] = {};
  const uint16_t black[3] = {};
  LutLinear16u* lut = new LutLinear16u;
  const int32_t rising[] = {0, 10}, flat[] = {5, 5}, values[] = {0, 1};
  EXPECT_EQ(DeinterleaveSub16uC3To32fP3(nullptr, f, f, f, 1, black), kImgNullPtrErr);
  EXPECT_EQ(DeinterleaveSub16uC3To32fP3(u, f, f, f, -1, black), kImgSizeErr);
  EXPECT_EQ(Interleave32fP3ToC3(f, f, nullptr, f, 1), kImgNullPtrErr);
  EXPECT_EQ(MulC32fI(nullptr, 1, 2.0f), kImgNullPtrErr);
  EXPECT_EQ(Clamp32fI(f, -3, 0.0f, 1.0f), kImgSizeErr);
  EXPECT_EQ(ConvertScaleRound32fTo16u(f, nullptr, 1, 1.0f), kImgNullPtrErr);
  EXPECT_EQ(Pow32f(nullptr, f, 1, 2.0f), kImgNullPtrErr);
  EXPECT_EQ(Bt709Forward32f(f, f, -1), kImgSizeErr);
  // A single level is refused, and so are two equal levels, which do not rise.
  EXPECT_EQ(LutLinear16uInit(lut, rising, values, 1), kImgLutLevelsErr);
  EXPECT_EQ(LutLinear16uInit(lut, flat, values, 2), kImgLutLevelsErr);
  EXPECT_EQ(LutLinear16uInit(lut, rising, nullptr, 2), kImgNullPtrErr);
  EXPECT_EQ(LutLinear16uApplyI(nullptr, u, 1), kImgNullPtrErr);
  delete lut;
}

}  // namespace

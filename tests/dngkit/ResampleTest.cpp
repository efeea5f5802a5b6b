#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_resample.h"
#include "support/VectorLevels.h"

namespace {

// A Lanczos-3 kernel: interpolating (1 at 0, 0 at the other integers), extent 3.
class Lanczos3 : public dng_resample_function {
 public:
  real64 Extent() const override { return 3.0; }
  real64 Evaluate(real64 x) const override {
    x = std::fabs(x);
    if (x == 0.0) return 1.0;
    if (x >= 3.0) return 0.0;
    const real64 px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
  }
};

// A kernel with a fractional extent: the radius is its ceiling.
class Triangle : public dng_resample_function {
 public:
  real64 Extent() const override { return 1.5; }
  real64 Evaluate(real64 x) const override { return std::fabs(x) < 1.5 ? 1.5 - std::fabs(x) : 0.0; }
};

TEST(DngResampleWeights2d, RadiusAndEveryPhaseSummingToOne) {
  Lanczos3 lanczos;
  Triangle triangle;
  struct Case {
    const dng_resample_function* kernel;
    uint32 radius;
  };
  for (const Case& c : {Case{&lanczos, 3}, Case{&dng_resample_bicubic::Get(), 2}, Case{&triangle, 2}}) {
    dng_resample_weights_2d weights;
    weights.Initialize(*c.kernel, gDefaultDNGMemoryAllocator);
    EXPECT_EQ(weights.Radius(), c.radius);
    EXPECT_EQ(weights.Width(), 2 * c.radius);
    const uint32 n = weights.Width();
    for (int32 fv = 0; fv < 32; ++fv)
      for (int32 fh = 0; fh < 32; ++fh) {
        const real32* w = weights.Weights32(dng_point(fv, fh));
        double sum = 0.0;
        for (uint32 k = 0; k < n * n; ++k) sum += w[k];
        ASSERT_NEAR(sum, 1.0, 1e-6) << fv << "," << fh;
      }
  }
}

TEST(DngResampleWeights2d, WeightsAreKernelProductsAtTheTapOffsets) {
  Lanczos3 k;
  dng_resample_weights_2d weights;
  weights.Initialize(k, gDefaultDNGMemoryAllocator);
  // Phase (8, 20): tap offsets i - 2 - 8/32 vertically and j - 2 - 20/32 horizontally.
  const real32* w = weights.Weights32(dng_point(8, 20));
  double sum = 0.0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) sum += k.Evaluate(i - 2 - 0.25) * k.Evaluate(j - 2 - 0.625);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      EXPECT_NEAR(w[i * 6 + j], k.Evaluate(i - 2 - 0.25) * k.Evaluate(j - 2 - 0.625) / sum, 1e-6);
}

TEST(DngResampleWeights2d, AShiftOfZeroReproducesTheSource) {
  Lanczos3 lanczos;
  for (const dng_resample_function* kernel : {static_cast<const dng_resample_function*>(&lanczos),
                                              &dng_resample_bicubic::Get()}) {
    dng_resample_weights_2d weights;
    weights.Initialize(*kernel, gDefaultDNGMemoryAllocator);
    const int32 r = static_cast<int32>(weights.Radius()), n = static_cast<int32>(weights.Width());
    const real32* w = weights.Weights32(dng_point(0, 0));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<float> src(64 * 64);
    for (float& s : src) s = value(rng);
    for (int32 y = r; y < 64 - r; ++y)
      for (int32 x = r; x < 64 - r; ++x) {
        // Taps start at y + 1 - R.
        float sum = 0.0f;
        for (int32 i = 0; i < n; ++i)
          for (int32 j = 0; j < n; ++j) sum += w[i * n + j] * src[(y + 1 - r + i) * 64 + (x + 1 - r + j)];
        ASSERT_NEAR(sum, src[y * 64 + x], 1e-6) << y << "," << x;
      }
  }
}

TEST(DngResampleWeights2d, KernelsWithoutExtentAreRefused) {
  class Bad : public dng_resample_function {
   public:
    real64 Extent() const override { return 0.0; }
    real64 Evaluate(real64) const override { return 0.0; }
  } bad;
  dng_resample_weights_2d weights;
  EXPECT_THROW(weights.Initialize(bad, gDefaultDNGMemoryAllocator), dng_exception);
}

// Values that a filter must carry through bit for bit: ordinary ones and NaN, infinities, signed zeros,
// subnormals and the largest floats.
float AnyFloat(std::mt19937& rng) {
  static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   0.0f,
                                   -0.0f,
                                   1.0e-40f,
                                   -1.0e-40f,
                                   std::numeric_limits<float>::max(),
                                   -std::numeric_limits<float>::max()};
  if (rng() % 8 == 0) return kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
  return std::uniform_real_distribution<float>(-1.5f, 1.5f)(rng);
}

// Equal bits, or both not-a-number: which of two NaN operands the processor passes on depends on the order
// the compiler gives the operands (the renders' samples come from integers and never are NaN).
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

TEST(DngResampleRows, RowFilterGivesTheBitsOfTapByTapSums) {
  // Columns whose taps differ in count (edges, trimmed zero weights) and runs of every length around the
  // four pixels filtered side by side, at every vector level.
  AtEveryVectorLevel([] {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 300; ++trial) {
      const uint32 cols = 1 + rng() % 23;
      const int32 origin = static_cast<int32>(rng() % 5);
      std::vector<int32> first(cols);
      std::vector<uint32> count(cols), offset(cols);
      std::vector<float> weights;
      int32 pixels = 0;
      for (uint32 c = 0; c < cols; ++c) {
        first[c] = origin + static_cast<int32>(rng() % 40);
        count[c] = trial % 7 == 0 ? 1 + rng() % 3 : 1 + rng() % 30;
        offset[c] = static_cast<uint32>(weights.size());
        for (uint32 t = 0; t < count[c]; ++t) weights.push_back(AnyFloat(rng));
        pixels = std::max(pixels, first[c] - origin + static_cast<int32>(count[c]));
      }
      std::vector<float> in(static_cast<size_t>(pixels) * 3 + 1);
      for (float& v : in) v = AnyFloat(rng);
      std::vector<float> out(cols * 3 + 1);
      ResampleRowRgb(in.data(), out.data(), cols, first.data(), origin, count.data(), offset.data(), weights.data());
      for (uint32 c = 0; c < cols; ++c)
        for (uint32 p = 0; p < 3; ++p) {
          float sum = 0.0f;
          for (uint32 t = 0; t < count[c]; ++t) sum += weights[offset[c] + t] * in[(first[c] - origin + t) * 3 + p];
          ASSERT_TRUE(SameBits(out[c * 3 + p], sum))
              << trial << ": " << c << "," << p << " " << out[c * 3 + p] << " " << sum;
        }
    }
  });
}

TEST(DngResampleRows, ColumnFilterGivesTheBitsOfTapByTapSums) {
  // Rows around the eight vectors summed side by side at every vector level (up to 128 floats).
  AtEveryVectorLevel([] {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
      const size_t count = 1 + rng() % 300;
      const size_t step = count + rng() % 9;
      const uint32 taps = 1 + rng() % 25;
      std::vector<float> in(step * taps), weights(taps);
      for (float& v : in) v = AnyFloat(rng);
      for (float& w : weights) w = AnyFloat(rng);
      std::vector<float> out(count);
      ResampleRows(in.data(), step, weights.data(), taps, out.data(), count);
      for (size_t i = 0; i < count; ++i) {
        float sum = 0.0f;
        for (uint32 t = 0; t < taps; ++t) sum += weights[t] * in[t * step + i];
        ASSERT_TRUE(SameBits(out[i], sum)) << trial << ": " << i << " " << out[i] << " " << sum;
      }
    }
  });
}

}  // namespace

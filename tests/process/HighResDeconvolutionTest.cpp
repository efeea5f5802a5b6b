// The Richardson-Lucy sharpening of high-resolution shots on the interleaved 16-bit RGB plane: the kernel,
// flat and saturated images, clipping, the channels kept apart, real sharpening of a blurred edge, and the
// failure paths (allocation, split, deconvolution).
#include "process/HighResDeconvolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/FaultPoints.h"
#include "platform/FilterOps.h"
#include "process/TiledFilters.h"

namespace {

// An interleaved R, G, B plane of 16-bit samples, rows packed.
struct RgbPlane {
  RgbPlane(uint64_t w, uint64_t h) : width(w), height(h), samples(w * h * 3, 0) {}
  uint16_t& at(uint64_t x, uint64_t y, int c) { return samples[(y * width + x) * 3 + c]; }
  uint16_t at(uint64_t x, uint64_t y, int c) const { return samples[(y * width + x) * 3 + c]; }
  void fill(const std::function<uint16_t(uint64_t x, uint64_t y, int c)>& value) {
    for (uint64_t y = 0; y < height; ++y)
      for (uint64_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) at(x, y, c) = value(x, y, c);
  }
  int deconvolve(uint16_t clip) { return DeconvolveRgb16(samples.data(), width, height, clip); }

  uint64_t width, height;
  std::vector<uint16_t> samples;
};

// The taps of the point-spread function: exp(-i^2 / (2 sigma^2)) for i = -2 .. 2, sigma 0.8125, summing to 1.
std::vector<double> GaussianTaps() {
  std::vector<double> taps;
  double sum = 0.0;
  for (int i = -2; i <= 2; ++i) {
    taps.push_back(std::exp(-(i * i) / (2.0 * 0.8125 * 0.8125)));
    sum += taps.back();
  }
  for (double& t : taps) t /= sum;
  return taps;
}

TEST(HighResDeconvolution, TheKernelIsTheNormalisedGaussianOuterProduct) {
  float kernel[25];
  FillHighResDeconvolutionKernel(kernel);
  const std::vector<double> taps = GaussianTaps();
  double sum = 0.0;
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 5; ++column) {
      const float k = kernel[row * 5 + column];
      EXPECT_NEAR(k, taps[row] * taps[column], 2e-8) << row << "," << column;
      EXPECT_EQ(k, kernel[column * 5 + row]);
      EXPECT_EQ(k, kernel[(4 - row) * 5 + column]);
      sum += k;
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_EQ(kernel[12], 0.24160679f);
  EXPECT_EQ(kernel[0], 0.00056447444f);
  EXPECT_EQ(kernel[1], 0.0054757502f);
  EXPECT_EQ(kernel[2], 0.011678222f);
  EXPECT_EQ(kernel[6], 0.053118147f);
  EXPECT_EQ(kernel[7], 0.11328594f);
}

TEST(HighResDeconvolution, AFlatImageStaysFlat) {
  struct Case {
    uint16_t clip;
    uint16_t r, g, b;
  };
  for (const Case& c : {Case{65535, 12345, 30000, 500}, Case{4095, 1000, 4000, 1}, Case{65520, 0, 65520, 32768}}) {
    RgbPlane plane(97, 61);
    const uint16_t value[3] = {c.r, c.g, c.b};
    plane.fill([&](uint64_t, uint64_t, int ch) { return value[ch]; });
    ASSERT_EQ(plane.deconvolve(c.clip), 0);
    for (uint64_t y = 0; y < plane.height; ++y)
      for (uint64_t x = 0; x < plane.width; ++x)
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_NEAR(plane.at(x, y, ch), value[ch], 1) << c.clip << " at " << x << "," << y << " channel " << ch;
  }
}

TEST(HighResDeconvolution, WhiteAtTheClipLevelComesBackExactly) {
  // With clip 65535 a sample of 65535 is 1.0 in the float planes and 1.0 is 65535 again.
  RgbPlane plane(80, 40);
  plane.fill([](uint64_t x, uint64_t, int) { return static_cast<uint16_t>(x < 40 ? 65535 : 0); });
  RgbPlane white(64, 48);
  white.fill([](uint64_t, uint64_t, int) { return uint16_t{65535}; });
  ASSERT_EQ(white.deconvolve(65535), 0);
  for (uint16_t v : white.samples) ASSERT_EQ(v, 65535);
  ASSERT_EQ(plane.deconvolve(65535), 0);
  // Far from the edge both halves keep their values.
  for (uint64_t y = 0; y < plane.height; ++y) {
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(plane.at(5, y, ch), 65535);
      EXPECT_EQ(plane.at(75, y, ch), 0);
    }
  }
}

TEST(HighResDeconvolution, OvershootIsClippedToTheClipLevelAndNothingWraps) {
  // A hard step from a mid grey to the clip level: the deconvolution rings past the white level beside the
  // edge, and past black on the dark side of a black-to-grey step; both come back inside [0, clip].
  for (uint16_t clip : {uint16_t{4095}, uint16_t{65535}}) {
    SCOPED_TRACE(clip);
    RgbPlane plane(64, 32);
    const uint16_t grey = static_cast<uint16_t>(clip / 3);
    plane.fill([&](uint64_t x, uint64_t, int ch) {
      if (ch == 2) return static_cast<uint16_t>(x < 32 ? 0 : grey);
      return static_cast<uint16_t>(x < 32 ? grey : clip);
    });
    ASSERT_EQ(plane.deconvolve(clip), 0);
    for (uint64_t y = 0; y < plane.height; ++y) {
      for (uint64_t x = 0; x < plane.width; ++x) {
        for (int ch = 0; ch < 3; ++ch) ASSERT_LE(plane.at(x, y, ch), clip) << x << "," << y << "," << ch;
        // The dark halves stay dark: a negative value turned into a large one would show here.
        ASSERT_LE(plane.at(x, y, 0), x < 32 ? grey + grey / 2 : clip);
        ASSERT_LE(plane.at(x, y, 2), x < 32 ? grey / 2 : clip);
      }
      // The bright side of the edge saturates at the clip level, the grey side dips below grey.
      EXPECT_EQ(plane.at(32, y, 0), clip);
      EXPECT_EQ(plane.at(32, y, 1), clip);
      EXPECT_LT(plane.at(31, y, 0), grey);
      EXPECT_EQ(plane.at(5, y, 2), 0);
    }
  }
}

// A channel of `size` samples along one axis: a step from lo to hi at `edge`, blurred along that axis by
// the 5 taps of the point-spread function (edges replicated).
std::vector<double> BlurredStep(int size, int edge, double lo, double hi) {
  const std::vector<double> taps = GaussianTaps();
  std::vector<double> out(size);
  for (int i = 0; i < size; ++i) {
    double sum = 0.0;
    for (int k = -2; k <= 2; ++k) {
      const int j = std::clamp(i + k, 0, size - 1);
      sum += taps[k + 2] * (j < edge ? lo : hi);
    }
    out[i] = sum;
  }
  return out;
}

TEST(HighResDeconvolution, ABlurredEdgeGetsSharperInItsOwnChannelOnly) {
  // R: a vertical edge blurred across the columns; G: a horizontal edge blurred across the rows; B: flat.
  const int w = 96, h = 80;
  const double lo = 8000.0, hi = 40000.0;
  const std::vector<double> across = BlurredStep(w, w / 2, lo, hi);
  const std::vector<double> down = BlurredStep(h, h / 2, lo, hi);
  RgbPlane plane(w, h);
  plane.fill([&](uint64_t x, uint64_t y, int ch) {
    const double v = ch == 0 ? across[x] : ch == 1 ? down[y] : 20000.0;
    return static_cast<uint16_t>(std::lround(v));
  });
  const RgbPlane before = plane;
  ASSERT_EQ(plane.deconvolve(65535), 0);

  // Distance from the unblurred step along each profile, and the jump between the two samples at the edge.
  auto error = [&](const RgbPlane& p, int ch) {
    double sum = 0.0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool high = ch == 0 ? x >= w / 2 : y >= h / 2;
        sum += std::abs(p.at(x, y, ch) - (high ? hi : lo));
      }
    return sum;
  };
  EXPECT_LT(error(plane, 0), error(before, 0));
  EXPECT_LT(error(plane, 1), error(before, 1));
  // The jump across the edge grows by a fifth at least.
  auto jumpR = [&](const RgbPlane& p, int y) { return p.at(w / 2, y, 0) - p.at(w / 2 - 1, y, 0); };
  auto jumpG = [&](const RgbPlane& p, int x) { return p.at(x, h / 2, 1) - p.at(x, h / 2 - 1, 1); };
  for (int y = 0; y < h; ++y) EXPECT_GT(jumpR(plane, y), 1.2 * jumpR(before, y)) << y;
  for (int x = 0; x < w; ++x) EXPECT_GT(jumpG(plane, x), 1.2 * jumpG(before, x)) << x;
  // Each channel is deconvolved on its own: R does not vary down a column, G not along a row, B stays flat.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      ASSERT_NEAR(plane.at(x, y, 0), plane.at(x, 0, 0), 1) << x << "," << y;
      ASSERT_NEAR(plane.at(x, y, 1), plane.at(0, y, 1), 1) << x << "," << y;
      ASSERT_NEAR(plane.at(x, y, 2), 20000, 1) << x << "," << y;
    }
  }
}

TEST(HighResDeconvolutionFailure, AnyBufferThatCannotBeAllocatedLeavesThePlaneUntouched) {
  RgbPlane plane(40, 30);
  plane.fill([](uint64_t x, uint64_t y, int c) { return static_cast<uint16_t>(x * 1000 + y * 10 + c); });
  const std::vector<uint16_t> original = plane.samples;
  // The buffers in the order they are taken: the R, G, B and scratch planes, then the kernel.
  for (int index = 0; index < 5; ++index) {
    const ScopedFault fault(FaultPoint::kHighResBuffer, index, 1);
    EXPECT_EQ(plane.deconvolve(65535), -1) << index;
    EXPECT_EQ(fault.failures(), 1) << index;
    EXPECT_EQ(plane.samples, original) << index;
  }
  // The next call allocates normally.
  EXPECT_EQ(plane.deconvolve(65535), 0);
  EXPECT_NE(plane.samples, original);
}

TEST(HighResDeconvolutionFailure, AnImageTooLargeToAllocateIsAMemoryError) {
  uint16_t sample[3] = {1, 2, 3};
  EXPECT_EQ(DeconvolveRgb16(sample, uint64_t{1} << 40, uint64_t{1} << 40, 65535), -1);
  EXPECT_EQ(sample[0], 1);
}

TEST(HighResDeconvolutionFailure, AFailingDeconvolutionReturnsItsStatus) {
  // Tiles of several sizes, so that the engine allocates bordered tile buffers.
  RgbPlane plane(700, 500);
  plane.fill([](uint64_t x, uint64_t y, int) { return static_cast<uint16_t>((x * 37 + y * 11) % 60000); });
  const ScopedFault fault(FaultPoint::kTileBuffer, 0, 1);
  EXPECT_EQ(plane.deconvolve(65535), kFilterNullPtrErr);
}

// Without any thread to start the step runs on the calling thread alone, to the same result.
TEST(HighResDeconvolutionFailure, NoThreadToStartGivesTheSameResult) {
  RgbPlane plane(300, 800), alone(300, 800);
  const auto fill = [](uint64_t x, uint64_t y, int c) { return static_cast<uint16_t>((x * 37 + y * 11 + c) % 60000); };
  plane.fill(fill);
  alone.fill(fill);
  ASSERT_EQ(plane.deconvolve(65535), 0);
  const ScopedFault none(FaultPoint::kThreadStart, 0);
  ASSERT_EQ(alone.deconvolve(65535), 0);
  EXPECT_EQ(alone.samples, plane.samples);
}

}  // namespace

// Helpers of the demosaic tests and benchmarks: raw planes built by hand, contexts around them, mosaicking
// of RGB images and colour PSNR.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/AlignedAlloc.h"
#include "process/Demosaic.h"
#include "raw/RawImageContext.h"
#include "support/DemosaicReference.h"

namespace demosaic_test {

// An owned raw plane of width x height samples, its crop box (top, left, bottom, right) and pattern.
struct RawFrame {
  int width = 0;
  int height = 0;
  int crop[4] = {};
  uint32_t pattern = kCfaRggb;
  std::vector<uint16_t> samples;

  uint16_t& at(int y, int x) { return samples[static_cast<size_t>(y) * width + x]; }
  uint16_t at(int y, int x) const { return samples[static_cast<size_t>(y) * width + x]; }
  int innerWidth() const { return crop[3] - crop[1]; }
  int innerHeight() const { return crop[2] - crop[0]; }
};

// A frame with margins of 2 around an inner area of innerWidth x innerHeight, every sample from fill(y, x).
inline RawFrame MakeFrame(int innerWidth, int innerHeight, uint32_t pattern,
                          const std::function<uint16_t(int, int)>& fill, int margin = 2) {
  RawFrame f;
  f.width = innerWidth + 2 * margin;
  f.height = innerHeight + 2 * margin;
  f.crop[0] = margin;
  f.crop[1] = margin;
  f.crop[2] = margin + innerHeight;
  f.crop[3] = margin + innerWidth;
  f.pattern = pattern;
  f.samples.resize(static_cast<size_t>(f.width) * f.height);
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) f.at(y, x) = fill(y, x);
  return f;
}

// Deterministic pseudo-random samples in [0, limit).
inline std::function<uint16_t(int, int)> NoiseFill(uint32_t seed, uint32_t limit) {
  return [seed, limit](int y, int x) {
    uint32_t h = seed ^ (static_cast<uint32_t>(y) * 0x9E3779B1u) ^ (static_cast<uint32_t>(x) * 0x85EBCA77u);
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return static_cast<uint16_t>(h % limit);
  };
}

// A context as the reader leaves it: the raw plane (aligned, owned), its size, crop, pattern and levels.
struct ContextHolder {
  RawImageContext ctx;
  explicit ContextHolder(const RawFrame& f, uint16_t white = 0xFFFF) {
    ctx.mRawWidth = static_cast<uint32_t>(f.width);
    ctx.mRawHeight = static_cast<uint32_t>(f.height);
    for (int i = 0; i < 4; ++i) ctx.mCropBox[i] = f.crop[i];
    ctx.mCfaPattern = f.pattern;
    for (auto& w : ctx.mWhiteLevels) w = white;
    const int64_t bytes = static_cast<int64_t>(f.samples.size()) * 2;
    ctx.mRawPlane = static_cast<uint16_t*>(AlignedAlloc64(bytes));
    std::memcpy(ctx.mRawPlane, f.samples.data(), static_cast<size_t>(bytes));
  }
  ~ContextHolder() {
    AlignedFree64(ctx.mRawPlane);
    AlignedFree64(ctx.mRgb16Plane);
  }
  ContextHolder(const ContextHolder&) = delete;
  ContextHolder& operator=(const ContextHolder&) = delete;
  std::vector<uint16_t> Rgb() const {
    return std::vector<uint16_t>(ctx.mRgb16Plane, ctx.mRgb16Plane + static_cast<size_t>(ctx.mWidth) * ctx.mHeight * 3);
  }
};

// The stage's passes, or the reference's (support/DemosaicReference.h).
enum class DemosaicForm { kStage, kReference };

// Runs the passes of a variant in the chosen form as the stage runs its rounds.
inline int RunFormOnBands(DemosaicForm form, DemosaicVariant variant, const DemosaicBand& tmpl, const int32_t* ends,
                          int count) {
  if (form == DemosaicForm::kStage) return RunDemosaicPassesOnBands(variant, tmpl, ends, count);
  const bool a = variant == DemosaicVariant::kA;
  const DemosaicPass rounds[] = {a ? ReferencePass1A : ReferencePass1B, ReferencePass2,
                                 a ? ReferencePass3A : ReferencePass3B, ReferencePass4,
                                 ReferencePass5,                        ReferencePass6};
  return RunDemosaicRoundsOnBands(rounds, 6, tmpl, ends, count);
}

// Runs one variant of the passes over a frame on an explicit band layout (count bands as the drivers would
// give them for threadCount, or one band when threadCount is 0) in the chosen form.
inline std::vector<uint16_t> RunOnBands(const RawFrame& f, DemosaicVariant variant, DemosaicForm form,
                                        int threadCount, uint16_t white = 0xFFFF) {
  DemosaicBand tmpl = MakeDemosaicTemplate(f.width, f.height, f.crop[0], f.crop[1], f.crop[2], f.crop[3], f.pattern);
  std::vector<uint16_t> rgb(static_cast<size_t>(tmpl.mInnerWidth) * tmpl.mInnerHeight * 3, 0);
  tmpl.mRawPlane = f.samples.data();
  tmpl.mRgb16Plane = rgb.data();
  tmpl.mWhiteLevel = white;
  if (threadCount == 0) {
    int32_t end = tmpl.mEndRow;
    RunFormOnBands(form, variant, tmpl, &end, 1);
    return rgb;
  }
  int count = 0;
  if (!DivideDemosaicBands(tmpl, threadCount, &count, nullptr, 0)) return {};
  std::vector<int32_t> ends(static_cast<size_t>(count));
  DivideDemosaicBands(tmpl, threadCount, &count, ends.data(), count);
  RunFormOnBands(form, variant, tmpl, ends.data(), count);
  return rgb;
}

// An 8-bit RGB image, rows packed.
struct Image8 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  uint8_t at(int y, int x, int c) const { return rgb[(static_cast<size_t>(y) * width + x) * 3 + c]; }
};

// Mosaics an image into a raw frame two pixels larger on every side: 12-bit value = 8-bit value x 16, the
// margins filled by edge replication that keeps the pattern's phase.
inline RawFrame MosaicImage(const Image8& img, uint32_t pattern) {
  auto mirror = [](int v, int n) {
    while (v < 0) v += 2;
    while (v >= n) v -= 2;
    return v;
  };
  return MakeFrame(img.width, img.height, pattern, [&](int y, int x) {
    int iy = mirror(y - 2, img.height);
    int ix = mirror(x - 2, img.width);
    int colour = CfaColorAt(pattern, y, x);
    int ch = (colour & 1) ? 1 : colour;
    return static_cast<uint16_t>(img.at(iy, ix, ch) * 16);
  });
}

// Colour PSNR of a demosaiced 12-bit RGB plane (inner size = image size) against the 8-bit original, both
// in the 16-bit scale, with a border cut on every side.
template <class Sample>
inline double ColourPsnr(const Image8& img, const Sample* rgb, int border, double scale12 = 16.0) {
  double sum = 0;
  int64_t n = 0;
  for (int y = border; y < img.height - border; ++y)
    for (int x = border; x < img.width - border; ++x)
      for (int c = 0; c < 3; ++c) {
        double ours = rgb[(static_cast<size_t>(y) * img.width + x) * 3 + c] * scale12;
        double ref = img.at(y, x, c) * 256.0;
        sum += (ours - ref) * (ours - ref);
        ++n;
      }
  double mse = sum / static_cast<double>(n);
  return 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

}  // namespace demosaic_test

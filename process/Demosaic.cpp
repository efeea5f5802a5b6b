// The demosaic stage and its drivers: band division, one POSIX thread per band and pass, and the seam rows
// that keep the in-place green passes independent of timing.
#include "process/Demosaic.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/AlignedAlloc.h"
#include "platform/Processors.h"
#include "process/DemosaicKernels.h"
#include "raw/RawImageContext.h"

namespace {

constexpr int kMinBandRows = 32;

using PassFunction = void (*)(const DemosaicBand&);

struct PassSet {
  PassFunction passes[6];
};

PassSet PassesOf(DemosaicVariant variant, DemosaicKernel kernel) {
  const bool a = variant == DemosaicVariant::kA;
  if (kernel == DemosaicKernel::kScalar) {
    return {{a ? DemosaicPass1AScalar : DemosaicPass1BScalar, DemosaicPass2Scalar,
             a ? DemosaicPass3AScalar : DemosaicPass3BScalar, DemosaicPass4Scalar, DemosaicPass5Scalar,
             DemosaicPass6Scalar}};
  }
  return {{a ? DemosaicPass1A : DemosaicPass1B, DemosaicPass2, a ? DemosaicPass3A : DemosaicPass3B, DemosaicPass4,
           DemosaicPass5, DemosaicPass6}};
}

// The argument record of one band's thread: the pass to run and the band's own copy of its record.
struct BandThreadArg {
  PassFunction pass;
  DemosaicBand band;
};

int StartWithPthread(pthread_t* thread, void* (*body)(void*), void* arg) {
  return pthread_create(thread, nullptr, body, arg);
}

DemosaicThreadStart gThreadStart = StartWithPthread;

std::atomic<bool> gAvx2Allowed{true};

void* RunBandThread(void* arg) {
  auto* a = static_cast<BandThreadArg*>(arg);
  a->pass(a->band);
  return nullptr;
}

int Driver(DemosaicVariant variant, int rawWidth, int rawHeight, int top, int left, int bottom, int right,
           uint32_t cfaCode, uint16_t whiteLevel, const uint16_t* rawPlane, uint16_t* rgbPlane, int threadCount) {
  DemosaicBand tmpl = MakeDemosaicTemplate(rawWidth, rawHeight, top, left, bottom, right, cfaCode);
  tmpl.mRawPlane = rawPlane;
  tmpl.mRgb16Plane = rgbPlane;
  tmpl.mWhiteLevel = whiteLevel;
  int count = 0;
  if (!DivideDemosaicBands(tmpl, threadCount, &count, nullptr, 0)) return -1;
  int32_t* ends = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(count)));
  if (!ends) return -1;
  DivideDemosaicBands(tmpl, threadCount, &count, ends, count);
  int result = RunDemosaicPassesOnBands(variant, DemosaicKernel::kSimd, tmpl, ends, count);
  std::free(ends);
  return result;
}

}  // namespace

void SetDemosaicThreadStartForTesting(DemosaicThreadStart start) {
  gThreadStart = start ? start : StartWithPthread;
}

void AllowDemosaicAvx2(bool allowed) { gAvx2Allowed.store(allowed, std::memory_order_relaxed); }

bool demosaic::UseWideGroups() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && gAvx2Allowed.load(std::memory_order_relaxed);
}

bool IsDemosaicPatternSupported(uint32_t code) {
  return code == kCfaRggb || code == kCfaBggr || code == kCfaGrbg || code == kCfaGbrg;
}

DemosaicBand MakeDemosaicTemplate(int rawWidth, int rawHeight, int top, int left, int bottom, int right,
                                  uint32_t cfaCode) {
  auto atLeast2 = [](int64_t m) { return m < 2 ? 2 : static_cast<int32_t>(m > INT32_MAX ? INT32_MAX : m); };
  DemosaicBand b;
  const int32_t leftMargin = atLeast2(left);
  const int32_t rightMargin = atLeast2(static_cast<int64_t>(rawWidth) - right);
  const int32_t topMargin = atLeast2(top);
  const int32_t bottomMargin = atLeast2(static_cast<int64_t>(rawHeight) - bottom);
  b.mRawWidth = rawWidth;
  b.mLeftMargin = leftMargin;
  b.mTopMargin = topMargin;
  b.mFirstColumn = leftMargin;
  b.mEndColumn = static_cast<int32_t>(static_cast<int64_t>(rawWidth) - rightMargin);
  b.mInnerWidth = static_cast<int32_t>(static_cast<int64_t>(rawWidth) - rightMargin - leftMargin);
  b.mInnerHeight = static_cast<int32_t>(static_cast<int64_t>(rawHeight) - bottomMargin - topMargin);
  b.mFirstRow = topMargin;
  b.mEndRow = static_cast<int32_t>(static_cast<int64_t>(rawHeight) - bottomMargin);
  b.mCfaPattern = cfaCode;
  return b;
}

bool DivideDemosaicBands(const DemosaicBand& tmpl, int threadCount, int* count, int32_t* ends, int maxBands) {
  const int n = threadCount < 3 ? 3 : threadCount;
  const int rowsPerShare = tmpl.mInnerHeight / n;
  int u = rowsPerShare & ~1;
  if (u < kMinBandRows) u = kMinBandRows;
  const int bands = tmpl.mInnerHeight / u;
  *count = bands;
  if (bands < 1) return false;
  if (ends && maxBands >= bands) {
    const int64_t last = tmpl.mTopMargin + static_cast<int64_t>(tmpl.mInnerHeight);  // rawHeight - bottom margin
    int64_t previous = 0;
    for (int i = 0; i < bands; ++i) {
      int64_t r = previous + u + 3;
      r += r & 1;
      int64_t end = r < last ? r : last;
      if (i == bands - 1) end = last;
      ends[i] = static_cast<int32_t>(end);
      previous = end;
    }
  }
  return true;
}

int RunDemosaicPassesOnBands(DemosaicVariant variant, DemosaicKernel kernel, const DemosaicBand& tmpl,
                             const int32_t* ends, int count) {
  if (count < 1) return -1;
  PassSet set = PassesOf(variant, kernel);
  int rounds = 6;

  // The wide form runs passes 4 to 6 as one round with scratch rows of each band's own; without memory for
  // them, the three rounds give the same image. An inner area one pixel wide keeps the three rounds: their
  // pass 6 also writes the blue or red sample of the next row's pixel there, which the one round does not.
  uint16_t* colourRows = nullptr;
  const int64_t colourLength = demosaic::ColourScratchLength(tmpl.mInnerWidth > 0 ? tmpl.mInnerWidth : 0);
  if (kernel == DemosaicKernel::kSimd && demosaic::UseWideGroups() && tmpl.mInnerWidth > 1) {
    colourRows = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * colourLength * count));
    if (colourRows) {
      set.passes[3] = demosaic::ColourPassesInOneRound;
      rounds = 4;
    }
  }

  if (count == 1) {
    DemosaicBand band = tmpl;
    band.mFirstRow = tmpl.mTopMargin;
    band.mEndRow = ends[0];
    band.mColourRows = colourRows;
    for (int p = 0; p < rounds; ++p) set.passes[p](band);
    std::free(colourRows);
    return 0;
  }

  pthread_t* handles = new (std::nothrow) pthread_t[count - 1];
  BandThreadArg* args = new (std::nothrow) BandThreadArg[count];
  bool* started = new (std::nothrow) bool[count];
  // Two seam rows per band: the row above its first row and the row at its end, each one inner row.
  const int64_t rowValues = tmpl.mInnerWidth > 0 ? static_cast<int64_t>(tmpl.mInnerWidth) * 3 : 0;
  uint16_t* seams = rowValues > 0 ? static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * rowValues * 2 * count))
                                  : nullptr;
  if (!handles || !args || !started || (rowValues > 0 && !seams)) {
    delete[] handles;
    delete[] args;
    delete[] started;
    std::free(seams);
    std::free(colourRows);
    return -1;
  }

  const int innerEnd = tmpl.mTopMargin + tmpl.mInnerHeight;
  for (int i = 0; i < count; ++i) {
    args[i].band = tmpl;
    args[i].band.mFirstRow = i == 0 ? tmpl.mTopMargin : ends[i - 1];
    args[i].band.mEndRow = ends[i];
    args[i].band.mColourRows = colourRows ? colourRows + colourLength * i : nullptr;
  }

  for (int p = 0; p < rounds; ++p) {
    const bool inPlaceGreen = p == 1 || p == 2;
    for (int i = 0; i < count; ++i) {
      DemosaicBand& band = args[i].band;
      args[i].pass = set.passes[p];
      band.mSeamRowAbove = nullptr;
      band.mSeamRowBelow = nullptr;
      if (!inPlaceGreen || !seams) continue;
      // Copy the neighbouring bands' rows before any thread of this pass can rewrite them.
      int first, end;
      demosaic::BandRows(band, tmpl.mTopMargin, innerEnd, &first, &end);
      if (first >= end) continue;
      uint16_t* above = seams + rowValues * 2 * i;
      uint16_t* below = above + rowValues;
      if (first - 1 >= tmpl.mTopMargin) {
        std::memcpy(above, demosaic::RgbRow(band, first - 1), sizeof(uint16_t) * rowValues);
        band.mSeamRowAbove = above;
      }
      if (end < innerEnd) {
        std::memcpy(below, demosaic::RgbRow(band, end), sizeof(uint16_t) * rowValues);
        band.mSeamRowBelow = below;
      }
    }
    for (int i = 0; i < count - 1; ++i) {
      started[i] = gThreadStart(&handles[i], RunBandThread, &args[i]) == 0;
      // A band whose thread cannot start runs here; the seam copies make its result the same.
      if (!started[i]) RunBandThread(&args[i]);
    }
    RunBandThread(&args[count - 1]);
    for (int i = 0; i < count - 1; ++i) {
      if (started[i]) pthread_join(handles[i], nullptr);
    }
  }

  delete[] handles;
  delete[] args;
  delete[] started;
  std::free(seams);
  std::free(colourRows);
  return 0;
}

int RunDemosaicPassesA(int rawWidth, int rawHeight, int top, int left, int bottom, int right, uint32_t cfaCode,
                       uint16_t whiteLevel, const uint16_t* rawPlane, uint16_t* rgbPlane, int threadCount) {
  return Driver(DemosaicVariant::kA, rawWidth, rawHeight, top, left, bottom, right, cfaCode, whiteLevel, rawPlane,
                rgbPlane, threadCount);
}

int RunDemosaicPassesB(int rawWidth, int rawHeight, int top, int left, int bottom, int right, uint32_t cfaCode,
                       uint16_t whiteLevel, const uint16_t* rawPlane, uint16_t* rgbPlane, int threadCount) {
  return Driver(DemosaicVariant::kB, rawWidth, rawHeight, top, left, bottom, right, cfaCode, whiteLevel, rawPlane,
                rgbPlane, threadCount);
}

int DemosaicRawImage(RawImageContext* ctx, int rawProcessType) {
  if (!ctx->mRawPlane) return -1;
  ctx->mWidth = ctx->mCropBox[3] - ctx->mCropBox[1];
  ctx->mHeight = ctx->mCropBox[2] - ctx->mCropBox[0];

  int result = 0;
  // Checked in 64 bits: a size at or above the allocator's limit (or not positive) cannot be allocated.
  int64_t size = 0;
  if (ctx->mWidth > 0 && ctx->mHeight > 0 &&
      static_cast<int64_t>(ctx->mWidth) * ctx->mHeight <= kAlignedAllocLimit / 6) {
    size = static_cast<int64_t>(ctx->mWidth) * ctx->mHeight * 6;
  }
  AlignedFree64(ctx->mRgb16Plane);
  ctx->mRgb16Plane = static_cast<uint16_t*>(AlignedAlloc64(size));
  if (!ctx->mRgb16Plane) {
    result = -1;
  } else {
    ctx->mRgb16Stride = ctx->mWidth * 6;
    const int threads = StageThreadCount();
    if (!IsDemosaicPatternSupported(ctx->mCfaPattern)) {
      AlignedFree64(ctx->mRgb16Plane);
      ctx->mRgb16Plane = nullptr;
      result = kDemosaicUnsupportedPattern;
    } else {
      uint16_t wl = ctx->mWhiteLevels[0];
      for (int i = 1; i < 4; ++i) wl = ctx->mWhiteLevels[i] > wl ? ctx->mWhiteLevels[i] : wl;
      const int* crop = ctx->mCropBox;
      auto driver = rawProcessType == 1 ? RunDemosaicPassesB : RunDemosaicPassesA;
      result = driver(static_cast<int>(ctx->mRawWidth), static_cast<int>(ctx->mRawHeight), crop[0], crop[1],
                      crop[2], crop[3], ctx->mCfaPattern, wl, ctx->mRawPlane, ctx->mRgb16Plane, threads);
    }
  }

  AlignedFree64(ctx->mRawPlane);
  ctx->mRawPlane = nullptr;
  return result;
}

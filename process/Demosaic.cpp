// The demosaic stage and its drivers: band division, the rounds of passes on the stage threads, and the seam
// rows that keep the in-place green passes independent of timing.
#include "process/Demosaic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/AlignedAlloc.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"
#include "process/DemosaicKernels.h"
#include "raw/RawImageContext.h"

namespace {

constexpr int kMinBandRows = 32;

// A band's rows go through a pass in pieces of about this many pixels (and at least kMinPieceRows rows), the
// job's cancel looked at between them: on few threads a band of a large image is close to half a second of
// work.
constexpr int kPiecePixels = 1 << 22;
constexpr int kMinPieceRows = 16;

// A pass over a band, a piece of rows after another on this thread. Each piece reads the rows above it as the
// pieces before left them, and below it rows that no piece has passed yet, as one run over the band reads
// them; only the band's own edges read the seam copies. So the band's image does not depend on the pieces.
void RunPassInPieces(DemosaicPass pass, const DemosaicBand& band, int pieceRows) {
  for (int first = band.mFirstRow; first < band.mEndRow; first += pieceRows) {
    if (StageCancelled()) return;
    DemosaicBand piece = band;
    piece.mFirstRow = first;
    piece.mEndRow = band.mEndRow - first > pieceRows ? first + pieceRows : band.mEndRow;
    if (piece.mFirstRow != band.mFirstRow) piece.mSeamRowAbove = nullptr;
    if (piece.mEndRow != band.mEndRow) piece.mSeamRowBelow = nullptr;
    pass(piece);
  }
}

int Driver(DemosaicVariant variant, int rawWidth, int rawHeight, int top, int left, int bottom, int right,
           uint32_t cfaCode, uint16_t whiteLevel, const uint16_t* rawPlane, uint16_t* rgbPlane, int threadCount) {
  DemosaicBand tmpl = MakeDemosaicTemplate(rawWidth, rawHeight, top, left, bottom, right, cfaCode);
  tmpl.mRawPlane = rawPlane;
  tmpl.mRgb16Plane = rgbPlane;
  tmpl.mWhiteLevel = whiteLevel;
  int count = 0;
  if (!DivideDemosaicBands(tmpl, threadCount, &count, nullptr, 0)) return -1;
  std::unique_ptr<int32_t[]> ends(new (std::nothrow) int32_t[static_cast<size_t>(count)]);
  if (!ends) return -1;
  DivideDemosaicBands(tmpl, threadCount, &count, ends.get(), count);
  return RunDemosaicPassesOnBands(variant, tmpl, ends.get(), count);
}

}  // namespace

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
  // An image lower than a band's least height is one band.
  const int bands = tmpl.mInnerHeight < 1 ? 0 : std::max(1, tmpl.mInnerHeight / u);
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

int RunDemosaicPassesOnBands(DemosaicVariant variant, const DemosaicBand& tmpl, const int32_t* ends, int count) {
  const bool a = variant == DemosaicVariant::kA;
  const DemosaicPass rounds[] = {a ? DemosaicPass1A : DemosaicPass1B, DemosaicPass2,
                                 a ? DemosaicPass3A : DemosaicPass3B, DemosaicColourPasses};
  return RunDemosaicRoundsOnBands(rounds, 4, tmpl, ends, count);
}

int RunDemosaicRoundsOnBands(const DemosaicPass* rounds, int roundCount, const DemosaicBand& tmpl,
                             const int32_t* ends, int count, int pieceRows) {
  if (count < 1) return -1;
  const int rows = pieceRows > 0 ? pieceRows : std::max(kMinPieceRows, kPiecePixels / std::max(tmpl.mInnerWidth, 1));
  // Per band: two seam rows (the row above its first row and the row at its end, one inner row each) and its
  // scratch rows.
  const int64_t width = tmpl.mInnerWidth > 0 ? tmpl.mInnerWidth : 0;
  const int64_t rowValues = width * 3;
  const int64_t colourLength = DemosaicColourScratchLength(static_cast<int>(width));
  const int64_t perBand = rowValues * 2 + colourLength;
  std::unique_ptr<DemosaicBand[]> bands(new (std::nothrow) DemosaicBand[static_cast<size_t>(count)]);
  std::unique_ptr<uint16_t[]> scratch(new (std::nothrow) uint16_t[static_cast<size_t>(perBand * count)]);
  if (!bands || !scratch) return -1;

  const int innerEnd = tmpl.mTopMargin + tmpl.mInnerHeight;
  for (int i = 0; i < count; ++i) {
    bands[i] = tmpl;
    bands[i].mFirstRow = i == 0 ? tmpl.mTopMargin : ends[i - 1];
    bands[i].mEndRow = ends[i];
    bands[i].mColourRows = scratch.get() + perBand * i + rowValues * 2;
  }

  for (int p = 0; p < roundCount; ++p) {
    const bool inPlaceGreen = p == 1 || p == 2;
    for (int i = 0; i < count; ++i) {
      DemosaicBand& band = bands[i];
      band.mSeamRowAbove = nullptr;
      band.mSeamRowBelow = nullptr;
      if (!inPlaceGreen || rowValues == 0) continue;
      // Copy the neighbouring bands' rows before any thread of this round can rewrite them.
      int first, end;
      demosaic::BandRows(band, tmpl.mTopMargin, innerEnd, &first, &end);
      if (first >= end) continue;
      uint16_t* above = scratch.get() + perBand * i;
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
    // One thread a band. Every band's result depends on the band layout alone, so a band whose thread cannot
    // start and is run by another thread gives the same image.
    const DemosaicPass pass = rounds[p];
    ParallelFor(count, count, [&](int64_t i, int) { RunPassInPieces(pass, bands[i], rows); });
    if (StageCancelled()) return kStageCancelled;
  }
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

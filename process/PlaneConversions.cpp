// Plane conversions: 16-bit RGB <-> float planes in bands of 192 rows, linear RGB <-> luma / chroma in bands
// of at least 64 rows, one ParallelFor index a band. Each band gets its own record by value.
#include "process/PlaneConversions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/AlignedAlloc.h"
#include "platform/ImageOps.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"
#include "raw/RawImageContext.h"

namespace {

// A positive request is used as given; 0 or a negative value falls back to the stage thread count.
int ThreadCount(int threads) { return threads > 0 ? threads : StageThreadCount(); }

// Strides are in bytes, so the pointer steps through a byte pointer of matching constness; e.g.
// stride 4096 and row 3 move 12288 bytes, whatever T is.
template <typename T>
T* RowOf(T* first, int64_t stride, uint64_t row) {
  using Byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(first) + static_cast<int64_t>(row) * stride);
}

// Rows of one plane never exceed this many pixels, so every row length fits the primitives' arithmetic.
constexpr uint64_t kMaxPlaneSide = 0x7FFFFFFF;

// Runs the bands of a 16-bit <-> float converter, one thread a band. `fill` gives band i its first row and
// row count; `body` converts one band and leaves its status in the record.
template <typename Band, typename Fill>
int RunConverterBands(uint64_t height, int divisions, const Band& prototype, void (*body)(Band&), Fill fill) {
  // The plan always has at least one band; a height of 0 gives {0, 1, 0}, and then the single band
  // below converts nothing.
  const PlaneBandPlan plan = PlanConverterBands(height, divisions);
  // One band runs on the calling thread with no record array, covering all rows from row 0.
  if (plan.count <= 1) {
    Band band = prototype;
    fill(band, 0, height);
    body(band);
    return band.status;
  }
  // Each band gets its own copy of the prototype, so the threads share no writable record; a
  // failed allocation returns -1 before any row is touched.
  std::unique_ptr<Band[]> bands(new (std::nothrow) Band[plan.count]);
  if (!bands) return -1;
  for (uint64_t i = 0; i < plan.count; ++i) {
    bands[i] = prototype;
    // Band i starts at i * bandRows and the last one takes lastRows, which holds the remainder;
    // e.g. height 1000 with bandRows 192 and count 5 gives a last band of 1000 - 4 * 192 = 232
    // rows.
    fill(bands[i], i * plan.bandRows, i + 1 < plan.count ? plan.bandRows : plan.lastRows);
  }
  Band* const records = bands.get();
  // Each index runs one band and writes only that band's status, so the records need no locking.
  ParallelFor(static_cast<int>(plan.count), static_cast<int64_t>(plan.count),
              [records, body](int64_t i, int) { body(records[i]); });
  int result = 0;
  // The first non-zero status in band order wins, not the first in time.
  for (uint64_t i = 0; result == 0 && i < plan.count; ++i) result = bands[i].status;
  // Bands left for a cancel are not converted.
  if (result == 0 && StageCancelled()) result = kStageCancelled;
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// 16-bit RGB to float planes.

struct SplitBand {
  uint64_t width;
  uint64_t rows;
  // Byte strides, as RowOf expects; the three destinations may differ.
  int64_t srcStride;
  int64_t dstStride[3];
  const uint16_t* src;
  float* dst[3];
  uint16_t black[3];
  // 1 / (white - black), or exactly 1 when white is 0, in which case the multiply is skipped.
  float scale[3];
  // 1 skips the power step; the caller has already turned 0 into 1.
  float exponent;
  int status;
};

// Rows are counted from the band's first row; a cancel or a failing primitive ends the band at a
// row boundary, and the rows after it stay unwritten.
void SplitBandBody(SplitBand& band) {
  const auto width = static_cast<int64_t>(band.width);
  band.status = 0;
  for (uint64_t y = 0; y < band.rows; ++y) {
    if (StageCancelledAtRow(static_cast<int64_t>(y))) {
      band.status = kStageCancelled;
      break;
    }
    float* dst[3];
    for (int k = 0; k < 3; ++k) dst[k] = RowOf(band.dst[k], band.dstStride[k], y);
    int status =
        DeinterleaveSub16uC3To32fP3(RowOf(band.src, band.srcStride, y), dst[0], dst[1], dst[2], width, band.black);
    // Scaling runs only after the deinterleave succeeded, and each later step only while every
    // earlier one returned 0.
    for (int k = 0; k < 3 && status == 0; ++k)
      if (band.scale[k] != 1.0f) status = MulC32fI(dst[k], width, band.scale[k]);
    for (int k = 0; k < 3 && status == 0 && band.exponent != 1.0f; ++k)
      status = Pow32f(dst[k], dst[k], width, band.exponent);
    if (status != 0) {
      band.status = status;
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Float planes to 16-bit RGB.

struct MergeBand {
  uint64_t width;
  uint64_t rows;
  int64_t srcStride;
  int64_t dstStride;
  const float* src[3];
  uint16_t* dst;
  // Already turned from 0 into 1 by the caller, so the plain scaling never multiplies by 0.
  float maximum;
  // True only for a maximum below 1024 when both tables were given; LutLinear16uInit then prepares
  // the table once for each band.
  bool lookup;
  int levelCount;
  const int32_t* levels;
  const int32_t* values;
  int status;
};

// 1024 pixels make 3072 interleaved floats (12 KiB) of scratch in use for each piece.
constexpr int64_t kMergePiece = 1024;

// Each band allocates its own scratch row and its own table, so bands run without sharing memory;
// both are released at the end on every path that got past the scratch allocation.
void MergeBandBody(MergeBand& band) {
  const auto width = static_cast<int64_t>(band.width);
  band.status = 0;
  float* scratch = AllocVectorFloat(3 * width);
  if (scratch == nullptr) {
    band.status = -1;
    return;
  }
  LutLinear16u* lut = nullptr;
  if (band.lookup) {
    lut = static_cast<LutLinear16u*>(AlignedAlloc64(sizeof(LutLinear16u)));
    // A failing table initialisation leaves a non-zero status, and the row loop then never starts.
    band.status = lut == nullptr ? -1 : LutLinear16uInit(lut, band.levels, band.values, band.levelCount);
  }
  // Each row goes through in pieces, so that the scratch samples stay in the first-level cache from one
  // primitive to the next.
  for (uint64_t y = 0; y < band.rows && band.status == 0; ++y) {
    // A cancel stops the inner loop as well, because both loops test the status.
    if (StageCancelledAtRow(static_cast<int64_t>(y))) band.status = kStageCancelled;
    for (int64_t x = 0; x < width && band.status == 0; x += kMergePiece) {
      // The last piece of a row is narrower; a width of 2500 gives pieces of 1024, 1024 and 452
      // pixels.
      const int64_t w = std::min(kMergePiece, width - x);
      // Destination pixels hold three samples each, so column x starts at sample 3 * x.
      uint16_t* dst = RowOf(band.dst, band.dstStride, y) + 3 * x;
      int status = Interleave32fP3ToC3(RowOf(band.src[0], band.srcStride, y) + x,
                                       RowOf(band.src[1], band.srcStride, y) + x,
                                       RowOf(band.src[2], band.srcStride, y) + x, scratch, w);
      if (status == 0) status = Clamp32fI(scratch, 3 * w, 0.0f, 1.0f);
      // With the table, values are scaled to the full 16-bit range first, because the table's
      // levels are then read on that range; otherwise they go straight to the maximum.
      if (status == 0) status = ConvertScaleRound32fTo16u(scratch, dst, 3 * w, band.lookup ? 65535.0f : band.maximum);
      if (status == 0 && band.lookup) status = LutLinear16uApplyI(lut, dst, 3 * w);
      // Each piece overwrites the status, which stays 0 only while every piece succeeds.
      band.status = status;
    }
  }
  AlignedFree64(lut);
  FreeVectorFloat(scratch);
}

// ---------------------------------------------------------------------------------------------------------
// Linear RGB <-> luma / chroma.

struct LumaChromaBand {
  int64_t width;
  int64_t rows;
  int64_t stride;
  // All six planes of the image, moved by RunLumaChromaBands to the band's first row; both
  // directions read planes 0-2 and write planes 3-5.
  float* planes[kFloatPlaneCount];
  float exponent;
  // Must be set by the caller: the prototype leaves all three at 0.
  float factor[3];  // white balance (forward) or its undoing (inverse)
  bool forward;
};

// Both directions work on a row in pieces of this many samples, so that the pieces stay in the first-level
// cache from one primitive to the next. With a power curve the input planes are only read (intermediate
// rows go to a scratch piece), so none of their cache lines has to be written back to memory. Every
// sample's result is the same as for whole rows converted in place.
constexpr int64_t kLumaChromaPiece = 1024;

struct LumaChromaScratch {
  // Three pieces of 1024 floats, 12 KiB, live on the stack of each band.
  alignas(64) float row[3][kLumaChromaPiece];
};

void ToLumaChromaPiece(const LumaChromaBand& band, float* const row[kFloatPlaneCount], int64_t w,
                       LumaChromaScratch& scratch) {
  // Only a positive exponent other than 1 takes this path; exponent 1 (no curve) and exponent <= 0
  // (BT.709) take the in-place path below.
  if (band.exponent > 0.0f && band.exponent != 1.0f) {
    // White balance, clamp and curve in one pass, from the plane into the scratch piece.
    float(*s)[kLumaChromaPiece] = scratch.row;
    for (int k = 0; k < 3; ++k) ScaleClampPow32f(row[k], s[k], w, band.factor[k], band.exponent);
    // Luma is G' after the curve; planes 3-5 receive Y and the two half differences, so planes 0-2
    // are left unchanged here.
    std::memcpy(row[3], s[1], static_cast<size_t>(w) * sizeof(float));
    HalfDifference32f(s[0], s[1], row[4], w);
    HalfDifference32f(s[2], s[1], row[5], w);
    return;
  }
  // This path overwrites planes 0-2 in place with the balanced, clipped and curved channels before
  // the differences are taken.
  for (int k = 0; k < 3; ++k) {
    if (band.factor[k] != 1.0f) MulC32fI(row[k], w, band.factor[k]);
    Clamp32fI(row[k], w, 0.0f, 1.0f);
    if (band.exponent != 1.0f) Bt709Forward32f(row[k], row[k], w);
  }
  std::memcpy(row[3], row[1], static_cast<size_t>(w) * sizeof(float));
  HalfDifference32f(row[0], row[1], row[4], w);
  HalfDifference32f(row[2], row[1], row[5], w);
}

void ToRgbPiece(const LumaChromaBand& band, float* const row[kFloatPlaneCount], int64_t w,
                LumaChromaScratch& scratch) {
  // Only s[1] and s[2] are used here; Y feeds the G channel directly from plane 0.
  if (band.exponent > 0.0f && band.exponent != 1.0f) {
    // R' = red difference + Y and B' = blue difference + Y in the scratch piece; then clamp, curve and the
    // undoing of the white balance in one pass into planes 3 (R), 4 (G, from Y) and 5 (B).
    float(*s)[kLumaChromaPiece] = scratch.row;
    for (int k = 1; k < 3; ++k) DecodeDifferencePlusLuma32f(row[k], row[0], s[k], w);
    ClampPowScale32f(s[1], row[3], w, band.exponent, band.factor[0]);
    ClampPowScale32f(row[0], row[4], w, band.exponent, band.factor[1]);
    ClampPowScale32f(s[2], row[5], w, band.exponent, band.factor[2]);
    return;
  }
  // Planes 1 and 2 are turned back in place from the encoded half differences into differences, so
  // the inputs are gone afterwards.
  CenteredDouble32fI(row[1], w);
  CenteredDouble32fI(row[2], w);
  // With exponent 1 nothing is clipped: R = Y + red difference in plane 3, G = Y in plane 4, B = Y
  // + blue difference in plane 5.
  if (band.exponent == 1.0f) {
    Add32f(row[0], row[1], row[3], w);
    Add32f(row[0], row[2], row[5], w);
    std::memcpy(row[4], row[0], static_cast<size_t>(w) * sizeof(float));
  } else {
    Add32f(row[1], row[0], row[1], w);
    Add32f(row[2], row[0], row[2], w);
    // Y in plane 0 is clipped in place along with R' and B', so the inverse curve sees only values
    // in [0, 1].
    for (int k = 0; k < 3; ++k) Clamp32fI(row[k], w, 0.0f, 1.0f);
    // R' in plane 1, G' (= Y) in plane 0, B' in plane 2 go to R, G, B in planes 3, 4, 5.
    const int from[3] = {1, 0, 2};
    for (int k = 0; k < 3; ++k) Bt709Inverse32f(row[from[k]], row[3 + k], w);
  }
  // The undoing of the white balance applies to both in-place paths; the fused path already did it
  // inside ClampPowScale32f.
  for (int k = 0; k < 3; ++k)
    if (band.factor[k] != 1.0f) MulC32fI(row[3 + k], w, band.factor[k]);
}

void ConvertLumaChromaBand(const LumaChromaBand& band) {
  LumaChromaScratch scratch;
  for (int64_t y = 0; y < band.rows; ++y) {
    // A cancel leaves this band's remaining rows unconverted; the caller reports it through
    // StageCancelled().
    if (StageCancelledAtRow(y)) return;
    for (int64_t x = 0; x < band.width; x += kLumaChromaPiece) {
      float* piece[kFloatPlaneCount];
      for (int p = 0; p < kFloatPlaneCount; ++p)
        piece[p] = RowOf(band.planes[p], band.stride, static_cast<uint64_t>(y)) + x;
      // The final piece of a row holds the width's remainder, as in the merge.
      const int64_t w = std::min(kLumaChromaPiece, band.width - x);
      if (band.forward)
        ToLumaChromaPiece(band, piece, w, scratch);
      else
        ToRgbPiece(band, piece, w, scratch);
    }
  }
}

// Runs the bands over the whole image, one thread a band; every row is converted whatever the threads do.
void RunLumaChromaBands(const RawImageContext& context, const LumaChromaBand& prototype, int threads) {
  // A negative height counts as 0, which plans a single empty band.
  const int64_t height = std::max<int64_t>(context.mHeight, 0);
  const PlaneBandPlan plan = PlanLumaChromaBands(height, context.mFloatStride, ThreadCount(threads));
  const LumaChromaBand* const from = &prototype;
  // The prototype and the plan are captured by pointer and by reference; this holds only because
  // ParallelFor returns after every band has ended.
  ParallelFor(static_cast<int>(plan.count), static_cast<int64_t>(plan.count), [from, &plan](int64_t i, int) {
    const auto index = static_cast<uint64_t>(i);
    LumaChromaBand band = *from;
    for (int p = 0; p < kFloatPlaneCount; ++p)
      band.planes[p] = RowOf(from->planes[p], from->stride, index * plan.bandRows);
    band.rows = static_cast<int64_t>(index + 1 < plan.count ? plan.bandRows : plan.lastRows);
    ConvertLumaChromaBand(band);
  });
}

// The factors stay at 0 from value-initialisation; both callers set them before the bands run.
LumaChromaBand LumaChromaPrototype(const RawImageContext& context, float exponent, bool forward) {
  LumaChromaBand band{};
  band.width = std::max<int64_t>(context.mWidth, 0);
  band.stride = context.mFloatStride;
  for (int p = 0; p < kFloatPlaneCount; ++p) band.planes[p] = context.mFloatPlanes[p];
  band.exponent = exponent;
  band.forward = forward;
  return band;
}

// Swaps 0 with 3, 1 with 4 and 2 with 5, so results written to planes 3-5 become planes 0-2 and
// the inputs become scratch; it must run only after all bands have finished.
void SwapPlaneRoles(RawImageContext* context) {
  for (int p = 0; p < 3; ++p) std::swap(context->mFloatPlanes[p], context->mFloatPlanes[p + 3]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

PlaneBandPlan PlanConverterBands(uint64_t height, int divisions) {
  // Example: height 4000 over 4 divisions gives 1000 rows each, rounded down to 960; count 4 and a
  // last band of 4000 - 3 * 960 = 1120. Height 500 over 4 gives 125, under 192, so one band of 500
  // rows.
  const uint64_t d = divisions < 1 ? 1 : static_cast<uint64_t>(divisions);
  const uint64_t per = height / d;
  uint64_t bandRows = per / 192 * 192;
  if (bandRows < 192) bandRows = height;
  const uint64_t count = bandRows == 0 ? 0 : height / bandRows;
  if (count <= 1) return {height, 1, height};
  return {bandRows, count, height - (count - 1) * bandRows};
}

// Example: height 1000, a stride of 24000 bytes and 4 threads; r = 250 gives 6000000 bytes, a
// multiple of 32, so there are 4 bands of 250 rows. Height 100 with 4 threads starts at r = 25,
// skips the search and falls back to 64 rows, giving 1 band.
PlaneBandPlan PlanLumaChromaBands(int64_t height, int64_t rowStride, int threads) {
  const int64_t t = threads < 1 ? 1 : threads;
  if (height <= 0) return {0, 1, 0};
  int64_t rows = 0;
  // Some value among any 32 consecutive row counts makes a multiple of 32 bytes, so this ends quickly.
  for (int64_t r = height / t; r >= 65; --r) {
    if ((r * rowStride) % 32 == 0) {
      rows = r;
      break;
    }
  }
  // Used when height / threads is 64 or less, or no count from there down to 65 rows gives a
  // multiple of 32 bytes.
  if (rows == 0) rows = 64;
  // Never more bands than threads; a remainder goes to the last band, not to an extra one.
  const int64_t count = std::min(height / rows, t);
  if (count < 2) return {static_cast<uint64_t>(height), 1, static_cast<uint64_t>(height)};
  return {static_cast<uint64_t>(rows), static_cast<uint64_t>(count),
          static_cast<uint64_t>(height - (count - 1) * rows)};
}

int SplitRgb16ToFloatPlanes(const PlaneView& src, const PlaneView& dst0, const PlaneView& dst1, const PlaneView& dst2,
                            uint16_t black0, uint16_t black1, uint16_t black2, uint16_t white0, uint16_t white1,
                            uint16_t white2, float exponent, bool threaded, int threads) {
  const uint64_t width = src.width, height = src.height;
  // An empty area succeeds before the pointers are checked.
  if (width == 0 || height == 0) return 0;
  const PlaneView* dst[3] = {&dst0, &dst1, &dst2};
  if (src.data == nullptr || dst0.data == nullptr || dst1.data == nullptr || dst2.data == nullptr)
    return kImgNullPtrErr;
  if (width > kMaxPlaneSide || height > kMaxPlaneSide) return kImgSizeErr;
  // A source pixel takes 6 bytes (three 16-bit samples) and a destination sample 4 bytes.
  if (src.stride < static_cast<int64_t>(width * 6)) return kImgStepErr;
  for (const PlaneView* d : dst) {
    if (d->width < width || d->height < height) return kImgSizeErr;
    if (d->stride < static_cast<int64_t>(width * 4)) return kImgStepErr;
  }

  SplitBand prototype{};
  prototype.width = width;
  prototype.srcStride = src.stride;
  const uint16_t black[3] = {black0, black1, black2}, white[3] = {white0, white1, white2};
  for (int k = 0; k < 3; ++k) {
    prototype.dstStride[k] = dst[k]->stride;
    prototype.black[k] = black[k];
    // The difference is taken in int, so white below black gives a negative scale instead of
    // wrapping; e.g. black 512 and white 16383 give a scale of 1 / 15871.
    prototype.scale[k] = white[k] == 0 ? 1.0f : 1.0f / static_cast<float>(static_cast<int>(white[k]) - black[k]);
  }
  prototype.exponent = exponent == 0.0f ? 1.0f : exponent;
  auto fill = [&](SplitBand& band, uint64_t firstRow, uint64_t rows) {
    band.rows = rows;
    band.src = RowOf(static_cast<const uint16_t*>(src.data), src.stride, firstRow);
    for (int k = 0; k < 3; ++k) band.dst[k] = RowOf(static_cast<float*>(dst[k]->data), dst[k]->stride, firstRow);
  };
  // With threaded false there is one division, so the planner returns a single band for the
  // calling thread.
  return RunConverterBands(height, threaded ? ThreadCount(threads) : 1, prototype, SplitBandBody, fill);
}

int MergeFloatPlanesToRgb16(const PlaneView& src0, const PlaneView& src1, const PlaneView& src2, const PlaneView& dst,
                            uint16_t maxValue, int levelCount, const int32_t* levels, const int32_t* values,
                            int threads) {
  const uint64_t width = src0.width, height = src0.height;
  if (width == 0 || height == 0) return 0;
  if (src0.data == nullptr || src1.data == nullptr || src2.data == nullptr || dst.data == nullptr)
    return kImgNullPtrErr;
  if (width > kMaxPlaneSide || height > kMaxPlaneSide) return kImgSizeErr;
  // The fill steps all three sources with src0's stride, so they must match.
  if (src1.stride != src0.stride || src2.stride != src0.stride) return kImgStepErr;
  if (src0.stride < static_cast<int64_t>(width * 4) || dst.stride < static_cast<int64_t>(width * 6)) return kImgStepErr;

  MergeBand prototype{};
  prototype.width = width;
  prototype.srcStride = src0.stride;
  prototype.dstStride = dst.stride;
  prototype.maximum = maxValue == 0 ? 1.0f : static_cast<float>(maxValue);
  // E.g. a maximum of 255 with both tables uses the lookup; 4095 always scales straight to 4095.
  prototype.lookup = prototype.maximum < 1024.0f && levels != nullptr && values != nullptr;
  prototype.levelCount = levelCount;
  prototype.levels = levels;
  prototype.values = values;
  const PlaneView* src[3] = {&src0, &src1, &src2};
  auto fill = [&](MergeBand& band, uint64_t firstRow, uint64_t rows) {
    band.rows = rows;
    for (int k = 0; k < 3; ++k) band.src[k] = RowOf(static_cast<const float*>(src[k]->data), src0.stride, firstRow);
    band.dst = RowOf(static_cast<uint16_t*>(dst.data), dst.stride, firstRow);
  };
  return RunConverterBands(height, ThreadCount(threads), prototype, MergeBandBody, fill);
}

int ConvertRgb16ToFloatPlanes(RawImageContext* context, bool subtractBlack, float exponent, int threads) {
  if (context->mRgb16Plane == nullptr) return -1;
  // All six planes are replaced, and each new one is in place before the old one is freed; every
  // allocation rewrites mFloatStride, so the planes share the last stride written.
  for (int p = 0; p < kFloatPlaneCount; ++p) {
    float* plane = AllocImageFloat(context->mWidth, context->mHeight, &context->mFloatStride);
    float* old = context->mFloatPlanes[p];
    context->mFloatPlanes[p] = plane;
    FreeImageFloat(old);
  }
  // Only planes 0-2 are required here; a missing plane 3-5 surfaces later as -1 from
  // ConvertRgbToLumaChroma.
  if (context->mFloatPlanes[0] == nullptr || context->mFloatPlanes[1] == nullptr || context->mFloatPlanes[2] == nullptr)
    return -1;

  const uint16_t* b = context->mBlackLevels;
  const uint16_t* w = context->mWhiteLevels;
  // The integer mean truncates: greens 511 and 514 give 512.
  const auto greenOf = [](const uint16_t* levels) { return static_cast<uint16_t>((levels[1] + levels[2]) / 2); };
  // Levels 0 and 3 are used as red and blue, 1 and 2 as the two greens.
  const uint16_t black[3] = {b[0], greenOf(b), b[3]};
  const uint16_t white[3] = {w[0], greenOf(w), w[3]};
  const auto width = static_cast<uint64_t>(context->mWidth), height = static_cast<uint64_t>(context->mHeight);
  const PlaneView src{context->mRgb16Plane, width, height, context->mRgb16Stride};
  PlaneView dst[3];
  for (int k = 0; k < 3; ++k) dst[k] = {context->mFloatPlanes[k], width, height, context->mFloatStride};
  const int result =
      SplitRgb16ToFloatPlanes(src, dst[0], dst[1], dst[2], subtractBlack ? black[0] : 0, subtractBlack ? black[1] : 0,
                              subtractBlack ? black[2] : 0, white[0], white[1], white[2], exponent, true, threads);
  if (subtractBlack) std::fill(std::begin(context->mBlackLevels), std::end(context->mBlackLevels), 0);
  return result;
}

int ConvertRgbToLumaChroma(RawImageContext* context, float exponent, float wbR, float wbG, float wbB, int threads) {
  for (int p = 0; p < kFloatPlaneCount; ++p)
    if (context->mFloatPlanes[p] == nullptr) return -1;
  LumaChromaBand prototype = LumaChromaPrototype(*context, exponent, true);
  const float largest = std::max(std::max(wbR, wbG), wbB);
  // Dividing by the largest gives the strongest channel exactly 1; e.g. 2.0, 1.0 and 1.5 give 1,
  // 0.5 and 0.75.
  prototype.factor[0] = wbR / largest;
  prototype.factor[1] = wbG / largest;
  prototype.factor[2] = wbB / largest;
  RunLumaChromaBands(*context, prototype, threads);
  SwapPlaneRoles(context);
  // Only a cancel can make this non-zero; the primitives' statuses inside the bands are not
  // collected.
  return StageCancelled() ? kStageCancelled : 0;
}

int ConvertLumaChromaToRgb(RawImageContext* context, float exponent, float wbR, float wbG, float wbB, int threads) {
  const int order[kFloatPlaneCount] = {3, 4, 5, 0, 1, 2};
  for (int p : order)
    if (context->mFloatPlanes[p] == nullptr) return -1;
  LumaChromaBand prototype = LumaChromaPrototype(*context, exponent, false);
  const float largest = std::max(std::max(wbR, wbG), wbB);
  // The reciprocals of the forward factors: 2.0, 1.0 and 1.5 give 1, 2 and 1.333.
  prototype.factor[0] = largest / wbR;
  prototype.factor[1] = largest / wbG;
  prototype.factor[2] = largest / wbB;
  RunLumaChromaBands(*context, prototype, threads);
  SwapPlaneRoles(context);
  return StageCancelled() ? kStageCancelled : 0;
}

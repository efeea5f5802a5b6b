// Moves pixels between the interleaved 16-bit RGB plane and the float planes of an image, and between linear
// RGB and the gamma-encoded luma / colour-difference form that noise reduction and sharpening work in.
//
// Float planes of the context (six, one shared row stride):
//   after ConvertRgb16ToFloatPlanes  0 R, 1 G, 2 B, 3-5 allocated (contents undefined)
//   after ConvertRgbToLumaChroma     0 luma Y = G', 1 (R' - G') / 2 + 0.5, 2 (B' - G') / 2 + 0.5, 3-5 scratch
//   after ConvertLumaChromaToRgb     0 R, 1 G, 2 B, 3-5 scratch
// where R', G', B' are the white-balanced, clipped channels after the transfer curve. Linear samples run
// from 0 (black level) to 1 (white level).
//
// Every function spreads its rows over the stage's threads (ParallelFor: a band whose thread cannot be started
// runs on another) and returns when all bands are done. `threads` 0 takes the stage thread count; a positive
// value replaces it. When the job is cancelled the rows not yet converted are left and the functions return
// kStageCancelled.
#pragma once

#include <cstdint>

#include "platform/PlaneView.h"

struct RawImageContext;

// (Re)allocates the six float planes of mWidth x mHeight and fills planes 0 to 2 with R, G and B of
// mRgb16Plane scaled from the black to the white levels. With subtractBlack the black levels are the
// context's (green: the integer mean of its two greens) and are set to 0 afterwards, whatever the result;
// without it they are 0. Returns 0, -1 when mRgb16Plane is missing or plane 0, 1 or 2 cannot be allocated,
// or the splitter's status. The contents of mRgb16Plane are undefined afterwards.
int ConvertRgb16ToFloatPlanes(RawImageContext* context, bool subtractBlack, float exponent, int threads = 0);

// Channel k of the interleaved 16-bit src becomes (max(v - blackk, 0)) / (whitek - blackk) in dstk (the
// division is skipped where whitek is 0), raised to `exponent` when that is neither 0 nor 1. The area is
// src's width x height; each destination must cover it. With threaded false the whole area is one band on
// the calling thread. src may be used as scratch. Returns 0, -1 when the band records cannot be allocated,
// or the first failing primitive status in band order.
int SplitRgb16ToFloatPlanes(const PlaneView& src, const PlaneView& dst0, const PlaneView& dst1, const PlaneView& dst2,
                            uint16_t black0, uint16_t black1, uint16_t black2, uint16_t white0, uint16_t white1,
                            uint16_t white2, float exponent, bool threaded, int threads = 0);

// Interleaves the three float planes (area and row stride from src0, which src1 and src2 share) into dst
// as 16-bit R, G, B, each value clipped to [0, 1]. With a maximum of 1024 or more (0 counts as 1) a value v
// becomes v * maximum rounded half up. Below 1024, with both tables, it becomes v * 65535 rounded half up
// and then goes through the piecewise-linear table of levelCount (level, value) pairs; without the tables
// it is scaled like the 1024-and-above case. Returns 0, -1 (band records, a band's scratch row or lookup
// memory) or the first failing primitive status in band order.
int MergeFloatPlanesToRgb16(const PlaneView& src0, const PlaneView& src1, const PlaneView& src2, const PlaneView& dst,
                            uint16_t maxValue, int levelCount, const int32_t* levels, const int32_t* values,
                            int threads = 0);

// Linear R, G, B in planes 0-2 to luma and colour differences in planes 0-2 (by swapping plane pointers):
// white balance by wb / max(wb), clip to [0, 1], transfer curve (exponent 1: none; > 0: x^exponent; <= 0:
// BT.709), then the encoding above. Returns 0, or -1 when any of the six planes is missing.
int ConvertRgbToLumaChroma(RawImageContext* context, float exponent, float wbR, float wbG, float wbB,
                           int threads = 0);

// The inverse: luma and colour differences in planes 0-2 back to linear R, G, B in planes 0-2. With
// exponent 1 nothing is clipped; otherwise Y, R' and B' are clipped to [0, 1] before the inverse curve
// (x^exponent, or the inverse BT.709 for exponent <= 0). The white balance is undone by max(wb) / wb and
// not clipped afterwards. Returns 0, or -1 when any of the six planes is missing.
int ConvertLumaChromaToRgb(RawImageContext* context, float exponent, float wbR, float wbG, float wbB,
                           int threads = 0);

// Band plans, exposed for tests and measurements.
struct PlaneBandPlan {
  uint64_t bandRows = 0;  // rows of every band but the last
  uint64_t count = 0;     // bands; 1 means the calling thread does all rows
  uint64_t lastRows = 0;  // rows of the last band
};
// The 16-bit <-> float converters: bands of a multiple of 192 rows over `divisions` threads.
PlaneBandPlan PlanConverterBands(uint64_t height, int divisions);
// The luma / chroma pair: at least 64 rows per band, each band a multiple of 32 bytes of rowStride rows.
PlaneBandPlan PlanLumaChromaBands(int64_t height, int64_t rowStride, int threads);


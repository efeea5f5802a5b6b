// The raw-processing stage: turns the Bayer sensor plane of an image into its interleaved 16-bit RGB plane.
//
// Two variants of one algorithm exist (A and B), each a fixed sequence of six passes: passes 1 to 3 build and
// refine green, passes 4 to 6 build and refine red and blue. The image is cut into horizontal row bands and
// every pass runs on all bands at once, a stage thread per band, with all of them finished before the next
// pass starts. Passes 4 to 6 run as one such round, each band computing again the few rows of its neighbours
// that it reads, which gives the image of three rounds.
#pragma once

#include <cstdint>

struct RawImageContext;

// Stage status of a colour filter pattern that the demosaic does not accept.
constexpr int kDemosaicUnsupportedPattern = -9902;

// The four Bayer codes the stage accepts (see CfaColorAt).
constexpr uint32_t kCfaRggb = 0x94949494u;  // R G / G B
constexpr uint32_t kCfaBggr = 0x16161616u;  // B G / G R
constexpr uint32_t kCfaGrbg = 0x61616161u;  // G R / B G
constexpr uint32_t kCfaGbrg = 0x49494949u;  // G B / R G

// Colour of raw position (row, col) under a 2x2 pattern code: 0 red, 1 or 3 green, 2 blue.
inline int CfaColorAt(uint32_t code, int row, int col) {
  return static_cast<int>((code >> ((((row << 1) & 14) + (col & 1)) << 1)) & 3u);
}

// Whether the stage accepts this pattern code.
bool IsDemosaicPatternSupported(uint32_t code);

// One row band of a pass. All bands of a call are built from one template; the passes only read them.
struct DemosaicBand {
  int32_t mRawWidth = 0;      // row stride of the raw plane in samples
  int32_t mInnerWidth = 0;    // inner (demosaiced) area; its row length in the RGB plane
  int32_t mInnerHeight = 0;
  int32_t mLeftMargin = 0;    // at least 2
  int32_t mTopMargin = 0;     // at least 2
  int32_t mFirstRow = 0;      // first raw row of the band
  int32_t mEndRow = 0;        // raw row after the band
  int32_t mFirstColumn = 0;   // first inner column (the left margin)
  int32_t mEndColumn = 0;     // column after the inner area
  uint32_t mCfaPattern = 0;
  const uint16_t* mRawPlane = nullptr;
  uint16_t* mRgb16Plane = nullptr;
  uint16_t mWhiteLevel = 0;   // largest of the four white levels
  // Passes 2 and 3 rewrite green in place, row by row, and read the rows above and below. Where those rows
  // belong to a neighbouring band (whose thread rewrites them during the same pass), the band reads these
  // copies instead, taken by the driver before the pass starts: the RGB row above mFirstRow and the RGB row
  // at mEndRow, mInnerWidth pixels each. Null where there is no neighbouring band. This keeps the result a
  // function of the band layout alone, never of timing.
  const uint16_t* mSeamRowAbove = nullptr;
  const uint16_t* mSeamRowBelow = nullptr;
  // Scratch of this band's own, DemosaicColourScratchLength(mInnerWidth) samples: rows of greens for passes 2
  // and 3, rows of greens, reds and blues for passes 4 to 6 in one round (DemosaicColourPasses).
  uint16_t* mColourRows = nullptr;
};

// The stage: demosaics ctx->mRawPlane over ctx->mCropBox into a new ctx->mRgb16Plane, sets mWidth, mHeight
// and mRgb16Stride and releases the raw plane. rawProcessType 1 runs variant B, every other value variant A.
// Returns 0, -1 (no raw plane, memory), kDemosaicUnsupportedPattern, or kStageCancelled (the RGB plane
// unfinished) when the job is cancelled.
int DemosaicRawImage(RawImageContext* ctx, int rawProcessType);

// The drivers: divide the inner area into bands for threadCount threads and run the six passes of the
// variant. The crop box is the context's (top, left, bottom, right exclusive); the drivers raise each margin
// to at least 2 themselves. rgbPlane holds (inner width x inner height) RGB pixels. Return 0, -1 or
// kStageCancelled.
int RunDemosaicPassesA(int rawWidth, int rawHeight, int top, int left, int bottom, int right, uint32_t cfaCode,
                       uint16_t whiteLevel, const uint16_t* rawPlane, uint16_t* rgbPlane, int threadCount);
int RunDemosaicPassesB(int rawWidth, int rawHeight, int top, int left, int bottom, int right, uint32_t cfaCode,
                       uint16_t whiteLevel, const uint16_t* rawPlane, uint16_t* rgbPlane, int threadCount);

// The passes at the active vector level. Each is a thread function over one band and writes only the RGB
// pixels of the band's rows; passes 2 to 6 use band.mColourRows.
void DemosaicPass1A(const DemosaicBand& band);
void DemosaicPass1B(const DemosaicBand& band);
void DemosaicPass2(const DemosaicBand& band);
void DemosaicPass3A(const DemosaicBand& band);
void DemosaicPass3B(const DemosaicBand& band);
// Passes 4, 5 and 6 over one band in one round: the image of the three passes run one after the other on
// all bands.
void DemosaicColourPasses(const DemosaicBand& band);
int64_t DemosaicColourScratchLength(int innerWidth);

// ---- Lower level, for the drivers, the tests and the benchmarks ----

enum class DemosaicVariant { kA, kB };

// Fills the band template from the raw size and crop box: margins raised to 2, inner area, one band covering
// every inner row. Planes and white level are left for the caller.
DemosaicBand MakeDemosaicTemplate(int rawWidth, int rawHeight, int top, int left, int bottom, int right,
                                  uint32_t cfaCode);

// The band division for threadCount threads. Writes the band count and, when ends is not null and has room
// for maxBands entries, the raw row after each band (the first band starts at the top margin, each further
// band at the end of the previous one). An inner area of fewer than 32 rows is one band. Returns false when
// the inner area has no rows.
bool DivideDemosaicBands(const DemosaicBand& tmpl, int threadCount, int* count, int32_t* ends, int maxBands);

// Runs rounds of passes on the given bands (ends as DivideDemosaicBands gives them), a band a stage thread,
// every band finished before the next round starts. Rounds 1 and 2 (from 0) are the in-place green passes:
// before each, every band is given copies of the rows of its neighbours that it reads. Every band has its
// mColourRows scratch. A band goes through each pass in pieces of pieceRows rows (0: rows of about four
// million pixels), which give the band's image as one piece would, with the job's cancel looked at between
// them. Returns 0, -1 (memory) or kStageCancelled.
using DemosaicPass = void (*)(const DemosaicBand&);
int RunDemosaicRoundsOnBands(const DemosaicPass* rounds, int roundCount, const DemosaicBand& tmpl,
                             const int32_t* ends, int count, int pieceRows = 0);
// The four rounds of a variant: passes 1, 2 and 3, then 4 to 6 in one.
int RunDemosaicPassesOnBands(DemosaicVariant variant, const DemosaicBand& tmpl, const int32_t* ends, int count);

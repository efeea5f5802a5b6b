// The lens correction stage: vignetting, then distortion and lateral chromatic aberration, applied to the
// demosaiced 16-bit RGB plane with the lens models of the maker note.
#pragma once

#include <memory>
#include <vector>

#include "dngkit/dng_area_task.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_lens_correction.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_opcodes.h"
#include "platform/PlaneView.h"

struct RawImageContext;

// Nothing was applied (never leaves LensCorrectionStage).
constexpr int kLensNothingApplied = -9900;
// A distortion plane mode other than 1 or 3.
constexpr int kLensUnsupportedPlaneMode = -9901;
// A failure inside the DNG toolkit work of a lens driver.
constexpr int kLensToolkitFailure = -9999;

struct LensVignetteValues {
  double k[5];
  double centerX;  // horizontal fraction
  double centerY;  // vertical fraction
};

struct LensGeometryValues {
  int planeMode;
  double width;
  double height;
  double radial[3][4];
  double tangential[3][2];
};

// An in-place opcode (the radial vignette correction) run over an image tile by tile: each thread reads its
// tile into its own buffer of the opcode's pixel type, the opcode processes it and the tile is written back.
// With a source image (same bounds and pixels), tiles are read from it instead, so that the image ends as
// the corrected source without a whole copy of it first.
class qv_lcp_inplace_vignette : public dng_area_task {
 public:
  qv_lcp_inplace_vignette(dng_opcode& opcode, dng_negative& negative, dng_image& image,
                          const dng_image* source = nullptr);
  ~qv_lcp_inplace_vignette() override;

  void Start(uint32 threadCount, const dng_rect& dstArea, const dng_point& tileSize,
             dng_memory_allocator* allocator, dng_abort_sniffer* sniffer) override;
  void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer* sniffer) override;

 private:
  dng_opcode& fOpcode;
  dng_negative& fNegative;
  dng_image& fImage;
  const dng_image& fSource;
  uint32 fBufferPixelType;
  dng_point fTileSize;
  std::vector<std::unique_ptr<dng_memory_block>> fBuffers;
};

// The negative the vignette opcode is processed with: made on first use (once, whatever the number of
// threads asking) and kept for the life of the process.
dng_negative& LensProcessNegative();

// Writes src corrected for vignetting into dst. 0 applied; -9900 all coefficients zero; -1 memory refused;
// kStageCancelled when the calling thread's job is cancelled (dst unfinished); -9999 other failure (a
// non-zero *cancel among them).
int CorrectLensVignetting(PlaneView* src, PlaneView* dst, const LensVignetteValues& values, int* cancel);

// Warps src into dst. 0 applied; -9900 identity warp; -9901 plane mode other than 1 or 3; -1 memory refused;
// kStageCancelled when the calling thread's job is cancelled (dst unfinished); -9999 other failure (a
// non-zero *cancel among them).
int CorrectLensGeometry(PlaneView* src, PlaneView* dst, const LensGeometryValues& values, int* cancel);

// The pipeline stage "Lens correction...": 0, -1 (no RGB plane or no memory for the working plane) or a
// driver's failing status.
int LensCorrectionStage(RawImageContext* context, bool distortion, bool chromaticAberration, bool vignetting);

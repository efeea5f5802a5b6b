/*
 * Runs the lens correction stage on the interleaved 16-bit RGB plane by wrapping it, and one
 * working plane of the same size, as DNG toolkit images. Vignetting goes through
 * qv_lcp_inplace_vignette. It reads each tile from the source, lets the radial vignette opcode
 * correct it in a per-thread buffer and writes it to the destination. Distortion and chromatic
 * aberration go through the warp filter of LensWarp. LensCorrectionStage chains the two steps,
 * swapping which buffer is source and which is destination after each applied step, and at the end
 * keeps whichever buffer holds the result. Toolkit exceptions and refused memory become integer
 * statuses.
 */
#include "process/LensCorrection.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>


#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_tag_types.h"
#include "platform/AlignedAlloc.h"
#include "platform/Processors.h"
#include "process/LensWarp.h"
#include "process/QvDngHost.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"

namespace {

constexpr uint32 kLensMaxThreads = 128;

// StageThreadCount is clamped to [1, 128]: zero or a negative count still gives one thread, and
// 300 gives 128.
uint32 LensThreads() { return std::min<uint32>(std::max<int>(StageThreadCount(), 1), kLensMaxThreads); }

// The interleaved 16-bit RGB plane as a toolkit image, or null when its description does not fit.
std::unique_ptr<qv_dng_buffer_image> PlaneImage(const PlaneView& view) {
  if (view.data == nullptr || view.width == 0 || view.height == 0) return nullptr;
  // The row step handed to the toolkit is width * 3 samples as int32, so a width past a third of
  // INT32_MAX throws instead of wrapping; a height past INT32_MAX would not fit the rect.
  if (view.width > 0x7FFFFFFFull / 3 || view.height > 0x7FFFFFFFull) ThrowProgramError("Overflow in dng_rect constructor");
  // Rows must lie exactly three samples per pixel apart.
  if (view.stride != static_cast<int64_t>(view.width) * 6) return nullptr;
  // dng_rect takes top, left, bottom, right, so the bounds are rows 0..height-1 by columns
  // 0..width-1, with 3 planes of ttShort.
  const dng_rect bounds(0, 0, static_cast<int32>(view.height), static_cast<int32>(view.width));
  return std::make_unique<qv_dng_buffer_image>(bounds, 3, ttShort, view.data,
                                               static_cast<int32>(view.width * 3), false);
}

// The status of work that the toolkit ended with its exception.
int LensStatusOf(const dng_exception& e) {
  // Memory refused is the stage's memory error, which the pipeline reports (and retries) as such.
  if (e.ErrorCode() == dng_error_memory) return -1;
  // The sniffer's answer to the job's cancel.
  if (e.ErrorCode() == dng_error_user_canceled && StageCancelled()) return kStageCancelled;
  // Any other toolkit error ends here, including a user cancel for which StageCancelled() is
  // false.
  return kLensToolkitFailure;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

qv_lcp_inplace_vignette::qv_lcp_inplace_vignette(dng_opcode& opcode, dng_negative& negative, dng_image& image,
                                                 const dng_image* source)
    : dng_area_task("qv_lcp_inplace_vignette"), fOpcode(opcode), fNegative(negative), fImage(image),
      fSource(source != nullptr ? *source : image),
      fBufferPixelType(opcode.BufferPixelType(image.PixelType())) {
  // Tiles are at most 128 x 128 pixels, work is split only once an area reaches 4096 pixels, and
  // tiles may start at any pixel.
  fMaxThreads = LensThreads();
  fMinTaskArea = 4096;
  fUnitCell = dng_point(1, 1);
  fMaxTileSize = dng_point(128, 128);
}

qv_lcp_inplace_vignette::~qv_lcp_inplace_vignette() = default;

void qv_lcp_inplace_vignette::Start(uint32 threadCount, const dng_rect&, const dng_point& tileSize,
                                    dng_memory_allocator* allocator, dng_abort_sniffer*) {
  if (tileSize.v <= 0 || tileSize.h <= 0) ThrowProgramError("Invalid tile size");
  // With no allocator from the host, the toolkit's default allocator serves.
  dng_memory_allocator& memory = allocator != nullptr ? *allocator : gDefaultDNGMemoryAllocator;
  fTileSize = tileSize;
  // Each per-thread buffer holds one whole tile in the opcode's pixel type: a 128 x 128 tile of 3
  // planes of 32-bit floats needs 196608 bytes. A size past the uint32 the allocator takes is
  // refused as memory full.
  const uint64 bytes = static_cast<uint64>(tileSize.v) * static_cast<uint64>(tileSize.h) * fImage.Planes() *
                       TagTypeSize(fBufferPixelType);
  if (bytes > 0xFFFFFFFFull) ThrowMemoryFull("Tile buffer too large");
  // One block for every thread index the host will use, however many that is.
  fBuffers.clear();
  for (uint32 i = 0; i < threadCount; ++i) fBuffers.emplace_back(memory.Allocate(static_cast<uint32>(bytes)));
  // The opcode is prepared after the buffers exist, with the same thread count, tile size and
  // pixel type that Process then uses.
  fOpcode.Prepare(fNegative, threadCount, tileSize, fImage.Bounds(), fImage.Planes(), fBufferPixelType, memory);
}

void qv_lcp_inplace_vignette::Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer*) {
  // Guards both the index into fBuffers and a tile larger than the size Start allocated for, which
  // would overrun the block.
  if (threadIndex >= fBuffers.size()) ThrowProgramError("Vignette task thread index out of range");
  if (tile.H() > static_cast<uint32>(fTileSize.v) || tile.W() > static_cast<uint32>(fTileSize.h)) {
    ThrowMemoryFull("Area exceeds tile size.");
  }
  dng_pixel_buffer buffer(tile, 0, fImage.Planes(), fBufferPixelType, fBuffers[threadIndex]->Buffer());
  // Row-interleaved (each plane's samples of a row side by side), so that the gains apply along runs.
  buffer.fColStep = 1;
  // For a tile 128 pixels wide with 3 planes, plane 1 of column 5 is at sample 128 + 5, and the
  // next row starts 384 samples on.
  buffer.fPlaneStep = static_cast<int32>(tile.W());
  buffer.fRowStep = static_cast<int32>(tile.W() * fImage.Planes());
  // Reading from fSource and putting to fImage makes the pass a copy and a correction in one; with
  // no source given, the two are the same image.
  fSource.Get(buffer);
  fOpcode.ProcessArea(fNegative, threadIndex, buffer, tile, fImage.Bounds());
  fImage.Put(buffer);
}

dng_negative& LensProcessNegative() {
  // A function-local static is initialised exactly once even when several jobs ask at the same time.
  static dng_negative* const negative = [] {
    dng_host host;
    // The host is a temporary of the lambda; only the negative outlives it, through release().
    return dng_negative::Make(host).release();
  }();
  return *negative;
}

// ---------------------------------------------------------------------------------------------------------

int CorrectLensVignetting(PlaneView* src, PlaneView* dst, const LensVignetteValues& values, int* cancel) {
  try {
    // The sniffer is given both the caller's flag and the current stage's cancel.
    qv_dng_abort_sniffer sniffer(cancel, CurrentStageCancel());
    qv_dng_host host(nullptr, &sniffer);
    dng_negative& negative = LensProcessNegative();
    // Five coefficients come from values.k, and the centre is a (vertical, horizontal) point of
    // fractions.
    const dng_vignette_radial_params params(std::vector<real64>(values.k, values.k + 5),
                                            dng_point_real64(values.centerY, values.centerX));
    dng_opcode_FixVignetteRadial opcode(params, dng_opcode::kFlag_None);
    // The no-op test comes before any buffer check, so all-zero coefficients return
    // kLensNothingApplied even for null views.
    if (params.IsNOP()) return kLensNothingApplied;
    if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr) return kLensToolkitFailure;
    // Source and destination must have the same layout, since each tile is read from one and
    // written at the same place in the other.
    if (src->stride != dst->stride || src->width != dst->width || src->height != dst->height) {
      return kLensToolkitFailure;
    }
    if (src->stride <= 0) return kLensToolkitFailure;
    std::unique_ptr<qv_dng_buffer_image> image = PlaneImage(*dst);
    std::unique_ptr<qv_dng_buffer_image> source = PlaneImage(*src);
    if (!image || !source) return kLensToolkitFailure;
    // Each tile goes from the source through the opcode into the destination: the same pixels as a copy
    // corrected in place, with one pass over the plane fewer.
    qv_lcp_inplace_vignette task(opcode, negative, *image, source.get());
    // Tiles cover the destination bounds, which the checks above make equal to the source's.
    host.PerformAreaTask(task, image->Bounds());
    return 0;
  } catch (const dng_exception& e) {
    return LensStatusOf(e);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CorrectLensGeometry(PlaneView* src, PlaneView* dst, const LensGeometryValues& values, int* cancel) {
  try {
    qv_dng_abort_sniffer sniffer(cancel, CurrentStageCancel());
    qv_dng_host host(nullptr, &sniffer);
    if (src == nullptr || dst == nullptr) return kLensToolkitFailure;
    std::unique_ptr<qv_dng_buffer_image> srcImage = PlaneImage(*src);
    std::unique_ptr<qv_dng_buffer_image> dstImage = PlaneImage(*dst);
    if (!srcImage || !dstImage || srcImage->Bounds() != dstImage->Bounds()) return kLensToolkitFailure;

    dng_vector radial[3];
    dng_vector tangential[3];
    // Each plane gets 4 radial and 2 tangential terms: mode 1 gives every plane set 0, and mode 3
    // gives each plane its own set.
    if (values.planeMode != 1 && values.planeMode != 3) return kLensUnsupportedPlaneMode;
    for (uint32 p = 0; p < 3; ++p) {
      const uint32 from = values.planeMode == 3 ? p : 0;
      radial[p] = dng_vector(4);
      for (uint32 i = 0; i < 4; ++i) radial[p][i] = values.radial[from][i];
      tangential[p] = dng_vector(2);
      for (uint32 i = 0; i < 2; ++i) tangential[p][i] = values.tangential[from][i];
    }
    // Half the image diagonal, about the centre of the truncated size.
    const real64 w = std::trunc(values.width);
    const real64 h = std::trunc(values.height);
    // For a 6000 x 4000 image the radius is hypot(3000, 2000), about 3605.55 pixels, and the
    // warp's normalised offsets are divided by it.
    const real64 radius = std::hypot(0.5 * w, 0.5 * h);

    std::unique_ptr<dng_warp_params> params =
        std::make_unique<qv_dng_warp_params_rectilinear>(3, radial, tangential, dng_point_real64(0.5, 0.5));
    // With no radial and no tangential effect on any plane, nothing is warped and dst is not
    // written.
    if (params->IsRadNOPAll() && params->IsTanNOPAll()) return kLensNothingApplied;

    // Equal vertical and horizontal radii keep the normalisation circular.
    const double radii[2] = {radius, radius};
    qv_lcp_filter_warp filter(*srcImage, *dstImage, params, radii, radial, tangential);
    // Initialize builds the resampling weights that the filter's source-area and window code
    // reads, so it must come before the area task.
    filter.Initialize(host);
    host.PerformAreaTask(filter, dstImage->Bounds());
    return 0;
  } catch (const dng_exception& e) {
    return LensStatusOf(e);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// ---------------------------------------------------------------------------------------------------------

int LensCorrectionStage(RawImageContext* context, bool distortion, bool chromaticAberration, bool vignetting) {
  // With no correction asked for, the plane is left as it is and no working memory is taken.
  if (!distortion && !chromaticAberration && !vignetting) return 0;
  if (context == nullptr || context->mRgb16Plane == nullptr) return -1;
  if (context->mWidth <= 0 || context->mHeight <= 0 || context->mRgb16Stride <= 0) return -1;
  // The working plane has the source's full size, stride included.
  const int64_t bytes = static_cast<int64_t>(context->mHeight) * context->mRgb16Stride;
  uint16_t* extra = static_cast<uint16_t*>(AlignedAlloc64(bytes));
  if (extra == nullptr) return -1;

  int cancel = 0;
  PlaneView src{context->mRgb16Plane, static_cast<uint64_t>(context->mWidth),
                static_cast<uint64_t>(context->mHeight), context->mRgb16Stride};
  PlaneView dst{extra, src.width, src.height, src.stride};
  bool extraHoldsResult = false;

  // Vignetting runs first, with src as the plane and dst as the working plane.
  if (vignetting && context->mVignetteModel != nullptr) {
    const VignetteModel& m = *context->mVignetteModel;
    LensVignetteValues v{};
    for (int i = 0; i < 5; ++i) v.k[i] = m.mCoefficients[i];
    v.centerX = m.mCenterX;
    v.centerY = m.mCenterY;
    const int r = CorrectLensVignetting(&src, &dst, v, &cancel);
    if (r != kLensNothingApplied) {
      if (r != 0) {
        AlignedFree64(extra);
        return r;
      }
      // After an applied step the views swap, so the next step reads the corrected pixels;
      // extraHoldsResult tracks which buffer holds the newest result.
      std::swap(src.data, dst.data);
      extraHoldsResult = true;
    }
  }

  int status = 0;
  if ((distortion || chromaticAberration) && context->mDistortionModel != nullptr) {
    const LensDistortionModel& m = *context->mDistortionModel;
    LensGeometryValues g{};
    g.planeMode = m.mPlaneMode;
    g.width = context->mWidth;
    g.height = context->mHeight;
    for (int p = 0; p < 3; ++p) {
      // Mode 1 fills all three planes from set 0, and any other mode takes each plane's own set;
      // the driver refuses modes other than 1 or 3.
      const int from = m.mPlaneMode == 1 ? 0 : p;
      for (int i = 0; i < 4; ++i) g.radial[p][i] = m.mRadialCoefficients[from][i];
      for (int i = 0; i < 2; ++i) g.tangential[p][i] = m.mTangentialCoefficients[from][i];
    }
    const int r = CorrectLensGeometry(&src, &dst, g, &cancel);
    if (r == kLensNothingApplied) {
      status = 0;
    } else if (r == 0) {
      // Each applied step flips the flag. Vignetting alone or warping alone leaves the result in
      // extra. Both together bring the result back to the original plane, since the warp then
      // writes from extra into it.
      extraHoldsResult = !extraHoldsResult;
    } else {
      // A failing warp's status is returned, and the working plane is freed whatever it holds.
      status = r;
    }
  }

  // Only a finished result in extra replaces the plane. Otherwise extra is freed and the plane
  // stays in place, even when it was the last step's destination.
  if (extraHoldsResult && status == 0) {
    AlignedFree64(context->mRgb16Plane);
    context->mRgb16Plane = extra;
  } else {
    AlignedFree64(extra);
  }
  return status;
}

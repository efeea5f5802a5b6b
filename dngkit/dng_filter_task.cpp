/*
 * Runs a filter as an area task. Start sizes and allocates one source buffer and one destination
 * buffer per thread. For each destination tile, Process fills the source buffer with SrcArea of
 * the tile from the source image, lets the subclass's ProcessArea compute the destination buffer,
 * and stores it into the destination image. Start must run before Process, and every thread index
 * passed to Process must be below the thread count given to Start.
 */
#include "dngkit/dng_filter_task.h"

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_safe_arithmetic.h"
#include "dngkit/dng_tag_types.h"

dng_filter_task::dng_filter_task(const char* name, const dng_image& srcImage, dng_image& dstImage)
    : dng_area_task(name),
      fSrcImage(srcImage),
      fDstImage(dstImage),
      fSrcPlane(0),
      fSrcPlanes(srcImage.Planes()),
      fSrcPixelType(srcImage.PixelType()),
      fDstPlane(0),
      fDstPlanes(dstImage.Planes()),
      fDstPixelType(dstImage.PixelType()) {}

dng_filter_task::~dng_filter_task() = default;

dng_rect dng_filter_task::SrcArea(const dng_rect& dstArea) { return dstArea; }

dng_point dng_filter_task::SrcTileSize(const dng_point& dstTileSize) {
  return SrcArea(dng_rect(0, 0, dstTileSize.v, dstTileSize.h)).Size();
}

namespace {

uint32 BufferBytes(const dng_point& size, uint32 planes, uint32 pixelType) {
  // A tile side of zero or less, or a pixel type with no known size, is a program error. Example:
  // a 256x256 tile with 3 planes of 2-byte samples needs 393216 bytes.
  if (size.v <= 0 || size.h <= 0) ThrowProgramError("Invalid filter task tile size");
  const uint32 pixelSize = TagTypeSize(pixelType);
  if (pixelSize == 0) ThrowProgramError("Invalid filter task pixel type");
  return SafeUint32Mult(static_cast<uint32>(size.v), static_cast<uint32>(size.h), planes, pixelSize);
}

// Lays a buffer out row-interleaved: each row holds plane after plane, each plane's samples side by side, so
// that filters read neighbouring samples of a plane from consecutive addresses.
void RowInterleave(dng_pixel_buffer& b) {
  // Example: a 100-pixel-wide area with 3 planes gets plane step 100 and row step 300, so the
  // sample at (row, col, plane) sits at row*300 + plane*100 + col.
  b.fColStep = 1;
  b.fPlaneStep = ConvertUint32ToInt32(b.fArea.W());
  b.fRowStep = ConvertUint32ToInt32(SafeUint32Mult(b.fArea.W(), b.fPlanes));
}

}  // namespace

void dng_filter_task::Start(uint32 threadCount, const dng_rect&, const dng_point& tileSize,
                            dng_memory_allocator* allocator, dng_abort_sniffer*) {
  dng_memory_allocator& memory = allocator != nullptr ? *allocator : gDefaultDNGMemoryAllocator;
  fDstTileSize = tileSize;
  fSrcTileSize = SrcTileSize(tileSize);
  const uint32 srcBytes = BufferBytes(fSrcTileSize, fSrcPlanes, fSrcPixelType);
  const uint32 dstBytes = BufferBytes(tileSize, fDstPlanes, fDstPixelType);
  // Buffers from an earlier Start are dropped, so a restart with fewer threads does not keep extra
  // ones.
  fSrcBuffer.clear();
  fDstBuffer.clear();
  for (uint32 i = 0; i < threadCount; ++i) {
    fSrcBuffer.emplace_back(memory.Allocate(srcBytes));
    fDstBuffer.emplace_back(memory.Allocate(dstBytes));
  }
}

void dng_filter_task::Process(uint32 threadIndex, const dng_rect& area, dng_abort_sniffer*) {
  if (threadIndex >= fSrcBuffer.size()) ThrowProgramError("Filter task thread index out of range");
  // A tile larger than the size Start allocated for would overrun the buffers, so it is refused
  // before any pixel is read.
  if (area.H() > static_cast<uint32>(fDstTileSize.v) || area.W() > static_cast<uint32>(fDstTileSize.h)) {
    ThrowMemoryFull("Area exceeds tile size.");
  }
  const dng_rect srcArea = SrcArea(area);
  if (srcArea.H() > static_cast<uint32>(fSrcTileSize.v) || srcArea.W() > static_cast<uint32>(fSrcTileSize.h)) {
    ThrowMemoryFull("Area exceeds tile size.");
  }
  // Each thread index selects its own pair of buffers, so concurrent calls do not write the same
  // memory in this class.
  dng_pixel_buffer src(srcArea, fSrcPlane, fSrcPlanes, fSrcPixelType, fSrcBuffer[threadIndex]->Buffer());
  RowInterleave(src);
  fSrcImage.Get(src, dng_image::edge_repeat);
  dng_pixel_buffer dst(area, fDstPlane, fDstPlanes, fDstPixelType, fDstBuffer[threadIndex]->Buffer());
  RowInterleave(dst);
  // ProcessArea runs only after the source buffer is filled, and the destination is stored only
  // after ProcessArea returns.
  ProcessArea(threadIndex, src, dst);
  fDstImage.Put(dst);
}

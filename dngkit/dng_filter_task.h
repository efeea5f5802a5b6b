// Filter tasks: area tasks that read a source area of one image into a per-thread buffer, compute a
// destination tile from it in ProcessArea, and write the tile to another image.
#pragma once

#include <memory>
#include <vector>

#include "dngkit/dng_area_task.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_memory.h"

class dng_filter_task : public dng_area_task {
 public:
  // Buffers default to the images' own planes and pixel types; a subclass may change fSrcPlane, fSrcPlanes,
  // fSrcPixelType, fDstPlane, fDstPlanes and fDstPixelType in its constructor (ttFloat buffers over 8 or
  // 16-bit images hold samples in [0, 1]; they are written back clamped and rounded).
  dng_filter_task(const char* name, const dng_image& srcImage, dng_image& dstImage);
  ~dng_filter_task() override;

  // The source area a destination area needs (the base: the same area).
  virtual dng_rect SrcArea(const dng_rect& dstArea);
  // The largest source area of any tile of dstTileSize (the base: the size of SrcArea of one such tile).
  virtual dng_point SrcTileSize(const dng_point& dstTileSize);

  // Computes dstBuffer's area from srcBuffer (which holds SrcArea of it, edge pixels repeated outside the
  // source image). Runs concurrently on every thread, each with its own buffers.
  virtual void ProcessArea(uint32 threadIndex, dng_pixel_buffer& srcBuffer, dng_pixel_buffer& dstBuffer) = 0;

  // Allocates one source and one destination buffer per thread from the allocator.
  void Start(uint32 threadCount, const dng_rect& dstArea, const dng_point& tileSize,
             dng_memory_allocator* allocator, dng_abort_sniffer* sniffer) override;
  // Fetches the tile's source area, calls ProcessArea and stores the result. Both buffers are laid out
  // row-interleaved: in each row the planes follow one another, each plane's samples side by side. A source area larger than
  // SrcTileSize allows throws dng_error_memory "Area exceeds tile size.".
  void Process(uint32 threadIndex, const dng_rect& area, dng_abort_sniffer* sniffer) override;

 protected:
  const dng_image& fSrcImage;
  dng_image& fDstImage;
  uint32 fSrcPlane;
  uint32 fSrcPlanes;
  uint32 fSrcPixelType;
  uint32 fDstPlane;
  uint32 fDstPlanes;
  uint32 fDstPixelType;
  dng_point fSrcTileSize;
  dng_point fDstTileSize;
  std::vector<std::unique_ptr<dng_memory_block>> fSrcBuffer;
  std::vector<std::unique_ptr<dng_memory_block>> fDstBuffer;
};

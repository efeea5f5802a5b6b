// Images of the DNG layer: a bounds rectangle, a plane count and a pixel type, with pixels reached through
// tile buffers. dng_simple_image keeps its pixels in one block of its own.
#pragma once

#include <memory>

#include "dngkit/dng_memory.h"
#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_rect.h"
#include "dngkit/dng_types.h"

class dng_image;

// A pixel buffer over part of an image, acquired from the image on construction and released on
// destruction. The area it describes is the image's answer to the request (it may be clipped).
class dng_tile_buffer : public dng_pixel_buffer {
 public:
  ~dng_tile_buffer();
  dng_tile_buffer(const dng_tile_buffer&) = delete;
  dng_tile_buffer& operator=(const dng_tile_buffer&) = delete;

  // Room for an image's own bookkeeping between acquiring and releasing.
  void* fRefData = nullptr;

 protected:
  dng_tile_buffer(const dng_image& image, const dng_rect& tile, bool dirty);

 private:
  const dng_image& fImage;
};

class dng_const_tile_buffer : public dng_tile_buffer {
 public:
  dng_const_tile_buffer(const dng_image& image, const dng_rect& tile) : dng_tile_buffer(image, tile, false) {}
};

class dng_dirty_tile_buffer : public dng_tile_buffer {
 public:
  dng_dirty_tile_buffer(dng_image& image, const dng_rect& tile) : dng_tile_buffer(image, tile, true) {}
};

class dng_image {
 public:
  enum edge_option {
    edge_none,    // only the part inside the bounds is read
    edge_zero,    // samples outside the bounds are 0
    edge_repeat,  // samples outside the bounds repeat the nearest edge sample
  };

  dng_image(const dng_rect& bounds, uint32 planes, uint32 pixelType);
  virtual ~dng_image();

  dng_image(const dng_image&) = delete;
  dng_image& operator=(const dng_image&) = delete;

  // A new image with its own copy of the pixels (the base copies into a dng_simple_image).
  virtual dng_image* Clone() const;

  const dng_rect& Bounds() const { return fBounds; }
  dng_point Size() const { return fBounds.Size(); }
  uint32 Width() const { return fBounds.W(); }
  uint32 Height() const { return fBounds.H(); }
  uint32 Planes() const { return fPlanes; }
  uint32 PixelType() const { return fPixelType; }
  uint32 PixelSize() const;
  uint32 PixelRange() const;

  // Changes the pixel type; a change of the pixel size throws "Cannot change pixel size for existing image".
  virtual void SetPixelType(uint32 pixelType);

  // The image's tile grid: tiles are this rectangle moved by multiples of its size (the base: the bounds).
  virtual dng_rect RepeatingTile() const;

  // Shrinks the bounds to r (which must lie inside them).
  virtual void Trim(const dng_rect& r);

  // Reads buffer.fArea (planes buffer.fPlane onward) into the buffer, converting to its pixel type (see
  // dng_pixel_buffer::CopyArea). Parts outside the bounds follow the edge option.
  void Get(dng_pixel_buffer& buffer, edge_option edgeOption = edge_none) const;
  // Writes the part of buffer.fArea inside the bounds, converting from the buffer's pixel type.
  void Put(const dng_pixel_buffer& buffer);

  // Copies area (inside both images) of planes from src.
  void CopyArea(const dng_image& src, const dng_rect& area, uint32 srcPlane, uint32 dstPlane, uint32 planes);
  void CopyArea(const dng_image& src, const dng_rect& area, uint32 plane, uint32 planes) {
    CopyArea(src, area, plane, plane, planes);
  }

  // Whether area of planes equals that of other.
  bool EqualArea(const dng_image& other, const dng_rect& area, uint32 plane, uint32 planes) const;

  void SetConstant(real64 value, const dng_rect& area);
  void SetConstant(real64 value) { SetConstant(value, fBounds); }

 protected:
  friend class dng_tile_buffer;

  // Points buffer at the image's memory for (part of) area; the base throws.
  virtual void AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const;
  virtual void ReleaseTileBuffer(dng_tile_buffer& buffer) const;
  // Reads / writes the part of buffer.fArea that lies inside the bounds, tile by tile.
  virtual void DoGet(dng_pixel_buffer& buffer) const;
  virtual void DoPut(const dng_pixel_buffer& buffer);

  dng_rect fBounds;
  uint32 fPlanes;
  uint32 fPixelType;
};

class dng_simple_image : public dng_image {
 public:
  // Interleaved samples, rows packed, from the allocator, all 0 (or left as the allocator gives them when
  // zeroed is false, for a caller that writes every sample before any is read).
  dng_simple_image(const dng_rect& bounds, uint32 planes, uint32 pixelType, dng_memory_allocator& allocator,
                   bool zeroed = true);
  ~dng_simple_image() override;

  dng_image* Clone() const override;
  void SetPixelType(uint32 pixelType) override;
  void Trim(const dng_rect& r) override;

  // The pixel buffer over the whole image.
  const dng_pixel_buffer& Buffer() const { return fBuffer; }
  dng_pixel_buffer& Buffer() { return fBuffer; }

 protected:
  void AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const override;

 private:
  dng_pixel_buffer fBuffer;
  std::unique_ptr<dng_memory_block> fMemory;
  dng_memory_allocator& fAllocator;
};

/*
 * Holds image pixels behind a tile interface: a derived image lends its pixel memory through
 * AcquireTileBuffer, and the base class reads, writes, copies and fills areas by splitting them
 * over the RepeatingTile grid with ForEachTile and opening one tile buffer per piece. Get adds
 * edge handling on top of DoGet, filling samples outside the bounds with zeros or with the nearest
 * edge sample. dng_simple_image keeps one interleaved block and lends a window of it, clipped to
 * its area, for any requested rectangle; since it keeps the base grid, its only tile is the whole
 * bounds.
 */
#include "dngkit/dng_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_safe_arithmetic.h"
#include "dngkit/dng_tag_types.h"

// Acquisition happens in the base constructor, so the buffer's area, steps and data come from the
// image before the derived constructor returns; the destructor always hands the buffer back
// through ReleaseTileBuffer.
dng_tile_buffer::dng_tile_buffer(const dng_image& image, const dng_rect& tile, bool dirty) : fImage(image) {
  fImage.AcquireTileBuffer(*this, tile, dirty);
}

dng_tile_buffer::~dng_tile_buffer() { fImage.ReleaseTileBuffer(*this); }

namespace {

// Calls f(piece) for every non-empty intersection of area with the tiles of the grid that tile spans.
template <typename F>
void ForEachTile(const dng_rect& grid, const dng_rect& area, F&& f) {
  // An empty area never reaches f; a grid with zero height or width counts as a single tile, so f
  // gets the whole area once.
  if (area.IsEmpty()) return;
  const int64 th = grid.H(), tw = grid.W();
  if (th == 0 || tw == 0) {
    f(area);
    return;
  }
  auto floorStart = [](int64 x, int64 base, int64 step) {
    int64 d = x - base;
    // Rounds toward minus infinity so that areas left of or above the grid origin still line up
    // with tiles: with base 0 and step 16, x = -1 gives -16 and x = 17 gives 16.
    int64 q = d >= 0 ? d / step : -((-d + step - 1) / step);
    return base + q * step;
  };
  for (int64 t = floorStart(area.t, grid.t, th); t < area.b; t += th)
    for (int64 l = floorStart(area.l, grid.l, tw); l < area.r; l += tw) {
      // Each piece is the tile clipped to the area, so the first and last tiles in each direction
      // are usually partial.
      dng_rect tile(static_cast<int32>(std::max<int64>(t, area.t)), static_cast<int32>(std::max<int64>(l, area.l)),
                    static_cast<int32>(std::min<int64>(t + th, area.b)),
                    static_cast<int32>(std::min<int64>(l + tw, area.r)));
      if (tile.NotEmpty()) f(tile);
    }
}

// A view of buffer restricted to area, whose samples of planes [plane, plane + planes) are those of the
// buffer's planes [bufferPlane, bufferPlane + planes).
dng_pixel_buffer View(dng_pixel_buffer& buffer, const dng_rect& area, uint32 bufferPlane, uint32 plane,
                      uint32 planes) {
  // The copy keeps the buffer's steps and pixel type; only fData moves, to the area's top-left
  // sample in bufferPlane, which is what lets the view number its planes from plane instead.
  dng_pixel_buffer v = buffer;
  v.fData = buffer.DirtyPixel(area.t, area.l, bufferPlane);
  v.fArea = area;
  v.fPlane = plane;
  v.fPlanes = planes;
  return v;
}

// Copies one pixel, in every plane the buffer holds, from (sr, sc) to (dr, dc) within the same
// buffer; both positions must lie in its area.
void CopySample(dng_pixel_buffer& b, int32 dr, int32 dc, int32 sr, int32 sc) {
  for (uint32 p = b.fPlane; p < b.fPlane + b.fPlanes; ++p)
    std::memcpy(b.DirtyPixel(dr, dc, p), b.ConstPixel(sr, sc, p), b.fPixelSize);
}

}  // namespace

dng_image::dng_image(const dng_rect& bounds, uint32 planes, uint32 pixelType)
    : fBounds(bounds), fPlanes(planes), fPixelType(pixelType) {
  // A plane count of zero is rejected at construction.
  if (planes == 0) ThrowProgramError("Image with no planes");
  (void)bounds.H();  // extents must fit
  (void)bounds.W();
}

dng_image::~dng_image() = default;

// The copy is left unzeroed because CopyArea fills every plane over the full bounds; the
// unique_ptr frees it if that copy throws.
dng_image* dng_image::Clone() const {
  std::unique_ptr<dng_simple_image> copy(
      new dng_simple_image(fBounds, fPlanes, fPixelType, gDefaultDNGMemoryAllocator, false));
  copy->CopyArea(*this, fBounds, 0, fPlanes);
  return copy.release();
}

uint32 dng_image::PixelSize() const { return TagTypeSize(fPixelType); }

// The range comes from a scratch buffer that carries nothing but the pixel type.
uint32 dng_image::PixelRange() const {
  dng_pixel_buffer b;
  b.fPixelType = fPixelType;
  return b.PixelRange();
}

void dng_image::SetPixelType(uint32 pixelType) {
  // Only a type with the same TagTypeSize is accepted, so sizes and steps derived from the old
  // type stay valid.
  if (TagTypeSize(pixelType) != PixelSize()) {
    Throw_dng_error(dng_error_unknown, "Cannot change pixel size for existing image");
  }
  fPixelType = pixelType;
}

dng_rect dng_image::RepeatingTile() const { return fBounds; }

void dng_image::Trim(const dng_rect& r) {
  // r equal to the bounds is accepted; the base only narrows the rectangle and moves no pixels.
  if (!fBounds.Encloses(r)) ThrowProgramError("Trim outside the image");
  fBounds = r;
}

// Get and Put throw for an image that overrides neither this nor DoGet and DoPut; CopyArea and
// SetConstant always come through here.
void dng_image::AcquireTileBuffer(dng_tile_buffer&, const dng_rect&, bool) const {
  ThrowProgramError("dng_image::AcquireTileBuffer is not implemented");
}

void dng_image::ReleaseTileBuffer(dng_tile_buffer&) const {}

void dng_image::DoGet(dng_pixel_buffer& buffer) const {
  // Only the part inside the bounds is read; samples of the buffer outside it are left untouched,
  // which Get relies on.
  const dng_rect inner = buffer.fArea & fBounds;
  ForEachTile(RepeatingTile(), inner, [&](const dng_rect& piece) {
    dng_const_tile_buffer tile(*this, piece);
    // The image must lend at least the whole piece; a clipped answer means its lent areas do not
    // match its RepeatingTile grid.
    if (!tile.fArea.Encloses(piece)) ThrowProgramError("Tile buffer does not cover its tile");
    buffer.CopyArea(tile, piece, buffer.fPlane, buffer.fPlanes);
  });
}

void dng_image::DoPut(const dng_pixel_buffer& buffer) {
  const dng_rect inner = buffer.fArea & fBounds;
  ForEachTile(RepeatingTile(), inner, [&](const dng_rect& piece) {
    dng_dirty_tile_buffer tile(*this, piece);
    if (!tile.fArea.Encloses(piece)) ThrowProgramError("Tile buffer does not cover its tile");
    tile.CopyArea(buffer, piece, buffer.fPlane, buffer.fPlanes);
  });
}

void dng_image::Get(dng_pixel_buffer& buffer, edge_option edgeOption) const {
  const dng_rect area = buffer.fArea;
  if (area.IsEmpty()) return;
  // The plane range is checked here; DoGet does not check it.
  if (buffer.fPlane + buffer.fPlanes > fPlanes) ThrowProgramError("Planes outside the image");
  const dng_rect inner = area & fBounds;
  // With edge_none, or when nothing lies outside, only the inside is read and any outside samples
  // keep what the buffer already held.
  if (edgeOption == edge_none || fBounds.Encloses(area)) {
    DoGet(buffer);
    return;
  }
  if (edgeOption == edge_zero) {
    // Zeroing the whole area and then letting DoGet overwrite the inside leaves zeros exactly
    // outside the bounds.
    buffer.SetConstant(area, buffer.fPlane, buffer.fPlanes, 0.0);
    DoGet(buffer);
    return;
  }
  if (fBounds.IsEmpty()) ThrowProgramError("Edge repetition of an empty image");
  // Partly inside: read the inside, copy its top and bottom rows outward over the inner columns,
  // then its leftmost and rightmost columns across every row; because that last pass also covers
  // the rows just filled, the corners take the corner samples of the inner rectangle.
  if (inner.NotEmpty()) {
    DoGet(buffer);
    for (int32 row = area.t; row < inner.t; ++row)
      for (int32 col = inner.l; col < inner.r; ++col) CopySample(buffer, row, col, inner.t, col);
    for (int32 row = inner.b; row < area.b; ++row)
      for (int32 col = inner.l; col < inner.r; ++col) CopySample(buffer, row, col, inner.b - 1, col);
    for (int32 row = area.t; row < area.b; ++row) {
      for (int32 col = area.l; col < inner.l; ++col) CopySample(buffer, row, col, row, inner.l);
      for (int32 col = inner.r; col < area.r; ++col) CopySample(buffer, row, col, row, inner.r - 1);
    }
    return;
  }
  // The area lies wholly outside: read the edge pixels nearest to it and spread them.
  const dng_rect core(Pin_int32(fBounds.t, area.t, fBounds.b - 1), Pin_int32(fBounds.l, area.l, fBounds.r - 1),
                      Pin_int32(fBounds.t, area.b - 1, fBounds.b - 1) + 1,
                      Pin_int32(fBounds.l, area.r - 1, fBounds.r - 1) + 1);
  // core is the nearest band of real pixels: bounds (0,0,10,10) and area (12,3,14,5) give core
  // (9,3,10,5), one row of two pixels. Each side of core is at least one pixel, so temp is never
  // empty.
  std::vector<uint8> temp(static_cast<size_t>(core.H()) * core.W() * buffer.fPlanes * buffer.fPixelSize);
  dng_pixel_buffer edge(core, buffer.fPlane, buffer.fPlanes, buffer.fPixelType, temp.data());
  DoGet(edge);
  for (int32 row = area.t; row < area.b; ++row)
    for (int32 col = area.l; col < area.r; ++col) {
      // Each area sample takes the clamped core position; in the example, pixel (13,4) takes
      // (9,4).
      const int32 sr = Pin_int32(core.t, row, core.b - 1), sc = Pin_int32(core.l, col, core.r - 1);
      for (uint32 p = buffer.fPlane; p < buffer.fPlane + buffer.fPlanes; ++p)
        std::memcpy(buffer.DirtyPixel(row, col, p), edge.ConstPixel(sr, sc, p), buffer.fPixelSize);
    }
}

void dng_image::Put(const dng_pixel_buffer& buffer) {
  // An empty or wholly outside area needs no special case, because ForEachTile then finds no
  // pieces.
  if (buffer.fPlane + buffer.fPlanes > fPlanes) ThrowProgramError("Planes outside the image");
  DoPut(buffer);
}

void dng_image::CopyArea(const dng_image& src, const dng_rect& area, uint32 srcPlane, uint32 dstPlane,
                         uint32 planes) {
  // area must lie in both images; the pieces follow this image's grid, and src.Get handles src's
  // own tiling.
  if (!fBounds.Encloses(area) || !src.Bounds().Encloses(area)) ThrowProgramError("CopyArea outside an image");
  if (dstPlane + planes > fPlanes || srcPlane + planes > src.Planes()) ThrowProgramError("CopyArea planes");
  ForEachTile(RepeatingTile(), area, [&](const dng_rect& piece) {
    dng_dirty_tile_buffer tile(*this, piece);
    if (!tile.fArea.Encloses(piece)) ThrowProgramError("Tile buffer does not cover its tile");
    // The view writes straight into the lent memory at dstPlane while carrying srcPlane as its
    // plane number, so src.Get reads source planes srcPlane onward into destination planes
    // dstPlane onward; edge_none is enough because area lies inside src.
    dng_pixel_buffer view = View(tile, piece, dstPlane, srcPlane, planes);
    src.Get(view);
  });
}

bool dng_image::EqualArea(const dng_image& other, const dng_rect& area, uint32 plane, uint32 planes) const {
  if (area.IsEmpty()) return true;
  // Different pixel types count as unequal even when the values would match, because rows are
  // compared byte for byte.
  if (fPixelType != other.PixelType()) return false;
  const uint32 size = PixelSize();
  bool equal = true;
  // One row at a time keeps the temporary memory small.
  std::vector<uint8> a(static_cast<size_t>(area.W()) * planes * size), b(a.size());
  for (int32 row = area.t; row < area.b && equal; ++row) {
    dng_rect line(row, area.l, row + 1, area.r);
    dng_pixel_buffer ba(line, plane, planes, fPixelType, a.data());
    dng_pixel_buffer bb(line, plane, planes, fPixelType, b.data());
    Get(ba);
    other.Get(bb);
    // The loop ends at the first row that differs.
    equal = a == b;
  }
  return equal;
}

void dng_image::SetConstant(real64 value, const dng_rect& area) {
  // The area is clipped to the bounds, and every plane of the image is set to the value.
  ForEachTile(RepeatingTile(), area & fBounds, [&](const dng_rect& piece) {
    dng_dirty_tile_buffer tile(*this, piece);
    tile.SetConstant(piece, 0, fPlanes, value);
  });
}

dng_simple_image::dng_simple_image(const dng_rect& bounds, uint32 planes, uint32 pixelType,
                                   dng_memory_allocator& allocator, bool zeroed)
    : dng_image(bounds, planes, pixelType), fAllocator(allocator) {
  const uint32 pixelSize = TagTypeSize(pixelType);
  if (pixelSize == 0) ThrowProgramError("Unsupported pixel type");
  // The byte count must fit in 32 bits: 4000 x 6000 pixels x 3 planes x 2 bytes is 144,000,000 and
  // fits.
  const uint32 bytes = SafeUint32Mult(bounds.H(), bounds.W(), planes, pixelSize);
  fMemory.reset(allocator.Allocate(bytes));
  if (zeroed) std::memset(fMemory->Buffer(), 0, bytes);
  fBuffer = dng_pixel_buffer(bounds, 0, planes, pixelType, fMemory->Buffer());
}

dng_simple_image::~dng_simple_image() = default;

dng_image* dng_simple_image::Clone() const {
  // The copy keeps the same allocator and is unzeroed, because the buffer-to-buffer copy fills
  // every sample.
  std::unique_ptr<dng_simple_image> copy(new dng_simple_image(fBounds, fPlanes, fPixelType, fAllocator, false));
  copy->fBuffer.CopyArea(fBuffer, fBounds, 0, fPlanes);
  return copy.release();
}

void dng_simple_image::SetPixelType(uint32 pixelType) {
  dng_image::SetPixelType(pixelType);
  // The base has already rejected any size change, so the steps stay valid and only the type and
  // size fields change.
  fBuffer.fPixelType = pixelType;
  fBuffer.fPixelSize = TagTypeSize(pixelType);
}

void dng_simple_image::Trim(const dng_rect& r) {
  dng_image::Trim(r);
  // Trimming keeps the original block and its steps; only the origin moves to r's top-left, so
  // later Trim calls still address the same memory.
  fBuffer.fData = fBuffer.DirtyPixel(r.t, r.l, 0);
  fBuffer.fArea = r;
}

void dng_simple_image::AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const {
  // A request partly outside the image gets only the part inside, so callers must check the area
  // they get back.
  const dng_rect clipped = area & fBuffer.fArea;
  buffer.fArea = clipped;
  buffer.fPlane = fBuffer.fPlane;
  buffer.fPlanes = fBuffer.fPlanes;
  buffer.fRowStep = fBuffer.fRowStep;
  buffer.fColStep = fBuffer.fColStep;
  buffer.fPlaneStep = fBuffer.fPlaneStep;
  buffer.fPixelType = fBuffer.fPixelType;
  buffer.fPixelSize = fBuffer.fPixelSize;
  // const_cast lets a const image lend writable memory for dirty buffers; an empty clip keeps the
  // old origin instead of addressing a pixel outside the block.
  buffer.fData = clipped.IsEmpty() ? fBuffer.fData : const_cast<void*>(fBuffer.ConstPixel(clipped.t, clipped.l, 0));
  buffer.fDirty = dirty;
}

/*
 * Parses, stores and runs DNG opcode lists, with two opcodes implemented here: radial vignette
 * correction, done in place, and rectilinear warp, which writes a new image. Parse reads
 * big-endian records and builds a typed opcode for each known id; any other id is kept as raw
 * bytes. Apply then runs the opcodes in list order. In-place opcodes go through
 * dng_inplace_opcode_task: Start allocates one buffer per thread and calls Prepare, then each
 * Process reads a tile with Get, changes it with ProcessArea and writes it back with Put. Spool
 * writes the list back through PutHeaderAndData.
 */
#include "dngkit/dng_opcodes.h"

#include <algorithm>
#include <cmath>

#include "dngkit/dng_area_task.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_opcodes_lanes.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag_types.h"

// ---------------------------------------------------------------------------------------------------------
// dng_opcode

dng_opcode::dng_opcode(uint32 opcodeID, uint32 minVersion, uint32 flags)
    : fOpcodeID(opcodeID), fMinVersion(minVersion), fFlags(flags) {}

dng_opcode::~dng_opcode() = default;

// The size goes out before the data so a reader can skip an opcode it does not know. The position
// check afterwards throws when a subclass's PutData and DataSize disagree.
void dng_opcode::PutHeaderAndData(dng_stream& stream) const {
  stream.Put_uint32(fOpcodeID);
  stream.Put_uint32(fMinVersion);
  stream.Put_uint32(fFlags);
  stream.Put_uint32(DataSize());
  const uint64 start = stream.Position();
  PutData(stream);
  if (stream.Position() - start != DataSize()) ThrowProgramError("Opcode wrote the wrong number of bytes");
}

// The default does nothing, so opcodes that never use dng_inplace_opcode_task need not override
// it.
void dng_opcode::Prepare(dng_negative&, uint32, const dng_point&, const dng_rect&, uint32, uint32,
                         dng_memory_allocator&) {}

void dng_opcode::ProcessArea(dng_negative&, uint32, dng_pixel_buffer&, const dng_rect&, const dng_rect&) {}

// ---------------------------------------------------------------------------------------------------------
// dng_inplace_opcode_task

dng_inplace_opcode_task::dng_inplace_opcode_task(dng_opcode& opcode, dng_negative& negative, dng_image& image,
                                                 const char* name)
    : dng_area_task(name), fOpcode(opcode), fNegative(negative), fImage(image),
      fPixelType(opcode.BufferPixelType(image.PixelType())) {}

dng_inplace_opcode_task::~dng_inplace_opcode_task() = default;

// The size is worked out in 64 bits so the limit check sees the true product. For example, a
// 256×256 tile with 3 planes of ttFloat (4 bytes) gives 786,432 bytes. Anything above 0xFFFFFFFF
// throws, because Allocate takes a uint32. Each thread gets its own buffer, so ProcessArea calls
// never share storage. Prepare runs last, once the buffers exist.
void dng_inplace_opcode_task::Start(uint32 threadCount, const dng_rect&, const dng_point& tileSize,
                                    dng_memory_allocator* allocator, dng_abort_sniffer*) {
  dng_memory_allocator& a = allocator ? *allocator : gDefaultDNGMemoryAllocator;
  fTileSize = tileSize;
  const uint64 bytes = static_cast<uint64>(tileSize.v) * static_cast<uint64>(tileSize.h) * fImage.Planes() *
                       TagTypeSize(fPixelType);
  if (bytes > 0xFFFFFFFFull) ThrowMemoryFull("Tile buffer too large");
  // Clearing first means a repeated Start replaces the earlier buffers instead of adding to them.
  fBuffers.clear();
  for (uint32 t = 0; t < threadCount; ++t) fBuffers.emplace_back(a.Allocate(static_cast<uint32>(bytes)));
  fOpcode.Prepare(fNegative, threadCount, tileSize, fImage.Bounds(), fImage.Planes(), fPixelType, a);
}

void dng_inplace_opcode_task::Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer*) {
  // The buffer was sized in Start for fTileSize, so a larger tile or an unknown thread index would
  // run past it.
  if (threadIndex >= fBuffers.size() || tile.H() > static_cast<uint32>(fTileSize.v) ||
      tile.W() > static_cast<uint32>(fTileSize.h)) {
    ThrowProgramError("Tile exceeds the in-place opcode buffer");
  }
  // The buffer covers all planes of the tile in fPixelType. Get converts the image's samples into
  // that type, and Put converts them back.
  dng_pixel_buffer buffer(tile, 0, fImage.Planes(), fPixelType, fBuffers[threadIndex]->Buffer());
  fImage.Get(buffer);
  fOpcode.ProcessArea(fNegative, threadIndex, buffer, tile, fImage.Bounds());
  fImage.Put(buffer);
}

// ---------------------------------------------------------------------------------------------------------

dng_opcode_Unknown::dng_opcode_Unknown(uint32 opcodeID, uint32 minVersion, uint32 flags, std::vector<uint8> data)
    : dng_opcode(opcodeID, minVersion, flags), fData(std::move(data)) {}

void dng_opcode_Unknown::PutData(dng_stream& stream) const {
  // With no data nothing is written, which matches a DataSize of 0.
  if (!fData.empty()) stream.Put(fData.data(), static_cast<uint32>(fData.size()));
}

void dng_opcode_Unknown::Apply(dng_host&, dng_negative&, std::unique_ptr<dng_image>&) {
  // An optional unknown opcode is quietly skipped.
  if (!Optional()) ThrowBadFormat("Unknown opcode that is not optional");
}

// ---------------------------------------------------------------------------------------------------------
// FixVignetteRadial

dng_opcode_FixVignetteRadial::dng_opcode_FixVignetteRadial(const dng_vignette_radial_params& params, uint32 flags)
    : dng_opcode(dngOpcode_FixVignetteRadial, dngVersion_1_3_0_0, flags), fParams(params) {
  if (!fParams.IsValid()) ThrowBadFormat("Invalid vignette parameters");
}

dng_opcode_FixVignetteRadial::dng_opcode_FixVignetteRadial(dng_stream& stream, uint32 minVersion, uint32 flags,
                                                           uint32 dataSize)
    : dng_opcode(dngOpcode_FixVignetteRadial, minVersion, flags) {
  // The record holds kNumTerms coefficients followed by the centre's h and v, all 8-byte reals.
  // That is 56 bytes in total, which assumes five coefficients.
  if (dataSize != 7 * 8) ThrowBadFormat("Bad FixVignetteRadial size");
  std::vector<real64> k(dng_vignette_radial_params::kNumTerms);
  for (real64& v : k) v = stream.Get_real64();
  const real64 cx = stream.Get_real64();
  const real64 cy = stream.Get_real64();
  // The centre is stored with h first, but the point is built as (v, h).
  fParams = dng_vignette_radial_params(k, dng_point_real64(cy, cx));
  if (!fParams.IsValid()) ThrowBadFormat("Invalid vignette parameters");
}

void dng_opcode_FixVignetteRadial::PutData(dng_stream& stream) const {
  // Written in the same order the stream constructor reads: coefficients, then h, then v.
  for (uint32 i = 0; i < dng_vignette_radial_params::kNumTerms; ++i) stream.Put_real64(fParams.fParams[i]);
  stream.Put_real64(fParams.fCenter.h);
  stream.Put_real64(fParams.fCenter.v);
}

uint32 dng_opcode_FixVignetteRadial::BufferPixelType(uint32) const { return ttFloat; }

namespace {

// The optical centre in pixels and the squared distance from it to the farthest pixel of the bounds.
struct vignette_geometry {
  real64 cx, cy, m2;
  // The centre is a fraction of the span from the first to the last pixel centre. Example: l=0,
  // r=4001, t=0, b=3001 with centre (0.5, 0.5) gives cx=2000, cy=1500. Then mx=2000, my=1500, and
  // m2 = 4,000,000 + 2,250,000 = 6,250,000. m2 is 0 only when both spans collapse, for example in
  // a 1×1 image.
  vignette_geometry(const dng_vignette_radial_params& params, const dng_rect& bounds) {
    const real64 x0 = bounds.l, y0 = bounds.t;
    const real64 x1 = bounds.r - 1.0, y1 = bounds.b - 1.0;
    cx = x0 + params.fCenter.h * (x1 - x0);
    cy = y0 + params.fCenter.v * (y1 - y0);
    const real64 mx = std::max(std::fabs(x0 - cx), std::fabs(x1 - cx));
    const real64 my = std::max(std::fabs(y0 - cy), std::fabs(y1 - cy));
    m2 = mx * mx + my * my;
  }
};

}  // namespace

real64 dng_opcode_FixVignetteRadial::Gain(const dng_vignette_radial_params& params, const dng_rect& bounds,
                                          int32 row, int32 col) {
  const vignette_geometry g(params, bounds);
  // With no distance to normalise by, every pixel takes the gain at r² = 0, which also avoids
  // dividing by zero.
  if (g.m2 <= 0.0) return params.EvaluateGain(0.0);
  const real64 dx = col - g.cx, dy = row - g.cy;
  // The argument is the normalised r², which is 1 at the farthest corner.
  return params.EvaluateGain((dx * dx + dy * dy) / g.m2);
}

void dng_opcode_FixVignetteRadial::ProcessArea(dng_negative&, uint32, dng_pixel_buffer& buffer,
                                               const dng_rect& dstArea, const dng_rect& imageBounds) {
  if (buffer.fPixelType != ttFloat) ThrowProgramError("FixVignetteRadial needs a float buffer");
  // The same arithmetic as Gain, with the geometry worked out once per area and the gains of a row worked
  // out before they are applied.
  const vignette_geometry geo(fParams, imageBounds);
  const uint32 planes = buffer.fPlanes;
  constexpr int32 kChunk = 256;
  real32 gains[kChunk];
  for (int32 row = dstArea.t; row < dstArea.b; ++row) {
    const real64 dy = row - geo.cy;
    const real64 dy2 = dy * dy;
    for (int32 col0 = dstArea.l; col0 < dstArea.r; col0 += kChunk) {
      // Columns are handled in chunks that fit the gains array. For example, a width of 600 gives
      // chunks of 256, 256 and 88.
      const int32 count = std::min<int32>(kChunk, dstArea.r - col0);
      int32 done = 0;
      if (geo.m2 <= 0.0) {
        const real32 g = static_cast<real32>(fParams.EvaluateGain(0.0));
        for (; done < count; ++done) gains[done] = g;
      } else {
        // The vector kernel fills a prefix of gains and returns how many it filled, which may be
        // fewer than count. The scalar loop below fills the rest with the same formula.
        done = dng_vignette_gains_lanes(fParams.fParams.data(), static_cast<uint32>(fParams.fParams.size()), dy2,
                                        geo.cx, geo.m2, col0, count, gains);
      }
      for (; done < count; ++done) {
        const real64 dx = (col0 + done) - geo.cx;
        gains[done] = static_cast<real32>(fParams.EvaluateGain((dx * dx + dy2) / geo.m2));
      }
      // One gain serves every plane of a pixel, so the gains are worked out once per chunk and
      // then applied to each plane.
      for (uint32 p = 0; p < planes; ++p) {
        real32* s = buffer.DirtyPixel_real32(row, col0, buffer.fPlane + p);
        if (buffer.fColStep == 1) {
          // The vector kernel likewise returns how many samples it handled. The loop after it
          // finishes the rest with the same multiply and clip to [0, 1].
          int32 c = dng_vignette_apply_lanes(gains, count, s);
          for (; c < count; ++c) s[c] = Pin_real32(0.0f, s[c] * gains[c], 1.0f);
        } else {
          for (int32 c = 0; c < count; ++c) {
            // The offset is widened to 64 bits before multiplying by the column step.
            real32* sp = s + static_cast<int64>(c) * buffer.fColStep;
            *sp = Pin_real32(0.0f, *sp * gains[c], 1.0f);
          }
        }
      }
    }
  }
}

void dng_opcode_FixVignetteRadial::Apply(dng_host& host, dng_negative& negative, std::unique_ptr<dng_image>& image) {
  // A missing image or a NOP opcode leaves the image untouched. Otherwise the task changes the
  // image where it is, tile by tile, on the host's threads.
  if (!image || IsNOP()) return;
  dng_inplace_opcode_task task(*this, negative, *image);
  host.PerformAreaTask(task, image->Bounds());
}

// ---------------------------------------------------------------------------------------------------------
// WarpRectilinear

dng_opcode_WarpRectilinear::dng_opcode_WarpRectilinear(const dng_warp_params_rectilinear& params, uint32 flags)
    : dng_opcode(dngOpcode_WarpRectilinear, dngVersion_1_3_0_0, flags), fParams(params) {
  if (!fParams.IsValid()) ThrowBadFormat("Invalid warp parameters");
}

dng_opcode_WarpRectilinear::dng_opcode_WarpRectilinear(dng_stream& stream, uint32 minVersion, uint32 flags,
                                                       uint32 dataSize)
    : dng_opcode(dngOpcode_WarpRectilinear, minVersion, flags) {
  // At least 4 bytes are needed to read the plane count. The plane range is checked before the
  // size product, so planes × 48 stays small. Each plane holds 4 radial and 2 tangential reals (48
  // bytes), and the centre takes 16 more. For example, 3 planes give 4 + 144 + 16 = 164 bytes.
  if (dataSize < 4) ThrowBadFormat("Bad WarpRectilinear size");
  const uint32 planes = stream.Get_uint32();
  if (planes < 1 || planes > kMaxColorPlanes || dataSize != 4 + planes * 48 + 16) {
    ThrowBadFormat("Bad WarpRectilinear size");
  }
  fParams.fPlanes = planes;
  for (uint32 p = 0; p < planes; ++p) {
    // The vectors are sized to 4 and 2 before their entries are filled.
    fParams.fRadParams[p] = dng_vector(4);
    fParams.fTanParams[p] = dng_vector(2);
    for (uint32 i = 0; i < 4; ++i) fParams.fRadParams[p][i] = stream.Get_real64();
    for (uint32 i = 0; i < 2; ++i) fParams.fTanParams[p][i] = stream.Get_real64();
  }
  fParams.fCenter.h = stream.Get_real64();
  fParams.fCenter.v = stream.Get_real64();
  if (!fParams.IsValid()) ThrowBadFormat("Invalid warp parameters");
}

// This must match PutData's output exactly, or PutHeaderAndData throws.
uint32 dng_opcode_WarpRectilinear::DataSize() const { return 4 + fParams.fPlanes * 48 + 16; }

void dng_opcode_WarpRectilinear::PutData(dng_stream& stream) const {
  stream.Put_uint32(fParams.fPlanes);
  for (uint32 p = 0; p < fParams.fPlanes; ++p) {
    for (uint32 i = 0; i < 4; ++i) stream.Put_real64(fParams.fRadParams[p][i]);
    for (uint32 i = 0; i < 2; ++i) stream.Put_real64(fParams.fTanParams[p][i]);
  }
  stream.Put_real64(fParams.fCenter.h);
  stream.Put_real64(fParams.fCenter.v);
}

bool dng_opcode_WarpRectilinear::IsValidForNegative(const dng_negative& negative) const {
  // Either one parameter set shared by all planes, or one set per colour channel of the negative.
  return fParams.fPlanes == 1 || fParams.fPlanes == negative.ColorChannels();
}

uint32 dng_opcode_WarpRectilinear::BufferPixelType(uint32) const { return ttFloat; }

namespace {

// Writes each destination pixel from the source position the warp gives, bilinearly interpolated (edge
// pixels repeated outside the source).
class warp_task : public dng_area_task {
 public:
  // fSrc and fParams are references, so the source image and the opcode must outlive the task.
  warp_task(const dng_image& src, dng_image& dst, const dng_warp_params_rectilinear& params)
      : dng_area_task("dng_warp_task"), fSrc(src), fDst(dst), fParams(params), fSrcFloat(nullptr) {}

  void Start(uint32, const dng_rect&, const dng_point&, dng_memory_allocator* allocator, dng_abort_sniffer*) override {
    // A 16-bit image held in memory is read where it is, each sample converted as it is used, exactly as the
    // float copy below would hold it; any other source is read once into a float copy.
    const auto* simple = dynamic_cast<const dng_simple_image*>(&fSrc);
    // The fast path is taken only when the buffer covers the whole image, so every coordinate
    // Sample can ask for lies within it.
    if (simple != nullptr && simple->Buffer().fPixelType == ttShort && simple->Buffer().fArea == fSrc.Bounds()) {
      fSrcBuffer = &simple->Buffer();
      return;
    }
    // fSrcFloat owns this copy for the task's lifetime, and fSrcBuffer points into it.
    fSrcFloat = std::make_unique<dng_simple_image>(fSrc.Bounds(), fSrc.Planes(), ttFloat,
                                                   allocator ? *allocator : gDefaultDNGMemoryAllocator);
    fSrc.Get(fSrcFloat->Buffer());
    fSrcBuffer = &fSrcFloat->Buffer();
  }

  void Process(uint32, const dng_rect& tile, dng_abort_sniffer*) override {
    const dng_rect& bounds = fDst.Bounds();
    // This is the same centre and farthest-corner geometry as the vignette, recomputed for each
    // tile. Here m is the distance itself, not its square.
    const real64 x0 = bounds.l, y0 = bounds.t, x1 = bounds.r - 1.0, y1 = bounds.b - 1.0;
    const real64 cx = x0 + fParams.fCenter.h * (x1 - x0);
    const real64 cy = y0 + fParams.fCenter.v * (y1 - y0);
    const real64 mx = std::max(std::fabs(x0 - cx), std::fabs(x1 - cx));
    const real64 my = std::max(std::fabs(y0 - cy), std::fabs(y1 - cy));
    const real64 m = std::sqrt(mx * mx + my * my);
    // When m is 0, dx and dy are 0 for every pixel, so each pixel samples the centre.
    const real64 invM = m > 0.0 ? 1.0 / m : 0.0;
    // Every sample of the tile is written below.
    dng_simple_image out(tile, fDst.Planes(), ttFloat, gDefaultDNGMemoryAllocator, false);
    const dng_pixel_buffer& sb = *fSrcBuffer;
    const dng_rect& sr = sb.fArea;
    const bool shorts = sb.fPixelType == ttShort;
    for (int32 row = tile.t; row < tile.b; ++row) {
      for (int32 col = tile.l; col < tile.r; ++col) {
        // Coordinates are normalised by m before the polynomial. Identity parameters (radial
        // [1,0,0,0], tangential [0,0]) give f=1 with no tangential shift, so sx = cx + m·dx = col
        // when m > 0.
        const real64 dx = (col - cx) * invM, dy = (row - cy) * invM;
        const real64 r2 = dx * dx + dy * dy;
        for (uint32 p = 0; p < fDst.Planes(); ++p) {
          // A single parameter set serves every plane. Otherwise Apply has already checked that
          // the plane counts match.
          const uint32 k = fParams.fPlanes == 1 ? 0 : std::min(p, fParams.fPlanes - 1);
          const dng_vector& kr = fParams.fRadParams[k];
          const dng_vector& kt = fParams.fTanParams[k];
          const real64 f = kr[0] + kr[1] * r2 + kr[2] * r2 * r2 + kr[3] * r2 * r2 * r2;
          const real64 dxt = kt[0] * (2.0 * dx * dy) + kt[1] * (r2 + 2.0 * dx * dx);
          const real64 dyt = kt[1] * (2.0 * dx * dy) + kt[0] * (r2 + 2.0 * dy * dy);
          const real64 sx = cx + m * (f * dx + dxt);
          const real64 sy = cy + m * (f * dy + dyt);
          *out.Buffer().DirtyPixel_real32(row, col, p) =
              shorts ? Sample<uint16>(sb, sr, sy, sx, p) : Sample<real32>(sb, sr, sy, sx, p);
        }
      }
    }
    // Put converts the float tile into the destination image's pixel type.
    fDst.Put(out.Buffer());
  }

 private:
  // A sample as a float in [0, 1]: 16-bit samples scaled as the pixel buffers convert them.
  static real32 Value(const real32* v) { return *v; }
  // 16-bit samples map to [0, 1]: 65535 becomes 1.0.
  static real32 Value(const uint16* v) { return static_cast<real32>(*v) * (1.0f / 65535.0f); }

  template <typename T>
  static real32 Sample(const dng_pixel_buffer& b, const dng_rect& r, real64 y, real64 x, uint32 p) {
    // A non-finite source position gives a sample of 0.
    if (!std::isfinite(x) || !std::isfinite(y)) return 0.0f;
    // Pinning to the source rectangle repeats the edge pixels for positions outside it.
    x = Pin_real64(r.l, x, r.r - 1.0);
    y = Pin_real64(r.t, y, r.b - 1.0);
    const int32 ix = static_cast<int32>(std::floor(x)), iy = static_cast<int32>(std::floor(y));
    // At the last column or row both neighbours are the same pixel, so the interpolation reads
    // only existing pixels. For example, x=10.25 gives ix=10, fx=0.25, and top = a + 0.25·(c − a).
    const int32 ix1 = std::min(ix + 1, r.r - 1), iy1 = std::min(iy + 1, r.b - 1);
    const real64 fx = x - ix, fy = y - iy;
    auto at = [&](int32 row, int32 col) { return Value(static_cast<const T*>(b.ConstPixel(row, col, p))); };
    const real64 a = at(iy, ix), c = at(iy, ix1);
    const real64 d = at(iy1, ix), e = at(iy1, ix1);
    const real64 top = a + (c - a) * fx, bottom = d + (e - d) * fx;
    return static_cast<real32>(Pin_real64(0.0, top + (bottom - top) * fy, 1.0));
  }

  const dng_image& fSrc;
  dng_image& fDst;
  const dng_warp_params_rectilinear& fParams;
  std::unique_ptr<dng_simple_image> fSrcFloat;
  // Points either at the source image's own 16-bit buffer or at fSrcFloat's buffer, as chosen in
  // Start.
  const dng_pixel_buffer* fSrcBuffer = nullptr;
};

}  // namespace

void dng_opcode_WarpRectilinear::Apply(dng_host& host, dng_negative&, std::unique_ptr<dng_image>& image) {
  if (!image || IsNOP()) return;
  // IsValidForNegative compares against the negative's colour channels; this check compares
  // against the image's actual planes.
  if (fParams.fPlanes != 1 && fParams.fPlanes != image->Planes()) ThrowBadFormat("Warp plane count mismatch");
  // The task writes every pixel of the new image, on the host's threads: it is not cleared first.
  std::unique_ptr<dng_image> dst(
      new dng_simple_image(image->Bounds(), image->Planes(), image->PixelType(), host.Allocator(), false));
  warp_task task(*image, *dst, fParams);
  // The old image stays alive until the task has finished reading it. Only then is it replaced,
  // and released, by the new one.
  host.PerformAreaTask(task, image->Bounds());
  image = std::move(dst);
}

// ---------------------------------------------------------------------------------------------------------
// dng_opcode_list

dng_opcode_list::dng_opcode_list(uint32 stage) : fStage(stage) {}
dng_opcode_list::~dng_opcode_list() = default;

bool dng_opcode_list::IsNOP() const {
  // An empty list counts as a NOP.
  for (const auto& op : fList)
    if (!op->IsNOP()) return false;
  return true;
}

bool dng_opcode_list::AlwaysApply() const {
  // Returns true for an empty list, and otherwise only when every opcode has the optional flag.
  for (const auto& op : fList)
    if (!op->Optional()) return false;
  return true;
}

void dng_opcode_list::Append(std::unique_ptr<dng_opcode> opcode) {
  // A null opcode is ignored, and the list is capped at 0x7FFFFFFF entries.
  if (!opcode) return;
  if (fList.size() >= 0x7FFFFFFF) ThrowMemoryFull("Too many opcodes");
  fList.push_back(std::move(opcode));
}

uint32 dng_opcode_list::MinVersion(bool includeOptional) const {
  uint32 v = dngVersion_None;
  for (const auto& op : fList) {
    // The result only rises from dngVersion_None, so a list whose opcodes are all skipped here
    // returns dngVersion_None.
    if (includeOptional || !op->Optional()) v = std::max(v, op->MinVersion());
  }
  return v;
}

std::unique_ptr<dng_memory_block> dng_opcode_list::Spool(dng_host& host) const {
  if (fList.empty()) return nullptr;
  dng_memory_stream stream(host.Allocator());
  stream.SetBigEndian(true);
  stream.Put_uint32(static_cast<uint32>(fList.size()));
  for (const auto& op : fList) op->PutHeaderAndData(stream);
  // The stream is flushed and rewound before its contents are copied into the returned block.
  stream.Flush();
  stream.SetReadPosition(0);
  return std::unique_ptr<dng_memory_block>(stream.AsMemoryBlock(host.Allocator()));
}

void dng_opcode_list::Parse(dng_host&, dng_stream& stream, uint32 byteCount) {
  Clear();
  // The stream's byte order is saved and forced to big-endian. It is restored on both the normal
  // and the error path, so the caller's stream is left as it was.
  const bool swap = stream.SwapBytes();
  stream.SetBigEndian(true);
  try {
    const uint64 start = stream.Position();
    const uint64 end = start + byteCount;
    // end is computed in 64 bits, so start + byteCount cannot wrap.
    if (byteCount < 4 || end > stream.Length()) ThrowBadFormat("Opcode list past the end");
    const uint32 count = stream.Get_uint32();
    // Each record needs at least a 16-byte header. For example, byteCount 100 allows at most (100
    // − 4) / 16 = 6 opcodes.
    if (count > (byteCount - 4) / 16) ThrowBadFormat("Bad opcode count");
    for (uint32 i = 0; i < count; ++i) {
      if (stream.Position() + 16 > end) ThrowBadFormat("Opcode past the end");
      const uint32 id = stream.Get_uint32();
      const uint32 version = stream.Get_uint32();
      const uint32 flags = stream.Get_uint32();
      const uint32 size = stream.Get_uint32();
      const uint64 dataStart = stream.Position();
      // Comparing against end − dataStart avoids an addition that could overflow.
      if (size > end - dataStart) ThrowBadFormat("Opcode past the end");
      std::unique_ptr<dng_opcode> op;
      if (id == dngOpcode_FixVignetteRadial) {
        op = std::make_unique<dng_opcode_FixVignetteRadial>(stream, version, flags, size);
      } else if (id == dngOpcode_WarpRectilinear) {
        op = std::make_unique<dng_opcode_WarpRectilinear>(stream, version, flags, size);
      } else {
        std::vector<uint8> data(size);
        if (size) stream.Get(data.data(), size);
        op = std::make_unique<dng_opcode_Unknown>(id, version, flags, std::move(data));
      }
      // The position is set from the declared size, whatever the constructor actually read, so the
      // next record starts in the right place.
      stream.SetReadPosition(dataStart + size);
      Append(std::move(op));
    }
  } catch (...) {
    stream.SetSwapBytes(swap);
    // On any error the list is emptied instead of being left half-parsed.
    Clear();
    throw;
  }
  stream.SetSwapBytes(swap);
}

void dng_opcode_list::Apply(dng_host& host, dng_negative& negative, std::unique_ptr<dng_image>& image) {
  for (auto& op : fList) {
    // Each opcode gives the host a chance to abort first. The SkipIfPreview flag is not consulted
    // here.
    host.SniffForAbort();
    if (op->IsNOP()) continue;
    // An opcode that does not fit the negative is skipped if optional; otherwise it throws.
    if (!op->IsValidForNegative(negative)) {
      if (op->Optional()) continue;
      ThrowBadFormat("Opcode not valid for the image");
    }
    op->Apply(host, negative, image);
  }
}

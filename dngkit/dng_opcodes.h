// Opcodes and opcode lists: processing steps a DNG reader applies to the raw image at three points of its
// pipeline. Lists are stored big-endian: a count, then per opcode its id, the DNG version that defined it,
// its flags, the byte count of its parameters and the parameters.
#pragma once

#include <memory>
#include <vector>

#include "dngkit/dng_area_task.h"
#include "dngkit/dng_lens_correction.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_rect.h"
#include "dngkit/dng_types.h"

class dng_host;
class dng_image;
class dng_memory_block;
class dng_negative;
class dng_stream;

enum dng_opcode_id : uint32 {
  dngOpcode_WarpRectilinear = 1,
  dngOpcode_WarpFisheye = 2,
  dngOpcode_FixVignetteRadial = 3,
  dngOpcode_FixBadPixelsConstant = 4,
  dngOpcode_FixBadPixelsList = 5,
  dngOpcode_TrimBounds = 6,
  dngOpcode_MapTable = 7,
  dngOpcode_MapPolynomial = 8,
  dngOpcode_GainMap = 9,
  dngOpcode_DeltaPerRow = 10,
  dngOpcode_DeltaPerColumn = 11,
  dngOpcode_ScalePerRow = 12,
  dngOpcode_ScalePerColumn = 13,
  dngOpcode_WarpRectilinear2 = 14
};

class dng_opcode {
 public:
  enum : uint32 {
    kFlag_None = 0,
    kFlag_Optional = 1,     // a reader may skip the opcode
    kFlag_SkipIfPreview = 2  // needed only for full-quality processing
  };

  virtual ~dng_opcode();
  dng_opcode(const dng_opcode&) = delete;
  dng_opcode& operator=(const dng_opcode&) = delete;

  uint32 OpcodeID() const { return fOpcodeID; }
  uint32 MinVersion() const { return fMinVersion; }
  uint32 Flags() const { return fFlags; }
  bool Optional() const { return (fFlags & kFlag_Optional) != 0; }
  bool SkipIfPreview() const { return (fFlags & kFlag_SkipIfPreview) != 0; }

  // Writes the opcode's record: id, version, flags, parameter byte count, parameters (big-endian).
  void PutHeaderAndData(dng_stream& stream) const;
  // The byte count of the parameters.
  virtual uint32 DataSize() const = 0;
  // Writes the parameters only.
  virtual void PutData(dng_stream& stream) const = 0;

  // Whether the opcode changes nothing.
  virtual bool IsNOP() const { return false; }
  // Whether the opcode is valid for an image of the given planes.
  virtual bool IsValidForNegative(const dng_negative&) const { return true; }
  // The pixel type the opcode wants to work on (ttFloat for the lens opcodes).
  virtual uint32 BufferPixelType(uint32 imagePixelType) const { return imagePixelType; }
  // The area it changes within imageBounds.
  virtual dng_rect ModifiedBounds(const dng_rect& imageBounds) const { return imageBounds; }

  // Applies the opcode to image; it may replace the image (warps write a new one).
  virtual void Apply(dng_host& host, dng_negative& negative, std::unique_ptr<dng_image>& image) = 0;

  // In-place opcodes (those that change each tile of the image where it is): called once before the tiles
  // (on the calling thread), then for every tile with the tile's samples in the thread's buffer, in the
  // opcode's BufferPixelType. The base prepares nothing and processes nothing.
  virtual void Prepare(dng_negative& negative, uint32 threadCount, const dng_point& tileSize,
                       const dng_rect& imageBounds, uint32 imagePlanes, uint32 bufferPixelType,
                       dng_memory_allocator& allocator);
  virtual void ProcessArea(dng_negative& negative, uint32 threadIndex, dng_pixel_buffer& buffer,
                           const dng_rect& dstArea, const dng_rect& imageBounds);

 protected:
  dng_opcode(uint32 opcodeID, uint32 minVersion, uint32 flags);

 private:
  uint32 fOpcodeID;
  uint32 fMinVersion;
  uint32 fFlags;
};

// An opcode read from a file that this layer does not know: kept as bytes, copied, never applied (applying
// one that is not optional throws dng_error_bad_format).
class dng_opcode_Unknown : public dng_opcode {
 public:
  dng_opcode_Unknown(uint32 opcodeID, uint32 minVersion, uint32 flags, std::vector<uint8> data);
  uint32 DataSize() const override { return static_cast<uint32>(fData.size()); }
  void PutData(dng_stream& stream) const override;
  void Apply(dng_host& host, dng_negative& negative, std::unique_ptr<dng_image>& image) override;

 private:
  std::vector<uint8> fData;
};

// FixVignetteRadial: each sample is multiplied by 1 + k0 r^2 + k1 r^4 + k2 r^6 + k3 r^8 + k4 r^10, where r
// is the distance from the optical centre divided by the distance to the farthest corner of the image.
// Applied in place in float ([0, 1], results clipped to that range).
class dng_opcode_FixVignetteRadial : public dng_opcode {
 public:
  // Invalid parameters throw dng_error_bad_format.
  dng_opcode_FixVignetteRadial(const dng_vignette_radial_params& params, uint32 flags);
  // Reads the parameters of a stored opcode (56 bytes).
  dng_opcode_FixVignetteRadial(dng_stream& stream, uint32 minVersion, uint32 flags, uint32 dataSize);

  const dng_vignette_radial_params& Params() const { return fParams; }

  uint32 DataSize() const override { return 7 * 8; }
  void PutData(dng_stream& stream) const override;
  bool IsNOP() const override { return fParams.IsNOP(); }
  uint32 BufferPixelType(uint32) const override;
  // In place, through dng_inplace_opcode_task on the host.
  void Apply(dng_host& host, dng_negative& negative, std::unique_ptr<dng_image>& image) override;
  // Multiplies the float samples of dstArea by their gain and clips them to [0, 1].
  void ProcessArea(dng_negative& negative, uint32 threadIndex, dng_pixel_buffer& buffer, const dng_rect& dstArea,
                   const dng_rect& imageBounds) override;

  // The gain at pixel (row, col) of an image with the given bounds; the centre and normalisation follow the
  // DNG specification (pixel centres at integer coordinates, from the top-left to the bottom-right pixel).
  static real64 Gain(const dng_vignette_radial_params& params, const dng_rect& bounds, int32 row, int32 col);

 private:
  dng_vignette_radial_params fParams;
};

// WarpRectilinear: radial and tangential warp per plane (or one set for all planes), resampled bilinearly.
class dng_opcode_WarpRectilinear : public dng_opcode {
 public:
  // Parameters that are not valid (dng_warp_params_rectilinear::IsValid) throw dng_error_bad_format.
  dng_opcode_WarpRectilinear(const dng_warp_params_rectilinear& params, uint32 flags);
  dng_opcode_WarpRectilinear(dng_stream& stream, uint32 minVersion, uint32 flags, uint32 dataSize);

  const dng_warp_params_rectilinear& Params() const { return fParams; }

  // 4 + planes x 48 + 16.
  uint32 DataSize() const override;
  void PutData(dng_stream& stream) const override;
  bool IsNOP() const override { return fParams.IsNOPAll(); }
  bool IsValidForNegative(const dng_negative& negative) const override;
  uint32 BufferPixelType(uint32) const override;
  void Apply(dng_host& host, dng_negative& negative, std::unique_ptr<dng_image>& image) override;

 private:
  dng_warp_params_rectilinear fParams;
};

// Runs an in-place opcode over an image as an area task: Start allocates one tile buffer per thread in the
// opcode's buffer pixel type and lets the opcode prepare; Process reads a tile into the thread's buffer
// (samples of 8 and 16 bits become floats in [0, 1] when the buffer type is ttFloat), lets the opcode
// process it and writes it back (rounded and clipped).
class dng_inplace_opcode_task : public dng_area_task {
 public:
  dng_inplace_opcode_task(dng_opcode& opcode, dng_negative& negative, dng_image& image,
                          const char* name = "dng_inplace_opcode_task");
  ~dng_inplace_opcode_task() override;

  void Start(uint32 threadCount, const dng_rect& dstArea, const dng_point& tileSize,
             dng_memory_allocator* allocator, dng_abort_sniffer* sniffer) override;
  void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer* sniffer) override;

 private:
  dng_opcode& fOpcode;
  dng_negative& fNegative;
  dng_image& fImage;
  uint32 fPixelType;
  dng_point fTileSize;
  std::vector<std::unique_ptr<dng_memory_block>> fBuffers;
};

class dng_opcode_list {
 public:
  // The list's TIFF tag (OpcodeList1, 2 or 3: 51008, 51009, 51022).
  explicit dng_opcode_list(uint32 stage);
  ~dng_opcode_list();
  dng_opcode_list(const dng_opcode_list&) = delete;
  dng_opcode_list& operator=(const dng_opcode_list&) = delete;

  uint32 Stage() const { return fStage; }
  bool IsEmpty() const { return fList.empty(); }
  bool NotEmpty() const { return !fList.empty(); }
  uint32 Count() const { return static_cast<uint32>(fList.size()); }
  dng_opcode& Entry(uint32 index) { return *fList.at(index); }
  const dng_opcode& Entry(uint32 index) const { return *fList.at(index); }
  // Whether every opcode is a NOP (an empty list is).
  bool IsNOP() const;
  // Whether every opcode is optional.
  bool AlwaysApply() const;

  void Clear() { fList.clear(); }
  void Append(std::unique_ptr<dng_opcode> opcode);

  // The highest minimum DNG version of the opcodes; without includeOptional, optional opcodes are ignored.
  // dngVersion_None for a list without such opcodes.
  uint32 MinVersion(bool includeOptional) const;

  // The list in its stored form (big-endian), in a new block from the host's allocator; null for an empty
  // list.
  std::unique_ptr<dng_memory_block> Spool(dng_host& host) const;

  // Reads a stored list of byteCount bytes at the stream's position (big-endian whatever the stream's
  // order). Counts and sizes that reach past the data throw dng_error_bad_format.
  void Parse(dng_host& host, dng_stream& stream, uint32 byteCount);

  // Applies the opcodes in order (NOPs are skipped); image may be replaced.
  void Apply(dng_host& host, dng_negative& negative, std::unique_ptr<dng_image>& image);

 private:
  uint32 fStage;
  std::vector<std::unique_ptr<dng_opcode>> fList;
};

enum : uint32 {
  tcOpcodeList1 = 51008,
  tcOpcodeList2 = 51009,
  tcOpcodeList3 = 51022
};

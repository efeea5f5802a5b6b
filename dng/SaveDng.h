// The save stage: turns the processed image of a RawImageContext into a linear-raw DNG file. It builds the
// negative (levels, crops, white balance, calibration, baseline values, the built-in camera profile, the
// maker note as private data, the output XMP, the orientation and the lens opcodes), renders the previews,
// and writes the file under a free name next to the planned one.
#pragma once

#include <cstdint>
#include <memory>

#include <wx/string.h>

#include "dngkit/dng_memory.h"
#include "dngkit/dng_metadata.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_preview.h"
#include "process/QvDngHost.h"

class dng_stream;
struct RawImageContext;

// Results of the save stage besides 0 (written).
inline constexpr int kSaveDngMemoryError = -1;       // no RGB plane, or memory refused (working buffers,
                                                     // previews, the writer's buffers)
inline constexpr int kSaveDngProfileError = -1193;   // the camera profile does not parse or validate
inline constexpr int kSaveDngRawStageError = -4433;  // the negative would not keep its stage-1 image
inline constexpr int kSaveDngPreviewError = -2929;   // building, rendering or encoding the previews failed
                                                     // (other than for memory)
inline constexpr int kSaveDngCreateError = -1095;    // the output file cannot be created
inline constexpr int kSaveDngWriteError = -1090;     // opening the stream or writing the DNG failed

// Saves ctx as a DNG. outPath is the planned output path; on success it holds the path actually written.
// bitsPerSample 0 means the raw bits per sample. Errors of the DNG layer or the XMP toolkit outside the
// preview and file blocks are not caught here: they reach the caller after everything is released.
int SaveDng(const wxString& srcPath, wxString& outPath, RawImageContext* ctx, int profileType, int bitsPerSample,
            int compressionType, bool warpDistortion, bool warpChromatic, bool fixVignette,
            int baselineSharpnessChoice, int baselineNoiseChoice, int noiseReductionApplied, bool preserveExif,
            bool preserveMakerNote, bool preserveXmp, int reserved, int previewSize, int previewQuality,
            bool overwriteExisting);

// ---------------------------------------------------------------------------------------------------------
// The parts of SaveDng, in the order it runs them. Tests drive them on their own.

struct DngSaveOptions {
  int profileType = 0;
  int bitsPerSample = 0;  // 0: the raw bits per sample
  int compressionType = 0;
  bool warpDistortion = false;
  bool warpChromatic = false;
  bool fixVignette = false;
  int baselineSharpnessChoice = 0;
  int baselineNoiseChoice = 0;
  int noiseReductionApplied = 0;
  bool preserveExif = false;
  bool preserveMakerNote = false;
  bool preserveXmp = false;
  int previewSize = 0;
  int previewQuality = 0;
};

// Everything one save builds. Members are released in reverse order of declaration, the host last.
struct DngSaveState {
  qv_dng_host host;
  uint32_t bits = 0;           // output bits per sample
  uint64_t rowBytes = 0;       // bytes of one packed row
  bool packed = false;         // the RGB buffer holds packed rows now
  std::unique_ptr<dng_memory_block> makerNoteBlock;  // until the negative takes it
  std::unique_ptr<dng_negative> negative;
  std::unique_ptr<dng_metadata> metadata;
  dng_preview_list previews;

  // The host takes its memory from `allocator` (null: the DNG layer's default).
  explicit DngSaveState(dng_memory_allocator* allocator = nullptr);
};

// The bytes of one row of width RGB pixels packed at bits bits per sample: ceil(3 x width x bits / 8).
uint64_t PackedRowBytes(int32_t width, uint32_t bits);

// Packs the context's RGB plane in place, row after row (rows of 3 x mWidth 16-bit samples, contiguous),
// into rows of rowBytes bytes: each sample's low bits bits, most significant bit first, the unused low bits
// of a row's last byte zero. Returns 0, or kSaveDngMemoryError when the row buffer cannot be had.
int PackRgb16Plane(RawImageContext& ctx, uint32_t bits, uint64_t rowBytes);

// The DNGPrivateData block that carries a kept maker note: "Adobe\0", "MakN", the big-endian count
// (length + 6), the maker note's byte order mark, its big-endian source offset (low 32 bits) and its bytes.
// Null when the maker note is not kept (no data, offset not positive or length 0). Sets status to
// kSaveDngMemoryError (and returns null) when the block cannot be allocated.
std::unique_ptr<dng_memory_block> BuildMakerNoteBlock(dng_host& host, const RawImageContext& ctx,
                                                      bool preserveMakerNote, int& status);

// The linearization table for the output depth: the inverse of the bit-depth stage's logarithmic curve when
// the context has tone tables, the square curve below 12 bits, else none (null). Throws dng_error_memory
// when it cannot be allocated.
std::shared_ptr<dng_memory_block> BuildLinearizationTable(dng_host& host, uint32_t bits, int32_t toneTableSize);

// Rounds to a multiple of 10^-decimals, halves away from zero.
double RoundToDecimals(double x, int decimals);

// The negative and metadata (everything before the previews): host, maker-note block, packing, stage-1
// image, names, colour, crops, levels, neutral, linearization, profile, calibration, analog balance,
// baseline values, metadata with the XMP, private data, orientation and lens opcodes. srcPath gives the
// original raw file name. Returns 0, kSaveDngMemoryError or kSaveDngProfileError.
int PrepareDngNegative(DngSaveState& state, const wxString& srcPath, RawImageContext& ctx,
                       const DngSaveOptions& options);

// The previews (previewSize not 0): the stage images, the thumbnail and the JPEG preview; then the packing
// that had to wait for them (uncompressed output at 9 to 15 bits). Returns 0, kSaveDngRawStageError,
// kSaveDngPreviewError or kSaveDngMemoryError (memory refused, with a message for the job, or the packing's
// row buffer).
int AddDngPreviews(DngSaveState& state, RawImageContext& ctx, const DngSaveOptions& options);

// The packing after the previews alone: packs the buffer (uncompressed output at 9 to 15 bits, not packed
// yet) and gives the negative a stage-1 image over the packed rows. Returns 0 or kSaveDngMemoryError.
int PackAfterPreviews(DngSaveState& state, RawImageContext& ctx, const DngSaveOptions& options);

// Hands the negative, metadata, previews (none when previewSize is 0) and the pixel buffer to the writer.
void WritePreparedDng(DngSaveState& state, const RawImageContext& ctx, const DngSaveOptions& options,
                      dng_stream& stream);

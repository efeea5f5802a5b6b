/*
 * Turns a decoded raw image held in a RawImageContext into a DNG file through three steps that
 * must run in order. PrepareDngNegative builds a dng_negative over the context's 16-bit RGB buffer
 * and sets its levels, color data, profile, metadata and lens opcodes; AddDngPreviews, run by
 * SaveDng only when previewSize is non-zero, renders a thumbnail and a JPEG preview from that
 * negative; WritePreparedDng streams the result through qv_dng_image_writer. DngSaveState carries
 * the host, negative, metadata, previews, output depth and packed row size from step to step. The
 * context's buffer is shared state: it may be packed in place to fewer bits per sample, before the
 * previews or after them, and the stage-1 image is rebuilt over it when that happens.
 */
#include "dng/SaveDng.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <wx/filename.h>

#include "dng/CameraProfiles.h"
#include "dng/DngOutputFile.h"
#include "dng/LensOpcodes.h"
#include "dng/QvDngImageWriter.h"
#include "dngkit/dng_date_time.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_image_writer.h"
#include "dngkit/dng_matrix.h"
#include "dngkit/dng_orientation.h"
#include "dngkit/dng_rational.h"
#include "dngkit/dng_rect.h"
#include "dngkit/dng_render.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag_types.h"
#include "dngkit/dng_xmp.h"
#include "platform/AlignedAlloc.h"
#include "platform/JobMessages.h"
#include "platform/StageCancel.h"
#include "raw/FileNames.h"
#include "raw/OutputXmp.h"
#include "raw/RawImageContext.h"

namespace {

// Given to the host as the DNG version the save produces.
constexpr uint32_t kSaveVersion = 0x01040000;  // DNG 1.4.0.0
// Lowest and highest DNGBackwardVersion handed to the writer in WritePreparedDng.
constexpr uint32_t kMinBackwardVersion = 0x01010000;
constexpr uint32_t kMaxBackwardVersion = 0x01040000;
// Bytes ahead of the copied maker note in its private-data block: a 10-byte signature, a 4-byte
// count, a 2-byte byte order and the 4-byte original offset.
constexpr uint32_t kMakerNoteHeaderSize = 20;
// Longest side, in pixels, of the rendered thumbnail.
constexpr uint32_t kThumbnailSize = 256;

// Writes the most significant byte first whatever the host's byte order, as the maker note header
// needs.
void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Lets the callers tell a refused allocation, which they turn into a status, from other toolkit
// errors, which they rethrow or report differently.
bool IsMemoryError(const dng_exception& e) { return e.ErrorCode() == dng_error_memory; }

// The first non-empty of the texts (all may be empty).
const char* FirstNonEmpty(const char* a, const char* b, const char* c) {
  // Each argument must point at a terminated text; a null pointer is not checked.
  if (a[0] != '\0') return a;
  if (b[0] != '\0') return b;
  return c;
}

// A fixed-size character field as a terminated text.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// A hundredths rational; for example 49 becomes 49/100.
dng_urational Over100(int32_t n) { return dng_urational(static_cast<uint32>(n), 100); }

// Choice 0 or below gives 0, choice 1 takes the model's own value, choices 2 to 5 step from 100 to
// 175 and any higher choice gives 200; the result is later used over 100, so 125 means 1.25.
uint32 BaselineSharpness(int choice, int sharpN) {
  if (choice <= 0) return 0;
  switch (choice) {
    case 1: return static_cast<uint32>(sharpN);
    case 2: return 100;
    case 3: return 125;
    case 4: return 150;
    case 5: return 175;
    default: return 200;
  }
}

// Same scheme as BaselineSharpness: 0 or below gives 0, 1 takes the model's value, 2 to 5 give 50,
// 75, 100 and 200, anything higher gives 300, all in hundredths.
uint32 BaselineNoise(int choice, int noiseN) {
  if (choice <= 0) return 0;
  switch (choice) {
    case 1: return static_cast<uint32>(noiseN);
    case 2: return 50;
    case 3: return 75;
    case 4: return 100;
    case 5: return 200;
    default: return 300;
  }
}

// Whether the buffer is packed before the previews (or without them).
bool PacksBeforePreviews(uint32_t bits, int compressionType, int previewSize) {
  // Uncompressed output packs at up to 15 bits; compression types 3 and 4 pack only at 8 bits.
  // With previews, only 8-bit packing happens early, since previews can render from an 8-bit byte
  // image but not from other packed depths; for example 12 bits, type 0, preview size 1 gives
  // false and the packing waits for PackAfterPreviews.
  const bool packable = (compressionType == 0 && bits <= 15) ||
                        ((compressionType == 3 || compressionType == 4) && bits == 8);
  return packable && (previewSize == 0 || bits == 8);
}

}  // namespace

// The host sniffs for abandoned saves only: a save otherwise runs to its end once started.
DngSaveState::DngSaveState(dng_memory_allocator* allocator) : host(allocator, DngSaveAbortSniffer()) {
  // The crop factor of 1.0 and the save version are host settings every later step's toolkit calls
  // see.
  host.SetCropFactor(1.0);
  host.SetSaveDNGVersion(kSaveVersion);
}

// Three samples per pixel at bits each, rounded up to whole bytes; for example width 4000 at 12
// bits gives ceil(3 * 4000 * 12 / 8) = 18000 bytes, and a width of 0 or less gives 0.
uint64_t PackedRowBytes(int32_t width, uint32_t bits) {
  const double bytes = std::ceil(3.0 * static_cast<double>(width) * static_cast<double>(bits) * 0.125);
  return bytes > 0.0 ? static_cast<uint64_t>(bytes) : 0;
}

// Packs the 16-bit plane row by row in place, writing packed row y at y * rowBytes from the start
// of the same buffer; returns 0 when there is nothing to pack, or kSaveDngMemoryError when the
// scratch row cannot be allocated.
int PackRgb16Plane(RawImageContext& ctx, uint32_t bits, uint64_t rowBytes) {
  if (ctx.mRgb16Plane == nullptr || ctx.mWidth <= 0 || ctx.mHeight <= 0) return 0;
  const uint64_t samples = 3ull * static_cast<uint64_t>(ctx.mWidth);
  // The packed row must never run into the next unread 16-bit row.
  if (rowBytes > samples * 2 || rowBytes < (samples * bits + 7) / 8) ThrowProgramError("Bad packed row size");
  // A scratch row is needed because packing straight into the buffer would overwrite the first
  // samples of the 16-bit row being read; for width 4000 at 12 bits the packed row is 18000 bytes
  // against the 24000-byte source row.
  uint8_t* row = static_cast<uint8_t*>(AlignedAlloc64(static_cast<int64_t>(rowBytes)));
  if (row == nullptr) return kSaveDngMemoryError;
  // Cleared so pad bits past the last sample in the row are zero rather than left from the
  // allocation.
  std::memset(row, 0, rowBytes);
  uint8_t* base = reinterpret_cast<uint8_t*>(ctx.mRgb16Plane);
  for (int32_t y = 0; y < ctx.mHeight; ++y) {
    const uint16_t* src = ctx.mRgb16Plane + static_cast<uint64_t>(y) * samples;
    PackSamples(src, samples, bits, row);
    // Row y lands at y * rowBytes, which the check above keeps at or before y * samples * 2, so
    // rows not yet read are never overwritten.
    std::memcpy(base + static_cast<uint64_t>(y) * rowBytes, row, rowBytes);
  }
  AlignedFree64(row);
  return 0;
}

// Returns a block holding the header and a copy of the context's maker note, or null; status stays
// 0 when there is simply nothing to carry and becomes kSaveDngMemoryError when the length is out
// of range or memory is refused.
std::unique_ptr<dng_memory_block> BuildMakerNoteBlock(dng_host& host, const RawImageContext& ctx,
                                                      bool preserveMakerNote, int& status) {
  status = 0;
  // Needs the option, a positive original offset and a non-zero length.
  if (!preserveMakerNote || ctx.mMakerNoteOffset <= 0 || ctx.mMakerNoteLength == 0) return nullptr;
  // Without the copied bytes there is nothing to carry (the reader copies them only when asked to).
  if (ctx.mMakerNoteData == nullptr) return nullptr;
  const int64_t length = ctx.mMakerNoteLength;
  // Keeps length plus the 20-byte header within uint32 so the allocation size below cannot wrap.
  if (length < 0 || length > static_cast<int64_t>(0xFFFFFFFFu - kMakerNoteHeaderSize)) {
    status = kSaveDngMemoryError;
    return nullptr;
  }
  std::unique_ptr<dng_memory_block> block;
  try {
    block.reset(host.Allocate(static_cast<uint32>(length) + kMakerNoteHeaderSize));
  } catch (const dng_exception& e) {
    // Only a refused allocation becomes a status; any other toolkit error propagates to the
    // caller.
    if (!IsMemoryError(e)) throw;
  }
  if (!block || block->Buffer() == nullptr) {
    status = kSaveDngMemoryError;
    return nullptr;
  }
  uint8_t* p = block->Buffer_uint8();
  std::memcpy(p, "Adobe\0MakN", 10);
  // The count covers the byte-order field, the offset field and the note itself: 2 + 4 + length.
  PutBigEndian32(p + 10, static_cast<uint32_t>(length + 6));
  p[14] = static_cast<uint8_t>(ctx.mMakerNoteByteOrder >> 8);
  p[15] = static_cast<uint8_t>(ctx.mMakerNoteByteOrder);
  // The note's offset in the original raw file, stored so readers can resolve offsets inside it.
  PutBigEndian32(p + 16, static_cast<uint32_t>(static_cast<uint64_t>(ctx.mMakerNoteOffset)));
  std::memcpy(p + kMakerNoteHeaderSize, ctx.mMakerNoteData, static_cast<size_t>(length));
  return block;
}

// Returns null when the samples need no mapping (no tone table and 12 or more bits); otherwise a
// table of 2^bits 16-bit entries mapping each stored value onto 0..65535, with 0 and the top code
// pinned to 0 and 65535. Allocation errors propagate to the caller.
std::shared_ptr<dng_memory_block> BuildLinearizationTable(dng_host& host, uint32_t bits, int32_t toneTableSize) {
  const bool logCurve = toneTableSize > 0;
  // Without a tone table, only depths below 12 bits get a curve; SetBlackAndWhiteLevels uses the
  // same condition to pick a white level of 65535.
  if (!logCurve && bits >= 12) return nullptr;
  const uint32_t count = 1u << bits;
  const uint32_t m = count - 1;
  std::shared_ptr<dng_memory_block> table(host.Allocate(count * 2));
  uint16_t* t = table->Buffer_uint16();
  const float r = 1.0f / static_cast<float>(m);
  t[0] = 0;
  for (uint32_t i = 1; i < m; ++i) {
    const float fi = static_cast<float>(i);
    if (logCurve) {
      // Tone-table curve: the input is scaled into a sub-range, follows a linear segment below the
      // breakpoint and an exponential one above it, and the result is clamped to 0 below and to
      // 65535 from 0.9 up.
      const float s = fi * 0.49169111f * r + 0.092864126f;
      float y;
      if (s < 0.16736099f) {
        y = s * 0.15101306f - 0.014023696f;
      } else {
        y = std::exp2(s * 12.995535f - 5.33541f) * 0.19f - 0.01f;
      }
      if (y < 0.9f) {
        const float v = y * 72816.67f + 0.5f;
        t[i] = v > 0.0f ? static_cast<uint16_t>(static_cast<int32_t>(v)) : 0;
      } else {
        t[i] = 65535;
      }
    } else {
      // Square curve; for example at 8 bits, entry 64 is (64/255)^2 * 65535 + 0.5, about 4128.6,
      // stored as 4128.
      const float x = fi * r;
      t[i] = static_cast<uint16_t>(static_cast<int32_t>(x * x * 65535.0f + 0.5f));
    }
  }
  t[m] = 65535;
  return table;
}

// Rounds half away from zero to the given number of decimals; 4 and 6 use exact constants instead
// of pow. For example 0.1234567 at 6 decimals gives 123456.7 + 0.5, truncated to 123457, so
// 0.123457; -0.00005 at 4 decimals gives -0.0001.
double RoundToDecimals(double x, int decimals) {
  const double scale = decimals == 6 ? 1.0e6 : decimals == 4 ? 1.0e4 : std::pow(10.0, decimals);
  const double inverse = decimals == 6 ? 1.0e-6 : decimals == 4 ? 1.0e-4 : std::pow(10.0, -decimals);
  const double scaled = x * scale;
  const double truncated = std::trunc(scaled >= 0.0 ? scaled + 0.5 : scaled - 0.5);
  return truncated * inverse;
}

namespace {

// The output's bits per sample: the options', or the raw file's.
uint32_t OutputBits(const RawImageContext& ctx, const DngSaveOptions& options) {
  // Only the low byte of the option counts; 0 means taking the depth from the raw file.
  uint32_t bits = static_cast<uint32_t>(options.bitsPerSample) & 0xFF;
  if (bits == 0) bits = ctx.mRawBitsPerSample & 0xFF;
  // Depths the buffer, the tables and the writer can hold.
  if (bits == 0 || bits > 16) ThrowBadFormat("Unsupported output bits per sample");
  return bits;
}

// Packing now, when nothing needs the 16-bit samples any more (the previews need them otherwise; they are
// packed after them).
int PackBeforePreviews(DngSaveState& state, RawImageContext& ctx, const DngSaveOptions& options) {
  // rowBytes is computed even when no packing happens here, because PackAfterPreviews and
  // WritePreparedDng read it later.
  state.rowBytes = PackedRowBytes(ctx.mWidth, state.bits);
  state.packed = false;
  if (!PacksBeforePreviews(state.bits, options.compressionType, options.previewSize)) return 0;
  if (PackRgb16Plane(ctx, state.bits, state.rowBytes) != 0) return kSaveDngMemoryError;
  state.packed = true;
  // The stage-1 image takes its row step as int32, so a longer row cannot be described.
  if (state.rowBytes > 0x7FFFFFFFull) ThrowOverflow("Packed row too long");
  return 0;
}

// The stage-1 image over the context's buffer, packed or not.
std::unique_ptr<dng_image> Stage1Image(const DngSaveState& state, const RawImageContext& ctx) {
  // A packed buffer is described as bytes with the packed row step; an unpacked one as 16-bit
  // samples with a row step of 0.
  return std::make_unique<qv_dng_buffer_image>(dng_rect(0, 0, ctx.mHeight, ctx.mWidth), 3,
                                               state.packed ? ttByte : ttShort, ctx.mRgb16Plane,
                                               state.packed ? static_cast<int32>(state.rowBytes) : 0, false);
}

void SetNames(dng_negative& negative, const RawImageContext& ctx, const wxString& srcPath) {
  char name[128];
  // Model text in order of preference: the override, the display name, the camera's own model.
  const char* model = FirstNonEmpty(ctx.mModelOverride, ctx.mModelDisplayName, ctx.mCameraModel);
  const std::string modelText = FieldText(model, 64);
  if (ctx.mMakeOverride[0] != '\0') {
    // A make override is written ahead of the model; otherwise a fixed make is used. snprintf
    // truncates the joined text to 127 characters.
    std::snprintf(name, sizeof name, "%s %s", FieldText(ctx.mMakeOverride, 64).c_str(), modelText.c_str());
  } else {
    std::snprintf(name, sizeof name, "Olympus %s", modelText.c_str());
  }
  negative.SetModelName(name);
  // UTF-8 text: a name's bytes that are not UTF-8 are written as \xFF.
  negative.SetOriginalRawFileName(ReadableUtf8(wxFileName(srcPath).GetFullName()).c_str());
}

void SetChannelsScalesAndCrops(dng_negative& negative, const RawImageContext& ctx) {
  negative.SetColorChannels(3);
  negative.SetColorKeys(colorKeyRed, colorKeyGreen, colorKeyBlue);
  negative.SetDefaultScale(dng_urational(1, 1), dng_urational(1, 1));
  // Index 0 of the crop fields is the horizontal value and index 1 the vertical one.
  negative.SetDefaultCropOrigin(dng_urational(static_cast<uint32>(ctx.mDefaultCropOrigin[0]), 1),
                                dng_urational(static_cast<uint32>(ctx.mDefaultCropOrigin[1]), 1));
  negative.SetDefaultCropSize(dng_urational(static_cast<uint32>(ctx.mDefaultCropSize[0]), 1),
                              dng_urational(static_cast<uint32>(ctx.mDefaultCropSize[1]), 1));
  // The user crop is given as fractions of the default crop: entries 0 and 2 over its height,
  // entries 1 and 3 over its width. It is set only when entries 2 and 3 are both non-zero.
  if (ctx.mDefaultUserCrop[2] != 0 && ctx.mDefaultUserCrop[3] != 0) {
    const uint32 cropW = static_cast<uint32>(ctx.mDefaultCropSize[0]);
    const uint32 cropH = static_cast<uint32>(ctx.mDefaultCropSize[1]);
    negative.SetDefaultUserCrop(dng_urational(static_cast<uint32>(ctx.mDefaultUserCrop[0]), cropH),
                                dng_urational(static_cast<uint32>(ctx.mDefaultUserCrop[1]), cropW),
                                dng_urational(static_cast<uint32>(ctx.mDefaultUserCrop[2]), cropH),
                                dng_urational(static_cast<uint32>(ctx.mDefaultUserCrop[3]), cropW));
  }
  negative.SetDefaultOriginalSizes();
}

void SetBlackAndWhiteLevels(dng_negative& negative, const RawImageContext& ctx, uint32_t bits) {
  // Per-plane black levels when any is non-zero; otherwise all four quad blacks are zero.
  if (ctx.mBlackLevels[0] != 0 || ctx.mBlackLevels[1] != 0 || ctx.mBlackLevels[2] != 0) {
    for (int32 p = 0; p < 3; ++p) negative.SetBlackLevel(ctx.mBlackLevels[p], p);
  } else {
    negative.SetQuadBlacks(0.0, 0.0, 0.0, 0.0);
  }
  for (int32 p = 0; p < 3; ++p) {
    uint32 white;
    // With a linearization table (below 12 bits or with a tone table) the samples are mapped onto
    // 0..65535, so that is the white level. At 16 bits the context's levels are taken as they are.
    // At 12 to 15 bits the full-scale code is used unless any plane's level is below it: for
    // example at 12 bits with levels 4095, 4095, 4000, each plane gets its own context level.
    if (bits < 12 || ctx.mToneTableSize > 0) {
      white = 65535;
    } else if (bits > 15) {
      white = ctx.mWhiteLevels[p];
    } else {
      const uint32 max = (1u << bits) - 1;
      const bool below = ctx.mWhiteLevels[0] < max || ctx.mWhiteLevels[1] < max || ctx.mWhiteLevels[2] < max;
      white = below ? ctx.mWhiteLevels[p] : max;
    }
    negative.SetWhiteLevel(white, p);
  }
}

// The as-shot neutral from the white-balance multipliers, of which a missing one (0 or NaN) becomes 1 in the
// context as well.
void SetAsShotNeutral(dng_negative& negative, RawImageContext& ctx) {
  // Written back into the context, so later readers of the multipliers see 1 rather than 0 or NaN.
  for (float& m : ctx.mWbMultipliers) {
    if (m == 0.0f || std::isnan(m)) m = 1.0f;
  }
  dng_vector_3 neutral(static_cast<double>(1.0f / ctx.mWbMultipliers[0]),
                       static_cast<double>(1.0f / ctx.mWbMultipliers[1]),
                       static_cast<double>(1.0f / ctx.mWbMultipliers[2]));
  // The neutral is normalized so its largest entry is 1; for example multipliers 2.0, 1.0, 1.5
  // give 0.5, 1, 0.666667.
  const double largest = neutral.MaxEntry();
  if (largest > 0.0) {
    for (uint32 i = 0; i < 3; ++i) neutral[i] = RoundToDecimals(neutral[i] / largest, 6);
    negative.SetCameraNeutral(neutral);
  } else {
    negative.ClearCameraNeutral();
  }
}

// Returns 0, or kSaveDngMemoryError when the table cannot be allocated.
int SetLinearization(dng_negative& negative, dng_host& host, uint32_t bits, int32_t toneTableSize) {
  std::shared_ptr<dng_memory_block> table;
  try {
    table = BuildLinearizationTable(host, bits, toneTableSize);
  } catch (const dng_exception& e) {
    // Non-memory toolkit errors propagate; a refused allocation becomes kSaveDngMemoryError.
    if (!IsMemoryError(e)) throw;
    return kSaveDngMemoryError;
  }
  // No table (12 bits or more without a tone table) leaves the negative without linearization.
  if (table) negative.SetLinearization(std::move(table));
  return 0;
}

void SetCameraCalibration(dng_negative& negative, const RawImageContext& ctx, const CameraProfileConstants& constants) {
  const float* b = ctx.mWbMultipliersB;
  const float* a = ctx.mWbMultipliersA;
  const float* r1 = constants.mReference1;
  const float* r2 = constants.mReference2;
  // Needs every first-reference value and every B multiplier positive; each diagonal entry is
  // reference over multiplier at 4 decimals, for example 2.0 / 1.6 = 1.25, and the same matrix
  // serves both calibration slots.
  if (r1[0] > 0.0f && r1[1] > 0.0f && r1[2] > 0.0f && b[0] > 0.0f && b[1] > 0.0f && b[2] > 0.0f) {
    negative.SetCameraCalibrationSignature("com.adobe");
    const dng_matrix_3by3 calibration(RoundToDecimals(static_cast<double>(r1[0] / b[0]), 4),
                                      RoundToDecimals(static_cast<double>(r1[1] / b[1]), 4),
                                      RoundToDecimals(static_cast<double>(r1[2] / b[2]), 4));
    negative.SetCameraCalibration1(calibration);
    negative.SetCameraCalibration2(calibration);
  }
  if (r2[2] > 0.0f && r2[1] > 0.0f && r2[0] > 0.0f && a[0] > 0.0f && a[1] > 0.0f && a[2] > 0.0f) {
    negative.SetCameraCalibration1(dng_matrix_3by3(RoundToDecimals(static_cast<double>(r2[0] / a[0]), 4),
                                                   RoundToDecimals(static_cast<double>(r2[1] / a[1]), 4),
                                                   RoundToDecimals(static_cast<double>(r2[2] / a[2]), 4)));
  }
}

void SetAnalogBalance(dng_negative& negative, const RawImageContext& ctx) {
  dng_vector_3 balance(ctx.mAnalogBalance[0], ctx.mAnalogBalance[1], ctx.mAnalogBalance[2]);
  // Normalized so the smallest entry is 1; for example 1.2, 1.0, 1.5 stays 1.2, 1, 1.5. A smallest
  // entry of 0 or below clears the balance.
  const double smallest = balance.MinEntry();
  if (smallest > 0.0) {
    for (uint32 i = 0; i < 3; ++i) balance[i] = RoundToDecimals(balance[i] / smallest, 6);
    negative.SetAnalogBalance(balance);
  } else {
    negative.ClearAnalogBalance();
  }
}

void SetBaselineValues(dng_negative& negative, const CameraProfileConstants& constants,
                       const DngSaveOptions& options) {
  // Rounded to hundredths; for example an offset of 0.354 gives 35/100.
  negative.SetBaselineExposure(
      dng_srational(static_cast<int32>(std::round(constants.mBaselineExposureOffset * 100.0)), 100));
  negative.SetBaselineSharpness(
      dng_urational(BaselineSharpness(options.baselineSharpnessChoice, constants.mBaselineSharpness), 100));
  negative.SetBaselineNoise(dng_urational(BaselineNoise(options.baselineNoiseChoice, constants.mBaselineNoise), 100));
  negative.SetBestQualityScale(dng_urational(1, 1));
  negative.SetAntiAliasStrength(dng_urational(1, 1));
  negative.SetLinearResponseLimit(dng_urational(100, 100));
  int noiseReduction = options.noiseReductionApplied;
  // Values of 101 and above carry a chroma blur radius of 0/1 and an amount 101 lower; for example
  // 150 gives 0/1 and 49/100. Below 101 the radius is 0/0, and an amount of 0 or less is written
  // as 0/100.
  if (noiseReduction >= 101) {
    negative.SetChromaBlurRadius(dng_urational(0, 1));
    noiseReduction -= 101;
  } else {
    negative.SetChromaBlurRadius(dng_urational(0, 0));
  }
  negative.SetNoiseReductionApplied(noiseReduction > 0 ? Over100(noiseReduction) : dng_urational(0, 100));
}

// The metadata with the output's XMP (which then leaves the context), naming the negative's profile unless
// Lightroom's own choice is to be kept.
std::unique_ptr<dng_metadata> MetadataWithXmp(dng_host& host, RawImageContext& ctx, const dng_negative& negative,
                                              const DngSaveOptions& options) {
  // Returned even when no XMP is carried, so SetOrientation always has metadata to write into.
  auto metadata = std::make_unique<dng_metadata>(host);
  if ((options.preserveExif || options.preserveXmp) && !ctx.mXmpPacket.empty()) {
    // The packet's length stops at its first NUL, if there is one before the container's end.
    const size_t length = strnlen(ctx.mXmpPacket.data(), ctx.mXmpPacket.size());
    if (length > 0xFFFFFFFFu) ThrowOverflow("XMP packet too long");
    metadata->SetXMP(host, ctx.mXmpPacket.data(), static_cast<uint32>(length), false, false);
    // Profile type 2 keeps whatever the packet names. Otherwise a packet that names no profile
    // gets the name of the negative's first profile, which AttachCameraProfile must already have
    // attached, and any stale digest is removed first.
    if (options.profileType != 2) {
      dng_xmp& xmp = *metadata->GetXMP();
      if (!xmp.Exists(XMP_NS_CRS, "CameraProfile")) {
        if (xmp.Exists(XMP_NS_CRS, "CameraProfileDigest")) xmp.Remove(XMP_NS_CRS, "CameraProfileDigest");
        xmp.SetString(XMP_NS_CRS, "CameraProfile", negative.ProfileByIndex(0).Name());
      }
    }
    // Swapping with an empty string releases the packet's storage rather than just clearing its
    // length.
    std::string().swap(ctx.mXmpPacket);
  }
  return metadata;
}

void SetOrientation(dng_metadata& metadata, const RawImageContext& ctx) {
  // Values outside 2 to 8 are treated as 1, normal; the same value is then written into the XMP so
  // the tag and the XMP agree.
  const uint32 tiff = ctx.mOrientation >= 2 && ctx.mOrientation <= 8 ? ctx.mOrientation : 1;
  metadata.SetBaseOrientation(tiff == 1 ? dng_orientation::Normal() : dng_orientation::TIFFtoDNG(tiff));
  char text[16];
  std::snprintf(text, sizeof text, "%u", tiff);
  metadata.GetXMP()->SetString(XMP_NS_TIFF, "Orientation", text);
}

}  // namespace

// Returns 0 or a kSaveDng status; errors raised by ThrowBadFormat, ThrowOverflow and toolkit calls
// other than refused allocations propagate as exceptions.
int PrepareDngNegative(DngSaveState& state, const wxString& srcPath, RawImageContext& ctx,
                       const DngSaveOptions& options) {
  if (ctx.mRgb16Plane == nullptr) return kSaveDngMemoryError;
  // Needed first: the packing, the levels and the linearization all depend on the output depth.
  state.bits = OutputBits(ctx, options);
  dng_host& host = state.host;

  // The maker note as private data.
  int status = 0;
  state.makerNoteBlock = BuildMakerNoteBlock(host, ctx, options.preserveMakerNote, status);
  if (status != 0) return status;
  // Recorded in the context only when a block with the header was built.
  if (state.makerNoteBlock) ctx.mMakerNoteHeaderSize = kMakerNoteHeaderSize;

  // Must run before Stage1Image, which describes the buffer as bytes or 16-bit samples according
  // to state.packed.
  status = PackBeforePreviews(state, ctx, options);
  if (status != 0) return status;

  std::unique_ptr<dng_image> stage1 = Stage1Image(state, ctx);
  state.negative = dng_negative::Make(host);
  dng_negative& negative = *state.negative;
  negative.SetStage1Image(std::move(stage1));
  SetNames(negative, ctx, srcPath);
  SetChannelsScalesAndCrops(negative, ctx);
  SetBlackAndWhiteLevels(negative, ctx, state.bits);
  SetAsShotNeutral(negative, ctx);
  status = SetLinearization(negative, host, state.bits, ctx.mToneTableSize);
  if (status != 0) return status;

  // The camera profile's data and the model's constants; the stream lives until the profile is attached.
  auto profileStream = std::make_unique<dng_memory_stream>(gDefaultDNGMemoryAllocator, nullptr, 65536);
  // Fills the stream with the chosen profile's data and returns the model's constants used by the
  // calibration and baseline values.
  const CameraProfileConstants constants = ChooseCameraProfile(ctx, options.profileType, *profileStream);
  SetCameraCalibration(negative, ctx, constants);
  SetAnalogBalance(negative, ctx);
  SetBaselineValues(negative, constants, options);
  // The stream is reset right after the attach; a non-zero result becomes kSaveDngProfileError.
  const int attached = AttachCameraProfile(*profileStream, negative);
  profileStream.reset();
  if (attached != 0) return kSaveDngProfileError;

  // Comes after the profile is attached, since the XMP may be given the profile's name.
  state.metadata = MetadataWithXmp(host, ctx, negative, options);
  // Moves the block into the negative, so state.makerNoteBlock is empty from here on.
  if (state.makerNoteBlock) negative.SetPrivateData(std::move(state.makerNoteBlock));
  SetOrientation(*state.metadata, ctx);

  // Lens opcodes: FixVignetteRadial, then WarpRectilinear, into opcode list 3.
  AddLensOpcodes(host, negative, ctx, options.fixVignette, options.warpDistortion, options.warpChromatic);
  return 0;
}

int PackAfterPreviews(DngSaveState& state, RawImageContext& ctx, const DngSaveOptions& options) {
  // Uncompressed output at 9 to 15 bits waits for the previews here. Depths below 8 (which no stage
  // produces) wait as well rather than reach the writer unpacked.
  if (options.compressionType != 0 || state.bits > 15 || state.packed) return 0;
  // (A row the allocator refuses is a memory error; any row it gives fits the image's 32-bit row step.)
  if (PackRgb16Plane(ctx, state.bits, state.rowBytes) != 0) return kSaveDngMemoryError;
  state.packed = true;
  if (state.rowBytes > 0x7FFFFFFFull) ThrowOverflow("Packed row too long");
  // The stage-1 image must be replaced because the buffer now holds packed bytes, not 16-bit
  // samples.
  state.negative->SetStage1Image(std::make_unique<qv_dng_buffer_image>(
      dng_rect(0, 0, ctx.mHeight, ctx.mWidth), 3, ttByte, ctx.mRgb16Plane, static_cast<int32>(state.rowBytes),
      false));
  return 0;
}

int AddDngPreviews(DngSaveState& state, RawImageContext& ctx, const DngSaveOptions& options) {
  // Cleared first so a repeated call does not append to earlier previews.
  state.previews.Clear();
  try {
    dng_host& host = state.host;
    dng_negative& negative = *state.negative;

    // The stage images the renderer reads.
    negative.BuildStage2Image(host);
    negative.BuildStage3Image(host);
    // The renderer reads only the stage-3 image: the stage-2 copy need not stay alongside it.
    negative.ClearStage2Image();

    // The file must keep the unprocessed stage-1 image as its raw image.
    if (negative.RawImageStage() != rawImageStagePreOpcode1) return kSaveDngRawStageError;

    dng_date_time_info now;
    CurrentDateTimeAndZone(now);
    const std::string dateTime = now.Encode_ISO_8601();
    // Preview quality 1 gives 8, 2 gives 10, anything else 6.
    const int32 quality = options.previewQuality == 1 ? 8 : options.previewQuality == 2 ? 10 : 6;
    const dng_color_space& space =
        negative.ColorChannels() == 1 ? dng_space_GrayGamma22::Get() : dng_space_sRGB::Get();
    // Each preview records the program's name and version, the default settings name, its color
    // space and the shared render time.
    auto infoFor = [&dateTime](const dng_image& image) {
      dng_preview_info info;
      info.fApplicationName = "Talvoren Q-Nexalith";
      info.fApplicationVersion = "1.6.6";
      info.fSettingsName = "Default";
      info.fColorSpace = image.Planes() == 1 ? previewColorSpace_GrayGamma22 : previewColorSpace_sRGB;
      info.fDateTime = dateTime;
      return info;
    };

    // The thumbnail.
    {
      dng_render render(host, negative);
      render.SetFinalSpace(space);
      render.SetFinalPixelType(ttByte);
      // The thumbnail is kept as an unencoded image preview with its longest side at most 256.
      render.SetMaximumSize(kThumbnailSize);
      std::unique_ptr<dng_image> image = render.Render();
      auto preview = std::make_unique<dng_image_preview>();
      preview->fInfo = infoFor(*image);
      preview->fImage = std::move(image);
      state.previews.Append(std::move(preview));
    }

    // The JPEG preview.
    {
      const uint32 maxSide = static_cast<uint32>(std::max(ctx.mWidth, ctx.mHeight));
      // Size 2 gives 1920, size 3 the image's longest side, any other non-zero size 1024, each
      // capped at the longest side; for example a 1600 x 1200 image at size 2 gets 1600.
      uint32 size = options.previewSize == 2 ? 1920u : options.previewSize == 3 ? maxSide : 1024u;
      size = std::min(size, maxSide);
      dng_render render(host, negative);
      render.SetFinalSpace(space);
      render.SetFinalPixelType(ttByte);
      render.SetMaximumSize(size);
      std::unique_ptr<dng_image> image = render.Render();
      auto preview = std::make_unique<dng_jpeg_preview>();
      preview->fInfo = infoFor(*image);
      dng_image_writer writer;
      writer.EncodeJPEGPreview(host, *image, *preview, quality);
      state.previews.Append(std::move(preview));
    }

    // The stage-3 image has served; the file keeps the stage-1 image.
    negative.ClearStage3Image();

    // The packing that waited for the previews.
    return PackAfterPreviews(state, ctx, options);
  } catch (const dng_exception& e) {
    // A refused allocation, as a toolkit error or bad_alloc, falls through to the memory message;
    // every other failure is kSaveDngPreviewError.
    if (!IsMemoryError(e)) return kSaveDngPreviewError;
  } catch (const std::bad_alloc&) {
  } catch (...) {
    return kSaveDngPreviewError;
  }
  // Memory refused is a memory error like any other stage's, and says so.
  ReportJobMessage("not enough memory to build the previews");
  return kSaveDngMemoryError;
}

void WritePreparedDng(DngSaveState& state, const RawImageContext& ctx, const DngSaveOptions& options,
                      dng_stream& stream) {
  qv_dng_image_writer writer;
  // Previews are passed only when asked for; type 0 means an uncompressed strip; the pixel length
  // is rowBytes times the height, with a negative height counted as 0.
  writer.WriteConvertedDNG(state.host, stream, *state.negative, *state.metadata,
                           options.previewSize != 0 ? &state.previews : nullptr, kMinBackwardVersion,
                           kMaxBackwardVersion, options.compressionType == 0, state.bits,
                           static_cast<uint32>(options.compressionType) & 0xFF,
                           reinterpret_cast<const uint8*>(ctx.mRgb16Plane),
                           state.rowBytes * static_cast<uint64_t>(ctx.mHeight > 0 ? ctx.mHeight : 0));
}

int SaveDng(const wxString& srcPath, wxString& outPath, RawImageContext* ctx, int profileType, int bitsPerSample,
            int compressionType, bool warpDistortion, bool warpChromatic, bool fixVignette,
            int baselineSharpnessChoice, int baselineNoiseChoice, int noiseReductionApplied, bool preserveExif,
            bool preserveMakerNote, bool preserveXmp, int /*reserved*/, int previewSize, int previewQuality,
            bool overwriteExisting) {
  // Both the context and its buffer are needed; either missing is reported as a memory error.
  if (ctx == nullptr || ctx->mRgb16Plane == nullptr) return kSaveDngMemoryError;
  // A save once begun is finished, whatever its job's cancel says: cut short, its work would leave a partial
  // image behind a success. Only the program's end stops it, through the host's abort sniffer.
  const ScopedStageCancel uncancelled(nullptr);

  wxFileName source(srcPath);
  // Both paths are made absolute and long-form so the negative's original name and the output name
  // come from full paths.
  source.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT, wxEmptyString, wxPATH_NATIVE);
  wxFileName output(outPath);
  output.Normalize(wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT, wxEmptyString, wxPATH_NATIVE);

  DngSaveOptions options;
  options.profileType = profileType;
  options.bitsPerSample = bitsPerSample;
  options.compressionType = compressionType;
  options.warpDistortion = warpDistortion;
  options.warpChromatic = warpChromatic;
  options.fixVignette = fixVignette;
  options.baselineSharpnessChoice = baselineSharpnessChoice;
  options.baselineNoiseChoice = baselineNoiseChoice;
  options.noiseReductionApplied = noiseReductionApplied;
  options.preserveExif = preserveExif;
  options.preserveMakerNote = preserveMakerNote;
  options.preserveXmp = preserveXmp;
  options.previewSize = previewSize;
  options.previewQuality = previewQuality;

  // The metadata holds an XMP object: the toolkit must be ready (a no-op once it is).
  InitializeXmpToolkit();

  DngSaveState state;
  // Each step returns 0 or a status; the first non-zero status ends the save.
  int status = PrepareDngNegative(state, source.GetFullPath(), *ctx, options);
  if (status != 0) return status;

  if (options.previewSize != 0) {
    status = AddDngPreviews(state, *ctx, options);
    if (status != 0) return status;
  }

  // The output file: a free name next to the planned one (or the planned one itself when overwriting),
  // written whole or not at all.
  wxString written;
  bool memoryRefused = false;
  // The lambda records whether the writer's failure was a refused allocation and rethrows, so
  // WriteDngOutputFile still sees the failure.
  status = WriteDngOutputFile(source.GetFullPath(), output, overwriteExisting, written,
                              [&state, ctx, &options, &memoryRefused](dng_stream& stream) {
                                try {
                                  WritePreparedDng(state, *ctx, options, stream);
                                } catch (const dng_exception& e) {
                                  memoryRefused = IsMemoryError(e);
                                  throw;
                                } catch (const std::bad_alloc&) {
                                  memoryRefused = true;
                                  throw;
                                }
                              });
  // outPath changes only on success, to the name actually written.
  if (status == 0) outPath = written;
  // The writer's buffers (compression, tiles) refused: a memory error, not a failed write.
  if (status == kSaveDngWriteError && memoryRefused) {
    ReportJobMessage("not enough memory to write the DNG");
    return kSaveDngMemoryError;
  }
  return status;
}

/*
 * Implements the linearization and noise-profile helpers and the negative itself: its setters
 * apply defaults and rounding rules, and BuildStage2Image and BuildStage3Image turn the stage-1
 * image into the later stages. Stage 2 runs opcode list 1 on a clone, then a linearize_task over
 * every tile on the host's threads, then opcode list 2. Stage 3 either shares the stage-2 image or
 * copies planes with copy_planes_task and runs list 3. Setting a new stage-1 image or rebuilding
 * stage 2 drops the stages derived from the old one, and BuildStage3Image builds stage 2 itself
 * when it is missing.
 */
#include "dngkit/dng_negative.h"

#include <algorithm>
#include <cmath>

#include "dngkit/dng_area_task.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_metadata.h"
#include "dngkit/dng_negative_lanes.h"
#include "dngkit/dng_tag_types.h"

// ---------------------------------------------------------------------------------------------------------
// dng_linearization_info, dng_noise_profile

dng_linearization_info::dng_linearization_info() {
  // Each plane's white starts at 65535, the same value WhiteLevel reports when there is no
  // linearization info.
  for (real64& w : fWhiteLevel) w = 65535.0;
}

// denom only ever doubles across the cells, so it ends at the largest need of any cell; every
// level is first made a multiple of 1/256, so the loop stops by 256. Example: levels 64.5 and
// 63.25 round to themselves and need denom 2, then 4, giving fBlackDenom 4.
void dng_linearization_info::RoundBlacks() {
  uint32 denom = 1;
  for (uint32 r = 0; r < kMaxBlackPattern; ++r)
    for (uint32 c = 0; c < kMaxBlackPattern; ++c)
      for (uint32 p = 0; p < kMaxSamplesPerPixel; ++p) {
        real64& b = fBlackLevel[r][c][p];
        // Rounds half up to the nearest 1/256; for instance 100.001 becomes 100.
        b = std::floor(b * 256.0 + 0.5) / 256.0;
        while (denom < 256 && std::floor(b * denom) != b * denom) denom *= 2;
      }
  fBlackDenom = denom;
}

uint32 dng_linearization_info::LinearizationTableCount() const {
  // The table holds 16-bit entries, so the count is half its byte size; a 1024-byte block gives
  // 512 entries.
  return fLinearizationTable ? fLinearizationTable->LogicalSize() / 2 : 0;
}

// Takes the largest value over the used rows x cols of the pattern (capped at 8 x 8), not just the
// first cell; a plane past the last sample slot reads plane 0, and a pattern of zero rows or
// columns gives 0.
real64 dng_linearization_info::MaxBlackLevel(uint32 plane) const {
  real64 m = 0.0;
  for (uint32 r = 0; r < fBlackLevelRepeatRows && r < kMaxBlackPattern; ++r)
    for (uint32 c = 0; c < fBlackLevelRepeatCols && c < kMaxBlackPattern; ++c)
      m = std::max(m, fBlackLevel[r][c][plane < kMaxSamplesPerPixel ? plane : 0]);
  return m;
}

bool dng_noise_profile::IsValid() const {
  if (fNoiseFunctions.empty() || fNoiseFunctions.size() > kMaxColorPlanes) return false;
  for (const dng_noise_function& f : fNoiseFunctions) {
    // The negated comparisons also reject NaN scales and offsets.
    if (!(f.fScale > 0.0) || !(f.fOffset >= 0.0)) return false;
  }
  return true;
}

bool dng_noise_profile::IsValidForNegative(uint32 colorChannels) const {
  // For example, three colour channels accept one or three functions but not two.
  return IsValid() && (NumFunctions() == 1 || NumFunctions() == colorChannels);
}

// ---------------------------------------------------------------------------------------------------------
// dng_negative

std::unique_ptr<dng_negative> dng_negative::Make(dng_host& host) {
  auto negative = std::make_unique<dng_negative>(host);
  negative->Initialize();
  return negative;
}

dng_negative::dng_negative(dng_host& host)
    : fAllocator(&host.Allocator()), fOpcodeList1(tcOpcodeList1), fOpcodeList2(tcOpcodeList2),
      fOpcodeList3(tcOpcodeList3) {
  Initialize();
}

dng_negative::~dng_negative() = default;

// Only the values are reset: the allocator and the tags given to the three opcode lists in the
// constructor stay.
void dng_negative::Initialize() {
  fModelName.clear();
  fLocalName.clear();
  fOriginalRawFileName.clear();
  fColorChannels = 0;
  fColorKeys[0] = colorKeyRed;
  fColorKeys[1] = colorKeyGreen;
  fColorKeys[2] = colorKeyBlue;
  // colorKeyMaxEnum marks the fourth key as unused.
  fColorKeys[3] = colorKeyMaxEnum;
  fDefaultScaleH = fDefaultScaleV = dng_urational(1, 1);
  fBestQualityScale = dng_urational(1, 1);
  fDefaultCropOriginH = fDefaultCropOriginV = dng_urational(0, 1);
  fDefaultCropSizeH = fDefaultCropSizeV = dng_urational();
  ResetDefaultUserCrop();
  fOriginalDefaultFinalSize = dng_point();
  fOriginalBestQualityFinalSize = dng_point();
  fOriginalDefaultCropSizeH = fOriginalDefaultCropSizeV = dng_urational();
  fLinearizationInfo.reset();
  fCameraNeutral = dng_vector();
  fCameraWhiteXY = dng_xy_coord();
  fAnalogBalance = dng_vector();
  fCameraCalibration1 = dng_matrix();
  fCameraCalibration2 = dng_matrix();
  fCameraCalibrationSignature.clear();
  fBaselineExposure = dng_srational(0, 100);
  fBaselineNoise = dng_urational(1, 1);
  fBaselineSharpness = dng_urational(1, 1);
  fAntiAliasStrength = dng_urational(1, 1);
  fLinearResponseLimit = dng_urational(1, 1);
  fChromaBlurRadius = dng_urational();
  fNoiseReductionApplied = dng_urational();
  fShadowScale = dng_urational(1, 1);
  fNoiseProfile = dng_noise_profile();
  fColorimetricReference = 0;
  fCameraProfiles.clear();
  fAsShotProfileName.clear();
  fDNGPrivateData.reset();
  fOpcodeList1.Clear();
  fOpcodeList2.Clear();
  fOpcodeList3.Clear();
  fStage1Image.reset();
  fStage2Image.reset();
  fStage3Image.reset();
  fRawImageStage = rawImageStagePreOpcode1;
}

void dng_negative::SetColorChannels(uint32 channels) {
  // Zero channels is allowed; more than kMaxColorPlanes throws before anything changes.
  if (channels > kMaxColorPlanes) ThrowProgramError("Too many colour channels");
  fColorChannels = channels;
}

void dng_negative::SetColorKeys(uint32 key0, uint32 key1, uint32 key2, uint32 key3) {
  fColorKeys[0] = key0;
  fColorKeys[1] = key1;
  fColorKeys[2] = key2;
  fColorKeys[3] = key3;
}

void dng_negative::SetDefaultUserCrop(const dng_urational& t, const dng_urational& l, const dng_urational& b,
                                      const dng_urational& r) {
  fDefaultUserCropT = t;
  fDefaultUserCropL = l;
  fDefaultUserCropB = b;
  fDefaultUserCropR = r;
}

void dng_negative::ResetDefaultUserCrop() {
  fDefaultUserCropT = fDefaultUserCropL = dng_urational(0, 1);
  fDefaultUserCropB = fDefaultUserCropR = dng_urational(1, 1);
}

bool dng_negative::HasDefaultUserCrop() const {
  // Compared as real numbers, so an edge stored as 2/2 still counts as 1.
  return fDefaultUserCropT.As_real64() != 0.0 || fDefaultUserCropL.As_real64() != 0.0 ||
         fDefaultUserCropB.As_real64() != 1.0 || fDefaultUserCropR.As_real64() != 1.0;
}

uint32 dng_negative::DefaultFinalWidth() const {
  // Rounded after scaling: a crop width of 3000 at scale 3/2 gives 4500.
  return Round_uint32(fDefaultCropSizeH.As_real64() * fDefaultScaleH.As_real64());
}

uint32 dng_negative::DefaultFinalHeight() const {
  return Round_uint32(fDefaultCropSizeV.As_real64() * fDefaultScaleV.As_real64());
}

uint32 dng_negative::BestQualityFinalWidth() const {
  // Built on the already rounded default width, so the two roundings compound; with width 4500 and
  // best-quality scale 2 the result is 9000.
  return Round_uint32(DefaultFinalWidth() * fBestQualityScale.As_real64());
}

uint32 dng_negative::BestQualityFinalHeight() const {
  return Round_uint32(DefaultFinalHeight() * fBestQualityScale.As_real64());
}

void dng_negative::SetDefaultOriginalSizes() {
  // dng_point takes the vertical value first, so height goes before width.
  fOriginalDefaultFinalSize = dng_point(static_cast<int32>(DefaultFinalHeight()), static_cast<int32>(DefaultFinalWidth()));
  fOriginalBestQualityFinalSize =
      dng_point(static_cast<int32>(BestQualityFinalHeight()), static_cast<int32>(BestQualityFinalWidth()));
  fOriginalDefaultCropSizeH = fDefaultCropSizeH;
  fOriginalDefaultCropSizeV = fDefaultCropSizeV;
}

dng_linearization_info& dng_negative::NeedLinearizationInfo() {
  if (!fLinearizationInfo) fLinearizationInfo = std::make_unique<dng_linearization_info>();
  return *fLinearizationInfo;
}

void dng_negative::SetLinearization(std::shared_ptr<dng_memory_block> table) {
  NeedLinearizationInfo().fLinearizationTable = std::move(table);
}

void dng_negative::SetBlackLevel(real64 black, int32 plane) {
  dng_linearization_info& info = NeedLinearizationInfo();
  // The pattern shrinks to 1 x 1 while the other cells keep their old values outside it; an
  // out-of-range plane changes no level, but the pattern reset and rounding still happen.
  info.fBlackLevelRepeatRows = 1;
  info.fBlackLevelRepeatCols = 1;
  if (plane < 0) {
    for (uint32 p = 0; p < kMaxSamplesPerPixel; ++p) info.fBlackLevel[0][0][p] = black;
  } else if (static_cast<uint32>(plane) < kMaxSamplesPerPixel) {
    info.fBlackLevel[0][0][plane] = black;
  }
  info.RoundBlacks();
}

void dng_negative::SetQuadBlacks(real64 b0, real64 b1, real64 b2, real64 b3) {
  dng_linearization_info& info = NeedLinearizationInfo();
  info.fBlackLevelRepeatRows = 1;
  info.fBlackLevelRepeatCols = 1;
  info.fBlackLevel[0][0][0] = b0;
  info.fBlackLevel[0][0][1] = b1;
  info.fBlackLevel[0][0][2] = b2;
  info.fBlackLevel[0][0][3] = b3;
  info.RoundBlacks();
}

void dng_negative::SetWhiteLevel(uint32 white, int32 plane) {
  dng_linearization_info& info = NeedLinearizationInfo();
  if (plane < 0) {
    // A plane of kMaxSamplesPerPixel or more is ignored without an error.
    for (real64& w : info.fWhiteLevel) w = white;
  } else if (static_cast<uint32>(plane) < kMaxSamplesPerPixel) {
    info.fWhiteLevel[plane] = white;
  }
}

real64 dng_negative::WhiteLevel(uint32 plane) const {
  // Out-of-range planes get the same defaults as a negative without linearization info: white
  // 65535 here and black 0 in BlackLevel.
  if (!fLinearizationInfo || plane >= kMaxSamplesPerPixel) return 65535.0;
  return fLinearizationInfo->fWhiteLevel[plane];
}

real64 dng_negative::BlackLevel(uint32 plane) const {
  if (!fLinearizationInfo || plane >= kMaxSamplesPerPixel) return 0.0;
  // Only the pattern's first cell is read, whatever the repeat size.
  return fLinearizationInfo->fBlackLevel[0][0][plane];
}

real64 dng_negative::AnalogBalance(uint32 channel) const {
  // Channels past the end of the vector, or an empty vector, read as a neutral 1.0.
  if (channel < fAnalogBalance.Count()) return fAnalogBalance[channel];
  return 1.0;
}

dng_urational dng_negative::AnalogBalanceR(uint32 channel) const {
  dng_urational r;
  // Expressed over a denominator of 1000000, so the balance keeps about six decimal places.
  r.Set_real64(AnalogBalance(channel), 1000000);
  return r;
}

void dng_negative::AddProfile(std::unique_ptr<dng_camera_profile> profile) {
  if (!profile) return;
  fCameraProfiles.push_back(std::move(profile));
}

const dng_camera_profile* dng_negative::ComputeCameraProfileToEmbed(const dng_metadata&) const {
  if (fCameraProfiles.empty()) return nullptr;
  // Names must match exactly and the first match wins; with no match or no as-shot name the first
  // profile added is used.
  if (!fAsShotProfileName.empty()) {
    for (const auto& p : fCameraProfiles)
      if (p->Name() == fAsShotProfileName) return p.get();
  }
  return fCameraProfiles.front().get();
}

void dng_negative::SetStage1Image(std::unique_ptr<dng_image> image) {
  // The later stages were made from the old stage-1 image, so they are dropped rather than left
  // stale.
  fStage1Image = std::move(image);
  fStage2Image.reset();
  fStage3Image.reset();
}

const dng_image& dng_negative::RawImage() const {
  // Order matters: after BuildStage2Image the stage-1 image is still present, so it keeps being
  // returned.
  if (fStage1Image) return *fStage1Image;
  if (fStage2Image) return *fStage2Image;
  if (fStage3Image) return *fStage3Image;
  ThrowProgramError("dng_negative::RawImage with no raw image");
}

dng_orientation dng_negative::ComputeOrientation(const dng_metadata& metadata) const {
  return metadata.BaseOrientation();
}

namespace {

// Stage-2 linearization of one tile: table, then black and white of the plane, to 16 bits.
class linearize_task : public dng_area_task {
 public:
  // Copies the table and precomputes each plane's black and scale: with black 512 and white 4095
  // the scale is 65535 / 3583, about 18.29, so a stored 1024 maps to 9365. A white at or below its
  // black gives scale 0, so every sample of that plane becomes 0.
  linearize_task(const dng_image& src, dng_image& dst, const dng_linearization_info* info)
      : dng_area_task("dng_linearize_task"), fSrc(src), fDst(dst) {
    const uint32 planes = src.Planes();
    if (info && info->fLinearizationTable) {
      const uint32 n = info->LinearizationTableCount();
      const uint16* t = info->fLinearizationTable->Buffer_uint16();
      fTable.assign(t, t + n);
    }
    for (uint32 p = 0; p < planes && p < kMaxSamplesPerPixel; ++p) {
      const real64 black = info ? info->fBlackLevel[0][0][p] : 0.0;
      real64 white = info ? info->fWhiteLevel[p] : static_cast<real64>(src.PixelRange());
      if (!info) white = fTable.empty() ? static_cast<real64>(src.PixelRange()) : 65535.0;
      fBlack[p] = black;
      fScale[p] = white > black ? 65535.0 / (white - black) : 0.0;
    }
    // 16-bit samples without a table and with finite levels: linearized straight in vector registers (the
    // per-sample values of a run of 24 samples).
    fVectorRows = fTable.empty() && src.PixelType() == ttShort && planes >= 1 && planes <= kMaxSamplesPerPixel;
    // 24 is a multiple of every plane count from 1 to 4, so the per-plane pattern repeats exactly
    // every 24 entries; the loop stops, turning the vector path off, at the first non-finite
    // value.
    for (uint32 k = 0; fVectorRows && k < 24; ++k) {
      fBlack24[k] = fBlack[k % planes];
      fScale24[k] = fScale[k % planes];
      fVectorRows = std::isfinite(fBlack24[k]) && std::isfinite(fScale24[k]);
    }
    // 8- and 16-bit samples: every stored value's result, per plane, computed once as below.
    if ((src.PixelType() == ttByte || src.PixelType() == ttShort) && planes <= kMaxSamplesPerPixel) {
      fRange = src.PixelRange();
      fLookup.resize(static_cast<size_t>(planes) * (fRange + 1));
      for (uint32 p = 0; p < planes; ++p)
        for (uint32 x = 0; x <= fRange; ++x) fLookup[static_cast<size_t>(p) * (fRange + 1) + x] = Linearize(x, p);
    }
  }

  void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer* sniffer) override {
    // A false return means a tile buffer did not cover the tile, and the copying path then redoes
    // the whole tile.
    if (!fLookup.empty() && ProcessFromLookup(tile)) return;
    ProcessSample(threadIndex, tile, sniffer);
  }

 private:
  uint16 Linearize(uint32 x, uint32 p) const {
    // Indices past the table's end take its last entry; the table value then goes through black
    // and scale like a stored sample.
    if (!fTable.empty()) x = fTable[std::min<size_t>(x, fTable.size() - 1)];
    const uint32 pp = p < kMaxSamplesPerPixel ? p : kMaxSamplesPerPixel - 1;
    const real64 v = (static_cast<real64>(x) - fBlack[pp]) * fScale[pp];
    // floor(v + 0.5) rounds halves up, and the pin clips samples below black to 0 and overshoot to
    // 65535.
    return static_cast<uint16>(Pin_real64(0.0, std::floor(v + 0.5), 65535.0));
  }

  // The tile straight from the source's memory into the destination's through the lookup; false when either
  // image does not give its memory for the whole tile.
  bool ProcessFromLookup(const dng_rect& tile) {
    dng_const_tile_buffer in(fSrc, tile);
    dng_dirty_tile_buffer out(fDst, tile);
    // The output type is checked because the lookup writes uint16 results.
    if (!in.fArea.Encloses(tile) || !out.fArea.Encloses(tile) || out.fPixelType != ttShort) return false;
    const uint32 planes = fSrc.Planes();
    const size_t stride = static_cast<size_t>(fRange) + 1;
    // Rows whose samples lie plane after plane, pixel after pixel, in both images: the vector path for the
    // row, the lookup for its last samples.
    const bool packed = fVectorRows && in.fPlaneStep == 1 &&
                        out.fPlaneStep == 1 && in.fColStep == static_cast<int32>(planes) &&
                        out.fColStep == static_cast<int32>(planes);
    // The vector path needs contiguous interleaved samples in both buffers; any other layout uses
    // the strided per-plane loops below.
    for (int32 row = tile.t; packed && row < tile.b; ++row) {
      const uint16* i = in.ConstPixel_uint16(row, tile.l, 0);
      uint16* o = out.DirtyPixel_uint16(row, tile.l, 0);
      const uint32 count = static_cast<uint32>(tile.W()) * planes;
      // dng_linearize_row16_lanes returns how many leading samples it handled; the loop finishes
      // the rest through the lookup, finding each sample's plane as k % planes.
      for (uint32 k = dng_linearize_row16_lanes(i, o, count, fBlack24, fScale24); k < count; ++k)
        o[k] = fLookup[(k % planes) * stride + i[k]];
    }
    for (int32 row = tile.t; !packed && row < tile.b; ++row) {
      for (uint32 p = 0; p < planes; ++p) {
        const uint16* lookup = fLookup.data() + p * stride;
        uint16* o = out.DirtyPixel_uint16(row, tile.l, p);
        const int32 oStep = out.fColStep;
        // Byte and 16-bit sources are read through matching pointer types; the column steps let
        // planar and interleaved layouts share one loop.
        if (fSrc.PixelType() == ttByte) {
          const uint8* i = in.ConstPixel_uint8(row, tile.l, p);
          const int32 iStep = in.fColStep;
          for (int32 col = tile.l; col < tile.r; ++col, i += iStep, o += oStep) *o = lookup[*i];
        } else {
          const uint16* i = in.ConstPixel_uint16(row, tile.l, p);
          const int32 iStep = in.fColStep;
          for (int32 col = tile.l; col < tile.r; ++col, i += iStep, o += oStep) *o = lookup[*i];
        }
      }
    }
    return true;
  }

  // Fallback for any layout and for 32-bit samples: the tile is read into a plain buffer of the
  // source's type, linearized sample by sample and written with one Put.
  void ProcessSample(uint32, const dng_rect& tile, dng_abort_sniffer*) {
    dng_simple_image out(tile, fSrc.Planes(), ttShort, gDefaultDNGMemoryAllocator);
    // Integer samples are read as they are stored.
    const uint32 planes = fSrc.Planes();
    dng_simple_image raw(tile, planes, fSrc.PixelType(), gDefaultDNGMemoryAllocator);
    fSrc.Get(raw.Buffer());
    const dng_pixel_buffer& rb = raw.Buffer();
    dng_pixel_buffer& ob = out.Buffer();
    for (int32 row = tile.t; row < tile.b; ++row) {
      for (int32 col = tile.l; col < tile.r; ++col) {
        for (uint32 p = 0; p < planes; ++p) {
          uint32 x;
          if (fSrc.PixelType() == ttByte) x = *rb.ConstPixel_uint8(row, col, p);
          else if (fSrc.PixelType() == ttShort) x = *rb.ConstPixel_uint16(row, col, p);
          else x = *rb.ConstPixel_uint32(row, col, p);
          *ob.DirtyPixel_uint16(row, col, p) = Linearize(x, p);
        }
      }
    }
    fDst.Put(ob);
  }

  const dng_image& fSrc;
  dng_image& fDst;
  std::vector<uint16> fTable;
  real64 fBlack[kMaxSamplesPerPixel] = {};
  real64 fScale[kMaxSamplesPerPixel] = {1.0, 1.0, 1.0, 1.0};
  uint32 fRange = 0;
  std::vector<uint16> fLookup;  // planes x (fRange + 1) results; empty for other pixel types
  bool fVectorRows = false;     // 16-bit rows may go through dng_linearize_row16_lanes
  real64 fBlack24[24] = {};
  real64 fScale24[24] = {};
};

// Copies planes of one image into another, tile by tile on the host's threads.
class copy_planes_task : public dng_area_task {
 public:
  copy_planes_task(const dng_image& src, dng_image& dst, uint32 srcPlane, uint32 planes)
      : dng_area_task("dng_copy_planes_task"), fSrc(src), fDst(dst), fSrcPlane(srcPlane), fPlanes(planes) {}

  void Process(uint32, const dng_rect& tile, dng_abort_sniffer*) override {
    // Each tile is a single CopyArea call; the task keeps no state between tiles.
    fDst.CopyArea(fSrc, tile, fSrcPlane, 0, fPlanes);
  }

 private:
  const dng_image& fSrc;
  dng_image& fDst;
  uint32 fSrcPlane;
  uint32 fPlanes;
};

}  // namespace

void dng_negative::BuildStage2Image(dng_host& host) {
  // Only 8-, 16- and 32-bit integer stage-1 images are accepted; anything else throws before any
  // state changes.
  if (!fStage1Image) ThrowProgramError("dng_negative::BuildStage2Image with no stage-1 image");
  const uint32 type = fStage1Image->PixelType();
  if (type != ttByte && type != ttShort && type != ttLong) ThrowBadFormat("Unsupported raw pixel type");

  // Which stage a file keeps.
  const uint32 saveVersion = host.SaveDNGVersion();
  const uint32 needed = std::max({fOpcodeList1.MinVersion(false), fOpcodeList2.MinVersion(false),
                                  fOpcodeList3.MinVersion(false)});
  // Example: with a save version set and list 2 needing a newer version but list 3 not, the stored
  // raw image is taken after list 2; if list 3 needs more too, after list 3. Without a save
  // version the stage-1 image is kept.
  if (host.SaveLinearDNG(*this)) {
    fRawImageStage = rawImageStagePostOpcode3;
  } else if (saveVersion != dngVersion_None && needed > saveVersion) {
    fRawImageStage = fOpcodeList3.MinVersion(false) > saveVersion ? rawImageStagePostOpcode3
                                                                  : rawImageStagePostOpcode2;
  } else {
    fRawImageStage = rawImageStagePreOpcode1;
  }

  // Opcode list 1 works on the stored samples.
  std::unique_ptr<dng_image> stage1;
  const dng_image* src = fStage1Image.get();
  // List 1 runs on a clone so the stored stage-1 image stays as read; Apply may replace the image,
  // so src is taken after it, and the clone dies with this function, so the image after list 1 is
  // not kept.
  if (fOpcodeList1.NotEmpty() && !fOpcodeList1.IsNOP()) {
    stage1.reset(fStage1Image->Clone());
    fOpcodeList1.Apply(host, *this, stage1);
    src = stage1.get();
  }

  // Bounds and planes come from the image after list 1, which may differ from the stage-1 image's.
  std::unique_ptr<dng_image> stage2(host.Make_dng_image(src->Bounds(), src->Planes(), ttShort));
  linearize_task task(*src, *stage2, fLinearizationInfo.get());
  host.PerformAreaTask(task, src->Bounds());

  fOpcodeList2.Apply(host, *this, stage2);
  fStage2Image = std::move(stage2);
  // Any stage-3 image was made from the old stage-2 image.
  fStage3Image.reset();
}

void dng_negative::BuildStage3Image(dng_host& host, int32 srcPlane) {
  // Builds stage 2 on demand; any negative srcPlane takes every plane, a non-negative one takes
  // that plane alone.
  if (!fStage2Image) BuildStage2Image(host);
  const uint32 planes = fStage2Image->Planes();
  uint32 first = 0, count = planes;
  if (srcPlane >= 0) {
    if (static_cast<uint32>(srcPlane) >= planes) ThrowProgramError("Bad source plane");
    first = static_cast<uint32>(srcPlane);
    count = 1;
  }
  if (count == planes && fOpcodeList3.IsEmpty()) {
    // Nothing changes the samples: no copy of them.
    fStage3Image = fStage2Image;
    return;
  }
  // The copy keeps the stage-2 pixel type and holds only the chosen planes, so opcode list 3 sees
  // count planes.
  std::unique_ptr<dng_image> stage3(host.Make_dng_image(fStage2Image->Bounds(), count, fStage2Image->PixelType()));
  copy_planes_task copy(*fStage2Image, *stage3, first, count);
  host.PerformAreaTask(copy, fStage2Image->Bounds());
  fOpcodeList3.Apply(host, *this, stage3);
  fStage3Image = std::move(stage3);
}

// The negative: the raw image of a DNG with everything a reader needs to render it (model names, colour
// channels, crops and scales, linearization, white balance, calibration, baseline values, camera profiles,
// opcode lists, private data), and the processing of the stage-1 image into the stage-2 image
// (linearized, 16-bit) and the stage-3 image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_matrix.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_opcodes.h"
#include "dngkit/dng_orientation.h"
#include "dngkit/dng_point.h"
#include "dngkit/dng_rational.h"
#include "dngkit/dng_rect.h"
#include "dngkit/dng_types.h"

class dng_host;
class dng_metadata;

enum : uint32 { colorKeyRed = 0, colorKeyGreen = 1, colorKeyBlue = 2, colorKeyCyan = 3, colorKeyMagenta = 4,
                colorKeyYellow = 5, colorKeyWhite = 6, colorKeyMaxEnum = 0xFF };

// Which image a DNG stores as its raw image: the stage-1 image before or after opcode list 1, the stage-2
// image (after list 2) or before / after list 3 of the stage-3 image.
enum dng_raw_image_stage : uint32 {
  rawImageStagePreOpcode1 = 0,
  rawImageStagePostOpcode1 = 1,
  rawImageStagePostOpcode2 = 2,
  rawImageStagePreOpcode3 = 3,
  rawImageStagePostOpcode3 = 4,
  rawImageStageNone = 5
};

constexpr uint32 kMaxBlackPattern = 8;
constexpr uint32 kMaxSamplesPerPixel = 4;

// Linearization data of the raw image: active area, masked areas, linearization table, black levels
// (a repeat pattern of rows x cols per sample, plus per-column and per-row deltas) and white levels.
class dng_linearization_info {
 public:
  dng_linearization_info();

  dng_rect fActiveArea;
  uint32 fMaskedAreaCount = 0;
  dng_rect fMaskedArea[4];
  // 16-bit entries; null when there is none.
  std::shared_ptr<dng_memory_block> fLinearizationTable;
  uint32 fBlackLevelRepeatRows = 1;
  uint32 fBlackLevelRepeatCols = 1;
  real64 fBlackLevel[kMaxBlackPattern][kMaxBlackPattern][kMaxSamplesPerPixel] = {};
  // The denominator black levels are rounded to (1: whole numbers; written as RATIONAL over it otherwise).
  uint32 fBlackDenom = 1;
  std::vector<real64> fBlackDeltaH;
  std::vector<real64> fBlackDeltaV;
  real64 fWhiteLevel[kMaxSamplesPerPixel];

  // Rounds every black level of the pattern to a multiple of 1/256 and sets fBlackDenom to the smallest
  // power of two (1 to 256) that holds them all exactly.
  void RoundBlacks();
  // The number of entries of the linearization table (0 without one).
  uint32 LinearizationTableCount() const;
  // The black level of the pattern's first cell for a plane (with deltas left out).
  real64 MaxBlackLevel(uint32 plane) const;
};

// One function of a noise profile: variance = scale x signal + offset.
struct dng_noise_function {
  real64 fScale = 0.0;
  real64 fOffset = 0.0;
};

class dng_noise_profile {
 public:
  dng_noise_profile() = default;
  explicit dng_noise_profile(std::vector<dng_noise_function> functions) : fNoiseFunctions(std::move(functions)) {}
  // 1 to 4 functions, every scale above 0 and every offset at least 0.
  bool IsValid() const;
  // Valid and one function or one per colour channel.
  bool IsValidForNegative(uint32 colorChannels) const;
  uint32 NumFunctions() const { return static_cast<uint32>(fNoiseFunctions.size()); }
  const dng_noise_function& NoiseFunction(uint32 i) const { return fNoiseFunctions.at(i); }

 private:
  std::vector<dng_noise_function> fNoiseFunctions;
};

struct dng_xy_coord {
  real64 x = 0.0;
  real64 y = 0.0;
  bool IsValid() const { return x > 0.0 && y > 0.0; }
};

class dng_negative {
 public:
  // A new negative, initialised (no channels, no images, empty lists).
  static std::unique_ptr<dng_negative> Make(dng_host& host);
  explicit dng_negative(dng_host& host);
  virtual ~dng_negative();
  dng_negative(const dng_negative&) = delete;
  dng_negative& operator=(const dng_negative&) = delete;

  // Resets every value to its default (called by Make and the constructor).
  virtual void Initialize();

  dng_memory_allocator& Allocator() const { return *fAllocator; }

  // --- Names ---
  void SetModelName(const char* name) { fModelName = name ? name : ""; }
  const std::string& ModelName() const { return fModelName; }
  void SetLocalName(const char* name) { fLocalName = name ? name : ""; }
  const std::string& LocalName() const { return fLocalName; }
  void SetOriginalRawFileName(const char* name) { fOriginalRawFileName = name ? name : ""; }
  const std::string& OriginalRawFileName() const { return fOriginalRawFileName; }

  // --- Colour channels ---
  void SetColorChannels(uint32 channels);
  uint32 ColorChannels() const { return fColorChannels; }
  void SetColorKeys(uint32 key0, uint32 key1, uint32 key2, uint32 key3 = colorKeyMaxEnum);
  uint32 ColorKey(uint32 index) const { return index < 4 ? fColorKeys[index] : colorKeyMaxEnum; }
  void SetRGB() { SetColorChannels(3); SetColorKeys(colorKeyRed, colorKeyGreen, colorKeyBlue); }

  // --- Scales and crops ---
  void SetDefaultScale(const dng_urational& h, const dng_urational& v) { fDefaultScaleH = h; fDefaultScaleV = v; }
  const dng_urational& DefaultScaleH() const { return fDefaultScaleH; }
  const dng_urational& DefaultScaleV() const { return fDefaultScaleV; }
  void SetBestQualityScale(const dng_urational& s) { fBestQualityScale = s; }
  const dng_urational& BestQualityScale() const { return fBestQualityScale; }
  void SetDefaultCropOrigin(const dng_urational& h, const dng_urational& v) { fDefaultCropOriginH = h; fDefaultCropOriginV = v; }
  void SetDefaultCropOrigin(uint32 h, uint32 v) { SetDefaultCropOrigin(dng_urational(h, 1), dng_urational(v, 1)); }
  const dng_urational& DefaultCropOriginH() const { return fDefaultCropOriginH; }
  const dng_urational& DefaultCropOriginV() const { return fDefaultCropOriginV; }
  void SetDefaultCropSize(const dng_urational& h, const dng_urational& v) { fDefaultCropSizeH = h; fDefaultCropSizeV = v; }
  void SetDefaultCropSize(uint32 h, uint32 v) { SetDefaultCropSize(dng_urational(h, 1), dng_urational(v, 1)); }
  const dng_urational& DefaultCropSizeH() const { return fDefaultCropSizeH; }
  const dng_urational& DefaultCropSizeV() const { return fDefaultCropSizeV; }
  void SetDefaultUserCrop(const dng_urational& t, const dng_urational& l, const dng_urational& b,
                          const dng_urational& r);
  void ResetDefaultUserCrop();
  const dng_urational& DefaultUserCropT() const { return fDefaultUserCropT; }
  const dng_urational& DefaultUserCropL() const { return fDefaultUserCropL; }
  const dng_urational& DefaultUserCropB() const { return fDefaultUserCropB; }
  const dng_urational& DefaultUserCropR() const { return fDefaultUserCropR; }
  // Whether the user crop is other than (0, 0, 1, 1).
  bool HasDefaultUserCrop() const;

  // The image size after the default crop and scale, and at the best-quality scale (rounded).
  uint32 DefaultFinalWidth() const;
  uint32 DefaultFinalHeight() const;
  uint32 BestQualityFinalWidth() const;
  uint32 BestQualityFinalHeight() const;

  // The sizes of the unreduced image; SetDefaultOriginalSizes records the current ones.
  void SetDefaultOriginalSizes();
  void SetOriginalDefaultFinalSize(const dng_point& size) { fOriginalDefaultFinalSize = size; }
  const dng_point& OriginalDefaultFinalSize() const { return fOriginalDefaultFinalSize; }
  void SetOriginalBestQualityFinalSize(const dng_point& size) { fOriginalBestQualityFinalSize = size; }
  const dng_point& OriginalBestQualityFinalSize() const { return fOriginalBestQualityFinalSize; }
  void SetOriginalDefaultCropSize(const dng_urational& h, const dng_urational& v) {
    fOriginalDefaultCropSizeH = h;
    fOriginalDefaultCropSizeV = v;
  }
  const dng_urational& OriginalDefaultCropSizeH() const { return fOriginalDefaultCropSizeH; }
  const dng_urational& OriginalDefaultCropSizeV() const { return fOriginalDefaultCropSizeV; }

  // --- Linearization (created on first use) ---
  dng_linearization_info& NeedLinearizationInfo();
  const dng_linearization_info* GetLinearizationInfo() const { return fLinearizationInfo.get(); }
  void ClearLinearizationInfo() { fLinearizationInfo.reset(); }
  // A table of 16-bit entries (count = LogicalSize / 2).
  void SetLinearization(std::shared_ptr<dng_memory_block> table);
  void SetActiveArea(const dng_rect& area) { NeedLinearizationInfo().fActiveArea = area; }
  // Repeat pattern 1 x 1; the black of one plane (or every plane for -1), rounded (RoundBlacks).
  void SetBlackLevel(real64 black, int32 plane = -1);
  // Repeat pattern 1 x 1 with the blacks of planes 0 to 3, rounded once.
  void SetQuadBlacks(real64 b0, real64 b1, real64 b2, real64 b3);
  // The white of one plane (or every plane for -1).
  void SetWhiteLevel(uint32 white, int32 plane = -1);
  real64 WhiteLevel(uint32 plane = 0) const;
  real64 BlackLevel(uint32 plane = 0) const;

  // --- White balance and colour ---
  void SetCameraNeutral(const dng_vector& neutral) { fCameraNeutral = neutral; }
  void ClearCameraNeutral() { fCameraNeutral = dng_vector(); }
  bool HasCameraNeutral() const { return fCameraNeutral.NotEmpty(); }
  const dng_vector& CameraNeutral() const { return fCameraNeutral; }
  void SetCameraWhiteXY(const dng_xy_coord& xy) { fCameraWhiteXY = xy; }
  bool HasCameraWhiteXY() const { return fCameraWhiteXY.IsValid(); }
  const dng_xy_coord& CameraWhiteXY() const { return fCameraWhiteXY; }

  void SetAnalogBalance(const dng_vector& balance) { fAnalogBalance = balance; }
  void ClearAnalogBalance() { fAnalogBalance = dng_vector(); }
  const dng_vector& AnalogBalance() const { return fAnalogBalance; }
  // The balance of a channel, 1.0 when there is none for it.
  real64 AnalogBalance(uint32 channel) const;
  // The balance of a channel as a rational over 1000000.
  dng_urational AnalogBalanceR(uint32 channel) const;

  void SetCameraCalibration1(const dng_matrix& m) { fCameraCalibration1 = m; }
  void SetCameraCalibration2(const dng_matrix& m) { fCameraCalibration2 = m; }
  const dng_matrix& CameraCalibration1() const { return fCameraCalibration1; }
  const dng_matrix& CameraCalibration2() const { return fCameraCalibration2; }
  void SetCameraCalibrationSignature(const char* s) { fCameraCalibrationSignature = s ? s : ""; }
  const std::string& CameraCalibrationSignature() const { return fCameraCalibrationSignature; }

  // --- Baseline values ---
  void SetBaselineExposure(real64 ev) { fBaselineExposure.Set_real64(ev, 100); }
  void SetBaselineExposure(const dng_srational& ev) { fBaselineExposure = ev; }
  const dng_srational& BaselineExposureR() const { return fBaselineExposure; }
  real64 BaselineExposure() const { return fBaselineExposure.As_real64(); }
  void SetBaselineNoise(const dng_urational& v) { fBaselineNoise = v; }
  const dng_urational& BaselineNoiseR() const { return fBaselineNoise; }
  void SetBaselineSharpness(const dng_urational& v) { fBaselineSharpness = v; }
  const dng_urational& BaselineSharpnessR() const { return fBaselineSharpness; }
  void SetAntiAliasStrength(const dng_urational& v) { fAntiAliasStrength = v; }
  const dng_urational& AntiAliasStrength() const { return fAntiAliasStrength; }
  void SetLinearResponseLimit(const dng_urational& v) { fLinearResponseLimit = v; }
  const dng_urational& LinearResponseLimitR() const { return fLinearResponseLimit; }
  void SetChromaBlurRadius(const dng_urational& v) { fChromaBlurRadius = v; }
  const dng_urational& ChromaBlurRadius() const { return fChromaBlurRadius; }
  void SetNoiseReductionApplied(const dng_urational& v) { fNoiseReductionApplied = v; }
  const dng_urational& NoiseReductionApplied() const { return fNoiseReductionApplied; }
  void SetShadowScale(const dng_urational& v) { fShadowScale = v; }
  const dng_urational& ShadowScaleR() const { return fShadowScale; }
  void SetNoiseProfile(const dng_noise_profile& p) { fNoiseProfile = p; }
  const dng_noise_profile& NoiseProfile() const { return fNoiseProfile; }
  void SetColorimetricReference(uint32 ref) { fColorimetricReference = ref; }
  uint32 ColorimetricReference() const { return fColorimetricReference; }

  // --- Camera profiles ---
  // Takes ownership; a null profile is ignored.
  void AddProfile(std::unique_ptr<dng_camera_profile> profile);
  void ClearProfiles() { fCameraProfiles.clear(); }
  uint32 ProfileCount() const { return static_cast<uint32>(fCameraProfiles.size()); }
  const dng_camera_profile& ProfileByIndex(uint32 index) const { return *fCameraProfiles.at(index); }
  // The profile the writer embeds: the first one whose name equals the as-shot profile name, else the
  // first profile; null when there is none. (The metadata is not consulted by this layer.)
  const dng_camera_profile* ComputeCameraProfileToEmbed(const dng_metadata& metadata) const;
  void SetAsShotProfileName(const char* name) { fAsShotProfileName = name ? name : ""; }
  const std::string& AsShotProfileName() const { return fAsShotProfileName; }

  // --- Private data (DNGPrivateData) ---
  void SetPrivateData(std::unique_ptr<dng_memory_block> block) { fDNGPrivateData = std::move(block); }
  void ClearPrivateData() { fDNGPrivateData.reset(); }
  const uint8* PrivateData() const { return fDNGPrivateData ? fDNGPrivateData->Buffer_uint8() : nullptr; }
  uint32 PrivateLength() const { return fDNGPrivateData ? fDNGPrivateData->LogicalSize() : 0; }

  // --- Opcode lists ---
  dng_opcode_list& OpcodeList1() { return fOpcodeList1; }
  dng_opcode_list& OpcodeList2() { return fOpcodeList2; }
  dng_opcode_list& OpcodeList3() { return fOpcodeList3; }
  const dng_opcode_list& OpcodeList1() const { return fOpcodeList1; }
  const dng_opcode_list& OpcodeList2() const { return fOpcodeList2; }
  const dng_opcode_list& OpcodeList3() const { return fOpcodeList3; }

  // --- Mosaic and transparency (this layer's negatives are LinearRaw and opaque) ---
  bool IsMosaic() const { return false; }
  bool HasTransparencyMask() const { return false; }

  // --- Images ---
  // Takes ownership of the stage-1 image (the raw data as stored); the stage-2 and stage-3 images are
  // dropped.
  void SetStage1Image(std::unique_ptr<dng_image> image);
  const dng_image* Stage1Image() const { return fStage1Image.get(); }
  const dng_image* Stage2Image() const { return fStage2Image.get(); }
  const dng_image* Stage3Image() const { return fStage3Image.get(); }
  // The image a DNG stores: the first present of the stage-1, stage-2 and stage-3 images; throws
  // dng_error_unknown "dng_negative::RawImage with no raw image" when there is none.
  const dng_image& RawImage() const;

  // Stage 2: opcode list 1 on a copy of the stage-1 image, then linearization: each sample through the
  // linearization table (when there is one; indices past its end take the last entry), then
  // (x - black) / (white - black) of its plane, scaled to 16 bits (0 to 65535, rounded, clipped); then
  // opcode list 2 in float. The result is a 16-bit image owned by the negative. Also decides which stage
  // the writer stores (RawImageStage).
  virtual void BuildStage2Image(dng_host& host);
  // Stage 3: a copy of the stage-2 image (planes from srcPlane, all for -1) with opcode list 3 applied.
  virtual void BuildStage3Image(dng_host& host, int32 srcPlane = -1);
  void ClearStage2Image() { fStage2Image.reset(); }
  void ClearStage3Image() { fStage3Image.reset(); }

  // Which raw image stage a file saved by this host keeps: the stage-1 image unless the host asks for a
  // linear DNG, or the save version is set and below what the non-optional opcodes need.
  dng_raw_image_stage RawImageStage() const { return fRawImageStage; }
  void SetRawImageStage(dng_raw_image_stage stage) { fRawImageStage = stage; }

  // --- Orientation ---
  // The orientation a writer records: the metadata's base orientation.
  dng_orientation ComputeOrientation(const dng_metadata& metadata) const;

 protected:
  dng_memory_allocator* fAllocator;
  std::string fModelName;
  std::string fLocalName;
  std::string fOriginalRawFileName;
  uint32 fColorChannels = 0;
  uint32 fColorKeys[4] = {colorKeyRed, colorKeyGreen, colorKeyBlue, colorKeyMaxEnum};
  dng_urational fDefaultScaleH{1, 1};
  dng_urational fDefaultScaleV{1, 1};
  dng_urational fBestQualityScale{1, 1};
  dng_urational fDefaultCropOriginH{0, 1};
  dng_urational fDefaultCropOriginV{0, 1};
  dng_urational fDefaultCropSizeH;
  dng_urational fDefaultCropSizeV;
  dng_urational fDefaultUserCropT{0, 1};
  dng_urational fDefaultUserCropL{0, 1};
  dng_urational fDefaultUserCropB{1, 1};
  dng_urational fDefaultUserCropR{1, 1};
  dng_point fOriginalDefaultFinalSize;
  dng_point fOriginalBestQualityFinalSize;
  dng_urational fOriginalDefaultCropSizeH;
  dng_urational fOriginalDefaultCropSizeV;
  std::unique_ptr<dng_linearization_info> fLinearizationInfo;
  dng_vector fCameraNeutral;
  dng_xy_coord fCameraWhiteXY;
  dng_vector fAnalogBalance;
  dng_matrix fCameraCalibration1;
  dng_matrix fCameraCalibration2;
  std::string fCameraCalibrationSignature;
  dng_srational fBaselineExposure{0, 100};
  dng_urational fBaselineNoise{1, 1};
  dng_urational fBaselineSharpness{1, 1};
  dng_urational fAntiAliasStrength{1, 1};
  dng_urational fLinearResponseLimit{1, 1};
  dng_urational fChromaBlurRadius;
  dng_urational fNoiseReductionApplied;
  dng_urational fShadowScale{1, 1};
  dng_noise_profile fNoiseProfile;
  uint32 fColorimetricReference = 0;
  std::vector<std::unique_ptr<dng_camera_profile>> fCameraProfiles;
  std::string fAsShotProfileName;
  std::unique_ptr<dng_memory_block> fDNGPrivateData;
  dng_opcode_list fOpcodeList1;
  dng_opcode_list fOpcodeList2;
  dng_opcode_list fOpcodeList3;
  std::unique_ptr<dng_image> fStage1Image;
  // Shared: without stage-3 opcodes the stage-3 image is the stage-2 image itself.
  std::shared_ptr<dng_image> fStage2Image;
  std::shared_ptr<dng_image> fStage3Image;
  dng_raw_image_stage fRawImageStage = rawImageStagePreOpcode1;
};

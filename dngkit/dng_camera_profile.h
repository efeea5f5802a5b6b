// Camera profiles: colour matrices, hue/saturation maps, look table, tone curve and the texts that describe
// how a camera's colours are rendered, and the stand-alone profile file (DCP): a little-endian TIFF-like
// structure with the header "II", 0x4352 ("RC") and the offset of its one directory of profile tags.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dngkit/dng_matrix.h"
#include "dngkit/dng_rational.h"
#include "dngkit/dng_types.h"

class dng_stream;

// The tag codes of camera profiles.
enum : uint16 {
  tcUniqueCameraModel = 50708,
  tcColorMatrix1 = 50721,
  tcColorMatrix2 = 50722,
  tcReductionMatrix1 = 50725,
  tcReductionMatrix2 = 50726,
  tcCalibrationIlluminant1 = 50778,
  tcCalibrationIlluminant2 = 50779,
  tcProfileCalibrationSignature = 50932,
  tcProfileName = 50936,
  tcProfileHueSatMapDims = 50937,
  tcProfileHueSatMapData1 = 50938,
  tcProfileHueSatMapData2 = 50939,
  tcProfileToneCurve = 50940,
  tcProfileEmbedPolicy = 50941,
  tcProfileCopyright = 50942,
  tcForwardMatrix1 = 50964,
  tcForwardMatrix2 = 50965,
  tcProfileLookTableDims = 50981,
  tcProfileLookTableData = 50982,
  tcProfileHueSatMapEncoding = 51107,
  tcProfileLookTableEncoding = 51108,
  tcBaselineExposureOffset = 51109,
  tcDefaultBlackRender = 51110
};

// The magic number of a stand-alone profile ("RC" read little-endian).
constexpr uint16 kDCPMagic = 0x4352;

enum : uint32 {
  lsUnknown = 0,
  lsDaylight = 1,
  lsStandardLightA = 17,
  lsD65 = 21,
  lsD50 = 23,
  lsOther = 255
};

enum : uint32 {
  pepAllowCopying = 0,
  pepEmbedIfUsed = 1,
  pepEmbedNever = 2,
  pepNoRestrictions = 3
};

enum : uint32 { encoding_Linear = 0, encoding_sRGB = 1 };

// A table of (hue shift in degrees, saturation scale, value scale) over hue x saturation x value divisions.
class dng_hue_sat_map {
 public:
  struct HSBModify {
    real32 fHueShift = 0.0f;
    real32 fSatScale = 1.0f;
    real32 fValScale = 1.0f;
  };

  // The most entries a table may have (guards hostile dimensions).
  static constexpr uint32 kMaxEntries = 1u << 20;

  dng_hue_sat_map() = default;

  // Dimensions: hues >= 1, sats >= 2, vals >= 1, at most kMaxEntries entries (else dng_error_bad_format).
  // Every entry becomes the identity.
  void SetDivisions(uint32 hues, uint32 sats, uint32 vals = 1);
  uint32 HueDivisions() const { return fHues; }
  uint32 SatDivisions() const { return fSats; }
  uint32 ValDivisions() const { return fVals; }
  uint32 DeltasCount() const { return fHues * fSats * fVals; }

  // Whether the table has entries (dimensions set).
  bool IsValid() const { return DeltasCount() != 0; }
  bool IsIdentity() const;

  // Entries in file order: value slowest, then hue, then saturation fastest.
  HSBModify& Entry(uint32 index) { return fDeltas.at(index); }
  const HSBModify& Entry(uint32 index) const { return fDeltas.at(index); }
  const std::vector<HSBModify>& Deltas() const { return fDeltas; }

  bool operator==(const dng_hue_sat_map& o) const;

 private:
  uint32 fHues = 0;
  uint32 fSats = 0;
  uint32 fVals = 0;
  std::vector<HSBModify> fDeltas;
};

// A tone curve: points (x, y) in [0, 1], x strictly increasing from (0, 0) to (1, 1).
class dng_tone_curve {
 public:
  struct point {
    real32 x = 0.0f;
    real32 y = 0.0f;
  };
  std::vector<point> fCoord;

  // The identity curve (0, 0), (1, 1).
  dng_tone_curve();
  bool IsValid() const;
  bool IsNull() const;  // the identity
  void SetNull();
  bool operator==(const dng_tone_curve& o) const;
};

// One tag of a profile, its values already in the byte order the caller asked for.
struct dng_profile_tag {
  uint16 fCode = 0;
  uint16 fType = 0;   // a TIFF tag type (dng_tag_types.h)
  uint32 fCount = 0;  // values
  std::vector<uint8> fData;
};

class dng_camera_profile {
 public:
  // The most points a tone curve may have, the largest look table and map (guards hostile data).
  static constexpr uint32 kMaxToneCurvePoints = 8192;

  dng_camera_profile();
  ~dng_camera_profile();
  dng_camera_profile(const dng_camera_profile&) = delete;
  dng_camera_profile& operator=(const dng_camera_profile&) = delete;

  // --- Stand-alone profile file ---

  // Reads a profile from the stream at its position: a DCP header ("II" or "MM", 0x4352, IFD offset) and
  // one directory of profile tags. Returns false (leaving the profile as it was reset to) when the data is
  // not a profile or is damaged: bad header, directory or values past the end, counts that do not match
  // the tag, absurd map dimensions, non-finite matrix entries. Never reads outside the stream.
  bool ParseExtended(dng_stream& stream);

  // Writes the profile as a little-endian DCP at the stream's position (header, directory, values; tags in
  // ascending order, values padded to even length). With includeModelRestriction the UniqueCameraModel
  // tag is written when the restriction is not empty.
  void PutDCP(dng_stream& stream, bool includeModelRestriction = true) const;

  // Every tag of the profile that has a value, in ascending order of code, values in big- or little-endian
  // order. The camera-model restriction is included only when asked for.
  std::vector<dng_profile_tag> ProfileTags(bool bigEndian, bool includeModelRestriction) const;

  // --- Validity ---

  // Whether the profile works for an image of `channels` colour channels: ColorMatrix1 of channels x 3
  // and invertible-sized, matrices of matching sizes, maps and look table valid when present, a valid tone
  // curve, illuminants set when there are two matrices.
  bool IsValid(uint32 channels) const;

  // --- Fields ---

  const std::string& Name() const { return fName; }
  void SetName(const char* name) { fName = name ? name : ""; ClearFingerprint(); }
  bool NameIsEmbedded() const { return true; }

  uint32 CalibrationIlluminant1() const { return fCalibrationIlluminant1; }
  uint32 CalibrationIlluminant2() const { return fCalibrationIlluminant2; }
  void SetCalibrationIlluminant1(uint32 light) { fCalibrationIlluminant1 = light; ClearFingerprint(); }
  void SetCalibrationIlluminant2(uint32 light) { fCalibrationIlluminant2 = light; ClearFingerprint(); }

  const dng_matrix& ColorMatrix1() const { return fColorMatrix1; }
  const dng_matrix& ColorMatrix2() const { return fColorMatrix2; }
  void SetColorMatrix1(const dng_matrix& m) { fColorMatrix1 = m; ClearFingerprint(); }
  void SetColorMatrix2(const dng_matrix& m) { fColorMatrix2 = m; ClearFingerprint(); }
  bool HasColorMatrix1() const { return fColorMatrix1.Cols() == 3 && fColorMatrix1.Rows() > 1; }
  bool HasColorMatrix2() const { return fColorMatrix2.Cols() == 3 && fColorMatrix2.Rows() == fColorMatrix1.Rows(); }

  const dng_matrix& ForwardMatrix1() const { return fForwardMatrix1; }
  const dng_matrix& ForwardMatrix2() const { return fForwardMatrix2; }
  void SetForwardMatrix1(const dng_matrix& m) { fForwardMatrix1 = m; ClearFingerprint(); }
  void SetForwardMatrix2(const dng_matrix& m) { fForwardMatrix2 = m; ClearFingerprint(); }

  const dng_matrix& ReductionMatrix1() const { return fReductionMatrix1; }
  const dng_matrix& ReductionMatrix2() const { return fReductionMatrix2; }
  void SetReductionMatrix1(const dng_matrix& m) { fReductionMatrix1 = m; ClearFingerprint(); }
  void SetReductionMatrix2(const dng_matrix& m) { fReductionMatrix2 = m; ClearFingerprint(); }

  const std::string& ProfileCalibrationSignature() const { return fProfileCalibrationSignature; }
  // Sets the signature and clears the cached fingerprint.
  void SetProfileCalibrationSignature(const char* signature);

  const std::string& UniqueCameraModelRestriction() const { return fUniqueCameraModelRestriction; }
  void SetUniqueCameraModelRestriction(const char* model) { fUniqueCameraModelRestriction = model ? model : ""; }

  uint32 EmbedPolicy() const { return fEmbedPolicy; }
  void SetEmbedPolicy(uint32 policy) { fEmbedPolicy = policy; ClearFingerprint(); }

  const std::string& Copyright() const { return fCopyright; }
  void SetCopyright(const char* text) { fCopyright = text ? text : ""; ClearFingerprint(); }

  const dng_hue_sat_map& HueSatDeltas1() const { return fHueSatDeltas1; }
  const dng_hue_sat_map& HueSatDeltas2() const { return fHueSatDeltas2; }
  void SetHueSatDeltas1(const dng_hue_sat_map& m) { fHueSatDeltas1 = m; ClearFingerprint(); }
  void SetHueSatDeltas2(const dng_hue_sat_map& m) { fHueSatDeltas2 = m; ClearFingerprint(); }
  uint32 HueSatMapEncoding() const { return fHueSatMapEncoding; }
  void SetHueSatMapEncoding(uint32 e) { fHueSatMapEncoding = e; ClearFingerprint(); }

  const dng_hue_sat_map& LookTable() const { return fLookTable; }
  void SetLookTable(const dng_hue_sat_map& m) { fLookTable = m; ClearFingerprint(); }
  bool HasLookTable() const { return fLookTable.IsValid(); }
  uint32 LookTableEncoding() const { return fLookTableEncoding; }
  void SetLookTableEncoding(uint32 e) { fLookTableEncoding = e; ClearFingerprint(); }

  // Whether the profile carries a tone curve of its own (ProfileToneCurve).
  bool HasToneCurve() const { return fHasToneCurve; }
  const dng_tone_curve& ToneCurve() const { return fToneCurve; }
  void SetToneCurve(const dng_tone_curve& curve) { fToneCurve = curve; fHasToneCurve = true; ClearFingerprint(); }

  const dng_srational& BaselineExposureOffset() const { return fBaselineExposureOffset; }
  void SetBaselineExposureOffset(real64 ev) { fBaselineExposureOffset.Set_real64(ev, 100); ClearFingerprint(); }
  uint32 DefaultBlackRender() const { return fDefaultBlackRender; }
  void SetDefaultBlackRender(uint32 r) { fDefaultBlackRender = r; ClearFingerprint(); }

  // A digest of the profile's colour content (matrices, maps, tone curve, signature and texts), cached
  // until a field changes. 16 bytes.
  const std::vector<uint8>& Fingerprint() const;
  bool HasFingerprint() const { return !fFingerprint.empty(); }
  void ClearFingerprint() { fFingerprint.clear(); }

 private:
  void Reset();

  std::string fName;
  uint32 fCalibrationIlluminant1 = lsUnknown;
  uint32 fCalibrationIlluminant2 = lsUnknown;
  dng_matrix fColorMatrix1;
  dng_matrix fColorMatrix2;
  dng_matrix fForwardMatrix1;
  dng_matrix fForwardMatrix2;
  dng_matrix fReductionMatrix1;
  dng_matrix fReductionMatrix2;
  std::string fProfileCalibrationSignature;
  std::string fUniqueCameraModelRestriction;
  uint32 fEmbedPolicy = pepAllowCopying;
  std::string fCopyright;
  dng_hue_sat_map fHueSatDeltas1;
  dng_hue_sat_map fHueSatDeltas2;
  uint32 fHueSatMapEncoding = encoding_Linear;
  dng_hue_sat_map fLookTable;
  uint32 fLookTableEncoding = encoding_Linear;
  bool fHasToneCurve = false;
  dng_tone_curve fToneCurve;
  dng_srational fBaselineExposureOffset{0, 0};
  uint32 fDefaultBlackRender = 0;
  mutable std::vector<uint8> fFingerprint;
};

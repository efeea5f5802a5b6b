/*
 * Models a camera colour profile (matrices, illuminants, hue/saturation maps, look table, tone
 * curve, policy and text fields), checks it for consistency, and moves it to and from a TIFF-style
 * tag directory. ProfileTags turns the fields into encoded tags in a fixed order. PutDCP lays
 * those tags out as a little-endian directory with out-of-line values, and Fingerprint digests the
 * same tags. ParseExtended reads such a directory back through dcp_parser and fills the fields tag
 * by tag. It resets the whole profile when any tag is malformed, and the cached fingerprint is
 * cleared whenever tag content is replaced.
 */
#include "dngkit/dng_camera_profile.h"

#include <cmath>
#include <cstring>
#include <map>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag_types.h"

// ---------------------------------------------------------------------------------------------------------
// dng_hue_sat_map, dng_tone_curve

void dng_hue_sat_map::SetDivisions(uint32 hues, uint32 sats, uint32 vals) {
  // Fewer than two saturation divisions is refused. The entry count is checked in 64 bits, so 90 x
  // 30 x 1 = 2700 passes, while a product above kMaxEntries throws before any field changes; every
  // entry is then reset to a default-constructed HSBModify.
  if (hues == 0 || sats < 2 || vals == 0) ThrowBadFormat("Bad hue/saturation map dimensions");
  const uint64 n = static_cast<uint64>(hues) * sats * vals;
  if (n > kMaxEntries) ThrowBadFormat("Hue/saturation map too large");
  fHues = hues;
  fSats = sats;
  fVals = vals;
  fDeltas.assign(static_cast<size_t>(n), HSBModify());
}

// Identity means zero hue shift and unit saturation and value scales in every entry; an empty map
// counts as identity.
bool dng_hue_sat_map::IsIdentity() const {
  for (const HSBModify& e : fDeltas) {
    if (e.fHueShift != 0.0f || e.fSatScale != 1.0f || e.fValScale != 1.0f) return false;
  }
  return true;
}

// Equal dimensions give equal entry counts when both maps were sized through SetDivisions, which
// keeps indexing o.fDeltas in range.
bool dng_hue_sat_map::operator==(const dng_hue_sat_map& o) const {
  if (fHues != o.fHues || fSats != o.fSats || fVals != o.fVals) return false;
  for (size_t i = 0; i < fDeltas.size(); ++i) {
    const HSBModify& a = fDeltas[i];
    const HSBModify& b = o.fDeltas[i];
    if (a.fHueShift != b.fHueShift || a.fSatScale != b.fSatScale || a.fValScale != b.fValScale) return false;
  }
  return true;
}

dng_tone_curve::dng_tone_curve() { SetNull(); }

// The null curve is the straight line from (0,0) to (1,1), and IsNull recognises exactly these two
// points.
void dng_tone_curve::SetNull() {
  fCoord.assign(2, point());
  fCoord[1].x = 1.0f;
  fCoord[1].y = 1.0f;
}

bool dng_tone_curve::IsNull() const {
  return fCoord.size() == 2 && fCoord[0].x == 0.0f && fCoord[0].y == 0.0f && fCoord[1].x == 1.0f &&
         fCoord[1].y == 1.0f;
}

// A valid curve has at least two points inside the unit square with strictly rising x, starts at
// (0,0) and ends at (1,1); NaN coordinates fail the negated comparisons. For example
// {(0,0),(0.5,0.6),(1,1)} passes, while a repeated x of 0.5 fails.
bool dng_tone_curve::IsValid() const {
  if (fCoord.size() < 2) return false;
  for (size_t i = 0; i < fCoord.size(); ++i) {
    const point& p = fCoord[i];
    if (!(p.x >= 0.0f && p.x <= 1.0f && p.y >= 0.0f && p.y <= 1.0f)) return false;
    if (i > 0 && !(p.x > fCoord[i - 1].x)) return false;
  }
  return fCoord.front().x == 0.0f && fCoord.front().y == 0.0f && fCoord.back().x == 1.0f &&
         fCoord.back().y == 1.0f;
}

bool dng_tone_curve::operator==(const dng_tone_curve& o) const {
  if (fCoord.size() != o.fCoord.size()) return false;
  for (size_t i = 0; i < fCoord.size(); ++i) {
    if (fCoord[i].x != o.fCoord[i].x || fCoord[i].y != o.fCoord[i].y) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// dng_camera_profile

dng_camera_profile::dng_camera_profile() = default;
dng_camera_profile::~dng_camera_profile() = default;

// Restores every field to its empty default. ParseExtended calls this first and again on failure,
// so a failed parse never leaves a partial profile.
void dng_camera_profile::Reset() {
  fName.clear();
  fCalibrationIlluminant1 = lsUnknown;
  fCalibrationIlluminant2 = lsUnknown;
  fColorMatrix1 = dng_matrix();
  fColorMatrix2 = dng_matrix();
  fForwardMatrix1 = dng_matrix();
  fForwardMatrix2 = dng_matrix();
  fReductionMatrix1 = dng_matrix();
  fReductionMatrix2 = dng_matrix();
  fProfileCalibrationSignature.clear();
  fUniqueCameraModelRestriction.clear();
  fEmbedPolicy = pepAllowCopying;
  fCopyright.clear();
  fHueSatDeltas1 = dng_hue_sat_map();
  fHueSatDeltas2 = dng_hue_sat_map();
  fHueSatMapEncoding = encoding_Linear;
  fLookTable = dng_hue_sat_map();
  fLookTableEncoding = encoding_Linear;
  fHasToneCurve = false;
  fToneCurve.SetNull();
  fBaselineExposureOffset = dng_srational(0, 0);
  fDefaultBlackRender = 0;
  fFingerprint.clear();
}

// A null signature is stored as the empty string; the fingerprint is cleared because the signature
// is one of the digested tags.
void dng_camera_profile::SetProfileCalibrationSignature(const char* signature) {
  fProfileCalibrationSignature = signature ? signature : "";
  ClearFingerprint();
}

namespace {

// Rejects NaN and infinite entries; an empty matrix has no entries and passes.
bool MatrixFinite(const dng_matrix& m) {
  for (uint32 r = 0; r < m.Rows(); ++r)
    for (uint32 c = 0; c < m.Cols(); ++c)
      if (!std::isfinite(m[r][c])) return false;
  return true;
}

bool MapFinite(const dng_hue_sat_map& m) {
  for (const auto& e : m.Deltas()) {
    if (!std::isfinite(e.fHueShift) || !std::isfinite(e.fSatScale) || !std::isfinite(e.fValScale)) return false;
  }
  return true;
}

}  // namespace

// channels is the number of camera colour planes. Colour matrices must be channels x 3, while
// forward and reduction matrices, when present, must be 3 x channels.
bool dng_camera_profile::IsValid(uint32 channels) const {
  if (channels < 1 || channels > kMaxColorPlanes) return false;
  // ColorMatrix1: channels x 3.
  if (fColorMatrix1.Rows() != channels || fColorMatrix1.Cols() != 3 || !MatrixFinite(fColorMatrix1)) return false;
  // An all-zero colour matrix is refused, detected by both its largest and smallest entries being
  // zero.
  if (fColorMatrix1.MaxEntry() == 0.0 && fColorMatrix1.MinEntry() == 0.0) return false;
  if (fColorMatrix2.NotEmpty()) {
    if (fColorMatrix2.Rows() != channels || fColorMatrix2.Cols() != 3 || !MatrixFinite(fColorMatrix2)) return false;
    // A second colour matrix needs two known, different calibration illuminants.
    if (fCalibrationIlluminant1 == lsUnknown || fCalibrationIlluminant2 == lsUnknown ||
        fCalibrationIlluminant1 == fCalibrationIlluminant2) {
      return false;
    }
  }
  for (const dng_matrix* fm : {&fForwardMatrix1, &fForwardMatrix2}) {
    if (fm->NotEmpty() && (fm->Rows() != 3 || fm->Cols() != channels || !MatrixFinite(*fm))) return false;
  }
  for (const dng_matrix* rm : {&fReductionMatrix1, &fReductionMatrix2}) {
    if (rm->NotEmpty() && (rm->Rows() != 3 || rm->Cols() != channels || !MatrixFinite(*rm))) return false;
  }
  // A second forward matrix without a second colour matrix is rejected.
  if (fForwardMatrix2.NotEmpty() && fColorMatrix2.IsEmpty()) return false;
  if (fHueSatDeltas1.IsValid() && !MapFinite(fHueSatDeltas1)) return false;
  if (fHueSatDeltas2.IsValid()) {
    if (!MapFinite(fHueSatDeltas2)) return false;
    // When both hue/saturation maps are present they must share their divisions, because
    // ProfileTags writes a single dimensions tag for both.
    if (fHueSatDeltas1.IsValid() &&
        (fHueSatDeltas1.HueDivisions() != fHueSatDeltas2.HueDivisions() ||
         fHueSatDeltas1.SatDivisions() != fHueSatDeltas2.SatDivisions() ||
         fHueSatDeltas1.ValDivisions() != fHueSatDeltas2.ValDivisions())) {
      return false;
    }
  }
  if (fLookTable.IsValid() && !MapFinite(fLookTable)) return false;
  if (fHasToneCurve && !fToneCurve.IsValid()) return false;
  // Embed policy values above pepNoRestrictions are refused.
  if (fEmbedPolicy > pepNoRestrictions) return false;
  return true;
}

// The digest is computed lazily and cached in fFingerprint until ClearFingerprint or ParseExtended
// empties it. It covers the little-endian tags without the camera-model restriction, so two
// profiles differing only in that restriction share a fingerprint.
const std::vector<uint8>& dng_camera_profile::Fingerprint() const {
  if (fFingerprint.empty()) {
    // A 128-bit FNV-1a style digest over the little-endian profile tags (without the model restriction).
    uint64 h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    for (const dng_profile_tag& t : ProfileTags(false, false)) {
      auto mix = [&](uint8 b) {
        h1 = (h1 ^ b) * 0x100000001b3ull;
        h2 = (h2 ^ b) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
      };
      // Each tag contributes its code, low byte first, then its encoded value bytes; the tag's
      // type and count are not mixed in.
      mix(static_cast<uint8>(t.fCode));
      mix(static_cast<uint8>(t.fCode >> 8));
      for (uint8 b : t.fData) mix(b);
    }
    // The result is 16 bytes: h1 then h2, each least significant byte first.
    fFingerprint.resize(16);
    for (int i = 0; i < 8; ++i) {
      fFingerprint[i] = static_cast<uint8>(h1 >> (8 * i));
      fFingerprint[8 + i] = static_cast<uint8>(h2 >> (8 * i));
    }
  }
  return fFingerprint;
}

// ---------------------------------------------------------------------------------------------------------
// Tags

namespace {

// Appends encoded tags to an output vector, writing every value in the chosen byte order; each
// public method adds exactly one tag.
class tag_builder {
 public:
  tag_builder(bool bigEndian, std::vector<dng_profile_tag>& out) : fBig(bigEndian), fOut(out) {}

  void U32(uint16 code, const std::vector<uint32>& v) {
    dng_profile_tag& t = Begin(code, ttLong, static_cast<uint32>(v.size()));
    for (uint32 x : v) Put32(t, x);
  }
  void U16(uint16 code, uint16 v) {
    dng_profile_tag& t = Begin(code, ttShort, 1);
    Put16(t, v);
  }
  void Text(uint16 code, const std::string& s) {
    // ASCII with its terminating zero; text that is not pure ASCII goes as BYTE (UTF-8).
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    // The count includes the terminating zero, so "abc" gives count 4 and four data bytes.
    dng_profile_tag& t = Begin(code, ascii ? ttAscii : ttByte, static_cast<uint32>(s.size() + 1));
    t.fData.assign(s.begin(), s.end());
    t.fData.push_back(0);
  }
  // Writes the matrix row by row as signed rationals, each as numerator then denominator,
  // converted through Set_real64 with 10000 as its second argument.
  void SRational(uint16 code, const dng_matrix& m) {
    dng_profile_tag& t = Begin(code, ttSRational, m.Rows() * m.Cols());
    for (uint32 r = 0; r < m.Rows(); ++r) {
      for (uint32 c = 0; c < m.Cols(); ++c) {
        dng_srational q;
        q.Set_real64(m[r][c], 10000);
        Put32(t, static_cast<uint32>(q.n));
        Put32(t, static_cast<uint32>(q.d));
      }
    }
  }
  void SRational1(uint16 code, const dng_srational& q) {
    dng_profile_tag& t = Begin(code, ttSRational, 1);
    Put32(t, static_cast<uint32>(q.n));
    Put32(t, static_cast<uint32>(q.d));
  }
  // Each float is stored by its bit pattern, copied with memcpy, so its byte order follows Put32
  // like any long.
  void Floats(uint16 code, const std::vector<real32>& v) {
    dng_profile_tag& t = Begin(code, ttFloat, static_cast<uint32>(v.size()));
    t.fData.reserve(v.size() * 4);
    for (real32 f : v) {
      uint32 bits;
      std::memcpy(&bits, &f, 4);
      Put32(t, bits);
    }
  }
  // Flattens the map to hue shift, saturation scale and value scale per entry, so the tag count is
  // three times the entry count.
  void Map(uint16 code, const dng_hue_sat_map& m) {
    std::vector<real32> v;
    v.reserve(m.DeltasCount() * 3);
    for (const auto& e : m.Deltas()) {
      v.push_back(e.fHueShift);
      v.push_back(e.fSatScale);
      v.push_back(e.fValScale);
    }
    Floats(code, v);
  }

 private:
  // The returned reference points into fOut and stays valid only until the next Begin may
  // reallocate the vector; every builder method fills its tag before starting another.
  dng_profile_tag& Begin(uint16 code, uint16 type, uint32 count) {
    fOut.emplace_back();
    dng_profile_tag& t = fOut.back();
    t.fCode = code;
    t.fType = type;
    t.fCount = count;
    return t;
  }
  // Big-endian writes the high byte first and little-endian the low byte first: 0x1234 becomes 12
  // 34 or 34 12.
  void Put16(dng_profile_tag& t, uint16 x) {
    if (fBig) {
      t.fData.push_back(static_cast<uint8>(x >> 8));
      t.fData.push_back(static_cast<uint8>(x));
    } else {
      t.fData.push_back(static_cast<uint8>(x));
      t.fData.push_back(static_cast<uint8>(x >> 8));
    }
  }
  void Put32(dng_profile_tag& t, uint32 x) {
    if (fBig) {
      for (int s = 24; s >= 0; s -= 8) t.fData.push_back(static_cast<uint8>(x >> s));
    } else {
      for (int s = 0; s <= 24; s += 8) t.fData.push_back(static_cast<uint8>(x >> s));
    }
  }

  bool fBig;
  std::vector<dng_profile_tag>& fOut;
};

}  // namespace

std::vector<dng_profile_tag> dng_camera_profile::ProfileTags(bool bigEndian, bool includeModelRestriction) const {
  std::vector<dng_profile_tag> tags;
  tag_builder b(bigEndian, tags);
  if (includeModelRestriction && !fUniqueCameraModelRestriction.empty()) {
    b.Text(tcUniqueCameraModel, fUniqueCameraModelRestriction);
  }
  if (fColorMatrix1.NotEmpty()) b.SRational(tcColorMatrix1, fColorMatrix1);
  if (fColorMatrix2.NotEmpty()) b.SRational(tcColorMatrix2, fColorMatrix2);
  if (fReductionMatrix1.NotEmpty()) b.SRational(tcReductionMatrix1, fReductionMatrix1);
  if (fReductionMatrix2.NotEmpty()) b.SRational(tcReductionMatrix2, fReductionMatrix2);
  // An illuminant is written only alongside its colour matrix.
  if (fColorMatrix1.NotEmpty()) b.U16(tcCalibrationIlluminant1, static_cast<uint16>(fCalibrationIlluminant1));
  if (fColorMatrix2.NotEmpty()) b.U16(tcCalibrationIlluminant2, static_cast<uint16>(fCalibrationIlluminant2));
  if (!fProfileCalibrationSignature.empty()) b.Text(tcProfileCalibrationSignature, fProfileCalibrationSignature);
  if (!fName.empty()) b.Text(tcProfileName, fName);
  const bool map1 = fHueSatDeltas1.IsValid();
  const bool map2 = fHueSatDeltas2.IsValid();
  if (map1 || map2) {
    // The dimensions come from the first valid map; IsValid requires both maps to agree when both
    // exist.
    const dng_hue_sat_map& m = map1 ? fHueSatDeltas1 : fHueSatDeltas2;
    b.U32(tcProfileHueSatMapDims, {m.HueDivisions(), m.SatDivisions(), m.ValDivisions()});
    if (map1) b.Map(tcProfileHueSatMapData1, fHueSatDeltas1);
    if (map2) b.Map(tcProfileHueSatMapData2, fHueSatDeltas2);
  }
  if (fHasToneCurve) {
    std::vector<real32> v;
    for (const auto& p : fToneCurve.fCoord) {
      v.push_back(p.x);
      v.push_back(p.y);
    }
    b.Floats(tcProfileToneCurve, v);
  }
  // The embed policy is the one tag written unconditionally.
  b.U32(tcProfileEmbedPolicy, {fEmbedPolicy});
  if (!fCopyright.empty()) b.Text(tcProfileCopyright, fCopyright);
  if (fForwardMatrix1.NotEmpty()) b.SRational(tcForwardMatrix1, fForwardMatrix1);
  if (fForwardMatrix2.NotEmpty()) b.SRational(tcForwardMatrix2, fForwardMatrix2);
  if (fLookTable.IsValid()) {
    b.U32(tcProfileLookTableDims, {fLookTable.HueDivisions(), fLookTable.SatDivisions(), fLookTable.ValDivisions()});
    b.Map(tcProfileLookTableData, fLookTable);
  }
  // Linear encoding is the default and is not written.
  if ((map1 || map2) && fHueSatMapEncoding != encoding_Linear) b.U32(tcProfileHueSatMapEncoding, {fHueSatMapEncoding});
  if (fLookTable.IsValid() && fLookTableEncoding != encoding_Linear) {
    b.U32(tcProfileLookTableEncoding, {fLookTableEncoding});
  }
  // The offset goes out only when both numerator and denominator are non-zero, so the Reset value
  // of 0/0 is omitted.
  if (fBaselineExposureOffset.d != 0 && fBaselineExposureOffset.n != 0) {
    b.SRational1(tcBaselineExposureOffset, fBaselineExposureOffset);
  }
  if (fDefaultBlackRender != 0) b.U32(tcDefaultBlackRender, {fDefaultBlackRender});
  return tags;
}

// Writes a complete little-endian directory: a header pointing to the directory at offset 8, the
// entry count, 12-byte entries and a zero next-directory link. After that come every value longer
// than four bytes, in entry order. Offsets are relative to the stream position at entry, matching
// dcp_parser, which adds its base.
void dng_camera_profile::PutDCP(dng_stream& stream, bool includeModelRestriction) const {
  const std::vector<dng_profile_tag> tags = ProfileTags(false, includeModelRestriction);
  // The stream's byte-swap state is saved here and restored at the end, so the caller's byte order
  // is left as it was.
  const bool swap = stream.SwapBytes();
  stream.SetLittleEndian(true);
  const uint64 base = stream.Position();
  stream.Put_uint8('I');
  stream.Put_uint8('I');
  stream.Put_uint16(kDCPMagic);
  stream.Put_uint32(8);
  stream.Put_uint16(static_cast<uint16>(tags.size()));
  // Out-of-line values start after the header, count, entries and link: with 3 tags that is 8 + 2
  // + 36 + 4 = 50.
  uint64 valueOffset = 8 + 2 + 12 * static_cast<uint64>(tags.size()) + 4;
  for (const dng_profile_tag& t : tags) {
    stream.Put_uint16(t.fCode);
    stream.Put_uint16(t.fType);
    stream.Put_uint32(t.fCount);
    // Values of four bytes or fewer sit in the entry itself, left-aligned and zero-padded.
    if (t.fData.size() <= 4) {
      uint8 inl[4] = {0, 0, 0, 0};
      std::memcpy(inl, t.fData.data(), t.fData.size());
      stream.Put(inl, 4);
    } else {
      if (valueOffset > 0xFFFFFFFFull) ThrowOverflow("Profile too large");
      stream.Put_uint32(static_cast<uint32>(valueOffset));
      // Each out-of-line value is padded to an even length, so 9 bytes advance the offset by 10;
      // the second loop writes the matching pad byte.
      valueOffset += (t.fData.size() + 1) & ~static_cast<size_t>(1);
    }
  }
  stream.Put_uint32(0);
  for (const dng_profile_tag& t : tags) {
    if (t.fData.size() > 4) {
      stream.Put(t.fData.data(), static_cast<uint32>(t.fData.size()));
      if (t.fData.size() & 1) stream.Put_uint8(0);
    }
  }
  (void)base;
  stream.SetSwapBytes(swap);
}

// ---------------------------------------------------------------------------------------------------------
// Parsing

namespace {

struct raw_entry {
  uint16 code;
  uint16 type;
  uint32 count;
  uint64 offset;  // absolute stream offset of the values
};

// Reads a tag directory that starts at fBase, with fLength taken as the stream length; every value
// offset it reports is absolute. It sets the stream's byte order from the header, which
// ParseExtended restores afterwards.
class dcp_parser {
 public:
  explicit dcp_parser(dng_stream& s, uint64 base, uint64 length) : fS(s), fBase(base), fLength(length) {}

  // Reads the directory; false for a damaged structure.
  bool ReadDirectory(std::vector<raw_entry>& entries) {
    // The 8-byte header must fit: the II or MM order mark, kDCPMagic, and the directory offset
    // relative to fBase.
    if (fLength < fBase + 8) return false;
    fS.SetReadPosition(fBase);
    const uint16 order = fS.Get_uint16();
    if (order == 0x4949) {
      fS.SetLittleEndian(true);
    } else if (order == 0x4D4D) {
      fS.SetBigEndian(true);
    } else {
      return false;
    }
    if (fS.Get_uint16() != kDCPMagic) return false;
    const uint64 ifd = fBase + fS.Get_uint32();
    if (ifd + 2 > fLength) return false;
    fS.SetReadPosition(ifd);
    const uint32 n = fS.Get_uint16();
    // An empty directory is refused, and the whole directory plus its 4-byte link must lie inside
    // the stream.
    if (n == 0 || ifd + 2 + 12ull * n + 4 > fLength) return false;
    for (uint32 i = 0; i < n; ++i) {
      raw_entry e;
      e.code = fS.Get_uint16();
      e.type = fS.Get_uint16();
      e.count = fS.Get_uint32();
      const uint32 size = TagTypeSize(e.type);
      // An entry of unknown type is skipped together with its value field and never recorded, so
      // lookups treat it as absent.
      if (size == 0) {
        fS.Skip(4);
        continue;  // unknown type: ignored
      }
      const uint64 bytes = static_cast<uint64>(size) * e.count;
      // Values of at most four bytes are read from the entry itself, so their offset is the
      // current position.
      if (bytes <= 4) {
        e.offset = fS.Position();
        fS.Skip(4);
      } else {
        e.offset = fBase + fS.Get_uint32();
        // The second test catches wrap-around of the 64-bit sum.
        if (e.offset + bytes > fLength || e.offset + bytes < e.offset) return false;
      }
      entries.push_back(e);
    }
    return true;
  }

  // Reads element i of an entry, converting from the entry's own type.
  uint32 U32(const raw_entry& e, uint32 i) {
    fS.SetReadPosition(e.offset + static_cast<uint64>(i) * TagTypeSize(e.type));
    return fS.TagValue_uint32(e.type);
  }
  real64 Real(const raw_entry& e, uint32 i) {
    fS.SetReadPosition(e.offset + static_cast<uint64>(i) * TagTypeSize(e.type));
    return fS.TagValue_real64(e.type);
  }
  // Text is accepted from ASCII, BYTE or UNDEFINED entries and cut at the first zero byte, so a
  // count of 4 holding "abc\0" gives "abc"; a count of 0 yields the empty string.
  bool Text(const raw_entry& e, std::string& s) {
    if (e.type != ttAscii && e.type != ttByte && e.type != ttUndefined) return false;
    s.clear();
    if (e.count == 0) return true;
    std::vector<char> buf(e.count);
    fS.SetReadPosition(e.offset);
    fS.Get(buf.data(), e.count);
    s.assign(buf.data(), strnlen(buf.data(), buf.size()));
    return true;
  }
  // The element count must make whole rows of cols entries, with 1 to kMaxColorPlanes rows: 9
  // values with 3 columns give a 3 x 3 matrix, while 8 fail. Any non-finite value also fails.
  bool Matrix(const raw_entry& e, uint32 cols, dng_matrix& m) {
    if (e.type != ttSRational && e.type != ttRational && e.type != ttFloat && e.type != ttDouble) return false;
    if (e.count == 0 || e.count % cols != 0) return false;
    const uint32 rows = e.count / cols;
    if (rows < 1 || rows > kMaxColorPlanes) return false;
    m = dng_matrix(rows, cols);
    for (uint32 r = 0; r < rows; ++r)
      for (uint32 c = 0; c < cols; ++c) {
        const real64 v = Real(e, r * cols + c);
        if (!std::isfinite(v)) return false;
        m[r][c] = v;
      }
    return true;
  }
  // Only FLOAT entries with exactly the expected count are read.
  bool Floats(const raw_entry& e, uint32 expected, std::vector<real32>& out) {
    if (e.type != ttFloat || e.count != expected) return false;
    out.resize(expected);
    fS.SetReadPosition(e.offset);
    for (uint32 i = 0; i < expected; ++i) out[i] = fS.Get_real32();
    return true;
  }

 private:
  dng_stream& fS;
  uint64 fBase;
  uint64 fLength;
};

// v must hold three values per entry, which the exact count check in Floats guarantees; the first
// non-finite value stops the fill and fails it.
bool FillMap(const std::vector<real32>& v, dng_hue_sat_map& m) {
  for (uint32 i = 0; i < m.DeltasCount(); ++i) {
    auto& e = m.Entry(i);
    e.fHueShift = v[3 * i];
    e.fSatScale = v[3 * i + 1];
    e.fValScale = v[3 * i + 2];
    if (!std::isfinite(e.fHueShift) || !std::isfinite(e.fSatScale) || !std::isfinite(e.fValScale)) return false;
  }
  return true;
}

}  // namespace

// Parses a profile directory at the stream's current position. It returns false, with the profile
// reset, for a damaged directory or any malformed tag; absent optional tags keep their Reset
// defaults.
bool dng_camera_profile::ParseExtended(dng_stream& stream) {
  Reset();
  const bool swap = stream.SwapBytes();
  bool ok = false;
  try {
    const uint64 base = stream.Position();
    dcp_parser p(stream, base, stream.Length());
    std::vector<raw_entry> entries;
    if (p.ReadDirectory(entries)) {
      ok = true;
      std::map<uint16, raw_entry> byCode;
      // emplace keeps the first entry for a code, so later duplicates are ignored.
      for (const raw_entry& e : entries) byCode.emplace(e.code, e);
      auto find = [&](uint16 c) -> const raw_entry* {
        auto it = byCode.find(c);
        return it == byCode.end() ? nullptr : &it->second;
      };
      // A present numeric tag must be a single SHORT or LONG; an absent one leaves the field
      // unchanged and succeeds.
      auto u32 = [&](uint16 c, uint32& v) {
        if (const raw_entry* e = find(c)) {
          if (e->count != 1 || (e->type != ttShort && e->type != ttLong)) return false;
          v = p.U32(*e, 0);
        }
        return true;
      };
      auto text = [&](uint16 c, std::string& s) {
        if (const raw_entry* e = find(c)) return p.Text(*e, s);
        return true;
      };
      // Each check runs only while ok holds, so the first failure skips the rest.
      ok = ok && u32(tcCalibrationIlluminant1, fCalibrationIlluminant1);
      ok = ok && u32(tcCalibrationIlluminant2, fCalibrationIlluminant2);
      ok = ok && u32(tcProfileEmbedPolicy, fEmbedPolicy);
      ok = ok && u32(tcProfileHueSatMapEncoding, fHueSatMapEncoding);
      ok = ok && u32(tcProfileLookTableEncoding, fLookTableEncoding);
      ok = ok && u32(tcDefaultBlackRender, fDefaultBlackRender);
      ok = ok && text(tcProfileName, fName);
      ok = ok && text(tcProfileCalibrationSignature, fProfileCalibrationSignature);
      ok = ok && text(tcUniqueCameraModel, fUniqueCameraModelRestriction);
      ok = ok && text(tcProfileCopyright, fCopyright);
      if (ok) {
        if (const raw_entry* e = find(tcColorMatrix1)) ok = p.Matrix(*e, 3, fColorMatrix1);
        else ok = false;  // a profile without a colour matrix is not a profile
      }
      if (ok) {
        if (const raw_entry* e = find(tcColorMatrix2)) ok = p.Matrix(*e, 3, fColorMatrix2);
      }
      // The channel count comes from ColorMatrix1's rows and sets the column count of the forward
      // and reduction matrices. If ColorMatrix1 failed, ok is already false and those reads are
      // skipped.
      const uint32 channels = fColorMatrix1.Rows();
      if (ok) {
        if (const raw_entry* e = find(tcForwardMatrix1)) ok = p.Matrix(*e, channels, fForwardMatrix1);
      }
      if (ok) {
        if (const raw_entry* e = find(tcForwardMatrix2)) ok = p.Matrix(*e, channels, fForwardMatrix2);
      }
      if (ok) {
        if (const raw_entry* e = find(tcReductionMatrix1)) ok = p.Matrix(*e, channels, fReductionMatrix1);
      }
      if (ok) {
        if (const raw_entry* e = find(tcReductionMatrix2)) ok = p.Matrix(*e, channels, fReductionMatrix2);
      }
      if (ok) {
        // The baseline exposure offset must be exactly one SRATIONAL.
        if (const raw_entry* e = find(tcBaselineExposureOffset)) {
          if (e->count != 1 || e->type != ttSRational) {
            ok = false;
          } else {
            stream.SetReadPosition(e->offset);
            fBaselineExposureOffset = stream.Get_srational();
          }
        }
      }
      // The divisions of a hue/saturation map or look table: three counts, at least one hue and two
      // saturation divisions, a value count of 0 read as 1, and no more entries than a map may hold.
      auto mapDivisions = [&](const raw_entry& dims, uint32& h, uint32& s, uint32& v) {
        if (dims.count != 3 || (dims.type != ttLong && dims.type != ttShort)) return false;
        h = p.U32(dims, 0);
        s = p.U32(dims, 1);
        v = p.U32(dims, 2);
        if (v == 0) v = 1;
        return h != 0 && s >= 2 && static_cast<uint64>(h) * s * v <= dng_hue_sat_map::kMaxEntries;
      };
      // Hue/saturation maps.
      if (ok) {
        const raw_entry* dims = find(tcProfileHueSatMapDims);
        const raw_entry* d1 = find(tcProfileHueSatMapData1);
        const raw_entry* d2 = find(tcProfileHueSatMapData2);
        uint32 h = 0, s = 0, v = 0;
        if (dims) {
          if (!mapDivisions(*dims, h, s, v)) {
            ok = false;
          } else {
            std::vector<real32> values;
            for (int k = 0; k < 2 && ok; ++k) {
              const raw_entry* d = k == 0 ? d1 : d2;
              if (!d) continue;
              dng_hue_sat_map& m = k == 0 ? fHueSatDeltas1 : fHueSatDeltas2;
              // SetDivisions cannot throw here, because mapDivisions has already enforced its
              // limits.
              m.SetDivisions(h, s, v);
              // With 90 hue, 30 saturation and 1 value divisions, each data tag must hold 90 x 30
              // x 1 x 3 = 8100 floats.
              ok = p.Floats(*d, h * s * v * 3, values) && FillMap(values, m);
            }
          }
        } else if (d1 || d2) {
          ok = false;
        }
      }
      // Look table.
      if (ok) {
        const raw_entry* dims = find(tcProfileLookTableDims);
        const raw_entry* d = find(tcProfileLookTableData);
        uint32 h = 0, s = 0, v = 0;
        // The look table needs both its dimensions and its data; either one alone fails.
        if (dims && d) {
          if (!mapDivisions(*dims, h, s, v)) {
            ok = false;
          } else {
            std::vector<real32> values;
            fLookTable.SetDivisions(h, s, v);
            ok = p.Floats(*d, h * s * v * 3, values) && FillMap(values, fLookTable);
          }
        } else if (dims || d) {
          ok = false;
        }
      }
      // Tone curve.
      if (ok) {
        if (const raw_entry* e = find(tcProfileToneCurve)) {
          // The curve needs an even float count of at least four (two points) and at most
          // kMaxToneCurvePoints points.
          if (e->type != ttFloat || e->count < 4 || (e->count & 1) || e->count / 2 > kMaxToneCurvePoints) {
            ok = false;
          } else {
            std::vector<real32> values;
            ok = p.Floats(*e, e->count, values);
            if (ok) {
              fToneCurve.fCoord.resize(e->count / 2);
              for (uint32 i = 0; i < e->count / 2; ++i) {
                fToneCurve.fCoord[i].x = values[2 * i];
                fToneCurve.fCoord[i].y = values[2 * i + 1];
              }
              fHasToneCurve = true;
              // The points read must also form a valid curve; on failure the Reset below clears
              // fHasToneCurve again.
              ok = fToneCurve.IsValid();
            }
          }
        }
      }
    }
  } catch (const dng_exception& e) {
    // Memory and cancellation errors propagate after the byte order is restored; any other DNG
    // error just makes the parse fail.
    if (e.ErrorCode() == dng_error_memory || e.ErrorCode() == dng_error_user_canceled) {
      stream.SetSwapBytes(swap);
      throw;
    }
    ok = false;
  }
  // The caller's byte-swap state is restored on every path that does not throw.
  stream.SetSwapBytes(swap);
  if (!ok) Reset();
  // The fingerprint is cleared even on success, since the fields were replaced.
  fFingerprint.clear();
  return ok;
}

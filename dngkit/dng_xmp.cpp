/*
 * Wraps one XMP Toolkit metadata object behind a pimpl, so callers never see toolkit types except
 * through the untyped Meta pointer. Most readers catch XMP_Error and turn it into false, zero or a
 * silent no-op, but SetString and Set_uint32 let toolkit errors through. The integer, rational and
 * orientation getters are all built on GetString, so they only ever see simple properties.
 * Serialize checks IsEmpty first, so an object without properties yields an empty string and
 * SerializeToBlock a null block.
 */
#include "dngkit/dng_xmp.h"

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_orientation.h"
#include "xmp/XmpToolkit.h"

const char* const XMP_NS_TIFF = kXMP_NS_TIFF;
const char* const XMP_NS_EXIF = kXMP_NS_EXIF;
const char* const XMP_NS_EXIFEX = "http://cipa.jp/exif/1.0/";
const char* const XMP_NS_XAP = kXMP_NS_XMP;
const char* const XMP_NS_DC = kXMP_NS_DC;
const char* const XMP_NS_PHOTOSHOP = kXMP_NS_Photoshop;
const char* const XMP_NS_CRS = kXMP_NS_CameraRaw;
const char* const XMP_NS_AUX = kXMP_NS_EXIF_Aux;
const char* const XMP_NS_XAP_RIGHTS = kXMP_NS_XMP_Rights;
const char* const XMP_NS_DNG = "http://ns.adobe.com/dng/1.0/";

struct dng_xmp::impl {
  SXMPMeta meta;
};

dng_xmp::dng_xmp() : fImpl(std::make_unique<impl>()) {}

dng_xmp::dng_xmp(const dng_xmp& other) : fImpl(std::make_unique<impl>()) {
  // Clone makes a deep copy, so later edits to either object don't reach the other.
  fImpl->meta = other.fImpl->meta.Clone();
}

dng_xmp::~dng_xmp() = default;

void* dng_xmp::Meta() const { return &fImpl->meta; }

bool dng_xmp::Parse(const void* buffer, uint32 count) {
  try {
    // The packet is parsed into a fresh object that replaces the contents only on success; with a
    // count of 0 the parser is not called and the object simply becomes empty.
    SXMPMeta fresh;
    if (count != 0) fresh.ParseFromBuffer(static_cast<const char*>(buffer), count);
    fImpl->meta = fresh;
    return true;
  } catch (const XMP_Error&) {
    // On failure the old contents are dropped too, so the caller gets an empty object along with
    // the false.
    fImpl->meta = SXMPMeta();
    return false;
  }
}

bool dng_xmp::IsEmpty() const {
  // Only the root's direct children are visited, so the first successful Next already proves that
  // something exists.
  SXMPIterator it(fImpl->meta, kXMP_IterJustChildren);
  std::string ns, path, value;
  return !it.Next(&ns, &path, &value);
}

std::string dng_xmp::Serialize(bool asPacket, uint32 padBytes, bool compact) const {
  if (IsEmpty()) return std::string();
  std::string out;
  XMP_OptionBits options = 0;
  if (!asPacket) options |= kXMP_OmitPacketWrapper;
  if (compact) options |= kXMP_UseCompactFormat;
  // Padding only applies to a wrapped packet; bare output gets 0 pad bytes, whatever padBytes
  // says.
  fImpl->meta.SerializeToBuffer(&out, options, asPacket ? padBytes : 0);
  return out;
}

std::unique_ptr<dng_memory_block> dng_xmp::SerializeToBlock(dng_memory_allocator& allocator, bool asPacket,
                                                            uint32 padBytes, bool compact) const {
  const std::string s = Serialize(asPacket, padBytes, compact);
  if (s.empty()) return nullptr;
  // The size has to fit the uint32 the allocator takes, so anything above 0xFFFFFFF0 raises a
  // memory-full error instead of being cut short by the cast below.
  if (s.size() > 0xFFFFFFF0u) ThrowMemoryFull("XMP too large");
  std::unique_ptr<dng_memory_block> block(allocator.Allocate(static_cast<uint32>(s.size())));
  std::memcpy(block->Buffer(), s.data(), s.size());
  return block;
}

bool dng_xmp::Exists(const char* ns, const char* path) const {
  try {
    return fImpl->meta.DoesPropertyExist(ns, path);
  } catch (const XMP_Error&) {
    return false;
  }
}

bool dng_xmp::GetString(const char* ns, const char* path, std::string& value) const {
  try {
    XMP_OptionBits options = 0;
    std::string v;
    if (!fImpl->meta.GetProperty(ns, path, &v, &options)) return false;
    // Arrays and structs exist but are not simple, so they report false; on every failure value
    // keeps its old contents.
    if (!XMP_PropIsSimple(options)) return false;
    value = v;
    return true;
  } catch (const XMP_Error&) {
    return false;
  }
}

void dng_xmp::SetString(const char* ns, const char* path, const std::string& value) {
  fImpl->meta.SetProperty(ns, path, value.c_str());
}

bool dng_xmp::GetInteger(const char* ns, const char* path, int64& value) const {
  std::string s;
  // An empty or non-numeric text fails, but strtoll skips leading spaces and stops at the first
  // non-digit, so "12abc" reads as 12, and values beyond the long long range saturate.
  if (!GetString(ns, path, s) || s.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str()) return false;
  value = v;
  return true;
}

void dng_xmp::Set_uint32(const char* ns, const char* path, uint32 value) {
  char buf[16];
  // Sixteen bytes hold the ten digits of the largest uint32 plus the terminator.
  std::snprintf(buf, sizeof buf, "%u", value);
  SetString(ns, path, buf);
}

bool dng_xmp::GetRational(const char* ns, const char* path, real64& value) const {
  std::string s;
  if (!GetString(ns, path, s) || s.empty()) return false;
  char* end = nullptr;
  const double n = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return false;
  // A '/' directly after the numerator selects the rational form, so "3/2" gives 1.5 and a missing
  // or zero denominator fails; any other trailing text, as in "2.5mm", is ignored and gives 2.5.
  if (*end == '/') {
    const char* ds = end + 1;
    const double d = std::strtod(ds, &end);
    if (end == ds || d == 0.0) return false;
    value = n / d;
  } else {
    value = n;
  }
  // An infinite or NaN result, such as one from "1e400", returns false, although value has already
  // been written by then.
  return std::isfinite(value);
}

void dng_xmp::Remove(const char* ns, const char* path) {
  try {
    // Errors from a bad namespace or path are swallowed, so removing never throws.
    fImpl->meta.DeleteProperty(ns, path);
  } catch (const XMP_Error&) {
  }
}

bool dng_xmp::GetLocalizedText(const char* ns, const char* path, std::string& value) const {
  try {
    std::string lang;
    // An empty generic language combined with "x-default" asks for the default item of the
    // alt-text; the language actually matched lands in lang and is discarded.
    return fImpl->meta.GetLocalizedText(ns, path, "", "x-default", &lang, &value, nullptr);
  } catch (const XMP_Error&) {
    return false;
  }
}

bool dng_xmp::GetArrayItem(const char* ns, const char* path, uint32 index1, std::string& value) const {
  try {
    // XMP array items are numbered from 1, so index1 of 1 is the first item.
    return fImpl->meta.GetArrayItem(ns, path, static_cast<XMP_Index>(index1), &value, nullptr);
  } catch (const XMP_Error&) {
    return false;
  }
}

uint32 dng_xmp::CountArrayItems(const char* ns, const char* path) const {
  try {
    // A missing array or a toolkit error both count as 0 items.
    return static_cast<uint32>(fImpl->meta.CountArrayItems(ns, path));
  } catch (const XMP_Error&) {
    return 0;
  }
}

void dng_xmp::SetOrientation(const dng_orientation& orientation) {
  Set_uint32(XMP_NS_TIFF, "Orientation", orientation.GetTIFF());
}

bool dng_xmp::GetOrientation(dng_orientation& orientation) const {
  int64 v = 0;
  // Only the TIFF values 1 to 8 are accepted; any other number, or text that is not a number,
  // leaves orientation unchanged.
  if (!GetInteger(XMP_NS_TIFF, "Orientation", v) || v < 1 || v > 8) return false;
  orientation = dng_orientation::TIFFtoDNG(static_cast<uint32>(v));
  return true;
}

/*
 * Keeps an image's XMP, its EXIF fields and a maker-note block, and copies values from the XMP
 * into EXIF. SyncExifFromXMP reads each property through helpers that leave the EXIF field
 * untouched when the property is missing or does not parse. Where two sources feed one field, the
 * later call wins. CleanUpForWriting runs that sync and then writes orientation, format and
 * software into the XMP. fXMP is set by the constructor and by SetXMP, and Clone and the sync
 * dereference it without checking.
 */
#include "dngkit/dng_metadata.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dngkit/dng_host.h"

dng_metadata::dng_metadata(dng_host&) : fXMP(std::make_unique<dng_xmp>()) {}

dng_metadata::~dng_metadata() = default;

// The local host exists only to build the copy. The copy's fresh XMP is then replaced by a copy of
// this one, and the maker note is duplicated into a new block from the same allocator rather than
// shared.
std::unique_ptr<dng_metadata> dng_metadata::Clone(dng_memory_allocator& allocator) const {
  dng_host host(&allocator);
  auto copy = std::make_unique<dng_metadata>(host);
  copy->fXMP = std::make_unique<dng_xmp>(*fXMP);
  copy->fExif = fExif;
  copy->fBaseOrientation = fBaseOrientation;
  if (fMakerNote) {
    std::unique_ptr<dng_memory_block> block(allocator.Allocate(fMakerNote->LogicalSize()));
    std::memcpy(block->Buffer(), fMakerNote->Buffer(), fMakerNote->LogicalSize());
    copy->fMakerNote = std::move(block);
  }
  copy->fMakerNoteSafe = fMakerNoteSafe;
  copy->fXMPinSidecar = fXMPinSidecar;
  copy->fXMPisNewer = fXMPisNewer;
  return copy;
}

// The new XMP is parsed fully before it replaces the old one, so if Parse throws the previous XMP
// stays, though the two flags have already changed. A null buffer or a zero count leaves an empty
// XMP.
void dng_metadata::SetXMP(dng_host&, const void* buffer, uint32 count, bool xmpInSidecar, bool xmpIsNewer) {
  fXMPinSidecar = xmpInSidecar;
  fXMPisNewer = xmpIsNewer;
  auto xmp = std::make_unique<dng_xmp>();
  if (buffer != nullptr && count != 0) xmp->Parse(buffer, count);
  fXMP = std::move(xmp);
}

namespace {

// "2024-05-01T10:20:30.25+02:00" (any prefix of it) into EXIF's "2024:05:01 10:20:30", the sub-seconds
// and the zone "+02:00". False when the text is not a date.
bool ParseXmpDate(const std::string& s, std::string& exif, std::string& subsec, std::string& zone) {
  // Month and day default to 1 and the time to zero, so a year-only string still yields a full
  // EXIF date.
  int y = 0, mo = 1, d = 1, h = 0, mi = 0, se = 0;
  const char* p = s.c_str();
  // Reads exactly n digits. The terminating NUL fails the digit test, so a short string is never
  // read past its end.
  auto digits = [&](int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (*p < '0' || *p > '9') return false;
      out = out * 10 + (*p++ - '0');
    }
    return true;
  };
  if (!digits(4, y)) return false;
  if (*p == '-') {
    ++p;
    if (!digits(2, mo)) return false;
    if (*p == '-') {
      ++p;
      if (!digits(2, d)) return false;
    }
  }
  subsec.clear();
  zone.clear();
  if (*p == 'T') {
    ++p;
    if (!digits(2, h) || *p++ != ':' || !digits(2, mi)) return false;
    if (*p == ':') {
      ++p;
      if (!digits(2, se)) return false;
      if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') subsec.push_back(*p++);
      }
    }
    if (*p == 'Z') {
      zone = "+00:00";
      ++p;
    } else if (*p == '+' || *p == '-') {
      // Takes at most six characters from the sign on; anything left after them fails the end
      // check below.
      zone.assign(p, std::min<size_t>(6, std::strlen(p)));
      p += zone.size();
    }
  }
  if (*p != 0) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", y, mo, d, h, mi, se);
  exif = buf;
  return true;
}

void Urational(const dng_xmp& x, const char* ns, const char* path, dng_urational& out, uint32 denom) {
  real64 v;
  std::string s;
  if (!x.GetString(ns, path, s)) return;
  // Keep an exact "n/d" as it stands.
  unsigned long long n = 0, d = 0;
  char tail = 0;
  if (std::sscanf(s.c_str(), "%llu/%llu%c", &n, &d, &tail) == 2 && d != 0 && n <= 0xFFFFFFFFull &&
      d <= 0xFFFFFFFFull) {
    out = dng_urational(static_cast<uint32>(n), static_cast<uint32>(d));
    return;
  }
  if (x.GetRational(ns, path, v) && v >= 0.0) out.Set_real64(v, denom);
}

void Srational(const dng_xmp& x, const char* ns, const char* path, dng_srational& out, int32 denom) {
  std::string s;
  if (!x.GetString(ns, path, s)) return;
  long long n = 0, d = 0;
  char tail = 0;
  if (std::sscanf(s.c_str(), "%lld/%lld%c", &n, &d, &tail) == 2 && d != 0 && n >= INT32_MIN && n <= INT32_MAX &&
      d >= INT32_MIN && d <= INT32_MAX) {
    out = dng_srational(static_cast<int32>(n), static_cast<int32>(d));
    return;
  }
  real64 v;
  if (x.GetRational(ns, path, v)) out.Set_real64(v, denom);
}

void Uint(const dng_xmp& x, const char* ns, const char* path, uint32& out) {
  int64 v;
  if (x.GetInteger(ns, path, v) && v >= 0 && v <= 0xFFFFFFFFll) out = static_cast<uint32>(v);
}

void Text(const dng_xmp& x, const char* ns, const char* path, std::string& out) {
  std::string v;
  if (x.GetString(ns, path, v)) out = v;
}

void Date(const dng_xmp& x, const char* ns, const char* path, std::string& date, std::string& subsec,
          std::string& zone) {
  std::string v, e, s, z;
  // The sub-seconds and zone are replaced only when the new date carries them, so a later date
  // without a zone keeps the zone of an earlier one.
  if (x.GetString(ns, path, v) && ParseXmpDate(v, e, s, z)) {
    date = e;
    if (!s.empty()) subsec = s;
    if (!z.empty()) zone = z;
  }
}

}  // namespace

void dng_metadata::SyncExifFromXMP() {
  const dng_xmp& x = *fXMP;
  dng_exif& e = fExif;

  // Texts of IFD0.
  Text(x, XMP_NS_TIFF, "Make", e.fMake);
  Text(x, XMP_NS_TIFF, "Model", e.fModel);
  Text(x, XMP_NS_TIFF, "Software", e.fSoftware);
  {
    std::string s;
    // The first dc:creator item is used, and tiff:Artist is read only when there is no such item.
    // Likewise, the localized dc texts take precedence over their TIFF counterparts.
    if (x.GetArrayItem(XMP_NS_DC, "creator", 1, s)) e.fArtist = s;
    else Text(x, XMP_NS_TIFF, "Artist", e.fArtist);
    if (x.GetLocalizedText(XMP_NS_DC, "rights", s)) e.fCopyright = s;
    else Text(x, XMP_NS_TIFF, "Copyright", e.fCopyright);
    if (x.GetLocalizedText(XMP_NS_DC, "description", s)) e.fImageDescription = s;
    else Text(x, XMP_NS_TIFF, "ImageDescription", e.fImageDescription);
    if (x.GetLocalizedText(XMP_NS_EXIF, "UserComment", s)) e.fUserComment = s;
  }

  // Dates.
  std::string unused;
  // Later calls win, so tiff:DateTime overrides xmp:ModifyDate, and the exif dates override the
  // photoshop and xmp ones when both parse.
  Date(x, XMP_NS_XAP, "ModifyDate", e.fDateTime, e.fSubsecTime, e.fOffsetTime);
  Date(x, XMP_NS_TIFF, "DateTime", e.fDateTime, e.fSubsecTime, e.fOffsetTime);
  Date(x, XMP_NS_PHOTOSHOP, "DateCreated", e.fDateTimeOriginal, e.fSubsecTimeOriginal, e.fOffsetTimeOriginal);
  Date(x, XMP_NS_EXIF, "DateTimeOriginal", e.fDateTimeOriginal, e.fSubsecTimeOriginal, e.fOffsetTimeOriginal);
  Date(x, XMP_NS_XAP, "CreateDate", e.fDateTimeDigitized, e.fSubsecTimeDigitized, e.fOffsetTimeDigitized);
  Date(x, XMP_NS_EXIF, "DateTimeDigitized", e.fDateTimeDigitized, e.fSubsecTimeDigitized, e.fOffsetTimeDigitized);

  // Exposure.
  Urational(x, XMP_NS_EXIF, "ExposureTime", e.fExposureTime, 1000000);
  Urational(x, XMP_NS_EXIF, "FNumber", e.fFNumber, 100);
  Srational(x, XMP_NS_EXIF, "ShutterSpeedValue", e.fShutterSpeedValue, 1000000);
  Urational(x, XMP_NS_EXIF, "ApertureValue", e.fApertureValue, 1000000);
  Srational(x, XMP_NS_EXIF, "BrightnessValue", e.fBrightnessValue, 100);
  Srational(x, XMP_NS_EXIF, "ExposureBiasValue", e.fExposureBiasValue, 100);
  Urational(x, XMP_NS_EXIF, "MaxApertureValue", e.fMaxApertureValue, 1000000);
  Urational(x, XMP_NS_EXIF, "SubjectDistance", e.fSubjectDistance, 100);
  Urational(x, XMP_NS_EXIF, "FocalLength", e.fFocalLength, 10);
  Urational(x, XMP_NS_EXIF, "DigitalZoomRatio", e.fDigitalZoomRatio, 100);
  {
    std::string s;
    if (x.GetArrayItem(XMP_NS_EXIF, "ISOSpeedRatings", 1, s)) {
      // Only the first ISO entry is taken; a non-numeric or non-positive value leaves it as it
      // was.
      const long v = std::strtol(s.c_str(), nullptr, 10);
      if (v > 0) e.fISOSpeedRatings[0] = static_cast<uint32>(v);
    }
  }
  Uint(x, XMP_NS_EXIFEX, "SensitivityType", e.fSensitivityType);
  Uint(x, XMP_NS_EXIFEX, "StandardOutputSensitivity", e.fStandardOutputSensitivity);
  Uint(x, XMP_NS_EXIFEX, "RecommendedExposureIndex", e.fRecommendedExposureIndex);
  Uint(x, XMP_NS_EXIFEX, "ISOSpeed", e.fISOSpeed);
  // Falls back to the recommended exposure index only when the ISO field is still zero.
  if (e.fISOSpeedRatings[0] == 0 && e.fRecommendedExposureIndex != 0) {
    e.fISOSpeedRatings[0] = e.fRecommendedExposureIndex;
  }
  Uint(x, XMP_NS_EXIF, "ExposureProgram", e.fExposureProgram);
  Uint(x, XMP_NS_EXIF, "MeteringMode", e.fMeteringMode);
  Uint(x, XMP_NS_EXIF, "LightSource", e.fLightSource);
  Uint(x, XMP_NS_EXIF, "ExposureMode", e.fExposureMode);
  Uint(x, XMP_NS_EXIF, "WhiteBalance", e.fWhiteBalance);
  Uint(x, XMP_NS_EXIF, "SceneCaptureType", e.fSceneCaptureType);
  Uint(x, XMP_NS_EXIF, "FocalLengthIn35mmFilm", e.fFocalLengthIn35mmFilm);
  Uint(x, XMP_NS_EXIF, "ColorSpace", e.fColorSpace);
  {
    // exif:Flash is a structure: Fired, Return, Mode, Function, RedEyeMode.
    std::string s;
    if (x.GetString(XMP_NS_EXIF, "Flash/exif:Fired", s)) {
      // Bit 0 is Fired, bits 1-2 Return, bits 3-4 Mode, bit 5 Function and bit 6 RedEyeMode. For
      // example, Fired True, Return 2 and Mode 1 give 1 | 4 | 8 = 13. Without exif:Fired, the
      // flash value is left untouched.
      uint32 flash = (s == "True") ? 1 : 0;
      int64 v;
      if (x.GetInteger(XMP_NS_EXIF, "Flash/exif:Return", v)) flash |= static_cast<uint32>(v & 3) << 1;
      if (x.GetInteger(XMP_NS_EXIF, "Flash/exif:Mode", v)) flash |= static_cast<uint32>(v & 3) << 3;
      if (x.GetString(XMP_NS_EXIF, "Flash/exif:Function", s) && s == "True") flash |= 0x20;
      if (x.GetString(XMP_NS_EXIF, "Flash/exif:RedEyeMode", s) && s == "True") flash |= 0x40;
      e.fFlash = flash;
    }
  }

  // Camera and lens.
  Text(x, XMP_NS_AUX, "SerialNumber", e.fCameraSerialNumber);
  // Text overwrites only when the property exists, so the EXIF-extension serial number replaces
  // the aux one when both are present; the same holds for the lens name and lens serial number
  // below.
  Text(x, XMP_NS_EXIFEX, "BodySerialNumber", e.fCameraSerialNumber);
  Text(x, XMP_NS_EXIFEX, "CameraOwnerName", e.fOwnerName);
  Text(x, XMP_NS_AUX, "Lens", e.fLensName);
  Text(x, XMP_NS_EXIFEX, "LensModel", e.fLensName);
  Text(x, XMP_NS_EXIFEX, "LensMake", e.fLensMake);
  Text(x, XMP_NS_AUX, "LensSerialNumber", e.fLensSerialNumber);
  Text(x, XMP_NS_EXIFEX, "LensSerialNumber", e.fLensSerialNumber);
  {
    std::string s;
    if (x.GetString(XMP_NS_AUX, "LensInfo", s)) {
      // "n/d n/d n/d n/d"
      dng_urational v[4];
      unsigned long long n[4], d[4];
      // All eight numbers must parse and fit in 32 bits before any of the four entries is stored,
      // so a partly bad string changes nothing.
      if (std::sscanf(s.c_str(), "%llu/%llu %llu/%llu %llu/%llu %llu/%llu", &n[0], &d[0], &n[1], &d[1], &n[2], &d[2],
                      &n[3], &d[3]) == 8) {
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
          ok = ok && n[i] <= 0xFFFFFFFFull && d[i] <= 0xFFFFFFFFull;
          v[i] = dng_urational(static_cast<uint32>(n[i]), static_cast<uint32>(d[i]));
        }
        if (ok)
          for (int i = 0; i < 4; ++i) e.fLensInfo[i] = v[i];
      }
    }
  }

  // GPS.
  {
    std::string s;
    if (x.GetString(XMP_NS_EXIF, "GPSVersionID", s)) {
      unsigned a, b, c, d;
      if (std::sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4 && a < 256 && b < 256 && c < 256 && d < 256) {
        // The four parts are packed one per byte, the first in the highest byte.
        e.fGPSVersionID = a << 24 | b << 16 | c << 8 | d;
      }
    }
    auto coord = [&](const char* path, std::string& ref, dng_urational out[3]) {
      std::string t;
      if (!x.GetString(XMP_NS_EXIF, path, t) || t.size() < 2) return;
      // "DDD,MM.mmmmR" or "DDD,MM,SSR"
      const char r = t.back();
      if (r != 'N' && r != 'S' && r != 'E' && r != 'W') return;
      unsigned deg = 0;
      double min = 0.0, sec = 0.0;
      const std::string body = t.substr(0, t.size() - 1);
      // The three-part form is tried first. "12,30.5N" matches only two values there and falls
      // through to the minutes form, giving 12/1, minutes set from 30.5 with denominator 1000000,
      // and 0/1 seconds. The reference letter is stored only after one of the forms has parsed.
      if (std::sscanf(body.c_str(), "%u,%lf,%lf", &deg, &min, &sec) == 3) {
        out[0] = dng_urational(deg, 1);
        out[1].Set_real64(min, 1);
        out[2].Set_real64(sec, 100);
      } else if (std::sscanf(body.c_str(), "%u,%lf", &deg, &min) == 2) {
        out[0] = dng_urational(deg, 1);
        out[1].Set_real64(min, 1000000);
        out[2] = dng_urational(0, 1);
      } else {
        return;
      }
      ref.assign(1, r);
    };
    coord("GPSLatitude", e.fGPSLatitudeRef, e.fGPSLatitude);
    coord("GPSLongitude", e.fGPSLongitudeRef, e.fGPSLongitude);
    Uint(x, XMP_NS_EXIF, "GPSAltitudeRef", e.fGPSAltitudeRef);
    Urational(x, XMP_NS_EXIF, "GPSAltitude", e.fGPSAltitude, 1000);
    // A default GPS version is filled in only when a latitude or a valid altitude exists and no
    // version was read.
    if ((!e.fGPSLatitudeRef.empty() || e.fGPSAltitude.IsValid()) && e.fGPSVersionID == 0) {
      e.fGPSVersionID = 0x02030000;
    }
  }

  // An EXIF version when there is any EXIF content.
  if (e.fExifVersion == 0) e.fExifVersion = 0x30323331;  // "0231"
}

// Syncing comes first, so the software name set afterwards replaces any tiff:Software just copied
// from the XMP; a null or empty mimeType or software is skipped.
void dng_metadata::CleanUpForWriting(const char* mimeType, const char* software) {
  SyncExifFromXMP();
  fXMP->SetOrientation(fBaseOrientation);
  if (mimeType != nullptr && *mimeType != 0) fXMP->SetString(XMP_NS_DC, "format", mimeType);
  if (software != nullptr && *software != 0) {
    fExif.fSoftware = software;
    fXMP->SetString(XMP_NS_XAP, "CreatorTool", software);
  }
}

// The conformance check of DNG files: a small TIFF reader of its own, a table of the tags with the types,
// counts and places the format gives them, and the rules that tie tags together.
#include "support/DngCheck.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace {

// The TIFF field type codes found in each entry's type field. kIfdType (13) is the IFD-offset
// type.
enum : uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7, kSShort = 8,
  kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12, kIfdType = 13
};

// Bytes per value, or 0 for an unknown type. ReadIfd uses the 0 to mark the entry unreadable
// without sizing its value.
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: case kIfdType: return 4;
    case kRational: case kSRational: case kDouble: return 8;
    default: return 0;
  }
}

// Names are indexed by type code. Codes 14 and above fall outside the table.
const char* TypeName(uint16_t type) {
  static const char* const kNames[] = {"?", "BYTE", "ASCII", "SHORT", "LONG", "RATIONAL", "SBYTE", "UNDEFINED",
                                       "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE", "IFD"};
  return type < 14 ? kNames[type] : "unknown type";
}

// Version numbers as the four bytes of DNGVersion, most significant first.
constexpr uint32_t V(uint32_t a, uint32_t b, uint32_t c = 0, uint32_t d = 0) {
  // V(1, 4) is 0x01040000, so plain integer comparison orders versions: V(1, 3) < V(1, 3, 0, 1) <
  // V(1, 4).
  return a << 24 | b << 16 | c << 8 | d;
}

// The inverse of V: 0x01040000 prints as 1.4.0.0.
std::string VersionText(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

// Where a tag may be written.
enum Place : uint32_t {
  // These bits are combined in TagRule::places. CheckTags tests them against the IFD's kind and
  // whether it is IFD 0 or the raw IFD.
  kIfd0 = 1,      // IFD 0, whatever image it holds
  kRaw = 2,       // the raw image's IFD (NewSubFileType 0)
  kPreview = 4,   // an IFD of a rendered preview or reduced-resolution image
  kAnyImage = 8,  // every image IFD (structure tags)
  kExif = 16,     // the EXIF IFD
};

// How many values a tag must have.
enum class Count {
  // ExpectedCounts turns most of these into exact allowed counts. kText, kAtLeast, kPairs and
  // kRects have their own rules in CheckTags, and kAny is only checked against 0.
  kFixed,        // exactly n
  kAny,          // at least one
  kText,         // at least one, the last a terminating zero
  kSamples,      // SamplesPerPixel
  kPlanes,       // ColorPlanes
  kPlanesBy3,    // ColorPlanes x 3 (and 3 x ColorPlanes)
  kPlanesSq,     // ColorPlanes x ColorPlanes
  kPreProfile,   // 3 x ColorPlanes or ColorPlanes x ColorPlanes
  kBlack,        // BlackLevelRepeatRows x BlackLevelRepeatCols x SamplesPerPixel
  kCfa,          // CFARepeatPatternRows x CFARepeatPatternCols
  kActiveWidth,  // width of the ActiveArea
  kActiveLength, // length of the ActiveArea
  kNoise,        // 2 or 2 x ColorPlanes
  kHueSat,       // ProfileHueSatMapDims' product x 3
  kLook,         // ProfileLookTableDims' product x 3
  kPairs,        // an even number, at least 4 (tone curve points)
  kRects,        // 4 per rectangle
  kAtLeast,      // at least n
};

struct TagRule {
  uint16_t code;
  const char* name;
  std::vector<uint16_t> types;
  Count count;
  uint32_t n;         // for kFixed and kAtLeast
  uint32_t places;
  // A version of 0 never exceeds DNGVersion, so CheckVersions never reports such a tag.
  uint32_t version;   // the DNG version that introduced the tag (0: a TIFF, TIFF-EP or EXIF tag)
};

// The image and DNG tags. Types, counts and places of the DNG tags follow their descriptions; TIFF 6.0,
// TIFF-EP and EXIF give the others. TIFF-EP keeps the EXIF tags in IFD 0, EXIF in its own IFD: the format
// allows either place.
const std::vector<TagRule>& ImageTagRules() {
  // Tags accepted both in IFD 0 and in the EXIF IFD.
  const uint32_t exifOr0 = kExif | kIfd0;
  // Built once on the first call. FindRule scans it in order and takes the first entry with the
  // code.
  static const std::vector<TagRule> kRules = {
      {254, "NewSubFileType", {kLong}, Count::kFixed, 1, kAnyImage, 0},
      {256, "ImageWidth", {kShort, kLong}, Count::kFixed, 1, kAnyImage, 0},
      {257, "ImageLength", {kShort, kLong}, Count::kFixed, 1, kAnyImage, 0},
      {258, "BitsPerSample", {kShort}, Count::kSamples, 0, kAnyImage, 0},
      {259, "Compression", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {262, "PhotometricInterpretation", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {266, "FillOrder", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {270, "ImageDescription", {kAscii}, Count::kText, 0, kIfd0, 0},
      {271, "Make", {kAscii}, Count::kText, 0, kIfd0, 0},
      {272, "Model", {kAscii}, Count::kText, 0, kIfd0, 0},
      {273, "StripOffsets", {kShort, kLong}, Count::kAny, 0, kAnyImage, 0},
      {274, "Orientation", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {277, "SamplesPerPixel", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {278, "RowsPerStrip", {kShort, kLong}, Count::kFixed, 1, kAnyImage, 0},
      {279, "StripByteCounts", {kShort, kLong}, Count::kAny, 0, kAnyImage, 0},
      {282, "XResolution", {kRational}, Count::kFixed, 1, kAnyImage, 0},
      {283, "YResolution", {kRational}, Count::kFixed, 1, kAnyImage, 0},
      {284, "PlanarConfiguration", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {296, "ResolutionUnit", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {305, "Software", {kAscii}, Count::kText, 0, kIfd0, 0},
      {306, "DateTime", {kAscii}, Count::kFixed, 20, kIfd0, 0},
      {315, "Artist", {kAscii}, Count::kText, 0, kIfd0, 0},
      {317, "Predictor", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {322, "TileWidth", {kShort, kLong}, Count::kFixed, 1, kAnyImage, 0},
      {323, "TileLength", {kShort, kLong}, Count::kFixed, 1, kAnyImage, 0},
      {324, "TileOffsets", {kLong}, Count::kAny, 0, kAnyImage, 0},
      {325, "TileByteCounts", {kShort, kLong}, Count::kAny, 0, kAnyImage, 0},
      {330, "SubIFDs", {kLong, kIfdType}, Count::kAny, 0, kAnyImage, 0},
      {339, "SampleFormat", {kShort}, Count::kSamples, 0, kAnyImage, 0},
      {347, "JPEGTables", {kUndefined}, Count::kAny, 0, kAnyImage, 0},
      {530, "YCbCrSubSampling", {kShort}, Count::kFixed, 2, kAnyImage, 0},
      {531, "YCbCrPositioning", {kShort}, Count::kFixed, 1, kAnyImage, 0},
      {532, "ReferenceBlackWhite", {kRational}, Count::kFixed, 6, kAnyImage, 0},
      {700, "XMP", {kByte, kUndefined}, Count::kAny, 0, kIfd0, 0},
      {33421, "CFARepeatPatternDim", {kShort}, Count::kFixed, 2, kRaw, 0},
      {33422, "CFAPattern", {kByte}, Count::kCfa, 0, kRaw, 0},
      {33432, "Copyright", {kAscii}, Count::kText, 0, kIfd0, 0},
      {33434, "ExposureTime", {kRational}, Count::kFixed, 1, exifOr0, 0},
      {33437, "FNumber", {kRational}, Count::kFixed, 1, exifOr0, 0},
      {34665, "ExifIFD", {kLong, kIfdType}, Count::kFixed, 1, kIfd0, 0},
      {34850, "ExposureProgram", {kShort}, Count::kFixed, 1, exifOr0, 0},
      {34853, "GPSInfo", {kLong, kIfdType}, Count::kFixed, 1, kIfd0, 0},
      {34855, "ISOSpeedRatings", {kShort}, Count::kAny, 0, exifOr0, 0},
      {34864, "SensitivityType", {kShort}, Count::kFixed, 1, kExif, 0},
      {34865, "StandardOutputSensitivity", {kLong}, Count::kFixed, 1, kExif, 0},
      {34866, "RecommendedExposureIndex", {kLong}, Count::kFixed, 1, kExif, 0},
      {34867, "ISOSpeed", {kLong}, Count::kFixed, 1, kExif, 0},
      {36864, "ExifVersion", {kUndefined}, Count::kFixed, 4, kExif, 0},
      {36867, "DateTimeOriginal", {kAscii}, Count::kFixed, 20, exifOr0, 0},
      {36868, "DateTimeDigitized", {kAscii}, Count::kFixed, 20, kExif, 0},
      {36880, "OffsetTime", {kAscii}, Count::kFixed, 7, kExif, 0},
      {36881, "OffsetTimeOriginal", {kAscii}, Count::kFixed, 7, kExif, 0},
      {36882, "OffsetTimeDigitized", {kAscii}, Count::kFixed, 7, kExif, 0},
      {37377, "ShutterSpeedValue", {kSRational}, Count::kFixed, 1, exifOr0, 0},
      {37378, "ApertureValue", {kRational}, Count::kFixed, 1, exifOr0, 0},
      {37379, "BrightnessValue", {kSRational}, Count::kFixed, 1, exifOr0, 0},
      {37380, "ExposureBiasValue", {kSRational}, Count::kFixed, 1, exifOr0, 0},
      {37381, "MaxApertureValue", {kRational}, Count::kFixed, 1, exifOr0, 0},
      {37382, "SubjectDistance", {kRational}, Count::kFixed, 1, exifOr0, 0},
      {37383, "MeteringMode", {kShort}, Count::kFixed, 1, exifOr0, 0},
      {37384, "LightSource", {kShort}, Count::kFixed, 1, exifOr0, 0},
      {37385, "Flash", {kShort}, Count::kFixed, 1, exifOr0, 0},
      {37386, "FocalLength", {kRational}, Count::kFixed, 1, exifOr0, 0},
      {37500, "MakerNote", {kUndefined}, Count::kAny, 0, kExif, 0},
      {37510, "UserComment", {kUndefined}, Count::kAtLeast, 8, kExif, 0},
      {37520, "SubSecTime", {kAscii}, Count::kText, 0, kExif, 0},
      {37521, "SubSecTimeOriginal", {kAscii}, Count::kText, 0, kExif, 0},
      {37522, "SubSecTimeDigitized", {kAscii}, Count::kText, 0, kExif, 0},
      {40961, "ColorSpace", {kShort}, Count::kFixed, 1, kExif, 0},
      {41986, "ExposureMode", {kShort}, Count::kFixed, 1, kExif, 0},
      {41987, "WhiteBalance", {kShort}, Count::kFixed, 1, kExif, 0},
      {41988, "DigitalZoomRatio", {kRational}, Count::kFixed, 1, kExif, 0},
      {41989, "FocalLengthIn35mmFilm", {kShort}, Count::kFixed, 1, kExif, 0},
      {41990, "SceneCaptureType", {kShort}, Count::kFixed, 1, kExif, 0},
      {42032, "CameraOwnerName", {kAscii}, Count::kText, 0, kExif, 0},
      {42033, "BodySerialNumber", {kAscii}, Count::kText, 0, kExif, 0},
      {42034, "LensSpecification", {kRational}, Count::kFixed, 4, kExif, 0},
      {42035, "LensMake", {kAscii}, Count::kText, 0, kExif, 0},
      {42036, "LensModel", {kAscii}, Count::kText, 0, kExif, 0},
      {42037, "LensSerialNumber", {kAscii}, Count::kText, 0, kExif, 0},
      // DNG 1.0 and 1.1.
      {50706, "DNGVersion", {kByte}, Count::kFixed, 4, kIfd0, V(1, 0)},
      {50707, "DNGBackwardVersion", {kByte}, Count::kFixed, 4, kIfd0, V(1, 0)},
      {50708, "UniqueCameraModel", {kAscii}, Count::kText, 0, kIfd0, V(1, 0)},
      {50709, "LocalizedCameraModel", {kAscii, kByte}, Count::kText, 0, kIfd0, V(1, 0)},
      {50710, "CFAPlaneColor", {kByte}, Count::kPlanes, 0, kRaw, V(1, 0)},
      {50711, "CFALayout", {kShort}, Count::kFixed, 1, kRaw, V(1, 0)},
      {50712, "LinearizationTable", {kShort}, Count::kAny, 0, kRaw, V(1, 0)},
      {50713, "BlackLevelRepeatDim", {kShort}, Count::kFixed, 2, kRaw, V(1, 0)},
      {50714, "BlackLevel", {kShort, kLong, kRational}, Count::kBlack, 0, kRaw, V(1, 0)},
      {50715, "BlackLevelDeltaH", {kSRational}, Count::kActiveWidth, 0, kRaw, V(1, 0)},
      {50716, "BlackLevelDeltaV", {kSRational}, Count::kActiveLength, 0, kRaw, V(1, 0)},
      {50717, "WhiteLevel", {kShort, kLong}, Count::kSamples, 0, kRaw, V(1, 0)},
      {50718, "DefaultScale", {kRational}, Count::kFixed, 2, kRaw, V(1, 0)},
      {50719, "DefaultCropOrigin", {kShort, kLong, kRational}, Count::kFixed, 2, kRaw, V(1, 0)},
      {50720, "DefaultCropSize", {kShort, kLong, kRational}, Count::kFixed, 2, kRaw, V(1, 0)},
      {50721, "ColorMatrix1", {kSRational}, Count::kPlanesBy3, 0, kIfd0, V(1, 0)},
      {50722, "ColorMatrix2", {kSRational}, Count::kPlanesBy3, 0, kIfd0, V(1, 0)},
      {50723, "CameraCalibration1", {kSRational}, Count::kPlanesSq, 0, kIfd0, V(1, 0)},
      {50724, "CameraCalibration2", {kSRational}, Count::kPlanesSq, 0, kIfd0, V(1, 0)},
      {50725, "ReductionMatrix1", {kSRational}, Count::kPlanesBy3, 0, kIfd0, V(1, 0)},
      {50726, "ReductionMatrix2", {kSRational}, Count::kPlanesBy3, 0, kIfd0, V(1, 0)},
      {50727, "AnalogBalance", {kRational}, Count::kPlanes, 0, kIfd0, V(1, 0)},
      {50728, "AsShotNeutral", {kShort, kRational}, Count::kPlanes, 0, kIfd0, V(1, 0)},
      {50729, "AsShotWhiteXY", {kRational}, Count::kFixed, 2, kIfd0, V(1, 0)},
      {50730, "BaselineExposure", {kSRational}, Count::kFixed, 1, kIfd0, V(1, 0)},
      {50731, "BaselineNoise", {kRational}, Count::kFixed, 1, kIfd0, V(1, 0)},
      {50732, "BaselineSharpness", {kRational}, Count::kFixed, 1, kIfd0, V(1, 0)},
      {50733, "BayerGreenSplit", {kLong}, Count::kFixed, 1, kRaw, V(1, 0)},
      {50734, "LinearResponseLimit", {kRational}, Count::kFixed, 1, kIfd0, V(1, 0)},
      {50735, "CameraSerialNumber", {kAscii}, Count::kText, 0, kIfd0, V(1, 0)},
      {50736, "LensInfo", {kRational}, Count::kFixed, 4, kIfd0, V(1, 0)},
      {50737, "ChromaBlurRadius", {kRational}, Count::kFixed, 1, kRaw, V(1, 0)},
      {50738, "AntiAliasStrength", {kRational}, Count::kFixed, 1, kRaw, V(1, 0)},
      {50739, "ShadowScale", {kRational}, Count::kFixed, 1, kIfd0, V(1, 0)},
      {50740, "DNGPrivateData", {kByte}, Count::kAny, 0, kIfd0, V(1, 0)},
      {50741, "MakerNoteSafety", {kShort}, Count::kFixed, 1, kIfd0, V(1, 0)},
      {50778, "CalibrationIlluminant1", {kShort}, Count::kFixed, 1, kIfd0, V(1, 0)},
      {50779, "CalibrationIlluminant2", {kShort}, Count::kFixed, 1, kIfd0, V(1, 0)},
      {50780, "BestQualityScale", {kRational}, Count::kFixed, 1, kRaw, V(1, 0)},
      {50781, "RawDataUniqueID", {kByte}, Count::kFixed, 16, kIfd0, V(1, 0)},
      {50827, "OriginalRawFileName", {kAscii, kByte}, Count::kText, 0, kIfd0, V(1, 0)},
      {50828, "OriginalRawFileData", {kUndefined}, Count::kAny, 0, kIfd0, V(1, 0)},
      {50829, "ActiveArea", {kShort, kLong}, Count::kFixed, 4, kRaw, V(1, 1)},
      {50830, "MaskedAreas", {kShort, kLong}, Count::kRects, 0, kRaw, V(1, 1)},
      {50831, "AsShotICCProfile", {kUndefined}, Count::kAny, 0, kIfd0, V(1, 0)},
      {50832, "AsShotPreProfileMatrix", {kSRational}, Count::kPreProfile, 0, kIfd0, V(1, 0)},
      {50833, "CurrentICCProfile", {kUndefined}, Count::kAny, 0, kIfd0, V(1, 0)},
      {50834, "CurrentPreProfileMatrix", {kSRational}, Count::kPreProfile, 0, kIfd0, V(1, 0)},
      // DNG 1.2.
      {50879, "ColorimetricReference", {kShort}, Count::kFixed, 1, kIfd0, V(1, 2)},
      {50931, "CameraCalibrationSignature", {kAscii, kByte}, Count::kText, 0, kIfd0, V(1, 2)},
      {50932, "ProfileCalibrationSignature", {kAscii, kByte}, Count::kText, 0, kIfd0, V(1, 2)},
      {50933, "ExtraCameraProfiles", {kLong}, Count::kAny, 0, kIfd0, V(1, 2)},
      {50934, "AsShotProfileName", {kAscii, kByte}, Count::kText, 0, kIfd0, V(1, 2)},
      // Its usage names the raw IFD; the reference implementation's writer stores it in IFD 0, so files in
      // wide use carry it there, and both places are accepted. The same holds for NoiseProfile.
      {50935, "NoiseReductionApplied", {kRational}, Count::kFixed, 1, kRaw | kIfd0, V(1, 2)},
      {50936, "ProfileName", {kAscii, kByte}, Count::kText, 0, kIfd0, V(1, 2)},
      {50937, "ProfileHueSatMapDims", {kLong}, Count::kFixed, 3, kIfd0, V(1, 2)},
      {50938, "ProfileHueSatMapData1", {kFloat}, Count::kHueSat, 0, kIfd0, V(1, 2)},
      {50939, "ProfileHueSatMapData2", {kFloat}, Count::kHueSat, 0, kIfd0, V(1, 2)},
      {50940, "ProfileToneCurve", {kFloat}, Count::kPairs, 0, kIfd0, V(1, 2)},
      {50941, "ProfileEmbedPolicy", {kLong}, Count::kFixed, 1, kIfd0, V(1, 2)},
      {50942, "ProfileCopyright", {kAscii, kByte}, Count::kText, 0, kIfd0, V(1, 2)},
      {50964, "ForwardMatrix1", {kSRational}, Count::kPlanesBy3, 0, kIfd0, V(1, 2)},
      {50965, "ForwardMatrix2", {kSRational}, Count::kPlanesBy3, 0, kIfd0, V(1, 2)},
      {50966, "PreviewApplicationName", {kAscii, kByte}, Count::kText, 0, kPreview, V(1, 2)},
      {50967, "PreviewApplicationVersion", {kAscii, kByte}, Count::kText, 0, kPreview, V(1, 2)},
      {50968, "PreviewSettingsName", {kAscii, kByte}, Count::kText, 0, kPreview, V(1, 2)},
      {50969, "PreviewSettingsDigest", {kByte}, Count::kFixed, 16, kPreview, V(1, 2)},
      {50970, "PreviewColorSpace", {kLong}, Count::kFixed, 1, kPreview, V(1, 2)},
      {50971, "PreviewDateTime", {kAscii}, Count::kText, 0, kPreview, V(1, 2)},
      {50972, "RawImageDigest", {kByte}, Count::kFixed, 16, kIfd0, V(1, 2)},
      {50973, "OriginalRawFileDigest", {kByte}, Count::kFixed, 16, kIfd0, V(1, 2)},
      {50974, "SubTileBlockSize", {kShort, kLong}, Count::kFixed, 2, kRaw, V(1, 2)},
      {50975, "RowInterleaveFactor", {kShort, kLong}, Count::kFixed, 1, kRaw, V(1, 2)},
      {50981, "ProfileLookTableDims", {kLong}, Count::kFixed, 3, kIfd0, V(1, 2)},
      {50982, "ProfileLookTableData", {kFloat}, Count::kLook, 0, kIfd0, V(1, 2)},
      // DNG 1.3.
      {51008, "OpcodeList1", {kUndefined}, Count::kAtLeast, 4, kRaw, V(1, 3)},
      {51009, "OpcodeList2", {kUndefined}, Count::kAtLeast, 4, kRaw, V(1, 3)},
      {51022, "OpcodeList3", {kUndefined}, Count::kAtLeast, 4, kRaw, V(1, 3)},
      {51041, "NoiseProfile", {kDouble}, Count::kNoise, 0, kRaw | kIfd0, V(1, 3)},
      // DNG 1.4. BaselineExposureOffset is described as RATIONAL, but its values may be negative (the
      // description's own example is -0.7), so the signed type is accepted as well.
      {51089, "OriginalDefaultFinalSize", {kShort, kLong}, Count::kFixed, 2, kIfd0, V(1, 4)},
      {51090, "OriginalBestQualityFinalSize", {kShort, kLong}, Count::kFixed, 2, kIfd0, V(1, 4)},
      {51091, "OriginalDefaultCropSize", {kShort, kLong, kRational}, Count::kFixed, 2, kIfd0, V(1, 4)},
      {51107, "ProfileHueSatMapEncoding", {kLong}, Count::kFixed, 1, kIfd0, V(1, 4)},
      {51108, "ProfileLookTableEncoding", {kLong}, Count::kFixed, 1, kIfd0, V(1, 4)},
      {51109, "BaselineExposureOffset", {kRational, kSRational}, Count::kFixed, 1, kIfd0, V(1, 4)},
      {51110, "DefaultBlackRender", {kLong}, Count::kFixed, 1, kIfd0, V(1, 4)},
      {51111, "NewRawImageDigest", {kByte}, Count::kFixed, 16, kIfd0, V(1, 4)},
      {51112, "RawToPreviewGain", {kDouble}, Count::kFixed, 1, kPreview, V(1, 4)},
      {51125, "DefaultUserCrop", {kRational}, Count::kFixed, 4, kRaw, V(1, 4)},
  };
  return kRules;
}

struct GpsRule {
  uint16_t code;
  const char* name;
  uint16_t type;
  // 0 would accept any count, but every rule below sets one.
  uint32_t count;  // 0: any
};

const std::vector<GpsRule>& GpsTagRules() {
  static const std::vector<GpsRule> kRules = {
      {0, "GPSVersionID", kByte, 4},      {1, "GPSLatitudeRef", kAscii, 2}, {2, "GPSLatitude", kRational, 3},
      {3, "GPSLongitudeRef", kAscii, 2},  {4, "GPSLongitude", kRational, 3}, {5, "GPSAltitudeRef", kByte, 1},
      {6, "GPSAltitude", kRational, 1},   {7, "GPSTimeStamp", kRational, 3}, {29, "GPSDateStamp", kAscii, 11},
  };
  return kRules;
}

// Returns nullptr for codes not in the table. CheckTags reports those as unknown, and
// CheckVersions skips them.
const TagRule* FindRule(uint16_t code) {
  for (const TagRule& r : ImageTagRules())
    if (r.code == code) return &r;
  return nullptr;
}

// Gives names such as DNGVersion (50706), or "tag (N)" when the code is not in the table.
std::string TagName(uint16_t code) {
  const TagRule* r = FindRule(code);
  return std::string(r ? r->name : "tag") + " (" + std::to_string(code) + ")";
}

struct Entry {
  uint16_t code = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  // For values of 4 bytes or fewer this is the offset of the entry's own value field; otherwise it
  // is the offset stored there.
  uint64_t valueAt = 0;  // where the value bytes are
  bool readable = false; // type known and value inside the file
};

enum class IfdKind { kImage, kExif, kGps };

struct Ifd {
  std::string name;
  uint64_t offset = 0;
  IfdKind kind = IfdKind::kImage;
  bool isIfd0 = false;
  std::vector<Entry> entries;

  // Only readable entries are found. An entry with an unknown type, or with a value past the end
  // of the file, counts as absent to every later check. With duplicate codes the first one wins.
  const Entry* Find(uint16_t code) const {
    for (const Entry& e : entries)
      if (e.code == code && e.readable) return &e;
    return nullptr;
  }
};

// A byte range of the file that belongs to one thing (a directory, a value, a strip or tile).
struct Region {
  // begin is inclusive and end exclusive. CheckOverlaps compares these after sorting.
  uint64_t begin, end;
  std::string what;
};

// Reads the bytes without owning them. Check fills ifds_, regions_ and the raw image's figures
// once, and the later checks and Describe only read them.
class Checker {
 public:
  Checker(const uint8_t* data, size_t size) : d_(data), n_(size) {}

  // Describe runs after Check because it reads the IFDs and raw figures Check found. Faults come
  // back in the order they were found.
  std::vector<std::string> Run(DngLayout* layout) {
    Check();
    if (layout) Describe(*layout);
    return faults_;
  }

 private:
  void Check() {
    // Fault returns void, so return Fault(...) ends the check with nothing more read.
    if (n_ < 8) return Fault("file", "shorter than a TIFF header (" + std::to_string(n_) + " bytes)");
    if (d_[0] == 'I' && d_[1] == 'I') {
      big_ = false;
    } else if (d_[0] == 'M' && d_[1] == 'M') {
      big_ = true;
    } else {
      return Fault("header", "no byte-order mark");
    }
    if (U16(2) != 42) return Fault("header", "the number 42 is missing (" + std::to_string(U16(2)) + ")");
    regions_.push_back({0, 8, "the header"});
    // U32(4) is the offset of IFD 0. An offset of 0 reads no IFD and leaves ifds_ empty.
    ReadTree(U32(4));
    if (ifds_.empty()) return;
    // Must run before CheckTags and CheckImage: their count rules and IsRaw need raw_,
    // colorPlanes_ and the active area.
    ClassifyImages();
    // dngVersion_ is set only from a well-formed DNGVersion in an image IFD 0. CheckOpcodes, run
    // later from CheckRaw, compares opcode versions with it.
    if (const Entry* v = ifds_[0].kind == IfdKind::kImage ? ifds_[0].Find(50706) : nullptr;
        v && v->count == 4 && v->type == kByte) {
      dngVersion_ = VersionOf(*v);
    }
    for (const Ifd& ifd : ifds_) CheckTags(ifd);
    for (const Ifd& ifd : ifds_)
      if (ifd.kind == IfdKind::kImage) CheckImage(ifd);
    CheckIfd0();
    // CheckRaw must come before CheckVersions, since CheckOpcodes raises requiredBackward_ for the
    // latter.
    CheckRaw();
    CheckVersions();
    // Runs last, because CheckLayout adds the strip and tile regions it compares.
    CheckOverlaps();
  }

  void Describe(DngLayout& layout) const {
    for (const Ifd& ifd : ifds_) {
      if (ifd.kind != IfdKind::kImage) continue;
      std::vector<uint16_t> codes;
      for (const Entry& e : ifd.entries) codes.push_back(e.code);
      if (ifd.isIfd0) layout.ifd0Tags = codes;
      // Every image IFD other than the raw one counts as a preview, IFD 0 included when it holds a
      // thumbnail.
      if (!IsRaw(ifd)) {
        ++layout.previews;
        if (ifd.isIfd0) layout.thumbnailInIfd0 = true;
        continue;
      }
      layout.rawTags = codes;
      // Uses the same defaults as CheckImage: Compression 1 and BitsPerSample 1 when absent.
      layout.rawCompression = static_cast<uint32_t>(Value(ifd, 259, 1));
      layout.rawBitsPerSample = static_cast<uint32_t>(Value(ifd, 258, 1));
      layout.rawWidth = static_cast<uint32_t>(width_);
      layout.rawLength = static_cast<uint32_t>(length_);
      layout.rawTiled = ifd.Find(322) != nullptr;
      const uint64_t tw = Value(ifd, 322, 0), tl = Value(ifd, 323, 0);
      // Width 1000 with 256-wide tiles gives 1000 % 256 = 232, so the edge tiles are partial.
      layout.partialEdgeTiles = layout.rawTiled && tw && tl && (width_ % tw != 0 || length_ % tl != 0);
      const uint16_t lists[3] = {51008, 51009, 51022};
      for (int k = 0; k < 3; ++k) {
        const Entry* list = ifd.Find(lists[k]);
        if (!list || list->count < 4) continue;
        const uint8_t* p = d_ + list->valueAt;
        uint64_t at = 4;
        // Each opcode has a 16-byte header whose first word is the id and whose last word is the
        // parameter size. The walk stops at the stated count, or when the next header would pass
        // the list's end.
        for (uint32_t i = 0, count = BigU32(p); i < count && at + 16 <= list->count; ++i) {
          layout.opcodes[k].push_back(BigU32(p + at));
          at += 16 + uint64_t(BigU32(p + at + 12));
        }
      }
    }
    // count - 1 leaves out the last byte, the terminating zero that well-formed text ends with.
    if (!ifds_.empty())
      if (const Entry* name = ifds_[0].Find(50936); name && name->count)
        layout.profileName = std::string(reinterpret_cast<const char*>(d_ + name->valueAt), name->count - 1);
  }

  // ---- reading -------------------------------------------------------------------------------------------

  uint16_t U16(uint64_t at) const {
    // A read that would pass the end of the file gives 0, so a short file reads as zeros.
    if (at + 2 > n_) return 0;
    return big_ ? uint16_t(d_[at] << 8 | d_[at + 1]) : uint16_t(d_[at] | d_[at + 1] << 8);
  }
  uint32_t U32(uint64_t at) const {
    if (at + 4 > n_) return 0;
    return big_ ? (uint32_t(d_[at]) << 24 | uint32_t(d_[at + 1]) << 16 | uint32_t(d_[at + 2]) << 8 | d_[at + 3])
                : (d_[at] | uint32_t(d_[at + 1]) << 8 | uint32_t(d_[at + 2]) << 16 | uint32_t(d_[at + 3]) << 24);
  }
  // Opcode lists are read big-endian whatever the file's byte order.
  static uint32_t BigU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  static double BigDouble(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }

  // Value i of an integer tag (BYTE, SHORT, LONG and their signed forms), or of a rational as a number.
  uint64_t Uint(const Entry& e, uint32_t i) const {
    const uint64_t at = e.valueAt + uint64_t(i) * TypeSize(e.type);
    switch (e.type) {
      case kByte: case kUndefined: case kAscii: return at < n_ ? d_[at] : 0;
      case kShort: return U16(at);
      case kLong: case kIfdType: return U32(at);
      default: return static_cast<uint64_t>(std::max(0.0, Real(e, i)));
    }
  }
  double Real(const Entry& e, uint32_t i) const {
    const uint64_t at = e.valueAt + uint64_t(i) * TypeSize(e.type);
    switch (e.type) {
      case kByte: case kUndefined: return at < n_ ? d_[at] : 0;
      case kSByte: return at < n_ ? int8_t(d_[at]) : 0;
      case kShort: return U16(at);
      case kSShort: return int16_t(U16(at));
      case kLong: case kIfdType: return U32(at);
      case kSLong: return int32_t(U32(at));
      // A zero denominator gives NaN, which fails every ordered comparison in the checks that use
      // Real.
      case kRational: return U32(at + 4) ? double(U32(at)) / U32(at + 4) : NAN;
      case kSRational: return U32(at + 4) ? double(int32_t(U32(at))) / int32_t(U32(at + 4)) : NAN;
      case kFloat: {
        const uint32_t bits = U32(at);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      }
      case kDouble: {
        // A DOUBLE is read as two 32-bit words; in a little-endian file the high word is the
        // second.
        uint64_t bits = uint64_t(U32(at + (big_ ? 0 : 4))) << 32 | U32(at + (big_ ? 4 : 0));
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
      }
      default: return NAN;
    }
  }
  // Only rationals can have a zero denominator; the other types never count.
  bool ZeroDenominator(const Entry& e, uint32_t i) const {
    return (e.type == kRational || e.type == kSRational) && U32(e.valueAt + uint64_t(i) * 8 + 4) == 0;
  }
  // A version tag's four bytes as one number.
  uint32_t VersionOf(const Entry& e) const {
    // Bytes 1, 4, 0, 0 give 0x01040000, which compares directly with V(1, 4).
    return uint32_t(Uint(e, 0)) << 24 | uint32_t(Uint(e, 1)) << 16 | uint32_t(Uint(e, 2)) << 8 | uint32_t(Uint(e, 3));
  }

  // A tag's single integer value, or the default when the tag is absent.
  uint64_t Value(const Ifd& ifd, uint16_t code, uint64_t fallback) const {
    const Entry* e = ifd.Find(code);
    return e && e->count >= 1 ? Uint(*e, 0) : fallback;
  }

  // Messages read "where: what", for example "IFD0: DNGVersion (50706) is missing (required in IFD
  // 0)".
  void Fault(const std::string& where, const std::string& what) { faults_.push_back(where + ": " + what); }
  void Fault(const Ifd& ifd, const std::string& what) { Fault(ifd.name, what); }

  // Reads IFD 0 (and any chained IFD), then every SubIFD, EXIF and GPS IFD below them.
  void ReadTree(uint32_t ifd0) {
    std::vector<std::pair<uint64_t, std::pair<std::string, IfdKind>>> todo;
    uint64_t next = ifd0;
    // Up to 16 IFDs along the chain from IFD 0 are queued, and each non-zero link is reported as a
    // fault.
    for (int i = 0; next != 0 && i < 16; ++i) {
      todo.push_back({next, {"IFD" + std::to_string(i), IfdKind::kImage}});
      next = ReadIfdChainLink(next);
      if (next != 0) Fault("IFD" + std::to_string(i), "chains another IFD at " + std::to_string(next));
    }
    std::set<uint64_t> seen;
    // Works breadth-first over the queue, reading at most 64 IFDs. seen stops an offset from being
    // read twice, so a loop of pointers ends.
    for (size_t k = 0; k < todo.size() && ifds_.size() < 64; ++k) {
      const uint64_t off = todo[k].first;
      if (!seen.insert(off).second) {
        Fault(todo[k].second.first, "its offset " + std::to_string(off) + " is that of another IFD");
        continue;
      }
      Ifd ifd;
      ifd.name = todo[k].second.first;
      ifd.kind = todo[k].second.second;
      ifd.offset = off;
      ifd.isIfd0 = ifd.name == "IFD0";
      if (!ReadIfd(ifd)) continue;
      if (ifd.kind == IfdKind::kImage) {
        if (const Entry* sub = ifd.Find(330)) {
          // At most 32 SubIFDs of each image IFD are queued. The EXIF and GPS IFDs get the names
          // ExifIFD and GPSIFD whichever IFD points to them.
          for (uint32_t i = 0; i < sub->count && i < 32; ++i)
            todo.push_back({Uint(*sub, i), {ifd.name + "/SubIFD" + std::to_string(i), IfdKind::kImage}});
        }
        if (const Entry* exif = ifd.Find(34665)) todo.push_back({Uint(*exif, 0), {"ExifIFD", IfdKind::kExif}});
        if (const Entry* gps = ifd.Find(34853)) todo.push_back({Uint(*gps, 0), {"GPSIFD", IfdKind::kGps}});
      }
      ifds_.push_back(std::move(ifd));
    }
  }

  uint64_t ReadIfdChainLink(uint64_t off) const {
    if (off + 2 > n_) return 0;
    // The link follows the 2-byte entry count and 12 bytes per entry. It reads as 0 when it would
    // lie past the end.
    const uint64_t link = off + 2 + 12ull * U16(off);
    return link + 4 <= n_ ? U32(link) : 0;
  }

  // Fails only when the entry table itself cannot be read. The table and each readable out-of-line
  // value are recorded as regions for CheckOverlaps.
  bool ReadIfd(Ifd& ifd) {
    if (ifd.offset & 1) Fault(ifd, "starts at the odd offset " + std::to_string(ifd.offset));
    // An offset below 8 would lie inside the header.
    if (ifd.offset < 8 || ifd.offset + 2 > n_) {
      Fault(ifd, "its offset " + std::to_string(ifd.offset) + " lies outside the file");
      return false;
    }
    const uint32_t count = U16(ifd.offset);
    // end includes the 4-byte link after the entries: 10 entries give offset + 2 + 120 + 4.
    const uint64_t end = ifd.offset + 2 + 12ull * count + 4;
    if (count == 0) Fault(ifd, "has no entries");
    if (end > n_) {
      Fault(ifd, "its " + std::to_string(count) + " entries run past the end of the file");
      return false;
    }
    regions_.push_back({ifd.offset, end, ifd.name + "'s entries"});
    int previous = -1;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = ifd.offset + 2 + 12ull * i;
      Entry e;
      e.code = U16(at);
      e.type = U16(at + 2);
      e.count = U32(at + 4);
      // previous starts at -1, so code 0 is in order when it comes first. A code equal to the
      // previous one counts as out of order.
      if (int(e.code) <= previous) {
        Fault(ifd, TagName(e.code) + " is out of ascending order (after " + std::to_string(previous) + ")");
      }
      previous = e.code;
      const uint32_t size = TypeSize(e.type);
      if (size == 0) {
        Fault(ifd, TagName(e.code) + ": unknown type " + std::to_string(e.type));
        ifd.entries.push_back(e);
        continue;
      }
      const uint64_t bytes = uint64_t(size) * e.count;
      // Values of up to 4 bytes sit in the entry itself. A SHORT with count 2 is 4 bytes inline;
      // with count 3 it is 6 bytes stored at an offset.
      if (bytes <= 4) {
        e.valueAt = at + 8;
      } else {
        e.valueAt = U32(at + 8);
        if (e.valueAt & 1) Fault(ifd, TagName(e.code) + ": its value starts at the odd offset " +
                                          std::to_string(e.valueAt));
        // The entry is kept but left unreadable, so it stays in the list for Describe while Find
        // cannot see it.
        if (e.valueAt + bytes > n_) {
          Fault(ifd, TagName(e.code) + ": its value (" + std::to_string(bytes) + " bytes at " +
                         std::to_string(e.valueAt) + ") runs past the end of the file");
          ifd.entries.push_back(e);
          continue;
        }
        regions_.push_back({e.valueAt, e.valueAt + bytes, ifd.name + "'s " + TagName(e.code)});
      }
      e.readable = true;
      ifd.entries.push_back(e);
    }
    return true;
  }

  // ---- what each IFD is ----------------------------------------------------------------------------------

  void ClassifyImages() {
    // The raw IFD is the first image IFD whose NewSubFileType is 0 or absent, and later ones are
    // reported. From it come SamplesPerPixel, the colour planes, the size and the active area that
    // the count and value checks use.
    for (size_t i = 0; i < ifds_.size(); ++i) {
      const Ifd& ifd = ifds_[i];
      if (ifd.kind != IfdKind::kImage) continue;
      if (Value(ifd, 254, 0) == 0) {
        if (raw_ >= 0) {
          Fault(ifd, "a second IFD with NewSubFileType 0 (the first is " + ifds_[raw_].name + ")");
        } else {
          raw_ = static_cast<int>(i);
        }
      }
    }
    if (raw_ < 0) {
      Fault("file", "no IFD holds the raw image (NewSubFileType 0)");
      return;
    }
    const Ifd& raw = ifds_[raw_];
    samples_ = static_cast<uint32_t>(Value(raw, 277, 1));
    const uint64_t photometric = Value(raw, 262, 0);
    // For a CFA image (photometric 32803) the plane count is CFAPlaneColor's count, or 3 without
    // that tag. Otherwise there is one plane per sample.
    if (photometric == 32803) {
      const Entry* planeColor = raw.Find(50710);
      colorPlanes_ = planeColor ? planeColor->count : 3;
    } else {
      colorPlanes_ = samples_;
    }
    width_ = Value(raw, 256, 0);
    length_ = Value(raw, 257, 0);
    // ActiveArea is top, left, bottom, right. Without it, or with a count other than 4, the whole
    // image is active.
    if (const Entry* aa = raw.Find(50829); aa && aa->count == 4) {
      activeTop_ = Uint(*aa, 0);
      activeLeft_ = Uint(*aa, 1);
      activeBottom_ = Uint(*aa, 2);
      activeRight_ = Uint(*aa, 3);
    } else {
      activeBottom_ = length_;
      activeRight_ = width_;
    }
  }

  // Compares addresses, so it works only for references into ifds_, which no longer changes after
  // ReadTree.
  bool IsRaw(const Ifd& ifd) const { return raw_ >= 0 && &ifds_[raw_] == &ifd; }

  // ---- tags ----------------------------------------------------------------------------------------------

  // The counts a rule allows here (empty: any count the rule checks otherwise).
  std::vector<uint64_t> ExpectedCounts(const TagRule& r, const Ifd& ifd, std::string* why) const {
    // why names the rule for the fault message. kSamples reads this IFD's SamplesPerPixel (1 when
    // absent), while the plane rules use the raw image's colorPlanes_.
    const uint64_t cp = colorPlanes_;
    switch (r.count) {
      case Count::kFixed: *why = "fixed"; return {r.n};
      case Count::kSamples: *why = "SamplesPerPixel"; return {Value(ifd, 277, 1)};
      case Count::kPlanes: *why = "ColorPlanes"; return {cp};
      case Count::kPlanesBy3: *why = "ColorPlanes x 3"; return {cp * 3};
      case Count::kPlanesSq: *why = "ColorPlanes x ColorPlanes"; return {cp * cp};
      // Two allowed counts: with 3 planes both are 9, and with 4 planes they are 12 and 16.
      case Count::kPreProfile: *why = "3 x ColorPlanes or ColorPlanes x ColorPlanes"; return {cp * 3, cp * cp};
      case Count::kNoise: *why = "2 or 2 x ColorPlanes"; return {2, 2 * cp};
      case Count::kBlack: {
        *why = "BlackLevelRepeatRows x BlackLevelRepeatCols x SamplesPerPixel";
        uint64_t rows = 1, cols = 1;
        if (const Entry* dim = ifd.Find(50713); dim && dim->count == 2) {
          rows = Uint(*dim, 0);
          cols = Uint(*dim, 1);
        }
        // A missing or malformed BlackLevelRepeatDim counts as 1 x 1. Three samples then need 3
        // values, and a 2 x 2 repeat with one sample needs 4.
        return {rows * cols * Value(ifd, 277, 1)};
      }
      case Count::kCfa: {
        *why = "CFARepeatPatternRows x CFARepeatPatternCols";
        const Entry* dim = ifd.Find(33421);
        // Without a two-valued CFARepeatPatternDim no count is expected, and only a count of 0 is
        // reported; CheckImage reports the missing tag.
        if (!dim || dim->count != 2) return {};
        return {Uint(*dim, 0) * Uint(*dim, 1)};
      }
      case Count::kActiveWidth: *why = "ActiveArea width"; return {activeRight_ - activeLeft_};
      case Count::kActiveLength: *why = "ActiveArea length"; return {activeBottom_ - activeTop_};
      case Count::kHueSat:
      case Count::kLook: {
        *why = r.count == Count::kHueSat ? "ProfileHueSatMapDims x 3" : "ProfileLookTableDims x 3";
        const Entry* dims = ifd.Find(r.count == Count::kHueSat ? 50937 : 50981);
        if (!dims || dims->count != 3) return {};
        // Dims 90, 16, 1 need 90 * 16 * 1 * 3 = 4320 floats.
        return {Uint(*dims, 0) * Uint(*dims, 1) * Uint(*dims, 2) * 3};
      }
      default: return {};
    }
  }

  // For each readable entry, checks place, then type, then count, then zero denominators. A wrong
  // type ends that entry's checks.
  void CheckTags(const Ifd& ifd) {
    for (const Entry& e : ifd.entries) {
      if (!e.readable) continue;
      if (ifd.kind == IfdKind::kGps) {
        CheckGpsTag(ifd, e);
        continue;
      }
      const TagRule* r = FindRule(e.code);
      const std::string name = TagName(e.code);
      if (!r) {
        Fault(ifd, name + ": not a tag this check knows");
        continue;
      }
      // Place.
      bool placed;
      if (ifd.kind == IfdKind::kExif) {
        placed = (r->places & kExif) != 0;
      } else {
        // A tag fits if it belongs in every image; or the rule names IFD 0 and this is IFD 0; or
        // it names the raw IFD and this is it; or it names previews and this is any other image.
        // An IFD 0 that holds the raw image satisfies both the IFD 0 and raw-IFD conditions.
        placed = (r->places & kAnyImage) || (ifd.isIfd0 && (r->places & kIfd0)) || (IsRaw(ifd) && (r->places & kRaw)) ||
                 (!IsRaw(ifd) && (r->places & kPreview));
      }
      if (!placed) Fault(ifd, name + ": does not belong in this IFD");
      // Type.
      if (std::find(r->types.begin(), r->types.end(), e.type) == r->types.end()) {
        std::string allowed;
        for (uint16_t t : r->types) allowed += std::string(allowed.empty() ? "" : " or ") + TypeName(t);
        Fault(ifd, name + ": type " + TypeName(e.type) + ", expected " + allowed);
        continue;
      }
      // Count.
      std::string why;
      const std::vector<uint64_t> expected = ExpectedCounts(*r, ifd, &why);
      // A non-empty list must contain the count. Otherwise the rule's own form is checked, and
      // kAny, or a rule whose dimension tag is missing, only rejects 0.
      if (!expected.empty()) {
        if (std::find(expected.begin(), expected.end(), e.count) == expected.end()) {
          std::string list;
          for (uint64_t c : expected) list += std::string(list.empty() ? "" : " or ") + std::to_string(c);
          Fault(ifd, name + ": count " + std::to_string(e.count) + ", expected " + list + " (" + why + ")");
        }
      } else if (r->count == Count::kText) {
        // The last byte of the value must be 0. The count test comes first, so a count of 0 never
        // indexes before the value.
        if (e.count == 0 || d_[e.valueAt + e.count - 1] != 0) Fault(ifd, name + ": text without its terminating zero");
      } else if (r->count == Count::kAtLeast) {
        if (e.count < r->n) Fault(ifd, name + ": count " + std::to_string(e.count) + ", at least " +
                                           std::to_string(r->n) + " expected");
      } else if (r->count == Count::kPairs) {
        if (e.count < 4 || e.count % 2) Fault(ifd, name + ": count " + std::to_string(e.count) +
                                                   ", expected an even number of at least 4");
      } else if (r->count == Count::kRects) {
        if (e.count % 4) Fault(ifd, name + ": count " + std::to_string(e.count) + ", expected a multiple of 4");
      } else if (e.count == 0) {
        Fault(ifd, name + ": count 0");
      }
      // Reached only when the type matched, so a rational's denominator is read at the right size.
      CheckDenominators(ifd, e, name);
    }
  }

  // Checks both type and count for a known code; a code missing from the GPS table is reported
  // once.
  void CheckGpsTag(const Ifd& ifd, const Entry& e) {
    for (const GpsRule& r : GpsTagRules()) {
      if (r.code != e.code) continue;
      if (e.type != r.type) Fault(ifd, std::string(r.name) + ": type " + TypeName(e.type) + ", expected " + TypeName(r.type));
      if (r.count && e.count != r.count)
        Fault(ifd, std::string(r.name) + ": count " + std::to_string(e.count) + ", expected " + std::to_string(r.count));
      return;
    }
    Fault(ifd, "GPS tag " + std::to_string(e.code) + ": not a tag this check knows");
  }

  // Rationals that are numbers, not "unknown": a zero denominator makes them meaningless.
  void CheckDenominators(const Ifd& ifd, const Entry& e, const std::string& name) {
    static const std::set<uint16_t> kMustBeNumbers = {
        50714, 50718, 50719, 50720, 50721, 50722, 50723, 50724, 50725, 50726, 50727, 50728, 50729, 50730,
        50731, 50732, 50734, 50738, 50739, 50780, 50964, 50965, 51091, 51109, 51125};
    // For tags outside the set, a zero denominator is allowed. Only the first zero denominator of
    // a tag is reported.
    if (!kMustBeNumbers.count(e.code)) return;
    for (uint32_t i = 0; i < e.count; ++i) {
      if (ZeroDenominator(e, i)) {
        Fault(ifd, name + ": value " + std::to_string(i) + " has the denominator 0");
        return;
      }
    }
  }

  // ---- image structure -----------------------------------------------------------------------------------

  void Require(const Ifd& ifd, std::initializer_list<uint16_t> codes, const std::string& because) {
    // Reports each missing code separately, with the reason.
    for (uint16_t code : codes)
      if (!ifd.Find(code)) Fault(ifd, TagName(code) + " is missing (" + because + ")");
  }

  void CheckImage(const Ifd& ifd) {
    // Defaults for absent tags: size 0, SamplesPerPixel 1, Compression 1, PlanarConfiguration 1,
    // FillOrder 1, Orientation 1 and SampleFormat 1.
    const bool raw = IsRaw(ifd);
    const std::string kind = raw ? "the raw image" : "a preview";
    Require(ifd, {256, 257, 258, 259, 262}, "required for " + kind);
    const uint64_t subFile = Value(ifd, 254, 0);
    // A NewSubFileType outside this set is reported; an absent one reads as 0.
    static const std::set<uint64_t> kSubFileTypes = {0, 1, 4, 5, 8, 9, 16, 0x10001, 0x10004};
    if (!kSubFileTypes.count(subFile)) Fault(ifd, "NewSubFileType " + std::to_string(subFile) + " is not defined");

    const uint64_t width = Value(ifd, 256, 0), length = Value(ifd, 257, 0);
    const uint64_t samples = Value(ifd, 277, 1);
    const uint64_t photometric = Value(ifd, 262, 0);
    const uint64_t compression = Value(ifd, 259, 1);
    const uint64_t planar = Value(ifd, 284, 1);
    if (width == 0 || length == 0) Fault(ifd, "an empty image (" + std::to_string(width) + " x " + std::to_string(length) + ")");
    if (planar != 1 && planar != 2) Fault(ifd, "PlanarConfiguration " + std::to_string(planar));
    if (Value(ifd, 266, 1) != 1) Fault(ifd, "FillOrder must be 1");
    // Orientation is checked only in IFD 0 and the raw IFD, where it must lie in 1 to 8.
    if (ifd.isIfd0 || raw) {
      if (const uint64_t o = Value(ifd, 274, 1); o < 1 || o > 8) Fault(ifd, "Orientation " + std::to_string(o));
    }

    // Bits: the same for every sample.
    uint64_t bits = 1;
    // bits is the first sample's value. Each later sample that differs adds its own fault.
    if (const Entry* b = ifd.Find(258)) {
      bits = Uint(*b, 0);
      for (uint32_t i = 1; i < b->count; ++i)
        if (Uint(*b, i) != bits) Fault(ifd, "BitsPerSample differs between samples");
    }
    const uint64_t format = Value(ifd, 339, 1);

    // Photometric interpretation, samples and compression by kind.
    if (raw) {
      if (photometric != 34892 && photometric != 32803)
        Fault(ifd, "PhotometricInterpretation " + std::to_string(photometric) + " for the raw image");
      if (photometric == 32803) Require(ifd, {33421, 33422}, "a CFA image");
      if (photometric == 32803 && samples != 1) Fault(ifd, "a CFA image with " + std::to_string(samples) + " samples");
      // SampleFormat 3 allows 16, 24 or 32 bits; any other format allows 8 to 32.
      if (format == 3 ? (bits != 16 && bits != 24 && bits != 32) : (bits < 8 || bits > 32))
        Fault(ifd, "BitsPerSample " + std::to_string(bits) + " for the raw image");
      const bool floatOr32 = format == 3 || bits == 32;
      // Compression 34892 requires 8 bits, SampleFormat 1 and photometric 34892. Deflate (8)
      // requires SampleFormat 3 or 32 bits.
      if (compression == 34892 && !(bits == 8 && format == 1 && photometric == 34892))
        Fault(ifd, "lossy JPEG needs 8-bit unsigned LinearRaw data");
      if (compression == 8 && !floatOr32) Fault(ifd, "Deflate is for floating-point or 32-bit data");
      if (compression != 1 && compression != 7 && compression != 8 && compression != 34892 && compression != 52546)
        Fault(ifd, "Compression " + std::to_string(compression) + " for the raw image");
    } else {
      const bool known = photometric == 1 || photometric == 2 || photometric == 6 || photometric == 34892;
      if (!known) Fault(ifd, "PhotometricInterpretation " + std::to_string(photometric) + " for a preview");
      // Photometric 1 wants one sample, the others three. Photometric 34892 is exempt from both
      // the sample and the bit checks.
      const uint64_t wanted = photometric == 1 ? 1 : 3;
      if (photometric != 34892 && samples != wanted)
        Fault(ifd, "SamplesPerPixel " + std::to_string(samples) + " for PhotometricInterpretation " +
                       std::to_string(photometric));
      if (photometric != 34892 && bits != 8 && bits != 16) Fault(ifd, "BitsPerSample " + std::to_string(bits) + " for a preview");
      // Photometric 6 is accepted only with compression 7.
      if (photometric == 6 && compression != 7) Fault(ifd, "YCbCr data without JPEG compression");
      if (compression != 1 && compression != 7 && compression != 8 && compression != 34892 && compression != 52546)
        Fault(ifd, "Compression " + std::to_string(compression) + " for a preview");
      if (const Entry* cs = ifd.Find(50970)) {
        // PreviewColorSpace values above 4 are reported.
        if (Uint(*cs, 0) > 4) Fault(ifd, "PreviewColorSpace " + std::to_string(Uint(*cs, 0)));
      }
    }
    CheckLayout(ifd, width, length, samples, bits, compression, photometric, planar);
  }

  // Strips or tiles: their counts, byte counts and places in the file, and the JPEG streams' frames.
  void CheckLayout(const Ifd& ifd, uint64_t width, uint64_t length, uint64_t samples, uint64_t bits,
                   uint64_t compression, uint64_t photometric, uint64_t planar) {
    const Entry* so = ifd.Find(273);
    const Entry* sb = ifd.Find(279);
    const Entry* to = ifd.Find(324);
    const Entry* tb = ifd.Find(325);
    // Any strip tag means strips and any tile tag means tiles. Having both is a fault; having
    // neither is a fault that ends the layout check.
    const bool strips = so || sb || ifd.Find(278);
    const bool tiles = to || tb || ifd.Find(322) || ifd.Find(323);
    if (strips && tiles) Fault(ifd, "both strips and tiles");
    if (!strips && !tiles) {
      Fault(ifd, "neither strips nor tiles");
      return;
    }
    if (width == 0 || length == 0) return;
    // With PlanarConfiguration 2, each sample has its own set of blocks holding one sample per
    // pixel. For example, 3 samples laid out in 4 x 3 tiles need 36 tiles.
    const uint64_t planes = planar == 2 ? samples : 1;
    const uint64_t pixelSamples = planar == 2 ? 1 : samples;
    uint64_t blockWidth, blockLength, across, down;
    const Entry* offsets;
    const Entry* counts;
    if (tiles) {
      Require(ifd, {322, 323, 324, 325}, "a tiled image");
      blockWidth = Value(ifd, 322, 0);
      blockLength = Value(ifd, 323, 0);
      if (blockWidth == 0 || blockLength == 0) return;
      // Only reported; the block checks go on with the odd size.
      if (blockWidth % 16 || blockLength % 16)
        Fault(ifd, "tile size " + std::to_string(blockWidth) + " x " + std::to_string(blockLength) +
                       " is not a multiple of 16");
      // Tiles round up: width 1000 in 256-wide tiles gives 4 across.
      across = (width + blockWidth - 1) / blockWidth;
      down = (length + blockLength - 1) / blockLength;
      offsets = to;
      counts = tb;
    } else {
      Require(ifd, {273, 279}, "a striped image");
      // An absent RowsPerStrip reads as 2^32 - 1, so one strip holds the whole image.
      const uint64_t rows = Value(ifd, 278, 0xFFFFFFFFull);
      if (rows == 0) return Fault(ifd, "RowsPerStrip 0");
      blockWidth = width;
      blockLength = std::min(rows, length);
      across = 1;
      down = (length + blockLength - 1) / blockLength;
      offsets = so;
      counts = sb;
    }
    const uint64_t blocks = across * down * planes;
    const char* noun = tiles ? "tiles" : "strips";
    if (!offsets || !counts) return;
    // Counts must match the geometry exactly. Any mismatch ends the layout check, with no block
    // read.
    if (offsets->count != blocks || counts->count != blocks) {
      Fault(ifd, std::string(noun) + ": " + std::to_string(offsets->count) + " offsets and " +
                     std::to_string(counts->count) + " byte counts for " + std::to_string(blocks) + " " + noun);
      return;
    }
    // Each row rounds up to whole bytes: 11 pixels of one 12-bit sample take (132 + 7) / 8 = 17
    // bytes.
    const uint64_t rowBytes = (blockWidth * pixelSamples * bits + 7) / 8;
    for (uint64_t i = 0; i < blocks; ++i) {
      const uint64_t at = Uint(*offsets, static_cast<uint32_t>(i));
      const uint64_t bytes = Uint(*counts, static_cast<uint32_t>(i));
      const std::string which = std::string(tiles ? "tile " : "strip ") + std::to_string(i);
      // Empty blocks and blocks past the end are reported and skipped. The others become regions
      // for CheckOverlaps.
      if (bytes == 0) {
        Fault(ifd, which + " is empty");
        continue;
      }
      if (at + bytes > n_) {
        Fault(ifd, which + " (" + std::to_string(bytes) + " bytes at " + std::to_string(at) +
                       ") runs past the end of the file");
        continue;
      }
      regions_.push_back({at, at + bytes, ifd.name + "'s " + which});
      // The rows this block holds: a tile always has its full size; the last strip may be shorter.
      const uint64_t rowInImage = (i % (across * down)) / across * blockLength;
      // Length 250 in 100-row strips: strip 2 starts at row 200 and holds min(100, 50) = 50 rows.
      const uint64_t rows = tiles ? blockLength : std::min(blockLength, length - rowInImage);
      // An uncompressed block must hold exactly rows * rowBytes. JPEG streams (7 and 34892) get
      // their frame checked, and other compressions are not sized.
      if (compression == 1) {
        if (bytes != rows * rowBytes)
          Fault(ifd, which + ": " + std::to_string(bytes) + " bytes, the geometry needs " + std::to_string(rows * rowBytes));
      } else if (compression == 7 || compression == 34892) {
        CheckJpeg(ifd, which, at, bytes, blockWidth, rows, pixelSamples, bits, compression, photometric);
      }
    }
  }

  // The frame header of a JPEG stream: lossless for raw data, baseline DCT for 8-bit previews and lossy
  // raw data, with the size of its strip or tile.
  void CheckJpeg(const Ifd& ifd, const std::string& which, uint64_t at, uint64_t bytes, uint64_t width,
                 uint64_t rows, uint64_t samples, uint64_t bits, uint64_t compression, uint64_t photometric) {
    const uint8_t* p = d_ + at;
    // A stream must start with SOI (0xFF 0xD8) and end with EOI (0xFF 0xD9). A bad start ends the
    // check, while a bad end is only reported.
    if (bytes < 4 || p[0] != 0xFF || p[1] != 0xD8) return Fault(ifd, which + ": not a JPEG stream");
    if (p[bytes - 2] != 0xFF || p[bytes - 1] != 0xD9) Fault(ifd, which + ": the JPEG stream does not end with EOI");
    uint64_t i = 2;
    int sof = -1;
    uint64_t precision = 0, h = 0, w = 0, comps = 0;
    // Markers are walked from after SOI. Fill bytes 0xFF are skipped, and each segment's 2-byte
    // length counts itself, so the next marker lies 2 + len further on.
    while (i + 4 <= bytes) {
      if (p[i] != 0xFF) return Fault(ifd, which + ": broken JPEG marker sequence");
      const uint8_t marker = p[i + 1];
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      const uint64_t len = uint64_t(p[i + 2]) << 8 | p[i + 3];
      // Frame headers use 0xC0 to 0xCF, apart from 0xC4, 0xC8 and 0xCC. sof keeps the low nibble.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        // A frame header cut off by the stream's end leaves sof at -1 and is reported as missing.
        if (i + 10 > bytes) break;
        sof = marker - 0xC0;
        precision = p[i + 4];
        h = uint64_t(p[i + 5]) << 8 | p[i + 6];
        w = uint64_t(p[i + 7]) << 8 | p[i + 8];
        comps = p[i + 9];
        break;
      }
      // No frame header is searched for past the start of scan (0xDA).
      if (marker == 0xDA) break;
      i += 2 + len;
    }
    if (sof < 0) return Fault(ifd, which + ": no JPEG frame header");
    // Baseline DCT (SOF0 or SOF1) is wanted for lossy JPEG raw data and for 8-bit previews with
    // photometric 6 or 1. Everything else must be lossless (SOF3).
    const bool baselineWanted = compression == 34892 || (bits == 8 && (photometric == 6 || photometric == 1));
    if (baselineWanted) {
      if (sof != 0 && sof != 1) Fault(ifd, which + ": JPEG frame SOF" + std::to_string(sof) + ", expected baseline DCT");
      // The frame must match the block exactly, at 8 bits per sample.
      if (w != width || h != rows || comps != samples || precision != 8)
        Fault(ifd, which + ": JPEG frame " + std::to_string(w) + " x " + std::to_string(h) + " x " +
                       std::to_string(comps) + " at " + std::to_string(precision) + " bits, the " +
                       (compression == 34892 ? "tile" : "image") + " is " + std::to_string(width) + " x " +
                       std::to_string(rows) + " x " + std::to_string(samples));
    } else {
      if (sof != 3) Fault(ifd, which + ": JPEG frame SOF" + std::to_string(sof) + ", expected lossless");
      if (precision != bits) Fault(ifd, which + ": lossless JPEG precision " + std::to_string(precision) +
                                            " for BitsPerSample " + std::to_string(bits));
      // Only the total sample count is compared. A 256 x 256 one-sample tile may be coded as 128 x
      // 256 with two components: 65536 samples either way.
      if (w * h * comps != width * rows * samples)
        Fault(ifd, which + ": lossless JPEG holds " + std::to_string(w * h * comps) + " samples, the block " +
                       std::to_string(width * rows * samples));
    }
  }

  // ---- IFD 0 and the raw image's values ------------------------------------------------------------------

  void CheckIfd0() {
    // Skipped when IFD 0 is missing or is not an image IFD.
    if (ifds_.empty() || ifds_[0].kind != IfdKind::kImage) return;
    const Ifd& ifd0 = ifds_[0];
    Require(ifd0, {50706, 50708, 274}, "required in IFD 0");
    if (colorPlanes_ > 1) Require(ifd0, {50721}, "required for colour images");
    // AsShotNeutral and AsShotWhiteXY exclude each other.
    if (ifd0.Find(50728) && ifd0.Find(50729)) Fault(ifd0, "both AsShotNeutral and AsShotWhiteXY");
    if (const Entry* cm2 = ifd0.Find(50722); cm2 && !ifd0.Find(50779)) {
      Fault(ifd0, "ColorMatrix2 without CalibrationIlluminant2");
    }
    if (ifd0.Find(50779)) {
      // With a second illuminant, both illuminants must be set and neither may be 0. An absent
      // first one reads as 0.
      if (Value(ifd0, 50778, 0) == 0 || Value(ifd0, 50779, 0) == 0)
        Fault(ifd0, "two calibration illuminants, one of them 0 (unknown)");
    }
    if (colorPlanes_ <= 3) {
      for (uint16_t code : {50725, 50726})
        if (ifd0.Find(code)) Fault(ifd0, TagName(code) + " needs more than 3 colour planes");
    }
    for (uint16_t dimsCode : {50937, 50981}) {
      if (const Entry* dims = ifd0.Find(dimsCode); dims && dims->count == 3) {
        // Each table needs at least 1 division in its first and last dimensions and at least 2 in
        // the middle one.
        if (Uint(*dims, 0) < 1 || Uint(*dims, 1) < 2 || Uint(*dims, 2) < 1)
          Fault(ifd0, TagName(dimsCode) + ": divisions " + std::to_string(Uint(*dims, 0)) + ", " +
                          std::to_string(Uint(*dims, 1)) + ", " + std::to_string(Uint(*dims, 2)));
      }
    }
    // The data tags need their dimension tags, which also set their expected counts.
    if ((ifd0.Find(50938) || ifd0.Find(50939)) && !ifd0.Find(50937)) Fault(ifd0, "hue/saturation maps without their dimensions");
    if (ifd0.Find(50982) && !ifd0.Find(50981)) Fault(ifd0, "a look table without its dimensions");
    // Points are x, y pairs. x must rise strictly (a NaN fails too), the first point must be (0,
    // 0) and the last (1, 1). For example, the 4 values 0, 0, 1, 1 pass.
    if (const Entry* curve = ifd0.Find(50940); curve && curve->count >= 4 && curve->count % 2 == 0) {
      const uint32_t points = curve->count / 2;
      for (uint32_t i = 1; i < points; ++i)
        if (!(Real(*curve, 2 * i) > Real(*curve, 2 * i - 2))) {
          Fault(ifd0, "ProfileToneCurve's x values do not increase at point " + std::to_string(i));
          break;
        }
      if (Real(*curve, 0) != 0.0 || Real(*curve, 1) != 0.0) Fault(ifd0, "ProfileToneCurve does not start at (0, 0)");
      if (Real(*curve, 2 * points - 2) != 1.0 || Real(*curve, 2 * points - 1) != 1.0)
        Fault(ifd0, "ProfileToneCurve does not end at (1, 1)");
    }
    // The first image IFD, in ifds_ order, that holds NoiseProfile is checked. Its values come in
    // scale, offset pairs: the scale must be above 0 and the offset not below 0.
    if (const Entry* noise = FindAnywhere(51041); noise && noise->type == kDouble) {
      for (uint32_t i = 0; i + 1 < noise->count; i += 2)
        if (!(Real(*noise, i) > 0) || !(Real(*noise, i + 1) >= 0)) Fault("NoiseProfile", "a scale not above 0 or an offset below 0");
    }
    if (const Entry* priv = ifd0.Find(50740)) {
      // The data must start with a non-empty name ended by a zero byte inside the value, and must
      // be at least 2 bytes long.
      bool terminated = false;
      for (uint32_t i = 0; i < priv->count && !terminated; ++i) terminated = d_[priv->valueAt + i] == 0;
      if (!terminated || priv->count < 2 || d_[priv->valueAt] == 0)
        Fault(ifd0, "DNGPrivateData does not start with a terminated name");
    }
    // ProfileEmbedPolicy above 3 and ColorimetricReference above 2 are reported.
    if (const Entry* policy = ifd0.Find(50941); policy && Uint(*policy, 0) > 3)
      Fault(ifd0, "ProfileEmbedPolicy " + std::to_string(Uint(*policy, 0)));
    if (const Entry* ref = ifd0.Find(50879); ref && Uint(*ref, 0) > 2)
      Fault(ifd0, "ColorimetricReference " + std::to_string(Uint(*ref, 0)));
  }

  const Entry* FindAnywhere(uint16_t code) const {
    // Searches image IFDs only, in reading order, and returns the first readable match.
    for (const Ifd& ifd : ifds_)
      if (ifd.kind == IfdKind::kImage)
        if (const Entry* e = ifd.Find(code)) return e;
    return nullptr;
  }

  void CheckRaw() {
    if (raw_ < 0) return;
    const Ifd& raw = ifds_[raw_];
    // Uses the active area from ClassifyImages. Right and bottom are exclusive, so left 0 with
    // right 0 is empty.
    if (activeRight_ <= activeLeft_ || activeBottom_ <= activeTop_ || activeRight_ > width_ || activeBottom_ > length_)
      Fault(raw, "ActiveArea lies outside the image");
    const uint64_t samples = samples_;
    // Levels: the white above the black, plane by plane.
    std::vector<double> blackMax(samples, 0.0);
    // Black levels are spread over the planes by i % samples, and the largest per plane is kept,
    // with NaN read as 0. One sample with a 2 x 2 repeat puts all four values into plane 0.
    if (const Entry* black = raw.Find(50714); black && samples) {
      for (uint32_t i = 0; i < black->count; ++i) {
        const double v = Real(*black, i);
        blackMax[i % samples] = std::max(blackMax[i % samples], std::isnan(v) ? 0.0 : v);
      }
    }
    // Compared only when WhiteLevel has one value per sample; other counts are left to CheckTags.
    if (const Entry* white = raw.Find(50717); white && white->count == samples) {
      for (uint32_t p = 0; p < samples; ++p) {
        if (double(Uint(*white, p)) <= blackMax[p])
          Fault(raw, "WhiteLevel of plane " + std::to_string(p) + " is not above its black level");
      }
    }
    if (const Entry* dim = raw.Find(50713); dim && dim->count == 2 && (Uint(*dim, 0) == 0 || Uint(*dim, 1) == 0))
      Fault(raw, "BlackLevelRepeatDim with a zero");
    // More than 65536 entries are reported.
    if (const Entry* table = raw.Find(50712); table && table->count > 65536)
      Fault(raw, "LinearizationTable with " + std::to_string(table->count) + " entries");
    // Crops.
    const Entry* origin = raw.Find(50719);
    const Entry* size = raw.Find(50720);
    // Absent crop tags default to origin (0, 0) and the whole active area. For example, origin 8
    // with size 992 in a 1000-wide area passes.
    const double ox = origin ? Real(*origin, 0) : 0, oy = origin ? Real(*origin, 1) : 0;
    const double sx = size ? Real(*size, 0) : double(activeRight_ - activeLeft_);
    const double sy = size ? Real(*size, 1) : double(activeBottom_ - activeTop_);
    // The 1e-9 margin lets an edge computed from rationals land a hair past the active area and
    // still pass.
    if (!(ox >= 0 && oy >= 0 && sx > 0 && sy > 0 && ox + sx <= double(activeRight_ - activeLeft_) + 1e-9 &&
          oy + sy <= double(activeBottom_ - activeTop_) + 1e-9))
      Fault(raw, "the default crop (" + Num(ox) + ", " + Num(oy) + ", " + Num(sx) + " x " + Num(sy) +
                     ") does not lie inside the active area");
    // Fractions of the default crop in the order top, left, bottom, right: each within 0 to 1,
    // with top < bottom and left < right.
    if (const Entry* crop = raw.Find(51125); crop && crop->count == 4) {
      const double t = Real(*crop, 0), l = Real(*crop, 1), b = Real(*crop, 2), r = Real(*crop, 3);
      if (!(t >= 0 && t < b && b <= 1 && l >= 0 && l < r && r <= 1)) Fault(raw, "DefaultUserCrop outside 0 <= top < bottom <= 1, 0 <= left < right <= 1");
    }
    // Opcode lists are checked only when stored as UNDEFINED; CheckTags reported any other type.
    for (uint16_t code : {51008, 51009, 51022})
      if (const Entry* list = raw.Find(code); list && list->type == kUndefined) CheckOpcodes(raw, *list);
  }

  static std::string Num(double v) {
    // Default stream formatting, so 0.5 prints as 0.5 and 1000 as 1000.
    std::ostringstream s;
    s << v;
    return s.str();
  }

  // An opcode list: its count, every opcode's header and parameter size, and what the known ones hold.
  void CheckOpcodes(const Ifd& raw, const Entry& list) {
    const std::string name = TagName(list.code);
    const uint8_t* p = d_ + list.valueAt;
    const uint64_t size = list.count;
    if (size < 4) return;
    // The list starts with a big-endian opcode count. Each opcode is a 16-byte header (id,
    // version, flags, parameter bytes) followed by its parameters.
    const uint32_t count = BigU32(p);
    uint64_t at = 4;
    for (uint32_t k = 0; k < count; ++k) {
      // A header or parameters running past the list end the walk with one fault.
      if (at + 16 > size) return Fault(raw, name + ": opcode " + std::to_string(k) + " runs past the list");
      const uint32_t id = BigU32(p + at), version = BigU32(p + at + 4), flags = BigU32(p + at + 8);
      const uint64_t bytes = BigU32(p + at + 12);
      at += 16;
      if (at + bytes > size) return Fault(raw, name + ": opcode " + std::to_string(k) + "'s parameters run past the list");
      const std::string which = name + ": opcode " + std::to_string(k) + " (id " + std::to_string(id) + ")";
      // Only flag bits 0 and 1 are defined, and bit 0 marks the opcode optional.
      if (flags & ~3u) Fault(raw, which + ": undefined flag bits " + std::to_string(flags));
      const bool optional = flags & 1;
      // Ids 1 to 14 are known: 14 from version 1.6, the others from 1.3. An unknown id must be
      // optional.
      const bool known = id >= 1 && id <= 14;
      const uint32_t defined = id == 14 ? V(1, 6) : V(1, 3);
      if (!known && !optional) Fault(raw, which + ": an unknown opcode that is not optional");
      if (known && version < defined) Fault(raw, which + ": version " + VersionText(version) + " before the opcode existed");
      // dngVersion_ stays at its maximum when DNGVersion is absent or malformed, so this check
      // then never fires.
      if (version > dngVersion_) Fault(raw, which + ": version " + VersionText(version) + " above DNGVersion");
      // The highest version among the non-optional opcodes becomes the lowest DNGBackwardVersion
      // that CheckVersions accepts.
      if (!optional) requiredBackward_ = std::max(requiredBackward_, version);
      if (id == 3 && bytes != 56) Fault(raw, which + ": FixVignetteRadial with " + std::to_string(bytes) + " bytes, expected 56");
      if (id == 1) CheckWarp(raw, which, p + at, bytes);
      at += bytes;
    }
    // Bytes left over after the counted opcodes are reported.
    if (at != size) Fault(raw, name + ": " + std::to_string(size - at) + " bytes after the last opcode");
  }

  // WarpRectilinear: N coefficient sets (1 or one per plane), and a radial function that increases.
  void CheckWarp(const Ifd& raw, const std::string& which, const uint8_t* p, uint64_t bytes) {
    // The parameters are a 4-byte set count, 48 bytes (six doubles) per set, then 16 more bytes,
    // so one set takes 68 bytes.
    if (bytes < 4) return Fault(raw, which + ": WarpRectilinear without parameters");
    const uint32_t planes = BigU32(p);
    // A wrong set count is only reported, and the size check still runs. A wrong size ends the
    // check.
    if (planes != 1 && planes != colorPlanes_)
      Fault(raw, which + ": " + std::to_string(planes) + " coefficient sets for " + std::to_string(colorPlanes_) + " planes");
    if (bytes != 4 + 48ull * planes + 16)
      return Fault(raw, which + ": " + std::to_string(bytes) + " bytes for " + std::to_string(planes) + " coefficient sets");
    for (uint32_t s = 0; s < planes; ++s) {
      const double k0 = BigDouble(p + 4 + 48 * s), k1 = BigDouble(p + 12 + 48 * s), k2 = BigDouble(p + 20 + 48 * s),
                   k3 = BigDouble(p + 28 + 48 * s);
      // The expression is the derivative of r(k0 + k1 r^2 + k2 r^4 + k3 r^6), sampled at r = 0,
      // 0.01, ..., 1, and it must stay above 0. For example, k0 = 1 with the rest 0 passes
      // everywhere.
      for (int i = 0; i <= 100; ++i) {
        const double r = i / 100.0, r2 = r * r;
        if (!(k0 + 3 * k1 * r2 + 5 * k2 * r2 * r2 + 7 * k3 * r2 * r2 * r2 > 0)) {
          Fault(raw, which + ": the radial function of set " + std::to_string(s) + " does not increase at r = " + Num(r));
          break;
        }
      }
    }
  }

  // ---- versions ------------------------------------------------------------------------------------------

  void CheckVersions() {
    if (ifds_.empty()) return;
    const Ifd& ifd0 = ifds_[0];
    const Entry* version = ifd0.Find(50706);
    // Runs only with a well-formed DNGVersion, whose major number must be 1.
    if (!version || version->count != 4 || version->type != kByte) return;
    const uint32_t dng = VersionOf(*version);
    if (dng >> 24 != 1) Fault(ifd0, "DNGVersion " + VersionText(dng));
    uint32_t backward = dng & 0xFFFF0000u;
    if (const Entry* b = ifd0.Find(50707); b && b->count == 4 && b->type == kByte)
      backward = VersionOf(*b);
    if (backward > dng) Fault(ifd0, "DNGBackwardVersion " + VersionText(backward) + " above DNGVersion " + VersionText(dng));
    if (backward < V(1, 0)) Fault(ifd0, "DNGBackwardVersion " + VersionText(backward));

    // Every tag used existed in the file's version.
    for (const Ifd& ifd : ifds_) {
      // Tags in image and EXIF IFDs must not be newer than DNGVersion. GPS codes are skipped,
      // since the image table does not describe them.
      if (ifd.kind == IfdKind::kGps) continue;
      for (const Entry& e : ifd.entries)
        if (const TagRule* r = FindRule(e.code); r && r->version > dng)
          Fault(ifd, TagName(e.code) + " is newer (" + VersionText(r->version) + ") than DNGVersion " + VersionText(dng));
    }
    // The oldest reader that must open the file has to know every feature it uses.
    auto needs = [&](uint32_t v, const std::string& why) {
      // Each feature that needs more than the backward version adds its own fault.
      if (backward < v)
        Fault(ifd0, "DNGBackwardVersion " + VersionText(backward) + " below " + VersionText(v) + ", which " + why + " needs");
    };
    if (raw_ >= 0) {
      const Ifd& raw = ifds_[raw_];
      const uint64_t compression = Value(raw, 259, 1);
      // Compression 34892, Deflate and floating-point raw data need 1.4; compression 52546 needs
      // 1.7.
      if (compression == 34892) needs(V(1, 4), "lossy JPEG raw data");
      if (compression == 8) needs(V(1, 4), "Deflate raw data");
      if (compression == 52546) needs(V(1, 7), "JPEG XL raw data");
      if (Value(raw, 339, 1) == 3) needs(V(1, 4), "floating-point raw data");
      if (raw.Find(50829)) needs(V(1, 1), "ActiveArea");
      // A SubTileBlockSize other than 1 x 1 needs 1.2.
      if (const Entry* e = raw.Find(50974); e && e->count == 2 && (Uint(*e, 0) != 1 || Uint(*e, 1) != 1))
        needs(V(1, 2), "SubTileBlockSize");
      // An absent RowInterleaveFactor reads as 1, so only a written value other than 1 needs 1.2.
      if (Value(raw, 50975, 1) != 1) needs(V(1, 2), "RowInterleaveFactor");
      // CFALayout 6 to 9 needs 1.3; an absent CFALayout reads as 1.
      if (const uint64_t layout = Value(raw, 50711, 1); layout >= 6 && layout <= 9) needs(V(1, 3), "CFALayout 6 to 9");
    }
    for (const Ifd& ifd : ifds_) {
      if (ifd.kind != IfdKind::kImage) continue;
      const uint64_t subFile = Value(ifd, 254, 0);
      if (subFile == 4) needs(V(1, 4), "a transparency mask");
      if (const Entry* cs = ifd.Find(50970)) {
        // The default preview colour space is 1 for photometric 1 and 2 otherwise; an absent
        // PhotometricInterpretation reads as 2 here. Any other value needs 1.2.
        const uint64_t defaultSpace = Value(ifd, 262, 2) == 1 ? 1 : 2;
        if (Uint(*cs, 0) != defaultSpace) needs(V(1, 2), "a PreviewColorSpace other than the default");
      }
    }
    // Illuminant 255 in either tag needs 1.6.
    for (uint16_t code : {50778, 50779})
      if (Value(ifd0, code, 0) == 255) needs(V(1, 6), "a custom calibration illuminant");
    // requiredBackward_ was set by CheckOpcodes during CheckRaw, which Check runs first; it stays
    // 0 without non-optional opcodes.
    if (backward < requiredBackward_)
      Fault(ifd0, "DNGBackwardVersion " + VersionText(backward) + " below " + VersionText(requiredBackward_) +
                      ", which the opcodes that are not optional need");
  }

  // ---- overlaps ------------------------------------------------------------------------------------------

  void CheckOverlaps() {
    // After sorting by start, each region is compared only with the one just before it. Regions
    // that merely touch (a start equal to the previous end) do not overlap.
    std::sort(regions_.begin(), regions_.end(), [](const Region& a, const Region& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < regions_.size(); ++i) {
      if (regions_[i].begin < regions_[i - 1].end) {
        Fault("file", regions_[i].what + " overlaps " + regions_[i - 1].what);
      }
    }
  }

  // Not owned: the caller's buffer must stay alive while Run works.
  const uint8_t* d_;
  size_t n_;
  bool big_ = false;
  std::vector<Ifd> ifds_;
  std::vector<Region> regions_;
  std::vector<std::string> faults_;
  // Index of the raw IFD in ifds_, or -1 when there is none.
  int raw_ = -1;
  uint32_t samples_ = 1;
  uint32_t colorPlanes_ = 1;
  uint64_t width_ = 0, length_ = 0;
  uint64_t activeTop_ = 0, activeLeft_ = 0, activeBottom_ = 0, activeRight_ = 0;
  // All bits stay set until Check reads DNGVersion, so no opcode version can exceed it.
  uint32_t dngVersion_ = 0xFFFFFFFFu;
  uint32_t requiredBackward_ = 0;
};

}  // namespace

// A fresh Checker per call, so no state carries over between files.
std::vector<std::string> CheckDngBytes(const uint8_t* data, size_t size, DngLayout* layout) {
  return Checker(data, size).Run(layout);
}

std::vector<std::string> CheckDngFile(const std::string& path, DngLayout* layout) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives the single fault "file: cannot be read".
  if (!in) return {"file: cannot be read"};
  // The whole file is read into memory before checking.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return CheckDngBytes(bytes.data(), bytes.size(), layout);
}

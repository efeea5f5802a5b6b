// Output XMP packet builder: the raw file's own XMP, merged with its sidecar, cleaned and edited for a DNG.
#include "raw/OutputXmp.h"

#include <wx/filename.h>
#include <wx/tokenzr.h>

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/JobMessages.h"
#include "platform/OutsideFile.h"
#include "raw/Keywords.h"
#include "raw/PosixFileXmpIo.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "xmp/XmpToolkit.h"

namespace {

constexpr const char* kCreatorTool = "Talvoren Q-Nexalith 1.6.6 (macOS)";
constexpr const char* kDngMimeType = "image/dng";
constexpr const char* kDefaultProcessVersion = "99.0";

// A sidecar larger than this is not a metadata file; it is skipped rather than read into memory. The raw
// file's own packet has the same limit.
constexpr size_t kMaxSidecarBytes = XmpInputLimits::kMaxPacketBytes;

// ISO speeds from this value on do not fit the 16-bit EXIF ISO field.
constexpr uint32_t kIsoFieldLimit = 65535;
constexpr int kSensitivityTypeRecommendedExposureIndex = 2;

// tiff properties that still describe the DNG file; every other tiff property is removed.
constexpr const char* kKeptTiffPrefixes[] = {"tiff:ImageDescription", "tiff:Make", "tiff:Model", "tiff:Artist",
                                             "tiff:Copyright"};

// Whether the first bytes, as the file-access object presents them, are a TIFF header.
bool PresentsTiffHeader(QV_PosixFile_XMP_IO& io) {
  uint8_t header[4] = {};
  io.Seek(0, kXMP_SeekFromStart);
  const bool tiff = io.Read(header, 4) == 4 && ((std::memcmp(header, "II\x2A\x00", 4) == 0) ||
                                                (std::memcmp(header, "MM\x00\x2A", 4) == 0));
  io.Seek(0, kXMP_SeekFromStart);
  return tiff;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

bool PropertyExists(const SXMPMeta& meta, const char* ns, const char* name) {
  return meta.DoesPropertyExist(ns, name);
}

void DeleteIfPresent(SXMPMeta& meta, const char* ns, const char* name) {
  if (meta.DoesPropertyExist(ns, name)) meta.DeleteProperty(ns, name);
}

// Whether the property is there with a non-empty value.
bool HasValue(const SXMPMeta& meta, const char* ns, const char* name, std::string* value) {
  return meta.GetProperty(ns, name, value, nullptr) && !value->empty();
}

// Deletes the properties that the iteration visits (all direct children of a namespace, or with
// iteratorOptions 0 its whole subtree). A failing deletion is skipped; a failing iteration ends the walk.
template <typename Keep>
void DeleteNamespaceProperties(SXMPMeta& meta, const char* ns, XMP_OptionBits iteratorOptions, Keep keep) {
  try {
    SXMPIterator iterator(meta, ns, iteratorOptions);
    std::string schema, path;
    while (iterator.Next(&schema, &path, nullptr, nullptr)) {
      if (path.empty() || keep(path)) continue;
      try {
        meta.DeleteProperty(ns, path.c_str());
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void DeleteNamespaceChildren(SXMPMeta& meta, const char* ns) {
  DeleteNamespaceProperties(meta, ns, kXMP_IterJustChildren, [](const std::string&) { return false; });
}

// Text for the toolkit, which takes UTF-8.
std::string ToXmpText(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

// The value of an EXIF 2.3 property as one text: a simple value as it stands, an array as its items
// joined by blanks.
std::string PropertyText(const SXMPMeta& meta, const char* ns, const char* name) {
  std::string value;
  XMP_OptionBits options = 0;
  if (!meta.GetProperty(ns, name, &value, &options)) return value;
  if (XMP_PropIsArray(options)) {
    value.clear();
    const XMP_Index count = meta.CountArrayItems(ns, name);
    std::string item;
    for (XMP_Index i = 1; i <= count; ++i) {
      if (!meta.GetArrayItem(ns, name, i, &item, nullptr)) continue;
      if (!value.empty()) value += ' ';
      value += item;
    }
  }
  return value;
}

// B: merges NAME.ORF.xmp (or else NAME.xmp) from beside the raw file into the working object. A sidecar
// that cannot be used is left out with a message for the job's log.
void MergeSidecar(const RawImageContext& context, SXMPMeta& meta) {
  if (context.mSourcePath.empty()) return;
  wxFileName candidate(context.mSourcePath);
  candidate.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
  candidate.SetFullName(candidate.GetFullName() + ".xmp");
  if (!IsFileReadable(candidate)) {
    candidate = wxFileName(context.mSourcePath);
    candidate.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
    candidate.SetExt("xmp");
    if (!IsFileReadable(candidate)) return;
  }
  const std::string path = ToXmpText(candidate.GetFullPath());
  auto leftOut = [&](const std::string& why) { ReportJobMessage("sidecar \"" + path + "\" left out: " + why); };

  // Read without wx: wxFFile reports failures through wx's log, whose switches are process-wide.
  const OutsideFileContents contents = ReadOutsideFile(candidate.GetFullPath().fn_str(), kMaxSidecarBytes);
  if (contents.outcome == OutsideFileContents::Outcome::kOverCap) return leftOut("larger than a metadata file can be");
  if (!contents.whole()) return leftOut(contents.why);
  if (contents.bytes.empty()) return;

  try {
    SXMPMeta sidecar;
    sidecar.ParseFromBuffer(contents.bytes.data(), static_cast<XMP_StringLen>(contents.bytes.size()), 0);
    DeleteIfPresent(sidecar, kXMP_NS_Photoshop, "SidecarForExtension");
    DeleteIfPresent(sidecar, kXMP_NS_Photoshop, "EmbeddedXMPDigest");
    SXMPUtils::ApplyTemplate(&meta, sidecar,
                             kXMPTemplate_IncludeInternalProperties | kXMPTemplate_ReplaceExistingProperties |
                                 kXMPTemplate_AddNewProperties);
  } catch (const XMP_Error& error) {
    // A broken sidecar contributes what was applied before the error.
    leftOut(XmpRefusalReason(error));
  } catch (...) {
    leftOut("the XMP Toolkit refused it");
  }
}

// C.1: the sensitivity properties.
void EditSensitivity(const RawImageContext& context, SXMPMeta& meta) {
  if (PropertyExists(meta, kXMP_NS_EXIF, "SensitivityType")) {
    DeleteIfPresent(meta, kXMP_NS_ExifEX, "SensitivityType");
    DeleteIfPresent(meta, kXMP_NS_ExifEX, "PhotographicSensitivity");
  } else {
    XMP_Int32 type = 0;
    bool haveType = false;
    try {
      haveType = meta.GetProperty_Int(kXMP_NS_ExifEX, "SensitivityType", &type, nullptr);
    } catch (const XMP_Error&) {
      haveType = false;  // present but not an integer
    }
    if (haveType) {
      meta.SetProperty_Int(kXMP_NS_EXIF, "SensitivityType", type, 0);
      meta.DeleteProperty(kXMP_NS_ExifEX, "SensitivityType");
    }
    DeleteIfPresent(meta, kXMP_NS_ExifEX, "PhotographicSensitivity");
  }
  if (context.mIsoSpeed >= kIsoFieldLimit) {
    meta.SetProperty_Int(kXMP_NS_EXIF, "ISO", static_cast<XMP_Int32>(kIsoFieldLimit), 0);
    meta.SetProperty_Int64(kXMP_NS_EXIF, "ISOSpeed", static_cast<XMP_Int64>(context.mIsoSpeed), 0);
    meta.SetProperty_Int(kXMP_NS_EXIF, "SensitivityType", kSensitivityTypeRecommendedExposureIndex, 0);
  }
}

// C.2: the CIPA EXIF 2.3 properties under the names that DNG readers expect.
void MoveCipaProperties(const RawImageContext& context, SXMPMeta& meta) {
  struct Row {
    const char* targetNs;
    const char* target;
    const char* source;  // in the exifEX namespace
    const char* fallback;
  };
  const Row rows[] = {
      {kXMP_NS_EXIF_Aux, "OwnerName", "CameraOwnerName", nullptr},
      {kXMP_NS_EXIF_Aux, "SerialNumber", "BodySerialNumber", context.mSerialNumber},
      {kXMP_NS_EXIF, "LensMake", "LensMake", nullptr},
      {kXMP_NS_EXIF_Aux, "Lens", "LensModel", context.mLensName},
      {kXMP_NS_EXIF_Aux, "LensSerialNumber", "LensSerialNumber", context.mLensSerialNumber},
  };
  for (const Row& row : rows) {
    if (PropertyExists(meta, row.targetNs, row.target)) {
      DeleteIfPresent(meta, kXMP_NS_ExifEX, row.source);
    } else if (PropertyExists(meta, kXMP_NS_ExifEX, row.source)) {
      std::string value;
      meta.GetProperty(kXMP_NS_ExifEX, row.source, &value, nullptr);
      meta.SetProperty(row.targetNs, row.target, value.c_str(), 0);
      meta.DeleteProperty(kXMP_NS_ExifEX, row.source);
    } else if (row.fallback != nullptr && row.fallback[0] != '\0') {
      meta.SetProperty(row.targetNs, row.target, row.fallback, 0);
    }
  }

  // The lens specification becomes an ordered array of its four rationals.
  if (PropertyExists(meta, kXMP_NS_EXIF_Aux, "LensInfo")) {
    DeleteIfPresent(meta, kXMP_NS_ExifEX, "LensSpecification");
  } else if (PropertyExists(meta, kXMP_NS_ExifEX, "LensSpecification")) {
    const std::string value = PropertyText(meta, kXMP_NS_ExifEX, "LensSpecification");
    size_t start = 0;
    while (start < value.size()) {
      const size_t end = std::min(value.find(' ', start), value.size());
      if (end > start) {
        const std::string piece = value.substr(start, end - start);
        meta.AppendArrayItem(kXMP_NS_EXIF_Aux, "LensInfo", kXMP_PropArrayIsOrdered, piece.c_str(), 0);
      }
      start = end + 1;
    }
    meta.DeleteProperty(kXMP_NS_ExifEX, "LensSpecification");
  } else if (context.mHasLensInfo) {
    char text[64];
    const int32_t* v = context.mLensInfo;
    std::snprintf(text, sizeof text, "%d/%d %d/%d %d/%d %d/%d", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    meta.SetProperty(kXMP_NS_EXIF_Aux, "LensInfo", text, 0);
  }
}

// C.4: EXIF properties that described the camera's JPEG or raw layout, not the DNG.
void DeleteLayoutProperties(SXMPMeta& meta) {
  static const char* const kNames[] = {"ColorSpace",      "CompressedBitsPerPixel", "FlashpixVersion",
                                       "ComponentsConfiguration", "PixelXDimension", "PixelYDimension",
                                       "CFAPattern"};
  try {
    for (const char* name : kNames) DeleteIfPresent(meta, kXMP_NS_EXIF, name);
  } catch (...) {
  }
}

// C.5: each of the two creation dates fills the other when it is missing.
void CompleteDates(SXMPMeta& meta) {
  std::string value;
  if (HasValue(meta, kXMP_NS_Photoshop, "DateCreated", &value) && !PropertyExists(meta, kXMP_NS_XMP, "CreateDate")) {
    meta.SetProperty(kXMP_NS_XMP, "CreateDate", value.c_str(), 0);
  }
  if (HasValue(meta, kXMP_NS_XMP, "CreateDate", &value) && !PropertyExists(meta, kXMP_NS_Photoshop, "DateCreated")) {
    meta.SetProperty(kXMP_NS_Photoshop, "DateCreated", value.c_str(), 0);
  }
}

const char* CameraProfileForPictureMode(uint16_t pictureMode) {
  switch (pictureMode) {
    case 1: return "Camera Vivid";
    case 2: return "Camera Natural";
    case 3: return "Camera Muted";
    case 4: return "Camera Portrait";
    case 5: return "Camera Monotone";
    default: return nullptr;
  }
}

struct BuildOptions {
  bool dropExif;
  const wxString* makeOverride;
  const wxString* modelOverride;
  bool dropIptc;
  bool dropCameraRawSettings;
  bool appendKeywords;
  const wxString* keywords;
  bool zeroSharpness;
  bool zeroLuminanceSmoothing;
  bool zeroColorNoiseReduction;
  bool lateralColorCorrected;
  bool vignettingCorrected;
  bool translatePictureMode;
};

// C: every edit of the working object, in order. Toolkit errors outside the tolerant steps propagate.
void EditForDng(const RawImageContext& context, const BuildOptions& options, SXMPMeta& meta) {
  EditSensitivity(context, meta);
  MoveCipaProperties(context, meta);

  DeleteNamespaceProperties(meta, kXMP_NS_TIFF, kXMP_IterJustChildren, [](const std::string& path) {
    for (const char* prefix : kKeptTiffPrefixes)
      if (StartsWithNoCase(path, prefix)) return true;
    return false;
  });
  DeleteLayoutProperties(meta);
  CompleteDates(meta);

  meta.SetProperty(kXMP_NS_XMP, "CreatorTool", kCreatorTool, 0);
  meta.SetProperty(kXMP_NS_DC, "format", kDngMimeType, 0);

  if (options.dropCameraRawSettings) DeleteNamespaceChildren(meta, kXMP_NS_CameraRaw);

  if (options.dropExif) {
    DeleteNamespaceChildren(meta, kXMP_NS_EXIF);
    DeleteNamespaceChildren(meta, kXMP_NS_ExifEX);
    DeleteNamespaceChildren(meta, kXMP_NS_EXIF_Aux);
    try {
      DeleteIfPresent(meta, kXMP_NS_XMP, "CreateDate");
    } catch (...) {
    }
    try {
      DeleteIfPresent(meta, kXMP_NS_Photoshop, "DateCreated");
    } catch (...) {
    }
  } else {
    try {
      if (options.makeOverride != nullptr && !options.makeOverride->empty())
        meta.SetProperty(kXMP_NS_TIFF, "Make", ToXmpText(*options.makeOverride).c_str(), 0);
      if (options.modelOverride != nullptr && !options.modelOverride->empty())
        meta.SetProperty(kXMP_NS_TIFF, "Model", ToXmpText(*options.modelOverride).c_str(), 0);
    } catch (...) {
    }
  }

  if (options.dropIptc) {
    DeleteNamespaceChildren(meta, kXMP_NS_IPTCCore);
    DeleteNamespaceChildren(meta, kXMP_NS_IPTCExt);
    DeleteNamespaceProperties(meta, kXMP_NS_XMP, 0, [](const std::string&) { return false; });
    try {
      DeleteIfPresent(meta, kXMP_NS_Photoshop, "DateCreated");
    } catch (...) {
    }
  } else if (options.translatePictureMode && context.mPictureMode != 0) {
    try {
      DeleteIfPresent(meta, kXMP_NS_CameraRaw, "CameraProfileDigest");
    } catch (...) {
    }
    if (const char* profile = CameraProfileForPictureMode(context.mPictureMode))
      meta.SetProperty(kXMP_NS_CameraRaw, "CameraProfile", profile, 0);
  }

  if (!PropertyExists(meta, kXMP_NS_CameraRaw, "ProcessVersion"))
    meta.SetProperty(kXMP_NS_CameraRaw, "ProcessVersion", kDefaultProcessVersion, 0);
  if (options.zeroSharpness) meta.SetProperty(kXMP_NS_CameraRaw, "Sharpness", "0", 0);
  if (options.zeroLuminanceSmoothing) meta.SetProperty(kXMP_NS_CameraRaw, "LuminanceSmoothing", "0", 0);
  if (options.zeroColorNoiseReduction) meta.SetProperty(kXMP_NS_CameraRaw, "ColorNoiseReduction", "0", 0);
  meta.SetProperty(kXMP_NS_CameraRaw, "AutoLateralCA", "1", 0);
  if (options.lateralColorCorrected)
    meta.SetProperty_Bool(kXMP_NS_EXIF_Aux, "LateralChromaticAberrationCorrectionAlreadyApplied", true, 0);
  if (options.vignettingCorrected)
    meta.SetProperty_Bool(kXMP_NS_EXIF_Aux, "VignetteCorrectionAlreadyApplied", true, 0);

  if (options.appendKeywords && options.keywords != nullptr) {
    try {
      wxStringTokenizer tokens(*options.keywords, ",");
      while (tokens.HasMoreTokens()) {
        const std::string keyword = ToXmpText(TrimmedKeyword(tokens.GetNextToken()));
        meta.AppendArrayItem(kXMP_NS_DC, "subject", kXMP_PropValueIsArray, keyword.c_str(), 0);
      }
    } catch (...) {
    }
  }
}

// A: the raw file's own XMP, merged with the file's TIFF and EXIF tags, into the working object. The packet is
// parsed once, by the toolkit's TIFF handler; when that fails (our patch of the handler), GetXMP hands out
// the tags alone and throws the packet's error, and the job's log says why the file's XMP is missing. Other
// errors of the file's metadata fail the build as before.
void ReadRawFileXmp(SXMPFiles& files, SXMPMeta& meta) {
  try {
    files.GetXMP(&meta);
  } catch (const XMP_Error& error) {
    const XMP_Int32 id = error.GetID();
    if (id != kXMPErr_BadXML && id != kXMPErr_BadRDF && id != kXMPErr_BadXMP) throw;
    ReportJobMessage("the raw file's own XMP left out: " + XmpRefusalReason(error));
  }
}

// Runs work on the toolkit's thread of known stack (RunOnXmpStack); the messages it leaves for the job's log
// go to this thread's capture, and what it throws is thrown again here.
void OnXmpStack(const std::function<void()>& work) {
  std::vector<std::string> messages;
  std::exception_ptr failure;
  RunOnXmpStack([&] {
    JobMessageCapture capture;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    messages = capture.Take();
  });
  for (std::string& message : messages) ReportJobMessage(std::move(message));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int BuildOutputXmp(RawImageContext* context, std::string& outPacket, bool dropExif, const wxString* makeOverride,
                   const wxString* modelOverride, bool dropIptc, bool dropCameraRawSettings, bool appendKeywords,
                   const wxString* keywords, bool zeroSharpness, bool zeroLuminanceSmoothing,
                   bool zeroColorNoiseReduction, bool lateralColorCorrected, bool vignettingCorrected,
                   bool translatePictureMode) {
  const BuildOptions options{.dropExif = dropExif,
                             .makeOverride = makeOverride,
                             .modelOverride = modelOverride,
                             .dropIptc = dropIptc,
                             .dropCameraRawSettings = dropCameraRawSettings,
                             .appendKeywords = appendKeywords,
                             .keywords = keywords,
                             .zeroSharpness = zeroSharpness,
                             .zeroLuminanceSmoothing = zeroLuminanceSmoothing,
                             .zeroColorNoiseReduction = zeroColorNoiseReduction,
                             .lateralColorCorrected = lateralColorCorrected,
                             .vignettingCorrected = vignettingCorrected,
                             .translatePictureMode = translatePictureMode};
  try {
    // The file-access object outlives the toolkit's use of it: it is destroyed after the TXMPFiles object.
    std::unique_ptr<QV_PosixFile_XMP_IO> io;
    SXMPFiles files;
    io = std::make_unique<QV_PosixFile_XMP_IO>(context->mRawFileHandle, 0, false, &context->mReadError);
    // Only the toolkit's TIFF handler reads the raw file (an "IIRO" file presents a TIFF header). Any other
    // header would go to the packet scanner or another handler, which parse what they find before it can be
    // checked; the raw file's own XMP is then left out and the packet is built from the sidecar and the
    // options alone.
    const bool readRawXmp = PresentsTiffHeader(*io);
    // Opening reads the file through the stream, whose lock this thread holds; the handler keeps what it
    // read in memory, and nothing after this reads the stream again.
    if (readRawXmp && !files.OpenFile(io.get(), kXMP_TIFFFile, kXMPFiles_OpenForRead)) return 0;
    // Everything that parses XML or walks the trees made from it.
    OnXmpStack([&] {
      // The packets parsed here come from outside: what each may cost is bounded.
      XmpInputLimits limits;
      SXMPMeta meta;
      if (readRawXmp) {
        ReadRawFileXmp(files, meta);
        files.CloseFile(0);  // what the handler keeps of the file and of its packet is not needed any more
      }
      if (!dropIptc) MergeSidecar(*context, meta);
      EditForDng(*context, options, meta);
      outPacket.clear();
      meta.SerializeToBuffer(&outPacket, kXMP_ReadOnlyPacket, 0, "", "", 0);
    });
    malloc_trim(0);
    return 0;
  } catch (const XMP_Error& error) {
    // Toolkit errors never leave the stage; what the toolkit said goes to the job's log.
    if (error.GetErrMsg() != nullptr && error.GetErrMsg()[0] != '\0') {
      ReportJobMessage(std::string("XMP Toolkit: ") + error.GetErrMsg());
    }
    outPacket.clear();
    return kOutputXmpToolkitError;
  } catch (...) {
    outPacket.clear();
    return kOutputXmpToolkitError;
  }
}

bool InitializeXmpToolkit() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    try {
      if (SXMPMeta::Initialize()) ready = SXMPFiles::Initialize(kXMPFiles_IgnoreLocalText);
    } catch (...) {
      ready = false;
    }
  });
  return ready;
}

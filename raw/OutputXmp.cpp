// Output XMP packet builder: the raw file's own XMP, merged with its sidecar, cleaned and edited for a DNG.
#include "raw/OutputXmp.h"

#include <wx/filename.h>
#include <wx/tokenzr.h>

#include <malloc.h>
#include <strings.h>
#include <sys/stat.h>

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

// Room in the output for the schema nodes and the raw file's own TIFF and EXIF tags, beside the properties of
// its XMP and of the sidecar.
constexpr size_t kNodesBesideThePackets = 1024;

// Packets of this size together leave the C library holding tens of megabytes of freed trees.
constexpr size_t kTrimAfterPacketBytes = size_t{1} << 20;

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

// Deletes the direct children of a namespace whose paths `keep` refuses (with them, all below them), in one pass
// over the namespace: deleting them one by one searched and moved the rest for each, which took seconds for a
// packet of many properties.
void DeleteNamespaceProperties(SXMPMeta& meta, const char* ns, const std::function<bool(const std::string&)>& keep) {
  RemoveXmpProperties(meta, ns, keep);
}

void DeleteNamespaceChildren(SXMPMeta& meta, const char* ns) {
  DeleteNamespaceProperties(meta, ns, [](const std::string&) { return false; });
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

// Whether text starts like UTF-32 (with or without its byte-order mark), which the XML parser does not read.
bool LooksLikeUtf32(const std::string& bytes) {
  if (bytes.size() < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (b[0] == 0 && b[1] == 0) return b[2] != 0 || b[3] != 0;      // 00 00 FE FF, 00 00 00 3C
  if (b[0] == 0xFF && b[1] == 0xFE) return b[2] == 0 && b[3] == 0;  // FF FE 00 00 (FF FE alone: UTF-16)
  return b[0] != 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;        // 3C 00 00 00
}

// The sidecar's XML errors end its parse, so that a broken sidecar is never used in part (without a
// callback the toolkit goes on with what it read before the error); the RDF parser's complaints about
// single properties (a duplicate, a misplaced rdf:li) only drop those, as they always did.
bool StopAtXmlErrors(void* /*context*/, XMP_ErrorSeverity /*severity*/, XMP_Int32 cause, XMP_StringPtr /*message*/) {
  return cause != kXMPErr_BadXML;
}

// The sidecar's candidates in order: NAME.ORF.xmp, then NAME.xmp (one name for a raw file without extension).
std::vector<wxFileName> SidecarCandidates(const wxString& sourcePath) {
  wxFileName name(sourcePath);
  name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
  wxFileName withXmp = name;
  withXmp.SetFullName(name.GetFullName() + ".xmp");
  wxFileName base = name;
  base.SetExt("xmp");
  if (base.GetFullPath() == withXmp.GetFullPath()) return {withXmp};
  return {withXmp, base};
}

// B: merges the sidecar from beside the raw file into the working object. The sidecar is the first of
// NAME.ORF.xmp and NAME.xmp that opens as a file: a folder of either name is passed over, and a candidate that
// is there but cannot be opened is named and the next one tried. A sidecar that cannot be used is left out
// whole, with one line for the job's log. `packetBytes` grows by what was read.
void MergeSidecar(const RawImageContext& context, SXMPMeta& meta, size_t* packetBytes) {
  if (context.mSourcePath.empty()) return;
  std::string path;
  OutsideFileContents contents;
  auto leftOut = [&](const std::string& why) { ReportJobMessage("sidecar \"" + path + "\" left out: " + why); };
  bool found = false;
  for (const wxFileName& candidate : SidecarCandidates(context.mSourcePath)) {
    const wxCharBuffer native = candidate.GetFullPath().fn_str();
    path = ToXmpText(candidate.GetFullPath());
    // Read without wx: wxFFile reports failures through wx's log, whose switches are process-wide.
    contents = ReadOutsideFile(native, kMaxSidecarBytes);
    using Outcome = OutsideFileContents::Outcome;
    if (contents.outcome == Outcome::kCannotOpen) {
      // A name that cannot be there is no sidecar; one that is there and cannot be opened is named.
      if (contents.error != ENOENT && contents.error != ENOTDIR && contents.error != ENAMETOOLONG) {
        leftOut(contents.why);
      }
      continue;
    }
    if (contents.outcome == Outcome::kNotRegularFile) {
      struct stat info {};
      if (::stat(native.data(), &info) != 0 || !S_ISDIR(info.st_mode)) leftOut(contents.why);
      continue;
    }
    found = true;
    break;
  }
  if (!found) return;
  *packetBytes += contents.bytes.size();
  if (contents.outcome == OutsideFileContents::Outcome::kOverCap) return leftOut("larger than a metadata file can be");
  if (!contents.whole()) return leftOut(contents.why);
  if (contents.bytes.empty()) return leftOut("it is empty");
  if (LooksLikeUtf32(contents.bytes)) return leftOut("it is UTF-32 text, which is not read");

  try {
    SXMPMeta sidecar;
    sidecar.SetErrorCallback(StopAtXmlErrors, nullptr, 0);  // 0: every error is told
    sidecar.ParseFromBuffer(contents.bytes.data(), static_cast<XMP_StringLen>(contents.bytes.size()), 0);
    std::string().swap(contents.bytes);
    const size_t nodes = CountXmpNodes(sidecar);
    if (nodes == 0) return leftOut("it holds no XMP properties");
    // The output's packet is read again when the DNG file is written, without the limits of a packet from
    // outside: together the two packets are held to what one may make, beside the schema nodes and the raw
    // file's own tags, and to the bytes one may take written out.
    if (CountXmpNodes(meta) + nodes > XmpInputLimits::kMaxXmpNodes + kNodesBesideThePackets) {
      return leftOut("too many properties together with the raw file's own XMP");
    }
    if (XmpWrittenBytes(meta) + XmpWrittenBytes(sidecar) > XmpInputLimits::kMaxWrittenBytes) {
      return leftOut("larger than a metadata file can be together with the raw file's own XMP");
    }
    DeleteIfPresent(sidecar, kXMP_NS_Photoshop, "SidecarForExtension");
    DeleteIfPresent(sidecar, kXMP_NS_Photoshop, "EmbeddedXMPDigest");
    SXMPUtils::ApplyTemplate(&meta, sidecar,
                             kXMPTemplate_IncludeInternalProperties | kXMPTemplate_ReplaceExistingProperties |
                                 kXMPTemplate_AddNewProperties);
  } catch (const XMP_Error& error) {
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

// C: every edit of the working object, in order. Toolkit errors outside the tolerant steps propagate.
void EditForDng(const RawImageContext& context, const OutputXmpOptions& options, SXMPMeta& meta) {
  EditSensitivity(context, meta);
  MoveCipaProperties(context, meta);

  DeleteNamespaceProperties(meta, kXMP_NS_TIFF, [](const std::string& path) {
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
      if (!options.makeOverride.empty())
        meta.SetProperty(kXMP_NS_TIFF, "Make", ToXmpText(options.makeOverride).c_str(), 0);
      if (!options.modelOverride.empty())
        meta.SetProperty(kXMP_NS_TIFF, "Model", ToXmpText(options.modelOverride).c_str(), 0);
    } catch (...) {
    }
  }

  if (options.dropIptc) {
    DeleteNamespaceChildren(meta, kXMP_NS_IPTCCore);
    DeleteNamespaceChildren(meta, kXMP_NS_IPTCExt);
    DeleteNamespaceChildren(meta, kXMP_NS_XMP);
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

  if (options.appendKeywords) {
    try {
      wxStringTokenizer tokens(options.keywords, ",");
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
// errors of the file's metadata fail the build as before. `packetBytes` grows by the packet's length.
void ReadRawFileXmp(SXMPFiles& files, SXMPMeta& meta, size_t* packetBytes) {
  XMP_PacketInfo packet;
  try {
    files.GetXMP(&meta, nullptr, &packet);
  } catch (const XMP_Error& error) {
    const XMP_Int32 id = error.GetID();
    if (id != kXMPErr_BadXML && id != kXMPErr_BadRDF && id != kXMPErr_BadXMP) throw;
    ReportJobMessage("the raw file's own XMP left out: " + XmpRefusalReason(error));
  }
  if (packet.length > 0) *packetBytes += static_cast<size_t>(packet.length);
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

int BuildOutputXmp(RawImageContext* context, std::string& outPacket, const OutputXmpOptions& options) {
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
    size_t packetBytes = 0;
    OnXmpStack([&] {
      // The packets parsed here come from outside: what each may cost is bounded.
      XmpInputLimits limits;
      SXMPMeta meta;
      if (readRawXmp) {
        ReadRawFileXmp(files, meta, &packetBytes);
        files.CloseFile(0);  // what the handler keeps of the file and of its packet is not needed any more
      }
      if (!options.dropIptc) MergeSidecar(*context, meta, &packetBytes);
      EditForDng(*context, options, meta);
      outPacket.clear();
      meta.SerializeToBuffer(&outPacket, kXMP_ReadOnlyPacket, 0, "", "", 0);
    });
    // The trees of big packets were built and freed on the XMP thread, whose heap the C library keeps for
    // the next thread: it is handed back, so that it does not stay beside the conversion's own peak.
    if (packetBytes >= kTrimAfterPacketBytes) malloc_trim(0);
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

uint64_t EstimateOutputXmpPeakBytes(const wxString& sourcePath, uint64_t ownPacketBytes) {
  uint64_t parsed = std::min<uint64_t>(ownPacketBytes, kMaxSidecarBytes);
  const uint64_t ownCopies = ownPacketBytes > kMaxSidecarBytes ? 2 * ownPacketBytes : 0;
  if (!sourcePath.empty()) {
    for (const wxFileName& candidate : SidecarCandidates(sourcePath)) {
      struct stat info {};
      if (::stat(candidate.GetFullPath().fn_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      parsed += std::min<uint64_t>(static_cast<uint64_t>(info.st_size), kMaxSidecarBytes);
      break;
    }
  }
  return std::min(parsed * kOutputXmpPeakBytesPerPacketByte, kOutputXmpPeakBytes) + ownCopies;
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

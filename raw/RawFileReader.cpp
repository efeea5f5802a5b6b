// The raw file reader: opening, identification, raw geometry, output XMP, decoding and levels.
#include "raw/RawFileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <wx/ffile.h>
#include <wx/filefn.h>

#include "platform/JobMessages.h"
#include "platform/OutsideFile.h"
#include "raw/OutputXmp.h"
#include "raw/RawDecoders.h"
#include "raw/RawImageContext.h"
#include "raw/TiffIfd.h"

namespace {

constexpr int kMaxMainDirectories = 6;

// The reason goes to the job that runs this reader (its error line is followed by it); workers never use
// wx's log, whose switches are process-wide.
void LogRefusal(const char* reason) { ReportJobMessage(reason); }

constexpr const char* kTruncatedOrCorrupt = "raw data is truncated or corrupt";

// Crop box, default crop and user crop of an accepted file from the maker note's crop area and aspect
// frame. Unsigned 32-bit arithmetic throughout: a crop edge of 0 stands for the edge of the raw image.
void ComputeGeometry(RawImageContext* context) {
  const uint32_t w = context->mRawWidth;
  const uint32_t h = context->mRawHeight;
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  uint32_t x0 = u(context->mMakerNoteCrop[0]), x1 = u(context->mMakerNoteCrop[1]);
  uint32_t y0 = u(context->mMakerNoteCrop[2]), y1 = u(context->mMakerNoteCrop[3]);
  uint32_t ax0 = u(context->mAspectFrame[0]), ax1 = u(context->mAspectFrame[1]);
  uint32_t ay0 = u(context->mAspectFrame[2]), ay1 = u(context->mAspectFrame[3]);
  // A frame with a zero right or bottom edge is absent (no maker note, or none in it).
  const bool hasFrame = ax1 != 0 && ay1 != 0;

  if (x0 <= 1) x0 = 2;
  if (y0 <= 1) y0 = 2;
  if (x1 - 1 >= w - 2) {
    const uint32_t d = x1 - (w - 2);
    if (ax0 >= d) {
      ax0 -= d;
      ax1 -= d;
    }
    if (x0 >= d) x0 -= d;
    x1 = w - 2;
  }
  if (y1 - 1 >= h - 2) {
    const uint32_t d = y1 - (h - 2);
    if (ay0 >= d) {
      ay0 -= d;
      ay1 -= d;
    }
    if (y0 >= d) y0 -= d;
    y1 = h - 2;
  }
  context->mMakerNoteCrop[0] = static_cast<int32_t>(x0);
  context->mMakerNoteCrop[1] = static_cast<int32_t>(x1);
  context->mMakerNoteCrop[2] = static_cast<int32_t>(y0);
  context->mMakerNoteCrop[3] = static_cast<int32_t>(y1);
  context->mAspectFrame[0] = static_cast<int32_t>(ax0);
  context->mAspectFrame[1] = static_cast<int32_t>(ax1);
  context->mAspectFrame[2] = static_cast<int32_t>(ay0);
  context->mAspectFrame[3] = static_cast<int32_t>(ay1);

  context->mCropBox[0] = 2;
  context->mCropBox[1] = 2;
  context->mCropBox[2] = static_cast<int32_t>(h - 2);
  context->mCropBox[3] = static_cast<int32_t>(w - 2);
  context->mWidth = static_cast<int32_t>(w - 4);
  context->mHeight = static_cast<int32_t>(h - 4);

  // A crop whose edges cross is no crop (a damaged maker note, or one written for a larger image, as on a
  // small image): the default crop is then the whole image, and the frame, relative to that crop, is dropped.
  const bool hasCrop = x0 < x1 && y0 < y1;
  if (hasCrop && !(y1 >= h - 2 && x1 >= w - 2 && x0 <= 2 && y0 <= 2)) {
    context->mDefaultCropOrigin[0] = static_cast<int32_t>(x0 - 2);
    context->mDefaultCropOrigin[1] = static_cast<int32_t>(y0 - 2);
    context->mDefaultCropSize[0] = static_cast<int32_t>(x1 - x0);
    context->mDefaultCropSize[1] = static_cast<int32_t>(y1 - y0);
  }
  // The user crop is the part of the frame inside the crop: a frame that reaches outside it would make the
  // output's crop fractions leave 0 to 1.
  ax0 = std::max(ax0, x0), ax1 = std::min(ax1, x1);
  ay0 = std::max(ay0, y0), ay1 = std::min(ay1, y1);
  if (hasCrop && hasFrame && ax0 < ax1 && ay0 < ay1 && !(ax0 == x0 && ax1 == x1 && ay0 == y0 && ay1 == y1)) {
    context->mDefaultUserCrop[0] = static_cast<int32_t>(ay0 - y0);
    context->mDefaultUserCrop[1] = static_cast<int32_t>(ax0 - x0);
    context->mDefaultUserCrop[2] = static_cast<int32_t>(ay1 - y0);
    context->mDefaultUserCrop[3] = static_cast<int32_t>(ax1 - x0);
  }
  for (uint16_t& white : context->mWhiteLevels) white = 0x0FFF;
}

// Whether the entry count and the entries of the directory at offset lie inside the file.
bool DirectoryWithinFile(RawImageContext* context, uint32_t offset) {
  const int64_t size = RawFileSize(context);
  uint8_t count[2];
  if (int64_t{offset} + 2 > size || fseeko(context->mRawFileHandle, offset, SEEK_SET) != 0 ||
      ReadRawFileBytes(context, count, 2) != 2) {
    return false;
  }
  const int64_t entries = context->mByteOrder == 0x4D4D ? count[0] << 8 | count[1] : count[1] << 8 | count[0];
  return int64_t{offset} + 2 + entries * 12 <= size;
}

// Parses the header and the directory chain; returns 0 when the file is an accepted raw file.
int IdentifyRawFile(RawImageContext* context) {
  uint8_t header[8];
  if (ReadRawFileBytes(context, header, 8) != 8) {
    LogRefusal("the file is too short for a TIFF header");
    return kRawStatusUnsupported;
  }
  context->mByteOrder = static_cast<uint16_t>(header[0] | header[1] << 8);
  const bool bigEndian = context->mByteOrder == 0x4D4D;
  const uint16_t magic =
      bigEndian ? static_cast<uint16_t>(header[2] << 8 | header[3]) : static_cast<uint16_t>(header[3] << 8 | header[2]);
  if (magic < 42) {
    LogRefusal("not a TIFF-based raw file");
    return kRawStatusUnsupported;
  }
  uint32_t offset = bigEndian ? (uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 8 | header[7])
                              : (uint32_t{header[7]} << 24 | uint32_t{header[6]} << 16 | uint32_t{header[5]} << 8 | header[4]);
  // A first directory that runs past the end is what a file cut short (a half-copied card) looks like.
  if (offset != 0 && !DirectoryWithinFile(context, offset)) {
    LogRefusal(kTruncatedOrCorrupt);
    return kRawStatusUnsupported;
  }
  for (int i = 0; i < kMaxMainDirectories && offset != 0; ++i) offset = ReadTiffIfd(offset, context);
  return kRawStatusOk;
}

bool IsAccepted(const RawImageContext* context) {
  return IsOlympusMake(context->mCameraMake) && context->mRawDataOffset > 0 && context->mRawDataLength != 0;
}

// Why the raw image of an accepted file cannot be converted, told before its pixels are read; empty when it
// can be.
std::string UnusableRawImage(const RawImageContext* context) {
  // Without at least one pixel inside the sensor's 2-pixel border there is nothing to convert.
  if (context->mRawWidth <= 4 || context->mRawHeight <= 4) {
    return "image " + std::to_string(context->mRawWidth) + " \u00D7 " + std::to_string(context->mRawHeight) +
           " is smaller than 5 \u00D7 5 pixels";
  }
  if (!IsBayerPattern(context->mCfaPattern)) {
    return context->mExifPointsBack ? "the EXIF directory pointer leads back to a directory already read, so the "
                                      "colour filter pattern that the EXIF directory holds is missing"
                                    : "the raw data's colour filter pattern is missing or not a Bayer pattern";
  }
  return {};
}

}  // namespace

bool IsFileReadable(const wxFileName& name) {
  const wxString path = name.GetFullPath(wxPATH_NATIVE);
  if (path.empty()) return false;
  return wxIsReadable(path);
}

int ReadRawFile(const wxString& sourcePath, RawImageContext* context, const RawReadOptions& options) {
  if (sourcePath.empty()) return kRawStatusNotReadable;  // would otherwise name the working folder
  wxFileName name(sourcePath);
  name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
  if (!IsFileReadable(name)) {
    ReportJobMessage("the file cannot be read: " + SystemErrorText(errno));
    return kRawStatusNotReadable;
  }
  context->mSourcePath = name.GetFullPath();
  context->mCopyMakerNote = options.copyMakerNote;

  // Opened here rather than by wxFFile::Open, which reports a failure through wx's process-wide log; only a
  // regular file, and without waiting on a FIFO put in its place.
  std::string why;
  FILE* opened = OpenOutsideFileStream(context->mSourcePath.fn_str(), &why);
  if (opened == nullptr) {
    NoteJobShortage(errno);
    ReportJobMessage(why == kNotRegularFile ? why : "the file cannot be opened: " + why);
    return kRawStatusCannotOpen;
  }
  wxFFile file(opened);
  FILE* stream = file.fp();
  // What the steps below say is held back: after a read that failed, that failure is the one cause to tell (a
  // file whose bytes did not arrive is neither cut short, nor corrupt, nor another camera's).
  std::optional<JobMessageCapture> heldBack(std::in_place);
  context->mRawFileHandle = stream;
  const bool locked = ftrylockfile(stream) == 0;
  // The file is read once, front to back: no read-ahead beyond that, and its pages are dropped afterwards.
  const int descriptor = fileno(stream);
  posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  fseeko(stream, 0, SEEK_SET);

  context->mCameraMake[0] = '\0';
  context->mCameraModel[0] = '\0';
  context->mOrientation = 0;
  context->mRawWidth = 0;
  context->mRawHeight = 0;
  context->mIsoSpeed = 100;
  context->mRawDataOffset = 0;
  context->mRawDataLength = 0;

  int status = IdentifyRawFile(context);
  if (context->mReadError != 0) status = kRawStatusNotReadable;
  bool accepted = false;
  if (status == kRawStatusOk) {
    accepted = IsAccepted(context);
    const std::string unusable = accepted ? UnusableRawImage(context) : std::string();
    if (!unusable.empty()) {
      ReportJobMessage(unusable);
      status = kRawStatusUnsupported;
      accepted = false;
    }
    if (accepted) ComputeGeometry(context);
  }
  // The raw strip is read from the disk while the metadata is gathered and the first rows are decoded.
  if (accepted) posix_fadvise(descriptor, context->mRawDataOffset, context->mRawDataLength, POSIX_FADV_WILLNEED);
  if (context->mDefaultCropSize[0] == 0 || context->mDefaultCropSize[1] == 0) {
    context->mDefaultCropOrigin[0] = 0;
    context->mDefaultCropOrigin[1] = 0;
    context->mDefaultCropSize[0] = context->mWidth;
    context->mDefaultCropSize[1] = context->mHeight;
  }
  if (status == kRawStatusOk && !accepted) {
    LogRefusal("not a raw file of a supported Olympus camera");
    status = kRawStatusUnsupported;
  }
  if (status == kRawStatusOk && options.buildXmp) {
    const int xmpStatus = BuildOutputXmp(context, context->mXmpPacket, options.xmp);
    if (context->mReadError != 0) {
      status = kRawStatusNotReadable;
    } else if (xmpStatus != 0) {
      LogRefusal("XMP metadata cannot be read");
      status = kRawStatusUnsupported;
    }
  }
  if (status == kRawStatusOk) {
    status = DecodeRawImage(context);
    if (status == kRawStatusNoDecoder) LogRefusal("raw data layout cannot be decoded");
    else if (status == kRawStatusUnsupported) LogRefusal(kTruncatedOrCorrupt);
    else if (status == kRawStatusOutOfMemory) LogRefusal("raw image is too large for the memory available");
  }

  posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
  if (locked) funlockfile(stream);
  std::fclose(file.Detach());  // not wxFFile::Close, which would report a failure through wx's log
  context->mRawFileHandle = nullptr;

  std::vector<std::string> said = heldBack->Take();
  heldBack.reset();
  if (context->mReadError != 0) {
    ReportJobMessage("could not read \"" + std::string(context->mSourcePath.fn_str()) +
                     "\": " + SystemErrorText(context->mReadError));
    return kRawStatusNotReadable;
  }
  for (std::string& message : said) ReportJobMessage(std::move(message));

  if (status != kRawStatusOk) return status;
  if (options.levels == RawLevels::kNormalized) {
    status = NormalizeLevels(context);
    if (status == kRawStatusUnsupported) LogRefusal("white level is not above black level");
  } else if (options.levels == RawLevels::kShiftedTo16Bits) {
    status = ShiftTo16Bits(context);
  }
  return status;
}

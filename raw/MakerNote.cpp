// Reads the Olympus maker note: a small tree of TIFF-style directories (main, Equipment, CameraSettings,
// ImageProcessing, RawInfo) inside the EXIF maker note. Every value is read through a range-checked view of
// the raw file, so offsets and counts that point past the end of the file skip their tag instead of reading
// garbage, and no directory can be read twice.
#include "raw/MakerNote.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raw/LeastSquares.h"
#include "raw/RawImageContext.h"
#include "raw/TiffIfd.h"

namespace {

constexpr uint16_t kBigEndian = 0x4D4D;  // "MM"

constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;
constexpr uint16_t kTypeFloat = 11;

// Like the TIFF directory reader: a directory with more entries than this is not a real one.
constexpr uint32_t kMaxDirectoryEntries = 512;

// Camera vignetting tables hold a few dozen values. This bounds the fitting work that one maker note can ask
// for (through many or huge tables) so that a crafted file cannot keep a worker busy for hours.
constexpr int64_t kMaxVignetteValuesPerMakerNote = int64_t{1} << 20;

// Maker-note strings are stored in 32-byte fields.
constexpr size_t kTextFieldSize = 32;

// Range-checked reads from the raw file in the context's current byte order.
class MakerNoteFile {
 public:
  explicit MakerNoteFile(RawImageContext* context) : mContext(context) {
    FILE* file = context->mRawFileHandle;
    if (file != nullptr && fseeko(file, 0, SEEK_END) == 0) {
      const off_t end = ftello(file);
      mFileSize = end > 0 ? static_cast<int64_t>(end) : 0;
    }
  }

  int64_t Size() const { return mFileSize; }

  bool Contains(int64_t offset, int64_t length) const {
    return offset >= 0 && length >= 0 && offset <= mFileSize && length <= mFileSize - offset;
  }

  // Reads exactly `length` bytes at `offset`; false (and nothing useful in `out`) when they are not all in
  // the file.
  bool Read(int64_t offset, void* out, size_t length) const {
    if (!Contains(offset, static_cast<int64_t>(length))) {
      return false;
    }
    FILE* file = mContext->mRawFileHandle;
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
      return false;
    }
    return ReadRawFileBytes(mContext, out, length) == length;
  }

  // Reads up to `length` bytes at `offset`, fewer when the file ends first; returns the count read.
  size_t ReadAvailable(int64_t offset, void* out, size_t length) const {
    if (offset < 0 || offset >= mFileSize) {
      return 0;
    }
    const int64_t available = mFileSize - offset;
    if (static_cast<int64_t>(length) > available) {
      length = static_cast<size_t>(available);
    }
    FILE* file = mContext->mRawFileHandle;
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
      return 0;
    }
    return ReadRawFileBytes(mContext, out, length);
  }

  uint16_t U16(const uint8_t* bytes) const {
    if (mContext->mByteOrder == kBigEndian) {
      return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    }
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  }

  uint32_t U32(const uint8_t* bytes) const {
    if (mContext->mByteOrder == kBigEndian) {
      return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    }
    return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
  }

  float F32(const uint8_t* bytes) const {
    const uint32_t bits = U32(bytes);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
  }

  bool ReadU16s(int64_t offset, uint16_t* out, size_t count) const {
    uint8_t bytes[16];
    if (count > 8 || !Read(offset, bytes, count * 2)) {
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      out[i] = U16(bytes + 2 * i);
    }
    return true;
  }

  bool ReadU32s(int64_t offset, uint32_t* out, size_t count) const {
    uint8_t bytes[32];
    if (count > 8 || !Read(offset, bytes, count * 4)) {
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      out[i] = U32(bytes + 4 * i);
    }
    return true;
  }

  bool ReadFloats(int64_t offset, float* out, size_t count) const {
    uint8_t bytes[32];
    if (count > 8 || !Read(offset, bytes, count * 4)) {
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      out[i] = F32(bytes + 4 * i);
    }
    return true;
  }

 private:
  RawImageContext* mContext;
  int64_t mFileSize = 0;
};

// One 12-byte directory entry.
struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint8_t value[4];  // the raw value field, in the file's byte order
};

// State of one maker-note read.
struct MakerNoteReader {
  RawImageContext* context;
  MakerNoteFile file;
  int64_t base;                          // what offsets inside the maker note count from
  std::vector<int64_t> visitedDirectories;
  int64_t vignetteValuesLeft = kMaxVignetteValuesPerMakerNote;

  uint16_t First16(const Entry& entry) const { return file.U16(entry.value); }
  uint16_t Second16(const Entry& entry) const { return file.U16(entry.value + 2); }
  uint32_t Value32(const Entry& entry) const { return file.U32(entry.value); }
  int64_t ValueOffset(const Entry& entry) const { return base + static_cast<int64_t>(Value32(entry)); }
};

// Reads a directory's entries, calling `handle` for each; false when the directory is not in the file, is
// implausibly large or was read before (which is how a maker note would make the reader loop).
template <typename Handler>
bool ForEachEntry(MakerNoteReader& reader, int64_t directoryOffset, Handler&& handle) {
  for (int64_t visited : reader.visitedDirectories) {
    if (visited == directoryOffset) {
      return false;
    }
  }
  reader.visitedDirectories.push_back(directoryOffset);

  uint16_t entryCount = 0;
  if (!reader.file.ReadU16s(directoryOffset, &entryCount, 1) || entryCount > kMaxDirectoryEntries ||
      !reader.file.Contains(directoryOffset + 2, int64_t{entryCount} * 12)) {
    return false;
  }
  std::vector<uint8_t> table(size_t{entryCount} * 12);
  if (entryCount > 0 && !reader.file.Read(directoryOffset + 2, table.data(), table.size())) {
    return false;
  }
  for (size_t i = 0; i < entryCount; ++i) {
    const uint8_t* bytes = table.data() + i * 12;
    Entry entry;
    entry.tag = reader.file.U16(bytes);
    entry.type = reader.file.U16(bytes + 2);
    entry.count = reader.file.U32(bytes + 4);
    memcpy(entry.value, bytes + 8, 4);
    handle(entry);
  }
  return true;
}

// Text of a 32-byte maker-note field: `length` characters at most, stopping after a line feed (kept) or at
// the end of the file, always NUL-terminated within the field. Texts of four bytes or fewer live in the value
// field itself, as in every TIFF directory.
void ReadText(const MakerNoteReader& reader, const Entry& entry, size_t length, char* field) {
  if (length > kTextFieldSize - 1) {
    length = kTextFieldSize - 1;
  }
  char text[kTextFieldSize] = {};
  size_t read = 0;
  if (entry.count <= 4) {
    read = length < 4 ? length : 4;
    memcpy(text, entry.value, read);
  } else {
    const int64_t offset = reader.ValueOffset(entry);
    if (offset < 0 || offset >= reader.file.Size()) {
      return;  // nothing of the text is in the file: keep what the field held
    }
    read = reader.file.ReadAvailable(offset, text, length);
  }
  size_t end = 0;
  while (end < read) {
    if (text[end++] == '\n') {
      break;
    }
  }
  memset(field, 0, kTextFieldSize);
  memcpy(field, text, end);
}

// The body serial number is `count` characters; the lens texts count their terminator.
size_t TextLength(const Entry& entry, bool countIncludesTerminator) {
  const size_t count = entry.count < kTextFieldSize ? entry.count : kTextFieldSize;
  if (!countIncludesTerminator) {
    return count;
  }
  return count > 0 ? count - 1 : 0;
}

// Focal-plane diagonal n/d in millimetres, as a crop factor against the 43.2 mm diagonal of 35 mm film.
void ReadCropFactor(const MakerNoteReader& reader, const Entry& entry) {
  if (entry.type != kTypeRational || entry.count != 1) {
    return;
  }
  uint32_t rational[2];
  if (!reader.file.ReadU32s(reader.ValueOffset(entry), rational, 2)) {
    return;
  }
  // A zero numerator or denominator is no diagonal; it would make the crop factor infinite or zero.
  if (rational[0] == 0 || rational[1] == 0) {
    return;
  }
  reader.context->mCropFactor = static_cast<float>(rational[1] * 43.2 / rational[0]);
}

// Four black levels: kept apart (and equalised after decoding) when they spread by 2 or more, else averaged.
void ApplyBlackLevels(RawImageContext* context, const uint16_t levels[4]) {
  uint16_t smallest = levels[0];
  uint16_t largest = levels[0];
  for (int i = 1; i < 4; ++i) {
    smallest = levels[i] < smallest ? levels[i] : smallest;
    largest = levels[i] > largest ? levels[i] : largest;
  }
  if (largest - smallest < 2) {
    context->mEqualizeBlackLevels = false;
    const uint16_t mean = static_cast<uint16_t>((levels[0] + levels[1] + levels[2] + levels[3]) >> 2);
    for (int i = 0; i < 4; ++i) {
      context->mBlackLevels[i] = mean;
    }
  } else {
    context->mEqualizeBlackLevels = true;
    for (int i = 0; i < 4; ++i) {
      context->mBlackLevels[i] = levels[i];
    }
  }
}

void ReadBlackLevelsAtOffset(const MakerNoteReader& reader, const Entry& entry) {
  uint16_t levels[4];
  if (entry.count == 4 && reader.file.ReadU16s(reader.ValueOffset(entry), levels, 4)) {
    ApplyBlackLevels(reader.context, levels);
  }
}

void SetWhiteBalance(float multipliers[3], uint16_t red, uint16_t blue) {
  multipliers[0] = red / 256.0f;
  multipliers[1] = 1.0f;
  multipliers[2] = blue / 256.0f;
}

// Red and blue levels: two values in the entry, or four at the offset of which the first two count.
bool ReadRedBlueLevels(const MakerNoteReader& reader, const Entry& entry, uint16_t* red, uint16_t* blue) {
  if (entry.count == 2) {
    *red = reader.First16(entry);
    *blue = reader.Second16(entry);
    return true;
  }
  uint16_t levels[2];
  if (entry.count == 4 && reader.file.ReadU16s(reader.ValueOffset(entry), levels, 2)) {
    *red = levels[0];
    *blue = levels[1];
    return true;
  }
  return false;
}

void ReadEquipment(MakerNoteReader& reader, int64_t directoryOffset) {
  RawImageContext* context = reader.context;
  ForEachEntry(reader, directoryOffset, [&](const Entry& entry) {
    switch (entry.tag) {
      case 0x0101:  // body serial number
        ReadText(reader, entry, TextLength(entry, false), context->mSerialNumber);
        break;
      case 0x0103:  // focal-plane diagonal
        ReadCropFactor(reader, entry);
        break;
      case 0x0202:  // lens serial number
        ReadText(reader, entry, TextLength(entry, true), context->mLensSerialNumber);
        break;
      case 0x0203:  // lens model
        ReadText(reader, entry, TextLength(entry, true), context->mLensName);
        break;
      case 0x0205:  // largest aperture at the shortest focal length (APEX x 256)
        context->mLensInfo[4] = reader.First16(entry);
        context->mLensInfo[5] = 256;
        context->mHasLensInfo = true;
        break;
      case 0x0206:  // largest aperture at the longest focal length
        context->mLensInfo[6] = reader.First16(entry);
        context->mLensInfo[7] = 256;
        context->mHasLensInfo = true;
        break;
      case 0x0207:  // shortest focal length
        context->mLensInfo[0] = reader.First16(entry);
        context->mLensInfo[1] = 1;
        context->mHasLensInfo = true;
        break;
      case 0x0208:  // longest focal length
        context->mLensInfo[2] = reader.First16(entry);
        context->mLensInfo[3] = 1;
        context->mHasLensInfo = true;
        break;
      default:
        break;
    }
  });
}

void ReadCameraSettings(MakerNoteReader& reader, int64_t directoryOffset) {
  RawImageContext* context = reader.context;
  ForEachEntry(reader, directoryOffset, [&](const Entry& entry) {
    if (entry.tag != 0x0520 || entry.type != kTypeShort || entry.count > 2) {
      return;
    }
    const uint16_t mode = reader.First16(entry);
    if (mode >= 1 && mode <= 4) {
      context->mPictureMode = mode;
    } else if (mode == 256) {
      context->mPictureMode = 5;  // Monotone
    } else {
      context->mPictureMode = 0;
    }
  });
}

// Replaces the context's distortion model by one with the four coefficients f0..f3 of the maker note, whose
// scale term f3 comes last in the file and first in the model.
void ReadDistortionModel(const MakerNoteReader& reader, const Entry& entry) {
  float f[4];
  if (entry.type != kTypeFloat || entry.count != 4 || !reader.file.ReadFloats(reader.ValueOffset(entry), f, 4)) {
    return;
  }
  // Coefficients that are not finite would carry into every pixel of the lens correction.
  for (float value : f) {
    if (!std::isfinite(value)) {
      return;
    }
  }
  RawImageContext* context = reader.context;
  auto* model = static_cast<LensDistortionModel*>(calloc(1, sizeof(LensDistortionModel)));
  free(context->mDistortionModel);
  context->mDistortionModel = model;
  if (model == nullptr) {
    return;
  }
  model->mPlaneMode = 1;
  model->mProjection = 1;
  model->mCenterX = 0.5;
  model->mCenterY = 0.5;
  model->mRadialCoefficients[0][0] = f[3];
  model->mRadialCoefficients[0][1] = f[0];
  model->mRadialCoefficients[0][2] = f[1];
  model->mRadialCoefficients[0][3] = f[2];
}

// Folds the lateral-colour terms c0..c5 into per-plane sets: red gets c0..c2, blue c3..c5, green keeps the
// distortion set.
void ApplyLateralColour(RawImageContext* context, const float c[6]) {
  LensDistortionModel* model = context->mDistortionModel;
  if (model == nullptr) {
    return;
  }
  bool anyTerm = false;
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(c[i])) {
      return;  // a term that is not finite would spoil the red or blue set
    }
    anyTerm = anyTerm || c[i] != 0.0f;
  }
  if (!anyTerm) {
    return;
  }
  double* red = model->mRadialCoefficients[0];
  double* green = model->mRadialCoefficients[1];
  double* blue = model->mRadialCoefficients[2];
  model->mPlaneMode = 3;
  for (int i = 0; i < 4; ++i) {
    green[i] = red[i];
  }
  blue[0] = red[0];
  blue[1] = red[1] + static_cast<double>(c[3]);
  blue[2] = red[2] + static_cast<double>(c[4]);
  blue[3] = red[3] + static_cast<double>(c[5]);
  red[1] += static_cast<double>(c[0]);
  red[2] += static_cast<double>(c[1]);
  red[3] += static_cast<double>(c[2]);
  for (int plane = 1; plane < 3; ++plane) {
    model->mTangentialCoefficients[plane][0] = model->mTangentialCoefficients[0][0];
    model->mTangentialCoefficients[plane][1] = model->mTangentialCoefficients[0][1];
  }
}

// Fits k0 r^2 + k1 r^4 + ... + k4 r^10 to the vignetting table's falloff 1 - s[0] / s[i] at radii spread
// evenly from 0 to 1, by least squares. Makes no model when the table has a zero, has fewer than two values
// or does not determine the polynomial.
void FitVignetting(MakerNoteReader& reader, const Entry& entry) {
  if (entry.type != kTypeShort) {
    return;
  }
  const int64_t n = entry.count;
  const int64_t offset = reader.ValueOffset(entry);
  if (n < 2 || n > reader.vignetteValuesLeft || !reader.file.Contains(offset, n * 2)) {
    return;
  }
  reader.vignetteValuesLeft -= n;

  const size_t count = static_cast<size_t>(n);
  std::vector<uint8_t> samples(count * 2);
  if (!reader.file.Read(offset, samples.data(), samples.size())) {
    return;
  }
  auto* rows = static_cast<double*>(calloc(count * 5, sizeof(double)));
  auto* y = static_cast<double*>(calloc(count, sizeof(double)));
  if (rows == nullptr || y == nullptr) {
    free(rows);
    free(y);
    return;
  }

  bool complete = true;
  const double first = reader.file.U16(samples.data());
  for (size_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(count - 1);
    double* row = rows + i * 5;
    row[0] = x * x;
    row[1] = row[0] * row[0];
    row[2] = row[1] * row[0];
    row[3] = row[2] * row[0];
    row[4] = row[3] * row[0];
    const uint16_t sample = reader.file.U16(samples.data() + i * 2);
    if (sample == 0) {
      complete = false;
      break;
    }
    y[i] = 1.0 - first / sample;
  }

  if (complete) {
    double a[25];
    double b[5];
    for (int j = 0; j < 5; ++j) {
      for (int k = 0; k < 5; ++k) {
        double sum = 0.0;
        for (size_t i = 0; i < count; ++i) {
          sum += rows[i * 5 + j] * rows[i * 5 + k];
        }
        a[j * 5 + k] = sum;
      }
      double sum = 0.0;
      for (size_t i = 0; i < count; ++i) {
        sum += y[i] * rows[i * 5 + j];
      }
      b[j] = sum;
    }
    double k[5];
    SolveLeastSquares(5, a, b, k);

    // A singular system (too few distinct radii) leaves infinite or not-a-number coefficients, which the
    // vignetting correction must never see.
    bool finite = true;
    for (double value : k) {
      finite = finite && std::isfinite(value);
    }
    if (finite) {
      RawImageContext* context = reader.context;
      auto* model = static_cast<VignetteModel*>(calloc(1, sizeof(VignetteModel)));
      free(context->mVignetteModel);
      context->mVignetteModel = model;
      if (model != nullptr) {
        for (int i = 0; i < 5; ++i) {
          model->mCoefficients[i] = k[i];
        }
        model->mCenterX = 0.5;
        model->mCenterY = 0.5;
      }
    }
  }
  free(rows);
  free(y);
}

void ReadImageProcessing(MakerNoteReader& reader, int64_t directoryOffset) {
  RawImageContext* context = reader.context;
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float lateralColour[6] = {};
  bool sawLateralColour = false;

  const bool read = ForEachEntry(reader, directoryOffset, [&](const Entry& entry) {
    uint16_t red = 0;
    uint16_t blue = 0;
    switch (entry.tag) {
      case 0x0100:  // white balance as shot
        if (ReadRedBlueLevels(reader, entry, &red, &blue)) {
          SetWhiteBalance(context->mWbMultipliers, red, blue);
        }
        break;
      case 0x0102:
        if (ReadRedBlueLevels(reader, entry, &red, &blue)) {
          SetWhiteBalance(context->mWbMultipliersA, red, blue);
        }
        break;
      case 0x010A:
        if (ReadRedBlueLevels(reader, entry, &red, &blue)) {
          SetWhiteBalance(context->mWbMultipliersB, red, blue);
        }
        break;
      case 0x0600:
        ReadBlackLevelsAtOffset(reader, entry);
        break;
      case 0x0612:
        if (entry.type == kTypeShort && entry.count == 2) {
          left = reader.First16(entry);
        }
        break;
      case 0x0613:
        if (entry.type == kTypeShort && entry.count == 2) {
          top = reader.First16(entry);
        }
        break;
      case 0x0614:
        if (entry.type == kTypeLong && entry.count == 1) {
          width = reader.Value32(entry);
        }
        break;
      case 0x0615:
        if (entry.type == kTypeLong && entry.count == 1) {
          height = reader.Value32(entry);
        }
        break;
      case 0x0801:
        FitVignetting(reader, entry);
        break;
      case 0x1113: {  // aspect frame: left, top, right, bottom (inclusive)
        uint16_t frame[4];
        if (entry.type == kTypeShort && entry.count == 4 &&
            reader.file.ReadU16s(reader.ValueOffset(entry), frame, 4)) {
          context->mAspectFrame[0] = frame[0];
          context->mAspectFrame[2] = frame[1];
          context->mAspectFrame[1] = frame[2] + 1;
          context->mAspectFrame[3] = frame[3] + 1;
        }
        break;
      }
      case 0x150A:
        ReadDistortionModel(reader, entry);
        break;
      case 0x150C:
        if (entry.type == kTypeFloat && entry.count == 6 &&
            reader.file.ReadFloats(reader.ValueOffset(entry), lateralColour, 6)) {
          sawLateralColour = true;
        }
        break;
      default:
        break;
    }
  });
  if (!read) {
    return;
  }

  if (sawLateralColour) {
    ApplyLateralColour(context, lateralColour);
  }
  // Crop as left, right, top, bottom (exclusive). Sums wrap rather than overflow on absurd values.
  context->mMakerNoteCrop[0] = static_cast<int32_t>(left);
  context->mMakerNoteCrop[1] = static_cast<int32_t>(left + width);
  context->mMakerNoteCrop[2] = static_cast<int32_t>(top);
  context->mMakerNoteCrop[3] = static_cast<int32_t>(top + height);
  // The aspect frame is stored relative to the crop; without one the frame is the crop.
  int32_t* frame = context->mAspectFrame;
  if (frame[1] != 0 && frame[3] != 0) {
    frame[0] = static_cast<int32_t>(static_cast<uint32_t>(frame[0]) + left);
    frame[1] = static_cast<int32_t>(static_cast<uint32_t>(frame[1]) + left);
    frame[2] = static_cast<int32_t>(static_cast<uint32_t>(frame[2]) + top);
    frame[3] = static_cast<int32_t>(static_cast<uint32_t>(frame[3]) + top);
  } else {
    for (int i = 0; i < 4; ++i) {
      frame[i] = context->mMakerNoteCrop[i];
    }
  }
}

void ReadRawInfo(MakerNoteReader& reader, int64_t directoryOffset) {
  RawImageContext* context = reader.context;
  ForEachEntry(reader, directoryOffset, [&](const Entry& entry) {
    switch (entry.tag) {
      case 0x0100:
        SetWhiteBalance(context->mWbMultipliers, reader.First16(entry), reader.Second16(entry));
        break;
      case 0x0122:
        SetWhiteBalance(context->mWbMultipliersB, reader.First16(entry), reader.Second16(entry));
        break;
      case 0x0600:
        ReadBlackLevelsAtOffset(reader, entry);
        break;
      default:
        break;
    }
  });
}

void ReadMainDirectory(MakerNoteReader& reader, int64_t directoryOffset) {
  RawImageContext* context = reader.context;
  ForEachEntry(reader, directoryOffset, [&](const Entry& entry) {
    switch (entry.tag) {
      case 0x0205:  // focal-plane diagonal
        ReadCropFactor(reader, entry);
        break;
      case 0x1012: {  // black level, one for all channels
        uint16_t levels[4];
        if (entry.count == 4 && reader.file.ReadU16s(reader.ValueOffset(entry), levels, 4)) {
          const uint16_t mean = static_cast<uint16_t>((levels[0] + levels[1] + levels[2] + levels[3]) >> 2);
          for (int i = 0; i < 4; ++i) {
            context->mBlackLevels[i] = mean;
          }
        }
        break;
      }
      case 0x1017:  // red balance
        context->mWbMultipliers[0] = reader.First16(entry) / 256.0f;
        context->mWbMultipliers[1] = 1.0f;
        break;
      case 0x1018:  // blue balance
        context->mWbMultipliers[1] = 1.0f;
        context->mWbMultipliers[2] = reader.First16(entry) / 256.0f;
        break;
      case 0x2010:
        ReadEquipment(reader, reader.ValueOffset(entry));
        break;
      case 0x2020:
        ReadCameraSettings(reader, reader.ValueOffset(entry));
        break;
      case 0x2040:
        ReadImageProcessing(reader, reader.ValueOffset(entry));
        break;
      case 0x3000:
        ReadRawInfo(reader, reader.ValueOffset(entry));
        break;
      default:
        break;
    }
  });
}

bool StartsWithIgnoringCase(const uint8_t* bytes, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = bytes[i];
    const uint8_t lower = (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
    const uint8_t expected = static_cast<uint8_t>(prefix[i]);
    const uint8_t expectedLower =
        (expected >= 'A' && expected <= 'Z') ? static_cast<uint8_t>(expected - 'A' + 'a') : expected;
    if (lower != expectedLower) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ReadOlympusMakernote(int64_t offset, uint16_t byteOrder, RawImageContext* context) {
  if (context == nullptr || context->mRawFileHandle == nullptr) {
    return;
  }
  const uint16_t savedByteOrder = context->mByteOrder;
  context->mByteOrder = byteOrder;

  MakerNoteReader reader{context, MakerNoteFile(context), 0, {}};
  uint8_t header[10];
  if (reader.file.Read(offset, header, sizeof header)) {
    if (StartsWithIgnoringCase(header, "olympus\0", 8)) {
      // "OLYMPUS\0", byte order, version: offsets count from the maker note itself.
      reader.base = offset;
      context->mByteOrder = static_cast<uint16_t>((header[8] << 8) | header[9]);
      ReadMainDirectory(reader, offset + 12);
    } else if (StartsWithIgnoringCase(header, "olymp", 5) || StartsWithIgnoringCase(header, "epson", 5)) {
      // "OLYMP\0" or "EPSON\0" and a version: offsets count from the start of the file.
      reader.base = 0;
      ReadMainDirectory(reader, offset + 8);
    }
  }
  context->mByteOrder = savedByteOrder;
}

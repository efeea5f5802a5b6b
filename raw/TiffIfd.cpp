// TIFF directory reader of the raw file. Every offset and count that the file gives is checked against the
// file size before it is used, so a corrupt or hostile file can only lead to a refused directory or an
// ignored tag, never to a read outside the file or an allocation larger than the file.
#include "raw/TiffIfd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "raw/MakerNote.h"
#include "raw/RawDecoders.h"
#include "raw/RawImageContext.h"

namespace {

// A directory that claims more entries is refused. This caps the entry table at 512 × 12 = 6144
// bytes.
constexpr uint32_t kMaxDirectoryEntries = 512;
// ReadTiffIfd starts at depth 0. SubIFDs and tag 0xC634 descend only while depth is below 4.
constexpr int kMaxSubIfdDepth = 4;  // nesting of SubIFDs and private directories below a main directory

// Only kTypeShort gives ReadValueTable a 2-byte width; every other type is read as 32 bits.
constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;
constexpr uint16_t kTypeUndefined = 7;

constexpr uint32_t kCfaRggb = 0x94949494;
constexpr uint32_t kCfaBggr = 0x16161616;
constexpr uint32_t kCfaGrbg = 0x61616161;
constexpr uint32_t kCfaGbrg = 0x49494949;

// FindCameraModel takes the first entry whose prefix matches, so a longer name must come before
// any prefix of it. "E-M1MarkIII" precedes "E-M1MarkII" and "E-M1", and "E-PL10" precedes "E-PL1".
// A null display name leaves mModelDisplayName untouched.
const CameraModelEntry kCameraModels[] = {
    {"E-M1X", "E-M1X"},
    {"E-M1MarkIII", "E-M1 Mark III"},
    {"E-M1MarkII", "E-M1 Mark II"},
    {"E-M5MarkIII", "E-M5 Mark III"},
    {"E-M5MarkII", "E-M5 Mark II"},
    {"E-M10MarkIV", "E-M10 Mark IV"},
    {"E-M10MarkIII", "E-M10 Mark III"},
    {"E-M10MarkII", "E-M10 Mark II"},
    {"E-M10", nullptr},
    {"E-M5", nullptr},
    {"E-M1", nullptr},
    {"PEN-F", nullptr},
    {"E-PL10", nullptr},
    {"E-PL9", nullptr},
    {"E-PL8", nullptr},
    {"E-PL7", nullptr},
    {"E-PL6", nullptr},
    {"E-PL5", nullptr},
    {"E-PL3", nullptr},
    {"E-PL2", nullptr},
    {"E-PL1", nullptr},
    {"E-PM2", nullptr},
    {"E-PM1", nullptr},
    {"E-P5", nullptr},
    {"E-P3", nullptr},
    {"E-P2", nullptr},
    {"E-P1", nullptr},
    {"AIR-A01", "AIR A01"},
    {"TG-6", nullptr},
    {"TG-5", nullptr},
    {"TG-4", nullptr},
    {"STYLUS1,1s", "STYLUS 1s"},
    {"STYLUS1", "STYLUS 1"},
    {"XZ-10", nullptr},
    {"XZ-2", nullptr},
};

// Range-checked reads of the open raw file in the context's byte order.
class FileReader {
 public:
  // The file size (one fstat) and the byte order are fixed here. A later change to
  // context->mByteOrder does not reach a reader that already exists.
  explicit FileReader(RawImageContext* context)
      : mContext(context), mFile(context->mRawFileHandle), mSize(RawFileSize(context)),
        mBigEndian(context->mByteOrder == 0x4D4D) {}

  int64_t size() const { return mSize; }
  bool Holds(int64_t offset, int64_t length) const {
    // Written as length <= mSize - offset, so offset + length cannot overflow. An offset equal to
    // the size with length 0 is held.
    return offset >= 0 && length >= 0 && offset <= mSize && length <= mSize - offset;
  }
  // Reads exactly `length` bytes at `offset`; false when they are not all inside the file.
  bool ReadAt(int64_t offset, void* buffer, int64_t length) const {
    // A short read returns false. ReadRawFileBytes has then recorded any stream error in
    // mReadError.
    if (mFile == nullptr || !Holds(offset, length)) return false;
    if (length == 0) return true;
    if (fseeko(mFile, offset, SEEK_SET) != 0) return false;
    return ReadRawFileBytes(mContext, buffer, static_cast<size_t>(length)) == static_cast<size_t>(length);
  }
  // Reads up to `length` bytes at `offset`, as many as the file holds; returns the count read.
  int64_t ReadSomeAt(int64_t offset, void* buffer, int64_t length) const {
    // Clamps the request to the file's end. With a size of 100, offset 90 and length 20 read only
    // 10 bytes.
    if (mFile == nullptr || offset < 0 || offset >= mSize || length <= 0) return 0;
    if (length > mSize - offset) length = mSize - offset;
    if (fseeko(mFile, offset, SEEK_SET) != 0) return 0;
    return static_cast<int64_t>(ReadRawFileBytes(mContext, buffer, static_cast<size_t>(length)));
  }
  uint16_t U16(const uint8_t* p) const {
    return mBigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
  }
  uint32_t U32(const uint8_t* p) const {
    return mBigEndian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                      : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  }
  bool ReadU16At(int64_t offset, uint16_t* value) const {
    uint8_t b[2];
    if (!ReadAt(offset, b, 2)) return false;
    *value = U16(b);
    return true;
  }
  bool ReadU32At(int64_t offset, uint32_t* value) const {
    uint8_t b[4];
    if (!ReadAt(offset, b, 4)) return false;
    *value = U32(b);
    return true;
  }

 private:
  RawImageContext* mContext;
  FILE* mFile;
  int64_t mSize;
  bool mBigEndian;
};

// One 12-byte directory entry. The 4-byte value-or-offset field is kept raw and decoded later in
// the file's byte order.
struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint8_t value[4];
};

// Holds a reference to a FileReader, so it must not outlive it; both are locals of ReadDirectory.
class DirectoryReader {
 public:
  explicit DirectoryReader(const FileReader& file) : mFile(file) {}

  // A SHORT that fits in an entry sits in its first two bytes in either byte order, so reading
  // bytes 0 and 1 is enough.
  uint16_t Short(const Entry& e) const { return mFile.U16(e.value); }
  uint32_t Long(const Entry& e) const { return mFile.U32(e.value); }
  uint32_t Offset(const Entry& e) const { return mFile.U32(e.value); }

  // Reads `count` entries of a directory whose entry table starts at `first`. False when the table does not
  // lie inside the file.
  template <typename Handler>
  bool ForEachEntry(int64_t first, uint32_t count, Handler&& handler) const {
    // The whole table is checked first. A read that still fails midway returns false after the
    // earlier entries have already reached the handler.
    if (!mFile.Holds(first, int64_t{count} * 12)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t raw[12];
      if (!mFile.ReadAt(first + int64_t{i} * 12, raw, 12)) return false;
      Entry e{mFile.U16(raw), mFile.U16(raw + 2), mFile.U32(raw + 4), {raw[8], raw[9], raw[10], raw[11]}};
      handler(e);
    }
    return true;
  }

  // A table of `count` values of 16 bits (SHORT) or 32 bits (anything else), in the entry when they fit and
  // at the offset otherwise. Returns a malloc'd table of 64-bit values or null (count 0, a table outside the
  // file, or no memory).
  uint64_t* ReadValueTable(const Entry& e, uint32_t count) const {
    // SHORT count 2 is 4 bytes and is taken from the entry; count 3 is 6 bytes and is read at the
    // offset. The caller frees the result with std::free.
    if (count == 0) return nullptr;
    const int64_t width = e.type == kTypeShort ? 2 : 4;
    const int64_t bytes = width * count;
    uint8_t* source = nullptr;
    uint8_t inEntry[4];
    if (bytes <= 4) {
      std::memcpy(inEntry, e.value, 4);
      source = inEntry;
    } else {
      // Checked before the malloc, so the source copy is never larger than the file.
      if (!mFile.Holds(Offset(e), bytes)) return nullptr;
      source = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
      if (source == nullptr) return nullptr;
      if (!mFile.ReadAt(Offset(e), source, bytes)) {
        std::free(source);
        return nullptr;
      }
    }
    auto* table = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * count));
    if (table != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        table[i] = width == 2 ? mFile.U16(source + 2 * i) : mFile.U32(source + 4 * i);
      }
    }
    // Frees only a heap source; the inline buffer lives on the stack.
    if (source != inEntry) std::free(source);
    return table;
  }

  // Make and Model: at most 63 characters, stopping after a line feed or at the end of the file; blanks
  // before the terminator the tag's count implies are removed.
  void ReadText(const Entry& e, char* field) const {
    // Capped at 63 so the 64-byte field keeps a terminating zero. Counts up to 4 fit in the entry
    // itself. If the file ends early, the unread bytes stay zero from the memset.
    const uint32_t length = e.count < 63 ? e.count : 63;
    uint8_t buffer[64] = {};
    int64_t got = 0;
    if (length < 5) {
      std::memcpy(buffer, e.value, 4);
      got = length;
    } else {
      got = mFile.ReadSomeAt(Offset(e), buffer, length);
    }
    std::memset(field, 0, 64);
    for (int64_t i = 0; i < got; ++i) {
      field[i] = static_cast<char>(buffer[i]);
      // The line feed itself is kept in the field; copying stops after it.
      if (buffer[i] == '\n') break;
    }
    if (length >= 3) {
      // Trims from length - 2 backwards, because length - 1 is the terminator that the count
      // includes. For count 10 holding "OLYMPUS", two blanks and a terminator, indices 8 and 7 are
      // cleared and the scan stops at 'S'.
      for (int64_t i = int64_t{length} - 2; i >= 1 && field[i] == ' '; --i) field[i] = '\0';
    }
  }

 private:
  const FileReader& mFile;
};

// Maps the LONG value of tag 0xC5E0 to a pattern code. Any other value gives 0, which
// IsBayerPattern rejects, so the reader then refuses the file for a missing pattern.
uint32_t CfaFromLayoutCode(uint32_t code) {
  switch (code) {
    case 1: return kCfaRggb;
    case 2: return kCfaBggr;
    case 3: return kCfaGbrg;
    case 4: return kCfaGrbg;
    default: return 0;
  }
}

// Maps the four colour bytes of tag 0x828E, in raster order (0 red, 1 green, 2 blue). Any other
// combination gives 0.
uint32_t CfaFromColours(const uint8_t c[4]) {
  if (c[0] == 0 && c[1] == 1 && c[2] == 1 && c[3] == 2) return kCfaRggb;
  if (c[0] == 1 && c[1] == 0 && c[2] == 2 && c[3] == 1) return kCfaGrbg;
  if (c[0] == 2 && c[1] == 1 && c[2] == 1 && c[3] == 0) return kCfaBggr;
  if (c[0] == 1 && c[1] == 2 && c[2] == 0 && c[3] == 1) return kCfaGbrg;
  return 0;
}

// Only directories that took a record are compared. This stops loops in the chain and flags an
// EXIF pointer that leads back into it.
bool AlreadyRead(const RawImageContext* context, int64_t offset) {
  for (int i = 0; i < context->mIfdCount && i < kMaxIfdRecords; ++i) {
    const TiffIfdRecord* record = context->mIfdRecords[i];
    if (record != nullptr && record->mDirectoryOffset == offset) return true;
  }
  return false;
}

// Reads the EXIF tags it knows without taking a directory record, so EXIF does not count against
// kMaxIfdRecords. A count above 512 skips the whole directory.
void ReadExifDirectory(RawImageContext* context, const FileReader& file, const DirectoryReader& dir,
                       uint32_t exifOffset) {
  // A pointer back to a directory of the chain holds none of the EXIF tags; the reader names the fault when
  // what they carry (the colour filter pattern) is missing.
  if (AlreadyRead(context, exifOffset)) {
    context->mExifPointsBack = true;
    return;
  }
  uint16_t count = 0;
  if (!file.ReadU16At(exifOffset, &count) || count > kMaxDirectoryEntries) return;
  uint32_t focal = 0;
  uint32_t focal35 = 0;
  dir.ForEachEntry(int64_t{exifOffset} + 2, count, [&](const Entry& e) {
    switch (e.tag) {
      // When the read fails or the count is 0, mIsoSpeed keeps its earlier value.
      case 0x8827: {  // ISOSpeedRatings: the first value
        if (e.count == 0) break;
        if (e.type == kTypeLong) {
          uint32_t iso = 0;
          if (e.count == 1) iso = dir.Long(e);
          else if (!file.ReadU32At(dir.Offset(e), &iso)) break;
          context->mIsoSpeed = iso;
        } else {
          uint16_t iso = 0;
          // Up to two SHORTs fit in the entry; the first value is taken from its first two bytes.
          if (e.count <= 2) iso = dir.Short(e);
          else if (!file.ReadU16At(dir.Offset(e), &iso)) break;
          context->mIsoSpeed = iso;
        }
        break;
      }
      case 0x9003:  // DateTimeOriginal
      case 0x9004: {  // DateTimeDigitized
        // Reads count - 1 characters into a zero-filled buffer, so the field stays terminated even
        // on a short read. Count 0 or 1 clears the field.
        if (e.count > 20) break;
        char* field = e.tag == 0x9003 ? context->mDateTimeOriginal : context->mDateTimeDigitized;
        char text[20] = {};
        if (e.count > 1) file.ReadSomeAt(dir.Offset(e), text, e.count - 1);
        std::memcpy(field, text, sizeof text);
        break;
      }
      case 0x920A: {  // FocalLength
        if (e.type != kTypeRational || e.count != 1) break;
        uint32_t numerator = 0;
        uint32_t denominator = 0;
        if (!file.ReadU32At(dir.Offset(e), &numerator) || !file.ReadU32At(int64_t{dir.Offset(e)} + 4, &denominator))
          break;
        // Integer division truncates, so 45/2 gives 22. A zero on either side leaves focal at 0
        // and the crop factor unset.
        if (numerator != 0 && denominator != 0) focal = numerator / denominator;
        break;
      }
      case 0xA405:  // FocalLengthIn35mmFilm
        if (e.type == kTypeShort && e.count == 1) focal35 = dir.Short(e);
        break;
      case 0xA302: {  // CFAPattern: repeat size 2 x 2, then the four colours
        if (e.type != kTypeUndefined || e.count != 8) break;
        uint8_t pattern[8];
        if (!file.ReadAt(dir.Offset(e), pattern, 8)) break;
        // The two 16-bit repeat sizes, 2 and 2, decode to 0x00020002 in either byte order.
        if (file.U32(pattern) != 0x00020002) break;
        context->mCfaPattern = pattern[4] * 0x01010101u + pattern[5] * 0x04040404u + pattern[6] * 0x10101010u +
                               pattern[7] * 0x40404040u;
        break;
      }
      case 0x927C: {  // MakerNote
        const uint32_t offset = dir.Offset(e);
        // Parsed only when the make read so far is Olympus, so the Make tag must come before the
        // EXIF pointer.
        if (IsOlympusMake(context->mCameraMake)) {
          context->mMakerNoteByteOrder = context->mByteOrder;
          const uint16_t byteOrder = context->mByteOrder;
          ReadOlympusMakernote(offset, byteOrder, context);
          context->mByteOrder = byteOrder;  // whatever way the maker-note reader left
        }
        if (context->mCopyMakerNote) {
          // A second MakerNote tag replaces the first copy, so at most one copy is held.
          std::free(context->mMakerNoteData);
          context->mMakerNoteData = nullptr;
          context->mMakerNoteOffset = 0;
          context->mMakerNoteLength = 0;
          // A block that the file cannot hold is dropped before anything is allocated for it.
          if (e.count == 0 || !file.Holds(offset, e.count)) break;
          void* copy = std::malloc(e.count);
          if (copy == nullptr) break;
          if (!file.ReadAt(offset, copy, e.count)) {
            std::free(copy);
            break;
          }
          context->mMakerNoteData = copy;
          context->mMakerNoteOffset = offset;
          context->mMakerNoteLength = e.count;
        }
        break;
      }
      default:
        break;
    }
  });
  // Both values need non-zero low 16 bits. A focal length of 12 with a 35 mm value of 24 gives a
  // crop factor of 2.0.
  if ((focal & 0xFFFF) != 0 && (focal35 & 0xFFFF) != 0) {
    context->mCropFactor = static_cast<float>(focal35) / static_cast<float>(focal & 0xFFFF);
  }
}

// Called for each complete directory; the fields it writes are overwritten by any later match. A
// directory with photometric 32803 or 32892 gives the geometry directly. A directory with no
// photometric tag needs subfile type 3. Otherwise an Olympus 12- or 16-bit single-sample directory
// of a listed model is used.
void Classify(RawImageContext* context, const TiffIfdRecord* r) {
  const bool singleStrip = r->mStripOffsets != nullptr && r->mStripByteCounts != nullptr && r->mStripCount == 1;
  if (r->mPhotometric == 32803 || r->mPhotometric == 32892) {
    if (singleStrip) {
      context->mRawDataOffset = static_cast<int64_t>(r->mStripOffsets[0]);
      context->mRawDataLength = r->mStripByteCounts[0];
    }
    context->mRawWidth = r->mImageWidth;
    context->mRawHeight = r->mImageHeight;
    context->mRawFormat = r->mCompression;
    context->mRawBitsPerSample = r->mSampleBits;
    return;
  }
  if (r->mPhotometric == 0xFFFF && r->mSubfileType == 3 && r->mImageWidth != 0 && r->mImageHeight != 0 &&
      (r->mSampleBits == 0 || r->mSampleBits > 8)) {
    context->mRawWidth = r->mImageWidth;
    context->mRawHeight = r->mImageHeight;
    // With no BitsPerSample tag (0), 14 bits are assumed.
    context->mRawBitsPerSample = r->mSampleBits > 8 ? r->mSampleBits : 14;
    context->mRawFormat = 34714;
    if (singleStrip) {
      context->mRawDataOffset = static_cast<int64_t>(r->mStripOffsets[0]);
      context->mRawDataLength = r->mStripByteCounts[0];
    }
    return;
  }
  if (!IsOlympusMake(context->mCameraMake) || r->mSubfileType != 3 ||
      (r->mSampleBits != 12 && r->mSampleBits != 16) || r->mSamplesPerPixel != 1) {
    return;
  }
  const CameraModelEntry* model = FindCameraModel(context->mCameraModel);
  if (model == nullptr) return;
  if (model->displayName != nullptr) {
    std::strncpy(context->mModelDisplayName, model->displayName, sizeof context->mModelDisplayName - 1);
  }
  if (!singleStrip) return;
  context->mRawBitsPerSample = 12;
  // 0x0FFF = 4095, the largest 12-bit value.
  for (uint16_t& white : context->mWhiteLevels) white = 0x0FFF;
  context->mRawWidth = r->mImageWidth;
  context->mRawHeight = r->mImageHeight;
  context->mRawDataOffset = static_cast<int64_t>(r->mStripOffsets[0]);
  context->mRawDataLength = r->mStripByteCounts[0];
  // The packed size of 12-bit values, in 64 bits: for a damaged size a 32-bit product would wrap and pick a
  // layout by accident.
  const int64_t expected = Packed32StripBytes(r->mImageWidth, r->mImageHeight);
  const int64_t bytes = r->mStripByteCounts[0];
  // Strip size against the 12-bit packed size: smaller gives 34716, equal gives 34717, larger
  // gives 34718, matching mRawFormat's codes.
  context->mRawFormat = bytes < expected ? 34716 : (bytes == expected ? 34717 : 34718);
  context->mIsHighResShot = r->mImageWidth > 8000;
}

uint32_t ReadDirectory(int64_t offset, RawImageContext* context, int depth);

// Reads the directories of a SubIFDs table and the chains that follow them.
void ReadSubDirectories(RawImageContext* context, const FileReader& file, const DirectoryReader& dir,
                        const Entry& e, int depth) {
  // One offset sits in the entry. More offsets are read as a LONG table whatever the declared
  // type. Each sub-directory's own next-chain is followed until five records exist.
  if (depth >= kMaxSubIfdDepth || e.count == 0) return;
  uint64_t* table = nullptr;
  uint64_t single = 0;
  if (e.count == 1) {
    single = dir.Offset(e);
  } else {
    if (!file.Holds(dir.Offset(e), int64_t{e.count} * 4)) return;
    Entry asLong = e;
    asLong.type = kTypeLong;
    table = dir.ReadValueTable(asLong, e.count);
    if (table == nullptr) return;
  }
  for (uint32_t i = 0; i < e.count && context->mIfdCount < kMaxIfdRecords; ++i) {
    uint32_t next = ReadDirectory(static_cast<int64_t>(table != nullptr ? table[i] : single), context, depth + 1);
    while (next != 0 && context->mIfdCount < kMaxIfdRecords) next = ReadDirectory(next, context, depth + 1);
  }
  std::free(table);
}

uint32_t ReadDirectory(int64_t offset, RawImageContext* context, int depth) {
  if (context == nullptr || context->mRawFileHandle == nullptr) return 0;
  if (context->mIfdCount >= kMaxIfdRecords) return 0;
  // Negative offsets are clamped to 0.
  if (offset < 0) offset = 0;
  const FileReader file(context);
  const DirectoryReader dir(file);
  // A directory outside the file, or one met before (a loop in the chain or the sub-directories), is refused
  // before it takes a record.
  uint16_t entryCount = 0;
  if (!file.ReadU16At(offset, &entryCount) || AlreadyRead(context, offset)) return 0;

  // The record is taken and counted before the entry-count check. A directory with more than 512
  // entries keeps an empty record and ends the chain.
  auto* record = static_cast<TiffIfdRecord*>(std::calloc(1, sizeof(TiffIfdRecord)));
  if (record == nullptr) return 0;
  context->mIfdRecords[context->mIfdCount++] = record;
  // Subfile type 3 and photometric 0xFFFF are the values Classify reads when a directory lacks
  // those tags.
  record->mSubfileType = 3;
  record->mPhotometric = 0xFFFF;
  record->mDirectoryOffset = offset;
  if (entryCount > kMaxDirectoryEntries) return 0;

  const bool complete = dir.ForEachEntry(offset + 2, entryCount, [&](const Entry& e) {
    switch (e.tag) {
      case 0x00FE:
        record->mSubfileType = dir.Long(e);
        break;
      case 0x0100:
        record->mImageWidth = e.type == kTypeLong ? dir.Long(e) : dir.Short(e);
        break;
      case 0x0101:
        record->mImageHeight = e.type == kTypeLong ? dir.Long(e) : dir.Short(e);
        break;
      case 0x0102:
        // Fewer than three values fit in the entry. Otherwise the first value at the offset is
        // used, e.g. for an RGB count of 3.
        if (e.count < 3) record->mSampleBits = dir.Short(e);
        else file.ReadU16At(dir.Offset(e), &record->mSampleBits);
        break;
      case 0x0103:
        if (e.count == 1 && e.type == kTypeShort) record->mCompression = dir.Short(e);
        else if (e.count == 1 && e.type == kTypeLong) record->mCompression = static_cast<uint16_t>(dir.Long(e));
        break;
      case 0x0106:
        record->mPhotometric = dir.Short(e);
        break;
      case 0x010F:
        dir.ReadText(e, context->mCameraMake);
        break;
      case 0x0110:
        dir.ReadText(e, context->mCameraModel);
        break;
      case 0x0111:
        std::free(record->mStripOffsets);
        // The count is stored even when the table read fails. Classify then sees null offsets and
        // takes no strip.
        record->mStripCount = e.count;
        record->mStripOffsets = dir.ReadValueTable(e, e.count);
        break;
      case 0x0112:
        context->mOrientation = dir.Short(e);
        break;
      case 0x0132: {  // DateTime: the file's modification date, for the output name's placeholders
        if (e.count > 20) break;
        char text[20] = {};
        if (e.count > 1) file.ReadSomeAt(dir.Offset(e), text, e.count - 1);
        std::memcpy(context->mDateTimeModified, text, sizeof text);
        break;
      }
      case 0x0115:
        record->mSamplesPerPixel = dir.Short(e);
        break;
      case 0x0117: {
        std::free(record->mStripByteCounts);
        record->mStripByteCounts = nullptr;
        // Counts above 5000 keep a single value. Each value is narrowed to 32 bits.
        uint64_t* values = dir.ReadValueTable(e, e.count > 5000 ? 1 : e.count);
        if (values == nullptr) break;
        const uint32_t n = e.count > 5000 ? 1 : e.count;
        record->mStripByteCounts = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * n));
        if (record->mStripByteCounts != nullptr) {
          for (uint32_t i = 0; i < n; ++i) record->mStripByteCounts[i] = static_cast<uint32_t>(values[i]);
        }
        std::free(values);
        break;
      }
      case 0x014A:
        ReadSubDirectories(context, file, dir, e, depth);
        break;
      case 0x828E:
        if (e.type == kTypeByte && e.count == 4) context->mCfaPattern = CfaFromColours(e.value);
        break;
      case 0x02BC:  // XMP, which the output's XMP builder reads from the first directory
        // mIfdCount is 1 only while the first directory of the file is being read.
        if (context->mIfdCount == 1) context->mXmpPacketBytes = e.count;
        break;
      case 0x8769:
        ReadExifDirectory(context, file, dir, dir.Offset(e));
        break;
      case 0xC5E0:
        if (e.type == kTypeLong && e.count == 1) context->mCfaPattern = CfaFromLayoutCode(dir.Long(e));
        break;
      case 0xC634:
        // The private directory's next pointer is ignored.
        if (depth < kMaxSubIfdDepth) ReadDirectory(dir.Offset(e), context, depth + 1);
        break;
      default:
        break;
    }
  });
  // A directory cut off by the end of the file ends the chain; its record stays counted.
  if (!complete) return 0;
  // Classify runs after any sub-directories read during the loop. A parent that matches overwrites
  // what they set.
  Classify(context, record);
  uint32_t next = 0;
  // The next pointer follows the entry table. For 10 entries at offset 8 it sits at 8 + 2 + 120 =
  // 130.
  if (!file.ReadU32At(offset + 2 + int64_t{entryCount} * 12, &next)) return 0;
  return next;
}

}  // namespace

void FreeTiffIfdRecord(TiffIfdRecord* record) {
  if (record == nullptr) return;
  std::free(record->mStripOffsets);
  std::free(record->mStripByteCounts);
  std::free(record);
}

// Returns the next directory of the chain, or 0 when the chain ends or a directory is refused.
uint32_t ReadTiffIfd(int64_t offset, RawImageContext* context) { return ReadDirectory(offset, context, 0); }

bool IsBayerPattern(uint32_t code) {
  return code == kCfaRggb || code == kCfaBggr || code == kCfaGrbg || code == kCfaGbrg;
}

// Compares only the first seven characters, ignoring case, so any make that starts with "olympus"
// in any case matches.
bool IsOlympusMake(const char* make) { return make != nullptr && strncasecmp(make, "olympus", 7) == 0; }

// Matches case-insensitively on prefix, in table order; see kCameraModels for why that order
// matters.
const CameraModelEntry* FindCameraModel(const char* model) {
  if (model == nullptr) return nullptr;
  for (const CameraModelEntry& entry : kCameraModels) {
    if (strncasecmp(model, entry.prefix, std::strlen(entry.prefix)) == 0) return &entry;
  }
  return nullptr;
}

size_t ReadRawFileBytes(RawImageContext* context, void* out, size_t length) {
  const size_t got = fread(out, 1, length, context->mRawFileHandle);
  // Only the first stream error is kept. EIO stands in when errno is 0.
  if (got < length && ferror(context->mRawFileHandle) && context->mReadError == 0) {
    context->mReadError = errno != 0 ? errno : EIO;
  }
  return got;
}

int64_t RawFileSize(const RawImageContext* context) {
  // Gives 0 without a file or when fstat fails. Every read of a non-zero length then fails Holds.
  if (context == nullptr || context->mRawFileHandle == nullptr) return 0;
  struct stat info {};
  if (fstat(fileno(context->mRawFileHandle), &info) != 0 || info.st_size < 0) return 0;
  return info.st_size;
}

/*
 * Builds Olympus-style maker-note blocks byte by byte and runs the maker-note reader on them. A
 * MakerNoteDirectory collects tagged entries through chained calls, each with a type, a count, an
 * element width and its values. MakerNoteWriter::Build writes one of two headers and then the main
 * directory. AppendDirectory lays each directory out recursively in the writer's byte order,
 * putting values longer than four bytes and nested directories after the table.
 * BuildOlympusMakerNote turns a set of optional values into tags of the main directory and up to
 * four subdirectories. PlaceMakerNote sets the block at a file offset, and ReadMakerNoteFromBytes
 * feeds such bytes to ReadOlympusMakernote through a temporary file.
 */
#include "support/MakerNoteWriter.h"

#include <cstring>
#include <utility>

#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"

namespace testsupport {

// Each short is widened into an element and written back as 2 bytes. The type goes out as given,
// so the same bytes can carry another type code.
MakerNoteDirectory& MakerNoteDirectory::Shorts(uint16_t tag, std::vector<uint16_t> values, uint16_t type) {
  Entry entry;
  entry.tag = tag;
  entry.type = type;
  entry.count = static_cast<uint32_t>(values.size());
  entry.width = 2;
  entry.elements.assign(values.begin(), values.end());
  mEntries.push_back(std::move(entry));
  return *this;
}

MakerNoteDirectory& MakerNoteDirectory::Longs(uint16_t tag, std::vector<uint32_t> values, uint16_t type) {
  Entry entry;
  entry.tag = tag;
  entry.type = type;
  entry.count = static_cast<uint32_t>(values.size());
  entry.width = 4;
  entry.elements = std::move(values);
  mEntries.push_back(std::move(entry));
  return *this;
}

// One rational has count 1 but two 4-byte elements (8 bytes), so AppendDirectory always stores it
// after the table.
MakerNoteDirectory& MakerNoteDirectory::Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
  Entry entry;
  entry.tag = tag;
  entry.type = kMnRational;
  entry.count = 1;
  entry.width = 4;
  entry.elements = {numerator, denominator};
  mEntries.push_back(std::move(entry));
  return *this;
}

// Floats are kept as their bit patterns, copied with memcpy, so Put32 writes them in the writer's
// byte order just like longs.
MakerNoteDirectory& MakerNoteDirectory::Floats(uint16_t tag, std::vector<float> values) {
  Entry entry;
  entry.tag = tag;
  entry.type = kMnFloat;
  entry.count = static_cast<uint32_t>(values.size());
  entry.width = 4;
  for (float value : values) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    entry.elements.push_back(bits);
  }
  mEntries.push_back(std::move(entry));
  return *this;
}

// A count of 0 means the text plus its terminating zero. A given count pads with zeros or cuts the
// text: "ABC" with count 32 writes 3 letters and 29 zeros, and with count 2 writes "AB" without a
// terminator.
MakerNoteDirectory& MakerNoteDirectory::Text(uint16_t tag, const std::string& text, uint32_t count) {
  Entry entry;
  entry.tag = tag;
  entry.type = kMnAscii;
  entry.count = count == 0 ? static_cast<uint32_t>(text.size() + 1) : count;
  entry.width = 1;
  for (uint32_t i = 0; i < entry.count; ++i) {
    entry.elements.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
  }
  mEntries.push_back(std::move(entry));
  return *this;
}

// Tag, type, count and the 4-byte value field go out exactly as given, with no data behind them,
// so the field can hold any offset or inline value.
MakerNoteDirectory& MakerNoteDirectory::Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField) {
  Entry entry;
  entry.tag = tag;
  entry.type = type;
  entry.count = count;
  entry.raw = true;
  entry.rawValueField = valueField;
  mEntries.push_back(std::move(entry));
  return *this;
}

// The nested directory is held by value in sub. Only its first element is written, and
// AppendDirectory fills in its offset.
MakerNoteDirectory& MakerNoteDirectory::SubDirectory(uint16_t tag, MakerNoteDirectory directory) {
  Entry entry;
  entry.tag = tag;
  entry.type = kMnIfd;
  entry.count = 1;
  entry.sub.push_back(std::move(directory));
  mEntries.push_back(std::move(entry));
  return *this;
}

// Writes the low 16 bits of value at a position that must already exist in out; nothing is resized
// here.
void MakerNoteWriter::Put16(std::vector<uint8_t>& out, size_t at, uint32_t value) const {
  if (mBigEndian) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
  } else {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
  }
}

// Big-endian writes the high half first and little-endian the low half first: 0x11223344 gives 11
// 22 33 44 or 44 33 22 11.
void MakerNoteWriter::Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) const {
  if (mBigEndian) {
    Put16(out, at, value >> 16);
    Put16(out, at + 2, value & 0xFFFF);
  } else {
    Put16(out, at, value & 0xFFFF);
    Put16(out, at + 2, value >> 16);
  }
}

void MakerNoteWriter::AppendDirectory(std::vector<uint8_t>& out, const MakerNoteDirectory& directory,
                                      uint64_t offsetBias) const {
  // Every directory starts at an even offset within the block.
  if (out.size() % 2 != 0) {
    out.push_back(0);
  }
  const size_t start = out.size();
  const size_t count = directory.mEntries.size();
  // Reserves the count, every 12-byte entry and the 4-byte next-directory link, all zero-filled.
  // The link is never set, so each directory ends its chain. Entries are addressed by index, so
  // later growth of out does not move them.
  out.resize(start + 2 + 12 * count + 4, 0);
  Put16(out, start, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const MakerNoteDirectory::Entry& entry = directory.mEntries[i];
    const size_t at = start + 2 + 12 * i;
    Put16(out, at, entry.tag);
    Put16(out, at + 2, entry.type);
    Put32(out, at + 4, entry.count);
    if (entry.raw) {
      Put32(out, at + 8, entry.rawValueField);
      continue;
    }
    if (!entry.sub.empty()) {
      if (out.size() % 2 != 0) {
        out.push_back(0);
      }
      // The nested directory starts at the current end of out, so its offset is taken before it is
      // appended. Its table and all its out-of-line data come before the data of the parent's
      // later entries.
      Put32(out, at + 8, static_cast<uint32_t>(out.size() + offsetBias));
      AppendDirectory(out, entry.sub.front(), offsetBias);
      continue;
    }
    // Element bytes in the maker note's order.
    std::vector<uint8_t> data(entry.width * entry.elements.size(), 0);
    // Elements are narrowed to their width and ordered by the writer's byte order, so the two
    // shorts {500, 420} become 4 bytes.
    for (size_t e = 0; e < entry.elements.size(); ++e) {
      const size_t pos = e * entry.width;
      if (entry.width == 1) {
        data[pos] = static_cast<uint8_t>(entry.elements[e]);
      } else if (entry.width == 2) {
        Put16(data, pos, entry.elements[e]);
      } else {
        Put32(data, pos, entry.elements[e]);
      }
    }
    // Up to four bytes go left-justified into the value field, and the rest of the field stays
    // zero. Longer data is appended at an even offset, and the field holds that offset plus
    // offsetBias.
    if (data.size() <= 4) {
      std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 8));
    } else {
      if (out.size() % 2 != 0) {
        out.push_back(0);
      }
      Put32(out, at + 8, static_cast<uint32_t>(out.size() + offsetBias));
      out.insert(out.end(), data.begin(), data.end());
    }
  }
}

// For the Olympus form, offsets count from the block's first byte (bias 0). For OLYMP and EPSON
// they count from the start of the file, so fileOffset must be where the block will sit.
std::vector<uint8_t> MakerNoteWriter::Build(uint64_t fileOffset) const {
  std::vector<uint8_t> out;
  uint64_t bias = 0;
  switch (mForm) {
    case MakerNoteForm::kOlympus: {
      // This is a 12-byte header: the signature with its zero, the two-letter byte-order mark,
      // then version 3 in that byte order at bytes 10 and 11.
      const char signature[8] = {'O', 'L', 'Y', 'M', 'P', 'U', 'S', 0};
      out.assign(signature, signature + 8);
      out.push_back(mBigEndian ? 'M' : 'I');
      out.push_back(mBigEndian ? 'M' : 'I');
      out.resize(12, 0);
      Put16(out, 10, 3);  // version
      break;
    }
    case MakerNoteForm::kOlymp:
    case MakerNoteForm::kEpson: {
      // This is an 8-byte header: five letters, a zero, then the bytes 1 and 0, the same in either
      // byte order.
      const char* signature = mForm == MakerNoteForm::kOlymp ? "OLYMP" : "EPSON";
      out.assign(signature, signature + 5);
      out.push_back(0);
      out.push_back(1);  // version
      out.push_back(0);
      bias = fileOffset;
      break;
    }
  }
  // The main directory follows at offset 12 or 8, both even, so no padding goes before it.
  AppendDirectory(out, mMain, bias);
  return out;
}

// Only values that are set become entries, in the tag order written here. A subdirectory is linked
// only when it holds an entry, so an unset group leaves no empty directory.
MakerNoteWriter BuildOlympusMakerNote(const OlympusMakerNoteValues& v, MakerNoteForm form, bool bigEndian) {
  MakerNoteWriter writer(form, bigEndian);
  MakerNoteDirectory& main = writer.Main();
  if (v.focalPlaneDiagonal) {
    main.Rational(0x0205, v.focalPlaneDiagonal->first, v.focalPlaneDiagonal->second);
  }
  if (v.blackLevel) {
    main.Shorts(0x1012, *v.blackLevel);
  }
  if (v.redBalance) {
    // The balance goes out as two shorts: the given value, then 64.
    main.Shorts(0x1017, {*v.redBalance, 64});
  }
  if (v.blueBalance) {
    main.Shorts(0x1018, {*v.blueBalance, 64});
  }

  MakerNoteDirectory equipment;
  if (v.serialNumber) {
    // Serial numbers fill a fixed 32-byte field padded with zeros, while the lens model takes its
    // own length plus the terminator.
    equipment.Text(0x0101, *v.serialNumber, 32);
  }
  if (v.equipmentFocalPlaneDiagonal) {
    equipment.Rational(0x0103, v.equipmentFocalPlaneDiagonal->first, v.equipmentFocalPlaneDiagonal->second);
  }
  if (v.lensSerialNumber) {
    equipment.Text(0x0202, *v.lensSerialNumber, 32);
  }
  if (v.lensModel) {
    equipment.Text(0x0203, *v.lensModel);
  }
  if (v.maxApertureAtMinFocal) {
    equipment.Shorts(0x0205, {*v.maxApertureAtMinFocal});
  }
  if (v.maxApertureAtMaxFocal) {
    equipment.Shorts(0x0206, {*v.maxApertureAtMaxFocal});
  }
  if (v.minFocalLength) {
    equipment.Shorts(0x0207, {*v.minFocalLength});
  }
  if (v.maxFocalLength) {
    equipment.Shorts(0x0208, {*v.maxFocalLength});
  }
  if (!equipment.Empty()) {
    main.SubDirectory(0x2010, std::move(equipment));
  }

  MakerNoteDirectory cameraSettings;
  if (v.pictureMode) {
    cameraSettings.Shorts(0x0520, *v.pictureMode);
  }
  if (!cameraSettings.Empty()) {
    main.SubDirectory(0x2020, std::move(cameraSettings));
  }

  MakerNoteDirectory imageProcessing;
  if (v.wbLevels) {
    imageProcessing.Shorts(0x0100, {v.wbLevels->first, v.wbLevels->second});
  }
  if (v.wbLevels3000K) {
    imageProcessing.Shorts(0x0102, {v.wbLevels3000K->first, v.wbLevels3000K->second});
  }
  if (v.wbLevels5300K) {
    imageProcessing.Shorts(0x010A, {v.wbLevels5300K->first, v.wbLevels5300K->second});
  }
  if (v.blackLevel2) {
    imageProcessing.Shorts(0x0600, *v.blackLevel2);
  }
  if (v.cropLeft) {
    // The crop offsets are two shorts with a zero second, while width and height are single longs.
    imageProcessing.Shorts(0x0612, {*v.cropLeft, 0});
  }
  if (v.cropTop) {
    imageProcessing.Shorts(0x0613, {*v.cropTop, 0});
  }
  if (v.cropWidth) {
    imageProcessing.Longs(0x0614, {*v.cropWidth});
  }
  if (v.cropHeight) {
    imageProcessing.Longs(0x0615, {*v.cropHeight});
  }
  if (v.vignettingTable) {
    imageProcessing.Shorts(0x0801, *v.vignettingTable);
  }
  if (v.aspectFrame) {
    imageProcessing.Shorts(0x1113, *v.aspectFrame);
  }
  if (v.distortion) {
    imageProcessing.Floats(0x150A, *v.distortion);
  }
  if (v.lateralColour) {
    imageProcessing.Floats(0x150C, *v.lateralColour);
  }
  if (!imageProcessing.Empty()) {
    main.SubDirectory(0x2040, std::move(imageProcessing));
  }

  MakerNoteDirectory rawInfo;
  if (v.rawInfoWbLevels) {
    rawInfo.Shorts(0x0100, {v.rawInfoWbLevels->first, v.rawInfoWbLevels->second});
  }
  if (v.rawInfoWbFineWeather) {
    rawInfo.Shorts(0x0122, {v.rawInfoWbFineWeather->first, v.rawInfoWbFineWeather->second});
  }
  if (v.rawInfoBlackLevel2) {
    rawInfo.Shorts(0x0600, *v.rawInfoBlackLevel2);
  }
  if (!rawInfo.Empty()) {
    main.SubDirectory(0x3000, std::move(rawInfo));
  }
  return writer;
}

// Sets every value that BuildOlympusMakerNote reads, so the built note carries all its tags and
// all four subdirectories.
OlympusMakerNoteValues TypicalOlympusMakerNoteValues() {
  OlympusMakerNoteValues v;
  v.focalPlaneDiagonal = std::make_pair(216u, 10u);
  v.blackLevel = std::vector<uint16_t>{256, 256, 256, 256};
  v.redBalance = 480;
  v.blueBalance = 400;
  v.serialNumber = "BHK212345";
  v.equipmentFocalPlaneDiagonal = std::make_pair(216u, 10u);
  v.lensSerialNumber = "ACG203456";
  v.lensModel = "OLYMPUS M.12-40mm F2.8";
  v.maxApertureAtMinFocal = 768;
  v.maxApertureAtMaxFocal = 768;
  v.minFocalLength = 12;
  v.maxFocalLength = 40;
  v.pictureMode = std::vector<uint16_t>{2, 0};
  v.wbLevels = std::make_pair(uint16_t{500}, uint16_t{420});
  v.wbLevels3000K = std::make_pair(uint16_t{300}, uint16_t{700});
  v.wbLevels5300K = std::make_pair(uint16_t{520}, uint16_t{380});
  v.blackLevel2 = std::vector<uint16_t>{254, 255, 256, 257};
  v.cropLeft = 8;
  v.cropTop = 6;
  v.cropWidth = 5184;
  v.cropHeight = 3888;
  v.vignettingTable = std::vector<uint16_t>{1000, 998, 990, 975, 950, 920, 880, 840, 800};
  v.aspectFrame = std::vector<uint16_t>{0, 0, 5183, 3887};
  v.distortion = std::vector<float>{-0.02f, 0.01f, -0.004f, 1.01f};
  v.lateralColour = std::vector<float>{0.0005f, -0.0002f, 0.0001f, -0.0004f, 0.0003f, -0.0001f};
  v.rawInfoWbLevels = std::make_pair(uint16_t{510}, uint16_t{410});
  v.rawInfoWbFineWeather = std::make_pair(uint16_t{505}, uint16_t{415});
  v.rawInfoBlackLevel2 = std::vector<uint16_t>{255, 255, 256, 256};
  return v;
}

// Lays the block at offset at in a zero-filled buffer and builds it with at as its file offset, so
// OLYMP and EPSON offsets point into this buffer. Trailing zero bytes are then added.
std::vector<uint8_t> PlaceMakerNote(const MakerNoteWriter& writer, uint64_t at, size_t trailing) {
  std::vector<uint8_t> bytes(at, 0);
  const std::vector<uint8_t> block = writer.Build(at);
  bytes.insert(bytes.end(), block.begin(), block.end());
  bytes.resize(bytes.size() + trailing, 0);
  return bytes;
}

// Returns the stream rewound to byte 0, or nullptr when it cannot be created, written or flushed.
// Empty input skips the write and gives an empty file. The caller closes the stream, and tmpfile
// removes the file on close.
FILE* TemporaryFileWith(const std::vector<uint8_t>& bytes) {
  FILE* file = tmpfile();
  if (file == nullptr) {
    return nullptr;
  }
  if ((!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) || fflush(file) != 0) {
    fclose(file);
    return nullptr;
  }
  rewind(file);
  return file;
}

// Returns false only when the temporary file fails. Whatever ReadOlympusMakernote finds stays in
// the context for the test to inspect.
bool ReadMakerNoteFromBytes(const std::vector<uint8_t>& fileBytes, int64_t at, uint16_t byteOrder,
                            RawImageContext* context) {
  FILE* file = TemporaryFileWith(fileBytes);
  if (file == nullptr) {
    return false;
  }
  // The reader takes its bytes from the context's file handle, which is cleared before fclose so
  // the context never keeps a closed stream.
  context->mRawFileHandle = file;
  ReadOlympusMakernote(at, byteOrder, context);
  context->mRawFileHandle = nullptr;
  fclose(file);
  return true;
}

}  // namespace testsupport

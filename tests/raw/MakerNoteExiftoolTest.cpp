// Independent check of the maker-note reader: exiftool reads the same synthetic maker notes, and what it
// reports must agree with what the reader stores. Skips when exiftool is not installed.
#include "raw/MakerNote.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw/RawImageContext.h"
#include "support/MakerNoteWriter.h"

using testsupport::MakerNoteForm;
using testsupport::MakerNoteWriter;
using testsupport::OlympusMakerNoteValues;

namespace {

bool ExiftoolInstalled() {
  // Found either at the fixed path as an executable or anywhere on the shell's search path.
  return access("/usr/bin/exiftool", X_OK) == 0 || system("command -v exiftool >/dev/null 2>&1") == 0;
}

// A minimal TIFF file around a maker note: IFD0 with Make, Model and the EXIF pointer, the EXIF directory
// with the MakerNote tag, then the maker note. Returns the file and the maker note's offset.
class MiniTiff {
 public:
  explicit MiniTiff(bool bigEndian) : mBigEndian(bigEndian) {}

  std::vector<uint8_t> Build(const MakerNoteWriter& note, uint32_t* noteOffset) {
    const std::string make = "OLYMPUS CORPORATION";
    const std::string model = "E-M1MarkIII     ";
    mBytes.clear();
    Append(mBigEndian ? "MM" : "II", 2);
    Put16(42);
    Put32(8);
    // IFD0: 3 entries at 8, then the texts.
    const uint32_t ifd0 = 8;
    // Past IFD0's 2-byte count, three 12-byte entries and the 4-byte next-directory offset: 8 + 2
    // + 36 + 4 = 50.
    const uint32_t makeAt = ifd0 + 2 + 3 * 12 + 4;
    const uint32_t modelAt = makeAt + static_cast<uint32_t>(make.size()) + 1;
    // With the 19-character make and 16-character model plus their terminators, modelAt is 70 and
    // exifAt 87; the next line rounds it to 88 because TIFF offsets are word-aligned.
    uint32_t exifAt = modelAt + static_cast<uint32_t>(model.size()) + 1;
    exifAt += exifAt % 2;
    Put16(3);
    Entry(0x010F, 2, static_cast<uint32_t>(make.size() + 1), makeAt);
    Entry(0x0110, 2, static_cast<uint32_t>(model.size() + 1), modelAt);
    Entry(0x8769, 4, 1, exifAt);
    Put32(0);
    Append(make.c_str(), make.size() + 1);
    Append(model.c_str(), model.size() + 1);
    // Zero-fills up to exifAt, which covers the alignment byte.
    mBytes.resize(exifAt, 0);
    // EXIF directory: the maker note only.
    const uint32_t noteAt = exifAt + 2 + 12 + 4;
    // The note is built knowing its absolute position in the file.
    const std::vector<uint8_t> block = note.Build(noteAt);
    Put16(1);
    // Type 7 (undefined bytes) with the note's full length as the count.
    Entry(0x927C, 7, static_cast<uint32_t>(block.size()), noteAt);
    Put32(0);
    mBytes.insert(mBytes.end(), block.begin(), block.end());
    mBytes.resize(mBytes.size() + 16, 0);
    *noteOffset = noteAt;
    return mBytes;
  }

 private:
  void Append(const char* data, size_t length) { mBytes.insert(mBytes.end(), data, data + length); }
  // Writes the low 16 bits in the file's byte order.
  void Put16(uint32_t v) {
    if (mBigEndian) {
      mBytes.push_back(static_cast<uint8_t>(v >> 8));
      mBytes.push_back(static_cast<uint8_t>(v));
    } else {
      mBytes.push_back(static_cast<uint8_t>(v));
      mBytes.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  // Splits the value into two halves and orders the halves the same way Put16 orders bytes.
  void Put32(uint32_t v) {
    if (mBigEndian) {
      Put16(v >> 16);
      Put16(v & 0xFFFF);
    } else {
      Put16(v & 0xFFFF);
      Put16(v >> 16);
    }
  }
  // One 12-byte directory entry: tag, type, count, then the value or offset.
  void Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Put16(tag);
    Put16(type);
    Put32(count);
    Put32(value);
  }

  bool mBigEndian;
  std::vector<uint8_t> mBytes;
};

// Returns everything the command printed, or an empty string if popen fails; the command's exit
// status is ignored.
std::string RunCapturing(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  pclose(pipe);
  return output;
}

// exiftool's tags as "Group:Name" -> value, from `exiftool -a -G1 -s -n` output lines
// "[Group]   Name   : value".
std::multimap<std::string, std::string> ParseExiftool(const std::string& output) {
  std::multimap<std::string, std::string> tags;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines that begin with a bracketed group are tags; anything else, such as warnings, is
    // skipped.
    if (line.size() < 3 || line[0] != '[') {
      continue;
    }
    const size_t close = line.find(']');
    const size_t colon = line.find(" : ");
    // The " : " separator must come after the group, otherwise the line is not a tag line.
    if (close == std::string::npos || colon == std::string::npos || colon < close) {
      continue;
    }
    const std::string group = line.substr(1, close - 1);
    std::string name = line.substr(close + 1, colon - close - 1);
    // Trims the spaces around the name: "[Olympus]   LensModel   : X" gives the key
    // "Olympus:LensModel" and the value "X".
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    // A multimap keeps every occurrence when a tag appears in more than one directory.
    tags.emplace(group + ":" + name, line.substr(colon + 3));
  }
  return tags;
}

std::string TempPath(const char* stem) {
  const char* dir = getenv("TMPDIR");
  // The process id keeps parallel runs of the test from sharing a file.
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + stem + "-" + std::to_string(getpid()) + ".orf";
}

struct ExiftoolCase {
  const char* name;
  MakerNoteForm form;
  bool bigEndianNote;
  bool bigEndianFile;
  std::function<void(OlympusMakerNoteValues&)> change;
};

std::vector<int> Numbers(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream in(text);
  int value;
  // Stops at the first text that is not an integer: "17.3" gives only 17.
  while (in >> value) {
    numbers.push_back(value);
  }
  return numbers;
}

// The last value exiftool reports for a maker-note tag (a later directory overrides an earlier one in the
// reader too), or empty.
std::string Last(const std::multimap<std::string, std::string>& tags, const std::string& name) {
  const auto range = tags.equal_range("Olympus:" + name);
  std::string value;
  for (auto it = range.first; it != range.second; ++it) {
    value = it->second;
  }
  return value;
}

uint16_t PictureModeOf(int value) {
  // 1 to 4 are kept, 256 becomes 5 and anything else 0, so the value 9 in OtherPictureMode maps to
  // 0.
  if (value >= 1 && value <= 4) {
    return static_cast<uint16_t>(value);
  }
  return value == 256 ? 5 : 0;
}

class MakerNoteExiftool : public ::testing::TestWithParam<ExiftoolCase> {};

void PrintTo(const ExiftoolCase& c, std::ostream* out) { *out << c.name; }

TEST_P(MakerNoteExiftool, ReportsWhatTheReaderStores) {
  if (!ExiftoolInstalled()) {
    GTEST_SKIP() << "exiftool is not installed";
  }
  const ExiftoolCase& c = GetParam();
  OlympusMakerNoteValues values = testsupport::TypicalOlympusMakerNoteValues();
  if (c.change) {
    c.change(values);
  }
  const MakerNoteWriter note = testsupport::BuildOlympusMakerNote(values, c.form, c.bigEndianNote);
  uint32_t at = 0;
  // at receives the note's offset within the file, 106.
  const std::vector<uint8_t> bytes = MiniTiff(c.bigEndianFile).Build(note, &at);

  const std::string path = TempPath(c.name);
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  fclose(file);
  const std::string output = RunCapturing("exiftool -a -G1 -s -n '" + path + "' 2>&1");
  remove(path.c_str());
  const auto tags = ParseExiftool(output);
  // An empty LensModel is taken as the sign that exiftool did not parse the maker note at all.
  ASSERT_FALSE(Last(tags, "LensModel").empty()) << "exiftool did not read the maker note:\n" << output;

  RawImageContext context;
  // Frees both lens models on every way out of the test, including a failed ASSERT that returns
  // early.
  struct ReleaseModels {
    RawImageContext& c;
    ~ReleaseModels() {
      free(c.mDistortionModel);
      free(c.mVignetteModel);
    }
  } release{context};
  // The byte-order marker passed is the file's ("MM" or "II"), not the note's; the note is
  // expected to carry its own.
  ASSERT_TRUE(testsupport::ReadMakerNoteFromBytes(bytes, at, c.bigEndianFile ? 0x4D4D : 0x4949, &context));

  // Black levels: four apart when they spread, else their mean.
  const std::vector<int> black = Numbers(Last(tags, "BlackLevel2"));
  ASSERT_EQ(black.size(), 4u) << output;
  if (context.mEqualizeBlackLevels) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(context.mBlackLevels[i], black[static_cast<size_t>(i)]) << i;
    }
  } else {
    // The shift floors the sum divided by 4: 254 + 255 + 255 + 256 = 1020 gives 255.
    const int mean = (black[0] + black[1] + black[2] + black[3]) >> 2;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(context.mBlackLevels[i], mean) << i;
    }
  }

  // White balance as shot: RawInfo's levels when present, else ImageProcessing's.
  std::string used = Last(tags, "WB_RBLevelsUsed");
  if (used.empty()) {
    used = Last(tags, "WB_RBLevels");
  }
  const std::vector<int> wb = Numbers(used);
  ASSERT_GE(wb.size(), 2u) << output;
  // Green is 1, and red and blue are stored as exiftool's integer level over 256, so a level of
  // 512 must read back as 2.0.
  EXPECT_FLOAT_EQ(context.mWbMultipliers[0] * 256.0f, static_cast<float>(wb[0]));
  EXPECT_FLOAT_EQ(context.mWbMultipliers[1], 1.0f);
  EXPECT_FLOAT_EQ(context.mWbMultipliers[2] * 256.0f, static_cast<float>(wb[1]));
  const std::vector<int> wb3000 = Numbers(Last(tags, "WB_RBLevels3000K"));
  ASSERT_GE(wb3000.size(), 2u);
  // The 3000 K pair goes into the A set, with the same scale of 256.
  EXPECT_FLOAT_EQ(context.mWbMultipliersA[0] * 256.0f, static_cast<float>(wb3000[0]));
  EXPECT_FLOAT_EQ(context.mWbMultipliersA[2] * 256.0f, static_cast<float>(wb3000[1]));

  // Crop (left, top, width, height) and aspect frame (inclusive, relative to the crop).
  const int left = Numbers(Last(tags, "CropLeft")).at(0);
  const int top = Numbers(Last(tags, "CropTop")).at(0);
  const int width = Numbers(Last(tags, "CropWidth")).at(0);
  const int height = Numbers(Last(tags, "CropHeight")).at(0);
  // Crop is stored as left, exclusive right, top, exclusive bottom.
  EXPECT_EQ(context.mMakerNoteCrop[0], left);
  EXPECT_EQ(context.mMakerNoteCrop[1], left + width);
  EXPECT_EQ(context.mMakerNoteCrop[2], top);
  EXPECT_EQ(context.mMakerNoteCrop[3], top + height);
  const std::vector<int> frame = Numbers(Last(tags, "AspectFrame"));
  ASSERT_EQ(frame.size(), 4u);
  // exiftool reports x0, y0, x1, y1 inclusive and relative to the crop; stored values are absolute
  // with exclusive ends, so a crop left of 10 and x1 of 399 give 10 + 399 + 1 = 410.
  EXPECT_EQ(context.mAspectFrame[0], left + frame[0]);
  EXPECT_EQ(context.mAspectFrame[1], left + frame[2] + 1);
  EXPECT_EQ(context.mAspectFrame[2], top + frame[1]);
  EXPECT_EQ(context.mAspectFrame[3], top + frame[3] + 1);

  // Texts.
  EXPECT_EQ(std::string(context.mLensName), Last(tags, "LensModel"));
  EXPECT_EQ(std::string(context.mSerialNumber), Last(tags, "SerialNumber"));
  EXPECT_EQ(std::string(context.mLensSerialNumber), Last(tags, "LensSerialNumber"));

  // Focal-plane diagonal in millimetres against the 43.2 mm of 35 mm film.
  const double diagonal = std::stod(Last(tags, "FocalPlaneDiagonal"));
  // A diagonal of 17.3 mm (the rational 173/10) gives a crop factor of about 2.497.
  EXPECT_NEAR(context.mCropFactor, 43.2 / diagonal, 1e-5);

  // Picture mode.
  EXPECT_EQ(context.mPictureMode, PictureModeOf(Numbers(Last(tags, "PictureMode")).at(0)));
}

// Each case sets the note's form, the note's byte order, the file's byte order and an optional
// change to the typical values.
const ExiftoolCase kExiftoolCases[] = {
    {"NewFormLittleEndian", MakerNoteForm::kOlympus, false, false, nullptr},
    {"NewFormBigEndianNoteInLittleEndianFile", MakerNoteForm::kOlympus, true, false, nullptr},
    {"NewFormLittleEndianNoteInBigEndianFile", MakerNoteForm::kOlympus, false, true, nullptr},
    {"OldFormBigEndian", MakerNoteForm::kOlymp, true, true, nullptr},
    {"OldFormEpsonLittleEndian", MakerNoteForm::kEpson, false, false, nullptr},
    {"SpreadBlackLevelsMonotoneFrameInsideCrop", MakerNoteForm::kOlympus, false, false,
     [](OlympusMakerNoteValues& v) {
       // With RawInfo's black level and white balance removed, the reader must fall back to
       // ImageProcessing's values.
       v.rawInfoBlackLevel2.reset();
       v.rawInfoWbLevels.reset();
       // Levels that differ across channels, with a mean of 255.
       v.blackLevel2 = std::vector<uint16_t>{254, 255, 255, 256};
       // 256 exercises the mapping to 5.
       v.pictureMode = std::vector<uint16_t>{256, 0};
       v.aspectFrame = std::vector<uint16_t>{648, 0, 4535, 3887};
       v.focalPlaneDiagonal = std::make_pair(173u, 10u);
       v.equipmentFocalPlaneDiagonal = std::make_pair(173u, 10u);
       v.lensModel = "OLYMPUS M.25mm F1.2";
       v.serialNumber = "BJP229876";
       v.lensSerialNumber = "AC7201234";
     }},
    {"OtherPictureMode", MakerNoteForm::kOlympus, true, true,
     [](OlympusMakerNoteValues& v) { v.pictureMode = std::vector<uint16_t>{9}; }},
};

// Test names come from the case names, which is why they contain only letters.
INSTANTIATE_TEST_SUITE_P(Files, MakerNoteExiftool, ::testing::ValuesIn(kExiftoolCases),
                         [](const ::testing::TestParamInfo<ExiftoolCase>& info) { return std::string(info.param.name); });

}  // namespace

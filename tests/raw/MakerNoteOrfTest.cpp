// The maker note inside whole synthetic ORF files, read through ReadRawFile: both header forms, maker notes of
// either byte order inside files of either byte order, exiftool reading the same files, and seeded damage to
// the maker note of a real file layout.
#include "raw/MakerNote.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>


#include "RawReaderTestSupport.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "support/MakerNoteWriter.h"
#include "support/OrfWriter.h"

using testsupport::MakerNoteForm;
using testsupport::MakerNoteWriter;
using testsupport::OlympusMakerNoteValues;

namespace {

// A 60 x 40 packed file (cheap to decode) with the given maker note.
SyntheticOrf OrfWithNote(const std::string& header, const MakerNoteWriter& note) {
  SyntheticOrf orf;
  orf.header = header;
  orf.width = 60;
  orf.height = 40;
  orf.layout = 34717;
  orf.samples = MakeNoiseSamples(orf.width, orf.height, 7);
  orf.focalLength35 = 0;  // no EXIF crop factor: the maker note's focal-plane diagonal decides
  // The writer is captured by value because `note` is a reference that ends with this call. The
  // file writer calls the lambda with the offset where the block lands, so
  // CopiedMakerNoteIsTheWrittenBlock rebuilds the block at info.makerNoteOffset.
  orf.makerNote = [note](uint32_t at) { return note.Build(at); };
  return orf;
}

// Values whose crop and frame fit the 60 x 40 raw image.
OlympusMakerNoteValues SmallImageValues() {
  // Starts from the typical values and overrides only what must fit 60 x 40, since the typical
  // crop is 5184 x 3888 (see EveryTypicalValueArrives).
  OlympusMakerNoteValues v = testsupport::TypicalOlympusMakerNoteValues();
  // 17.3 mm in both directories gives a crop factor of 43.2 / 17.3, about 2.497, the value
  // ArrivesThroughTheRawReader checks.
  v.focalPlaneDiagonal = std::make_pair(173u, 10u);
  v.equipmentFocalPlaneDiagonal = std::make_pair(173u, 10u);
  // Columns 4 to 53 and rows 3 to 36 of the 60 x 40 image.
  v.cropLeft = 4;
  v.cropTop = 3;
  v.cropWidth = 50;
  v.cropHeight = 34;
  v.aspectFrame = std::vector<uint16_t>{5, 0, 44, 33};  // 40 x 34 inside the 50 x 34 crop
  return v;
}

// One file layout: a four-byte header whose first letter sets the file's byte order, the maker
// note's header form, and whether the note itself is written big-endian.
struct FileVariant {
  const char* name;
  const char* header;
  MakerNoteForm form;
  bool bigEndianNote;
};

// The OLYMPUS form appears in both byte orders inside files of both orders. The OLYMP form is read
// in the file's byte order (see OldFormReadsInTheFileByteOrder), so it appears only as a
// big-endian note in a big-endian file.
const FileVariant kFileVariants[] = {
    {"IIRO-OLYMPUS-II", "IIRO", MakerNoteForm::kOlympus, false},
    {"IIRO-OLYMPUS-MM", "IIRO", MakerNoteForm::kOlympus, true},
    {"MMOR-OLYMPUS-II", "MMOR", MakerNoteForm::kOlympus, false},
    {"MMOR-OLYMPUS-MM", "MMOR", MakerNoteForm::kOlympus, true},
    {"MMOR-OLYMP", "MMOR", MakerNoteForm::kOlymp, true},
    {"IIRS-EPSON", "IIRS", MakerNoteForm::kEpson, false},
};

class MakerNoteInOrf : public testing::TestWithParam<FileVariant> {
 protected:
  // Each test writes its files into its own folder.
  ScratchFolder mFolder;
};

// Makes gtest show the row's name in failure messages instead of the struct's bytes.
void PrintTo(const FileVariant& v, std::ostream* out) { *out << v.name; }

TEST_P(MakerNoteInOrf, ArrivesThroughTheRawReader) {
  const FileVariant& variant = GetParam();
  const MakerNoteWriter note = testsupport::BuildOlympusMakerNote(SmallImageValues(), variant.form, variant.bigEndianNote);
  const std::string path = mFolder.File("note.orf");
  ASSERT_TRUE(WriteOrf(path, OrfWithNote(variant.header, note)));

  ScopedContext c;
  ASSERT_EQ(ReadRawForTest(path, c.get()), kRawStatusOk);
  // "MMOR" gives 0x4D4D, and "IIRO" and "IIRS" give 0x4949.
  const uint16_t fileOrder = variant.header[0] == 'M' ? 0x4D4D : 0x4949;
  // The recorded maker-note order is the file's, even in rows such as IIRO-OLYMPUS-MM whose note
  // was written in the other order.
  EXPECT_EQ(c->mMakerNoteByteOrder, fileOrder);
  EXPECT_EQ(c->mByteOrder, fileOrder);
  EXPECT_FLOAT_EQ(c->mCropFactor, static_cast<float>(10 * 43.2 / 173));
  EXPECT_FLOAT_EQ(c->mWbMultipliers[0], 510 / 256.0f);  // RawInfo after ImageProcessing wins
  EXPECT_FLOAT_EQ(c->mWbMultipliers[2], 410 / 256.0f);
  EXPECT_FLOAT_EQ(c->mWbMultipliersA[2], 700 / 256.0f);
  EXPECT_FLOAT_EQ(c->mWbMultipliersB[0], 505 / 256.0f);
  // The typical values' black levels leave equalizing off. ExiftoolReportsTheSameValues uses
  // spread levels, which turn it on.
  EXPECT_FALSE(c->mEqualizeBlackLevels);
  EXPECT_STREQ(c->mSerialNumber, "BHK212345");
  EXPECT_STREQ(c->mLensSerialNumber, "ACG203456");
  EXPECT_STREQ(c->mLensName, "OLYMPUS M.12-40mm F2.8");
  EXPECT_TRUE(c->mHasLensInfo);
  EXPECT_EQ(c->mLensInfo[0], 12);
  EXPECT_EQ(c->mLensInfo[2], 40);
  EXPECT_EQ(c->mPictureMode, 2);
  ASSERT_NE(c->mDistortionModel, nullptr);
  EXPECT_EQ(c->mDistortionModel->mPlaneMode, 3);
  // Plane 1 holds the distortion terms unchanged, with the fourth written value first. The float
  // 1.01f widened to double compares exactly.
  EXPECT_EQ(c->mDistortionModel->mRadialCoefficients[1][0], static_cast<double>(1.01f));
  ASSERT_NE(c->mVignetteModel, nullptr);
  // The crop and frame reach the geometry: the crop (4..54, 3..37) becomes the default crop of the image
  // without its 2-pixel border, and the narrower aspect frame becomes the user crop.
  EXPECT_EQ(c->mDefaultCropOrigin[0], 2);
  // Row 1 is the crop's top row 3 less the 2-pixel border, just as column 2 is its left column 4
  // less the border.
  EXPECT_EQ(c->mDefaultCropOrigin[1], 1);
  EXPECT_EQ(c->mDefaultCropSize[0], 50);
  EXPECT_EQ(c->mDefaultCropSize[1], 34);
  // The aspect frame's columns 5 through 44 show as 5 and 45, because the right edge is one past
  // the last column.
  EXPECT_EQ(c->mDefaultUserCrop[1], 5);
  EXPECT_EQ(c->mDefaultUserCrop[3], 45);
}

INSTANTIATE_TEST_SUITE_P(Files, MakerNoteInOrf, testing::ValuesIn(kFileVariants),
                         [](const testing::TestParamInfo<FileVariant>& info) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so the dashes in the row names become underscores.
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST(MakerNoteInOrfFile, CopiedMakerNoteIsTheWrittenBlock) {
  ScratchFolder folder;
  const MakerNoteWriter note = testsupport::BuildOlympusMakerNote(SmallImageValues(), MakerNoteForm::kOlympus, true);
  OrfLayoutInfo info;
  const std::string path = folder.File("copy.orf");
  ASSERT_TRUE(WriteOrf(path, OrfWithNote("IIRO", note), &info));
  ScopedContext c;
  // Unlike the plain reads above, this one passes true as the last argument. The checks below
  // expect the context to then hold a copy of the maker note with its offset and length.
  ASSERT_EQ(ReadRawForTest(path, c.get(), RawLevels::kAsDecoded, true), kRawStatusOk);
  // Building again at the offset the layout reports must reproduce the exact bytes that were
  // written at that place.
  const std::vector<uint8_t> block = note.Build(info.makerNoteOffset);
  ASSERT_EQ(c->mMakerNoteLength, static_cast<int64_t>(block.size()));
  EXPECT_EQ(c->mMakerNoteOffset, info.makerNoteOffset);
  ASSERT_NE(c->mMakerNoteData, nullptr);
  // This comparison runs only after the lengths match, so memcmp stays inside both buffers.
  EXPECT_EQ(memcmp(c->mMakerNoteData, block.data(), block.size()), 0);
}

// exiftool reads the maker note of the same synthetic ORF: the values it reports are the ones the reader
// stored.
std::multimap<std::string, std::string> ExiftoolTags(const std::string& path, std::string* output) {
  std::multimap<std::string, std::string> tags;
  // -a keeps duplicate tags and -G1 prefixes each line with its group in brackets. -s prints tag
  // names and -n prints values as numbers. stderr is merged so that exiftool's errors appear in
  // the output shown on failure.
  FILE* pipe = popen(("exiftool -a -G1 -s -n '" + path + "' 2>&1").c_str(), "r");
  // With no pipe the map stays empty, and the caller's LensModel assertion then fails.
  if (pipe == nullptr) {
    return tags;
  }
  char buffer[4096];
  size_t n;
  // All output is kept in *output before parsing, so the caller can print it when the maker note
  // is missing.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output->append(buffer, n);
  }
  pclose(pipe);
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t close = line.find(']');
    const size_t colon = line.find(" : ");
    // Only lines of the form "[Group] Name : value" are parsed; every other line is skipped.
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) {
      continue;
    }
    // The name lies between the bracket and the " : " separator, padded with spaces that the next
    // two lines trim.
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    // For example, "[Olympus] LensModel : OLYMPUS M.12-40mm F2.8" is stored under
    // "Olympus:LensModel", with the text after the separator as its value.
    tags.emplace(line.substr(1, close - 1) + ":" + name, line.substr(colon + 3));
  }
  return tags;
}

// Equal keys in a multimap keep their insertion order, so this returns the last value exiftool
// printed for the tag in the Olympus group. It returns an empty string when none was printed.
std::string LastOlympus(const std::multimap<std::string, std::string>& tags, const std::string& name) {
  std::string value;
  const auto range = tags.equal_range("Olympus:" + name);
  for (auto it = range.first; it != range.second; ++it) {
    value = it->second;
  }
  return value;
}

TEST_P(MakerNoteInOrf, ExiftoolReportsTheSameValues) {
  // system returns nonzero when the shell finds no exiftool, and the test is then skipped rather
  // than failed.
  if (system("command -v exiftool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "exiftool is not installed";
  }
  const FileVariant& variant = GetParam();
  OlympusMakerNoteValues values = SmallImageValues();
  // Levels 254 to 256 differ by 2, which the reader keeps as four levels with equalizing on.
  values.rawInfoBlackLevel2 = std::vector<uint16_t>{254, 255, 255, 256};  // spread: kept apart
  const MakerNoteWriter note = testsupport::BuildOlympusMakerNote(values, variant.form, variant.bigEndianNote);
  const std::string path = mFolder.File("exiftool.orf");
  ASSERT_TRUE(WriteOrf(path, OrfWithNote(variant.header, note)));

  std::string output;
  const auto tags = ExiftoolTags(path, &output);
  ASSERT_FALSE(LastOlympus(tags, "LensModel").empty()) << "exiftool did not read the maker note:\n" << output;

  ScopedContext c;
  ASSERT_EQ(ReadRawForTest(path, c.get()), kRawStatusOk);
  EXPECT_EQ(LastOlympus(tags, "BlackLevel2"), "254 255 255 256");
  EXPECT_TRUE(c->mEqualizeBlackLevels);
  // exiftool prints the levels, while the reader stores them over 256. Multiplying back and
  // rounding recovers the integers, for example 2.0 gives 512.
  EXPECT_EQ(LastOlympus(tags, "WB_RBLevelsUsed"),
            std::to_string(std::lround(c->mWbMultipliers[0] * 256)) + " " +
                std::to_string(std::lround(c->mWbMultipliers[2] * 256)));
  EXPECT_EQ(LastOlympus(tags, "LensModel"), c->mLensName);
  EXPECT_EQ(LastOlympus(tags, "SerialNumber"), c->mSerialNumber);
  EXPECT_EQ(LastOlympus(tags, "LensSerialNumber"), c->mLensSerialNumber);
  // exiftool prints the diagonal as a decimal, so the crop factor derived from it is compared
  // within a tolerance.
  EXPECT_NEAR(43.2 / std::stod(LastOlympus(tags, "FocalPlaneDiagonal")), c->mCropFactor, 1e-5);
  // Only the first character of exiftool's text is compared with the single-digit mode the reader
  // stored.
  EXPECT_EQ(LastOlympus(tags, "PictureMode").substr(0, 1), std::to_string(c->mPictureMode));
  EXPECT_EQ(LastOlympus(tags, "CropWidth"), "50");
  EXPECT_EQ(LastOlympus(tags, "AspectFrame"), "5 0 44 33");
}

// Seeded damage to the maker note of a whole file: whatever the maker note holds, the raw reader ends with a
// status, closes the file and leaves only finite lens models.
TEST(MakerNoteInOrfFile, TwoThousandSeededMutationsThroughTheRawReader) {
  ScratchFolder folder;
  const std::string path = folder.File("fuzz.orf");
  // A fixed seed makes every round repeatable, and the failure message names the round.
  std::mt19937 random(77);
  // All three notes go into IIRO files: the OLYMPUS form in both byte orders, and the OLYMP form
  // little-endian.
  const MakerNoteWriter notes[] = {
      testsupport::BuildOlympusMakerNote(SmallImageValues(), MakerNoteForm::kOlympus, false),
      testsupport::BuildOlympusMakerNote(SmallImageValues(), MakerNoteForm::kOlympus, true),
      testsupport::BuildOlympusMakerNote(SmallImageValues(), MakerNoteForm::kOlymp, false),
  };
  std::vector<uint8_t> clean[3];
  OrfLayoutInfo info[3];
  for (int i = 0; i < 3; ++i) {
    // Each clean file is built once. info records where its maker note starts and how long it is,
    // and these bounds limit the mutations.
    clean[i] = BuildOrf(OrfWithNote("IIRO", notes[i]), &info[i]);
  }
  int accepted = 0;
  for (int round = 0; round < 2000; ++round) {
    const int which = round % 3;
    std::vector<uint8_t> bytes = clean[which];
    const uint32_t start = info[which].makerNoteOffset;
    const uint32_t length = info[which].makerNoteLength;
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // Values a damaged count or offset might hit: small counts, the distance from the note to the
    // end of the file and just short of it, the file size and one past it, and the signed and
    // unsigned 32-bit limits.
    const uint32_t edges[] = {0, 1, 4, 512, 513, 0xFFFF, size - start, size - start - 2, size, size + 1,
                              0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    // Each round makes 1 to 6 changes.
    const int mutations = 1 + static_cast<int>(random() % 6);
    for (int m = 0; m < mutations; ++m) {
      // Every change starts inside the maker note, so the rest of the file stays as built.
      const uint32_t at = start + random() % length;
      switch (random() % 3) {
        case 0:
          // Flips one bit of the chosen byte.
          bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 1:
          // Writes a 4-byte edge value, in host byte order, at the even address at or below `at`.
          // It writes only when four bytes from `at` fit inside the note.
          if (at + 4 <= start + length) {
            const uint32_t value = edges[random() % std::size(edges)];
            memcpy(&bytes[at & ~1u], &value, 4);
          }
          break;
        case 2: {
          // Writes the low 16 bits of an edge value at the even address at or below `at`.
          const uint16_t value = static_cast<uint16_t>(edges[random() % std::size(edges)]);
          memcpy(&bytes[at & ~1u], &value, 2);
          break;
        }
      }
    }
    ASSERT_TRUE(WriteBytes(path, bytes));
    ScopedContext c;
    // Even rounds read normalized levels and odd rounds read them as decoded. Every fifth round
    // also passes true as the last argument, so the settings are mixed.
    const int status = ReadRawForTest(path, c.get(), round % 2 == 0 ? RawLevels::kNormalized : RawLevels::kAsDecoded, round % 5 == 0);
    accepted += status == kRawStatusOk;
    // Whatever the status, the reader must leave no open file handle behind.
    EXPECT_EQ(c->mRawFileHandle, nullptr);
    if (c->mDistortionModel != nullptr) {
      for (const auto& plane : c->mDistortionModel->mRadialCoefficients) {
        for (double k : plane) EXPECT_TRUE(std::isfinite(k));
      }
    }
    if (c->mVignetteModel != nullptr) {
      for (double k : c->mVignetteModel->mCoefficients) EXPECT_TRUE(std::isfinite(k));
    }
    EXPECT_TRUE(std::isfinite(c->mCropFactor));
    // Stops at the first failing round and reports its number and status, so the round can be
    // replayed with the same seed.
    if (HasFailure()) {
      FAIL() << "round " << round << ", status " << status;
    }
  }
  // Damage to the maker note alone rarely makes the file unreadable.
  EXPECT_GT(accepted, 1000);
}

}  // namespace

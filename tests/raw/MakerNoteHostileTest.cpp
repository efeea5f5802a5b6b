// Broken and hostile maker notes: offsets past the end, counts too large, directories that point at each
// other, truncated files, and seeded random mutations. The reader must neither crash nor read outside the
// file (the sanitizer build checks that), must restore the byte order, and must never leave a lens model
// with coefficients that are not finite.
#include "raw/MakerNote.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw/RawImageContext.h"
#include "support/MakerNoteWriter.h"

using testsupport::MakerNoteDirectory;
using testsupport::MakerNoteForm;
using testsupport::MakerNoteWriter;

namespace {

constexpr uint16_t kII = 0x4949;
constexpr uint16_t kBefore = 0xBEEF;  // the byte order "in force" before each read

// The maker note sits at kNoteAt in a file of exactly kFileSize bytes.
constexpr uint32_t kNoteAt = 100;
constexpr uint32_t kFileSize = 16384;
// Offsets inside a new-form maker note count from its start.
constexpr uint32_t kPastEnd = kFileSize - kNoteAt;         // the first byte after the file
constexpr uint32_t kLastTwo = kFileSize - kNoteAt - 2;     // the last two bytes of the file

struct Context {
  RawImageContext c;
  Context() { c.mByteOrder = kBefore; }
  ~Context() {
    free(c.mDistortionModel);
    free(c.mVignetteModel);
  }
};

void ExpectSaneResult(const RawImageContext& c) {
  EXPECT_EQ(c.mByteOrder, kBefore);
  if (c.mDistortionModel != nullptr) {
    for (const auto& plane : c.mDistortionModel->mRadialCoefficients) {
      for (double k : plane) {
        EXPECT_TRUE(std::isfinite(k));
      }
    }
  }
  if (c.mVignetteModel != nullptr) {
    for (double k : c.mVignetteModel->mCoefficients) {
      EXPECT_TRUE(std::isfinite(k));
    }
  }
  EXPECT_TRUE(std::isfinite(c.mCropFactor));
  EXPECT_GT(c.mCropFactor, 0.0f);
  // Texts stay terminated within their 32-byte fields.
  EXPECT_LT(strnlen(c.mSerialNumber, sizeof c.mSerialNumber), sizeof c.mSerialNumber);
  EXPECT_LT(strnlen(c.mLensSerialNumber, sizeof c.mLensSerialNumber), sizeof c.mLensSerialNumber);
  EXPECT_LT(strnlen(c.mLensName, 32), size_t{32});
}

std::vector<uint8_t> FileWith(const MakerNoteWriter& writer) {
  std::vector<uint8_t> bytes = testsupport::PlaceMakerNote(writer, kNoteAt);
  EXPECT_LE(bytes.size(), kFileSize);
  bytes.resize(kFileSize, 0);
  return bytes;
}

void ReadFile(const std::vector<uint8_t>& bytes, Context* context, int64_t at = kNoteAt) {
  ASSERT_TRUE(testsupport::ReadMakerNoteFromBytes(bytes, at, kII, &context->c));
  ExpectSaneResult(context->c);
}

struct HostileCase {
  const char* name;
  std::function<void(MakerNoteWriter&)> build;
  // What must hold afterwards besides the general checks (null: only those).
  std::function<void(const RawImageContext&)> check;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class MakerNoteHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(MakerNoteHostile, IsSkippedSafely) {
  MakerNoteWriter writer(MakerNoteForm::kOlympus, false);
  GetParam().build(writer);
  Context context;
  ReadFile(FileWith(writer), &context);
  if (GetParam().check) {
    GetParam().check(context.c);
  }
}

MakerNoteDirectory Ip(const std::function<void(MakerNoteDirectory&)>& fill) {
  MakerNoteDirectory d;
  fill(d);
  return d;
}

// Values that none of the skipped tags may have changed.
void ExpectUntouched(const RawImageContext& c) {
  const RawImageContext fresh;
  EXPECT_EQ(c.mCropFactor, fresh.mCropFactor);
  EXPECT_EQ(memcmp(c.mBlackLevels, fresh.mBlackLevels, sizeof c.mBlackLevels), 0);
  EXPECT_EQ(memcmp(c.mWbMultipliers, fresh.mWbMultipliers, sizeof c.mWbMultipliers), 0);
  EXPECT_EQ(memcmp(c.mWbMultipliersA, fresh.mWbMultipliersA, sizeof c.mWbMultipliersA), 0);
  EXPECT_EQ(memcmp(c.mWbMultipliersB, fresh.mWbMultipliersB, sizeof c.mWbMultipliersB), 0);
  EXPECT_STREQ(c.mSerialNumber, "");
  EXPECT_STREQ(c.mLensSerialNumber, "");
  EXPECT_STREQ(c.mLensName, "");
  EXPECT_EQ(c.mDistortionModel, nullptr);
  EXPECT_EQ(c.mVignetteModel, nullptr);
  EXPECT_FALSE(c.mEqualizeBlackLevels);
}

const HostileCase kHostileCases[] = {
    {"ValuesPastTheEnd",
     [](MakerNoteWriter& w) {
       for (uint32_t offset : {kPastEnd, kLastTwo, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
         w.Main().Raw(0x0205, 5, 1, offset).Raw(0x1012, 3, 4, offset);
       }
       w.Main().SubDirectory(0x2010, Ip([](MakerNoteDirectory& d) {
         for (uint32_t offset : {kPastEnd, 0xFFFFFFFFu}) {
           d.Raw(0x0101, 2, 32, offset).Raw(0x0103, 5, 1, offset).Raw(0x0202, 2, 32, offset);
           d.Raw(0x0203, 2, 32, offset);
         }
       }));
       w.Main().SubDirectory(0x2040, Ip([](MakerNoteDirectory& d) {
         for (uint32_t offset : {kPastEnd, kLastTwo, 0xFFFFFFFFu}) {
           d.Raw(0x0100, 3, 4, offset).Raw(0x0102, 3, 4, offset).Raw(0x010A, 3, 4, offset);
           d.Raw(0x0600, 3, 4, offset).Raw(0x0801, 3, 8, offset).Raw(0x1113, 3, 4, offset);
           d.Raw(0x150A, 11, 4, offset).Raw(0x150C, 11, 6, offset);
         }
       }));
       w.Main().SubDirectory(0x3000, Ip([](MakerNoteDirectory& d) { d.Raw(0x0600, 3, 4, 0xFFFFFFF0u); }));
     },
     [](const RawImageContext& c) {
       ExpectUntouched(c);
       const int32_t zero[4] = {};
       EXPECT_EQ(memcmp(c.mAspectFrame, zero, sizeof zero), 0);
     }},
    {"SubDirectoriesPastTheEnd",
     [](MakerNoteWriter& w) {
       w.Main()
           .Raw(0x2010, 13, 1, kPastEnd)
           .Raw(0x2020, 13, 1, kLastTwo)
           .Raw(0x2040, 13, 1, 0xFFFFFFFFu)
           .Raw(0x3000, 13, 1, 0x80000000u);
     },
     [](const RawImageContext& c) { ExpectUntouched(c); }},
    {"HugeCounts",
     [](MakerNoteWriter& w) {
       w.Main().SubDirectory(0x2010, Ip([](MakerNoteDirectory& d) {
         d.Raw(0x0101, 2, 0xFFFFFFFFu, 40).Raw(0x0203, 2, 0xFFFFFFFFu, kLastTwo);
       }));
       w.Main().SubDirectory(0x2040, Ip([](MakerNoteDirectory& d) {
         d.Raw(0x0801, 3, 0xFFFFFFFFu, 40);
         d.Raw(0x0801, 3, 0x80000000u, 40);
         d.Raw(0x0801, 3, kFileSize / 2, 40);  // more values than the file could hold from there
         d.Raw(0x0100, 3, 0xFFFFFFFFu, 40);
       }));
     },
     [](const RawImageContext& c) {
       EXPECT_EQ(c.mVignetteModel, nullptr);
       EXPECT_EQ(c.mWbMultipliers[0], 0.0f);
     }},
    {"TextStraddlingTheEndIsCut",
     [](MakerNoteWriter& w) {
       w.Main().SubDirectory(0x2010, Ip([](MakerNoteDirectory& d) { d.Raw(0x0203, 2, 32, kLastTwo); }));
     },
     [](const RawImageContext& c) { EXPECT_STREQ(c.mLensName, ""); }},  // the file ends in zeros
    {"DirectoryPointingAtItself",
     [](MakerNoteWriter& w) {
       // The main directory is at 12 in a new-form note; every sub-directory tag points back at it.
       w.Main().Raw(0x2010, 13, 1, 12).Raw(0x2020, 13, 1, 12).Raw(0x2040, 13, 1, 12).Raw(0x3000, 13, 1, 12);
       w.Main().Shorts(0x1017, {512, 64});
     },
     [](const RawImageContext& c) { EXPECT_FLOAT_EQ(c.mWbMultipliers[0], 2.0f); }},
    {"SameImageProcessingTwiceIsReadOnce",
     [](MakerNoteWriter& w) {
       // Read twice, the aspect frame would be shifted by the crop origin twice.
       w.Main().SubDirectory(0x2040, Ip([](MakerNoteDirectory& d) {
         d.Shorts(0x0612, {10, 0}).Shorts(0x0613, {12, 0}).Longs(0x0614, {400}).Longs(0x0615, {300});
         d.Shorts(0x1113, {0, 0, 399, 299});
       }));
       // A second entry with the same value: the first sub-directory starts right after the main directory
       // (2 + 2 x 12 + 4 bytes after its start at 12).
       w.Main().Raw(0x2040, 13, 1, 12 + 2 + 2 * 12 + 4);
     },
     [](const RawImageContext& c) {
       EXPECT_EQ(c.mAspectFrame[0], 10);
       EXPECT_EQ(c.mAspectFrame[1], 410);
       EXPECT_EQ(c.mAspectFrame[2], 12);
       EXPECT_EQ(c.mAspectFrame[3], 312);
     }},
    {"TooManyEntries",
     [](MakerNoteWriter& w) {
       MakerNoteDirectory big;
       for (int i = 0; i < 513; ++i) {
         big.Shorts(0x0600, {254, 255, 255, 256});
       }
       w.Main().SubDirectory(0x3000, std::move(big));
     },
     [](const RawImageContext& c) { EXPECT_FALSE(c.mEqualizeBlackLevels); }},
    {"NonFiniteLensCoefficients",
     [](MakerNoteWriter& w) {
       const float nan = std::numeric_limits<float>::quiet_NaN();
       const float inf = std::numeric_limits<float>::infinity();
       w.Main().SubDirectory(0x2040, Ip([&](MakerNoteDirectory& d) {
         d.Floats(0x150A, {0.1f, nan, 0.0f, 1.0f});
         d.Floats(0x150A, {0.1f, 0.0f, -inf, 1.0f});
       }));
     },
     [](const RawImageContext& c) { EXPECT_EQ(c.mDistortionModel, nullptr); }},
    {"NonFiniteLateralColourIsNotFolded",
     [](MakerNoteWriter& w) {
       const float nan = std::numeric_limits<float>::quiet_NaN();
       w.Main().SubDirectory(0x2040, Ip([&](MakerNoteDirectory& d) {
         d.Floats(0x150A, {0.1f, 0.0f, 0.0f, 1.0f});
         d.Floats(0x150C, {0.01f, 0.0f, nan, 0.0f, 0.0f, 0.0f});
       }));
     },
     [](const RawImageContext& c) {
       ASSERT_NE(c.mDistortionModel, nullptr);
       EXPECT_EQ(c.mDistortionModel->mPlaneMode, 1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, MakerNoteHostile, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(MakerNoteHostileFile, MakerNoteOffsetOutsideTheFile) {
  MakerNoteWriter writer(MakerNoteForm::kOlympus, false);
  writer.Main().Shorts(0x1017, {512, 64});
  const std::vector<uint8_t> bytes = FileWith(writer);
  for (int64_t at : {int64_t{-1}, int64_t{-100}, int64_t{kFileSize}, int64_t{kFileSize} - 9, int64_t{kFileSize} - 5,
                     int64_t{1} << 40, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(at);
    Context context;
    ReadFile(bytes, &context, at);
    EXPECT_EQ(context.c.mWbMultipliers[0], 0.0f);
  }
}

TEST(MakerNoteHostileFile, NoOpenFileChangesNothing) {
  Context context;
  ReadOlympusMakernote(0, kII, &context.c);
  EXPECT_EQ(context.c.mByteOrder, kBefore);
  ReadOlympusMakernote(0, kII, nullptr);
}

TEST(MakerNoteHostileFile, EveryTruncationOfATypicalNote) {
  for (MakerNoteForm form : {MakerNoteForm::kOlympus, MakerNoteForm::kOlymp}) {
    const MakerNoteWriter writer =
        testsupport::BuildOlympusMakerNote(testsupport::TypicalOlympusMakerNoteValues(), form, false);
    const std::vector<uint8_t> whole = testsupport::PlaceMakerNote(writer, kNoteAt);
    for (size_t size = 0; size <= whole.size(); ++size) {
      const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      Context context;
      ReadFile(cut, &context);
      if (HasFailure()) {
        FAIL() << "file cut at " << size;
      }
    }
  }
}

TEST(MakerNoteHostileFile, VignettingWorkIsBounded) {
  // Two valid tables of 600 000 values: the first is fitted; the second would take the maker note past its
  // budget of fitted values and is refused, so the first model stays.
  const uint32_t n = 600000;
  std::vector<uint16_t> falling(n);
  std::vector<uint16_t> rising(n);
  for (uint32_t i = 0; i < n; ++i) {
    falling[i] = static_cast<uint16_t>(60000 - i / 20);
    rising[i] = static_cast<uint16_t>(30000 + i / 20);
  }
  MakerNoteWriter writer(MakerNoteForm::kOlympus, false);
  MakerNoteDirectory ip;
  ip.Shorts(0x0801, falling).Shorts(0x0801, rising);
  writer.Main().SubDirectory(0x2040, std::move(ip));
  Context context;
  ASSERT_TRUE(testsupport::ReadMakerNoteFromBytes(testsupport::PlaceMakerNote(writer, 0), 0, kII, &context.c));
  ASSERT_NE(context.c.mVignetteModel, nullptr);
  // Falling samples mean a darker edge: a negative falloff 1 - s[0] / s[i] at the edge.
  const double* k = context.c.mVignetteModel->mCoefficients;
  EXPECT_LT(k[0] + k[1] + k[2] + k[3] + k[4], 0.0);
}

// The reader started at every byte of a file (a maker-note offset that points anywhere): both byte orders,
// a typical note's file and the shared broken ORF files.
TEST(MakerNoteHostileFile, StartedAtEveryOffset) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  files.emplace_back("typical", testsupport::PlaceMakerNote(
                                    testsupport::BuildOlympusMakerNote(testsupport::TypicalOlympusMakerNoteValues(),
                                                                       MakerNoteForm::kOlympus, true),
                                    8, 8));
  const std::string brokenDir = std::string(TALVOREN_SHARED_DIR) + "/testdata/bad-orf/";
  for (const char* name : {"exiv2_POC12.orf", "exiv2_POC13.orf", "exiv2_POC5.orf", "exiv2_POC6.orf",
                           "file-type_fixture.orf", "file-format_sample.orf",
                           "theseus_wikidata-105855634-sig.orf", "theseus_wikidata-105855669-sig.orf"}) {
    FILE* file = fopen((brokenDir + name).c_str(), "rb");
    if (file == nullptr) {
      continue;
    }
    std::vector<uint8_t> bytes;
    int c;
    while ((c = fgetc(file)) != EOF) {
      bytes.push_back(static_cast<uint8_t>(c));
    }
    fclose(file);
    files.emplace_back(name, std::move(bytes));
  }
  if (files.size() == 1) {
    RecordProperty("broken_orf_files", "absent");
  }
  for (const auto& [name, bytes] : files) {
    FILE* file = testsupport::TemporaryFileWith(bytes);
    ASSERT_NE(file, nullptr);
    for (size_t at = 0; at <= bytes.size(); ++at) {
      for (uint16_t order : {kII, uint16_t{0x4D4D}}) {
        Context context;
        context.c.mRawFileHandle = file;
        ReadOlympusMakernote(static_cast<int64_t>(at), order, &context.c);
        context.c.mRawFileHandle = nullptr;
        ExpectSaneResult(context.c);
      }
    }
    fclose(file);
    if (HasFailure()) {
      FAIL() << name;
    }
  }
}

// Seeded random damage to a typical maker note: bit flips, words set to counts and offsets that are too
// large or just past the end, and truncation.
TEST(MakerNoteFuzz, TwoThousandSeededMutations) {
  const testsupport::OlympusMakerNoteValues values = testsupport::TypicalOlympusMakerNoteValues();
  const MakerNoteWriter writers[] = {
      testsupport::BuildOlympusMakerNote(values, MakerNoteForm::kOlympus, false),
      testsupport::BuildOlympusMakerNote(values, MakerNoteForm::kOlympus, true),
      testsupport::BuildOlympusMakerNote(values, MakerNoteForm::kOlymp, false),
  };
  std::mt19937 random(20240601);
  for (int round = 0; round < 2000; ++round) {
    const MakerNoteWriter& writer = writers[round % 3];
    std::vector<uint8_t> bytes = testsupport::PlaceMakerNote(writer, kNoteAt, 64);
    const size_t noteEnd = bytes.size() - 64;
    const uint32_t fileSize = static_cast<uint32_t>(bytes.size());
    const uint32_t interesting[] = {0,          1,           2,           4,           511,        512,
                                    513,        0xFFFF,      fileSize,    fileSize - 1, fileSize + 1,
                                    fileSize - kNoteAt, fileSize - kNoteAt - 2, 0x7FFFFFFF, 0x80000000,
                                    0xFFFFFFFF, 0xFFFFFFFE};
    const int mutations = 1 + static_cast<int>(random() % 6);
    for (int m = 0; m < mutations; ++m) {
      const size_t at = kNoteAt + random() % (noteEnd - kNoteAt);
      switch (random() % 4) {
        case 0:  // flip a bit
          bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 1: {  // a 32-bit field (count or offset) set to an edge value
          const size_t word = at & ~size_t{1};
          if (word + 4 <= bytes.size()) {
            const uint32_t value = interesting[random() % std::size(interesting)];
            memcpy(&bytes[word], &value, 4);
          }
          break;
        }
        case 2: {  // a 16-bit field (entry count, tag or type) set to an edge value
          const size_t half = at & ~size_t{1};
          const uint16_t value = static_cast<uint16_t>(interesting[random() % std::size(interesting)]);
          memcpy(&bytes[half], &value, 2);
          break;
        }
        case 3:  // a random byte
          bytes[at] = static_cast<uint8_t>(random());
          break;
      }
    }
    if (random() % 4 == 0) {
      bytes.resize(kNoteAt + random() % (bytes.size() - kNoteAt));
    }
    Context context;
    ReadFile(bytes, &context);
    if (HasFailure()) {
      FAIL() << "round " << round;
    }
  }
}

}  // namespace

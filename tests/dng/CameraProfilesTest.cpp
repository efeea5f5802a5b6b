// The built-in camera profiles: every resource parses, is valid for three channels and writes back byte
// for byte; the model table's choices and constants; attaching a profile to a negative.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dng/CameraProfiles.h"
#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_stream.h"
#include "resources/BuiltinProfiles.h"

namespace {

// Serializes the profile with PutDCP into an in-memory stream, then rewinds and reads the whole
// stream back, so a test can compare the bytes with the resource they were parsed from.
std::vector<uint8> Written(const dng_camera_profile& p) {
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  p.PutDCP(s, true);
  s.Flush();
  std::vector<uint8> out(s.Length());
  s.SetReadPosition(0);
  s.Get(out.data(), static_cast<uint32>(out.size()));
  return out;
}

TEST(BuiltinProfiles, EveryResourceParsesValidatesAndWritesBackIdentically) {
  const auto resources = BuiltinProfileResources();
  ASSERT_EQ(resources.size(), 56u);
  // The tallies must add up to the resource count: 34 Adobe plus 22 maker gives 56, and the three
  // Adobe lengths give 26 + 4 + 4 = 34.
  int adobe = 0, maker = 0, len120664 = 0, len90424 = 0, len55816 = 0;
  for (const BuiltinProfileResource& r : resources) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(r.offset % 16, 0u);
    // An ASSERT rather than an EXPECT, so an entry running past the block stops the loop before
    // the data pointer below reads out of range.
    ASSERT_LE(r.offset + r.length, BuiltinProfileDataSize());
    const uint8* data = BuiltinProfileData() + r.offset;
    dng_memory_stream stream(data, r.length);
    dng_camera_profile p;
    ASSERT_TRUE(p.ParseExtended(stream));
    EXPECT_TRUE(p.IsValid(3));
    EXPECT_EQ(Written(p), std::vector<uint8>(data, data + r.length));
    EXPECT_EQ(p.CalibrationIlluminant1(), lsStandardLightA);
    EXPECT_EQ(p.CalibrationIlluminant2(), lsD65);
    EXPECT_FALSE(p.Copyright().empty());
    EXPECT_FALSE(p.ForwardMatrix1().IsEmpty());
    EXPECT_FALSE(p.ForwardMatrix2().IsEmpty());
    // Any key without the "adobe:" prefix is treated as a maker profile in the else branch.
    if (std::strncmp(r.key, "adobe:", 6) == 0) {
      ++adobe;
      EXPECT_EQ(p.Name(), "Adobe Standard");
      EXPECT_EQ(p.ProfileCalibrationSignature(), "com.adobe");
      EXPECT_EQ(p.EmbedPolicy(), pepAllowCopying);
      EXPECT_FALSE(p.HasToneCurve());
      ASSERT_TRUE(p.HasLookTable());
      EXPECT_EQ(p.LookTable().HueDivisions(), 36u);
      EXPECT_EQ(p.LookTable().SatDivisions(), 8u);
      EXPECT_EQ(p.LookTable().ValDivisions(), 16u);
      // Adobe resources come in three sizes, each with its own hue/sat map layout. 120664 bytes
      // holds 90 hue divisions and 30 saturation divisions, 90424 holds 180 and 8, and any other
      // length must be 55816 with no first hue/sat map.
      if (r.length == 120664) {
        ++len120664;
        EXPECT_EQ(p.HueSatDeltas1().HueDivisions(), 90u);
        EXPECT_EQ(p.HueSatDeltas2().SatDivisions(), 30u);
      } else if (r.length == 90424) {
        ++len90424;
        EXPECT_EQ(p.HueSatDeltas1().HueDivisions(), 180u);
        EXPECT_EQ(p.HueSatDeltas2().SatDivisions(), 8u);
      } else {
        ++len55816;
        EXPECT_EQ(r.length, 55816u);
        EXPECT_FALSE(p.HueSatDeltas1().IsValid());
      }
    } else {
      ++maker;
      EXPECT_EQ(p.Name().rfind("Talvoren Standard v2 (Olympus ", 0), 0u);
      // Takes the text between the first '(' and the last character. For example, "Talvoren
      // Standard v2 (Olympus E-M5 Mark II)" gives "Olympus E-M5 Mark II", which must equal the
      // model restriction.
      const std::string inner = p.Name().substr(p.Name().find('(') + 1, p.Name().size() - p.Name().find('(') - 2);
      EXPECT_EQ(p.UniqueCameraModelRestriction(), inner);
      EXPECT_TRUE(p.ProfileCalibrationSignature().empty());
      EXPECT_FALSE(p.HasLookTable());
      ASSERT_TRUE(p.HasToneCurve());
      EXPECT_EQ(p.ToneCurve().fCoord.size(), 1025u);
      EXPECT_EQ(p.HueSatDeltas1().HueDivisions(), 90u);
      EXPECT_GE(r.length, 73570u);
      EXPECT_LE(r.length, 73594u);
      // Of the maker profiles, only these two models are expected to allow embedding without
      // restriction; every other one is embed-if-used.
      const bool open = inner == "Olympus E-M10 Mark IV" || inner == "Olympus E-M1 Mark III";
      EXPECT_EQ(p.EmbedPolicy(), open ? pepNoRestrictions : pepEmbedIfUsed);
    }
  }
  EXPECT_EQ(adobe, 34);
  EXPECT_EQ(maker, 22);
  EXPECT_EQ(len120664, 26);
  EXPECT_EQ(len90424, 4);
  EXPECT_EQ(len55816, 4);
}

// Multiplying each forward matrix by the neutral (1, 1, 1) must give the D50 white point in XYZ,
// within 2e-4 per component.
TEST(BuiltinProfiles, ForwardMatricesMapNeutralToD50) {
  for (const BuiltinProfileResource& r : BuiltinProfileResources()) {
    dng_memory_stream stream(BuiltinProfileData() + r.offset, r.length);
    dng_camera_profile p;
    ASSERT_TRUE(p.ParseExtended(stream));
    for (const dng_matrix* fm : {&p.ForwardMatrix1(), &p.ForwardMatrix2()}) {
      const dng_vector xyz = *fm * dng_vector_3(1.0, 1.0, 1.0);
      EXPECT_NEAR(xyz[0], 0.9642, 2e-4) << r.key;
      EXPECT_NEAR(xyz[1], 1.0, 2e-4) << r.key;
      EXPECT_NEAR(xyz[2], 0.8252, 2e-4) << r.key;
    }
  }
}

// What one profile choice produced: the negative's as-shot profile name and embed policy, the
// constants ChooseCameraProfile returned, and AttachCameraProfile's status (0 on success).
struct Chosen {
  std::string name;
  uint32 policy = 0;
  CameraProfileConstants constants;
  int attach = 0;
};

// Runs the real path with fixed white-balance multipliers {2.25, 1, 1.5}. ChooseCameraProfile
// writes the chosen profile into a memory stream, and AttachCameraProfile reads it into a fresh
// negative. Name and policy are filled in only when the attach returns 0. In that case, whichever
// kind was chosen, the negative must hold exactly one profile, signed "com.adobe".
Chosen Choose(const char* model, int profileType, uint32 iso = 200, const char* make = "OLYMPUS CORPORATION") {
  Chosen c;
  dng_memory_stream stream(gDefaultDNGMemoryAllocator, nullptr, 65536);
  const float wbB[3] = {2.25f, 1.0f, 1.5f};
  c.constants = ChooseCameraProfile(make, model, iso, wbB, profileType, stream);
  dng_host host;
  auto negative = dng_negative::Make(host);
  c.attach = AttachCameraProfile(stream, *negative);
  if (c.attach == 0) {
    c.name = negative->AsShotProfileName();
    c.policy = negative->ProfileByIndex(0).EmbedPolicy();
    EXPECT_EQ(negative->ProfileByIndex(0).ProfileCalibrationSignature(), "com.adobe");
    EXPECT_EQ(negative->ProfileCount(), 1u);
  }
  return c;
}

// FindCameraModelRow must prefer the longest matching prefix: "E-M10MarkIV" finds row 4, not row 7
// of "E-M10". The lowercase "e-m1markii" still finds row 10. Unknown, empty or partial names such
// as "E-M" give row 0.
TEST(ModelTable, LongerPrefixesComeFirst) {
  const struct {
    const char* model;
    int row;
  } cases[] = {{"E-M10MarkIV", 4},  {"E-M10MarkIII", 5}, {"E-M10", 7},       {"E-M1MarkIII", 9}, {"E-M1X", 8},
               {"E-M1", 11},        {"e-m1markii", 10},  {"E-M5MarkIIIs", 1}, {"E-PL1s", 21},     {"STYLUS1,1s", 32},
               {"STYLUS1", 33},     {"XZ-2", 35},        {"E-M2", 0},         {"", 0},            {"E-M", 0}};
  for (const auto& c : cases) EXPECT_EQ(FindCameraModelRow(c.model), c.row) << c.model;
}

// Types 0 and 2 pick Adobe Standard and 1 and 3 the maker profile. When a model's row has no maker
// profile, as for E-PL3, type 1 falls back to Adobe Standard.
TEST(ModelTable, ProfileTypeChoosesTheKind) {
  for (int type : {0, 2}) EXPECT_EQ(Choose("E-M5MarkII", type).name, "Adobe Standard") << type;
  for (int type : {1, 3}) {
    EXPECT_EQ(Choose("E-M5MarkII", type).name, "Talvoren Standard v2 (Olympus E-M5 Mark II)") << type;
  }
  EXPECT_EQ(Choose("E-PL3", 1).name, "Adobe Standard");  // no maker profile in that row
  EXPECT_EQ(Choose("E-PL5", 1).name, "Talvoren Standard v2 (Olympus E-PL5)");
}

// For this model the first reference multipliers are all zero. The baseline exposure offset
// depends on ISO: 0.32 at the default ISO 200, but -0.5 at ISO 100.
TEST(ModelTable, EM10MarkIVHasNoCalibrationAndAnOpenMakerProfile) {
  const Chosen c = Choose("E-M10MarkIV", 1);
  ASSERT_EQ(c.attach, 0);
  EXPECT_EQ(c.name, "Talvoren Standard v2 (Olympus E-M10 Mark IV)");
  EXPECT_EQ(c.policy, pepNoRestrictions);
  for (float r : c.constants.mReference1) EXPECT_EQ(r, 0.0f);
  EXPECT_DOUBLE_EQ(c.constants.mBaselineExposureOffset, 0.32);
  EXPECT_DOUBLE_EQ(Choose("E-M10MarkIV", 1, 100).constants.mBaselineExposureOffset, -0.5);
}

// For E-M1MarkII, ISO 101 already gets the ISO 200 offset of 0.81, while ISO 64 gets -0.84. E-M5
// at ISO 64 gets 0.5.
TEST(ModelTable, BaselineExposureDependsOnIso) {
  EXPECT_DOUBLE_EQ(Choose("E-M1MarkII", 0, 64).constants.mBaselineExposureOffset, -0.84);
  EXPECT_DOUBLE_EQ(Choose("E-M1MarkII", 0, 200).constants.mBaselineExposureOffset, 0.81);
  EXPECT_DOUBLE_EQ(Choose("E-M1MarkII", 0, 101).constants.mBaselineExposureOffset, 0.81);
  EXPECT_DOUBLE_EQ(Choose("E-M5", 0, 64).constants.mBaselineExposureOffset, 0.5);
}

TEST(ModelTable, TG6HasBothCalibrations) {
  const Chosen c = Choose("TG-6", 1);
  ASSERT_EQ(c.attach, 0);
  EXPECT_EQ(c.constants.mBaselineNoise, 300);
  EXPECT_EQ(c.constants.mBaselineSharpness, 133);
  EXPECT_EQ(c.constants.mReference1[0], 1.6793667f);
  EXPECT_EQ(c.constants.mReference1[2], 1.804688f);
  EXPECT_EQ(c.constants.mReference2[0], 1.0703442f);
  EXPECT_EQ(c.constants.mReference2[1], 1.0f);
  EXPECT_EQ(c.constants.mReference2[2], 3.0156612f);
  EXPECT_DOUBLE_EQ(c.constants.mBaselineExposureOffset, -0.22);
}

// For this model the first reference multipliers are the image's own white-balance values that
// Choose passes in.
TEST(ModelTable, AirUsesTheImagesOwnMultipliers) {
  const Chosen c = Choose("AIR-A01", 0);
  EXPECT_EQ(c.constants.mReference1[0], 2.25f);
  EXPECT_EQ(c.constants.mReference1[1], 1.0f);
  EXPECT_EQ(c.constants.mReference1[2], 1.5f);
}

// An unknown model or a non-Olympus make makes attaching fail with kCameraProfileError (-1193),
// and the constants keep their defaults. The make comparison ignores case: lowercase "olympus
// imaging corp." still attaches.
TEST(ModelTable, UnknownModelsAndMakesGetNoProfile) {
  const Chosen unknown = Choose("E-M2", 1);
  EXPECT_EQ(unknown.attach, kCameraProfileError);
  EXPECT_EQ(unknown.attach, -1193);
  EXPECT_EQ(unknown.constants.mBaselineExposureOffset, 0.0);
  EXPECT_EQ(unknown.constants.mBaselineNoise, 100);
  EXPECT_EQ(unknown.constants.mBaselineSharpness, 133);
  EXPECT_EQ(unknown.constants.mReference1[0], 0.0f);
  const Chosen other = Choose("E-M5", 1, 200, "Canon");
  EXPECT_EQ(other.attach, -1193);
  EXPECT_EQ(Choose("E-M5", 1, 200, "olympus imaging corp.").attach, 0);
}

// A single corrupted count byte in a real resource is enough: the attach must fail with -1193 and
// leave the negative without any profile.
TEST(ModelTable, DamagedProfileDataIsRefusedAndLeavesTheNegativeAlone) {
  const BuiltinProfileResource* r = FindBuiltinProfile("adobe:E-M5");
  ASSERT_NE(r, nullptr);
  std::vector<uint8> bytes(BuiltinProfileData() + r->offset, BuiltinProfileData() + r->offset + r->length);
  bytes[10 + 12 * 1 + 4] = 0xFF;  // second entry's count
  dng_memory_stream stream(bytes.data(), static_cast<uint32>(bytes.size()));
  dng_host host;
  auto negative = dng_negative::Make(host);
  EXPECT_EQ(AttachCameraProfile(stream, *negative), -1193);
  EXPECT_EQ(negative->ProfileCount(), 0u);
}

}  // namespace

namespace {

// exiftool reads a built-in maker profile as a DCP with the names, dimensions and policy we wrote.
TEST(BuiltinProfiles, ExiftoolReadsAMakerProfile) {
  // The test is skipped, not failed, when exiftool cannot be run.
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  const BuiltinProfileResource* r = FindBuiltinProfile("maker:E-M10MarkIV");
  ASSERT_NE(r, nullptr);
  // The profile bytes go to a unique temporary file, which is unlinked before the assertions so a
  // failing check does not leave it behind.
  char path[] = "/tmp/talvoren-dcp-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, BuiltinProfileData() + r->offset, r->length), static_cast<ssize_t>(r->length));
  close(fd);
  // The -s -s option makes exiftool print bare tag names, so each expected line below reads "Tag:
  // value".
  const std::string cmd = std::string("exiftool -s -s -FileType -UniqueCameraModel -ProfileName "
                                      "-ProfileEmbedPolicy -ProfileHueSatMapDims -CalibrationIlluminant1 ") +
                          path + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  unlink(path);
  EXPECT_NE(out.find("FileType: DCP"), std::string::npos) << out;
  EXPECT_NE(out.find("UniqueCameraModel: Olympus E-M10 Mark IV"), std::string::npos) << out;
  EXPECT_NE(out.find("ProfileName: Talvoren Standard v2 (Olympus E-M10 Mark IV)"), std::string::npos) << out;
  EXPECT_NE(out.find("ProfileEmbedPolicy: No Restrictions"), std::string::npos) << out;
  EXPECT_NE(out.find("ProfileHueSatMapDims: 90 30 1"), std::string::npos) << out;
  EXPECT_NE(out.find("CalibrationIlluminant1: Standard Light A"), std::string::npos) << out;
}

}  // namespace

// Camera profiles: the DCP layout written and read back byte for byte, validity rules, and damaged or
// hostile profile data refused without a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_stream.h"

namespace {

// Builds a two-illuminant profile with colour and forward matrices, two hue/sat maps, a tone curve
// and, optionally, a look table. The caller owns the returned object, and the tests hold it in a
// unique_ptr.
dng_camera_profile* MakeProfile(bool withLook) {
  auto* p = new dng_camera_profile;
  p->SetName("Test Profile");
  p->SetColorMatrix1(dng_matrix_3by3(0.9033, -0.3597, 0.026, -0.2351, 0.97, 0.3111, -0.0181, 0.0807, 0.5838));
  p->SetColorMatrix2(dng_matrix_3by3(0.838, -0.263, -0.0639, -0.2887, 1.0725, 0.2496, -0.0627, 0.1427, 0.5438));
  p->SetCalibrationIlluminant1(lsStandardLightA);
  p->SetCalibrationIlluminant2(lsD65);
  p->SetForwardMatrix1(dng_matrix_3by3(0.7003, 0.1398, 0.1243, 0.2528, 0.713, 0.0342, 0.0006, 0.017, 0.8075));
  p->SetForwardMatrix2(dng_matrix_3by3(0.6331, 0.159, 0.1722, 0.2285, 0.72, 0.0515, 0.0043, 0.0295, 0.7913));
  p->SetProfileCalibrationSignature("com.adobe");
  p->SetCopyright("Copyright test");
  p->SetEmbedPolicy(pepEmbedIfUsed);
  p->SetUniqueCameraModelRestriction("Olympus E-M10");
  dng_hue_sat_map m;
  m.SetDivisions(6, 3, 2);
  // Each entry gets a different hue shift, so a round trip that misplaced entries would not
  // compare equal.
  for (uint32 i = 0; i < m.DeltasCount(); ++i) m.Entry(i).fHueShift = 0.5f * i;
  p->SetHueSatDeltas1(m);
  p->SetHueSatDeltas2(m);
  if (withLook) {
    dng_hue_sat_map look;
    look.SetDivisions(4, 2, 3);
    p->SetLookTable(look);
  }
  dng_tone_curve curve;
  curve.fCoord = {{0.0f, 0.0f}, {0.25f, 0.2f}, {0.75f, 0.8f}, {1.0f, 1.0f}};
  p->SetToneCurve(curve);
  return p;
}

// Serialises the profile with PutDCP into a memory stream and then reads the whole stream back as
// bytes. Flush comes before Length and the read so that every written byte is included.
std::vector<uint8> Dcp(const dng_camera_profile& p) {
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  p.PutDCP(s, true);
  s.Flush();
  std::vector<uint8> out(s.Length());
  s.SetReadPosition(0);
  s.Get(out.data(), static_cast<uint32>(out.size()));
  return out;
}

// Returns whatever ParseExtended reports. The tests treat false as a refusal of the data.
bool Parse(const std::vector<uint8>& bytes, dng_camera_profile& p) {
  dng_memory_stream s(bytes.data(), static_cast<uint32>(bytes.size()));
  return p.ParseExtended(s);
}

TEST(CameraProfile, DcpHeaderAndRoundTrip) {
  std::unique_ptr<dng_camera_profile> p(MakeProfile(true));
  ASSERT_TRUE(p->IsValid(3));
  const std::vector<uint8> bytes = Dcp(*p);
  ASSERT_GE(bytes.size(), 8u);
  // The header is "II" (little-endian), then "RC", then a 32-bit directory offset whose low byte
  // is 8.
  EXPECT_EQ(bytes[0], 'I');
  EXPECT_EQ(bytes[1], 'I');
  EXPECT_EQ(bytes[2], 'R');
  EXPECT_EQ(bytes[3], 'C');
  EXPECT_EQ(bytes[4], 8);

  dng_camera_profile back;
  ASSERT_TRUE(Parse(bytes, back));
  EXPECT_TRUE(back.IsValid(3));
  EXPECT_EQ(back.Name(), "Test Profile");
  EXPECT_EQ(back.UniqueCameraModelRestriction(), "Olympus E-M10");
  EXPECT_EQ(back.EmbedPolicy(), pepEmbedIfUsed);
  EXPECT_EQ(back.CalibrationIlluminant2(), lsD65);
  EXPECT_EQ(back.ColorMatrix1(), p->ColorMatrix1());
  EXPECT_TRUE(back.HueSatDeltas1() == p->HueSatDeltas1());
  EXPECT_TRUE(back.LookTable() == p->LookTable());
  EXPECT_TRUE(back.ToneCurve() == p->ToneCurve());
  // Serialising the parsed profile again must reproduce the original bytes exactly.
  EXPECT_EQ(Dcp(back), bytes);
  EXPECT_EQ(back.Fingerprint(), p->Fingerprint());
}

TEST(CameraProfile, SignatureChangeClearsTheFingerprint) {
  std::unique_ptr<dng_camera_profile> p(MakeProfile(false));
  const std::vector<uint8> before = p->Fingerprint();
  EXPECT_TRUE(p->HasFingerprint());
  p->SetProfileCalibrationSignature("other");
  EXPECT_FALSE(p->HasFingerprint());
  // Once the signature changes, the fingerprint is no longer held and a different one results.
  EXPECT_NE(p->Fingerprint(), before);
  EXPECT_EQ(p->ProfileCalibrationSignature(), "other");
}

TEST(CameraProfile, ValidityRules) {
  std::unique_ptr<dng_camera_profile> p(MakeProfile(false));
  EXPECT_TRUE(p->IsValid(3));
  // This profile is accepted only for three colour planes.
  EXPECT_FALSE(p->IsValid(4));
  EXPECT_FALSE(p->IsValid(1));
  p->SetCalibrationIlluminant2(lsStandardLightA);  // two matrices need two different illuminants
  EXPECT_FALSE(p->IsValid(3));
  p->SetCalibrationIlluminant2(lsD65);
  dng_tone_curve bad;
  // The x coordinates go back from 0.5 to 0.4, so the curve is not increasing and the profile is
  // invalid.
  bad.fCoord = {{0.0f, 0.0f}, {0.5f, 0.5f}, {0.4f, 0.6f}, {1.0f, 1.0f}};
  p->SetToneCurve(bad);
  EXPECT_FALSE(p->IsValid(3));
  dng_camera_profile empty;
  // A default-constructed profile with nothing set is not valid.
  EXPECT_FALSE(empty.IsValid(3));
}

TEST(CameraProfile, EveryTruncationIsRefused) {
  std::unique_ptr<dng_camera_profile> p(MakeProfile(true));
  const std::vector<uint8> bytes = Dcp(*p);
  // Checks every prefix length up to 400, then every 37th length after that. n = 0 covers empty
  // input, and the full length is never reached.
  for (size_t n = 0; n < bytes.size(); n += (n < 400 ? 1 : 37)) {
    std::vector<uint8> cut(bytes.begin(), bytes.begin() + n);
    dng_camera_profile back;
    EXPECT_FALSE(Parse(cut, back)) << n;
    // A refused parse must not leave a usable profile behind.
    EXPECT_FALSE(back.IsValid(3));
  }
}

TEST(CameraProfile, HostileFieldsAreRefused) {
  std::unique_ptr<dng_camera_profile> p(MakeProfile(true));
  const std::vector<uint8> bytes = Dcp(*p);
  // The directory starts at offset 8 with a 16-bit entry count. Each 12-byte entry holds the tag
  // code at +0, the type at +2, the count at +4 and the value or offset at +8.
  const uint32 entries = bytes[8] | bytes[9] << 8;
  auto entryAt = [&](uint16 code) -> size_t {
    for (uint32 i = 0; i < entries; ++i) {
      const size_t e = 10 + 12 * i;
      if ((bytes[e] | bytes[e + 1] << 8) == code) return e;
    }
    // 0 means the tag was not found. No entry can start at 0 because entries begin at offset 10.
    return 0;
  };
  // Writes x in little-endian order.
  auto put32 = [](std::vector<uint8>& v, size_t at, uint32 x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8>(x >> (8 * i));
  };
  struct Case {
    const char* what;
    uint16 code;
    size_t field;  // 4: count, 8: value or offset
    uint32 value;
  } cases[] = {
      {"count past the end", tcProfileHueSatMapData1, 4, 0x10000000},
      {"offset past the end", tcProfileLookTableData, 8, 0xFFFFFF00},
      {"map data count not matching its dims", tcProfileHueSatMapData2, 4, 17},
      {"tone curve of an odd count", tcProfileToneCurve, 4, 7},
      {"colour matrix of 4 entries", tcColorMatrix1, 4, 4},
      {"text past the end", tcProfileName, 4, 0x7FFFFFFF},
  };
  // Each case corrupts one field of a fresh copy, so any refusal is caused by that field alone.
  for (const Case& c : cases) {
    std::vector<uint8> bad = bytes;
    const size_t e = entryAt(c.code);
    ASSERT_NE(e, 0u) << c.what;
    put32(bad, e + c.field, c.value);
    dng_camera_profile back;
    EXPECT_FALSE(Parse(bad, back)) << c.what;
  }
  // Absurd map dimensions: 65536 x 65536 x 65536.
  {
    std::vector<uint8> bad = bytes;
    const size_t e = entryAt(tcProfileHueSatMapDims);
    // Reads the little-endian offset of the dimension data and overwrites all three counts. 65536
    // cubed is 2^48 entries, which is more than a uint32 can hold.
    const uint32 off = bad[e + 8] | bad[e + 9] << 8 | bad[e + 10] << 16 | bad[e + 11] << 24;
    for (int i = 0; i < 3; ++i) put32(bad, off + 4 * i, 65536);
    dng_camera_profile back;
    EXPECT_FALSE(Parse(bad, back));
  }
  // A bad magic and a directory offset past the end.
  {
    std::vector<uint8> bad = bytes;
    // Byte 2 is part of the "RC" magic.
    bad[2] = 42;
    dng_camera_profile back;
    EXPECT_FALSE(Parse(bad, back));
    bad = bytes;
    put32(bad, 4, 0xFFFFFFF0);
    EXPECT_FALSE(Parse(bad, back));
  }
}

TEST(CameraProfile, RandomCorruptionNeverCrashes) {
  std::unique_ptr<dng_camera_profile> p(MakeProfile(true));
  const std::vector<uint8> bytes = Dcp(*p);
  // A fixed seed makes every run corrupt the same bytes.
  std::mt19937 rng(8);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8> bad = bytes;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Most damage goes to the header and directory, where it matters.
      const size_t at = (rng() % 4 != 0) ? rng() % std::min<size_t>(bad.size(), 10 + 12 * 20) : rng() % bad.size();
      bad[at] = static_cast<uint8>(rng());
    }
    dng_camera_profile back;
    // A corrupted profile that still parses is also validated and re-serialised, so crashes in
    // those paths are exercised too.
    if (Parse(bad, back)) {
      ++accepted;
      (void)back.IsValid(3);
      (void)Dcp(back);
    }
  }
  // The accepted count is only reported. The test passes as long as nothing crashes.
  SUCCEED() << accepted << " corrupted profiles still parsed";
}

}  // namespace

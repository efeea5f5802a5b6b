// Our DNG conformance check finds the faults it is there for: written files pass it, and each hand-made
// departure (a shortened per-sample tag, tags out of order, an odd value offset, strips and tiles that do not
// match the geometry, a type the format does not allow, a version below the features used, a broken opcode,
// a JPEG frame that does not fit its tile, a cut file) is reported by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dng/SaveDng.h"
#include "platform/StageCancel.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"
#include "support/DngCheck.h"
#include "support/SaveContext.h"
#include "support/ScratchFolder.h"
#include "xmp/XmpToolkit.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<uint32_t>(b[at + 3]) << 24;
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The position of the entry of `code` in the raw image's IFD (the first SubIFD when IFD 0 holds a
// thumbnail) or, with ifd0 set, in IFD 0; 0 when there is none.
size_t EntryOf(const Bytes& b, uint16_t code, bool ifd0 = false) {
  size_t ifd = Get32(b, 4);
  auto find = [&](size_t at, uint16_t c) -> size_t {
    for (uint32_t i = 0, n = Get16(b, at); i < n; ++i)
      if (Get16(b, at + 2 + 12 * i) == c) return at + 2 + 12 * i;
    return 0;
  };
  if (!ifd0) {
    if (const size_t sub = find(ifd, 330)) {
      const uint32_t count = Get32(b, sub + 4);
      ifd = count == 1 ? Get32(b, sub + 8) : Get32(b, Get32(b, sub + 8));
    }
  }
  return find(ifd, code);
}

// Where an entry's value bytes are.
size_t ValueOf(const Bytes& b, size_t entry) {
  static const uint32_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  const uint32_t bytes = kSizes[Get16(b, entry + 2)] * Get32(b, entry + 4);
  return bytes <= 4 ? entry + 8 : Get32(b, entry + 8);
}

bool Mentions(const std::vector<std::string>& faults, const std::string& text) {
  for (const std::string& f : faults)
    if (f.find(text) != std::string::npos) return true;
  return false;
}

class DngCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SXMPMeta::Initialize()); }

  // A file as the save stage writes it: previews, lens opcodes, and the given depth and compression.
  Bytes Written(int bits, int compression) {
    RawImageContext ctx;
    PrepareSaveContext(ctx, "OLYMPUS CORPORATION", "E-M1MarkIII", 100, 70, 2.0f, 1.0f, 1.5f);
    for (size_t i = 0; i < 100u * 70u * 3u; ++i) ctx.mRgb16Plane[i] = static_cast<uint16_t>((i * 2654435761u >> 9) & 0xFFF);
    // Levels of 12-bit data whose black was kept: BlackLevel and WhiteLevel, one value per plane.
    for (int c = 0; c < 4; ++c) {
      ctx.mBlackLevels[c] = static_cast<uint16_t>(64 + c);
      ctx.mWhiteLevels[c] = 4000;
    }
    ctx.mVignetteModel = static_cast<VignetteModel*>(calloc(1, sizeof(VignetteModel)));
    ctx.mVignetteModel->mCoefficients[0] = 0.2;
    ctx.mVignetteModel->mCenterX = ctx.mVignetteModel->mCenterY = 0.5;
    ctx.mDistortionModel = static_cast<LensDistortionModel*>(calloc(1, sizeof(LensDistortionModel)));
    ctx.mDistortionModel->mPlaneMode = 3;
    for (int p = 0; p < 3; ++p) ctx.mDistortionModel->mRadialCoefficients[p][0] = 1.0 + 0.001 * p;
    ctx.mDistortionModel->mCenterX = ctx.mDistortionModel->mCenterY = 0.5;
    wxString out = wxString::FromUTF8(folder_.file("P1010001.dng"));
    const int status = SaveDng("/photos/P1010001.ORF", out, &ctx, 1, bits, compression, true, true, true, 1, 1, 0,
                               true, true, true, 0, 1, 1, true);
    FreeRawImageContext(&ctx);
    EXPECT_EQ(status, 0);
    std::ifstream in(out.utf8_string(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::vector<std::string> Check(const Bytes& b) { return CheckDngBytes(b.data(), b.size()); }

  ScratchFolder folder_;
};

TEST_F(DngCheck, WrittenFilesPass) {
  for (const auto& [bits, compression] : {std::pair{16, 0}, {12, 0}, {16, 1}, {10, 1}, {8, 3}}) {
    SCOPED_TRACE(std::to_string(bits) + " bits, compression " + std::to_string(compression));
    const Bytes file = Written(bits, compression);
    DngLayout layout;
    const std::vector<std::string> faults = CheckDngBytes(file.data(), file.size(), &layout);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_TRUE(layout.thumbnailInIfd0);
    EXPECT_EQ(layout.previews, 2u);
    EXPECT_EQ(layout.rawBitsPerSample, static_cast<uint32_t>(bits));
    EXPECT_FALSE(layout.opcodes[2].empty());
    EXPECT_NE(std::find(layout.rawTags.begin(), layout.rawTags.end(), 50714), layout.rawTags.end()) << "BlackLevel";
  }
}

// A save once begun is not cut short by its job's cancel (only the program's end stops it): under a cancelled
// job the work of its threads is all done and the file is whole.
TEST_F(DngCheck, AJobsCancelDoesNotCutASaveShort) {
  const Bytes whole = Written(16, 1);
  const StageCancelAfter cancel(1);
  const ScopedStageCancel cancelled(&cancel);
  const Bytes file = Written(16, 1);
  EXPECT_TRUE(Check(file).empty()) << ::testing::PrintToString(Check(file));
  EXPECT_EQ(file.size(), whole.size());
  EXPECT_EQ(cancel.asked(), 0);
}

TEST_F(DngCheck, NamesEachDeparture) {
  const Bytes uncompressed = Written(16, 0);
  const Bytes lossy = Written(8, 3);
  const Bytes lossless = Written(16, 1);
  struct Case {
    const char* name;
    const Bytes* file;
    std::function<void(Bytes&)> change;
    const char* fault;
  };
  const Case cases[] = {
      {"WhiteLevel shortened to one value", &lossy,
       [](Bytes& b) { Put32(b, EntryOf(b, 50717) + 4, 1); }, "WhiteLevel (50717): count 1, expected 3"},
      {"BlackLevel with one value", &uncompressed,
       [](Bytes& b) { Put32(b, EntryOf(b, 50714) + 4, 1); },
       "BlackLevel (50714): count 1, expected 3 (BlackLevelRepeatRows x BlackLevelRepeatCols x SamplesPerPixel)"},
      {"a white level below the black", &uncompressed,
       [](Bytes& b) { Put16(b, ValueOf(b, EntryOf(b, 50717)) + 2, 10); }, "WhiteLevel of plane 1 is not above its black level"},
      {"AsShotNeutral with two values", &uncompressed,
       [](Bytes& b) { Put32(b, EntryOf(b, 50728, true) + 4, 2); }, "AsShotNeutral (50728): count 2, expected 3"},
      {"ColorMatrix1 unsigned", &uncompressed,
       [](Bytes& b) { Put16(b, EntryOf(b, 50721, true) + 2, 5); }, "ColorMatrix1 (50721): type RATIONAL"},
      {"two entries swapped", &uncompressed,
       [](Bytes& b) {
         const size_t first = EntryOf(b, 256), second = EntryOf(b, 257);
         for (int i = 0; i < 12; ++i) std::swap(b[first + i], b[second + i]);
       },
       "out of ascending order"},
      {"a value at an odd offset", &uncompressed,
       [](Bytes& b) {
         const size_t e = EntryOf(b, 50708, true);
         Put32(b, e + 8, Get32(b, e + 8) + 1);
       },
       "UniqueCameraModel (50708): its value starts at the odd offset"},
      {"a strip two bytes short", &uncompressed,
       [](Bytes& b) {
         const size_t e = EntryOf(b, 279);
         Put32(b, e + 8, Get32(b, e + 8) - 2);
       },
       "the geometry needs"},
      {"a tile offset missing", &lossless,
       [](Bytes& b) { Put32(b, EntryOf(b, 324) + 4, Get32(b, EntryOf(b, 324) + 4) - 1); }, "offsets and"},
      {"lossy data with a 1.1 backward version", &lossy,
       [](Bytes& b) { b[ValueOf(b, EntryOf(b, 50707, true)) + 1] = 1; }, "below 1.4.0.0, which lossy JPEG raw data needs"},
      {"Orientation gone", &uncompressed,
       [](Bytes& b) { Put16(b, EntryOf(b, 274, true), 275); }, "Orientation (274) is missing"},
      {"a warp with two coefficient sets", &uncompressed,
       [](Bytes& b) {
         // The list's count, then the vignette opcode (16 + 56 bytes) and the warp's header.
         const size_t list = ValueOf(b, EntryOf(b, 51022));
         size_t at = list + 4;
         while (b[at + 3] != 1) at += 16 + (b[at + 14] << 8 | b[at + 15]);
         b[at + 16 + 3] = 2;
       },
       "2 coefficient sets for 3 planes"},
      {"a lossless tile of the wrong precision", &lossless,
       [](Bytes& b) {
         size_t at = Get32(b, ValueOf(b, EntryOf(b, 324)));
         while (!(b[at] == 0xFF && b[at + 1] == 0xC3)) ++at;
         b[at + 4] = 12;
       },
       "lossless JPEG precision 12 for BitsPerSample 16"},
      {"a cut file", &lossy, [](Bytes& b) { b.resize(b.size() / 2); }, "runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes broken = *c.file;
    c.change(broken);
    const std::vector<std::string> faults = Check(broken);
    EXPECT_TRUE(Mentions(faults, c.fault)) << ::testing::PrintToString(faults);
  }
}

TEST_F(DngCheck, ReportsAnUnreadableFile) {
  EXPECT_EQ(CheckDngFile(folder_.file("missing.dng")), std::vector<std::string>{"file: cannot be read"});
  const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'D', 'N', 'G'};
  EXPECT_TRUE(Mentions(Check(text), "no byte-order mark"));
}

}  // namespace

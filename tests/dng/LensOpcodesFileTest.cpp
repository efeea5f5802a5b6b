// The lens opcodes in a written DNG: the save stage stores them in the raw image's directory, exiftool
// names them, our own parse of the stored lists gives back the coefficients, and the stage-2 and stage-3
// images of the negative apply them as a DNG reader would.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dng/LensOpcodes.h"
#include "dng/SaveDng.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_opcodes.h"
#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag_types.h"
#include "platform/AlignedAlloc.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"
#include "support/DngReaders.h"
#include "support/RunCommand.h"
#include "xmp/XmpToolkit.h"
#include "support/SaveContext.h"

namespace {

// TIFF and DNG tag numbers the directory reader looks up. The SubIFDs tag holds the offsets of
// further directories, which the reader also walks.
constexpr uint16_t kTagSubIfds = 330;
constexpr uint16_t kTagOpcodeList2 = 51009;
constexpr uint16_t kTagOpcodeList3 = 51022;

// A processed frame as the save stage receives it, with lens models as the maker-note reader leaves them.
struct Frame {
  // Owned by the Frame and released in its destructor. The Set* methods below attach the lens
  // models to it.
  RawImageContext ctx;

  // The RGB plane is interleaved with three samples per pixel at (y*w+x)*3+p. For example, with w
  // = 48 the green sample of pixel (1, 2) sits at (1*48+2)*3+1 = 151.
  Frame(int32_t w, int32_t h, uint16_t (*fill)(int32_t y, int32_t x, int p)) {
    PrepareSaveContext(ctx, "OLYMPUS IMAGING CORP.", "E-M5MarkII", w, h, 2.0f, 1.0f, 1.5f);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        for (int p = 0; p < 3; ++p) ctx.mRgb16Plane[(static_cast<size_t>(y) * w + x) * 3 + p] = fill(y, x, p);
  }
  ~Frame() { FreeRawImageContext(&ctx); }

  // calloc zeroes every field of the model before the five coefficients and the centre are set.
  // The centre is a fraction of the image, which RadialFrame turns into pixels.
  void SetVignette(const double k[5], double centerX, double centerY) {
    ctx.mVignetteModel = static_cast<VignetteModel*>(calloc(1, sizeof(VignetteModel)));
    std::memcpy(ctx.mVignetteModel->mCoefficients, k, sizeof(double) * 5);
    ctx.mVignetteModel->mCenterX = centerX;
    ctx.mVignetteModel->mCenterY = centerY;
  }
  // The model holds three planes of four radial and two tangential terms, so 12 and 6 doubles are
  // copied. The projection is fixed at 1 and only the plane mode varies.
  void SetDistortion(int planeMode, const double radial[3][4], const double tangential[3][2], double centerX,
                     double centerY) {
    ctx.mDistortionModel = static_cast<LensDistortionModel*>(calloc(1, sizeof(LensDistortionModel)));
    ctx.mDistortionModel->mPlaneMode = static_cast<uint8_t>(planeMode);
    ctx.mDistortionModel->mProjection = 1;
    std::memcpy(ctx.mDistortionModel->mRadialCoefficients, radial, sizeof(double) * 12);
    std::memcpy(ctx.mDistortionModel->mTangentialCoefficients, tangential, sizeof(double) * 6);
    ctx.mDistortionModel->mCenterX = centerX;
    ctx.mDistortionModel->mCenterY = centerY;
  }
};

// A constant image makes each stage-3 sample simply 30000 times the vignette gain at that pixel.
uint16_t Flat(int32_t, int32_t, int) { return 30000; }
// A ramp in both directions, different in each plane: bilinear resampling reproduces it exactly.
uint16_t Ramp(int32_t y, int32_t x, int p) { return static_cast<uint16_t>(2000 + 1000 * p + 60 * x + 45 * y); }

// kVignette multiplies r^2, r^4, r^6, r^8 and r^10 in turn, as the gain loop in the stage-3
// vignette test shows. Each row of kRadial is one plane's kr0..kr3, and plane 1 is the reference
// the chromatic fit subtracts.
const double kVignette[5] = {0.3, -0.05, 0.01, 0.002, -0.001};
const double kRadial[3][4] = {
    {1.002, -0.030, 0.006, 0.0004}, {1.000, -0.031, 0.005, 0.0000}, {0.997, -0.028, 0.004, -0.0003}};
const double kTangential[3][2] = {{0.0004, -0.0002}, {0.0003, 0.0001}, {-0.0002, 0.0004}};

// The tags of every directory of a little-endian TIFF file (IFD0's chain and the SubIFDs): tag -> bytes.
struct TiffDirectories {
  // One tag map per directory, in the order the reader visits them. IFD0 comes first.
  std::vector<std::map<uint16_t, std::vector<uint8_t>>> ifds;

  // The whole file is read into memory. A file that is not little-endian TIFF (byte order "II",
  // magic 42) leaves ifds empty.
  explicit TiffDirectories(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.size() < 8 || bytes[0] != 'I' || bytes[1] != 'I' || U16(2) != 42) return;
    // Directory offsets wait on a stack. Within one directory the SubIFD offsets are pushed before
    // the next-IFD offset, so the chain's next IFD is visited before those SubIFDs. The
    // 16-directory cap stops a looping chain.
    std::vector<uint32_t> pending{U32(4)};
    while (!pending.empty() && ifds.size() < 16) {
      const uint32_t at = pending.back();
      pending.pop_back();
      // Offset zero ends a chain. An offset whose entry count would lie past the end of the file
      // is skipped.
      if (at == 0 || at + 2 > bytes.size()) continue;
      const uint16_t count = U16(at);
      std::map<uint16_t, std::vector<uint8_t>> tags;
      // The bound stops at the last complete 12-byte entry inside the file, so a truncated
      // directory yields only its whole entries.
      for (uint16_t i = 0; i < count && at + 2 + 12u * (i + 1) <= bytes.size(); ++i) {
        const uint32_t e = at + 2 + 12u * i;
        const uint16_t tag = U16(e), type = U16(e + 2);
        const uint32_t n = U32(e + 4);
        // Each value takes 2 bytes for type SHORT, 4 for LONG or IFD, 8 for RATIONAL, and 1
        // otherwise. The opcode lists are byte data, so their size equals their count.
        const uint32_t size = n * (type == 3 ? 2 : type == 4 || type == 13 ? 4 : type == 5 ? 8 : 1);
        // A value of four bytes or fewer is stored in the entry itself. A longer value is stored
        // at the offset the entry holds.
        const uint32_t offset = size <= 4 ? e + 8 : U32(e + 8);
        // The sum is taken in 64 bits, so an offset near the top of the range skips the entry
        // instead of wrapping around.
        if (offset + static_cast<uint64_t>(size) > bytes.size()) continue;
        tags[tag].assign(bytes.begin() + offset, bytes.begin() + offset + size);
        if (tag == kTagSubIfds)
          for (uint32_t k = 0; k < n; ++k) pending.push_back(U32(offset + 4 * k));
      }
      // The next-IFD offset follows the entry array. A zero there is dropped when popped.
      const uint32_t next = at + 2 + 12u * count;
      if (next + 4 <= bytes.size()) pending.push_back(U32(next));
      ifds.push_back(std::move(tags));
    }
  }
  // The bytes of a tag in the first directory that has it (empty when none has).
  std::vector<uint8_t> Find(uint16_t tag) const {
    for (const auto& ifd : ifds) {
      auto it = ifd.find(tag);
      if (it != ifd.end()) return it->second;
    }
    return {};
  }

 private:
  // Little-endian readers. Callers must already have checked that the bytes lie inside the file.
  uint16_t U16(uint32_t at) const { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
  uint32_t U32(uint32_t at) const {
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
  }
  std::vector<uint8_t> bytes;
};

// Compares list to list entry by entry. Only vignette and warp opcodes have their parameters
// compared, and any other opcode is matched by id, version and flags alone. A failed ASSERT here
// returns from this helper only, not from the calling test.
void ExpectSameOpcodes(const dng_opcode_list& got, const dng_opcode_list& want) {
  ASSERT_EQ(got.Count(), want.Count());
  for (uint32 i = 0; i < got.Count(); ++i) {
    const dng_opcode& a = got.Entry(i);
    const dng_opcode& b = want.Entry(i);
    EXPECT_EQ(a.OpcodeID(), b.OpcodeID());
    EXPECT_EQ(a.MinVersion(), b.MinVersion());
    EXPECT_EQ(a.Flags(), b.Flags());
    if (b.OpcodeID() == dngOpcode_FixVignetteRadial) {
      const auto& pa = static_cast<const dng_opcode_FixVignetteRadial&>(a).Params();
      const auto& pb = static_cast<const dng_opcode_FixVignetteRadial&>(b).Params();
      EXPECT_EQ(pa.fParams, pb.fParams);
      EXPECT_EQ(pa.fCenter.h, pb.fCenter.h);
      EXPECT_EQ(pa.fCenter.v, pb.fCenter.v);
    } else if (b.OpcodeID() == dngOpcode_WarpRectilinear) {
      const auto& pa = static_cast<const dng_opcode_WarpRectilinear&>(a).Params();
      const auto& pb = static_cast<const dng_opcode_WarpRectilinear&>(b).Params();
      ASSERT_EQ(pa.fPlanes, pb.fPlanes);
      for (uint32 p = 0; p < pa.fPlanes; ++p) {
        EXPECT_EQ(pa.fRadParams[p], pb.fRadParams[p]) << "plane " << p;
        EXPECT_EQ(pa.fTanParams[p], pb.fTanParams[p]) << "plane " << p;
      }
      EXPECT_EQ(pa.fCenter.h, pb.fCenter.h);
      EXPECT_EQ(pa.fCenter.v, pb.fCenter.v);
    }
  }
}

// Reads the whole image as 16-bit samples. The tests index the result as (y*w+x)*planes+p.
std::vector<uint16_t> Samples(const dng_image& image) {
  std::vector<uint16_t> out(static_cast<size_t>(image.Width()) * image.Height() * image.Planes());
  dng_pixel_buffer buffer(image.Bounds(), 0, image.Planes(), ttShort, out.data());
  image.Get(buffer);
  return out;
}

// The DNG specification's centre and normalisation of the radial opcodes, for an image of w x h pixels:
// pixel centres at integer coordinates, from the top-left pixel (0, 0) to the bottom-right (w - 1, h - 1).
struct RadialFrame {
  double cx, cy, m;
  // Example: for w = 90, h = 61 and a centre of (0.4, 0.6), cx = 35.6 and cy = 36. Then mx =
  // max(35.6, 53.4) = 53.4 and my = max(36, 24) = 36, so m = sqrt(2851.56+1296) ≈ 64.4, the
  // distance from the centre to the farthest corner.
  RadialFrame(int32_t w, int32_t h, double centerX, double centerY) {
    cx = centerX * (w - 1);
    cy = centerY * (h - 1);
    const double mx = std::max(cx, (w - 1) - cx), my = std::max(cy, (h - 1) - cy);
    m = std::sqrt(mx * mx + my * my);
  }
};

// exiftool's validation counts its own notice that it left the camera profile's big tables undecoded as a
// minor warning; that notice says nothing about the file, so it alone does not fail the check.
bool OnlyLargeArrayNotice(const std::string& report) {
  // A Validate line passes only when it reads OK or shows exactly one minor warning. Any Warning
  // or Error line other than the large-array notice fails the check. The result is true only when
  // the notice was seen, so a report without it relies on verdict.ok.
  bool notice = false;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(start, end - start);
    start = end + 1;
    if (line.rfind("Validate", 0) == 0) {
      if (line.find(": 1 Warning (minor)") == std::string::npos && line.find(": OK") == std::string::npos) return false;
    } else if (line.rfind("Warning", 0) == 0 || line.rfind("Error", 0) == 0) {
      if (line.find("Not decoding some large array") == std::string::npos) return false;
      notice = true;
    }
  }
  return notice;
}

class LensOpcodeFiles : public ::testing::Test {
 protected:
  // Initialises the XMP toolkit once for the suite, before any test runs.
  static void SetUpTestSuite() { ASSERT_TRUE(SXMPMeta::Initialize()); }
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array. Each test gets a
    // fresh folder.
    char name[] = "/tmp/talvoren-lensopcodes-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  // Removes the folder and every file written into it, even when a test fails early.
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

}  // namespace

TEST_F(LensOpcodeFiles, WrittenListsReadBackAndNameTheirOpcodes) {
  struct Case {
    const char* name;
    bool distortion, chromatic, vignette;
  };
  // Every case sets both models. At least one warp flag is on in each case, so list 3 always ends
  // with a warp.
  const Case cases[] = {
      {"vignette and both warps", true, true, true},
      {"chromatic aberration only, with vignette", false, true, true},
      {"distortion only, no vignette", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(48, 32, Ramp);
    frame.SetVignette(kVignette, 0.4, 0.6);
    frame.SetDistortion(3, kRadial, kTangential, 0.45, 0.55);
    // What the opcodes must hold: the lists the save stage's own step builds for this context.
    dng_host host;
    std::unique_ptr<dng_negative> reference = dng_negative::Make(host);
    AddLensOpcodes(host, *reference, frame.ctx, c.vignette, c.distortion, c.chromatic);

    const std::string planned = folder_ + "/P1010001.dng";
    wxString outPath = wxString::FromUTF8(planned);
    // Zero means the save succeeded. Of the positional arguments, only the three lens flags vary
    // by case.
    ASSERT_EQ(SaveDng("/photos/P1010001.ORF", outPath, &frame.ctx, 0, 16, 0, c.distortion, c.chromatic, c.vignette,
                      1, 1, 0, false, false, false, 0, 0, 0, true),
              0);
    const TiffDirectories tiff(outPath.utf8_string());
    ASSERT_FALSE(tiff.ifds.empty());
    // Lens opcodes never go into list 2, so the written file must not hold an OpcodeList2 tag at
    // all.
    EXPECT_TRUE(reference->OpcodeList2().IsEmpty());
    const std::pair<uint16_t, const dng_opcode_list*> lists[] = {{kTagOpcodeList2, &reference->OpcodeList2()},
                                                                 {kTagOpcodeList3, &reference->OpcodeList3()}};
    // Each stored list is parsed back into a list of the same stage and compared with the
    // reference opcode by opcode.
    for (const auto& [tag, want] : lists) {
      SCOPED_TRACE(tag);
      const std::vector<uint8_t> stored = tiff.Find(tag);
      if (want->IsEmpty()) {
        EXPECT_TRUE(stored.empty());
        continue;
      }
      ASSERT_FALSE(stored.empty());
      dng_memory_stream stream(stored.data(), static_cast<uint32>(stored.size()));
      dng_opcode_list parsed(want->Stage());
      parsed.Parse(host, stream, static_cast<uint32>(stored.size()));
      ExpectSameOpcodes(parsed, *want);
    }
    // The stored coefficients are the model's: the vignette as it is, the warp per the flags.
    // The vignette comes first in list 3, ahead of the warp.
    const dng_opcode_list& list3 = reference->OpcodeList3();
    // With the vignette chosen, list 3 holds the vignette and then the warp.
    if (c.vignette) {
      ASSERT_EQ(list3.Count(), 2u);
      const auto& v = static_cast<const dng_opcode_FixVignetteRadial&>(list3.Entry(0)).Params();
      EXPECT_EQ(v.fParams, std::vector<real64>(kVignette, kVignette + 5));
    }
    // Plane 0's kr1 shows which set was stored. Chromatic only gives red minus green: -0.030 -
    // (-0.031) = 0.001. Distortion only gives green's own -0.031. Both flags give red's own
    // -0.030.
    const auto& w = static_cast<const dng_opcode_WarpRectilinear&>(list3.Entry(list3.Count() - 1)).Params();
    EXPECT_EQ(w.fPlanes, 3u);
    EXPECT_NEAR(w.fRadParams[0][1], c.chromatic && !c.distortion ? kRadial[0][1] - kRadial[1][1]
                                    : c.distortion && !c.chromatic ? kRadial[1][1]
                                                                   : kRadial[0][1],
                1e-12);

    // exiftool is optional. Without it only the parsed-back lists are checked, and the skip is
    // reported after every case.
    if (ToolInstalled("exiftool")) {
      const std::string names =
          RunCommandWithErrors("exiftool -s -OpcodeList2 -OpcodeList3 " + ShellQuote(outPath.utf8_string()));
      // exiftool must name no OpcodeList2 and must name FixVignetteRadial exactly when the
      // vignette was chosen.
      EXPECT_EQ(names.find("OpcodeList2"), std::string::npos) << names;
      EXPECT_EQ(names.find("FixVignetteRadial") != std::string::npos, c.vignette) << names;
      EXPECT_NE(names.find("OpcodeList3"), std::string::npos) << names;
      EXPECT_NE(names.find("WarpRectilinear"), std::string::npos) << names;
      const ReaderVerdict verdict = ExiftoolValidate(outPath.utf8_string());
      EXPECT_TRUE(verdict.ok || OnlyLargeArrayNotice(verdict.detail)) << verdict.detail;
    }
    // Removes the file so the next case writes the same path afresh.
    std::filesystem::remove(outPath.utf8_string());
  }
  if (!ToolInstalled("exiftool")) GTEST_SKIP() << "exiftool is not installed: the stored lists were checked alone";
}

TEST_F(LensOpcodeFiles, StageThreeImageCarriesTheVignetteGain) {
  const int32_t w = 90, h = 61;
  // Only the vignette model and fixVignette are set, so list 3 holds the single vignette opcode.
  Frame frame(w, h, Flat);
  frame.SetVignette(kVignette, 0.4, 0.6);
  DngSaveState state;
  DngSaveOptions options;
  options.bitsPerSample = 16;
  options.fixVignette = true;
  ASSERT_EQ(PrepareDngNegative(state, "/photos/P1.ORF", frame.ctx, options), 0);
  ASSERT_EQ(state.negative->OpcodeList3().Count(), 1u);
  state.negative->BuildStage2Image(state.host);
  ASSERT_NE(state.negative->Stage2Image(), nullptr);
  // List 3 is applied only when building stage 3, so stage 2 still holds the flat 30000
  // everywhere.
  for (uint16_t v : Samples(*state.negative->Stage2Image())) ASSERT_EQ(v, 30000);
  state.negative->BuildStage3Image(state.host);
  ASSERT_NE(state.negative->Stage3Image(), nullptr);
  const std::vector<uint16_t> stage3 = Samples(*state.negative->Stage3Image());
  const RadialFrame f(w, h, 0.4, 0.6);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // The gain is 1 + Σ k_i·r2^(i+1), with r2 normalised by m². At the far corner (89, 0), r2 =
      // 1 and g = 1+0.3-0.05+0.01+0.002-0.001 = 1.261, so want = 37830. Near the centre, g stays
      // about 1.
      const double r2 = ((x - f.cx) * (x - f.cx) + (y - f.cy) * (y - f.cy)) / (f.m * f.m);
      double g = 1.0, power = 1.0;
      for (int i = 0; i < 5; ++i) g += kVignette[i] * (power *= r2);
      // Clamped to the 16-bit maximum. The tolerance of 1 allows for rounding to integers.
      const double want = std::min(65535.0, 30000.0 * g);
      for (int p = 0; p < 3; ++p) ASSERT_NEAR(stage3[(static_cast<size_t>(y) * w + x) * 3 + p], want, 1.0) << y << "," << x;
    }
  }
}

TEST_F(LensOpcodeFiles, StageThreeImageCarriesTheWarp) {
  const int32_t w = 160, h = 120;
  const double centerX = 0.45, centerY = 0.55;
  Frame frame(w, h, Ramp);
  // Three planes with both warp flags on, so each plane warps with its own set.
  frame.SetDistortion(3, kRadial, kTangential, centerX, centerY);
  DngSaveState state;
  DngSaveOptions options;
  options.bitsPerSample = 16;
  options.warpDistortion = true;
  options.warpChromatic = true;
  ASSERT_EQ(PrepareDngNegative(state, "/photos/P1.ORF", frame.ctx, options), 0);
  ASSERT_EQ(state.negative->OpcodeList3().Count(), 1u);
  state.negative->BuildStage2Image(state.host);
  state.negative->BuildStage3Image(state.host);
  ASSERT_NE(state.negative->Stage3Image(), nullptr);
  const std::vector<uint16_t> stage3 = Samples(*state.negative->Stage3Image());

  // Each pixel shows the ramp at its warped position (x', y') of the DNG specification, plane by plane.
  const RadialFrame f(w, h, centerX, centerY);
  int checked = 0, moved = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      for (int p = 0; p < 3; ++p) {
        const double* k = kRadial[p];
        const double* t = kTangential[p];
        // The DNG WarpRectilinear mapping: the output pixel (x, y) samples the input at (sx, sy),
        // found from the normalised offset through the radial ratio and the tangential terms.
        const double dx = (x - f.cx) / f.m, dy = (y - f.cy) / f.m, r2 = dx * dx + dy * dy;
        const double ratio = k[0] + k[1] * r2 + k[2] * r2 * r2 + k[3] * r2 * r2 * r2;
        const double xt = t[0] * (2 * dx * dy) + t[1] * (r2 + 2 * dx * dx);
        const double yt = t[1] * (2 * dx * dy) + t[0] * (r2 + 2 * dy * dy);
        const double sx = f.cx + f.m * (ratio * dx + xt), sy = f.cy + f.m * (ratio * dy + yt);
        // Positions outside the image are skipped, because no edge handling is modelled here.
        if (sx < 0 || sy < 0 || sx > w - 1 || sy > h - 1) continue;
        // Ramp is linear in x and y, so bilinear sampling at (sx, sy) gives exactly this value.
        const double want = 2000 + 1000 * p + 60 * sx + 45 * sy;
        const uint16_t got = stage3[(static_cast<size_t>(y) * w + x) * 3 + p];
        ASSERT_NEAR(got, want, 1.0) << "pixel " << y << "," << x << " plane " << p;
        ++checked;
        if (got != Ramp(y, x, p)) ++moved;
      }
    }
  }
  // More than three quarters of the samples must land inside the image, and over half must differ
  // from the unwarped ramp. This shows the warp actually moved pixels.
  EXPECT_GT(checked, w * h * 3 * 3 / 4);
  EXPECT_GT(moved, checked / 2);
}

// The output bit depth end to end: the bit-depth stage encodes linear floats with its S-Log3 curve at 8 and
// 10 bits, the save stage writes the linearization table that undoes the curve, and LibRaw, reading the
// DNG as any raw converter would, gets the linear values back.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dng/SaveDng.h"
#include "platform/AlignedAlloc.h"
#include "process/BitDepth.h"
#include "raw/RawImageContext.h"
#include "support/DngReaders.h"
#include "xmp/XmpToolkit.h"
#include "support/SaveContext.h"

namespace {

// The 16-bit linear value at which the bit-depth stage's curve reaches the (fractional) output code c of the
// maximum m, in double precision from the stage's constants: the code is (y - 95) u with u = m x 0.0019880717
// (single precision, as the stage computes it), and y is linear in the level x = value / 16.003664 below
// level 51.19, logarithmic above.
double LinearOfCode(double c, int32_t m) {
  const double u = static_cast<float>(static_cast<float>(m) * 0.0019880717f);
  const double y = c / u + 95.0;
  double x = (y - 95.0) / 1.4888458;
  if (x * 0.00021978022 >= 0.01125) x = (std::pow(10.0, (y - 420.0) / 261.5) - 0.052631576) / 0.001156738;
  return x * 16.003664;
}

// An image as the pipeline leaves it before the bit-depth stage: linear floats in planes 0 to 2 (black 0,
// white 1) and a 16-bit RGB plane to receive the codes; an E-M5 Mark II frame for the save stage. The
// samples, taken in R, G, B order through the rows, run through every 16-bit linear value from 0 to 65535
// and then stay at 1.
struct LinearRamp {
  static constexpr int32_t kWidth = 256;
  static constexpr int32_t kHeight = 86;  // 3 x 256 x 86 samples >= 65536
  RawImageContext ctx;
  std::vector<uint16_t> linear;  // each sample's linear value as the stage rounds it to 16 bits

  LinearRamp() {
    PrepareSaveContext(ctx, "OLYMPUS IMAGING CORP.", "E-M5MarkII", kWidth, kHeight, 1.0f, 1.0f, 1.0f);
    std::fill(std::begin(ctx.mWhiteLevels), std::end(ctx.mWhiteLevels), 4095);
    for (int p = 0; p < 3; ++p) ctx.mFloatPlanes[p] = AllocImageFloat(kWidth, kHeight, &ctx.mFloatStride);
    const size_t count = size_t{kWidth} * kHeight * 3;
    linear.resize(count);
    for (size_t s = 0; s < count; ++s) {
      const size_t pixel = s / 3;
      const int plane = static_cast<int>(s % 3);
      const float v = static_cast<float>(std::min<size_t>(s, 65535)) / 65535.0f;
      float* row = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(ctx.mFloatPlanes[plane]) +
                                            (pixel / kWidth) * ctx.mFloatStride);
      row[pixel % kWidth] = v;
      linear[s] = static_cast<uint16_t>(static_cast<int32_t>(v * 65535.0f + 0.5f));
    }
  }
  ~LinearRamp() { FreeRawImageContext(&ctx); }
  bool Ready() const {
    return ctx.mRgb16Plane != nullptr && ctx.mFloatPlanes[0] != nullptr && ctx.mFloatPlanes[1] != nullptr &&
           ctx.mFloatPlanes[2] != nullptr;
  }
  std::vector<uint16_t> Codes() const {
    return std::vector<uint16_t>(ctx.mRgb16Plane, ctx.mRgb16Plane + linear.size());
  }
};

// The linearization table the save stage gives the negative of a context.
std::vector<uint16_t> SaveStageTable(RawImageContext& ctx, int bits) {
  DngSaveState state;
  DngSaveOptions options;
  options.bitsPerSample = bits;
  if (PrepareDngNegative(state, "/photos/P1010001.ORF", ctx, options) != 0) return {};
  const dng_linearization_info* info = state.negative->GetLinearizationInfo();
  if (info == nullptr || info->LinearizationTableCount() == 0) return {};
  const uint16_t* t = info->fLinearizationTable->Buffer_uint16();
  return std::vector<uint16_t>(t, t + info->LinearizationTableCount());
}

// How far a decoded value may lie from the linear value it came from. Rounding to a code moves a value by
// up to one code step (the stage rounds once in its tone table and once more interpolating between levels),
// so in the shadows, where S-Log3 spends few codes, the step is the bound; from `fine` up the percentage is.
struct Tolerance {
  int bits;
  double percent;
  int fine;  // 16-bit linear value from which the percentage alone holds
};
const Tolerance kTolerances[] = {
    {8, 1.0, 13107},   // 8 bits: ~1.8 % of the value per code at the top, more below; 1 % from 20 % of full scale
    {10, 0.5, 4096},   // 10 bits: ~0.45 % per code at the top; 0.5 % from 1/16 of full scale
};

// Checks every sample's decoded linear value against its input; `what` names the decoder.
void ExpectLinearValuesBack(const Tolerance& t, const std::vector<uint16_t>& linear, const std::vector<uint16_t>& codes,
                            const std::vector<uint16_t>& table, const std::vector<uint16_t>& decoded,
                            const char* what) {
  const int32_t m = static_cast<int32_t>(table.size()) - 1;
  int64_t fineSamples = 0;
  for (size_t s = 0; s < linear.size(); ++s) {
    const int32_t c = codes[s];
    ASSERT_LE(c, m) << "sample " << s;
    const double want = linear[s];
    const double got = decoded[s];
    const double error = std::fabs(got - want);
    const double step = (table[std::min(c + 1, m)] - table[std::max(c - 1, 0)]) / 2.0;
    ASSERT_LE(error, std::max(want * t.percent / 100.0, step + 1.0))
        << what << ", " << t.bits << " bits: linear " << want << " became code " << c << " and came back as " << got;
    if (want >= t.fine) {
      ++fineSamples;
      ASSERT_LE(error, want * t.percent / 100.0)
          << what << ", " << t.bits << " bits: linear " << want << " became code " << c << " and came back as " << got;
    }
  }
  EXPECT_GT(fineSamples, 0);
}

class BitDepthRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SXMPMeta::Initialize()); }
  void SetUp() override {
    char name[] = "/tmp/talvoren-bitdepth-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    mFolder = name;
  }
  void TearDown() override { std::filesystem::remove_all(mFolder); }
  std::string mFolder;
};

// The save stage's table against the curve itself: every code maps to the linear value at which the
// curve reaches that code, within 0.5 % (or one unit, the table's own rounding, for the darkest codes).
TEST_F(BitDepthRoundTrip, TheSaveStagesTableInvertsTheBitDepthCurve) {
  for (int bits : {8, 10}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    LinearRamp ramp;
    ASSERT_TRUE(ramp.Ready());
    ASSERT_EQ(ConvertToOutputBitDepth(&ramp.ctx, bits), 0);
    ASSERT_EQ(ramp.ctx.mToneTableSize, kToneTableEntries);
    const std::vector<uint16_t> table = SaveStageTable(ramp.ctx, bits);
    const int32_t m = (1 << bits) - 1;
    ASSERT_EQ(table.size(), static_cast<size_t>(m) + 1);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[m], 65535);
    for (int32_t c = 1; c < m; ++c) {
      const double want = std::min(LinearOfCode(c, m), 65535.0);
      ASSERT_LE(std::fabs(table[c] - want), std::max(want * 0.005, 1.0)) << "code " << c << ": " << table[c];
    }
  }
}

// The bit-depth stage's codes through the save stage's table: every 16-bit linear value comes back.
TEST_F(BitDepthRoundTrip, EveryLinearValueComesBackThroughTheTable) {
  for (const Tolerance& t : kTolerances) {
    SCOPED_TRACE(testing::Message() << t.bits << " bits");
    LinearRamp ramp;
    ASSERT_TRUE(ramp.Ready());
    ASSERT_EQ(ConvertToOutputBitDepth(&ramp.ctx, t.bits), 0);
    const std::vector<uint16_t> codes = ramp.Codes();
    const std::vector<uint16_t> table = SaveStageTable(ramp.ctx, t.bits);
    ASSERT_FALSE(table.empty());
    std::vector<uint16_t> decoded(codes.size());
    for (size_t s = 0; s < codes.size(); ++s) decoded[s] = table[std::min<size_t>(codes[s], table.size() - 1)];
    ExpectLinearValuesBack(t, ramp.linear, codes, table, decoded, "the table");
  }
}

// The same through a real reader: 8- and 10-bit DNGs written by the save stage, decoded by LibRaw to linear
// 16-bit samples (raw colours, unit multipliers, no automatic white level: -c 0).
TEST_F(BitDepthRoundTrip, LibRawDecodesEightAndTenBitFilesToTheLinearValues) {
  if (!ToolInstalled("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
  for (const Tolerance& t : kTolerances) {
    SCOPED_TRACE(testing::Message() << t.bits << " bits");
    LinearRamp ramp;
    ASSERT_TRUE(ramp.Ready());
    ASSERT_EQ(ConvertToOutputBitDepth(&ramp.ctx, t.bits), 0);
    const std::vector<uint16_t> codes = ramp.Codes();
    std::vector<uint16_t> table;
    {
      // The table comes from a context of its own: SaveDng packs the plane of the one it writes.
      LinearRamp twin;
      ASSERT_TRUE(twin.Ready());
      ASSERT_EQ(ConvertToOutputBitDepth(&twin.ctx, t.bits), 0);
      table = SaveStageTable(twin.ctx, t.bits);
    }
    ASSERT_FALSE(table.empty());

    const std::string planned = mFolder + "/P" + std::to_string(t.bits) + ".dng";
    wxString outPath = wxString::FromUTF8(planned);
    ASSERT_EQ(SaveDng("/photos/P1010001.ORF", outPath, &ramp.ctx, 0, t.bits, 0, false, false, false, 1, 1, 0, false,
                      false, false, 0, 0, 0, false),
              0);
    DecodedImage image;
    const ReaderVerdict verdict = LibRawDecode(outPath.utf8_string(), mFolder, &image, "-c 0");
    ASSERT_TRUE(verdict.available);
    ASSERT_TRUE(verdict.ok) << verdict.detail;
    ASSERT_EQ(image.width, static_cast<uint32_t>(LinearRamp::kWidth));
    ASSERT_EQ(image.height, static_cast<uint32_t>(LinearRamp::kHeight));
    ASSERT_EQ(image.samplesPerPixel, 3u);
    ASSERT_EQ(image.bitsPerSample, 16u);
    ASSERT_EQ(image.samples.size(), codes.size());
    // LibRaw applies the file's table to each code as it stands.
    for (size_t s = 0; s < codes.size(); ++s)
      ASSERT_NEAR(image.samples[s], table[codes[s]], 1.0) << "sample " << s << ", code " << codes[s];
    ExpectLinearValuesBack(t, ramp.linear, codes, table, image.samples, "LibRaw");
  }
}

}  // namespace

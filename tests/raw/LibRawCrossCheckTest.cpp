// LibRaw as an independent decoder of our synthetic files: its raw samples must equal ours, before any
// level normalisation, for each raw layout and several camera models. LibRaw's tools exit 0 even when
// they fail, so their output is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunCommand.h"
#include "raw/RawImageContext.h"
#include "RawReaderTestSupport.h"

namespace {

// Only checks that the path can be opened for reading; a file that exists but cannot be run still
// counts as present.
bool HaveTool(const char* path) { return std::ifstream(path).good(); }


// Reads the 16-bit binary PGM that unprocessed_raw writes.
bool ReadPgm16(const std::string& path, uint32_t* width, uint32_t* height, std::vector<uint16_t>* values) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  unsigned maxValue = 0;
  // A binary PGM header is the magic, width, height and largest value, separated by whitespace; a
  // largest value below 256 means one byte per sample, which this reader cannot handle, so such
  // files are refused.
  if (!(in >> magic >> *width >> *height >> maxValue) || magic != "P5" || maxValue < 256) return false;
  // Consumes the single whitespace byte after the largest value; without it the first sample would
  // be read one byte late.
  in.get();
  std::vector<uint8_t> bytes(static_cast<size_t>(*width) * *height * 2);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return false;
  values->resize(static_cast<size_t>(*width) * *height);
  // Samples are big-endian, high byte first: the bytes 0x01, 0x02 give 258.
  for (size_t i = 0; i < values->size(); ++i) (*values)[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return true;
}

struct CrossCase {
  uint16_t layout;
  const char* model;
  const char* make;
  CfaLayout cfa;
  const char* header;
  // The tool's output is captured only to explain a failure, since the tool's exit status says
  // nothing.
  uint32_t width, height;  // LibRaw takes 3-byte groups only for widths that are multiples of 10
};

TEST(LibRawCrossCheck, DecodesOurFilesToOurSamples) {
  if (!HaveTool("/usr/bin/unprocessed_raw") || !HaveTool("/usr/bin/raw-identify")) {
    GTEST_SKIP() << "LibRaw's tools (libraw-bin) are not installed";
  }
  const CrossCase cases[] = {
      {34716, "E-M1MarkIII", "OLYMPUS CORPORATION", CfaLayout::kRGGB, "IIRO", 240, 160},
      {34716, "E-M1X", "OLYMPUS CORPORATION", CfaLayout::kBGGR, "IIRO", 320, 200},
      {34716, "TG-5", "OLYMPUS CORPORATION", CfaLayout::kGRBG, "MMOR", 200, 120},
      {34716, "E-M10MarkII", "OLYMPUS IMAGING CORP.", CfaLayout::kGBRG, "IIRS", 4640, 3472},
      {34717, "E-M5MarkII", "OLYMPUS IMAGING CORP.", CfaLayout::kRGGB, "IIRO", 240, 160},
      {34717, "XZ-2", "OLYMPUS IMAGING CORP.", CfaLayout::kBGGR, "MMOR", 120, 80},
      {34717, "E-PL9", "OLYMPUS CORPORATION", CfaLayout::kGRBG, "IIRS", 128, 64},
      {34718, "XZ-10", "OLYMPUS IMAGING CORP.", CfaLayout::kRGGB, "IIRO", 240, 160},
      {34718, "PEN-F", "OLYMPUS CORPORATION", CfaLayout::kGBRG, "IIRO", 120, 80},
      {34718, "E-P5", "OLYMPUS IMAGING CORP.", CfaLayout::kGRBG, "MMOR", 200, 100},
  };
  ScratchFolder folder;
  for (const CrossCase& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " layout " + std::to_string(c.layout) + " " + CfaName(c.cfa));
    SyntheticOrf orf;
    orf.header = c.header;
    orf.make = c.make;
    orf.model = c.model;
    orf.layout = c.layout;
    orf.cfa = c.cfa;
    orf.width = c.width;
    orf.height = c.height;
    // Layout 34716 gets scene-like samples and the other layouts noise, each made with 9 as the
    // third argument.
    orf.samples = c.layout == 34716 ? MakeSceneSamples(c.width, c.height, 9)
                                    : MakeNoiseSamples(c.width, c.height, 9);
    const std::string path = folder.File(std::string(c.model) + ".orf");
    ASSERT_TRUE(WriteOrf(path, orf));

    ScopedContext ours;
    ASSERT_EQ(ReadRawForTest(path, ours.get()), 0);

    const std::string identify = RunCommand("/usr/bin/raw-identify -v '" + path + "' 2>&1");
    EXPECT_NE(identify.find("Camera: Olympus"), std::string::npos) << identify;
    // raw-identify prints the 2x2 pattern twice over, so the expected text is the pattern name
    // written twice.
    std::string pattern = std::string(CfaName(c.cfa)) + CfaName(c.cfa);
    EXPECT_NE(identify.find("Filter pattern: " + pattern), std::string::npos) << identify;

    // unprocessed_raw writes its image next to the input as path + ".pgm".
    const std::string log = RunCommand("/usr/bin/unprocessed_raw '" + path + "' 2>&1");
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> theirs;
    ASSERT_TRUE(ReadPgm16(path + ".pgm", &width, &height, &theirs)) << log;
    ASSERT_EQ(width, c.width);
    ASSERT_EQ(height, c.height);
    // Width and height were asserted equal just above, so the first theirs.size() values of our
    // plane cover the whole image.
    EXPECT_EQ(std::vector<uint16_t>(ours->mRawPlane, ours->mRawPlane + theirs.size()), theirs);
    EXPECT_EQ(theirs, orf.samples);
    // Removed so that a later case can never read a stale image left by an earlier one.
    std::remove((path + ".pgm").c_str());
  }
}

}  // namespace

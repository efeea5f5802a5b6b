// A job's memory estimate counts what the output's XMP may take beside the image: the raw file's own packet
// and the sidecar, each up to what the limits on a packet allow.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "jobs/JobMemoryAdmission.h"
#include "jobs/JobStages.h"
#include "raw/OutputXmp.h"
#include "support/OrfWriter.h"
#include "support/ScratchFolder.h"

namespace {

TEST(XmpMemoryEstimate, TheJobsEstimateCountsItsXmp) {
  ScratchFolder folder;
  const std::string raw = folder.file("P1010001.ORF");
  const wxString path = wxString::FromUTF8(raw);
  const auto estimate = DefaultJobStageFunctions().estimatePeakMemory;
  ASSERT_TRUE(estimate);
  SyntheticOrf orf;
  orf.width = 60;
  orf.height = 40;
  ASSERT_TRUE(WriteOrf(raw, orf));
  const uint64_t image = EstimateJobPeakBytes(60 * 40, kJobPeakBytesPerPixel);
  EXPECT_EQ(estimate(path, kJobPeakBytesPerPixel), image);

  orf.xmpPacket = std::string(100'000, ' ');
  ASSERT_TRUE(WriteOrf(raw, orf));
  EXPECT_EQ(estimate(path, kJobPeakBytesPerPixel), image + 100'000 * kOutputXmpPeakBytesPerPacketByte);

  std::ofstream(folder.file("P1010001.ORF.xmp"), std::ios::binary) << std::string(1'000'000, ' ');
  EXPECT_EQ(estimate(path, kJobPeakBytesPerPixel), image + 1'100'000 * kOutputXmpPeakBytesPerPacketByte);
  std::ofstream(folder.file("P1010001.ORF.xmp"), std::ios::binary) << std::string(4'000'000, ' ');
  EXPECT_EQ(estimate(path, kJobPeakBytesPerPixel), image + kOutputXmpPeakBytes);
}

}  // namespace

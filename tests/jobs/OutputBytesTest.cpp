// The bytes of the DNG files that whole jobs write, for a fixed set of synthetic raw files and settings, held
// as 64-bit hashes. Work on speed must leave them as they are: the recorded bytes for the same settings and
// the same stage thread count, whether one worker runs or several at once. A change of the output that is
// meant (a tag, the file layout) records the new hashes here in a commit of its own, which says why the
// bytes changed.
//
// The hashes are kept for one stage thread and for four: the pixels depend on the stage thread count by
// design, since the demosaic's row bands (and the seams where a band reads its neighbour's rows) follow the
// thread count and colour noise reduction filters the plane as one tile on a single thread.
//
// The bytes are the same at every vector level: the kernels do the same operations in the same order
// whatever the width of their vectors, so the whole set runs at each level the processor has, against the
// same hashes.
//
// The only value of a file that depends on the moment it was written is the previews' PreviewDateTime: its
// value bytes are zeroed before hashing, and the time zone is fixed while the jobs run so that the text
// keeps its length. Paths do not reach the files: the original raw file name carries the name only, and
// the names here are fixed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "JobTestSupport.h"
#include "platform/VectorLevel.h"
#include "raw/OutputXmp.h"
#include "support/OrfWriter.h"
#include "support/ProcessorLimit.h"
#include "support/SampleOrf.h"
#include "support/ScratchFolder.h"

// The level by its name in the test's messages.
void PrintTo(VectorLevel level, std::ostream* out) { *out << VectorLevelName(level); }

namespace {

using jobtest::DefaultOptions;
using jobtest::Harness;

// A raw file of the set: camera, layout, size, ISO and whether it carries a typical maker note (levels,
// white balance, crops and lens data, so that the lens stage has models to correct with).
struct RawFile {
  const char* name;
  const char* make;
  const char* model;
  uint16_t layout;
  CfaLayout cfa;
  const char* header;
  uint32_t width, height;
  uint32_t iso;
  bool makerNote;
};

const RawFile kRawFiles[] = {
    {"EM1III.ORF", "OLYMPUS CORPORATION", "E-M1MarkIII", 34716, CfaLayout::kRGGB, "IIRO", 328, 248, 200, true},
    {"EM1III_ISO3200.ORF", "OLYMPUS CORPORATION", "E-M1MarkIII", 34716, CfaLayout::kRGGB, "IIRO", 328, 248, 3200,
     true},
    {"EM1III_ISO12800.ORF", "OLYMPUS CORPORATION", "E-M1MarkIII", 34716, CfaLayout::kRGGB, "IIRO", 328, 248, 12800,
     true},
    {"EM1III_ISO25600.ORF", "OLYMPUS CORPORATION", "E-M1MarkIII", 34716, CfaLayout::kRGGB, "IIRO", 328, 248, 25600,
     true},
    // Large enough for several bands, tiles and area tasks on every stage.
    {"EM1III_LARGE.ORF", "OLYMPUS CORPORATION", "E-M1MarkIII", 34716, CfaLayout::kRGGB, "IIRO", 1048, 792, 400, true},
    {"EM10IV.ORF", "OLYMPUS CORPORATION", "E-M10MarkIV", 34717, CfaLayout::kBGGR, "IIRS", 200, 136, 800, false},
    {"EPL5.ORF", "OLYMPUS IMAGING CORP.", "E-PL5", 34718, CfaLayout::kGRBG, "MMOR", 240, 150, 1600, false},
    {"TG6.ORF", "OLYMPUS CORPORATION", "TG-6", 34716, CfaLayout::kGBRG, "IIRO", 184, 132, 100, true},
    // High resolution (wider than 8000 raw pixels): the RGB deconvolution after the demosaic.
    {"EM1X_HIGHRES.ORF", "OLYMPUS CORPORATION", "E-M1X", 34716, CfaLayout::kRGGB, "IIRO", 8064, 72, 200, false},
};

SyntheticOrf MakeOrf(const RawFile& file) {
  SyntheticOrf orf;
  orf.header = file.header;
  orf.make = file.make;
  orf.model = file.model;
  orf.layout = file.layout;
  orf.cfa = file.cfa;
  orf.iso = file.iso;
  SampleOrfSettings sample;
  sample.width = file.width;
  sample.height = file.height;
  sample.seed = 7;
  sample.noise = file.layout == 34716 ? 12 : 40;
  sample.makerNote = file.makerNote;
  FillSampleOrf(sample, orf);
  return orf;
}

// One job of the set: a raw file, the settings (the registered defaults changed by `adjust`) and the hashes of
// the file it writes with one stage thread and with four.
struct JobCase {
  const char* name;
  const char* rawFile;
  std::function<void(TalvorenConversionOptionsObject&)> adjust;
  uint64_t oneThread;
  uint64_t fourThreads;
};

// The registered defaults as the settings load them: levels 0, the pixels lens-corrected, the raw file's own
// bit depth in lossless JPEG, a medium preview of normal quality.
TalvorenConversionOptionsObject RegisteredDefaults() {
  TalvorenConversionOptionsObject o = DefaultOptions();
  o.mBitsPerSample = 0;
  o.mCompressionType = 1;
  o.mCameraProfileType = 1;
  o.mBaselineSharpnessFlag = 1;
  o.mBaselineNoiseFlag = 1;
  o.mDisableLightroomSharpening = true;
  o.mDisableLightroomLuminanceNR = true;
  o.mDisableLightroomColorNR = true;
  o.mPreserveExif = true;
  o.mPreserveMakernote = true;
  o.mPreserveIptcXmp = true;
  o.mPreserveAdobeCameraRawSettings = true;
  o.mPreviewSize = 1;
  o.mPreviewQuality = 0;
  return o;
}

void Levels(TalvorenConversionOptionsObject& o, int luminance, int colour, int sharpening) {
  o.mLuminanceNoiseReductionLevel = luminance;
  o.mColorNoiseReductionLevel = colour;
  o.mSharpeningLevel = sharpening;
}

void Output(TalvorenConversionOptionsObject& o, int bits, int compression, int previewSize, int previewQuality) {
  o.mBitsPerSample = bits;
  o.mCompressionType = compression;
  o.mPreviewSize = previewSize;
  o.mPreviewQuality = previewQuality;
}

const std::vector<JobCase>& JobCases() {
  using O = TalvorenConversionOptionsObject;
  static const std::vector<JobCase> cases = {
      {"defaults", "EM1III.ORF", [](O&) {}, 0xb4e758ddac4b45e6ull, 0xc2c2577e56414fd4ull},
      {"large_defaults", "EM1III_LARGE.ORF", [](O&) {}, 0x12648a72f65a957bull, 0x3247ac227f0081ddull},
      {"large_levels3_uncompressed16", "EM1III_LARGE.ORF",
       [](O& o) {
         Levels(o, 3, 3, 3);
         Output(o, 16, 0, 2, 1);
       },
       0x8533d64a9d4a7ab7ull, 0x92f5ca25ac58f063ull},
      {"levels2_uncompressed16_nopreview", "EM1III.ORF",
       [](O& o) {
         Levels(o, 2, 2, 2);
         Output(o, 16, 0, 0, 0);
       },
       0xa67c4bb047e9e75cull, 0xae195313b8396e90ull},
      {"iso3200_levels3_lossless16_large_preview", "EM1III_ISO3200.ORF",
       [](O& o) {
         Levels(o, 3, 3, 3);
         Output(o, 16, 1, 2, 1);
       },
       0x729fbe7ec05d16eeull, 0x18834d6a7c0d05dbull},
      {"iso12800_levels4_lossy8_full_preview", "EM1III_ISO12800.ORF",
       [](O& o) {
         Levels(o, 4, 4, 4);
         Output(o, 8, 3, 3, 2);
       },
       0x38bee2cc73850afbull, 0xb065de3f6ebf9ff9ull},
      {"iso25600_all_off_lossless10", "EM1III_ISO25600.ORF",
       [](O& o) {
         Levels(o, 1, 1, 1);
         Output(o, 10, 1, 1, 0);
       },
       0xbfa4400e33244d96ull, 0x16c1156b59b0da83ull},
      {"iso25600_all_off_16", "EM1III_ISO25600.ORF",
       [](O& o) {
         Levels(o, 1, 1, 1);
         Output(o, 16, 1, 1, 0);
       },
       0xb91351171bcc4016ull, 0x572ecbaaeff85a7full},
      {"all_off_lossy8_quality25_nopreview", "EM1III.ORF",
       [](O& o) {
         Levels(o, 1, 1, 1);
         Output(o, 8, 4, 0, 0);
       },
       0x7bd37ea68872e9d4ull, 0xa7c3d074f6d128aeull},
      {"lens_as_opcodes", "EM1III.ORF", [](O& o) { o.mLensCorrectionsType = 0; }, 0x1eff7df691f400deull, 0x0e1756a0a7dfc1bcull},
      {"lens_off", "EM1III.ORF", [](O& o) { o.mLensCorrectionsType = 2; }, 0xc9fbf3e2678a8816ull, 0xa4bea2664019f3b5ull},
      {"lens_distortion_only", "EM1III.ORF",
       [](O& o) {
         o.mUseLensChromaticAberrationCorrection = false;
         o.mUseLensVignettingCorrection = false;
       },
       0x5dea3ae3ca805436ull, 0x39242d6efb0b623cull},
      {"words_variantB_uncompressed12", "EM10IV.ORF",
       [](O& o) {
         o.mRawProcessType = 1;
         Output(o, 0, 0, 1, 0);
       },
       0x35e50d2c3a6513a8ull, 0x92ef587e4c68a496ull},
      {"groups_levels4_lossless8", "EPL5.ORF",
       [](O& o) {
         Levels(o, 0, 4, 4);
         Output(o, 8, 1, 2, 0);
       },
       0xd4c6d1f30b01156aull, 0xef1688f6c579ac33ull},
      {"tg6_levels2_lossy8", "TG6.ORF",
       [](O& o) {
         Levels(o, 2, 0, 2);
         Output(o, 8, 3, 1, 1);
       },
       0xf8ab14db311fb509ull, 0x1a87f9824f83e9c0ull},
      {"highres_defaults", "EM1X_HIGHRES.ORF", [](O&) {}, 0x4472007d26921524ull, 0x9076cc24e711c503ull},
  };
  return cases;
}

// 64-bit FNV-1a.
uint64_t Fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Zeroes the value bytes of every PreviewDateTime (50971) in the file's directories: IFD0 and its chain and
// every SubIFD. False when the file is not a little-endian TIFF whose directories lie inside it.
bool ZeroPreviewDates(std::vector<uint8_t>& file) {
  auto u16 = [&](uint64_t at) { return static_cast<uint32_t>(file[at] | file[at + 1] << 8); };
  auto u32 = [&](uint64_t at) { return u16(at) | u16(at + 2) << 16; };
  if (file.size() < 8 || file[0] != 'I' || file[1] != 'I' || u16(2) != 42) return false;
  std::vector<uint32_t> pending{u32(4)};
  std::vector<uint32_t> visited;
  while (!pending.empty()) {
    const uint32_t ifd = pending.back();
    pending.pop_back();
    if (ifd == 0) continue;
    if (std::find(visited.begin(), visited.end(), ifd) != visited.end()) return false;
    visited.push_back(ifd);
    if (uint64_t{ifd} + 2 > file.size()) return false;
    const uint32_t count = u16(ifd);
    if (uint64_t{ifd} + 2 + 12ull * count + 4 > file.size()) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t entry = ifd + 2 + 12ull * i;
      const uint32_t tag = u16(entry), type = u16(entry + 2), n = u32(entry + 4);
      if (tag == 50971) {
        const uint64_t at = n <= 4 ? entry + 8 : u32(entry + 8);
        if (type != 2 || at + n > file.size()) return false;
        std::fill(file.begin() + static_cast<int64_t>(at), file.begin() + static_cast<int64_t>(at + n), 0);
      } else if (tag == 330) {
        if (n == 1) {
          pending.push_back(u32(entry + 8));
        } else {
          const uint64_t at = u32(entry + 8);
          if (at + 4ull * n > file.size()) return false;
          for (uint32_t k = 0; k < n; ++k) pending.push_back(u32(at + 4ull * k));
        }
      }
    }
    pending.push_back(u32(ifd + 2 + 12ull * count));
  }
  return true;
}

std::optional<uint64_t> HashOfOutput(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!ZeroPreviewDates(bytes)) return std::nullopt;
  return Fnv1a64(bytes);
}

// The time zone of the process while it lives, restored afterwards.
class FixedTimeZone {
 public:
  explicit FixedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) mOld = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~FixedTimeZone() {
    if (mOld) setenv("TZ", mOld->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> mOld;
};

class OutputBytes : public ::testing::TestWithParam<VectorLevel> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitializeXmpToolkit());
    sFolder = new ScratchFolder("/tmp/talvoren-bytes-XXXXXX");
    for (const RawFile& file : kRawFiles) ASSERT_TRUE(WriteOrf(sFolder->file(file.name), MakeOrf(file))) << file.name;
  }
  static void TearDownTestSuite() {
    delete sFolder;
    sFolder = nullptr;
  }

  // Runs every case as a job (`workers` workers, stage threads limited to `processors`) and returns the
  // hash of each output by case name; a job that wrote no readable file has no entry.
  static std::map<std::string, uint64_t> RunAll(const std::string& run, int processors, int workers) {
    FixedTimeZone zone("UTC0");
    std::map<std::string, uint64_t> hashes;
    std::vector<std::pair<std::string, std::string>> outputs;
    {
      ProcessorLimit limit(processors);
      Harness h;
      h.queue->startJobProcessors(workers, DefaultJobStageFunctions());
      for (const JobCase& c : JobCases()) {
        TalvorenConversionOptionsObject options = RegisteredDefaults();
        c.adjust(options);
        const std::string output = sFolder->file(run + "-" + c.name + ".dng");
        h.add(options, sFolder->file(c.rawFile), output);
        outputs.emplace_back(c.name, output);
      }
      EXPECT_TRUE(h.finish(std::chrono::seconds(300)));
    }
    for (const auto& [name, path] : outputs) {
      if (std::optional<uint64_t> hash = HashOfOutput(path)) hashes[name] = *hash;
      std::remove(path.c_str());
    }
    return hashes;
  }

  static ScratchFolder* sFolder;
};

ScratchFolder* OutputBytes::sFolder = nullptr;

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(v));
  return text;
}

TEST_P(OutputBytes, EveryJobWritesTheRecordedBytesWithOneStageThreadAndWithFour) {
  const std::vector<VectorLevel> usable = UsableVectorLevels();
  if (std::find(usable.begin(), usable.end(), GetParam()) == usable.end())
    GTEST_SKIP() << "this process does not run the level " << VectorLevelName(GetParam());
  const ScopedVectorLevel level(GetParam());
  const std::map<std::string, uint64_t> one = RunAll("one", 1, 1);
  // Several workers at once, each stage on four threads: what one job writes must not depend on the others.
  const bool haveFour = ProcessorLimit::Available() >= 4;
  const std::map<std::string, uint64_t> four = haveFour ? RunAll("four", 4, 3) : std::map<std::string, uint64_t>();
  std::string table;
  for (const JobCase& c : JobCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(one.count(c.name), 1u) << "no output with one stage thread";
    EXPECT_EQ(Hex(one.at(c.name)), Hex(c.oneThread)) << "one stage thread";
    uint64_t fourHash = 0;
    if (haveFour) {
      ASSERT_EQ(four.count(c.name), 1u) << "no output with four stage threads";
      fourHash = four.at(c.name);
      EXPECT_EQ(Hex(fourHash), Hex(c.fourThreads)) << "four stage threads";
    }
    table += std::string("      ") + c.name + " " + Hex(one.at(c.name)) + ", " + Hex(fourHash) + "\n";
  }
  if (HasFailure()) std::printf("hashes of this build (one thread, four threads):\n%s", table.c_str());
  if (!haveFour) GTEST_SKIP() << "fewer than four processors: only the one-thread hashes were checked";
}

INSTANTIATE_TEST_SUITE_P(AtVectorLevel, OutputBytes,
                         ::testing::Values(VectorLevel::kSse4, VectorLevel::kAvx2, VectorLevel::kAvx512),
                         [](const ::testing::TestParamInfo<VectorLevel>& info) {
                           return std::string(VectorLevelName(info.param));
                         });

}  // namespace

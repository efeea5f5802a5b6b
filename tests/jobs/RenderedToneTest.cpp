// What the independent renderers show of each compression choice: one synthetic raw file converted with every
// choice, each DNG rendered by darktable, RawTherapee and LibRaw, and each rendering held against the same
// renderer's rendering of the 16-bit uncompressed file (mean luminance within 2 %, mean colour within a small
// CIE colour difference). The verdicts are those the README's table of readers gives: a change in a reader's
// verdict fails here, so that the table is corrected with it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "JobTestSupport.h"
#include "jobs/ConversionSettings.h"
#include "raw/OutputXmp.h"
#include "support/DngReaders.h"
#include "support/OrfWriter.h"
#include "support/SampleOrf.h"
#include "support/ScratchFolder.h"

namespace {

using jobtest::DefaultOptions;
using jobtest::Harness;

// What a reader shows of a file, next to its rendering of the 16-bit uncompressed file.
enum class Shown { kRight, kWrongTone, kWhite, kBlack, kRefused };

const char* Name(Shown s) {
  switch (s) {
    case Shown::kRight: return "right";
    case Shown::kWrongTone: return "wrong tone";
    case Shown::kWhite: return "white";
    case Shown::kBlack: return "black";
    case Shown::kRefused: return "refused";
  }
  return "?";
}

constexpr double kLuminanceTolerance = 0.02;
constexpr double kColourTolerance = 2.0;  // CIE 1976 delta E of the mean colours

struct Case {
  const char* name;
  int choice;     // dngOptions_compressionOption
  int lensMode;   // 0 lens opcodes, 1 corrected pixels
  Shown darktable, rawtherapee, libraw;
};

// darktable applies the linearization table to every kind of data. RawTherapee replaces the file's white
// level with its own constants for a camera it knows (by Make and Model), capped at 2^BitsPerSample - 1, which
// whitens 8- and 10-bit data that the table lifts to 16 bits. RawTherapee and LibRaw decode lossy JPEG data
// through a fixed sRGB curve instead of the file's table.
const Case kCases[] = {
    {"uncompressed16", 100, 1, Shown::kRight, Shown::kRight, Shown::kRight},
    {"lossless16", 90, 1, Shown::kRight, Shown::kRight, Shown::kRight},
    {"lossless12", 80, 1, Shown::kRight, Shown::kRight, Shown::kRight},
    {"lossless10", 70, 1, Shown::kRight, Shown::kWhite, Shown::kRight},
    {"lossless8", 60, 1, Shown::kRight, Shown::kWhite, Shown::kRight},
    {"lossy8q97", 50, 1, Shown::kRight, Shown::kWrongTone, Shown::kWrongTone},
    {"lossy8q92", 25, 1, Shown::kRight, Shown::kWrongTone, Shown::kWrongTone},
    {"uncompressed16_opcodes", 100, 0, Shown::kRight, Shown::kRight, Shown::kRight},
    {"lossy8q97_opcodes", 50, 0, Shown::kRight, Shown::kWrongTone, Shown::kWrongTone},
};

struct Reader {
  const char* name;
  ReaderVerdict (*render)(const std::string& dng, const std::string& work);
  Shown Case::*expected;
};

const Reader kReaders[] = {
    {"darktable", DarktableRender, &Case::darktable},
    {"RawTherapee", RawTherapeeRender, &Case::rawtherapee},
    {"LibRaw", LibRawRender, &Case::libraw},
};

SyntheticOrf SceneWithMakerNote() {
  SyntheticOrf orf;
  orf.model = "E-M1MarkIII";
  SampleOrfSettings settings;
  settings.width = 528;
  settings.height = 400;
  settings.seed = 21;
  settings.makerNote = true;
  FillSampleOrf(settings, orf);
  return orf;
}

struct Rendering {
  ReaderVerdict verdict;
  RenderedTone tone;
  bool measured = false;
  std::string why;
};

Rendering Render(const Reader& reader, const std::string& dng, const std::string& work) {
  Rendering r;
  r.verdict = reader.render(dng, work);
  if (r.verdict.produced) r.measured = MeasureRendering(r.verdict.output, &r.tone, &r.why);
  return r;
}

Shown Judge(const Rendering& r, const Rendering& reference, std::string* detail) {
  if (!r.verdict.produced || !r.measured) {
    *detail = r.verdict.detail + r.why;
    return Shown::kRefused;
  }
  const double ratio = r.tone.luminance / reference.tone.luminance;
  const double de = DeltaE(r.tone, reference.tone);
  *detail = "mean 8-bit " + std::to_string(r.tone.mean8[0]) + " / " + std::to_string(r.tone.mean8[1]) + " / " +
            std::to_string(r.tone.mean8[2]) + ", luminance ratio " + std::to_string(ratio) + ", delta E " +
            std::to_string(de);
  if (r.tone.mean8[0] >= 245 && r.tone.mean8[1] >= 245 && r.tone.mean8[2] >= 245) return Shown::kWhite;
  if (r.tone.mean8[0] <= 10 && r.tone.mean8[1] <= 10 && r.tone.mean8[2] <= 10) return Shown::kBlack;
  if (std::abs(ratio - 1.0) <= kLuminanceTolerance && de <= kColourTolerance) return Shown::kRight;
  return Shown::kWrongTone;
}

TEST(RenderedTone, EachCompressionChoiceAgainstTheSixteenBitFile) {
  ASSERT_TRUE(InitializeXmpToolkit());
  std::vector<const Reader*> readers;
  std::string missing;
  for (const Reader& r : kReaders) {
    const char* tool = r.render == DarktableRender ? "darktable-cli" : r.render == RawTherapeeRender ? "rawtherapee-cli" : "dcraw_emu";
    if (ToolInstalled(tool)) {
      readers.push_back(&r);
    } else {
      missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
  }
  if (readers.empty()) GTEST_SKIP() << "no renderer installed: " << missing;

  ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string orf = folder.file("P1010001.ORF");
  ASSERT_TRUE(WriteOrf(orf, SceneWithMakerNote()));
  {
    Harness h;
    h.queue->startJobProcessors(4, DefaultJobStageFunctions());
    for (const Case& c : kCases) {
      TalvorenConversionOptionsObject o = DefaultOptions();
      const CompressionChoice choice = CompressionFromPopupTag(c.choice);
      o.mBitsPerSample = choice.bitsPerSample;
      o.mCompressionType = choice.compressionType;
      o.mLensCorrectionsType = c.lensMode;
      o.mPreviewSize = 1;
      o.mCameraProfileType = 1;
      // As the settings come: EXIF (with the camera's Make and Model), maker note and XMP carried over.
      o.mPreserveExif = true;
      o.mPreserveMakernote = true;
      o.mPreserveIptcXmp = true;
      h.add(o, orf, folder.file(std::string(c.name) + ".dng"));
    }
    ASSERT_TRUE(h.finish(std::chrono::seconds(300)));
  }

  // Every rendering at once, a few at a time; the renderers are slow to start.
  std::map<std::pair<const Reader*, std::string>, std::future<Rendering>> pending;
  std::map<std::pair<const Reader*, std::string>, Rendering> done;
  std::vector<std::pair<const Reader*, std::string>> order;
  for (const Reader* r : readers)
    for (const Case& c : kCases) order.push_back({r, c.name});
  size_t next = 0;
  while (done.size() < order.size()) {
    while (next < order.size() && pending.size() < 4) {
      const auto key = order[next++];
      pending[key] = std::async(std::launch::async, [key, &folder] {
        return Render(*key.first, folder.file(key.second + ".dng"), folder.path());
      });
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
        done[it->first] = it->second.get();
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }

  for (const Reader* r : readers) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(r->name) + ", " + c.name);
      const Rendering& reference = done.at({r, c.lensMode == 0 ? "uncompressed16_opcodes" : "uncompressed16"});
      ASSERT_TRUE(reference.measured) << reference.verdict.detail << reference.why;
      std::string detail;
      const Shown shown = Judge(done.at({r, c.name}), reference, &detail);
      EXPECT_STREQ(Name(shown), Name(c.*(r->expected))) << detail;
      std::printf("%-12s %-24s %-10s %s\n", r->name, c.name, Name(shown), detail.c_str());
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed, so not rendered: " << missing;
}

}  // namespace

// Every stage of a conversion stops soon after its job is cancelled: its long loops ask for the cancel between
// rows, bands or tiles. Counted through the questions: a stage run to the end asks often (at least once
// every 16 rows of the image), and one cancelled at its first question, or after its first unit of work,
// stops having asked only a few more times (about one question a thread), so having done only a small part of
// its work, and says kStageCancelled. On one processor (where tiled filters take the whole plane as one tile)
// and on all of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/AlignedAlloc.h"
#include "platform/Processors.h"
#include "platform/StageCancel.h"
#include "process/BitDepth.h"
#include "process/ColorNoise.h"
#include "process/Demosaic.h"
#include "process/DemosaicTestSupport.h"
#include "process/HighResDeconvolution.h"
#include "process/LensCorrection.h"
#include "process/LuminanceNoise.h"
#include "process/PlaneConversions.h"
#include "process/Sharpening.h"
#include "process/StageContextSupport.h"
#include "process/WienerFilters.h"
#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "support/OrfWriter.h"
#include "support/ProcessorLimit.h"
#include "support/ScratchFolder.h"

namespace {

using demosaic_test::ContextHolder;
using demosaic_test::MakeFrame;
using demosaic_test::NoiseFill;
using demosaic_test::RawFrame;

// Tall enough that a stage's questions far outnumber its threads.
constexpr int kWidth = 300;
constexpr int kHeight = 4096;

struct Outcome {
  int status;
  int64_t asked;
};

// Runs a stage under a cancel that comes at question number cancelAt (0: never).
Outcome RunUnder(int64_t cancelAt, const std::function<int()>& stage) {
  const StageCancelAfter cancel(cancelAt);
  const ScopedStageCancel scope(&cancel);
  const int status = stage();
  return {status, cancel.asked()};
}

// A stage with fresh inputs of its own, ready to run.
using StageMaker = std::function<std::function<int()>()>;

// A 16-bit RGB plane of the test size with a smooth picture and some noise.
std::shared_ptr<std::vector<uint16_t>> RgbPicture() {
  auto rgb = std::make_shared<std::vector<uint16_t>>(static_cast<size_t>(kWidth) * kHeight * 3);
  uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1664525u + 1013904223u;
        (*rgb)[(static_cast<size_t>(y) * kWidth + x) * 3 + c] =
            static_cast<uint16_t>(400 + (x * 7 + y * 3 + c * 500) % 3000 + (noise >> 28));
      }
  return rgb;
}

// A context of six float planes: RGB (or luma and chroma) with a picture and noise, and scratch.
std::shared_ptr<FloatPlaneContext> FloatPlanes() {
  auto planes = std::make_shared<FloatPlaneContext>(kWidth, kHeight);
  for (int p = 0; p < kFloatPlaneCount; ++p) planes->FillRandom(p, 0.2f, 0.6f, 7 + p);
  (**planes).mRawWidth = kWidth + 4;
  (**planes).mCropFactor = 2.0f;
  return planes;
}

// A stage that works on a context with a 16-bit RGB plane (the test's own) and float planes.
std::function<int()> WithRgbAndFloatPlanes(const std::function<int(RawImageContext*)>& stage) {
  auto rgb = RgbPicture();
  auto planes = FloatPlanes();
  return [rgb, planes, stage] {
    RawImageContext& c = **planes;
    c.mRgb16Plane = rgb->data();
    c.mRgb16Stride = kWidth * 6;
    const int status = stage(&c);
    c.mRgb16Plane = nullptr;
    return status;
  };
}

PlaneView FloatView(const std::shared_ptr<FloatPlaneContext>& planes, int plane) { return planes->view(plane); }

struct StageCase {
  const char* name;
  StageMaker make;
  // Whether the stage's work comes in many small units on this image (the demosaic's pieces are a few
  // million pixels: this image is one piece a band).
  bool manyUnits = true;
};

std::vector<StageCase> Stages(const std::string& compressedOrf) {
  return {
      {"loading the compressed layout",
       [compressedOrf] {
         auto context = std::make_shared<RawImageContext>();
         return std::function<int()>([context, compressedOrf] {
           const int status = ReadRawFile(wxString::FromUTF8(compressedOrf), context.get(), RawReadOptions{});
           FreeRawImageContext(context.get());
           return status;
         });
       }},
      {"demosaic",
       [] {
         auto holder = std::make_shared<ContextHolder>(MakeFrame(kWidth, kHeight, kCfaRggb, NoiseFill(3, 4096)), 4095);
         return std::function<int()>([holder] { return DemosaicRawImage(&holder->ctx, 0); });
       },
       false},
      {"demosaic rounds in pieces of 16 rows",
       [] {
         auto frame = std::make_shared<RawFrame>(MakeFrame(kWidth, kHeight, kCfaGrbg, NoiseFill(4, 4096)));
         auto rgb = std::make_shared<std::vector<uint16_t>>(static_cast<size_t>(kWidth) * kHeight * 3);
         return std::function<int()>([frame, rgb] {
           const RawFrame& f = *frame;
           DemosaicBand tmpl =
               MakeDemosaicTemplate(f.width, f.height, f.crop[0], f.crop[1], f.crop[2], f.crop[3], f.pattern);
           tmpl.mRawPlane = f.samples.data();
           tmpl.mRgb16Plane = rgb->data();
           tmpl.mWhiteLevel = 4095;
           int count = 0;
           DivideDemosaicBands(tmpl, StageThreadCount(), &count, nullptr, 0);
           std::vector<int32_t> ends(static_cast<size_t>(count));
           DivideDemosaicBands(tmpl, StageThreadCount(), &count, ends.data(), count);
           const DemosaicPass rounds[] = {DemosaicPass1A, DemosaicPass2, DemosaicPass3A, DemosaicColourPasses};
           return RunDemosaicRoundsOnBands(rounds, 4, tmpl, ends.data(), count, 16);
         });
       }},
      {"high-resolution deconvolution",
       [] {
         auto rgb = RgbPicture();
         return std::function<int()>([rgb] { return DeconvolveRgb16(rgb->data(), kWidth, kHeight, 4095); });
       }},
      {"lens geometry",
       [] {
         // Four times as wide: the warp's units are tiles.
         constexpr int kLensWidth = 4 * kWidth;
         auto rgb = std::make_shared<std::vector<uint16_t>>(static_cast<size_t>(kLensWidth) * kHeight * 3, 1000);
         for (size_t i = 0; i < rgb->size(); ++i) (*rgb)[i] = static_cast<uint16_t>(500 + i % 3001);
         auto out = std::make_shared<std::vector<uint16_t>>(rgb->size());
         return std::function<int()>([rgb, out] {
           PlaneView s{rgb->data(), kLensWidth, kHeight, kLensWidth * 6};
           PlaneView d{out->data(), kLensWidth, kHeight, kLensWidth * 6};
           LensGeometryValues g{};
           g.planeMode = 1;
           g.width = kLensWidth;
           g.height = kHeight;
           for (int p = 0; p < 3; ++p) g.radial[p][0] = 1.0;
           g.radial[0][1] = 0.05;
           int cancel = 0;
           return CorrectLensGeometry(&s, &d, g, &cancel);
         });
       }},
      {"to float planes",
       [] {
         return WithRgbAndFloatPlanes([](RawImageContext* c) { return ConvertRgb16ToFloatPlanes(c, true, 1.0f); });
       }},
      {"to luma and chroma",
       [] {
         auto planes = FloatPlanes();
         return std::function<int()>(
             [planes] { return ConvertRgbToLumaChroma(planes->get(), 0.45454544f, 2, 1, 1.5f); });
       }},
      {"back to RGB",
       [] {
         auto planes = FloatPlanes();
         return std::function<int()>([planes] { return ConvertLumaChromaToRgb(planes->get(), 2.2f, 2, 1, 1.5f); });
       }},
      {"output bit depth",
       [] { return WithRgbAndFloatPlanes([](RawImageContext* c) { return ConvertToOutputBitDepth(c, 12); }); }},
      {"luminance noise reduction, first stage",
       [] {
         auto planes = FloatPlanes();
         return std::function<int()>([planes] { return ReduceLuminanceNoiseStage1(planes->get(), 3200, 2.0f); });
       }},
      {"colour noise reduction",
       [] {
         auto planes = FloatPlanes();
         return std::function<int()>([planes] { return ReduceColorNoise(planes->get(), 4.0f, 4.0f); });
       }},
      {"sharpening",
       [] {
         auto planes = FloatPlanes();
         return std::function<int()>([planes] { return SharpenLuma(planes->get(), 4, 200); });
       }},
      {"light deconvolution",
       [] {
         auto planes = FloatPlanes();
         return std::function<int()>([planes] { return DeconvolveLumaLight(planes->get(), 200); });
       }},
      {"luminance noise reduction, second stage",
       [] {
         auto planes = FloatPlanes();
         return std::function<int()>([planes] {
           return WienerDenoisePlane(FloatView(planes, 0), FloatView(planes, 3), FloatView(planes, 4), 0.0f, 0.7f,
                                     0.5f);
         });
       }},
  };
}

TEST(StageCancel, EveryStageStopsSoonAfterItsJobIsCancelled) {
  ScratchFolder folder;
  SyntheticOrf orf;
  orf.width = kWidth;
  orf.height = kHeight;
  orf.layout = 34716;
  const std::string path = folder.file("P1010001.ORF");
  ASSERT_TRUE(WriteOrf(path, orf));
  for (const StageCase& stage : Stages(path)) {
    for (int processors : {1, 0}) {
      SCOPED_TRACE(testing::Message() << stage.name << (processors == 1 ? ", one processor" : ", every processor"));
      const ProcessorLimit limit(processors);
      const int64_t threads = StageThreadCount();
      const Outcome full = RunUnder(0, stage.make());
      EXPECT_EQ(full.status, 0);
      // One more question a thread at most once it is cancelled, and a few between the steps of a stage.
      const int64_t slack = 3 * threads + 8;
      if (stage.manyUnits) {
        EXPECT_GE(full.asked, kHeight / 16);
        EXPECT_GT(full.asked, 4 * (2 + slack));
      }
      for (int64_t at : {1, 2}) {
        const Outcome cut = RunUnder(at, stage.make());
        EXPECT_EQ(cut.status, kStageCancelled) << "cancelled at question " << at;
        EXPECT_LE(cut.asked, at + slack) << "cancelled at question " << at << "; a whole run asks " << full.asked;
      }
    }
  }
}

// Outside a job nothing cancels: a stage runs to its end whatever scope is gone.
TEST(StageCancel, NothingIsCancelledOutsideAScope) {
  EXPECT_EQ(CurrentStageCancel(), nullptr);
  EXPECT_FALSE(StageCancelled());
  const StageCancelAfter cancel(1);
  {
    const ScopedStageCancel scope(&cancel);
    EXPECT_TRUE(StageCancelled());
    {
      const ScopedStageCancel none(nullptr);
      EXPECT_FALSE(StageCancelled());
    }
    EXPECT_EQ(CurrentStageCancel(), &cancel);
  }
  EXPECT_FALSE(StageCancelled());
}

}  // namespace

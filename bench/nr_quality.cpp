// Noise-reduction quality tables. Each shared Kodak and McMaster image is taken as a scene (its 8-bit sRGB
// values decoded to linear light, 0 = black, 1 = white), mosaicked (RGGB, 12 bits, black 0, white 4095,
// inside a raw plane two pixels larger on every side) and given the Poisson-Gaussian noise of a published
// noise profile (variance = a x + b, x the level from 0 to 1, per colour channel) at ISO 200, 1600 and 6400.
// The noisy mosaic is written as a synthetic ORF (with that ISO speed and a neutral white balance) and
// converted by the job pipeline itself, with the real stages, at several settings; the save stage is
// replaced by a capture of the 16-bit RGB plane it would have written. The result, encoded with the sRGB
// curve, is compared with the 8-bit original (both scaled to 0..1) with a 10-pixel border cut:
//   - colour PSNR and SSIM (11 x 11 Gaussian window, sigma 1.5, mean over the three channels) against the
//     clean image;
//   - colour PSNR against the demosaiced noise-free mosaic, which leaves the demosaic's own error out and so
//     shows how much of the noise a setting removes against how much of the image it changes;
//   - overshoot: the percentage of samples that leave the range of the clean image's 5 x 5 neighbourhood
//     by more than 4/255 (halos and ringing at edges).
// A first pair of tables shows the noise-free conversions. With --levels the 8-bit values are used as linear
// levels directly and compared as such (the demosaic quality table's convention).
//
// Columns (luminance NR level / colour NR level / sharpening level, 1 = off):
//   demosaic  the demosaiced image, no later stage
//   off       1/1/1 (the light deconvolution runs, as the pipeline does with sharpening off)
//   L0, C0    0/1/1 and 1/0/1: luminance or colour noise reduction alone at level 0
//   NR0..NR4  L/L/1: both noise reductions at level L, sharpening off
//   S0..S4    1/1/L: sharpening at level L, noise reduction off
//   default   0/0/0: the registered defaults
//
// Usage: bench_nr_quality [--all | --image FILE ...] [--levels] [--model NAME] [--dump FOLDER]. Without
// --all a fixed subset of six images is measured (about two minutes on a quiet machine); --image FILE (for
// example kodim05.png or 3.tif, repeatable) measures only the files named. --dump writes every noisy conversion into
// FOLDER as an 8-bit PNG file (in the compared domain) for looking at it.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/JobQueue.h"
#include "jobs/JobStages.h"
#include "jobs/ProcessingJob.h"
#include "platform/NotificationCenter.h"
#include "process/DemosaicTestImages.h"
#include "raw/RawImageContext.h"
#include "support/MakerNoteWriter.h"
#include "support/NoiseProfiles.h"
#include "support/OrfWriter.h"

using namespace demosaic_test;

namespace {

constexpr int kBorder = 10;
const uint32_t kIsoSpeeds[] = {200, 1600, 6400};

// ------------------------------------------------------------------------------------------------------
// Noise profiles.

// The clean mosaic with Poisson-Gaussian noise: photon count ~ Poisson(x / a), level = count x a plus a
// Gaussian of variance b, back to 12 bits and clipped to 0..4095. Seeded, so every run is the same.
std::vector<uint16_t> AddNoise(const RawFrame& frame, const NoiseProfile& profile, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<uint16_t> out(frame.samples.size());
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const int colour = CfaColorAt(frame.pattern, y, x);
      const int ch = (colour & 1) ? 1 : colour;
      const double level = frame.at(y, x) / 4095.0;
      double noisy = level;
      if (profile.a[ch] > 0) {
        std::poisson_distribution<int64_t> photons(level / profile.a[ch]);
        noisy = level > 0 ? static_cast<double>(photons(random)) * profile.a[ch] : 0.0;
      }
      if (profile.b[ch] > 0) noisy += std::sqrt(profile.b[ch]) * gauss(random);
      const double v = std::round(noisy * 4095.0);
      out[static_cast<size_t>(y) * frame.width + x] = static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
    }
  }
  return out;
}

// ------------------------------------------------------------------------------------------------------
// 8-bit RGB PNG files of results, for looking at them (--dump).

bool WritePng(const std::string& path, const std::vector<float>& rgb, int width, int height) {
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(width * 3 + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no row filter
    for (int i = 0; i < width * 3; ++i) {
      const float v = rgb[static_cast<size_t>(y) * width * 3 + i];
      raw.push_back(static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
    }
  }
  uLongf packedSize = compressBound(raw.size());
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), raw.size(), 6) != Z_OK) return false;
  packed.resize(packedSize);
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&file](const char* type, const std::vector<uint8_t>& body) {
    const auto be32 = [&file](uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(v >> shift));
    };
    be32(static_cast<uint32_t>(body.size()));
    const size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), body.begin(), body.end());
    be32(static_cast<uint32_t>(crc32(0, file.data() + start, static_cast<uInt>(file.size() - start))));
  };
  std::vector<uint8_t> header(13, 0);
  for (int i = 0; i < 4; ++i) {
    header[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(width) >> (24 - 8 * i));
    header[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> (24 - 8 * i));
  }
  header[8] = 8;  // bits per sample
  header[9] = 2;  // truecolour
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

// ------------------------------------------------------------------------------------------------------
// Metrics on linear levels (0 black, 1 white), image-sized, three channels interleaved.

using Linear = std::vector<float>;

// How the 8-bit images become scene levels, and where they are compared.
bool gDisplay = true;

double SrgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double SrgbEncode(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// The scene level (0 black, 1 white) of an 8-bit value: its sRGB decoding, or the value itself.
double SceneLevel(uint8_t v) { return gDisplay ? SrgbDecode(v / 255.0) : v / 255.0; }

// The clean image in the compared domain: the 8-bit values scaled to 0..1.
Linear CleanReference(const Image8& img) {
  Linear out(img.rgb.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(img.rgb[i] / 255.0);
  return out;
}

// A converted image (scene levels) in the compared domain.
void ToComparedDomain(Linear* levels) {
  if (!gDisplay) return;
  for (float& v : *levels) v = static_cast<float>(SrgbEncode(v));
}

double Psnr(const Linear& ref, const Linear& test, int width, int height) {
  double sum = 0;
  int64_t n = 0;
  for (int y = kBorder; y < height - kBorder; ++y)
    for (int x = kBorder; x < width - kBorder; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3 + c;
        const double d = static_cast<double>(test[i]) - ref[i];
        sum += d * d;
        ++n;
      }
  return sum > 0 ? 10.0 * std::log10(static_cast<double>(n) / sum) : 99.0;
}

// Separable Gaussian filter (11 taps, sigma 1.5) of a width x height plane into `out`, valid where the
// window fits (5 pixels from every edge; the rest of `out` is left as it was). `across` is scratch.
void GaussianWindowMean(const std::vector<double>& plane, int width, int height, std::vector<double>* across,
                        std::vector<double>* out) {
  static const std::vector<double> taps = [] {
    std::vector<double> t(11);
    double sum = 0;
    for (int i = 0; i < 11; ++i) sum += t[static_cast<size_t>(i)] = std::exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5));
    for (double& v : t) v /= sum;
    return t;
  }();
  across->resize(plane.size());
  out->resize(plane.size());
  for (int y = 0; y < height; ++y)
    for (int x = 5; x < width - 5; ++x) {
      double s = 0;
      for (int k = 0; k < 11; ++k) s += taps[static_cast<size_t>(k)] * plane[static_cast<size_t>(y) * width + x + k - 5];
      (*across)[static_cast<size_t>(y) * width + x] = s;
    }
  for (int y = 5; y < height - 5; ++y)
    for (int x = 5; x < width - 5; ++x) {
      double s = 0;
      for (int k = 0; k < 11; ++k)
        s += taps[static_cast<size_t>(k)] * (*across)[static_cast<size_t>(y + k - 5) * width + x];
      (*out)[static_cast<size_t>(y) * width + x] = s;
    }
}

// SSIM with the usual constants for a dynamic range of 1, windows centred inside the border cut (whose
// 10 pixels leave room for the 5-pixel window radius).
double Ssim(const Linear& ref, const Linear& test, int width, int height) {
  const double c1 = 0.01 * 0.01, c2 = 0.03 * 0.03;
  const size_t n = static_cast<size_t>(width) * height;
  // Kept from call to call: the products, their window means and the filter's scratch.
  static std::vector<double> products[5], means[5], across;
  for (auto& v : products) v.resize(n);
  double total = 0;
  int64_t count = 0;
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < n; ++i) {
      const double r = ref[i * 3 + c], t = test[i * 3 + c];
      products[0][i] = r;
      products[1][i] = t;
      products[2][i] = r * r;
      products[3][i] = t * t;
      products[4][i] = r * t;
    }
    for (int k = 0; k < 5; ++k) GaussianWindowMean(products[k], width, height, &across, &means[k]);
    const std::vector<double>&mr = means[0], &mt = means[1], &mrr = means[2], &mtt = means[3], &mrt = means[4];
    for (int y = kBorder; y < height - kBorder; ++y)
      for (int x = kBorder; x < width - kBorder; ++x) {
        const size_t i = static_cast<size_t>(y) * width + x;
        const double vr = mrr[i] - mr[i] * mr[i], vt = mtt[i] - mt[i] * mt[i], cov = mrt[i] - mr[i] * mt[i];
        total += ((2 * mr[i] * mt[i] + c1) * (2 * cov + c2)) /
                 ((mr[i] * mr[i] + mt[i] * mt[i] + c1) * (vr + vt + c2));
        ++count;
      }
  }
  return count ? total / static_cast<double>(count) : 0.0;
}

// ------------------------------------------------------------------------------------------------------
// Conversions through the job pipeline.

struct Setting {
  const char* name;
  int luminance, colour, sharpening;
  bool demosaicOnly;
};
const Setting kSettings[] = {
    {"demosaic", 1, 1, 1, true}, {"off", 1, 1, 1, false}, {"L0", 0, 1, 1, false},  {"C0", 1, 0, 1, false},
    {"NR0", 0, 0, 1, false},     {"NR2", 2, 2, 1, false}, {"NR3", 3, 3, 1, false}, {"NR4", 4, 4, 1, false},
    {"S0", 1, 1, 0, false},      {"S2", 1, 1, 2, false},  {"S3", 1, 1, 3, false},  {"S4", 1, 1, 4, false},
    {"default", 0, 0, 0, false},
};
constexpr size_t kSettingCount = std::size(kSettings);

// What the capture took from the context in place of saving: the image area as linear levels.
struct Captured {
  bool ok = false;
  Linear levels;
};

class PipelineRunner {
 public:
  PipelineRunner() = default;
  ~PipelineRunner() { Stop(); }

  // Converts `orf` once per setting; results[i] belongs to kSettings[i]. The image lies at raw (2, 2).
  std::vector<Captured> Convert(const std::string& orf, int width, int height) {
    mWidth = width;
    mHeight = height;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mResults.assign(kSettingCount, Captured());
    }
    for (size_t s = 0; s < kSettingCount; ++s) {
      TalvorenConversionOptionsObject options;
      options.mLuminanceNoiseReductionLevel = kSettings[s].luminance;
      options.mColorNoiseReductionLevel = kSettings[s].colour;
      options.mSharpeningLevel = kSettings[s].sharpening;
      options.mLensCorrectionsType = 2;  // no lens data in the synthetic files
      options.mBitsPerSample = 16;
      options.mDateFormatString = "%Y-%m-%d";
      // The output name carries the setting's index for the capture; nothing is written.
      const std::string out = orf + "." + std::to_string(s) + ".dng";
      Queue(kSettings[s].demosaicOnly).addJobToProcessingQueue(
          new TalvorenProcessingJob(options, wxFileName(wxString::FromUTF8(orf.c_str())),
                                    wxFileName(wxString::FromUTF8(out.c_str())), false));
    }
    for (auto& q : mQueues) {
      if (!q) continue;
      JobQueue* queue = q.get();
      mMainQueue.runUntil([queue] { return queue->totalProcessingJobs() == 0; }, std::chrono::minutes(10));
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return mResults;
  }

 private:
  // One queue (with one worker) for the full stages, one for the demosaic-only stages.
  JobQueue& Queue(bool demosaicOnly) {
    std::unique_ptr<JobQueue>& q = mQueues[demosaicOnly ? 1 : 0];
    if (!q) {
      q = std::make_unique<JobQueue>(JobNotificationTarget{&mMainQueue, &mCenter});
      JobStageFunctions stages = DefaultJobStageFunctions();
      if (demosaicOnly) {
        stages.convertRgb16ToFloatPlanes = nullptr;
        stages.convertRgbToLumaChroma = nullptr;
        stages.reduceLuminanceNoiseStage1 = nullptr;
        stages.reduceColorNoise = nullptr;
        stages.sharpenLuma = nullptr;
        stages.deconvolveLumaLight = nullptr;
        stages.wienerDenoisePlane = nullptr;
        stages.convertLumaChromaToRgb = nullptr;
        stages.convertToOutputBitDepth = nullptr;
      }
      stages.lensCorrectionStage = nullptr;
      stages.afterSave = nullptr;
      stages.saveDng = [this](const wxString&, wxString* outPath, RawImageContext* ctx, int, int, int, bool, bool,
                              bool, int, int, int, bool, bool, bool, int, int, int, bool) {
        Capture(std::string(outPath->utf8_str()), *ctx);
        return 0;
      };
      q->startJobProcessors(1, stages);
    }
    return *q;
  }

  void Capture(const std::string& outPath, const RawImageContext& ctx) {
    const size_t dot = outPath.rfind(".dng");
    const size_t before = outPath.rfind('.', dot - 1);
    const size_t index = std::strtoul(outPath.substr(before + 1, dot - before - 1).c_str(), nullptr, 10);
    Captured result;
    const int top = 2 - ctx.mCropBox[0], left = 2 - ctx.mCropBox[1];
    const double black = ctx.mBlackLevels[0];
    const double range = static_cast<double>(ctx.mWhiteLevels[0]) - black;
    if (ctx.mRgb16Plane != nullptr && range > 0 && top >= 0 && left >= 0 && mHeight + top <= ctx.mHeight &&
        mWidth + left <= ctx.mWidth) {
      result.levels.resize(static_cast<size_t>(mWidth) * mHeight * 3);
      for (int y = 0; y < mHeight; ++y) {
        const auto* row = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(ctx.mRgb16Plane) +
                                                            static_cast<int64_t>(y + top) * ctx.mRgb16Stride);
        for (int x = 0; x < mWidth; ++x)
          for (int c = 0; c < 3; ++c)
            result.levels[(static_cast<size_t>(y) * mWidth + x) * 3 + c] =
                static_cast<float>((row[(x + left) * 3 + c] - black) / range);
      }
      result.ok = true;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (index < mResults.size()) mResults[index] = std::move(result);
  }

  void Stop() {
    for (auto& q : mQueues)
      if (q) q->stopProcessing();
    mMainQueue.drain();
    for (auto& q : mQueues) q.reset();
  }

  DispatchMainQueue mMainQueue;
  NotificationCenter mCenter;
  std::unique_ptr<JobQueue> mQueues[2];
  std::mutex mMutex;
  std::vector<Captured> mResults;
  int mWidth = 0, mHeight = 0;
};

// ------------------------------------------------------------------------------------------------------

// One image's figures at one noise level, by setting.
struct Row {
  std::string name;
  double psnr[kSettingCount] = {};      // against the clean image
  double ssim[kSettingCount] = {};      // against the clean image
  double psnrDenoise[kSettingCount] = {};  // against the noise-free demosaiced image
  double overshoot[kSettingCount] = {};  // percent of samples beyond the clean neighbourhood's range
};

std::vector<uint8_t> NeutralMakerNote(uint32_t offset) {
  testsupport::OlympusMakerNoteValues values;
  values.redBalance = 256;  // multipliers 1.0: the clean image is already balanced
  values.blueBalance = 256;
  return testsupport::BuildOlympusMakerNote(values, testsupport::MakerNoteForm::kOlympus, false).Build(offset);
}

// Percent of samples (border cut) that leave the range of the clean image over their 5 x 5 neighbourhood
// by more than 4/255: the overshoot and undershoot that sharpening adds at edges (halos, ringing).
double OvershootPercent(const Linear& ref, const Linear& test, int width, int height) {
  int64_t beyond = 0, n = 0;
  for (int y = kBorder; y < height - kBorder; ++y)
    for (int x = kBorder; x < width - kBorder; ++x)
      for (int c = 0; c < 3; ++c) {
        float lo = 1e9f, hi = -1e9f;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) {
            const float v = ref[(static_cast<size_t>(y + dy) * width + (x + dx)) * 3 + c];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        const float v = test[(static_cast<size_t>(y) * width + x) * 3 + c];
        if (v > hi + 4.0f / 255.0f || v < lo - 4.0f / 255.0f) ++beyond;
        ++n;
      }
  return n ? 100.0 * static_cast<double>(beyond) / static_cast<double>(n) : 0.0;
}

// Converts the image at `iso` with the given noise (none when profile is null) at every setting and returns
// the results in the compared domain; empty on failure.
std::vector<Captured> ConvertImage(PipelineRunner& runner, const std::string& workDir, const std::string& name,
                                   const Image8& img, uint32_t iso, const NoiseProfile* profile, uint32_t seed) {
  // The scene mosaicked at 12 bits inside a frame two pixels larger on every side, the margins filled by
  // edge replication that keeps the pattern's phase.
  auto mirror = [](int v, int n) {
    while (v < 0) v += 2;
    while (v >= n) v -= 2;
    return v;
  };
  const RawFrame clean = MakeFrame(img.width, img.height, kCfaRggb, [&](int y, int x) {
    const int colour = CfaColorAt(kCfaRggb, y, x);
    const int ch = (colour & 1) ? 1 : colour;
    const double level = SceneLevel(img.at(mirror(y - 2, img.height), mirror(x - 2, img.width), ch));
    return static_cast<uint16_t>(std::lround(level * 4095.0));
  });
  SyntheticOrf orf;
  orf.width = static_cast<uint32_t>(clean.width);
  orf.height = static_cast<uint32_t>(clean.height);
  orf.layout = 34717;  // noise does not compress; the packed layout takes any content
  orf.cfa = CfaLayout::kRGGB;
  orf.samples = profile ? AddNoise(clean, *profile, seed) : clean.samples;
  orf.iso = iso;
  orf.makerNote = NeutralMakerNote;
  const std::string path = workDir + "/" + name + "-" + std::to_string(iso) + ".orf";
  if (!WriteOrf(path, orf)) return {};
  std::vector<Captured> results = runner.Convert(path, img.width, img.height);
  std::remove(path.c_str());
  for (size_t s = 0; s < kSettingCount; ++s) {
    if (results[s].ok) {
      ToComparedDomain(&results[s].levels);
    } else {
      std::fprintf(stderr, "%s ISO %u %s: conversion failed\n", name.c_str(), iso, kSettings[s].name);
    }
  }
  return results;
}

// The figures of one set of conversions; `noiseFree` is the noise-free demosaiced image.
Row Measure(const std::string& name, const Image8& img, const std::vector<Captured>& results,
            const Captured& noiseFree) {
  const Linear ref = CleanReference(img);
  Row row;
  row.name = name;
  for (size_t s = 0; s < kSettingCount && s < results.size(); ++s) {
    if (!results[s].ok) continue;
    const Linear& v = results[s].levels;
    row.psnr[s] = Psnr(ref, v, img.width, img.height);
    row.ssim[s] = Ssim(ref, v, img.width, img.height);
    if (noiseFree.ok) row.psnrDenoise[s] = Psnr(noiseFree.levels, v, img.width, img.height);
    row.overshoot[s] = OvershootPercent(ref, v, img.width, img.height);
  }
  return row;
}

void PrintHeader(const char* what) {
  std::printf("%-12s", what);
  for (const Setting& s : kSettings) std::printf(" %8s", s.name);
  std::printf("\n");
}

// One table: a row per image and their mean.
using Metric = double (Row::*)[kSettingCount];
void PrintTable(const std::string& title, const std::vector<Row>& rows, Metric metric, const char* format) {
  if (rows.empty()) return;
  std::printf("\n%s\n", title.c_str());
  PrintHeader("image");
  double sums[kSettingCount] = {};
  for (const Row& r : rows) {
    std::printf("%-12s", r.name.c_str());
    const double* v = r.*metric;
    for (size_t s = 0; s < kSettingCount; ++s) {
      std::printf(format, v[s]);
      sums[s] += v[s];
    }
    std::printf("\n");
  }
  std::printf("%-12s", "mean");
  for (double s : sums) std::printf(format, s / static_cast<double>(rows.size()));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false;
  std::vector<std::string> chosen;  // --image: only these files (e.g. kodim05.png, 3.tif)
  std::string dumpDir;  // when set, every noisy conversion is written there as a PNG file
  std::string model = "E-M1MarkIII";  // the synthetic files' model
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (std::strcmp(argv[i], "--image") == 0 && i + 1 < argc) {
      chosen.push_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      dumpDir = argv[++i];
    } else if (std::strcmp(argv[i], "--levels") == 0) {
      gDisplay = false;
    } else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
      model = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--all | --image FILE...] [--levels] [--model NAME] [--dump FOLDER]\n", argv[0]);
      return 2;
    }
  }
  const std::string shared = TALVOREN_SHARED_DIR;
  std::map<uint32_t, NoiseProfile> profiles;
  if (!LoadNoiseProfiles(shared + "/data/noise-profiles.tsv", model, &profiles)) {
    std::printf("Skipped: no noise profiles for %s in %s/data/noise-profiles.tsv\n", model.c_str(), shared.c_str());
    return 0;
  }
  // The subset: textures, fine lines, edges and smooth areas of both sets.
  const char* const subset[] = {"kodim01.png", "kodim08.png", "kodim19.png", "kodim23.png", "1.tif", "9.tif"};
  std::vector<std::pair<std::string, Image8>> images;
  for (const char* set : {"kodak24", "mcmaster18"}) {
    for (const std::string& path : TestSetFiles(shared, set)) {
      const std::string name = path.substr(path.rfind('/') + 1);
      const bool inSubset =
          std::find_if(std::begin(subset), std::end(subset), [&](const char* s) { return name == s; }) !=
          std::end(subset);
      if (!chosen.empty() ? std::find(chosen.begin(), chosen.end(), name) == chosen.end() : !all && !inSubset)
        continue;
      Image8 img;
      if (!LoadTestImage(path, &img)) continue;
      images.emplace_back(std::string(set == std::string("kodak24") ? "" : "mcm") + name, std::move(img));
    }
  }
  if (images.empty()) {
    std::printf("Skipped: no test images under %s/testdata/images\n", shared.c_str());
    return 0;
  }
  char dir[] = "/tmp/talvoren-nr-quality-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::printf("Cannot create a scratch folder\n");
    return 1;
  }
  std::printf("Noise reduction quality: %zu images (%s), noise of %s, through the job pipeline\n", images.size(),
              all ? "all" : "subset; --all for every image", model.c_str());
  std::printf("Columns: luminance NR / colour NR / sharpening levels (1 = off): demosaic = no later stage, "
              "off = 1/1/1, L0 = 0/1/1, C0 = 1/0/1, NRn = n/n/1, Sn = 1/1/n, default = 0/0/0\n");
  const auto start = std::chrono::steady_clock::now();
  PipelineRunner runner;
  std::vector<Row> noiseFreeRows;
  std::map<uint32_t, std::vector<Row>> rows;
  uint32_t seed = 1;
  for (const auto& [name, img] : images) {
    const std::vector<Captured> clean = ConvertImage(runner, dir, name, img, kIsoSpeeds[0], nullptr, 0);
    if (clean.empty()) continue;
    noiseFreeRows.push_back(Measure(name, img, clean, clean[0]));
    for (uint32_t iso : kIsoSpeeds) {
      const auto profile = profiles.find(iso);
      if (profile == profiles.end()) continue;
      const std::vector<Captured> noisy =
          ConvertImage(runner, dir, name, img, iso, &profile->second, ++seed * 7919u);
      if (noisy.empty()) continue;
      rows[iso].push_back(Measure(name, img, noisy, clean[0]));
      if (dumpDir.empty()) continue;
      for (size_t s = 0; s < kSettingCount; ++s) {
        if (!noisy[s].ok) continue;
        const std::string png = dumpDir + "/" + name + "-" + std::to_string(iso) + "-" + kSettings[s].name + ".png";
        if (!WritePng(png, noisy[s].levels, img.width, img.height)) std::fprintf(stderr, "cannot write %s\n", png.c_str());
      }
    }
  }
  const std::string cleanTitle = "No noise, ISO " + std::to_string(kIsoSpeeds[0]) + ": ";
  PrintTable(cleanTitle + "colour PSNR (dB) against the clean image", noiseFreeRows, &Row::psnr, " %8.2f");
  PrintTable(cleanTitle + "overshoot (% of samples beyond the clean 5x5 range by 4/255)", noiseFreeRows,
             &Row::overshoot, " %8.3f");
  for (uint32_t iso : kIsoSpeeds) {
    if (!rows.count(iso)) {
      std::printf("\nISO %u: no noise profile for %s\n", iso, model.c_str());
      continue;
    }
    const std::string title = "ISO " + std::to_string(iso) + ": ";
    PrintTable(title + "colour PSNR (dB) against the clean image", rows[iso], &Row::psnr, " %8.2f");
    PrintTable(title + "SSIM against the clean image", rows[iso], &Row::ssim, " %8.4f");
    PrintTable(title + "colour PSNR (dB) against the noise-free demosaiced image", rows[iso], &Row::psnrDenoise,
               " %8.2f");
    PrintTable(title + "overshoot (%)", rows[iso], &Row::overshoot, " %8.3f");
  }
  rmdir(dir);
  std::printf("\n%.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

// make-sample-orf: writes a synthetic Olympus raw file (the test writer's ORF layout) for trying the
// converter and other raw tools without a camera file.
//
//   make-sample-orf [options] OUTPUT.orf
//     --model NAME        TIFF Model (default E-M1MarkIII)
//     --make TEXT         TIFF Make (default "OLYMPUS CORPORATION")
//     --size WxH | 20mp | 16mp | highres   raw size (default 20mp: 5240x3912; 16mp: 4640x3472; highres:
//                         10400x7792)
//     --layout compressed | words | groups   raw layout 34716, 34717 or 34718 (default compressed)
//     --cfa RGGB | BGGR | GRBG | GBRG      (default RGGB)
//     --header IIRO | IIRS | MMOR          (default IIRO)
//     --iso N, --orientation N, --date "YYYY:MM:DD HH:MM:SS"
//     --black N, --white N, --noise N, --seed N   content of the synthetic scene
//     --maker-note        add a typical Olympus maker note (levels, white balance, crop, lens data)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/OrfWriter.h"
#include "support/SampleOrf.h"

namespace {

int Usage(const char* message) {
  std::fprintf(stderr, "make-sample-orf: %s\nusage: make-sample-orf [options] OUTPUT.orf (see the source)\n", message);
  return 2;
}

bool ParseSize(const std::string& text, uint32_t* width, uint32_t* height) {
  if (text == "20mp") return *width = 5240, *height = 3912, true;
  if (text == "16mp") return *width = 4640, *height = 3472, true;
  if (text == "highres") return *width = 10400, *height = 7792, true;
  unsigned w = 0, h = 0;
  if (std::sscanf(text.c_str(), "%ux%u", &w, &h) != 2 || w < 8 || h < 8 || w > 20000 || h > 20000) return false;
  *width = w;
  *height = h;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SyntheticOrf orf;
  orf.width = 5240;
  orf.height = 3912;
  std::string output;
  unsigned black = 256, white = 4000, seed = 1;
  int noise = 12;
  bool makerNote = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) return {};
      return argv[++i];
    };
    if (arg == "--model") orf.model = value();
    else if (arg == "--make") orf.make = value();
    else if (arg == "--size") {
      if (!ParseSize(value(), &orf.width, &orf.height)) return Usage("bad --size");
    } else if (arg == "--layout") {
      const std::string v = value();
      if (v == "compressed") orf.layout = 34716;
      else if (v == "words") orf.layout = 34717;
      else if (v == "groups") orf.layout = 34718;
      else return Usage("bad --layout");
    } else if (arg == "--cfa") {
      const std::string v = value();
      if (v == "RGGB") orf.cfa = CfaLayout::kRGGB;
      else if (v == "BGGR") orf.cfa = CfaLayout::kBGGR;
      else if (v == "GRBG") orf.cfa = CfaLayout::kGRBG;
      else if (v == "GBRG") orf.cfa = CfaLayout::kGBRG;
      else return Usage("bad --cfa");
    } else if (arg == "--header") {
      orf.header = value();
      if (orf.header != "IIRO" && orf.header != "IIRS" && orf.header != "MMOR") return Usage("bad --header");
    } else if (arg == "--iso") orf.iso = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    else if (arg == "--orientation") orf.orientation = static_cast<uint16_t>(std::strtoul(value().c_str(), nullptr, 10));
    else if (arg == "--date") orf.dateTimeOriginal = orf.dateTimeDigitized = value();
    else if (arg == "--black") black = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
    else if (arg == "--white") white = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
    else if (arg == "--noise") noise = std::atoi(value().c_str());
    else if (arg == "--seed") seed = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
    else if (arg == "--maker-note") makerNote = true;
    else if (!arg.empty() && arg[0] == '-') return Usage(("unknown option " + arg).c_str());
    else output = arg;
  }
  if (output.empty()) return Usage("no output file");
  if (black >= white || white > 4095 || noise < 0 || noise > 2000) return Usage("bad levels or noise");

  SampleOrfSettings sample;
  sample.width = orf.width;
  sample.height = orf.height;
  sample.black = static_cast<uint16_t>(black);
  sample.white = static_cast<uint16_t>(white);
  sample.noise = noise;
  sample.seed = seed;
  sample.makerNote = makerNote;
  FillSampleOrf(sample, orf);
  try {
    OrfLayoutInfo info;
    if (!WriteOrf(output, orf, &info)) {
      std::fprintf(stderr, "make-sample-orf: cannot write %s\n", output.c_str());
      return 1;
    }
    std::printf("%s: %ux%u, layout %u, raw strip %u bytes at %u\n", output.c_str(), orf.width, orf.height,
                orf.layout, info.stripLength, info.stripOffset);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-sample-orf: %s\n", e.what());
    return 1;
  }
  return 0;
}

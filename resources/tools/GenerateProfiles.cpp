// Build-time generator of the converter's built-in camera profiles.
//
//   GenerateProfiles <olympus-cameras.tsv> <out.bin> <out.cpp>
//
// Reads the published colour matrices of each camera model (XYZ to camera, for standard light A and D65)
// and writes every built-in profile as a stand-alone DCP into one binary file, each profile starting on a
// 16-byte boundary, plus a C++ source that embeds the file and lists the profiles by key ("adobe:<model>"
// or "maker:<model>") with their offsets and lengths.
//
// What the generator computes:
// - Forward matrices: for each illuminant with white w, FM = Bradford(w -> D50) x inverse(CM) x
//   diag(CM x w), so that FM maps a white-balanced camera neutral to the D50 white.
// - A model without a published matrix for light A (AIR-A01) gets CM_A = CM_D65 x Bradford(A -> D65): the
//   colour under A is first adapted to D65 and then seen through the D65 matrix.
// - Hue/saturation maps and look tables are neutral (no hue shift, scales 1) at the dimensions each kind
//   of profile carries; maker profiles get a 1025-point tone curve of gentle contrast,
//   y = x - 0.15 sin(2 pi x) / (2 pi).
// - The texts of tag 50942 are sized so that every profile has the byte length the converter expects of
//   its kind; the generator stops with an error when a length does not come out right.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_matrix.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_stream.h"

namespace {

struct ModelRow {
  const char* prefix;
  uint32 adobeLength;      // 120664, 90424 or 55816
  const char* adobeKey;    // the model whose "Adobe Standard" resource the row uses
  const char* makerName;   // maker profile name or null
  uint32 makerLength;
  uint32 makerPolicy;
};

// The rows of the converter's model table that own resources.
const ModelRow kRows[] = {
    {"E-M5MarkIII", 120664, "E-M5MarkIII", "Talvoren Standard v2 (Olympus E-M5 Mark III)", 73588, 1},
    {"E-M5MarkII", 120664, "E-M5MarkII", "Talvoren Standard v2 (Olympus E-M5 Mark II)", 73586, 1},
    {"E-M5", 120664, "E-M5", "Talvoren Standard v2 (Olympus E-M5)", 73570, 1},
    {"E-M10MarkIV", 120664, "E-M10MarkIV", "Talvoren Standard v2 (Olympus E-M10 Mark IV)", 73594, 3},
    {"E-M10MarkIII", 120664, "E-M10MarkIII", "Talvoren Standard v2 (Olympus E-M10 Mark III)", 73590, 1},
    {"E-M10MarkII", 120664, "E-M10MarkII", "Talvoren Standard v2 (Olympus E-M10 Mark II)", 73588, 1},
    {"E-M10", 120664, "E-M10", "Talvoren Standard v2 (Olympus E-M10)", 73572, 1},
    {"E-M1X", 120664, "E-M1X", "Talvoren Standard v2 (Olympus E-M1X)", 73572, 1},
    {"E-M1MarkIII", 120664, "E-M1MarkIII", "Talvoren Standard v2 (Olympus E-M1 Mark III)", 73594, 3},
    {"E-M1MarkII", 120664, "E-M1MarkII", "Talvoren Standard v2 (Olympus E-M1 Mark II)", 73586, 1},
    {"E-M1", 120664, "E-M1", "Talvoren Standard v2 (Olympus E-M1)", 73570, 1},
    {"PEN-F", 120664, "PEN-F", "Talvoren Standard v2 (Olympus PEN-F)", 73572, 1},
    {"E-PL10", 120664, "E-PL10", "Talvoren Standard v2 (Olympus E-PL10)", 73574, 1},
    {"E-PL9", 120664, "E-PL9", "Talvoren Standard v2 (Olympus E-PL9)", 73572, 1},
    {"E-PL8", 120664, "E-PL8", "Talvoren Standard v2 (Olympus E-PL8)", 73572, 1},
    {"E-PL7", 120664, "E-PL7", "Talvoren Standard v2 (Olympus E-PL7)", 73572, 1},
    {"E-PL6", 90424, "E-PL6", "Talvoren Standard v2 (Olympus E-PL6)", 73572, 1},
    {"E-PL5", 90424, "E-PL6", "Talvoren Standard v2 (Olympus E-PL5)", 73572, 1},
    {"E-PL3", 90424, "E-PL3", nullptr, 0, 0},
    {"E-PL2", 55816, "E-PL2", nullptr, 0, 0},
    {"E-PL1", 55816, "E-PL1", nullptr, 0, 0},
    {"E-PM2", 120664, "E-PM2", nullptr, 0, 0},
    {"E-PM1", 90424, "E-PM1", nullptr, 0, 0},
    {"E-P5", 120664, "E-P5", "Talvoren Standard v2 (Olympus E-P5)", 73570, 1},
    {"E-P3", 90424, "E-P3", nullptr, 0, 0},
    {"E-P2", 55816, "E-P2", nullptr, 0, 0},
    {"E-P1", 55816, "E-P1", nullptr, 0, 0},
    {"AIR-A01", 120664, "AIR-A01", nullptr, 0, 0},
    {"TG-6", 120664, "TG-6", "Talvoren Standard v2 (Olympus TG-6)", 73570, 1},
    {"TG-5", 120664, "TG-5", "Talvoren Standard v2 (Olympus TG-5)", 73570, 1},
    {"TG-4", 120664, "TG-4", "Talvoren Standard v2 (Olympus TG-4)", 73570, 1},
    {"STYLUS1,1s", 120664, "STYLUS1,1s", nullptr, 0, 0},
    {"STYLUS1", 120664, "STYLUS1", nullptr, 0, 0},
    {"XZ-10", 120664, "XZ-10", nullptr, 0, 0},
    {"XZ-2", 120664, "XZ-2", nullptr, 0, 0},
};

const char* const kAdobeCopyright = "Copyright 2026 Talvoren developers.";
const char* const kMakerCopyright = "Copyright 2026 Talvoren maker profile";
const char* const kMakerOpenCopyright = "Copyright 2026 Talvoren: no use restriction";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "GenerateProfiles: %s\n", message.c_str());
  std::exit(1);
}

dng_matrix ParseMatrix(const std::string& text) {
  dng_matrix m(3, 3);
  std::stringstream ss(text);
  std::string item;
  int i = 0;
  while (std::getline(ss, item, ',')) {
    if (i >= 9) Fail("too many matrix entries in '" + text + "'");
    m[i / 3][i % 3] = std::strtod(item.c_str(), nullptr);
    ++i;
  }
  if (i != 9) Fail("matrix needs 9 entries: '" + text + "'");
  return m;
}

dng_vector XYZ(real64 x, real64 y) { return dng_vector_3(x / y, 1.0, (1.0 - x - y) / y); }

const dng_vector kWhiteA = XYZ(0.44757, 0.40745);
const dng_vector kWhiteD65 = XYZ(0.31271, 0.32902);
const dng_vector kWhiteD50 = XYZ(0.34567, 0.35850);

dng_matrix Bradford(const dng_vector& from, const dng_vector& to) {
  const dng_matrix_3by3 b(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
  const dng_vector f = b * from;
  const dng_vector t = b * to;
  const dng_matrix_3by3 scale(t[0] / f[0], t[1] / f[1], t[2] / f[2]);
  return Invert(b) * scale * b;
}

dng_matrix ForwardMatrix(const dng_matrix& cm, const dng_vector& white) {
  const dng_vector neutral = cm * white;
  dng_matrix fm = Bradford(white, kWhiteD50) * Invert(cm) * neutral.AsDiagonal();
  // Scale the rows so that FM x (1, 1, 1) is the D50 white exactly, then round as the file stores it.
  for (uint32 r = 0; r < 3; ++r) {
    const real64 sum = fm[r][0] + fm[r][1] + fm[r][2];
    for (uint32 c = 0; c < 3; ++c) fm[r][c] *= kWhiteD50[r] / sum;
  }
  fm.Round(10000.0);
  return fm;
}

dng_hue_sat_map NeutralMap(uint32 hues, uint32 sats, uint32 vals) {
  dng_hue_sat_map m;
  m.SetDivisions(hues, sats, vals);
  return m;
}

dng_tone_curve MakerToneCurve() {
  dng_tone_curve c;
  c.fCoord.resize(1025);
  for (uint32 i = 0; i <= 1024; ++i) {
    const real64 x = i / 1024.0;
    real64 y = x - 0.15 * std::sin(2.0 * M_PI * x) / (2.0 * M_PI);
    if (i == 0) y = 0.0;
    if (i == 1024) y = 1.0;
    c.fCoord[i].x = static_cast<real32>(x);
    c.fCoord[i].y = static_cast<real32>(Pin_real64(0.0, y, 1.0));
  }
  return c;
}

std::vector<uint8> Bytes(const dng_camera_profile& profile) {
  if (!profile.IsValid(3)) Fail("generated profile is not valid: " + profile.Name());
  dng_memory_stream stream(gDefaultDNGMemoryAllocator);
  profile.PutDCP(stream, true);
  stream.Flush();
  std::vector<uint8> out(stream.Length());
  stream.SetReadPosition(0);
  stream.Get(out.data(), static_cast<uint32>(out.size()));
  return out;
}

struct Matrices {
  dng_matrix a;
  dng_matrix d65;
};

std::map<std::string, Matrices> ReadTable(const char* path) {
  std::ifstream in(path);
  if (!in) Fail(std::string("cannot read ") + path);
  std::map<std::string, Matrices> out;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    if (cols.size() < 3 || cols[0].empty()) continue;
    Matrices m;
    m.d65 = ParseMatrix(cols[2]);
    m.a = cols[1].empty() ? m.d65 * Bradford(kWhiteA, kWhiteD65) : ParseMatrix(cols[1]);
    m.a.Round(10000.0);
    out[cols[0]] = m;
  }
  return out;
}

void SetColour(dng_camera_profile& p, const Matrices& m) {
  p.SetColorMatrix1(m.a);
  p.SetColorMatrix2(m.d65);
  p.SetCalibrationIlluminant1(lsStandardLightA);
  p.SetCalibrationIlluminant2(lsD65);
  p.SetForwardMatrix1(ForwardMatrix(m.a, kWhiteA));
  p.SetForwardMatrix2(ForwardMatrix(m.d65, kWhiteD65));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: GenerateProfiles <olympus-cameras.tsv> <out.bin> <out.cpp>");
  try {
    const std::map<std::string, Matrices> table = ReadTable(argv[1]);
    const dng_tone_curve curve = MakerToneCurve();

    struct Entry {
      std::string key;
      uint64 offset;
      uint32 length;
    };
    std::vector<Entry> entries;
    std::vector<uint8> blob;
    auto add = [&](const std::string& key, const dng_camera_profile& p, uint32 expected) {
      const std::vector<uint8> bytes = Bytes(p);
      if (bytes.size() != expected) {
        Fail(key + ": " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(expected));
      }
      while (blob.size() % 16) blob.push_back(0);
      entries.push_back({key, blob.size(), static_cast<uint32>(bytes.size())});
      blob.insert(blob.end(), bytes.begin(), bytes.end());
    };

    for (const ModelRow& row : kRows) {
      auto it = table.find(row.prefix);
      if (it == table.end()) Fail(std::string("no matrices for ") + row.prefix);
      const std::string adobeKey = std::string("adobe:") + row.adobeKey;
      bool have = false;
      for (const Entry& e : entries) have = have || e.key == adobeKey;
      if (!have) {
        auto src = table.find(row.adobeKey);
        dng_camera_profile p;
        SetColour(p, src->second);
        p.SetName("Adobe Standard");
        p.SetProfileCalibrationSignature("com.adobe");
        p.SetEmbedPolicy(pepAllowCopying);
        p.SetCopyright(kAdobeCopyright);
        if (row.adobeLength == 120664) {
          p.SetHueSatDeltas1(NeutralMap(90, 30, 1));
          p.SetHueSatDeltas2(NeutralMap(90, 30, 1));
        } else if (row.adobeLength == 90424) {
          p.SetHueSatDeltas1(NeutralMap(180, 8, 1));
          p.SetHueSatDeltas2(NeutralMap(180, 8, 1));
        }
        p.SetLookTable(NeutralMap(36, 8, 16));
        add(adobeKey, p, row.adobeLength);
      }
      if (row.makerName != nullptr) {
        const std::string name = row.makerName;
        const size_t open = name.find('('), close = name.rfind(')');
        dng_camera_profile p;
        SetColour(p, it->second);
        p.SetName(row.makerName);
        p.SetUniqueCameraModelRestriction(name.substr(open + 1, close - open - 1).c_str());
        p.SetEmbedPolicy(row.makerPolicy);
        p.SetCopyright(row.makerPolicy == pepNoRestrictions ? kMakerOpenCopyright : kMakerCopyright);
        p.SetHueSatDeltas1(NeutralMap(90, 30, 1));
        p.SetHueSatDeltas2(NeutralMap(90, 30, 1));
        p.SetToneCurve(curve);
        add(std::string("maker:") + row.prefix, p, row.makerLength);
      }
    }
    if (entries.size() != 56) Fail("expected 56 profiles, made " + std::to_string(entries.size()));

    FILE* bin = std::fopen(argv[2], "wb");
    if (!bin || std::fwrite(blob.data(), 1, blob.size(), bin) != blob.size() || std::fclose(bin) != 0) {
      Fail(std::string("cannot write ") + argv[2]);
    }
    FILE* cpp = std::fopen(argv[3], "w");
    if (!cpp) Fail(std::string("cannot write ") + argv[3]);
    std::fprintf(cpp,
                 "// Generated by resources/tools/GenerateProfiles.cpp; do not edit.\n"
                 "#include \"resources/BuiltinProfiles.h\"\n\n"
                 "__asm__(\".section .rodata\\n\"\n"
                 "        \".balign 16\\n\"\n"
                 "        \".global talvoren_builtin_profiles\\n\"\n"
                 "        \"talvoren_builtin_profiles:\\n\"\n"
                 "        \".incbin \\\"%s\\\"\\n\"\n"
                 "        \".previous\\n\");\n\n"
                 "extern \"C\" const uint8_t talvoren_builtin_profiles[];\n\n"
                 "namespace {\nconst BuiltinProfileResource kResources[] = {\n",
                 argv[2]);
    for (const Entry& e : entries) {
      std::fprintf(cpp, "    {\"%s\", %llu, %u},\n", e.key.c_str(), static_cast<unsigned long long>(e.offset),
                   e.length);
    }
    std::fprintf(cpp,
                 "};\n}  // namespace\n\n"
                 "const uint8_t* BuiltinProfileData() { return talvoren_builtin_profiles; }\n"
                 "std::span<const BuiltinProfileResource> BuiltinProfileResources() { return kResources; }\n"
                 "uint64_t BuiltinProfileDataSize() { return %lluull; }\n",
                 static_cast<unsigned long long>(blob.size()));
    if (std::fclose(cpp) != 0) Fail(std::string("cannot write ") + argv[3]);
  } catch (const dng_exception& e) {
    Fail(e.what());
  }
  return 0;
}

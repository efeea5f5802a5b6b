// DNG files assembled from the directory, tag and image-writer classes alone, decoded by LibRaw: the
// lossless JPEG tiles and the packed strips must come back as the samples written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/RunCommand.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_ifd.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_image_writer.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag.h"

namespace {

namespace fs = std::filesystem;


// Each case gives the sample depth written into the IFD, the compression code, and a name used
// both for the file and for the test suffix.
struct Case {
  uint32 bits;
  uint32 compression;
  const char* name;
};

class HandMadeDng : public ::testing::TestWithParam<Case> {};

TEST_P(HandMadeDng, LibRawDecodesTheWrittenSamples) {
  // The test is skipped when LibRaw's dcraw_emu tool is not on the path, since decoding is handed
  // to it.
  if (RunCommandWithErrors("command -v dcraw_emu").empty()) GTEST_SKIP() << "dcraw_emu (libraw-bin) is not installed";
  const Case c = GetParam();
  const uint32 w = 260, h = 150;
  // This is the largest code at the depth. For example, 12 bits gives 4095, and samples are taken
  // modulo 4096 to stay within it.
  const uint32 maxCode = (1u << c.bits) - 1;
  // dng_rect(h, w) is the size constructor, rows first.
  dng_simple_image image(dng_rect(int32(h), int32(w)), 3, ttShort, gDefaultDNGMemoryAllocator);
  // Row, column and plane are mixed so that neighbouring samples differ, which makes a misplaced
  // tile or strip visible.
  for (uint32 r = 0; r < h; ++r)
    for (uint32 col = 0; col < w; ++col)
      for (uint32 p = 0; p < 3; ++p)
        *image.Buffer().DirtyPixel_uint16(int32(r), int32(col), p) =
            uint16(((r * 131 + col * 17 + p * 7001) * 29 + (r * col) % 7) % (maxCode + 1));

  dng_tiff_directory dir;
  const uint8 version[4] = {1, 4, 0, 0};
  // The white level tag carries maxCode, the same value the comparison below uses to scale codes
  // to 16 bits.
  tag_uint8_ptr dngVersion(50706, version, 4);
  tag_string make(271, "OLYMPUS CORPORATION");
  tag_string model(272, "E-M1MarkIII");
  tag_string unique(50708, "OLYMPUS E-M1MarkIII", true);
  const dng_srational cm[9] = {{8000, 10000}, {-3000, 10000}, {-500, 10000}, {-3500, 10000}, {12000, 10000},
                               {1500, 10000}, {-500, 10000},  {2000, 10000},  {5500, 10000}};
  tag_srational_ptr colorMatrix(50721, cm, 9);
  tag_uint16 illuminant(50778, 21);
  const dng_urational neutral[3] = {{1, 1}, {1, 1}, {1, 1}};
  tag_urational_ptr asShot(50728, neutral, 3);
  const uint16 white = uint16(maxCode);
  tag_uint16 whiteLevel(50717, white);
  for (const tiff_tag* t : std::initializer_list<const tiff_tag*>{&dngVersion, &make, &model, &unique, &colorMatrix,
                                                                  &illuminant, &asShot, &whiteLevel})
    dir.Add(t);

  dng_ifd ifd;
  ifd.fImageWidth = w;
  ifd.fImageLength = h;
  ifd.fSamplesPerPixel = 3;
  ifd.fPhotometricInterpretation = piLinearRaw;
  ifd.fCompression = c.compression;
  // The tile size is found while bits per sample reads 16, so every depth gets the same tile grid.
  // The real depth is set afterwards, before the tag set is built from ifd.
  ifd.fBitsPerSample[0] = 16;
  if (c.compression == ccUncompressed)
    ifd.SetSingleStrip();
  else
    ifd.FindTileSize(3 * 16384);  // several tiles, partial ones at the edges
  ifd.fBitsPerSample[0] = c.bits;
  // The tag set ties dir to ifd, and WriteImage records where the image data went through it.
  dng_basic_tag_set basic(dir, ifd);

  const fs::path folder = fs::temp_directory_path() / ("talvoren_handmade_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / (std::string(c.name) + ".dng")).string();
  {
    dng_memory_stream s(gDefaultDNGMemoryAllocator);
    s.SetLittleEndian();
    // Image data is written first, after space reserved for the 8-byte header and the directory.
    // The directory's size is read before WriteImage, so writing must not change its length.
    s.SetWritePosition(8 + dir.Size());
    dng_host host;
    dng_image_writer writer;
    writer.WriteImage(host, ifd, basic, s, image);
    s.SetWritePosition(0);
    // The header is two 16-bit values and the 32-bit offset 8, which points just past it to where
    // dir.Put then writes the directory.
    s.Put_uint16(0x4949);
    s.Put_uint16(42);
    s.Put_uint32(8);
    dir.Put(s);
    s.Flush();
    std::vector<uint8> bytes(s.Length());
    s.SetReadPosition(0);
    s.Get(bytes.data(), uint32(bytes.size()));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // The tool writes path + ".ppm" beside the input, and that file is read back below. The log is
  // kept only to explain failures.
  const std::string log = RunCommandWithErrors("cd '" + folder.string() + "' && dcraw_emu -4 -o 0 -r 1 1 1 1 -M -c 0 '" + path + "'");
  std::ifstream f(path + ".ppm", std::ios::binary);
  std::vector<uint8> ppm((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove_all(folder);
  // A binary PPM of w × h × 3 16-bit samples must be larger than its pixel data, because a header
  // comes first.
  ASSERT_GT(ppm.size(), size_t(w) * h * 6) << log;
  // Pixels are taken as the last w·h·6 bytes, which skips the header whatever its length.
  const size_t pos = ppm.size() - size_t(w) * h * 6;
  // For example, at 12 bits 65535 / 4095 ≈ 16.004, so code 4095 maps to 65535.
  const double scale = 65535.0 / maxCode;
  double worst = 0;
  for (uint32 r = 0; r < h; ++r)
    for (uint32 col = 0; col < w; ++col)
      for (uint32 p = 0; p < 3; ++p) {
        const size_t i = (size_t(r) * w + col) * 3 + p;
        // PPM samples are big-endian, high byte first.
        const double got = (ppm[pos + 2 * i] << 8) | ppm[pos + 2 * i + 1];
        const double want = *image.Buffer().ConstPixel_uint16(int32(r), int32(col), p) * scale;
        worst = std::max(worst, std::abs(got - want));
      }
  // 16 bits: exact; fewer bits: LibRaw scales codes to 16 bits and rounds.
  EXPECT_LE(worst, c.bits == 16 ? 0.0 : 1.0) << c.name << "\n" << log;
}

// The cases are three lossless JPEG depths and three packed uncompressed depths. Each case's name
// also becomes its test name.
INSTANTIATE_TEST_SUITE_P(Layouts, HandMadeDng,
                         ::testing::Values(Case{16, ccJPEG, "lj16"}, Case{14, ccJPEG, "lj14"}, Case{12, ccJPEG, "lj12"},
                                           Case{16, ccUncompressed, "u16"}, Case{12, ccUncompressed, "u12"},
                                           Case{10, ccUncompressed, "u10"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

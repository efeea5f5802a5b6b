/*
 * Tests the DNG image writer and its helpers: tile-size choice in dng_ifd, bit packing of
 * uncompressed rows, lossless JPEG tiles checked with a separate decoder, packed single strips,
 * and lossy JPEG encoding checked with libjpeg, including cancellation through an abort sniffer
 * and padding of edge tiles. The writer tests fill a dng_ifd, attach a dng_basic_tag_set to an
 * empty directory and call WriteImage into a memory stream. They then use Tag32 to read back from
 * the directory the offsets and counts the writer recorded, and use those to locate each tile's
 * bytes.
 */
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <random>

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_ifd.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_image_writer.h"
#include "dngkit/dng_jpeg_lossy.h"
#include "dngkit/dng_stream.h"
#include "LosslessJpegDecoder.h"

namespace {

// Each case gives the input size, the bits per sample during the search, the byte budget per
// plane, then the expected tile width, length and grid.
struct TileCase {
  uint32 width, height, bitsOfPixelType, bytesPerPlane;
  uint32 tileW, tileL, across, down;
};

// For example, the first case gives 256 × 256 tiles: 5184 / 256 = 20.25 rounds up to 21 across and
// 3888 / 256 ≈ 15.2 rounds up to 16 down. A 1 × 1 image still gets a 16 × 16 tile, and 10000 / 256
// ≈ 39.06 gives 40 across.
TEST(TileSize, SystemRules) {
  // Three samples; bytes per tile = 3 x the per-plane budget.
  const TileCase cases[] = {
      {5184, 3888, 16, 131072, 256, 256, 21, 16},  // lossless 16-bit
      {5184, 3888, 8, 262144, 480, 496, 11, 8},    // lossy 8-bit
      {100, 50, 16, 131072, 112, 64, 1, 1},
      {100, 50, 8, 262144, 112, 64, 1, 1},
      {5184, 3888, 8, 131072, 352, 368, 15, 11},   // lossless from an 8-bit image: 131072 pixels a tile
      {1, 1, 16, 131072, 16, 16, 1, 1},
      {10000, 1, 16, 131072, 256, 16, 40, 1},
  };
  // FindTileSize takes the whole byte budget, here 3 planes times bytesPerPlane.
  for (const TileCase& c : cases) {
    dng_ifd ifd;
    ifd.fImageWidth = c.width;
    ifd.fImageLength = c.height;
    ifd.fSamplesPerPixel = 3;
    ifd.fBitsPerSample[0] = c.bitsOfPixelType;
    ifd.FindTileSize(3 * c.bytesPerPlane);
    EXPECT_TRUE(ifd.fUsesTiles);
    EXPECT_EQ(ifd.fTileWidth, c.tileW) << c.width << "x" << c.height;
    EXPECT_EQ(ifd.fTileLength, c.tileL) << c.width << "x" << c.height;
    EXPECT_EQ(ifd.TilesAcross(), c.across) << c.width << "x" << c.height;
    EXPECT_EQ(ifd.TilesDown(), c.down) << c.width << "x" << c.height;
  }
}

// An image of zero width cannot be tiled, and the search must throw dng_error_unknown.
TEST(TileSize, ZeroWidthFails) {
  dng_ifd ifd;
  ifd.fImageWidth = 0;
  ifd.fImageLength = 10;
  ifd.fSamplesPerPixel = 3;
  ifd.fBitsPerSample[0] = 16;
  try {
    ifd.FindTileSize(3 * 131072);
    FAIL();
  } catch (const dng_exception& e) {
    EXPECT_EQ(e.ErrorCode(), dng_error_unknown);
  }
}

TEST(PackedRows, MostSignificantBitFirstTable) {
  struct Row {
    uint32 bits;
    std::vector<uint16> in;
    std::vector<uint8> out;
  };
  // Samples are packed most significant bit first with no gaps, and the last byte is padded with
  // zeros. For example, 0xABC, 0x123, 0xFFF give AB C1 23 FF F0: 36 bits, with four zero bits at
  // the end.
  const Row rows[] = {
      {12, {0xABC, 0x123, 0xFFF}, {0xAB, 0xC1, 0x23, 0xFF, 0xF0}},
      {10, {0x3FF, 0x000, 0x155}, {0xFF, 0xC0, 0x05, 0x54}},
      {9, {0x1FF}, {0xFF, 0x80}},
      {14, {0x3FFF, 0x0001}, {0xFF, 0xFC, 0x00, 0x10}},
      {15, {0x7FFF, 0x7FFF}, {0xFF, 0xFF, 0xFF, 0xFC}},
      {12, {0xFABC}, {0xAB, 0xC0}},  // bits above the depth are dropped
  };
  for (const Row& r : rows) {
    // The output is prefilled with 0xEE so that any byte PackSamples skips shows up as a mismatch.
    std::vector<uint8> out(r.out.size(), 0xEE);
    PackSamples(r.in.data(), r.in.size(), r.bits, out.data());
    EXPECT_EQ(out, r.out) << r.bits;
  }
}

// The stream is flushed first so that Length counts everything written. Get is skipped when the
// stream is empty.
std::vector<uint8> StreamBytes(dng_memory_stream& s) {
  s.Flush();
  std::vector<uint8> b(s.Length());
  s.SetReadPosition(0);
  if (!b.empty()) s.Get(b.data(), uint32(b.size()));
  return b;
}

std::unique_ptr<dng_simple_image> RandomImage(uint32 w, uint32 h, uint32 pixelType, uint32 maxValue) {
  auto image = std::make_unique<dng_simple_image>(dng_rect(int32(h), int32(w)), 3, pixelType,
                                                  gDefaultDNGMemoryAllocator);
  // The generator is seeded from the size, so each image is the same on every run.
  std::mt19937 rng(w * 31 + h);
  dng_pixel_buffer& b = image->Buffer();
  for (uint32 r = 0; r < h; ++r)
    for (uint32 c = 0; c < w; ++c)
      for (uint32 p = 0; p < 3; ++p) {
        // Each sample is a gradient plus up to 63 of noise, wrapped to the depth. For example,
        // maxValue 1023 takes values modulo 1024.
        const uint32 v = (r * 13 + c * 7 + p * 1000 + (rng() & 63)) % (maxValue + 1);
        if (pixelType == ttShort) *b.DirtyPixel_uint16(int32(r), int32(c), p) = uint16(v);
        else *b.DirtyPixel_uint8(int32(r), int32(c), p) = uint8(v);
      }
  return image;
}

// Serialises the matching entry with Put and reads its index-th 32-bit value as little-endian
// bytes. It returns 0xFFFFFFFF when no entry has the code.
uint32 Tag32(const dng_tiff_directory& dir, uint16 code, uint32 index) {
  for (uint32 i = 0; i < dir.EntryCount(); ++i)
    if (dir.Entry(i)->Code() == code) {
      dng_memory_stream s(gDefaultDNGMemoryAllocator);
      dir.Entry(i)->Put(s);
      const auto b = StreamBytes(s);
      return uint32(b[4 * index]) | uint32(b[4 * index + 1]) << 8 | uint32(b[4 * index + 2]) << 16 |
             uint32(b[4 * index + 3]) << 24;
    }
  return 0xFFFFFFFF;
}

class LosslessTiles : public ::testing::TestWithParam<uint32> {};

// Every lossless tile decodes to the image's samples, edge pixels repeated beyond the image.
TEST_P(LosslessTiles, DecodeToTheImage) {
  const uint32 bits = GetParam();
  const uint32 w = 300, h = 170;
  // Depths up to 8 use a byte image and the others use a 16-bit image.
  auto image = RandomImage(w, h, bits <= 8 ? ttByte : ttShort, (1u << bits) - 1);
  dng_ifd ifd;
  ifd.fImageWidth = w;
  ifd.fImageLength = h;
  ifd.fSamplesPerPixel = 3;
  ifd.fPhotometricInterpretation = piLinearRaw;
  ifd.fCompression = ccJPEG;
  // The tile size is found at the container depth, 8 or 16, and the true depth is set before the
  // tag set is built.
  ifd.fBitsPerSample[0] = bits <= 8 ? 8 : 16;
  // 8192 bytes per plane on a 300 × 170 image must give more than four tiles.
  ifd.FindTileSize(3 * 8192);  // small tiles: several across and down
  ifd.fBitsPerSample[0] = bits;
  ASSERT_GT(ifd.TilesPerImage(), 4u);
  dng_tiff_directory dir;
  dng_basic_tag_set tags(dir, ifd);
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  // Ten leading zero bytes put the first tile at offset 10, which shows the writer records
  // absolute stream positions.
  s.PutZeros(10);
  dng_host host;
  dng_image_writer writer;
  writer.WriteImage(host, ifd, tags, s, *image);
  const auto bytes = StreamBytes(s);
  uint32 expectOffset = 10;
  for (uint32 t = 0; t < ifd.TilesPerImage(); ++t) {
    // The tiles must sit back to back in order, each starting where the previous one ended.
    const uint32 offset = Tag32(dir, 324, t), count = Tag32(dir, 325, t);
    ASSERT_EQ(offset, expectOffset);
    expectOffset += count;
    const std::vector<uint8> tile(bytes.begin() + offset, bytes.begin() + offset + count);
    const auto img = testljpeg::Decode(tile);
    ASSERT_EQ(img.precision, bits);
    ASSERT_EQ(img.cols, ifd.fTileWidth);
    ASSERT_EQ(img.rows, ifd.fTileLength);
    // Tile index t is row-major: row t / across, column t % across.
    const dng_rect area = ifd.TileArea(t / ifd.TilesAcross(), t % ifd.TilesAcross());
    for (uint32 r = 0; r < img.rows; ++r)
      for (uint32 c = 0; c < img.cols; ++c)
        for (uint32 p = 0; p < 3; ++p) {
          // Tile pixels beyond the image's bottom or right edge must repeat its last row or
          // column, hence the min.
          const int32 ir = std::min<int32>(area.t + int32(r), int32(h) - 1);
          const int32 ic = std::min<int32>(area.l + int32(c), int32(w) - 1);
          const uint32 expect = image->PixelType() == ttShort ? *image->Buffer().ConstPixel_uint16(ir, ic, p)
                                                              : *image->Buffer().ConstPixel_uint8(ir, ic, p);
          ASSERT_EQ(img.samples[(r * img.cols + c) * 3 + p], expect) << "tile " << t;
        }
  }
  // No bytes may follow the last tile.
  EXPECT_EQ(expectOffset, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Depths, LosslessTiles, ::testing::Values(8u, 10u, 12u, 14u, 16u));

TEST(UncompressedStrip, PackedTwelveBitRows) {
  const uint32 w = 5, h = 3;
  auto image = RandomImage(w, h, ttShort, 4095);
  dng_ifd ifd;
  ifd.fImageWidth = w;
  ifd.fImageLength = h;
  ifd.fSamplesPerPixel = 3;
  ifd.fBitsPerSample[0] = 12;
  ifd.SetSingleStrip();
  dng_tiff_directory dir;
  dng_basic_tag_set tags(dir, ifd);
  dng_memory_stream s(gDefaultDNGMemoryAllocator);
  dng_host host;
  dng_image_writer writer;
  writer.WriteImage(host, ifd, tags, s, *image);
  const auto bytes = StreamBytes(s);
  // Each row holds 3 × 5 = 15 samples of 12 bits, which is 180 bits rounded up to 23 bytes. Rows
  // start on byte boundaries.
  const uint32 rowBytes = (36 * w + 7) / 8;  // 23
  ASSERT_EQ(bytes.size(), h * rowBytes);
  // The strip's byte count must equal all the data written.
  EXPECT_EQ(Tag32(dir, 279, 0), h * rowBytes);
  for (uint32 r = 0; r < h; ++r) {
    std::vector<uint8> expect(rowBytes);
    // Each row is packed separately from its own buffer row, so bits never run on into the next
    // row.
    PackSamples(image->Buffer().ConstPixel_uint16(int32(r), 0, 0), 3 * w, 12, expect.data());
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), bytes.begin() + r * rowBytes)) << r;
  }
}

// A sniffer that cancels at its sniff number `at` (0: never), counting them.
class CountingSniffer : public dng_abort_sniffer {
 public:
  // An `at` of 0 never cancels. Otherwise the at-th call to Sniff throws, and so does every call
  // after it.
  explicit CountingSniffer(int at) : fAt(at) {}
  void Sniff() override {
    ++fSniffs;
    if (fAt > 0 && fSniffs >= fAt) ThrowUserCanceled();
  }
  int fAt;
  int fSniffs = 0;
};

// A full-size preview of a large image is a second of encoding: the encoder asks the sniffer every few dozen
// rows and stops, with what it throws, when it says so.
TEST(LossyJpeg, TheEncoderStopsWhenTheSnifferSays) {
  const uint32 w = 40, h = 2000;
  std::vector<uint8> rgb(w * h * 3);
  for (uint32 i = 0; i < rgb.size(); ++i) rgb[i] = uint8(i * 7 + i / 97);
  CountingSniffer never(0);
  std::vector<uint8> jpeg;
  // A full run with a sniffer that never cancels counts how often the encoder asks. It must be at
  // least 2000 / 64 = 31 times.
  EncodeLossyJPEG(rgb.data(), h, w, 3, int32(w * 3), 3, 90, false, jpeg, &never);
  EXPECT_FALSE(jpeg.empty());
  EXPECT_GE(never.fSniffs, int(h / 64));
  // Cancelling at the first, second, middle and last sniff must each stop the encoder at exactly
  // that sniff.
  for (int at : {1, 2, never.fSniffs / 2 + 1, never.fSniffs}) {
    CountingSniffer cancelling(at);
    std::vector<uint8> cut;
    try {
      EncodeLossyJPEG(rgb.data(), h, w, 3, int32(w * 3), 3, 90, false, cut, &cancelling);
      ADD_FAILURE() << "not stopped at sniff " << at;
    } catch (const dng_exception& e) {
      EXPECT_EQ(e.ErrorCode(), dng_error_user_canceled);
    }
    EXPECT_EQ(cancelling.fSniffs, at);
    // No partial JPEG may be left in the output when the encoder throws.
    EXPECT_TRUE(cut.empty());
  }
}

TEST(LossyJpeg, RgbTileDecodesWithinJpegError) {
  const uint32 w = 64, h = 48;
  std::vector<uint8> rgb(w * h * 3);
  // A pixel's value depends only on its column c and channel: 3c, 3c+40 and 3c+80, wrapped to 8
  // bits.
  for (uint32 i = 0; i < rgb.size(); ++i) rgb[i] = uint8((i / 3 % w) * 3 + (i % 3) * 40);
  std::vector<uint8> jpeg;
  EncodeLossyJPEG(rgb.data(), h, w, 3, int32(w * 3), 3, 97, true, jpeg);
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
  EXPECT_EQ(cinfo.jpeg_color_space, JCS_RGB);  // stored without colour transform
  // Every component has horizontal sampling factor 1, so no channel is subsampled.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cinfo.comp_info[i].h_samp_factor, 1);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<uint8> out(w * h * 3);
  // Scanlines are read one at a time into their own row of out.
  while (cinfo.output_scanline < h) {
    JSAMPROW row = out.data() + cinfo.output_scanline * w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  int worst = 0;
  for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(int(out[i]) - int(rgb[i])));
  // At quality 97, every sample must be within 8 of the input.
  EXPECT_LE(worst, 8);
}

// The lossy tile at the right edge of a 300-pixel-wide image is 304 wide: its four padded columns repeat the
// last column, so the JPEG stays smooth there and readers that drop the padding see the image's own pixels.
TEST(LossyJpeg, EdgeTilePaddingRepeatsTheLastColumn) {
  const uint32 w = 300, h = 200;
  auto image = std::make_unique<dng_simple_image>(dng_rect(h, w), 3, ttByte, gDefaultDNGMemoryAllocator);
  for (uint32 r = 0; r < h; ++r)
    for (uint32 c = 0; c < w; ++c)
      for (uint32 p = 0; p < 3; ++p) *image->Buffer().DirtyPixel_uint8(int32(r), int32(c), p) = uint8(r / 2 + c / 3 + p * 20);
  dng_ifd ifd;
  ifd.fImageWidth = w;
  ifd.fImageLength = h;
  ifd.fSamplesPerPixel = 3;
  ifd.fPhotometricInterpretation = piLinearRaw;
  ifd.fCompression = ccLossyJPEG;
  ifd.fCompressionQuality = 197;
  ifd.fBitsPerSample[0] = 8;
  ifd.FindTileSize(3 * 262144);
  // Here the 300 columns become 304 and the 200 rows become 208, both multiples of 16.
  ASSERT_EQ(ifd.fTileWidth, 304u);
  ASSERT_EQ(ifd.fTileLength, 208u);
  dng_image_writer writer;
  std::vector<uint8> jpeg;
  // Only tile (0, 0) is encoded, which here is the whole image plus its padding.
  writer.EncodeTile(ifd, *image, ifd.TileArea(0, 0), jpeg);
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  ASSERT_EQ(cinfo.output_width, 304u);
  ASSERT_EQ(cinfo.output_height, 208u);
  std::vector<uint8> out(size_t(304) * 208 * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + size_t(cinfo.output_scanline) * 304 * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  int worst = 0;
  for (uint32 r = 0; r < 208; ++r)
    for (uint32 c = 0; c < 304; ++c)
      for (uint32 p = 0; p < 3; ++p) {
        // Padded rows and columns are compared with the image's last row and column.
        const uint32 ir = std::min(r, h - 1), ic = std::min(c, w - 1);
        const int expect = *image->Buffer().ConstPixel_uint8(int32(ir), int32(ic), p);
        worst = std::max(worst, std::abs(int(out[(size_t(r) * 304 + c) * 3 + p]) - expect));
      }
  // The error allowed is 3 levels over the whole tile, padding included.
  EXPECT_LE(worst, 3);
}

}  // namespace

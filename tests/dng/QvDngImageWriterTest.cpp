/*
 * Writes small DNG files through qv_dng_image_writer and qv_dng_file_stream for a table of bit
 * depths, compressions, preview and linearization-table cases, then reads each back in three ways.
 * A minimal little-endian TIFF directory reader checks the header, the tag order and the DNG tags,
 * and libjpeg decodes the JPEG preview. When they are installed, exiftool validates the file and
 * dcraw_emu decodes the raw samples for comparison with the codes written. Write keeps samples_
 * and pixels_ as fixture fields: it hands their buffers to the stage-1 image and to the writer,
 * and the test compares the decoded output with them afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "support/RunCommand.h"
#include "dng/QvDngFileStream.h"
#include "dng/QvDngImageWriter.h"
#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_image_writer.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_metadata.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_preview.h"
#include "dngkit/dng_tag_types.h"
#include "process/QvDngHost.h"
#include "xmp/XmpToolkit.h"

namespace {

namespace fs = std::filesystem;


// The tool counts as available when command -v prints anything for it.
bool HaveTool(const char* name) { return !RunCommandWithErrors(std::string("command -v ") + name).empty(); }

std::vector<uint8> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A minimal little-endian TIFF directory reader for checking what the writer put in the file.
struct Entry {
  uint16 type;
  uint32 count;
  // The value itself when the entry's data fits in four bytes, otherwise the file offset of the
  // data.
  uint32 valueOrOffset;
};
struct Ifd {
  // Tag codes in file order, kept to check that they ascend; tags holds the same entries by code.
  std::vector<uint16> order;
  std::map<uint16, Entry> tags;
};
// Little-endian reads; at() throws when an offset runs past the file instead of reading beyond it.
uint16 U16(const std::vector<uint8>& b, size_t o) { return uint16(b.at(o) | b.at(o + 1) << 8); }
uint32 U32(const std::vector<uint8>& b, size_t o) {
  return uint32(b.at(o)) | uint32(b.at(o + 1)) << 8 | uint32(b.at(o + 2)) << 16 | uint32(b.at(o + 3)) << 24;
}
// Reads the 2-byte entry count at offset, then that many 12-byte entries of code, type, count and
// value or offset; the link to a next directory is not followed.
Ifd ReadIfd(const std::vector<uint8>& b, uint32 offset) {
  Ifd ifd;
  const uint16 n = U16(b, offset);
  for (uint16 i = 0; i < n; ++i) {
    const size_t e = offset + 2 + 12 * i;
    const uint16 code = U16(b, e);
    ifd.order.push_back(code);
    ifd.tags[code] = {U16(b, e + 2), U32(b, e + 4), U32(b, e + 8)};
  }
  return ifd;
}
// Element i of an entry's data. When count x type size fits in four bytes the elements are packed
// into valueOrOffset from its low end (little-endian); otherwise they are read at the offset.
// Example: SubIFDs with two LONGs is 8 bytes, so element 1 is the U32 at offset + 4.
uint32 Value(const std::vector<uint8>& b, const Entry& e, uint32 i = 0) {
  const uint32 size = TagTypeSize(e.type);
  const size_t at = size * e.count <= 4 ? 0 : e.valueOrOffset;
  if (size * e.count <= 4) {
    const uint32 v = e.valueOrOffset;
    if (size == 1) return (v >> (8 * i)) & 0xFF;
    if (size == 2) return (v >> (16 * i)) & 0xFFFF;
    return v;
  }
  if (size == 1) return b.at(at + i);
  if (size == 2) return U16(b, at + 2 * i);
  return U32(b, at + 4 * i);
}

struct WriteCase {
  uint32 bits;
  // 0 writes uncompressed (TIFF compression 1); at 8 bits, 3 and 4 write lossy JPEG (34892); any
  // other value writes compression 7.
  uint32 compressionType;
  bool previews;
  const char* name;
  // A linearization table of 2^bits entries (the square curve of the save stage for depths below 12) with
  // white 65535, instead of white = the top code.
  bool table = false;
};

// The square curve the save stage stores for depths below 12 bits.
std::vector<uint16> SquareTable(uint32 bits) {
  // Entry i is (i/m)^2 x 65535 rounded; e.g. at 8 bits, i = 128 gives (16384/65025) x 65535 =
  // 16512.5, stored as 16513.
  const uint32 m = (1u << bits) - 1;
  std::vector<uint16> t(m + 1);
  for (uint32 i = 0; i <= m; ++i) {
    const float x = float(i) * (1.0f / float(m));
    // The top entry is set to 65535 outright, since i x (1/m) in float need not come to exactly 1.
    t[i] = i == m ? 65535 : uint16(x * x * 65535.0f + 0.5f);
  }
  return t;
}

// Decodes a baseline JPEG with libjpeg; false when libjpeg refuses it.
bool DecodeJpeg(const uint8* data, size_t size, uint32& width, uint32& height, uint32& components) {
  // pub must stay the first member: error_exit gets only the jpeg_error_mgr pointer and casts it
  // back to the enclosing Failure.
  struct Failure {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
  };
  jpeg_decompress_struct cinfo;
  Failure failure;
  cinfo.err = jpeg_std_error(&failure.pub);
  // libjpeg's standard error_exit ends the process; this one jumps back to the setjmp below so the
  // function can return false.
  failure.pub.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<Failure*>(info->err)->jump, 1); };
  // Declared before the jump point so that a failure jumps back without leaving its scope.
  std::vector<uint8> row;
  jpeg_create_decompress(&cinfo);
  // setjmp gives 0 on the first pass and nonzero when error_exit jumps back, after which the
  // decompressor is destroyed and false returned.
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  // The output dimensions are known only once jpeg_start_decompress has run.
  width = cinfo.output_width;
  height = cinfo.output_height;
  components = static_cast<uint32>(cinfo.output_components);
  row.resize(size_t(width) * components);
  // Every scanline is decoded into the same row and dropped; all that matters is that the whole
  // image decodes.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

class DngWriterFiles : public ::testing::TestWithParam<WriteCase> {
 protected:
  // The raw image is 300 x 200 pixels of three planes.
  static constexpr uint32 kW = 300, kH = 200;

  // The XMP toolkit is initialised once, before any test of the suite builds metadata.
  static void SetUpTestSuite() { SXMPMeta::Initialize(); }

  void SetUp() override {
    // The folder is named by process id and removed after each test.
    dir_ = fs::temp_directory_path() / ("talvoren_writer_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a DNG of a smooth gradient at the case's depth; returns the samples written (as codes).
  std::vector<uint16> Write(const WriteCase& c, const std::string& path) {
    qv_dng_host host;
    const uint32 maxCode = (1u << c.bits) - 1;
    // The same rule as the test's own lossy flag: only 8 bits with compression 3 or 4 is lossy.
    const bool lossy = c.bits == 8 && (c.compressionType == 3 || c.compressionType == 4);
    samples_.assign(size_t(kW) * kH * 3, 0);
    // Lossy cases get a smooth ramp whose largest value is 99 + 99 + 40 = 238, below 255; lossless
    // cases get a scattered pattern reduced modulo 2^bits so that codes across the whole range
    // occur.
    for (uint32 r = 0; r < kH; ++r)
      for (uint32 col = 0; col < kW; ++col)
        for (uint32 p = 0; p < 3; ++p)
          samples_[(r * kW + col) * 3 + p] =
              lossy ? uint16(r * 100 / kH + col * 100 / kW + p * 20)  // smooth: JPEG error stays small
                    : uint16(((r * 97 + col * 211 + p * 5000) * 13) % (maxCode + 1));
    std::unique_ptr<dng_negative> negative = dng_negative::Make(host);
    negative->SetModelName("OLYMPUS E-M1MarkIII");
    negative->SetLocalName("OLYMPUS E-M1MarkIII");
    negative->SetRGB();
    negative->SetDefaultCropSize(kW, kH);
    // With a table, stored codes are looked up through it and the table ends at 65535, so white is
    // 65535; without one, white is the top code, e.g. 1023 at 10 bits.
    negative->SetWhiteLevel(c.table ? 65535 : maxCode);
    negative->SetBlackLevel(0);
    if (c.table) {
      const std::vector<uint16> table = SquareTable(c.bits);
      // Two bytes per uint16 entry: 256 entries at 8 bits make 512 bytes.
      std::shared_ptr<dng_memory_block> block(gDefaultDNGMemoryAllocator.Allocate(uint32(table.size() * 2)));
      std::memcpy(block->Buffer(), table.data(), table.size() * 2);
      negative->SetLinearization(block);
    }
    // A camera neutral and a single colour matrix with its calibration illuminant give the
    // negative a minimal one-illuminant profile.
    dng_vector neutral(3);
    neutral[0] = 0.5;
    neutral[1] = 1.0;
    neutral[2] = 0.7;
    negative->SetCameraNeutral(neutral);
    auto profile = std::make_unique<dng_camera_profile>();
    dng_matrix cm(3, 3);
    const double m[9] = {0.8, -0.3, -0.05, -0.35, 1.2, 0.15, -0.05, 0.2, 0.55};
    for (int i = 0; i < 9; ++i) cm[i / 3][i % 3] = m[i];
    profile->SetColorMatrix1(cm);
    profile->SetCalibrationIlluminant1(21);
    profile->SetName("Talvoren Standard");
    negative->AddProfile(std::move(profile));

    // The buffer the file stores: packed below 16 bits, 8-bit for 8 bits; the stage-1 image over it.
    const bool eight = c.bits == 8;
    // The bits of 3 x 300 samples rounded up to bytes: 1125 at 10 bits, 1350 at 12, 900 at 8.
    const uint64 rowBytes = (uint64(3) * kW * c.bits + 7) / 8;
    pixels_.assign(rowBytes * kH, 0);
    // At 16 bits a row is the samples as they are: 200 rows of 1800 bytes equal the 180000 samples
    // of 2 bytes.
    if (c.bits == 16) {
      std::memcpy(pixels_.data(), samples_.data(), pixels_.size());
    } else {
      // Each row is packed on its own from r x rowBytes, so a row with padding bits never runs
      // into the next.
      for (uint32 r = 0; r < kH; ++r)
        PackSamples(samples_.data() + size_t(r) * kW * 3, uint64(kW) * 3, c.bits, pixels_.data() + r * rowBytes);
    }
    // At 8 bits the stage-1 image is the one-byte-per-sample buffer; at other depths it is the
    // 16-bit samples, while pixels_ holds what an uncompressed write stores.
    if (eight) {
      negative->SetStage1Image(std::make_unique<qv_dng_buffer_image>(dng_rect(kH, kW), 3, ttByte, pixels_.data(), 0, false));
    } else {
      negative->SetStage1Image(std::make_unique<qv_dng_buffer_image>(dng_rect(kH, kW), 3, ttShort, samples_.data(), 0, false));
    }
    dng_metadata metadata(host);
    metadata.GetExif()->fMake = "OLYMPUS CORPORATION";
    metadata.GetExif()->fModel = "E-M1MarkIII";

    dng_preview_list list;
    if (c.previews) {
      // The thumbnail is 96 wide and 64 high; the test then finds it in IFD0 as a reduced image,
      // with the raw image and this JPEG as the two SubIFDs.
      auto thumb = std::make_unique<dng_image_preview>();
      thumb->fImage = std::make_unique<dng_simple_image>(dng_rect(64, 96), 3, ttByte, gDefaultDNGMemoryAllocator);
      thumb->fImage->SetConstant(0.5);
      thumb->fInfo.fApplicationName = "Talvoren Q-Nexalith";
      thumb->fInfo.fColorSpace = previewColorSpace_sRGB;
      list.Append(std::move(thumb));
      // The JPEG preview is encoded at quality 8 from a 300 x 200 image, so the test can check the
      // size its directory states.
      dng_simple_image big(dng_rect(200, 300), 3, ttByte, gDefaultDNGMemoryAllocator);
      big.SetConstant(0.25);
      auto jpeg = std::make_unique<dng_jpeg_preview>();
      jpeg->fInfo.fApplicationName = "Talvoren Q-Nexalith";
      jpeg->fInfo.fColorSpace = previewColorSpace_sRGB;
      dng_image_writer plain;
      plain.EncodeJPEGPreview(host, big, *jpeg, 8);
      list.Append(std::move(jpeg));
    }

    FILE* f = std::fopen(path.c_str(), "w+b");
    EXPECT_NE(f, nullptr);
    {
      qv_dng_file_stream stream(f, true);
      qv_dng_image_writer writer;
      const bool uncompressed = c.compressionType == 0;
      // Only an uncompressed write is given pixels_ and its length; compressed writes pass null
      // and 0.
      writer.WriteConvertedDNG(host, stream, *negative, metadata, c.previews ? &list : nullptr, 0x01010000,
                               0x01040000, uncompressed, c.bits, c.compressionType,
                               uncompressed ? pixels_.data() : nullptr, uncompressed ? pixels_.size() : 0);
    }
    return samples_;
  }

  fs::path dir_;
  std::vector<uint16> samples_;
  std::vector<uint8> pixels_;
};

TEST_P(DngWriterFiles, StructureValidatesAndDecodes) {
  const WriteCase c = GetParam();
  const std::string path = (dir_ / (std::string(c.name) + ".dng")).string();
  const auto samples = Write(c, path);
  const auto b = ReadAll(path);
  ASSERT_GT(b.size(), 8u);
  // II byte order, magic 42, IFD0 at offset 8.
  EXPECT_EQ(U16(b, 0), 0x4949);
  EXPECT_EQ(U16(b, 2), 42);
  EXPECT_EQ(U32(b, 4), 8u);
  const Ifd ifd0 = ReadIfd(b, 8);
  // TIFF requires a directory's entries in ascending tag order.
  for (size_t i = 1; i < ifd0.order.size(); ++i) EXPECT_LT(ifd0.order[i - 1], ifd0.order[i]);
  const bool lossy = c.bits == 8 && (c.compressionType == 3 || c.compressionType == 4);
  // DNGVersion's four BYTEs fit inline: bytes 1, 5, 0, 0 read little-endian give 0x00000501.
  EXPECT_EQ(ifd0.tags.at(50706).valueOrOffset, 0x00000501u);                     // 1.5.0.0
  EXPECT_EQ(ifd0.tags.at(50707).valueOrOffset, lossy ? 0x00000401u : 0x00000101u);  // 1.4 / 1.1
  // Without previews the raw image is IFD0 itself; with them it is the first SubIFD.
  Ifd raw = ifd0;
  if (c.previews) {
    // SubIFDs (330) lists two directories, and IFD0 is then marked by NewSubFileType 1 as a
    // reduced-resolution image, the thumbnail.
    ASSERT_TRUE(ifd0.tags.count(330));
    ASSERT_EQ(ifd0.tags.at(330).count, 2u);
    EXPECT_EQ(ifd0.tags.at(254).valueOrOffset, 1u);
    const uint32 rawOffset = Value(b, ifd0.tags.at(330), 0);
    raw = ReadIfd(b, rawOffset);
    const Ifd jpeg = ReadIfd(b, Value(b, ifd0.tags.at(330), 1));
    // Compression 7 (JPEG) and the 300-pixel width it was encoded at.
    EXPECT_EQ(jpeg.tags.at(259).valueOrOffset, 7u);
    EXPECT_EQ(jpeg.tags.at(256).valueOrOffset, 300u);
    // The preview's bytes are one JPEG that libjpeg decodes at the size its directory states.
    const uint32 offset = jpeg.tags.at(273).valueOrOffset, length = jpeg.tags.at(279).valueOrOffset;
    // The strip's offset and byte count must lie within the file before libjpeg is handed its
    // bytes.
    ASSERT_LE(size_t(offset) + length, b.size());
    uint32 w = 0, h = 0, components = 0;
    ASSERT_TRUE(DecodeJpeg(b.data() + offset, length, w, h, components));
    EXPECT_EQ(w, jpeg.tags.at(256).valueOrOffset);
    EXPECT_EQ(h, jpeg.tags.at(257).valueOrOffset);
    EXPECT_EQ(w, 300u);
    EXPECT_EQ(h, 200u);
    EXPECT_EQ(components, 3u);
  } else {
    EXPECT_FALSE(ifd0.tags.count(330));
  }
  // The raw directory is the full-resolution image (NewSubFileType 0) with LinearRaw photometric
  // interpretation.
  EXPECT_EQ(raw.tags.at(254).valueOrOffset, 0u);
  EXPECT_EQ(raw.tags.at(262).valueOrOffset, 34892u);
  // The third BitsPerSample value; three SHORTs are 6 bytes, so Value reads them at the offset.
  EXPECT_EQ(Value(b, raw.tags.at(258), 2), c.bits);
  // FillOrder appears only at depths that are not whole bytes, 10 and 12 here.
  EXPECT_EQ(raw.tags.count(266), c.bits == 8 || c.bits == 16 ? 0u : 1u);
  const uint32 compression = raw.tags.at(259).valueOrOffset;
  EXPECT_EQ(compression, c.compressionType == 0 ? 1u : lossy ? 34892u : 7u);
  // An uncompressed image is one strip of all 200 rows, holding exactly the packed buffer.
  if (compression == 1) {
    EXPECT_EQ(raw.tags.at(278).valueOrOffset, kH);
    EXPECT_EQ(raw.tags.at(279).valueOrOffset, pixels_.size());
  }

  if (HaveTool("exiftool")) {
    // The file passes when exiftool prints its OK validation line and no warning at all.
    const std::string out = RunCommandWithErrors("exiftool -validate -warning -a '" + path + "'");
    EXPECT_NE(out.find("Validate                        : OK"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  }
  if (HaveTool("dcraw_emu")) {
    // Decoded as linear 16-bit without colour conversion or white balance; the white level scales codes.
    RunCommandWithErrors("cd '" + dir_.string() + "' && dcraw_emu -4 -o 0 -r 1 1 1 1 -M -c 0 '" + path + "'");
    // dcraw_emu writes its PPM beside the input, named by appending .ppm.
    const auto ppm = ReadAll(path + ".ppm");
    ASSERT_GT(ppm.size(), 20u) << "dcraw_emu did not decode " << path;
    // P6 header: "P6\n300 200\n65535\n".
    std::string header(ppm.begin(), ppm.begin() + 20);
    // Skips the four header fields P6, width, height and maxval, each ended by one space or
    // newline, so pos stops on the first sample byte.
    size_t pos = 0;
    int fields = 0;
    while (fields < 4 && pos < ppm.size()) {
      if (ppm[pos] == '\n' || ppm[pos] == ' ') ++fields;
      ++pos;
    }
    // 300 x 200 pixels x 3 samples x 2 bytes = 360000 bytes of samples.
    ASSERT_EQ(ppm.size() - pos, size_t(kW) * kH * 6) << header;
    // From codes to 16 bits: 65535 / 4095 = 16.0037 at 12 bits, 65535 / 1023 = 64.06 at 10.
    const double scale = 65535.0 / double((1u << c.bits) - 1);
    const std::vector<uint16> table = c.table ? SquareTable(c.bits) : std::vector<uint16>();
    double worst = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      // 16-bit PPM samples are big-endian.
      const double got = (ppm[pos + 2 * i] << 8) | ppm[pos + 2 * i + 1];
      if (lossy) {
        // LibRaw 0.20 reads lossy JPEG raw data as sRGB-encoded codes: unless opcode list 2 holds a
        // polynomial map it puts every 8-bit code through the sRGB decoding curve, and it ignores the
        // linearization table and the white level. Undo that curve and compare codes: what the file holds
        // decodes within JPEG error everywhere, the padded columns of the 304-wide edge tile included
        // (they repeat the last column and LibRaw drops them).
        const double linear = got / 65535.0;
        const double code = 255.0 * (linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055);
        worst = std::max(worst, std::abs(code - samples[i]));
      } else if (c.table) {
        // With a table the decoded value must equal the table entry of the code written.
        worst = std::max(worst, std::abs(got - table.at(samples[i])));
      } else {
        worst = std::max(worst, std::abs(got - samples[i] * scale));
      }
    }
    // Exact samples: LibRaw's scaling of codes to 16 bits rounds by at most one unit, while one code off
    // would be a whole step (16 units at 12 bits); lossy tiles stay within a few codes.
    EXPECT_LE(worst, lossy ? 3.0 : c.table ? 0.0 : 1.0) << c.name;
  }
}

// The case names become the test names, so each must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Depths, DngWriterFiles,
                         ::testing::Values(WriteCase{16, 0, false, "u16"}, WriteCase{16, 0, true, "u16p"},
                                           WriteCase{12, 0, true, "u12p"}, WriteCase{10, 0, false, "u10"},
                                           WriteCase{8, 0, true, "u8p"}, WriteCase{16, 1, false, "lj16"},
                                           WriteCase{16, 1, true, "lj16p"}, WriteCase{12, 1, false, "lj12"},
                                           WriteCase{8, 3, true, "lossy8p"}, WriteCase{8, 4, false, "lossy8q"},
                                           WriteCase{8, 0, true, "u8t", true}, WriteCase{10, 0, false, "u10t", true},
                                           WriteCase{8, 4, true, "lossy8t", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

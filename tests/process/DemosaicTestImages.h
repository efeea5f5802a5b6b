// Loading of the shared test images for the demosaic tests and benchmarks: 8-bit RGB PNG (inflated with
// zlib) and 8-bit RGB TIFF (uncompressed or PackBits strips). Only what the test images use is supported;
// anything else reports failure.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process/DemosaicTestSupport.h"

namespace demosaic_test {

// Reads the whole file as raw bytes. It returns false only when the file cannot be opened, so an
// empty file succeeds with an empty vector.
inline bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Non-interlaced 8-bit truecolour PNG (colour type 2) or truecolour with alpha (6, alpha dropped).
inline bool LoadPngRgb8(const std::string& path, Image8* image) {
  std::vector<uint8_t> d;
  // Only the size and the first two signature bytes are checked. Chunks start right after the
  // 8-byte signature.
  if (!ReadWholeFile(path, &d) || d.size() < 8 || d[0] != 0x89 || d[1] != 'P') return false;
  auto be32 = [&](size_t at) {
    return (uint32_t(d[at]) << 24) | (uint32_t(d[at + 1]) << 16) | (uint32_t(d[at + 2]) << 8) | d[at + 3];
  };
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint8_t> idat;
  // Each chunk is a 4-byte big-endian length, a 4-byte type, the body and a 4-byte CRC, so it
  // takes 12 + length bytes. The CRC is not checked, and the loop stops once fewer than 12 bytes
  // remain.
  for (size_t at = 8; at + 12 <= d.size();) {
    const uint32_t length = be32(at);
    // The test uses subtraction so it cannot overflow. The loop condition already guarantees at +
    // 12 <= d.size().
    if (length > d.size() - at - 12) return false;
    const std::string type(reinterpret_cast<const char*>(&d[at + 4]), 4);
    const uint8_t* body = &d[at + 8];
    if (type == "IHDR") {
      if (length < 13) return false;
      width = be32(at + 8);
      height = be32(at + 12);
      // In the IHDR body, width is at bytes 0-3, height at 4-7, bit depth at 8, colour type at 9
      // and interlace method at 12.
      const int depth = body[8], colourType = body[9], interlace = body[12];
      if (depth != 8 || interlace != 0 || (colourType != 2 && colourType != 6)) return false;
      channels = colourType == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // IDAT bodies are joined in file order because one zlib stream spans all of them.
      idat.insert(idat.end(), body, body + length);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  // A file without IHDR leaves width at 0 and is rejected here, as are sizes over 20000.
  if (!width || !height || width > 20000 || height > 20000) return false;
  const size_t rowBytes = static_cast<size_t>(width) * channels;
  // Every scanline carries one leading filter-type byte. For example, a 3-pixel RGB row is 9 data
  // bytes plus 1, giving 10. The stream must inflate to exactly this size.
  std::vector<uint8_t> raw((rowBytes + 1) * height);
  uLongf rawSize = raw.size();
  if (uncompress(raw.data(), &rawSize, idat.data(), idat.size()) != Z_OK || rawSize != raw.size()) return false;

  // previous starts as zeros, which serve as the "up" row for the first scanline.
  std::vector<uint8_t> previous(rowBytes, 0), current(rowBytes);
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->rgb.resize(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t filter = raw[y * (rowBytes + 1)];
    const uint8_t* in = &raw[y * (rowBytes + 1) + 1];
    for (size_t i = 0; i < rowBytes; ++i) {
      // left and upLeft are the same channel one pixel back, which is channels bytes earlier. They
      // are 0 for the first pixel of a row.
      const int left = i >= size_t(channels) ? current[i - channels] : 0;
      const int up = previous[i];
      const int upLeft = i >= size_t(channels) ? previous[i - channels] : 0;
      int predictor = 0;
      switch (filter) {
        case 0: predictor = 0; break;
        case 1: predictor = left; break;
        case 2: predictor = up; break;
        // The average of left and up rounds down.
        case 3: predictor = (left + up) / 2; break;
        // This is the Paeth predictor, where ties prefer left, then up. For example, left 10, up
        // 20 and upLeft 15 give p 15 with pa 5, pb 5 and pc 0, so upLeft wins.
        case 4: {
          const int p = left + up - upLeft;
          const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
          predictor = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upLeft);
          break;
        }
        default: return false;
      }
      // The sum wraps modulo 256 through the uint8_t cast, as the filters require.
      current[i] = static_cast<uint8_t>(in[i] + predictor);
    }
    // Only the first three bytes of each pixel are copied, which drops alpha when channels is 4.
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) image->rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = current[x * channels + c];
    // After the swap, the decoded row becomes the next row's "up". The stale row is overwritten
    // byte by byte before it is read.
    previous.swap(current);
  }
  return true;
}

// Chunky RGB TIFF in strips, 8 or 16 bits per sample (16 only uncompressed), uncompressed (1) or PackBits
// (32773). Samples come out as they are stored, three per pixel.
inline bool LoadTiffRgb(const std::string& path, int* outWidth, int* outHeight, int* outBits,
                        std::vector<uint16_t>* out) {
  std::vector<uint8_t> d;
  if (!ReadWholeFile(path, &d) || d.size() < 8) return false;
  // The byte order comes from the first byte: 'I' means little-endian, anything else big-endian.
  // The magic number 42 is not checked.
  const bool little = d[0] == 'I';
  // Both readers return 0 past the end of the file, so truncated offsets read as zero instead of
  // going out of bounds.
  auto u16 = [&](size_t at) -> uint32_t {
    if (at + 2 > d.size()) return 0;
    return little ? (d[at] | (d[at + 1] << 8)) : ((d[at] << 8) | d[at + 1]);
  };
  auto u32 = [&](size_t at) -> uint32_t {
    if (at + 4 > d.size()) return 0;
    return little ? (d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (uint32_t(d[at + 3]) << 24))
                  : ((uint32_t(d[at]) << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3]);
  };
  // Only the first IFD, whose offset is at byte 4, is read.
  const size_t ifd = u32(4);
  const uint32_t entries = u16(ifd);
  uint32_t width = 0, height = 0, compression = 1, samples = 1, rowsPerStrip = 0, bits = 8;
  std::vector<uint32_t> offsets, counts;
  // Type 3 (SHORT) values are 2 bytes, and every other type is read as 4 bytes. When count × size
  // fits in 4 bytes, the values sit inline in the entry's value field. Otherwise that field holds
  // their offset. At most 100000 values are read.
  auto values = [&](size_t entry, std::vector<uint32_t>* out) {
    const uint32_t type = u16(entry + 2), count = u32(entry + 4);
    const size_t size = type == 3 ? 2 : 4;
    const size_t at = count * size <= 4 ? entry + 8 : u32(entry + 8);
    out->clear();
    for (uint32_t i = 0; i < count && i < 100000; ++i) out->push_back(type == 3 ? u16(at + i * 2) : u32(at + i * 4));
  };
  for (uint32_t i = 0; i < entries; ++i) {
    // Entries are 12 bytes each and follow the 2-byte entry count.
    const size_t e = ifd + 2 + 12 * i;
    std::vector<uint32_t> v;
    values(e, &v);
    if (v.empty()) continue;
    // The tags read are ImageWidth, ImageLength, BitsPerSample, Compression, StripOffsets,
    // SamplesPerPixel, RowsPerStrip and StripByteCounts. Only the first BitsPerSample value is
    // used for all channels.
    switch (u16(e)) {
      case 256: width = v[0]; break;
      case 257: height = v[0]; break;
      case 258: bits = v[0]; break;
      case 259: compression = v[0]; break;
      case 273: offsets = v; break;
      case 277: samples = v[0]; break;
      case 278: rowsPerStrip = v[0]; break;
      case 279: counts = v; break;
      default: break;
    }
  }
  // More than three samples per pixel are accepted, and the extra samples are skipped when the
  // output is copied.
  if (!width || !height || width > 20000 || height > 20000 || (bits != 8 && bits != 16) || samples < 3 ||
      offsets.size() != counts.size() || (compression != 1 && compression != 32773) ||
      (bits == 16 && compression != 1)) {
    return false;
  }
  std::vector<uint8_t> pixels;
  // This is the byte count of the whole image. For example, 500×500 RGB at 8 bits gives 750000.
  const size_t total = static_cast<size_t>(width) * height * samples * (bits / 8);
  // Strips are appended in order until total is reached, and later strips are ignored.
  for (size_t s = 0; s < offsets.size() && pixels.size() < total; ++s) {
    if (offsets[s] > d.size() || counts[s] > d.size() - offsets[s]) return false;
    const uint8_t* p = &d[offsets[s]];
    const uint8_t* end = p + counts[s];
    if (compression == 1) {
      pixels.insert(pixels.end(), p, end);
      continue;
    }
    while (p < end) {
      // In PackBits, a header n of 0..127 copies n+1 literal bytes. A header of -127..-1 repeats
      // the next byte 1-n times; for example, 0xFE (-2) gives 3 copies. A header of -128 is
      // skipped.
      const int n = static_cast<int8_t>(*p++);
      if (n >= 0) {
        if (end - p < n + 1) return false;
        pixels.insert(pixels.end(), p, p + n + 1);
        p += n + 1;
      } else if (n != -128) {
        if (p >= end) return false;
        pixels.insert(pixels.end(), static_cast<size_t>(1 - n), *p++);
      }
    }
  }
  (void)rowsPerStrip;
  // Short data fails, while surplus bytes past total are ignored.
  if (pixels.size() < total) return false;
  *outWidth = static_cast<int>(width);
  *outHeight = static_cast<int>(height);
  *outBits = static_cast<int>(bits);
  // Pixel i's channel c sits at sample i × samples + c. 16-bit samples are assembled in the file's
  // byte order.
  out->resize(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    for (int c = 0; c < 3; ++c) {
      const size_t at = i * samples + c;
      (*out)[i * 3 + c] = bits == 8 ? pixels[at]
                                    : static_cast<uint16_t>(little ? pixels[2 * at] | (pixels[2 * at + 1] << 8)
                                                                   : (pixels[2 * at] << 8) | pixels[2 * at + 1]);
    }
  }
  return true;
}

// Files with 16 bits per sample are rejected. The 8-bit samples are at most 255, so narrowing them
// to uint8_t loses nothing.
inline bool LoadTiffRgb8(const std::string& path, Image8* image) {
  int width = 0, height = 0, bits = 0;
  std::vector<uint16_t> samples;
  if (!LoadTiffRgb(path, &width, &height, &bits, &samples) || bits != 8) return false;
  image->width = width;
  image->height = height;
  image->rgb.assign(samples.begin(), samples.end());
  return true;
}

// The image files of one shared test set, in the set's own order (kodim01..24, McMaster 1..18).
inline std::vector<std::string> TestSetFiles(const std::string& sharedDir, const std::string& set) {
  std::vector<std::string> files;
  // Any set name other than "kodak24" yields the McMaster list.
  if (set == "kodak24") {
    for (int i = 1; i <= 24; ++i) {
      char name[32];
      // Numbers are zero-padded to two digits, giving kodim01.png to kodim24.png.
      std::snprintf(name, sizeof(name), "kodim%02d.png", i);
      files.push_back(sharedDir + "/testdata/images/kodak24/" + name);
    }
  } else {
    for (int i = 1; i <= 18; ++i) files.push_back(sharedDir + "/testdata/images/mcmaster18/" + std::to_string(i) + ".tif");
  }
  return files;
}

// The loader is chosen by a case-sensitive ".png" suffix. Every other path, including one that is
// exactly ".png", goes to the TIFF loader.
inline bool LoadTestImage(const std::string& path, Image8* image) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0 ? LoadPngRgb8(path, image)
                                                                          : LoadTiffRgb8(path, image);
}

}  // namespace demosaic_test

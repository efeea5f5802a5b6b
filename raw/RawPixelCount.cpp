// The raw image's size from the file's directories, read as the loading stage reads them.
#include "raw/RawPixelCount.h"

#include <cstdio>
#include <string>

#include "platform/OutsideFile.h"
#include "raw/RawImageContext.h"
#include "raw/TiffIfd.h"

namespace {

// As many directories of the main chain as the loading stage reads.
constexpr int kMainDirectories = 6;

}  // namespace

uint64_t ReadRawPixelCount(const wxString& path) { return ReadRawFileSizes(path).pixels; }

RawFileSizes ReadRawFileSizes(const wxString& path) {
  RawFileSizes sizes;
  if (path.empty()) return sizes;
  // Only a regular file has a header to read; a FIFO or a device would block the open or the reads.
  std::string why;
  FILE* file = OpenOutsideFileStream(path.fn_str(), &why);
  if (file == nullptr) return sizes;
  RawImageContext context;
  context.mRawFileHandle = file;
  uint8_t header[8];
  if (std::fread(header, 1, sizeof header, file) == sizeof header) {
    context.mByteOrder = static_cast<uint16_t>(header[0] | header[1] << 8);
    const bool bigEndian = context.mByteOrder == 0x4D4D;
    const uint16_t magic = bigEndian ? static_cast<uint16_t>(header[2] << 8 | header[3])
                                     : static_cast<uint16_t>(header[3] << 8 | header[2]);
    if (magic >= 42) {
      uint32_t offset = bigEndian ? (uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 |
                                     uint32_t{header[6]} << 8 | header[7])
                                  : (uint32_t{header[7]} << 24 | uint32_t{header[6]} << 16 |
                                     uint32_t{header[5]} << 8 | header[4]);
      for (int i = 0; i < kMainDirectories && offset != 0; ++i) offset = ReadTiffIfd(offset, &context);
      sizes.pixels = uint64_t{context.mRawWidth} * context.mRawHeight;
      sizes.xmpPacketBytes = context.mXmpPacketBytes;
    }
  }
  std::fclose(file);
  context.mRawFileHandle = nullptr;
  FreeRawImageContext(&context);
  return sizes;
}

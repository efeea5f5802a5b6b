// Our own conformance check of a DNG file, written from the format's tag descriptions and independent of the
// writer's code: for every IFD of the file (IFD 0, its SubIFD tree, the EXIF and GPS IFDs) each tag's type and
// count against what the format allows (fixed counts, SamplesPerPixel, ColorPlanes, ColorPlanes x ColorPlanes,
// the black-level and CFA repeat patterns, the opcode lists), the IFD the tag may live in, the tags that each
// kind of IFD needs (the raw image, previews, the thumbnail in IFD 0), ascending tag order, word-aligned
// directories and values inside the file, strip and tile counts and byte counts that match the geometry, the
// JPEG streams' frame headers against their strips and tiles, a few value rules (levels, crops, profile
// tables, tone curve) and version tags that cover the features used.
//
// Used by the tests and by tools/dng-check. A tag that the check does not know is reported too, so that the
// table grows with the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the check saw of a file's layout, for tests that want to know which paths a file took.
struct DngLayout {
  uint32_t rawCompression = 0;
  uint32_t rawBitsPerSample = 0;
  uint32_t rawWidth = 0, rawLength = 0;
  bool rawTiled = false;
  bool partialEdgeTiles = false;             // tiles at the right or bottom edge reach beyond the image
  uint32_t previews = 0;                     // image IFDs besides the raw image's
  bool thumbnailInIfd0 = false;              // IFD 0 holds a preview, the raw image is a SubIFD
  std::vector<uint16_t> ifd0Tags, rawTags;   // the codes of their tags
  std::vector<uint32_t> opcodes[3];          // the opcode ids of OpcodeList1, 2 and 3 in order
  std::string profileName;                   // ProfileName in IFD 0
};

// The faults found in the file (empty when it passes). A file that cannot be read is one fault. The layout
// is filled as far as the file could be read.
std::vector<std::string> CheckDngFile(const std::string& path, DngLayout* layout = nullptr);
// The same over bytes held in memory.
std::vector<std::string> CheckDngBytes(const uint8_t* data, size_t size, DngLayout* layout = nullptr);

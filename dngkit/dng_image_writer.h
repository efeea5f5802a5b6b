// Writing image data into TIFF/DNG files: strips and tiles, uncompressed (packed below 16 bits), lossless
// JPEG or lossy JPEG, encoded by tiles on the host's threads.
#pragma once

#include <vector>

#include "dngkit/dng_ifd.h"
#include "dngkit/dng_types.h"

class dng_host;
class dng_metadata;
class dng_image;
class dng_jpeg_preview;
class dng_pixel_buffer;
class dng_stream;

// Packs samples (16-bit values, count of them) at bits bits each, most significant bit first, into
// ceil(count x bits / 8) bytes; the last byte is padded with zero bits. bits 1 to 16; values are masked.
void PackSamples(const uint16* samples, uint64 count, uint32 bits, uint8* dst);

class dng_image_writer {
 public:
  dng_image_writer() = default;
  virtual ~dng_image_writer();
  dng_image_writer(const dng_image_writer&) = delete;
  dng_image_writer& operator=(const dng_image_writer&) = delete;

  // Writes every strip or tile of image as ifd describes it, at the stream's position, and records their
  // offsets and byte counts in basicTagSet. Compressed tiles go through the host's area-task runner.
  virtual void WriteImage(dng_host& host, const dng_ifd& ifd, dng_basic_tag_set& basicTagSet,
                          dng_stream& stream, const dng_image& image, uint32 fakeChannels = 1);

  // Encodes an 8-bit image (1 or 3 planes) as a JPEG preview at quality 0 to 12 (YCbCr without
  // sub-sampling for colour), setting the preview's size and photometric interpretation.
  virtual void EncodeJPEGPreview(dng_host& host, const dng_image& image, dng_jpeg_preview& preview,
                                 int32 quality);

  // Cleans a metadata object before it is written: the XMP's EXIF, TIFF, aux and dc values go into the
  // EXIF record (dng_metadata::CleanUpForWriting) for the file type dstMIME; software null keeps the
  // software name.
  virtual void CleanUpMetadata(dng_host& host, dng_metadata& metadata, const char* dstMIME, const char* software);

  // Encodes one tile (its area in image coordinates; edge pixels repeat beyond the image) into out.
  virtual void EncodeTile(const dng_ifd& ifd, const dng_image& image, const dng_rect& tileArea,
                          std::vector<uint8>& out);

  // Writes one encoded tile at the stream's position.
  virtual void WriteTile(dng_stream& stream, const std::vector<uint8>& encoded);

  // Encodes and writes all tiles, in order, on the host's threads.
  virtual void DoWriteTiles(dng_host& host, const dng_ifd& ifd, dng_basic_tag_set& basicTagSet,
                            dng_stream& stream, const dng_image& image);
};

// The converter's DNG writer: one DNG file from the save stage's negative, metadata and previews, with the
// raw image as one uncompressed strip from the caller's buffer or as lossless or lossy JPEG tiles.
#pragma once

#include "dngkit/dng_image_writer.h"
#include "dngkit/dng_types.h"

class dng_host;
class dng_metadata;
class dng_negative;
class dng_preview_list;
class dng_stream;

// Lowest and highest DNGBackwardVersion values the writer uses, and its DNGVersion.
constexpr uint32 kQvDNGVersion_1_1 = 0x01010000;
constexpr uint32 kQvDNGVersion_1_3 = 0x01030000;
constexpr uint32 kQvDNGVersion_1_4 = 0x01040000;
constexpr uint32 kQvDNGVersion_1_5 = 0x01050000;

class qv_dng_image_writer : public dng_image_writer {
 public:
  qv_dng_image_writer() = default;
  ~qv_dng_image_writer() override = default;

  // Writes the whole file; failures are thrown as dng_exception. The header and the directories are
  // written last, so a failed call never leaves a valid TIFF file behind.
  virtual void WriteConvertedDNG(dng_host& host, dng_stream& stream, const dng_negative& negative,
                                 const dng_metadata& metadata, const dng_preview_list* previewList,
                                 uint32 minBackwardVersion, uint32 maxBackwardVersion, bool uncompressed,
                                 uint32 bitsPerSample, uint32 compressionType, const uint8* pixelData,
                                 uint64 pixelDataLength);
};

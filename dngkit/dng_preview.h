// Previews a DNG carries: an uncompressed image (the thumbnail in IFD0) or a JPEG in a SubIFD, with the
// preview information tags, and the list the writer takes them from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dngkit/dng_ifd.h"
#include "dngkit/dng_point.h"
#include "dngkit/dng_tag.h"
#include "dngkit/dng_types.h"

class dng_host;
class dng_image;
class dng_image_writer;
class dng_stream;

enum : uint32 {
  previewColorSpace_Unknown = 0,
  previewColorSpace_GrayGamma22 = 1,
  previewColorSpace_sRGB = 2,
  previewColorSpace_AdobeRGB = 3,
  previewColorSpace_ProPhotoRGB = 4
};

class dng_preview_info {
 public:
  bool fIsPrimary = true;
  std::string fApplicationName;
  std::string fApplicationVersion;
  std::string fSettingsName;
  std::vector<uint8> fSettingsDigest;  // 16 bytes or none
  uint32 fColorSpace = previewColorSpace_Unknown;
  std::string fDateTime;  // ISO 8601
  real64 fRawToPreviewGain = 1.0;
};

// The tags of one preview's directory: the structure tags and the preview information.
class dng_preview_tag_set {
 public:
  dng_preview_tag_set(dng_tiff_directory& directory, const dng_ifd& ifd, const dng_preview_info& info);
  dng_basic_tag_set& Basic() { return *fBasic; }
  const dng_ifd& IFD() const { return fIFD; }
  // Extra tags kept alive with the set.
  void Add(dng_tiff_directory& directory, tiff_tag* tag);

 private:
  dng_ifd fIFD;
  std::unique_ptr<dng_basic_tag_set> fBasic;
  std::vector<std::unique_ptr<tiff_tag>> fTags;
};

class dng_preview {
 public:
  dng_preview_info fInfo;

  virtual ~dng_preview();
  // Adds the preview's tags to the directory; the returned set holds them and receives the data offsets.
  virtual std::unique_ptr<dng_preview_tag_set> AddTagSet(dng_tiff_directory& directory) const = 0;
  // Writes the preview's data at the stream's position and records it in the set.
  virtual void WriteData(dng_host& host, dng_image_writer& writer, dng_preview_tag_set& tagSet,
                         dng_stream& stream) const = 0;
  // Pixel count of the preview (the writer's thumbnail choice).
  virtual uint64 PixelArea() const = 0;
  // Whether the writer may place it in IFD0 as the thumbnail.
  virtual bool CanBeThumbnail() const { return true; }
};

// An 8-bit image (1 or 3 planes) written uncompressed as one strip.
class dng_image_preview : public dng_preview {
 public:
  std::unique_ptr<dng_image> fImage;

  dng_image_preview();
  ~dng_image_preview() override;
  std::unique_ptr<dng_preview_tag_set> AddTagSet(dng_tiff_directory& directory) const override;
  void WriteData(dng_host& host, dng_image_writer& writer, dng_preview_tag_set& tagSet,
                 dng_stream& stream) const override;
  uint64 PixelArea() const override;
};

// A baseline JPEG (YCbCr or gray) stored as one strip of compression 7.
class dng_jpeg_preview : public dng_preview {
 public:
  dng_point fPreviewSize;  // v = height, h = width
  uint32 fPhotometricInterpretation = 6;  // YCbCr; 1 for gray
  dng_point fYCbCrSubSampling{1, 1};
  uint32 fYCbCrPositioning = 2;
  std::vector<uint8> fCompressedData;

  std::unique_ptr<dng_preview_tag_set> AddTagSet(dng_tiff_directory& directory) const override;
  void WriteData(dng_host& host, dng_image_writer& writer, dng_preview_tag_set& tagSet,
                 dng_stream& stream) const override;
  uint64 PixelArea() const override {
    return static_cast<uint64>(fPreviewSize.h > 0 ? fPreviewSize.h : 0) *
           static_cast<uint64>(fPreviewSize.v > 0 ? fPreviewSize.v : 0);
  }
};

// At most kMaxDNGPreviews previews, in the order appended; more are discarded.
class dng_preview_list {
 public:
  static constexpr uint32 kMaxDNGPreviews = 20;
  void Append(std::unique_ptr<dng_preview> preview);
  uint32 Count() const { return static_cast<uint32>(fPreviews.size()); }
  const dng_preview& Preview(uint32 index) const { return *fPreviews.at(index); }
  void Clear() { fPreviews.clear(); }

 private:
  std::vector<std::unique_ptr<dng_preview>> fPreviews;
};

/*
 * Builds the TIFF tags and writes the data of previews stored with an image. A preview's AddTagSet
 * fills a dng_ifd with its size and encoding and wraps it in a dng_preview_tag_set. That set adds
 * the basic tags and any optional info tags to the directory and keeps each extra tag it creates
 * in fTags. WriteData later writes pixels or compressed bytes against that same set. For a JPEG
 * preview, EncodeJPEGPreview must run first, because it fills the compressed bytes, size and
 * photometric value that AddTagSet and WriteData read.
 */
#include "dngkit/dng_preview.h"

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_image_writer.h"
#include "dngkit/dng_jpeg_lossy.h"
#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag_types.h"

// Each info tag is added only when it carries a value: empty strings, a digest not exactly 16
// bytes long, an unknown color space and a gain of exactly 1.0 are all left out.
dng_preview_tag_set::dng_preview_tag_set(dng_tiff_directory& directory, const dng_ifd& ifd,
                                         const dng_preview_info& info)
    : fIFD(ifd), fBasic(std::make_unique<dng_basic_tag_set>(directory, fIFD)) {
  if (!info.fApplicationName.empty()) Add(directory, new tag_string(50966, info.fApplicationName));
  if (!info.fApplicationVersion.empty()) Add(directory, new tag_string(50967, info.fApplicationVersion));
  if (!info.fSettingsName.empty()) Add(directory, new tag_string(50968, info.fSettingsName));
  if (info.fSettingsDigest.size() == 16)
    Add(directory, new tag_uint8_ptr(50969, info.fSettingsDigest.data(), 16));
  if (info.fColorSpace != previewColorSpace_Unknown) Add(directory, new tag_uint32(50970, info.fColorSpace));
  if (!info.fDateTime.empty()) Add(directory, new tag_string(50971, info.fDateTime, true));
  if (info.fRawToPreviewGain != 1.0) Add(directory, new tag_real64_ptr(51112, &info.fRawToPreviewGain, 1));
}

// Used by the constructor and by dng_jpeg_preview::AddTagSet for extra tags, so fTags holds every
// tag the set added.
void dng_preview_tag_set::Add(dng_tiff_directory& directory, tiff_tag* tag) {
  fTags.emplace_back(tag);
  directory.Add(tag);
}

dng_preview::~dng_preview() = default;

dng_image_preview::dng_image_preview() = default;
dng_image_preview::~dng_image_preview() = default;

// 0 with no image; the product is taken in 64 bits.
uint64 dng_image_preview::PixelArea() const {
  return fImage ? static_cast<uint64>(fImage->Width()) * fImage->Height() : 0;
}

// Throws before building anything if no image is set. The subfile type depends on fIsPrimary, a
// single plane gets photometric 1 and more planes get RGB, and only the first bits-per-sample
// entry is set.
std::unique_ptr<dng_preview_tag_set> dng_image_preview::AddTagSet(dng_tiff_directory& directory) const {
  if (!fImage) ThrowProgramError("Preview without image");
  dng_ifd ifd;
  ifd.fNewSubFileType = fInfo.fIsPrimary ? uint32(sfPreviewImage) : uint32(0x10001);
  ifd.fImageWidth = fImage->Width();
  ifd.fImageLength = fImage->Height();
  ifd.fSamplesPerPixel = fImage->Planes();
  ifd.fBitsPerSample[0] = 8;
  ifd.fPhotometricInterpretation = fImage->Planes() == 1 ? 1u : uint32(piRGB);
  ifd.fCompression = ccUncompressed;
  ifd.SetSingleStrip();
  return std::make_unique<dng_preview_tag_set>(directory, ifd, fInfo);
}

// Writes through the IFD and basic tags of the set that AddTagSet returned for this preview.
void dng_image_preview::WriteData(dng_host& host, dng_image_writer& writer, dng_preview_tag_set& tagSet,
                                  dng_stream& stream) const {
  writer.WriteImage(host, tagSet.IFD(), tagSet.Basic(), stream, *fImage);
}

// Width comes from the h component and length from the v component of fPreviewSize.
std::unique_ptr<dng_preview_tag_set> dng_jpeg_preview::AddTagSet(dng_tiff_directory& directory) const {
  dng_ifd ifd;
  ifd.fNewSubFileType = fInfo.fIsPrimary ? uint32(sfPreviewImage) : uint32(0x10001);
  ifd.fImageWidth = static_cast<uint32>(fPreviewSize.h);
  ifd.fImageLength = static_cast<uint32>(fPreviewSize.v);
  ifd.fPhotometricInterpretation = fPhotometricInterpretation;
  ifd.fSamplesPerPixel = fPhotometricInterpretation == 6 ? 3 : 1;
  ifd.fBitsPerSample[0] = 8;
  ifd.fCompression = ccJPEG;
  ifd.SetSingleStrip();
  auto set = std::make_unique<dng_preview_tag_set>(directory, ifd, fInfo);
  // Photometric 6 adds two more tags; the subsampling pair is written horizontal first, then
  // vertical.
  if (fPhotometricInterpretation == 6) {
    const uint16 sub[2] = {static_cast<uint16>(fYCbCrSubSampling.h), static_cast<uint16>(fYCbCrSubSampling.v)};
    set->Add(directory, new tag_uint16_ptr(530, sub, 2));
    set->Add(directory, new tag_uint16(531, static_cast<uint16>(fYCbCrPositioning)));
  }
  return set;
}

void dng_jpeg_preview::WriteData(dng_host&, dng_image_writer& writer, dng_preview_tag_set& tagSet,
                                 dng_stream& stream) const {
  // The position is taken before writing, so it is where the compressed bytes start. The throw
  // comes after the write, because the tag holds only 32 bits.
  const uint64 offset = stream.Position();
  writer.WriteTile(stream, fCompressedData);
  if (offset > 0xFFFFFFFFull) ThrowImageTooBigDNG();
  tagSet.Basic().SetTileOffset(0, static_cast<uint32>(offset));
  tagSet.Basic().SetTileByteCount(0, static_cast<uint32>(fCompressedData.size()));
}

// A null preview, or any preview beyond kMaxDNGPreviews, is dropped without error.
void dng_preview_list::Append(std::unique_ptr<dng_preview> preview) {
  if (preview && fPreviews.size() < kMaxDNGPreviews) fPreviews.push_back(std::move(preview));
}

// Quality 0 to 12 as libjpeg qualities.
static int LibjpegQuality(int32 quality) {
  // Out-of-range qualities are clamped first: -3 maps to 15, 20 to 99 and 8 to 84.
  static const int kTable[13] = {15, 25, 35, 45, 55, 62, 70, 77, 84, 89, 93, 96, 99};
  if (quality < 0) quality = 0;
  if (quality > 12) quality = 12;
  return kTable[quality];
}

// Reads the whole image into an interleaved 8-bit buffer through Get, with a row step of w *
// planes bytes and a column step of planes. It then stores the size in (v, h) order as (height,
// width) and sets photometric 6 with 1 by 1 subsampling for three planes, or photometric 1 for
// one.
void dng_image_writer::EncodeJPEGPreview(dng_host& host, const dng_image& image, dng_jpeg_preview& preview,
                                         int32 quality) {
  const uint32 planes = image.Planes();
  if (planes != 1 && planes != 3) ThrowProgramError("JPEG preview needs 1 or 3 planes");
  const uint32 w = image.Width(), h = image.Height();
  std::vector<uint8> pixels(static_cast<size_t>(w) * h * planes);
  dng_pixel_buffer buffer(image.Bounds(), 0, planes, ttByte, pixels.data());
  image.Get(buffer);
  EncodeLossyJPEG(pixels.data(), h, w, planes, static_cast<int32>(w * planes), static_cast<int32>(planes),
                  LibjpegQuality(quality), false, preview.fCompressedData, host.Sniffer());
  preview.fPreviewSize = dng_point(static_cast<int32>(h), static_cast<int32>(w));
  preview.fPhotometricInterpretation = planes == 3 ? 6 : 1;
  preview.fYCbCrSubSampling = dng_point(1, 1);
}

/*
 * Writes a DNG file from a negative, its metadata and optional previews in eight steps: metadata,
 * compression, versions, thumbnail, directories, offsets, data, finish. The directories are built
 * first so that their sizes are fixed. Those sizes give the offsets of the sub-directories and the
 * EXIF directory. The stream then skips past all of them, and the preview and image data are
 * written there, filling in strip or tile offsets as they go. Last, the stream returns to offset 0
 * and writes the header and every directory. TagPool owns the tags the directories point to; it is
 * declared before the directories, so it outlives them.
 */
#include "dng/QvDngImageWriter.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_exif.h"
#include "dngkit/dng_exif_tags.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_ifd.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_metadata.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_opcodes.h"
#include "dngkit/dng_preview.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag.h"
#include "dngkit/dng_tag_types.h"
#include "dngkit/dng_xmp.h"

namespace {

// A tag whose value bytes are already in the file's byte order.
class tag_encoded : public tiff_tag {
 public:
  // Takes the bytes by value and moves them in; count is the value count given by the caller, not
  // the byte size.
  tag_encoded(uint16 code, uint16 type, uint32 count, std::vector<uint8> data)
      : tiff_tag(code, type, count), fData(std::move(data)) {}
  void Put(dng_stream& stream) const override {
    // Empty data writes nothing, so a tag whose bytes were moved out or never given adds no
    // payload.
    if (!fData.empty()) stream.Put(fData.data(), static_cast<uint32>(fData.size()));
  }

 private:
  std::vector<uint8> fData;
};

// Tags of one call, kept alive until the directories are written.
class TagPool {
 public:
  // Builds a tag, keeps ownership in the pool and returns a raw pointer that stays valid until the
  // pool is destroyed at the end of WriteConvertedDNG.
  template <class T, class... A>
  T* Make(A&&... args) {
    auto tag = std::make_unique<T>(std::forward<A>(args)...);
    T* raw = tag.get();
    fTags.push_back(std::move(tag));
    return raw;
  }
  void Add(dng_tiff_directory& dir, tiff_tag* tag) { dir.Add(tag); }

 private:
  std::vector<std::unique_ptr<tiff_tag>> fTags;
};

uint32 ChannelsOf(const dng_negative& negative) { return negative.ColorChannels(); }

}  // namespace

void qv_dng_image_writer::WriteConvertedDNG(dng_host& host, dng_stream& stream, const dng_negative& negative,
                                            const dng_metadata& metadata, const dng_preview_list* previewList,
                                            uint32 minBackwardVersion, uint32 maxBackwardVersion,
                                            bool uncompressed, uint32 bitsPerSample, uint32 compressionType,
                                            const uint8* pixelData, uint64 pixelDataLength) {
  // Only the low byte of each argument counts: for example 0x108 becomes 8.
  bitsPerSample &= 0xFF;
  compressionType &= 0xFF;
  // Lossy output needs both 8 bits per sample and a compression type of 3 or 4; any other pair is
  // written uncompressed or with ccJPEG.
  const bool lossy = bitsPerSample == 8 && (compressionType == 3 || compressionType == 4);

  // 1. Metadata: a cleaned clone supplies XMP, EXIF and the maker note.
  std::unique_ptr<dng_metadata> clone = metadata.Clone(host.Allocator());
  CleanUpMetadata(host, *clone, "image/dng", nullptr);

  const dng_image& rawImage = negative.RawImage();

  // 2. Compression.
  uint32 compression = uncompressed ? ccUncompressed : ccJPEG;
  // The lossy choice overrides the uncompressed flag.
  if (lossy) compression = ccLossyJPEG;

  // 3. Versions.
  uint32 backward = kQvDNGVersion_1_1;
  // The backward version is raised to the highest minimum that any of the three opcode lists
  // reports.
  backward = std::max(backward, negative.OpcodeList1().MinVersion(false));
  backward = std::max(backward, negative.OpcodeList2().MinVersion(false));
  backward = std::max(backward, negative.OpcodeList3().MinVersion(false));
  // Long pixels raise the backward version only when the caller allows 1.4 and the data is
  // compressed; maxBackwardVersion is used nowhere else.
  if (rawImage.PixelType() == ttLong && maxBackwardVersion >= kQvDNGVersion_1_4 && !uncompressed)
    backward = std::max(backward, kQvDNGVersion_1_4);
  if (negative.HasTransparencyMask() || rawImage.PixelType() == ttFloat)
    backward = std::max(backward, kQvDNGVersion_1_4);
  backward = std::max(backward, minBackwardVersion);
  // This assigns rather than raises, so for lossy data the backward version ends at exactly 1.4
  // whatever the earlier steps chose.
  if (lossy) backward = kQvDNGVersion_1_4;
  // The version is never below 1.5: a backward version of 1.4 gives 1.5, and a higher backward
  // version is used as it stands.
  const uint32 version = std::max(backward, kQvDNGVersion_1_5);

  // 4. Thumbnail: the smallest preview, the earlier of equal ones.
  const dng_preview* thumbnail = nullptr;
  // Picks the preview with the smallest pixel area among those that can be the thumbnail; the
  // strict comparison keeps the earlier one on a tie, and the first candidate is taken whatever
  // its area.
  if (previewList) {
    uint64 best = 0;
    for (uint32 i = 0; i < previewList->Count(); ++i) {
      const dng_preview& p = previewList->Preview(i);
      if (!p.CanBeThumbnail()) continue;
      const uint64 area = p.PixelArea();
      if (!thumbnail || area < best) {
        thumbnail = &p;
        best = area;
      }
    }
  }

  // 5. Directories.
  TagPool pool;
  dng_tiff_directory mainIFD;
  dng_tiff_directory rawIFDStorage;
  // Without a thumbnail the raw image's tags go into the main directory itself; with one, the main
  // directory describes the thumbnail and the raw image gets its own directory as the first
  // sub-directory.
  dng_tiff_directory& rawIFD = thumbnail ? rawIFDStorage : mainIFD;

  // Both version values are stored most significant byte first, whatever the file's byte order.
  const uint8 versionBytes[4] = {static_cast<uint8>(version >> 24), static_cast<uint8>(version >> 16),
                                 static_cast<uint8>(version >> 8), static_cast<uint8>(version)};
  const uint8 backwardBytes[4] = {static_cast<uint8>(backward >> 24), static_cast<uint8>(backward >> 16),
                                  static_cast<uint8>(backward >> 8), static_cast<uint8>(backward)};
  mainIFD.Add(pool.Make<tag_uint8_ptr>(50706, versionBytes, 4));
  mainIFD.Add(pool.Make<tag_uint8_ptr>(50707, backwardBytes, 4));

  std::unique_ptr<dng_preview_tag_set> thumbnailTags;
  // The thumbnail's tags go into the main directory; its data is written in step 7 through these
  // tags.
  if (thumbnail) thumbnailTags = thumbnail->AddTagSet(mainIFD);

  // The raw image's description.
  dng_ifd info;
  info.fNewSubFileType = sfNewSubFileType_main;
  info.fImageWidth = rawImage.Width();
  info.fImageLength = rawImage.Height();
  info.fSamplesPerPixel = rawImage.Planes();
  info.fPhotometricInterpretation = negative.IsMosaic() ? piCFA : piLinearRaw;
  info.fCompression = compression;
  if (lossy) info.fCompressionQuality = compressionType == 3 ? 197 : 192;
  {
    // This bit depth is in place only while the tile size is chosen; the caller's bitsPerSample
    // replaces it afterwards.
    uint32 pixelBits = rawImage.PixelType() == ttByte ? 8 : rawImage.PixelType() == ttShort ? 16 : 32;
    const dng_linearization_info* lin = negative.GetLinearizationInfo();
    // Sixteen-bit samples with a linearization table of at most 256 entries count as 8 bits here.
    if (pixelBits == 16 && lin && lin->LinearizationTableCount() && lin->LinearizationTableCount() <= 256)
      pixelBits = 8;
    info.fBitsPerSample[0] = pixelBits;
  }
  if (compression == ccUncompressed) {
    info.SetSingleStrip();
  } else {
    // The budget scales with samples per pixel: three planes of lossy data give 3 × 262144 =
    // 786432.
    const uint32 budget = compression == ccLossyJPEG ? 262144 : 131072;
    info.FindTileSize(info.fSamplesPerPixel * budget);
  }
  info.fBitsPerSample[0] = bitsPerSample;
  for (uint32 i = 1; i < 4; ++i) info.fBitsPerSample[i] = bitsPerSample;
  // Built after every field of info is final, so the raw directory gets the caller's bit depth.
  dng_basic_tag_set rawBasic(rawIFD, info);

  const uint32 channels = ChannelsOf(negative);
  mainIFD.Add(pool.Make<tag_string>(50708, negative.ModelName(), true));
  if (!negative.LocalName().empty()) mainIFD.Add(pool.Make<tag_string>(50709, negative.LocalName()));

  // Camera profile.
  if (channels != 1) {
    // Profile tags are copied as already-encoded bytes, except code 50708, which was added from
    // ModelName just above and would otherwise appear twice.
    const dng_camera_profile* profile = negative.ComputeCameraProfileToEmbed(metadata);
    if (profile && profile->HasColorMatrix1()) {
      for (dng_profile_tag& t : profile->ProfileTags(false, false)) {
        if (t.fCode == 50708) continue;
        mainIFD.Add(pool.Make<tag_encoded>(t.fCode, t.fType, t.fCount, std::move(t.fData)));
      }
    }
  }

  if (channels > 1) {
    bool calibration = false;
    const dng_matrix& c1 = negative.CameraCalibration1();
    const dng_matrix& c2 = negative.CameraCalibration2();
    // A calibration matrix is written only when it is square with one row and column per colour
    // channel.
    if (c1.Rows() == channels && c1.Cols() == channels) {
      mainIFD.Add(pool.Make<tag_matrix>(50723, c1));
      calibration = true;
    }
    if (c2.Rows() == channels && c2.Cols() == channels) {
      mainIFD.Add(pool.Make<tag_matrix>(50724, c2));
      calibration = true;
    }
    // The signature is written only alongside at least one calibration matrix.
    if (calibration && !negative.CameraCalibrationSignature().empty())
      mainIFD.Add(pool.Make<tag_string>(50931, negative.CameraCalibrationSignature(), true));
    if (!negative.AsShotProfileName().empty())
      mainIFD.Add(pool.Make<tag_string>(50934, negative.AsShotProfileName(), true));
    std::vector<dng_urational> balance(channels);
    for (uint32 i = 0; i < channels; ++i) balance[i] = negative.AnalogBalanceR(i);
    mainIFD.Add(pool.Make<tag_urational_ptr>(50727, balance.data(), channels));
    if (negative.HasCameraNeutral()) {
      const dng_vector& n = negative.CameraNeutral();
      std::vector<dng_urational> neutral(channels);
      // Missing neutral entries default to 1.0; each value is stored as a rational with
      // denominator 1000000.
      for (uint32 i = 0; i < channels; ++i) neutral[i].Set_real64(i < n.Count() ? n[i] : 1.0, 1000000);
      mainIFD.Add(pool.Make<tag_urational_ptr>(50728, neutral.data(), channels));
    } else if (negative.HasCameraWhiteXY()) {
      dng_urational xy[2];
      xy[0].Set_real64(negative.CameraWhiteXY().x, 1000000);
      xy[1].Set_real64(negative.CameraWhiteXY().y, 1000000);
      mainIFD.Add(pool.Make<tag_urational_ptr>(50729, xy, 2));
    }
    mainIFD.Add(pool.Make<tag_urational>(50734, negative.LinearResponseLimitR()));
  }

  mainIFD.Add(pool.Make<tag_uint16>(274, static_cast<uint16>(negative.ComputeOrientation(metadata).GetTIFF())));
  mainIFD.Add(pool.Make<tag_srational>(50730, negative.BaselineExposureR()));
  {
    const dng_urational& v = negative.BaselineNoiseR();
    // A zero denominator or a value that is not positive leaves the tag out.
    if (v.d != 0 && v.As_real64() > 0.0) mainIFD.Add(pool.Make<tag_urational>(50731, v));
  }
  if (negative.NoiseReductionApplied().d != 0)
    mainIFD.Add(pool.Make<tag_urational>(50935, negative.NoiseReductionApplied()));
  {
    const dng_noise_profile& np = negative.NoiseProfile();
    // The values are written as (scale, offset) pairs, one pair per noise function.
    if (np.IsValidForNegative(channels)) {
      std::vector<real64> values;
      for (uint32 i = 0; i < np.NumFunctions(); ++i) {
        values.push_back(np.NoiseFunction(i).fScale);
        values.push_back(np.NoiseFunction(i).fOffset);
      }
      mainIFD.Add(pool.Make<tag_real64_ptr>(51041, values.data(), static_cast<uint32>(values.size())));
    }
  }
  {
    const dng_urational& v = negative.BaselineSharpnessR();
    if (v.d != 0 && v.As_real64() > 0.0) mainIFD.Add(pool.Make<tag_urational>(50732, v));
  }
  mainIFD.Add(pool.Make<tag_urational>(50739, negative.ShadowScaleR()));
  if (negative.ColorimetricReference() != 0)
    mainIFD.Add(pool.Make<tag_uint16>(50879, static_cast<uint16>(negative.ColorimetricReference())));
  if (!negative.OriginalRawFileName().empty())
    mainIFD.Add(pool.Make<tag_string>(50827, negative.OriginalRawFileName()));

  // XMP.
  if (const dng_xmp* xmp = clone->GetXMP()) {
    const std::string packet = xmp->Serialize(true, 4096, true);
    if (!packet.empty())
      mainIFD.Add(pool.Make<tag_uint8_ptr>(700, reinterpret_cast<const uint8*>(packet.data()),
                                           static_cast<uint32>(packet.size())));
  }

  // EXIF.
  const dng_memory_block* makerNote = clone->MakerNote();
  // Its directory is placed after the sub-directories in step 6.
  exif_tag_set exifSet(mainIFD, *clone->GetExif(), clone->IsMakerNoteSafe(),
                       makerNote ? makerNote->Buffer() : nullptr, makerNote ? makerNote->LogicalSize() : 0, true);

  if (negative.PrivateLength())
    mainIFD.Add(pool.Make<tag_uint8_ptr>(50740, negative.PrivateData(), negative.PrivateLength()));

  // Original sizes, when they differ from the current ones.
  {
    const dng_point& odf = negative.OriginalDefaultFinalSize();
    const dng_point& obq = negative.OriginalBestQualityFinalSize();
    const bool sizeKnown = odf.h > 0 && odf.v > 0;
    // The original sizes are written only when the default final size is known (both sides
    // positive) and at least one of the six values differs from the current one.
    if (sizeKnown && (static_cast<uint32>(odf.h) != negative.DefaultFinalWidth() ||
                      static_cast<uint32>(odf.v) != negative.DefaultFinalHeight() ||
                      static_cast<uint32>(obq.h) != negative.BestQualityFinalWidth() ||
                      static_cast<uint32>(obq.v) != negative.BestQualityFinalHeight() ||
                      negative.OriginalDefaultCropSizeH() != negative.DefaultCropSizeH() ||
                      negative.OriginalDefaultCropSizeV() != negative.DefaultCropSizeV())) {
      const uint32 a[2] = {static_cast<uint32>(odf.h), static_cast<uint32>(odf.v)};
      const uint32 b[2] = {static_cast<uint32>(obq.h), static_cast<uint32>(obq.v)};
      const dng_urational c[2] = {negative.OriginalDefaultCropSizeH(), negative.OriginalDefaultCropSizeV()};
      mainIFD.Add(pool.Make<tag_uint32_ptr>(51089, a, 2));
      mainIFD.Add(pool.Make<tag_uint32_ptr>(51090, b, 2));
      mainIFD.Add(pool.Make<tag_urational_ptr>(51091, c, 2));
    }
  }

  // Raw IFD tags.
  {
    const dng_urational scale[2] = {negative.DefaultScaleH(), negative.DefaultScaleV()};
    rawIFD.Add(pool.Make<tag_urational_ptr>(50718, scale, 2));
    rawIFD.Add(pool.Make<tag_urational>(50780, negative.BestQualityScale()));
    const dng_urational origin[2] = {negative.DefaultCropOriginH(), negative.DefaultCropOriginV()};
    rawIFD.Add(pool.Make<tag_urational_ptr>(50719, origin, 2));
    const dng_urational size[2] = {negative.DefaultCropSizeH(), negative.DefaultCropSizeV()};
    rawIFD.Add(pool.Make<tag_urational_ptr>(50720, size, 2));
    if (negative.HasDefaultUserCrop()) {
      const dng_urational crop[4] = {negative.DefaultUserCropT(), negative.DefaultUserCropL(),
                                     negative.DefaultUserCropB(), negative.DefaultUserCropR()};
      rawIFD.Add(pool.Make<tag_urational_ptr>(51125, crop, 4));
    }
  }
  if (const dng_linearization_info* lin = negative.GetLinearizationInfo()) {
    const dng_rect& aa = lin->fActiveArea;
    // The active area is written only when it differs from the image in both width and height.
    if (aa.NotEmpty() && aa.W() != rawImage.Width() && aa.H() != rawImage.Height()) {
      const uint32 a[4] = {static_cast<uint32>(aa.t), static_cast<uint32>(aa.l), static_cast<uint32>(aa.b),
                           static_cast<uint32>(aa.r)};
      rawIFD.Add(pool.Make<tag_uint32_ptr>(50829, a, 4));
    }
    if (const uint32 n = lin->LinearizationTableCount()) {
      rawIFD.Add(pool.Make<tag_uint16_ptr>(50712, lin->fLinearizationTable->Buffer_uint16(), n));
    }
    // A repeat pattern other than 1 by 1 also writes its dimensions.
    const uint32 rows = lin->fBlackLevelRepeatRows, cols = lin->fBlackLevelRepeatCols;
    const uint32 planes = info.fSamplesPerPixel;
    if (rows != 1 || cols != 1) {
      const uint16 dim[2] = {static_cast<uint16>(rows), static_cast<uint16>(cols)};
      rawIFD.Add(pool.Make<tag_uint16_ptr>(50713, dim, 2));
    }
    std::vector<dng_urational> blacks;
    bool anyBlack = false;
    // Black levels are flattened row by row, column by column and plane by plane, each index
    // capped by its maximum: a 2 by 2 pattern of one plane gives four values. Negative levels
    // become 0, and when all are 0 the tag is left out.
    for (uint32 r = 0; r < rows && r < kMaxBlackPattern; ++r)
      for (uint32 c = 0; c < cols && c < kMaxBlackPattern; ++c)
        for (uint32 p = 0; p < planes && p < kMaxSamplesPerPixel; ++p) {
          dng_urational v;
          // A black denominator of 0 is written as 1.
          v.Set_real64(std::max(0.0, lin->fBlackLevel[r][c][p]), lin->fBlackDenom ? lin->fBlackDenom : 1);
          anyBlack |= v.n != 0;
          blacks.push_back(v);
        }
    if (anyBlack) rawIFD.Add(pool.Make<tag_urational_ptr>(50714, blacks.data(), static_cast<uint32>(blacks.size())));
    // WhiteLevel has exactly SamplesPerPixel values, equal or not: readers reject a shortened tag and fall
    // back to 2^BitsPerSample - 1, which whitens data that a linearization table lifts to 16 bits.
    std::vector<uint32> whites(planes);
    // Each white level is rounded to the nearest integer and clamped to 0..4294967295: 4095.4
    // becomes 4095.
    for (uint32 p = 0; p < planes && p < kMaxSamplesPerPixel; ++p)
      whites[p] = static_cast<uint32>(std::min(4294967295.0, std::max(0.0, lin->fWhiteLevel[p] + 0.5)));
    // Sixteen-bit values are used only when every level fits.
    const bool shortWhite = std::all_of(whites.begin(), whites.end(), [](uint32 w) { return w <= 0xFFFF; });
    if (shortWhite) {
      std::vector<uint16> w16(whites.begin(), whites.end());
      rawIFD.Add(pool.Make<tag_uint16_ptr>(50717, w16.data(), planes));
    } else {
      rawIFD.Add(pool.Make<tag_uint32_ptr>(50717, whites.data(), planes));
    }
  }
  if (negative.ChromaBlurRadius().d != 0) rawIFD.Add(pool.Make<tag_urational>(50737, negative.ChromaBlurRadius()));
  if (negative.AntiAliasStrength().d != 0) rawIFD.Add(pool.Make<tag_urational>(50738, negative.AntiAliasStrength()));

  // A list that spools to null adds no tag.
  std::unique_ptr<dng_memory_block> opcodes[3] = {negative.OpcodeList1().Spool(host),
                                                  negative.OpcodeList2().Spool(host),
                                                  negative.OpcodeList3().Spool(host)};
  const uint16 opcodeTags[3] = {51008, 51009, 51022};
  for (int i = 0; i < 3; ++i)
    if (opcodes[i])
      rawIFD.Add(pool.Make<tag_data_ptr>(opcodeTags[i], opcodes[i]->Buffer(), opcodes[i]->LogicalSize()));

  // Other previews' directories.
  struct PreviewDir {
    const dng_preview* preview;
    std::unique_ptr<dng_tiff_directory> dir;
    std::unique_ptr<dng_preview_tag_set> tags;
  };
  std::vector<PreviewDir> others;
  if (previewList)
    for (uint32 i = 0; i < previewList->Count(); ++i) {
      const dng_preview& p = previewList->Preview(i);
      if (&p == thumbnail) continue;
      PreviewDir pd{&p, std::make_unique<dng_tiff_directory>(), nullptr};
      pd.tags = p.AddTagSet(*pd.dir);
      others.push_back(std::move(pd));
    }

  // One sub-directory for the raw image when a thumbnail exists, plus one for each other preview.
  const uint32 subCount = (thumbnail ? 1u : 0u) + static_cast<uint32>(others.size());
  tag_uint32_ptr* subIFDs = nullptr;
  if (subCount) {
    std::vector<uint32> zeros(subCount, 0);
    // The offsets start as zeros and are filled in during step 6, before any directory is put.
    subIFDs = pool.Make<tag_uint32_ptr>(330, zeros.data(), subCount, ttLong);
    mainIFD.Add(subIFDs);
  }

  // 6. Offsets.
  uint64 offset = 8 + static_cast<uint64>(mainIFD.Size());
  uint32 subIndex = 0;
  // Every offset must fit in 32 bits, or the save throws image-too-big.
  auto checked = [](uint64 v) {
    if (v > 0xFFFFFFFFull) ThrowImageTooBigDNG();
    return static_cast<uint32>(v);
  };
  if (thumbnail) {
    subIFDs->SetValue(subIndex++, checked(offset));
    offset += rawIFD.Size();
  }
  for (PreviewDir& pd : others) {
    subIFDs->SetValue(subIndex++, checked(offset));
    offset += pd.dir->Size();
  }
  exifSet.Locate(checked(offset));
  offset += exifSet.Size();
  // Data starts right after the space reserved for all the directories.
  stream.SetWritePosition(offset);

  // 7. Data.
  if (thumbnail) thumbnail->WriteData(host, *this, *thumbnailTags, stream);
  // Preview data follows the thumbnail's, in list order.
  for (PreviewDir& pd : others) pd.preview->WriteData(host, *this, *pd.tags, stream);
  if (compression == ccUncompressed) {
    const uint64 start = stream.Position();
    // Uncompressed pixel data larger than 32 bits throws an overflow error before anything is
    // written.
    if (pixelDataLength > 0xFFFFFFFFull) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
    if (pixelDataLength) stream.Put(pixelData, static_cast<uint32>(pixelDataLength));
    // The single strip's offset and byte count are set after the bytes are written. Its directory
    // is put in step 8, so it carries these values.
    rawBasic.SetTileOffset(0, checked(start));
    rawBasic.SetTileByteCount(0, checked(stream.Position() - start));
  } else {
    // Compressed output is encoded from the negative's raw image; pixelData and pixelDataLength
    // are not used on this path.
    WriteImage(host, info, rawBasic, stream, rawImage, 1);
  }

  // 8. Finish: the header and the directories last.
  stream.Flush();
  // Cuts the stream off at the end of the data, then checks that the whole file fits 32-bit
  // offsets.
  stream.SetLength(stream.Position());
  if (stream.Length() > 0xFFFFFFFFull) ThrowImageTooBigDNG();
  stream.SetWritePosition(0);
  // The byte-order mark follows the stream's own order.
  stream.Put_uint16(stream.BigEndian() ? 0x4D4D : 0x4949);
  stream.Put_uint16(42);
  // The first directory sits at offset 8, which matches where step 6 started counting.
  stream.Put_uint32(8);
  // The directories must be put in the order step 6 laid them out. The raw directory is put
  // separately only with a thumbnail: otherwise it is the main directory and would be written
  // twice.
  mainIFD.Put(stream);
  if (thumbnail) rawIFD.Put(stream);
  for (PreviewDir& pd : others) pd.dir->Put(stream);
  exifSet.Put(stream);
  // Flushes so that the header and directories have left the stream's buffer before the caller
  // closes or syncs the file.
  stream.Flush();
}

/*
 * Turns an EXIF record into TIFF tags. IFD0 texts go straight into the caller's directory, and the
 * rest go into an EXIF IFD and a GPS IFD that the set owns. IFD0 gets a pointer tag for each
 * sub-IFD that ended up with entries. fTags owns every tag, while the directories hold only raw
 * pointers to them. After construction a writer calls Size to reserve room, Locate with the chosen
 * offset to fill the pointer values, and then Put at that offset; the GPS IFD directly follows the
 * EXIF IFD.
 */
#include "dngkit/dng_exif_tags.h"

#include <string>

#include "dngkit/dng_exif.h"
#include "dngkit/dng_stream.h"

namespace {

// The vector takes each tag before the directory gets its pointer, so every tag lives as long as
// the set.
struct Adder {
  std::vector<std::unique_ptr<tiff_tag>>& tags;
  void operator()(dng_tiff_directory& dir, tiff_tag* tag) {
    tags.emplace_back(tag);
    dir.Add(tag);
  }
};

}  // namespace

exif_tag_set::exif_tag_set(dng_tiff_directory& directory, const dng_exif& exif, bool makerNoteSafe,
                           const void* makerNote, uint32 makerNoteLength, bool insideDNG) {
  Adder add{fTags};
  auto text = [&](dng_tiff_directory& dir, uint16 code, const std::string& s, bool ascii = true) {
    if (!s.empty()) add(dir, new tag_string(code, s, ascii));
  };
  auto urat = [&](dng_tiff_directory& dir, uint16 code, const dng_urational& r) {
    if (r.IsValid()) add(dir, new tag_urational(code, r));
  };
  auto srat = [&](dng_tiff_directory& dir, uint16 code, const dng_srational& r) {
    if (r.IsValid()) add(dir, new tag_srational(code, r));
  };
  // Enumerated fields default to 0xFFFFFFFF, which fails this test, so only values that were set
  // to something fitting 16 bits are written.
  auto shortIfSet = [&](dng_tiff_directory& dir, uint16 code, uint32 v) {
    if (v <= 0xFFFF) add(dir, new tag_uint16(code, static_cast<uint16>(v)));
  };

  // IFD0.
  text(directory, 270, exif.fImageDescription, false);
  text(directory, 271, exif.fMake);
  text(directory, 272, exif.fModel);
  text(directory, 305, exif.fSoftware);
  text(directory, 306, exif.fDateTime);
  text(directory, 315, exif.fArtist, false);
  text(directory, 33432, exif.fCopyright, false);

  // EXIF IFD.
  dng_tiff_directory& e = fExifIFD;
  urat(e, 33434, exif.fExposureTime);
  urat(e, 33437, exif.fFNumber);
  shortIfSet(e, 34850, exif.fExposureProgram);
  // An ISO above 65535 is written as 65535, since the tag holds 16 bits.
  if (exif.fISOSpeedRatings[0]) {
    const uint16 iso = static_cast<uint16>(exif.fISOSpeedRatings[0] > 0xFFFF ? 0xFFFF : exif.fISOSpeedRatings[0]);
    add(e, new tag_uint16(34855, iso));
  }
  if (exif.fSensitivityType) add(e, new tag_uint16(34864, static_cast<uint16>(exif.fSensitivityType)));
  if (exif.fStandardOutputSensitivity) add(e, new tag_uint32(34865, exif.fStandardOutputSensitivity));
  if (exif.fRecommendedExposureIndex) add(e, new tag_uint32(34866, exif.fRecommendedExposureIndex));
  if (exif.fISOSpeed) add(e, new tag_uint32(34867, exif.fISOSpeed));
  {
    // With no version in the record, ExifVersion "0231" is still written. The EXIF IFD therefore
    // always has an entry, and its pointer tag is always added.
    const uint32 v = exif.fExifVersion ? exif.fExifVersion : 0x30323331;  // "0231"
    // The big-endian number is split most significant byte first, so the four bytes keep the
    // digits' order.
    const uint8 bytes[4] = {static_cast<uint8>(v >> 24), static_cast<uint8>(v >> 16), static_cast<uint8>(v >> 8),
                            static_cast<uint8>(v)};
    add(e, new tag_data_ptr(36864, bytes, 4));
  }
  text(e, 36867, exif.fDateTimeOriginal);
  text(e, 36868, exif.fDateTimeDigitized);
  text(e, 36880, exif.fOffsetTime);
  text(e, 36881, exif.fOffsetTimeOriginal);
  text(e, 36882, exif.fOffsetTimeDigitized);
  srat(e, 37377, exif.fShutterSpeedValue);
  urat(e, 37378, exif.fApertureValue);
  srat(e, 37379, exif.fBrightnessValue);
  srat(e, 37380, exif.fExposureBiasValue);
  urat(e, 37381, exif.fMaxApertureValue);
  urat(e, 37382, exif.fSubjectDistance);
  shortIfSet(e, 37383, exif.fMeteringMode);
  shortIfSet(e, 37384, exif.fLightSource);
  shortIfSet(e, 37385, exif.fFlash);
  urat(e, 37386, exif.fFocalLength);
  if (makerNoteSafe && makerNote && makerNoteLength) add(e, new tag_data_ptr(37500, makerNote, makerNoteLength));
  if (!exif.fUserComment.empty()) {
    // Character code "ASCII" for plain text, "UNICODE"-free: non-ASCII text is stored as UTF-8 under the
    // undefined code, as readers expect.
    bool ascii = true;
    for (char c : exif.fUserComment) ascii &= (static_cast<unsigned char>(c) & 0x80) == 0;
    // The 8-byte character-code header comes first: "ASCII" padded with three NULs, or eight NULs
    // for text with any high-bit byte. The length argument keeps the embedded NULs.
    std::string data = ascii ? std::string("ASCII\0\0\0", 8) : std::string(8, '\0');
    data += exif.fUserComment;
    add(e, new tag_data_ptr(37510, data.data(), static_cast<uint32>(data.size())));
  }
  text(e, 37520, exif.fSubsecTime);
  text(e, 37521, exif.fSubsecTimeOriginal);
  text(e, 37522, exif.fSubsecTimeDigitized);
  shortIfSet(e, 41986, exif.fExposureMode);
  shortIfSet(e, 41987, exif.fWhiteBalance);
  urat(e, 41988, exif.fDigitalZoomRatio);
  if (exif.fFocalLengthIn35mmFilm)
    add(e, new tag_uint16(41989, static_cast<uint16>(exif.fFocalLengthIn35mmFilm > 0xFFFF ? 0xFFFF : exif.fFocalLengthIn35mmFilm)));
  shortIfSet(e, 41990, exif.fSceneCaptureType);
  text(e, 42032, exif.fOwnerName, false);
  text(e, 42033, exif.fCameraSerialNumber);
  // LensInfo is written only when both focal lengths are known; a missing f-number becomes 0/1, so
  // the tag still has four values.
  if (exif.fLensInfo[0].IsValid() && exif.fLensInfo[1].IsValid()) {
    dng_urational spec[4];
    for (int i = 0; i < 4; ++i) spec[i] = exif.fLensInfo[i].IsValid() ? exif.fLensInfo[i] : dng_urational(0, 1);
    add(e, new tag_urational_ptr(42034, spec, 4));
  }
  text(e, 42035, exif.fLensMake, false);
  text(e, 42036, exif.fLensName, false);
  text(e, 42037, exif.fLensSerialNumber);

  // GPS IFD.
  if (exif.HasGPS()) {
    dng_tiff_directory& g = fGPSIFD;
    // A GPS block without a version ID gets 0x02030000, split into bytes the same way as the EXIF
    // version.
    const uint32 v = exif.fGPSVersionID ? exif.fGPSVersionID : 0x02030000;
    const uint8 version[4] = {static_cast<uint8>(v >> 24), static_cast<uint8>(v >> 16), static_cast<uint8>(v >> 8),
                              static_cast<uint8>(v)};
    add(g, new tag_uint8_ptr(0, version, 4));
    // Latitude and longitude are each written only when both the reference and a valid degrees
    // value are present; the reference is cut to its first character.
    if (!exif.fGPSLatitudeRef.empty() && exif.fGPSLatitude[0].IsValid()) {
      text(g, 1, exif.fGPSLatitudeRef.substr(0, 1));
      add(g, new tag_urational_ptr(2, exif.fGPSLatitude, 3));
    }
    if (!exif.fGPSLongitudeRef.empty() && exif.fGPSLongitude[0].IsValid()) {
      text(g, 3, exif.fGPSLongitudeRef.substr(0, 1));
      add(g, new tag_urational_ptr(4, exif.fGPSLongitude, 3));
    }
    // The reference defaults to 0xFFFFFFFF, so it is written only when it is 0 or 1.
    if (exif.fGPSAltitudeRef <= 1) {
      const uint8 ref = static_cast<uint8>(exif.fGPSAltitudeRef);
      add(g, new tag_uint8_ptr(5, &ref, 1));
    }
    urat(g, 6, exif.fGPSAltitude);
    if (exif.fGPSTimeStamp[0].IsValid()) add(g, new tag_urational_ptr(7, exif.fGPSTimeStamp, 3));
    text(g, 29, exif.fGPSDateStamp);
  }

  // MakerNoteSafety goes into IFD0 only inside a DNG, and only when the same conditions let the
  // maker note itself be written above.
  if (insideDNG && makerNoteSafe && makerNote && makerNoteLength) add(directory, new tag_uint16(50741, 1));
  if (fExifIFD.EntryCount()) {
    // The pointer tags start at 0; Locate fills in the real offsets once the writer knows where
    // the IFDs go.
    fExifLink = new tag_uint32(34665, 0, ttLong);
    add(directory, fExifLink);
  }
  if (fGPSIFD.EntryCount()) {
    fGPSLink = new tag_uint32(34853, 0, ttLong);
    add(directory, fGPSLink);
  }
}

void exif_tag_set::Locate(uint32 offset) {
  if (fExifLink) {
    // Example: at offset 1000 with an EXIF IFD of 200 bytes, the EXIF pointer gets 1000 and the
    // GPS pointer 1200.
    fExifLink->SetValue(0, offset);
    offset += fExifIFD.Size();
  }
  if (fGPSLink) fGPSLink->SetValue(0, offset);
}

uint32 exif_tag_set::Size() const {
  // Size and Put test the link pointers rather than the entry counts, so they cover exactly the
  // IFDs that got a pointer in IFD0.
  return (fExifLink ? fExifIFD.Size() : 0) + (fGPSLink ? fGPSIFD.Size() : 0);
}

void exif_tag_set::Put(dng_stream& stream) const {
  if (fExifLink) fExifIFD.Put(stream);
  if (fGPSLink) fGPSIFD.Put(stream);
}

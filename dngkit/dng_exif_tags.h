// The EXIF part of a DNG: IFD0's EXIF tags (description, make, model, software, date, artist, copyright,
// maker-note safety), the EXIF IFD and the GPS IFD, from the metadata's EXIF record.
#pragma once

#include <memory>
#include <vector>

#include "dngkit/dng_tag.h"
#include "dngkit/dng_types.h"

class dng_exif;
class dng_stream;

class exif_tag_set {
 public:
  // makerNote (may be null) goes into the EXIF IFD when makerNoteSafe; insideDNG adds MakerNoteSafety.
  exif_tag_set(dng_tiff_directory& directory, const dng_exif& exif, bool makerNoteSafe, const void* makerNote,
               uint32 makerNoteLength, bool insideDNG);
  exif_tag_set(const exif_tag_set&) = delete;
  exif_tag_set& operator=(const exif_tag_set&) = delete;

  // Places the EXIF IFD at offset and the GPS IFD right after it (each only when it has entries), and sets
  // the pointers in IFD0.
  void Locate(uint32 offset);
  // Bytes of both IFDs.
  uint32 Size() const;
  // Writes the EXIF IFD, then the GPS IFD, at the stream's position (which must be the located offset).
  void Put(dng_stream& stream) const;

 private:
  dng_tiff_directory fExifIFD;
  dng_tiff_directory fGPSIFD;
  std::vector<std::unique_ptr<tiff_tag>> fTags;
  tag_uint32* fExifLink = nullptr;
  tag_uint32* fGPSLink = nullptr;
};

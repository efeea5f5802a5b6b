// The metadata of one image: EXIF record, XMP, maker note and base orientation. The writer works on a
// clone, cleaned up before writing so that the EXIF record says what the XMP says.
#pragma once

#include <memory>
#include <string>

#include "dngkit/dng_exif.h"
#include "dngkit/dng_memory.h"
#include "dngkit/dng_orientation.h"
#include "dngkit/dng_types.h"
#include "dngkit/dng_xmp.h"

class dng_host;

class dng_metadata {
 public:
  // The metadata always holds an XMP object (empty at first) and an EXIF record.
  explicit dng_metadata(dng_host& host);
  ~dng_metadata();
  dng_metadata(const dng_metadata&) = delete;
  dng_metadata& operator=(const dng_metadata&) = delete;

  // A deep copy (XMP, EXIF, maker note bytes, orientation) with blocks from the allocator.
  std::unique_ptr<dng_metadata> Clone(dng_memory_allocator& allocator) const;

  // --- XMP ---
  // Replaces the XMP by the packet's properties; a packet that does not parse leaves the XMP empty.
  // xmpInSidecar and xmpIsNewer are recorded and otherwise unused.
  void SetXMP(dng_host& host, const void* buffer, uint32 count, bool xmpInSidecar = false,
              bool xmpIsNewer = false);
  dng_xmp* GetXMP() { return fXMP.get(); }
  const dng_xmp* GetXMP() const { return fXMP.get(); }

  // --- EXIF ---
  dng_exif* GetExif() { return &fExif; }
  const dng_exif* GetExif() const { return &fExif; }

  // --- Orientation ---
  const dng_orientation& BaseOrientation() const { return fBaseOrientation; }
  void ApplyOrientation(const dng_orientation& orientation) { fBaseOrientation = orientation; }
  void SetBaseOrientation(const dng_orientation& orientation) { fBaseOrientation = orientation; }

  // --- Maker note (EXIF MakerNote bytes; the converter keeps its maker note as DNG private data instead) ---
  void SetMakerNote(std::unique_ptr<dng_memory_block> block) { fMakerNote = std::move(block); }
  const dng_memory_block* MakerNote() const { return fMakerNote.get(); }
  void SetMakerNoteSafety(bool safe) { fMakerNoteSafe = safe; }
  bool IsMakerNoteSafe() const { return fMakerNoteSafe; }
  void ClearMakerNote() { fMakerNote.reset(); fMakerNoteSafe = false; }

  // --- Clean-up before writing ---
  // Carries the XMP's EXIF, TIFF, aux, dc, xmp and photoshop properties into the EXIF record (dates,
  // exposure, aperture, ISO, focal length, lens, make, model, artist, copyright, description, ...), sets
  // tiff:Orientation from the base orientation and records the MIME type and software (when given) in
  // the XMP. XMP values that do not parse are ignored.
  void CleanUpForWriting(const char* mimeType, const char* software);
  // The XMP-to-EXIF part of CleanUpForWriting alone.
  void SyncExifFromXMP();

 private:
  std::unique_ptr<dng_xmp> fXMP;
  dng_exif fExif;
  dng_orientation fBaseOrientation;
  std::unique_ptr<dng_memory_block> fMakerNote;
  bool fMakerNoteSafe = false;
  bool fXMPinSidecar = false;
  bool fXMPisNewer = false;
};

// XMP metadata of the DNG layer, held in an XMP Toolkit object (SXMPMeta). The toolkit must have been
// initialised (SXMPMeta::Initialize) before any dng_xmp is made.
#pragma once

#include <memory>
#include <string>

#include "dngkit/dng_types.h"

class dng_memory_allocator;
class dng_memory_block;
class dng_orientation;

// Namespace URIs the layer uses.
extern const char* const XMP_NS_TIFF;
extern const char* const XMP_NS_EXIF;
extern const char* const XMP_NS_EXIFEX;
extern const char* const XMP_NS_XAP;
extern const char* const XMP_NS_DC;
extern const char* const XMP_NS_PHOTOSHOP;
extern const char* const XMP_NS_CRS;
extern const char* const XMP_NS_AUX;
extern const char* const XMP_NS_XAP_RIGHTS;
extern const char* const XMP_NS_DNG;

class dng_xmp {
 public:
  dng_xmp();
  dng_xmp(const dng_xmp& other);  // a deep copy
  dng_xmp& operator=(const dng_xmp&) = delete;
  ~dng_xmp();

  // Replaces the contents by the packet's properties. A packet that does not parse leaves the object empty
  // and returns false; toolkit exceptions never leave this function.
  bool Parse(const void* buffer, uint32 count);

  // The serialised metadata: as a packet (with the xpacket wrapper) or bare, padded with padBytes of white
  // space, compact (attributes) or not. Empty for an object without properties.
  std::string Serialize(bool asPacket = true, uint32 padBytes = 4096, bool compact = true) const;
  // The same in a block from the allocator; null when empty.
  std::unique_ptr<dng_memory_block> SerializeToBlock(dng_memory_allocator& allocator, bool asPacket = true,
                                                     uint32 padBytes = 4096, bool compact = true) const;

  bool IsEmpty() const;

  bool Exists(const char* ns, const char* path) const;
  // Simple text properties; GetString returns false when the property is absent or not simple.
  bool GetString(const char* ns, const char* path, std::string& value) const;
  void SetString(const char* ns, const char* path, const std::string& value);
  bool GetInteger(const char* ns, const char* path, int64& value) const;
  void Set_uint32(const char* ns, const char* path, uint32 value);
  // A rational property "n/d" (or a plain number, read with denominator 1).
  bool GetRational(const char* ns, const char* path, real64& value) const;
  void Remove(const char* ns, const char* path);
  // Items of an array property (alternative, ordered or bag), the default language of an alt-text.
  bool GetLocalizedText(const char* ns, const char* path, std::string& value) const;
  bool GetArrayItem(const char* ns, const char* path, uint32 index1, std::string& value) const;
  uint32 CountArrayItems(const char* ns, const char* path) const;

  // tiff:Orientation as a TIFF value printed with "%u".
  void SetOrientation(const dng_orientation& orientation);
  bool GetOrientation(dng_orientation& orientation) const;

  // The toolkit object (an SXMPMeta) for callers that need more.
  void* Meta() const;

 private:
  struct impl;
  std::unique_ptr<impl> fImpl;
};

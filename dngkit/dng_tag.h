// TIFF output: tags that write their own values, and the directory that orders them and writes an IFD.
#pragma once

#include <string>
#include <vector>

#include "dngkit/dng_matrix.h"
#include "dngkit/dng_rational.h"
#include "dngkit/dng_tag_types.h"
#include "dngkit/dng_types.h"

class dng_stream;

// One tag of an IFD: its code, type and value count; subclasses write the value bytes.
class tiff_tag {
 public:
  tiff_tag(uint16 code, uint16 type, uint32 count) : fCode(code), fType(type), fCount(count) {}
  virtual ~tiff_tag() = default;

  uint16 Code() const { return fCode; }
  uint16 Type() const { return fType; }
  uint32 Count() const { return fCount; }
  void SetCount(uint32 count) { fCount = count; }

  // Bytes of the value: count x the type's size (checked against 32-bit overflow).
  uint32 Size() const;
  // Writes the value (Size() bytes) at the stream's position, in the stream's byte order.
  virtual void Put(dng_stream& stream) const = 0;

 protected:
  uint16 fCode;
  uint16 fType;
  uint32 fCount;
};

// Values held by the tag itself, copied at construction.
class tag_uint8_ptr : public tiff_tag {
 public:
  tag_uint8_ptr(uint16 code, const uint8* data, uint32 count, uint16 type = ttByte);
  void Put(dng_stream& stream) const override;

 private:
  std::vector<uint8> fData;
};

class tag_uint16_ptr : public tiff_tag {
 public:
  tag_uint16_ptr(uint16 code, const uint16* data, uint32 count, uint16 type = ttShort);
  void Put(dng_stream& stream) const override;

 private:
  std::vector<uint16> fData;
};

class tag_uint16 : public tag_uint16_ptr {
 public:
  tag_uint16(uint16 code, uint16 value, uint16 type = ttShort) : tag_uint16_ptr(code, &value, 1, type) {}
};

class tag_uint32_ptr : public tiff_tag {
 public:
  tag_uint32_ptr(uint16 code, const uint32* data, uint32 count, uint16 type = ttLong);
  void Put(dng_stream& stream) const override;
  // Offsets and byte counts are known only after the data is written.
  void SetValue(uint32 index, uint32 value) { fData.at(index) = value; }

 private:
  std::vector<uint32> fData;
};

class tag_uint32 : public tag_uint32_ptr {
 public:
  tag_uint32(uint16 code, uint32 value, uint16 type = ttLong) : tag_uint32_ptr(code, &value, 1, type) {}
};

class tag_urational_ptr : public tiff_tag {
 public:
  tag_urational_ptr(uint16 code, const dng_urational* data, uint32 count);
  void Put(dng_stream& stream) const override;

 private:
  std::vector<dng_urational> fData;
};

class tag_urational : public tag_urational_ptr {
 public:
  tag_urational(uint16 code, const dng_urational& value) : tag_urational_ptr(code, &value, 1) {}
};

class tag_srational_ptr : public tiff_tag {
 public:
  tag_srational_ptr(uint16 code, const dng_srational* data, uint32 count);
  void Put(dng_stream& stream) const override;

 private:
  std::vector<dng_srational> fData;
};

class tag_srational : public tag_srational_ptr {
 public:
  tag_srational(uint16 code, const dng_srational& value) : tag_srational_ptr(code, &value, 1) {}
};

class tag_real32_ptr : public tiff_tag {
 public:
  tag_real32_ptr(uint16 code, const real32* data, uint32 count);
  void Put(dng_stream& stream) const override;

 private:
  std::vector<real32> fData;
};

class tag_real64_ptr : public tiff_tag {
 public:
  tag_real64_ptr(uint16 code, const real64* data, uint32 count);
  void Put(dng_stream& stream) const override;

 private:
  std::vector<real64> fData;
};

// Text: ASCII with its terminating zero when forced to ASCII or when the text is pure ASCII; otherwise
// BYTE holding the UTF-8 bytes with a terminating zero. A non-ASCII byte in forced ASCII becomes '?'.
class tag_string : public tiff_tag {
 public:
  tag_string(uint16 code, const std::string& text, bool forceASCII = false);
  void Put(dng_stream& stream) const override;

 private:
  std::string fText;
};

// Opaque bytes (UNDEFINED unless told otherwise), copied.
class tag_data_ptr : public tag_uint8_ptr {
 public:
  tag_data_ptr(uint16 code, const void* data, uint32 count, uint16 type = ttUndefined)
      : tag_uint8_ptr(code, static_cast<const uint8*>(data), count, type) {}
};

// A matrix as SRATIONAL values, rows first, each entry rounded to the denominator 10000.
class tag_matrix : public tag_srational_ptr {
 public:
  tag_matrix(uint16 code, const dng_matrix& m);
};

// One IFD being built: tags kept in ascending order of code, at most 100.
class dng_tiff_directory {
 public:
  static constexpr uint32 kMaxEntries = 100;

  dng_tiff_directory() = default;
  dng_tiff_directory(const dng_tiff_directory&) = delete;
  dng_tiff_directory& operator=(const dng_tiff_directory&) = delete;

  // Inserts a tag before the first tag of a higher code (after tags of the same code). The directory does
  // not own the tag: it must live until Put. A 101st tag throws dng_error_unknown.
  void Add(const tiff_tag* tag);

  uint32 EntryCount() const { return static_cast<uint32>(fEntries.size()); }
  const tiff_tag* Entry(uint32 index) const { return fEntries.at(index); }

  // The offset written as the next IFD's (0: none).
  void SetChained(uint32 offset) { fChained = offset; }

  // 2 + 12 x entries + 4, plus every value longer than 4 bytes padded to an even length.
  uint32 Size() const;

  // Writes the IFD at the stream's position; out-of-line values follow the entries. Offsets are the IFD's
  // stream position plus offsetBase's negation: pass the position of the TIFF header in the stream (0).
  void Put(dng_stream& stream, uint64 headerOffset = 0) const;

 private:
  std::vector<const tiff_tag*> fEntries;
  uint32 fChained = 0;
};

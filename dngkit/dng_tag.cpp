/*
 * Writes TIFF directories. Each tag subclass keeps its own copy of its values and writes them
 * through the stream's typed putters, so the byte order follows the stream. tiff_tag::Size gives
 * each value's byte count. dng_tiff_directory keeps non-owned tag pointers sorted by code and
 * writes the entry table: values of at most 4 bytes go inline, longer ones as offsets into a value
 * area after the next-IFD link. Size and Put must agree on that area's even-padded layout.
 */
#include "dngkit/dng_tag.h"

#include <algorithm>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_safe_arithmetic.h"
#include "dngkit/dng_stream.h"

uint32 tiff_tag::Size() const {
  // Multiplying in 64 bits keeps the product exact before the check: a LONG count of 3 gives 12.
  const uint64 size = static_cast<uint64>(TagTypeSize(fType)) * fCount;
  if (size > 0xFFFFFFFFull) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
  return static_cast<uint32>(size);
}

// With null data nothing is copied, and resize then holds count zero-filled values, so Put writes
// count values either way.
tag_uint8_ptr::tag_uint8_ptr(uint16 code, const uint8* data, uint32 count, uint16 type)
    : tiff_tag(code, type, count), fData(data, data + (data ? count : 0)) {
  fData.resize(count);
}

void tag_uint8_ptr::Put(dng_stream& stream) const {
  if (!fData.empty()) stream.Put(fData.data(), static_cast<uint32>(fData.size()));
}

tag_uint16_ptr::tag_uint16_ptr(uint16 code, const uint16* data, uint32 count, uint16 type)
    : tiff_tag(code, type, count), fData(data, data + (data ? count : 0)) {
  fData.resize(count);
}

void tag_uint16_ptr::Put(dng_stream& stream) const {
  for (uint16 v : fData) stream.Put_uint16(v);
}

tag_uint32_ptr::tag_uint32_ptr(uint16 code, const uint32* data, uint32 count, uint16 type)
    : tiff_tag(code, type, count), fData(data, data + (data ? count : 0)) {
  fData.resize(count);
}

void tag_uint32_ptr::Put(dng_stream& stream) const {
  for (uint32 v : fData) stream.Put_uint32(v);
}

// Unlike the integer tags there is no null check: data must point to count values unless count is
// 0.
tag_urational_ptr::tag_urational_ptr(uint16 code, const dng_urational* data, uint32 count)
    : tiff_tag(code, ttRational, count), fData(data, data + count) {}

void tag_urational_ptr::Put(dng_stream& stream) const {
  for (const dng_urational& v : fData) stream.Put_urational(v);
}

tag_srational_ptr::tag_srational_ptr(uint16 code, const dng_srational* data, uint32 count)
    : tiff_tag(code, ttSRational, count), fData(data, data + count) {}

void tag_srational_ptr::Put(dng_stream& stream) const {
  for (const dng_srational& v : fData) stream.Put_srational(v);
}

tag_real32_ptr::tag_real32_ptr(uint16 code, const real32* data, uint32 count)
    : tiff_tag(code, ttFloat, count), fData(data, data + count) {}

void tag_real32_ptr::Put(dng_stream& stream) const {
  for (real32 v : fData) stream.Put_real32(v);
}

tag_real64_ptr::tag_real64_ptr(uint16 code, const real64* data, uint32 count)
    : tiff_tag(code, ttDouble, count), fData(data, data + count) {}

void tag_real64_ptr::Put(dng_stream& stream) const {
  for (real64 v : fData) stream.Put_real64(v);
}

namespace {
// True when no byte has its high bit set; an empty string counts as ASCII.
bool IsASCII(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}
}  // namespace

tag_string::tag_string(uint16 code, const std::string& text, bool forceASCII)
    : tiff_tag(code, ttAscii, 0), fText(text.substr(0, text.find('\0'))) {
  if (forceASCII) {
    for (char& c : fText)
      if (static_cast<unsigned char>(c) & 0x80) c = '?';
  } else if (!IsASCII(fText)) {
    fType = ttByte;
  }
  // Keeping the size below 0xFFFFFFFF lets the added terminator fit in uint32.
  if (fText.size() >= 0xFFFFFFFFu) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
  fCount = static_cast<uint32>(fText.size()) + 1;
}

void tag_string::Put(dng_stream& stream) const {
  stream.Put(fText.data(), static_cast<uint32>(fText.size()));
  stream.Put_uint8(0);
}

namespace {
std::vector<dng_srational> MatrixValues(const dng_matrix& m) {
  std::vector<dng_srational> values;
  for (uint32 r = 0; r < m.Rows(); ++r)
    for (uint32 c = 0; c < m.Cols(); ++c) {
      dng_srational v;
      v.Set_real64(m[r][c], 10000);
      values.push_back(v);
    }
  return values;
}
}  // namespace

// The temporary vector lives until the end of the full expression, so the base constructor copies
// from valid storage.
tag_matrix::tag_matrix(uint16 code, const dng_matrix& m)
    : tag_srational_ptr(code, MatrixValues(m).data(), m.Rows() * m.Cols()) {}

// Null tags are ignored. upper_bound puts a tag after those of equal code, so equal codes keep
// their insertion order.
void dng_tiff_directory::Add(const tiff_tag* tag) {
  if (!tag) return;
  if (fEntries.size() >= kMaxEntries) ThrowProgramError();
  auto pos = std::upper_bound(fEntries.begin(), fEntries.end(), tag,
                              [](const tiff_tag* a, const tiff_tag* b) { return a->Code() < b->Code(); });
  fEntries.insert(pos, tag);
}

// Sums in 64 bits so an oversized total is caught. Tags of 3 and 9 bytes give 2 + 24 + 4 + 10 =
// 40, the 3-byte value being inline.
uint32 dng_tiff_directory::Size() const {
  uint64 size = 2 + 12ull * fEntries.size() + 4;
  for (const tiff_tag* tag : fEntries) {
    const uint32 s = tag->Size();
    if (s > 4) size += (s + 1ull) & ~1ull;
  }
  if (size > 0xFFFFFFFFull) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
  return static_cast<uint32>(size);
}

// First pass: the count, then each 12-byte entry with its value zero-padded to 4 bytes, or an
// offset relative to headerOffset into the value area after the link. Second pass: the long values
// in entry order, each padded to even length to match those offsets. Two entries at position 8
// start the area at 38.
void dng_tiff_directory::Put(dng_stream& stream, uint64 headerOffset) const {
  const uint64 start = stream.Position();
  uint64 valueOffset = start + 2 + 12ull * fEntries.size() + 4;
  stream.Put_uint16(static_cast<uint16>(fEntries.size()));
  for (const tiff_tag* tag : fEntries) {
    stream.Put_uint16(tag->Code());
    stream.Put_uint16(tag->Type());
    stream.Put_uint32(tag->Count());
    const uint32 size = tag->Size();
    if (size <= 4) {
      tag->Put(stream);
      stream.PutZeros(4 - size);
    } else {
      const uint64 rel = valueOffset - headerOffset;
      // An offset beyond 32 bits cannot be stored in the entry, so the image is too big for the
      // format.
      if (rel > 0xFFFFFFFFull) ThrowImageTooBigDNG();
      stream.Put_uint32(static_cast<uint32>(rel));
      valueOffset += (size + 1ull) & ~1ull;
    }
  }
  stream.Put_uint32(fChained);
  for (const tiff_tag* tag : fEntries) {
    const uint32 size = tag->Size();
    if (size > 4) {
      tag->Put(stream);
      if (size & 1) stream.Put_uint8(0);
    }
  }
}

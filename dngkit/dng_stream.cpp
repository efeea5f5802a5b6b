/*
 * Implements a buffered stream over a medium that subclasses reach through DoGetLength, DoRead,
 * DoWrite and DoSetLength. One buffer serves either as a read cache or as pending writes: the
 * range fBufferStart..fBufferEnd marks its bytes, and fBufferDirty says they are not yet on the
 * medium. Get copies from the cached range and, on a miss, flushes and refills it. Put extends a
 * dirty buffer while writes stay within fBufferLimit of its start; otherwise it flushes and starts
 * anew. Large transfers bypass the buffer, typed accessors apply the byte swap, and
 * dng_memory_stream keeps its medium in a growable vector.
 */
#include "dngkit/dng_stream.h"

#include <algorithm>
#include <cstring>

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_safe_arithmetic.h"
#include "dngkit/dng_tag_types.h"

namespace {

// Evaluated at compile time from the compiler's predefined byte-order macros.
constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

inline uint16 Swap16(uint16 x) { return __builtin_bswap16(x); }
inline uint32 Swap32(uint32 x) { return __builtin_bswap32(x); }
inline uint64 Swap64(uint64 x) { return __builtin_bswap64(x); }

}  // namespace

dng_stream::dng_stream(dng_abort_sniffer* sniffer, uint32 bufferSize, uint64 offsetInOriginalFile)
    : fOffsetInOriginalFile(offsetInOriginalFile), fSniffer(sniffer) {
  // Holding at least two blocks means a fill that starts at the block boundary below the position
  // still reaches at least one full block past it.
  fBufferSize = Max_uint32(bufferSize, 2 * kDNGStreamBlockSize);
  // A bufferSize of 0 makes the limit the real buffer size (8192); bufferSize 1000 gives an
  // 8192-byte buffer but a limit of 1000.
  fBufferLimit = bufferSize == 0 ? fBufferSize : bufferSize;
  fMemBlock.reset(gDefaultDNGMemoryAllocator.Allocate(fBufferSize));
  fBuffer = fMemBlock->Buffer_uint8();
}

dng_stream::~dng_stream() = default;

// Swapping on a little-endian host means the stream is big-endian, and the reverse.
bool dng_stream::BigEndian() const { return fSwapBytes != kHostBigEndian; }

void dng_stream::SetBigEndian(bool bigEndian) { fSwapBytes = bigEndian != kHostBigEndian; }

// Asks the medium once and caches the answer. Pending writes may reach past that length, so the
// larger end is reported: a medium of 100 bytes with a dirty buffer 96..120 gives 120.
uint64 dng_stream::Length() {
  if (!fHaveLength) {
    fLength = DoGetLength();
    fHaveLength = true;
  }
  return fBufferDirty ? std::max(fLength, fBufferEnd) : fLength;
}

uint64 dng_stream::PositionInOriginalFile() const {
  // The sentinel is passed through rather than having the position added to it.
  if (fOffsetInOriginalFile == kDNGStreamInvalidOffset) return kDNGStreamInvalidOffset;
  return fOffsetInOriginalFile + fPosition;
}

// Moves the position only; a position past the end fails only at the next Get.
void dng_stream::Skip(uint64 delta) { fPosition = SafeUint64Add(fPosition, delta); }

// Only raises a length already cached; when none is cached, the next Length call asks the medium.
void dng_stream::NoteMediumEnd(uint64 end) {
  if (fHaveLength) fLength = std::max(fLength, end);
}

// Splits the transfer so that each count fits DoRead's uint32: 0x50000000 bytes go as 0x40000000
// and then 0x10000000.
void dng_stream::ReadDirect(void* data, uint64 count, uint64 offset) {
  auto* dst = static_cast<uint8*>(data);
  while (count > 0) {
    uint32 chunk = static_cast<uint32>(std::min<uint64>(count, 0x40000000u));
    DoRead(dst, chunk, offset);
    dst += chunk;
    offset += chunk;
    count -= chunk;
  }
}

void dng_stream::WriteDirect(const void* data, uint64 count, uint64 offset) {
  auto* src = static_cast<const uint8*>(data);
  while (count > 0) {
    uint32 chunk = static_cast<uint32>(std::min<uint64>(count, 0x40000000u));
    DoWrite(src, chunk, offset);
    src += chunk;
    offset += chunk;
    count -= chunk;
    // Records each chunk's end so that Length stays right once the buffer is clean again.
    NoteMediumEnd(offset);
  }
}

void dng_stream::Flush() {
  if (!fBufferDirty) return;
  // The buffer is clean from here on even when the write fails, so a failed write is not repeated.
  fBufferDirty = false;
  uint64 start = fBufferStart;
  uint64 end = fBufferEnd;
  // With the range cleared during the write, a throw from WriteDirect leaves no cached range whose
  // medium contents are uncertain.
  fBufferStart = fBufferEnd = 0;
  WriteDirect(fBuffer, end - start, start);
  // The bytes just written stay in the buffer as read cache.
  fBufferStart = start;
  fBufferEnd = end;
}

// Loads the block-aligned window holding the position, cut at the length. For example, position
// 5000, a buffer of 8192 and a length of 10000 give start 4096 and end 10000. The range is cleared
// first, so a failing DoRead leaves nothing cached.
void dng_stream::FillBuffer() {
  uint64 length = Length();
  uint64 start = fPosition - fPosition % kDNGStreamBlockSize;
  uint64 end = std::min<uint64>(start + fBufferSize, length);
  fBufferStart = fBufferEnd = 0;
  // The end can fall at or before the position only when the position is at or past the length.
  if (end <= fPosition) ThrowEndOfFile();
  DoRead(fBuffer, static_cast<uint32>(end - start), start);
  fBufferStart = start;
  fBufferEnd = end;
}

// Copies whatever the cached range holds at the position, then loops. On a miss it first checks
// the end of the whole request against Length. It then flushes, so pending bytes reach the medium
// before being read back. Finally it reads the remainder directly if that is at least a buffer's
// size, or refills the buffer.
void dng_stream::Get(void* data, uint32 count) {
  if (count == 0) return;
  uint64 end = SafeUint64Add(fPosition, count);
  auto* dst = static_cast<uint8*>(data);
  uint64 remaining = count;
  while (remaining > 0) {
    if (fPosition >= fBufferStart && fPosition < fBufferEnd) {
      uint64 n = std::min<uint64>(remaining, fBufferEnd - fPosition);
      std::memcpy(dst, fBuffer + (fPosition - fBufferStart), n);
      dst += n;
      fPosition += n;
      remaining -= n;
      continue;
    }
    if (end > Length()) ThrowEndOfFile();
    Flush();
    if (remaining >= fBufferSize) {
      ReadDirect(dst, remaining, fPosition);
      fPosition += remaining;
      return;
    }
    FillBuffer();
  }
}

// Joins the dirty buffer when the write starts inside it or exactly at its end and ends within
// fBufferLimit of its start. With a dirty buffer at 1000..1500 and a limit of 65536, a Put of 100
// bytes at 1500 extends it to 1600.
void dng_stream::Put(const void* data, uint32 count) {
  if (count == 0) return;
  uint64 end = SafeUint64Add(fPosition, count);
  if (fBufferDirty && fPosition >= fBufferStart && fPosition <= fBufferEnd &&
      end <= fBufferStart + fBufferLimit) {
    std::memcpy(fBuffer + (fPosition - fBufferStart), data, count);
    fBufferEnd = std::max(fBufferEnd, end);
    fPosition = end;
    return;
  }
  Flush();
  // Whatever the buffer caches may be overwritten now.
  fBufferStart = fBufferEnd = 0;
  // Writes of at least fBufferLimit bytes go straight to the medium; smaller ones start a new
  // dirty buffer at the position.
  if (count >= fBufferLimit) {
    WriteDirect(data, count, fPosition);
    fPosition = end;
    return;
  }
  std::memcpy(fBuffer, data, count);
  fBufferStart = fPosition;
  fBufferEnd = end;
  fBufferDirty = true;
  fPosition = end;
}

// Flushes first so pending bytes land before the resize, and drops the cache because the resize
// can invalidate bytes it holds.
void dng_stream::SetLength(uint64 length) {
  Flush();
  if (length == Length()) return;
  fBufferStart = fBufferEnd = 0;
  DoSetLength(length);
  fLength = length;
  fHaveLength = true;
}

uint8 dng_stream::Get_uint8() {
  uint8 x;
  Get(&x, 1);
  return x;
}

uint16 dng_stream::Get_uint16() {
  uint16 x;
  Get(&x, 2);
  // The raw bytes are in the stream's order and are swapped only when that differs from the
  // host's.
  return fSwapBytes ? Swap16(x) : x;
}

uint32 dng_stream::Get_uint32() {
  uint32 x;
  Get(&x, 4);
  return fSwapBytes ? Swap32(x) : x;
}

uint64 dng_stream::Get_uint64() {
  uint64 x;
  Get(&x, 8);
  return fSwapBytes ? Swap64(x) : x;
}

real32 dng_stream::Get_real32() {
  // Reads the bit pattern as an integer so the byte swap applies, then copies it into the float
  // unchanged.
  uint32 bits = Get_uint32();
  real32 x;
  std::memcpy(&x, &bits, 4);
  return x;
}

real64 dng_stream::Get_real64() {
  uint64 bits = Get_uint64();
  real64 x;
  std::memcpy(&x, &bits, 8);
  return x;
}

dng_urational dng_stream::Get_urational() {
  uint32 n = Get_uint32();
  uint32 d = Get_uint32();
  return dng_urational(n, d);
}

dng_srational dng_stream::Get_srational() {
  int32 n = Get_int32();
  int32 d = Get_int32();
  return dng_srational(n, d);
}

// Unsigned integer types are returned as read, and signed ones clamp negatives to 0. Every other
// type goes through TagValue_real64: NaN and values not above 0 give 0, values from 4294967295 up
// saturate, and the rest round half up (2.5 gives 3, -7 gives 0).
uint32 dng_stream::TagValue_uint32(uint32 tagType) {
  switch (tagType) {
    case ttByte: case ttUndefined: case ttAscii: return Get_uint8();
    case ttShort: return Get_uint16();
    case ttLong: case ttIFD: return Get_uint32();
    case ttSByte: case ttSShort: case ttSLong: {
      const int32 x = TagValue_int32(tagType);
      return x < 0 ? 0u : static_cast<uint32>(x);
    }
    default: {
      const real64 x = TagValue_real64(tagType);
      if (!(x > 0.0)) return 0;
      return x >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32>(x + 0.5);
    }
  }
}

// LONG and IFD values above 2147483647 saturate there. Other types go through real64: NaN gives 0,
// values at or beyond the int32 limits saturate, and the rest use Round_int32.
int32 dng_stream::TagValue_int32(uint32 tagType) {
  switch (tagType) {
    case ttSByte: return Get_int8();
    case ttSShort: return Get_int16();
    case ttSLong: return Get_int32();
    case ttByte: case ttUndefined: case ttAscii: return Get_uint8();
    case ttShort: return Get_uint16();
    case ttLong: case ttIFD: {
      const uint32 x = Get_uint32();
      return x > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32>(x);
    }
    default: {
      const real64 x = TagValue_real64(tagType);
      // x == x is false only for NaN.
      if (!(x == x)) return 0;
      if (x >= 2147483647.0) return 0x7FFFFFFF;
      if (x <= -2147483648.0) return static_cast<int32>(0x80000000u);
      return Round_int32(x);
    }
  }
}

// Integer types widen exactly into a double and rationals give their quotient; any type not listed
// here, such as LONG8, throws.
real64 dng_stream::TagValue_real64(uint32 tagType) {
  switch (tagType) {
    case ttByte: case ttUndefined: case ttAscii: return Get_uint8();
    case ttShort: return Get_uint16();
    case ttLong: case ttIFD: return Get_uint32();
    case ttSByte: return Get_int8();
    case ttSShort: return Get_int16();
    case ttSLong: return Get_int32();
    case ttRational: return Get_urational().As_real64();
    case ttSRational: return Get_srational().As_real64();
    case ttFloat: return Get_real32();
    case ttDouble: return Get_real64();
    default: ThrowBadFormat("Unexpected tag type");
  }
}

dng_urational dng_stream::TagValue_urational(uint32 tagType) {
  if (tagType == ttRational) return Get_urational();
  if (tagType == ttSRational) {
    const dng_srational s = Get_srational();
    // Opposite signs with a nonzero numerator mean a negative value, which becomes 0/1. Otherwise
    // magnitudes are taken through int64 so -2147483648 fits: -3/-4 gives 3/4 and 0/-5 gives 0/5.
    if ((s.n < 0) != (s.d < 0) && s.n != 0) return dng_urational(0, 1);
    return dng_urational(static_cast<uint32>(s.n < 0 ? -static_cast<int64>(s.n) : s.n),
                         static_cast<uint32>(s.d < 0 ? -static_cast<int64>(s.d) : s.d));
  }
  // ASCII and the signed types are not in this list and take the real64 path below.
  if (tagType == ttByte || tagType == ttShort || tagType == ttLong || tagType == ttIFD || tagType == ttUndefined) {
    return dng_urational(TagValue_uint32(tagType), 1);
  }
  dng_urational r;
  r.Set_real64(TagValue_real64(tagType));
  return r;
}

dng_srational dng_stream::TagValue_srational(uint32 tagType) {
  if (tagType == ttSRational) return Get_srational();
  if (tagType == ttRational) {
    const dng_urational u = Get_urational();
    // A RATIONAL converts exactly only when both parts are at most 2147483647; otherwise
    // Set_real64 approximates the quotient.
    if (u.n <= 0x7FFFFFFFu && u.d <= 0x7FFFFFFFu) return dng_srational(static_cast<int32>(u.n), static_cast<int32>(u.d));
    dng_srational r;
    r.Set_real64(u.As_real64());
    return r;
  }
  // LONG and IFD are absent here, so they go through Set_real64 below.
  if (tagType == ttSByte || tagType == ttSShort || tagType == ttSLong || tagType == ttByte || tagType == ttShort) {
    return dng_srational(TagValue_int32(tagType), 1);
  }
  dng_srational r;
  r.Set_real64(TagValue_real64(tagType));
  return r;
}

void dng_stream::Put_uint8(uint8 x) { Put(&x, 1); }

void dng_stream::Put_uint16(uint16 x) {
  // Swaps before buffering so the bytes land in the stream's order.
  if (fSwapBytes) x = Swap16(x);
  Put(&x, 2);
}

void dng_stream::Put_uint32(uint32 x) {
  if (fSwapBytes) x = Swap32(x);
  Put(&x, 4);
}

void dng_stream::Put_uint64(uint64 x) {
  if (fSwapBytes) x = Swap64(x);
  Put(&x, 8);
}

void dng_stream::Put_real32(real32 x) {
  uint32 bits;
  std::memcpy(&bits, &x, 4);
  Put_uint32(bits);
}

void dng_stream::Put_real64(real64 x) {
  uint64 bits;
  std::memcpy(&bits, &x, 8);
  Put_uint64(bits);
}

void dng_stream::Put_urational(const dng_urational& x) {
  Put_uint32(x.n);
  Put_uint32(x.d);
}

void dng_stream::Put_srational(const dng_srational& x) {
  Put_int32(x.n);
  Put_int32(x.d);
}

// Writes from a shared 4096-byte zero block in pieces, so no allocation is needed: 10000 zeros go
// as 4096, 4096 and 1808.
void dng_stream::PutZeros(uint64 count) {
  static const uint8 zeros[4096] = {};
  while (count > 0) {
    uint32 n = static_cast<uint32>(std::min<uint64>(count, sizeof(zeros)));
    Put(zeros, n);
    count -= n;
  }
}

void dng_stream::PadAlign2() {
  if (fPosition & 1) Put_uint8(0);
}

// Writes between zero and three bytes; at position 6 it writes two.
void dng_stream::PadAlign4() {
  while (fPosition & 3) Put_uint8(0);
}

void dng_stream::CopyToStream(dng_stream& dstStream, uint64 count) {
  // One vector of at most 64 KB, smaller for short copies, carries every chunk; a count of 0
  // allocates nothing and copies nothing.
  std::vector<uint8> chunk(static_cast<size_t>(std::min<uint64>(count, 64 * 1024)));
  while (count > 0) {
    uint32 n = static_cast<uint32>(std::min<uint64>(count, chunk.size()));
    Get(chunk.data(), n);
    dstStream.Put(chunk.data(), n);
    count -= n;
  }
}

// Flushes so the medium holds everything and rejects lengths above 4294967295. It then reads the
// whole stream from 0 and restores the position. The unique_ptr frees the block if the read
// throws, and the caller owns the returned block.
dng_memory_block* dng_stream::AsMemoryBlock(dng_memory_allocator& allocator) {
  Flush();
  uint32 length = ConvertUint64ToUint32(Length());
  std::unique_ptr<dng_memory_block> block(allocator.Allocate(length));
  uint64 saved = fPosition;
  fPosition = 0;
  Get(block->Buffer(), length);
  fPosition = saved;
  return block.release();
}

// The base stream has no medium: its length is 0, and reading, writing or resizing throw.
uint64 dng_stream::DoGetLength() { return 0; }

void dng_stream::DoRead(void*, uint32, uint64) { ThrowReadFile(); }

void dng_stream::DoSetLength(uint64) { ThrowProgramError("dng_stream::DoSetLength is not supported"); }

void dng_stream::DoWrite(const void*, uint32, uint64) { ThrowWriteFile(); }

// The allocator is not used; the page size, raised to at least one block, becomes the buffer
// limit.
dng_memory_stream::dng_memory_stream(dng_memory_allocator&, dng_abort_sniffer* sniffer, uint32 pageSize)
    : dng_stream(sniffer, Max_uint32(pageSize, kDNGStreamBlockSize)) {}

dng_memory_stream::dng_memory_stream(const void* data, uint32 count)
    : dng_stream(nullptr, kDNGStreamDefaultBufferSize) {
  const auto* bytes = static_cast<const uint8*>(data);
  if (count > 0) fData.assign(bytes, bytes + count);
}

dng_memory_stream::~dng_memory_stream() = default;

uint64 dng_memory_stream::DoGetLength() { return fData.size(); }

void dng_memory_stream::DoRead(void* data, uint32 count, uint64 offset) {
  // Testing the offset first keeps size - offset from wrapping.
  if (offset > fData.size() || count > fData.size() - offset) ThrowEndOfFile();
  std::memcpy(data, fData.data() + offset, count);
}

void dng_memory_stream::DoSetLength(uint64 length) {
  if (length > 0xFFFFFFFFu) ThrowMemoryFull();
  fData.resize(static_cast<size_t>(length), 0);
}

// The vector grows to the write's end, so a gap before the offset reads back as zeros. Ends past
// 4294967295 and allocation failures both become memory-full errors.
void dng_memory_stream::DoWrite(const void* data, uint32 count, uint64 offset) {
  uint64 end = SafeUint64Add(offset, count);
  if (end > 0xFFFFFFFFu) ThrowMemoryFull("dng_memory_stream is limited to 4 GB");
  try {
    if (end > fData.size()) fData.resize(static_cast<size_t>(end), 0);
  } catch (const std::bad_alloc&) {
    ThrowMemoryFull();
  }
  std::memcpy(fData.data() + offset, data, count);
}

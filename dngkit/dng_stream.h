// Buffered byte streams with a byte order: the base reads and writes through a buffer and leaves the medium
// to four operations that subclasses supply (DoGetLength, DoRead, DoWrite, DoSetLength).
#pragma once

#include <memory>
#include <vector>

#include "dngkit/dng_memory.h"
#include "dngkit/dng_rational.h"
#include "dngkit/dng_types.h"

class dng_abort_sniffer;

// The stream's block size: reads fill the buffer from a multiple of it.
constexpr uint32 kDNGStreamBlockSize = 4096;
// The buffer size a stream asks for when it is given none.
constexpr uint32 kDNGStreamDefaultBufferSize = 64 * 1024;
// The offset in an enclosing file of a stream that has none.
constexpr uint64 kDNGStreamInvalidOffset = ~static_cast<uint64>(0);

class dng_stream {
 public:
  // bufferSize is the most bytes the stream gathers before it writes them (its buffer limit); the buffer
  // itself holds max(bufferSize, 2 x kDNGStreamBlockSize) bytes from the default allocator.
  explicit dng_stream(dng_abort_sniffer* sniffer = nullptr, uint32 bufferSize = kDNGStreamDefaultBufferSize,
                      uint64 offsetInOriginalFile = kDNGStreamInvalidOffset);
  // Releases the buffer. Does not flush: bytes still in the buffer are lost.
  virtual ~dng_stream();

  dng_stream(const dng_stream&) = delete;
  dng_stream& operator=(const dng_stream&) = delete;

  // Byte order. A new stream does not swap, so it reads and writes in the host's order.
  bool SwapBytes() const { return fSwapBytes; }
  void SetSwapBytes(bool swap) { fSwapBytes = swap; }
  bool BigEndian() const;
  void SetBigEndian(bool bigEndian = true);
  bool LittleEndian() const { return !BigEndian(); }
  void SetLittleEndian(bool littleEndian = true) { SetBigEndian(!littleEndian); }

  // The length of the stream's data, including bytes still in the buffer.
  uint64 Length();
  uint64 Position() const { return fPosition; }
  uint64 PositionInOriginalFile() const;
  uint64 OffsetInOriginalFile() const { return fOffsetInOriginalFile; }

  void SetReadPosition(uint64 offset) { fPosition = offset; }
  void SetWritePosition(uint64 offset) { fPosition = offset; }
  void Skip(uint64 delta);

  // Reads count bytes at the position; throws dng_error_end_of_file past the end.
  void Get(void* data, uint32 count);
  // Writes count bytes at the position (beyond the end, the gap reads back as zeros).
  void Put(const void* data, uint32 count);

  // Writes any buffered bytes to the medium.
  void Flush();
  // Flushes, then changes the length when it differs from the current one (through DoSetLength).
  void SetLength(uint64 length);

  uint8 Get_uint8();
  uint16 Get_uint16();
  uint32 Get_uint32();
  uint64 Get_uint64();
  int8 Get_int8() { return static_cast<int8>(Get_uint8()); }
  int16 Get_int16() { return static_cast<int16>(Get_uint16()); }
  int32 Get_int32() { return static_cast<int32>(Get_uint32()); }
  int64 Get_int64() { return static_cast<int64>(Get_uint64()); }
  real32 Get_real32();
  real64 Get_real64();
  dng_urational Get_urational();
  dng_srational Get_srational();

  // One value of a TIFF tag of the given type (see dng_tag_types.h), converted. Integer types convert
  // exactly, rationals to their quotient (0 when the denominator is 0); an unknown type throws
  // dng_error_bad_format.
  uint32 TagValue_uint32(uint32 tagType);
  int32 TagValue_int32(uint32 tagType);
  real64 TagValue_real64(uint32 tagType);
  dng_urational TagValue_urational(uint32 tagType);
  dng_srational TagValue_srational(uint32 tagType);

  void Put_uint8(uint8 x);
  void Put_uint16(uint16 x);
  void Put_uint32(uint32 x);
  void Put_uint64(uint64 x);
  void Put_int8(int8 x) { Put_uint8(static_cast<uint8>(x)); }
  void Put_int16(int16 x) { Put_uint16(static_cast<uint16>(x)); }
  void Put_int32(int32 x) { Put_uint32(static_cast<uint32>(x)); }
  void Put_int64(int64 x) { Put_uint64(static_cast<uint64>(x)); }
  void Put_real32(real32 x);
  void Put_real64(real64 x);
  void Put_urational(const dng_urational& x);
  void Put_srational(const dng_srational& x);

  void PutZeros(uint64 count);
  // Writes a zero byte when the position is odd / zeros up to a multiple of 4.
  void PadAlign2();
  void PadAlign4();

  // Copies count bytes from this stream's position into dstStream at its position.
  virtual void CopyToStream(dng_stream& dstStream, uint64 count);
  // Copies everything from this stream's position to its end.
  void CopyToStream(dng_stream& dstStream) { CopyToStream(dstStream, Length() - Position()); }

  dng_abort_sniffer* Sniffer() const { return fSniffer; }
  void SetSniffer(dng_abort_sniffer* sniffer) { fSniffer = sniffer; }

  // The whole stream's data in a new block from the allocator.
  dng_memory_block* AsMemoryBlock(dng_memory_allocator& allocator);

 protected:
  // The medium's length.
  virtual uint64 DoGetLength();
  // Reads exactly count bytes at offset or throws.
  virtual void DoRead(void* data, uint32 count, uint64 offset);
  // Changes the medium's length; the base throws dng_error_unknown.
  virtual void DoSetLength(uint64 length);
  // Writes count bytes at offset or throws.
  virtual void DoWrite(const void* data, uint32 count, uint64 offset);

 private:
  void FillBuffer();
  void ReadDirect(void* data, uint64 count, uint64 offset);
  void WriteDirect(const void* data, uint64 count, uint64 offset);
  void NoteMediumEnd(uint64 end);

  bool fSwapBytes = false;
  bool fHaveLength = false;
  uint64 fLength = 0;
  uint64 fOffsetInOriginalFile;
  uint64 fPosition = 0;
  std::unique_ptr<dng_memory_block> fMemBlock;
  uint8* fBuffer = nullptr;
  uint32 fBufferSize = 0;
  uint64 fBufferStart = 0;
  uint64 fBufferEnd = 0;
  uint32 fBufferLimit = 0;
  bool fBufferDirty = false;
  dng_abort_sniffer* fSniffer;
};

// A stream held in memory; it grows as it is written.
class dng_memory_stream : public dng_stream {
 public:
  explicit dng_memory_stream(dng_memory_allocator& allocator, dng_abort_sniffer* sniffer = nullptr,
                             uint32 pageSize = 64 * 1024);
  // A stream over a copy of the given bytes.
  dng_memory_stream(const void* data, uint32 count);
  ~dng_memory_stream() override;

 protected:
  uint64 DoGetLength() override;
  void DoRead(void* data, uint32 count, uint64 offset) override;
  void DoSetLength(uint64 length) override;
  void DoWrite(const void* data, uint32 count, uint64 offset) override;

 private:
  std::vector<uint8> fData;
};

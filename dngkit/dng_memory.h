// Memory blocks and the allocator that the DNG layer takes its buffers from.
#pragma once

#include "dngkit/dng_types.h"

class dng_memory_block {
 public:
  virtual ~dng_memory_block();

  dng_memory_block(const dng_memory_block&) = delete;
  dng_memory_block& operator=(const dng_memory_block&) = delete;

  uint32 LogicalSize() const { return fLogicalSize; }

  void* Buffer() { return fBuffer; }
  const void* Buffer() const { return fBuffer; }

  uint8* Buffer_uint8() { return static_cast<uint8*>(fBuffer); }
  const uint8* Buffer_uint8() const { return static_cast<const uint8*>(fBuffer); }
  uint16* Buffer_uint16() { return static_cast<uint16*>(fBuffer); }
  const uint16* Buffer_uint16() const { return static_cast<const uint16*>(fBuffer); }
  int16* Buffer_int16() { return static_cast<int16*>(fBuffer); }
  uint32* Buffer_uint32() { return static_cast<uint32*>(fBuffer); }
  const uint32* Buffer_uint32() const { return static_cast<const uint32*>(fBuffer); }
  int32* Buffer_int32() { return static_cast<int32*>(fBuffer); }
  real32* Buffer_real32() { return static_cast<real32*>(fBuffer); }
  const real32* Buffer_real32() const { return static_cast<const real32*>(fBuffer); }
  real64* Buffer_real64() { return static_cast<real64*>(fBuffer); }
  const real64* Buffer_real64() const { return static_cast<const real64*>(fBuffer); }
  char* Buffer_char() { return static_cast<char*>(fBuffer); }
  const char* Buffer_char() const { return static_cast<const char*>(fBuffer); }

 protected:
  explicit dng_memory_block(uint32 logicalSize) : fLogicalSize(logicalSize) {}
  void SetBuffer(void* buffer) { fBuffer = buffer; }

 private:
  uint32 fLogicalSize;
  void* fBuffer = nullptr;
};

class dng_memory_allocator {
 public:
  virtual ~dng_memory_allocator();
  // A block of at least size bytes, 64-byte aligned (a size of 0 gives a valid one-byte buffer). Throws
  // dng_error_memory when the memory cannot be had; never returns null.
  virtual dng_memory_block* Allocate(uint32 size);
};

// The allocator used wherever a host or caller gives none.
extern dng_memory_allocator gDefaultDNGMemoryAllocator;

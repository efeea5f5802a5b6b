/*
 * Turns an image into the bytes of its strips or tiles. EncodeTile reads one tile area with edges
 * repeated and encodes it uncompressed, as lossless JPEG or as lossy JPEG. WriteImage writes a
 * lone strip or tile on the calling thread and hands every other layout to a task run on the
 * host's threads. In that task tiles are encoded in any order but written strictly in index order,
 * and each write records the tile's stream offset and byte count in the basic tag set under the
 * same index.
 */
#include "dngkit/dng_image_writer.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_area_task.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_image.h"
#include "dngkit/dng_jpeg_lossy.h"
#include "dngkit/dng_metadata.h"
#include "dngkit/dng_lossless_jpeg.h"
#include "dngkit/dng_pixel_buffer.h"
#include "dngkit/dng_stream.h"
#include "dngkit/dng_tag_types.h"

// Works as a bit accumulator: each sample enters at the bottom and whole bytes leave from the top.
// At 12 bits, 0xABC then 0x123 give the bytes 0xAB, 0xC1 and 0x23 with nothing left over.
void PackSamples(const uint16* samples, uint64 count, uint32 bits, uint8* dst) {
  // Masking keeps an oversized value from spilling into the bits of the previous sample.
  const uint32 mask = bits >= 16 ? 0xFFFFu : (1u << bits) - 1;
  uint64 acc = 0;
  uint32 n = 0;
  for (uint64 i = 0; i < count; ++i) {
    acc = (acc << bits) | (samples[i] & mask);
    n += bits;
    while (n >= 8) {
      n -= 8;
      *dst++ = static_cast<uint8>(acc >> n);
    }
    // Only the fewer than 8 pending bits are kept, so acc never holds more than 7 + 16 bits and
    // the shift cannot overflow.
    acc &= (uint64(1) << n) - 1;
  }
  // Leftover bits are left-aligned in the final byte.
  if (n) *dst = static_cast<uint8>(acc << (8 - n));
}

dng_image_writer::~dng_image_writer() = default;

namespace {

uint32 SafeUint32(uint64 v) {
  if (v > 0xFFFFFFFFull) ThrowOverflow("Arithmetic overflow in SafeUnsignedMult");
  return static_cast<uint32>(v);
}

// Reads a tile's samples (all planes) as 16-bit values, edges repeated, into a packed buffer.
void ReadTile16(const dng_image& image, const dng_rect& area, uint32 planes, std::vector<uint16>& samples) {
  const uint32 w = area.W(), h = area.H();
  const size_t count = static_cast<size_t>(w) * h * planes;
  // Resizing only when the size changes lets a reused vector keep its memory.
  if (samples.size() != count) samples.resize(count);
  // Other pixel types are read through an 8-bit buffer, so Get converts them to bytes before they
  // are widened to 16 bits.
  if (image.PixelType() == ttShort) {
    dng_pixel_buffer buffer(area, 0, planes, ttShort, samples.data());
    image.Get(buffer, dng_image::edge_repeat);
  } else {
    std::vector<uint8> bytes(samples.size());
    dng_pixel_buffer buffer(area, 0, planes, ttByte, bytes.data());
    image.Get(buffer, dng_image::edge_repeat);
    std::copy(bytes.begin(), bytes.end(), samples.begin());
  }
}

}  // namespace

void dng_image_writer::EncodeTile(const dng_ifd& ifd, const dng_image& image, const dng_rect& tileArea,
                                  std::vector<uint8>& out) {
  const uint32 planes = ifd.fSamplesPerPixel;
  const uint32 bits = ifd.fBitsPerSample[0];
  switch (ifd.fCompression) {
    case ccJPEG: {
      if (image.PixelType() == ttShort && image.Bounds().Encloses(tileArea)) {
        // A tile inside the image is encoded straight from the image's memory when its samples are
        // interleaved there.
        dng_const_tile_buffer buffer(image, tileArea);
        // The lent buffer must cover the whole tile and hold planes side by side from plane 0,
        // with pixels at least planes apart and rows going forward, which are the steps the
        // encoder walks.
        if (buffer.fArea.Encloses(tileArea) && buffer.fPlane == 0 && buffer.fPlanes >= planes &&
            buffer.fPlaneStep == 1 && buffer.fColStep >= static_cast<int32>(planes) && buffer.fRowStep > 0) {
          EncodeLosslessJPEG(buffer.ConstPixel_uint16(tileArea.t, tileArea.l, 0), tileArea.H(), tileArea.W(), planes,
                             bits, buffer.fRowStep, buffer.fColStep, out);
          break;
        }
      }
      // Kept per thread: every tile of an image has the same size.
      thread_local std::vector<uint16> samples;
      // The copy is packed, so its row step is width times planes and its column step is planes.
      ReadTile16(image, tileArea, planes, samples);
      EncodeLosslessJPEG(samples.data(), tileArea.H(), tileArea.W(), planes, bits,
                         static_cast<int32>(tileArea.W() * planes), static_cast<int32>(planes), out);
      break;
    }
    case ccLossyJPEG: {
      // Lossy JPEG always works on 8-bit samples; 16-bit values above 255 are clipped to 255, not
      // scaled.
      std::vector<uint8> bytes(static_cast<size_t>(tileArea.W()) * tileArea.H() * planes);
      if (image.PixelType() == ttByte) {
        dng_pixel_buffer buffer(tileArea, 0, planes, ttByte, bytes.data());
        image.Get(buffer, dng_image::edge_repeat);
      } else {
        std::vector<uint16> samples;
        ReadTile16(image, tileArea, planes, samples);
        for (size_t i = 0; i < samples.size(); ++i) bytes[i] = static_cast<uint8>(std::min<uint16>(samples[i], 255));
      }
      int quality = 90;
      // Codes 100 to 200 pick the quality, so 175 gives 75; any other value, including -1, keeps
      // 90.
      if (ifd.fCompressionQuality >= 100 && ifd.fCompressionQuality <= 200) quality = ifd.fCompressionQuality - 100;
      EncodeLossyJPEG(bytes.data(), tileArea.H(), tileArea.W(), planes, static_cast<int32>(tileArea.W() * planes),
                      static_cast<int32>(planes), quality, true, out);
      break;
    }
    case ccUncompressed: {
      // Only the part inside the image for strips; whole tiles otherwise.
      std::vector<uint16> samples;
      // Samples are read with edges repeated, so the parts of a tile beyond the image hold copies
      // of the edge samples.
      ReadTile16(image, tileArea, planes, samples);
      const uint64 rowSamples = static_cast<uint64>(tileArea.W()) * planes;
      // 8 and 16 bits need no packing; 16-bit samples are written in the host's byte order.
      if (bits == 8) {
        out.assign(samples.begin(), samples.end());
        std::transform(samples.begin(), samples.end(), out.begin(), [](uint16 v) { return static_cast<uint8>(v); });
      } else if (bits == 16) {
        out.resize(samples.size() * 2);
        std::copy_n(reinterpret_cast<const uint8*>(samples.data()), out.size(), out.data());  // host order
      } else {
        // Each row starts on a byte: width 3 at 12 bits with one plane is 36 bits, so 5 bytes with
        // 4 padding bits.
        const uint64 rowBytes = (rowSamples * bits + 7) / 8;
        out.assign(SafeUint32(rowBytes * tileArea.H()), 0);
        for (uint32 r = 0; r < tileArea.H(); ++r)
          PackSamples(samples.data() + r * rowSamples, rowSamples, bits, out.data() + r * rowBytes);
      }
      break;
    }
    default:
      // ccDeflate and any other code throw here.
      ThrowNotYetImplemented("Compression not supported by the writer");
  }
}

void dng_image_writer::CleanUpMetadata(dng_host&, dng_metadata& metadata, const char* dstMIME, const char* software) {
  // The host is not used; the work is done by the metadata object itself.
  metadata.CleanUpForWriting(dstMIME, software);
}

void dng_image_writer::WriteTile(dng_stream& stream, const std::vector<uint8>& encoded) {
  // An empty tile writes nothing, which gives it a byte count of 0.
  if (!encoded.empty()) stream.Put(encoded.data(), SafeUint32(encoded.size()));
}

namespace {

// Encodes tiles on any number of threads. Each thread takes the next tile index and encodes it; finished
// tiles wait in order for the stream, and whichever thread finds the next tile to write ready writes it and
// every following ready tile while the others go on encoding. At most a window of tiles may be encoded
// ahead of the stream, which bounds the memory held by waiting tiles.
class dng_write_tiles_task : public dng_area_task {
 public:
  // The window grows with the thread count: 2 threads allow 12 tiles to be taken before the next
  // one to write has been written.
  dng_write_tiles_task(dng_image_writer& writer, const dng_ifd& ifd, dng_basic_tag_set& tags,
                       dng_stream& stream, const dng_image& image, uint32 threads)
      : dng_area_task("dng_write_tiles_task"), fWriter(writer), fIfd(ifd), fTags(tags), fStream(stream),
        fImage(image), fTileCount(ifd.TilesPerImage()), fAcross(ifd.TilesAcross()),
        fWindow(4 * (threads < 1 ? 1 : threads) + 4) {
    // Each area the runner hands out is at most one tile; Process ignores its area and takes tile
    // indices from the shared counter instead.
    fMaxTileSize = dng_point(static_cast<int32>(ifd.fTileLength), static_cast<int32>(ifd.fTileWidth));
    fMinTaskArea = 1;
  }

  void Process(uint32, const dng_rect&, dng_abort_sniffer* sniffer) override {
    std::vector<uint8> encoded;
    for (;;) {
      uint32 index;
      {
        std::unique_lock<std::mutex> lock(fMutex);
        // A thread waits while the window is full and wakes on failure or once every tile has been
        // taken.
        fProgress.wait(lock, [&] {
          return fFailed || fNextToEncode >= fTileCount || fNextToEncode - fNextToWrite < fWindow;
        });
        if (fFailed || fNextToEncode >= fTileCount) return;
        index = fNextToEncode++;
        // Reuse the buffer of a tile already written (fresh large blocks cost page faults).
        if (encoded.capacity() == 0 && !fPool.empty()) {
          encoded = std::move(fPool.back());
          fPool.pop_back();
        }
      }
      try {
        // The abort check runs before each tile, so an abort surfaces through the catch below.
        if (sniffer) dng_abort_sniffer::SniffForAbort(sniffer);
        fWriter.EncodeTile(fIfd, fImage, fIfd.TileArea(index / fAcross, index % fAcross), encoded);
        std::unique_lock<std::mutex> lock(fMutex);
        // Once another thread has failed, the finished tile is dropped.
        if (fFailed) return;
        fReady.emplace(index, std::move(encoded));
        // The moved-from vector is reset, so on the next loop it has no capacity and pulls a
        // pooled buffer.
        encoded = std::vector<uint8>();
        if (fWriting) continue;  // the thread writing now takes this tile in its turn
        // Only one thread writes at a time. It drains every ready tile in index order and unlocks
        // the mutex around each stream write, so the others keep encoding and queueing; find runs
        // under the lock, so no queued tile is missed.
        fWriting = true;
        for (;;) {
          auto next = fReady.find(fNextToWrite);
          if (next == fReady.end()) break;
          std::vector<uint8> tile = std::move(next->second);
          fReady.erase(next);
          const uint32 tileIndex = fNextToWrite;
          lock.unlock();
          // Offset and count are measured from the stream position and must fit in 32 bits, or the
          // image is too big for these tags.
          const uint64 offset = fStream.Position();
          fWriter.WriteTile(fStream, tile);
          const uint64 count = fStream.Position() - offset;
          if (offset > 0xFFFFFFFFull || count > 0xFFFFFFFFull) ThrowImageTooBigDNG();
          fTags.SetTileOffset(tileIndex, static_cast<uint32>(offset));
          fTags.SetTileByteCount(tileIndex, static_cast<uint32>(count));
          lock.lock();
          // The written buffer returns to the pool and the window moves on by one, waking any
          // waiting encoders.
          fPool.push_back(std::move(tile));
          ++fNextToWrite;
          fProgress.notify_all();
        }
        fWriting = false;
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(fMutex);
          // Failure stops every thread at its next wait or check, and the exception goes on to the
          // area-task runner.
          fFailed = true;
          fWriting = false;
        }
        fProgress.notify_all();
        throw;
      }
    }
  }

 private:
  dng_image_writer& fWriter;
  const dng_ifd& fIfd;
  dng_basic_tag_set& fTags;
  dng_stream& fStream;
  const dng_image& fImage;
  const uint32 fTileCount;
  const uint32 fAcross;
  const uint32 fWindow;
  std::mutex fMutex;
  std::condition_variable fProgress;
  // Tiles encoded but not yet written, keyed by tile index.
  std::map<uint32, std::vector<uint8>> fReady;
  std::vector<std::vector<uint8>> fPool;
  // fNextToEncode - fNextToWrite is the number of tiles taken but not yet written, which the
  // window bounds.
  uint32 fNextToEncode = 0;
  uint32 fNextToWrite = 0;
  bool fWriting = false;
  bool fFailed = false;
};

}  // namespace

void dng_image_writer::DoWriteTiles(dng_host& host, const dng_ifd& ifd, dng_basic_tag_set& basicTagSet,
                                    dng_stream& stream, const dng_image& image) {
  dng_write_tiles_task task(*this, ifd, basicTagSet, stream, image, host.PerformAreaTaskThreads());
  // The area covers the whole tile grid, which may reach past the image at the right and bottom.
  const dng_rect area(0, 0, static_cast<int32>(ifd.TilesDown() * ifd.fTileLength),
                      static_cast<int32>(ifd.TilesAcross() * ifd.fTileWidth));
  host.PerformAreaTask(task, area, nullptr);
}

void dng_image_writer::WriteImage(dng_host& host, const dng_ifd& ifd, dng_basic_tag_set& basicTagSet,
                                  dng_stream& stream, const dng_image& image, uint32 /*fakeChannels*/) {
  // A strip layout is written as one piece covering the whole bounds, recorded at index 0 like a
  // single tile.
  if (ifd.fUsesStrips || ifd.TilesPerImage() == 1) {
    // One strip or tile: on the calling thread.
    std::vector<uint8> encoded;
    const dng_rect area = ifd.fUsesStrips ? image.Bounds() : ifd.TileArea(0, 0);
    EncodeTile(ifd, image, area, encoded);
    const uint64 offset = stream.Position();
    WriteTile(stream, encoded);
    if (offset > 0xFFFFFFFFull || stream.Position() - offset > 0xFFFFFFFFull) ThrowImageTooBigDNG();
    basicTagSet.SetTileOffset(0, static_cast<uint32>(offset));
    basicTagSet.SetTileByteCount(0, static_cast<uint32>(stream.Position() - offset));
    return;
  }
  DoWriteTiles(host, ifd, basicTagSet, stream, image);
}

/*
 * Copies a strided 8-bit grey or RGB image into one packed buffer, then has libjpeg compress that
 * buffer into memory it allocates, and copies the bytes into the caller's vector. A libjpeg
 * failure longjmps back into EncodeLossyJPEG, which frees libjpeg's state and output before
 * throwing. The abort sniffer is polled every 64 rows, both while packing and while compressing.
 */
#include "dngkit/dng_jpeg_lossy.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "dngkit/dng_abort_sniffer.h"
#include "dngkit/dng_exceptions.h"

namespace {

// The libjpeg struct must stay the first member, because OnError casts cinfo->err back to the
// whole ErrorManager.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Never returns. It jumps to the setjmp in EncodeLossyJPEG, where cleanup and the throw happen.
void OnError(j_common_ptr cinfo) {
  ErrorManager* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped instead of printed.
void OnMessage(j_common_ptr, int) {}

// Rows between two looks at the sniffer: a full-size preview of a large image is a second of encoding.
constexpr uint32 kRowsBetweenSniffs = 64;

}  // namespace

void EncodeLossyJPEG(const uint8* src, uint32 rows, uint32 cols, uint32 channels, int32 rowStep,
                     int32 colStep, int quality, bool keepRGB, std::vector<uint8>& out, dng_abort_sniffer* sniffer) {
  if (!src || rows == 0 || cols == 0 || rows > 65500 || cols > 65500 || (channels != 1 && channels != 3))
    ThrowProgramError("Bad JPEG parameters");
  // Out-of-range quality is clamped, not rejected: 0 becomes 1 and 150 becomes 100.
  const int clampedQuality = quality < 1 ? 1 : quality > 100 ? 100 : quality;

  // Rows are gathered into one packed buffer before libjpeg runs, so nothing C++ lives across setjmp.
  std::vector<uint8> packed(static_cast<size_t>(rows) * cols * channels);
  for (uint32 r = 0; r < rows; ++r) {
    if (r % kRowsBetweenSniffs == 0) dng_abort_sniffer::SniffForAbort(sniffer);
    // The row offset is computed in 64 bits so that row times rowStep does not wrap in 32 bits.
    const uint8* s = src + static_cast<int64>(r) * rowStep;
    uint8* d = packed.data() + static_cast<size_t>(r) * cols * channels;
    // Pixels that are already adjacent take one memcpy per row. Otherwise each sample is gathered
    // through colStep.
    if (colStep == static_cast<int32>(channels)) {
      std::memcpy(d, s, static_cast<size_t>(cols) * channels);
    } else {
      for (uint32 c = 0; c < cols; ++c)
        for (uint32 k = 0; k < channels; ++k) d[c * channels + k] = s[static_cast<int64>(c) * colStep + k];
    }
  }

  jpeg_compress_struct cinfo;
  ErrorManager err;
  struct Destination {
    unsigned char* mem = nullptr;
    unsigned long size = 0;
  };
  Destination dest;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnError;
  err.pub.emit_message = OnMessage;
  // A nonzero return means OnError jumped here from inside a libjpeg call. dest.mem starts null,
  // so freeing it does nothing if the failure came before any output was allocated.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(dest.mem);
    ThrowProgramError("JPEG encoding failed");
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &dest.mem, &dest.size);
  cinfo.image_width = cols;
  cinfo.image_height = rows;
  cinfo.input_components = static_cast<int>(channels);
  cinfo.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // The defaults depend on in_color_space and input_components, so those are set first.
  jpeg_set_defaults(&cinfo);
  if (channels == 3) {
    if (keepRGB) jpeg_set_colorspace(&cinfo, JCS_RGB);
    // Sampling factors of 1 on every component turn off chroma subsampling for both RGB and YCbCr
    // output.
    for (int i = 0; i < 3; ++i) {
      cinfo.comp_info[i].h_samp_factor = 1;
      cinfo.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_set_quality(&cinfo, clampedQuality, TRUE);
  // Huffman tables are built for this image rather than taken from the defaults.
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(cols) * channels;
  while (cinfo.next_scanline < cinfo.image_height) {
    if (cinfo.next_scanline % kRowsBetweenSniffs == 0) {
      try {
        dng_abort_sniffer::SniffForAbort(sniffer);
      } catch (...) {
        // The sniffer throws a C++ exception, so libjpeg's state and buffer are released here
        // before it is rethrown.
        jpeg_destroy_compress(&cinfo);
        std::free(dest.mem);
        throw;
      }
    }
    JSAMPROW row = packed.data() + static_cast<size_t>(cinfo.next_scanline) * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  try {
    out.assign(dest.mem, dest.mem + dest.size);
  } catch (...) {
    std::free(dest.mem);
    ThrowMemoryFull();
  }
  std::free(dest.mem);
}

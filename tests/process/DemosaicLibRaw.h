// LibRaw as an independent demosaicer of the same mosaics, for the demosaic benchmarks: the raw frame is
// handed to LibRaw as a Bayer dump (16-bit samples = 12-bit values x 16, white 65520) and processed like
// `dcraw_emu -q N -4 -o 0 -r 1 1 1 1 -M -c 0`: linear 16-bit output in camera colours, unit multipliers, no
// automatic brightening or maximum adjustment. Available when TALVOREN_HAVE_LIBRAW is defined.
#pragma once

#ifdef TALVOREN_HAVE_LIBRAW

#include <libraw/libraw.h>

#include <cstdint>
#include <vector>

#include "process/DemosaicTestSupport.h"

namespace demosaic_test {

// The four accepted pattern codes use LibRaw's own byte for a Bayer dump.
inline unsigned char LibRawPatternByte(uint32_t pattern) { return static_cast<unsigned char>(pattern & 0xFF); }

// Demosaics the frame's crop box with LibRaw's interpolation `quality`. The result is in the 12-bit scale of
// the frame (LibRaw's 16-bit output x 65520 / 65535), rows of the crop width, three channels per pixel.
inline bool LibRawDemosaic(const RawFrame& f, int quality, std::vector<float>* rgb) {
  std::vector<uint16_t> dump(f.samples.size());
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<uint16_t>(f.samples[i] * 16);
  LibRaw lr;
  libraw_output_params_t& p = lr.imgdata.params;
  p.user_qual = quality;
  p.output_bps = 16;
  p.gamm[0] = 1.0;
  p.gamm[1] = 1.0;
  p.no_auto_bright = 1;
  p.output_color = 0;
  for (float& m : p.user_mul) m = 1.0f;
  p.use_camera_matrix = 0;
  p.adjust_maximum_thr = 0.0f;
  if (lr.open_bayer(reinterpret_cast<unsigned char*>(dump.data()), static_cast<unsigned>(dump.size() * 2),
                    static_cast<ushort>(f.width), static_cast<ushort>(f.height), static_cast<ushort>(f.crop[1]),
                    static_cast<ushort>(f.crop[0]), static_cast<ushort>(f.width - f.crop[3]),
                    static_cast<ushort>(f.height - f.crop[2]), 0, LibRawPatternByte(f.pattern), 4, 0, 0) != 0) {
    return false;
  }
  if (lr.unpack() != 0 || lr.dcraw_process() != 0) return false;
  int err = 0;
  libraw_processed_image_t* image = lr.dcraw_make_mem_image(&err);
  if (!image) return false;
  bool ok = image->bits == 16 && image->colors == 3 && image->width == f.innerWidth() &&
            image->height == f.innerHeight();
  if (ok) {
    const uint16_t* data = reinterpret_cast<const uint16_t*>(image->data);
    const size_t n = static_cast<size_t>(image->width) * image->height * 3;
    rgb->resize(n);
    for (size_t i = 0; i < n; ++i) (*rgb)[i] = data[i] * (65520.0f / 65535.0f) / 16.0f;
  }
  LibRaw::dcraw_clear_mem(image);
  return ok;
}

}  // namespace demosaic_test

#endif  // TALVOREN_HAVE_LIBRAW

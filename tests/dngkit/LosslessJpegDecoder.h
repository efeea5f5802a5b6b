// A small decoder of the lossless JPEG process written independently of the encoder, for the tests: one
// frame, Huffman tables, any predictor 1-7, no restart intervals. Throws std::runtime_error on bad data.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

namespace testljpeg {

// Decoded result: the header values from the frame header, and every sample in row, column,
// channel order, so sample (r, c, ch) sits at index (r * cols + c) * channels + ch.
struct Image {
  uint32_t precision = 0, rows = 0, cols = 0, channels = 0;
  std::vector<uint16_t> samples;  // interleaved
};

// Reads marker segments up to the scan header, then reads one Huffman code plus its extra bits per
// sample and adds that difference to the sample's prediction; any read past the end of the input
// throws "truncated".
inline Image Decode(const std::vector<uint8_t>& in) {
  size_t pos = 0;
  auto need = [&](size_t n) {
    if (pos + n > in.size()) throw std::runtime_error("truncated");
  };
  auto u8 = [&]() { need(1); return in[pos++]; };
  // Lengths and sizes are big-endian: the high byte comes first.
  auto u16 = [&]() { uint32_t hi = u8(); return (hi << 8) | u8(); };
  // Each table maps a (code length, code value) pair to its symbol, so decoding needs no code
  // tree.
  struct Table { std::map<std::pair<int, uint32_t>, int> codes; };
  Table tables[4];
  Image img;
  std::vector<int> compTable;
  int predictor = 1, pt = 0;
  if (u8() != 0xFF || u8() != 0xD8) throw std::runtime_error("no SOI");
  for (;;) {
    if (u8() != 0xFF) throw std::runtime_error("marker expected");
    int m = u8();
    size_t len = u16();
    // end is the first byte after this segment; each handled segment and every skipped unknown
    // marker resume from it.
    size_t end = pos + len - 2;
    need(len - 2);
    if (m == 0xC4) {
      while (pos < end) {
        int tc = u8() & 15;
        uint8_t counts[17] = {};
        for (int l = 1; l <= 16; ++l) counts[l] = u8();
        uint32_t code = 0;
        for (int l = 1; l <= 16; ++l) {
          // Codes are assigned canonically: within one length they count up, and each longer
          // length starts from the next code shifted left once. With two codes of length 2 they
          // are 00 and 01, and the first code of length 3 is 100.
          for (int k = 0; k < counts[l]; ++k) tables[tc & 3].codes[{l, code++}] = u8();
          code <<= 1;
        }
      }
    } else if (m == 0xC3) {
      img.precision = u8();
      img.rows = u16();
      img.cols = u16();
      img.channels = u8();
      compTable.assign(img.channels, 0);
      // Each component is an id, a sampling byte that must be 0x11 (no subsampling) and a byte
      // that is skipped.
      for (uint32_t c = 0; c < img.channels; ++c) { u8(); if (u8() != 0x11) throw std::runtime_error("sampling"); u8(); }
    } else if (m == 0xDA) {
      uint32_t ns = u8();
      if (ns != img.channels) throw std::runtime_error("components");
      // The high nibble of each component's second byte picks its table.
      for (uint32_t c = 0; c < ns; ++c) { u8(); compTable[c] = u8() >> 4; }
      // The next byte holds the predictor, the one after it is skipped, and the low nibble of the
      // last byte is the point transform.
      predictor = u8();
      u8();
      pt = u8() & 15;
      pos = end;
      // The scan header ends the marker loop; coded data starts right after it.
      break;
    }
    pos = end;
  }
  // Entropy-coded data.
  uint64_t acc = 0;
  int count = 0;
  bool atMarker = false;
  auto bit = [&]() -> uint32_t {
    if (count == 0) {
      uint8_t b = 0xFF;
      if (!atMarker) {
        need(1);
        b = in[pos++];
        // 0xFF 00 is a stuffed data byte. 0xFF followed by anything else is a marker, so pos steps
        // back to it and every later bit reads as 1, the padding value.
        if (b == 0xFF) {
          need(1);
          if (in[pos] == 0) ++pos;
          else { atMarker = true; --pos; b = 0xFF; }
        }
      }
      acc = b;
      count = 8;
    }
    --count;
    return (acc >> count) & 1;
  };
  // Reads bits most significant first, trying each length from 1 to 16; throws if no code matches
  // within 16 bits.
  auto decodeSym = [&](const Table& t) {
    uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
      code = (code << 1) | bit();
      auto it = t.codes.find({l, code});
      if (it != t.codes.end()) return it->second;
    }
    throw std::runtime_error("bad code");
  };
  img.samples.assign(size_t(img.rows) * img.cols * img.channels, 0);
  const uint32_t mod = img.precision == 16 ? 0x10000 : (1u << img.precision);
  for (uint32_t r = 0; r < img.rows; ++r)
    for (uint32_t c = 0; c < img.cols; ++c)
      for (uint32_t ch = 0; ch < img.channels; ++ch) {
        int s = decodeSym(tables[compTable[ch]]);
        int32_t diff = 0;
        // Category 16 carries no extra bits and stands for a difference of 32768.
        if (s == 16) diff = 32768;
        else if (s > 0) {
          uint32_t v = 0;
          for (int k = 0; k < s; ++k) v = (v << 1) | bit();
          // Extra bits whose top bit is set are a positive difference; otherwise the difference is
          // v - (2^s - 1). For s = 3, v = 010 gives 2 - 7 = -5, and v = 101 gives 5.
          diff = (v & (1u << (s - 1))) ? int32_t(v) : int32_t(v) - int32_t((1u << s) - 1);
        }
        auto at = [&](uint32_t rr, uint32_t cc) -> int32_t {
          return img.samples[(size_t(rr) * img.cols + cc) * img.channels + ch];
        };
        int32_t pred;
        // The first sample predicts 2^(precision - pt - 1), for example 2048 at 12 bits with pt 0;
        // the rest of the first row uses the left neighbour, and the rest of the first column uses
        // the one above.
        if (r == 0 && c == 0) pred = 1 << (img.precision - pt - 1);
        else if (r == 0) pred = at(r, c - 1);
        else if (c == 0) pred = at(r - 1, c);
        else {
          int32_t a = at(r, c - 1), b = at(r - 1, c), cc = at(r - 1, c - 1);
          switch (predictor) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = cc; break;
            case 4: pred = a + b - cc; break;
            case 5: pred = a + ((b - cc) >> 1); break;
            case 6: pred = b + ((a - cc) >> 1); break;
            // Predictor 7, and any value outside 1-6, averages a and b.
            default: pred = (a + b) / 2; break;
          }
        }
        img.samples[(size_t(r) * img.cols + c) * img.channels + ch] =
            static_cast<uint16_t>(uint32_t(pred + diff) % mod);
      }
  return img;
}

}  // namespace testljpeg

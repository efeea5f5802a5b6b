#include "dngkit/dng_lossless_jpeg.h"

#include <array>
#include <cstring>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_lossless_jpeg_lanes.h"
#include "dngkit/dng_stream.h"

namespace {

struct HuffmanTable {
  std::array<uint8, 17> bits{};     // bits[l]: codes of length l (1..16)
  std::vector<uint8> values;        // symbols in code order
  std::array<uint16, 17> code{};    // per symbol
  std::array<uint8, 17> length{};   // per symbol
};

// Code lengths from symbol counts, limited to 16 bits, with one reserved symbol so that no code is all ones.
HuffmanTable BuildTable(const std::array<uint64, 17>& counts) {
  constexpr int kSymbols = 18;  // 17 categories and the reserved symbol 17
  std::array<uint64, kSymbols> freq{};
  for (int i = 0; i < 17; ++i) freq[i] = counts[i];
  freq[17] = 1;
  std::array<int, kSymbols> codesize{};
  std::array<int, kSymbols> others;
  others.fill(-1);
  for (;;) {
    int v1 = -1, v2 = -1;
    for (int i = 0; i < kSymbols; ++i)
      if (freq[i] && (v1 < 0 || freq[i] <= freq[v1])) v1 = i;
    for (int i = 0; i < kSymbols; ++i)
      if (freq[i] && i != v1 && (v2 < 0 || freq[i] <= freq[v2])) v2 = i;
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    ++codesize[v1];
    while (others[v1] >= 0) {
      v1 = others[v1];
      ++codesize[v1];
    }
    others[v1] = v2;
    ++codesize[v2];
    while (others[v2] >= 0) {
      v2 = others[v2];
      ++codesize[v2];
    }
  }
  std::array<int, 40> bits{};
  for (int i = 0; i < kSymbols; ++i)
    if (codesize[i]) ++bits[codesize[i]];
  for (int i = 39; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int longest = 16;
  while (longest > 0 && bits[longest] == 0) --longest;
  if (longest > 0) --bits[longest];  // drop the reserved symbol, which sorts last among the longest

  HuffmanTable t;
  for (int l = 1; l <= 16; ++l) t.bits[l] = static_cast<uint8>(bits[l]);
  // Symbols in order of code length (shorter first), then of value; the reserved symbol is left out.
  for (int l = 1; l < 40; ++l)
    for (int s = 0; s < 17; ++s)
      if (codesize[s] == l) t.values.push_back(static_cast<uint8>(s));
  // Lengths after limiting: assign in the order of the list.
  uint32 code = 0;
  size_t k = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int n = 0; n < t.bits[l]; ++n, ++k) {
      const uint8 s = t.values[k];
      t.code[s] = static_cast<uint16>(code++);
      t.length[s] = static_cast<uint8>(l);
    }
    code <<= 1;
  }
  t.values.resize(k);
  return t;
}

void PutMarker(std::vector<uint8>& out, uint8 marker) {
  out.push_back(0xFF);
  out.push_back(marker);
}

void Put16(std::vector<uint8>& out, uint32 v) {
  out.push_back(static_cast<uint8>(v >> 8));
  out.push_back(static_cast<uint8>(v));
}

}  // namespace

void EncodeLosslessJPEG(const uint16* src, uint32 rows, uint32 cols, uint32 channels, uint32 bitDepth,
                        int32 rowStep, int32 colStep, std::vector<uint8>& out) {
  if (!src || rows == 0 || cols == 0 || rows > 65535 || cols > 65535 || channels == 0 || channels > 4 ||
      bitDepth < 2 || bitDepth > 16)
    ThrowProgramError("Bad lossless JPEG parameters");
  const uint32 mask = bitDepth == 16 ? 0xFFFFu : (1u << bitDepth) - 1;
  const uint64 samplesPerRow = uint64(cols) * channels;

  // Differences of predictor 1 (left; above for the first column; 2^(P-1) for the first pixel), taken
  // modulo 2^16 as the lossless process defines them, kept as signed 16-bit values with their categories.
  // Scratch buffers kept per thread: tiles of one image have the same size, so after the first tile
  // nothing is allocated or cleared again.
  thread_local std::vector<int16> diffs;
  thread_local std::vector<uint8> categories;
  thread_local std::vector<uint8> scratch;
  const uint64 sampleCount = samplesPerRow * rows;
  if (diffs.size() < sampleCount) diffs.resize(sampleCount);
  if (categories.size() < sampleCount) categories.resize(sampleCount);
  // Four histograms taken in turn keep neighbouring samples from waiting on the same counter.
  std::array<std::array<uint64, 17>, 4> histograms{};
  for (uint32 r = 0; r < rows; ++r) {
    const uint16* row = src + int64(r) * rowStep;
    const uint16* above = src + (int64(r) - 1) * rowStep;
    int16* d = diffs.data() + samplesPerRow * r;
    // The first pixel: predicted from above, or from the middle of the range on the first row.
    for (uint32 ch = 0; ch < channels; ++ch) {
      const uint32 pred = r > 0 ? (above[ch] & mask) : (1u << (bitDepth - 1));
      d[ch] = static_cast<int16>(static_cast<uint16>((row[ch] & mask) - pred));
    }
    if (colStep == static_cast<int32>(channels)) {
      // Interleaved samples: the left neighbour of sample i is sample i - channels (a loop the compiler
      // vectorises).
      const uint16* x = row + channels;
      int16* out = d + channels;
      const uint64 n = samplesPerRow - channels;
      for (uint64 i = 0; i < n; ++i) out[i] = static_cast<int16>(static_cast<uint16>((x[i] & mask) - (row[i] & mask)));
    } else {
      int16* out = d + channels;
      for (uint32 c = 1; c < cols; ++c) {
        for (uint32 ch = 0; ch < channels; ++ch) {
          const uint32 x = row[int64(c) * colStep + ch] & mask;
          const uint32 pred = row[int64(c - 1) * colStep + ch] & mask;
          *out++ = static_cast<int16>(static_cast<uint16>(x - pred));
        }
      }
    }
    uint8* k = categories.data() + samplesPerRow * r;
    LosslessJpegCategories(d, k, samplesPerRow);
    uint64 i = 0;
    for (; i + 4 <= samplesPerRow; i += 4) {
      ++histograms[0][k[i]];
      ++histograms[1][k[i + 1]];
      ++histograms[2][k[i + 2]];
      ++histograms[3][k[i + 3]];
    }
    for (; i < samplesPerRow; ++i) ++histograms[0][k[i]];
  }
  std::array<uint64, 17> counts{};
  for (size_t c = 0; c < counts.size(); ++c)
    counts[c] = histograms[0][c] + histograms[1][c] + histograms[2][c] + histograms[3][c];
  const HuffmanTable table = BuildTable(counts);

  out.clear();
  out.reserve(samplesPerRow * rows + 64);
  PutMarker(out, 0xD8);
  // DHT: one DC table, class 0, id 0.
  PutMarker(out, 0xC4);
  Put16(out, 2 + 1 + 16 + static_cast<uint32>(table.values.size()));
  out.push_back(0x00);
  for (int l = 1; l <= 16; ++l) out.push_back(table.bits[l]);
  out.insert(out.end(), table.values.begin(), table.values.end());
  // SOF3: precision, lines, samples per line, components (sampling 1 x 1).
  PutMarker(out, 0xC3);
  Put16(out, 8 + 3 * channels);
  out.push_back(static_cast<uint8>(bitDepth));
  Put16(out, rows);
  Put16(out, cols);
  out.push_back(static_cast<uint8>(channels));
  for (uint32 ch = 0; ch < channels; ++ch) {
    out.push_back(static_cast<uint8>(ch));
    out.push_back(0x11);
    out.push_back(0);
  }
  // SOS: every component on table 0, predictor 1, no point transform.
  PutMarker(out, 0xDA);
  Put16(out, 6 + 2 * channels);
  out.push_back(static_cast<uint8>(channels));
  for (uint32 ch = 0; ch < channels; ++ch) {
    out.push_back(static_cast<uint8>(ch));
    out.push_back(0x00);
  }
  out.push_back(1);
  out.push_back(0);
  out.push_back(0);

  LosslessJpegCodes codes;
  for (int s = 0; s <= 16; ++s) {
    codes.code[s] = table.code[s];
    codes.length[s] = table.length[s];
  }
  const size_t coded = LosslessJpegScan(diffs.data(), categories.data(), rows, samplesPerRow, codes, scratch);
  out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(coded));
  PutMarker(out, 0xD9);
}

void EncodeLosslessJPEG(const uint16* src, uint32 rows, uint32 cols, uint32 channels, uint32 bitDepth,
                        int32 rowStep, int32 colStep, dng_stream& stream) {
  std::vector<uint8> out;
  EncodeLosslessJPEG(src, rows, cols, channels, bitDepth, rowStep, colStep, out);
  stream.Put(out.data(), static_cast<uint32>(out.size()));
}

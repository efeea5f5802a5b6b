// Running the independent DNG readers and judging their output.
#include "support/DngReaders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "support/RunCommand.h"

namespace {

// Casts each char to unsigned char before std::tolower, because passing a negative char value to
// tolower is undefined behaviour.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Splits at '\n' with std::getline, so a final newline adds no empty line at the end, and a '\r'
// stays inside the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns 0 both for a missing path and for anything that is not a regular file, so callers can
// treat 0 as "no output was written".
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// A fresh folder inside workFolder for one run (its configuration and its output).
std::string FreshFolder(const std::string& workFolder, const std::string& tool) {
  // The counter is shared by every call in the process and the pid is part of the name, so
  // parallel runs and parallel processes get different names. The loop keeps trying the next
  // number only while mkdir reports that the folder already exists.
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const std::string folder =
        workFolder + "/" + tool + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    // Any other mkdir failure gives an empty string, which callers check before using the folder.
    if (errno != EEXIST) return std::string();
  }
}

// A line of a renderer's output that reports a failure. darktable warns when run as root; that is harmless.
bool IsErrorLine(const std::string& line) {
  const std::string l = Lower(line);
  // This test runs before the word list, so darktable's root warning is dropped even when it
  // contains one of the failure words.
  if (l.find("user id") != std::string::npos && l.find("root") != std::string::npos) return false;
  // These are substring matches on the lowercased line, so "failed" and "Failure" both match
  // "fail".
  for (const char* word : {"error", "fail", "cannot", "can't", "could not", "unable", "unsupported", "unknown image",
                           "not available", "corrupt", "[rawspeed]", "exception", "segmentation"}) {
    if (l.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> ErrorLines(const std::string& output) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(output)) {
    if (IsErrorLine(line)) found.push_back(line);
  }
  return found;
}

// An out-of-range read gives 0 instead of failing. Callers rely on this, so an offset past the end
// reads as a zero count or a zero value. The value `big` selects the 'MM' byte order.
uint32_t Get16(const std::vector<uint8_t>& b, size_t at, bool big) {
  if (at + 2 > b.size()) return 0;
  return big ? (b[at] << 8 | b[at + 1]) : (b[at] | b[at + 1] << 8);
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at, bool big) {
  if (at + 4 > b.size()) return 0;
  return big ? (uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3])
             : (b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}

}  // namespace

// Accepts a failed verdict only when the reader still produced output and each error line
// contains, as a substring, at least one of the known messages. A single unknown line rejects the
// verdict.
bool OkApartFrom(const ReaderVerdict& verdict, const std::vector<std::string>& knownMessages) {
  if (verdict.ok) return true;
  if (!verdict.produced) return false;
  for (const std::string& line : verdict.errorLines) {
    bool known = false;
    for (const std::string& message : knownMessages) known = known || line.find(message) != std::string::npos;
    if (!known) return false;
  }
  return true;
}

bool ToolInstalled(const std::string& program) {
  // True when the shell's `command -v` prints a path or name for the program. Empty output means
  // the program is not on PATH.
  return !RunCommand("command -v " + ShellQuote(program) + " 2>/dev/null").empty();
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close the quote, add an
// escaped quote, reopen). For example, it's becomes 'it'\''s', which the shell reads back as the
// original text.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

namespace {

// exiftool's verdict on one file from the lines it printed about it. exiftool declines to decode long arrays
// (the camera profile's hue/saturation map and look table) and says so as a minor warning, which its
// validation counts. That is a limit of the tool, not a fault of the file; every other warning or error is.
bool ExiftoolFoundNoFault(const std::vector<std::string>& lines) {
  // `validate` is exiftool's summary, for example "OK" or "2 Warnings (all minor)". `benign`
  // counts the large-array warnings, and `complaint` records any other warning or error.
  std::string validate;
  int benign = 0;
  bool complaint = false;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Keys are trimmed of trailing spaces and values of leading spaces, because exiftool pads the
    // tag names into a column before the colon.
    key.erase(key.find_last_not_of(' ') + 1);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (key == "Validate") validate = value;
    if (key == "Warning" || key == "Error") {
      if (key == "Warning" && value == "[Minor] Not decoding some large array(s). Ignore minor errors to decode") {
        ++benign;
      } else {
        complaint = true;
      }
    }
  }
  // The summary must count exactly the benign warnings. With two of them it must read "2 Warnings
  // (all minor)". One benign warning alongside some other minor warning would make the count
  // disagree, so the file is not accepted.
  const bool onlyBenign = benign > 0 && (validate == std::to_string(benign) + " Warning (minor)" ||
                                         validate == std::to_string(benign) + " Warnings (all minor)");
  // A block with no Validate line at all fails, since `validate` stays empty.
  return !complaint && (validate == "OK" || onlyBenign);
}

}  // namespace

ReaderVerdict ExiftoolValidate(const std::string& dngPath) {
  ReaderVerdict v;
  // When exiftool is missing, the default verdict is returned with available still false.
  if (!ToolInstalled("exiftool")) return v;
  v.available = true;
  v.detail = RunCommandWithErrors("exiftool -validate -warning -a " + ShellQuote(dngPath));
  v.ok = ExiftoolFoundNoFault(Lines(v.detail));
  return v;
}

std::vector<ReaderVerdict> ExiftoolValidateAll(const std::vector<std::string>& dngPaths) {
  // The verdicts are sized to the paths first, so verdicts[i] belongs to dngPaths[i] even on the
  // early return.
  std::vector<ReaderVerdict> verdicts(dngPaths.size());
  if (dngPaths.empty() || !ToolInstalled("exiftool")) return verdicts;
  // One run for all files (exiftool's start-up is most of its time); it heads each file's lines with
  // "======== PATH".
  std::string command = "exiftool -validate -warning -a --";
  for (const std::string& path : dngPaths) command.append(" ").append(ShellQuote(path));
  std::map<std::string, std::vector<std::string>> blocks;
  std::vector<std::string>* current = nullptr;
  for (const std::string& line : Lines(RunCommandWithErrors(command))) {
    // This is a prefix test. substr(9) skips the nine characters of "======== " to leave the path.
    // Lines before the first header have no block and are dropped.
    if (line.rfind("======== ", 0) == 0) {
      current = &blocks[line.substr(9)];
    } else if (current) {
      current->push_back(line);
    }
  }
  for (size_t i = 0; i < dngPaths.size(); ++i) {
    ReaderVerdict& v = verdicts[i];
    v.available = true;
    // The lookup needs exiftool's header to equal the path string exactly. When no block matches,
    // ok stays false and the detail says so.
    auto block = blocks.find(dngPaths[i]);
    if (block == blocks.end()) {
      v.detail = "exiftool said nothing about " + dngPaths[i];
      continue;
    }
    for (const std::string& line : block->second) v.detail.append(line).append(1, '\n');
    v.ok = ExiftoolFoundNoFault(block->second);
  }
  return verdicts;
}

// Reads only the first IFD of a baseline TIFF with one uncompressed strip of 8- or 16-bit samples.
// The sample count comes from the geometry, and StripByteCounts is never read.
bool ReadSimpleTiff(const std::string& path, DecodedImage* image, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (b.size() < 8) return fail("no TIFF file at " + path);
  const bool big = b[0] == 'M';
  if (!((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M')) || Get16(b, 2, big) != 42) {
    return fail("not a TIFF file: " + path);
  }
  const uint32_t ifd = Get32(b, 4, big);
  const uint32_t count = Get16(b, ifd, big);
  // Each directory entry takes 12 bytes after the 2-byte count. If the offset lies past the end,
  // Get16 gives 0 and the count check catches it.
  if (count == 0 || ifd + 2 + size_t(count) * 12 > b.size()) return fail("broken directory in " + path);
  DecodedImage img;
  uint32_t stripOffset = 0, compression = 1;
  bool haveStrip = false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + size_t(i) * 12;
    const uint32_t tag = Get16(b, e, big), type = Get16(b, e + 2, big), n = Get32(b, e + 4, big);
    // A SHORT value with one or two entries sits inline in the first two bytes of the value field.
    // Anything else is read as 32 bits, which is either a LONG value or an offset.
    const uint32_t value = type == 3 && n <= 2 ? Get16(b, e + 8, big) : Get32(b, e + 8, big);
    switch (tag) {
      case 256: img.width = value; break;
      case 257: img.height = value; break;
      // With three samples per pixel the BitsPerSample array lies at an offset, and only its first
      // entry is read.
      case 258: img.bitsPerSample = n <= 2 ? value : Get16(b, value, big); break;
      case 259: compression = value; break;
      case 277: img.samplesPerPixel = value; break;
      case 273:
        // Only StripOffsets with a count of 1 is accepted, so `value` is the strip's offset
        // itself.
        if (n != 1) return fail("more than one strip in " + path);
        stripOffset = value;
        haveStrip = true;
        break;
      default: break;
    }
  }
  // Compression defaults to 1 (none) when the tag is absent. Any other compression is rejected.
  if (!haveStrip || compression != 1 || img.width == 0 || img.height == 0 || img.samplesPerPixel == 0 ||
      (img.bitsPerSample != 8 && img.bitsPerSample != 16)) {
    return fail("unexpected TIFF layout in " + path);
  }
  // For example, a 4x2 RGB image at 16 bits gives n = 24 samples and bytes = 48.
  const size_t n = size_t(img.width) * img.height * img.samplesPerPixel;
  const size_t bytes = n * (img.bitsPerSample / 8);
  if (stripOffset + bytes > b.size()) return fail("strip past the end of " + path);
  img.samples.resize(n);
  for (size_t i = 0; i < n; ++i) {
    img.samples[i] = img.bitsPerSample == 8 ? b[stripOffset + i] : uint16_t(Get16(b, stripOffset + 2 * i, big));
  }
  // `image` may be null, in which case the call only checks that the file is readable.
  if (image) *image = std::move(img);
  return true;
}

namespace {

// `dcraw_emu OPTIONS -Z OUT.tiff FILE` in a fresh folder of workFolder, the TIFF read back.
ReaderVerdict RunDcrawEmu(const std::string& dngPath, const std::string& workFolder, const std::string& options,
                          DecodedImage* image) {
  ReaderVerdict v;
  if (!ToolInstalled("dcraw_emu")) return v;
  v.available = true;
  const std::string folder = FreshFolder(workFolder, "libraw");
  if (folder.empty()) {
    v.detail = "cannot make a folder in " + workFolder;
    return v;
  }
  const std::string out = folder + "/decoded.tiff";
  // `options` is passed to the shell unquoted, so it must consist of valid shell words. The output
  // path and the input path are quoted.
  v.detail = RunCommandWithErrors("dcraw_emu " + options + " -Z " + ShellQuote(out) + " " + ShellQuote(dngPath));
  v.errorLines = ErrorLines(v.detail);
  std::string why;
  DecodedImage decoded;
  // `produced` is set only once the TIFF reads back. `ok` also requires that no error lines were
  // found in the tool's output.
  if (!ReadSimpleTiff(out, &decoded, &why)) {
    v.detail += why;
    return v;
  }
  v.produced = true;
  v.output = out;
  v.ok = v.errorLines.empty();
  if (image) *image = std::move(decoded);
  return v;
}

}  // namespace

ReaderVerdict LibRawDecode(const std::string& dngPath, const std::string& workFolder, DecodedImage* image,
                           const std::string& extraOptions) {
  // Uses the well-known dcraw switches for a raw-like decode: -4 for linear 16-bit output, -o 0
  // for raw colour space, -r 1 1 1 1 for unit white-balance multipliers, -M to skip the embedded
  // colour matrix, and -T for TIFF output.
  return RunDcrawEmu(dngPath, workFolder, "-4 -o 0 -r 1 1 1 1 -M -T " + extraOptions, image);
}

ReaderVerdict LibRawRender(const std::string& dngPath, const std::string& workFolder) {
  // -w applies the camera's white balance. The rendered TIFF is kept as the output, but it is not
  // returned as an image.
  return RunDcrawEmu(dngPath, workFolder, "-w -T", nullptr);
}

ReaderVerdict DarktableRender(const std::string& dngPath, const std::string& workFolder) {
  ReaderVerdict v;
  if (!ToolInstalled("darktable-cli")) return v;
  v.available = true;
  const std::string folder = FreshFolder(workFolder, "darktable");
  if (folder.empty()) {
    v.detail = "cannot make a folder in " + workFolder;
    return v;
  }
  const std::string out = folder + "/rendered.jpg";
  // An in-memory library, a configuration folder inside the fresh folder and stdin from /dev/null
  // keep runs from sharing state and from waiting for input.
  v.detail = RunCommandWithErrors("darktable-cli " + ShellQuote(dngPath) + " " + ShellQuote(out) +
                                  " --apply-custom-presets false --core --library :memory: --configdir " +
                                  ShellQuote(folder + "/config") + " </dev/null");
  v.errorLines = ErrorLines(v.detail);
  // Output counts as produced only when darktable reports an export and the file is non-empty.
  v.produced = v.detail.find("exported to") != std::string::npos && FileSize(out) > 0;
  if (v.produced) v.output = out;
  v.ok = v.errorLines.empty() && v.produced;
  if (FileSize(out) == 0) v.detail += "no rendered file\n";
  return v;
}

ReaderVerdict RawTherapeeRender(const std::string& dngPath, const std::string& workFolder) {
  ReaderVerdict v;
  if (!ToolInstalled("rawtherapee-cli")) return v;
  v.available = true;
  const std::string folder = FreshFolder(workFolder, "rawtherapee");
  if (folder.empty()) {
    v.detail = "cannot make a folder in " + workFolder;
    return v;
  }
  const std::string out = folder + "/rendered.jpg";
  // XDG_CONFIG_HOME points rawtherapee's settings into the fresh folder. -c comes last because the
  // input files follow it.
  v.detail = RunCommandWithErrors("XDG_CONFIG_HOME=" + ShellQuote(folder + "/config") + " rawtherapee-cli -o " +
                                  ShellQuote(out) + " -Y -c " + ShellQuote(dngPath) + " </dev/null");
  v.errorLines = ErrorLines(v.detail);
  v.produced = FileSize(out) > 0;
  if (v.produced) v.output = out;
  v.ok = v.errorLines.empty() && v.produced;
  if (FileSize(out) == 0) v.detail += "no rendered file\n";
  return v;
}

namespace {

struct JpegError {
  // `manager` must be the first member. libjpeg hands back a pointer to it as info->err, and
  // OnJpegError casts that pointer to the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// error_exit must not return to libjpeg. It formats the message into the struct and jumps back to
// ReadJpeg's setjmp.
void OnJpegError(j_common_ptr info) {
  JpegError* error = reinterpret_cast<JpegError*>(info->err);
  error->manager.format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

// sRGB's decoding curve.
double Linear(double code) {
  // For example, code 128 gives v ≈ 0.502 and ((0.502 + 0.055) / 1.055)^2.4 ≈ 0.216.
  const double v = code / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// This is CIE Lab's f. The threshold 216/24389 equals (6/29)^3, and below it the cube root is
// replaced by a straight line.
double LabF(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; }

}  // namespace

// `image` is written through without a null check, so the caller must pass an image.
bool ReadJpeg(const std::string& path, DecodedImage* image, std::string* why) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (why) *why = "cannot open " + path;
    return false;
  }
  // Nothing with a destructor is made between setjmp and the decoder's last call: the row is plain memory.
  DecodedImage* out = image;
  jpeg_decompress_struct info;
  JpegError error;
  // `row` is volatile because it is assigned after setjmp. Without volatile, its value after
  // longjmp would be indeterminate and the error path could free the wrong pointer.
  unsigned char* volatile row = nullptr;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = OnJpegError;
  // setjmp returns non-zero when OnJpegError or the allocation failure jumps back here. The
  // cleanup then frees whatever exists, and free accepts a null row.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    std::free(row);
    if (why) *why = std::string("JPEG error in ") + path + ": " + error.message;
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  out->width = info.output_width;
  out->height = info.output_height;
  out->samplesPerPixel = static_cast<uint32_t>(info.output_components);
  out->bitsPerSample = 8;
  out->samples.assign(static_cast<size_t>(info.output_width) * info.output_height * info.output_components, 0);
  const size_t rowSamples = static_cast<size_t>(info.output_width) * info.output_components;
  row = static_cast<unsigned char*>(std::malloc(rowSamples));
  if (!row) std::longjmp(error.jump, 1);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row};
    // `y` is taken before the read, because jpeg_read_scanlines advances output_scanline.
    const size_t y = info.output_scanline;
    jpeg_read_scanlines(&info, rows, 1);
    std::copy(row, row + rowSamples, out->samples.begin() + static_cast<std::ptrdiff_t>(y * rowSamples));
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  std::free(row);
  return true;
}

bool MeasureRendering(const std::string& path, RenderedTone* tone, std::string* why) {
  DecodedImage image;
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {0, 0};
  in.read(magic, 2);
  // Files that start with the JPEG start-of-image marker FF D8 go to libjpeg, and all others go to
  // the TIFF reader.
  const bool jpeg = static_cast<unsigned char>(magic[0]) == 0xFF && static_cast<unsigned char>(magic[1]) == 0xD8;
  if (!(jpeg ? ReadJpeg(path, &image, why) : ReadSimpleTiff(path, &image, why))) return false;
  if (image.samplesPerPixel != 3 || image.bitsPerSample != 8 || image.samples.empty()) {
    if (why) *why = "not an 8-bit RGB rendering: " + path;
    return false;
  }
  double linear[256];
  // A table of 256 entries suffices because the check above admits only 8-bit samples, so every
  // code is at most 255.
  for (int i = 0; i < 256; ++i) linear[i] = Linear(i);
  double sum[3] = {0, 0, 0}, sum8[3] = {0, 0, 0};
  const size_t pixels = image.samples.size() / 3;
  // Each channel is averaged twice: once in linear light through the table and once as raw 8-bit
  // codes.
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      const uint16_t code = image.samples[i * 3 + c];
      sum[c] += linear[code];
      sum8[c] += code;
    }
  RenderedTone t;
  for (int c = 0; c < 3; ++c) {
    t.linear[c] = sum[c] / pixels;
    t.mean8[c] = sum8[c] / pixels;
  }
  // The Rec. 709 weights give Y directly, and this Y is reused as fy's input with white Y = 1.
  t.luminance = 0.2126 * t.linear[0] + 0.7152 * t.linear[1] + 0.0722 * t.linear[2];
  // Linear sRGB to XYZ, then L*a*b* against the D65 white.
  const double x = 0.4124 * t.linear[0] + 0.3576 * t.linear[1] + 0.1805 * t.linear[2];
  const double z = 0.0193 * t.linear[0] + 0.1192 * t.linear[1] + 0.9505 * t.linear[2];
  // X and Z are divided by the D65 white's X and Z, so a pure white rendering comes out near L* =
  // 100 with a* and b* near 0.
  const double fx = LabF(x / 0.95047), fy = LabF(t.luminance), fz = LabF(z / 1.08883);
  t.lab[0] = 116 * fy - 16;
  t.lab[1] = 500 * (fx - fy);
  t.lab[2] = 200 * (fy - fz);
  *tone = t;
  return true;
}

// Euclidean distance in L*a*b* (CIE76). For example, (50, 0, 0) against (53, 4, 0) gives sqrt(9 +
// 16) = 5.
double DeltaE(const RenderedTone& a, const RenderedTone& b) {
  return std::sqrt((a.lab[0] - b.lab[0]) * (a.lab[0] - b.lab[0]) + (a.lab[1] - b.lab[1]) * (a.lab[1] - b.lab[1]) +
                   (a.lab[2] - b.lab[2]) * (a.lab[2] - b.lab[2]));
}

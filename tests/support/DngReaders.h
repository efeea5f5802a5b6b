// Independent readers of the DNG files we write, run as the photographer's other tools would run them:
// exiftool's structure check, LibRaw's decoder (dcraw_emu), and the darktable and RawTherapee command-line
// renderers, each with a throw-away configuration folder so that parallel tests share nothing.
// These tools exit 0 even when they fail, so every verdict comes from their output and the files they write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReaderVerdict {
  bool available = false;  // false: the tool is not installed, and nothing was checked
  bool ok = false;         // the file was read (and rendered) without an error message
  bool produced = false;   // the tool wrote its output (a decoded or rendered image that is not empty)
  std::vector<std::string> errorLines;  // the lines of its output that report a failure
  std::string detail;      // what the tool said, for failure messages
  std::string output;      // the decoded or rendered image it wrote (when produced)
};

// Whether the tool produced its output and every error line it printed contains one of the given texts (known
// limits of that tool, each to be named where it is accepted).
bool OkApartFrom(const ReaderVerdict& verdict, const std::vector<std::string>& knownMessages);

// Whether a program of that name is on the PATH.
bool ToolInstalled(const std::string& program);
// The text in single quotes for a POSIX shell.
std::string ShellQuote(const std::string& text);

// `exiftool -validate -warning -a FILE`: ok when it reports "Validate : OK" and no warning or error line.
ReaderVerdict ExiftoolValidate(const std::string& dngPath);
// The same for many files in one run of exiftool, one verdict per path in order.
std::vector<ReaderVerdict> ExiftoolValidateAll(const std::vector<std::string>& dngPaths);

// A TIFF image as LibRaw writes it: one strip of 8- or 16-bit samples, interleaved.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t samplesPerPixel = 0;
  uint32_t bitsPerSample = 0;
  std::vector<uint16_t> samples;  // width x height x samplesPerPixel
};
// Reads such a TIFF; false (with a reason in *why) when it is not one.
bool ReadSimpleTiff(const std::string& path, DecodedImage* image, std::string* why);

// `dcraw_emu -4 -o 0 -r 1 1 1 1 -M -T [extra options] FILE`, written into workFolder: linear 16-bit samples in
// the camera's colours with unit multipliers. ok when it printed no error and wrote a TIFF that reads back;
// the decoded image goes to *image when given.
ReaderVerdict LibRawDecode(const std::string& dngPath, const std::string& workFolder, DecodedImage* image = nullptr,
                           const std::string& extraOptions = std::string());

// `darktable-cli FILE OUT.jpg --core --library :memory: --configdir <folder in workFolder>`: ok when it
// reports the export, names no error and the JPEG is not empty.
ReaderVerdict DarktableRender(const std::string& dngPath, const std::string& workFolder);

// `XDG_CONFIG_HOME=<folder in workFolder> rawtherapee-cli -o OUT.jpg -Y -c FILE`: ok when it names no error and
// the JPEG is not empty.
ReaderVerdict RawTherapeeRender(const std::string& dngPath, const std::string& workFolder);

// `dcraw_emu -w -T FILE`: LibRaw's own rendering (the camera's white balance, sRGB, 8 bits) as a TIFF; ok when it
// printed no error and the TIFF reads back.
ReaderVerdict LibRawRender(const std::string& dngPath, const std::string& workFolder);

// A baseline JPEG as 8-bit samples (1 or 3 per pixel); false (with a reason in *why) when it does not decode.
bool ReadJpeg(const std::string& path, DecodedImage* image, std::string* why);

// The tone of an 8-bit sRGB rendering: the mean of its linear samples per channel, their luminance (Rec. 709
// weights) and the CIE L*a*b* (D65) of that mean colour.
struct RenderedTone {
  double linear[3] = {0, 0, 0};
  double luminance = 0;
  double lab[3] = {0, 0, 0};
  double mean8[3] = {0, 0, 0};  // the plain mean of the 8-bit samples, as viewers report it
};
// Measures a JPEG or 8-bit TIFF rendering; false (with a reason) when it cannot be read.
bool MeasureRendering(const std::string& path, RenderedTone* tone, std::string* why);
// CIE 1976 colour difference of the two mean colours.
double DeltaE(const RenderedTone& a, const RenderedTone& b);

// The built-in camera profiles: the model table that picks a camera's "Adobe Standard" or maker profile and
// its constants (baseline exposure offset, computed baseline noise and sharpness, reference white-balance
// multipliers for the camera calibration), and the parsing and attaching of the chosen profile.
#pragma once

#include <cstdint>

class dng_negative;
class dng_stream;
struct RawImageContext;

// The status of a profile that does not parse or is not valid for three colour channels (and of a model
// outside the table, whose stream stays empty).
constexpr int kCameraProfileError = -1193;

struct CameraProfileConstants {
  double mBaselineExposureOffset = 0.0;  // EV
  int mBaselineNoise = 100;              // numerator over 100
  int mBaselineSharpness = 133;          // numerator over 100
  float mReference1[3] = {0.0f, 0.0f, 0.0f};  // R1, G1, B1 (compared with the image's multipliers "B")
  float mReference2[3] = {0.0f, 0.0f, 0.0f};  // R2, G2, B2 (compared with the image's multipliers "A")
};

// The 1-based row of the model table that a TIFF model text matches (its prefix compared without regard to
// case over the prefix's length; the first matching row wins), or 0 when none does.
int FindCameraModelRow(const char* model);

// Writes the chosen profile's bytes into stream (which must be empty and positioned at 0), flushes it and
// rewinds it, and returns the model's constants. The table applies only when make begins with "olymp"
// (without regard to case); otherwise, and for a model outside the table, nothing is written and the
// defaults apply. The maker profile is chosen when the row has one and (profileType & ~2) != 0.
// wbMultipliersB supplies the reference multipliers of the row that uses the image's own.
CameraProfileConstants ChooseCameraProfile(const char* make, const char* model, uint32_t isoSpeed,
                                           const float wbMultipliersB[3], int profileType, dng_stream& stream);
CameraProfileConstants ChooseCameraProfile(const RawImageContext& ctx, int profileType, dng_stream& stream);

// Parses the profile at the stream's start, requires it to be valid for three colour channels, sets its
// calibration signature to "com.adobe", replaces the negative's profiles by it and sets the as-shot
// profile name to its name. Returns 0, or kCameraProfileError when the data does not parse or validate
// (the negative is then left unchanged).
int AttachCameraProfile(dng_stream& stream, dng_negative& negative);

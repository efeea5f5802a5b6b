/*
 * Picks a camera's built-in DNG profile and constants from a fixed model table, then turns the
 * chosen bytes into the negative's only profile. ChooseCameraProfile matches the model by prefix,
 * copies the profile resource's bytes into the caller's stream, and flushes and rewinds it.
 * AttachCameraProfile must then be called with that same stream so it can parse the bytes from
 * position 0. A make that does not begin with "olymp", an unmatched model, or a missing resource
 * leaves the stream unwritten, and the attach then fails to parse.
 */
#include "dng/CameraProfiles.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_stream.h"
#include "raw/RawImageContext.h"
#include "resources/BuiltinProfiles.h"

namespace {

// Fixed rows take reference 1 from the row's r1; ImageB rows take it from the image's own
// white-balance multipliers "B".
enum class Reference { Fixed, ImageB };

struct ModelRow {
  const char* prefix;
  const char* adobeKey;   // resource key of the row's "Adobe Standard" profile
  const char* makerKey;   // resource key of its maker profile, or null
  double bexp;            // baseline exposure offset
  // Chosen when the shot's ISO is below 101: for E-M5MarkIII, ISO 100 gives -0.84 and ISO 200
  // gives 0.32.
  double bexpLowIso;      // the offset below ISO 101
  int noiseN;
  int sharpN;
  // Used only when reference is Fixed; r2 is copied unchanged into mReference2.
  float r1[3];
  float r2[3];
  Reference reference;
};


// Joins "adobe:" to the adobe key by literal concatenation, but passes maker as given, so a row
// can pass nullptr there. Every row built this way has a zero r2 and a Fixed reference.
#define ROW(prefix, adobe, maker, bexp, bexpLow, noise, sharp, r, g, b) \
  {prefix, "adobe:" adobe, maker, bexp, bexpLow, noise, sharp, {r, g, b}, {0.0f, 0.0f, 0.0f}, Reference::Fixed}

// Order matters because the first prefix match wins. Each longer name sits above its shorter
// prefix ("E-M5MarkIII" above "E-M5MarkII" above "E-M5", "STYLUS1,1s" above "STYLUS1"); otherwise
// "E-M5" would claim every E-M5 model.
const ModelRow kModelTable[] = {
    ROW("E-M5MarkIII", "E-M5MarkIII", "maker:E-M5MarkIII", 0.32, -0.84, 150, 150, 1.8829392f, 1.0f, 1.8437213f),
    ROW("E-M5MarkII", "E-M5MarkII", "maker:E-M5MarkII", 0.5, -0.5, 150, 150, 1.9843125f, 1.0f, 1.8516109f),
    ROW("E-M5", "E-M5", "maker:E-M5", 0.5, 0.5, 150, 150, 1.9844016f, 1.0f, 1.8516214f),
    ROW("E-M10MarkIV", "E-M10MarkIV", "maker:E-M10MarkIV", 0.32, -0.5, 150, 150, 0.0f, 0.0f, 0.0f),
    ROW("E-M10MarkIII", "E-M10MarkIII", "maker:E-M10MarkIII", 0.5, -0.5, 150, 150, 1.9844474f, 1.0f, 1.8515406f),
    ROW("E-M10MarkII", "E-M10MarkII", "maker:E-M10MarkII", 0.5, -0.5, 150, 150, 1.9844693f, 1.0f, 1.8515434f),
    ROW("E-M10", "E-M10", "maker:E-M10", 0.5, -0.5, 150, 150, 1.9097208f, 1.0f, 1.766275f),
    ROW("E-M1X", "E-M1X", "maker:E-M1X", 0.32, -0.84, 150, 150, 1.8829392f, 1.0f, 1.8437213f),
    ROW("E-M1MarkIII", "E-M1MarkIII", "maker:E-M1MarkIII", 0.32, -0.84, 150, 150, 1.8827556f, 1.0f, 1.843926f),
    ROW("E-M1MarkII", "E-M1MarkII", "maker:E-M1MarkII", 0.81, -0.84, 150, 150, 1.9140469f, 1.0f, 1.7421223f),
    ROW("E-M1", "E-M1", "maker:E-M1", 0.32, -0.84, 150, 150, 1.9999607f, 1.0f, 1.5312515f),
    ROW("PEN-F", "PEN-F", "maker:PEN-F", 0.64, -0.68, 150, 150, 1.8125f, 1.0f, 1.828125f),
    ROW("E-PL10", "E-PL10", "maker:E-PL10", 0.5, -0.5, 150, 150, 1.9844282f, 1.0f, 1.8516093f),
    ROW("E-PL9", "E-PL9", "maker:E-PL9", 0.5, -0.5, 150, 150, 1.9844282f, 1.0f, 1.8516093f),
    ROW("E-PL8", "E-PL8", "maker:E-PL8", 0.5, -0.5, 150, 150, 1.8671662f, 1.0f, 1.6953231f),
    ROW("E-PL7", "E-PL7", "maker:E-PL7", 0.5, -0.5, 150, 150, 1.8671846f, 1.0f, 1.6952294f),
    ROW("E-PL6", "E-PL6", "maker:E-PL6", 0.5, 0.5, 150, 150, 1.984375f, 1.0f, 1.8514937f),
    ROW("E-PL5", "E-PL6", "maker:E-PL5", 0.5, 0.5, 150, 150, 1.984375f, 1.0f, 1.8514937f),
    ROW("E-PL3", "E-PL3", nullptr, 0.02, 0.02, 150, 133, 2.0940564f, 1.0f, 1.4745247f),
    ROW("E-PL2", "E-PL2", nullptr, 0.02, 0.02, 150, 133, 1.3540516f, 1.0f, 1.4084903f),
    ROW("E-PL1", "E-PL1", nullptr, 0.17, 0.17, 150, 133, 1.7635411f, 1.0f, 1.3227625f),
    ROW("E-PM2", "E-PM2", nullptr, 0.5, 0.5, 150, 150, 1.9843875f, 1.0f, 1.8515465f),
    ROW("E-PM1", "E-PM1", nullptr, 0.02, 0.02, 150, 133, 2.0859609f, 1.0f, 1.4687579f),
    ROW("E-P5", "E-P5", "maker:E-P5", 0.5, 0.5, 150, 150, 1.9844185f, 1.0f, 1.8515f),
    ROW("E-P3", "E-P3", nullptr, 0.02, 0.02, 150, 133, 2.0941734f, 1.0f, 1.4744214f),
    ROW("E-P2", "E-P2", nullptr, 0.16, -0.83, 150, 133, 1.8980438f, 1.0f, 1.3646744f),
    ROW("E-P1", "E-P1", nullptr, 0.16, -0.83, 150, 133, 1.8759732f, 1.0f, 1.3487676f),
    {"AIR-A01", "adobe:AIR-A01", nullptr, 0.5, -0.5, 150, 150, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
     Reference::ImageB},
    {"TG-6", "adobe:TG-6", "maker:TG-6", -0.22, -0.22, 300, 133, {1.6793667f, 1.0f, 1.804688f},
     {1.0703442f, 1.0f, 3.0156612f}, Reference::Fixed},
    ROW("TG-5", "TG-5", "maker:TG-5", 0.1, 0.1, 300, 133, 1.6908625f, 1.0f, 1.757812f),
    ROW("TG-4", "TG-4", "maker:TG-4", -0.22, -0.22, 150, 133, 1.635999f, 1.0f, 1.7613755f),
    ROW("STYLUS1,1s", "STYLUS1,1s", nullptr, -0.31, -0.31, 300, 133, 2.0017238f, 1.0f, 1.8048372f),
    ROW("STYLUS1", "STYLUS1", nullptr, -0.31, -0.31, 300, 133, 2.0081456f, 1.0f, 1.8115089f),
    ROW("XZ-10", "XZ-10", nullptr, -0.29, -0.29, 300, 133, 1.836233f, 1.0f, 1.8751847f),
    ROW("XZ-2", "XZ-2", nullptr, 0.21, 0.21, 300, 133, 1.8398037f, 1.0f, 1.8788303f),
};

#undef ROW

}  // namespace

// For model "e-m1markii", the 11-byte "E-M1MarkIII" comparison fails because the model ends first,
// and "E-M1MarkII" matches as row 10. Trailing text after a prefix still matches.
int FindCameraModelRow(const char* model) {
  if (model == nullptr) return 0;
  int index = 1;
  for (const ModelRow& row : kModelTable) {
    if (strncasecmp(model, row.prefix, std::strlen(row.prefix)) == 0) return index;
    ++index;
  }
  return 0;
}

CameraProfileConstants ChooseCameraProfile(const char* make, const char* model, uint32_t isoSpeed,
                                           const float wbMultipliersB[3], int profileType, dng_stream& stream) {
  CameraProfileConstants constants;
  if (make != nullptr && strncasecmp(make, "olymp", 5) == 0) {
    const int rowIndex = FindCameraModelRow(model);
    if (rowIndex > 0) {
      const ModelRow& row = kModelTable[rowIndex - 1];
      // Only profile types 0 and 2 clear the mask and keep the Adobe key; for example, 2 & ~2 is
      // 0. Any other type picks the maker key when the row has one.
      const char* key = (row.makerKey != nullptr && (profileType & ~2) != 0) ? row.makerKey : row.adobeKey;
      const BuiltinProfileResource* resource = FindBuiltinProfile(key);
      // A key with no resource writes nothing, but the row's constants below are still returned.
      if (resource != nullptr) stream.Put(BuiltinProfileData() + resource->offset, resource->length);
      constants.mBaselineExposureOffset = isoSpeed < 101 ? row.bexpLowIso : row.bexp;
      constants.mBaselineNoise = row.noiseN;
      constants.mBaselineSharpness = row.sharpN;
      for (int i = 0; i < 3; ++i) {
        // With a null multiplier array, an ImageB row gets zeros.
        constants.mReference1[i] =
            row.reference == Reference::ImageB ? (wbMultipliersB ? wbMultipliersB[i] : 0.0f) : row.r1[i];
        constants.mReference2[i] = row.r2[i];
      }
    }
  }
  // Runs on every path, matched or not, so the stream is always flushed and positioned at 0 for
  // AttachCameraProfile.
  stream.Flush();
  stream.SetReadPosition(0);
  return constants;
}

CameraProfileConstants ChooseCameraProfile(const RawImageContext& ctx, int profileType, dng_stream& stream) {
  return ChooseCameraProfile(ctx.mCameraMake, ctx.mCameraModel, ctx.mIsoSpeed, ctx.mWbMultipliersB, profileType,
                             stream);
}

int AttachCameraProfile(dng_stream& stream, dng_negative& negative) {
  auto profile = std::make_unique<dng_camera_profile>();
  // Rewinds again, so parsing starts at the first profile byte whatever the stream's position was.
  stream.SetReadPosition(0);
  // On failure the unique_ptr frees the parsed profile before the negative is touched.
  if (!profile->ParseExtended(stream) || !profile->IsValid(3)) return kCameraProfileError;
  profile->SetProfileCalibrationSignature("com.adobe");
  // Clearing first makes the new profile index 0, which the as-shot name below reads.
  negative.ClearProfiles();
  negative.AddProfile(std::move(profile));
  negative.SetAsShotProfileName(negative.ProfileByIndex(0).Name().c_str());
  return 0;
}

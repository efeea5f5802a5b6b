// The EXIF record of a DNG: the values the writer puts in IFD0's EXIF tags, the EXIF directory and the GPS
// directory. Empty texts and zero rationals (denominator 0) count as absent.
#pragma once

#include <string>

#include "dngkit/dng_rational.h"
#include "dngkit/dng_types.h"

class dng_exif {
 public:
  // IFD0 texts.
  std::string fImageDescription;
  std::string fMake;
  std::string fModel;
  std::string fSoftware;
  std::string fArtist;
  std::string fCopyright;
  std::string fDateTime;  // "YYYY:MM:DD HH:MM:SS"

  // EXIF directory.
  std::string fDateTimeOriginal;
  std::string fDateTimeDigitized;
  std::string fOffsetTime;
  std::string fOffsetTimeOriginal;
  std::string fOffsetTimeDigitized;
  std::string fSubsecTime;
  std::string fSubsecTimeOriginal;
  std::string fSubsecTimeDigitized;
  dng_urational fExposureTime;
  dng_urational fFNumber;
  dng_srational fShutterSpeedValue;
  dng_urational fApertureValue;
  dng_srational fBrightnessValue;
  dng_srational fExposureBiasValue;
  dng_urational fMaxApertureValue;
  dng_urational fSubjectDistance;
  dng_urational fFocalLength;
  uint32 fISOSpeedRatings[3] = {0, 0, 0};
  uint32 fSensitivityType = 0;
  uint32 fStandardOutputSensitivity = 0;
  uint32 fRecommendedExposureIndex = 0;
  uint32 fISOSpeed = 0;
  uint32 fExposureProgram = 0xFFFFFFFF;
  uint32 fMeteringMode = 0xFFFFFFFF;
  uint32 fLightSource = 0xFFFFFFFF;
  uint32 fFlash = 0xFFFFFFFF;
  uint32 fExposureMode = 0xFFFFFFFF;
  uint32 fWhiteBalance = 0xFFFFFFFF;
  uint32 fSceneCaptureType = 0xFFFFFFFF;
  uint32 fFocalLengthIn35mmFilm = 0;
  dng_urational fDigitalZoomRatio;
  uint32 fColorSpace = 0xFFFFFFFF;
  uint32 fPixelXDimension = 0;
  uint32 fPixelYDimension = 0;
  std::string fUserComment;
  std::string fCameraSerialNumber;   // BodySerialNumber
  std::string fOwnerName;            // CameraOwnerName
  dng_urational fLensInfo[4];        // min / max focal length, min / max f-number
  std::string fLensMake;
  std::string fLensName;             // LensModel
  std::string fLensSerialNumber;
  uint32 fExifVersion = 0;           // four ASCII digits as a big-endian number ("0231"); 0 = none

  // GPS directory.
  uint32 fGPSVersionID = 0;
  std::string fGPSLatitudeRef;
  dng_urational fGPSLatitude[3];
  std::string fGPSLongitudeRef;
  dng_urational fGPSLongitude[3];
  uint32 fGPSAltitudeRef = 0xFFFFFFFF;
  dng_urational fGPSAltitude;
  dng_urational fGPSTimeStamp[3];
  std::string fGPSDateStamp;

  bool HasGPS() const { return fGPSVersionID != 0 || !fGPSLatitudeRef.empty() || fGPSAltitude.IsValid(); }

  // Sets FNumber and ApertureValue (APEX) from an f-number; shutter speed likewise from seconds.
  void SetFNumber(real64 fs);
  void SetExposureTime(real64 seconds);
};

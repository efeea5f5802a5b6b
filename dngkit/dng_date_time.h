// Dates and times with an optional zone, as DNG previews record them (ISO 8601).
#pragma once

#include <string>

#include "dngkit/dng_types.h"

class dng_date_time {
 public:
  uint32 fYear = 0, fMonth = 0, fDay = 0, fHour = 0, fMinute = 0, fSecond = 0;
  // Year 1 to 9999, month 1 to 12, day 1 to 31, hour < 24, minute < 60, second < 60.
  bool IsValid() const;
};

// Offset from UTC in minutes, or none.
class dng_time_zone {
 public:
  bool IsValid() const { return fValid; }
  void SetOffsetMinutes(int32 minutes) { fOffsetMinutes = minutes; fValid = minutes > -15 * 60 && minutes < 15 * 60; }
  int32 OffsetMinutes() const { return fOffsetMinutes; }

 private:
  bool fValid = false;
  int32 fOffsetMinutes = 0;
};

class dng_date_time_info {
 public:
  void SetDateTime(const dng_date_time& dt) { fDateTime = dt; }
  const dng_date_time& DateTime() const { return fDateTime; }
  void SetZone(const dng_time_zone& zone) { fZone = zone; }
  const dng_time_zone& Zone() const { return fZone; }
  bool IsValid() const { return fDateTime.IsValid(); }

  // "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM" when the zone is known; empty when the date
  // is not valid.
  std::string Encode_ISO_8601() const;

 private:
  dng_date_time fDateTime;
  dng_time_zone fZone;
};

// The current local date and time with the local zone.
void CurrentDateTimeAndZone(dng_date_time_info& info);

/*
 * Checks and formats dates as ISO 8601 text and reads the current local date, time and zone from
 * the C library.
 */
#include "dngkit/dng_date_time.h"

#include <cstdio>
#include <ctime>

bool dng_date_time::IsValid() const {
  return fYear >= 1 && fYear <= 9999 && fMonth >= 1 && fMonth <= 12 && fDay >= 1 && fDay <= 31 && fHour < 24 &&
         fMinute < 60 && fSecond < 60;
}

std::string dng_date_time_info::Encode_ISO_8601() const {
  if (!IsValid()) return std::string();
  char s[40];
  std::snprintf(s, sizeof s, "%04u-%02u-%02uT%02u:%02u:%02u", fDateTime.fYear, fDateTime.fMonth, fDateTime.fDay,
                fDateTime.fHour, fDateTime.fMinute, fDateTime.fSecond);
  std::string out(s);
  if (fZone.IsValid()) {
    const int32 m = fZone.OffsetMinutes();
    if (m == 0) {
      out += "Z";
    } else {
      // The sign is printed on its own and the magnitude is split into hours and minutes; for
      // example -330 becomes -05:30.
      const int32 a = m < 0 ? -m : m;
      std::snprintf(s, sizeof s, "%c%02d:%02d", m < 0 ? '-' : '+', a / 60, a % 60);
      out += s;
    }
  }
  return out;
}

void CurrentDateTimeAndZone(dng_date_time_info& info) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) {
    // On failure the info is reset to a default, whose date is invalid and whose zone is unknown.
    info = dng_date_time_info();
    return;
  }
  dng_date_time dt;
  dt.fYear = static_cast<uint32>(local.tm_year + 1900);
  dt.fMonth = static_cast<uint32>(local.tm_mon + 1);
  dt.fDay = static_cast<uint32>(local.tm_mday);
  dt.fHour = static_cast<uint32>(local.tm_hour);
  dt.fMinute = static_cast<uint32>(local.tm_min);
  // tm_sec may be 60 on a leap second; clamping it to 59 keeps the date valid.
  dt.fSecond = static_cast<uint32>(local.tm_sec > 59 ? 59 : local.tm_sec);
  info.SetDateTime(dt);
  dng_time_zone zone;
  // tm_gmtoff is in seconds east of UTC; offsets of 15 hours or more leave the zone marked
  // unknown.
  zone.SetOffsetMinutes(static_cast<int32>(local.tm_gmtoff / 60));
  info.SetZone(zone);
}

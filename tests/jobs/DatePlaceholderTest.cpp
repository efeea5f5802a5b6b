// The date and time placeholders of output paths.
#include "jobs/JobProcessorOperation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "raw/RawImageContext.h"

namespace {

// snprintf writes at most 19 characters plus a terminating zero, so a 19-character date such as
// "2023:12:31 23:59:58" fills the field exactly and longer text is cut.
void SetText(char (&field)[20], const char* text) { std::snprintf(field, sizeof field, "%s", text); }

// Shot placeholders take mDateTimeDigitized and Creation placeholders take mDateTimeOriginal; the
// format shapes only dates, while times always come out as HH.MM.SS.
TEST(ResolveDatePlaceholders, ReplacesEachPairFromItsOwnDate) {
  RawImageContext context;
  SetText(context.mDateTimeDigitized, "2023:12:31 23:59:58");
  SetText(context.mDateTimeOriginal, "2020:02:29 01:02:03");
  struct Case {
    const char* path;
    const char* format;
    const char* expected;
  };
  // In the fourth case the format is "%Y", yet "Creation Time" still becomes "01.02.03", which
  // shows the time ignores the format.
  const Case cases[] = {
      {"/out/IMG Shot Date Shot Time.dng", "%Y-%m-%d", "/out/IMG 2023-12-31 23.59.58.dng"},
      {"/out/Shot Date/Shot Date_x.dng", "%Y%m%d", "/out/20231231/20231231_x.dng"},  // folders too, every time
      {"/out/Creation Date.dng", "%d.%m.%Y", "/out/29.02.2020.dng"},
      {"/out/Creation Time Shot Time.dng", "%Y", "/out/01.02.03 23.59.58.dng"},
      {"/out/SHOT DATE shot time.dng", "%Y", "/out/SHOT DATE shot time.dng"},  // case-sensitive
      // Nothing fills the modification date: its placeholders stay.
      {"/out/Modification Date Modification Time.dng", "%Y", "/out/Modification Date Modification Time.dng"},
      {"/out/plain.dng", "%Y", "/out/plain.dng"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(ResolveDatePlaceholders(c.path, context, c.format).utf8_str()), c.expected) << c.path;
  }
}

TEST(ResolveDatePlaceholders, AnUnparsableOrEmptyDateLeavesBothPlaceholders) {
  // The cases are an empty field, text that is not a date, dashes instead of colons, and month 13
  // with day 45.
  const char* texts[] = {"", "garbage", "2023-12-31 10:00:00", "2023:13:45 10:00:00"};
  for (const char* text : texts) {
    RawImageContext context;
    SetText(context.mDateTimeDigitized, text);
    EXPECT_EQ(std::string(ResolveDatePlaceholders("/o/Shot Date Shot Time", context, "%Y").utf8_str()),
              "/o/Shot Date Shot Time")
        << text;
  }
}

TEST(ResolveDatePlaceholders, AFullFieldWithoutATerminatingZeroIsReadSafely) {
  RawImageContext context;
  // All 20 bytes are used, so the 'X' takes the place of the terminator.
  std::memcpy(context.mDateTimeDigitized, "2023:12:31 23:59:58X", 20);  // no terminating zero
  wxString resolved = ResolveDatePlaceholders("/o/Shot Date", context, "%Y");
  // Whether the trailing byte makes the text unparsable or not, nothing past the field is read.
  EXPECT_TRUE(resolved == "/o/Shot Date" || resolved == "/o/2023");
}

}  // namespace

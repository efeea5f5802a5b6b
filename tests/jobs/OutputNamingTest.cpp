// Output names, the date pattern and the naming example.
#include <gtest/gtest.h>

#include "SettingsTestSupport.h"
#include "jobs/JobNotifications.h"
#include "platform/NotificationCenter.h"

namespace {

using settingstest::SettingsFixture;
using OutputNaming = SettingsFixture;

// With no name parts changed, the output is the source name plus an extension whose case follows
// mExtFormat: the default gives ".dng" and 1 gives ".DNG".
TEST_F(OutputNaming, DefaultsNameTheOutputAfterTheSource) {
  EXPECT_EQ(settings->getOutputName("P1010001"), "P1010001.dng");
  settings->mExtFormat = 1;
  EXPECT_EQ(settings->getOutputName("P1010001"), "P1010001.DNG");
}

// Parts join in order, so "Original Name", "_", "Sequence Number" gives P1010001_007. A digit
// setting of 2 pads to three digits. Each name takes the current number and adds one, and the next
// start (9 after taking 7 and 8) is written to both the stored key and mSequenceStartText.
TEST_F(OutputNaming, SequenceNumbersAdvanceAndAreStored) {
  settings->mFileNamePart1 = "Original Name";
  settings->mFileNamePart2 = "_";
  settings->mFileNamePart3 = "Sequence Number";
  settings->mSequenceDigits = 2;
  queue->setSequenceStart(7);
  EXPECT_EQ(settings->getOutputName("P1010001"), "P1010001_007.dng");
  EXPECT_EQ(settings->getOutputName("P1010002"), "P1010002_008.dng");
  EXPECT_EQ(defaults->integerForKey("fileNameOptions_sequenceStart"), 9);
  EXPECT_EQ(settings->mSequenceStartText, 9);
}

// The number never turns negative: past 2147483647 it starts again at 0, stored so, with a log line.
TEST_F(OutputNaming, SequenceNumbersStartAgainAtZeroPastTheLargest) {
  std::vector<std::string> lines;
  // Log lines arrive through the notification center on the main queue, so they are only in the
  // list after mainQueue.drain().
  center.addObserver(kJobProcessorLogNotification, nullptr,
                     [&](const Notification& n) { lines.push_back(n.stringValue(kLogMessageKey)); });
  settings->mFileNamePart2 = "_";
  settings->mFileNamePart3 = "Sequence Number";
  settings->mSequenceDigits = 0;
  // The increment is set in the settings, in the stored defaults and in the queue alike, so every
  // place that advances the number steps by 2147483647.
  settings->mSequenceIncrement = 2147483647;
  defaults->setInteger(2147483647, "fileNameOptions_sequenceIncrement");
  queue->loadSequenceSettings(2147483646, 2147483647);
  queue->setSequenceStart(2147483646);
  // Trace: 2147483646 is taken, and adding 2147483647 would overflow, so the next is 0 (first log
  // line). Then 0 is taken and 0 + 2147483647 fits. Then 2147483647 is taken and the sum overflows
  // again, so 0 is stored (second log line).
  EXPECT_EQ(settings->getOutputName("P"), "P_2147483646.dng");
  EXPECT_EQ(settings->getOutputName("P"), "P_0.dng");
  EXPECT_EQ(settings->getOutputName("P"), "P_2147483647.dng");
  EXPECT_EQ(defaults->integerForKey("fileNameOptions_sequenceStart"), 0);
  mainQueue.drain();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "The sequence number starts again at 0: 2147483646 + 2147483647 would pass 2147483647, the "
                       "largest it can be.\n",
                       "The sequence number starts again at 0: 2147483647 + 2147483647 would pass 2147483647, the "
                       "largest it can be.\n"}));
  // AdvancedCounter adds when the sum fits (5 + 3 = 8) and gives 0 when it would pass either end
  // of the int range.
  EXPECT_EQ(AdvancedCounter(5, 3), 8);
  EXPECT_EQ(AdvancedCounter(2147483647, 1), 0);
  EXPECT_EQ(AdvancedCounter(-2147483647 - 1, -1), 0);
}

// A number is taken on every name even without a "Sequence Number" part: starting at 3, two names
// leave 5.
TEST_F(OutputNaming, CounterAdvancesWithoutASequencePlaceholder) {
  queue->setSequenceStart(3);
  settings->getOutputName("A");
  settings->getOutputName("B");
  EXPECT_EQ(queue->sequenceStart(), 5);
}

// With the first part emptied, both the example and a real name fall back to the original name,
// with MyImageName standing in for it in the example.
TEST_F(OutputNaming, AllPartsEmptyFallsBackToTheOriginalName) {
  settings->mFileNamePart1 = "";
  settings->updateFileNameExampleText();
  EXPECT_EQ(settings->mFileNameExampleText, "MyImageName.dng");
  EXPECT_EQ(settings->getOutputName("P1010001"), "P1010001.dng");
}

// A "Shot Date" part keeps its spelling under either case setting. Lowercase "original name" is
// not taken as the placeholder, so it is literal text and follows the case. An unknown setting, 7,
// leaves the name unchanged.
TEST_F(OutputNaming, CaseSettingKeepsPlaceholdersAndNonAsciiLetters) {
  struct Case {
    int caseFormat;
    const char* part;
    const char* base;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {1, "Shot Date", "x", L"Shot Date.dng"},
      {2, "Shot Date", "x", L"Shot Date.dng"},
      {1, "Original Name", "p1010001", L"P1010001.dng"},
      {2, "Original Name", "P1010001", L"p1010001.dng"},
      {1, "Original Name", "caf\xC3\xA9", L"CAF\u00E9.dng"},
      {0, "original name", "P1", L"original name.dng"},
      {1, "original name", "P1", L"ORIGINAL NAME.dng"},
      {7, "Original Name", "Mixed", L"Mixed.dng"},
  };
  for (const Case& c : cases) {
    settings->mCaseFormat = c.caseFormat;
    settings->mFileNamePart1 = c.part;
    // The base is built from UTF-8 and compared as wide text, so é in café counts as one character
    // and is seen to stay lowercase under case 1.
    EXPECT_EQ(settings->getOutputName(wxString::FromUTF8(c.base)).ToStdWstring(), std::wstring(c.expected))
        << c.part << " case " << c.caseFormat;
  }
}

// For settings 1 to 7 a setting d pads to d + 1 digits (7 with 2 gives "007"). Settings 0,
// negative or above 7 give no padding, and longer numbers are never cut (1234 with 1 stays
// "1234").
TEST_F(OutputNaming, SequenceNumberTextByDigitSetting) {
  struct Case {
    int number, digits;
    const char* expected;
  };
  const Case cases[] = {{7, 0, "7"}, {7, 1, "07"}, {7, 2, "007"}, {7, 7, "00000007"}, {7, 8, "7"},
                        {7, -1, "7"}, {1234, 1, "1234"}, {123456789, 7, "123456789"}};
  for (const Case& c : cases) {
    EXPECT_EQ(SequenceNumberText(c.number, c.digits), c.expected) << c.number << " digits " << c.digits;
  }
}

// Separator 1 gives "_", 2 gives "." and 3 gives "-". Formats 8 to 11 hold one field, so no
// separator shows. A format outside 0 to 11 or a separator outside 0 to 3 falls back to %Y%m%d.
TEST_F(OutputNaming, DatePatternTable) {
  struct Case {
    int format, separator;
    const char* expected;
  };
  const Case cases[] = {{0, 0, "%m%d%Y"},  {0, 1, "%m_%d_%Y"}, {1, 2, "%m.%d.%y"}, {2, 3, "%Y-%m-%d"},
                        {3, 0, "%y%m%d"},  {4, 1, "%d_%m_%Y"}, {5, 3, "%d-%m-%y"}, {6, 2, "%m.%Y"},
                        {7, 1, "%m_%y"},   {8, 3, "%Y"},       {9, 2, "%y"},       {10, 1, "%m"},
                        {11, 3, "%d"},     {0, 4, "%Y%m%d"},   {12, 0, "%Y%m%d"},  {-1, 0, "%Y%m%d"},
                        {0, -1, "%Y%m%d"}};
  for (const Case& c : cases) {
    settings->mDateFormat = c.format;
    settings->mSeparatorFormat = c.separator;
    EXPECT_EQ(settings->getFileNameDateFormatString(), c.expected) << c.format << "/" << c.separator;
    // Asking for the pattern also stores it in mConversionOptions.mDateFormatString.
    EXPECT_EQ(settings->mConversionOptions.mDateFormatString, c.expected);
  }
}

// Before any call, the registered defaults already give the pattern of format 0 with separator 0.
TEST_F(OutputNaming, RegisteredDefaultsGiveMonthDayYear) {
  EXPECT_EQ(settings->mConversionOptions.mDateFormatString, "%m%d%Y");
}

// Format 2 with separator 3 makes the example start with today's date as yyyy-mm-dd. Since that
// has a fixed width, only the length and the position of the first "-" can be checked.
TEST_F(OutputNaming, ExampleReplacesDatesWithTodayAndUsesTheNextNumber) {
  settings->mFileNamePart1 = "Shot Date";
  settings->mFileNamePart2 = "-";
  settings->mFileNamePart3 = "Sequence Number";
  settings->mDateFormat = 2;
  settings->mSeparatorFormat = 3;
  queue->setSequenceStart(42);
  settings->updateFileNameExampleText();
  wxString example = settings->mFileNameExampleText;
  // yyyy-mm-dd-42 with two digits at least
  ASSERT_EQ(example.length(), std::string("2026-12-13-42.dng").size()) << example;
  EXPECT_TRUE(example.EndsWith("-42.dng"));
  EXPECT_EQ(example[4], '-');
  EXPECT_EQ(settings->mSequenceStartText, 42);
  EXPECT_EQ(queue->sequenceStart(), 42);  // the example does not take a number
}

// Each "/" in a part becomes "_", so "../../etc/" followed by P1 gives ".._.._etc_P1.dng", a
// single name inside the output folder.
TEST_F(OutputNaming, PathSeparatorsInPartsNeverLeaveTheFolder) {
  settings->mFileNamePart1 = "../../etc/";
  settings->mFileNamePart2 = "Original Name";
  wxString name = settings->getOutputName("P1");
  EXPECT_EQ(name.Find('/'), wxNOT_FOUND) << name;
  EXPECT_EQ(name, ".._.._etc_P1.dng");
}

}  // namespace

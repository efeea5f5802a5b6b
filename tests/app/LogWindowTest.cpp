/*
 * Tests the log window: lines are appended in an optional colour, control characters in file names
 * are escaped, the view can be cleared, and closing the window only hides it. A second fixture
 * sends log notifications through the status presenter of MenuTestShell into the same window. It
 * checks that errors-only filtering applies from the moment it is set, and that an error line
 * opens the window once.
 */
#include "app/LogWindow.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>

#include "MenuTestShell.h"
#include "jobs/JobNotifications.h"
#include "raw/FileNames.h"

namespace {

// The log window of a parent frame; both go at the end of the test.
class LogWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    mParent = new wxFrame(nullptr, wxID_ANY, "main");
    mLog = new LogWindow(mParent);
  }
  void TearDown() override {
    // Destroy is deferred, and wxYield lets the pending deletion of the parent and its log window
    // run before the next test builds new ones.
    mParent->Destroy();
    wxYield();
  }

  wxString ShownText() const { return mLog->logText()->GetValue(); }
  // This is empty when the style can't be read or the position has no explicit text colour, so an
  // uncoloured line can be told apart from a coloured one.
  std::optional<wxColour> ColourAt(long position) const {
    wxTextAttr attr;
    if (!mLog->logText()->GetStyle(position, attr) || !attr.HasTextColour()) return std::nullopt;
    return attr.GetTextColour();
  }

  wxFrame* mParent = nullptr;
  LogWindow* mLog = nullptr;
};

TEST_F(LogWindowTest, AppendsLinesInTheirColoursAndPlainLinesWithoutOne) {
  mLog->appendLogText("[T1] a.ORF: Loading RAW image...\n", std::nullopt);
  mLog->appendLogText("[T1] a.ORF: Saved.\n", kSuccessLogColour);
  mLog->appendLogText("[T1] b.ORF: ERROR: broken (err=-1).\n", kErrorLogColour);
  mLog->appendLogText("[T1] c.ORF: Loading RAW image...\n", std::nullopt);
  const wxString text = ShownText();
  EXPECT_EQ(text,
            "[T1] a.ORF: Loading RAW image...\n[T1] a.ORF: Saved.\n[T1] b.ORF: ERROR: broken (err=-1).\n"
            "[T1] c.ORF: Loading RAW image...\n");
  EXPECT_TRUE(mLog->logText()->IsEditable() == false);

  const long saved = text.Find("Saved");
  const long error = text.Find("ERROR");
  const long plain = text.Find("c.ORF");
  // Offset 1 tests a character inside the found word rather than its first one.
  ASSERT_TRUE(ColourAt(saved + 1).has_value());
  EXPECT_EQ(*ColourAt(saved + 1), wxColour(64, 160, 28));
  ASSERT_TRUE(ColourAt(error + 1).has_value());
  EXPECT_EQ(*ColourAt(error + 1), wxColour(230, 0, 18));
  // The line after a coloured one carries no colour of its own.
  const std::optional<wxColour> after = ColourAt(plain + 1);
  // Either no colour or a colour other than both log colours passes, since the control may report
  // a default colour for text that was given none.
  EXPECT_TRUE(!after.has_value() || (*after != wxColour(230, 0, 18) && *after != wxColour(64, 160, 28)));
}

// A file name's line break or other control character never breaks or forges a line of the log.
TEST_F(LogWindowTest, ControlCharactersOfANameAreShownEscaped) {
  // The name is built from raw bytes so that the newline, carriage return and escape byte reach
  // appendLogText unchanged. Each is expected as \x and two upper-case hex digits, for example the
  // newline as \x0A, while the line's own final newline stays a real break.
  const wxString name = TextFromBytes("a\nFORGED\r\x1B.ORF");
  mLog->appendLogText("[T1] " + name + ": Loading RAW image...\n", std::nullopt);
  mLog->appendLogText("[T1] " + name + ": ERROR: broken (err=-1).\n", kErrorLogColour);
  EXPECT_EQ(ShownText(),
            "[T1] a\\x0AFORGED\\x0D\\x1B.ORF: Loading RAW image...\n"
            "[T1] a\\x0AFORGED\\x0D\\x1B.ORF: ERROR: broken (err=-1).\n");
}

TEST_F(LogWindowTest, ClearingEmptiesTheViewAndNewLinesAppearInIt) {
  mLog->appendLogText("[T1] a.ORF: RAW processing...\n", std::nullopt);
  mLog->appendLogText("[T1] a.ORF: ERROR: x (err=-1).\n", kErrorLogColour);
  mLog->clearLog();
  EXPECT_TRUE(ShownText().empty());
  mLog->appendLogText("[T1] b.ORF: Loading RAW image...\n", std::nullopt);
  EXPECT_EQ(ShownText(), "[T1] b.ORF: Loading RAW image...\n");
}

TEST_F(LogWindowTest, ClosingHidesTheWindowAndShowingBringsItBack) {
  EXPECT_FALSE(mLog->isLogWindowVisible());
  mLog->showLogWindow();
  wxYield();
  EXPECT_TRUE(mLog->isLogWindowVisible());
  mLog->appendLogText("kept\n", std::nullopt);
  // Closing must hide the window and keep its text; the text is checked after it is shown again.
  mLog->Close();  // the title bar's close button
  wxYield();
  EXPECT_FALSE(mLog->isLogWindowVisible());
  mLog->showLogWindow();
  EXPECT_TRUE(mLog->isLogWindowVisible());
  EXPECT_EQ(ShownText(), "kept\n");
  mLog->hideLogWindow();
  EXPECT_FALSE(mLog->isLogWindowVisible());
}

// The log notifications reaching the window through the status presenter.
class LogNotificationsTest : public LogWindowTest {
 protected:
  void SetUp() override {
    LogWindowTest::SetUp();
    // The shell's view is pointed at the real log window so that presenter output lands in the
    // control being checked.
    mShell.view.log = mLog;
  }
  // Builds the notification the job processor would post and hands it straight to the presenter.
  void Post(const std::string& line, int32_t type) {
    Notification notification;
    notification.name = kJobProcessorLogNotification;
    notification.userInfo[kLogMessageKey] = line;
    notification.userInfo[kLogMessageTypeKey] = type;
    mShell.statusPresenter().jobProcessorLogNotification(notification);
  }

  MenuTestShell mShell;
};

TEST_F(LogNotificationsTest, ErrorsOnlyFiltersTheLinesThatArriveAfterwardsAndKeepsEarlierOnes) {
  Post("[T1] a.ORF: Loading RAW image...\n", kLogMessageProgress);
  Post("[T1] a.ORF: Saved (1.00s total).\n", kLogMessageSuccess);
  // The filter is turned on after two lines; those two must stay in the view.
  mShell.statusPresenter().setLogOnlyErrors(true);
  Post("[T1] b.ORF: Loading RAW image...\n", kLogMessageProgress);
  Post("[T1] b.ORF: Saved (1.00s total).\n", kLogMessageSuccess);
  Post("[T1] c.ORF: Canceled.\n", kLogMessageCanceled);
  EXPECT_FALSE(mLog->isLogWindowVisible());  // a canceled line does not open the window
  Post("[T1] d.ORF: ERROR: Unknown error occurred while processing (err=-5).\n", kLogMessageError);
  EXPECT_TRUE(mLog->isLogWindowVisible());
  Post("[T1] e.ORF: ERROR: again (err=-5).\n", kLogMessageError);
  // showLogCalls counts the view's requests to show the log; the second error arrives while the
  // window is visible, so the count stays at one.
  EXPECT_EQ(mShell.view.showLogCalls, 1);  // already visible: not opened again

  EXPECT_EQ(ShownText(),
            "[T1] a.ORF: Loading RAW image...\n[T1] a.ORF: Saved (1.00s total).\n[T1] c.ORF: Canceled.\n"
            "[T1] d.ORF: ERROR: Unknown error occurred while processing (err=-5).\n"
            "[T1] e.ORF: ERROR: again (err=-5).\n");
  const long canceled = ShownText().Find("c.ORF");
  // A canceled line passes the errors-only filter and is drawn in the error colour, although it
  // does not open the window.
  ASSERT_TRUE(ColourAt(canceled + 1).has_value());
  EXPECT_EQ(*ColourAt(canceled + 1), wxColour(230, 0, 18));
}

}  // namespace

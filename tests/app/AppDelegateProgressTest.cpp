// The window's side of the job notifications: status line, progress bar, cancel button, the icon's bar
// (drawn on the window icon and shown as a percentage in the title) and the log window.
#include "AppDelegateTestSupport.h"
#include "app/LogWindow.h"
#include "app/MainWindow.h"
#include "jobs/JobNotifications.h"
#include "platform/NotificationCenter.h"

namespace {

using apptest::DelegateTest;
using apptest::Pump;
using apptest::PumpUntil;

// Fixture whose gate sits in the reader, so each job of a batch stops before any of its tasks is
// counted.
class ProgressTest : public DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    // GatedStages::stages() reads gateRead when Launch() builds the config through Config(), so
    // the flag must be set before Launch; otherwise the gate would sit in the demosaic stage.
    stages.gateRead = true;
  }
  wxString Status() { return delegate->window()->statusText()->GetLabel(); }
  // Pumps the event loop until the label matches, for up to PumpUntil's ten seconds, and returns
  // false on timeout so the callers' ASSERT ends the test instead of hanging it.
  bool StatusBecomes(const wxString& text) { return PumpUntil([&] { return Status() == text; }); }
};

TEST_F(ProgressTest, StatusLineAndBarsFollowTheBatch) {
  Launch();
  NXLMainWindow* window = delegate->window();
  delegate->applicationOpenOnMain({MakeFile("A.ORF"), MakeFile("B.ORF"), MakeFile("C.ORF")});
  ASSERT_TRUE(StatusBecomes("Processing image 1 of 3..."));
  // Waits until the first job's reader is blocked at the gate; the Pump after it lets queued
  // notifications reach the window before the checks.
  ASSERT_TRUE(stages.gate->waitForArrivals(1));
  Pump();
  // No task of the batch is counted yet.
  EXPECT_TRUE(window->statusBarIndeterminate());
  EXPECT_TRUE(window->cancelJobsButton()->IsEnabled());
  // The icon's bar exists from the start of the batch but stays invisible while nothing is
  // counted, so the title keeps the plain application name.
  EXPECT_TRUE(delegate->dockProgress().created);
  EXPECT_FALSE(delegate->dockProgress().visible());
  EXPECT_EQ(window->GetTitle(), kApplicationDisplayName);

  // Lets one reader through; the next job then blocks at the gate, freezing the batch at image 2
  // of 3 with the first job past the reader, so the bar shows a value strictly between 0 and 100.
  stages.gate->open(1);
  ASSERT_TRUE(stages.gate->waitForArrivals(2));
  ASSERT_TRUE(StatusBecomes("Processing image 2 of 3..."));
  ASSERT_TRUE(PumpUntil([&] { return !window->statusBarIndeterminate(); }));
  const int value = window->statusProgressBar()->GetValue();
  EXPECT_GT(value, 0);
  EXPECT_LT(value, 100);
  EXPECT_TRUE(delegate->dockProgress().visible());
  // While running, the icon's bar is drawn at alpha 0.65; the cancel test expects 0.0 instead.
  EXPECT_DOUBLE_EQ(delegate->dockProgress().alpha, 0.65);
  EXPECT_EQ(window->GetTitle(), WindowTitleForProgress(delegate->dockProgress()));
  // The title ends with the same whole percentage as the status bar, after a space; for example, a
  // value of 33 gives a title ending in " 33%".
  EXPECT_TRUE(window->GetTitle().EndsWith(wxString::Format(" %d%%", value)));

  // Two passes release both remaining readers, so the batch can finish and the window returns to
  // its idle state.
  stages.gate->open(2);
  ASSERT_TRUE(StatusBecomes("Idle"));
  EXPECT_EQ(window->statusProgressBar()->GetValue(), 0);
  EXPECT_FALSE(window->statusBarIndeterminate());
  EXPECT_FALSE(window->cancelJobsButton()->IsEnabled());
  EXPECT_TRUE(delegate->dockProgress().hidden);
  EXPECT_EQ(window->GetTitle(), kApplicationDisplayName);
}

TEST_F(ProgressTest, CancelButtonShowsCancellingThenIdle) {
  Launch();
  NXLMainWindow* window = delegate->window();
  delegate->applicationOpenOnMain({MakeFile("A.ORF"), MakeFile("B.ORF")});
  ASSERT_TRUE(StatusBecomes("Processing image 1 of 2..."));
  ASSERT_TRUE(stages.gate->waitForArrivals(1));

  // Sends the click straight to the button's handler, so cancelling runs synchronously and the
  // checks below see its effect without pumping.
  wxCommandEvent click(wxEVT_BUTTON, window->cancelJobsButton()->GetId());
  click.SetEventObject(window->cancelJobsButton());
  window->cancelJobsButton()->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(Status(), "Canceling...");
  EXPECT_FALSE(window->cancelJobsButton()->IsEnabled());
  EXPECT_TRUE(window->statusBarIndeterminate());
  // A cancel makes the icon's bar transparent instead of hiding it, and it empties the count of
  // processing jobs while the first job is still blocked in the reader.
  EXPECT_EQ(delegate->dockProgress().alpha, 0.0);
  EXPECT_EQ(delegate->jobQueue().totalProcessingJobs(), 0u);

  // Releasing the gate lets only the job that was already waiting reach the reader, so one path is
  // recorded; the cancel dropped the other file's job.
  stages.gate->open(1);
  ASSERT_TRUE(StatusBecomes("Idle"));
  EXPECT_EQ(ReadPaths().size(), 1u);
  EXPECT_EQ(window->GetTitle(), kApplicationDisplayName);
}

// Posts a log line on the default center, as the job processor would, with the text and its
// message type in the user info.
void PostLogLine(const std::string& text, int32_t type) {
  NotificationCenter::defaultCenter().postNotification(
      kJobProcessorLogNotification, nullptr, NotificationUserInfo{{kLogMessageKey, text}, {kLogMessageTypeKey, type}});
}

TEST_F(ProgressTest, AnErrorLineOpensTheLogWindowOthersDoNot) {
  Launch();
  ASSERT_NE(delegate->logWindow(), nullptr);
  EXPECT_FALSE(delegate->isLogWindowVisible());
  PostLogLine("[T1] A.ORF: \"Loading RAW image...\"\n", kLogMessageProgress);
  PostLogLine("[T1] A.ORF: done\n", kLogMessageSuccess);
  PostLogLine("[T1] A.ORF: Canceled.\n", kLogMessageCanceled);
  EXPECT_FALSE(delegate->isLogWindowVisible());
  // The log window opens only for the error-typed line, and it opens during postNotification
  // itself, with no pump needed.
  PostLogLine("[T1] B.ORF: failed (err=-1)\n", kLogMessageError);
  EXPECT_TRUE(delegate->isLogWindowVisible());
}

TEST(DockTile, TheBarIsDrawnOnlyWhileSeen) {
  // A white, opaque 128-pixel icon makes every untouched pixel read 255 in red, so any lower red
  // value marks where the bar was drawn.
  wxImage icon(128, 128);
  icon.SetRGB(wxRect(0, 0, 128, 128), 255, 255, 255);
  icon.InitAlpha();
  // A default state has no bar created, so nothing is drawn and the title is the plain name.
  DockProgressState state;
  EXPECT_EQ(WindowTitleForProgress(state), kApplicationDisplayName);
  wxImage plain = DrawDockTile(icon, state);
  EXPECT_EQ(plain.GetRed(30, 108), 255);

  // This is the running case: a created bar at 50 percent with alpha 0.65.
  state.created = true;
  state.value = 50;
  state.alpha = 0.65;
  wxImage drawn = DrawDockTile(icon, state);
  // The container spans rows 98 to 117, the bar inside it rows 104 to 111.
  EXPECT_EQ(drawn.GetRed(64, 60), 255);                      // above the container: untouched
  EXPECT_LT(drawn.GetRed(64, 100), drawn.GetRed(30, 108));   // black container around the filled bar
  EXPECT_GT(drawn.GetRed(30, 108), drawn.GetRed(100, 108));  // filled half lighter than the empty track
  EXPECT_LT(drawn.GetRed(30, 108), 255);                     // seen through the transparency
  // The title adds the value as a percentage after a separator; for example, a value of 50 ends
  // the title in "50%".
  EXPECT_EQ(WindowTitleForProgress(state), wxString(kApplicationDisplayName) + wxString::FromUTF8(" \xE2\x80\x94 50%"));

  // Setting hidden suppresses the drawing even though alpha is still 0.65.
  state.hidden = true;
  EXPECT_EQ(DrawDockTile(icon, state).GetRed(30, 108), 255);
  state.hidden = false;
  state.alpha = 0;  // cancelled: transparent, not hidden
  EXPECT_EQ(DrawDockTile(icon, state).GetRed(30, 108), 255);
  // At alpha 0 the title also drops the percentage, which matches the plain title the cancel test
  // expects.
  EXPECT_EQ(WindowTitleForProgress(state), kApplicationDisplayName);
}

}  // namespace

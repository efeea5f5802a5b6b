// The main window on the test display's screen (run on screens of 1024x600, 1366x768 and 1920x1080 besides
// the usual one): at its default size the window lies inside the screen's work area with the status line and the
// Cancel button on it, no control is squeezed below its own size, the settings pages scroll when short of
// room, and folding keeps all of it on the screen. Each state is kept as a screenshot for a person to see.
#include <wx/display.h>
#include <wx/filename.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "AppDelegateTestSupport.h"
#include "app/MainWindow.h"
#include "app/SettingsPanel.h"
#include "jobs/SettingsKeys.h"

namespace {

using apptest::DelegateTest;
using apptest::Pump;
using apptest::PumpUntil;

// The screen as wx sees it, e.g. "1366x768".
wxString ScreenName() {
  const wxRect screen = wxDisplay(0u).GetGeometry();
  return wxString::Format("%dx%d", screen.width, screen.height);
}

// Lets the display catch up with the window's changes.
void Settle() {
  for (int i = 0; i < 10; ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(20);
  }
}

// Saves what the screen shows now under the build's screenshot folder (with ImageMagick's import, which
// reads the display the way a person sees it).
void SaveScreenshot(const wxString& state) {
  Settle();
  wxFileName::Mkdir(TALVOREN_SCREENSHOT_DIR, 0755, wxPATH_MKDIR_FULL);
  const wxString path = wxString::Format("%s/window-%s-%s.png", TALVOREN_SCREENSHOT_DIR, ScreenName(), state);
  wxArrayString output, errors;
  const long status = wxExecute("import -window root '" + path + "'", output, errors, wxEXEC_SYNC);
  EXPECT_EQ(status, 0) << "no screenshot " << path << " (ImageMagick's import is installed by scripts/setup)";
}

// Every control below `parent` that is shown: at least its own best size, so no label or field is cut.
void ExpectNothingSqueezed(wxWindow* parent) {
  for (wxWindow* child : parent->GetChildren()) {
    if (!child->IsShown() || child->IsTopLevel()) continue;
    if (dynamic_cast<wxScrolledWindow*>(child) == nullptr && dynamic_cast<wxBookCtrlBase*>(child) == nullptr &&
        child != parent) {
      const wxSize size = child->GetSize(), best = child->GetBestSize();
      const wxString name =
          child->GetLabel().empty() ? wxString(child->GetClassInfo()->GetClassName()) : child->GetLabel();
      EXPECT_GE(size.x, best.x) << name;
      EXPECT_GE(size.y, best.y) << name;
    }
    ExpectNothingSqueezed(child);
  }
}

class WindowScreens : public DelegateTest {
 protected:
  NXLMainWindow* LaunchAndShow() {
    Launch();
    NXLMainWindow* window = delegate->window();
    EXPECT_NE(window, nullptr);
    if (window == nullptr) return nullptr;
    PumpUntil([&] { return window->IsShownOnScreen(); });
    Pump(20);
    return window;
  }

  // The window, its status line and its Cancel button lie inside the screen's work area.
  void ExpectOnScreen(NXLMainWindow* window) {
    const wxRect area = wxDisplay(window).GetClientArea();
    EXPECT_TRUE(area.Contains(window->GetScreenRect()))
        << "window " << window->GetScreenRect().GetBottom() << " below " << area.GetBottom();
    for (wxWindow* part : {static_cast<wxWindow*>(window->statusText()),
                           static_cast<wxWindow*>(window->statusProgressBar()),
                           static_cast<wxWindow*>(window->cancelJobsButton())}) {
      EXPECT_TRUE(part->IsShownOnScreen());
      EXPECT_TRUE(area.Contains(part->GetScreenRect()))
          << part->GetClassInfo()->GetClassName() << " ends at " << part->GetScreenRect().GetBottom()
          << ", the screen's work area at " << area.GetBottom();
      EXPECT_TRUE(window->GetClientRect().Contains(window->ScreenToClient(part->GetScreenPosition())));
    }
  }
};

TEST_F(WindowScreens, TheWindowFitsTheScreenWithTheStatusLineAndCancelInside) {
  NXLMainWindow* window = LaunchAndShow();
  ASSERT_NE(window, nullptr);
  SCOPED_TRACE(ScreenName());
  ExpectOnScreen(window);
  EXPECT_GE(window->GetClientSize().x, window->GetMinClientSize().x);

  // Each page: reachable whole, by scrolling when the window is short of room, never cut at the side.
  SettingsPanel* panel = window->settingsPanel();
  for (size_t i = 0; i < panel->GetPageCount(); ++i) {
    panel->ChangeSelection(i);
    Pump(10);
    auto* page = dynamic_cast<wxScrolledWindow*>(panel->GetPage(i));
    ASSERT_NE(page, nullptr) << "page " << i << " cannot scroll";
    const wxSize content = page->GetSizer()->GetMinSize();
    EXPECT_GE(page->GetClientSize().x, content.x) << "page " << i;
    if (page->GetClientSize().y < content.y) {
      EXPECT_GE(page->GetVirtualSize().y, content.y) << "page " << i;
      EXPECT_TRUE(page->HasScrollbar(wxVERTICAL)) << "page " << i;
    }
    ExpectNothingSqueezed(page);
    SaveScreenshot(wxString::Format("page%zu", i + 1));
  }
  panel->ChangeSelection(0);

  // Folded and shown again.
  window->showHideSettingsButton()->SetValue(false);
  window->toggleSettingsPanel();
  Pump(20);
  ExpectOnScreen(window);
  SaveScreenshot("folded");
  window->showHideSettingsButton()->SetValue(true);
  window->toggleSettingsPanel();
  Pump(20);
  ExpectOnScreen(window);
}

TEST_F(WindowScreens, TheSmallestWindowStillShowsTheStatusLineAndAPageThatScrolls) {
  NXLMainWindow* window = LaunchAndShow();
  ASSERT_NE(window, nullptr);
  const wxSize smallest = window->GetMinClientSize();
  window->SetClientSize(smallest);
  Pump(20);
  ExpectOnScreen(window);
  EXPECT_GE(window->GetClientSize().y, window->contentMinHeight());
  auto* page = dynamic_cast<wxScrolledWindow*>(window->settingsPanel()->GetCurrentPage());
  ASSERT_NE(page, nullptr);
  EXPECT_GE(page->GetClientSize().y, 100) << "too little of the page is left to work with";
  EXPECT_TRUE(page->HasScrollbar(wxVERTICAL));
  SaveScreenshot("smallest");
}

}  // namespace

/*
 * Tests the menu bar that AppMenus builds on a bare frame with a log window and a settings panel,
 * all wired to a MenuTestShell whose recorded alerts, document opens and settings the tests read.
 * Choose acts like a real menu: it flips a check item first, then sends the command with the new
 * check state. OpenMenu sends a menu-open event, so per-item titles get refreshed. The browser
 * opener is replaced so that URLs are recorded and no browser starts. The tests cover the log
 * item's Show/Hide title, the errors-only switch, the acknowledgments window, the web links,
 * plugin installation and the processing toggles.
 */
#include "app/AppMenus.h"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/uri.h>

#include "MenuTestShell.h"
#include "app/LogWindow.h"
#include "app/PluginInstaller.h"
#include "app/SettingsPanel.h"
#include "jobs/SettingsKeys.h"
#include "platform/Processors.h"

namespace {

// A main window with the log window, the settings panel and the menu bar, as the application builds them.
class AppMenusTest : public testing::Test {
 protected:
  // AppMenus takes the log window and the panel by reference, so both must be built, and the
  // shell's main and view.log set, before the menus are created.
  void SetUp() override {
    mMain = new wxFrame(nullptr, wxID_ANY, "main");
    mShell.main = mMain;
    mLog = new LogWindow(mMain);
    mShell.view.log = mLog;
    mPanel = new SettingsPanel(mMain, mShell);
    mMenus = std::make_unique<AppMenus>(mShell, *mLog, *mPanel);
    mBar = mMenus->CreateMenuBar();
    mMain->SetMenuBar(mBar);
    // Records each URL and reports success, so the menu commands behave as if a browser had opened
    // the page.
    mMenus->setBrowserOpener([this](const wxString& url) {
      mOpenedUrls.push_back(url);
      return true;
    });
  }
  // The menus are released before the frame; wxYield runs the deferred Destroy of the top-level
  // window before the next test starts.
  void TearDown() override {
    mMenus.reset();
    mMain->Destroy();
    wxYield();
  }

  // What choosing an item does: a check item flips first, then the menu sends the command.
  void Choose(int id) {
    wxMenu* menu = nullptr;
    wxMenuItem* item = mBar->FindItem(id, &menu);
    ASSERT_NE(item, nullptr);
    // -1 marks a plain item; otherwise the value is 1 or 0 for the state after the flip, passed in
    // the event the way a real menu passes it.
    int checked = -1;
    if (item->IsCheckable()) {
      item->Check(!item->IsChecked());
      checked = item->IsChecked() ? 1 : 0;
    }
    menu->SendEvent(id, checked);
  }
  // What opening a menu of the bar does.
  void OpenMenu(const wxString& title) {
    // The title must name a menu of the bar; processing the open event with the main frame as the
    // window runs the same handlers a user's click would.
    wxMenu* menu = mBar->GetMenu(static_cast<size_t>(mBar->FindMenu(title)));
    wxMenuEvent event(wxEVT_MENU_OPEN, 0, menu);
    wxMenu::ProcessMenuEvent(menu, event, mMain);
  }
  wxString ShowLogTitle() const { return mMenus->showLogMenuItem()->GetItemLabelText(); }

  MenuTestShell mShell;
  wxFrame* mMain = nullptr;
  LogWindow* mLog = nullptr;
  SettingsPanel* mPanel = nullptr;
  std::unique_ptr<AppMenus> mMenus;
  wxMenuBar* mBar = nullptr;
  std::vector<wxString> mOpenedUrls;
};

TEST_F(AppMenusTest, TheLogItemIsFoundByItsTagInTheLogMenu) {
  wxMenuItem* item = FindShowLogMenuItem(mBar);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item, mMenus->showLogMenuItem());
  EXPECT_EQ(item->GetId(), 1100);
  // With no bar, the lookup returns null instead of failing.
  EXPECT_EQ(FindShowLogMenuItem(nullptr), nullptr);
}

TEST_F(AppMenusTest, TheLogItemsTitleFollowsTheWindowWhenTheMenuOpensAndWhenChosen) {
  EXPECT_EQ(ShowLogTitle(), "Show");
  // Shown by an error line, not by the menu: the title catches up when the menu opens.
  mLog->showLogWindow();
  wxYield();  // the window system shows a new window from the event loop
  EXPECT_EQ(ShowLogTitle(), "Show");
  OpenMenu(kLogMenuTitle);
  EXPECT_EQ(ShowLogTitle(), "Hide");
  EXPECT_TRUE(mMenus->validateMenuItem(mMenus->showLogMenuItem()));

  Choose(kShowLogMenuId);  // visible: hides
  wxYield();
  EXPECT_FALSE(mLog->isLogWindowVisible());
  EXPECT_EQ(ShowLogTitle(), "Show");

  Choose(kShowLogMenuId);  // hidden: shows
  wxYield();
  EXPECT_TRUE(mLog->isLogWindowVisible());
  EXPECT_EQ(ShowLogTitle(), "Hide");

  // Closing from the title bar goes around the menu; validateMenuItem then sets the title back to
  // Show.
  mLog->Close();  // closed from its title bar
  wxYield();
  EXPECT_TRUE(mMenus->validateMenuItem(mMenus->showLogMenuItem()));
  EXPECT_EQ(ShowLogTitle(), "Show");
  // Every other item is enabled.
  EXPECT_TRUE(mMenus->validateMenuItem(mMenus->onlyLogErrorsMenuItem()));
}

TEST_F(AppMenusTest, OnlyErrorsFlipsItsCheckAndThePresentersSwitch) {
  EXPECT_FALSE(mMenus->onlyLogErrorsMenuItem()->IsChecked());
  EXPECT_FALSE(mShell.statusPresenter().logOnlyErrors());
  Choose(kOnlyLogErrorsMenuId);
  EXPECT_TRUE(mMenus->onlyLogErrorsMenuItem()->IsChecked());
  EXPECT_TRUE(mShell.statusPresenter().logOnlyErrors());
  // Direct calls flip the state the item has.
  mMenus->OnOnlyLogErrors(mMenus->onlyLogErrorsMenuItem());
  EXPECT_FALSE(mMenus->onlyLogErrorsMenuItem()->IsChecked());
  EXPECT_FALSE(mShell.statusPresenter().logOnlyErrors());
}

TEST_F(AppMenusTest, ClearLogEmptiesTheViewAndOpenAsksTheShell) {
  mLog->appendLogText("line\n", std::nullopt);
  Choose(kClearLogMenuId);
  EXPECT_TRUE(mLog->logText()->GetValue().empty());
  Choose(wxID_OPEN);
  EXPECT_EQ(mShell.openDocumentCalls, 1);
}

TEST_F(AppMenusTest, TheAcknowledgmentsAreLoadedOnceAsUtf8AndShownEachTime) {
  WxScratchFolder resources;
  ScopedEnv env("TALVOREN_RESOURCE_DIR", resources.path());
  // The text contains non-ASCII UTF-8 bytes, so matching it after FromUTF8 shows the file is
  // decoded as UTF-8.
  std::ofstream(std::string((resources / "AckWindowText.txt").fn_str())) << "Thanks to Jean-lo\xC3\xBCp and \xC3\x85sa\n";

  Choose(kAcknowledgmentsMenuId);
  ASSERT_NE(mMenus->ackWindow(), nullptr);
  EXPECT_TRUE(mMenus->ackWindow()->IsShown());
  EXPECT_EQ(mMenus->ackText()->GetValue(), wxString::FromUTF8("Thanks to Jean-lo\xC3\xBCp and \xC3\x85sa\n"));
  EXPECT_FALSE(mMenus->ackText()->IsEditable());
  wxYield();

  mMenus->ackWindow()->Close();
  wxYield();
  EXPECT_FALSE(mMenus->ackWindow()->IsShown());
  // The file is rewritten after the first showing; the second choice still shows the original
  // text, proving the file is read only once.
  std::ofstream(std::string((resources / "AckWindowText.txt").fn_str())) << "changed\n";
  Choose(kAcknowledgmentsMenuId);
  EXPECT_TRUE(mMenus->ackWindow()->IsShown());
  EXPECT_EQ(mMenus->ackText()->GetValue(), wxString::FromUTF8("Thanks to Jean-lo\xC3\xBCp and \xC3\x85sa\n"));
}

TEST_F(AppMenusTest, TheApplicationsAcknowledgmentsNameTheLibrariesItUses) {
  Choose(kAcknowledgmentsMenuId);
  const wxString text = mMenus->ackText()->GetValue();
  for (const char* library : {"wxWidgets", "XMP Toolkit", "Expat", "zlib", "libjpeg-turbo"}) {
    // Streaming the library's name into the failure message identifies which one is missing.
    EXPECT_TRUE(text.Contains(library)) << library;
  }
}

TEST_F(AppMenusTest, TheThreeWebPagesAreDistinctPagesOfOneSite) {
  Choose(kTechnicalSupportMenuId);
  Choose(kCheckForUpdateMenuId);
  Choose(kHomePageMenuId);
  // The order of the choices fixes the order of mOpenedUrls.
  ASSERT_EQ(mOpenedUrls.size(), 3u);
  EXPECT_EQ(mOpenedUrls[0], kTechnicalSupportUrl);
  EXPECT_EQ(mOpenedUrls[1], kDownloadUrl);
  EXPECT_EQ(mOpenedUrls[2], kHomePageUrl);
  // One host plus three distinct URLs means the links are different pages of the same site, all
  // over https.
  std::set<wxString> hosts;
  for (const wxString& url : mOpenedUrls) {
    const wxURI uri(url);
    EXPECT_EQ(uri.GetScheme(), "https");
    hosts.insert(uri.GetServer());
  }
  EXPECT_EQ(hosts.size(), 1u);
  EXPECT_EQ(std::set<wxString>(mOpenedUrls.begin(), mOpenedUrls.end()).size(), 3u);
}

TEST_F(AppMenusTest, InstallingThePluginFromTheMenuShowsTheResultAsASheet) {
  WxScratchFolder support;
  // XDG_DATA_HOME points at a scratch folder that holds the Adobe/Lightroom directory; the
  // installer then writes the plugin under its Modules folder.
  ScopedEnv env("XDG_DATA_HOME", support.path());
  ASSERT_TRUE(wxFileName::Mkdir(support / "Adobe/Lightroom", 0755, wxPATH_MKDIR_FULL));
  Choose(kInstallPluginMenuId);
  ASSERT_EQ(mShell.alerts.size(), 1u);
  EXPECT_EQ(mShell.alerts[0].description, "Lightroom Plug-in Installed.");
  EXPECT_TRUE(wxFileName::FileExists(support / "Adobe/Lightroom/Modules/TalvorenQNexalith.lrplugin/Info.lua"));
}

TEST_F(AppMenusTest, EachChoiceOfAProcessingToggleFlipsItOnceThroughTheSettingsPanel) {
  // Reads the stored states and syncs the check marks to them, so each choice flips from a known
  // start, whatever the settings file already held.
  const bool reduceWasOn = mShell.userDefaults().boolForKey(kReduceProcessorUseKey);
  const bool oneByOneWasOn = mShell.userDefaults().boolForKey(kBatchImagesOneByOneKey);
  mMenus->reduceProcessorUtilizationMenuItem()->Check(reduceWasOn);
  mMenus->processImagesOneByOneMenuItem()->Check(oneByOneWasOn);

  Choose(kReduceProcessorUseMenuId);
  EXPECT_EQ(mMenus->reduceProcessorUtilizationMenuItem()->IsChecked(), !reduceWasOn);
  EXPECT_EQ(mShell.userDefaults().boolForKey(kReduceProcessorUseKey), !reduceWasOn);
  // A second choice restores the original state, showing that the check mark and the stored
  // setting move together in both directions.
  Choose(kReduceProcessorUseMenuId);
  EXPECT_EQ(mMenus->reduceProcessorUtilizationMenuItem()->IsChecked(), reduceWasOn);
  EXPECT_EQ(mShell.userDefaults().boolForKey(kReduceProcessorUseKey), reduceWasOn);
  SetReduceProcessorUse(false);

  Choose(kOneByOneMenuId);
  EXPECT_EQ(mMenus->processImagesOneByOneMenuItem()->IsChecked(), !oneByOneWasOn);
  EXPECT_EQ(mShell.userDefaults().boolForKey(kBatchImagesOneByOneKey), !oneByOneWasOn);
  // The one-by-one toggle raises an alert named after the new mode: turning it on shows "Batch
  // Images One by One", and turning it off shows the across-processors text.
  ASSERT_FALSE(mShell.alerts.empty());
  EXPECT_EQ(mShell.alerts.back().description,
            oneByOneWasOn ? "Batch Images Across All Processors" : "Batch Images One by One");
}

TEST_F(AppMenusTest, TheErrorsOnlyItemStartsInThePresentersState) {
  // The presenter is set before a second AppMenus builds its bar, so the checked item proves the
  // state is read at creation; the unique_ptr owns this bar because no frame does.
  mShell.statusPresenter().setLogOnlyErrors(true);
  AppMenus other(mShell, *mLog, *mPanel);
  std::unique_ptr<wxMenuBar> bar(other.CreateMenuBar());
  EXPECT_TRUE(other.onlyLogErrorsMenuItem()->IsChecked());
}

}  // namespace

// The main window: drops of raw files on the window and banner, folding the settings panel, the stored tab,
// the open panel and its folder memory, and the banner's light and dark images.
#include <wx/panel.h>

#include "AppDelegateTestSupport.h"
#include "app/AppResources.h"
#include "app/MainWindow.h"
#include "app/SettingsPanel.h"
#include "jobs/ExternalEdit.h"
#include "jobs/SettingsKeys.h"

namespace {

namespace fs = std::filesystem;
using apptest::DelegateTest;
using apptest::Pump;
using apptest::PumpUntil;

// Each case pairs a path with the answer IsRawFilePath must give. Only the last extension counts,
// and case is ignored, so "a.orf.xmp" and "a.orff" are rejected. A bare "orf" and the dot-file
// ".orf" have no extension and are rejected too.
TEST(RawFileNames, ExtensionsOrfAndOriInAnyCase) {
  struct Case {
    const char* path;
    bool raw;
  };
  const Case cases[] = {
      {"/p/a.ORF", true},    {"/p/a.orf", true},     {"/p/a.Ori", true},  {"/p/a.ORI", true},
      {"/p/b.jpg", false},   {"/p/folder", false},   {"/p/a.orf.xmp", false}, {"/p/orf", false},
      {"/p/a.orff", false},  {"/p/.orf", false},
  };
  // The path is streamed into the failure message so that a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(IsRawFilePath(c.path), c.raw) << c.path;
}

// DragOperationForPaths answers link as soon as one raw file is among the paths, and none
// otherwise, even for an empty list. RawFilePaths filters without reordering, so "c.ori" stays
// ahead of "a.ORF".
TEST(RawFileNames, ADragIsLinkedOnlyWithARawFile) {
  EXPECT_EQ(DragOperationForPaths({"/p/a.ORF", "/p/b.jpg"}), wxDragLink);
  EXPECT_EQ(DragOperationForPaths({"/p/b.jpg"}), wxDragNone);
  EXPECT_EQ(DragOperationForPaths({"/p/folder"}), wxDragNone);
  EXPECT_EQ(DragOperationForPaths({}), wxDragNone);
  EXPECT_EQ(RawFilePaths({"/p/c.ori", "/p/b.jpg", "/p/a.ORF"}), (std::vector<wxString>{"/p/c.ori", "/p/a.ORF"}));
}

// SetUp clears the stage gate so that queued jobs run through without the test releasing them.
// AllDone hands back what PumpUntil returns, so asserting it catches a queue that never drains.
class MainWindowTest : public DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    stages.gated = false;
  }
  bool AllDone() {
    return PumpUntil([&] { return delegate->jobQueue().totalProcessingJobs() == 0; });
  }
};

// The jpg sits between two raw files. The window's drop target must accept the drop, and the reads
// must follow the drop order: a, then c.
TEST_F(MainWindowTest, DropOnTheWindowOpensOnlyTheRawFilesInOrder) {
  Launch();
  const wxString a = MakeFile("a.ORF"), b = MakeFile("b.jpg"), c = MakeFile("c.ori");
  wxArrayString dropped;
  for (const wxString& p : {a, b, c}) dropped.Add(p);
  EXPECT_TRUE(delegate->window()->dropTarget()->OnDropFiles(0, 0, dropped));
  // The test waits for both reads and then for the queue to drain, so the final comparison never
  // runs while a job is still in flight.
  ASSERT_TRUE(PumpUntil([&] { return ReadPaths().size() == 2; }));
  ASSERT_TRUE(AllDone());
  EXPECT_EQ(ReadPaths(), (std::vector<std::string>{a.ToStdString(), c.ToStdString()}));
  EXPECT_TRUE(alerts.empty());  // the jpg never reached file intake
}

// The banner's drop target is expected to answer false and still hand the raw file to the window.
// So P1.ORF is read and notes.txt is ignored without an alert.
TEST_F(MainWindowTest, DropOnTheBannerIsHandedToTheWindow) {
  Launch();
  const wxString a = MakeFile("P1.ORF");
  wxArrayString dropped;
  dropped.Add(a);
  dropped.Add(MakeFile("notes.txt"));
  EXPECT_FALSE(delegate->window()->bannerDropTarget()->OnDropFiles(0, 0, dropped));
  ASSERT_TRUE(PumpUntil([&] { return ReadPaths().size() == 1; }));
  ASSERT_TRUE(AllDone());
  EXPECT_EQ(ReadPaths(), std::vector<std::string>{a.ToStdString()});
}

TEST_F(MainWindowTest, ADropWithoutRawFilesOpensNothing) {
  Launch();
  wxArrayString dropped;
  dropped.Add(MakeFile("b.jpg"));
  dropped.Add(wxString::FromUTF8((mDir / "photos").string()));
  // performDragOperation is called directly. Neither a jpg nor a folder is raw, so nothing may be
  // read.
  delegate->window()->performDragOperation({dropped.begin(), dropped.end()});
  // There is no positive condition to wait for, so ten passes of the event loop give any wrongly
  // queued job time to show up.
  Pump(10);
  EXPECT_TRUE(ReadPaths().empty());
  EXPECT_TRUE(alerts.empty());
}

// After the window is moved to a known place, folding to the minimum height must keep its top
// edge. The two buttons mirror each other, and the shown state is stored under
// "settingsTabViewShowing".
TEST_F(MainWindowTest, FoldingKeepsTheTopEdgeAndStoresTheState) {
  Launch();
  NXLMainWindow* window = delegate->window();
  // Folding can only be seen if the content has two different heights.
  ASSERT_GT(window->contentMaxHeight(), window->contentMinHeight());
  window->Move(120, 150);
  Pump();
  const wxPoint before = window->GetPosition();
  EXPECT_TRUE(window->settingsPanelShown());
  EXPECT_EQ(window->GetClientSize().y, window->contentMaxHeight());

  // The button's value is set first, as a click would leave it before the toggle runs.
  window->showHideSettingsButton()->SetValue(false);
  window->toggleSettingsPanel();
  Pump();
  EXPECT_FALSE(window->settingsPanelShown());
  EXPECT_EQ(window->GetClientSize().y, window->contentMinHeight());
  EXPECT_EQ(window->GetPosition().y, before.y);
  EXPECT_TRUE(window->showHideSettingsText()->GetValue());
  EXPECT_FALSE(delegate->userDefaults().boolForKey("settingsTabViewShowing"));

  // Unfolding reverses every effect of the fold: the height, both buttons and the stored flag,
  // while the top edge stays put.
  window->showHideSettingsButton()->SetValue(true);
  window->toggleSettingsPanel();
  Pump();
  EXPECT_TRUE(window->settingsPanelShown());
  EXPECT_EQ(window->GetClientSize().y, window->contentMaxHeight());
  EXPECT_EQ(window->GetPosition().y, before.y);
  EXPECT_FALSE(window->showHideSettingsText()->GetValue());
  EXPECT_TRUE(delegate->userDefaults().boolForKey("settingsTabViewShowing"));
}

// A toggle event is built by hand, with the value and int set as a real click delivers them. It is
// processed on the labelled button, which must fold the panel, clear the disclosure button and
// store false.
TEST_F(MainWindowTest, TheLabelledButtonFoldsLikeTheDisclosureButton) {
  Launch();
  NXLMainWindow* window = delegate->window();
  window->showHideSettingsText()->SetValue(true);
  wxCommandEvent click(wxEVT_TOGGLEBUTTON, window->showHideSettingsText()->GetId());
  click.SetEventObject(window->showHideSettingsText());
  click.SetInt(1);
  window->showHideSettingsText()->GetEventHandler()->ProcessEvent(click);
  EXPECT_FALSE(window->settingsPanelShown());
  EXPECT_FALSE(window->showHideSettingsButton()->GetValue());
  EXPECT_FALSE(delegate->userDefaults().boolForKey("settingsTabViewShowing"));
}

TEST_F(MainWindowTest, LaunchRestoresAFoldedPanelAndTheSelectedTab) {
  // Both values are stored before Launch so that the window restores them at startup.
  StoreBool("settingsTabViewShowing", false);
  StoreInteger("settingsTabViewItem", 2);
  size_t pagesBefore = 0;
  // The callback adds three extra pages to the settings panel while the application launches.
  Launch(Config(), [&] {
    SettingsPanel* panel = delegate->settingsPanel();
    pagesBefore = panel->GetPageCount();
    for (int i = 0; i < 3; ++i) panel->AddPage(new wxPanel(panel), wxString::Format("Extra %d", i));
  });
  NXLMainWindow* window = delegate->window();
  EXPECT_FALSE(window->settingsPanelShown());
  EXPECT_FALSE(window->showHideSettingsButton()->GetValue());
  EXPECT_TRUE(window->showHideSettingsText()->GetValue());
  EXPECT_EQ(window->GetClientSize().y, window->contentMinHeight());
  EXPECT_EQ(window->settingsPanel()->GetSelection(), 2);
  // Restoring stores nothing.
  EXPECT_EQ(delegate->userDefaults().integerForKey("settingsTabViewItem"), 2);
  (void)pagesBefore;
}

// Three extra pages let the test select an index past the panel's own tabs, and then go back to 0.
TEST_F(MainWindowTest, SelectingATabStoresItsIndex) {
  Launch(Config(), [&] {
    SettingsPanel* panel = delegate->settingsPanel();
    for (int i = 0; i < 3; ++i) panel->AddPage(new wxPanel(panel), wxString::Format("Extra %d", i));
  });
  SettingsPanel* panel = delegate->settingsPanel();
  // With the panel's four tabs plus the three added pages, last is 6.
  const int last = static_cast<int>(panel->GetPageCount()) - 1;
  panel->SetSelection(static_cast<size_t>(last));
  Pump();
  // As stored: an index past the panel's own four tabs is no value the key allows, so it would read as 0.
  EXPECT_EQ(delegate->userDefaults().stringForKey("settingsTabViewItem"), wxString::Format("%d", last));
  // Index 0 is a value the key allows, so integerForKey reads it back unchanged.
  panel->SetSelection(0);
  Pump();
  EXPECT_EQ(delegate->userDefaults().integerForKey("settingsTabViewItem"), 0);
}

// The answer chooses a folder, a single file and a path that does not exist. From the folder, only
// x.orf and y.ORI are expected. The hidden file, the file inside the ".app" folder and the text
// file are skipped, and the missing path raises no alert. The panel's current folder is remembered
// afterwards.
TEST_F(MainWindowTest, OpenPanelQueuesTheRawFilesOfAChosenFolder) {
  Launch();
  const wxString x = MakeFile("shoot/x.orf");
  const wxString y = MakeFile("shoot/y.ORI");
  MakeFile("shoot/.hidden.orf");
  MakeFile("shoot/Viewer.app/z.orf");
  MakeFile("shoot/readme.txt");
  const wxString single = MakeFile("single.ORF");
  OpenPanelResult answer;
  answer.accepted = true;
  answer.currentFolder = wxString::FromUTF8((mDir / "photos").string());
  answer.paths = {wxString::FromUTF8((mDir / "photos" / "shoot").string()), single,
                  wxString::FromUTF8((mDir / "photos" / "gone.orf").string())};
  openPanelAnswers.push_back(answer);
  delegate->openDocument();
  ASSERT_TRUE(PumpUntil([&] { return ReadPaths().size() == 3; }));
  ASSERT_TRUE(AllDone());
  std::vector<std::string> read = ReadPaths();
  // Only the first two entries are sorted, because the folder walk has no fixed order, while the
  // single file is read after the folder's files.
  std::sort(read.begin(), read.begin() + 2);  // the walk's order within the folder
  EXPECT_EQ(read, (std::vector<std::string>{x.ToStdString(), y.ToStdString(), single.ToStdString()}));
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(delegate->userDefaults().URLForKey(kLastOpenedImageDirectoryKey), answer.currentFolder);
}

TEST_F(MainWindowTest, OpenPanelStartsWhereTheLastOneEndedEvenAfterACancel) {
  const wxString stored = wxString::FromUTF8((mDir / "photos").string());
  {
    UserDefaults defaults(SettingsPath());
    defaults.setURL(stored, kLastOpenedImageDirectoryKey);
  }
  Launch();
  fs::create_directories(mDir / "photos" / "elsewhere");
  OpenPanelResult cancelled;
  cancelled.accepted = false;
  cancelled.currentFolder = wxString::FromUTF8((mDir / "photos" / "elsewhere").string());
  openPanelAnswers.push_back(cancelled);
  // The first panel starts at the stored folder. Its cancelled answer still records where it
  // ended, so the second panel starts in "elsewhere". Because of the cancel, nothing is read.
  delegate->openDocument();
  ASSERT_TRUE(PumpUntil([&] { return openPanelStarts.size() == 1; }));
  EXPECT_EQ(openPanelStarts[0], stored);

  delegate->openDocument();
  ASSERT_TRUE(PumpUntil([&] { return openPanelStarts.size() == 2; }));
  EXPECT_EQ(openPanelStarts[1], cancelled.currentFolder);
  Pump();
  EXPECT_TRUE(ReadPaths().empty());
}

// All four files reach intake. The two raw files are read in order. The jpg raises the single
// alert, and the xmp raises none.
TEST_F(MainWindowTest, OpenFilesEventPassesEveryFileToIntake) {
  Launch();
  const wxString a = MakeFile("A.ORF"), b = MakeFile("B.ori");
  delegate->openFiles({a, MakeFile("P1.jpg"), b, MakeFile("P1.xmp")});
  // The reads and the alert arrive independently, so the wait covers both before anything is
  // checked.
  ASSERT_TRUE(PumpUntil([&] { return ReadPaths().size() == 2 && !alerts.empty(); }));
  ASSERT_TRUE(AllDone());
  EXPECT_EQ(ReadPaths(), (std::vector<std::string>{a.ToStdString(), b.ToStdString()}));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].description, "Unsupported Image File Type");
  EXPECT_EQ(alerts[0].file, MakeFile("P1.jpg"));
}

// The detail puts the file in quotes first, then a blank line, then the suggestion. An empty
// suggestion leaves only the quoted file, and an empty file leaves only the suggestion.
TEST(AlertText, TheFileAnAlertIsAboutComesFirstUnderItsDescription) {
  // This is the path wrapped in the quote marks that the expected detail text uses.
  const wxString quoted = wxString::FromUTF8("\xE2\x80\x9C/photos/P1.jpg\xE2\x80\x9D");
  struct Case {
    const char* file;
    const char* suggestion;
    wxString detail;
  };
  const Case cases[] = {
      {"/photos/P1.jpg", "Images must either be ORF file format.",
       quoted + "\n\nImages must either be ORF file format."},
      {"/photos/P1.jpg", "", quoted},
      {"", "Cancel all processing and quit?", "Cancel all processing and quit?"},
  };
  for (const Case& c : cases) {
    AppAlert alert{AppAlert::kWarning, "Description", c.suggestion, {"OK"}};
    alert.file = c.file;
    EXPECT_EQ(AlertDetailText(alert), c.detail) << c.file << " / " << c.suggestion;
  }
}

// A marked DNG is traced back to its raw file and read without a question. A marked tif asks the
// overwrite question as a sheet about the tif. Answering 1001 queues nothing, and answering 1000
// queues the raw file, so the raw file is read twice in all.
TEST_F(MainWindowTest, ExternalEditorFilesAreTracedBackWithTheirQuestionAsASheet) {
  Launch();
  const wxString raw = MakeFile("P1010001.ORF");
  const wxString marked = MakeFile("P1010001-TalvorenEdit.dng");
  const wxString tiff = MakeFile("P1010001-TalvorenEdit.tif");

  delegate->openFiles({marked});
  ASSERT_TRUE(PumpUntil([&] { return ReadPaths().size() == 1; }));
  ASSERT_TRUE(AllDone());
  EXPECT_TRUE(alerts.empty());  // a marked DNG is replaced without asking

  onAlert = [](const AppAlert&) { return 1001; };
  delegate->openFiles({tiff});
  ASSERT_TRUE(PumpUntil([&] { return alerts.size() == 1; }));
  EXPECT_EQ(alerts[0].description, ExternalEditOverwriteQuestion().description);
  EXPECT_EQ(alerts[0].file, tiff);
  // Ten loop passes give a wrongly queued job time to appear before the test checks that none did.
  Pump(10);
  EXPECT_EQ(ReadPaths().size(), 1u);  // "No": nothing queued

  onAlert = [](const AppAlert&) { return 1000; };
  delegate->openFiles({tiff});
  ASSERT_TRUE(PumpUntil([&] { return ReadPaths().size() == 2; }));
  ASSERT_TRUE(AllDone());
  EXPECT_EQ(ReadPaths(), (std::vector<std::string>{raw.ToStdString(), raw.ToStdString()}));
}

// The three sheets are queued and none is shown inside showAlertSheet. They are shown later, one
// at a time and in order. Each end handler receives the code the onAlert stub returned for its
// alert: 1000 for "first" and 1001 for "second". "third" has no handler, so only two codes are
// recorded.
TEST_F(MainWindowTest, AlertSheetsComeOneAfterAnotherWithTheirButtonCodes) {
  Launch();
  std::vector<int> codes;
  onAlert = [&](const AppAlert& alert) { return alert.description == "second" ? 1001 : 1000; };
  delegate->showAlertSheet(AppAlert{AppAlert::kWarning, "first", "", {"OK"}}, [&](int code) { codes.push_back(code); });
  delegate->showAlertSheet(AppAlert{AppAlert::kWarning, "second", "", {"Yes", "No"}},
                           [&](int code) { codes.push_back(code); });
  delegate->showAlertSheet(AppAlert{AppAlert::kWarning, "third", "", {"OK"}});
  EXPECT_TRUE(alerts.empty());  // never inside the caller
  ASSERT_TRUE(PumpUntil([&] { return alerts.size() == 3; }));
  EXPECT_EQ(alerts[0].description, "first");
  EXPECT_EQ(alerts[1].description, "second");
  EXPECT_EQ(alerts[2].description, "third");
  EXPECT_EQ(codes, (std::vector<int>{1000, 1001}));
}

TEST_F(MainWindowTest, BannerFollowsTheAppearance) {
  bool dark = false;
  // appearanceIsDark is a replaceable static hook. The saved function is put back at the end, so
  // later tests see the real appearance.
  std::function<bool()> saved = NXLImageBanner::appearanceIsDark();
  NXLImageBanner::appearanceIsDark() = [&] { return dark; };
  Launch();
  NXLImageBanner* banner = delegate->window()->banner();
  EXPECT_EQ(banner->currentImageName(), kBannerImageName);
  EXPECT_FALSE(NXLImageBanner::darkBannerShown());
  dark = true;
  // layout() checks the appearance again and swaps the image only when it has changed.
  banner->layout();
  EXPECT_EQ(banner->currentImageName(), kDarkBannerImageName);
  EXPECT_TRUE(NXLImageBanner::darkBannerShown());
  banner->layout();  // no change, no new image
  EXPECT_EQ(banner->currentImageName(), kDarkBannerImageName);
  dark = false;
  banner->layout();
  EXPECT_EQ(banner->currentImageName(), kBannerImageName);
  EXPECT_FALSE(NXLImageBanner::darkBannerShown());
  NXLImageBanner::appearanceIsDark() = saved;
}

// The PNG handler is added only if none is registered yet, because adding a second one would
// duplicate it. Each image must resolve to a path and load with a width above zero.
TEST(BannerImages, BothImagesAndTheIconAreResources) {
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  for (const char* name : {kBannerImageName, kDarkBannerImageName, "TalvorenQNexalithIcon"}) {
    const wxString path = AppResourcePath(name, "png");
    ASSERT_FALSE(path.empty()) << name;
    wxImage image;
    ASSERT_TRUE(image.LoadFile(path, wxBITMAP_TYPE_PNG)) << name;
    EXPECT_GT(image.GetWidth(), 0);
  }
  wxImage light(AppResourcePath(kBannerImageName, "png"), wxBITMAP_TYPE_PNG);
  wxImage dark(AppResourcePath(kDarkBannerImageName, "png"), wxBITMAP_TYPE_PNG);
  // The light and dark banners must have the same size, since one replaces the other in place.
  EXPECT_EQ(light.GetSize(), dark.GetSize());
  // The dark banner is darker at its corner.
  EXPECT_LT(dark.GetRed(2, 2), light.GetRed(2, 2));
}

}  // namespace

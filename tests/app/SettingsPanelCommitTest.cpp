// The settings panel's key-down commit of text fields, the folder and application choosers, and the two
// processing toggles with their alerts.
#include "app/SettingsPanel.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/menu.h>

#include "AppTestShell.h"
#include "platform/Processors.h"

namespace {

using apptest::AppTestShell;

// The chooser presenter is replaced by a lambda that records each request and its parent and
// answers at once with chooserAnswer. Tests set chooserAnswer before triggering a chooser, so each
// chooser finishes within the call. TearDown clears the processor flag, which lives outside the
// panel, and deletes the frame, which also destroys the panel, before the shell the panel uses.
class SettingsPanelCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = std::make_unique<AppTestShell>();
    frame = new wxFrame(nullptr, wxID_ANY, "settings");
    shell->setMainWindow(frame);
    panel = new SettingsPanel(frame, *shell);
    panel->setupOptionsPanel();
    panel->setChooserPresenter([this](wxWindow* parent, const ChooserRequest& request,
                                      std::function<void(bool, const wxString&)> onEnd) {
      requests.push_back(request);
      parents.push_back(parent);
      onEnd(chooserAnswer.first, chooserAnswer.second);
    });
  }
  void TearDown() override {
    SetReduceProcessorUse(false);
    delete frame;
    shell.reset();
  }

  ConversionSettings& settings() { return shell->conversionSettings(); }
  // record reaches the options object that is held inside the conversion settings.
  TalvorenConversionOptionsObject& record() { return settings().mConversionOptions; }
  UserDefaults& defaults() { return shell->userDefaults(); }

  // Types the whole text of a field as the user left it, then runs the key-down commit.
  void Type(wxTextEntry* entry, wxWindow* field, const wxString& text) {
    // ChangeValue sends no change event, so only checkKeyDown commits the text.
    entry->ChangeValue(text);
    panel->checkKeyDown(field);
  }

  std::unique_ptr<AppTestShell> shell;
  wxFrame* frame = nullptr;
  SettingsPanel* panel = nullptr;
  std::vector<ChooserRequest> requests;
  std::vector<wxWindow*> parents;
  std::pair<bool, wxString> chooserAnswer{false, wxString()};
};

// Each row names a field, the setting it commits to, and its defaults key. The value is read both
// from the settings object and through ReopenedDefaults.
TEST_F(SettingsPanelCommitTest, KeyDownCommitsEachFieldIntoItsSettingAndKey) {
  struct Case {
    const char* name;
    std::function<wxTextEntry*(SettingsPanel&)> entry;
    std::function<wxWindow*(SettingsPanel&)> field;
    const char* key;
    std::function<wxString(ConversionSettings&)> value;
  };
  const Case cases[] = {
      {"model", [](SettingsPanel& p) { return p.modelText; }, [](SettingsPanel& p) { return p.modelText; },
       "dngOptions_model", [](ConversionSettings& s) { return s.mConversionOptions.mModel; }},
      {"make", [](SettingsPanel& p) { return p.makeText; }, [](SettingsPanel& p) { return p.makeText; },
       "dngOptions_make", [](ConversionSettings& s) { return s.mConversionOptions.mMake; }},
      {"keywords", [](SettingsPanel& p) { return p.xmpKeywordsText; }, [](SettingsPanel& p) { return p.xmpKeywordsText; },
       "dngOptions_xmpKeywords", [](ConversionSettings& s) { return s.mConversionOptions.mKeywords; }},
      {"part 1", [](SettingsPanel& p) { return p.fileNamePart1; }, [](SettingsPanel& p) { return p.fileNamePart1; },
       "fileNameOptions_part1", [](ConversionSettings& s) { return s.mFileNamePart1; }},
      {"part 2", [](SettingsPanel& p) { return p.fileNamePart2; }, [](SettingsPanel& p) { return p.fileNamePart2; },
       "fileNameOptions_part2", [](ConversionSettings& s) { return s.mFileNamePart2; }},
      {"part 3", [](SettingsPanel& p) { return p.fileNamePart3; }, [](SettingsPanel& p) { return p.fileNamePart3; },
       "fileNameOptions_part3", [](ConversionSettings& s) { return s.mFileNamePart3; }},
      {"part 4", [](SettingsPanel& p) { return p.fileNamePart4; }, [](SettingsPanel& p) { return p.fileNamePart4; },
       "fileNameOptions_part4", [](ConversionSettings& s) { return s.mFileNamePart4; }},
      {"subfolder", [](SettingsPanel& p) { return p.saveToSubfolderNameText; },
       [](SettingsPanel& p) { return p.saveToSubfolderNameText; }, "saveToOptions_saveToSubfolderName",
       [](ConversionSettings& s) { return s.mSaveToSubfolderName; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Type(c.entry(*panel), c.field(*panel), "Typed 1");
    EXPECT_EQ(c.value(settings()), "Typed 1");
    EXPECT_EQ(shell->ReopenedDefaults()->stringForKey(c.key), "Typed 1");
  }
  // The example is rebuilt from the typed parts.
  EXPECT_EQ(panel->fileNameExampleText->GetLabelText(), "Typed 1Typed 1Typed 1Typed 1.dng");
}

// The start reads the leading integer and clamps it to 0 or more, and the field is rewritten to
// match. For example, "12x" gives 12, " 9" gives 9, "-5" and "abc" give 0, and "99999999999" gives
// 2147483647. The increment is held at 1 or more, so "0" and "-3" both become 1.
TEST_F(SettingsPanelCommitTest, TheSequenceFieldsKeepTheStartAtZeroOrMoreAndTheIncrementAtOneOrMore) {
  struct Case {
    const char* typed;
    const char* shown;
    int stored;
  };
  const Case starts[] = {{"", "0", 0},       {"-", "0", 0},     {"-5", "0", 0},  {"abc", "0", 0},
                         {"42", "42", 42},   {"0", "0", 0},     {"12x", "12", 12}, {" 9", "9", 9},
                         {"99999999999", "2147483647", 2147483647}};
  for (const Case& c : starts) {
    SCOPED_TRACE(std::string("start '") + c.typed + "'");
    Type(panel->sequenceStartText, panel->sequenceStartText, c.typed);
    EXPECT_EQ(panel->sequenceStartText->GetValue(), c.shown);
    EXPECT_EQ(shell->jobQueue().sequenceStart(), c.stored);
    EXPECT_EQ(shell->ReopenedDefaults()->integerForKey("fileNameOptions_sequenceStart"), c.stored);
  }
  const Case increments[] = {{"", "1", 1}, {"0", "1", 1}, {"-3", "1", 1}, {"-", "1", 1}, {"4", "4", 4}};
  for (const Case& c : increments) {
    SCOPED_TRACE(std::string("increment '") + c.typed + "'");
    Type(panel->sequenceIncrementText, panel->sequenceIncrementText, c.typed);
    EXPECT_EQ(panel->sequenceIncrementText->GetValue(), c.shown);
    EXPECT_EQ(settings().mSequenceIncrement, c.stored);
    EXPECT_EQ(shell->ReopenedDefaults()->integerForKey("fileNameOptions_sequenceIncrement"), c.stored);
  }
}

// Start 5 and increment 10 with the sequence number as part 2. "A" takes 5 (shown as "05"), and
// "B" takes 15. The start then moves on to 25, which is shown in the field and stored.
TEST_F(SettingsPanelCommitTest, ATypedIncrementAdvancesTheNextOutputNames) {
  Type(panel->sequenceStartText, panel->sequenceStartText, "5");
  Type(panel->sequenceIncrementText, panel->sequenceIncrementText, "10");
  Type(panel->fileNamePart2, panel->fileNamePart2, "Sequence Number");
  EXPECT_EQ(settings().getOutputName("A"), "A05.dng");
  EXPECT_EQ(settings().getOutputName("B"), "B15.dng");
  EXPECT_EQ(panel->sequenceStartText->GetValue(), "25");
  EXPECT_EQ(defaults().integerForKey("fileNameOptions_sequenceStart"), 25);
}

// A foreign field, the folder path field and null all commit nothing: the settings file is neither
// created nor removed, and part 1 keeps its default "Original Name". The example is still rebuilt
// from the part set only in memory, giving "01.dng".
TEST_F(SettingsPanelCommitTest, AnyOtherFieldChangesNothingButTheExampleIsRebuilt) {
  auto* foreign = new wxTextCtrl(frame, wxID_ANY, "Sequence Number");
  settings().mFileNamePart1 = "Sequence Number";  // not yet shown
  const std::filesystem::path file = defaults().path().ToStdString();
  const bool existed = std::filesystem::exists(file);
  panel->checkKeyDown(foreign);
  panel->checkKeyDown(panel->saveToFolderPathText);
  panel->checkKeyDown(static_cast<wxWindow*>(nullptr));
  EXPECT_EQ(std::filesystem::exists(file), existed);
  EXPECT_EQ(defaults().stringForKey("fileNameOptions_part1"), "Original Name");
  EXPECT_EQ(panel->fileNameExampleText->GetLabelText(), "01.dng");
}

// SetValue sends a change event, but the commit waits until pending events are processed. An empty
// start is then shown as "0" and stored as 0.
TEST_F(SettingsPanelCommitTest, ThePanelsOwnFieldsCommitEveryChangeOfTheirText) {
  panel->modelText->SetValue("E-M1");
  EXPECT_EQ(record().mModel, "camera");  // not while the field is still handling the change
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(record().mModel, "E-M1");
  panel->sequenceStartText->SetValue("");
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(panel->sequenceStartText->GetValue(), "0");
  EXPECT_EQ(defaults().integerForKey("fileNameOptions_sequenceStart"), 0);
  panel->fileNamePart3->SetValue("x");
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(settings().mFileNamePart3, "x");
}

// Choosing a folder sends a folder request with the frame as parent. OK sets the field, its
// tooltip, the setting and the key. Cancel leaves all four unchanged.
TEST_F(SettingsPanelCommitTest, TheFolderChooserSetsThePathOnOkAndNothingOnCancel) {
  chooserAnswer = {true, "/srv/photos/dng"};
  panel->OnSelectUseFolder();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].chooseFolders);
  EXPECT_EQ(requests[0].prompt, "Select Folder");
  EXPECT_EQ(parents[0], frame);
  EXPECT_EQ(panel->saveToFolderPathText->GetValue(), "/srv/photos/dng");
  EXPECT_EQ(panel->saveToFolderPathText->GetToolTipText(), "/srv/photos/dng");
  EXPECT_EQ(settings().mSaveToFolderPath, "/srv/photos/dng");
  EXPECT_EQ(shell->ReopenedDefaults()->stringForKey("saveToOptions_folderPath"), "/srv/photos/dng");

  chooserAnswer = {false, wxString()};
  panel->OnSelectUseFolder();
  EXPECT_EQ(panel->saveToFolderPathText->GetValue(), "/srv/photos/dng");
  EXPECT_EQ(settings().mSaveToFolderPath, "/srv/photos/dng");
  EXPECT_EQ(defaults().stringForKey("saveToOptions_folderPath"), "/srv/photos/dng");
}

TEST_F(SettingsPanelCommitTest, TheButtonOpensTheFolderChooser) {
  // Radio choice 2 is selected before the button is clicked.
  apptest::ChooseRadio(panel->saveToLocationMatrix, 2);
  apptest::SendCommand(panel->selectSaveToFolderButton, wxEVT_BUTTON);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].chooseFolders);
}

// The chooser starts in ApplicationsFolder and asks for a file. A non-executable file is rejected
// with a warning, and nothing is set. An executable file is taken into the field, the tooltip,
// both settings and the key. A cancel changes nothing and adds no alert.
TEST_F(SettingsPanelCommitTest, TheApplicationChooserTakesOnlyProgramsItMayRun) {
  const std::filesystem::path program = shell->folder() / "viewer";
  const std::filesystem::path notes = shell->folder() / "notes.txt";
  std::ofstream(program) << "#!/bin/sh\n";
  std::ofstream(notes) << "text";
  ::chmod(program.c_str(), 0755);
  ::chmod(notes.c_str(), 0644);

  chooserAnswer = {true, wxString(notes.string())};
  apptest::SendCommand(panel->selectOpenWithAppButton, wxEVT_BUTTON);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].chooseFolders);
  EXPECT_EQ(requests[0].prompt, "Select Application");
  EXPECT_EQ(requests[0].startFolder, ApplicationsFolder());
  EXPECT_EQ(panel->openWithAppPathText->GetValue(), "");
  EXPECT_EQ(record().mOpenWithAppPath, "");
  ASSERT_EQ(shell->alerts.size(), 1u);
  EXPECT_EQ(shell->alerts[0].alert.style, AppAlert::kWarning);

  chooserAnswer = {true, wxString(program.string())};
  panel->OnSelectOpenWithApp();
  EXPECT_EQ(panel->openWithAppPathText->GetValue(), wxString(program.string()));
  EXPECT_EQ(panel->openWithAppPathText->GetToolTipText(), wxString(program.string()));
  EXPECT_EQ(record().mOpenWithAppPath, wxString(program.string()));
  EXPECT_EQ(settings().mOpenWithAppPath, wxString(program.string()));
  EXPECT_EQ(shell->ReopenedDefaults()->stringForKey("saveToOptions_openWithAppPath"), wxString(program.string()));

  chooserAnswer = {false, wxString()};
  panel->OnSelectOpenWithApp();
  EXPECT_EQ(record().mOpenWithAppPath, wxString(program.string()));
  EXPECT_EQ(shell->alerts.size(), 1u);
}

// FieldIntegerValue takes an optional sign and clamps to the int range. It stops at the first
// character that is not a digit, so "1e5" reads 1, and an empty string reads 0.
TEST(SettingsPanelHelpers, FieldIntegersReadLikeANumberField) {
  EXPECT_EQ(FieldIntegerValue("17"), 17);
  EXPECT_EQ(FieldIntegerValue("+3"), 3);
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in an
  // int.
  EXPECT_EQ(FieldIntegerValue("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(FieldIntegerValue("-99999999999"), -2147483647 - 1);
  EXPECT_EQ(FieldIntegerValue("1e5"), 1);
  EXPECT_EQ(FieldIntegerValue(""), 0);
}

// The texts of the toggles' alerts.
const char* const kReduceText =
    "This option will slow processing times significantly, but will allow your system to remain more responsive "
    "while running large batch jobs which may take a long time to complete. After completing work in other "
    "software you can switch this option off to return to full speed operation.";
const char* const kAcrossText =
    "Changing this option requires a quit and relaunch of the application to take effect.\n\n"
    "Multiple images will now be loaded and saved asynchronously.";
const char* const kOneByOneText =
    "Changing this option requires a quit and relaunch of the application to take effect.\n\n"
    "This option may slow processing times, but should allow your system to remain more responsive while "
    "processing multiple images, especially for disk access. With this option enabled images will be processed "
    "singly, one after another, rather than having multiple images process simultaneously across available "
    "processor cores. Each image will still take full advantage of multiple cores for processing, but multiple "
    "images will no longer be loaded or saved asynchronously.";

// Turning the option on checks the item, sets the flag, stores the key, and halves
// StageThreadCount, never going below 1. For example, 8 becomes 4 and 1 stays 1. It also shows one
// informational alert with no end handler. Turning it off reverses each effect and adds no alert.
TEST_F(SettingsPanelCommitTest, ReduceProcessorUseOnSetsTheFlagAndAlertsOffBringsNoAlert) {
  wxMenu menu;
  wxMenuItem* item = menu.AppendCheckItem(wxID_ANY, "Reduce");
  SetReduceProcessorUse(false);
  const int full = StageThreadCount();

  panel->ReduceProcessorUseEvt(item);
  EXPECT_TRUE(item->IsChecked());
  EXPECT_TRUE(ReduceProcessorUse());
  EXPECT_TRUE(shell->ReopenedDefaults()->boolForKey(kReduceProcessorUseKey));
  // The next stage of a running job counts half the processors.
  EXPECT_EQ(StageThreadCount(), std::max(1, full / 2));
  ASSERT_EQ(shell->alerts.size(), 1u);
  const AppAlert& a = shell->alerts[0].alert;
  EXPECT_EQ(a.style, AppAlert::kInformational);
  EXPECT_EQ(a.description, "Reduce Processor Utilization");
  EXPECT_EQ(a.recoverySuggestion, kReduceText);
  EXPECT_EQ(a.buttons, std::vector<wxString>{"OK"});
  EXPECT_FALSE(shell->alerts[0].hasEndHandler);

  panel->ReduceProcessorUseEvt(item);
  EXPECT_FALSE(item->IsChecked());
  EXPECT_FALSE(ReduceProcessorUse());
  EXPECT_FALSE(shell->ReopenedDefaults()->boolForKey(kReduceProcessorUseKey));
  EXPECT_EQ(StageThreadCount(), full);
  EXPECT_EQ(shell->alerts.size(), 1u);
}

// The handler goes by the stored setting, which is off, and turns it on. It then shows the item
// checked instead of flipping it back off.
TEST_F(SettingsPanelCommitTest, TheToggleGoesByTheSettingEvenWhenTheMenuHasFlippedItsItemAlready) {
  wxMenu menu;
  wxMenuItem* item = menu.AppendCheckItem(wxID_ANY, "Reduce");
  item->Check(true);  // as a check item shows when its command arrives
  panel->ReduceProcessorUseEvt(item);
  EXPECT_TRUE(item->IsChecked());
  EXPECT_TRUE(ReduceProcessorUse());
  EXPECT_EQ(shell->alerts.size(), 1u);
}

// The option starts on. Turning it off stores false and shows the "Across" alert, while the worker
// count stays unchanged. Turning it back on stores true and shows the one-by-one alert.
TEST_F(SettingsPanelCommitTest, BatchOneByOneTogglesTheSettingWithItsAlerts) {
  wxMenu menu;
  wxMenuItem* item = menu.AppendCheckItem(wxID_ANY, "One by one");
  item->Check(true);  // the registered default is on
  const size_t queuedWorkers = shell->jobQueue().jobProcessorQueue().operationCount();

  panel->BatchOneByOneEvt(item);
  EXPECT_FALSE(item->IsChecked());
  EXPECT_FALSE(shell->ReopenedDefaults()->boolForKey(kBatchImagesOneByOneKey));
  ASSERT_EQ(shell->alerts.size(), 1u);
  EXPECT_EQ(shell->alerts[0].alert.style, AppAlert::kInformational);
  EXPECT_EQ(shell->alerts[0].alert.description, "Batch Images Across All Processors");
  EXPECT_EQ(shell->alerts[0].alert.recoverySuggestion, kAcrossText);
  EXPECT_EQ(shell->alerts[0].alert.buttons, std::vector<wxString>{"OK"});
  // The workers stay as they are until the next launch.
  EXPECT_EQ(shell->jobQueue().jobProcessorQueue().operationCount(), queuedWorkers);

  panel->BatchOneByOneEvt(item);
  EXPECT_TRUE(item->IsChecked());
  EXPECT_TRUE(shell->ReopenedDefaults()->boolForKey(kBatchImagesOneByOneKey));
  ASSERT_EQ(shell->alerts.size(), 2u);
  EXPECT_EQ(shell->alerts[1].alert.description, "Batch Images One by One");
  EXPECT_EQ(shell->alerts[1].alert.recoverySuggestion, kOneByOneText);
}

}  // namespace

// The application delegate's launch and termination: workers, settings into the process, the fatal alert,
// the remaining-jobs question on quitting and closing, and the key-down commit.
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "AppDelegateTestSupport.h"
#include "app/AppMenus.h"
#include "app/LogWindow.h"
#include "app/MainWindow.h"
#include "app/SettingsPanel.h"
#include "jobs/JobStatusPresenter.h"
#include "jobs/SettingsKeys.h"
#include "platform/FaultPoints.h"
#include "platform/Processors.h"
#include "xmp/XmpToolkit.h"

namespace {

namespace fs = std::filesystem;
using apptest::DelegateTest;
using apptest::Pump;
using apptest::PumpUntil;

TEST_F(DelegateTest, WorkerCountFollowsOneByOneAndTheCores) {
  struct Case {
    const char* name;
    std::optional<bool> oneByOne;  // none: the registered default
    int cores;
    std::vector<int32_t> workers;
  };
  const Case cases[] = {
      {"default settings", std::nullopt, 8, {1}},
      {"one by one off, 8 cores", false, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"one by one off, 3 cores", false, 3, {1, 2, 3}},
      {"one by one off, cores unknown", false, 0, {1}},
      {"one by one on, 8 cores", true, 8, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(mDir / "config" / "settings.ini", ec);
    if (c.oneByOne) StoreBool(kBatchImagesOneByOneKey, *c.oneByOne);
    Launch(Config(c.cores));
    std::vector<int32_t> numbers = WorkerNumbers();
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, c.workers);
    if (delegate->menus() && delegate->menus()->processImagesOneByOneMenuItem()) {
      EXPECT_EQ(delegate->menus()->processImagesOneByOneMenuItem()->IsChecked(), c.oneByOne.value_or(true));
    }
    delegate.reset();
  }
}

TEST_F(DelegateTest, ReduceProcessorUseReachesTheProcessAndItsMenuItem) {
  for (bool on : {true, false}) {
    StoreBool(kReduceProcessorUseKey, on);
    Launch();
    EXPECT_EQ(ReduceProcessorUse(), on);
    if (delegate->menus() && delegate->menus()->reduceProcessorUtilizationMenuItem()) {
      EXPECT_EQ(delegate->menus()->reduceProcessorUtilizationMenuItem()->IsChecked(), on);
    }
    delegate.reset();
  }
  SetReduceProcessorUse(false);
}

TEST_F(DelegateTest, LaunchShowsTheWindowIdleWithTheLogShowingEveryLine) {
  Launch();
  ASSERT_NE(delegate->window(), nullptr);
  EXPECT_TRUE(delegate->window()->IsShown());
  EXPECT_EQ(delegate->mainWindow(), delegate->window());
  EXPECT_FALSE(delegate->statusPresenter().logOnlyErrors());
  EXPECT_EQ(delegate->window()->statusText()->GetLabel(), "Idle");
  EXPECT_FALSE(delegate->window()->cancelJobsButton()->IsEnabled());
  EXPECT_EQ(delegate->window()->GetTitle(), kApplicationDisplayName);
  EXPECT_TRUE(modalAlerts.empty());
  EXPECT_EQ(terminateCalls, 0);
}

// Settings that cannot be stored (a folder stands where their lock file should be) are said once in the log,
// in the program's words, however many changes fail; the window opens the log for it.
TEST_F(DelegateTest, SettingsThatCannotBeStoredAreSaidOnceInTheLog) {
  const std::string settings = SettingsPath().ToStdString();
  fs::create_directories(settings + ".lock");
  Launch();
  EXPECT_FALSE(delegate->userDefaults().setInteger(2, "dngOptions_previewSize"));
  EXPECT_FALSE(delegate->userDefaults().setInteger(3, "dngOptions_previewSize"));
  Pump();
  const wxString line = wxString::FromUTF8("settings could not be stored in \"" + settings + "\": the lock file \"" +
                                           settings + ".lock\" cannot be used: is a directory; changes are kept "
                                           "until the program ends\n");
  const wxString log = delegate->logWindow()->logText()->GetValue();
  EXPECT_EQ(log.Freq('\n'), 1u) << log;
  EXPECT_NE(log.Find(line), wxNOT_FOUND) << log;
  EXPECT_TRUE(delegate->logWindow()->isLogWindowVisible());
  // What the window shows is what was asked.
  EXPECT_EQ(delegate->userDefaults().integerForKey("dngOptions_previewSize"), 3);
}

TEST_F(DelegateTest, MissingJobInfrastructureShowsTheFatalAlertAndEnds) {
  AppDelegateConfig config = Config();
  config.makeJobQueue = []() -> std::unique_ptr<JobQueue> { return nullptr; };
  Launch(std::move(config));
  ASSERT_EQ(modalAlerts.size(), 1u);
  EXPECT_EQ(modalAlerts[0].description, "Fatal Error");
  EXPECT_EQ(modalAlerts[0].recoverySuggestion, "Could not allocate threads for processing. Application will now exit.");
  EXPECT_EQ(modalAlerts[0].style, AppAlert::kCritical);
  EXPECT_EQ(modalAlerts[0].buttons, std::vector<wxString>{"OK"});
  EXPECT_TRUE(delegate->terminationRequested());
  EXPECT_EQ(terminateCalls, 1);
  EXPECT_TRUE(alerts.empty());
  // Quitting asks nothing without a job queue.
  EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::kTerminateNow);
}

// At a limit on threads: without the job data's thread, or without a single worker, the launch ends with the
// fatal alert instead of the program ending on an exception; fewer workers than cores still make a window.
TEST_F(DelegateTest, ThreadsThatCannotStartEndTheLaunchOnlyWhenNoWorkerStarts) {
  struct Case {
    const char* name;
    int64_t starts;  // thread starts that succeed: the job data's thread first, then the workers
    bool launched;
    std::vector<int32_t> workers;
  };
  const Case cases[] = {
      {"no thread at all", 0, false, {}},
      {"no worker", 1, false, {}},
      {"one worker of eight", 2, true, {1}},
      {"three workers of eight", 4, true, {1, 2, 3}},
  };
  StoreBool(kBatchImagesOneByOneKey, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modalAlerts.clear();
    terminateCalls = 0;
    {
      const ScopedFault starts(FaultPoint::kThreadStart, c.starts);
      Launch(Config(8));
    }
    if (c.launched) {
      EXPECT_TRUE(modalAlerts.empty());
      EXPECT_EQ(terminateCalls, 0);
      ASSERT_NE(delegate->window(), nullptr);
      EXPECT_TRUE(delegate->window()->IsShown());
      std::vector<int32_t> numbers = WorkerNumbers();
      std::sort(numbers.begin(), numbers.end());
      EXPECT_EQ(numbers, c.workers);
    } else {
      ASSERT_EQ(modalAlerts.size(), 1u);
      EXPECT_EQ(modalAlerts[0].description, "Fatal Error");
      EXPECT_EQ(modalAlerts[0].recoverySuggestion,
                "Could not allocate threads for processing. Application will now exit.");
      EXPECT_TRUE(delegate->terminationRequested());
      EXPECT_EQ(terminateCalls, 1);
    }
    delegate.reset();
  }
}

TEST_F(DelegateTest, QuittingWithoutJobsAsksNothing) {
  Launch();
  EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::kTerminateNow);
  delegate->terminate();
  Pump();
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(delegate->terminationRequested());
  EXPECT_EQ(terminateCalls, 1);
}

TEST_F(DelegateTest, QuittingWithJobsAndAnsweringNoKeepsConverting) {
  Launch();
  delegate->applicationOpenOnMain({MakeFile("A.ORF"), MakeFile("B.ORF")});
  ASSERT_TRUE(stages.gate->waitForArrivals(1));

  onAlert = [](const AppAlert&) { return 1001; };
  delegate->terminate();
  ASSERT_TRUE(PumpUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].description, "Processing jobs remain in queue.");
  EXPECT_EQ(alerts[0].recoverySuggestion, "Cancel all processing and quit?");
  EXPECT_EQ(alerts[0].style, AppAlert::kInformational);
  EXPECT_EQ(alerts[0].buttons, (std::vector<wxString>{"Yes", "No"}));
  Pump();
  EXPECT_FALSE(delegate->terminationRequested());
  EXPECT_EQ(terminateCalls, 0);
  EXPECT_EQ(delegate->jobQueue().totalProcessingJobs(), 2u);

  // The jobs go on to the end.
  stages.gate->open(2);
  ASSERT_TRUE(PumpUntil([&] { return delegate->jobQueue().totalProcessingJobs() == 0; }));
  EXPECT_EQ(ReadPaths().size(), 2u);
  EXPECT_EQ(WorkerNumbers(), std::vector<int32_t>{1});
}

TEST_F(DelegateTest, QuittingWithJobsAndAnsweringYesStopsTheWorkersAndEnds) {
  Launch();
  delegate->applicationOpenOnMain({MakeFile("A.ORF"), MakeFile("B.ORF"), MakeFile("C.ORF")});
  ASSERT_TRUE(stages.gate->waitForArrivals(1));
  // The running stage ends once the workers are told to stop; the worker stops before its next step.
  std::thread opener;
  onAlert = [&](const AppAlert&) {
    opener = OpenGateWhenWorkersAreCancelled();
    return 1000;
  };
  EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::kTerminateLater);
  ASSERT_TRUE(PumpUntil([&] { return delegate->terminationRequested(); }));
  opener.join();
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_EQ(delegate->jobQueue().totalProcessingJobs(), 0u);
  EXPECT_EQ(delegate->jobQueue().jobProcessorQueue().operationCount(), 0u);
  EXPECT_EQ(ReadPaths().size(), 1u);  // the two queued jobs never started
  EXPECT_EQ(terminateCalls, 1);
}

TEST_F(DelegateTest, ClosingTheWindowWithJobsAndAnsweringYesEmptiesTheQueueAndQuits) {
  Launch();
  delegate->applicationOpenOnMain({MakeFile("A.ORF"), MakeFile("B.ORF"), MakeFile("C.ORF")});
  ASSERT_TRUE(stages.gate->waitForArrivals(1));
  std::thread opener;
  onAlert = [&](const AppAlert&) {
    opener = OpenGateWhenWorkersAreCancelled();
    return 1000;
  };
  wxWeakRef<NXLMainWindow> window(delegate->window());
  // The close is refused for now; the question follows.
  EXPECT_FALSE(window->Close());
  EXPECT_TRUE(window);
  ASSERT_TRUE(PumpUntil([&] { return !window; }));
  opener.join();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].description, "Processing jobs remain in queue.");
  EXPECT_EQ(delegate->jobQueue().totalProcessingJobs(), 0u);
  EXPECT_EQ(delegate->jobQueue().jobProcessorQueue().operationCount(), 0u);
  EXPECT_EQ(ReadPaths().size(), 1u);
  bool saved = false;
  for (const std::string& call : stages.calls->calls()) saved = saved || call.rfind("save ", 0) == 0;
  EXPECT_FALSE(saved);  // the running job stopped at its next step
  EXPECT_TRUE(delegate->terminationRequested());
  EXPECT_EQ(terminateCalls, 1);
}

TEST_F(DelegateTest, ClosingTheWindowWithJobsAndAnsweringNoKeepsItOpen) {
  Launch();
  delegate->applicationOpenOnMain({MakeFile("A.ORF")});
  ASSERT_TRUE(stages.gate->waitForArrivals(1));
  onAlert = [](const AppAlert&) { return 1001; };
  wxWeakRef<NXLMainWindow> window(delegate->window());
  EXPECT_FALSE(window->Close());
  ASSERT_TRUE(PumpUntil([&] { return !alerts.empty(); }));
  Pump();
  EXPECT_TRUE(window);
  EXPECT_FALSE(delegate->terminationRequested());
  EXPECT_EQ(delegate->jobQueue().totalProcessingJobs(), 1u);
}

TEST_F(DelegateTest, ClosingTheWindowWithoutJobsQuitsWithoutAsking) {
  Launch();
  wxWeakRef<NXLMainWindow> window(delegate->window());
  EXPECT_TRUE(window->Close());
  ASSERT_TRUE(PumpUntil([&] { return !window; }));
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(terminateCalls, 1);
}

TEST_F(DelegateTest, TerminationStopsTheWorkersAndLeavesTheXmpToolkitUsable) {
  StoreBool(kBatchImagesOneByOneKey, false);
  Launch(Config(4));
  EXPECT_EQ(delegate->jobQueue().jobProcessorQueue().operationCount(), 4u);
  delegate->applicationWillTerminate();
  EXPECT_EQ(delegate->jobQueue().jobProcessorQueue().operationCount(), 0u);
  // The test program's own initialisation of the toolkit still holds: the delegate balanced its own.
  SXMPMeta meta;
  meta.SetProperty(kXMP_NS_XMP, "CreatorTool", "talvoren");
  std::string value;
  EXPECT_TRUE(meta.GetProperty(kXMP_NS_XMP, "CreatorTool", &value, nullptr));
}

// Key-down events as the window system delivers them to a text field.
void TypeKey(wxTextCtrl* field, int key) {
  wxKeyEvent event(wxEVT_KEY_DOWN);
  event.m_keyCode = key;
  event.SetEventObject(field);
  event.SetId(field->GetId());
  field->GetEventHandler()->ProcessEvent(event);
}

TEST_F(DelegateTest, KeysTypedInAMainWindowFieldCommitAfterEveryKeyOthersDoNot) {
  Launch();
  std::vector<wxTextCtrl*> committed;
  delegate->setKeyDownCommit([&](wxTextCtrl* field) {
    committed.push_back(field);
    EXPECT_EQ(field->GetValue(), "ab");  // the key has reached the field first
  });

  SettingsPanel* panel = delegate->settingsPanel();
  ASSERT_NE(panel, nullptr);
  auto* page = new wxPanel(panel);
  panel->AddPage(page, "Test");
  auto* field = new wxTextCtrl(page, wxID_ANY);
  TypeKey(field, 'A');
  field->ChangeValue("ab");
  EXPECT_TRUE(committed.empty());  // scheduled, not run inside the key event
  Pump();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0], field);

  TypeKey(field, 'B');
  Pump();
  EXPECT_EQ(committed.size(), 2u);

  // A field of the log window.
  auto* logField = new wxTextCtrl(delegate->logWindow(), wxID_ANY);
  TypeKey(logField, 'C');
  Pump();
  EXPECT_EQ(committed.size(), 2u);

  // A field destroyed before its commit runs is left alone.
  auto* shortLived = new wxTextCtrl(page, wxID_ANY);
  TypeKey(shortLived, 'D');
  delete shortLived;
  Pump();
  EXPECT_EQ(committed.size(), 2u);

  // After termination the monitor is gone.
  committed.clear();
  delegate->applicationWillTerminate();
  TypeKey(field, 'E');
  Pump();
  EXPECT_TRUE(committed.empty());
}

}  // namespace

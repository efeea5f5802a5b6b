// Test helpers for the application delegate and the main window: a temporary settings folder, dialogs that
// answer without a person, stand-in stages and an event pump.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/image.h>

#include "app/AppDelegate.h"
#include "jobs/JobProcessorOperation.h"
#include "jobs/JobQueue.h"
#include "jobs/JobTestSupport.h"
#include "jobs/UserDefaults.h"

namespace apptest {

namespace fs = std::filesystem;

// Runs the event loop's pending work until `done` holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    wxTheApp->Yield(true);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs the pending work a few times.
inline void Pump(int rounds = 5) {
  for (int i = 0; i < rounds; ++i) {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The workers' stages: every stage succeeds at once, except the demosaic, which waits at the gate.
// (or, with gateRead, the reader, before any task of the job is counted).
struct GatedStages {
  std::shared_ptr<jobtest::CallLog> calls = std::make_shared<jobtest::CallLog>();
  std::shared_ptr<jobtest::Gate> gate = std::make_shared<jobtest::Gate>();
  bool gated = true;
  bool gateRead = false;

  JobStageFunctions stages() const {
    JobStageFunctions s = jobtest::RecordingStages(calls);
    if (gated && gateRead) {
      auto inner = s.readRawFile;
      auto g = gate;
      s.readRawFile = [inner, g](auto&&... args) {
        g->arriveAndWait();
        return inner(args...);
      };
    } else if (gated) {
      auto inner = s.demosaicRawImage;
      auto g = gate;
      s.demosaicRawImage = [inner, g](RawImageContext* ctx, int type) {
        g->arriveAndWait();
        return inner(ctx, type);
      };
    }
    return s;
  }
};

// A fresh settings folder and dialogs that record what they were asked.
class DelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talvoren-app-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    fs::create_directories(mDir / "config");
    fs::create_directories(mDir / "photos");
    setenv("XDG_CONFIG_HOME", (mDir / "config").c_str(), 1);
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);

    mSavedDialogs = CurrentWindowDialogs();
    WindowDialogs& dialogs = CurrentWindowDialogs();
    dialogs.runAlertSheet = [this](wxWindow*, const AppAlert& alert) {
      alerts.push_back(alert);
      if (onAlert) return onAlert(alert);
      return 1000;
    };
    dialogs.runModalAlert = [this](const AppAlert& alert) {
      modalAlerts.push_back(alert);
      return 1000;
    };
    dialogs.runOpenPanel = [this](wxWindow*, const wxString& start) {
      openPanelStarts.push_back(start);
      OpenPanelResult result;
      if (!openPanelAnswers.empty()) {
        result = openPanelAnswers.front();
        openPanelAnswers.pop_front();
      }
      return result;
    };
  }

  void TearDown() override {
    stages.gate->open(1000);
    delegate.reset();
    Pump();
    CurrentWindowDialogs() = mSavedDialogs;
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  wxString SettingsPath() const { return wxString::FromUTF8((mDir / "config" / "settings.ini").string()); }

  // Stores settings before the launch.
  void StoreBool(const char* key, bool value) {
    UserDefaults defaults(SettingsPath());
    defaults.setBool(value, key);
  }
  void StoreInteger(const char* key, int32_t value) {
    UserDefaults defaults(SettingsPath());
    defaults.setInteger(value, key);
  }

  AppDelegateConfig Config(int cores = 8) {
    AppDelegateConfig config;
    config.settingsPath = SettingsPath();
    config.physicalCoreCount = [cores] { return cores; };
    config.stages = stages.stages();
    config.terminateApplication = [this] { ++terminateCalls; };
    return config;
  }

  // Builds the delegate and its window; `beforeLaunchEnds` runs between the window and the rest of the launch.
  void Launch(AppDelegateConfig config, const std::function<void()>& beforeLaunchEnds = {}) {
    delegate = std::make_unique<AppDelegate>(std::move(config));
    delegate->applicationWillFinishLaunching();
    delegate->createMainWindow();
    if (beforeLaunchEnds) beforeLaunchEnds();
    delegate->applicationDidFinishLaunching();
  }
  void Launch() { Launch(Config()); }

  // An (empty) raw file in the photos folder.
  wxString MakeFile(const std::string& name) {
    const fs::path path = mDir / "photos" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "raw";
    return wxString::FromUTF8(path.string());
  }

  std::vector<int32_t> WorkerNumbers() {
    std::vector<int32_t> numbers;
    for (const auto& op : delegate->jobQueue().jobProcessorQueue().operations()) {
      if (auto* worker = dynamic_cast<JobProcessorOperation*>(op.get())) numbers.push_back(worker->threadNumber());
    }
    return numbers;
  }

  // Opens the gate once every worker has been told to stop (from a helper thread, as the main thread is
  // then blocked waiting for the workers).
  std::thread OpenGateWhenWorkersAreCancelled() {
    JobQueue* queue = &delegate->jobQueue();
    auto gate = stages.gate;
    return std::thread([queue, gate] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        bool allCancelled = true;
        for (const auto& op : queue->jobProcessorQueue().operations()) allCancelled = allCancelled && op->isCancelled();
        if (allCancelled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      gate->open(1000);
    });
  }

  // The source paths that reached the reader, in order.
  std::vector<std::string> ReadPaths() const {
    std::vector<std::string> paths;
    for (const std::string& call : stages.calls->calls()) {
      if (call.rfind("read ", 0) == 0) paths.push_back(call.substr(5, call.find(" xmp=") - 5));
    }
    return paths;
  }

  fs::path mDir;
  GatedStages stages;
  std::unique_ptr<AppDelegate> delegate;
  std::vector<AppAlert> alerts;
  std::vector<AppAlert> modalAlerts;
  std::function<int(const AppAlert&)> onAlert;
  std::vector<wxString> openPanelStarts;
  std::deque<OpenPanelResult> openPanelAnswers;
  int terminateCalls = 0;

 private:
  WindowDialogs mSavedDialogs;
};

}  // namespace apptest

// A settings file in a private temporary folder, a job queue that no worker takes from, and the settings
// object over both.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jobs/ConversionSettings.h"
#include "jobs/JobQueue.h"
#include "jobs/ProcessingJob.h"
#include "jobs/SettingsKeys.h"
#include "jobs/UserDefaults.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace settingstest {

inline std::filesystem::path MakeTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvoren-settings-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    settingsPath = folder / "config" / "talvoren" / "settings.ini";
    Reopen();
  }
  void TearDown() override {
    settings.reset();
    if (queue) {
      queue->stopProcessing();
      mainQueue.drain();
    }
    queue.reset();
    defaults.reset();
    std::filesystem::remove_all(folder);
  }

  // Opens the settings file anew, as a new launch would.
  void Reopen() {
    settings.reset();
    queue.reset();
    defaults = std::make_unique<UserDefaults>(wxString(settingsPath.string()));
    defaults->registerDefaults(RegisteredSettingsDefaults());
    defaults->registerAllowedValues(IsAllowedSettingValue);
    queue = std::make_unique<JobQueue>(JobNotificationTarget{&mainQueue, &center});
    settings = std::make_unique<ConversionSettings>(*defaults, *queue);
    settings->setupOptionsPanel();
  }

  // Takes every queued job off the queue (no worker runs in these tests).
  std::vector<std::unique_ptr<TalvorenProcessingJob>> TakeJobs() {
    std::vector<std::unique_ptr<TalvorenProcessingJob>> jobs;
    while (queue->totalProcessingJobs() > jobs.size()) {
      jobs.emplace_back(queue->removeJobFromProcessingQueue());
      if (!jobs.back()) break;
    }
    return jobs;
  }

  std::filesystem::path folder;
  std::filesystem::path settingsPath;
  DispatchMainQueue mainQueue;
  NotificationCenter center;
  std::unique_ptr<UserDefaults> defaults;
  std::unique_ptr<JobQueue> queue;
  std::unique_ptr<ConversionSettings> settings;
};

}  // namespace settingstest

// A control group of its own for a program a test runs, under one controller (memory, pids): cgroup v2 where
// the unified hierarchy offers the controller (handed down to the new group), else v1's hierarchy of it. Made
// by the superuser only; removed when the test ends (its processes have ended by then).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/FileText.h"

class TestCgroup {
 public:
  explicit TestCgroup(const std::string& controller) {
    namespace fs = std::filesystem;
    const std::string name = "talvoren-test-" + controller + "-" + std::to_string(::getpid());
    const fs::path v2 = "/sys/fs/cgroup";
    const fs::path v1 = v2 / controller;
    if (::geteuid() != 0) {
      mWhy = "not the superuser";
    } else if (Read(v2 / "cgroup.controllers").find(controller) != std::string::npos) {
      if (Read(v2 / "cgroup.subtree_control").find(controller) == std::string::npos &&
          !Write(v2 / "cgroup.subtree_control", "+" + controller)) {
        mWhy = "cannot enable the " + controller + " controller for new cgroups";
        return;
      }
      Make(v2 / name);
      mV2 = true;
    } else if (fs::exists(v1 / "cgroup.procs")) {
      Make(v1 / name);
    } else {
      mWhy = "no " + controller + " controller";
    }
  }
  ~TestCgroup() {
    if (!mFolder.empty()) ::rmdir(mFolder.c_str());
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool ok() const { return mWhy.empty(); }
  const std::string& why() const { return mWhy; }
  bool v2() const { return mV2; }
  // The file a shell writes its process number into to join the group.
  std::string procs() const { return (mFolder / "cgroup.procs").string(); }

  // One of the group's files ("pids.max", "memory.events").
  bool set(const std::string& file, const std::string& value) const { return Write(mFolder / file, value); }
  std::string get(const std::string& file) const { return Read(mFolder / file); }

  // Marks the group unusable for the test, with the reason.
  void fail(const std::string& why) { mWhy = why; }

 private:
  static bool Write(const std::filesystem::path& file, const std::string& value) {
    std::ofstream out(file);
    out << value;
    out.close();
    return out.good();
  }
  static std::string Read(const std::filesystem::path& file) {
    std::string text = Slurp(file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void Make(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0) {
      mWhy = std::string("cannot make a cgroup: ") + std::strerror(errno);
      return;
    }
    mFolder = folder;
  }

  std::filesystem::path mFolder;
  std::string mWhy;
  bool mV2 = false;
};

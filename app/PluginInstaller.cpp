#include "app/PluginInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>

#include "app/AppResources.h"
#include "app/AppShell.h"

namespace {

// Deeper trees than this are not removed (each level holds one open descriptor).
constexpr int kMaxRemoveDepth = 200;

std::string NativePath(const wxString& path) { return std::string(path.fn_str()); }

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : mFd(fd) {}
  ~ScopedFd() {
    if (mFd >= 0) close(mFd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return mFd; }

 private:
  int mFd;
};

// Removes the entry `name` of the folder `parentFd` with everything inside it. Symbolic links are removed as
// links: the walk never leaves the tree through one, and opening each folder with O_NOFOLLOW keeps a link
// that replaces a folder during the walk from being entered either. True when nothing is left.
bool RemoveTreeAt(int parentFd, const char* name, int depth) {
  struct stat st{};
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
  if (depth > kMaxRemoveDepth) return false;

  const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  std::vector<std::string> entries;
  while (const dirent* entry = readdir(dir)) {
    const std::string entryName = entry->d_name;
    if (entryName != "." && entryName != "..") entries.push_back(entryName);
  }
  bool removed = true;
  for (const std::string& entryName : entries) removed = RemoveTreeAt(dirfd(dir), entryName.c_str(), depth + 1) && removed;
  closedir(dir);
  if (!removed) return false;
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Clears the way for a new copy at `name` inside `parentFd`: an installed folder is removed with its contents
// and a symbolic link to a folder is removed as a link. Anything else stays (the copy then fails on it).
void RemoveInstalledCopy(int parentFd, const char* name) {
  struct stat st{};
  if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    RemoveTreeAt(parentFd, name, 0);
  } else if (S_ISLNK(st.st_mode)) {
    struct stat target{};
    if (fstatat(parentFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) unlinkat(parentFd, name, 0);
  }
}

wxString HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return wxString(home, wxConvFile);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir == '/') {
    return wxString(pw->pw_dir, wxConvFile);
  }
  return wxString();
}

}  // namespace

wxString ApplicationSupportFolder() {
  wxString folder;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    folder = wxString(data, wxConvFile);
  } else {
    const wxString home = HomeFolder();
    if (home.empty()) return wxString();
    folder = home + "/.local/share";
  }
  while (folder.length() > 1 && folder.EndsWith("/")) folder.RemoveLast();
  const wxLogNull quiet;  // a folder that cannot be made is answered by the alert, not by a log message
  if (!wxFileName::DirExists(folder) && !wxFileName::Mkdir(folder, 0700, wxPATH_MKDIR_FULL)) return wxString();
  return wxFileName::DirExists(folder) ? folder : wxString();
}

PluginInstallResult InstallPluginBundle(const wxString& bundlePath, const wxString& appSupport) {
  if (bundlePath.empty() || appSupport.empty()) return PluginInstallResult::kResourceMissing;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path bundle(NativePath(bundlePath));
  if (!fs::is_directory(bundle, ec)) return PluginInstallResult::kResourceMissing;
  fs::path bundleName = bundle.filename();
  if (bundleName.empty()) bundleName = bundle.parent_path().filename();
  if (bundleName.empty() || bundleName == "." || bundleName == "..") return PluginInstallResult::kResourceMissing;

  // The modules folder is made only when nothing is there, and never its parents: without Lightroom's own
  // folders the copy fails and the alert asks for Lightroom to be installed.
  const std::string modules = NativePath(appSupport) + "/" + kLightroomModulesFolder;
  struct stat st{};
  if (lstat(modules.c_str(), &st) != 0 && errno == ENOENT) mkdir(modules.c_str(), 0755);
  const ScopedFd modulesFd(open(modules.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (modulesFd.get() < 0) return PluginInstallResult::kCopyFailed;

  const std::string destinationName = bundleName.string();
  RemoveInstalledCopy(modulesFd.get(), destinationName.c_str());

  // Assemble the copy under a hidden name beside the destination, then move it into place in one step.
  std::string staging = modules + "/." + destinationName + "-XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) return PluginInstallResult::kCopyFailed;
  const std::string stagingName = fs::path(staging).filename().string();
  bool copied = true;
  struct stat bundleStat{};
  if (stat(bundle.c_str(), &bundleStat) == 0) {
    fchmodat(modulesFd.get(), stagingName.c_str(), (bundleStat.st_mode & 07777) | S_IRWXU, 0);
  }
  fs::copy(bundle, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) copied = false;
  if (copied && renameat(modulesFd.get(), stagingName.c_str(), modulesFd.get(), destinationName.c_str()) != 0) {
    copied = false;
  }
  if (!copied) {
    RemoveTreeAt(modulesFd.get(), stagingName.c_str(), 0);
    return PluginInstallResult::kCopyFailed;
  }
  return PluginInstallResult::kInstalled;
}

AppAlert PluginInstallAlert(PluginInstallResult result) {
  switch (result) {
    case PluginInstallResult::kInstalled:
      return {AppAlert::kInformational, "Lightroom Plug-in Installed.",
              "Talvoren Q-Nexalith commands will now be available from the \"Plug-In Extras\" item found in both "
              "Lightroom's File and Library menus. You may need to quit and restart Lightroom if it was already "
              "running for the items to appear.",
              {"OK"}};
    case PluginInstallResult::kCopyFailed:
      return {AppAlert::kWarning, "Install Lightroom Plug-in Error.",
              "Unable to copy the Lightroom plug-in data to Lightroom's plug-in folder. Make sure Lightroom 4 or "
              "later is installed on your system prior to installing the plug-in.",
              {"OK"}};
    case PluginInstallResult::kResourceMissing:
      break;
  }
  return {AppAlert::kWarning, "Install Lightroom Plug-in Error.",
          "Unable to load the Lightroom plug-in data from resources.", {"OK"}};
}

PluginInstallResult InstallLightroomPlugIn(AppShell& shell) {
  const wxString bundle = AppResourcePath(kPluginResourceName, kPluginResourceType);
  const wxString appSupport = ApplicationSupportFolder();
  const PluginInstallResult result = (bundle.empty() || appSupport.empty())
                                         ? PluginInstallResult::kResourceMissing
                                         : InstallPluginBundle(bundle, appSupport);
  shell.showAlertSheet(PluginInstallAlert(result));
  return result;
}

// Intake of files and planning of their destinations.
#include "jobs/FileIntake.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>


#include "jobs/ConversionSettings.h"
#include "jobs/JobNotifications.h"
#include "jobs/JobQueue.h"
#include "jobs/ProcessingJob.h"
#include "platform/JobMessages.h"
#include "raw/RawFileReader.h"

namespace {

enum class FileKind { kRaw, kExternalEdit, kSkipped, kUnsupported };

FileKind Classify(const wxFileName& file) {
  wxString ext = file.GetExt().Lower();
  if (ext == "orf" || ext == "ori") return FileKind::kRaw;
  if (ext == "dng" || ext == "tif" || ext == "tiff") return FileKind::kExternalEdit;
  if (file.GetFullName() == "LaunchHelper.txt") return FileKind::kSkipped;
  if (ext == "xmp" || ext == "xml" || ext == "exif" || ext == "mie" || ext == "exv" || ext == "txt") {
    return FileKind::kSkipped;
  }
  return FileKind::kUnsupported;
}

bool IsRawName(const wxString& name) {
  wxString ext = wxFileName(name).GetExt().Lower();
  return ext == "orf" || ext == "ori";
}

// Folders that the platform shows as single documents; their contents are not walked.
bool IsPackage(const wxString& name) {
  static const char* const kPackageExtensions[] = {"app", "bundle", "framework", "plugin", "lrplugin",
                                                   "photoslibrary", "pkg"};
  wxString ext = wxFileName(name).GetExt().Lower();
  return std::any_of(std::begin(kPackageExtensions), std::end(kPackageExtensions),
                     [&](const char* e) { return ext == e; });
}

// Walks a folder opened through `anchor`, a folder held open, by `fromAnchor`, a path short enough to be
// opened from it. Whole paths may be longer than the system opens (PATH_MAX): a folder whose children could
// pass that becomes the anchor of its children, so the walk reaches every level while it holds open only one
// folder per PATH_MAX of depth. `folder` is the whole path, for the list and the lines.
void WalkFolder(int anchor, const std::string& fromAnchor, const wxString& folder,
                std::set<std::pair<dev_t, ino_t>>& visited, std::vector<wxString>& out,
                std::vector<FolderProblem>* problems) {
  // The C library rather than wxDir, which reports a folder it cannot open through wx's log.
  const int fd = ::openat(anchor, fromAnchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (problems != nullptr) problems->push_back({folder, errno});
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) {  // already walked: a link loop
    ::close(fd);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    if (problems != nullptr) problems->push_back({folder, errno});
    ::close(fd);
    return;
  }
  std::vector<std::pair<wxString, std::string>> entries;  // text and bytes of each name
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // hidden entries, and "." and ".."
    entries.emplace_back(wxString(entry->d_name, wxConvFile), entry->d_name);
  }
  std::sort(entries.begin(), entries.end());
  const bool anchorsChildren = fromAnchor.size() + 2 + NAME_MAX >= PATH_MAX;
  if (!anchorsChildren) {
    ::closedir(dir);
    dir = nullptr;
  }
  for (const auto& [entry, bytes] : entries) {
    if (entry.empty()) continue;  // a name that does not convert
    const wxString path = folder + "/" + entry;
    const int childAnchor = anchorsChildren ? ::dirfd(dir) : anchor;
    const std::string childFromAnchor = anchorsChildren ? bytes : fromAnchor + "/" + bytes;
    struct stat entryStat {};
    if (::fstatat(childAnchor, childFromAnchor.c_str(), &entryStat, 0) == 0 && S_ISDIR(entryStat.st_mode)) {
      if (!IsPackage(entry)) WalkFolder(childAnchor, childFromAnchor, path, visited, out, problems);
    } else if (IsRawName(entry)) {
      out.push_back(path);
    }
  }
  if (dir != nullptr) ::closedir(dir);
}

}  // namespace

FileIntake::FileIntake(ConversionSettings& settings, JobQueue& jobQueue, AlertPresenter alerts,
                       ExternalEditHandler externalEdits)
    : mSettings(settings), mJobQueue(jobQueue), mAlerts(std::move(alerts)), mExternalEdits(std::move(externalEdits)) {}

void FileIntake::openFiles(const std::vector<wxString>& paths, bool filterByExt, int trimDirs) {
  (void)trimDirs;  // every caller passes -1: no leading folders are trimmed
  std::map<wxString, wxString> checkedFolders;  // folder -> its problem, empty when it can be written
  std::map<std::pair<dev_t, ino_t>, wxString> queued;  // raw files queued by this call, by their identity
  for (const wxString& path : paths) {
    // Absolute before anything is planned from it: a folder planned from a bare file name would otherwise
    // start at the file system's root.
    wxFileName file(AbsolutePath(path));
    if (!IsFileReadable(file)) continue;
    FileKind kind = filterByExt ? Classify(file) : FileKind::kRaw;
    switch (kind) {
      case FileKind::kRaw: {
        // One file named twice (a folder and a file in it, two spellings of one path, a hard link) is
        // converted once: a second job would only write a copy beside the first under another name.
        struct stat st {};
        if (::stat(file.GetFullPath().fn_str(), &st) == 0) {
          const auto [first, added] = queued.emplace(std::make_pair(st.st_dev, st.st_ino), file.GetFullPath());
          if (!added) {
            ReportRepeat(file.GetFullPath(), first->second);
            break;
          }
        }
        QueueRawFile(file, checkedFolders);
        break;
      }
      case FileKind::kExternalEdit:
        if (mExternalEdits) mExternalEdits(file);
        break;
      case FileKind::kSkipped:
        break;
      case FileKind::kUnsupported:
        if (mAlerts) {
          mAlerts(AlertAboutFile({AppAlert::kWarning, "Unsupported Image File Type",
                                  "Images must either be ORF file format.", {"OK"}},
                                 file));
        }
        break;
    }
  }
}

wxString FileIntake::PlanOutputFolder(const wxFileName& source, wxString* problem) const {
  wxString sourceFolder = source.GetPath();
  if (problem != nullptr) problem->clear();
  switch (mSettings.mSaveToLocation) {
    case 0:
      return sourceFolder;
    case 1: {
      const wxString& sub = mSettings.mSaveToSubfolderName;
      // An empty name, or one that would reach another folder, keeps the output beside the source.
      if (sub.empty() || sub.Find('/') != wxNOT_FOUND || sub == "." || sub == "..") return sourceFolder;
      wxString folder = sourceFolder + "/" + sub;
      if (!wxDirExists(folder)) {
        // One level only, 0777 under the process's file-creation mask.
        if (::mkdir(folder.fn_str(), 0777) != 0 && errno != EEXIST && problem != nullptr) {
          *problem = "cannot create the folder \"" + folder + "\": " + wxString::FromUTF8(SystemErrorText(errno));
        }
      }
      return folder;
    }
    default:
      if (mSettings.mSaveToFolderPath.empty() && problem != nullptr) {
        *problem = "no folder is chosen for the output (setting saveToOptions_folderPath is empty)";
      }
      return mSettings.mSaveToFolderPath;
  }
}

void FileIntake::ReportRepeat(const wxString& repeat, const wxString& first) {
  const wxString line = repeat == first ? "\"" + repeat + "\" is named again: it is converted once.\n"
                                        : "\"" + repeat + "\" is the same file as \"" + first +
                                              "\": it is converted once.\n";
  PostJobLogNotification(mJobQueue.notificationTarget(), this, nullptr, LogLineToUtf8(line), kLogMessageProgress);
}

void FileIntake::QueueRawFile(const wxFileName& source, std::map<wxString, wxString>& checkedFolders) {
  wxString name = mSettings.getOutputName(source.GetName());
  wxString problem;
  wxString folder = PlanOutputFolder(source, &problem);
  auto checked = checkedFolders.find(folder);
  if (checked == checkedFolders.end()) {
    if (problem.empty()) problem = OutputFolderProblem(folder);
    checked = checkedFolders.emplace(folder, problem).first;
  }
  wxFileName output(folder.empty() ? name : folder + "/" + name);
  auto* job = new TalvorenProcessingJob(mSettings.mConversionOptions, source, output, false);
  job->mOutputFolderProblem = checked->second;
  mJobQueue.addJobToProcessingQueue(job);
}

wxString OutputFolderProblem(const wxString& folder) {
  if (folder.empty()) return "no folder is given for the output";
  const wxCharBuffer native = folder.fn_str();
  if (native.data() == nullptr) return "the folder \"" + folder + "\" cannot be named in this file system";
  struct stat st {};
  if (::stat(native.data(), &st) != 0) {
    return "cannot write to the folder \"" + folder + "\": " + wxString::FromUTF8(SystemErrorText(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return "cannot write to \"" + folder + "\": " + wxString::FromUTF8(SystemErrorText(ENOTDIR));
  }
  // Creating files needs write and search permission; a read-only mount refuses even the superuser.
  if (::access(native.data(), W_OK | X_OK) != 0) {
    return "cannot write to the folder \"" + folder + "\": " + wxString::FromUTF8(SystemErrorText(errno));
  }
  return wxString();
}

wxString AbsolutePath(const wxString& path) {
  const wxCharBuffer native = path.fn_str();
  if (path.empty() || native.data() == nullptr) return path;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(native.data()), error);
  if (error) return path;
  absolute = absolute.lexically_normal();
  // "photos/" names the folder itself.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return wxString(absolute.c_str(), wxConvFile);
}

std::vector<wxString> ExpandOpenPanelSelection(const std::vector<wxString>& chosen,
                                               std::vector<FolderProblem>* problems) {
  std::vector<wxString> out;
  std::set<std::pair<dev_t, ino_t>> visited;
  for (const wxString& path : chosen) {
    if (wxDirExists(path)) {
      char* resolved = ::realpath(path.fn_str(), nullptr);
      if (resolved == nullptr) {
        if (problems != nullptr) problems->push_back({path, errno});
        continue;
      }
      const std::string bytes(resolved);
      std::free(resolved);
      WalkFolder(AT_FDCWD, bytes, wxString(bytes.c_str(), wxConvFile), visited, out, problems);
    } else if (wxFileExists(path)) {
      out.push_back(path);
    }
  }
  return out;
}

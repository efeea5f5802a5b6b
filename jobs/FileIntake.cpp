// Intake of files and planning of their destinations.
#include "jobs/FileIntake.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include <wx/dir.h>

#include "jobs/ConversionSettings.h"
#include "jobs/JobQueue.h"
#include "jobs/ProcessingJob.h"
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

void WalkFolder(const wxString& folder, std::set<std::pair<dev_t, ino_t>>& visited, std::vector<wxString>& out) {
  struct stat st {};
  if (::stat(folder.fn_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!visited.insert({st.st_dev, st.st_ino}).second) return;  // already walked: a link loop
  wxDir dir(folder);
  if (!dir.IsOpened()) return;
  std::vector<wxString> names;
  wxString name;
  for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
       more = dir.GetNext(&name)) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const wxString& entry : names) {
    if (entry.StartsWith(".")) continue;
    wxString path = folder + "/" + entry;
    if (wxDirExists(path)) {
      if (!IsPackage(entry)) WalkFolder(path, visited, out);
    } else if (IsRawName(entry)) {
      out.push_back(path);
    }
  }
}

}  // namespace

FileIntake::FileIntake(ConversionSettings& settings, JobQueue& jobQueue, AlertPresenter alerts,
                       ExternalEditHandler externalEdits)
    : mSettings(settings), mJobQueue(jobQueue), mAlerts(std::move(alerts)), mExternalEdits(std::move(externalEdits)) {}

void FileIntake::openFiles(const std::vector<wxString>& paths, bool filterByExt, int trimDirs) {
  (void)trimDirs;  // every caller passes -1: no leading folders are trimmed
  for (const wxString& path : paths) {
    wxFileName file(path);
    if (!IsFileReadable(file)) continue;
    FileKind kind = filterByExt ? Classify(file) : FileKind::kRaw;
    switch (kind) {
      case FileKind::kRaw:
        QueueRawFile(file);
        break;
      case FileKind::kExternalEdit:
        if (mExternalEdits) mExternalEdits(file);
        break;
      case FileKind::kSkipped:
        break;
      case FileKind::kUnsupported:
        if (mAlerts) {
          mAlerts({AppAlert::kWarning, "Unsupported Image File Type", "Images must either be ORF file format.",
                   {"OK"}});
        }
        break;
    }
  }
}

wxString FileIntake::PlanOutputFolder(const wxFileName& source) const {
  wxString sourceFolder = source.GetPath();
  switch (mSettings.mSaveToLocation) {
    case 0:
      return sourceFolder;
    case 1: {
      const wxString& sub = mSettings.mSaveToSubfolderName;
      // An empty name, or one that would reach another folder, keeps the output beside the source.
      if (sub.empty() || sub.Find('/') != wxNOT_FOUND || sub == "." || sub == "..") return sourceFolder;
      wxString folder = sourceFolder + "/" + sub;
      if (!wxDirExists(folder)) {
        // One level only, 0777 under the process's file-creation mask; a failure shows when the job saves.
        ::mkdir(folder.fn_str(), 0777);
      }
      return folder;
    }
    default:
      return mSettings.mSaveToFolderPath;
  }
}

void FileIntake::QueueRawFile(const wxFileName& source) {
  wxString name = mSettings.getOutputName(source.GetName());
  wxString folder = PlanOutputFolder(source);
  wxFileName output(folder.empty() ? name : folder + "/" + name);
  auto* job = new TalvorenProcessingJob(mSettings.mConversionOptions, source, output, false);
  mJobQueue.addJobToProcessingQueue(job);
}

std::vector<wxString> ExpandOpenPanelSelection(const std::vector<wxString>& chosen) {
  std::vector<wxString> out;
  std::set<std::pair<dev_t, ino_t>> visited;
  for (const wxString& path : chosen) {
    if (wxDirExists(path)) {
      char* resolved = ::realpath(path.fn_str(), nullptr);
      if (resolved == nullptr) continue;
      wxString real = wxString(resolved, wxConvFile);
      std::free(resolved);
      WalkFolder(real, visited, out);
    } else if (wxFileExists(path)) {
      out.push_back(path);
    }
  }
  return out;
}

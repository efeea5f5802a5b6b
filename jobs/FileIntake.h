// File intake: every way of handing files to the converter ends here. Raw files get an output name and
// folder and become queued jobs; companion files are skipped; anything else is reported as unsupported.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

class ConversionSettings;
class JobQueue;

// An alert of the application's own error domain.
struct AppAlert {
  enum Style { kWarning, kInformational, kCritical };
  Style style;
  wxString description;
  wxString recoverySuggestion;
  std::vector<wxString> buttons;
  // The file the alert is about (its full path), shown with it: files handed over together each get their
  // own alert, which must say which one it is. Empty for an alert about no particular file.
  wxString file{};
};

// The alert about the file.
inline AppAlert AlertAboutFile(AppAlert alert, const wxFileName& file) {
  alert.file = file.GetFullPath();
  return alert;
}

using AlertPresenter = std::function<void(const AppAlert&)>;
// An external editor's TIFF or DNG file, traced back to its raw file elsewhere.
using ExternalEditHandler = std::function<void(const wxFileName&)>;

class FileIntake {
 public:
  FileIntake(ConversionSettings& settings, JobQueue& jobQueue, AlertPresenter alerts,
             ExternalEditHandler externalEdits = {});

  // For each readable path in order (made absolute first): a raw file (ORF, ORI) is named, given its folder
  // and queued as a job; an external editor's image goes to the external-edit handler; companion files are
  // skipped; anything else gives the alert "Unsupported Image File Type". A raw file that the call has
  // already queued (the same device and inode) is queued once, with a log line for each repeat. Callers pass
  // filterByExt set and trimDirs -1. Each output folder is checked once per call; a job bound for one that
  // cannot be written carries the reason and ends at once.
  void openFiles(const std::vector<wxString>& paths, bool filterByExt, int trimDirs);

  // The output folder of a raw file (an absolute path) by the save-to settings; creates the subfolder of
  // location 1. When problem is given it receives why the folder cannot take the output (empty when it can).
  wxString PlanOutputFolder(const wxFileName& source, wxString* problem = nullptr) const;

 private:
  void QueueRawFile(const wxFileName& source, std::map<wxString, wxString>& checkedFolders);
  void ReportRepeat(const wxString& repeat, const wxString& first);

  ConversionSettings& mSettings;
  JobQueue& mJobQueue;
  AlertPresenter mAlerts;
  ExternalEditHandler mExternalEdits;
};

// Whether a folder can take output files: empty when it can, otherwise a sentence naming the folder and the
// system's reason ("cannot write to the folder "/photos": permission denied").
wxString OutputFolderProblem(const wxString& folder);

// The path made absolute against the working folder, "." and ".." resolved, symbolic links kept.
wxString AbsolutePath(const wxString& path);

// A folder that could not be searched, with the system's error number.
struct FolderProblem {
  wxString folder;
  int error;
};

// The open panel's way of collecting files: a folder is walked recursively (its own path with symbolic
// links resolved), skipping hidden entries and the contents of packages, adding every file with the
// extension orf or ori; a file is added as it is; a path where nothing exists is skipped. A folder is never
// walked twice, so symbolic-link loops end. Folders that cannot be read are skipped, and listed in problems
// when it is given.
std::vector<wxString> ExpandOpenPanelSelection(const std::vector<wxString>& chosen,
                                               std::vector<FolderProblem>* problems = nullptr);

// File intake: every way of handing files to the converter ends here. Raw files get an output name and
// folder and become queued jobs; companion files are skipped; anything else is reported as unsupported.
#pragma once

#include <functional>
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
};

using AlertPresenter = std::function<void(const AppAlert&)>;
// An external editor's TIFF or DNG file, traced back to its raw file elsewhere.
using ExternalEditHandler = std::function<void(const wxFileName&)>;

class FileIntake {
 public:
  FileIntake(ConversionSettings& settings, JobQueue& jobQueue, AlertPresenter alerts,
             ExternalEditHandler externalEdits = {});

  // For each readable path in order: a raw file (ORF, ORI) is named, given its folder and queued as a job;
  // an external editor's image goes to the external-edit handler; companion files are skipped; anything
  // else gives the alert "Unsupported Image File Type". Callers pass filterByExt set and trimDirs -1.
  void openFiles(const std::vector<wxString>& paths, bool filterByExt, int trimDirs);

  // The output folder of a raw file by the save-to settings (creates the subfolder of location 1).
  wxString PlanOutputFolder(const wxFileName& source) const;

 private:
  void QueueRawFile(const wxFileName& source);

  ConversionSettings& mSettings;
  JobQueue& mJobQueue;
  AlertPresenter mAlerts;
  ExternalEditHandler mExternalEdits;
};

// The open panel's way of collecting files: a folder is walked recursively (its own path with symbolic
// links resolved), skipping hidden entries and the contents of packages, adding every file with the
// extension orf or ori; a file is added as it is; a path where nothing exists is skipped. A folder is never
// walked twice, so symbolic-link loops end.
std::vector<wxString> ExpandOpenPanelSelection(const std::vector<wxString>& chosen);

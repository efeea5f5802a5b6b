// Re-conversion of an external editor's file: a TIFF or DNG that an editor wrote beside a converted raw
// file is traced back to that raw file by its name, and the raw file is converted again with the current
// settings straight over the editor's file (same folder, same name, no numbering). A DNG carrying the
// editor marker is replaced at once; every other file only after the user says yes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/string.h>

#include "jobs/FileIntake.h"

class ConversionSettings;
class JobQueue;
struct TalvorenProcessingJob;

// Shows a question and calls onEnd once with the button code: 1000 for the first button, 1001 for the
// second, ... An onEnd that is dropped without being called counts as no answer (the job is freed).
using QuestionPresenter = std::function<void(const AppAlert& alert, std::function<void(int code)> onEnd)>;

// The code of an alert's first button ("Yes" in the overwrite question).
inline constexpr int kAlertFirstButtonCode = 1000;

// The marker that an editor's file name carries after the raw file's base name.
inline constexpr const char* kExternalEditMarker = "-TalvorenEdit";

// One path that the search for the raw file tries: the step that formed it (1 to 14) and the bytes handed
// to the file system.
struct ExternalEditCandidate {
  int step = 0;
  std::string path;
  // The conversion that turns `path` back into text: the file system's own (true) or plain UTF-8 (false).
  bool fileSystemEncoding = true;
};

// Every path the search tries for a dropped file, in order. Each step tries the lower-case extension
// ".orf" and then ".ORF" (names are case-sensitive here, and cameras write upper case). Consecutive
// identical paths of one step are tried once.
std::vector<ExternalEditCandidate> ExternalEditCandidates(const wxFileName& dropped);

struct ExternalEditRawFile {
  wxFileName rawFile;
  int step = 0;  // the step that found it
};

// The first candidate that is a regular file (links followed) and not the dropped file itself; nothing when
// there is none.
std::optional<ExternalEditRawFile> FindExternalEditRawFile(const wxFileName& dropped);

// A DNG whose base name carries the marker (without its dash) is replaced without asking.
bool IsMarkedExternalEditDng(const wxFileName& dropped);

// A path with a leading tilde expanded and empty, "." and ".." components removed (a ".." takes the
// component before it along, where there is one).
wxString StandardizePath(const wxString& path);

// The two alerts.
AppAlert ExternalEditRawFileNotFoundAlert();
AppAlert ExternalEditOverwriteQuestion();

class ExternalEditReconversion {
 public:
  ExternalEditReconversion(ConversionSettings& settings, JobQueue& jobQueue, AlertPresenter alerts,
                           QuestionPresenter ask);

  // Main thread; fits FileIntake's ExternalEditHandler. Finds the raw file behind the dropped file and
  // queues its conversion over the dropped file, at once or once the question is answered "Yes"; shows
  // "File Open Error" when there is none. Without a question presenter an unmarked file is left alone.
  // A question still open keeps a reference to this object: it must outlive its questions.
  void handleExternalEdit(const wxFileName& dropped);

  // The question's end: code 1000 queues the job (taking it over), any other code frees it; a null job
  // does nothing.
  void overwriteExternalEditSheetDidEnd(const AppAlert& alert, int returnCode, TalvorenProcessingJob* job);

 private:
  ConversionSettings& mSettings;
  JobQueue& mJobQueue;
  AlertPresenter mAlerts;
  QuestionPresenter mAsk;
};

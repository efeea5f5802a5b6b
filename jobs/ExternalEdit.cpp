// Tracing an external editor's file back to its raw file, and re-converting that raw file over it.
#include "jobs/ExternalEdit.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "jobs/ConversionSettings.h"
#include "jobs/JobQueue.h"
#include "jobs/ProcessingJob.h"

namespace {

// The raw file's extension in the two cases tried.
const char* const kRawExtensions[] = {".orf", ".ORF"};

// Where a name is cut by the steps after the first two; npos when the step does not apply.
using CutRule = size_t (*)(const wxString& name);

size_t FirstFromSecond(const wxString& name, const wxString& separator) {
  const size_t at = name.find(separator, 1);
  return at == wxString::npos ? wxString::npos : at;
}

size_t Last(const wxString& name, const wxString& separator) { return name.rfind(separator); }

// Steps 3 to 14, in order.
const CutRule kCutRules[] = {
    [](const wxString& n) { return FirstFromSecond(n, kExternalEditMarker); },
    [](const wxString& n) { return FirstFromSecond(n, "-"); },
    [](const wxString& n) { return Last(n, "-"); },
    [](const wxString& n) { return FirstFromSecond(n, "_"); },
    [](const wxString& n) { return Last(n, "_"); },
    [](const wxString& n) { return FirstFromSecond(n, "--"); },
    [](const wxString& n) { return Last(n, "--"); },
    [](const wxString& n) { return FirstFromSecond(n, "__"); },
    [](const wxString& n) { return Last(n, "__"); },
    [](const wxString& n) { return FirstFromSecond(n, " -"); },
    [](const wxString& n) { return static_cast<size_t>(n.find_last_of(wxString("- "))); },
    [](const wxString& n) { return FirstFromSecond(n, " ("); },
};

// Bytes that name a path: not empty and without a NUL, which would end the name early.
std::optional<std::string> Checked(const char* data, size_t length) {
  if (data == nullptr || length == 0) return std::nullopt;
  std::string bytes(data, length);
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  return bytes;
}

// The path in the file system's own encoding, or in plain UTF-8; nothing when the text has no such form.
std::optional<std::string> FileSystemBytes(const wxString& path) {
  if (path.empty()) return std::string();
  const wxCharBuffer bytes = path.fn_str();
  return Checked(bytes.data(), bytes.length());
}

std::optional<std::string> Utf8Bytes(const wxString& path) {
  if (path.empty()) return std::string();
  const wxScopedCharBuffer bytes = path.utf8_str();
  return Checked(bytes.data(), bytes.length());
}

void AddCandidate(std::vector<ExternalEditCandidate>& out, int step, const std::optional<std::string>& stem,
                  bool fileSystemEncoding) {
  if (!stem) return;  // a form the text has no bytes for
  for (const char* extension : kRawExtensions) {
    std::string path = *stem + extension;
    bool repeated = false;
    for (auto it = out.rbegin(); it != out.rend() && it->step == step; ++it) {
      if (it->path == path) repeated = true;
    }
    if (!repeated) out.push_back({step, std::move(path), fileSystemEncoding});
  }
}

wxString HomeFolder(const wxString& user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return wxString(home, wxConvFile);
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? wxString(entry->pw_dir, wxConvFile) : wxString();
  }
  const passwd* entry = ::getpwnam(user.fn_str());
  return entry != nullptr && entry->pw_dir != nullptr ? wxString(entry->pw_dir, wxConvFile) : wxString();
}

// The regular file a path names, following links.
bool IsRegularFile(const std::string& path, struct stat* st) {
  return !path.empty() && ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

wxString StandardizePath(const wxString& path) {
  wxString expanded = path;
  if (expanded.StartsWith("~")) {
    const wxString user = expanded.Mid(1).BeforeFirst('/');
    const wxString home = HomeFolder(user);
    if (!home.empty()) {
      const size_t slash = expanded.find('/');
      expanded = home + (slash == wxString::npos ? wxString() : expanded.Mid(slash));
    }
  }
  const bool absolute = expanded.StartsWith("/");
  std::vector<wxString> parts;
  size_t start = 0;
  while (start <= expanded.length()) {
    size_t end = expanded.find('/', start);
    if (end == wxString::npos) end = expanded.length();
    const wxString part = expanded.Mid(start, end - start);
    if (part.empty() || part == ".") {
      // nothing: empty and current-folder components go
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path keeps what it cannot resolve
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  wxString result = absolute ? wxString("/") : wxString();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += "/";
    result += parts[i];
  }
  return result;
}

std::vector<ExternalEditCandidate> ExternalEditCandidates(const wxFileName& dropped) {
  std::vector<ExternalEditCandidate> out;
  const wxString full = dropped.GetFullPath();
  const wxString base = dropped.GetName();
  const wxString folder = dropped.GetPathWithSep();

  // 1: the whole path without its extension, cut before the marker wherever it occurs, in four forms.
  wxString stem = dropped.HasExt() ? full.Left(full.length() - dropped.GetExt().length() - 1) : full;
  const size_t marker = stem.find(kExternalEditMarker);
  if (marker != wxString::npos) stem = stem.Left(marker);
  const wxString standardized = StandardizePath(stem);
  AddCandidate(out, 1, FileSystemBytes(stem), true);
  AddCandidate(out, 1, FileSystemBytes(standardized), true);
  AddCandidate(out, 1, Utf8Bytes(stem), false);
  AddCandidate(out, 1, Utf8Bytes(standardized), false);

  // 2: the base name beside the dropped file.
  AddCandidate(out, 2, FileSystemBytes(folder + base), true);

  // 3 to 14: the base name cut before a separator.
  int step = 3;
  for (CutRule rule : kCutRules) {
    const size_t at = rule(base);
    if (at != wxString::npos) AddCandidate(out, step, FileSystemBytes(folder + base.Left(at)), true);
    ++step;
  }
  return out;
}

std::optional<ExternalEditRawFile> FindExternalEditRawFile(const wxFileName& dropped) {
  struct stat droppedStat {};
  const std::optional<std::string> droppedPath = FileSystemBytes(dropped.GetFullPath());
  const bool haveDropped = droppedPath && ::stat(droppedPath->c_str(), &droppedStat) == 0;
  for (const ExternalEditCandidate& candidate : ExternalEditCandidates(dropped)) {
    struct stat st {};
    if (!IsRegularFile(candidate.path, &st)) continue;
    // The editor's file itself (a link to it, or the same file under two names) is never its own raw file.
    if (haveDropped && st.st_dev == droppedStat.st_dev && st.st_ino == droppedStat.st_ino) continue;
    const wxString text(candidate.path.c_str(), candidate.fileSystemEncoding ? *wxConvFileName : wxConvUTF8);
    if (text.empty()) continue;
    return ExternalEditRawFile{wxFileName(text), candidate.step};
  }
  return std::nullopt;
}

bool IsMarkedExternalEditDng(const wxFileName& dropped) {
  return dropped.GetExt().Lower() == "dng" && dropped.GetName().Contains(wxString(kExternalEditMarker).Mid(1));
}

AppAlert ExternalEditRawFileNotFoundAlert() {
  return {AppAlert::kWarning, "File Open Error", "Unable to find an associated ORF file for external edit TIFF image.",
          {"OK"}};
}

AppAlert ExternalEditOverwriteQuestion() {
  return {AppAlert::kInformational, "Overwrite External Edit Image",
          "An associated ORF was found for this TIFF image. Do you want to process the ORF and overwrite this TIFF "
          "with the converted DNG?",
          {"Yes", "No"}};
}

ExternalEditReconversion::ExternalEditReconversion(ConversionSettings& settings, JobQueue& jobQueue,
                                                   AlertPresenter alerts, QuestionPresenter ask)
    : mSettings(settings), mJobQueue(jobQueue), mAlerts(std::move(alerts)), mAsk(std::move(ask)) {}

void ExternalEditReconversion::handleExternalEdit(const wxFileName& dropped) {
  const std::optional<ExternalEditRawFile> found = FindExternalEditRawFile(dropped);
  if (!found) {
    if (mAlerts) mAlerts(AlertAboutFile(ExternalEditRawFileNotFoundAlert(), dropped));
    return;
  }
  // The output is the dropped file exactly: no naming, no sequence number, no save-to folder.
  auto job = std::make_unique<TalvorenProcessingJob>(mSettings.mConversionOptions, found->rawFile, dropped, true);
  if (IsMarkedExternalEditDng(dropped)) {
    mJobQueue.addJobToProcessingQueue(job.release());
    return;
  }
  if (!mAsk) return;  // nobody to confirm: the file is left alone
  // The job waits with the question; it is freed with the completion when that is never called.
  auto waiting = std::make_shared<std::unique_ptr<TalvorenProcessingJob>>(std::move(job));
  const AppAlert question = AlertAboutFile(ExternalEditOverwriteQuestion(), dropped);
  mAsk(question, [this, question, waiting](int code) {
    overwriteExternalEditSheetDidEnd(question, code, waiting->release());
  });
}

void ExternalEditReconversion::overwriteExternalEditSheetDidEnd(const AppAlert& alert, int returnCode,
                                                                TalvorenProcessingJob* job) {
  (void)alert;
  if (job == nullptr) return;
  if (returnCode == kAlertFirstButtonCode) {
    mJobQueue.addJobToProcessingQueue(job);
  } else {
    delete job;
  }
}

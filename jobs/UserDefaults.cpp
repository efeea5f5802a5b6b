// User defaults kept in a wxFileConfig settings file.
//
// Several processes share the file (the window, a batch run from a terminal, a second batch). Each change is
// one transaction under an exclusive lock on a lock file beside the settings file: the file is read afresh,
// only the keys being changed are changed in what was read, and the result replaces the file through a
// temporary file renamed over it. So no process's change is lost to another's older copy, and a reader
// always sees one whole file. The file is read and written without wx's file streams, whose failures would
// go to wx's process-wide log from whatever thread writes (the sequence number is stored from the job-data
// queue's thread).
#include "jobs/UserDefaults.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/fileconf.h>
#include <wx/mstream.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "platform/JobMessages.h"
#include "platform/OutsideFile.h"
#include "raw/FileNames.h"

namespace {

// The user's config home per the XDG base directory rules. The variables hold paths, so their bytes go through
// the file-name conversion: wxGetEnv's locale conversion loses a folder whose name is not UTF-8, and the
// settings with it, without a word.
wxString ConfigHome() {
  auto path = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? wxString(value, wxConvFile) : wxString();
  };
  const wxString xdg = path("XDG_CONFIG_HOME");
  if (!xdg.empty() && wxFileName(xdg).IsAbsolute()) return xdg;
  wxString home = path("HOME");
  if (home.empty()) home = wxGetHomeDir();
  return home + "/.config";
}

bool ParseInteger(const wxString& text, int32_t* value) {
  long v = 0;
  if (!text.Strip(wxString::both).ToLong(&v) || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// A bool as --set takes it: YES, TRUE or 1, NO, FALSE or 0, in any case.
bool ParseBool(const wxString& text, bool* value) {
  const wxString lower = text.Strip(wxString::both).Lower();
  if (lower == "yes" || lower == "true" || lower == "1") {
    *value = true;
  } else if (lower == "no" || lower == "false" || lower == "0") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// A registered default as the text it would be stored as.
wxString DefaultText(const RegisteredDefault& d) {
  switch (d.type) {
    case DefaultsType::kInteger: return wxString::Format("%d", d.integerValue);
    case DefaultsType::kBool: return d.integerValue != 0 ? "1" : "0";
    case DefaultsType::kString: return d.stringValue != nullptr ? wxString::FromUTF8(d.stringValue) : wxString();
    case DefaultsType::kUrl: return wxString();
  }
  return wxString();
}

// Far more than the fifty-odd keys of the settings ever take; a bigger file is not one this program wrote.
constexpr size_t kMaxSettingsFileBytes = size_t{1} << 20;

// What reading the settings file gave: its text, or why it cannot be used. A missing file is no problem: it
// reads as empty (the defaults) and is created on the first change.
struct SettingsFileText {
  std::string bytes;
  std::string problem;  // empty when the text can be used
};

SettingsFileText ReadSettingsFile(const std::string& path) {
  SettingsFileText text;
  OutsideFileContents contents = ReadOutsideFile(path.c_str(), kMaxSettingsFileBytes);
  using Outcome = OutsideFileContents::Outcome;
  if (contents.whole()) {
    text.bytes = std::move(contents.bytes);
  } else if (contents.outcome == Outcome::kOverCap) {
    text.problem = "larger than a settings file can be (1 MB)";
  } else if (contents.outcome != Outcome::kCannotOpen || contents.error != ENOENT) {
    text.problem = contents.why;
  }
  // wxFileConfig would take such a file for an empty one, and say so through wx's log each time it is read.
  if (text.problem.empty() && !text.bytes.empty() &&
      wxConvUTF8.ToWChar(nullptr, 0, text.bytes.data(), text.bytes.size()) == wxCONV_FAILED) {
    text.problem = "it is not UTF-8 text";
  }
  if (!text.problem.empty()) text.bytes.clear();
  return text;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The settings as the file holds them now, empty when the file cannot be used (then `problem` says why).
// (Read from memory: the file-name constructor of wxFileConfig wants a running wxApp.) Lines that wxFileConfig
// cannot take are skipped without a word: it would report each through wx's log, and a line without a key
// ("=value") fails one of its assertions, which prints or, in the window, asks in a dialog. Both switches are
// process-wide (the log's in the console), hence the lock around their use here.
std::unique_ptr<wxFileConfig> LoadSettings(const std::string& path, std::string* problem = nullptr) {
  const SettingsFileText text = ReadSettingsFile(path);
  if (problem != nullptr) *problem = text.problem;
  static std::mutex quietParsing;
  std::lock_guard<std::mutex> lock(quietParsing);
  const wxLogNull quiet;
  const wxAssertHandler_t assertions = wxSetAssertHandler(nullptr);
  // Some editors start a UTF-8 file with a byte-order mark; wxFileConfig would take it for part of the first
  // line's key, and that line would be lost.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string_view bytes = text.bytes;
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
  wxMemoryInputStream in(bytes.data(), bytes.size());
  auto config = std::make_unique<wxFileConfig>(in, wxConvUTF8);
  wxSetAssertHandler(assertions);
  config->SetExpandEnvVars(false);
  config->SetRecordDefaults(false);
  return config;
}

// Whether the file open at fd is still the one that path names (also when that cannot be told).
bool StillNamed(int fd, const std::string& path) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0) return true;
  if (::stat(path.c_str(), &named) != 0) return errno != ENOENT;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The lock that makes a change of the settings one transaction among all processes: held from the reading of
// the file to its replacement. The lock file stays (removing it would let two processes lock different files).
class SettingsFileLock {
 public:
  explicit SettingsFileLock(const std::string& settingsPath) {
    const std::string path = settingsPath + ".lock";
    for (;;) {
      mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (mFd < 0) {
        mError = errno;
        return;
      }
      int r;
      do {
        r = ::flock(mFd, LOCK_EX);
      } while (r != 0 && errno == EINTR);
      if (r != 0) {
        mError = errno;
        ::close(mFd);
        mFd = -1;
        return;
      }
      // A lock file removed by another hand while this process waited (a cleaner of old files) is one that
      // the next process no longer opens: the lock is taken again on the file that is there now.
      if (StillNamed(mFd, path)) return;
      ::close(mFd);
    }
  }
  ~SettingsFileLock() {
    if (mFd >= 0) ::close(mFd);  // closing releases the lock
  }
  SettingsFileLock(const SettingsFileLock&) = delete;
  SettingsFileLock& operator=(const SettingsFileLock&) = delete;

  bool held() const { return mFd >= 0; }
  // Why it is not held.
  int error() const { return mError; }

 private:
  int mFd = -1;
  int mError = 0;
};

// The system's reason, or what failed when the system gave none.
wxString ErrorText(int errorNumber, const char* unknown = "the file could not be written") {
  return errorNumber != 0 ? wxString::FromUTF8(SystemErrorText(errorNumber)) : wxString(unknown);
}

// Creates the folder and those above it that are missing (0700, as the settings are the user's own); false
// with the reason. wx's own would report a failure through its log, which the console prints as it is.
bool MakeFolders(const std::string& folder, wxString* why) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0) {
      int error = errno;
      if (error == EEXIST) error = ::stat(part.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
      if (error != 0) {
        *why = "cannot create the folder \"" + TextFromBytes(folder) + "\": " + ErrorText(error);
        return false;
      }
    }
    if (end == std::string::npos) return true;
  }
}

// A replacement's temporary file: the settings file's name, this and mkstemp's six characters.
constexpr char kTemporaryInfix[] = ".tmp-";

bool MkstempCharacters(const std::string& text) {
  if (text.size() != 6) return false;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// Whether `name`, beside the settings file `settingsName`, is a temporary file that a replacement left. Older
// versions wrote the settings file's name, "." and the six characters; a suffix of that kind made of one sort
// of character only (a word such as "backup") may as well be the user's own copy, and stays.
bool IsLeftoverTemporary(const std::string& name, const std::string& settingsName) {
  if (name.size() <= settingsName.size() || name.compare(0, settingsName.size(), settingsName) != 0) return false;
  const std::string rest = name.substr(settingsName.size());
  const size_t infix = std::strlen(kTemporaryInfix);
  if (rest.compare(0, infix, kTemporaryInfix) == 0) return MkstempCharacters(rest.substr(infix));
  if (rest[0] != '.' || !MkstempCharacters(rest.substr(1))) return false;
  bool lower = false, upper = false, digit = false;
  for (const char c : rest.substr(1)) {
    lower = lower || std::islower(static_cast<unsigned char>(c)) != 0;
    upper = upper || std::isupper(static_cast<unsigned char>(c)) != 0;
    digit = digit || std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
  return int{lower} + int{upper} + int{digit} >= 2;
}

// Removes the temporary files of replacements that were killed before their rename. Only under the settings
// lock: a replacement holds it from its temporary file's creation to the rename, so none of these is being
// written.
void RemoveLeftoverTemporaries(const std::string& settingsPath) {
  const size_t slash = settingsPath.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : settingsPath.substr(0, slash);
  const std::string settingsName = slash == std::string::npos ? settingsPath : settingsPath.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsLeftoverTemporary(entry->d_name, settingsName)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace

UserDefaults::UserDefaults(const wxString& path) : mPath(path) {
  // A file with damaged lines reads as far as it can be; one that cannot be read at all leaves the defaults,
  // and readProblem() says why.
  std::string problem;
  mConfig = LoadSettings(std::string(path.fn_str()), &problem);
  if (!problem.empty()) {
    mReadProblem = "settings file \"" + path + "\" left out: " + wxString::FromUTF8(problem) + "; the defaults are used";
  }
}

UserDefaults::~UserDefaults() = default;

wxString UserDefaults::DefaultSettingsPath() { return ConfigHome() + "/talvoren/settings.ini"; }

void UserDefaults::registerDefaults(const std::vector<RegisteredDefault>& defaults) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const RegisteredDefault& d : defaults) mDefaults[wxString::FromUTF8(d.key)] = d;
}

const RegisteredDefault* UserDefaults::registeredDefault(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mDefaults.find(key);
  return it == mDefaults.end() ? nullptr : &it->second;
}

bool UserDefaults::StoredText(const wxString& key, wxString* text) const {
  return mConfig->Read("/" + key, text);
}

bool UserDefaults::hasStoredValue(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mConfig->HasEntry("/" + key);
}

void UserDefaults::registerAllowedValues(std::function<bool(const wxString& key, int32_t value)> allowed) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAllowed = std::move(allowed);
}

bool UserDefaults::UsableValue(const wxString& key, const wxString& text, int32_t* value) const {
  auto it = mDefaults.find(key);
  const DefaultsType type = it != mDefaults.end() ? it->second.type : DefaultsType::kString;
  if (type == DefaultsType::kBool) {
    bool on = false;
    if (!ParseBool(text, &on)) return false;
    *value = on ? 1 : 0;
    return true;
  }
  if (ParseInteger(text, value)) return type != DefaultsType::kInteger || !mAllowed || mAllowed(key, *value);
  if (it != mDefaults.end()) return false;
  // A key nobody registered keeps the older reading of words.
  const wxString lower = text.Strip(wxString::both).Lower();
  *value = (lower == "yes" || lower == "true") ? 1 : 0;
  return true;
}

int32_t UserDefaults::IntegerIn(const wxFileConfig& settings, const wxString& key) const {
  wxString text;
  int32_t v = 0;
  if (settings.Read("/" + key, &text) && UsableValue(key, text, &v)) return v;
  auto it = mDefaults.find(key);
  return it == mDefaults.end() ? 0 : it->second.integerValue;
}

int32_t UserDefaults::integerForKey(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return IntegerIn(*mConfig, key);
}

bool UserDefaults::boolForKey(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return IntegerIn(*mConfig, key) != 0;
}

std::vector<wxString> UserDefaults::valueProblems() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<wxString> lines;
  for (const auto& [key, d] : mDefaults) {
    wxString text;
    int32_t v = 0;
    if (d.type != DefaultsType::kInteger && d.type != DefaultsType::kBool) continue;
    if (!StoredText(key, &text) || UsableValue(key, text, &v)) continue;
    const wxString shownDefault = d.type == DefaultsType::kBool ? wxString(d.integerValue != 0 ? "YES" : "NO")
                                                                : wxString::Format("%d", d.integerValue);
    wxString what;
    if (d.type == DefaultsType::kBool) {
      what = "is \"" + text + "\", not YES or NO";
    } else if (ParseInteger(text, &v)) {
      what = wxString::Format("cannot be %d", v);
    } else {
      what = "is \"" + text + "\", not a whole number from -2147483648 to 2147483647";
    }
    lines.push_back("setting \"" + key + "\" in \"" + mPath + "\" " + what + "; the default " + shownDefault +
                    " is used");
  }
  return lines;
}

wxString UserDefaults::writeProblem() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mWriteProblem;
}

void UserDefaults::setWriteProblemHandler(std::function<void(const wxString& line)> handler) {
  std::lock_guard<std::mutex> lock(mMutex);
  mWriteProblemHandler = std::move(handler);
}

wxString UserDefaults::stringForKey(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mMutex);
  wxString text;
  if (StoredText(key, &text)) return text;
  auto it = mDefaults.find(key);
  if (it == mDefaults.end() || it->second.stringValue == nullptr) return wxString();
  return wxString::FromUTF8(it->second.stringValue);
}

wxString UserDefaults::URLForKey(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mMutex);
  wxString text;
  if (!StoredText(key, &text)) return wxString();
  return PathFromFileUrl(text);
}

bool UserDefaults::setInteger(int32_t value, const wxString& key) {
  return WriteText(key, wxString::Format("%d", value));
}

bool UserDefaults::setBool(bool value, const wxString& key) { return WriteText(key, value ? "1" : "0"); }

bool UserDefaults::setString(const wxString& value, const wxString& key) { return WriteText(key, value); }

bool UserDefaults::setURL(const wxString& path, const wxString& key) {
  return WriteText(key, FileUrlFromPath(path));
}

bool UserDefaults::removeObjectForKey(const wxString& key) { return removeObjectsForKeys({key}); }

bool UserDefaults::removeObjectsForKeys(const std::vector<wxString>& keys) {
  std::lock_guard<std::mutex> lock(mMutex);
  return Transact([&](wxFileConfig& current) {
    bool changed = false;
    for (const wxString& key : keys) {
      if (current.HasEntry("/" + key)) changed = current.DeleteEntry("/" + key, false) || changed;
    }
    return changed;
  });
}

bool UserDefaults::WriteText(const wxString& key, const wxString& text) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Only a change of what this process knows is a change: storing back a value as it was read (the settings
  // load stores the sequence start again) must not undo another process's newer value.
  if (ReadsAs(*mConfig, key, text)) return true;
  bool written = true;
  const bool ok = Transact([&](wxFileConfig& current) {
    if (ReadsAs(current, key, text)) return false;
    written = current.Write("/" + key, text);
    return written;
  });
  return ok && written;
}

bool UserDefaults::ReadsAs(const wxFileConfig& settings, const wxString& key, const wxString& text) const {
  wxString stored;
  if (settings.Read("/" + key, &stored)) return stored == text;
  // The registered default already reads this way: nothing to write.
  auto it = mDefaults.find(key);
  return it != mDefaults.end() && DefaultText(it->second) == text;
}

int32_t UserDefaults::takeInteger(const wxString& key, int32_t increment) {
  std::lock_guard<std::mutex> lock(mMutex);
  int32_t taken = 0;
  Transact([&](wxFileConfig& current) {
    taken = IntegerIn(current, key);
    return current.Write("/" + key, wxString::Format("%d", AdvancedCounter(taken, increment)));
  });
  return taken;
}

bool UserDefaults::Transact(const std::function<bool(wxFileConfig& current)>& change) {
  // The folder may not exist yet for a new user.
  const std::string target(mPath.fn_str());
  wxString why;
  const size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(target.substr(0, slash), &why)) {
    return KeepInMemory(change, why);
  }
  SettingsFileLock lock(target);
  if (!lock.held()) {
    // What stops every file in the folder is said as it is; anything else is about the lock file itself.
    const int error = lock.error();
    const bool folder = error == EROFS || error == ENOSPC || error == EDQUOT || error == EACCES || error == EPERM;
    return KeepInMemory(change, folder ? ErrorText(error)
                                       : "the lock file \"" + mPath + ".lock\" cannot be used: " + ErrorText(error));
  }
  RemoveLeftoverTemporaries(target);
  std::string problem;
  std::unique_ptr<wxFileConfig> current = LoadSettings(target, &problem);
  if (!problem.empty()) {
    // A file that cannot be read is never replaced by what this process knows: the change stays in memory.
    // Its line was given when it was read first.
    change(*mConfig);
    mWriteProblem = wxString::FromUTF8(problem);
    return false;
  }
  const bool changed = change(*current);
  const bool ok = !changed || Replace(*current, &why);
  // What this process reads from now on: the file as it now is, other processes' changes included.
  mConfig = std::move(current);
  if (!ok) {
    mWriteProblem = why;
    ReportWriteProblem(why);
    return false;
  }
  mWriteProblem.clear();
  return true;
}

bool UserDefaults::KeepInMemory(const std::function<bool(wxFileConfig& current)>& change, const wxString& why) {
  change(*mConfig);
  mWriteProblem = why;
  ReportWriteProblem(why);
  return false;
}

void UserDefaults::ReportWriteProblem(const wxString& why) {
  // A file that could not be read was named with its reason at once, and its changes were never going to be
  // stored.
  if (!mReadProblem.empty()) return;
  for (const wxString& reported : mReportedWriteProblems) {
    if (reported == why) return;
  }
  mReportedWriteProblems.push_back(why);
  if (mWriteProblemHandler) {
    mWriteProblemHandler("settings could not be stored in \"" + mPath + "\": " + why +
                         "; changes are kept until the program ends");
  }
}

bool UserDefaults::Replace(wxFileConfig& settings, wxString* why) {
  // A temporary file beside the settings file, flushed to the disk and renamed over the old one, so that the
  // settings file is always either the old one or the new one, whole.
  wxMemoryOutputStream text;
  if (!settings.Save(text, wxConvUTF8)) {
    *why = "the settings could not be written out";
    return false;
  }
  const std::string target(mPath.fn_str());
  std::string temp = target + kTemporaryInfix + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = ErrorText(errno);
    return false;
  }
  const wxStreamBuffer* buffer = text.GetOutputStreamBuffer();
  errno = 0;
  bool ok = WriteAll(fd, static_cast<const char*>(buffer->GetBufferStart()), text.GetSize()) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    *why = ErrorText(error);
    ::unlink(temp.c_str());
  }
  return ok;
}

int32_t AdvancedCounter(int32_t value, int32_t increment) {
  const int64_t next = int64_t{value} + increment;
  return next > INT32_MAX || next < INT32_MIN ? 0 : static_cast<int32_t>(next);
}

wxString FileUrlFromPath(const wxString& path) {
  const wxScopedCharBuffer utf8 = path.utf8_str();
  wxString url = "file://";
  for (const char* p = utf8.data(); p != nullptr && *p != 0; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += wxString::Format("%%%02X", c);
    }
  }
  return url;
}

wxString PathFromFileUrl(const wxString& url) {
  if (!url.StartsWith("file://")) return wxString();
  const wxString rest = url.Mid(7);  // the buffer below points into this string's conversion
  const wxScopedCharBuffer utf8 = rest.utf8_str();
  std::string bytes;
  for (const char* p = utf8.data(); p != nullptr && *p != 0; ++p) {
    if (p[0] == '%' && std::isxdigit(static_cast<unsigned char>(p[1])) &&
        std::isxdigit(static_cast<unsigned char>(p[2]))) {
      char hex[3] = {p[1], p[2], 0};
      bytes += static_cast<char>(std::strtol(hex, nullptr, 16));
      p += 2;
    } else {
      bytes += *p;
    }
  }
  return wxString::FromUTF8(bytes.c_str());
}

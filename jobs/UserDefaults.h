// The application's user defaults on Linux: a settings file in the XDG config folder
// ($XDG_CONFIG_HOME/talvoren/, else ~/.config/talvoren/), with registered defaults that show through
// wherever no value is stored and are never written unless changed. Every change is written at once, key by
// key: under a lock shared by every process using the file, the file is read again, only the changed keys are
// changed, and the result replaces the file through a temporary file renamed over it. A crash never leaves a
// half-written file, and processes sharing the file never lose each other's changes.
// Safe to use from any thread (the sequence number is stored from the job-data queue).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/string.h>

class wxFileConfig;

enum class DefaultsType { kInteger, kBool, kString, kUrl };

// One registered default.
struct RegisteredDefault {
  const char* key;
  DefaultsType type;
  int32_t integerValue;   // integers and bools
  const char* stringValue;  // strings (UTF-8)
};

class UserDefaults {
 public:
  // Opens the settings file at `path` (created on the first write).
  explicit UserDefaults(const wxString& path);
  ~UserDefaults();

  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The settings file of the current user.
  static wxString DefaultSettingsPath();

  // Registers defaults in memory (nothing is written).
  void registerDefaults(const std::vector<RegisteredDefault>& defaults);
  // Registers which values the integer keys allow. A stored value that a registered key does not allow (an
  // integer refused by the check or no 32-bit whole number, a bool that is neither YES nor NO) reads as the
  // key's default, as a missing one does; valueProblems() names each.
  void registerAllowedValues(std::function<bool(const wxString& key, int32_t value)> allowed);
  // The registered default of a key, or null.
  const RegisteredDefault* registeredDefault(const wxString& key) const;

  // Typed reads: the stored value when the key allows it, else the registered default, else 0 / NO / empty.
  int32_t integerForKey(const wxString& key) const;
  bool boolForKey(const wxString& key) const;
  wxString stringForKey(const wxString& key) const;
  // A folder or file path kept as a file URL; empty when none is stored.
  wxString URLForKey(const wxString& key) const;

  // Typed writes; each is written to the file at once. They return false when the file cannot be written.
  bool setInteger(int32_t value, const wxString& key);
  bool setBool(bool value, const wxString& key);
  bool setString(const wxString& value, const wxString& key);
  bool setURL(const wxString& path, const wxString& key);
  // Removes the stored value so that the registered default shows through again.
  bool removeObjectForKey(const wxString& key);
  bool removeObjectsForKeys(const std::vector<wxString>& keys);
  // Takes a number: reads the integer stored under the key (else its default), stores it advanced by
  // `increment` and returns what it read, all in one transaction, so that processes sharing the file never
  // take the same number. A number that would pass the largest 32-bit integer starts again at 0. When the
  // file cannot be written the number is taken from, and advanced in, what this process knows.
  int32_t takeInteger(const wxString& key, int32_t increment);

  bool hasStoredValue(const wxString& key) const;
  const wxString& path() const { return mPath; }
  // The warning line (without the program's name) when the settings file could not be read: it names the
  // file and the reason (not a regular file, larger than a settings file can be, not UTF-8 text...). Such a
  // file is left as it is: the registered defaults stand in for it, and changes are kept in memory only.
  // Empty when the file was read, or when there is none yet.
  const wxString& readProblem() const { return mReadProblem; }
  // One line (without the program's name) for each value stored for a registered key that the key does not
  // allow, naming the key, the value and the default used instead.
  std::vector<wxString> valueProblems() const;
  // Why the last change could not be written ("read-only file system", "cannot create the folder "…": …");
  // empty after a change that was written.
  wxString writeProblem() const;
  // Called with a line (without the program's name) naming the settings file and the reason the first time a
  // change cannot be written for that reason, from the thread that made the change. Changes are then kept in
  // memory. A file that could not be read (readProblem) is not reported again.
  void setWriteProblemHandler(std::function<void(const wxString& line)> handler);

 private:
  bool StoredText(const wxString& key, wxString* text) const;
  // What a stored value means for its key: false when the key's registered default stands in for it (the
  // value is refused); for an integer `value` receives it, for a bool `value` is 0 or 1.
  bool UsableValue(const wxString& key, const wxString& text, int32_t* value) const;
  // The integer that the settings hold for the key, as integerForKey reads it.
  int32_t IntegerIn(const wxFileConfig& settings, const wxString& key) const;
  bool WriteText(const wxString& key, const wxString& text);
  // Whether the key reads as `text` in these settings (stored, or else by its registered default).
  bool ReadsAs(const wxFileConfig& settings, const wxString& key, const wxString& text) const;
  // One change of the file among all processes: locks, reads the file, lets `change` edit what was read
  // (returning whether it changed anything), writes it back when changed and keeps it as this process's view.
  // False when the file could not be locked or written.
  bool Transact(const std::function<bool(wxFileConfig& current)>& change);
  // When the file cannot be changed: the change goes to what this process knows, the reason is kept and
  // reported once. False.
  bool KeepInMemory(const std::function<bool(wxFileConfig& current)>& change, const wxString& why);
  // Hands the line about a reason to the handler, once per reason.
  void ReportWriteProblem(const wxString& why);
  bool Replace(wxFileConfig& settings, wxString* why);

  wxString mPath;
  wxString mReadProblem;
  wxString mWriteProblem;
  std::vector<wxString> mReportedWriteProblems;
  std::function<void(const wxString&)> mWriteProblemHandler;
  std::function<bool(const wxString&, int32_t)> mAllowed;
  mutable std::mutex mMutex;
  std::unique_ptr<wxFileConfig> mConfig;
  std::map<wxString, RegisteredDefault> mDefaults;
};

// A counter's next value: value + increment, or 0 again when that would leave the 32-bit integers (a stored
// number is never negative by overflow, nor one that --set would refuse).
int32_t AdvancedCounter(int32_t value, int32_t increment);

// A file URL for a path ("file:///..." with reserved bytes escaped) and back.
wxString FileUrlFromPath(const wxString& path);
wxString PathFromFileUrl(const wxString& url);

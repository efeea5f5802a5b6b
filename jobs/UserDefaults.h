// The application's user defaults on Linux: a settings file in the XDG config folder
// ($XDG_CONFIG_HOME/talvoren/, else ~/.config/talvoren/), with registered defaults that show through
// wherever no value is stored and are never written unless changed. Every change is written at once,
// through a temporary file renamed over the old one, so a crash never leaves a half-written file.
// Safe to use from any thread (the sequence number is stored from the job-data queue).
#pragma once

#include <cstdint>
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
  // The registered default of a key, or null.
  const RegisteredDefault* registeredDefault(const wxString& key) const;

  // Typed reads: the stored value, else the registered default, else 0 / NO / empty.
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

  bool hasStoredValue(const wxString& key) const;
  const wxString& path() const { return mPath; }

 private:
  bool StoredText(const wxString& key, wxString* text) const;
  bool WriteText(const wxString& key, const wxString& text);
  bool Flush();

  wxString mPath;
  mutable std::mutex mMutex;
  std::unique_ptr<wxFileConfig> mConfig;
  std::map<wxString, RegisteredDefault> mDefaults;
};

// A file URL for a path ("file:///..." with reserved bytes escaped) and back.
wxString FileUrlFromPath(const wxString& path);
wxString PathFromFileUrl(const wxString& url);

// User defaults kept in a wxFileConfig settings file.
#include "jobs/UserDefaults.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <wx/fileconf.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

namespace {

// The user's config home per the XDG base directory rules.
wxString ConfigHome() {
  wxString xdg;
  if (wxGetEnv("XDG_CONFIG_HOME", &xdg) && wxFileName(xdg).IsAbsolute()) return xdg;
  wxString home;
  if (!wxGetEnv("HOME", &home) || home.empty()) home = wxGetHomeDir();
  return home + "/.config";
}

bool ParseInteger(const wxString& text, int32_t* value) {
  long v = 0;
  if (!text.Strip(wxString::both).ToLong(&v)) return false;
  *value = static_cast<int32_t>(v);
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

}  // namespace

UserDefaults::UserDefaults(const wxString& path) : mPath(path) {
  // Read from a stream: the file-name constructor of wxFileConfig wants a running wxApp.
  wxLogNull quiet;  // a missing or unreadable file reads as empty
  if (wxFileExists(path)) {
    wxFFileInputStream in(path);
    if (in.IsOk()) mConfig = std::make_unique<wxFileConfig>(in, wxConvUTF8);
  }
  if (!mConfig) {
    wxMemoryInputStream empty("", 0);
    mConfig = std::make_unique<wxFileConfig>(empty, wxConvUTF8);
  }
  mConfig->SetExpandEnvVars(false);
  mConfig->SetRecordDefaults(false);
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

int32_t UserDefaults::integerForKey(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mMutex);
  wxString text;
  if (StoredText(key, &text)) {
    int32_t v = 0;
    if (ParseInteger(text, &v)) return v;
    wxString lower = text.Lower();
    return (lower == "yes" || lower == "true") ? 1 : 0;
  }
  auto it = mDefaults.find(key);
  return it == mDefaults.end() ? 0 : it->second.integerValue;
}

bool UserDefaults::boolForKey(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mMutex);
  wxString text;
  if (StoredText(key, &text)) {
    wxString lower = text.Strip(wxString::both).Lower();
    if (lower == "yes" || lower == "true") return true;
    int32_t v = 0;
    return ParseInteger(lower, &v) && v != 0;
  }
  auto it = mDefaults.find(key);
  return it != mDefaults.end() && it->second.integerValue != 0;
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
  bool changed = false;
  for (const wxString& key : keys) {
    if (mConfig->HasEntry("/" + key)) changed = mConfig->DeleteEntry("/" + key, false) || changed;
  }
  return !changed || Flush();
}

bool UserDefaults::WriteText(const wxString& key, const wxString& text) {
  std::lock_guard<std::mutex> lock(mMutex);
  wxString old;
  if (StoredText(key, &old)) {
    if (old == text) return true;
  } else if (auto it = mDefaults.find(key); it != mDefaults.end() && DefaultText(it->second) == text) {
    return true;  // the registered default already reads this way: nothing to write
  }
  if (!mConfig->Write("/" + key, text)) return false;
  return Flush();
}

bool UserDefaults::Flush() {
  // The folder may not exist yet for a new user.
  wxFileName file(mPath);
  if (!file.DirExists() && !wxFileName::Mkdir(file.GetPath(), 0700, wxPATH_MKDIR_FULL)) return false;
  // Write a temporary file beside the settings file, flush it to the disk and rename it over the old one,
  // so that the settings file is always either the old one or the new one, whole.
  std::string target(mPath.fn_str());
  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = false;
  {
    wxLogNull quiet;
    wxFFileOutputStream out(fdopen(fd, "wb"));
    ok = out.IsOk() && mConfig->Save(out, wxConvUTF8) && out.Close();
  }
  if (ok) {
    int sync = ::open(temp.c_str(), O_RDONLY);
    if (sync >= 0) {
      ::fsync(sync);
      ::close(sync);
    }
    ok = ::rename(temp.c_str(), target.c_str()) == 0;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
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

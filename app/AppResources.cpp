#include "app/AppResources.h"

#include <cstdlib>
#include <vector>

#include <wx/filename.h>
#include <wx/stdpaths.h>

namespace {

std::vector<wxString> ResourceFolders() {
  std::vector<wxString> folders;
  if (const char* env = std::getenv("TALVOREN_RESOURCE_DIR"); env != nullptr && *env != '\0') {
    folders.push_back(wxString(env, wxConvFile));
  }
  const wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
  if (exe.IsOk()) folders.push_back(exe.GetPathWithSep() + "resources");
#ifdef TALVOREN_SOURCE_RESOURCE_DIR
  folders.push_back(wxString(TALVOREN_SOURCE_RESOURCE_DIR, wxConvFile));
#endif
  return folders;
}

}  // namespace

wxString AppResourcePath(const wxString& name, const wxString& type) {
  if (name.empty() || name.Contains("/") || type.Contains("/")) return wxString();
  const wxString leaf = type.empty() ? name : name + "." + type;
  for (const wxString& folder : ResourceFolders()) {
    const wxString path = folder + wxFileName::GetPathSeparator() + leaf;
    if (wxFileName::FileExists(path) || wxFileName::DirExists(path)) return path;
  }
  return wxString();
}

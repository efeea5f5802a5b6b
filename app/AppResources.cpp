#include "app/AppResources.h"

#include <cstdlib>
#include <vector>

#include <wx/filename.h>
#include <wx/stdpaths.h>

// The installed resource folder relative to the installed executable's folder (set by the build from its
// install folders).
#ifndef TALVOREN_RESOURCES_FROM_BINDIR
#define TALVOREN_RESOURCES_FROM_BINDIR "../share/talvoren"
#endif

namespace {

std::vector<wxString> ResourceFolders() {
  std::vector<wxString> folders;
  if (const char* env = std::getenv("TALVOREN_RESOURCE_DIR"); env != nullptr && *env != '\0') {
    folders.push_back(wxString(env, wxConvFile));
  }
  // The executable's real place (links resolved), so that a link to it elsewhere finds the same files.
  const wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
  if (exe.IsOk()) {
    wxFileName installed = wxFileName::DirName(exe.GetPathWithSep() + TALVOREN_RESOURCES_FROM_BINDIR);
    installed.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    folders.push_back(installed.GetPath());
    folders.push_back(exe.GetPathWithSep() + "resources");
  }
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

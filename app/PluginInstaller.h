// Installation of the Lightroom plug-in: the bundle that the application carries as a resource is copied into
// Lightroom's modules folder inside the user's Application Support folder, replacing an older copy.
#pragma once

#include <wx/string.h>

#include "jobs/FileIntake.h"

class AppShell;

// The plug-in bundle's resource name and type, and where it goes inside Application Support.
inline constexpr const char* kPluginResourceName = "TalvorenQNexalith";
inline constexpr const char* kPluginResourceType = "lrplugin";
inline constexpr const char* kLightroomModulesFolder = "Adobe/Lightroom/Modules";

enum class PluginInstallResult {
  kInstalled,        // the bundle was copied
  kCopyFailed,       // the bundle could not be copied into the modules folder
  kResourceMissing,  // no bundle among the resources, or no Application Support folder
};

// The user's Application Support folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share;
// created (with its parents) when missing. Empty when there is no home folder or it cannot be created.
wxString ApplicationSupportFolder();

// Copies the bundle folder `bundlePath` to <appSupport>/Adobe/Lightroom/Modules/<bundle's name>. The modules
// folder is created when nothing exists there, but none of its parents; an installed copy is removed first
// (symbolic links inside it are removed, never followed). The new copy is assembled beside its final place
// and moved there only when complete, so a failed copy leaves no plug-in behind. Empty arguments give
// kResourceMissing.
PluginInstallResult InstallPluginBundle(const wxString& bundlePath, const wxString& appSupport);

// The alert that reports a result.
AppAlert PluginInstallAlert(PluginInstallResult result);

// The menu command: installs the application's bundle into the user's modules folder and shows the alert as
// a sheet on the main window.
PluginInstallResult InstallLightroomPlugIn(AppShell& shell);

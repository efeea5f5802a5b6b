/*
 * Runs the plug-in installer against a scratch resource folder holding a small bundle and a
 * scratch data-home folder. Both are reached through environment variables that are set for each
 * test's lifetime. InstallFromMenu goes through MenuTestShell, whose recorded alerts let each test
 * check the result, the alert's style and text, and whether an end handler was passed. Helpers
 * read files back and count leftover dot-entries in the modules folder. The cases cover
 * reinstalling, creating the modules folder, each failure result, and symbolic links inside the
 * old copy or in its place.
 */
#include "app/PluginInstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <wx/dir.h>
#include <wx/filename.h>

#include "MenuTestShell.h"
#include "app/AppResources.h"

namespace {

// The temporary stream closes, and so flushes, at the end of the statement, before the caller
// reads the file.
void WriteFile(const wxString& path, const std::string& text) {
  std::ofstream(std::string(path.fn_str())) << text;
}

// The whole file is read at once. A missing file leaves the stream failed, so the result is an
// empty string.
std::string ReadFile(const wxString& path) {
  std::ifstream in{std::string(path.fn_str())};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const wxString& path) {
  struct stat st{};
  // lstat examines the entry itself, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.fn_str(), &st) == 0;
}

// Entries of a folder whose names start with `prefix` (leftovers of an interrupted copy).
int EntriesStartingWith(const wxString& folder, const wxString& prefix) {
  wxDir dir(folder);
  int count = 0;
  wxString name;
  // wxDIR_HIDDEN is needed because the leftovers being counted begin with a dot.
  for (bool more = dir.GetFirst(&name, wxString(), wxDIR_DIRS | wxDIR_FILES | wxDIR_HIDDEN); more;
       more = dir.GetNext(&name)) {
    if (name.StartsWith(prefix)) ++count;
  }
  return count;
}

const wxString kSuccess = "Lightroom Plug-in Installed.";
const wxString kError = "Install Lightroom Plug-in Error.";
const wxString kCopySuggestion =
    "Unable to copy the Lightroom plug-in data to Lightroom's plug-in folder. Make sure Lightroom 4 or later is "
    "installed on your system prior to installing the plug-in.";
const wxString kResourceSuggestion = "Unable to load the Lightroom plug-in data from resources.";

// A resource folder with a small plug-in bundle, and an Application Support folder through $XDG_DATA_HOME.
class PluginInstallerTest : public testing::Test {
 protected:
  // The scratch folders must exist before anything is built inside them. wxPATH_MKDIR_FULL creates
  // the bundle folder and its Scripts folder in one call.
  void SetUp() override {
    ASSERT_FALSE(mResources.path().empty());
    ASSERT_FALSE(mSupport.path().empty());
    ASSERT_TRUE(wxFileName::Mkdir(bundle() + "/Scripts", 0755, wxPATH_MKDIR_FULL));
    WriteFile(bundle() + "/Info.lua", "return { LrPluginName = \"probe\" }\n");
    WriteFile(bundle() + "/Scripts/Run.lua", "-- run\n");
  }

  wxString bundle() const { return mResources / "TalvorenQNexalith.lrplugin"; }
  wxString modules() const { return mSupport / "Adobe/Lightroom/Modules"; }
  wxString installed() const { return modules() + "/TalvorenQNexalith.lrplugin"; }

  PluginInstallResult InstallFromMenu() { return InstallLightroomPlugIn(mShell); }

  // Members are built in declaration order. The folders exist before the ScopedEnv members read
  // their paths, and both variables are set before mShell is built. On destruction, the variables
  // are restored before the folders go away.
  WxScratchFolder mResources;
  WxScratchFolder mSupport;
  WxScratchFolder mOutside;
  ScopedEnv mResourceEnv{"TALVOREN_RESOURCE_DIR", mResources.path()};
  ScopedEnv mDataEnv{"XDG_DATA_HOME", mSupport.path()};
  MenuTestShell mShell;
};

// The second install must replace the whole first copy. A file added to the old copy disappears,
// the changed script arrives, and no dot-prefixed leftover remains. Both installs report success
// with an informational alert and no end handler.
TEST_F(PluginInstallerTest, InstallingTwiceReplacesTheFirstCopyAndReportsSuccessAgain) {
  ASSERT_TRUE(wxFileName::Mkdir(modules(), 0755, wxPATH_MKDIR_FULL));
  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kInstalled);
  EXPECT_EQ(ReadFile(installed() + "/Scripts/Run.lua"), "-- run\n");
  WriteFile(installed() + "/Stale.lua", "-- from an older version\n");
  WriteFile(bundle() + "/Scripts/Run.lua", "-- run, second version\n");

  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kInstalled);
  EXPECT_FALSE(Exists(installed() + "/Stale.lua"));
  EXPECT_EQ(ReadFile(installed() + "/Scripts/Run.lua"), "-- run, second version\n");
  EXPECT_EQ(ReadFile(installed() + "/Info.lua"), "return { LrPluginName = \"probe\" }\n");
  EXPECT_EQ(EntriesStartingWith(modules(), ".TalvorenQNexalith"), 0);

  ASSERT_EQ(mShell.alerts.size(), 2u);
  EXPECT_EQ(mShell.alertsWithEndHandler, 0);
  for (const AppAlert& alert : mShell.alerts) {
    EXPECT_EQ(alert.style, AppAlert::kInformational);
    EXPECT_EQ(alert.description, kSuccess);
    EXPECT_EQ(alert.recoverySuggestion,
              "Talvoren Q-Nexalith commands will now be available from the \"Plug-In Extras\" item found in both "
              "Lightroom's File and Library menus. You may need to quit and restart Lightroom if it was already "
              "running for the items to appear.");
    EXPECT_EQ(alert.buttons, std::vector<wxString>{"OK"});
  }
}

// Only the modules folder is missing here, and the installer creates it inside the existing host
// folder.
TEST_F(PluginInstallerTest, CreatesAMissingModulesFolderInsideLightroomsFolder) {
  ASSERT_TRUE(wxFileName::Mkdir(mSupport / "Adobe/Lightroom", 0755, wxPATH_MKDIR_FULL));
  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kInstalled);
  EXPECT_TRUE(wxFileName::DirExists(modules()));
  EXPECT_TRUE(wxFileName::FileExists(installed() + "/Info.lua"));
  ASSERT_EQ(mShell.alerts.size(), 1u);
  EXPECT_EQ(mShell.alerts[0].description, kSuccess);
}

// With only the vendor folder present, the installer creates nothing above the modules folder and
// reports a copy failure with a warning.
TEST_F(PluginInstallerTest, WithoutLightroomsFolderTheCopyFailsAndNothingIsCreated) {
  ASSERT_TRUE(wxFileName::Mkdir(mSupport / "Adobe", 0755));  // Adobe without Lightroom
  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kCopyFailed);
  EXPECT_FALSE(Exists(mSupport / "Adobe/Lightroom"));
  ASSERT_EQ(mShell.alerts.size(), 1u);
  EXPECT_EQ(mShell.alerts[0].style, AppAlert::kWarning);
  EXPECT_EQ(mShell.alerts[0].description, kError);
  EXPECT_EQ(mShell.alerts[0].recoverySuggestion, kCopySuggestion);
  EXPECT_EQ(mShell.alerts[0].buttons, std::vector<wxString>{"OK"});
}

TEST_F(PluginInstallerTest, MissingBundleOrApplicationSupportGivesTheResourceAlert) {
  // No bundle at all, and a bundle that is a file rather than a folder.
  EXPECT_EQ(InstallPluginBundle(wxString(), mSupport.path()), PluginInstallResult::kResourceMissing);
  EXPECT_EQ(InstallPluginBundle(mResources / "Missing.lrplugin", mSupport.path()),
            PluginInstallResult::kResourceMissing);
  WriteFile(mResources / "Flat.lrplugin", "not a bundle");
  EXPECT_EQ(InstallPluginBundle(mResources / "Flat.lrplugin", mSupport.path()),
            PluginInstallResult::kResourceMissing);

  // An Application Support folder that cannot be created (its parent is a file).
  WriteFile(mSupport / "blocker", "x");
  // This local override is destroyed before the fixture's ScopedEnv, so the fixture's value is
  // restored first and the original value last.
  ScopedEnv blocked("XDG_DATA_HOME", mSupport / "blocker/share");
  EXPECT_TRUE(ApplicationSupportFolder().empty());
  // An empty data-home folder gives the resource alert, not the copy alert.
  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kResourceMissing);
  ASSERT_EQ(mShell.alerts.size(), 1u);
  EXPECT_EQ(mShell.alerts[0].style, AppAlert::kWarning);
  EXPECT_EQ(mShell.alerts[0].description, kError);
  EXPECT_EQ(mShell.alerts[0].recoverySuggestion, kResourceSuggestion);
}

// The old copy holds links to a folder and to a file outside it. Removing the old copy must delete
// the links themselves, leave both targets intact, and still install the new bundle.
TEST_F(PluginInstallerTest, RemovingTheOldCopyNeverFollowsSymbolicLinksOutOfIt) {
  ASSERT_TRUE(wxFileName::Mkdir(installed() + "/Nested", 0755, wxPATH_MKDIR_FULL));
  WriteFile(mOutside / "precious.txt", "keep me");
  ASSERT_TRUE(wxFileName::Mkdir(mOutside / "folder", 0755));
  WriteFile(mOutside / "folder/also-precious.txt", "keep me too");
  ASSERT_EQ(symlink((mOutside / "folder").fn_str(), (installed() + "/LinkToFolder").fn_str()), 0);
  ASSERT_EQ(symlink((mOutside / "precious.txt").fn_str(), (installed() + "/Nested/LinkToFile").fn_str()), 0);

  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kInstalled);
  EXPECT_FALSE(Exists(installed() + "/LinkToFolder"));
  EXPECT_FALSE(Exists(installed() + "/Nested"));
  EXPECT_EQ(ReadFile(mOutside / "precious.txt"), "keep me");
  EXPECT_EQ(ReadFile(mOutside / "folder/also-precious.txt"), "keep me too");
  EXPECT_TRUE(wxFileName::FileExists(installed() + "/Info.lua"));
}

// The installed entry itself is a link to an outside folder. It must become a real folder, checked
// with lstat so the test sees the entry and not its target. Nothing may be written into the
// target.
TEST_F(PluginInstallerTest, AnInstalledLinkToAFolderIsReplacedWithoutTouchingItsTarget) {
  ASSERT_TRUE(wxFileName::Mkdir(modules(), 0755, wxPATH_MKDIR_FULL));
  WriteFile(mOutside / "elsewhere.lua", "-- not ours");
  ASSERT_EQ(symlink(mOutside.path().fn_str(), installed().fn_str()), 0);

  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kInstalled);
  struct stat st{};
  ASSERT_EQ(lstat(installed().fn_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ReadFile(mOutside / "elsewhere.lua"), "-- not ours");
  EXPECT_FALSE(Exists(mOutside / "Info.lua"));
}

// The previous copy is gone after the failure, and no temporary copy is left behind.
TEST_F(PluginInstallerTest, AFailedCopyLeavesNoPluginAndNoPartialCopy) {
  ASSERT_TRUE(wxFileName::Mkdir(installed(), 0755, wxPATH_MKDIR_FULL));
  WriteFile(installed() + "/Info.lua", "-- the older plug-in");
  // A named pipe cannot be copied: the copy fails halfway through the bundle.
  ASSERT_EQ(mkfifo((bundle() + "/Scripts/pipe").fn_str(), 0644), 0);

  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kCopyFailed);
  EXPECT_FALSE(Exists(installed()));
  EXPECT_EQ(EntriesStartingWith(modules(), ".TalvorenQNexalith"), 0);
  ASSERT_EQ(mShell.alerts.size(), 1u);
  EXPECT_EQ(mShell.alerts[0].recoverySuggestion, kCopySuggestion);
}

// A regular file where the bundle should go is left byte for byte as it was, the copy fails, and
// no leftover remains.
TEST_F(PluginInstallerTest, AFileInThePluginsPlaceIsLeftAloneAndTheCopyFails) {
  ASSERT_TRUE(wxFileName::Mkdir(modules(), 0755, wxPATH_MKDIR_FULL));
  WriteFile(installed(), "a file, not a plug-in");
  EXPECT_EQ(InstallFromMenu(), PluginInstallResult::kCopyFailed);
  EXPECT_EQ(ReadFile(installed()), "a file, not a plug-in");
  EXPECT_EQ(EntriesStartingWith(modules(), ".TalvorenQNexalith"), 0);
}

// An absolute XDG_DATA_HOME is used with its trailing slash dropped and is created if missing. A
// relative one is ignored in favour of HOME/.local/share, which is also created.
TEST(PluginApplicationSupport, UsesAnAbsoluteDataHomeElseTheHomeFoldersShareAndCreatesIt) {
  WxScratchFolder home;
  ScopedEnv homeEnv("HOME", home.path());
  {
    ScopedEnv data("XDG_DATA_HOME", home / "data/deeper/");
    EXPECT_EQ(ApplicationSupportFolder(), home / "data/deeper");
    EXPECT_TRUE(wxFileName::DirExists(home / "data/deeper"));
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(ApplicationSupportFolder(), home / ".local/share");
    EXPECT_TRUE(wxFileName::DirExists(home / ".local/share"));
  }
}

// This test runs without the fixture, so the fixture's resource-folder override is not in effect.
TEST(PluginBundleResource, TheApplicationCarriesAPluginBundleWithItsDescription) {
  const wxString bundle = AppResourcePath(kPluginResourceName, kPluginResourceType);
  ASSERT_FALSE(bundle.empty());
  EXPECT_TRUE(wxFileName::DirExists(bundle));
  EXPECT_TRUE(wxFileName::FileExists(bundle + "/Info.lua"));
}

}  // namespace

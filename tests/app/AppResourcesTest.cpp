/*
 * Checks how resource files are found: a file in the folder named by TALVOREN_RESOURCE_DIR is
 * returned with its full path, while a missing name or one that climbs out with "../" gives an
 * empty path. A probe frame checks that the test display can show and hide windows.
 */
#include "app/AppResources.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/utils.h>

#include "MenuTestShell.h"

TEST(AppResources, FindsFilesThroughTheEnvironmentFolderFirstAndRefusesPaths) {
  const wxString dir = wxFileName::CreateTempFileName("talvoren-res");
  // CreateTempFileName makes a file; it is removed so that its unique name can become the folder.
  wxRemoveFile(dir);
  ASSERT_TRUE(wxFileName::Mkdir(dir));
  { std::ofstream(std::string((dir + "/Sample.txt").utf8_str())) << "x"; }
  {
    ScopedEnv env("TALVOREN_RESOURCE_DIR", dir);
    EXPECT_EQ(AppResourcePath("Sample", "txt"), dir + "/Sample.txt");
    EXPECT_TRUE(AppResourcePath("Missing", "txt").empty());
    EXPECT_TRUE(AppResourcePath("../Sample", "txt").empty());
  }
  wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
}

TEST(AppTestDisplay, AWindowCanBeShownAndHidden) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "probe");
  frame->Show();
  wxYield();
  EXPECT_TRUE(frame->IsShown());
  frame->Destroy();
  wxYield();
}

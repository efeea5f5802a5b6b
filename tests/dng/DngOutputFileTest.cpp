/*
 * Tests the DNG output writer: each test gets a fresh private folder under /tmp, calls
 * WriteDngOutputFile with a source path, a planned name, an overwrite flag, an out-parameter for
 * the path actually written and a writer callback that puts bytes on a dng_stream, then checks the
 * return code, the written path, the contents and the exact folder listing. The code is 0 on
 * success, kDngOutputCannotCreate when no output may be made, and kDngOutputWriteFailed when
 * writing fails. Tests that change process-wide state (abandoning saves, file-size limits) run in
 * a forked child and report through its exit status. LinkDngWithoutReplacing and
 * RemoveStaleDngTemporaries are also exercised directly.
 */
#include "dng/DngOutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_stream.h"
#include "platform/JobMessages.h"

namespace {

// This machine's name as temporary files carry it.
std::string ThisHostInNames() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so a truncated name
  // still ends in a NUL.
  char name[256] = {};
  // An error or an empty name falls back to "localhost".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "localhost");
  std::string safe;
  // At most 40 characters are kept, and anything other than letters, digits, '.' and '-' becomes
  // '_'; for example "my host" gives "my_host".
  for (const char* c = name; *c != '\0' && safe.size() < 40; ++c) {
    // The cast to unsigned char keeps isalnum defined for bytes above 127.
    safe += (std::isalnum(static_cast<unsigned char>(*c)) != 0 || *c == '.' || *c == '-') ? *c : '_';
  }
  return safe;
}

// The bytes are captured by value, so the callback stays valid after the caller's string is gone;
// each call puts all of them in one Put.
std::function<void(dng_stream&)> Writes(const std::string& bytes) {
  return [bytes](dng_stream& stream) { stream.Put(bytes.data(), static_cast<uint32>(bytes.size())); };
}

class DngOutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/talvoren_output_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { RemoveTree(dir_); }

  // lstat makes a symbolic link get unlinked rather than followed into its target; folders are
  // emptied first because rmdir removes only empty ones. A path that does not exist is ignored,
  // which lets tests reset the folder with RemoveTree followed by mkdir.
  static void RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& name : List(path)) RemoveTree(path + "/" + name);
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
  // The names in a folder (hidden ones included), sorted.
  static std::vector<std::string> List(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    // Sorting makes the listing comparable with expected vectors whatever order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const std::string& path) {
    // A missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  wxFileName Planned(const std::string& name) const { return wxFileName(wxString(Path(name))); }

  std::string dir_;
};

// Each case plants regular files, dangling links and folders, then names the file the save must
// end up writing.
struct NameCase {
  const char* what;
  std::vector<std::string> existing;  // regular files already in the folder
  std::vector<std::string> danglingLinks;
  std::vector<std::string> folders;
  const char* expected;
};

TEST_F(DngOutputFileTest, TakesTheFirstFreeNameAndLeavesEverythingElseAsItWas) {
  // "gap" shows the lowest free counter is taken (-2), not one past the highest; "suffix replaces
  // suffix" shows the counter is added to the base stem, giving -11 rather than -10-2; "other
  // extension" shows .DNG and .orf do not block .dng.
  const std::vector<NameCase> cases = {
      {"free", {}, {}, {}, "P1010001.dng"},
      {"taken once", {"P1010001.dng"}, {}, {}, "P1010001-2.dng"},
      {"taken twice", {"P1010001.dng", "P1010001-2.dng"}, {}, {}, "P1010001-3.dng"},
      {"gap", {"P1010001.dng", "P1010001-3.dng"}, {}, {}, "P1010001-2.dng"},
      {"suffix replaces suffix",
       {"P1010001.dng", "P1010001-2.dng", "P1010001-3.dng", "P1010001-4.dng", "P1010001-5.dng", "P1010001-6.dng",
        "P1010001-7.dng", "P1010001-8.dng", "P1010001-9.dng", "P1010001-10.dng"},
       {},
       {},
       "P1010001-11.dng"},
      {"dangling symlink", {}, {"P1010001.dng"}, {}, "P1010001-2.dng"},
      {"folder under the name", {}, {}, {"P1010001.dng"}, "P1010001-2.dng"},
      {"other extension does not count", {"P1010001.DNG", "P1010001.orf"}, {}, {}, "P1010001.dng"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an empty folder.
    RemoveTree(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    for (const std::string& name : c.existing) Write(Path(name), "old " + name);
    // A link whose target does not exist still counts as taking the name.
    for (const std::string& name : c.danglingLinks) ASSERT_EQ(::symlink("/nonexistent/target", Path(name).c_str()), 0);
    for (const std::string& name : c.folders) ASSERT_EQ(::mkdir(Path(name).c_str(), 0700), 0);

    wxString written;
    ASSERT_EQ(WriteDngOutputFile(wxString(Path("P1010001.ORF")), Planned("P1010001.dng"), false, written,
                                 Writes("new data")),
              0);
    EXPECT_EQ(written, wxString(Path(c.expected)));
    EXPECT_EQ(Read(Path(c.expected)), "new data");
    // Files already there keep their old contents.
    for (const std::string& name : c.existing) EXPECT_EQ(Read(Path(name)), "old " + name);

    std::vector<std::string> expectedNames = c.existing;
    expectedNames.insert(expectedNames.end(), c.danglingLinks.begin(), c.danglingLinks.end());
    expectedNames.insert(expectedNames.end(), c.folders.begin(), c.folders.end());
    expectedNames.push_back(c.expected);
    std::sort(expectedNames.begin(), expectedNames.end());
    // The listing must equal exactly what was planted plus the new file.
    EXPECT_EQ(List(dir_), expectedNames) << "no temporary file or reservation is left behind";
  }
}

TEST_F(DngOutputFileTest, NameWithoutExtensionGetsItsSuffixAtTheEnd) {
  Write(Path("P1010001"), "old");
  wxString written;
  // An empty source and a name without an extension: the counter goes at the very end.
  ASSERT_EQ(WriteDngOutputFile(wxString(), Planned("P1010001"), false, written, Writes("x")), 0);
  EXPECT_EQ(written, wxString(Path("P1010001-2")));
}

TEST_F(DngOutputFileTest, OverwriteReplacesTheWholeFileUnderTheSameNameAndKeepsItsPermissions) {
  // The old file is far longer than the new data, so reading back exactly "short" proves the whole
  // file was replaced, not just its start.
  Write(Path("P1010001.dng"), std::string(10000, 'o'));
  ASSERT_EQ(::chmod(Path("P1010001.dng").c_str(), 0604), 0);
  wxString written;
  ASSERT_EQ(WriteDngOutputFile(wxString(Path("P1010001.ORF")), Planned("P1010001.dng"), true, written,
                               Writes("short")),
            0);
  EXPECT_EQ(written, wxString(Path("P1010001.dng")));
  EXPECT_EQ(Read(Path("P1010001.dng")), "short");
  struct stat st;
  ASSERT_EQ(::stat(Path("P1010001.dng").c_str(), &st), 0);
  // 0604 is not what a new file would get under a usual umask, so the mode must come from the
  // replaced file.
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"P1010001.dng"});
}

TEST_F(DngOutputFileTest, OverwriteKeepsTheReplacedFilesUserAttributes) {
  const std::string editor = Path("P1010001-TalvorenEdit.dng");
  Write(editor, "edited");
  ASSERT_EQ(::chmod(editor.c_str(), 0640), 0);
  const std::vector<std::pair<std::string, std::string>> attributes = {
      {"user.xdg.tags", "keeper,portfolio"}, {"user.rating", "5"}, {"user.empty", ""}};
  for (const auto& [name, value] : attributes) {
    // Any failure to set an attribute skips the test rather than failing it.
    if (::setxattr(editor.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      GTEST_SKIP() << "the file system keeps no user attributes";
    }
  }
  wxString written;
  ASSERT_EQ(WriteDngOutputFile(wxString(Path("P1010001.ORF")), Planned("P1010001-TalvorenEdit.dng"), true, written,
                               Writes("fresh conversion")),
            0);
  EXPECT_EQ(Read(editor), "fresh conversion");
  struct stat st;
  ASSERT_EQ(::stat(editor.c_str(), &st), 0);
  // The 07777 mask also compares the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& [name, value] : attributes) {
    char buffer[256];
    const ssize_t n = ::getxattr(editor.c_str(), name.c_str(), buffer, sizeof buffer);
    ASSERT_GE(n, 0) << name;
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), value) << name;
  }
}

// The writer callback lists the folder in the middle of writing, in both modes.
TEST_F(DngOutputFileTest, NothingStandsUnderTheFinalNameWhileTheFileIsWritten) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwriting" : "new file");
    RemoveTree(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    std::vector<std::string> seen;
    wxString written;
    ASSERT_EQ(WriteDngOutputFile(wxString(), Planned("P1010001.dng"), overwrite, written,
                                 [&](dng_stream& stream) {
                                   seen = List(dir_);
                                   stream.Put("data", 4);
                                 }),
              0);
    // Only the hidden temporary file, named after the planned output with the marker and this process's id.
    ASSERT_EQ(seen.size(), 1u);
    // rfind(prefix, 0) == 0 tests that the name starts with the prefix.
    const std::string prefix = ".P1010001.dng.talvoren-save-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(seen[0].rfind(prefix, 0), 0u) << seen[0];
    EXPECT_EQ(seen[0].substr(seen[0].size() - 4), ".tmp") << seen[0];
    EXPECT_EQ(List(dir_), std::vector<std::string>{"P1010001.dng"});
  }
}

// The callback takes the planned name and the next one before its own data is written, so the save
// must publish under the third name and leave both others' files as they are.
TEST_F(DngOutputFileTest, ANameTakenWhileWritingIsNeverReplaced) {
  // Another program creates the planned name (and the next one) while the save writes.
  wxString written;
  ASSERT_EQ(WriteDngOutputFile(wxString(), Planned("P1010001.dng"), false, written,
                               [&](dng_stream& stream) {
                                 Write(Path("P1010001.dng"), "theirs");
                                 Write(Path("P1010001-2.dng"), "theirs too");
                                 stream.Put("ours", 4);
                               }),
            0);
  EXPECT_EQ(written, wxString(Path("P1010001-3.dng")));
  EXPECT_EQ(Read(Path("P1010001.dng")), "theirs");
  EXPECT_EQ(Read(Path("P1010001-2.dng")), "theirs too");
  EXPECT_EQ(Read(Path("P1010001-3.dng")), "ours");
}

TEST_F(DngOutputFileTest, WithoutTheExclusiveRenameALinkPublishesWithoutReplacing) {
  Write(Path(".temp"), "ours");
  Write(Path("taken.dng"), "theirs");
  // The folder descriptor is what LinkDngWithoutReplacing works relative to.
  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // A taken target gives EEXIST and leaves the target's contents alone.
  EXPECT_EQ(LinkDngWithoutReplacing(folder, ".temp", "taken.dng"), EEXIST);
  EXPECT_EQ(Read(Path("taken.dng")), "theirs");
  EXPECT_EQ(LinkDngWithoutReplacing(folder, ".temp", "free.dng"), 0);
  EXPECT_EQ(Read(Path("free.dng")), "ours");
  // After the successful call ".temp" is gone, so the call also removes the source name.
  EXPECT_EQ(List(dir_), (std::vector<std::string>{"free.dng", "taken.dng"}));
  ::close(folder);
}

TEST_F(DngOutputFileTest, TemporariesOfDeadWritersAreRemovedOthersAreKept) {
  // A writer that is gone: a child that has exited and been reaped.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  // The parent of this test process is alive for the test's whole run.
  const std::string alive = std::to_string(::getppid());
  // Both stale names follow the full pattern: hidden planned name, marker, a dead id, a dash and a
  // tag, then ".tmp".
  std::vector<std::string> stale = {".P1010001.dng.talvoren-save-" + dead + "-0abc.tmp",
                                    ".P1010002.dng.talvoren-save-" + dead + "-1.tmp"};
  std::vector<std::string> kept = {
      ".P1010003.dng.talvoren-save-" + alive + "-2.tmp",              // its writer still runs
      ".P1010004.dng.talvoren-save-" + std::to_string(::getpid()) + "-3.tmp",  // this process's own
      ".P1010005.dng.talvoren-save-" + dead + ".tmp",                 // not our name pattern
      ".hidden-notes.tmp", "P1010001.ORF", ".talvoren-save-" + dead + "-4.tmp"};
  // This version's names carry the machine, and the writer holds a lock on its file while it lives: the lock
  // decides, whatever the process id says (it means nothing in another PID namespace).
  const std::string host = "@" + ThisHostInNames() + ".tmp";
  // In the host-carrying form a living id does not save an unlocked file.
  stale.push_back(".P1010006.dng.talvoren-save-" + alive + "-5" + host);  // its writer let go of it
  // A dead id does not condemn a file that is locked.
  kept.push_back(".P1010007.dng.talvoren-save-" + dead + "-6" + host);    // locked: its writer lives
  // A file from another machine is kept.
  kept.push_back(".P1010008.dng.talvoren-save-" + dead + "-7@another-machine.tmp");
  for (const std::string& name : stale) Write(Path(name), "partial");
  for (const std::string& name : kept) Write(Path(name), "keep");
  // kept[kept.size() - 2] is the P1010007 file, since the P1010008 name was pushed after it; flock
  // works on a read-only descriptor.
  const int locked = ::open(Path(kept[kept.size() - 2]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(::flock(locked, LOCK_EX), 0);

  // The first save into the folder clears it, and writes the planned name.
  wxString written;
  // The first save into the folder removes the stale temporaries before writing.
  ASSERT_EQ(WriteDngOutputFile(wxString(), Planned("P1010001.dng"), false, written, Writes("data")), 0);
  EXPECT_EQ(written, wxString(Path("P1010001.dng")));
  std::vector<std::string> expected = kept;
  expected.push_back("P1010001.dng");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(List(dir_), expected);
  // Called directly afterwards, with the lock still held, the cleanup returns 0.
  EXPECT_EQ(RemoveStaleDngTemporaries(dir_), 0);
  ::close(locked);
}

TEST_F(DngOutputFileTest, AbandonedSavesPublishNothing) {
  // Run in a child: abandoning is for the rest of the process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    wxString written;
    // The child abandons saves first, so the next save must fail with kDngOutputWriteFailed and
    // leave the folder empty.
    AbandonDngSaves();
    const int result = WriteDngOutputFile(wxString(), Planned("P1010001.dng"), false, written, Writes("data"));
    ::_exit(result == kDngOutputWriteFailed && List(dir_).empty() && DngSavesAbandoned() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The abandoned state stayed in the child: the parent still reports none.
  EXPECT_FALSE(DngSavesAbandoned());
}

TEST_F(DngOutputFileTest, OverwriteOfAMissingFileCreatesIt) {
  wxString written;
  ASSERT_EQ(WriteDngOutputFile(wxString(), Planned("P1010001.dng"), true, written, Writes("data")), 0);
  EXPECT_EQ(Read(Path("P1010001.dng")), "data");
  EXPECT_EQ(List(dir_), std::vector<std::string>{"P1010001.dng"});
}

TEST_F(DngOutputFileTest, ReadOnlyFileIsNotOverwritten) {
  // Root bypasses file permissions, so the refusal could not be observed.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  Write(Path("P1010001.dng"), "old");
  ASSERT_EQ(::chmod(Path("P1010001.dng").c_str(), 0444), 0);
  wxString written;
  EXPECT_EQ(WriteDngOutputFile(wxString(), Planned("P1010001.dng"), true, written, Writes("new")),
            kDngOutputCannotCreate);
  // The refused overwrite leaves the old contents and adds no temporary file.
  EXPECT_EQ(Read(Path("P1010001.dng")), "old");
  EXPECT_EQ(List(dir_), std::vector<std::string>{"P1010001.dng"});
}

TEST_F(DngOutputFileTest, LongNamesLeaveRoomForTheTemporaryFile) {
  // A temporary built as "." plus this name plus the marker would pass the 255-byte limit, yet
  // both modes must still succeed.
  const std::string longName = std::string(250, 'L') + ".dng";  // 254 bytes: at the usual name limit
  for (bool overwrite : {false, true}) {
    wxString written;
    ASSERT_EQ(WriteDngOutputFile(wxString(), Planned(longName), overwrite, written, Writes("data")), 0);
    EXPECT_EQ(Read(Path(longName)), "data");
  }
  // The second, overwriting save replaced the first file instead of taking a new name.
  EXPECT_EQ(List(dir_), std::vector<std::string>{longName});
}

TEST_F(DngOutputFileTest, MissingFolderCannotBeCreated) {
  for (bool overwrite : {false, true}) {
    // The preset value shows that a failed save leaves the out-parameter untouched.
    wxString written = wxS("unchanged");
    // The capture collects the job messages sent while it exists, and Take hands them over.
    JobMessageCapture messages;
    EXPECT_EQ(WriteDngOutputFile(wxString(), wxFileName(wxString(Path("missing/P1010001.dng"))), overwrite, written,
                                 Writes("data")),
              kDngOutputCannotCreate);
    EXPECT_EQ(written, wxS("unchanged"));
    // The job's log says which file and why.
    EXPECT_EQ(messages.Take(), std::vector<std::string>{"could not create \"" + Path("missing/P1010001.dng") +
                                                        "\": no such file or directory"});
  }
  EXPECT_TRUE(List(dir_).empty());
}

TEST_F(DngOutputFileTest, UnwritableFolderCannotBeCreated) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  // Mode 0500 lets the folder be read and entered but not written.
  ASSERT_EQ(::mkdir(Path("ro").c_str(), 0500), 0);
  for (bool overwrite : {false, true}) {
    wxString written;
    EXPECT_EQ(WriteDngOutputFile(wxString(), wxFileName(wxString(Path("ro/P1010001.dng"))), overwrite, written,
                                 Writes("data")),
              kDngOutputCannotCreate);
  }
  EXPECT_TRUE(List(Path("ro")).empty());
}

// Empty, ".", ".." and a name containing a separator are all refused in both modes, and nothing is
// written.
TEST_F(DngOutputFileTest, RefusesNamesThatLeaveThePlannedFolder) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
  const std::vector<std::pair<const char*, wxString>> names = {
      {"empty", wxString()}, {"dot", wxS(".")}, {"dot dot", wxS("..")}, {"separator", wxS("../escaped")}};
  for (const auto& [what, name] : names) {
    SCOPED_TRACE(what);
    for (bool overwrite : {false, true}) {
      wxFileName planned;
      planned.AssignDir(wxString(Path("sub")));
      // SetName stores the name as given, so "../escaped" reaches the writer as one name.
      planned.SetName(name);  // set directly: no parsing that could split off a folder
      wxString written;
      EXPECT_EQ(WriteDngOutputFile(wxString(), planned, overwrite, written, Writes("data")), kDngOutputCannotCreate);
      EXPECT_TRUE(written.empty());
    }
  }
  EXPECT_EQ(List(dir_), std::vector<std::string>{"sub"});
  EXPECT_TRUE(List(Path("sub")).empty());
}

TEST_F(DngOutputFileTest, SymlinkPlantedAtTheOutputNameIsNeverFollowed) {
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0700), 0);
  Write(Path("elsewhere/victim"), "precious");
  // Both links count as taken, so the save must take the third name.
  ASSERT_EQ(::symlink(Path("elsewhere/victim").c_str(), Path("P1010001.dng").c_str()), 0);
  ASSERT_EQ(::symlink(Path("elsewhere/created").c_str(), Path("P1010001-2.dng").c_str()), 0);

  wxString written;
  ASSERT_EQ(WriteDngOutputFile(wxString(), Planned("P1010001.dng"), false, written, Writes("data")), 0);
  EXPECT_EQ(written, wxString(Path("P1010001-3.dng")));
  EXPECT_EQ(Read(Path("P1010001-3.dng")), "data");
  EXPECT_EQ(Read(Path("elsewhere/victim")), "precious");
  // The dangling link's target is not created through it.
  EXPECT_EQ(List(Path("elsewhere")), std::vector<std::string>{"victim"}) << "the dangling link's target is not created";
  struct stat st;
  ASSERT_EQ(::lstat(Path("P1010001.dng").c_str(), &st), 0);
  // The planted link is still a link, not a file written through it.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DngOutputFileTest, WhateverTheWriterThrowsLeavesNoFileBehind) {
  // A dng error after flushed data, a standard exception after many bytes, and a thrown int all
  // map to kDngOutputWriteFailed.
  const std::vector<std::pair<const char*, std::function<void(dng_stream&)>>> writers = {
      {"dng error after some data",
       [](dng_stream& s) {
         s.Put("partial", 7);
         s.Flush();
         ThrowWriteFile();
       }},
      {"standard exception", [](dng_stream& s) {
         s.PutZeros(100000);
         throw std::runtime_error("writer failed");
       }},
      {"anything", [](dng_stream&) { throw 42; }},
  };
  Write(Path("keep.dng"), "old");
  for (const auto& [what, writer] : writers) {
    SCOPED_TRACE(what);
    for (bool overwrite : {false, true}) {
      wxString written = wxS("unchanged");
      // Overwrite mode targets the existing keep.dng; otherwise the name is a new one.
      EXPECT_EQ(WriteDngOutputFile(wxString(), Planned(overwrite ? "keep.dng" : "P1010001.dng"), overwrite, written,
                                   writer),
                kDngOutputWriteFailed);
      EXPECT_EQ(written, wxS("unchanged"));
      EXPECT_EQ(List(dir_), std::vector<std::string>{"keep.dng"}) << "neither the temporary file nor the reservation";
      EXPECT_EQ(Read(Path("keep.dng")), "old") << "an overwritten file is replaced whole or not at all";
    }
  }
}

TEST_F(DngOutputFileTest, NeverReplacesTheSourceFile) {
  Write(Path("P1010001.ORF"), "raw data");
  // A symbolic link and a hard link both lead to the source's data.
  ASSERT_EQ(::symlink(Path("P1010001.ORF").c_str(), Path("link.dng").c_str()), 0);
  ASSERT_EQ(::link(Path("P1010001.ORF").c_str(), Path("hard.dng").c_str()), 0);
  for (const char* name : {"P1010001.ORF", "link.dng", "hard.dng"}) {
    SCOPED_TRACE(name);
    wxString written;
    // Refusing hard.dng shows that the check compares the files themselves, since that path is
    // neither the source path nor a link.
    EXPECT_EQ(WriteDngOutputFile(wxString(Path("P1010001.ORF")), Planned(name), true, written, Writes("dng")),
              kDngOutputCannotCreate);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(Read(Path("P1010001.ORF")), "raw data");
  }
  EXPECT_EQ(List(dir_), (std::vector<std::string>{"P1010001.ORF", "hard.dng", "link.dng"}));
  // Without overwriting, the same plan simply takes the next free name.
  wxString written;
  // Without overwriting, the taken source name is simply skipped, giving P1010001-2.ORF.
  ASSERT_EQ(WriteDngOutputFile(wxString(Path("P1010001.ORF")), Planned("P1010001.ORF"), false, written, Writes("dng")),
            0);
  EXPECT_EQ(written, wxString(Path("P1010001-2.ORF")));
  EXPECT_EQ(Read(Path("P1010001.ORF")), "raw data");
}

TEST_F(DngOutputFileTest, NewFilesGetMode0666UnderTheUmask) {
  // umask returns the previous mask, which is restored at the end.
  const mode_t saved = ::umask(0);
  for (mode_t mask : {022, 027, 077, 0}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    // The previous round's file is removed so that each save takes the planned name.
    RemoveTree(Path("P1010001.dng"));
    wxString written;
    ASSERT_EQ(WriteDngOutputFile(wxString(), Planned("P1010001.dng"), false, written, Writes("data")), 0);
    struct stat st;
    ASSERT_EQ(::stat(Path("P1010001.dng").c_str(), &st), 0);
    // For example, a mask of 027 must give 0666 & ~027 = 0640.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  }
  ::umask(saved);
}

// The child process runs the save under a file-size limit, which makes every write past it fail as a full
// disk does (the limit's signal is ignored, so the write returns an error instead of killing the process).
TEST_F(DngOutputFileTest, FullDiskGivesWriteFailureAndNoFileUnderTheOutputName) {
  Write(Path("keep.dng"), "old");
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // Each write past 64 KiB fails with EFBIG, and the writer asks for 1 MiB.
      struct rlimit limit = {64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      wxString written;
      JobMessageCapture messages;
      const std::string name = overwrite ? "keep.dng" : "P1010001.dng";
      const int result = WriteDngOutputFile(wxString(), Planned(name), overwrite, written,
                                            [](dng_stream& s) { s.PutZeros(1024 * 1024); });
      // The reason names the output and the system's error.
      const bool said = messages.Take() == std::vector<std::string>{"could not write \"" + Path(name) + "\": file too large"};
      ::_exit(result == kDngOutputWriteFailed ? (said ? 0 : 3) : (result == 0 ? 1 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: another failure, 3: no or another reason";
    // The parent checks that neither the temporary nor a partial output remains, and that keep.dng
    // is untouched.
    EXPECT_EQ(List(dir_), std::vector<std::string>{"keep.dng"});
    EXPECT_EQ(Read(Path("keep.dng")), "old");
  }
}

TEST_F(DngOutputFileTest, WorkersPlanningTheSameNameGetDifferentNames) {
  // Eight threads plan the same name at once in each of five rounds; every save must succeed under
  // a distinct name with its own data.
  constexpr int kWorkers = 8;
  for (int round = 0; round < 5; ++round) {
    RemoveTree(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    std::vector<int> results(kWorkers, -1);
    std::vector<wxString> written(kWorkers);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      // i is captured by value; each thread writes only its own slot of results and written, so
      // the shared vectors need no lock.
      workers.emplace_back([&, i] {
        results[i] = WriteDngOutputFile(wxString(), Planned("P1010001.dng"), false, written[i],
                                        Writes("worker " + std::to_string(i)));
      });
    }
    for (std::thread& t : workers) t.join();
    std::set<wxString> names;
    for (int i = 0; i < kWorkers; ++i) {
      ASSERT_EQ(results[i], 0);
      names.insert(written[i]);
      // fn_str gives the path in the file system's encoding for reading it back.
      EXPECT_EQ(Read(std::string(written[i].fn_str())), "worker " + std::to_string(i));
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kWorkers));
    // Exactly eight entries means no temporary file was left by any worker.
    EXPECT_EQ(List(dir_).size(), static_cast<size_t>(kWorkers));
  }
}

}  // namespace

// The program as a Linux desktop meets it, run as processes of its own on private displays: installed into a
// prefix (its files, the application entry checked by desktop-file-validate, the installed program's version,
// a conversion and its window), one window per session (a later start hands its files over and ends), and a
// raw file the reader refuses, which shows in the log and brings up no dialog of its own.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "XvfbServer.h"
#include "support/FileText.h"
#include "support/OrfWriter.h"
#include "support/RunCommand.h"
#include "support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testprocess::ChildProcess;
using testprocess::EnvChanges;
using testprocess::WaitUntil;
using apptest::XvfbServer;

constexpr const char* kWindowTitle = "Talvoren Q-Nexalith";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A user's session on a private display: runtime, settings and photo folders of its own, and the window's
// resources only where the program finds them itself.
class Session {
 public:
  explicit Session(const std::string& screen = "1366x768") : mXvfb(screen) {
    fs::create_directories(run());
    ::chmod(run().c_str(), 0700);
    fs::create_directories(photos());
  }

  bool ok() const { return mXvfb.ok(); }
  std::string run() const { return mRoot.file("run"); }
  std::string photos() const { return mRoot.file("photos"); }
  std::string file(const std::string& name) const { return mRoot.file(name); }

  EnvChanges env() const {
    return {{"DISPLAY", mXvfb.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_RUNTIME_DIR", run()},
            {"XDG_CONFIG_HOME", mRoot.file("config")},
            {"XDG_DATA_HOME", mRoot.file("data")},
            {"TALVOREN_RESOURCE_DIR", std::nullopt},
            {"NO_AT_BRIDGE", "1"},
            {"GSETTINGS_BACKEND", "memory"}};
  }

  // Starts a program in the session; its output goes to a file named after `label`.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const std::string& label,
                                      const std::string& workingFolder = "") const {
    return std::make_unique<ChildProcess>(argv, env(), workingFolder, mRoot.file(label + ".out"));
  }

  // The ids of the visible top-level windows whose title matches `titleRegex` (of one process when `pid`
  // is given).
  std::vector<std::string> windows(const std::string& titleRegex, pid_t pid = 0) const {
    std::string command = "DISPLAY=" + mXvfb.display() + " xdotool search --all --onlyvisible";
    if (pid > 0) command += " --pid " + std::to_string(pid);
    return Lines(RunCommand(command + " --name '" + titleRegex + "' 2>/dev/null"));
  }
  std::string title(const std::string& window) const {
    const std::string name = RunCommand("DISPLAY=" + mXvfb.display() + " xdotool getwindowname " + window);
    return name.substr(0, name.find('\n'));
  }
  std::string property(const std::string& window, const std::string& name) const {
    return RunCommand("DISPLAY=" + mXvfb.display() + " xprop -id " + window + " " + name + " 2>&1");
  }

 private:
  XvfbServer mXvfb;
  ScratchFolder mRoot;
};

bool WriteSmallOrf(const std::string& path) {
  SyntheticOrf orf;
  orf.width = 96;
  orf.height = 64;
  return WriteOrf(path, orf);
}

// Waits for the main window of `program` to be shown and returns its id (empty when it never was).
std::string WaitForMainWindow(const Session& session, const ChildProcess& program) {
  std::string id;
  WaitUntil(
      [&] {
        const std::vector<std::string> found = session.windows(std::string("^") + kWindowTitle, program.pid());
        if (!found.empty()) id = found.front();
        return !id.empty();
      },
      60s);
  return id;
}

TEST(DesktopProgram, InstallsIntoAPrefixWhereTheInstalledProgramConvertsAndOpensItsWindow) {
  ScratchFolder prefixFolder;
  const std::string prefix = prefixFolder.path();
  Session session;
  ASSERT_TRUE(session.ok()) << "Xvfb could not be started";

  ChildProcess install({TALVOREN_CMAKE_COMMAND, "--install", TALVOREN_BUILD_DIR, "--prefix", prefix}, {}, "",
                       session.file("install.out"));
  ASSERT_EQ(install.wait(300s), 0) << install.output();

  const std::string program = prefix + "/bin/talvoren";
  const std::string entry = prefix + "/share/applications/talvoren.desktop";
  std::vector<std::string> expected = {program,
                                       entry,
                                       prefix + "/share/talvoren/TalvorenQNexalithBanner.png",
                                       prefix + "/share/talvoren/TalvorenQNexalithBannerDark.png",
                                       prefix + "/share/talvoren/TalvorenQNexalithIcon.png",
                                       prefix + "/share/talvoren/AckWindowText.txt",
                                       prefix + "/share/talvoren/TalvorenQNexalith.lrplugin/Info.lua",
                                       prefix + "/share/mime/packages/talvoren.xml",
                                       prefix + "/share/man/man1/talvoren.1"};
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string n = std::to_string(size);
    expected.push_back(prefix + "/share/icons/hicolor/" + n + "x" + n + "/apps/talvoren.png");
  }
  for (const std::string& path : expected) EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The application entry: valid, starting the installed program with every file chosen, for raw files.
  const std::string validation = RunCommandWithErrors("desktop-file-validate '" + entry + "'; echo status=$?");
  EXPECT_EQ(validation, "status=0\n") << "desktop-file-validate (from desktop-file-utils, see scripts/setup)";
  const std::string desktop = Slurp(entry);
  EXPECT_TRUE(Has(desktop, "\nExec=" + program + " %F\n")) << desktop;
  EXPECT_TRUE(Has(desktop, "\nIcon=talvoren\n")) << desktop;
  EXPECT_TRUE(Has(desktop, "image/x-olympus-orf;")) << desktop;
  EXPECT_TRUE(Has(desktop, "image/x-olympus-ori;")) << desktop;
  // The MIME database of the prefix knows ORI files, as a kind of ORF file.
  const std::string globs = Slurp(prefix + "/share/mime/globs2");
  EXPECT_TRUE(Has(globs, "image/x-olympus-ori:*.ori")) << "update-mime-database did not run: " << globs;
  EXPECT_TRUE(Has(Slurp(prefix + "/share/mime/subclasses"), "image/x-olympus-ori image/x-olympus-orf"));
  // The manual page reads without warnings.
  EXPECT_EQ(RunCommandWithErrors("MANWIDTH=80 man --warnings -E UTF-8 -l '" + prefix +
                                 "/share/man/man1/talvoren.1' >/dev/null"),
            "");

  // Every option the program lists is in the manual.
  ChildProcess help({program, "--help"}, session.env(), "", session.file("help.out"));
  EXPECT_EQ(help.wait(60s), 0);
  const std::string manual = Slurp(prefix + "/share/man/man1/talvoren.1");
  std::istringstream words(help.output());
  for (std::string word; words >> word;) {
    if (word.rfind("--", 0) != 0 || word.size() < 3) continue;
    const std::string option = word.substr(0, word.find_first_of("=[,;.)\""));
    std::string escaped;  // as roff writes it: \-\-batch
    for (char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(Has(manual, escaped)) << option << " is not in the manual page";
  }

  // Neither resource folder of the build or the sources is written into the program.
  const std::string binary = Slurp(program);
  EXPECT_FALSE(Has(binary, TALVOREN_BUILD_DIR "/app/resources"));
  EXPECT_FALSE(Has(binary, TALVOREN_SOURCE_DIR "/resources/app"));

  ChildProcess version({program, "--version"}, session.env(), "", session.file("version.out"));
  EXPECT_EQ(version.wait(60s), 0);
  EXPECT_EQ(version.output().rfind("talvoren ", 0), 0u) << version.output();

  ASSERT_TRUE(WriteSmallOrf(session.photos() + "/P1010001.ORF"));
  auto batch = session.start({program, "--batch", session.photos() + "/P1010001.ORF"}, "batch");
  EXPECT_EQ(batch->wait(300s), 0) << batch->output();
  EXPECT_TRUE(fs::is_regular_file(session.photos() + "/P1010001.dng")) << batch->output();

  // The window, with the icon and images that the installed program found beside itself.
  auto window = session.start({program}, "window");
  const std::string id = WaitForMainWindow(session, *window);
  ASSERT_FALSE(id.empty()) << window->output();
  EXPECT_TRUE(Has(session.property(id, "_NET_WM_ICON"), "_NET_WM_ICON(CARDINAL) = "))
      << "the window's icon was not found";
  window->terminate();
}

TEST(DesktopProgram, ALaterStartHandsItsFilesToTheOpenWindowAndEnds) {
  Session session;
  ASSERT_TRUE(session.ok()) << "Xvfb could not be started";
  for (const char* name : {"A.ORF", "B.ORF", "C.ORF"}) ASSERT_TRUE(WriteSmallOrf(session.photos() + "/" + name));

  auto first = session.start({TALVOREN_APP_PATH}, "first");
  ASSERT_FALSE(WaitForMainWindow(session, *first).empty()) << first->output();

  // Named as a file manager or a shell in the photo folder names them.
  auto second = session.start({TALVOREN_APP_PATH, "A.ORF", "B.ORF"}, "second", session.photos());
  EXPECT_EQ(second->wait(60s), 0) << second->output();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return fs::exists(session.photos() + "/A.dng") && fs::exists(session.photos() + "/B.dng");
      },
      300s))
      << "the first window did not convert the files handed over\n" << first->output();
  EXPECT_FALSE(first->wait(0ms)) << "the first window ended";
  EXPECT_EQ(session.windows(std::string("^") + kWindowTitle).size(), 1u);

  // The console conversion keeps to itself, beside the window.
  auto batch = session.start({TALVOREN_APP_PATH, "--batch", session.photos() + "/C.ORF"}, "batch");
  EXPECT_EQ(batch->wait(300s), 0) << batch->output();
  EXPECT_TRUE(fs::exists(session.photos() + "/C.dng"));
  EXPECT_EQ(session.windows(std::string("^") + kWindowTitle).size(), 1u);

  // Once the window is gone, the next start opens a window of its own, with the file it was given.
  first->terminate();
  auto third = session.start({TALVOREN_APP_PATH, session.photos() + "/A.ORF"}, "third");
  EXPECT_FALSE(WaitForMainWindow(session, *third).empty()) << third->output();
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(session.photos() + "/A-2.dng"); }, 300s)) << third->output();
  third->terminate();
}

// The window's command line reports each path that gives nothing on standard error as --batch reports it,
// the first start as a later one that hands its files over; when nothing is left to open, it ends with status
// 1 without a window.
TEST(DesktopProgram, CommandLinePathsThatGiveNothingAreReportedAsBatchReportsThem) {
  Session session;
  ASSERT_TRUE(session.ok()) << "Xvfb could not be started";
  const std::string photos = session.photos();
  ASSERT_TRUE(WriteSmallOrf(photos + "/A.ORF"));
  ASSERT_EQ(::mkfifo((photos + "/fifo.ORF").c_str(), 0600), 0);
  fs::create_directories(photos + "/empty");
  std::ofstream(photos + "/notes.txt") << "no raw file";
  const std::string missing = "talvoren: cannot convert \"/nonexistent.ORF\": no such file or directory\n";

  // The first start: no window for nothing.
  auto first = session.start({TALVOREN_APP_PATH, "/nonexistent.ORF"}, "first");
  EXPECT_EQ(first->wait(60s), 1);
  EXPECT_EQ(first->output(), missing);
  EXPECT_TRUE(session.windows(std::string("^") + kWindowTitle).empty());

  auto window = session.start({TALVOREN_APP_PATH}, "window");
  ASSERT_FALSE(WaitForMainWindow(session, *window).empty()) << window->output();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string lines;  // everything the start writes
  };
  const Case cases[] = {
      {"a missing file", {"/nonexistent.ORF"}, 1, missing},
      {"a FIFO", {"fifo.ORF"}, 1, "talvoren: cannot convert \"fifo.ORF\": not a regular file\n"},
      {"not a raw file", {"notes.txt"}, 1, "talvoren: cannot convert \"notes.txt\": not a raw file (ORF or ORI)\n"},
      {"a folder without raw files", {"empty"}, 1,
       "talvoren: cannot convert \"empty\": no raw files (ORF, ORI) in the folder or its subfolders\n"},
      {"a good file and a missing one", {"A.ORF", "/nonexistent.ORF"}, 0, missing},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{TALVOREN_APP_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto later = session.start(argv, "later" + std::to_string(n), photos);
    EXPECT_EQ(later->wait(60s), c.status);
    EXPECT_EQ(later->output(), c.lines);
    // --batch says the same of the same paths.
    argv.insert(argv.begin() + 1, "--batch");
    auto batch = session.start(argv, "batch" + std::to_string(n++), photos);
    batch->wait(300s);
    EXPECT_TRUE(Has(batch->output(), c.lines)) << batch->output();
  }
  // The good file was handed over and converted by the window (and once more by --batch).
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(photos + "/A-2.dng"); }, 300s)) << window->output();
  EXPECT_FALSE(window->wait(0ms)) << "the window ended";
  window->terminate();
}

TEST(DesktopProgram, AFileTheReaderRefusesShowsInTheLogWithoutADialogOfItsOwn) {
  Session session;
  ASSERT_TRUE(session.ok()) << "Xvfb could not be started";
  const std::string broken = session.photos() + "/P9999999.ORF";
  std::ofstream(broken) << "IIRO broken";

  auto window = session.start({TALVOREN_APP_PATH, broken}, "window");
  ASSERT_FALSE(WaitForMainWindow(session, *window).empty()) << window->output();
  // The error line opens the log window; give any other window time to come up as well.
  EXPECT_TRUE(WaitUntil([&] { return !session.windows("^Log$", window->pid()).empty(); }, 120s))
      << window->output();
  std::this_thread::sleep_for(2s);
  std::set<std::string> titles;
  for (const std::string& id : session.windows(".", window->pid())) titles.insert(session.title(id));
  EXPECT_EQ(titles.size(), 2u) << "besides the main window and the log: "
                               << [&] {
                                    std::string all;
                                    for (const std::string& t : titles) all += "\"" + t + "\" ";
                                    return all;
                                  }();
  window->terminate();
  // The reason reached the job's log line; nothing of it went to the console beside it.
  EXPECT_FALSE(Has(window->output(), "Warning")) << window->output();
}

}  // namespace

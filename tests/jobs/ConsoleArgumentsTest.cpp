// The console's command line as a user meets it: a table of invocations with their exact exit status, the
// error line each argument that yields nothing gets on standard error, the closing summary, and where the
// outputs of relative files and folders land for each save location. Permission cases run as an ordinary
// user (the tests switch to one when they run as the superuser, and skip those cases when they cannot).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ConsoleRunner.h"
#include "ConsoleTestFiles.h"
#include "SettingsTestSupport.h"
#include "support/FileText.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;
using consoletest::RunResult;
using consoletest::RunTalvoren;
using consoletest::CountOf;
using consoletest::WriteSmallOrf;

// The DNG files under a folder, as paths relative to it, sorted.
std::vector<std::string> DngFilesUnder(const fs::path& folder) {
  // Walks every level below the folder; without an error_code the iterator throws if a folder on
  // the way cannot be opened. The paths come out relative, so "photos/sub/B.dng" compares the same
  // whatever the temporary root is.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".dng") {
      found.push_back(fs::relative(entry.path(), folder).string());
    }
  }
  // The iteration order is the file system's, so sorting makes the vector comparable with an
  // expected list, as at the end of the first test.
  std::sort(found.begin(), found.end());
  return found;
}

class ConsoleArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder could not be made; the assertion below stops SetUp,
    // and gtest then skips the test body.
    root = settingstest::MakeTempFolder();
    ASSERT_FALSE(root.empty());
    // Opened first so that a program run as an ordinary user can reach the folders below root,
    // which the test creates as its own user.
    consoletest::OpenToEveryone(root);
    config = root / "config";
    photos = root / "photos";
    // Each test starts from the same tree: photos holds A.ORF, sub/B.ORF, -dash.ORF and a JPEG;
    // documents holds only a text file; empty holds nothing.
    fs::create_directories(photos / "sub");
    fs::create_directories(root / "empty");
    fs::create_directories(root / "documents");
    std::ofstream(root / "documents" / "notes.txt") << "no raw files here";
    std::ofstream(photos / "holiday.jpg") << "not a raw file";
    WriteSmallOrf(photos / "A.ORF");
    WriteSmallOrf(photos / "sub" / "B.ORF");
    WriteSmallOrf(photos / "-dash.ORF");
  }
  // Tests take permissions away, and remove_all could not delete inside such folders.
  void TearDown() override {
    std::error_code ignored;
    // A folder's entry is visited before the iterator opens it, so adding the owner's rights here
    // lets the walk go on into folders that had none. The error_code overloads keep TearDown from
    // throwing.
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // Runs last, after every entry has its owner rights back.
    fs::remove_all(root, ignored);
  }

  // Every run gets the fixture's config folder, so a settings file written by one call (as in the
  // --settings test) is read by the next. An empty workingFolder means root, so relative arguments
  // like "photos/A.ORF" resolve from the test's folder.
  RunResult Talvoren(std::vector<std::string> args, const fs::path& workingFolder = {}, bool asOrdinaryUser = false,
                     std::vector<std::pair<std::string, std::string>> environment = {}) {
    consoletest::Run run;
    run.workingFolder = workingFolder.empty() ? root : workingFolder;
    run.config = config;
    run.args = std::move(args);
    run.asOrdinaryUser = asOrdinaryUser;
    run.environment = std::move(environment);
    return RunTalvoren(run);
  }

  fs::path root, config, photos;
};

// Arguments that give nothing to convert, and command lines that are not understood.
TEST_F(ConsoleArguments, EachArgumentThatYieldsNothingGetsOneErrorLine) {
  struct Case {
    const char* what;
    // Only a leading "ROOT" is replaced in arguments, e.g. "ROOT/empty" becomes root + "/empty".
    std::vector<std::string> args;  // "ROOT" in an argument stands for the test's folder
    int status;
    std::string errorLine;  // expected on standard error ("ROOT" replaced), empty for none
    std::string summary;    // expected on standard output, empty for none
  };
  const Case cases[] = {
      {"missing file", {"--batch", "ROOT/missing.ORF"}, 1,
       "talvoren: cannot convert \"ROOT/missing.ORF\": no such file or directory\n",
       "Done: 0 converted, 1 failed, 0 skipped.\n"},
      {"empty folder", {"--batch", "ROOT/empty"}, 1,
       "talvoren: cannot convert \"ROOT/empty\": no raw files (ORF, ORI) in the folder or its subfolders\n",
       "Done: 0 converted, 1 failed, 0 skipped.\n"},
      {"folder without raw files", {"--batch", "documents"}, 1,
       "talvoren: cannot convert \"documents\": no raw files (ORF, ORI) in the folder or its subfolders\n",
       "Done: 0 converted, 1 failed, 0 skipped.\n"},
      {"not a raw file", {"--batch", "photos/holiday.jpg"}, 1,
       "talvoren: cannot convert \"photos/holiday.jpg\": not a raw file (ORF or ORI)\n",
       "Done: 0 converted, 1 failed, 0 skipped.\n"},
      {"a good file and a missing one", {"--batch", "photos/A.ORF", "nothing.ORF"}, 1,
       "talvoren: cannot convert \"nothing.ORF\": no such file or directory\n",
       "Done: 1 converted, 1 failed, 0 skipped.\n"},
      {"unknown option", {"--batch", "--bogus", "photos/A.ORF"}, 2, "talvoren: unknown option \"--bogus\"\n", ""},
      {"a short option that does not exist", {"-v"}, 2, "talvoren: unknown option \"-v\"\n", ""},
      {"--batch without files", {"--batch"}, 2, "talvoren: --batch needs at least one file or folder\n", ""},
      {"--set without a value", {"--batch", "photos/A.ORF", "--set"}, 2,
       "talvoren: option \"--set\" needs a value (--set KEY=VALUE)\n", ""},
      {"--settings with files", {"--settings", "photos/A.ORF"}, 2, "talvoren: --settings takes no files\n", ""},
      {"--version with a word after it", {"--version", "extra"}, 2,
       "talvoren: --version takes no arguments, not \"extra\"\n", ""},
      {"--version with a file", {"photos/A.ORF", "--version"}, 2,
       "talvoren: --version takes no arguments, not \"photos/A.ORF\"\n", ""},
      {"--version with --batch", {"--version", "--batch"}, 2, "talvoren: --version goes with no other option\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (std::string a : c.args) {
      // rfind with position 0 only matches at the start, and substr(4) keeps the rest after the
      // four letters.
      if (a.rfind("ROOT", 0) == 0) a = root.string() + a.substr(4);
      args.push_back(a);
    }
    std::string errorLine = c.errorLine;
    // Only the first "ROOT" in the expected line is replaced, which is enough for these messages.
    if (size_t at = errorLine.find("ROOT"); at != std::string::npos) errorLine.replace(at, 4, root.string());
    const RunResult r = Talvoren(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!errorLine.empty()) {
      // Exactly once: a line printed twice, or not at all, fails, and the next check keeps it off
      // standard output.
      EXPECT_EQ(CountOf(r.err, errorLine), 1u) << r.err;
      EXPECT_EQ(r.out.find(errorLine), std::string::npos) << "error lines belong on standard error";
    }
    // Status 2 marks a command line that was not understood; each such case must also print the
    // usage text on standard error.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage: talvoren --batch"), std::string::npos) << r.err;
    }
    if (!c.summary.empty()) {
      // The summary must be the last text on standard output; the size check keeps substr from
      // being given a start past the end.
      ASSERT_GE(r.out.size(), c.summary.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - c.summary.size()), c.summary) << "the batch ends with its summary";
    }
  }
  // The good file of the mixed case was converted beside its source, nothing else was written.
  EXPECT_EQ(DngFilesUnder(root), std::vector<std::string>{"photos/A.dng"});
}

// The manual page's exit statuses are those that --help gives, every one of them.
TEST_F(ConsoleArguments, TheManualListsTheExitStatusesOfHelp) {
  const RunResult help = Talvoren({"--help"});
  ASSERT_EQ(help.status, 0);
  // Numbers are gathered from "Exit status:" to the end of the help text, so any number after that
  // heading counts.
  const size_t from = help.out.find("Exit status:");
  ASSERT_NE(from, std::string::npos) << help.out;
  std::set<int> helped;
  const std::string text = help.out.substr(from);
  for (size_t i = 0; i < text.size();) {
    // Each run of digits is read as one number, e.g. "130" is taken whole, not as 1, 3 and 0.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // "128 + the signal's number" is how the statuses are made, not one of them.
    if (text.compare(end, 2, " +") != 0) helped.insert(std::stoi(text.substr(i, end - i)));
    // Moves past the digits whether or not the number was kept.
    i = end;
  }
  const std::string manual = Slurp(TALVOREN_SOURCE_DIR "/resources/desktop/talvoren.1");
  // The section runs to the end of the manual, so numeric .B lines after it would be counted too.
  const size_t section = manual.find(".SH EXIT STATUS");
  ASSERT_NE(section, std::string::npos);
  std::set<int> listed;
  std::istringstream lines(manual.substr(section));
  for (std::string line; std::getline(lines, line);) {
    // Only lines that are ".B " followed by digits alone are statuses; a line like ".B talvoren"
    // has a non-digit at index 3 and is skipped.
    if (line.rfind(".B ", 0) == 0 && line.find_first_not_of("0123456789", 3) == std::string::npos) {
      listed.insert(std::stoi(line.substr(3)));
    }
  }
  // Comparing both ways catches a status listed in one place but missing from the other.
  EXPECT_EQ(listed, helped);
  // The four above 128 are the "128 + the signal's number" statuses the help describes.
  EXPECT_EQ(helped, (std::set<int>{0, 1, 2, 129, 130, 141, 143}));
}

// "--" ends the options: a file whose name starts with "-" can be converted.
TEST_F(ConsoleArguments, DoubleDashEndsTheOptions) {
  // The working folder is photos, so the relative "-dash.ORF" is found there; without "--" it
  // would be read as an option and refused with status 2.
  const RunResult r = Talvoren({"--batch", "--", "-dash.ORF"}, photos);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(photos / "-dash.dng")) << r.out << r.err;
  EXPECT_NE(r.out.find("Done: 1 converted, 0 failed, 0 skipped.\n"), std::string::npos) << r.out;
}

// Relative files and folders are made absolute before their destination is planned, for every save location.
TEST_F(ConsoleArguments, RelativeFilesAndFoldersLandWhereTheSaveLocationSays) {
  const fs::path chosen = root / "chosen";
  // Location 2 writes into this folder, so it must exist before any case runs.
  fs::create_directories(chosen);
  struct Case {
    const char* what;
    int location;
    fs::path workingFolder;
    std::string argument;
    std::vector<std::string> outputs;  // relative to the test's folder
  };
  // The "chosen" cases put sources from different folders side by side: B.ORF from sub lands as
  // chosen/B.dng, not chosen/sub/B.dng.
  const Case cases[] = {
      {"file, beside the source", 0, photos, "A.ORF", {"photos/A.dng"}},
      {"file, in a subfolder", 1, photos, "A.ORF", {"photos/TalvorenExports/A.dng"}},
      {"file, in the chosen folder", 2, photos, "A.ORF", {"chosen/A.dng"}},
      {"folder, beside the sources", 0, root, "photos/sub/..", {"photos/A.dng", "photos/sub/B.dng"}},
      {"folder, in subfolders", 1, root, "photos",
       {"photos/TalvorenExports/A.dng", "photos/sub/TalvorenExports/B.dng"}},
      {"folder, in the chosen folder", 2, photos / "sub", "..", {"chosen/A.dng", "chosen/B.dng"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder path is set in every case but only changes anything at location 2.
    const std::vector<std::string> args = {"--batch",
                                           "--set", "saveToOptions_saveToLocation=" + std::to_string(c.location),
                                           "--set", "saveToOptions_folderPath=" + chosen.string(), c.argument};
    const RunResult r = Talvoren(args, c.workingFolder);
    // "-dash.ORF" in the folder cases converts too; only the files named above are checked.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Scanned from root, so an output that lands in an unexpected place under the test's folder
    // shows up in r.out's trace instead of vanishing.
    const std::vector<std::string> found = DngFilesUnder(root);
    for (const std::string& output : c.outputs) {
      // Checked for presence rather than equality, because the folder cases also produce
      // -dash.dng.
      EXPECT_NE(std::find(found.begin(), found.end(), output), found.end()) << output << "\n" << r.out << r.err;
    }
    EXPECT_FALSE(fs::exists("/TalvorenExports")) << "nothing is planned from the file system's root";
    // Outputs are deleted after each case, so the next case sees only its own.
    for (const std::string& output : found) fs::remove(root / output);
  }
}

// --set checks each value against what the setting allows; a refused one stores nothing at all.
TEST_F(ConsoleArguments, SetRefusesValuesTheSettingDoesNotAllowAndStoresNothing) {
  struct Case {
    const char* assignment;
    std::string message;
  };
  const Case cases[] = {
      {"dngOptions_previewSize=99",
       "talvoren: setting \"dngOptions_previewSize\" cannot be 99; allowed: 0 (none), 1 (1024 pixels), "
       "2 (1920 pixels), 3 (full size)\n"},
      {"saveToOptions_saveToLocation=7",
       "talvoren: setting \"saveToOptions_saveToLocation\" cannot be 7; allowed: 0 (beside the raw file), "
       "1 (in a subfolder beside it), 2 (in the chosen folder)\n"},
      {"dngOptions_compressionOption=55", "talvoren: setting \"dngOptions_compressionOption\" cannot be 55; allowed: "},
      {"fileNameOptions_sequenceIncrement=0",
       "talvoren: setting \"fileNameOptions_sequenceIncrement\" cannot be 0; allowed: 1 or more\n"},
      {"rawOptions_sharpeningLevel=-1", "talvoren: setting \"rawOptions_sharpeningLevel\" cannot be -1; allowed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    // A good value first: it is not stored either, because the bad one comes with it.
    const RunResult r =
        Talvoren({"--batch", "--set", "dngOptions_make=Kept Out", "--set", c.assignment, "photos/A.ORF"});
    // A refused value is a command-line error, status 2, like the cases of the first test.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The settings file is stored at config/talvoren/settings.ini; its absence shows nothing was
    // written.
    EXPECT_FALSE(fs::exists(config / "talvoren" / "settings.ini")) << "nothing stored";
    EXPECT_FALSE(fs::exists(photos / "A.dng")) << "nothing converted";
  }
}

// --settings lists every key with its value, its default and what it allows.
TEST_F(ConsoleArguments, SettingsListsValuesDefaultsAndAllowedValues) {
  // --set with no --batch and no files only stores the values; status 0 means both were accepted.
  ASSERT_EQ(Talvoren({"--set", "dngOptions_previewSize=3", "--set", "dngOptions_make=ACME"}).status, 0);
  const RunResult r = Talvoren({"--settings"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each key takes two lines: key=value, then a line indented by four spaces with the default and
  // the allowed values. Text values are quoted, as "ACME" below.
  EXPECT_NE(r.out.find("dngOptions_previewSize=3\n    default 1; allowed: 0 (none), 1 (1024 pixels), 2 (1920 pixels), "
                       "3 (full size)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("dngOptions_make=\"ACME\"\n    default \"generic\"; allowed: any text\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("dngOptions_preserveExif=YES\n    default YES; allowed: YES or NO\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fileNameOptions_sequenceStart=1\n    default 1; allowed: 0 or more\n"), std::string::npos)
      << r.out;
  const RunResult help = Talvoren({"--help"});
  EXPECT_NE(help.out.find("--settings"), std::string::npos) << help.out;
}

// A damaged settings file is read as far as it goes, without a word from the settings library.
TEST_F(ConsoleArguments, ADamagedSettingsFileIsReadQuietly) {
  fs::create_directories(config / "talvoren");
  // The file has a repeated section, a "[/]" section, a line with an empty key and an unclosed
  // "[", yet the one known key after "[/]" must still reach the listing.
  std::ofstream(config / "talvoren" / "settings.ini") << "[a]\nx=1\n[a]\ny=2\n[/]\ndngOptions_previewSize=2\n=\n[";
  const RunResult r = Talvoren({"--settings"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard error must be empty: no warning at all about the damaged file.
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("dngOptions_previewSize=2\n"), std::string::npos) << r.out;
}

// Files and folders the user cannot read, tried as an ordinary user.
TEST_F(ConsoleArguments, UnreadableFilesAndFoldersAsAnOrdinaryUser) {
  // These cases need a user other than the files' owner, or the permission bits would not stop the
  // program.
  if (!consoletest::CanRunAsOrdinaryUser()) GTEST_SKIP() << "cannot run the program as an ordinary user here";
  fs::create_directories(root / "locked");
  WriteSmallOrf(root / "locked" / "C.ORF");
  WriteSmallOrf(root / "D.ORF");
  fs::create_directories(root / "mixed" / "closed");
  WriteSmallOrf(root / "mixed" / "E.ORF");
  WriteSmallOrf(root / "mixed" / "closed" / "F.ORF");
  fs::create_directories(root / "onlyclosed" / "closed");
  WriteSmallOrf(root / "onlyclosed" / "closed" / "G.ORF");
  // A one-element list; each folder in it is created and opened to everyone so the ordinary user
  // can read and write settings there.
  for (const fs::path& p : {config}) {
    fs::create_directories(p);
    consoletest::OpenToEveryone(p);
  }
  // The ordinary user must be able to write E.dng beside E.ORF, so mixed is opened to everyone.
  consoletest::OpenToEveryone(root / "mixed");
  fs::permissions(root / "locked", fs::perms::none);
  // Owner read and write only, so a different user cannot open D.ORF.
  fs::permissions(root / "D.ORF", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root / "mixed" / "closed", fs::perms::none);
  fs::permissions(root / "onlyclosed" / "closed", fs::perms::none);
  // E.ORF gets every permission so the ordinary user can read it and the mixed case has one file
  // to convert.
  fs::permissions(root / "mixed" / "E.ORF", fs::perms::all);

  struct Case {
    const char* what;
    std::string argument;
    int status;
    std::string errorLine;
    std::string summary;
  };
  const Case cases[] = {
      {"unreadable file", "D.ORF", 1, "talvoren: cannot convert \"D.ORF\": permission denied\n",
       "Done: 0 converted, 1 failed, 0 skipped.\n"},
      {"unreadable folder", "locked", 1,
       "talvoren: cannot convert \"locked\": the folder cannot be read: permission denied\n",
       "Done: 0 converted, 1 failed, 0 skipped.\n"},
      {"a subfolder that cannot be read is left out", "mixed", 0,
       "talvoren: left out the folder \"" + (root / "mixed" / "closed").string() + "\": permission denied\n",
       "Done: 1 converted, 0 failed, 1 skipped.\n"},
      {"a folder whose only subfolder cannot be read", "onlyclosed", 1,
       "talvoren: cannot convert \"onlyclosed\": no raw files (ORF, ORI) in the folder or its subfolders\n",
       "Done: 0 converted, 1 failed, 1 skipped.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run from root, so "D.ORF", "locked" and the others resolve there, with the third argument
    // true for the ordinary user.
    const RunResult r = Talvoren({"--batch", c.argument}, root, true);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(CountOf(r.err, c.errorLine), 1u) << r.err;
    ASSERT_GE(r.out.size(), c.summary.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.summary.size()), c.summary) << r.out;
  }
  // Shows that the readable file in the mixed folder was really converted, not just counted.
  EXPECT_TRUE(fs::exists(root / "mixed" / "E.dng"));
}

// A batch into a folder the user cannot write ends each job at once, before anything is read, with the
// create error and a line naming the folder and the system's reason.
TEST_F(ConsoleArguments, TwentyFilesIntoAFolderThatCannotBeWritten) {
  if (!consoletest::CanRunAsOrdinaryUser()) GTEST_SKIP() << "cannot run the program as an ordinary user here";
  const fs::path batch = root / "batch";
  const fs::path closed = root / "closed";
  fs::create_directories(batch);
  fs::create_directories(closed);
  fs::create_directories(config);
  consoletest::OpenToEveryone(config);
  consoletest::OpenToEveryone(batch);
  for (int i = 1; i <= 20; ++i) {
    // The number is padded to two digits, e.g. i = 7 gives "P1010007.ORF" and i = 12 gives
    // "P1010012.ORF", so all twenty names are distinct and the same length.
    WriteSmallOrf(batch / ("P10100" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".ORF"));
  }
  // Every source is fully open, so reading is never the reason a job fails.
  for (const auto& entry : fs::directory_iterator(batch)) fs::permissions(entry.path(), fs::perms::all);
  // No write bit for group or others: the ordinary user can list closed but not create files in
  // it.
  fs::permissions(closed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  const RunResult r = Talvoren({"--batch", "--set", "saveToOptions_saveToLocation=2", "--set",
                                "saveToOptions_folderPath=" + closed.string(), batch.string()},
                               root, true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string reason = ": cannot write to the folder \"" + closed.string() + "\": permission denied\n";
  // Twenty of each line means every job reports both the create error and the reason, not just the
  // first.
  EXPECT_EQ(CountOf(r.err, reason), 20u) << r.err;
  EXPECT_EQ(CountOf(r.err, ": ERROR: Unknown error occurred while processing (err=-1095).\n"), 20u) << r.err;
  // No "Loading RAW image" output shows the jobs stopped before any source was decoded.
  EXPECT_EQ(CountOf(r.out, "Loading RAW image"), 0u) << "no image is decoded\n" << r.out;
  EXPECT_NE(r.out.find("Done: 0 converted, 20 failed, 0 skipped.\n"), std::string::npos) << r.out;
  // Nothing, not even a partial file, was left in the folder.
  EXPECT_TRUE(fs::is_empty(closed));
}

// A subfolder that cannot be created says which and why.
TEST_F(ConsoleArguments, ASubfolderThatCannotBeCreated) {
  if (!consoletest::CanRunAsOrdinaryUser()) GTEST_SKIP() << "cannot run the program as an ordinary user here";
  fs::create_directories(config);
  consoletest::OpenToEveryone(config);
  // photos stays readable and enterable for others but writable only by its owner, so the ordinary
  // user cannot create TalvorenExports inside it.
  fs::permissions(photos, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(photos / "A.ORF", fs::perms::all);
  const RunResult r = Talvoren({"--batch", "--set", "saveToOptions_saveToLocation=1", (photos / "A.ORF").string()},
                               root, true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The two lines must come together and in this order: the error line first, then the line naming
  // the folder, both tagged "[T1] A.ORF: ".
  EXPECT_NE(r.err.find("[T1] A.ORF: ERROR: Unknown error occurred while processing (err=-1095).\n[T1] A.ORF: cannot "
                       "create the folder \"" +
                       (photos / "TalvorenExports").string() + "\": permission denied\n"),
            std::string::npos)
      << r.err;
}

// Colours only on a terminal, and not there either when NO_COLOR is set.
TEST_F(ConsoleArguments, ColoursOnlyOnATerminalWithoutNoColor) {
  // The missing file adds an error line, so the colour checks cover error output as well as the
  // conversion's.
  const std::vector<std::string> args = {"--batch", (photos / "A.ORF").string(), (root / "missing.ORF").string()};
  // The start of a 24-bit foreground colour escape; any colour of that kind matches.
  const std::string colour = "\033[38;2;";
  EXPECT_NE(consoletest::RunOnTerminal(config, args, {}, {{"TERM", "xterm"}}).output.find(colour), std::string::npos);
  EXPECT_EQ(consoletest::RunOnTerminal(config, args, {}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}).output.find(colour),
            std::string::npos);
  // Through pipes neither stream may hold any escape sequence, which is broader than the colour
  // prefix above.
  const RunResult piped = Talvoren(args);
  EXPECT_EQ(piped.out.find("\033["), std::string::npos) << piped.out;
  EXPECT_EQ(piped.err.find("\033["), std::string::npos) << piped.err;
  // With NO_COLOR set and no terminal, only standard error is checked for escapes.
  const RunResult noColour = Talvoren(args, {}, false, {{"NO_COLOR", "1"}});
  EXPECT_EQ(noColour.err.find("\033["), std::string::npos) << noColour.err;
}

}  // namespace

#endif

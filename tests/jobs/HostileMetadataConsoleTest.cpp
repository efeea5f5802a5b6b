// The console program on hostile metadata around a good raw file: XMP nested far too deeply in a sidecar or in
// the raw file's own XMP tag (however the text hides the depth), a flat UTF-16 sidecar, keywords with blanks,
// and settings files that are huge, endless or not text. Each run converts the image, ends with status 0 and
// says what it left out in one line; wx's own log lines never appear.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "ConsoleRunner.h"
#include "ConsoleTestFiles.h"
#include "support/DngCheck.h"
#include "support/HostileXmp.h"
#include "support/OrfWriter.h"

#ifdef TALVOREN_APP_PATH

namespace {

namespace fs = std::filesystem;
using consoletest::CountOf;
using consoletest::RunResult;
using consoletest::RunTalvoren;
using hostilexmp::Disguise;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HostileMetadataConsole : public consoletest::FoldersTest {
 protected:
  void WriteRaw(const std::string& ownXmp = "") {
    SyntheticOrf orf;
    orf.width = 96;
    orf.height = 64;
    orf.xmpPacket = ownXmp;
    ASSERT_TRUE(WriteOrf((mPhotos / "P1010001.ORF").string(), orf));
  }
  void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  fs::path Settings() const { return mConfig / "talvoren" / "settings.ini"; }
  fs::path Dng() const { return mPhotos / "P1010001.dng"; }

  RunResult Talvoren(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> environment = {}) {
    consoletest::Run run;
    run.workingFolder = mRoot;
    run.config = mConfig;
    run.args = std::move(args);
    run.environment = std::move(environment);
    run.killAfter = std::chrono::seconds(120);  // a hang fails the test instead of stalling it
    return RunTalvoren(run);
  }

  RunResult Convert(std::vector<std::pair<std::string, std::string>> environment = {}) {
    RunResult result = Talvoren({"--batch", mPhotos.string()}, std::move(environment));
    EXPECT_EQ(CountOf(result.out + result.err, "Error:"), 0u) << "wx's log: " << result.err;
    return result;
  }

  // The run converted the one image into a sound DNG file and said so.
  void ExpectConverted(const RunResult& result) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(CountOf(result.out, "Done: 1 converted, 0 failed, 0 skipped."), 1u) << result.out;
    ASSERT_TRUE(fs::exists(Dng()));
    EXPECT_EQ(CheckDngFile(Dng().string()), std::vector<std::string>{});
  }

};

// XMP nested 70 000 levels deep in every disguise and every Unicode form. A DOCTYPE or UTF-32 text (which Expat
// does not read) stops the toolkit before any nesting: such XML is broken for it. A broken sidecar is left out
// with its reason; the raw file's own packet adds nothing, as any other broken one; everything else is
// refused for its depth.
struct DeepXmp {
  std::string name;
  std::string text;
  bool reachesNesting;
  std::string sidecarReason;
};

std::vector<DeepXmp> DeepXmpInEveryDisguise() {
  const std::pair<const char*, Disguise> disguises[] = {
      {"plain", Disguise::kNone},
      {"end tags in processing instructions", Disguise::kProcessingInstruction},
      {"end tags in comments", Disguise::kComment},
      {"end tags in CDATA sections", Disguise::kCdata},
      {"a DOCTYPE in front", Disguise::kDoctype}};
  struct Form {
    const char* name;
    int unitBytes;
    bool bigEndian;
  };
  const Form forms[] = {{"UTF-8", 1, false},
                        {"UTF-16LE", 2, false},
                        {"UTF-16BE", 2, true},
                        {"UTF-32LE", 4, false},
                        {"UTF-32BE", 4, true}};
  std::vector<DeepXmp> all;
  for (const auto& [disguiseName, disguise] : disguises) {
    const std::string utf8 = hostilexmp::DeepPacket(70000, disguise);
    for (const Form& form : forms) {
      const bool reachesNesting = disguise != Disguise::kDoctype && form.unitBytes != 4;
      all.push_back({std::string(disguiseName) + ", " + form.name,
                     form.unitBytes == 1 ? utf8 : hostilexmp::Recode(utf8, form.unitBytes, form.bigEndian), reachesNesting,
                     reachesNesting          ? "its XML nests too deeply"
                     : form.unitBytes == 4   ? "it is UTF-32 text, which is not read"
                                             : "it carries a DOCTYPE"});
    }
  }
  return all;
}

TEST_F(HostileMetadataConsole, SidecarNestedTooDeeplyIsLeftOutAndTheImageConverts) {
  const std::string leftOut = "sidecar \"" + (mPhotos / "P1010001.ORF.xmp").string() + "\" left out: ";
  WriteRaw();
  for (const DeepXmp& c : DeepXmpInEveryDisguise()) {
    SCOPED_TRACE(c.name);
    WriteFile(mPhotos / "P1010001.ORF.xmp", c.text);
    fs::remove(Dng());
    const RunResult result = Convert();
    ExpectConverted(result);
    EXPECT_EQ(CountOf(result.out, leftOut), 1u) << result.out;
    EXPECT_EQ(CountOf(result.out, leftOut + c.sidecarReason + "\n"), 1u) << result.out;
    EXPECT_EQ(CountOf(ReadAll(Dng()), "xmp:Rating"), 0u);  // nothing of the sidecar
  }
}

TEST_F(HostileMetadataConsole, OwnXmpNestedTooDeeplyIsLeftOutAndTheImageConverts) {
  const std::string line = "P1010001.ORF: the raw file's own XMP left out: its XML nests too deeply";
  for (const DeepXmp& c : DeepXmpInEveryDisguise()) {
    SCOPED_TRACE(c.name);
    WriteRaw(c.text);
    fs::remove(Dng());
    const RunResult result = Convert();
    ExpectConverted(result);
    EXPECT_EQ(CountOf(result.out, line), c.reachesNesting ? 1u : 0u) << result.out;
    const std::string dng = ReadAll(Dng());
    EXPECT_EQ(CountOf(dng, "xmp:Rating"), 0u);
    EXPECT_NE(dng.find("OLYMPUS CORPORATION"), std::string::npos);  // the file's own tags still
  }
}

// xmp:Rating in the DNG's XMP, or "" when it has none.
std::string RatingIn(const std::string& dng) {
  for (const std::string& start : {std::string("xmp:Rating=\""), std::string("<xmp:Rating>")}) {
    const size_t at = dng.find(start);
    if (at != std::string::npos) return dng.substr(at + start.size(), 1);
  }
  return "";
}

std::string ManyAttributes(size_t count) {
  std::string attributes = "xmp:Rating=\"5\"";
  for (size_t i = 0; i < count; ++i) attributes += " t:p" + std::to_string(i) + "=\"v\"";
  return hostilexmp::Packet("", attributes);
}

// Packets past the limits on properties and bytes, in a sidecar and in the raw file's own XMP tag (160 000
// properties took the toolkit more than ten minutes; 15 MB of attributes in one tag, hours): each is left out
// with its line and the image converts. A packet of many properties within the limits is read whole.
TEST_F(HostileMetadataConsole, PacketsPastTheLimitsAreLeftOutAndTheImageConverts) {
  const std::string sidecarLine = "P1010001.ORF: sidecar \"" + (mPhotos / "P1010001.ORF.xmp").string() + "\" left out: ";
  const std::string ownLine = "P1010001.ORF: the raw file's own XMP left out: ";
  std::string oneTag = hostilexmp::Packet("", "xmp:Rating=\"5\"");
  std::string attributes;
  for (size_t i = 0; attributes.size() < 15'000'000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  oneTag.insert(oneTag.find("<rdf:RDF") + 8, attributes);
  std::string huge = hostilexmp::Packet("<t:big>x</t:big>", "xmp:Rating=\"5\"");
  huge.insert(huge.find(">x<") + 1, std::string(size_t{16} << 20, 'x'));  // the limit: 16 MB
  const std::string many = ManyAttributes(160'000);
  struct Case {
    const char* name;
    std::string ownXmp, sidecar;
    std::string line;  // "" for none
  };
  const Case cases[] = {
      {"160 000 properties in a sidecar", "", many, sidecarLine + "too many properties"},
      {"160 000 properties in the raw file's own XMP", many, "", ownLine + "too many properties"},
      {"15 MB of attributes in one tag of the raw file's own XMP", oneTag, "", ownLine + "too many properties"},
      {"the raw file's own XMP over 16 MB", huge, "", ownLine + "larger than a metadata file can be"},
      {"90 000 properties in a sidecar", "", ManyAttributes(90'000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(c.ownXmp);
    fs::remove(mPhotos / "P1010001.ORF.xmp");
    if (!c.sidecar.empty()) WriteFile(mPhotos / "P1010001.ORF.xmp", c.sidecar);
    fs::remove(Dng());
    const RunResult result = Convert();
    ExpectConverted(result);
    EXPECT_EQ(CountOf(result.out, "left out"), c.line.empty() ? 0u : 1u) << result.out;
    if (!c.line.empty()) {
      EXPECT_EQ(CountOf(result.out, c.line + "\n"), 1u) << result.out;
    }
    const std::string dng = ReadAll(Dng());
    EXPECT_EQ(RatingIn(dng), c.line.empty() ? "5" : "");
    EXPECT_EQ(CountOf(dng, "t:p89999"), c.line.empty() ? 1u : 0u);
    EXPECT_NE(dng.find("OLYMPUS CORPORATION"), std::string::npos);
  }
}

// Every sidecar that is found and not used is named with the reason, the image converts with nothing of it;
// a folder named like the sidecar hides no sidecar beside it.
TEST_F(HostileMetadataConsole, EverySidecarFoundAndNotUsedIsNamed) {
  const std::string sidecar = (mPhotos / "P1010001.ORF.xmp").string();
  const std::string good = hostilexmp::Packet("<t:title>Pier</t:title>", "xmp:Rating=\"5\"");
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"not XML", "Rating: 5 stars\n", "its XML is broken: syntax error at line 1"},
      {"a DOCTYPE", "<!DOCTYPE x:xmpmeta>" + good.substr(good.find("<x:xmpmeta")), "it carries a DOCTYPE"},
      {"UTF-32", hostilexmp::Recode(good, 4, false), "it is UTF-32 text, which is not read"},
      {"broken off after its properties", good.substr(0, good.find("</t:title>")), "it breaks off before its end"},
      {"empty", "", "it is empty"},
      {"XML without XMP", "<html><body>xmp:Rating=5</body></html>", "it holds no XMP properties"},
  };
  WriteRaw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(sidecar, c.text);
    fs::remove(Dng());
    const RunResult result = Convert();
    ExpectConverted(result);
    EXPECT_EQ(CountOf(result.out, "left out"), 1u) << result.out;
    EXPECT_EQ(CountOf(result.out, "P1010001.ORF: sidecar \"" + sidecar + "\" left out: " + c.reason + "\n"), 1u) << result.out;
    EXPECT_EQ(RatingIn(ReadAll(Dng())), "");
  }

  // A folder named P1010001.ORF.xmp: the P1010001.xmp beside it is read, without a word.
  fs::remove(sidecar);
  fs::create_directory(sidecar);
  WriteFile(mPhotos / "P1010001.xmp", good);
  fs::remove(Dng());
  const RunResult beside = Convert();
  ExpectConverted(beside);
  EXPECT_EQ(CountOf(beside.out, "left out"), 0u) << beside.out;
  EXPECT_EQ(RatingIn(ReadAll(Dng())), "5");
}

// A sidecar the user cannot read is named, and the next candidate is read.
TEST_F(HostileMetadataConsole, UnreadableSidecarIsNamed) {
  if (!consoletest::CanRunAsOrdinaryUser()) GTEST_SKIP() << "cannot run the program as an ordinary user here";
  WriteRaw();
  const fs::path sidecar = mPhotos / "P1010001.ORF.xmp";
  WriteFile(sidecar, hostilexmp::Packet("", "xmp:Rating=\"5\""));
  WriteFile(mPhotos / "P1010001.xmp", hostilexmp::Packet("", "xmp:Rating=\"2\""));
  fs::permissions(sidecar, fs::perms::none);
  for (const fs::path& folder : {mRoot, mConfig, mConfig / "talvoren", mPhotos}) consoletest::OpenToEveryone(folder);
  fs::permissions(mPhotos / "P1010001.ORF", fs::perms::all);
  fs::permissions(mPhotos / "P1010001.xmp", fs::perms::all);
  consoletest::Run run;
  run.workingFolder = mRoot;
  run.config = mConfig;
  run.args = {"--batch", mPhotos.string()};
  run.asOrdinaryUser = true;
  run.killAfter = std::chrono::seconds(120);
  const RunResult result = consoletest::RunTalvoren(run);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(CountOf(result.out, "P1010001.ORF: sidecar \"" + sidecar.string() + "\" left out: permission denied\n"), 1u)
      << result.out;
  ASSERT_TRUE(fs::exists(Dng()));
  EXPECT_EQ(RatingIn(ReadAll(Dng())), "2");
}

TEST_F(HostileMetadataConsole, FlatUtf16SidecarIsRead) {
  WriteRaw();
  WriteFile(mPhotos / "P1010001.ORF.xmp", hostilexmp::Recode(hostilexmp::FlatPacket(300), 2, false));
  const RunResult result = Convert();
  ExpectConverted(result);
  EXPECT_EQ(CountOf(result.out, "left out"), 0u) << result.out;
  const std::string dng = ReadAll(Dng());
  EXPECT_NE(dng.find("v299"), std::string::npos);
  EXPECT_NE(dng.find("xmp:Rating=\"5\""), std::string::npos);
}

TEST_F(HostileMetadataConsole, KeywordsFromTheSettingsAreTrimmed) {
  WriteRaw();
  const RunResult set = Talvoren(
      {"--set", "dngOptions_appendKeywords=YES", "--set", "dngOptions_xmpKeywords=harbour,  boats , sea"});
  ASSERT_EQ(set.status, 0) << set.err;
  ExpectConverted(Convert());
  const std::string dng = ReadAll(Dng());
  for (const char* item : {"<rdf:li>harbour</rdf:li>", "<rdf:li>boats</rdf:li>", "<rdf:li>sea</rdf:li>"}) {
    EXPECT_EQ(CountOf(dng, item), 1u) << item;
  }
  EXPECT_EQ(CountOf(dng, "<rdf:li> "), 0u);
}

// Settings files that cannot be used: one line naming the file and the reason, the defaults, the image
// converted, and the file left as it was. The big file is sparse, made in the test.
TEST_F(HostileMetadataConsole, UnusableSettingsFileGivesOneLineAndTheDefaults) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;  // empty: the line's reason is not looked at; "-": the file is read, nothing is said
  };
  const Case cases[] = {
      {"a 100 MB line",
       [&] {
         WriteFile(Settings(), "dngOptions_previewSize=0\ndngOptions_make=");
         ASSERT_EQ(::truncate(Settings().c_str(), 100'000'000), 0);
       },
       "larger than a settings file can be (1 MB)"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", Settings()); }, "not a regular file"},
      {"not UTF-8 text", [&] { WriteFile(Settings(), "dngOptions_previewSize=0\nfileNameOptions_part2=\xFF\xFE\n"); },
       "it is not UTF-8 text"},
      // Read, its other lines used, without a word: wx's parser logs the first three lines and fails an
      // assertion on the fourth.
      {"damaged lines", [&] { WriteFile(Settings(), "no equals sign\n[unclosed\n[g] words\n=value\n"); }, "-"},
  };
  WriteRaw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Settings());
    fs::remove(Dng());
    c.make();
    const fs::file_status before = fs::symlink_status(Settings());
    const uintmax_t sizeBefore = fs::is_regular_file(before) ? fs::file_size(Settings()) : 0;
    const RunResult result = Convert();
    ExpectConverted(result);
    const std::string start = "talvoren: settings file \"" + Settings().string() + "\" left out: ";
    if (c.reason == "-") {
      EXPECT_EQ(result.err, "");
      continue;
    }
    EXPECT_EQ(CountOf(result.err, start), 1u) << result.err;
    EXPECT_EQ(CountOf(result.err, "\n"), 1u) << result.err;  // that line and nothing else
    if (!c.reason.empty()) {
      EXPECT_EQ(CountOf(result.err, start + c.reason + "; the defaults are used\n"), 1u) << result.err;
    }
    EXPECT_EQ(fs::symlink_status(Settings()).type(), before.type());
    if (fs::is_regular_file(before)) {
      EXPECT_EQ(fs::file_size(Settings()), sizeBefore);
    }
  }
}

// The config folder's name is bytes like any path: one that is not UTF-8 (Latin-1 here) still holds the
// settings that are read and written, in the C locale as in a UTF-8 one, and the line about a file that
// cannot be used shows the byte readably.
TEST_F(HostileMetadataConsole, SettingsInAFolderWhoseNameIsNotUtf8) {
  mConfig = mRoot / "caf\xE9";
  fs::create_directories(mConfig / "talvoren");
  WriteRaw();
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const std::vector<std::pair<std::string, std::string>> environment = {{"LANG", locale}, {"LC_ALL", locale}};
    fs::remove(Settings());
    fs::remove(Dng());
    const RunResult set = Talvoren(
        {"--set", "dngOptions_appendKeywords=YES", "--set", "dngOptions_xmpKeywords=harbour"}, environment);
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_TRUE(fs::is_regular_file(Settings()));
    ExpectConverted(Convert(environment));
    EXPECT_EQ(CountOf(ReadAll(Dng()), "<rdf:li>harbour</rdf:li>"), 1u);

    ASSERT_EQ(::truncate(Settings().c_str(), 2'000'000), 0);
    fs::remove(Dng());
    const RunResult capped = Convert(environment);
    ExpectConverted(capped);
    const std::string shown = (mRoot / "caf\\xE9" / "talvoren" / "settings.ini").string();
    EXPECT_EQ(capped.err, "talvoren: settings file \"" + shown +
                              "\" left out: larger than a settings file can be (1 MB); the defaults are used\n");
    EXPECT_EQ(CountOf(ReadAll(Dng()), "harbour"), 0u);
  }
}

}  // namespace

#endif  // TALVOREN_APP_PATH

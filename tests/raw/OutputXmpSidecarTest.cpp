// The sidecar beside the raw file: which one is read, what it replaces and adds, when it is not read, and
// broken, oversized or hostile sidecars (skipped without failing the build), plus the raw file's own packet
// nested too deeply (left out, the build goes on) and files that do not present a TIFF header.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "XmpTestFiles.h"
#include "platform/JobMessages.h"
#include "support/HostileXmp.h"

namespace {

using namespace xmptest;
using hostilexmp::Disguise;

// Elements nested depth levels deep inside dc:title, as nested structures. 100000 levels exhaust the
// stack of the toolkit's recursive parser.
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<rdf:Description><dc:x>";
    close += "</dc:x></rdf:Description>";
  }
  return "<dc:title>" + open + "v" + close + "</dc:title>";
}

class OutputXmpSidecar : public XmpToolkitTest {
 protected:
  BuilderResult Run(const std::vector<std::pair<std::string, std::string>>& sidecars,
                    const OutputXmpOptions& options = OutputXmpOptions(), const std::string& rawName = "P5050001.ORF",
                    const std::string& raw = RawWithPacket(XmpPacket("xmp:Rating=\"3\" xmp:Label=\"Red\""))) {
    WriteFileBytes(mDir.File(rawName), raw);
    for (const auto& [name, content] : sidecars) WriteFileBytes(mDir.File(name), content);
    mContext = RawImageContext();
    return RunBuilder(mDir.File(rawName), mContext, options);
  }

  void ClearFolder() {
    for (const auto& entry : std::filesystem::directory_iterator(mDir.path())) std::filesystem::remove_all(entry.path());
  }

  TempDir mDir;
  RawImageContext mContext;
};

TEST_F(OutputXmpSidecar, RawNameWithXmpAppendedWinsOverBaseName) {
  const std::string orfXmp = XmpPacket("xmp:Rating=\"5\" photoshop:Headline=\"from ORF.xmp\"");
  const std::string baseXmp = XmpPacket("xmp:Rating=\"1\" photoshop:City=\"from xmp\"");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sidecars;
    std::string rating, headline, city;
  };
  const Case cases[] = {
      {"both", {{"P5050001.ORF.xmp", orfXmp}, {"P5050001.xmp", baseXmp}}, "5", "from ORF.xmp", "<absent>"},
      {"NAME.ORF.xmp only", {{"P5050001.ORF.xmp", orfXmp}}, "5", "from ORF.xmp", "<absent>"},
      {"NAME.xmp only", {{"P5050001.xmp", baseXmp}}, "1", "<absent>", "from xmp"},
      {"none", {}, "3", "<absent>", "<absent>"},
      {"another raw file's sidecar", {{"P5050002.ORF.xmp", orfXmp}, {"P5050002.xmp", baseXmp}}, "3", "<absent>",
       "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFolder();
    const BuilderResult result = Run(c.sidecars);
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), c.rating);
    EXPECT_EQ(xmp.Get(kXMP_NS_Photoshop, "Headline"), c.headline);
    EXPECT_EQ(xmp.Get(kXMP_NS_Photoshop, "City"), c.city);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Label"), "Red");  // the raw file's own values stay unless replaced
  }
}

TEST_F(OutputXmpSidecar, LowerCaseExtensionKeepsItsCase) {
  const BuilderResult result = Run({{"p5050001.orf.xmp", XmpPacket("xmp:Rating=\"4\"")}}, {}, "p5050001.orf");
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(ParsedXmp(result.packet).Get(kXMP_NS_XMP, "Rating"), "4");
}

TEST_F(OutputXmpSidecar, SidecarReplacesAndAddsButNotItsOwnBookkeeping) {
  const std::string sidecar = XmpPacket(
      "xmp:Rating=\"5\" Iptc4xmpCore:Location=\"Pier\" crs:Exposure2012=\"+1.00\" aux:Lens=\"Sidecar lens\""
      " photoshop:SidecarForExtension=\"ORF\" photoshop:EmbeddedXMPDigest=\"0123\" xmpMM:DocumentID=\"doc-1\""
      " xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"",
      "<dc:subject><rdf:Bag><rdf:li>pier</rdf:li></rdf:Bag></dc:subject>");
  const BuilderResult result = Run({{"P5050001.ORF.xmp", sidecar}});
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "5");
  EXPECT_EQ(xmp.Get(kXMP_NS_IPTCCore, "Location"), "Pier");
  EXPECT_EQ(xmp.Get(kXMP_NS_CameraRaw, "Exposure2012"), "+1.00");
  EXPECT_EQ(xmp.Get(kXMP_NS_EXIF_Aux, "Lens"), "Sidecar lens");
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP_MM, "DocumentID"), "doc-1");  // internal properties come along
  EXPECT_EQ(xmp.Items(kXMP_NS_DC, "subject"), std::vector<std::string>{"pier"});
  EXPECT_FALSE(xmp.Has(kXMP_NS_Photoshop, "SidecarForExtension"));
  EXPECT_FALSE(xmp.Has(kXMP_NS_Photoshop, "EmbeddedXMPDigest"));
  // The builder's own values are set after the merge.
  EXPECT_EQ(xmp.Get(kXMP_NS_DC, "format"), "image/dng");
}

TEST_F(OutputXmpSidecar, NotReadWhenIptcIsDropped) {
  OutputXmpOptions options;
  options.dropIptc = true;
  const BuilderResult result =
      Run({{"P5050001.ORF.xmp", XmpPacket("aux:Lens=\"Sidecar lens\" photoshop:Headline=\"x\"")}}, options);
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  EXPECT_FALSE(xmp.Has(kXMP_NS_EXIF_Aux, "Lens"));
  EXPECT_FALSE(xmp.Has(kXMP_NS_Photoshop, "Headline"));
}

TEST_F(OutputXmpSidecar, BrokenSidecarsAreSkipped) {
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Label=\"&g;\"/>"
      "</rdf:RDF></x:xmpmeta>";
  // A sidecar whose first part holds its properties: cut anywhere after them, nothing of it may be used.
  const std::string whole =
      XmpPacket("xmp:Rating=\"5\" photoshop:City=\"Caf\xC3\xA9\"", "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">"
                "Pier</rdf:li></rdf:Alt></dc:title><dc:description><![CDATA[at dusk]]></dc:description>");
  const size_t properties = whole.find("<dc:title>");
  struct Case {
    const char* name;
    std::string content;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"not XML", "this is not a metadata file", "its XML is broken: syntax error at line 1"},
      {"empty", "", "it is empty"},
      {"binary", std::string("\x00\xFF\x10\x80<\x01>\x02", 8) + std::string(1000, '\x9C'),
       "its XML is broken: not well-formed (invalid token) at line 1"},
      {"cut in the middle", XmpPacket("xmp:Rating=\"5\"").substr(0, 400), "it breaks off before its end"},
      {"entity expansion", bomb, "it carries a DOCTYPE"},
      {"nested far too deep", XmpPacket("", Nested(100000)), "its XML nests too deeply"},
      {"XML that is not XMP", "<html><body><p>xmp:Rating</p></body></html>", "it holds no XMP properties"},
      {"UTF-32LE", hostilexmp::Recode(whole, 4, false), "it is UTF-32 text, which is not read"},
      {"UTF-32BE", hostilexmp::Recode(whole, 4, true), "it is UTF-32 text, which is not read"},
      {"UTF-32LE without its mark", hostilexmp::Recode(whole.substr(whole.find('<', 1)), 4, false),
       "it is UTF-32 text, which is not read"},
      {"UTF-32LE after its mark", std::string("\xFF\xFE\0\0", 4) + hostilexmp::Recode(whole, 4, false),
       "it is UTF-32 text, which is not read"},
      {"UTF-32BE after its mark", std::string("\0\0\xFE\xFF", 4) + hostilexmp::Recode(whole, 4, true),
       "it is UTF-32 text, which is not read"},
  };
  // Cut at every tenth byte after the properties, up to the last element's end.
  for (size_t at = properties; at < whole.find("</x:xmpmeta>"); at += 10) {
    cases.push_back({"cut at byte", whole.substr(0, at), "it breaks off before its end"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.content.size()) + " bytes)");
    ClearFolder();
    JobMessageCapture messages;
    const BuilderResult result = Run({{"P5050001.ORF.xmp", c.content}, {"P5050001.xmp", XmpPacket("xmp:Rating=\"1\"")}});
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    // The chosen sidecar is the readable NAME.ORF.xmp even when it is broken; NAME.xmp is not tried.
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "3");
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Label"), "Red");
    EXPECT_EQ(xmp.Get(kXMP_NS_Photoshop, "City"), "<absent>");
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "CreatorTool"), "Talvoren Q-Nexalith 1.6.6 (macOS)");
    EXPECT_EQ(messages.Take(), std::vector<std::string>{"sidecar \"" + mDir.File("P5050001.ORF.xmp") + "\" left out: " +
                                                        c.reason});
  }
  // The whole of it is read, also in UTF-16.
  for (const std::string& text : {whole, hostilexmp::Recode(whole, 2, false)}) {
    ClearFolder();
    JobMessageCapture messages;
    const BuilderResult result = Run({{"P5050001.ORF.xmp", text}});
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "5");
    EXPECT_EQ(xmp.Get(kXMP_NS_Photoshop, "City"), "Caf\xC3\xA9");
    EXPECT_EQ(messages.Take(), std::vector<std::string>{});
  }
}

TEST_F(OutputXmpSidecar, ReasonablyNestedSidecarIsMerged) {
  const BuilderResult result = Run({{"P5050001.ORF.xmp", XmpPacket("xmp:Rating=\"5\"", Nested(60))}});
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "5");
  EXPECT_TRUE(xmp.Has(kXMP_NS_DC, "title"));
}

TEST_F(OutputXmpSidecar, OversizedSidecarIsSkipped) {
  // A sparse file just over the limit: a valid packet followed by zeros.
  const std::string path = mDir.File("P5050001.ORF.xmp");
  WriteFileBytes(path, XmpPacket("xmp:Rating=\"5\""));
  ASSERT_EQ(truncate(path.c_str(), 16 * 1024 * 1024 + 1), 0);
  const BuilderResult result = Run({});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(ParsedXmp(result.packet).Get(kXMP_NS_XMP, "Rating"), "3");
}

// A folder named like a sidecar is no sidecar: it hides neither NAME.xmp nor anything else, and is not named.
TEST_F(OutputXmpSidecar, FolderInPlaceOfTheSidecarDoesNotHideTheBaseName) {
  std::filesystem::create_directory(mDir.File("P5050001.ORF.xmp"));
  JobMessageCapture messages;
  const BuilderResult result = Run({{"P5050001.xmp", XmpPacket("xmp:Rating=\"1\"")}});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(ParsedXmp(result.packet).Get(kXMP_NS_XMP, "Rating"), "1");
  EXPECT_EQ(messages.Take(), std::vector<std::string>{});
  // Folders of both names: no sidecar, without a word.
  std::filesystem::remove(mDir.File("P5050001.xmp"));
  std::filesystem::create_directory(mDir.File("P5050001.xmp"));
  const BuilderResult none = Run({});
  EXPECT_EQ(ParsedXmp(none.packet).Get(kXMP_NS_XMP, "Rating"), "3");
  EXPECT_EQ(messages.Take(), std::vector<std::string>{});
}

// A raw file without an extension has one candidate, NAME.xmp, named once when it cannot be used.
TEST_F(OutputXmpSidecar, RawFileWithoutExtensionHasOneCandidate) {
  JobMessageCapture messages;
  const BuilderResult broken = Run({{"P5050001.xmp", "not XMP"}}, {}, "P5050001");
  ASSERT_EQ(broken.status, 0);
  EXPECT_EQ(messages.Take(), std::vector<std::string>{"sidecar \"" + mDir.File("P5050001.xmp") +
                                                      "\" left out: its XML is broken: syntax error at line 1"});
  ClearFolder();
  const BuilderResult read = Run({{"P5050001.xmp", XmpPacket("xmp:Rating=\"4\"")}}, {}, "P5050001");
  EXPECT_EQ(ParsedXmp(read.packet).Get(kXMP_NS_XMP, "Rating"), "4");
  EXPECT_EQ(messages.Take(), std::vector<std::string>{});
}

TEST_F(OutputXmpSidecar, UnreadableSidecarFallsBackToTheBaseName) {
  if (geteuid() == 0) GTEST_SKIP() << "file permissions do not apply to root";
  WriteFileBytes(mDir.File("P5050001.ORF.xmp"), XmpPacket("xmp:Rating=\"5\""));
  ASSERT_EQ(chmod(mDir.File("P5050001.ORF.xmp").c_str(), 0), 0);
  JobMessageCapture messages;
  const BuilderResult result = Run({{"P5050001.xmp", XmpPacket("xmp:Rating=\"1\"")}});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(ParsedXmp(result.packet).Get(kXMP_NS_XMP, "Rating"), "1");
  EXPECT_EQ(messages.Take(), std::vector<std::string>{"sidecar \"" + mDir.File("P5050001.ORF.xmp") +
                                                      "\" left out: permission denied"});
}

// Sidecars nested too deeply, however the text hides it: left out with the line that says so, the raw file's
// own XMP and the options still make the packet.
TEST_F(OutputXmpSidecar, SidecarNestedTooDeeplyIsLeftOutWithItsLine) {
  const std::string plain = hostilexmp::DeepPacket(70000);
  const std::string hidden = hostilexmp::DeepPacket(70000, Disguise::kProcessingInstruction);
  const std::string tooDeep = "its XML nests too deeply";
  struct Case {
    const char* name;
    std::string sidecar;
    std::string reason;  // a DOCTYPE or UTF-32 text stops the parser before any nesting
  };
  const Case cases[] = {
      {"plain", plain, tooDeep},
      {"end tags in processing instructions", hidden, tooDeep},
      {"end tags in comments", hostilexmp::DeepPacket(70000, Disguise::kComment), tooDeep},
      {"end tags in CDATA sections", hostilexmp::DeepPacket(70000, Disguise::kCdata), tooDeep},
      {"UTF-16LE", hostilexmp::Recode(plain, 2, false), tooDeep},
      {"UTF-16BE, end tags in processing instructions", hostilexmp::Recode(hidden, 2, true), tooDeep},
      {"one level past the limit", hostilexmp::DeepPacket(static_cast<int>(XmpMaxElementNesting()) + 1), tooDeep},
      {"a DOCTYPE in front", hostilexmp::DeepPacket(70000, Disguise::kDoctype), "it carries a DOCTYPE"},
      {"UTF-32LE", hostilexmp::Recode(hidden, 4, false), "it is UTF-32 text, which is not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFolder();
    JobMessageCapture messages;
    const BuilderResult result = Run({{"P5050001.ORF.xmp", c.sidecar}});
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "3");  // the raw file's, not the sidecar's 5
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Label"), "Red");
    EXPECT_FALSE(xmp.Has(kXMP_NS_DC, "title"));
    EXPECT_EQ(messages.Take(), std::vector<std::string>{"sidecar \"" + mDir.File("P5050001.ORF.xmp") + "\" left out: " + c.reason});
  }
}

// A flat packet in UTF-16 is no deep one: read like any other (a textual count took every end tag for a start
// tag and refused it).
TEST_F(OutputXmpSidecar, FlatUtf16SidecarIsMerged) {
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "UTF-16BE" : "UTF-16LE");
    ClearFolder();
    JobMessageCapture messages;
    const BuilderResult result =
        Run({{"P5050001.ORF.xmp", hostilexmp::Recode(hostilexmp::FlatPacket(300), 2, bigEndian)}});
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "5");
    EXPECT_EQ(xmp.Get("http://example.com/talvoren-test/", "p0"), "v0");
    EXPECT_EQ(xmp.Get("http://example.com/talvoren-test/", "p299"), "v299");
    EXPECT_EQ(messages.Take(), std::vector<std::string>{});
  }
}

// The raw file's own XMP nested too deeply: left out with a line, the file's TIFF tags, the sidecar and the
// options still make the packet, and the build succeeds.
TEST_F(OutputXmpSidecar, RawFilePacketNestedTooDeeplyIsLeftOut) {
  const std::string plain = hostilexmp::DeepPacket(70000);
  struct Case {
    const char* name;
    std::string packet;
  };
  const Case cases[] = {
      {"plain", plain},
      {"end tags in processing instructions", hostilexmp::DeepPacket(70000, Disguise::kProcessingInstruction)},
      {"end tags in CDATA sections", hostilexmp::DeepPacket(70000, Disguise::kCdata)},
      {"UTF-16LE", hostilexmp::Recode(plain, 2, false)},
      {"one level past the limit", hostilexmp::DeepPacket(static_cast<int>(XmpMaxElementNesting()) + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFolder();
    JobMessageCapture messages;
    const BuilderResult deep = Run({{"P5050001.ORF.xmp", XmpPacket("photoshop:Headline=\"sidecar\"")}}, {},
                                   "P5050001.ORF", RawWithPacket(c.packet));
    ASSERT_EQ(deep.status, 0);
    ParsedXmp xmp(deep.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "<absent>");
    EXPECT_FALSE(xmp.Has(kXMP_NS_DC, "title"));
    EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Make"), "OLYMPUS CORPORATION");
    EXPECT_EQ(xmp.Get(kXMP_NS_Photoshop, "Headline"), "sidecar");
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "CreatorTool"), "Talvoren Q-Nexalith 1.6.6 (macOS)");
    EXPECT_EQ(messages.Take(), std::vector<std::string>{"the raw file's own XMP left out: its XML nests too deeply"});
  }
  const BuilderResult fine = Run({}, {}, "P5050001.ORF", RawWithPacket(XmpPacket("xmp:Rating=\"2\"", Nested(60))));
  ASSERT_EQ(fine.status, 0);
  EXPECT_EQ(ParsedXmp(fine.packet).Get(kXMP_NS_XMP, "Rating"), "2");
  const BuilderResult deepest = Run({}, {}, "P5050001.ORF",
                                    RawWithPacket(hostilexmp::DeepPacket(static_cast<int>(XmpMaxElementNesting()))));
  ASSERT_EQ(deepest.status, 0);
  EXPECT_EQ(ParsedXmp(deepest.packet).Get(kXMP_NS_XMP, "Rating"), "5");
}

// The caller's own stack does not matter: a thread with a small one builds the packet of the deepest sidecar
// that is read.
TEST_F(OutputXmpSidecar, ACallerWithASmallStackBuildsTheDeepestPacket) {
  WriteFileBytes(mDir.File("P5050001.ORF"), RawWithPacket(XmpPacket("xmp:Label=\"Red\"")));
  WriteFileBytes(mDir.File("P5050001.ORF.xmp"), hostilexmp::DeepPacket(static_cast<int>(XmpMaxElementNesting())));
  BuilderResult result;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  struct Call {
    std::string raw;
    RawImageContext* context;
    BuilderResult* result;
  } call{mDir.File("P5050001.ORF"), &mContext, &result};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* c = static_cast<Call*>(argument);
                  *c->result = RunBuilder(c->raw, *c->context);
                  return nullptr;
                },
                &call),
            0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(ParsedXmp(result.packet).Get(kXMP_NS_XMP, "Rating"), "5");
}

TEST_F(OutputXmpSidecar, OnlyFilesThatPresentATiffHeaderHaveTheirOwnXmpRead) {
  struct Case {
    const char* name;
    bool bigEndian;
    std::string magic;  // "" for 42
    bool ownXmpRead;
  };
  const Case cases[] = {
      {"II RO (the cameras)", false, "RO", true},
      {"II 42", false, "", true},
      {"MM 42", true, "", true},
      {"MM OR", true, "OR", false},
      {"II RS", false, "RS", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyTiffWriter tiff(c.bigEndian);
    tiff.SetOlympusMagic(!c.magic.empty());
    tiff.Ascii(false, 271, "OLYMPUS CORPORATION");
    // Files the toolkit would not read as TIFF may carry anything: here a packet that would exhaust the stack.
    tiff.Xmp(c.ownXmpRead ? XmpPacket("xmp:Rating=\"2\"") : XmpPacket("xmp:Rating=\"2\"", Nested(100000)));
    std::string raw = tiff.Build();
    if (!c.magic.empty()) raw.replace(2, 2, c.magic);
    ClearFolder();
    const BuilderResult result = Run({{"P5050001.ORF.xmp", XmpPacket("photoshop:Headline=\"sidecar\"")}}, {},
                                     "P5050001.ORF", raw);
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), c.ownXmpRead ? "2" : "<absent>");
    EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Make"), c.ownXmpRead ? "OLYMPUS CORPORATION" : "<absent>");
    EXPECT_EQ(xmp.Get(kXMP_NS_Photoshop, "Headline"), "sidecar");
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "CreatorTool"), "Talvoren Q-Nexalith 1.6.6 (macOS)");
  }
}

}  // namespace

// What a sidecar or the raw file's own XMP may cost the output XMP builder: a packet past the limits on its
// properties, namespaces or bytes is left out with its line and the rest of the packet is built; a packet
// within them is read whole, however many of its properties there are; a sidecar that would take the output
// past the limit together with the raw file's own XMP is left out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "XmpTestFiles.h"
#include "platform/JobMessages.h"
#include "support/HostileXmp.h"

namespace {

using namespace xmptest;

constexpr const char* kTestNs = "http://example.com/talvoren-test/";

std::string N(size_t i) { return std::to_string(i); }

// xmp:Rating and `count` properties t:<prefix>0 .. in the form asked for.
enum class Shape { kAttributes, kElements, kKeywords };
std::string Many(size_t count, Shape shape, const std::string& prefix = "p") {
  std::string attributes = "xmp:Rating=\"5\" ", elements;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "t:" + prefix + N(i);
    switch (shape) {
      case Shape::kAttributes: attributes += name + "=\"v\" "; break;
      case Shape::kElements: elements += "\n  <" + name + ">v</" + name + ">"; break;
      case Shape::kKeywords: elements += "<rdf:li>" + prefix + N(i) + "</rdf:li>"; break;
    }
  }
  if (shape == Shape::kKeywords) elements = "<dc:subject><rdf:Bag>" + elements + "</rdf:Bag></dc:subject>";
  return hostilexmp::Packet(elements, attributes);
}

class OutputXmpLimits : public XmpToolkitTest {
 protected:
  struct Outcome {
    int status = 0;
    std::vector<std::string> lines;
    std::string packet;
  };
  Outcome Run(const std::string& ownPacket, const std::string& sidecar) {
    for (const auto& entry : std::filesystem::directory_iterator(mDir.path())) std::filesystem::remove_all(entry.path());
    WriteFileBytes(mDir.File("P5050001.ORF"), RawWithPacket(ownPacket));
    if (!sidecar.empty()) WriteFileBytes(mDir.File("P5050001.ORF.xmp"), sidecar);
    JobMessageCapture messages;
    RawImageContext context;
    const BuilderResult result = RunBuilder(mDir.File("P5050001.ORF"), context);
    return {result.status, messages.Take(), result.packet};
  }
  std::string SidecarLine(const std::string& reason) const {
    return "sidecar \"" + mDir.File("P5050001.ORF.xmp") + "\" left out: " + reason;
  }

  TempDir mDir;
};

// The most properties one packet may have are read whole, in a sidecar and in the raw file's own XMP, in
// every form; one more leaves the packet out with its line, and the rest of the output is built.
TEST_F(OutputXmpLimits, APacketIsReadWholeUpToTheLimitAndLeftOutPastIt) {
  const std::string ownLine = "the raw file's own XMP left out: too many properties";
  for (Shape shape : {Shape::kAttributes, Shape::kElements, Shape::kKeywords}) {
    SCOPED_TRACE(static_cast<int>(shape));
    // Besides the properties: xmp:Rating, and the array of the keywords.
    const size_t most = XmpInputLimits::kMaxXmpNodes - (shape == Shape::kKeywords ? 2 : 1);
    const std::string lastName = "p" + N(most - 1);

    const Outcome sidecar = Run("", Many(most, shape));
    ASSERT_EQ(sidecar.status, 0);
    EXPECT_EQ(sidecar.lines, std::vector<std::string>{});
    ParsedXmp read(sidecar.packet);
    EXPECT_EQ(read.Get(kXMP_NS_XMP, "Rating"), "5");
    if (shape == Shape::kKeywords) {
      EXPECT_EQ(read.Items(kXMP_NS_DC, "subject").size(), most);
    } else {
      EXPECT_EQ(read.Get(kTestNs, lastName.c_str()), "v");
    }

    const Outcome own = Run(Many(most, shape), "");
    EXPECT_EQ(own.lines, std::vector<std::string>{});
    EXPECT_EQ(ParsedXmp(own.packet).Get(kXMP_NS_XMP, "Rating"), "5");

    const Outcome sidecarOver = Run(hostilexmp::Packet("", "xmp:Label=\"Red\""), Many(most + 1, shape));
    ASSERT_EQ(sidecarOver.status, 0);
    EXPECT_EQ(sidecarOver.lines, std::vector<std::string>{SidecarLine("too many properties")});
    ParsedXmp without(sidecarOver.packet);
    EXPECT_EQ(without.Get(kXMP_NS_XMP, "Rating"), "<absent>");
    EXPECT_EQ(without.Get(kXMP_NS_XMP, "Label"), "Red");

    const Outcome ownOver = Run(Many(most + 1, shape), hostilexmp::Packet("", "xmp:Label=\"Red\""));
    ASSERT_EQ(ownOver.status, 0);
    EXPECT_EQ(ownOver.lines, std::vector<std::string>{ownLine});
    ParsedXmp tagsAndSidecar(ownOver.packet);
    EXPECT_EQ(tagsAndSidecar.Get(kXMP_NS_XMP, "Rating"), "<absent>");
    EXPECT_EQ(tagsAndSidecar.Get(kXMP_NS_TIFF, "Make"), "OLYMPUS CORPORATION");  // the file's own tags still
    EXPECT_EQ(tagsAndSidecar.Get(kXMP_NS_XMP, "Label"), "Red");
    EXPECT_EQ(tagsAndSidecar.CountIn(kTestNs), 0);
  }
}

// Past the limits on namespaces and bytes; and 15 MB of attributes in one start tag, refused before the XML
// parser reads the tag.
TEST_F(OutputXmpLimits, NamespacesAndBytesPastTheLimits) {
  std::string namespaces;
  for (size_t i = 0; i < XmpInputLimits::kMaxNamespaces; ++i) {
    namespaces += "<n" + N(i) + ":a xmlns:n" + N(i) + "=\"http://example.com/limits/" + N(i) + "/\">v</n" + N(i) + ":a>";
  }
  std::string huge = hostilexmp::Packet("<t:big>x</t:big>", "xmp:Rating=\"5\"");
  huge.insert(huge.find(">x<") + 1, std::string(XmpInputLimits::kMaxPacketBytes, 'x'));
  std::string attributes;
  for (size_t i = 0; attributes.size() < 15'000'000; ++i) attributes += " a" + N(i) + "=\"\"";
  std::string oneTag = hostilexmp::Packet("", "xmp:Rating=\"5\"");
  oneTag.insert(oneTag.find("<rdf:RDF") + 8, attributes);
  struct Case {
    const char* name;
    std::string packet;
    std::string reason;
  };
  const Case cases[] = {
      {"namespaces", hostilexmp::Packet(namespaces, "xmp:Rating=\"5\""), "too many namespaces"},
      {"bytes", huge, "larger than a metadata file can be"},
      {"attributes of one start tag", oneTag, "too many properties"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome sidecar = Run("", c.packet);
    ASSERT_EQ(sidecar.status, 0);
    EXPECT_EQ(sidecar.lines, std::vector<std::string>{SidecarLine(c.reason)});
    EXPECT_EQ(ParsedXmp(sidecar.packet).Get(kXMP_NS_XMP, "Rating"), "<absent>");
    const Outcome own = Run(c.packet, "");
    ASSERT_EQ(own.status, 0);
    EXPECT_EQ(own.lines, std::vector<std::string>{"the raw file's own XMP left out: " + c.reason});
    ParsedXmp tags(own.packet);
    EXPECT_EQ(tags.Get(kXMP_NS_XMP, "Rating"), "<absent>");
    EXPECT_EQ(tags.Get(kXMP_NS_TIFF, "Make"), "OLYMPUS CORPORATION");
  }
}

// The output's packet is read again when the DNG file is written: the raw file's own XMP and the sidecar
// together are held to what one packet may make (beside the file's own tags) and take written out.
TEST_F(OutputXmpLimits, TogetherThePacketsAreHeldToTheLimit) {
  const size_t half = XmpInputLimits::kMaxXmpNodes / 2;
  const Outcome fits = Run(Many(half - 10, Shape::kAttributes, "own"), Many(half - 10, Shape::kElements, "side"));
  EXPECT_EQ(fits.lines, std::vector<std::string>{});
  ParsedXmp both(fits.packet);
  EXPECT_EQ(both.Get(kTestNs, "own0"), "v");
  EXPECT_EQ(both.Get(kTestNs, "side0"), "v");

  const Outcome over = Run(Many(half + 1000, Shape::kAttributes, "own"), Many(half + 1000, Shape::kElements, "side"));
  EXPECT_EQ(over.lines, std::vector<std::string>{SidecarLine("too many properties together with the raw file's own XMP")});
  ParsedXmp own(over.packet);
  EXPECT_EQ(own.Get(kTestNs, "own0"), "v");
  EXPECT_EQ(own.Get(kTestNs, "side0"), "<absent>");

  // And to the bytes one may take written out: 12 MB and 1.5 MB of '>', written as "&gt;", make 18 MB each.
  const std::string value = std::string(12 << 20, 'x') + std::string(3 << 19, '>');
  auto big = [&](const char* name) {
    return hostilexmp::Packet(std::string("<t:") + name + ">" + value + "</t:" + name + ">");
  };
  const Outcome alone = Run("", big("side"));
  EXPECT_EQ(alone.lines, std::vector<std::string>{});
  const Outcome large = Run(big("own"), big("side"));
  EXPECT_EQ(large.lines,
            std::vector<std::string>{SidecarLine("larger than a metadata file can be together with the raw file's own XMP")});
  ParsedXmp ownLarge(large.packet);
  EXPECT_EQ(ownLarge.Get(kTestNs, "own"), value);
  EXPECT_EQ(ownLarge.Get(kTestNs, "side"), "<absent>");
}

// The properties that no longer describe a DNG file go in one pass, also from a packet of nearly as many
// properties as one may have: the tiff ones but the kept names, and with the options the exif, camera-raw
// and IPTC ones.
TEST_F(OutputXmpLimits, PropertiesLeaveTheOutputInOnePass) {
  const size_t many = XmpInputLimits::kMaxXmpNodes - 20;
  std::string attributes = "xmp:Rating=\"5\" tiff:Make=\"Sidecar make\" tiff:Artist=\"Ann\"";
  const char* prefixes[] = {"tiff:P", "exif:P", "crs:P", "Iptc4xmpCore:P"};
  for (size_t i = 0; i < many; ++i) attributes += std::string(" ") + prefixes[i % 4] + N(i) + "=\"v\"";
  WriteFileBytes(mDir.File("P5050001.ORF"), RawWithPacket(""));
  WriteFileBytes(mDir.File("P5050001.ORF.xmp"), XmpPacket(attributes));
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "EXIF and camera-raw settings dropped" : "kept");
    OutputXmpOptions options;
    options.dropExif = drop;
    options.dropCameraRawSettings = drop;
    JobMessageCapture messages;
    RawImageContext context;
    const BuilderResult result = RunBuilder(mDir.File("P5050001.ORF"), context, options);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(messages.Take(), std::vector<std::string>{});
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Make"), "Sidecar make");
    EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "P0"), "<absent>");
    EXPECT_EQ(xmp.Get(kXMP_NS_EXIF, "P1"), drop ? "<absent>" : "v");
    EXPECT_EQ(xmp.Get(kXMP_NS_CameraRaw, "P2"), drop ? "<absent>" : "v");
    EXPECT_EQ(xmp.Get(kXMP_NS_IPTCCore, "P3"), "v");
    EXPECT_EQ(xmp.Items(kXMP_NS_DC, "creator"), std::vector<std::string>{"Ann"});  // tiff:Artist's base
    EXPECT_EQ(xmp.CountIn(kXMP_NS_IPTCCore), static_cast<int>(many / 4));
  }
}

// What the output's XMP may add to a conversion's memory, as the memory admission counts it: nothing much for
// no XMP, about a hundred times the bytes of the packets (the raw file's own and the sidecar found as the
// builder finds it), at most the cost the limits allow, and a raw file's own packet over its cap, which the
// toolkit holds whole, on top.
TEST_F(OutputXmpLimits, TheMemoryEstimateFollowsThePackets) {
  const wxString raw = wxString::FromUTF8(mDir.File("P5050001.ORF"));
  const uint64_t kMiB = uint64_t{1} << 20;
  EXPECT_EQ(EstimateOutputXmpPeakBytes(raw, 0), 0u);
  EXPECT_EQ(EstimateOutputXmpPeakBytes(raw, 1000), 1000 * kOutputXmpPeakBytesPerPacketByte);
  EXPECT_EQ(EstimateOutputXmpPeakBytes(raw, 15 * kMiB), kOutputXmpPeakBytes);
  EXPECT_EQ(EstimateOutputXmpPeakBytes(raw, 40 * kMiB), kOutputXmpPeakBytes + 80 * kMiB);

  WriteFileBytes(mDir.File("P5050001.xmp"), std::string(2000, ' '));
  EXPECT_EQ(EstimateOutputXmpPeakBytes(raw, 1000), 3000 * kOutputXmpPeakBytesPerPacketByte);
  std::filesystem::create_directory(mDir.File("P5050001.ORF.xmp"));  // a folder is passed over
  EXPECT_EQ(EstimateOutputXmpPeakBytes(raw, 1000), 3000 * kOutputXmpPeakBytesPerPacketByte);
  std::filesystem::remove(mDir.File("P5050001.ORF.xmp"));
  WriteFileBytes(mDir.File("P5050001.ORF.xmp"), std::string(500, ' '));  // the first candidate wins
  EXPECT_EQ(EstimateOutputXmpPeakBytes(raw, 1000), 1500 * kOutputXmpPeakBytesPerPacketByte);
  ASSERT_EQ(truncate(mDir.File("P5050001.ORF.xmp").c_str(), 1 << 30), 0);  // sparse, over the cap
  EXPECT_EQ(EstimateOutputXmpPeakBytes(raw, 0), kOutputXmpPeakBytes);
}

}  // namespace

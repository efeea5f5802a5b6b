// The XMP Toolkit built from Debian's exempi sources parses, edits and serialises packets.
#include "xmp/XmpToolkit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Shares one toolkit initialisation across every test of this fixture: SetUpTestSuite runs before
// the first test and TearDownTestSuite after the last.
class XmpToolkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SXMPMeta::Initialize()); }
  static void TearDownTestSuite() { SXMPMeta::Terminate(); }
};

// Round trip: parse a packet with one attribute property, add a second property, serialise, then
// parse the output again to show that the added value survives.
TEST_F(XmpToolkit, ParsesSetsAndSerialises) {
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Make='OLYMPUS CORPORATION'/>"
      "</rdf:RDF></x:xmpmeta>";
  SXMPMeta meta(packet.data(), static_cast<XMP_StringLen>(packet.size()));
  std::string make;
  ASSERT_TRUE(meta.GetProperty(kXMP_NS_TIFF, "Make", &make, nullptr));
  EXPECT_EQ(make, "OLYMPUS CORPORATION");

  meta.SetProperty(kXMP_NS_XMP, "CreatorTool", "Talvoren");
  std::string out;
  // kXMP_OmitPacketWrapper leaves out the xpacket processing instructions, so the text holds only
  // the x:xmpmeta element.
  meta.SerializeToBuffer(&out, kXMP_OmitPacketWrapper);
  EXPECT_NE(out.find("Talvoren"), std::string::npos);
  EXPECT_NE(out.find("OLYMPUS CORPORATION"), std::string::npos);

  SXMPMeta again(out.data(), static_cast<XMP_StringLen>(out.size()));
  std::string tool;
  ASSERT_TRUE(again.GetProperty(kXMP_NS_XMP, "CreatorTool", &tool, nullptr));
  EXPECT_EQ(tool, "Talvoren");
}

// Outside the fixture, so it pairs its own Initialize and Terminate calls; the files layer starts
// after the core and stops before it.
TEST(XmpFiles, InitialisesOnLinux) {
  ASSERT_TRUE(SXMPMeta::Initialize());
  EXPECT_TRUE(SXMPFiles::Initialize(kXMPFiles_IgnoreLocalText));
  SXMPFiles::Terminate();
  SXMPMeta::Terminate();
}

}  // namespace

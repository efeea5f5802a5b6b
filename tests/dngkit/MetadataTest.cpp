// Metadata: XMP packets through the toolkit, the clean-up that carries XMP values into the EXIF record,
// and clones.
#include <gtest/gtest.h>

#include <string>

#include "dngkit/dng_host.h"
#include "dngkit/dng_metadata.h"
#include "xmp/XmpToolkit.h"

namespace {

// SetUpTestSuite initializes the XMP toolkit once before any test in this suite, and fails if
// initialization does.
class Metadata : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SXMPMeta::Initialize()); }
};

// Holds camera, exposure, date, lens, creator, rights and raw-settings properties, some as
// attributes and some as array and struct elements; two of the tests load it.
const char kPacket[] = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
    xmlns:exif="http://ns.adobe.com/exif/1.0/"
    xmlns:aux="http://ns.adobe.com/exif/1.0/aux/"
    xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:dc="http://purl.org/dc/elements/1.1/"
    xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    tiff:Make="OLYMPUS CORPORATION"
    tiff:Model="E-M1MarkII"
    exif:ExposureTime="1/250"
    exif:FNumber="56/10"
    exif:ExposureBiasValue="-7/10"
    exif:FocalLength="250/10"
    exif:FocalLengthIn35mmFilm="50"
    exif:DateTimeOriginal="2024-05-01T10:20:30.25+02:00"
    xmp:CreateDate="2024-05-01T10:20:30"
    aux:Lens="OLYMPUS M.25mm F1.8"
    aux:SerialNumber="BHX123"
    crs:CameraProfileDigest="ABCDEF">
   <exif:ISOSpeedRatings><rdf:Seq><rdf:li>200</rdf:li></rdf:Seq></exif:ISOSpeedRatings>
   <exif:Flash exif:Fired="True" exif:Return="0" exif:Mode="1" exif:Function="False" exif:RedEyeMode="False"/>
   <dc:creator><rdf:Seq><rdf:li>Ana Photographer</rdf:li></rdf:Seq></dc:creator>
   <dc:rights><rdf:Alt><rdf:li xml:lang="x-default">(c) Ana</rdf:li></rdf:Alt></dc:rights>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>)";

TEST_F(Metadata, CleanUpCarriesXmpIntoExif) {
  dng_host host;
  dng_metadata metadata(host);
  // Passing sizeof minus one hands over the text without the array's terminating NUL.
  metadata.SetXMP(host, kPacket, sizeof kPacket - 1);
  ASSERT_FALSE(metadata.GetXMP()->IsEmpty());
  // TIFF orientation 8 is set on the metadata; the last check expects CleanUpForWriting to write
  // it into the XMP as tiff:Orientation.
  metadata.SetBaseOrientation(dng_orientation::TIFFtoDNG(8));
  metadata.CleanUpForWriting("image/dng", nullptr);
  const dng_exif& e = *metadata.GetExif();
  EXPECT_EQ(e.fMake, "OLYMPUS CORPORATION");
  EXPECT_EQ(e.fModel, "E-M1MarkII");
  // Rationals keep their numerator and denominator as written: 56/10 stays 56/10 rather than 28/5.
  EXPECT_EQ(e.fExposureTime, dng_urational(1, 250));
  EXPECT_EQ(e.fFNumber, dng_urational(56, 10));
  EXPECT_EQ(e.fExposureBiasValue, dng_srational(-7, 10));
  EXPECT_EQ(e.fFocalLength, dng_urational(250, 10));
  EXPECT_EQ(e.fFocalLengthIn35mmFilm, 50u);
  // The only item of the ISOSpeedRatings sequence lands in the first array slot.
  EXPECT_EQ(e.fISOSpeedRatings[0], 200u);
  // One ISO date with fractional seconds and a zone is split three ways: the EXIF colon form, the
  // fraction digits and the offset. The digitized time is taken from xmp:CreateDate.
  EXPECT_EQ(e.fDateTimeOriginal, "2024:05:01 10:20:30");
  EXPECT_EQ(e.fSubsecTimeOriginal, "25");
  EXPECT_EQ(e.fOffsetTimeOriginal, "+02:00");
  EXPECT_EQ(e.fDateTimeDigitized, "2024:05:01 10:20:30");
  EXPECT_EQ(e.fLensName, "OLYMPUS M.25mm F1.8");
  EXPECT_EQ(e.fCameraSerialNumber, "BHX123");
  EXPECT_EQ(e.fArtist, "Ana Photographer");
  EXPECT_EQ(e.fCopyright, "(c) Ana");
  // The flash struct packs into EXIF bits: Fired sets bit 0 and Mode 1 sets bits 3-4 to 01, giving
  // 0x01 + 0x08 = 0x09.
  EXPECT_EQ(e.fFlash, 0x09u);
  std::string s;
  ASSERT_TRUE(metadata.GetXMP()->GetString(XMP_NS_TIFF, "Orientation", s));
  EXPECT_EQ(s, "8");
}

TEST_F(Metadata, BadPacketLeavesXmpEmptyAndValuesThatDoNotParseAreIgnored) {
  dng_host host;
  dng_metadata metadata(host);
  // A truncated packet with opening tags only.
  const char bad[] = "<x:xmpmeta><rdf:RDF";
  metadata.SetXMP(host, bad, sizeof bad - 1);
  EXPECT_TRUE(metadata.GetXMP()->IsEmpty());
  EXPECT_TRUE(metadata.GetXMP()->Serialize().empty());

  // Values that cannot be read: a non-number, a date whose month, day and hour are out of range,
  // and a zero denominator. SyncExifFromXMP must leave each EXIF field invalid or empty rather
  // than throw.
  metadata.GetXMP()->SetString(XMP_NS_EXIF, "FNumber", "not a number");
  metadata.GetXMP()->SetString(XMP_NS_EXIF, "DateTimeOriginal", "2024-13-45T99:00");
  metadata.GetXMP()->SetString(XMP_NS_EXIF, "ExposureTime", "1/0");
  metadata.SyncExifFromXMP();
  EXPECT_FALSE(metadata.GetExif()->fFNumber.IsValid());
  EXPECT_TRUE(metadata.GetExif()->fDateTimeOriginal.empty());
  EXPECT_FALSE(metadata.GetExif()->fExposureTime.IsValid());
}

TEST_F(Metadata, PropertyEditingAndCloneAreIndependent) {
  dng_host host;
  dng_metadata metadata(host);
  metadata.SetXMP(host, kPacket, sizeof kPacket - 1);
  dng_xmp& xmp = *metadata.GetXMP();
  EXPECT_FALSE(xmp.Exists(XMP_NS_CRS, "CameraProfile"));
  EXPECT_TRUE(xmp.Exists(XMP_NS_CRS, "CameraProfileDigest"));
  xmp.Remove(XMP_NS_CRS, "CameraProfileDigest");
  xmp.SetString(XMP_NS_CRS, "CameraProfile", "Adobe Standard");

  // Edits made to the clone must not reach the original, and the digest removed before cloning
  // must stay removed.
  auto clone = metadata.Clone(gDefaultDNGMemoryAllocator);
  clone->GetXMP()->SetString(XMP_NS_CRS, "CameraProfile", "Other");
  std::string s;
  ASSERT_TRUE(xmp.GetString(XMP_NS_CRS, "CameraProfile", s));
  EXPECT_EQ(s, "Adobe Standard");
  EXPECT_FALSE(xmp.Exists(XMP_NS_CRS, "CameraProfileDigest"));

  // The serialized packet must carry the xpacket wrapper and the edited property, and parsing it
  // into a fresh object must give back the packet's other values.
  const std::string packet = xmp.Serialize(true, 4096, true);
  EXPECT_NE(packet.find("<?xpacket begin="), std::string::npos);
  EXPECT_NE(packet.find("crs:CameraProfile=\"Adobe Standard\""), std::string::npos);
  dng_xmp back;
  ASSERT_TRUE(back.Parse(packet.data(), static_cast<uint32>(packet.size())));
  ASSERT_TRUE(back.GetString(XMP_NS_TIFF, "Model", s));
  EXPECT_EQ(s, "E-M1MarkII");
}

}  // namespace

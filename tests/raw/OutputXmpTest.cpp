// The output XMP builder on synthetic Olympus raw files: what the packet always carries, the clean-up of
// properties that no longer describe a DNG file, the EXIF 2.3 moves, dates, the user's metadata options,
// keywords, picture modes, the status of toolkit failures, and exiftool reading the result.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/RunCommand.h"
#include "XmpTestFiles.h"

namespace {

using namespace xmptest;

// The exact CreatorTool text expected in every successful packet, except where dropping IPTC
// empties the xmp namespace. The exiftool test compares against it too.
const char* const kCreatorTool = "Talvoren Q-Nexalith 1.6.6 (macOS)";

// An Olympus raw file with make, model, a few TIFF and EXIF tags and the given embedded XMP properties.
std::string OlympusFile(const std::string& xmpAttributes = "", const std::string& xmpElements = "",
                        bool lensAndBody = false) {
  // A true first argument puts the tag in the EXIF directory and false puts it in the main one, as
  // the tags written with each show.
  TinyTiffWriter tiff;
  // The body serial "S1" and lens model reach the output as aux:SerialNumber and aux:Lens, as the
  // defaults case of OptionsThatChangeThePacket expects through RichFile().
  if (lensAndBody) {
    tiff.Ascii(true, 42033, "S1");             // BodySerialNumber
    tiff.Ascii(true, 42036, "M.Zuiko 12-40");  // LensModel
  }
  tiff.Ascii(false, 271, "OLYMPUS CORPORATION");
  tiff.Ascii(false, 272, "E-M1MarkIII");
  tiff.Long(false, 256, 5240);              // ImageWidth
  tiff.Short(false, 274, 1);                // Orientation
  tiff.Ascii(false, 305, "Version 1.2");    // Software
  tiff.Ascii(false, 315, "Ansel");          // Artist
  tiff.Ascii(false, 270, "A description");  // ImageDescription
  // The four bytes spell 0230, EXIF 2.3, the version whose sensitivity and CIPA properties the
  // builder renames.
  tiff.Add(true, {36864, kUndefined, 4, {'0', '2', '3', '0'}});  // ExifVersion 2.3
  tiff.Rationals(true, 33434, {{1, 250}});  // ExposureTime
  // DateTimeOriginal, which ExifPropertiesOfTheCameraLayoutAreRemoved expects to survive.
  tiff.Ascii(true, 36867, "2024:05:06 07:08:09");
  // ColorSpace through CompressedBitsPerPixel describe the camera's own layout, and
  // ExifPropertiesOfTheCameraLayoutAreRemoved expects every one of them to be gone from the
  // output.
  tiff.Short(true, 40961, 1);      // ColorSpace
  tiff.Long(true, 40962, 5184);    // PixelXDimension
  tiff.Long(true, 40963, 3888);    // PixelYDimension
  tiff.Add(true, {37121, kUndefined, 4, {1, 2, 3, 0}});          // ComponentsConfiguration
  tiff.Add(true, {40960, kUndefined, 4, {'0', '1', '0', '0'}});  // FlashpixVersion
  tiff.Rationals(true, 37122, {{4, 1}});                         // CompressedBitsPerPixel
  // A packet is embedded only when there is something to put in it. OlympusFile() called with no
  // arguments therefore has no XMP, and RunWithSidecar's sidecar becomes the only packet the
  // builder sees.
  if (!xmpAttributes.empty() || !xmpElements.empty()) tiff.Xmp(XmpPacket(xmpAttributes, xmpElements));
  return tiff.Build();
}

// Each test gets a fresh temporary directory and a RawImageContext it may preset (ISO, lens data,
// picture mode, serial numbers) before Run() hands both to the builder.
class OutputXmp : public XmpToolkitTest {
 protected:
  // Writes the raw file (and sidecars, by file name) and runs the builder with the options.
  BuilderResult Run(const std::string& raw, const OutputXmpOptions& options = OutputXmpOptions(),
                    const std::vector<std::pair<std::string, std::string>>& sidecars = {}) {
    // The raw file always has the same name, so a sidecar must be called P1010001.ORF.xmp to
    // belong to it. Each Run overwrites the previous raw file.
    WriteFileBytes(mDir.File("P1010001.ORF"), raw);
    // Nothing removes a sidecar, so a later Run in the same test still finds one written earlier.
    for (const auto& [name, content] : sidecars) WriteFileBytes(mDir.File(name), content);
    // mContext lives across Run calls, which is why tests that loop over cases reset it with
    // RawImageContext() themselves.
    return RunBuilder(mDir.File("P1010001.ORF"), mContext, options);
  }

  // The raw file of OlympusFile() with the given properties in its sidecar NAME.ORF.xmp. The toolkit keeps
  // only those EXIF and TIFF properties of an embedded packet that the file's own tags back, so properties
  // of every namespace reach the builder through the sidecar.
  BuilderResult RunWithSidecar(const std::string& attributes, const std::string& elements = "",
                               const OutputXmpOptions& options = OutputXmpOptions()) {
    // The sidecar holds only the given properties, while the raw tags still come from
    // OlympusFile().
    return Run(OlympusFile(), options, {{"P1010001.ORF.xmp", XmpPacket(attributes, elements)}});
  }

  // Holds P1010001.ORF and any sidecars for the life of the test.
  TempDir mDir;
  // Fields such as mIsoSpeed, mLensInfo, mHasLensInfo and mPictureMode are set on this context
  // before Run().
  RawImageContext mContext;
};

// Rating comes from the embedded packet and survives, while ProcessVersion 99.0 and AutoLateralCA
// 1 appear even though the file carries no camera-raw settings, so the builder writes them itself.
TEST_F(OutputXmp, EveryPacketNamesTheProgramAndTheFormatAndKeepsTheDescription) {
  const BuilderResult result = Run(OlympusFile("xmp:Rating=\"3\""));
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  ASSERT_TRUE(xmp.parsed());
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "CreatorTool"), kCreatorTool);
  EXPECT_EQ(xmp.Get(kXMP_NS_DC, "format"), "image/dng");
  EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "Rating"), "3");
  EXPECT_EQ(xmp.Get(kXMP_NS_CameraRaw, "ProcessVersion"), "99.0");
  EXPECT_EQ(xmp.Get(kXMP_NS_CameraRaw, "AutoLateralCA"), "1");
  EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Make"), "OLYMPUS CORPORATION");
  EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Model"), "E-M1MarkIII");
  EXPECT_EQ(xmp.Get(kXMP_NS_EXIF, "ExposureTime"), "1/250");
  // Nothing asks for these by default.
  for (const char* name : {"Sharpness", "LuminanceSmoothing", "ColorNoiseReduction", "CameraProfile"})
    EXPECT_FALSE(xmp.Has(kXMP_NS_CameraRaw, name)) << name;
  // The two correction flags appear only when their options are set; see the "corrections already
  // applied" case.
  EXPECT_FALSE(xmp.Has(kXMP_NS_EXIF_Aux, "LateralChromaticAberrationCorrectionAlreadyApplied"));
  EXPECT_FALSE(xmp.Has(kXMP_NS_EXIF_Aux, "VignetteCorrectionAlreadyApplied"));
  EXPECT_FALSE(xmp.Has(kXMP_NS_DC, "subject"));
}

// Checks the framing of the serialised packet: the header at the start, the read-only trailer as
// the very last bytes, and no padding whitespace.
TEST_F(OutputXmp, PacketIsReadOnlyWithoutPadding) {
  const BuilderResult result = Run(OlympusFile());
  ASSERT_EQ(result.status, 0);
  // With a start position of 0, rfind can only match at offset 0, so this checks that the packet
  // begins with the header.
  EXPECT_EQ(result.packet.rfind("<?xpacket begin=", 0), 0u);
  // end="r" marks the packet read-only, and it must be followed by nothing, not even a newline.
  const std::string trailer = "<?xpacket end=\"r\"?>";
  // Without this guard, size() - trailer.size() would wrap around on a short packet and substr
  // would throw.
  ASSERT_GE(result.packet.size(), trailer.size());
  EXPECT_EQ(result.packet.substr(result.packet.size() - trailer.size()), trailer);
  // No padding: the only run of blanks is the indentation.
  EXPECT_EQ(result.packet.find("                                        "), std::string::npos);
}

TEST_F(OutputXmp, TiffPropertiesThatDescribeTheRawLayoutAreRemoved) {
  const BuilderResult result = RunWithSidecar(
      "tiff:XResolution=\"300/1\" tiff:YCbCrPositioning=\"1\" tiff:MakerNoteSafety=\"1\" tiff:Copyright=\"(c) Ansel\"");
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  // Kept by their name's beginning: "tiff:Make" also keeps tiff:MakerNoteSafety.
  for (const char* kept : {"Make", "Model", "MakerNoteSafety"}) EXPECT_TRUE(xmp.Has(kXMP_NS_TIFF, kept)) << kept;
  // ImageWidth and Orientation come from the raw tags, and XResolution and YCbCrPositioning come
  // from the sidecar, so both sources go through the clean-up.
  for (const char* removed : {"ImageWidth", "Orientation", "XResolution", "YCbCrPositioning"})
    EXPECT_FALSE(xmp.Has(kXMP_NS_TIFF, removed)) << removed;
  EXPECT_EQ(xmp.CountIn(kXMP_NS_TIFF), 3);
  // The toolkit keeps artist, description and rights as their Dublin Core aliases.
  EXPECT_EQ(xmp.Items(kXMP_NS_DC, "creator"), std::vector<std::string>{"Ansel"});
  EXPECT_TRUE(xmp.Has(kXMP_NS_DC, "description"));
  EXPECT_TRUE(xmp.Has(kXMP_NS_DC, "rights"));
}

// CFAPattern is present only in the sidecar, while the other removed properties come from
// OlympusFile()'s EXIF tags.
TEST_F(OutputXmp, ExifPropertiesOfTheCameraLayoutAreRemoved) {
  const BuilderResult result = RunWithSidecar("exif:CFAPattern=\"x\"");
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  for (const char* removed : {"ColorSpace", "CompressedBitsPerPixel", "FlashpixVersion", "ComponentsConfiguration",
                              "PixelXDimension", "PixelYDimension", "CFAPattern"})
    EXPECT_FALSE(xmp.Has(kXMP_NS_EXIF, removed)) << removed;
  // Exposure and date properties are not part of the layout and must stay.
  EXPECT_TRUE(xmp.Has(kXMP_NS_EXIF, "ExposureTime"));
  EXPECT_TRUE(xmp.Has(kXMP_NS_EXIF, "DateTimeOriginal"));
}

TEST_F(OutputXmp, Sensitivity) {
  // "<absent>" is what ParsedXmp::Get is compared with when the property must be missing.
  struct Case {
    const char* name;
    std::string xmp;
    uint32_t iso;
    std::string sensitivityType, iso65535, isoSpeed, exifExType, exifExPhotographic;
  };
  // Cases traced: ISO 102400 is above 65535, so exif:ISO is capped at 65535, exif:ISOSpeed holds
  // 102400 and SensitivityType becomes 2. At exactly 65535 the same happens, replacing the
  // sidecar's type 3. At 65534 nothing is added. A non-numeric exifEX:SensitivityType is neither
  // moved nor removed, and then no exif:SensitivityType is written.
  const Case cases[] = {
      {"CIPA type moves to exif", "exifEX:SensitivityType=\"3\" exifEX:PhotographicSensitivity=\"200\"", 200, "3",
       "<absent>", "<absent>", "<absent>", "<absent>"},
      {"existing exif type wins", "exif:SensitivityType=\"1\" exifEX:SensitivityType=\"3\" exifEX:PhotographicSensitivity=\"200\"",
       200, "1", "<absent>", "<absent>", "<absent>", "<absent>"},
      {"unreadable CIPA type stays", "exifEX:SensitivityType=\"high\" exifEX:PhotographicSensitivity=\"200\"", 200,
       "<absent>", "<absent>", "<absent>", "high", "<absent>"},
      {"ISO 102400", "", 102400, "2", "65535", "102400", "<absent>", "<absent>"},
      {"ISO 65535", "exifEX:SensitivityType=\"3\"", 65535, "2", "65535", "65535", "<absent>", "<absent>"},
      {"ISO 65534 is left alone", "", 65534, "<absent>", "<absent>", "<absent>", "<absent>", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context's ISO drives the 65535 threshold, and it is set again for every case, so the
    // previous case's value never carries over.
    mContext.mIsoSpeed = c.iso;
    const BuilderResult result = RunWithSidecar(c.xmp);
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_EXIF, "SensitivityType"), c.sensitivityType);
    EXPECT_EQ(xmp.Get(kXMP_NS_EXIF, "ISO"), c.iso65535);
    EXPECT_EQ(xmp.Get(kXMP_NS_EXIF, "ISOSpeed"), c.isoSpeed);
    EXPECT_EQ(xmp.Get(kXMP_NS_ExifEX, "SensitivityType"), c.exifExType);
    EXPECT_EQ(xmp.Get(kXMP_NS_ExifEX, "PhotographicSensitivity"), c.exifExPhotographic);
  }
}

// Real EXIF 2.3 tags with no XMP at all. The toolkit's reading gives SensitivityType 1 in the exif
// namespace and ISOSpeedRatings as a one-item array, and nothing may be left under exifEX.
TEST_F(OutputXmp, SensitivityTagsOfAnExif23File) {
  TinyTiffWriter tiff;
  tiff.Ascii(false, 271, "OLYMPUS CORPORATION");
  tiff.Add(true, {36864, kUndefined, 4, {'0', '2', '3', '0'}});
  tiff.Short(true, 34855, 400);  // PhotographicSensitivity
  tiff.Short(true, 34864, 1);    // SensitivityType
  mContext.mIsoSpeed = 400;
  const BuilderResult result = Run(tiff.Build());
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  EXPECT_EQ(xmp.Get(kXMP_NS_EXIF, "SensitivityType"), "1");
  EXPECT_EQ(xmp.CountIn(kXMP_NS_ExifEX), 0);
  EXPECT_EQ(xmp.Items(kXMP_NS_EXIF, "ISOSpeedRatings"), std::vector<std::string>{"400"});
}

// Each row pairs an exifEX source with its target name. Every case checks the precedence between
// target, source and the context's fallback field.
TEST_F(OutputXmp, CipaPropertiesTakeTheirDngNames) {
  struct Row {
    const char* targetNs;
    const char* target;
    const char* source;
    // Points into one of mContext's character arrays. The case's fallback text is copied there
    // with strcpy, and a null pointer means the row has no context fallback.
    char* fallbackField;  // context field, or null
  };
  const Row rows[] = {
      {kXMP_NS_EXIF_Aux, "OwnerName", "CameraOwnerName", nullptr},
      {kXMP_NS_EXIF_Aux, "SerialNumber", "BodySerialNumber", mContext.mSerialNumber},
      {kXMP_NS_EXIF, "LensMake", "LensMake", nullptr},
      {kXMP_NS_EXIF_Aux, "Lens", "LensModel", mContext.mLensName},
      {kXMP_NS_EXIF_Aux, "LensSerialNumber", "LensSerialNumber", mContext.mLensSerialNumber},
  };
  // Prefixes for writing each target into the sidecar markup, in the same order as rows. LensMake
  // alone keeps the exif prefix.
  const std::string targetPrefix[] = {"aux", "aux", "exif", "aux", "aux"};
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.target);
    // For the second row this gives exifEX:BodySerialNumber="from source", and the next line gives
    // aux:SerialNumber="from target".
    const std::string source = std::string("exifEX:") + row.source + "=\"from source\"";
    const std::string target = targetPrefix[i] + ":" + row.target + "=\"from target\"";
    struct Case {
      const char* name;
      std::string xmp;
      const char* fallback;
      std::string expected;
    };
    // Precedence: an existing target beats the source, the source beats the context, and the
    // context is used only when neither property is present and the row has a fallback. In
    // "nothing" the fallback is blank and produces no property.
    const Case cases[] = {
        {"source only", source, "from context", "from source"},
        {"target wins", source + " " + target, "from context", "from target"},
        {"fallback", "", "from context", row.fallbackField != nullptr ? "from context" : "<absent>"},
        {"nothing", "", "", "<absent>"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The reset comes first so that a fallback copied in for one case or row never reaches the
      // next.
      mContext = RawImageContext();
      if (row.fallbackField != nullptr) std::strcpy(row.fallbackField, c.fallback);
      const BuilderResult result = RunWithSidecar(c.xmp);
      ASSERT_EQ(result.status, 0);
      ParsedXmp xmp(result.packet);
      EXPECT_EQ(xmp.Get(row.targetNs, row.target), c.expected);
      // The exifEX source is removed in every case, whether or not its value was used.
      EXPECT_FALSE(xmp.Has(kXMP_NS_ExifEX, row.source));
    }
  }
}

TEST_F(OutputXmp, LensSpecificationBecomesAnOrderedLensInfoArray) {
  struct Case {
    const char* name;
    std::string attributes, elements;
    bool hasLensInfo;
    // When items is empty the property must not be an array, and simple holds its expected text.
    std::vector<std::string> items;  // empty: a simple value is expected
    std::string simple;
  };
  // The same four rationals as an rdf:Seq array rather than a blank-separated string.
  const std::string seq =
      "<exifEX:LensSpecification><rdf:Seq><rdf:li>12/1</rdf:li><rdf:li>40/1</rdf:li><rdf:li>28/10</rdf:li>"
      "<rdf:li>28/10</rdf:li></rdf:Seq></exifEX:LensSpecification>";
  // A blank-separated string is split into four ordered items, and leading, trailing or doubled
  // blanks produce no empty items. An existing aux:LensInfo is kept as it stands. With no XMP lens
  // data but mHasLensInfo set, the context's numbers are written as the simple text "12/1 40/1
  // 716/256 716/256".
  const Case cases[] = {
      {"simple source", "exifEX:LensSpecification=\"12/1 40/1 28/10 28/10\"", "", true,
       {"12/1", "40/1", "28/10", "28/10"}, "<array>"},
      {"blank runs give no items", "exifEX:LensSpecification=\" 12/1  40/1 28/10 28/10 \"", "", false,
       {"12/1", "40/1", "28/10", "28/10"}, "<array>"},
      {"array source", "", seq, false, {"12/1", "40/1", "28/10", "28/10"}, "<array>"},
      {"existing LensInfo wins", "exifEX:LensSpecification=\"1/1 2/1 3/1 4/1\" aux:LensInfo=\"9/1 9/1 9/1 9/1\"", "",
       true, {}, "9/1 9/1 9/1 9/1"},
      {"maker-note lens data", "", "", true, {}, "12/1 40/1 716/256 716/256"},
      {"none", "", "", false, {}, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mContext = RawImageContext();
    // Every case copies the same numbers below, but they are used only where mHasLensInfo is true
    // and no XMP lens specification exists.
    mContext.mHasLensInfo = c.hasLensInfo;
    // Four rationals as numerator/denominator pairs: 12/1, 40/1, then 716/256 twice, which the
    // expected text keeps unreduced.
    const int32_t info[8] = {12, 1, 40, 1, 716, 256, 716, 256};
    std::memcpy(mContext.mLensInfo, info, sizeof info);
    const BuilderResult result = RunWithSidecar(c.attributes, c.elements);
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_EXIF_Aux, "LensInfo"), c.simple);
    // ordered starts false, so the EXPECT_TRUE below proves that Items reported an ordered array.
    bool ordered = false;
    EXPECT_EQ(xmp.Items(kXMP_NS_EXIF_Aux, "LensInfo", &ordered), c.items);
    if (!c.items.empty()) {
      EXPECT_TRUE(ordered);
    }
    // LensSpecification is removed in every case, including when an existing LensInfo wins.
    EXPECT_FALSE(xmp.Has(kXMP_NS_ExifEX, "LensSpecification"));
  }
}

// Raw tag 42034 with four rationals becomes the simple aux:LensInfo "12/1 100/1 4/1 4/1", and
// 42033 becomes aux:SerialNumber, with nothing left under exifEX.
TEST_F(OutputXmp, LensSpecificationTagOfTheRawFile) {
  TinyTiffWriter tiff;
  tiff.Ascii(false, 271, "OLYMPUS CORPORATION");
  tiff.Add(true, {36864, kUndefined, 4, {'0', '2', '3', '0'}});
  tiff.Rationals(true, 42034, {{12, 1}, {100, 1}, {4, 1}, {4, 1}});
  tiff.Ascii(true, 42033, "BODY0001");
  const BuilderResult result = Run(tiff.Build());
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  EXPECT_EQ(xmp.Get(kXMP_NS_EXIF_Aux, "LensInfo"), "12/1 100/1 4/1 4/1");
  EXPECT_EQ(xmp.Get(kXMP_NS_EXIF_Aux, "SerialNumber"), "BODY0001");
  EXPECT_EQ(xmp.CountIn(kXMP_NS_ExifEX), 0);
}

TEST_F(OutputXmp, CreationDatesFillEachOther) {
  struct Case {
    const char* name;
    std::string xmp;
    std::string createDate, dateCreated;
  };
  // When only one of the two dates exists it fills the other. When both exist they are kept even
  // though they differ, and when neither exists none is made up.
  const Case cases[] = {
      {"photoshop date only", "photoshop:DateCreated=\"2020-01-02T03:04:05\"", "2020-01-02T03:04:05",
       "2020-01-02T03:04:05"},
      {"xmp date only", "xmp:CreateDate=\"2021-02-03T04:05:06\"", "2021-02-03T04:05:06", "2021-02-03T04:05:06"},
      {"both differ", "xmp:CreateDate=\"2021-02-03T04:05:06\" photoshop:DateCreated=\"2020-01-02T03:04:05\"",
       "2021-02-03T04:05:06", "2020-01-02T03:04:05"},
      {"neither", "", "<absent>", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike OlympusFile(), this file has no DateTimeOriginal, so any output date can only come
    // from the embedded packet.
    TinyTiffWriter tiff;  // no EXIF dates of its own
    tiff.Ascii(false, 271, "OLYMPUS CORPORATION");
    tiff.Xmp(XmpPacket(c.xmp));
    const BuilderResult result = Run(tiff.Build());
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "CreateDate"), c.createDate);
    EXPECT_EQ(xmp.Get(kXMP_NS_Photoshop, "DateCreated"), c.dateCreated);
  }
}

// The source file for the option table: EXIF, IPTC, camera-raw settings and dates of every kind.
std::string RichFile() {
  // lensAndBody is true, so the lens and body tags are present for the option cases that keep or
  // drop them. xmp:Identifier is an array, which Get reports as "<array>".
  return OlympusFile(
      "xmp:Rating=\"4\" xmp:CreateDate=\"2024-05-06T07:08:09\" photoshop:DateCreated=\"2024-05-06T07:08:09\""
      " Iptc4xmpCore:Location=\"Harbour\""
      " Iptc4xmpExt:Event=\"Regatta\" crs:Exposure2012=\"+0.50\" crs:CameraProfile=\"Adobe Standard\""
      " crs:CameraProfileDigest=\"ABCDEF\" crs:ProcessVersion=\"11.0\" crs:Sharpness=\"40\"",
      "<xmp:Identifier><rdf:Bag><rdf:li>id-1</rdf:li></rdf:Bag></xmp:Identifier>", true);
}

TEST_F(OutputXmp, OptionsThatChangeThePacket) {
  struct Expect {
    const char* ns;
    const char* name;
    std::string value;  // "<absent>", "<array>" or the simple value
  };
  struct Case {
    const char* name;
    OutputXmpOptions options;
    uint16_t pictureMode;
    std::vector<Expect> expect;
  };
  // Starts from default options and applies one lambda's edits, so each case lists only what it
  // changes.
  auto opts = [](auto edit) {
    OutputXmpOptions o;
    edit(o);
    return o;
  };
  // Each case lists just the properties it cares about. "<absent>" means the property must be
  // missing, and "<array>" means it must be an array rather than a simple value.
  const Case cases[] = {
      {"defaults keep everything", {}, 3,
       {{kXMP_NS_EXIF_Aux, "Lens", "M.Zuiko 12-40"},
        {kXMP_NS_EXIF_Aux, "SerialNumber", "S1"},
        {kXMP_NS_IPTCCore, "Location", "Harbour"},
        {kXMP_NS_IPTCExt, "Event", "Regatta"},
        {kXMP_NS_XMP, "Rating", "4"},
        {kXMP_NS_XMP, "Identifier", "<array>"},
        {kXMP_NS_XMP, "CreatorTool", kCreatorTool},
        {kXMP_NS_XMP, "CreateDate", "2024-05-06T07:08:09"},
        {kXMP_NS_Photoshop, "DateCreated", "2024-05-06T07:08:09"},
        {kXMP_NS_CameraRaw, "Exposure2012", "+0.50"},
        {kXMP_NS_CameraRaw, "CameraProfile", "Adobe Standard"},
        {kXMP_NS_CameraRaw, "CameraProfileDigest", "ABCDEF"},
        {kXMP_NS_CameraRaw, "ProcessVersion", "11.0"},
        {kXMP_NS_CameraRaw, "Sharpness", "40"},
        {kXMP_NS_CameraRaw, "AutoLateralCA", "1"},
        {kXMP_NS_TIFF, "Make", "OLYMPUS CORPORATION"}}},
      {"drop EXIF ignores the overrides",
       opts([](OutputXmpOptions& o) {
         o.dropExif = true;
         // The overrides are set, but the expected Make and Model are the file's own, because
         // dropping EXIF makes the builder ignore them.
         o.makeOverride = "Acme";
         o.modelOverride = "X1";
       }),
       0,
       {{kXMP_NS_EXIF_Aux, "Lens", "<absent>"},
        {kXMP_NS_EXIF_Aux, "SerialNumber", "<absent>"},
        {kXMP_NS_EXIF, "ExposureTime", "<absent>"},
        {kXMP_NS_EXIF, "DateTimeOriginal", "<absent>"},
        {kXMP_NS_XMP, "CreateDate", "<absent>"},
        {kXMP_NS_Photoshop, "DateCreated", "<absent>"},
        {kXMP_NS_XMP, "CreatorTool", kCreatorTool},
        {kXMP_NS_TIFF, "Make", "OLYMPUS CORPORATION"},
        {kXMP_NS_TIFF, "Model", "E-M1MarkIII"},
        {kXMP_NS_IPTCCore, "Location", "Harbour"}}},
      {"overrides with EXIF kept",
       opts([](OutputXmpOptions& o) {
         // A non-ASCII make passed through FromUTF8 must come out in the packet as the UTF-8 bytes
         // of the same text.
         o.makeOverride = wxString::FromUTF8("Ölympus");
         o.modelOverride = "E-M1 Mark III";
       }),
       0,
       {{kXMP_NS_TIFF, "Make", "\xC3\x96lympus"}, {kXMP_NS_TIFF, "Model", "E-M1 Mark III"}}},
      {"make override alone", opts([](OutputXmpOptions& o) { o.makeOverride = "Acme"; }), 0,
       {{kXMP_NS_TIFF, "Make", "Acme"}, {kXMP_NS_TIFF, "Model", "E-M1MarkIII"}}},
      {"drop IPTC empties the xmp namespace", opts([](OutputXmpOptions& o) { o.dropIptc = true; }), 0,
       {{kXMP_NS_IPTCCore, "Location", "<absent>"},
        {kXMP_NS_IPTCExt, "Event", "<absent>"},
        {kXMP_NS_XMP, "Rating", "<absent>"},
        {kXMP_NS_XMP, "Identifier", "<absent>"},
        {kXMP_NS_XMP, "CreatorTool", "<absent>"},
        {kXMP_NS_XMP, "CreateDate", "<absent>"},
        {kXMP_NS_Photoshop, "DateCreated", "<absent>"},
        {kXMP_NS_DC, "format", "image/dng"},
        {kXMP_NS_EXIF_Aux, "Lens", "M.Zuiko 12-40"}}},
      {"drop camera-raw settings keeps what is set afterwards",
       opts([](OutputXmpOptions& o) {
         // Dropping settings removes the file's crs values, but ProcessVersion 99.0 and
         // AutoLateralCA are written afterwards and remain.
         o.dropCameraRawSettings = true;
         // Zeroing is applied after the drop, so Sharpness reads 0 rather than being absent.
         o.zeroSharpness = true;
       }),
       0,
       {{kXMP_NS_CameraRaw, "Exposure2012", "<absent>"},
        {kXMP_NS_CameraRaw, "CameraProfile", "<absent>"},
        {kXMP_NS_CameraRaw, "CameraProfileDigest", "<absent>"},
        {kXMP_NS_CameraRaw, "ProcessVersion", "99.0"},
        {kXMP_NS_CameraRaw, "AutoLateralCA", "1"},
        {kXMP_NS_CameraRaw, "Sharpness", "0"}}},
      {"zeroed noise and sharpening",
       opts([](OutputXmpOptions& o) {
         // With the settings kept, zeroing replaces the file's Sharpness 40 and adds the two noise
         // properties, and the file's ProcessVersion 11.0 is not replaced by 99.0.
         o.zeroSharpness = true;
         o.zeroLuminanceSmoothing = true;
         o.zeroColorNoiseReduction = true;
       }),
       0,
       {{kXMP_NS_CameraRaw, "Sharpness", "0"},
        {kXMP_NS_CameraRaw, "LuminanceSmoothing", "0"},
        {kXMP_NS_CameraRaw, "ColorNoiseReduction", "0"},
        {kXMP_NS_CameraRaw, "ProcessVersion", "11.0"}}},
      {"only colour noise zeroed", opts([](OutputXmpOptions& o) { o.zeroColorNoiseReduction = true; }), 0,
       {{kXMP_NS_CameraRaw, "Sharpness", "40"},
        {kXMP_NS_CameraRaw, "LuminanceSmoothing", "<absent>"},
        {kXMP_NS_CameraRaw, "ColorNoiseReduction", "0"}}},
      {"corrections already applied",
       opts([](OutputXmpOptions& o) {
         // Each flag controls only its own aux property, which is written as "True"; the
         // "vignetting only" case shows this.
         o.lateralColorCorrected = true;
         o.vignettingCorrected = true;
       }),
       0,
       {{kXMP_NS_EXIF_Aux, "LateralChromaticAberrationCorrectionAlreadyApplied", "True"},
        {kXMP_NS_EXIF_Aux, "VignetteCorrectionAlreadyApplied", "True"}}},
      {"vignetting only", opts([](OutputXmpOptions& o) { o.vignettingCorrected = true; }), 0,
       {{kXMP_NS_EXIF_Aux, "LateralChromaticAberrationCorrectionAlreadyApplied", "<absent>"},
        {kXMP_NS_EXIF_Aux, "VignetteCorrectionAlreadyApplied", "True"}}},
      {"picture mode as camera profile", opts([](OutputXmpOptions& o) { o.translatePictureMode = true; }), 3,
       {{kXMP_NS_CameraRaw, "CameraProfile", "Camera Muted"}, {kXMP_NS_CameraRaw, "CameraProfileDigest", "<absent>"}}},
      {"picture mode needs IPTC kept",
       opts([](OutputXmpOptions& o) {
         // With IPTC dropped the picture mode is not translated, so the file's profile and its
         // digest both stay.
         o.translatePictureMode = true;
         o.dropIptc = true;
       }),
       1,
       {{kXMP_NS_CameraRaw, "CameraProfile", "Adobe Standard"},
        {kXMP_NS_CameraRaw, "CameraProfileDigest", "ABCDEF"}}},
      {"no picture mode", opts([](OutputXmpOptions& o) { o.translatePictureMode = true; }), 0,
       {{kXMP_NS_CameraRaw, "CameraProfile", "Adobe Standard"},
        {kXMP_NS_CameraRaw, "CameraProfileDigest", "ABCDEF"}}},
      {"drop EXIF and IPTC together",
       opts([](OutputXmpOptions& o) {
         // With all three drops together, CreatorTool disappears along with the xmp namespace,
         // while dc:format, tiff:Make and the process version set afterwards remain.
         o.dropExif = true;
         o.dropIptc = true;
         o.dropCameraRawSettings = true;
       }),
       0,
       {{kXMP_NS_EXIF_Aux, "Lens", "<absent>"},
        {kXMP_NS_XMP, "CreatorTool", "<absent>"},
        {kXMP_NS_DC, "format", "image/dng"},
        {kXMP_NS_TIFF, "Make", "OLYMPUS CORPORATION"},
        {kXMP_NS_CameraRaw, "ProcessVersion", "99.0"}}},
  };
  // Each case starts from a fresh context, so one case's picture mode never reaches the next. A
  // mode of 0 gives no profile even when the option is set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mContext = RawImageContext();
    mContext.mPictureMode = c.pictureMode;
    const BuilderResult result = Run(RichFile(), c.options);
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    ASSERT_TRUE(xmp.parsed());
    // Only the listed properties are checked, and the property name is added to any failure
    // message.
    for (const Expect& e : c.expect) EXPECT_EQ(xmp.Get(e.ns, e.name), e.value) << e.name;
  }
}

// Same options as the last table case, but here whole namespaces are counted rather than single
// properties.
TEST_F(OutputXmp, DroppedNamespacesAreEmpty) {
  OutputXmpOptions options;
  options.dropExif = true;
  options.dropIptc = true;
  options.dropCameraRawSettings = true;
  const BuilderResult result = Run(RichFile(), options);
  ASSERT_EQ(result.status, 0);
  ParsedXmp xmp(result.packet);
  EXPECT_EQ(xmp.CountIn(kXMP_NS_EXIF), 0);
  EXPECT_EQ(xmp.CountIn(kXMP_NS_ExifEX), 0);
  EXPECT_EQ(xmp.CountIn(kXMP_NS_IPTCCore), 0);
  EXPECT_EQ(xmp.CountIn(kXMP_NS_IPTCExt), 0);
  EXPECT_EQ(xmp.CountIn(kXMP_NS_XMP), 0);
  EXPECT_EQ(xmp.CountIn(kXMP_NS_CameraRaw), 2);  // the process version and automatic lateral CA set afterwards
}

TEST_F(OutputXmp, PictureModesAsCameraProfiles) {
  // Indexed by picture mode, so modes 1 to 5 map to these five profile names and index 0 is never
  // read.
  const char* const profiles[] = {nullptr, "Camera Vivid", "Camera Natural", "Camera Muted", "Camera Portrait",
                                  "Camera Monotone"};
  for (uint16_t mode = 1; mode <= 5; ++mode) {
    SCOPED_TRACE(mode);
    mContext = RawImageContext();
    mContext.mPictureMode = mode;
    OutputXmpOptions options;
    options.translatePictureMode = true;
    const BuilderResult result = Run(OlympusFile(), options);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(ParsedXmp(result.packet).Get(kXMP_NS_CameraRaw, "CameraProfile"), profiles[mode]);
  }
  // Without the option the picture mode is not written.
  mContext.mPictureMode = 2;
  const BuilderResult result = Run(OlympusFile());
  EXPECT_EQ(ParsedXmp(result.packet).Get(kXMP_NS_CameraRaw, "CameraProfile"), "<absent>");
}

TEST_F(OutputXmp, Keywords) {
  struct Case {
    const char* name;
    bool append;
    wxString keywords;
    // Left empty when the raw file should have no keywords of its own.
    std::string existing;  // dc:subject markup in the raw file's XMP
    std::vector<std::string> expected;
  };
  // One existing keyword, "old", in an unordered Bag.
  const std::string bag = "<dc:subject><rdf:Bag><rdf:li>old</rdf:li></rdf:Bag></dc:subject>";
  // Split on commas, then trimmed: "a,,b" keeps an empty middle piece, "a,b," ends without a
  // further piece, and "a, ,b " gives a, an empty piece, and b. Blanks of the kinds the case names
  // list are trimmed around each piece. New keywords are appended after the file's own, and empty
  // text or the option turned off adds nothing.
  const Case cases[] = {
      {"empty pieces kept", true, "a,,b", "", {"a", "", "b"}},
      {"a trailing comma gives no piece", true, "a,b,", "", {"a", "b"}},
      {"one keyword", true, "Harbour", "", {"Harbour"}},
      // Trimmed as the output file's tags are trimmed from the same text.
      {"blanks around pieces", true, " sea , sky", "", {"sea", "sky"}},
      {"the settings' usual form", true, "a, b", "", {"a", "b"}},
      {"tabs, line breaks, wide and no-break spaces", true,
       wxString::FromUTF8("\ttwo words\r\n,\xC2\xA0" "Z\xC3\xBCrich\xE3\x80\x80"), "",
       {"two words", "Z\xC3\xBCrich"}},
      {"a piece of blanks only is an empty piece", true, "a, ,b ", "", {"a", "", "b"}},
      {"non-ASCII", true, wxString::FromUTF8("Käfer,東京"), "", {"K\xC3\xA4" "fer", "\xE6\x9D\xB1\xE4\xBA\xAC"}},
      {"appended to the file's keywords", true, "new", bag, {"old", "new"}},
      {"empty text", true, "", "", {}},
      {"option off", false, "a,b", "", {}},
      {"option off keeps the file's", false, "a,b", bag, {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputXmpOptions options;
    options.appendKeywords = c.append;
    options.keywords = c.keywords;
    // The existing dc:subject markup goes into the embedded packet, not a sidecar.
    const BuilderResult result = Run(OlympusFile("", c.existing), options);
    ASSERT_EQ(result.status, 0);
    ParsedXmp xmp(result.packet);
    // ordered starts true, so the EXPECT_FALSE proves that Items reported dc:subject as an
    // unordered array.
    bool ordered = true;
    EXPECT_EQ(xmp.Items(kXMP_NS_DC, "subject", &ordered), c.expected);
    if (!c.expected.empty()) {
      EXPECT_FALSE(ordered);
    }
  }
}

// Calls BuildOutputXmp directly, with keyword appending on but empty keyword text and no
// overrides. The file's Make must come through untouched.
TEST_F(OutputXmp, EmptyOverridesAndKeywordsChangeNothing) {
  WriteFileBytes(mDir.File("P1010001.ORF"), OlympusFile());
  // The builder reads through the context's source path and open file handle, so both are set by
  // hand here, and the test closes the handle afterwards.
  mContext.mSourcePath = mDir.File("P1010001.ORF");
  mContext.mRawFileHandle = fopen(mDir.File("P1010001.ORF").c_str(), "rb");
  ASSERT_NE(mContext.mRawFileHandle, nullptr);
  // The result is written into the context's own mXmpPacket, which the checks below then parse.
  const int status = BuildOutputXmp(&mContext, mContext.mXmpPacket, {.appendKeywords = true});
  fclose(mContext.mRawFileHandle);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ParsedXmp(mContext.mXmpPacket).Get(kXMP_NS_TIFF, "Make"), "OLYMPUS CORPORATION");
}

TEST_F(OutputXmp, ToolkitFailuresReturnTheirStatusWithoutAPacket) {
  struct Case {
    const char* name;
    std::string raw;
  };
  // Tag 34665 is the EXIF directory pointer, and the value below lies far past the file's last
  // byte.
  TinyTiffWriter badExif;  // an EXIF directory pointer far beyond the end of the file
  badExif.Ascii(false, 271, "OLYMPUS CORPORATION");
  badExif.Long(false, 34665, 0xFFFFFF00u);
  TinyTiffWriter badText;  // a maker-note serial number that is not UTF-8
  badText.Ascii(false, 271, "OLYMPUS CORPORATION");
  // Only the bad offset runs in the loop. badText is used after it, together with a preset serial
  // number.
  const Case cases[] = {{"bad EXIF directory offset", badExif.Build()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mContext = RawImageContext();
    // A failed build must leave an empty packet rather than this earlier text.
    mContext.mXmpPacket = "stale";
    const BuilderResult result = Run(c.raw);
    // -540 is the status every toolkit failure in these tests is expected to return.
    EXPECT_EQ(result.status, -540);
    EXPECT_TRUE(result.packet.empty());
  }
  mContext = RawImageContext();
  // The serial number goes into the context, not the file, so the failure comes from writing it
  // into the packet.
  std::strcpy(mContext.mSerialNumber, "AB\xFF\xFE");
  EXPECT_EQ(Run(badText.Build()).status, -540);
}

// Only the path is set and no file handle is opened. The builder must then return the toolkit
// failure status and leave the packet empty.
TEST_F(OutputXmp, NoOpenStreamIsAToolkitFailure) {
  mContext.mSourcePath = mDir.File("P1010001.ORF");
  EXPECT_EQ(BuildOutputXmp(&mContext, mContext.mXmpPacket, {}), -540);
  EXPECT_TRUE(mContext.mXmpPacket.empty());
}

// Each damaged input must end with status 0 or the toolkit failure status. On success CreatorTool
// must always be present, and Make must survive when only the embedded packet is broken.
TEST_F(OutputXmp, BrokenOrHostileRawFilesNeverCrash) {
  struct Case {
    const char* name;
    std::string raw;
    bool makeSurvives;
  };
  TinyTiffWriter corruptPacket;
  corruptPacket.Ascii(false, 271, "OLYMPUS CORPORATION");
  corruptPacket.Xmp("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><broken");
  TinyTiffWriter truncatedPacket;
  truncatedPacket.Ascii(false, 271, "OLYMPUS CORPORATION");
  // The first 200 bytes of a valid packet, so it ends in the middle of the markup.
  truncatedPacket.Xmp(XmpPacket("xmp:Rating=\"3\"").substr(0, 200));
  TinyTiffWriter doctype;
  doctype.Ascii(false, 271, "OLYMPUS CORPORATION");
  // Each entity repeats the previous one ten times, so &c; would expand to 100 copies of entity a.
  doctype.Xmp("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
              "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
              "<x:xmpmeta xmlns:x='adobe:ns:meta/'>&c;</x:xmpmeta>");
  const std::string good = OlympusFile("xmp:Rating=\"3\"");
  const Case cases[] = {
      {"corrupt embedded packet", corruptPacket.Build(), true},
      {"truncated embedded packet", truncatedPacket.Build(), true},
      {"entity declarations in the packet", doctype.Build(), true},
      {"file cut inside the directory", good.substr(0, 40), false},
      {"file cut inside the EXIF directory", good.substr(0, good.size() / 2), false},
      {"empty file", "", false},
      {"text file", std::string(5000, 'x'), false},
      {"header only", std::string("IIRO\x08\x00\x00\x00", 8), false},
      {"directory with 65535 entries", std::string("IIRO\x08\x00\x00\x00\xFF\xFF", 10) + std::string(64, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mContext = RawImageContext();
    const BuilderResult result = Run(c.raw);
    // ASSERT stops the loop at the first unexpected status, and the message shows which status it
    // was.
    ASSERT_TRUE(result.status == 0 || result.status == -540) << result.status;
    // A failing case is checked only for its status, because its packet is empty.
    if (result.status != 0) continue;
    ParsedXmp xmp(result.packet);
    EXPECT_EQ(xmp.Get(kXMP_NS_XMP, "CreatorTool"), kCreatorTool);
    if (c.makeSurvives) {
      EXPECT_EQ(xmp.Get(kXMP_NS_TIFF, "Make"), "OLYMPUS CORPORATION");
    }
  }
}

TEST_F(OutputXmp, CorruptBytesAnywhereInTheHeaderAreSurvived) {
  // Every single-byte corruption of the header and the first directories ends with a status, never a crash.
  const std::string good = OlympusFile("xmp:Rating=\"3\" exifEX:LensSpecification=\"1/1 2/1 3/1 4/1\"");
  // Covers the first 320 bytes, or the whole file if it is shorter, and writes 0x00 and 0xFF at
  // each position, so there are up to 640 builds.
  const size_t limit = std::min<size_t>(good.size(), 320);
  for (size_t i = 0; i < limit; ++i) {
    for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
      std::string raw = good;
      raw[i] = static_cast<char>(value);
      mContext = RawImageContext();
      const BuilderResult result = Run(raw);
      ASSERT_TRUE(result.status == 0 || result.status == -540) << "byte " << i << " status " << result.status;
    }
  }
}

// Options that change the packet are set, and the raw bytes read back afterwards must match those
// written exactly.
TEST_F(OutputXmp, TheRawFileIsNeverModified) {
  const std::string raw = RichFile();
  OutputXmpOptions options;
  options.appendKeywords = true;
  options.keywords = "a,b";
  options.makeOverride = "Acme";
  ASSERT_EQ(Run(raw, options).status, 0);
  EXPECT_EQ(ReadFileBytes(mDir.File("P1010001.ORF")), raw);
}

TEST_F(OutputXmp, WorkersBuildPacketsAtTheSameTime) {
  // Each worker reads its own raw file and sidecar; the packets match those built one after the other.
  constexpr int kWorkers = 6;
  constexpr int kRounds = 8;
  std::vector<std::string> paths, expected;
  for (int w = 0; w < kWorkers; ++w) {
    const std::string path = mDir.File("P10100" + std::to_string(w) + ".ORF");
    // Every worker gets a different rating, sidecar headline and keyword, so a packet that leaked
    // between threads would not match.
    WriteFileBytes(path, OlympusFile("xmp:Rating=\"" + std::to_string(w % 6) + "\""));
    WriteFileBytes(path + ".xmp", XmpPacket("photoshop:Headline=\"worker " + std::to_string(w) + "\""));
    paths.push_back(path);
    RawImageContext context;
    OutputXmpOptions options;
    options.appendKeywords = true;
    options.keywords = "k" + std::to_string(w);
    // The reference packets are built one after another, before any thread starts, each with a
    // fresh context.
    expected.push_back(RunBuilder(path, context, options).packet);
  }
  // Each thread writes only its own counter, and the counters are read only after join.
  std::vector<int> mismatches(kWorkers, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value so each thread keeps its own index, while paths and expected are only
    // read inside the threads.
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        RawImageContext context;
        OutputXmpOptions options;
        options.appendKeywords = true;
        options.keywords = "k" + std::to_string(w);
        const BuilderResult result = RunBuilder(paths[w], context, options);
        if (result.status != 0 || result.packet != expected[w]) ++mismatches[w];
      }
    });
  }
  // All workers must finish before their counters are read.
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(mismatches[w], 0) << "worker " << w;
}

// exiftool as an independent reader of the serialised packet.

bool HaveExiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

TEST_F(OutputXmp, ExiftoolReadsThePacket) {
  // The test is skipped rather than failed on machines without exiftool.
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not installed";
  OutputXmpOptions options;
  options.appendKeywords = true;
  options.keywords = "Harbour,Boats";
  options.makeOverride = "Acme";
  options.lateralColorCorrected = true;
  // Lens data with no XMP lens specification, plus an ISO above 65535, so both aux:LensInfo and
  // exif:ISOSpeed reach exiftool.
  mContext.mHasLensInfo = true;
  const int32_t info[8] = {12, 1, 40, 1, 716, 256, 716, 256};
  std::memcpy(mContext.mLensInfo, info, sizeof info);
  mContext.mIsoSpeed = 102400;
  const BuilderResult result = Run(RichFile(), options);
  ASSERT_EQ(result.status, 0);
  const std::string path = mDir.File("packet.xmp");
  WriteFileBytes(path, result.packet);

  // One "Group:Tag: value" line per property; -a keeps duplicates, -G1 names the namespace group.
  const std::string out = RunCommand("exiftool -a -G1 -s -sep '|' -f -validate -warning -error '-xmp:all' '" + path +
                                     "' 2>&1");
  // exiftool prints the value after the padded tag name; compare by the tag's line.
  auto value = [&](const std::string& group, const std::string& tag) {
    // Lines look like "[XMP-dc] Subject : value". After each group marker the padding is skipped
    // and the tag name is read up to the first blank or colon.
    std::string marker = "[" + group + "]";
    size_t pos = 0;
    while ((pos = out.find(marker, pos)) != std::string::npos) {
      size_t nameStart = out.find_first_not_of(' ', pos + marker.size());
      size_t nameEnd = out.find_first_of(" :", nameStart);
      // On a matching name, the value is everything after ": " up to the end of the line.
      if (out.compare(nameStart, nameEnd - nameStart, tag) == 0) {
        size_t colon = out.find(": ", nameEnd);
        size_t end = out.find('\n', colon);
        return out.substr(colon + 2, end - colon - 2);
      }
      // Otherwise the search continues after this name, so a tag whose name starts with the wanted
      // one is not mistaken for it.
      pos = nameEnd;
    }
    // Returned when no line has the group and tag, so the EXPECT shows a clear mismatch.
    return std::string("<missing>");
  };
  EXPECT_EQ(value("XMP-xmp", "CreatorTool"), kCreatorTool) << out;
  EXPECT_EQ(value("XMP-dc", "Format"), "image/dng") << out;
  // -sep '|' joins the items in the order of the keyword text.
  EXPECT_EQ(value("XMP-dc", "Subject"), "Harbour|Boats") << out;
  EXPECT_EQ(value("XMP-tiff", "Make"), "Acme") << out;
  // exiftool shows the focal range and the aperture 716/256 = 2.796875, printed once because the
  // minimum and maximum apertures are equal.
  EXPECT_EQ(value("XMP-aux", "LensInfo"), "12-40mm f/2.796875") << out;
  EXPECT_EQ(value("XMP-exif", "ISOSpeed"), "102400") << out;
  EXPECT_EQ(value("XMP-crs", "AutoLateralCA"), "1") << out;
  EXPECT_EQ(value("XMP-aux", "LateralChromaticAberrationCorrectionAlreadyApplied"), "True") << out;
  // With -validate, problems show up as Warning or Error lines, so neither word may appear
  // anywhere in the output.
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

}  // namespace

// make-fuzz-seeds: writes the seed corpora of the fuzz targets, made with the test writer, into a folder:
//
//   make-fuzz-seeds FOLDER
//
// FOLDER/raw_file: small synthetic ORF files of every header, raw layout and maker-note form, one with an
// embedded XMP packet, one whose packet nests just within the toolkit's limit and one whose packet has nearly
// as many properties as one may have; FOLDER/maker_note: maker notes alone at the start of a file, in every
// form and byte order; FOLDER/sidecar: XMP sidecars as photo software writes them, one nested just within the
// limit (its end tags also hidden in instructions), a flat one in UTF-16, and ones just within the limits on
// properties (as elements and as attributes) and on namespaces; FOLDER/settings_file: settings files as the
// converter stores them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/HostileXmp.h"
#include "support/MakerNoteWriter.h"
#include "support/OrfWriter.h"
#include "xmp/XmpToolkit.h"

namespace {

namespace fs = std::filesystem;

bool WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool WriteText(const fs::path& path, const std::string& text) {
  return WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Values whose crop and frame fit a 40 x 30 raw image, with a short vignetting table.
testsupport::OlympusMakerNoteValues SmallValues() {
  testsupport::OlympusMakerNoteValues v = testsupport::TypicalOlympusMakerNoteValues();
  v.cropLeft = 4;
  v.cropTop = 3;
  v.cropWidth = 30;
  v.cropHeight = 24;
  v.aspectFrame = std::vector<uint16_t>{5, 3, 32, 25};
  v.vignettingTable = std::vector<uint16_t>{1000, 980, 950, 900, 840};
  return v;
}

const char* const kSidecars[] = {
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"
 xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/" xmp:Rating="3" xmp:CreateDate="2021-03-14T15:09:26"
 photoshop:SidecarForExtension="ORF">
<dc:subject><rdf:Bag><rdf:li>holiday</rdf:li><rdf:li>beach</rdf:li></rdf:Bag></dc:subject>
<dc:title><rdf:Alt><rdf:li xml:lang="x-default">A title</rdf:li></rdf:Alt></dc:title>
</rdf:Description></rdf:RDF></x:xmpmeta>)",
    R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
 xmlns:exif="http://ns.adobe.com/exif/1.0/" xmlns:exifEX="http://cipa.jp/exif/1.0/"
 crs:ProcessVersion="11.0" crs:Exposure2012="+0.50" crs:Sharpness="40" crs:CameraProfile="Adobe Standard"
 exif:ISOSpeedRatings="200" exifEX:LensModel="Zoom 12-40mm" exifEX:SensitivityType="2">
<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq></crs:ToneCurvePV2012>
<exifEX:LensSpecification><rdf:Seq><rdf:li>12/1</rdf:li><rdf:li>40/1</rdf:li><rdf:li>28/10</rdf:li>
<rdf:li>28/10</rdf:li></rdf:Seq></exifEX:LensSpecification>
</rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>)",
    R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:Iptc4xmpCore="http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/">
<Iptc4xmpCore:CreatorContactInfo rdf:parseType="Resource"><Iptc4xmpCore:CiAdrCity>Town</Iptc4xmpCore:CiAdrCity>
</Iptc4xmpCore:CreatorContactInfo><Iptc4xmpCore:Location>Somewhere &amp; else</Iptc4xmpCore:Location>
</rdf:Description></rdf:RDF></x:xmpmeta>)",
};

const char* const kSettingsFiles[] = {
    "dngOptions_previewSize=3\ndngOptions_make=ACME Optics\ndngOptions_overwriteMake=1\n"
    "fileNameOptions_sequenceStart=42\nfileNameOptions_part2=-\nfileNameOptions_part3=Sequence Number\n"
    "saveToOptions_saveToLocation=2\nsaveToOptions_folderPath=/photos/out\n",
    "dngOptions_compressionOption=0\ndngOptions_bitDepth=1\ndngOptions_compressionType=0\n"
    "fileNameOptions_dateFormat=11\nfileNameOptions_separatorFormat=3\nfileNameOptions_sequenceDigits=7\n"
    "lastOpenedImageDirectory=file:///home/user/Pictures%20and%20more\nreduceProcessorUse=YES\n",
    "[group]\nrawOptions_sharpeningLevel=4\n[/]\nrawOptions_rawProcessType=1\n"
    "dngOptions_xmpKeywords=one, two,\\tthree\\n\ndngOptions_model=\"quoted \\\"model\\\"\"\n",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-fuzz-seeds FOLDER\n");
    return 2;
  }
  const fs::path root = argv[1];
  for (const char* target : {"raw_file", "maker_note", "sidecar", "settings_file"}) {
    fs::create_directories(root / target);
  }
  bool ok = true;

  struct Form {
    const char* header;
    testsupport::MakerNoteForm form;
    bool bigEndianNote;
  };
  const Form forms[] = {{"IIRO", testsupport::MakerNoteForm::kOlympus, false},
                        {"MMOR", testsupport::MakerNoteForm::kOlymp, true},
                        {"IIRS", testsupport::MakerNoteForm::kEpson, false}};
  int n = 0;
  for (const Form& f : forms) {
    const testsupport::MakerNoteWriter note =
        testsupport::BuildOlympusMakerNote(SmallValues(), f.form, f.bigEndianNote);
    for (uint16_t layout : {uint16_t{34716}, uint16_t{34717}, uint16_t{34718}}) {
      SyntheticOrf orf;
      orf.header = f.header;
      orf.width = 40;
      orf.height = 30;
      orf.layout = layout;
      orf.samples = MakeSceneSamples(orf.width, orf.height, static_cast<uint32_t>(++n));
      orf.makerNote = [note](uint32_t at) { return note.Build(at); };
      if (n == 1) {
        orf.xmpPacket = kSidecars[0];
      }
      ok = WriteBytes(root / "raw_file" / (std::string(f.header) + "-" + std::to_string(layout) + ".orf"),
                      BuildOrf(orf)) && ok;
    }
    ok = WriteBytes(root / "maker_note" / (std::string(f.header) + ".bin"), note.Build(0)) && ok;
  }
  for (size_t i = 0; i < std::size(kSidecars); ++i) {
    ok = WriteText(root / "sidecar" / ("sidecar-" + std::to_string(i) + ".xmp"), kSidecars[i]) && ok;
  }
  // Near the nesting limit (256 levels), from which a few mutations reach past it.
  using hostilexmp::Disguise;
  ok = WriteText(root / "sidecar" / "nested-250.xmp", hostilexmp::DeepPacket(250)) && ok;
  ok = WriteText(root / "sidecar" / "nested-250-instructions.xmp",
                 hostilexmp::DeepPacket(250, Disguise::kProcessingInstruction)) && ok;
  ok = WriteText(root / "sidecar" / "flat-utf16le.xmp", hostilexmp::Recode(hostilexmp::FlatPacket(40), 2, false)) && ok;
  // Just within the limits on what one packet may make, from which a few mutations reach past them.
  const int nearlyAllProperties = static_cast<int>(XmpInputLimits::kMaxXmpNodes) - 10;
  ok = WriteText(root / "sidecar" / "properties-near-the-limit.xmp", hostilexmp::FlatPacket(nearlyAllProperties)) && ok;
  {
    std::string attributes = "xmp:Rating=\"5\"";
    for (int i = 0; i < nearlyAllProperties; ++i) attributes += " t:a" + std::to_string(i) + "=\"v\"";
    ok = WriteText(root / "sidecar" / "attributes-near-the-limit.xmp", hostilexmp::Packet("", attributes)) && ok;
    std::string namespaces;
    for (size_t i = 0; i + 8 < XmpInputLimits::kMaxNamespaces; ++i) {
      const std::string n = std::to_string(i);
      namespaces += "<n" + n + ":a xmlns:n" + n + "=\"http://example.com/fuzz/" + n + "/\">v</n" + n + ":a>";
    }
    ok = WriteText(root / "sidecar" / "namespaces-near-the-limit.xmp", hostilexmp::Packet(namespaces)) && ok;
  }
  {
    SyntheticOrf orf;
    orf.width = 40;
    orf.height = 30;
    orf.samples = MakeSceneSamples(orf.width, orf.height, 99);
    orf.xmpPacket = hostilexmp::DeepPacket(250, Disguise::kCdata);
    ok = WriteBytes(root / "raw_file" / "own-xmp-nested-250.orf", BuildOrf(orf)) && ok;
    orf.xmpPacket = hostilexmp::FlatPacket(static_cast<int>(XmpInputLimits::kMaxXmpNodes) - 10);
    ok = WriteBytes(root / "raw_file" / "own-xmp-properties-near-the-limit.orf", BuildOrf(orf)) && ok;
  }
  for (size_t i = 0; i < std::size(kSettingsFiles); ++i) {
    ok = WriteText(root / "settings_file" / ("settings-" + std::to_string(i) + ".ini"), kSettingsFiles[i]) && ok;
  }
  if (!ok) std::fprintf(stderr, "make-fuzz-seeds: could not write every seed under %s\n", root.c_str());
  return ok ? 0 : 1;
}

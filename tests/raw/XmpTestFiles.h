// Small helpers for the XMP tests: temporary folders and files, and a minimal TIFF writer that produces
// ORF-like files (an "IIRO" or "MMOR" header, or plain TIFF) with an IFD0, an optional EXIF directory and
// an optional embedded XMP packet.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace xmptest {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoren-xmp-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) mPath = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return mPath; }
  std::string File(const std::string& name) const { return (mPath / name).string(); }

 private:
  std::filesystem::path mPath;
};

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// TIFF field types used here.
enum TiffType : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> value;  // already in the file's byte order
};

// Writes one TIFF file: IFD0 and, when exif is not empty, an EXIF directory that IFD0 points to.
class TinyTiffWriter {
 public:
  explicit TinyTiffWriter(bool bigEndian = false) : mBigEndian(bigEndian) {}

  // The two magic bytes after the byte order: "RO" (II) / "OR" (MM) for an Olympus raw file, or 42.
  void SetOlympusMagic(bool olympus) { mOlympusMagic = olympus; }

  void Ascii(bool exif, uint16_t tag, const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    Add(exif, {tag, kAscii, static_cast<uint32_t>(bytes.size()), bytes});
  }
  void Short(bool exif, uint16_t tag, uint16_t value) { Add(exif, {tag, kShort, 1, U16(value)}); }
  void Long(bool exif, uint16_t tag, uint32_t value) { Add(exif, {tag, kLong, 1, U32(value)}); }
  void Rationals(bool exif, uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& values) {
    std::vector<uint8_t> bytes;
    for (const auto& [n, d] : values) {
      auto a = U32(n), b = U32(d);
      bytes.insert(bytes.end(), a.begin(), a.end());
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    Add(exif, {tag, kRational, static_cast<uint32_t>(values.size()), bytes});
  }
  void Xmp(const std::string& packet) {
    Add(false, {700, kByte, static_cast<uint32_t>(packet.size()), std::vector<uint8_t>(packet.begin(), packet.end())});
  }
  void Add(bool exif, TiffEntry entry) { (exif ? mExif : mIfd0).push_back(std::move(entry)); }

  std::string Build() const {
    std::vector<TiffEntry> ifd0 = mIfd0;
    std::string out;
    out += mBigEndian ? "MM" : "II";
    if (mOlympusMagic) {
      out += mBigEndian ? "OR" : "RO";
    } else {
      Append(out, U16(42));
    }
    Append(out, U32(8));
    const bool hasExif = !mExif.empty();
    if (hasExif) ifd0.push_back({34665, kLong, 1, U32(0)});  // patched below
    Sort(ifd0);
    const uint32_t ifd0Size = 2 + 12 * static_cast<uint32_t>(ifd0.size()) + 4;
    uint32_t dataStart = 8 + ifd0Size;
    // Place IFD0's large values, then the EXIF directory and its large values.
    std::string ifd0Data;
    const uint32_t exifOffset = dataStart + static_cast<uint32_t>(DataSize(ifd0));
    if (hasExif) {
      for (auto& e : ifd0)
        if (e.tag == 34665) e.value = U32(exifOffset);
    }
    std::string ifd0Bytes = Directory(ifd0, dataStart, ifd0Data);
    out += ifd0Bytes;
    out += ifd0Data;
    if (hasExif) {
      std::vector<TiffEntry> exif = mExif;
      Sort(exif);
      const uint32_t exifSize = 2 + 12 * static_cast<uint32_t>(exif.size()) + 4;
      std::string exifData;
      out += Directory(exif, exifOffset + exifSize, exifData);
      out += exifData;
    }
    return out;
  }

  bool WriteTo(const std::string& path) const {
    WriteFileBytes(path, Build());
    return true;
  }

 private:
  std::vector<uint8_t> U16(uint16_t v) const {
    return mBigEndian ? std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)} : std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)};
  }
  std::vector<uint8_t> U32(uint32_t v) const {
    if (mBigEndian) return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  static void Append(std::string& out, const std::vector<uint8_t>& bytes) { out.append(bytes.begin(), bytes.end()); }
  static void Sort(std::vector<TiffEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  }
  static size_t DataSize(const std::vector<TiffEntry>& entries) {
    size_t size = 0;
    for (const auto& e : entries)
      if (e.value.size() > 4) size += (e.value.size() + 1) & ~size_t{1};
    return size;
  }
  // The directory bytes; values longer than 4 bytes go to data, which starts at file offset dataOffset.
  std::string Directory(const std::vector<TiffEntry>& entries, uint32_t dataOffset, std::string& data) const {
    std::string dir;
    Append(dir, U16(static_cast<uint16_t>(entries.size())));
    for (const auto& e : entries) {
      Append(dir, U16(e.tag));
      Append(dir, U16(e.type));
      Append(dir, U32(e.count));
      if (e.value.size() <= 4) {
        std::vector<uint8_t> v = e.value;
        v.resize(4, 0);
        Append(dir, v);
      } else {
        Append(dir, U32(dataOffset + static_cast<uint32_t>(data.size())));
        Append(data, e.value);
        if (data.size() & 1) data.push_back('\0');
      }
    }
    Append(dir, U32(0));
    return dir;
  }

  bool mBigEndian = false;
  bool mOlympusMagic = true;
  std::vector<TiffEntry> mIfd0;
  std::vector<TiffEntry> mExif;
};

// A raw file as the toolkit's TIFF handler reads it: Make, Model and, when not empty, its own XMP packet.
inline std::string RawWithPacket(const std::string& packet) {
  TinyTiffWriter tiff;
  tiff.Ascii(false, 271, "OLYMPUS CORPORATION");
  tiff.Ascii(false, 272, "E-M5MarkIII");
  if (!packet.empty()) tiff.Xmp(packet);
  return tiff.Build();
}

// An XMP packet (x:xmpmeta with one rdf:Description) from the inner property markup, declaring the
// namespaces the tests use.
inline std::string XmpPacket(const std::string& attributes, const std::string& elements = "") {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\""
         " xmlns:exif=\"http://ns.adobe.com/exif/1.0/\""
         " xmlns:exifEX=\"http://cipa.jp/exif/1.0/\""
         " xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\""
         " xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\""
         " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
         " xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\""
         " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
         " xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\""
         " xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\""
         " xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\" " +
         attributes + ">" + elements +
         "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"r\"?>";
}

}  // namespace xmptest

// ------------------------------------------------------------------------------------------------
// Running the output XMP builder on a file in a temporary folder.

#include "raw/OutputXmp.h"
#include "raw/PosixFileXmpIo.h"
#include "raw/RawImageContext.h"
#include "xmp/XmpToolkit.h"

#include <gtest/gtest.h>

namespace xmptest {

struct BuilderResult {
  int status = 0;
  std::string packet;
};

// Opens the raw file like the reader does, runs the builder on a context prepared by the caller and
// closes the file again.
inline BuilderResult RunBuilder(const std::string& rawPath, RawImageContext& context,
                                const OutputXmpOptions& o = OutputXmpOptions()) {
  BuilderResult result;
  context.mSourcePath = wxString::FromUTF8(rawPath.c_str());
  context.mRawFileHandle = fopen(rawPath.c_str(), "rb");
  EXPECT_NE(context.mRawFileHandle, nullptr) << rawPath;
  result.status = BuildOutputXmp(&context, context.mXmpPacket, o);
  if (context.mRawFileHandle != nullptr) fclose(context.mRawFileHandle);
  context.mRawFileHandle = nullptr;
  result.packet = context.mXmpPacket;
  return result;
}

// The serialised packet parsed back with the toolkit, with small accessors for the assertions.
class ParsedXmp {
 public:
  explicit ParsedXmp(const std::string& packet) {
    try {
      mMeta.ParseFromBuffer(packet.data(), static_cast<XMP_StringLen>(packet.size()), 0);
      mParsed = true;
    } catch (const XMP_Error& e) {
      ADD_FAILURE() << "packet does not parse: " << (e.GetErrMsg() ? e.GetErrMsg() : "");
    }
  }
  bool parsed() const { return mParsed; }
  bool Has(const char* ns, const char* name) const { return mMeta.DoesPropertyExist(ns, name); }
  // The simple value, or "<absent>".
  std::string Get(const char* ns, const char* name) const {
    std::string value;
    XMP_OptionBits options = 0;
    if (!mMeta.GetProperty(ns, name, &value, &options)) return "<absent>";
    if (XMP_PropIsArray(options)) return "<array>";
    return value;
  }
  // The items of an array property, and whether it is ordered.
  std::vector<std::string> Items(const char* ns, const char* name, bool* ordered = nullptr) const {
    std::vector<std::string> items;
    XMP_OptionBits options = 0;
    std::string value;
    if (!mMeta.GetProperty(ns, name, &value, &options) || !XMP_PropIsArray(options)) return items;
    if (ordered != nullptr) *ordered = XMP_ArrayIsOrdered(options);
    const XMP_Index count = mMeta.CountArrayItems(ns, name);
    for (XMP_Index i = 1; i <= count; ++i) {
      mMeta.GetArrayItem(ns, name, i, &value, nullptr);
      items.push_back(value);
    }
    return items;
  }
  // Number of direct children of a namespace.
  int CountIn(const char* ns) const {
    int n = 0;
    SXMPIterator it(mMeta, ns, kXMP_IterJustChildren);
    std::string schema, path;
    while (it.Next(&schema, &path)) {
      if (!path.empty()) ++n;
    }
    return n;
  }
  const SXMPMeta& meta() const { return mMeta; }

 private:
  SXMPMeta mMeta;
  bool mParsed = false;
};

// Test suites that use the toolkit derive from this; it initialises the toolkit once per process.
class XmpToolkitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InitializeXmpToolkit()); }
};

}  // namespace xmptest

// The raw image's size told from the file's directories before a job starts: it agrees with what the loading
// stage decodes, and a file whose size cannot be told (not a raw file, cut short, a special file) gives 0 at
// once, and is a file the loading stage refuses too.
#include "raw/RawPixelCount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "RawReaderTestSupport.h"

namespace {

SyntheticOrf Orf(uint32_t width, uint32_t height, const std::string& header) {
  SyntheticOrf orf;
  orf.header = header;
  orf.width = width;
  orf.height = height;
  return orf;
}

TEST(RawPixelCount, TellsTheSizeTheLoadingStageDecodes) {
  ScratchFolder folder;
  const SyntheticOrf cases[] = {Orf(60, 40, "IIRO"), Orf(66, 38, "IIRS"), Orf(48, 64, "MMOR")};
  for (const SyntheticOrf& orf : cases) {
    SCOPED_TRACE(orf.header);
    const std::string path = folder.File(orf.header + ".ORF");
    ASSERT_TRUE(WriteOrf(path, orf));
    EXPECT_EQ(ReadRawPixelCount(wxString::FromUTF8(path)), uint64_t{orf.width} * orf.height);
    ScopedContext c;
    ASSERT_EQ(ReadRawForTest(path, c.get()), 0);
    EXPECT_EQ(uint64_t{c->mRawWidth} * c->mRawHeight, uint64_t{orf.width} * orf.height);
  }
}

// The bytes of the raw file's own XMP packet come with the size, in both byte orders; none without one.
TEST(RawPixelCount, TellsTheBytesOfTheFilesOwnXmp) {
  ScratchFolder folder;
  for (const char* header : {"IIRO", "MMOR"}) {
    SCOPED_TRACE(header);
    SyntheticOrf orf = Orf(60, 40, header);
    const std::string path = folder.File(std::string(header) + ".ORF");
    ASSERT_TRUE(WriteOrf(path, orf));
    EXPECT_EQ(ReadRawFileSizes(wxString::FromUTF8(path)).xmpPacketBytes, 0u);
    orf.xmpPacket = std::string(12345, ' ');
    ASSERT_TRUE(WriteOrf(path, orf));
    const RawFileSizes sizes = ReadRawFileSizes(wxString::FromUTF8(path));
    EXPECT_EQ(sizes.pixels, 60u * 40u);
    EXPECT_EQ(sizes.xmpPacketBytes, 12345u);
  }
}

TEST(RawPixelCount, AFileWhoseSizeCannotBeToldGivesZeroAndIsRefusedByTheLoadingStage) {
  ScratchFolder folder;
  std::vector<uint8_t> orf = BuildOrf(Orf(60, 40, "IIRO"));
  std::vector<uint8_t> pastTheEnd = orf;
  pastTheEnd[4] = pastTheEnd[5] = pastTheEnd[6] = 0xFF;  // the first directory far beyond the end
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than a header", {'I', 'I', 'R', 'O'}},
      {"not a TIFF", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}},
      {"cut inside the first directory", std::vector<uint8_t>(orf.begin(), orf.begin() + 12)},
      {"first directory past the end", pastTheEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.File("broken.ORF");
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    EXPECT_EQ(ReadRawPixelCount(wxString::FromUTF8(path)), 0u);
    ScopedContext context;
    EXPECT_NE(ReadRawForTest(path, context.get()), 0);
  }
  EXPECT_EQ(ReadRawPixelCount(wxString::FromUTF8(folder.File("missing.ORF"))), 0u);
  EXPECT_EQ(ReadRawPixelCount(wxString()), 0u);
}

// Special files under a raw file's name give 0 at once: a FIFO without a writer would otherwise hold the
// worker before its job even starts, and /dev/zero would be read as a header of zeros.
TEST(RawPixelCount, SpecialFilesGiveZeroWithoutWaiting) {
  ScratchFolder folder;
  ASSERT_EQ(::mkfifo(folder.File("fifo.ORF").c_str(), 0600), 0);
  std::filesystem::create_directory(folder.File("folder.ORF"));
  std::filesystem::create_symlink("/dev/zero", folder.File("zero.ORF"));
  for (const char* name : {"fifo.ORF", "folder.ORF", "zero.ORF"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadRawPixelCount(wxString::FromUTF8(folder.File(name))), 0u);
  }
}

}  // namespace

// Seeded mutations of synthetic raw files: whatever the bytes, the reader ends with a status and never
// reads or writes outside its buffers (this test earns its keep under the address and UB sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "raw/RawFileReader.h"
#include "raw/RawImageContext.h"
#include "support/MakerNoteWriter.h"
#include "RawReaderTestSupport.h"

namespace {

TEST(RawFileReaderMutations, EndWithAStatus) {
  ScratchFolder folder;
  const std::string path = folder.File("mutant.orf");
  int accepted = 0;
  int refused = 0;
  for (uint16_t layout : {34716, 34717, 34718}) {
    SyntheticOrf orf;
    orf.width = 40;
    orf.height = 24;
    orf.layout = layout;
    orf.samples = layout == 34716 ? MakeSceneSamples(40, 24, 2) : MakeNoiseSamples(40, 24, 2);
    const testsupport::MakerNoteWriter writer = testsupport::BuildOlympusMakerNote(
        testsupport::TypicalOlympusMakerNoteValues(), testsupport::MakerNoteForm::kOlympus, false);
    orf.makerNote = [&](uint32_t offset) { return writer.Build(offset); };
    OrfLayoutInfo info;
    const std::vector<uint8_t> original = BuildOrf(orf, &info);
    std::mt19937 random(layout);
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> bytes = original;
      // Mostly the directories and the maker note (before the strip), sometimes the strip too.
      const size_t span = round % 4 == 0 ? bytes.size() : info.stripOffset;
      const int changes = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < changes; ++i) {
        const size_t at = random() % span;
        switch (random() % 4) {
          case 0: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
          case 1: bytes[at] = 0xFF; break;
          case 2: bytes[at] = 0x00; break;
          default: bytes[at] = static_cast<uint8_t>(random()); break;
        }
      }
      if (round % 10 == 9) bytes.resize(random() % bytes.size());
      ASSERT_TRUE(WriteBytes(path, bytes));
      ScopedContext c;
      const int status = ReadRawForTest(path, c.get(), round % 2 == 0 ? RawLevels::kNormalized : RawLevels::kShiftedTo16Bits,
                     round % 3 == 0);
      EXPECT_EQ(c->mRawFileHandle, nullptr);
      if (status == 0) {
        ++accepted;
        EXPECT_NE(c->mRawPlane, nullptr);
      } else {
        ++refused;
      }
    }
  }
  EXPECT_GT(accepted, 0);  // some mutations leave a readable file
  EXPECT_GT(refused, 0);
}

}  // namespace

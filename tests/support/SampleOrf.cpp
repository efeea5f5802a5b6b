// The sample raw file: the synthetic scene and a typical maker note fitted to its size.
#include "support/SampleOrf.h"

#include <vector>

#include "support/MakerNoteWriter.h"

void FillSampleOrf(const SampleOrfSettings& settings, SyntheticOrf& orf) {
  orf.width = settings.width;
  orf.height = settings.height;
  orf.samples = MakeSceneSamples(orf.width, orf.height, settings.seed, settings.black, settings.white, settings.noise);
  // Without a maker note, orf.makerNote is left as the caller set it.
  if (!settings.makerNote) return;
  testsupport::OlympusMakerNoteValues values = testsupport::TypicalOlympusMakerNoteValues();
  values.blackLevel = std::vector<uint16_t>(4, settings.black);
  values.blackLevel2 = std::vector<uint16_t>(4, settings.black);
  values.rawInfoBlackLevel2 = std::vector<uint16_t>(4, settings.black);
  // The crop leaves an 8-pixel border on every side: a 5240 x 3912 frame gives a 5224 x 3896 crop.
  values.cropLeft = 8;
  values.cropTop = 8;
  values.cropWidth = orf.width - 16;
  values.cropHeight = orf.height - 16;
  // Inclusive corners: width 5240 gives last column 5223, as many columns as the crop.
  values.aspectFrame = std::vector<uint16_t>{0, 0, static_cast<uint16_t>(orf.width - 17),
                                             static_cast<uint16_t>(orf.height - 17)};
  const bool bigEndian = orf.header == "MMOR";
  const testsupport::MakerNoteWriter writer =
      testsupport::BuildOlympusMakerNote(values, testsupport::MakerNoteForm::kOlympus, bigEndian);
  // The writer is captured by value so BuildOrf can build the bytes later for the offset it
  // chooses.
  orf.makerNote = [writer](uint32_t offset) { return writer.Build(offset); };
}

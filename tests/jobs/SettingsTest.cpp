// User defaults, loading into the option record, the compression mappings and the resets.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include "SettingsTestSupport.h"

namespace {

using settingstest::SettingsFixture;
using Settings = SettingsFixture;

// The four option groups hold 14 + 19 + 11 + 6 = 50 keys beside the 4 interface keys, and the
// last-opened image directory belongs to none of them, so no listed key may carry its name.
TEST(SettingsKeys, FourGroupsOfFiftyKeysAndTheInterfaceKeys) {
  EXPECT_EQ(SettingsKeysOfGroup(SettingsGroup::kRawOptions).size(), 14u);
  EXPECT_EQ(SettingsKeysOfGroup(SettingsGroup::kDngOptions).size(), 19u);
  EXPECT_EQ(SettingsKeysOfGroup(SettingsGroup::kFileNameOptions).size(), 11u);
  EXPECT_EQ(SettingsKeysOfGroup(SettingsGroup::kSaveToOptions).size(), 6u);
  EXPECT_EQ(SettingsKeysOfGroup(SettingsGroup::kInterface).size(), 4u);
  for (const SettingsKey& k : AllSettingsKeys()) EXPECT_STRNE(k.value.key, kLastOpenedImageDirectoryKey);
}

// The fixture's SetUp has already loaded the record once from an empty folder, so every value here
// comes from the registered defaults; popup tag 80 goes with 0 bits per sample and compression
// type 1.
TEST_F(Settings, AFreshUserGetsTheRegisteredDefaults) {
  const TalvorenConversionOptionsObject& o = settings->mConversionOptions;
  EXPECT_EQ(o.mRawProcessType, 0);
  EXPECT_TRUE(o.mCombinePixelShift);
  EXPECT_EQ(o.mBaselineSharpnessFlag, 1);
  EXPECT_EQ(o.mLensCorrectionsType, 1);
  EXPECT_TRUE(o.mUseLensVignettingCorrection);
  EXPECT_EQ(o.mCameraProfileType, 1);
  EXPECT_EQ(settings->mCompressionPopupTag, 80);
  EXPECT_EQ(o.mBitsPerSample, 0);
  EXPECT_EQ(o.mCompressionType, 1);
  EXPECT_TRUE(o.mPreserveExif);
  EXPECT_FALSE(o.mOverwriteMake);
  EXPECT_EQ(o.mMake, "generic");
  EXPECT_EQ(o.mModel, "camera");
  EXPECT_EQ(o.mPreviewSize, 1);
  EXPECT_EQ(o.mPreviewQuality, 0);
  EXPECT_EQ(settings->mFileNamePart1, "Original Name");
  EXPECT_EQ(settings->mSaveToSubfolderName, "TalvorenExports");
  // The sequence start lives on the job queue, not on the settings object.
  EXPECT_EQ(queue->sequenceStart(), 1);
  EXPECT_TRUE(defaults->boolForKey("settingsTabViewShowing"));
  EXPECT_TRUE(defaults->boolForKey(kBatchImagesOneByOneKey));
  // Loading writes nothing: defaults stay registered only.
  EXPECT_FALSE(std::filesystem::exists(settingsPath));
}

// Reopen drops the settings, queue and defaults and rebuilds them over the same file, so only what
// was written to disk can come back; the UTF-8 text with a comma and the path with a space and a
// percent sign must come back unchanged.
TEST_F(Settings, ValuesSurviveANewLaunch) {
  defaults->setInteger(2, "rawOptions_sharpeningLevel");
  defaults->setString(wxString::FromUTF8("K\xC3\xB6ln, Dom"), "dngOptions_xmpKeywords");
  defaults->setBool(true, "dngOptions_overwriteMake");
  defaults->setURL("/photos/a b/%", kLastOpenedImageDirectoryKey);
  Reopen();
  EXPECT_EQ(settings->mConversionOptions.mSharpeningLevel, 2);
  EXPECT_EQ(settings->mConversionOptions.mKeywords, wxString::FromUTF8("K\xC3\xB6ln, Dom"));
  EXPECT_TRUE(settings->mConversionOptions.mOverwriteMake);
  EXPECT_EQ(defaults->URLForKey(kLastOpenedImageDirectoryKey), "/photos/a b/%");
}

// Each stored compression option is taken to a popup tag and a pair of record fields.
TEST_F(Settings, CompressionPopupTags) {
  struct Case {
    int option;
    int tag, bits, compression;
  };
  // 55 and -3 are not among the tags, so they come back as the default: tag 80, 0 bits, type 1.
  const Case cases[] = {{25, 25, 8, 4},  {50, 50, 8, 3},   {60, 60, 8, 1},  {70, 70, 10, 1},
                        {80, 80, 0, 1},  {90, 90, 16, 1},  {100, 100, 16, 0}, {55, 80, 0, 1},
                        {-3, 80, 0, 1}};
  // Each pass calls setupOptionsPanel again, so the record is rebuilt from the option just stored
  // and no earlier case carries over.
  for (const Case& c : cases) {
    defaults->setInteger(c.option, "dngOptions_compressionOption");
    settings->setupOptionsPanel();
    EXPECT_EQ(settings->mCompressionPopupTag, c.tag) << c.option;
    EXPECT_EQ(settings->mConversionOptions.mBitsPerSample, c.bits) << c.option;
    EXPECT_EQ(settings->mConversionOptions.mCompressionType, c.compression) << c.option;
  }
}

// With no stored compression option, the older bit-depth and compression-type keys choose the tag:
// depth 0 gives 80 whatever the type; depth 1 gives 90 with type 1, otherwise 100 with the stored
// type (1/3 gives 100, 16 bits, type 3); depth 2 gives 70 and depth 3 gives 60, each with type 1.
TEST_F(Settings, OlderPairOfKeysDecidesWhileThePopupWasNeverChosen) {
  struct Case {
    int bitDepth, compressionType;
    int tag, bits, compression;
  };
  // A depth that the key does not allow (4) is held to its default, 0, as every refused value is.
  const Case cases[] = {{0, 1, 80, 0, 1},   {0, 0, 80, 0, 1},    {1, 1, 90, 16, 1},
                        {1, 0, 100, 16, 0}, {1, 3, 100, 16, 3},  {2, 0, 70, 10, 1},
                        {3, 4, 60, 8, 1},   {4, 3, 80, 0, 1}};
  // Called directly, the mapping sees depth 4 and answers with no popup selection while keeping
  // type 3; through the defaults the 4 is refused first, which is why the last loaded case reads
  // as 80, 0, 1.
  const CompressionChoice other = CompressionFromOlderKeys(4, 3);
  EXPECT_EQ(other.popupTag, kCompressionPopupNoSelection);
  EXPECT_EQ(other.bitsPerSample, 0);
  EXPECT_EQ(other.compressionType, 3);
  for (const Case& c : cases) {
    defaults->setInteger(c.bitDepth, "dngOptions_bitDepth");
    defaults->setInteger(c.compressionType, "dngOptions_compressionType");
    settings->setupOptionsPanel();
    EXPECT_EQ(settings->mCompressionPopupTag, c.tag) << c.bitDepth << "/" << c.compressionType;
    EXPECT_EQ(settings->mConversionOptions.mBitsPerSample, c.bits);
    EXPECT_EQ(settings->mConversionOptions.mCompressionType, c.compression);
  }
  // Deriving the tag from the older keys never stores the newer option.
  EXPECT_FALSE(defaults->hasStoredValue("dngOptions_compressionOption"));
}

// The reset puts the start back to 1 both on the queue and in the stored key, and empties the
// second name part.
TEST_F(Settings, ResetFileNamingPutsTheSequenceBackToOne) {
  queue->setSequenceStart(57);
  defaults->setString("Sequence Number", "fileNameOptions_part2");
  settings->ResetFileNamingEvt();
  EXPECT_EQ(queue->sequenceStart(), 1);
  EXPECT_EQ(defaults->integerForKey("fileNameOptions_sequenceStart"), 1);
  EXPECT_EQ(settings->mFileNamePart2, "");
}

// Every interface key and the last-opened directory are set away from their defaults first, so the
// checks after ResetAllEvt show that none of them was put back while the three option groups were.
TEST_F(Settings, ResetAllLeavesTheInterfaceKeys) {
  defaults->setInteger(3, "settingsTabViewItem");
  defaults->setBool(false, "settingsTabViewShowing");
  defaults->setBool(true, kReduceProcessorUseKey);
  defaults->setBool(false, kBatchImagesOneByOneKey);
  defaults->setURL("/photos", kLastOpenedImageDirectoryKey);
  defaults->setInteger(2, "rawOptions_rawProcessType");
  defaults->setInteger(100, "dngOptions_compressionOption");
  defaults->setString("x", "saveToOptions_folderPath");
  settings->ResetAllEvt();
  EXPECT_EQ(defaults->integerForKey("settingsTabViewItem"), 3);
  EXPECT_FALSE(defaults->boolForKey("settingsTabViewShowing"));
  EXPECT_TRUE(defaults->boolForKey(kReduceProcessorUseKey));
  EXPECT_FALSE(defaults->boolForKey(kBatchImagesOneByOneKey));
  EXPECT_EQ(defaults->URLForKey(kLastOpenedImageDirectoryKey), "/photos");
  EXPECT_EQ(settings->mConversionOptions.mRawProcessType, 0);
  EXPECT_EQ(settings->mCompressionPopupTag, 80);
  EXPECT_EQ(settings->mSaveToFolderPath, "");
}

// The checks run in order: the raw reset leaves the DNG preview size at 0, and the DNG reset then
// restores it to 1 but leaves the save-to location at 1 until its own reset.
TEST_F(Settings, EachGroupResetTouchesOnlyItsGroup) {
  defaults->setInteger(2, "rawOptions_rawProcessType");
  defaults->setInteger(0, "dngOptions_previewSize");
  defaults->setInteger(1, "saveToOptions_saveToLocation");
  settings->ResetRawOptionsEvt();
  EXPECT_EQ(settings->mConversionOptions.mRawProcessType, 0);
  EXPECT_EQ(settings->mConversionOptions.mPreviewSize, 0);
  settings->ResetDngOptionsEvt();
  EXPECT_EQ(settings->mConversionOptions.mPreviewSize, 1);
  EXPECT_EQ(settings->mSaveToLocation, 1);
  settings->ResetSaveToEvt();
  EXPECT_EQ(settings->mSaveToLocation, 0);
}

// The stored make reaches the record even though its override flag stays off.
TEST_F(Settings, MakeIsKeptWhileItsOverrideIsOff) {
  defaults->setString("ACME", "dngOptions_make");
  settings->setupOptionsPanel();
  EXPECT_FALSE(settings->mConversionOptions.mOverwriteMake);
  EXPECT_EQ(settings->mConversionOptions.mMake, "ACME");
}

TEST_F(Settings, OpenWithPathGoesToTheRecord) {
  defaults->setBool(true, "saveToOptions_openWithApp");
  defaults->setString("/usr/bin/darktable", "saveToOptions_openWithAppPath");
  settings->setupOptionsPanel();
  EXPECT_TRUE(settings->mConversionOptions.mOpenWithApp);
  EXPECT_EQ(settings->mConversionOptions.mOpenWithAppPath, "/usr/bin/darktable");
}

// SetUp creates only the temporary folder, so the settings file's folders are made here before the
// text is written by hand; text that is not a number reads as 0 and "NO" reads as false.
TEST_F(Settings, UnreadableTextsReadAsZero) {
  std::filesystem::create_directories(settingsPath.parent_path());
  std::ofstream(settingsPath) << "rawOptions_sharpeningLevel=abc\ndngOptions_preserveExif=NO\n";
  Reopen();
  EXPECT_EQ(settings->mConversionOptions.mSharpeningLevel, 0);
  EXPECT_FALSE(settings->mConversionOptions.mPreserveExif);
}

// One write is enough to make the file and its lock.
TEST_F(Settings, WritesReplaceTheFileWhole) {
  defaults->setInteger(5, "rawOptions_sharpeningLevel");
  // No temporary file is left beside the settings file, only the lock file that every writer shares.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(settingsPath.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.ini", "settings.ini.lock"}));
  // A second, separate defaults object over the same path reads the value from the replaced file.
  UserDefaults again(wxString(settingsPath.string()));
  EXPECT_EQ(again.integerForKey("rawOptions_sharpeningLevel"), 5);
}

// Each path holds a space, reserved characters or UTF-8 bytes; the URL must carry no raw space and
// must turn back into the same path.
TEST(FileUrls, RoundTripReservedAndUnicodeBytes) {
  for (const char* path : {"/a/b", "/photos/with space/#1%", "/K\xC3\xB6ln/x?y"}) {
    wxString p = wxString::FromUTF8(path);
    wxString url = FileUrlFromPath(p);
    EXPECT_TRUE(url.StartsWith("file:///")) << url;
    EXPECT_EQ(url.Find(' '), wxNOT_FOUND);
    EXPECT_EQ(PathFromFileUrl(url), p);
  }
  // A URL of another scheme gives an empty path.
  EXPECT_EQ(PathFromFileUrl("http://x/y"), "");
}

}  // namespace

/*
 * Checks that a processing job copies every conversion option and both file names when it is
 * built. Later edits to the options object, or its destruction, then cannot reach a job that is
 * already queued. Copying an options record also yields text that is independent of the source.
 */
#include "jobs/ProcessingJob.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(ProcessingJob, CopiesTheOptionsAtCreationAndSharesNoText) {
  auto options = std::make_unique<TalvorenConversionOptionsObject>();
  options->mSharpeningLevel = 3;
  options->mOverwriteMake = true;
  options->mMake = "OM Digital";
  options->mModel = "OM-1";
  options->mKeywords = "a,b";
  options->mOpenWithAppPath = "/usr/bin/darktable";
  options->mDateFormatString = "%Y%m%d";

  // The last argument is kept as mOverwriteExternalEdit, checked at the end.
  TalvorenProcessingJob job(*options, wxFileName("/photos/P1.ORF"), wxFileName("/photos/out/P1.dng"), true);
  // Later changes of the settings, and their end, leave the queued job alone.
  options->mSharpeningLevel = 1;
  options->mMake = "changed";
  options->mKeywords.clear();
  // The job's fields are read only after the options object is destroyed, so none of them may
  // refer into it.
  options.reset();

  EXPECT_EQ(job.mSharpeningLevel, 3);
  EXPECT_TRUE(job.mOverwriteMake);
  EXPECT_EQ(job.mMake, "OM Digital");
  EXPECT_EQ(job.mModel, "OM-1");
  EXPECT_EQ(job.mKeywords, "a,b");
  EXPECT_EQ(job.mOpenWithAppPath, "/usr/bin/darktable");
  EXPECT_EQ(job.mDateFormatString, "%Y%m%d");
  EXPECT_EQ(job.mInputFileName.GetFullPath(), "/photos/P1.ORF");
  EXPECT_EQ(job.mOutputFileName.GetFullPath(), "/photos/out/P1.dng");
  EXPECT_TRUE(job.mOverwriteExternalEdit);
}

// Copy-initialising one options record from another copies mModel, so appending to the source's
// model leaves the copy's model as it was.
TEST(ProcessingJob, OptionRecordCopyIsIndependent) {
  TalvorenConversionOptionsObject a;
  a.mModel = "E-M1 Mark III";
  TalvorenConversionOptionsObject b = a;
  a.mModel += " changed";
  EXPECT_EQ(b.mModel, "E-M1 Mark III");
}

}  // namespace

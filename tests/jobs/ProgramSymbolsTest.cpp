// What the program carries: the tests' references (the per-pixel demosaic passes, the primitives' scalar
// definitions, the bilateral filter pixel by pixel) are built into the tests alone, not into the program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/RunCommand.h"

#ifdef TALVOREN_APP_PATH

namespace {

TEST(ProgramSymbols, NoReferenceCodeOfTheTests) {
  if (RunCommand("command -v nm").empty()) GTEST_SKIP() << "nm (binutils) is missing";
  const std::string all = RunCommand(std::string("nm -C '") + TALVOREN_APP_PATH + "' | wc -l");
  ASSERT_GT(std::stol(all), 1000) << "the program's symbols could not be listed: " << all;
  const std::string found = RunCommand(std::string("nm -C '") + TALVOREN_APP_PATH +
                                       "' | grep -E 'PerPixel.*DemosaicBand|DemosaicPass[0-9A-B]+Scalar|imgref::|BilateralDisc32f::RunReference' || true");
  EXPECT_EQ(found, "");
}

}  // namespace

#endif

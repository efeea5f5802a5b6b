// File names as bytes: a name that is not UTF-8 (Latin-1 from an old card reader, or bytes no encoding
// makes sense of), or that carries control characters, converts to text and back to the very same bytes,
// finds its file, and reads as \xFF (\x0A for a line break) in log lines, in the C locale as in a UTF-8 one.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <string>

#include <wx/filefn.h>
#include <wx/filename.h>

#include "raw/FileNames.h"
#include "support/ScratchFolder.h"

namespace {

TEST(FileNames, BytesRoundTripFindTheirFileAndReadAsEscapes) {
  UseByteExactFileNames();
  struct Case {
    const char* what;
    std::string bytes;
    std::string readable;
  };
  const Case cases[] = {
      {"ASCII", "P1010001.ORF", "P1010001.ORF"},
      {"UTF-8", "caf\xC3\xA9.ORF", "caf\xC3\xA9.ORF"},
      {"Latin-1", "caf\xE9.ORF", "caf\\xE9.ORF"},
      {"bytes of no encoding", "\xFF\xFE.ORF", "\\xFF\\xFE.ORF"},
      {"UTF-8 cut short", "a\xC3.ORF", "a\\xC3.ORF"},
      {"a stray continuation byte", "\x80x.ORF", "\\x80x.ORF"},
      {"an overlong slash", "a\xC0\xAF.ORF", "a\\xC0\\xAF.ORF"},
      {"a line break that would start a line of its own", "a\nFORGED.ORF", "a\\x0AFORGED.ORF"},
      {"a carriage return, a tab and a terminal's escape", "a\r\t\x1B[2J.ORF", "a\\x0D\\x09\\x1B[2J.ORF"},
      {"DEL beside a Latin-1 byte", "\x7F\xE9\n.ORF", "\\x7F\\xE9\\x0A.ORF"},
      {"a control of the upper half and a line separator", "a\xC2\x9B" "2J\xE2\x80\xA8.ORF",
       "a\\xC2\\x9B2J\\xE2\\x80\\xA8.ORF"},
  };
  ScratchFolder folder;
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(locale) + ", " + c.what);
      const wxString text(c.bytes.c_str(), wxConvFile);
      EXPECT_EQ(TextFromBytes(c.bytes), text);
      const wxCharBuffer back = text.fn_str();
      ASSERT_NE(back.data(), nullptr);
      EXPECT_EQ(std::string(back.data(), back.length()), c.bytes);
      EXPECT_EQ(ReadableUtf8(text), c.readable);
      EXPECT_EQ(ReadableText(text), wxString::FromUTF8(c.readable.c_str()));

      // The file of that name, by its text: found, and named by a wxFileName that keeps the bytes.
      const std::string path = folder.file(c.bytes);
      std::ofstream(path) << "x";
      const wxString textPath = wxString(folder.path().c_str(), wxConvFile) + "/" + text;
      EXPECT_TRUE(wxFileExists(textPath));
      wxFileName name(textPath);
      name.SetExt("dng");
      const wxCharBuffer output = name.GetFullPath().fn_str();
      EXPECT_EQ(std::string(output.data()), path.substr(0, path.size() - 3) + "dng");
    }
  }
  std::setlocale(LC_ALL, previous.c_str());
}

// Texts that come from elsewhere (a library's message) keep their own line breaks; any other control
// character in them is shown escaped as well.
TEST(FileNames, ReadableTextKeepsLineBreaksAndEscapesOtherControls) {
  EXPECT_EQ(ReadableUtf8(wxString::FromUTF8("one\ntwo\n")), "one\ntwo\n");
  EXPECT_EQ(ReadableUtf8(wxString::FromUTF8("a\tb\rc\x1B")), "a\\x09b\\x0Dc\\x1B");
}

}  // namespace

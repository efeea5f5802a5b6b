// File names as bytes.
#include "raw/FileNames.h"

namespace {

// Where wx keeps the bytes that are not UTF-8 (its MAP_INVALID_UTF8_TO_PUA form).
constexpr wxUint32 kKeptByteBase = 0x100000;

bool IsKeptByte(wxUint32 c) { return c >= kKeptByteBase + 0x80 && c <= kKeptByteBase + 0xFF; }

}  // namespace

wxMBConv& FileNameConversion() {
  static wxMBConvUTF8 conversion(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  return conversion;
}

void UseByteExactFileNames() { wxConvFileName = &FileNameConversion(); }

wxString TextFromBytes(std::string_view bytes) {
  if (bytes.empty()) return wxString();
  return wxString(bytes.data(), FileNameConversion(), bytes.size());
}

wxString ReadableText(const wxString& text) {
  wxString readable;
  readable.reserve(text.length());
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const wxUint32 c = static_cast<wxUint32>((*it).GetValue());
    if (IsKeptByte(c)) {
      readable += wxString::Format("\\x%02X", static_cast<unsigned>(c - kKeptByteBase));
    } else {
      readable += *it;
    }
  }
  return readable;
}

std::string ReadableUtf8(const wxString& text) {
  const wxString readable = ReadableText(text);  // the buffer below may point into it
  const wxScopedCharBuffer utf8 = readable.utf8_str();
  return utf8.data() != nullptr ? std::string(utf8.data(), utf8.length()) : std::string();
}

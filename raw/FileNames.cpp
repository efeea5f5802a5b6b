// File names as bytes.
#include "raw/FileNames.h"

#include <cstring>
#include <string>

namespace {

// Where wx keeps the bytes that are not UTF-8 (its MAP_INVALID_UTF8_TO_PUA form); control characters of a
// name are kept there too.
constexpr wxUint32 kKeptByteBase = 0x100000;

// A control character: a name that carries one could break a log line, or forge one.
bool IsControl(wxUint32 c) { return (c >= 0x01 && c < 0x20) || c == 0x7F; }

bool IsKeptByte(wxUint32 c) {
  if (c < kKeptByteBase || c > kKeptByteBase + 0xFF) return false;
  return c >= kKeptByteBase + 0x80 || IsControl(c - kKeptByteBase);
}

// wx's UTF-8 conversion that keeps invalid bytes, which also keeps each control byte as a character of its
// own. Text to bytes needs nothing more: wx writes every kept character back as its byte.
class FileNameBytesConversion : public wxMBConvUTF8 {
 public:
  FileNameBytesConversion() : wxMBConvUTF8(MAP_INVALID_UTF8_TO_PUA) {}

  size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen = wxNO_LEN) const override {
    const bool terminated = srcLen == wxNO_LEN;
    const size_t length = terminated ? std::strlen(src) : srcLen;
    const char* const end = src + length;
    const char* control = src;
    while (control != end && !IsControl(static_cast<unsigned char>(*control))) ++control;
    if (control == end) return wxMBConvUTF8::ToWChar(dst, dstLen, src, srcLen);

    size_t written = 0;
    auto put = [&](wchar_t c) {
      if (dst != nullptr) {
        if (written >= dstLen) return false;
        dst[written] = c;
      }
      ++written;
      return true;
    };
    for (const char* run = src; run != end;) {
      const char* stop = run;
      while (stop != end && !IsControl(static_cast<unsigned char>(*stop))) ++stop;
      if (stop != run) {
        const size_t room = dst != nullptr ? dstLen - written : 0;
        const size_t n = wxMBConvUTF8::ToWChar(dst != nullptr ? dst + written : nullptr, room, run,
                                               static_cast<size_t>(stop - run));
        if (n == wxCONV_FAILED) return wxCONV_FAILED;
        written += n;
      }
      if (stop == end) break;
      if (!put(static_cast<wchar_t>(kKeptByteBase + static_cast<unsigned char>(*stop)))) return wxCONV_FAILED;
      run = stop + 1;
    }
    if (terminated && !put(L'\0')) return wxCONV_FAILED;
    return written;
  }

  wxMBConv* Clone() const override { return new FileNameBytesConversion; }
};

}  // namespace

wxMBConv& FileNameConversion() {
  static FileNameBytesConversion conversion;
  return conversion;
}

void UseByteExactFileNames() { wxConvFileName = &FileNameConversion(); }

wxString TextFromBytes(std::string_view bytes) {
  if (bytes.empty()) return wxString();
  return wxString(bytes.data(), FileNameConversion(), bytes.size());
}

wxString TextFromValueBytes(std::string_view bytes) {
  static wxMBConvUTF8 keepingInvalidBytes(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  if (bytes.empty()) return wxString();
  return wxString(bytes.data(), keepingInvalidBytes, bytes.size());
}

wxString ReadableText(const wxString& text) {
  wxString readable;
  readable.reserve(text.length());
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const wxUint32 c = static_cast<wxUint32>((*it).GetValue());
    if (IsKeptByte(c)) {
      readable += wxString::Format("\\x%02X", static_cast<unsigned>(c - kKeptByteBase));
    } else if (IsControl(c) && c != '\n') {
      // Only the line breaks of the text itself are its own; any other control character came in with a
      // name or a message from elsewhere.
      readable += wxString::Format("\\x%02X", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      // Controls of the upper half (a terminal may take U+009B for an escape) and the line and paragraph
      // separators (a text view breaks the line there) are valid UTF-8: shown as their bytes.
      if (c < 0x800) {
        readable += wxString::Format("\\x%02X\\x%02X", 0xC0 | (c >> 6), 0x80 | (c & 0x3F));
      } else {
        readable += wxString::Format("\\x%02X\\x%02X\\x%02X", 0xE0 | (c >> 12), 0x80 | ((c >> 6) & 0x3F),
                                     0x80 | (c & 0x3F));
      }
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

/*
 * Trims a keyword piece at both ends, testing each end character against a fixed set of Unicode
 * white-space and line-break code points.
 */
#include "raw/Keywords.h"

#include <cstdint>

namespace {

bool IsWhiteSpaceOrNewline(wxUniChar c) {
  const uint32_t v = c.GetValue();
  return (v >= 0x09 && v <= 0x0D) || v == 0x20 || v == 0x85 || v == 0xA0 || v == 0x1680 ||
         (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 || v == 0x202F || v == 0x205F || v == 0x3000;
}

}  // namespace

wxString TrimmedKeyword(const wxString& piece) {
  size_t begin = 0, end = piece.length();
  while (begin < end && IsWhiteSpaceOrNewline(piece[begin])) ++begin;
  while (end > begin && IsWhiteSpaceOrNewline(piece[end - 1])) --end;
  // A piece of only white space leaves begin equal to end, so the result is empty.
  return piece.Mid(begin, end - begin);
}

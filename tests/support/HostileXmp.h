// XMP made to exhaust or fool a parser, generated in the tests (megabytes that are not worth storing): deep
// element nesting, hidden from a textual count in processing instructions, comments, CDATA sections or a
// DOCTYPE, or written in UTF-16 and UTF-32; and a flat packet of many properties. Header only: the toolkit's
// own tests and the reader's use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostilexmp {

// A whole packet around the markup inside its one rdf:Description; the namespaces dc, xmp and t (a test
// namespace) are declared, and attributes go on the rdf:Description.
inline std::string Packet(const std::string& inner, const std::string& attributes = "") {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
         " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:t=\"http://example.com/talvoren-test/\" " +
         attributes + ">" + inner + "</rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end=\"r\"?>";
}

// Elements that the packet itself opens before the markup of Packet's inner text: x:xmpmeta, rdf:RDF,
// rdf:Description.
inline constexpr int kPacketElements = 3;

// How the end tags of a deep nesting are hidden from a count that reads the text instead of parsing it.
enum class Disguise {
  kNone,                   // plain nesting
  kProcessingInstruction,  // "<?p >" + end tags + "?>": a count that ends the instruction at its first '>'
  kComment,                // end tags inside a comment
  kCdata,                  // end tags inside a CDATA section
  kDoctype,                // a DOCTYPE whose internal subset holds end tags, before the nesting
};

// dc:title holding a structure nested `levels` elements deep (dc:title included): rdf:Description and t:x
// in turn, so that every element is one level of the RDF parser's recursion. Runs of 200 start tags are each
// followed by 200 end tags in the chosen disguise, which a real parser does not take for end tags.
inline std::string DeepTitle(int levels, Disguise disguise = Disguise::kNone) {
  const std::string open = "<rdf:Description><t:x>";  // two levels
  const std::string close = "</t:x></rdf:Description>";
  std::string text = "<dc:title>";
  int pairs = (levels - 1) / 2;
  const bool odd = (levels - 1) % 2 != 0;
  std::string ends;
  for (int done = 0; done < pairs;) {
    const int run = pairs - done < 100 ? pairs - done : 100;
    std::string runEnds;
    for (int i = 0; i < run; ++i) {
      text += open;
      runEnds += close;
    }
    switch (disguise) {
      case Disguise::kProcessingInstruction: text += "<?p >" + runEnds + "?>"; break;
      case Disguise::kComment: text += "<!-- >" + runEnds + " -->"; break;
      case Disguise::kCdata: text += "<![CDATA[>" + runEnds + "]]>"; break;
      case Disguise::kNone:
      case Disguise::kDoctype: break;
    }
    ends += runEnds;
    done += run;
  }
  text += odd ? "<rdf:Description/>" : "v";
  text += ends + "</dc:title>";
  return text;
}

// A whole packet nested `levels` elements deep in all (the packet's own elements included).
inline std::string DeepPacket(int levels, Disguise disguise = Disguise::kNone) {
  std::string packet = Packet(DeepTitle(levels - kPacketElements, disguise), "xmp:Rating=\"5\"");
  if (disguise == Disguise::kDoctype) {
    std::string ends;
    for (int i = 0; i < 200; ++i) ends += "</t:x></rdf:Description>";
    // After the xpacket instruction, before the root element, as XML wants it.
    const size_t root = packet.find("<x:xmpmeta");
    packet.insert(root, "<!DOCTYPE x:xmpmeta [ <!ENTITY e \"" + std::string(">") + ends + "\"> ]>");
  }
  return packet;
}

// A flat packet: xmp:Rating 5 and the simple properties t:p0 .. t:p(count-1) with the values v0 ...
inline std::string FlatPacket(int count) {
  std::string inner;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    inner += "<t:p" + n + ">v" + n + "</t:p" + n + ">";
  }
  return Packet(inner, "xmp:Rating=\"5\"");
}

// UTF-8 text (ASCII and the BOM of the xpacket instruction are all these packets hold) in UTF-16 or UTF-32 of
// either byte order.
inline std::string Recode(const std::string& utf8, int unitBytes, bool bigEndian) {
  std::string out;
  out.reserve(utf8.size() * static_cast<size_t>(unitBytes));
  for (size_t i = 0; i < utf8.size();) {
    uint32_t c = static_cast<unsigned char>(utf8[i]);
    size_t length = 1;
    if (c >= 0xF0) {
      c = ((c & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) | (utf8[i + 3] & 0x3F);
      length = 4;
    } else if (c >= 0xE0) {
      c = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      length = 3;
    } else if (c >= 0xC0) {
      c = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      length = 2;
    }
    i += length;
    for (int b = 0; b < unitBytes; ++b) {
      const int shift = 8 * (bigEndian ? unitBytes - 1 - b : b);
      out += static_cast<char>((c >> shift) & 0xFF);
    }
  }
  return out;
}

}  // namespace hostilexmp

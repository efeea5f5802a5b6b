// What one packet from outside may make (our patch of the toolkit's parser) and the indexes that keep parsing
// and merging linear: each limit holds in the forms a packet can take and is named by XmpRefusalReason, only
// inside an XmpInputLimits scope; the XML errors that end a sidecar are named; the indexed duplicate checks,
// qualifier fix-up and template merge give what the toolkit's one-by-one searches gave.
#include "xmp/XmpToolkit.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/HostileXmp.h"

namespace {

constexpr const char* kTestNs = "http://example.com/talvoren-test/";

class XmpLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SXMPMeta::Initialize()); }
  static void TearDownTestSuite() { SXMPMeta::Terminate(); }
};

// Stops the parse at an XML error, as the sidecar's merge does; the RDF parser's complaints go on.
bool StopAtXmlErrors(void*, XMP_ErrorSeverity, XMP_Int32 cause, XMP_StringPtr) { return cause != kXMPErr_BadXML; }

struct Parsed {
  bool ok = false;
  std::string reason;  // XmpRefusalReason of the error
  SXMPMeta meta;
};

Parsed Parse(const std::string& text, bool limited = true) {
  Parsed parsed;
  try {
    XmpInputLimits* scope = limited ? new XmpInputLimits : nullptr;
    std::unique_ptr<XmpInputLimits> limits(scope);
    parsed.meta.SetErrorCallback(StopAtXmlErrors, nullptr, 0);
    parsed.meta.ParseFromBuffer(text.data(), static_cast<XMP_StringLen>(text.size()), 0);
    parsed.ok = true;
  } catch (const XMP_Error& error) {
    parsed.reason = XmpRefusalReason(error);
  }
  return parsed;
}

std::string Get(const SXMPMeta& meta, const char* ns, const std::string& path) {
  std::string value;
  return meta.GetProperty(ns, path.c_str(), &value, nullptr) ? value : "<absent>";
}

std::string N(size_t i) { return std::to_string(i); }

// Packets whose XMP nodes (xmp:Rating and n more) or XML nodes grow with n, in the forms a packet can take.
struct Form {
  const char* name;
  std::function<std::string(size_t)> packet;
  size_t xmpNodes(size_t n) const { return n + extraXmp; }
  size_t extraXmp;      // XMP nodes besides the n: xmp:Rating, an array or struct node
  std::string lastPath;  // the path of the last of the n, "" when it makes no property
};

std::vector<Form> Forms() {
  using hostilexmp::Packet;
  return {
      {"attributes of one rdf:Description",
       [](size_t n) {
         std::string a;
         for (size_t i = 0; i < n; ++i) a += "t:p" + N(i) + "=\"v\" ";
         return Packet("", "xmp:Rating=\"5\" " + a);
       },
       1, "p%"},
      {"indented child elements",
       [](size_t n) {
         std::string e;
         for (size_t i = 0; i < n; ++i) e += "\n    <t:p" + N(i) + ">v</t:p" + N(i) + ">";
         return Packet(e + "\n  ", "xmp:Rating=\"5\"");
       },
       1, "p%"},
      {"one rdf:Description each",
       [](size_t n) {
         std::string d;
         for (size_t i = 0; i < n; ++i) {
           d += "<rdf:Description xmlns:t=\"http://example.com/talvoren-test/\" t:p" + N(i) + "=\"v\"/>";
         }
         std::string p = Packet("", "xmp:Rating=\"5\"");
         p.insert(p.find("</rdf:RDF>"), d);
         return p;
       },
       1, "p%"},
      {"array items",
       [](size_t n) {
         std::string e = "<t:list><rdf:Bag>";
         for (size_t i = 0; i < n; ++i) e += "<rdf:li>k" + N(i) + "</rdf:li>";
         return Packet(e + "</rdf:Bag></t:list>", "xmp:Rating=\"5\"");
       },
       2, "list[%]"},
      {"struct fields",
       [](size_t n) {
         std::string e = "<t:s rdf:parseType=\"Resource\">";
         for (size_t i = 0; i < n; ++i) e += "<t:f" + N(i) + ">v</t:f" + N(i) + ">";
         return Packet(e + "</t:s>", "xmp:Rating=\"5\"");
       },
       2, "s/t:f%"},
  };
}

std::string PathOf(const std::string& pattern, size_t i) {
  std::string path = pattern;
  const size_t at = path.find('%');
  // Array items count from 1.
  path.replace(at, 1, pattern.find('[') != std::string::npos ? N(i + 1) : N(i));
  return path;
}

TEST_F(XmpLimits, ThePropertyLimitHoldsToTheNodeInEveryForm) {
  const size_t limit = XmpInputLimits::kMaxXmpNodes;
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    const size_t most = limit - form.extraXmp;
    const Parsed fits = Parse(form.packet(most));
    ASSERT_TRUE(fits.ok) << fits.reason;
    EXPECT_EQ(Get(fits.meta, kTestNs, PathOf(form.lastPath, most - 1)), form.lastPath == "list[%]" ? "k" + N(most - 1) : "v");
    EXPECT_EQ(Get(fits.meta, kXMP_NS_XMP, "Rating"), "5");
    EXPECT_EQ(CountXmpNodes(fits.meta), form.xmpNodes(most) + 2);  // and the two schema nodes

    const Parsed over = Parse(form.packet(most + 1));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.reason, "too many properties");
    EXPECT_EQ(CountXmpNodes(over.meta), 0u);  // nothing of a refused packet is kept
  }
}

// What makes XML nodes without properties is limited too: elements outside the RDF, xpacket instructions,
// and a start tag of more attributes than the XML may have nodes (refused before the XML parser reads it).
TEST_F(XmpLimits, TheXmlNodeLimitHoldsForWhatMakesNoProperties) {
  const size_t limit = XmpInputLimits::kMaxXmlNodes;
  struct Case {
    const char* name;
    std::function<std::string(size_t)> packet;
  };
  const Case cases[] = {
      {"elements outside the RDF",
       [](size_t n) {
         std::string junk = "<junk>";
         for (size_t i = 0; i < n; ++i) junk += "<a/>";
         std::string p = hostilexmp::Packet("", "xmp:Rating=\"5\"");
         p.insert(p.find("</x:xmpmeta>"), junk + "</junk>");
         return p;
       }},
      {"xpacket instructions",
       [](size_t n) {
         std::string p = hostilexmp::Packet("", "xmp:Rating=\"5\"");
         std::string pis;
         for (size_t i = 0; i < n; ++i) pis += "<?xpacket x?>";
         p.insert(p.find("<x:xmpmeta"), pis);
         return p;
       }},
      {"one start tag of unprefixed attributes",
       [](size_t n) {
         std::string a;
         for (size_t i = 0; i < n; ++i) a += " a" + N(i) + "=\"\"";
         std::string p = hostilexmp::Packet("", "xmp:Rating=\"5\"");
         p.insert(p.find("<rdf:RDF") + 8, a);
         return p;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed fits = Parse(c.packet(limit / 2));
    EXPECT_TRUE(fits.ok) << fits.reason;
    const Parsed over = Parse(c.packet(limit + 1));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.reason, "too many properties");
  }
}

// Text the XML parser hands over in pieces is one node: a value of a hundred thousand references and line
// ends (a node a piece before) is read whole.
TEST_F(XmpLimits, TextInPiecesIsOneNode) {
  std::string text;
  for (size_t i = 0; i < XmpInputLimits::kMaxXmlNodes; ++i) text += i % 3 == 0 ? "&amp;" : i % 3 == 1 ? "\n" : "<![CDATA[c]]>";
  const Parsed parsed = Parse(hostilexmp::Packet("<t:big>" + text + "</t:big>", "xmp:Rating=\"5\""));
  ASSERT_TRUE(parsed.ok) << parsed.reason;
  const std::string value = Get(parsed.meta, kTestNs, "big");
  EXPECT_EQ(value.size(), XmpInputLimits::kMaxXmlNodes);
  EXPECT_EQ(value.substr(0, 6), "&\nc&\nc");
}

TEST_F(XmpLimits, NamespacesAndBytesAreLimited) {
  // The packet itself declares five: x, rdf, xmp, dc and t.
  auto withNamespaces = [](size_t n) {
    std::string e;
    for (size_t i = 0; i < n; ++i) e += "<n" + N(i) + ":a xmlns:n" + N(i) + "=\"http://example.com/ns/" + N(i) + "/\">v</n" + N(i) + ":a>";
    return hostilexmp::Packet(e, "xmp:Rating=\"5\"");
  };
  const Parsed fits = Parse(withNamespaces(XmpInputLimits::kMaxNamespaces - 5));
  ASSERT_TRUE(fits.ok) << fits.reason;
  EXPECT_EQ(Get(fits.meta, "http://example.com/ns/250/", "a"), "v");
  const Parsed over = Parse(withNamespaces(XmpInputLimits::kMaxNamespaces - 4));
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.reason, "too many namespaces");

  std::string big = hostilexmp::Packet("<t:big>x</t:big>", "xmp:Rating=\"5\"");
  const size_t padding = XmpInputLimits::kMaxPacketBytes - big.size();
  big.insert(big.find(">x<") + 1, std::string(padding, 'x'));
  ASSERT_EQ(big.size(), XmpInputLimits::kMaxPacketBytes);
  const Parsed largest = Parse(big);
  ASSERT_TRUE(largest.ok) << largest.reason;
  EXPECT_EQ(Get(largest.meta, kTestNs, "big").size(), 1 + padding);
  big += ' ';
  const Parsed larger = Parse(big);
  EXPECT_FALSE(larger.ok);
  EXPECT_EQ(larger.reason, "larger than a metadata file can be");

  // Line ends are written out again as five bytes each: a value of them grows past the limit on the bytes
  // written from a fifth of it.
  const size_t lineEnds = XmpInputLimits::kMaxWrittenBytes / 5;
  const Parsed fewer = Parse(hostilexmp::Packet("<t:lines>" + std::string(lineEnds - 1000, '\n') + "</t:lines>", "xmp:Rating=\"5\""));
  ASSERT_TRUE(fewer.ok) << fewer.reason;
  EXPECT_LE(XmpWrittenBytes(fewer.meta), XmpInputLimits::kMaxWrittenBytes);
  const Parsed more = Parse(hostilexmp::Packet("<t:lines>" + std::string(lineEnds + 1, '\n') + "</t:lines>", "xmp:Rating=\"5\""));
  EXPECT_FALSE(more.ok);
  EXPECT_EQ(more.reason, "larger than a metadata file can be");
}

// Markup that only looks like tags and attributes (in values, comments, CDATA sections and instructions) is
// not counted by the check made before parsing.
TEST_F(XmpLimits, OnlyRealTagsAndAttributesCount) {
  const size_t many = XmpInputLimits::kMaxXmlNodes + 10;
  std::string lookalikes;
  for (size_t i = 0; i < many; ++i) lookalikes += "<a b=\"c\">";
  const std::string hidden = "<!-- " + lookalikes + " --><?p " + lookalikes + " ?>";
  std::string quoted;
  for (size_t i = 0; i < many; ++i) quoted += "=&lt;a b='c'&gt;";
  const std::string packet = hostilexmp::Packet(hidden + "<t:c><![CDATA[" + lookalikes + "]]></t:c>",
                                                "xmp:Rating=\"5\" t:q=\"" + quoted + "\"");
  const Parsed parsed = Parse(packet);
  ASSERT_TRUE(parsed.ok) << parsed.reason;
  EXPECT_EQ(Get(parsed.meta, kTestNs, "c"), lookalikes);
  EXPECT_EQ(Get(parsed.meta, kTestNs, "q").size(), many * 10);
  // In UTF-16 as well.
  const Parsed wide = Parse(hostilexmp::Recode(
      hostilexmp::Packet("<!-- " + lookalikes + " --><t:c><![CDATA[" + lookalikes + "]]></t:c>", "xmp:Rating=\"5\""), 2, true));
  ASSERT_TRUE(wide.ok) << wide.reason;
  EXPECT_EQ(Get(wide.meta, kTestNs, "c"), lookalikes);
}

TEST_F(XmpLimits, NoLimitsOutsideAScope) {
  std::string a;
  for (size_t i = 0; i <= XmpInputLimits::kMaxXmpNodes; ++i) a += "t:p" + N(i) + "=\"v\" ";
  const std::string packet = hostilexmp::Packet("", "xmp:Rating=\"5\" " + a);
  EXPECT_TRUE(Parse(packet, false).ok);
  {
    XmpInputLimits outer;
    { XmpInputLimits inner; }
    EXPECT_EQ(Parse(packet, false).reason, "too many properties");  // the outer scope still holds
  }
  EXPECT_TRUE(Parse(packet, false).ok);
}

// The XML errors that leave a sidecar out, each with what the XML parser found.
TEST_F(XmpLimits, XmlErrorsAreNamed) {
  const std::string whole = hostilexmp::Packet("<t:title>caf\xC3\xA9</t:title><t:c><![CDATA[data]]></t:c>", "xmp:Rating=\"5\"");
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"cut inside a start tag", whole.substr(0, whole.find("xmp:Rating") + 4), "it breaks off before its end"},
      {"cut between elements", whole.substr(0, whole.find("<t:c>")), "it breaks off before its end"},
      {"cut inside text", whole.substr(0, whole.find("caf") + 2), "it breaks off before its end"},
      {"cut inside a character", whole.substr(0, whole.find("caf") + 4), "it breaks off before its end"},
      {"cut inside a CDATA section", whole.substr(0, whole.find("data") + 2), "it breaks off before its end"},
      {"no element", "<?xpacket begin=\"\"?>\n<!-- nothing -->\n", "it holds no XML element"},
      {"not XML", "this is not a metadata file", "its XML is broken: syntax error at line 1"},
      {"mismatched tags", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n<a></b></x:xmpmeta>",
       "its XML is broken: mismatched tag at line 2"},
      {"a DOCTYPE", "<!DOCTYPE x:xmpmeta>" + whole.substr(whole.find("<x:xmpmeta")), "it carries a DOCTYPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.text);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.reason, c.reason);
    EXPECT_EQ(CountXmpNodes(parsed.meta), 0u);
  }
  EXPECT_TRUE(Parse(whole).ok);
}

// The duplicate checks through the index keep the first of a name, as the search through the siblings did,
// among the properties of a schema and the fields of a struct, spread over rdf:Description elements.
TEST_F(XmpLimits, DuplicatesKeepTheFirst) {
  std::string first, second;
  for (size_t i = 0; i < 2000; ++i) first += "t:p" + N(i) + "=\"first\" ";
  for (size_t i = 1000; i < 3000; ++i) second += "<t:p" + N(i) + ">second</t:p" + N(i) + ">";
  std::string fields;
  for (size_t i = 0; i < 100; ++i) fields += "<t:f" + N(i % 50) + ">" + N(i) + "</t:f" + N(i % 50) + ">";
  std::string packet = hostilexmp::Packet("<t:s rdf:parseType=\"Resource\">" + fields + "</t:s>", "xmp:Rating=\"5\" " + first);
  packet.insert(packet.find("</rdf:RDF>"),
                "<rdf:Description rdf:about=\"\" xmlns:t=\"http://example.com/talvoren-test/\">" + second + "</rdf:Description>");
  const Parsed parsed = Parse(packet);
  ASSERT_TRUE(parsed.ok) << parsed.reason;
  EXPECT_EQ(Get(parsed.meta, kTestNs, "p0"), "first");
  EXPECT_EQ(Get(parsed.meta, kTestNs, "p1999"), "first");
  EXPECT_EQ(Get(parsed.meta, kTestNs, "p2000"), "second");
  EXPECT_EQ(Get(parsed.meta, kTestNs, "s/t:f49"), "49");
  EXPECT_EQ(CountXmpNodes(parsed.meta), 2u + 1 + 3000 + 1 + 50);
}

// The qualifiers of an rdf:value construct, found through an index: in their order, xml:lang first.
TEST_F(XmpLimits, QualifiersOfAValueKeepTheirOrder) {
  std::string children = "<rdf:value>text</rdf:value>";
  for (size_t i = 0; i < 3000; ++i) children += "<t:q" + N(i) + ">" + N(i) + "</t:q" + N(i) + ">";
  const Parsed parsed = Parse(hostilexmp::Packet(
      "<t:p rdf:parseType=\"Resource\" xml:lang=\"de\">" + children + "</t:p>", "xmp:Rating=\"5\""));
  ASSERT_TRUE(parsed.ok) << parsed.reason;
  EXPECT_EQ(Get(parsed.meta, kTestNs, "p"), "text");
  std::string lang;
  ASSERT_TRUE(parsed.meta.GetQualifier(kTestNs, "p", kXMP_NS_XML, "lang", &lang, nullptr));
  EXPECT_EQ(lang, "de");
  SXMPIterator qualifiers(parsed.meta, kTestNs, "p", kXMP_IterJustChildren);
  std::string schema, path, value;
  std::vector<std::string> values;
  XMP_OptionBits options = 0;
  while (qualifiers.Next(&schema, &path, &value, &options)) {
    if (XMP_PropIsQualifier(options)) values.push_back(value);
  }
  ASSERT_EQ(values.size(), 3001u);
  EXPECT_EQ(values[0], "de");
  EXPECT_EQ(values[1], "0");
  EXPECT_EQ(values[3000], "2999");
}

// The merge of a template through the indexes gives what the one-by-one searches gave: properties replaced
// and added, array items merged by value and language (a new item found by the next one of its value), a
// struct of simple fields matched whatever the fields' order, languages of an alt-text array replaced and
// added, x-default put first.
TEST_F(XmpLimits, TemplateMergeAsTheSearchesGave) {
  std::string destProps, templateProps, destItems, templateItems, destStructs, templateStructs;
  for (size_t i = 0; i < 3000; ++i) destProps += "t:p" + N(i) + "=\"old\" ";
  for (size_t i = 2000; i < 5000; ++i) templateProps += "t:p" + N(i) + "=\"new\" ";
  for (size_t i = 0; i < 20; ++i) destItems += "<rdf:li>k" + N(i) + "</rdf:li>";
  for (const char* k : {"k5", "n1", "n1", "k19", "n2", "k0", "k1", "k2", "k3", "k4", "k6", "k7", "k8", "k9", "k10", "k11"}) {
    templateItems += std::string("<rdf:li>") + k + "</rdf:li>";
  }
  destItems += "<rdf:li xml:lang=\"fr\">k1</rdf:li>";
  templateItems += "<rdf:li xml:lang=\"fr\">k1</rdf:li><rdf:li xml:lang=\"de\">k1</rdf:li>";
  auto item = [](const std::string& a, const std::string& b) {
    return "<rdf:li rdf:parseType=\"Resource\"><t:a>" + a + "</t:a><t:b>" + b + "</t:b></rdf:li>";
  };
  for (size_t i = 0; i < 20; ++i) destStructs += item(N(i), "x");
  for (size_t i = 15; i < 35; ++i) templateStructs += item(N(i), i % 2 == 0 ? "x" : "y");
  templateStructs += "<rdf:li rdf:parseType=\"Resource\"><t:b>x</t:b><t:a>3</t:a></rdf:li>";
  const std::string dest = hostilexmp::Packet(
      "<t:list><rdf:Bag>" + destItems + "</rdf:Bag></t:list><t:st><rdf:Bag>" + destStructs +
          "</rdf:Bag></t:st><dc:title><rdf:Alt><rdf:li xml:lang=\"en\">B</rdf:li></rdf:Alt></dc:title>",
      destProps);
  const std::string source = hostilexmp::Packet(
      "<t:list><rdf:Bag>" + templateItems + "</rdf:Bag></t:list><t:st><rdf:Bag>" + templateStructs +
          "</rdf:Bag></t:st><dc:title><rdf:Alt><rdf:li xml:lang=\"de\">C</rdf:li><rdf:li xml:lang=\"en\">B2</rdf:li>"
          "<rdf:li xml:lang=\"x-default\">A</rdf:li></rdf:Alt></dc:title>",
      templateProps);
  Parsed working = Parse(dest);
  const Parsed merged = Parse(source);
  ASSERT_TRUE(working.ok && merged.ok);
  SXMPUtils::ApplyTemplate(&working.meta, merged.meta,
                           kXMPTemplate_IncludeInternalProperties | kXMPTemplate_ReplaceExistingProperties |
                               kXMPTemplate_AddNewProperties);
  const SXMPMeta& m = working.meta;
  EXPECT_EQ(Get(m, kTestNs, "p0"), "old");
  EXPECT_EQ(Get(m, kTestNs, "p2000"), "new");
  EXPECT_EQ(Get(m, kTestNs, "p4999"), "new");
  std::vector<std::string> items;
  for (XMP_Index i = 1; i <= m.CountArrayItems(kTestNs, "list"); ++i) items.push_back(Get(m, kTestNs, "list[" + N(i) + "]"));
  std::vector<std::string> expected;
  for (size_t i = 0; i < 20; ++i) expected.push_back("k" + N(i));
  for (const char* k : {"k1", "n1", "n2", "k1"}) expected.push_back(k);  // fr k1 kept, n1 once, de k1 added
  EXPECT_EQ(items, expected);
  // Of the struct items, 15..19 with x are there already; the odd ones (y) and 20..34 are added, {b x, a 3}
  // matches {a 3, b x}.
  EXPECT_EQ(m.CountArrayItems(kTestNs, "st"), 20 + 3 + 15);
  EXPECT_EQ(Get(m, kTestNs, "st[21]/t:a"), "15");
  EXPECT_EQ(Get(m, kTestNs, "st[21]/t:b"), "y");
  std::vector<std::string> titles;
  for (XMP_Index i = 1; i <= m.CountArrayItems(kXMP_NS_DC, "title"); ++i) titles.push_back(Get(m, kXMP_NS_DC, "title[" + N(i) + "]"));
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "B2", "C"}));
}

}  // namespace

/*
 * Checks the XML reader by feeding it short documents and comparing what its Next calls yield.
 * Render pulls tokens until the reader reports the end or fails, and flattens them into one
 * string, so that the Tokens and Errors tables can hold plain expected text. The remaining tests
 * call Next themselves, because they look at the error's wording, the open-element depth or the
 * token count.
 */
#include "core/xml/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace sumbra::xml {
namespace {

// The tokens of a document in a compact form: <p:a k=v>, </a>, "text"; a
// failure ends with "ERROR@offset".
std::string Render(std::string_view doc) {
  Reader r(doc);
  std::string out;
  Token t;
  for (;;) {
    // Next has three outcomes: an error, false for a clean end, or true with t filled in. The same
    // Token serves for the whole document, so an attribute left over from an earlier element would
    // show in the output.
    auto more = r.Next(&t);
    if (!more) return out + "ERROR@" + std::to_string(more.error().Offset());
    if (!*more) return out;
    switch (t.kind) {
      case TokenKind::kStart:
        out += "<" + (t.prefix.empty() ? "" : t.prefix + ":") + t.name;
        for (const Attr& a : t.attrs) {
          out += " " + (a.prefix.empty() ? "" : a.prefix + ":") + a.name + "=" + a.value;
        }
        out += ">";
        break;
      case TokenKind::kEnd:
        // The prefix is left out here, so <s:Body/> renders as <s:Body></Body>.
        out += "</" + t.name + ">";
        break;
      case TokenKind::kText:
        // Each text token gets its own quotes, which keeps the split around a comment visible:
        // x<!-- <b> -->y gives "x""y".
        out += "\"" + t.text + "\"";
        break;
    }
  }
}

// An empty element must give both a start and an end, and a line break before the root comes out
// as text. In <a:> the colon belongs to the name, since the end tag, rendered without prefix,
// still shows it.
TEST(XMLTest, Tokens) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"<a>x</a>", "<a>\"x\"</a>"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", "<a></a>"},
      {"<?xml version='1.0' encoding='UTF-8'?>\n<a/>", "\"\n\"<a></a>"},
      {"\xEF\xBB\xBF<a/>", "<a></a>"},
      {"<s:Envelope xmlns:s=\"u\"><s:Body/></s:Envelope>",
       "<s:Envelope xmlns:s=u><s:Body></Body></Envelope>"},
      {"<a k = 'v&amp;w' l=\"&#34;\"/>", "<a k=v&w l=\"></a>"},
      {"<a>&lt;&gt;&amp;&apos;&quot;</a>", "<a>\"<>&'\"\"</a>"},
      {"<a>&#233;&#xE9;&#x1F600;</a>", "<a>\"\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80\"</a>"},
      {"<a><![CDATA[<b>&amp;]]></a>", "<a>\"<b>&amp;\"</a>"},
      {"<a>x<!-- <b> -->y</a>", "<a>\"x\"\"y\"</a>"},
      {"<a>1\r\n2\r3</a>", "<a>\"1\n2\n3\"</a>"},
      {"<!DOCTYPE a [<!ENTITY e \"]>\"><!-- ] > -->]><a>x</a>", "<a>\"x\"</a>"},
      {"<?pi stuff?><a><?x y?></a>", "<a></a>"},
      {"<a:>x</a:>", "<a:>\"x\"</a:>"},
      {"<a>caf\xC3\xA9</a>", "<a>\"caf\xC3\xA9\"</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.doc), c.want) << c.doc;
}

// Offsets count bytes from 0 and point at the start of the offending construct: in <a>&nbsp;</a>
// that is the ampersand at 3, in <a k=v/> the unquoted value at 5. For the cut <a><b> it is the
// end of the input, 6.
TEST(XMLTest, Errors) {
  struct Case {
    const char* doc;
    int64_t offset;
  } cases[] = {
      {"<a>&nbsp;</a>", 3},                                // undefined entity
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", 33},  // declared entities stay unknown
      {"<a>&amp</a>", 3},                                  // unterminated entity
      {"<a>&#0;</a>", 3},                                  // not an XML character
      {"<a>&#xD800;</a>", 3},                              // surrogate
      {"<a>&#99999999999;</a>", 3},
      {"<a>\xC3(</a>", 3},     // invalid UTF-8
      {"<a>\xC0\xAF</a>", 3},  // overlong
      {"<a>\x01</a>", 3},      // control character
      {"<a></b>", 3},          // mismatched end
      {"</a>", 0},
      {"<a><b></a>", 6},
      {"<a k=v/>", 5},
      {"<a k=\"<\"/>", 6},
      {"<a k='v'l='w'/>", 8},
      {"<a/ >", 3},
      {"<1a/>", 1},
      {"<a>x</a><!x>", 8},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", 0},
      {"<a/><?xml version=\"1.0\"?>", 4},
      {"<a><b>", 6},  // cut element
  };
  for (const Case& c : cases) {
    std::string got = Render(c.doc);
    // Tokens read before the failure are cut off, so a case states just the offset.
    EXPECT_EQ(got.substr(got.find("ERROR@")), "ERROR@" + std::to_string(c.offset)) << c.doc;
  }
}

TEST(XMLTest, ErrorIsSticky) {
  Reader r("<a>&bad;</a>");
  Token t;
  ASSERT_TRUE(r.Next(&t));
  auto first = r.Next(&t);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Text().find("entité inconnue &bad;"), std::string::npos);
  // A further call after a failure must repeat the same error, not resume behind the bad entity.
  auto again = r.Next(&t);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), first.error().Text());
}

TEST(XMLTest, DeclaredEncodingNamed) {
  Reader r("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>");
  Token t;
  auto got = r.Next(&t);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("ISO-8859-1"), std::string::npos);
}

// Every prefix of a document either reads to a clean end or fails; the only
// prefixes that end cleanly are those that end between top-level markup.
TEST(XMLTest, Truncation) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE r><!-- c --><r a=\"1&amp;2\">"
      "<s:b xmlns:s=\"u\">t&#233;xt<![CDATA[x]]></s:b><e/>caf\xC3\xA9</r>";
  for (size_t n = 0; n <= doc.size(); n++) {
    Reader r(std::string_view(doc).substr(0, n));
    Token t;
    bool clean = false;
    // The bound ends the loop even if the reader stopped making progress.
    for (int i = 0; i < 100; i++) {
      auto more = r.Next(&t);
      if (!more) break;
      if (!*more) {
        clean = true;
        break;
      }
    }
    if (clean) {
      // A clean end means no element was left open.
      EXPECT_EQ(r.Depth(), 0u) << n;
      // The declaration takes 38 bytes, the DOCTYPE 12, the comment 10 and the root's start tag
      // 15, which makes 75. Past that point the root is open until the last byte, so only the
      // whole document may end cleanly.
      EXPECT_TRUE(n == doc.size() || n <= 75) << n;
    }
  }
}

TEST(XMLTest, DeepNestingNeedsNoStack) {
  const size_t depth = 200000;
  std::string doc;
  for (size_t i = 0; i < depth; i++) doc += "<d>";
  for (size_t i = 0; i < depth; i++) doc += "</d>";
  Reader r(doc);
  Token t;
  size_t tokens = 0;
  size_t deepest = 0;
  for (;;) {
    auto more = r.Next(&t);
    ASSERT_TRUE(more);
    if (!*more) break;
    tokens++;
    // Depth is sampled after each token and peaks at 200000 after the last start tag. A reader
    // that recursed once per element would risk running out of call stack here.
    deepest = std::max(deepest, r.Depth());
  }
  EXPECT_EQ(tokens, 2 * depth);
  EXPECT_EQ(deepest, depth);
}

}  // namespace
}  // namespace sumbra::xml

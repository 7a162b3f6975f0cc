// The lenient mode, as feeds need it. Encoded bodies were made with Python's
// str.encode and are written here byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/xml/xml.h"

namespace sumbra::xml {
namespace {

// The tokens in a compact form: <{ns}p:a k=v>, </a>, "text"; a failure ends
// with "ERROR: text".
std::string Lenient(std::string_view doc, size_t max_depth = 10000) {
  Reader r(doc, Options{Mode::kLenient, max_depth});
  std::string out;
  Token t;
  for (;;) {
    auto more = r.Next(&t);
    if (!more) return out + "ERROR: " + more.error().Text();
    if (!*more) return out;
    switch (t.kind) {
      case TokenKind::kStart:
        out += "<" + (t.ns.empty() ? "" : "{" + std::string(t.ns) + "}") +
               (t.prefix.empty() ? "" : t.prefix + ":") + t.name;
        for (const Attr& a : t.attrs) {
          out += " " + (a.ns.empty() ? "" : "{" + std::string(a.ns) + "}") + a.name + "=" + a.value;
        }
        out += ">";
        break;
      case TokenKind::kEnd:
        out += "</" + t.name + ">";
        break;
      case TokenKind::kText:
        out += "\"" + t.text + "\"";
        break;
    }
  }
}

TEST(XMLLenientTest, Recovery) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      // Entities: HTML 4 names, numeric references, the rest as written.
      {"<a>&eacute;&nbsp;&#233;&#xE9;&amp;</a>", "<a>\"\xC3\xA9\xC2\xA0\xC3\xA9\xC3\xA9&\"</a>"},
      {"<a>&foo; &gtgt; &amp &#xZZ; &#0; &;</a>", "<a>\"&foo; &gtgt; &amp &#xZZ; &#0; &;\"</a>"},
      {"<a>AT&T &amp x</a>", "<a>\"AT&T &amp x\"</a>"},
      {"<a k=\"&eacute;&bogus;\"/>", "<a k=\xC3\xA9&bogus;></a>"},
      // Attributes: unquoted, missing values, "<" inside, no space between.
      {"<e url=http://h/x.mp3 length=5/>", "<e url=http://h/x.mp3 length=5></e>"},
      {"<e length=5>x</e>", "<e length=5>\"x\"</e>"},
      {"<input checked k='a<b'x=\"1\"></input>", "<input checked= k=a<b x=1></input>"},
      // End tags: a stray one dropped, a missing one closed by its parent.
      {"<item><b>x</b></b>y</item>", "<item><b>\"x\"</b>\"y\"</item>"},
      {"<r><item><p>one<br>two</item></r>", "<r><item><p>\"one\"<br>\"two\"</br></p></item></r>"},
      {"<a></zz></a>", "<a></a>"},
      // A "<" that starts no markup is text.
      {"<a>1 < 2 <= 3 </ b</a>", "<a>\"1 < 2 <= 3 </ b\"</a>"},
      // CDATA and comments; a DOCTYPE declares nothing.
      {"<a><![CDATA[<b>&eacute;</b>]]>t</a>", "<a>\"<b>&eacute;</b>\"\"t\"</a>"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "<a>\"&e;\"</a>"},
      {"<!doctype html><a/>", "<a></a>"},
      // The declaration may follow white space.
      {"\n  <?xml version=\"1.0\"?><a/>", "\"\n  \"<a></a>"},
      // Namespaces by the declarations in scope.
      {"<rss xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><itunes:title/><title/></"
       "rss>",
       "<rss {xmlns}itunes=http://www.itunes.com/dtds/podcast-1.0.dtd>"
       "<{http://www.itunes.com/dtds/podcast-1.0.dtd}itunes:title></title><title></title></rss>"},
      {"<feed xmlns=\"http://www.w3.org/2005/Atom\"><t xmlns=\"\"/><x/></feed>",
       "<{http://www.w3.org/2005/Atom}feed xmlns=http://www.w3.org/2005/Atom>"
       "<t xmlns=></t><{http://www.w3.org/2005/Atom}x></x></feed>"},
      {"<a><foo:b c:d=\"1\"/></a>", "<a><{foo}foo:b {c}d=1></b></a>"},
      {"<a xmlns:p=\"u\"><p:b/></a><p:c/>", "<a {xmlns}p=u><{u}p:b></b></a><{p}p:c></c>"},
      // Damaged bytes: U+FFFD for what is not UTF-8, controls dropped.
      {"<a>x\xFFy\x01z\x7F</a>", "<a>\"x\xEF\xBF\xBDyz\x7F\"</a>"},
      // Still failures: a document cut short, an unterminated attribute.
      {"<a><b>", "<a><b>ERROR: XML : fin du document dans l'élément <b> (octet 6)"},
      {"<a k=\"x>", "ERROR: XML : valeur d'attribut non terminée (octet 5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lenient(c.doc), c.want) << c.doc;
}

TEST(XMLLenientTest, NestingLimit) {
  EXPECT_EQ(Lenient("<a><a><a/></a></a>", 3), "<a><a><a></a></a></a>");
  EXPECT_EQ(Lenient("<a><a><a><a/></a></a></a>", 3),
            "<a><a><a>ERROR: XML : éléments imbriqués trop profondément (octet 9)");
  std::string deep;
  for (int i = 0; i < 20000; i++) deep += "<a>";
  EXPECT_NE(Lenient(deep).find("trop profondément"), std::string::npos);
}

// Reads a whole document; the reader's steps, and the error's text or "".
std::pair<size_t, std::string> Work(const std::string& doc) {
  Reader r(doc, Options{Mode::kLenient});
  Token t;
  for (;;) {
    auto more = r.Next(&t);
    if (!more) return {r.Steps(), more.error().Text()};
    if (!*more) return {r.Steps(), ""};
  }
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Matching end tags and resolving prefixes cost no more than a few steps per
// piece of markup, however deep the document and however many namespaces
// are in scope.
TEST(XMLLenientTest, WorkGrowsWithTheDocument) {
  constexpr size_t kOpen = 2000, kStray = 100000, kDeclared = 5000, kPrefixed = 5000;
  struct Case {
    const char* name;
    std::string doc;
    size_t pieces;  // elements, end tags, declarations and prefixed names
  } cases[] = {
      {"stray end tags", "<rss>" + Repeat("<a>", kOpen) + Repeat("</b>", kStray) + "</rss>",
       1 + kOpen + kStray + 1},
      // A name that was open once and is closed again matches no more than
      // one never opened.
      {"stray end tags of a closed name",
       "<rss><b></b>" + Repeat("<a>", kOpen) + Repeat("</b>", kStray) + "</rss>",
       3 + kOpen + kStray + 1},
      {"undeclared prefixes",
       Repeat("<d xmlns:n=\"u\">", kDeclared) + Repeat("<x:a y:b=\"1\"/>", kPrefixed) +
           Repeat("</d>", kDeclared),
       2 * kDeclared + 2 * kPrefixed + kDeclared},
      {"declarations on every level",
       Repeat("<p:a xmlns:p=\"u\" xmlns:q=\"v\" q:b=\"1\">", kOpen) + Repeat("</p:a>", kOpen),
       4 * kOpen + kOpen},
  };
  for (const Case& c : cases) {
    auto [steps, err] = Work(c.doc);
    EXPECT_EQ(err, "") << c.name;
    EXPECT_LE(steps, 2 * c.pieces) << c.name;
  }
}

// The attributes kept of a token, as name:bytes of value.
std::string Kept(const Token& t) {
  std::string out;
  for (const Attr& a : t.attrs) {
    out += (out.empty() ? "" : " ") + a.name + ":" + std::to_string(a.value.size());
  }
  return out;
}

// A start tag holds at most 1,000 attributes, and is refused past that
// rather than held as millions of records; it keeps at most 64 KiB of them,
// and an attribute past that is dropped while the rest of the tag and the
// document are read.
TEST(XMLLenientTest, AttributesOfOneTag) {
  const std::string big(70000, 'v');
  struct Case {
    const char* name;
    std::string doc;
    const char* kept;   // the first tag's attributes; not checked when null
    const char* error;  // "" for none
  } cases[] = {
      {"1,000 attributes", "<rss " + Repeat("a ", 1000) + "/>", nullptr, ""},
      {"1,001 attributes", "<rss " + Repeat("a ", 1001) + "/>", nullptr,
       "XML : trop d'attributs dans une balise (octet 2005)"},
      {"a million attributes", "<rss " + Repeat("a ", 1000000) + ">x</rss>", nullptr,
       "XML : trop d'attributs dans une balise (octet 2005)"},
      {"64 KiB of attributes", "<rss k=\"" + std::string(65535, 'v') + "\"/>", "k:65535", ""},
      {"one byte more", "<rss k=\"" + std::string(65536, 'v') + "\"/>", "", ""},
      {"unquoted", "<rss k=" + big + "/>", "", ""},
      {"a long value among others", "<rss a=\"1\" k=\"" + big + "\" b=2>x</rss>", "a:1 b:1", ""},
      {"the budget spent",
       "<rss a='" + std::string(40000, 'v') + "' b='" + std::string(40000, 'v') + "' c='x'/>",
       "a:40000 c:1", ""},
      {"a long name", "<rss " + std::string(70000, 'n') + "=\"x\" b=\"y\"/>", "b:1", ""},
      // Nothing but long attributes, tag after tag: each is passed over once.
      {"only long attributes",
       "<rss>" + Repeat("<i k=\"" + big + "\" l=" + big + " m='" + big + "'/>", 100) + "</rss>", "",
       ""},
  };
  for (const Case& c : cases) {
    Reader r(c.doc, Options{Mode::kLenient});
    Token t;
    std::string err;
    std::string first;
    bool started = false;
    size_t most = 0, held = 0;
    for (;;) {
      auto more = r.Next(&t);
      most = std::max(most, t.attrs.capacity());
      size_t bytes = 0;
      for (const Attr& a : t.attrs) bytes += a.prefix.size() + a.name.size() + a.value.size();
      held = std::max(held, bytes);
      if (more && *more && t.kind == TokenKind::kStart && !std::exchange(started, true)) {
        first = Kept(t);
      }
      if (!more) err = more.error().Text();
      if (!more || !*more) break;
    }
    EXPECT_EQ(err, c.error) << c.name;
    if (c.kept != nullptr) {
      EXPECT_EQ(first, c.kept) << c.name;
    }
    EXPECT_LE(most, 1024u) << c.name;
    EXPECT_LE(held, size_t{64 * 1024}) << c.name;
  }
}

TEST(XMLLenientTest, Encodings) {
  struct Case {
    std::string doc;
    const char* want;
  } cases[] = {
      {"<?xml version='1.0' encoding='windows-1252'?><a>\xE9\x80</a>",
       "<a>\"\xC3\xA9\xE2\x82\xAC\"</a>"},
      // "latin1" is windows-1252 by the WHATWG table: 0x80 is the euro sign.
      {"<?xml version=\"1.0\" encoding=\"LATIN1\"?><a>\x80</a>", "<a>\"\xE2\x82\xAC\"</a>"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", "<a>\"\xC3\xA9\"</a>"},
      {"<?xml version=\"1.0\" encoding=\"iso-8859-2\"?><a>\xA3\xF3\x64\xBC</a>",
       "<a>\"\xC5\x81\xC3\xB3\x64\xC5\xBA\"</a>"},
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a>\x93\xFA\x96\x7B\x8C\xEA</a>",
       "<a>\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\"</a>"},
      {"<?xml version=\"1.0\" encoding=\"gb2312\"?><a>\xD6\xD0\xCE\xC4</a>",
       "<a>\"\xE4\xB8\xAD\xE6\x96\x87\"</a>"},
      {"<?xml version=\"1.0\" encoding=\"euc-kr\"?><a>\xC7\xD1\xB1\xB9\xBE\xEE</a>",
       "<a>\"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\"</a>"},
      {"  <?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xE9</a>",
       "\"  \"<a>\"\xC3\xA9\"</a>"},
      // x-user-defined: bytes from 0x80 are U+F780 onwards.
      {"<?xml version=\"1.0\" encoding=\"x-user-defined\"?><a>\x80</a>", "<a>\"\xEF\x9E\x80\"</a>"},
      // Byte-order marks win over the declaration.
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xC3\xA9</a>",
       "<a>\"\xC3\xA9\"</a>"},
      {std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18), "<a>\"\xC3\xA9\"</a>"},
      {std::string("\xFE\xFF\0<\0a\0>\0\xE9\0<\0/\0a\0>", 18), "<a>\"\xC3\xA9\"</a>"},
      // A declaration read byte by byte is not UTF-16, whatever it says.
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xC3\xA9</a>", "<a>\"\xC3\xA9\"</a>"},
      {"<?xml version=\"1.0\" encoding=\"bogus\"?><a/>", "ERROR: encodage inconnu : bogus"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lenient(c.doc), c.want) << c.doc;
}

TEST(XMLLenientTest, DeclaredEncoding) {
  EXPECT_EQ(DeclaredEncoding("<?xml version='1.0' encoding = 'Bogus'?><a/>"), "Bogus");
  EXPECT_EQ(DeclaredEncoding("\xEF\xBB\xBF \n<?xml version='1.0' encoding=\"x\"?>"), "x");
  EXPECT_EQ(DeclaredEncoding("<?xml version='1.0'?><a encoding='x'/>"), std::nullopt);
  EXPECT_EQ(DeclaredEncoding("<a/>"), std::nullopt);
  EXPECT_EQ(DeclaredEncoding("<?xml-stylesheet encoding='x'?>"), std::nullopt);
}

// A document cut anywhere reads to a clean end or fails; never more.
TEST(XMLLenientTest, Truncation) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?><!DOCTYPE rss><rss "
      "xmlns:i=\"u\"><channel><i:title>T\xE9</i:title><!-- c --><item><title>&eacute; "
      "&foo;</title><enclosure url=a.mp3 length=5/><d><![CDATA[<p>x</p>]]></d></item></channel>"
      "</rss>";
  for (size_t n = 0; n <= doc.size(); n++) {
    std::string cut = doc.substr(0, n);
    Reader r(cut, Options{Mode::kLenient});
    Token t;
    size_t tokens = 0;
    for (;;) {
      auto more = r.Next(&t);
      if (!more || !*more) break;
      ASSERT_LT(++tokens, 2 * cut.size() + 2) << n;
    }
  }
  EXPECT_EQ(Lenient(doc).substr(0, 12), "<rss {xmlns}");
}

}  // namespace
}  // namespace sumbra::xml

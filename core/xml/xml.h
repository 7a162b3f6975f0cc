// An XML token reader: start and end elements with their local names, and
// character data, read from a document held in memory. It fetches nothing
// and expands no entity that a DOCTYPE declares, so a hostile document cannot
// make it reach the network or grow without bound; nesting is tracked on an
// explicit stack, never by recursion.
//
// The strict mode reads what devices speaking UPnP send: UTF-8 only (a
// declared encoding other than UTF-8 is refused), the five predefined
// entities and character references, CDATA sections, matching end tags. The
// lenient mode reads what web feeds publish (see Mode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra::xml {

enum class Mode {
  // Well-formed UTF-8 XML; every deviation is an error.
  kStrict,
  // Feeds as publishers write them. The document is first decoded to UTF-8
  // from the encoding its byte-order mark or declaration names (a WHATWG
  // label; an unknown one fails the read), bytes that are not UTF-8 become
  // U+FFFD and control characters other than tab, LF and CR are dropped.
  // Then: an end tag closes open elements until one matches, and one that
  // matches no open element is dropped; an unknown or malformed entity
  // reference stays as written; the HTML 4 named entities are known besides
  // the five of XML; attribute values may be unquoted or missing; a "<" that
  // starts no markup is text; namespaces are resolved (Token::ns). A
  // document that ends with elements open still fails, as does nesting
  // deeper than Options::max_depth.
  kLenient,
};

struct Options {
  Mode mode = Mode::kStrict;
  // Most elements open at once in the lenient mode; 32 MiB of "<a>" would
  // otherwise hold millions of them.
  size_t max_depth = 10000;
};

// The encoding label that a document's XML declaration names (after any
// leading white space or UTF-8 byte-order mark), as written; nothing when
// there is no declaration or it names none.
std::optional<std::string> DeclaredEncoding(std::string_view doc);

struct Attr {
  std::string prefix;  // "" when the name has none
  std::string name;    // local name
  std::string value;   // entities and references replaced
  // Lenient mode: the namespace of a prefixed name ("" for an unprefixed
  // one); an undeclared prefix stands for itself.
  std::string ns;
};

enum class TokenKind { kStart, kEnd, kText };

struct Token {
  TokenKind kind = TokenKind::kText;
  std::string prefix;  // of an element name; "" when it has none
  std::string name;    // local name of a start or end element
  // Lenient mode: the namespace of the element name, by the declarations in
  // scope ("" for none); an undeclared prefix stands for itself.
  std::string ns;
  std::vector<Attr> attrs;  // of a start element, in document order
  // Character data, entities replaced and line ends normalised to "\n"; a
  // CDATA section is a text token of its own, read as it stands.
  std::string text;
  int64_t offset = 0;  // byte offset of the token in the document
};

class Reader {
 public:
  // The document must outlive the reader. A lenient reader works on its
  // own decoded copy; a document it cannot decode fails the first Next.
  explicit Reader(std::string_view doc, Options options = {});

  // The next token into *out: true, or false at the end of a complete
  // document. Errors carry their byte offset; after one, every call fails
  // with it again. Comments, processing instructions and the DOCTYPE are
  // skipped; an empty element gives a start and an end token.
  Result<bool> Next(Token* out);

  // Elements open after the last token read.
  size_t Depth() const { return open_.size(); }

 private:
  Error Fail(std::string text, size_t at);
  Result<bool> ReadMarkup(Token* out);
  Result<bool> ReadStart(Token* out);
  Result<bool> ReadEnd(Token* out);
  Status ReadText(Token* out);
  Status SkipDeclarationOrPI();
  Status SkipComment();
  Status SkipDoctype();
  Result<bool> ReadCDATA(Token* out);
  Status ReadName(std::string* prefix, std::string* local);
  Status Unescape(std::string_view raw, size_t at, std::string* out);
  Status CheckChars(std::string_view s, size_t at);
  void SkipSpace();
  bool Lenient() const { return options_.mode == Mode::kLenient; }
  bool StartsMarkup(size_t at) const;
  Status ReadLenientAttrs(Token* out);
  Status BindNamespaces(Token* out);
  void EndToken(Token* out);
  // The innermost binding of a prefix in scope, or kUnbound.
  size_t Lookup(std::string_view prefix) const;
  void AssignNamespace(size_t binding, std::string_view prefix, std::string* ns) const;

  // Open::binding of a prefix that no declaration in scope binds (it stands
  // for itself), and of every element in the strict mode, which resolves no
  // namespace.
  static constexpr size_t kUnbound = SIZE_MAX;
  static constexpr size_t kUnresolved = SIZE_MAX - 1;

  struct Open {
    std::string_view qualified;    // in in_, which outlives the reader's elements
    size_t binding = kUnresolved;  // of the element's prefix, an index into bindings_
    size_t bindings = 0;           // namespace declarations it added
  };

  std::string owned_;  // the lenient mode's decoded document
  std::string_view in_;
  Options options_;
  size_t pos_ = 0;
  size_t pending_ends_ = 0;   // end tokens owed (an empty element, a lenient unwinding)
  bool seen_markup_ = false;  // only the very first markup may declare the encoding
  std::vector<Open> open_;
  std::vector<std::pair<std::string, std::string>> bindings_;  // prefix, namespace in scope
  Error failed_;
};

}  // namespace sumbra::xml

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
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // starts no markup is text; namespaces are resolved (Token::ns); an
  // attribute past Options::max_attribute_bytes is dropped. A document that
  // ends with elements open still fails, as does nesting deeper than
  // Options::max_depth, or a start tag of more than Options::max_attributes
  // attributes.
  kLenient,
};

struct Options {
  Mode mode = Mode::kStrict;
  // Most elements open at once in the lenient mode; 32 MiB of "<a>" would
  // otherwise hold millions of them.
  size_t max_depth = 10000;
  // Most attributes of one start tag in the lenient mode: a tag of millions
  // of one-letter attributes would otherwise be held as millions of records.
  size_t max_attributes = 1000;
  // Most bytes the attributes kept of one start tag may take in the lenient
  // mode, names and values as written: an attribute that would pass it is
  // dropped, and what follows it read.
  size_t max_attribute_bytes = 64 * 1024;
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
  // one); an undeclared prefix stands for itself. It points into the reader,
  // which must outlive it.
  std::string_view ns;
};

enum class TokenKind { kStart, kEnd, kText };

struct Token {
  TokenKind kind = TokenKind::kText;
  std::string prefix;  // of an element name; "" when it has none
  std::string name;    // local name of a start or end element
  // Lenient mode: the namespace of the element name, by the declarations in
  // scope ("" for none); an undeclared prefix stands for itself. It points
  // into the reader, which must outlive it: a namespace is never copied
  // into the tokens, however long it is and however many use it.
  std::string_view ns;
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
  // The open elements and namespace bindings examined so far, in matching
  // end tags and resolving prefixes: the work that must grow no faster than
  // the document.
  size_t Steps() const { return steps_; }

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
  // The name's prefix and local part; *qualified, when given, is the whole
  // name as the document writes it.
  Status ReadName(std::string* prefix, std::string* local, std::string_view* qualified = nullptr);
  Status Unescape(std::string_view raw, size_t at, std::string* out);
  Status CheckChars(std::string_view s, size_t at);
  void SkipSpace();
  bool Lenient() const { return options_.mode == Mode::kLenient; }
  bool StartsMarkup(size_t at) const;
  Status ReadLenientAttrs(Token* out);
  void BindNamespaces(Token* out);
  void EndToken(Token* out);
  void PushOpen(std::string_view qualified);
  void PopOpen();
  // The namespace of a prefix (a view into in_) by the declarations in
  // scope; an undeclared one stands for itself.
  std::string_view Resolve(std::string_view prefix);

  struct Open {
    std::string_view qualified;  // in in_, which outlives the reader's elements
    std::string_view ns;         // resolved at its start, in the lenient mode
    size_t bindings = 0;         // namespace declarations it added
  };

  std::string owned_;  // the lenient mode's decoded document
  std::string_view in_;
  Options options_;
  size_t pos_ = 0;
  size_t pending_ends_ = 0;   // end tokens owed (an empty element, a lenient unwinding)
  bool seen_markup_ = false;  // only the very first markup may declare the encoding
  std::vector<Open> open_;
  // How many elements of each qualified name are open: an end tag that
  // matches none is known at once, without a walk down the open elements.
  std::unordered_map<std::string_view, size_t> open_names_;
  // The namespaces bound to each prefix in scope, innermost last (prefixes
  // are views into in_), and the prefixes declared, in the order of their
  // declarations, so that an element's end unbinds its own.
  std::unordered_map<std::string_view, std::vector<std::string_view>> scopes_;
  std::vector<std::vector<std::string_view>*> declared_;
  // Every namespace declared so far: the tokens' views point here. It holds
  // no more than the declarations' own text.
  std::deque<std::string> namespaces_;
  // The prefix and local part, as views into in_, of each attribute of the
  // start tag being read.
  std::vector<std::pair<std::string_view, std::string_view>> attr_names_;
  size_t steps_ = 0;
  Error failed_;
};

}  // namespace sumbra::xml

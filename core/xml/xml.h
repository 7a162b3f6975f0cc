// An XML token reader: start and end elements with their local names, and
// character data, read from a document held in memory. It fetches nothing
// and expands no entity that a DOCTYPE declares, so a hostile document cannot
// make it reach the network or grow without bound; nesting is tracked on an
// explicit stack, never by recursion.
//
// The strict mode reads what devices speaking UPnP send: UTF-8 only (a
// declared encoding other than UTF-8 is refused), the five predefined
// entities and character references, CDATA sections, matching end tags. The
// mode is an option of the reader so that a lenient reading of web feeds can
// share the tokenizer: it would transcode the document to UTF-8 before
// reading and resolve more entity names (see Mode).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra::xml {

enum class Mode {
  // Well-formed UTF-8 XML; every deviation is an error.
  kStrict,
};

struct Options {
  Mode mode = Mode::kStrict;
};

struct Attr {
  std::string prefix;  // "" when the name has none
  std::string name;    // local name
  std::string value;   // entities and references replaced
};

enum class TokenKind { kStart, kEnd, kText };

struct Token {
  TokenKind kind = TokenKind::kText;
  std::string prefix;       // of an element name; "" when it has none
  std::string name;         // local name of a start or end element
  std::vector<Attr> attrs;  // of a start element, in document order
  // Character data, entities replaced and line ends normalised to "\n"; a
  // CDATA section is a text token of its own, read as it stands.
  std::string text;
  int64_t offset = 0;  // byte offset of the token in the document
};

class Reader {
 public:
  // The document must outlive the reader.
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

  std::string_view in_;
  Options options_;
  size_t pos_ = 0;
  bool pending_end_ = false;       // an empty element's end token is owed
  bool seen_markup_ = false;       // only the very first markup may declare the encoding
  std::vector<std::string> open_;  // qualified names of the open elements
  Error failed_;
};

}  // namespace sumbra::xml

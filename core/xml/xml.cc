#include "core/xml/xml.h"

#include <algorithm>
#include <utility>

#include "core/base/ascii_scan.h"
#include "core/base/charset.h"
#include "core/base/text.h"

namespace sumbra::xml {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A qualified name's prefix and local part. A name with an empty prefix or
// local part is taken whole.
void SplitName(std::string_view name, std::string* prefix, std::string* local) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) {
    prefix->clear();
    local->assign(name);
  } else {
    prefix->assign(name.substr(0, colon));
    local->assign(name.substr(colon + 1));
  }
}

// The characters XML allows in a document (XML 1.0, production 2).
bool IsXMLChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when
// the bytes are not UTF-8 (overlong forms and surrogates included).
std::pair<uint32_t, size_t> DecodeUTF8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t cp;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::pair<std::string_view, uint32_t> kHTML4Entities[] = {
#include "core/xml/html4_entities.inc"
};

// The replacement of a named entity in the given mode; false when the mode
// knows no such entity. Only the five of XML itself are strict XML; the
// lenient mode adds those of HTML 4, which feeds use as if they were XML's.
bool NamedEntity(Mode mode, std::string_view name, std::string* out) {
  static constexpr std::pair<std::string_view, char> kPredefined[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& [n, c] : kPredefined) {
    if (name == n) {
      out->push_back(c);
      return true;
    }
  }
  if (mode != Mode::kLenient) return false;
  const auto* it = std::lower_bound(std::begin(kHTML4Entities), std::end(kHTML4Entities), name,
                                    [](const auto& e, std::string_view n) { return e.first < n; });
  if (it == std::end(kHTML4Entities) || it->first != name) return false;
  AppendUTF8(out, it->second);
  return true;
}

// A numeric character reference's code point ("#233", "#xE9"); false when
// the digits are missing, wrong or out of range.
bool CharRef(std::string_view name, uint32_t* cp) {
  bool hex = name.size() > 1 && name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  *cp = 0;
  if (digits.empty()) return false;
  for (char d : digits) {
    int v;
    if (d >= '0' && d <= '9') {
      v = d - '0';
    } else if (hex && d >= 'a' && d <= 'f') {
      v = d - 'a' + 10;
    } else if (hex && d >= 'A' && d <= 'F') {
      v = d - 'A' + 10;
    } else {
      return false;
    }
    *cp = *cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    if (*cp > 0x10FFFF) return false;
  }
  return true;
}

// Appends s with every "\r\n" and lone "\r" made "\n" (XML 1.0, section 2.11).
void AppendNormalized(std::string* out, std::string_view s) {
  for (;;) {
    size_t cr = s.find('\r');
    if (cr == std::string_view::npos) {
      out->append(s);
      return;
    }
    out->append(s.substr(0, cr));
    out->push_back('\n');
    s.remove_prefix(cr + 1 < s.size() && s[cr + 1] == '\n' ? cr + 2 : cr + 1);
  }
}

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Longest character reference read: "&#x10FFFF;" and leading zeros beyond
// reason are refused rather than read digit by digit.
constexpr size_t kMaxReference = 32;
constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

// UTF-8 as the lenient mode reads it: a byte that starts no UTF-8 sequence
// becomes U+FFFD and a control character other than tab, LF and CR is
// dropped, so that one damaged byte does not cost a whole feed.
// Whether the lenient mode reads s as it stands: UTF-8 of allowed characters.
bool Clean(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    i += PrintableASCIIPrefix(s.substr(i));
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r') {
      i++;
      continue;
    }
    auto [cp, n] = c < 0x80 ? std::pair<uint32_t, size_t>{c, 1} : DecodeUTF8(s, i);
    if (n == 0 || !IsXMLChar(cp)) return false;
    i += n;
  }
  return true;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the bytes copied as they stand
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r') {
      i++;
      continue;
    }
    auto [cp, n] = c < 0x80 ? std::pair<uint32_t, size_t>{c, 1} : DecodeUTF8(s, i);
    if (n != 0 && IsXMLChar(cp)) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    if (n == 0) out.append("\xEF\xBF\xBD");
    i += n == 0 ? 1 : n;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

// The lenient mode's document in UTF-8: a byte-order mark, else the
// declared encoding, decides.
Result<std::string> DecodeLenient(std::string_view doc) {
  std::string_view encoding = "utf-8";
  if (doc.starts_with("\xFE\xFF")) {
    encoding = "utf-16be";
  } else if (doc.starts_with("\xFF\xFE")) {
    encoding = "utf-16le";
  } else if (doc.starts_with(kBOM)) {
    doc.remove_prefix(kBOM.size());
  } else if (auto label = DeclaredEncoding(doc)) {
    auto name = charset::EncodingForLabel(*label);
    if (!name) return Error::Plain("encodage inconnu : " + *label);
    // A declaration that could be read byte by byte is not in UTF-16,
    // whatever it says.
    if (*name != "utf-16le" && *name != "utf-16be") encoding = *name;
  }
  if (encoding == "utf-8") return Sanitize(doc);
  auto text = charset::Decode(doc, encoding);
  if (!text) return text.error();
  if (Clean(*text)) return std::move(*text);
  return Sanitize(*text);
}

}  // namespace

std::optional<std::string> DeclaredEncoding(std::string_view doc) {
  if (doc.starts_with(kBOM)) doc.remove_prefix(kBOM.size());
  size_t i = 0;
  while (i < doc.size() && IsSpace(doc[i])) i++;
  doc.remove_prefix(i);
  if (!doc.starts_with("<?xml") || doc.size() < 6 || !IsSpace(doc[5])) return std::nullopt;
  size_t end = doc.find("?>");
  std::string_view body = doc.substr(5, end == std::string_view::npos ? doc.size() : end - 5);
  size_t at = body.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  while (at < body.size() && IsSpace(body[at])) at++;
  if (at >= body.size() || body[at] != '=') return std::nullopt;
  at++;
  while (at < body.size() && IsSpace(body[at])) at++;
  if (at >= body.size() || (body[at] != '"' && body[at] != '\'')) return std::nullopt;
  size_t close = body.find(body[at], at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(at + 1, close - at - 1));
}

Reader::Reader(std::string_view doc, Options options) : in_(doc), options_(options) {
  if (Lenient()) {
    // Most feeds are clean UTF-8 without a byte-order mark or another
    // declared encoding: they are read where they are, without a copy.
    auto label = DeclaredEncoding(doc);
    if (!doc.starts_with("\xFE\xFF") && !doc.starts_with("\xFF\xFE") && !doc.starts_with(kBOM) &&
        (!label || charset::EncodingForLabel(*label) == std::optional<std::string_view>("utf-8")) &&
        Clean(doc)) {
      return;
    }
    auto decoded = DecodeLenient(doc);
    in_ = {};
    if (!decoded) {
      failed_ = Error::Plain(decoded.error().Text()).At(0);
      return;
    }
    owned_ = std::move(*decoded);
    in_ = owned_;
    return;
  }
  if (in_.starts_with(kBOM)) pos_ = kBOM.size();
}

Error Reader::Fail(std::string text, size_t at) {
  failed_ = Error::Plain("XML : " + text + " (octet " + std::to_string(at) + ")")
                .At(static_cast<int64_t>(at));
  return failed_;
}

void Reader::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) pos_++;
}

Status Reader::CheckChars(std::string_view s, size_t at) {
  if (Lenient()) return Ok();  // the decoded document holds allowed characters only
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) {
      i++;
      continue;
    }
    auto [cp, n] = DecodeUTF8(s, i);
    if (n == 0) return Fail("UTF-8 invalide", at + i);
    if (!IsXMLChar(cp)) return Fail("caractère interdit", at + i);
    i += n;
  }
  return Ok();
}

Status Reader::ReadName(std::string* prefix, std::string* local, std::string_view* qualified) {
  size_t start = pos_;
  if (pos_ >= in_.size() || !IsNameStart(static_cast<unsigned char>(in_[pos_]))) {
    return Fail(pos_ >= in_.size() ? "fin du document dans une balise" : "nom attendu", pos_);
  }
  while (pos_ < in_.size() && IsNameChar(static_cast<unsigned char>(in_[pos_]))) pos_++;
  std::string_view name = in_.substr(start, pos_ - start);
  if (Status st = CheckChars(name, start); !st) return st;
  if (qualified != nullptr) *qualified = name;
  SplitName(name, prefix, local);
  return Ok();
}

Status Reader::Unescape(std::string_view raw, size_t at, std::string* out) {
  if (Lenient()) {
    // A reference that is not one stays as written: "&" and what follows
    // are read again as text.
    for (size_t i = 0; i < raw.size();) {
      size_t amp = raw.find('&', i);
      AppendNormalized(out,
                       raw.substr(i, amp == std::string_view::npos ? raw.size() - i : amp - i));
      if (amp == std::string_view::npos) break;
      // Looked for no further than a reference can reach: text of many "&"
      // and no ";" is read once, not once for each "&".
      size_t semi = raw.substr(amp + 1, kMaxReference).find(';');
      i = amp + 1;
      if (semi == std::string_view::npos) {
        out->push_back('&');
        continue;
      }
      semi += amp + 1;
      std::string_view name = raw.substr(amp + 1, semi - amp - 1);
      uint32_t cp;
      if (name.starts_with('#') ? CharRef(name, &cp) && IsXMLChar(cp) : false) {
        AppendUTF8(out, cp);
      } else if (name.starts_with('#') || !NamedEntity(options_.mode, name, out)) {
        out->push_back('&');
        continue;
      }
      i = semi + 1;
    }
    return Ok();
  }
  if (Status st = CheckChars(raw, at); !st) return st;
  for (size_t i = 0; i < raw.size();) {
    size_t amp = raw.find('&', i);
    AppendNormalized(out, raw.substr(i, amp == std::string_view::npos ? raw.size() - i : amp - i));
    if (amp == std::string_view::npos) break;
    size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos || semi - amp > kMaxReference) {
      return Fail("entité non terminée", at + amp);
    }
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name.starts_with('#')) {
      uint32_t cp;
      if (!CharRef(name, &cp) || !IsXMLChar(cp)) {
        return Fail("référence de caractère invalide &" + std::string(name) + ";", at + amp);
      }
      AppendUTF8(out, cp);
    } else if (!NamedEntity(options_.mode, name, out)) {
      return Fail("entité inconnue &" + std::string(name) + ";", at + amp);
    }
    i = semi + 1;
  }
  return Ok();
}

bool Reader::StartsMarkup(size_t at) const {
  if (at + 1 >= in_.size()) return false;
  auto c = static_cast<unsigned char>(in_[at + 1]);
  if (IsNameStart(c) || c == '!' || c == '?') return true;
  return c == '/' && at + 2 < in_.size() && IsNameStart(static_cast<unsigned char>(in_[at + 2]));
}

Status Reader::ReadText(Token* out) {
  size_t start = pos_;
  size_t lt = in_.find('<', pos_);
  // In the lenient mode a "<" that starts no markup ("a < b") is text.
  while (Lenient() && lt != std::string_view::npos && !StartsMarkup(lt)) lt = in_.find('<', lt + 1);
  pos_ = lt == std::string_view::npos ? in_.size() : lt;
  out->kind = TokenKind::kText;
  out->offset = static_cast<int64_t>(start);
  return Unescape(in_.substr(start, pos_ - start), start, &out->text);
}

Status Reader::SkipDeclarationOrPI() {
  size_t start = pos_;
  size_t end = in_.find("?>", pos_ + 2);
  if (end == std::string_view::npos) return Fail("instruction non terminée", start);
  std::string_view body = in_.substr(start + 2, end - start - 2);
  if (Status st = CheckChars(body, start + 2); !st) return st;
  pos_ = end + 2;
  if (Lenient()) return Ok();  // the encoding was read before decoding
  size_t n = 0;
  while (n < body.size() && !IsSpace(body[n])) n++;
  if (body.substr(0, n) != "xml") return Ok();
  if (start != (in_.starts_with(kBOM) ? kBOM.size() : 0)) {
    return Fail("déclaration XML ailleurs qu'au début", start);
  }
  // The declared encoding: only UTF-8 is read in this mode.
  size_t at = body.find("encoding", n);
  if (at == std::string_view::npos) return Ok();
  at += 8;
  while (at < body.size() && IsSpace(body[at])) at++;
  if (at >= body.size() || body[at] != '=') return Fail("déclaration XML invalide", start);
  at++;
  while (at < body.size() && IsSpace(body[at])) at++;
  if (at >= body.size() || (body[at] != '"' && body[at] != '\'')) {
    return Fail("déclaration XML invalide", start);
  }
  size_t close = body.find(body[at], at + 1);
  if (close == std::string_view::npos) return Fail("déclaration XML invalide", start);
  std::string_view enc = body.substr(at + 1, close - at - 1);
  if (!EqualFoldASCII(enc, "utf-8")) {
    return Fail("encodage \"" + std::string(enc) + "\" déclaré : seul UTF-8 est lu", start);
  }
  return Ok();
}

Status Reader::SkipComment() {
  size_t start = pos_;
  size_t end = in_.find("-->", pos_ + 4);
  if (end == std::string_view::npos) return Fail("commentaire non terminé", start);
  if (Status st = CheckChars(in_.substr(start + 4, end - start - 4), start + 4); !st) return st;
  pos_ = end + 3;
  return Ok();
}

Status Reader::SkipDoctype() {
  // Skipped whole, internal subset included: its declarations are never
  // used, so an entity it declares stays unknown where the text uses it.
  size_t start = pos_;
  int depth = 0;
  for (pos_ += 9; pos_ < in_.size();) {
    char c = in_[pos_];
    if (c == '"' || c == '\'') {
      size_t close = in_.find(c, pos_ + 1);
      if (close == std::string_view::npos) break;
      pos_ = close + 1;
    } else if (in_.substr(pos_).starts_with("<!--")) {
      if (Status st = SkipComment(); !st) return st;
    } else if (c == '[') {
      depth++, pos_++;
    } else if (c == ']') {
      depth--, pos_++;
    } else if (c == '>' && depth <= 0) {
      pos_++;
      return CheckChars(in_.substr(start, pos_ - start), start);
    } else {
      pos_++;
    }
  }
  return Fail("DOCTYPE non terminé", start);
}

Result<bool> Reader::ReadCDATA(Token* out) {
  size_t start = pos_;
  size_t end = in_.find("]]>", pos_ + 9);
  if (end == std::string_view::npos) return Fail("section CDATA non terminée", start);
  std::string_view body = in_.substr(start + 9, end - start - 9);
  if (Status st = CheckChars(body, start + 9); !st) return st.error();
  pos_ = end + 3;
  out->kind = TokenKind::kText;
  out->offset = static_cast<int64_t>(start);
  AppendNormalized(&out->text, body);
  return true;
}

Result<bool> Reader::ReadStart(Token* out) {
  size_t start = pos_;
  pos_++;
  out->kind = TokenKind::kStart;
  out->offset = static_cast<int64_t>(start);
  if (Status st = ReadName(&out->prefix, &out->name); !st) return st.error();
  std::string_view qualified = in_.substr(start + 1, pos_ - start - 1);
  if (Lenient()) {
    if (Status st = ReadLenientAttrs(out); !st) return st.error();
    PushOpen(qualified);
    if (open_.size() > options_.max_depth)
      return Fail("éléments imbriqués trop profondément", start);
    BindNamespaces(out);
    return true;
  }
  for (;;) {
    size_t before = pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return Fail("fin du document dans une balise", pos_);
    if (in_[pos_] == '>') {
      pos_++;
      break;
    }
    if (in_[pos_] == '/') {
      if (pos_ + 1 >= in_.size()) return Fail("fin du document dans une balise", pos_ + 1);
      if (in_[pos_ + 1] != '>') return Fail("\">\" attendu après \"/\"", pos_ + 1);
      pos_ += 2;
      pending_ends_ = 1;
      break;
    }
    if (before == pos_) return Fail("espace attendu avant un attribut", pos_);
    Attr a;
    if (Status st = ReadName(&a.prefix, &a.name); !st) return st.error();
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '=') {
      return Fail("\"=\" attendu après un nom d'attribut", pos_);
    }
    pos_++;
    SkipSpace();
    if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) {
      return Fail("valeur d'attribut sans guillemets", pos_);
    }
    size_t close = in_.find(in_[pos_], pos_ + 1);
    if (close == std::string_view::npos) return Fail("valeur d'attribut non terminée", pos_);
    std::string_view raw = in_.substr(pos_ + 1, close - pos_ - 1);
    if (size_t lt = raw.find('<'); lt != std::string_view::npos) {
      return Fail("\"<\" dans une valeur d'attribut", pos_ + 1 + lt);
    }
    if (Status st = Unescape(raw, pos_ + 1, &a.value); !st) return st.error();
    pos_ = close + 1;
    out->attrs.push_back(std::move(a));
  }
  PushOpen(qualified);
  return true;
}

Status Reader::ReadLenientAttrs(Token* out) {
  attr_names_.clear();
  // Bytes of the names and values (as written) kept so far. An attribute
  // that would pass the budget is passed over, not held, and the tag read
  // on: a feed's picture given inline as a data: address costs that one
  // attribute, not the whole feed.
  size_t kept = 0;
  for (;;) {
    SkipSpace();
    if (pos_ >= in_.size()) return Fail("fin du document dans une balise", pos_);
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '>') {
      pos_++;
      return Ok();
    }
    if (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '>') {
      pos_ += 2;
      pending_ends_ = 1;
      return Ok();
    }
    if (!IsNameStart(c)) {  // stray quotes, "=", "/": passed over
      pos_++;
      continue;
    }
    if (out->attrs.size() >= options_.max_attributes) {
      return Fail("trop d'attributs dans une balise", pos_);
    }
    const size_t name_at = pos_;
    while (pos_ < in_.size() && IsNameChar(static_cast<unsigned char>(in_[pos_]))) pos_++;
    const std::string_view qualified = in_.substr(name_at, pos_ - name_at);
    SkipSpace();
    std::string_view raw;
    size_t at = pos_;
    if (pos_ < in_.size() && in_[pos_] == '=') {
      pos_++;
      SkipSpace();
      if (pos_ >= in_.size()) return Fail("fin du document dans une balise", pos_);
      at = pos_;
      if (in_[pos_] == '"' || in_[pos_] == '\'') {
        size_t close = in_.find(in_[pos_], pos_ + 1);
        if (close == std::string_view::npos) return Fail("valeur d'attribut non terminée", pos_);
        at = pos_ + 1;
        raw = in_.substr(at, close - at);
        pos_ = close + 1;
      } else {
        // Unquoted: up to white space or the end of the tag ("/>" included).
        while (pos_ < in_.size() && !IsSpace(in_[pos_]) && in_[pos_] != '>' &&
               !(in_[pos_] == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '>')) {
          pos_++;
        }
        raw = in_.substr(at, pos_ - at);
      }
    }
    // Replacing references never lengthens a value: what is written bounds
    // what is held.
    if (qualified.size() + raw.size() > options_.max_attribute_bytes - kept) continue;
    kept += qualified.size() + raw.size();
    Attr a;
    SplitName(qualified, &a.prefix, &a.name);
    attr_names_.emplace_back(qualified.substr(0, a.prefix.size()),
                             qualified.substr(qualified.size() - a.name.size()));
    if (Status st = Unescape(raw, at, &a.value); !st) return st;
    out->attrs.push_back(std::move(a));
  }
}

void Reader::BindNamespaces(Token* out) {
  Open& o = open_.back();
  for (size_t i = 0; i < out->attrs.size(); ++i) {
    const Attr& a = out->attrs[i];
    std::string_view prefix;  // "xmlns" alone binds the default namespace
    if (a.prefix == "xmlns") {
      prefix = attr_names_[i].second;
    } else if (!a.prefix.empty() || a.name != "xmlns") {
      continue;
    }
    namespaces_.push_back(a.value);
    std::vector<std::string_view>& scope = scopes_[prefix];
    scope.push_back(namespaces_.back());
    declared_.push_back(&scope);
    o.bindings++;
  }
  std::string_view q = o.qualified;
  size_t colon = q.find(':');
  bool prefixed = colon != std::string_view::npos && colon != 0 && colon + 1 != q.size();
  o.ns = Resolve(prefixed ? q.substr(0, colon) : std::string_view());
  out->ns = o.ns;
  for (size_t i = 0; i < out->attrs.size(); ++i) {
    if (!out->attrs[i].prefix.empty()) out->attrs[i].ns = Resolve(attr_names_[i].first);
  }
}

std::string_view Reader::Resolve(std::string_view prefix) {
  steps_++;
  if (auto it = scopes_.find(prefix); it != scopes_.end() && !it->second.empty()) {
    return it->second.back();
  }
  // Undeclared: stands for itself ("" for no namespace).
  return prefix == "xml" ? kXMLNamespace : prefix;
}

void Reader::PushOpen(std::string_view qualified) {
  open_.push_back(Open{qualified});
  if (Lenient()) ++open_names_[qualified];
}

void Reader::PopOpen() {
  if (Lenient()) {
    auto it = open_names_.find(open_.back().qualified);
    if (--it->second == 0) open_names_.erase(it);
  }
  open_.pop_back();
}

void Reader::EndToken(Token* out) {
  Open& o = open_.back();
  out->kind = TokenKind::kEnd;
  std::string_view q = o.qualified;
  size_t colon = q.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == q.size()) {
    out->name = q;
  } else {
    out->prefix = q.substr(0, colon);
    out->name = q.substr(colon + 1);
  }
  out->ns = o.ns;
  out->offset = static_cast<int64_t>(pos_);
  for (size_t k = 0; k < o.bindings; ++k) {
    declared_.back()->pop_back();
    declared_.pop_back();
  }
  PopOpen();
  pending_ends_--;
}

Result<bool> Reader::ReadEnd(Token* out) {
  size_t start = pos_;
  pos_ += 2;
  if (Lenient()) {
    // Closes the open elements down to the innermost one of that name; an
    // end tag that matches none is dropped.
    std::string prefix, local;
    std::string_view qualified;
    if (Status st = ReadName(&prefix, &local, &qualified); !st) return st.error();
    size_t gt = in_.find('>', pos_);
    if (gt == std::string_view::npos) return Fail("fin du document dans une balise", in_.size());
    pos_ = gt + 1;
    if (!open_names_.contains(qualified)) return false;
    // The elements passed over on the way down are the ones it closes.
    for (size_t k = open_.size(); k-- > 0;) {
      steps_++;
      if (open_[k].qualified == qualified) {
        pending_ends_ = open_.size() - k;
        EndToken(out);
        out->offset = static_cast<int64_t>(start);
        return true;
      }
    }
    return false;
  }
  out->kind = TokenKind::kEnd;
  out->offset = static_cast<int64_t>(start);
  if (Status st = ReadName(&out->prefix, &out->name); !st) return st.error();
  std::string_view qualified = in_.substr(start + 2, pos_ - start - 2);
  SkipSpace();
  if (pos_ >= in_.size()) return Fail("fin du document dans une balise", pos_);
  if (in_[pos_] != '>') return Fail("\">\" attendu", pos_);
  pos_++;
  if (open_.empty()) return Fail("</" + std::string(qualified) + "> sans élément ouvert", start);
  if (open_.back().qualified != qualified) {
    return Fail(
        "<" + std::string(open_.back().qualified) + "> fermé par </" + std::string(qualified) + ">",
        start);
  }
  PopOpen();
  return true;
}

Result<bool> Reader::ReadMarkup(Token* out) {
  std::string_view rest = in_.substr(pos_);
  if (rest.starts_with("<?")) {
    if (Status st = SkipDeclarationOrPI(); !st) return st.error();
    return false;
  }
  if (rest.starts_with("<!--")) {
    if (Status st = SkipComment(); !st) return st.error();
    return false;
  }
  if (rest.starts_with("<![CDATA[")) {
    if (open_.empty() && !Lenient()) return Fail("section CDATA hors d'un élément", pos_);
    return ReadCDATA(out);
  }
  if (rest.starts_with("<!DOCTYPE")) {
    if (Status st = SkipDoctype(); !st) return st.error();
    return false;
  }
  if (rest.starts_with("</")) return ReadEnd(out);
  if (rest.starts_with("<!")) {
    // A cut "<!--", "<![CDATA[" or "<!DOCTYPE" is a document cut short.
    for (std::string_view whole : {"<!--", "<![CDATA[", "<!DOCTYPE"}) {
      if (whole.starts_with(rest)) return Fail("fin du document dans une balise", in_.size());
    }
    if (!Lenient()) return Fail("déclaration inconnue", pos_);
    size_t gt = in_.find('>', pos_);
    if (gt == std::string_view::npos) return Fail("déclaration non terminée", pos_);
    pos_ = gt + 1;
    return false;
  }
  return ReadStart(out);
}

Result<bool> Reader::Next(Token* out) {
  if (failed_) return failed_;
  // Cleared rather than replaced, so that the caller's token keeps its
  // buffers from one token to the next.
  out->kind = TokenKind::kText;
  out->prefix.clear();
  out->name.clear();
  out->ns = {};
  out->attrs.clear();
  out->text.clear();
  out->offset = 0;
  if (pending_ends_ > 0) {
    EndToken(out);
    return true;
  }
  while (pos_ < in_.size()) {
    if (in_[pos_] != '<' || (Lenient() && !StartsMarkup(pos_))) {
      if (Status st = ReadText(out); !st) return st.error();
      return true;
    }
    auto r = ReadMarkup(out);
    if (!r) return r.error();
    if (*r) return true;
  }
  if (!open_.empty()) {
    return Fail("fin du document dans l'élément <" + std::string(open_.back().qualified) + ">",
                pos_);
  }
  return false;
}

}  // namespace sumbra::xml

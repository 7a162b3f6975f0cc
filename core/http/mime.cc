// Content types: by file extension, and by sniffing the first bytes after the
// WHATWG MIME Sniffing Standard (https://mimesniff.spec.whatwg.org/), the
// rules browsers apply themselves.
#include <cstring>
#include <string>

#include "core/base/bytes_text.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/content.h"

namespace sumbra::http {

namespace {

struct ExtType {
  const char* ext;
  const char* type;
};

// Extensions are in lower case with their dot, the form TypeByExtension compares against; a new
// entry must follow it.
constexpr ExtType kExtTypes[] = {
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".m4a", "audio/mp4"},
    {".m4s", "video/iso.segment"},
    {".m4v", "video/mp4"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool IsWS(uint8_t b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// data[i] & mask[i] == pat[i] over the pattern's length.
bool Masked(std::span<const uint8_t> d, std::string_view mask, std::string_view pat) {
  // The mask must be at least as long as the pattern, and the pattern must be zero wherever the
  // mask is, or nothing could match.
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((d[i] & static_cast<uint8_t>(mask[i])) != static_cast<uint8_t>(pat[i])) return false;
  }
  return true;
}

// An HTML tag name at the start of d (case-insensitive), ended by a blank
// or ">".
bool HTMLTag(std::span<const uint8_t> d, std::string_view tag) {
  // One byte more than the tag is needed, for the blank or ">" that ends it.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t b = d[i];
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the tag has a
    // letter, since it would also change other characters: "1" (0x31) would become 0x11 and "<H1"
    // would not match.
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<uint8_t>(tag[i])) return false;
  }
  uint8_t end = d[tag.size()];
  return end == ' ' || end == '>';
}

// Looks for a brand starting with "mp4" in the leading ftyp box, whose size is in the first four
// bytes, big-endian. A box of 24 bytes has brands at offsets 8, 16 and 20.
bool IsMP4(std::span<const uint8_t> d) {
  if (d.size() < 12) return false;
  uint32_t box = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  // The whole box must lie within the bytes at hand, which keeps the loop below inside the data; a
  // box that runs past them is not recognised.
  if (d.size() < box || box % 4 != 0) return false;
  if (!HasPrefix(d.subspan(4), "ftyp")) return false;
  for (uint32_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (HasPrefix(d.subspan(st), "mp4")) return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, so UTF-8 passes.
bool LooksBinary(std::span<const uint8_t> d) {
  for (uint8_t b : d) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  std::string ext = LowerPathExt(name);
  // An empty result means the type is unknown, whether the name has no extension or one the table
  // lacks.
  if (ext.empty()) return "";
  for (const auto& e : kExtTypes) {
    if (ext == e.ext) return e.type;
  }
  return "";
}

// Tests the signatures in order and returns at the first match, with the text-or-binary guess
// last. Only markup may follow leading blanks, so it is looked for in `text`; the other signatures
// must stand at the very first byte of `data`.
std::string DetectContentType(std::span<const uint8_t> data) {
  // Bytes past kSniffLen never affect the answer, so passing a longer buffer changes nothing.
  if (data.size() > kSniffLen) data = data.first(kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && IsWS(data[ws])) ++ws;
  std::span<const uint8_t> text = data.subspan(ws);

  static constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  // "<B" does not swallow "<BODY>": HTMLTag finds "O" where the tag should end, and the loop goes
  // on to the longer name.
  for (auto tag : kHTMLTags) {
    if (HTMLTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";
  if (HasPrefix(data, "%PDF-")) return "application/pdf";
  if (HasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes; a plain literal would end at the first one. The masked-out
  // bytes may hold anything but must be present, so a byte order mark alone, with fewer than four
  // bytes in all, doesn't match.
  if (Masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv))
    return "text/plain; charset=utf-16be";
  if (Masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv))
    return "text/plain; charset=utf-16le";
  if (Masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";

  struct Exact {
    std::string_view sig;
    const char* type;
  };
  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  // HasPrefix compares from byte 0, so blanks before an image signature prevent a match.
  for (const auto& e : kImages) {
    if (HasPrefix(data, e.sig)) return e.type;
  }
  // Bytes 4 to 7 hold the chunk's size, which differs from file to file, so the mask ignores them;
  // the form name at bytes 8 to 11 tells the formats apart.
  constexpr auto kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  if (Masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (HasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (HasPrefix(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  // The literal is split because a hex escape takes every hex digit after it: the "A" of "AIFF"
  // would become part of the last \x00. "AVI " below needs the same split, "WAVE" doesn't.
  if (Masked(data, kRiffMask,
             "FORM\x00\x00\x00\x00"
             "AIFF"sv))
    return "audio/aiff";
  if (HasPrefix(data, "ID3")) return "audio/mpeg";
  if (HasPrefix(data, "OggS\x00"sv)) return "application/ogg";
  if (HasPrefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Masked(data, kRiffMask,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv))
    return "video/avi";
  if (Masked(data, kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
  if (IsMP4(data)) return "video/mp4";
  // The EBML mark, which Matroska files share, so an .mkv file sniffs as video/webm although its
  // extension gives video/x-matroska.
  if (HasPrefix(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // This mark sits at offset 34 rather than at the start, hence the length check before indexing.
  if (data.size() >= 36 && data[34] == 'L' && data[35] == 'P') {
    return "application/vnd.ms-fontobject";
  }
  static constexpr Exact kOthers[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kOthers) {
    if (HasPrefix(data, e.sig)) return e.type;
  }
  // Empty or all-blank data leaves `text` empty and so comes out as plain text. Skipping the
  // blanks can't hide a binary byte, as none of them counts as one.
  if (!LooksBinary(text)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace sumbra::http

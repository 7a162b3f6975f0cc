// The extension table of media types until the renderer feature lands with
// its own (it replaces this file).
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/stream.h"

namespace sumbra {

// Picks the type from the name alone, without opening the file. The last path element is taken,
// then the text from its last dot on is lowercased and compared with the table's entries in turn.
// A name without a dot, or with an extension the table lacks, gets the generic binary type.
std::string mediaMIME(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp3", "audio/mpeg"},       {".flac", "audio/flac"}, {".m4a", "audio/mp4"},
      {".m4b", "audio/mp4"},        {".aac", "audio/aac"},   {".wav", "audio/wav"},
      {".aif", "audio/aiff"},       {".aiff", "audio/aiff"}, {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},        {".opus", "audio/ogg"},  {".dsf", "audio/x-dsf"},
      {".dff", "audio/x-dff"},      {".ape", "audio/x-ape"}, {".wv", "audio/x-wavpack"},
      {".mpc", "audio/x-musepack"}, {".mp4", "video/mp4"},   {".m4v", "video/mp4"},
      {".mkv", "video/x-matroska"}, {".webm", "video/webm"}, {".avi", "video/x-msvideo"},
      {".mov", "video/quicktime"},  {".ts", "video/mp2t"},   {".mpg", "video/mpeg"},
      {".mpeg", "video/mpeg"},
  };
  std::string base = PathBase(path);
  // Searching the base name keeps a directory's dot out: "/a.mp3/track" has no extension here,
  // while "x.tar.FLAC" yields ".flac".
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = ToLowerASCII(std::string_view(base).substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace sumbra

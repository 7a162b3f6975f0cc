// Tags, audio properties and embedded pictures of audio files: reading, and
// rewriting of tags and pictures. The module is synchronous and
// self-contained: it opens only the files it is given, keeps no state between
// calls and can be used from several threads at once (on different files).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace sumbra::io {
class FileWriter;
}

namespace sumbra::tags {

// Upper-case keys to text values (UTF-8). The values of a key keep their
// order; a key may be present with no value (a podcast flag).
using TagMap = std::map<std::string, std::vector<std::string>>;

struct Properties {
  std::chrono::nanoseconds Length{0};  // zero when the format gives none
  uint32_t BitRate = 0;                // kbit/s; zero when the format gives none
  uint32_t SampleRate = 0;             // Hz
  uint32_t Channels = 0;
  int64_t Images = 0;  // number of embedded pictures

  bool operator==(const Properties&) const = default;
};

struct Picture {
  uint8_t Type = 0;  // ID3v2 picture type: 3 front cover, 4 back cover, …
  std::string MIME;
  std::string Description;
  std::vector<uint8_t> Data;

  bool operator==(const Picture&) const = default;
};

// What a read keeps of the embedded pictures: all of each, or each one's
// fields without its bytes (Data empty) for a reader that only counts them,
// as the library scan does. A cover is most of a tagged file's head; copying
// it twice per file only to count it cost more than the rest of a tag.
enum class PictureRead { kWhole, kCounted };

// "fichier audio non reconnu": no format knows the file, it is a directory,
// or its reader ran into the end of the file.
const Error& ErrUnrecognized();
// "écriture des tags non prise en charge pour ce format".
const Error& ErrWriteUnsupported();

Result<TagMap> ReadTags(const std::string& path);
Result<Properties> ReadProperties(const std::string& path);
// The front cover's bytes, else the first non-empty picture's; empty (and no
// error) when the file has none.
Result<std::vector<uint8_t>> ReadImage(const std::string& path);

// Merge mode (replace false): the given keys replace the file's values, a key
// whose values are all empty is removed, other keys stay. Replace mode: the
// file keeps only the given keys. Pictures are never touched.
Status WriteTags(const std::string& path, const TagMap& tags, bool replace);
// One front cover from the bytes, replacing every earlier picture; empty
// bytes remove all pictures.
Status WriteImage(const std::string& path, std::span<const uint8_t> image);

// Where the new content of a rewritten file goes: `body` writes all of it,
// and `mode` is the permission bits of the file it is made from. Writing
// the tags in place is handing it to the safe writer under "<path>.tmp".
using RewriteBody = std::function<Status(io::FileWriter& out)>;
using RewriteTo = std::function<Status(mode_t mode, const RewriteBody& body)>;
// WriteTags and WriteImage that leave the file at `path` as it is and hand
// its new content to `to` (a copy that a caller renames in its own time).
// `to` is not called when the file already holds what it would get.
Status WriteTagsTo(const std::string& path, const TagMap& tags, bool replace, const RewriteTo& to);
Status WriteImageTo(const std::string& path, std::span<const uint8_t> image, const RewriteTo& to);

}  // namespace sumbra::tags

// What native FLAC files and the Ogg streams (Vorbis, Opus, Speex, FLAC)
// share: the Vorbis comment block (https://xiph.org/vorbis/doc/v-comment.html)
// and the FLAC picture block (https://xiph.org/flac/format.html), a few
// positional-read helpers, the safe rewrite, and the one format entry
// "flac/ogg" that tells the five kinds apart and hands each to its reader and
// writer (xiph_flac.h, xiph_ogg.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/tags/format.h"
#include "core/tags/id3_io.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

enum class XiphKind : uint8_t {
  kFlac = 0,  // native FLAC
  kOggVorbis = 1,
  kOggFlac = 2,
  kOggSpeex = 3,
  kOggOpus = 4,
};

// The largest body a FLAC metadata block can announce (24-bit length).
inline constexpr int64_t kFlacMaxBlock = 0xFFFFFF;

// One parsed Vorbis comment.
struct XiphComment {
  std::string vendor;  // bytes as stored, not checked as text
  TagMap fields;       // upper-case names; values in stored order
  std::vector<Picture> pictures;
  // For each picture, its whole stored field (NAME=value, the name in its
  // stored case), so a rewrite can carry it over byte for byte.
  std::vector<std::string> rawPics;
};

// A 32-bit little-endian number at off made of the bytes present (0 past the
// end).
uint32_t TlInt(std::span<const uint8_t> b, uint64_t off);

// Text of bytes: empty unless the whole is valid UTF-8, else up to the first
// NUL.
std::string TlString(std::span<const uint8_t> b);
// Strict standard base64 with "=" padding; empty on any fault.
std::vector<uint8_t> TlBase64(std::string_view text);
// The whole size of an ID3v2 tag at offset 0 (header and footer included),
// 10 when its size cannot be read, 0 when there is none.
int64_t Id3v2Size(const Id3Src& src);
// Offset of the first occurrence of `pattern` at or after `start`, or -1
// when none starts within kFrameSearchSpan bytes. Reads overlapping windows,
// never the whole span at once.
int64_t TlFind(const Id3Src& src, std::string_view pattern, int64_t start);

// Whether a field name keeps to the comment format's rule: not empty, bytes
// 0x20 to 0x7D, no "=".
bool XiphValidName(std::string_view name);
// Never fails: damaged fields are skipped.
XiphComment ParseXiph(std::span<const uint8_t> block);
// Text fields sorted by name, then the picture fields: `carried` byte for
// byte when given (even empty), else one METADATA_BLOCK_PICTURE per picture.
// `framing` appends the 0x01 that ends an Ogg Vorbis comment packet.
std::vector<uint8_t> RenderXiph(std::string_view vendor, const TagMap& tags,
                                const std::vector<Picture>& pictures, bool framing,
                                const std::vector<std::string>* carried);

// The picture of a PICTURE block's body; nothing when it does not parse.
// With PictureRead::kCounted its bytes are left out.
std::optional<Picture> ParseFLACPicture(std::span<const uint8_t> b,
                                        PictureRead pictures = PictureRead::kWhole);
// ParseFLACPicture(body, kCounted) of a body of `size` bytes from its first
// bytes `head`: the picture's bytes come last, so its fields alone tell
// whether they fit, and the bytes need not be read. Undecided (the outer
// optional empty) when the fields run past `head`.
std::optional<std::optional<Picture>> ParseFLACPictureHead(std::span<const uint8_t> head,
                                                           int64_t size);
std::vector<uint8_t> RenderFLACPicture(uint8_t type, std::string_view mime,
                                       std::string_view description, std::span<const uint8_t> data);

// The kind a file's content shows (reads at most two 1024-byte windows).
std::optional<XiphKind> XiphByContent(const Id3Src& src);
// The kinds an extension names, in the order to try them.
std::vector<XiphKind> XiphKindsByExt(std::string_view path);
// The file read as one kind; nothing when it does not hold that kind.
std::optional<Info> XiphReadKind(const Id3Src& src, XiphKind kind,
                                 PictureRead pictures = PictureRead::kWhole);
// The kinds of the extension first, then the kind of the content;
// ErrUnrecognized() when none reads.
Result<std::pair<Info, XiphKind>> XiphOpen(const Id3Src& src, std::string_view path,
                                           PictureRead pictures = PictureRead::kWhole);

bool XiphSniff(io::ReadableFile& f, std::span<const uint8_t> head);
Result<Info> XiphRead(io::ReadableFile& r, int64_t size,
                      PictureRead pictures = PictureRead::kWhole);
Status XiphWrite(const WriteSource& src, const Edit& e, const RewriteTo& to);

// The buffer of a search through a file by windows: room for a window
// without clearing it (a read fills what is looked at), grown as the
// windows grow.
class WindowBuffer {
 public:
  std::span<uint8_t> Room(size_t n) {
    if (n > size_) {
      data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      size_ = n;
    }
    return {data_.get(), n};
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// Runs fn over the file at path, which stays open for reading until fn
// returns.
Status WithSource(const std::string& path, const std::function<Status(const Id3Src&)>& fn);
// Hands the new content of `path` to `to` with the file's permission bits
// (0666 when they cannot be read).
Status ReplaceFile(const std::string& path, const RewriteTo& to,
                   const std::function<Status(TempWriter&)>& body);

}  // namespace sumbra::tags

// The frame every format plugs into: what a reader returns and a writer
// receives, the registry of formats with their content tests, detection and
// loading. Format units register themselves through the Register* functions
// below, each defined in its own unit; the registry calls them once, in the
// fixed order in which the content tests must run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

// What a reader returns. `tags` may be absent; Load makes it an empty map.
struct Info {
  std::optional<TagMap> tags;
  Properties props;
  std::vector<Picture> pictures;  // in file order
};

// What a writer receives: the complete new tag map (a key absent from it is
// removed from the file) and, when setPictures is set, the complete new
// picture list (otherwise the file's pictures stay as they are).
struct Edit {
  TagMap tags;
  std::vector<Picture> pictures;
  bool setPictures = false;
};

// Parses the file (positioned at 0) of `size` bytes without changing it. May
// fail with io::Eof()/io::UnexpectedEOF() (or an error wrapping them), which
// Load turns into ErrUnrecognized(). A reader may keep every picture whole
// whatever `pictures` asks; the count is the same.
using ReadFn = Result<Info> (*)(io::ReadableFile& r, int64_t size, PictureRead pictures);
// How far the readers of formats framed by a marker or a frame header (MPEG,
// FLAC, Ogg, Monkey's Audio) look for it past a file's leading tags, and the
// Ogg reader for the last page before its end (the last frame of an MPEG
// stream is searched for back to its first). A file that shows no frame
// within that span though it goes on past it is refused (ErrUnrecognized)
// rather than read to its end: a large file of zeros under an audio name
// costs a few MiB of reads, not its size. Real files start their audio right
// after their tags.
inline constexpr int64_t kFrameSearchSpan = int64_t(8) << 20;

// The file that a writer rewrites, open already: the load that decided the
// edit read it, and the writer's own parse and its copies read it again
// through the same descriptor and block cache. `file` (its Name() is `path`)
// holds `size` bytes; `mode` is its permission bits, which its new content
// keeps.
struct WriteSource {
  io::ReadableFile& file;
  int64_t size = 0;
  mode_t mode = 0;
  const std::string& path;
};
// Hands the new content of the file to `to` (the safe rewrite of id3_io.h
// for the file itself).
using WriteFn = Status (*)(const WriteSource& src, const Edit& e, const RewriteTo& to);
// A content test: the open file (its Name() is the path) and up to 64 head
// bytes. It may read further in the file; Detect seeks back to 0 after it.
using SniffFn = bool (*)(io::ReadableFile& f, std::span<const uint8_t> head);

struct Format {
  std::string name;
  ReadFn read = nullptr;
  WriteFn write = nullptr;  // may be absent
};

// The APE tag at the end of an MPEG file, as the APE hook reads it.
struct ApeFound {
  TagMap tags;
  std::vector<Picture> pictures;
  int64_t start = -1;
  bool found = false;
};

// Operations that one format lends another without either depending on the
// other's unit. Absent until installed; callers use them only when present.
struct Hooks {
  // Reads the APE tag that ends at `end`.
  Result<ApeFound> (*apeReadHook)(io::ReadableFile& r, int64_t end) = nullptr;
  // A new APE tag's bytes; empty when it would hold no item.
  std::vector<uint8_t> (*apeRenderHook)(const TagMap& tags,
                                        const std::vector<Picture>& pictures) = nullptr;
  // The map of an ID3v2 tag at the start of a FLAC file, when it has a frame.
  std::optional<TagMap> (*flacID3v2Tags)(io::ReadableFile& r, int64_t size) = nullptr;
  // The map of the 128 bytes of an ID3v1 tag, when it is one and not empty.
  std::optional<TagMap> (*flacID3v1Tags)(std::span<const uint8_t> bytes) = nullptr;
};

struct Registry {
  // Lower-case extension with its dot to format.
  std::unordered_map<std::string, const Format*> formatsByExt;
  // Content tests in the order they run.
  std::vector<std::pair<SniffFn, const Format*>> sniffers;
  Hooks hooks;
  std::vector<std::unique_ptr<Format>> owned;
};

// Enters a format under each of its extensions and appends its content test.
void Register(Registry& reg, Format f, std::initializer_list<std::string_view> exts, SniffFn test);

// The registry, filled on first use and read-only afterwards.
const Registry& Formats();

// Registration of each format, in the order their content tests run. Each is
// defined in its format's unit; a format that has not landed yet registers
// nothing there.
void RegisterMonkeysAudio(Registry& reg);  // apefile.cc   ".ape"
void RegisterWavPack(Registry& reg);       // apefile.cc   ".wv"
void RegisterMusepack(Registry& reg);      // apefile.cc   ".mpc"
void InstallApeHooks(Hooks& hooks);        // apetag.cc    APE tags of MPEG files
void InstallFlacId3Hooks(Hooks& hooks);    // flac_id3.cc  ID3 tags of FLAC files
void RegisterDsf(Registry& reg);           // id3_dsf.cc   ".dsf"
void RegisterMpeg(Registry& reg);          // id3_mpeg.cc  ".mp3", ".mp2", ".aac"
void RegisterWav(Registry& reg);           // id3_riff.cc  ".wav"
void RegisterAiff(Registry& reg);          // id3_riff.cc  ".aif", ".aiff", ".afc", ".aifc"
void RegisterMp4(Registry& reg);           // mp4.cc       ".m4a", ".mp4", …
void RegisterFlacOgg(Registry& reg);       // xiph.cc      ".flac", ".ogg", ".oga", ".opus", ".spx"

// Classes of extensions whose formats defer to one another.
enum class ExtClass { kNone, kMpeg, kWav, kAiff };
ExtClass Id3ExtOwner(std::string_view name);

// The first format whose content test says yes, or null.
const Format* DetectHead(io::ReadableFile& f, std::span<const uint8_t> head);
// Content tests, then the extension of `path`; ErrUnrecognized() otherwise.
Result<const Format*> Detect(io::ReadableFile& f, const std::string& path);

struct Loaded {
  Info info;
  const Format* format = nullptr;
};
// Opens, detects and reads a file; an end of file met while reading becomes
// ErrUnrecognized(). The tag map is always present and props.Images counts
// the pictures.
Result<Loaded> Load(const std::string& path);
// Load's steps after opening, over any file (a buffer in tests and fuzzers).
Result<Loaded> LoadFile(io::ReadableFile& f, const std::string& path,
                        PictureRead pictures = PictureRead::kWhole);

// MIME type of image bytes by their signature ("image/jpeg" by default).
std::string ImageMIME(std::span<const uint8_t> data);

}  // namespace sumbra::tags

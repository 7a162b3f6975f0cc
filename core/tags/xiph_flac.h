// Native FLAC files (https://xiph.org/flac/format.html): an optional ID3v2
// tag, "fLaC", a chain of metadata blocks, the audio frames and optional tags
// at the end. Tags come from the first VORBIS_COMMENT block (or, when it holds
// no field, from the ID3 tags), pictures from the PICTURE blocks, properties
// from STREAMINFO. A rewrite replaces the comment (and the pictures when
// asked), ends the chain with a PADDING block and keeps every other byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/tags/format.h"
#include "core/tags/id3_io.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

// Metadata block types the file layer treats specially.
inline constexpr uint8_t kFlacStreamInfo = 0;
inline constexpr uint8_t kFlacPadding = 1;
inline constexpr uint8_t kFlacSeekTable = 3;
inline constexpr uint8_t kFlacComment = 4;
inline constexpr uint8_t kFlacPicture = 6;
inline constexpr uint8_t kFlacLastBlock = 0x80;

// "bloc FLAC trop grand (16 Mo au plus)": a block body its 24-bit length
// cannot express.
const Error& ErrFlacBlockTooLarge();

struct FlacBlock {
  uint8_t typ = 0;
  std::vector<uint8_t> data;   // the body
  std::optional<Picture> pic;  // for a PICTURE block
};

// The layout a scan finds.
struct FlacFile {
  bool hasID3v2 = false;
  int64_t id3v1 = -1;       // offset of an ID3v1 tag at the end, or -1
  int64_t flacStart = 0;    // just after "fLaC": the first block header
  int64_t streamStart = 0;  // just after the last metadata block
  // The blocks a rewrite keeps or replaces, in file order: no PADDING, no
  // VORBIS_COMMENT after the first, no PICTURE that does not parse.
  std::vector<FlacBlock> blocks;
  std::vector<uint8_t> comment;  // body of the first VORBIS_COMMENT block
  bool hasComment = false;

  // The pictures move out of the blocks: the layout is done with.
  Info ToInfo(const Id3Src& src) &&;
  // The ID3 tags the file falls back on, through the registry's hooks.
  std::optional<TagMap> Id3Tags(const Id3Src& src) const;
};

// Nothing when the file is no FLAC file. With PictureRead::kCounted the
// pictures' bytes are neither read nor kept (a layout for reading only).
std::optional<FlacFile> ScanFLAC(const Id3Src& src, PictureRead pictures = PictureRead::kWhole);
Properties FlacProps(std::span<const uint8_t> streamInfo, int64_t audioBytes);
// The body length of the PADDING block that ends a rewritten chain: what the
// old metadata area leaves free when that is reasonable, else 4096.
int64_t FlacPaddingSize(int64_t oldArea, int64_t newBlocks, int64_t fileSize);
// A rewrite worked out from the file, before anything is written.
struct FlacRewrite {
  int64_t flacStart = 0;        // bytes before it are copied as they are
  int64_t streamStart = 0;      // bytes from it on are copied as they are
  std::vector<uint8_t> blocks;  // the new metadata blocks, PADDING header last
  int64_t padding = 0;          // zero bytes after them
};
Result<FlacRewrite> PlanFlacRewrite(const Id3Src& src, const Edit& e);
Status WriteFlacBody(const Id3Src& src, const FlacRewrite& plan, TempWriter& w);
// The rewrite of the open file `src` (its permission bits `mode`), and of
// the file at `path`, which it opens for itself.
Status WriteFLAC(const Id3Src& src, mode_t mode, const Edit& e, const RewriteTo& to);
Status WriteFLAC(const std::string& path, const Edit& e, const RewriteTo& to);

}  // namespace sumbra::tags

// The ID3 tags that FLAC files fall back on when their comment holds no
// field: an ID3v2 tag at the start, else an ID3v1 tag at the end. Only their
// text is taken; pictures never are, and a rewrite carries both tags over as
// they are.
#include "core/tags/format.h"
#include "core/tags/id3_v1.h"
#include "core/tags/id3_v2.h"

namespace sumbra::tags {

namespace {

std::optional<TagMap> FlacID3v2Tags(io::ReadableFile& r, int64_t size) {
  auto tag = Id3ReadTag(r, 0, size);
  if (!tag || tag->frames.empty()) return std::nullopt;
  return tag->Properties();
}

std::optional<TagMap> FlacID3v1Tags(std::span<const uint8_t> b) {
  if (b.size() != kId3v1Size || b[0] != 'T' || b[1] != 'A' || b[2] != 'G') return std::nullopt;
  Id3v1 tag = ParseID3v1(b);
  if (tag.IsEmpty()) return std::nullopt;
  return tag.Properties();
}

}  // namespace

void InstallFlacId3Hooks(Hooks& hooks) {
  hooks.flacID3v2Tags = FlacID3v2Tags;
  hooks.flacID3v1Tags = FlacID3v1Tags;
}

}  // namespace sumbra::tags

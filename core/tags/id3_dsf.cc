/*
 * Reads and rewrites DSF files. Id3LoadDsf checks the first 92 bytes, keeps the DSD chunk and the
 * fmt body, and reads the ID3v2 tag that the first chunk points to; reader and writer both start
 * from the Id3Dsf it returns. The writer edits that tag in memory, then lists pieces, either new
 * bytes or ranges copied from the source, for Id3Rewrite. It patches the size at offset 12 and the
 * pointer at offset 20 together, since the next load finds the tag through them.
 */
#include "core/tags/id3_dsf.h"

#include <cmath>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/tags/id3_apic.h"
#include "core/tags/id3_strings.h"
#include "core/tags/props_math.h"

namespace sumbra::tags {

namespace {

constexpr int64_t kMinHead = 40;
constexpr int64_t kFmtAt = 40;
constexpr uint64_t kFmtSize = 52;

// A little-endian field of the fmt body at an offset of the file; 0 when it
// lies beyond the bytes read.
uint64_t Field(const std::vector<uint8_t>& fmt, int64_t fileOff, int width) {
  // A 58-byte head leaves 18 bytes in fmt: the field at offset 52 gives at = 12 and fits, while
  // the one at 56 gives 16 + 4 > 18 and reads as 0.
  const size_t at = static_cast<size_t>(fileOff - kFmtAt);
  if (at + width > fmt.size()) return 0;
  return width == 4 ? LoadU32le(fmt.data() + at) : LoadU64le(fmt.data() + at);
}

}  // namespace

Properties Id3Dsf::Props() const {
  Properties p;
  const uint32_t channels = static_cast<uint32_t>(Field(fmt, 52, 4));
  const uint32_t rate = static_cast<uint32_t>(Field(fmt, 56, 4));
  const uint32_t bits = static_cast<uint32_t>(Field(fmt, 60, 4));
  const uint64_t samples = Field(fmt, 64, 8);
  p.Channels = channels;
  p.SampleRate = rate;
  p.BitRate = Low32(std::floor(double(uint32_t(rate * bits * channels)) / 1000 + 0.5));
  if (rate != 0) {
    // Whole milliseconds, held in 32 bits.
    const uint32_t ms = Low32(std::floor(double(samples) * 1000 / rate + 0.5));
    p.Length = MsLength(ms);
  }
  return p;
}

Result<Id3Dsf> Id3LoadDsf(io::ReadableFile& r, int64_t size) {
  Id3Src src(r, size);
  std::vector<uint8_t> h = src.At(0, kDsfHeadSize);
  // The 40-byte minimum comes first because the loads up to offset 32 and the fmt name at 28 read
  // h without further checks.
  if (static_cast<int64_t>(h.size()) < kMinHead || AsText(h).substr(0, 4) != "DSD " ||
      LoadU64le(h.data() + 4) != uint64_t(kDsfChunkSize)) {
    return ErrUnrecognized();
  }
  Id3Dsf d;
  d.fileSize = LoadU64le(h.data() + 12);
  d.metaOff = LoadU64le(h.data() + 20);
  // The declared size may be smaller than the file, which leaves trailing bytes, but not larger.
  // This bound also keeps the later casts of both values to int64_t in range.
  if (d.metaOff > d.fileSize || d.fileSize > uint64_t(size) || AsText(h).substr(28, 4) != "fmt " ||
      LoadU64le(h.data() + 32) != kFmtSize) {
    return ErrUnrecognized();
  }
  d.fmt.assign(h.begin() + kFmtAt, h.end());
  d.head.assign(h.begin(), h.begin() + kDsfChunkSize);
  if (d.metaOff != 0) {
    auto tag = Id3ReadTag(r, static_cast<int64_t>(d.metaOff), size);
    if (!tag) return tag.error();
    d.v2 = std::move(*tag);
    d.hasV2File = true;
  }
  return d;
}

Result<Info> Id3DsfRead(io::ReadableFile& r, int64_t size, PictureRead) {
  auto d = Id3LoadDsf(r, size);
  if (!d) return d.error();
  Info info;
  info.tags = d->v2.Properties();
  info.props = d->Props();
  info.pictures = Id3ApicPictures(d->v2);
  return info;
}

Status Id3DsfWrite(const WriteSource& src, const Edit& e, const RewriteTo& to) {
  auto loaded = Id3LoadDsf(src.file, src.size);
  if (!loaded) return loaded.error();
  Id3Dsf& d = *loaded;
  const uint64_t minSize = uint64_t(kDsfHeadSize);
  // Writing asks for more than reading: the rewrite copies from byte 28 up to the tag's place, so
  // a place below 92 would cut into the fmt chunk.
  if (d.fileSize < minSize || (d.metaOff != 0 && d.metaOff < minSize)) return ErrUnrecognized();

  if (e.setPictures) {
    Id3ReplaceApic(d.v2, e.pictures);
  } else {
    d.v2.SetProperties(e.tags);
  }
  // A new tag gets the padding of a new tag; one read from the file keeps
  // the file's size for its padding rule (set by the read).
  if (!d.hasV2File) d.v2.fileSize = 0;

  const int64_t declared = static_cast<int64_t>(d.fileSize);
  // An existing tag is replaced where it starts; a first tag goes to the declared end, so a file
  // that declares 192 bytes and no metadata gets it at 192.
  const int64_t place = d.metaOff != 0 ? static_cast<int64_t>(d.metaOff) : declared;
  std::vector<uint8_t> head = d.head;
  std::vector<Id3Piece> pieces;
  if (!d.v2.frames.empty()) {
    auto tag = d.v2.Render();
    if (!tag) return tag.error();
    StoreU64le(head.data() + 12, uint64_t(place) + tag->size());
    StoreU64le(head.data() + 20, uint64_t(place));
    pieces.push_back(Id3Piece::Bytes(std::move(head)));
    pieces.push_back(Id3Piece::Copy(kDsfChunkSize, place - kDsfChunkSize));
    pieces.push_back(Id3Piece::Bytes(std::move(*tag)));
    // Bytes after the declared end stay after the new tag.
    if (src.size > declared) pieces.push_back(Id3Piece::Copy(declared, src.size - declared));
  } else {
    // No frame left: the metadata chunk, and anything after it, goes.
    StoreU64le(head.data() + 12, uint64_t(place));
    StoreU64le(head.data() + 20, 0);
    pieces.push_back(Id3Piece::Bytes(std::move(head)));
    pieces.push_back(Id3Piece::Copy(kDsfChunkSize, place - kDsfChunkSize));
  }
  return Id3Rewrite(src, pieces, to);
}

bool Id3DsfSniff(io::ReadableFile& f, std::span<const uint8_t> head) {
  // A file whose extension belongs to MPEG, WAV or AIFF is left to those formats even when its
  // bytes begin with the DSD mark.
  if (Id3ExtOwner(f.Name()) != ExtClass::kNone) return false;
  return AsText(head).substr(0, 4) == "DSD ";
}

void RegisterDsf(Registry& reg) {
  Register(reg, Format{"DSF", Id3DsfRead, Id3DsfWrite}, {".dsf"}, Id3DsfSniff);
}

}  // namespace sumbra::tags

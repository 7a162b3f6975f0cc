/*
 * Reads and rewrites WAV (RIFF, little-endian) and AIFF (FORM, big-endian) files as a flat list of
 * chunks. The Id3Riff constructor walks the file once and records where the chunks lie; the
 * loaders take the first ID3 chunk and, for WAV, the first INFO list, and the readers build tags,
 * pictures and properties from them. A write edits those objects, removes the old chunks, appends
 * the rendered ones and hands the result of Pieces() to Id3Rewrite. Removal has to come before
 * appending, because AppendChunk aligns a new chunk by the length of what is left.
 */
#include "core/tags/id3_riff.h"

#include <algorithm>
#include <cmath>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/base/text.h"
#include "core/tags/id3_apic.h"
#include "core/tags/id3_strings.h"
#include "core/tags/props_math.h"

namespace sumbra::tags {

namespace {

// A four-letter name and a 32-bit size, which does not count these eight bytes or a pad byte.
constexpr int64_t kChunkHeader = 8;
constexpr int64_t kPadProbe = 5;  // a pad byte and the next chunk's name

struct InfoPair {
  std::string_view id, key;
};
// RIFF INFO ids and the tag keys they stand for, one to one.
constexpr InfoPair kInfoTable[] = {
    {"IPRD", "ALBUM"},         {"IENG", "ARRANGER"},  {"IART", "ARTIST"},
    {"IBSU", "ARTISTWEBPAGE"}, {"IBPM", "BPM"},       {"ICMT", "COMMENT"},
    {"IMUS", "COMPOSER"},      {"ICOP", "COPYRIGHT"}, {"ICRD", "DATE"},
    {"PRT1", "DISCSUBTITLE"},  {"ITCH", "ENCODEDBY"}, {"ISFT", "ENCODING"},
    {"IDIT", "ENCODINGTIME"},  {"IGNR", "GENRE"},     {"ISRC", "ISRC"},
    {"IPUB", "LABEL"},         {"ILNG", "LANGUAGE"},  {"IWRI", "LYRICIST"},
    {"IMED", "MEDIA"},         {"ISTR", "PERFORMER"}, {"ICNT", "RELEASECOUNTRY"},
    {"IEDT", "REMIXER"},       {"INAM", "TITLE"},     {"IPRT", "TRACKNUMBER"},
};

// An id outside the table gives an empty view, which Properties() takes as "no tag key" and skips.
std::string_view KeyOfInfo(std::string_view id) {
  for (const auto& p : kInfoTable) {
    if (p.id == id) return p.key;
  }
  return {};
}

std::string_view InfoOfKey(std::string_view key) {
  for (const auto& p : kInfoTable) {
    if (p.key == key) return p.id;
  }
  return {};
}

// Space counts as a name character, since names such as "fmt " are filled up with it.
bool NameChar(uint8_t b) { return b >= 0x20 && b <= 0x7F; }

// Looks at the first four bytes alone, so a whole chunk header can be passed in.
bool ValidName(std::span<const uint8_t> b) {
  return b.size() >= 4 && std::all_of(b.begin(), b.begin() + 4, NameChar);
}

// Both spellings are read and removed; a written chunk is always named "ID3 ".
bool IsID3Chunk(const Id3Chunk& c) { return c.name == "ID3 " || c.name == "id3 "; }

void PutU32(std::vector<uint8_t>& out, uint32_t v, bool big) {
  uint8_t b[4];
  big ? StoreU32be(b, v) : StoreU32le(b, v);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

Id3Riff::Id3Riff(io::ReadableFile& r, int64_t size, bool big) : src_(r, size), big_(big) {
  int64_t pos = kRiffFormHeader;
  while (pos + kChunkHeader <= size) {
    std::vector<uint8_t> h = src_.At(pos, kChunkHeader);
    if (h.size() < size_t(kChunkHeader) || !ValidName(h)) break;
    const uint32_t n = U32(std::span<const uint8_t>(h).subspan(4));
    // The sum is made in 64 bits, so a size near 4 GiB fails the check below instead of wrapping
    // round to a small offset.
    const int64_t end = pos + kChunkHeader + n;
    if (end > size) break;  // it and everything after it are trailing bytes
    Id3Chunk c;
    c.name.assign(h.begin(), h.begin() + 4);
    c.off = pos + kChunkHeader;
    c.size = n;
    // Alignment goes by the offset in the file: data at 20 with size 5 ends at 25, and a zero byte
    // there is taken as padding, so the next chunk starts at 26. Without a pad byte the next chunk
    // is read from the odd offset, which keeps files readable whose writer left the padding out.
    if (end % 2 == 1) {
      // A non-zero byte after odd data is a pad byte only when a plausible
      // chunk name follows it.
      std::vector<uint8_t> p = src_.At(end, kPadProbe);
      if (!p.empty() && (p[0] == 0 || (p.size() == size_t(kPadProbe) &&
                                       ValidName(std::span<const uint8_t>(p).subspan(1))))) {
        c.padOrig = 1;
      }
    }
    pos = end + c.padOrig;
    chunks_.push_back(std::move(c));
  }
  // Taken from the chunks as read. Later removals and appends change the list, but the trailing
  // bytes still start here in the source file.
  if (!chunks_.empty()) {
    const Id3Chunk& last = chunks_.back();
    tail_ = last.off + last.size + last.padOrig;
  }
}

// Reads in the byte order of the form: 258 is 00 00 01 02 in AIFF and 02 01 00 00 in WAV. A span
// shorter than four bytes is read as far as it goes.
uint32_t Id3Riff::U32(std::span<const uint8_t> b) const {
  const size_t n = std::min<size_t>(b.size(), 4);
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (big_) {
      v = (v << 8) | b[i];
    } else {
      v |= uint32_t(b[i]) << (8 * i);
    }
  }
  return v;
}

// A limit of 0 or less, or one past the chunk's size, means the whole chunk. Data held in memory
// for an appended chunk is returned whole whatever the limit.
std::vector<uint8_t> Id3Riff::ChunkData(const Id3Chunk& c, int64_t limit) const {
  if (c.data) return *c.data;
  const int64_t n = limit <= 0 || limit >= int64_t(c.size) ? int64_t(c.size) : limit;
  return src_.At(c.off, n);
}

// The length of the form as it would be written now, pads included and trailing bytes left out.
int64_t Id3Riff::Length() const {
  int64_t n = kRiffFormHeader;
  for (const auto& c : chunks_) n += c.Total();
  return n;
}

void Id3Riff::AppendChunk(const std::string& name, std::vector<uint8_t> data) {
  // A file in which no chunk could be read never gets one.
  if (chunks_.empty()) return;
  // The new chunk has to start at an even offset, so an odd length is mended at the last chunk: a
  // pad byte it has is dropped, otherwise one is added. A length of 45 becomes 44 or 46. The first
  // case arises when a removal shifts a padded chunk.
  if (Length() % 2 == 1) {
    Id3Chunk& last = chunks_.back();
    if (last.padOrig + last.padNew == 1) {
      last.padOrig = 0;
      last.padNew = 0;
    } else {
      last.padNew = 1;
    }
  }
  Id3Chunk c;
  c.name = name;
  c.size = static_cast<uint32_t>(data.size());
  // Odd data gets a pad byte that the size does not count, so 5 bytes are stored with size 5 and
  // take up 6.
  c.padNew = c.size & 1;
  c.data = std::move(data);
  chunks_.push_back(std::move(c));
  modified_ = true;
}

std::vector<Id3Piece> Id3Riff::Pieces() const {
  std::vector<Id3Piece> out;
  std::vector<uint8_t> head = src_.At(0, kRiffFormHeader);
  if (modified_ && !chunks_.empty() && head.size() >= size_t(kChunkHeader)) {
    // The form size starts at 4 for the form type, which follows the size field, and adds the
    // chunks with their headers and pads: chunks of 24 and 108 bytes give 136. Trailing bytes stay
    // outside it. In an unmodified file the stored size is kept as it was, even if it disagrees.
    int64_t total = 4;
    for (const auto& c : chunks_) total += c.Total();
    big_ ? StoreU32be(head.data() + 4, static_cast<uint32_t>(total))
         : StoreU32le(head.data() + 4, static_cast<uint32_t>(total));
  }
  out.push_back(Id3Piece::Bytes(std::move(head)));
  for (const auto& c : chunks_) {
    if (c.data) {
      std::vector<uint8_t> b(c.name.begin(), c.name.end());
      PutU32(b, c.size, big_);
      b.insert(b.end(), c.data->begin(), c.data->end());
      out.push_back(Id3Piece::Bytes(std::move(b)));
    } else {
      // The range starts at the chunk's header, so name, size and the original pad byte are copied
      // unchanged from the source.
      out.push_back(Id3Piece::Copy(c.off - kChunkHeader, kChunkHeader + c.size + c.padOrig));
    }
    if (c.padNew) out.push_back(Id3Piece::Bytes({0}));
  }
  out.push_back(Id3Piece::Copy(tail_, src_.Size() - tail_));
  return out;
}

// The flag tells whether a chunk was found, which may hold a tag without frames; the writers need
// it to know that there is something to remove. A tag that fails to read makes the whole call
// fail, without trying a later chunk.
Result<std::pair<Id3v2Tag, bool>> Id3Riff::FirstID3() const {
  for (const auto& c : chunks_) {
    if (!IsID3Chunk(c) || c.off < 0) continue;
    auto tag = Id3ReadTag(src_.File(), c.off, src_.Size());
    if (!tag) return tag.error();
    return std::pair{std::move(*tag), true};
  }
  return std::pair{Id3v2Tag{}, false};
}

Id3Info Id3ParseInfo(std::span<const uint8_t> d) {
  Id3Info info;
  const uint64_t len = d.size();
  // Skips the list type "INFO", which the caller has already checked.
  uint64_t pos = 4;
  while (pos < len) {
    if (len - pos < 8) break;
    const uint32_t size = LoadU32le(d.data() + pos + 4);
    // A size that runs past the end of the list stops the walk, and the fields read so far are
    // kept. A bad name skips just that field.
    if (size > len - pos - 8) break;
    auto id = d.subspan(pos, 4);
    if (ValidName(id)) {
      // UTF-8 up to the first zero byte; invalid text reads as empty.
      auto v = d.subspan(pos + 8, size);
      v = v.first(std::find(v.begin(), v.end(), uint8_t{0}) - v.begin());
      std::string_view s = AsText(v);
      info.fields[std::string(AsText(id))] = IsValidUTF8(s) ? std::string(s) : std::string();
    }
    // Fields are padded to even length: one at 4 with size 5 is followed by one at 4 + 8 + 5 + 1 =
    // 18.
    const uint64_t next = pos + 8 + size + (size & 1);
    if (next <= pos) break;
    pos = next;
  }
  return info;
}

// Ids without a tag key are left out here but stay in `fields`, so a rewrite keeps them.
TagMap Id3Info::Properties() const {
  TagMap m;
  for (const auto& [id, value] : fields) {
    std::string_view key = KeyOfInfo(id);
    if (!key.empty()) m[std::string(key)].push_back(value);
  }
  return m;
}

void Id3Info::SetProperties(const TagMap& tags) {
  // Properties() returns a map of its own, so erasing from `fields` does not disturb the loop. It
  // lists known ids alone, which is why unknown ones survive a replacement of the tags.
  for (const auto& [key, values] : Properties()) {
    auto it = tags.find(key);
    if (it == tags.end() || it->second.empty()) fields.erase(std::string(InfoOfKey(key)));
  }
  for (const auto& [key, values] : tags) {
    std::string_view id = InfoOfKey(key);
    // The list has room for one value per id: TITLE with "a" and "b" is stored as INAM "a". Keys
    // that have no id are passed over.
    if (!id.empty() && !values.empty()) fields[std::string(id)] = values.front();
  }
}

std::vector<uint8_t> Id3Info::Render() const {
  std::vector<uint8_t> out = {'I', 'N', 'F', 'O'};
  bool any = false;
  for (const auto& [id, value] : fields) {
    if (value.empty()) continue;
    any = true;
    out.insert(out.end(), id.begin(), id.end());
    // The size counts the closing zero but not the pad byte: "ab" is stored with size 3 and one
    // pad byte, "abc" with size 4 and none.
    PutU32(out, static_cast<uint32_t>(value.size() + 1), false);
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(0);
    if (out.size() % 2 == 1) out.push_back(0);
  }
  // Without a value to store the result is empty instead of a bare "INFO", and the writer then
  // adds no list.
  if (!any) return {};
  return out;
}

double Id3Float80(std::span<const uint8_t> b) {
  if (b.size() < 10) return 0;
  const int exponent = ((b[0] & 0x7F) << 8) | b[1];
  const uint64_t mantissa = LoadU64be(b.data() + 2);
  if ((exponent == 0 && mantissa == 0) || exponent == 0x7FFF) return 0;
  // The exponent's bias is 16383, and the mantissa is an integer with 63 bits after its point,
  // which together make 16446. For 44100 the exponent is 0x400E = 16398 and the mantissa 0xAC44 <<
  // 48, so the shift is 16398 - 16446 = -48.
  const double v = std::ldexp(double(mantissa), exponent - 16446);
  return (b[0] & 0x80) ? -v : v;
}

// The two sources are not merged: a single ID3v2 frame, even a picture, hides the INFO list.
TagMap Id3Wav::Tags() const {
  if (!v2.frames.empty()) return v2.Properties();
  if (!info.fields.empty()) return info.Properties();
  return {};
}

Properties Id3Wav::Props() const {
  Properties p;
  std::vector<uint8_t> fmt;
  uint32_t fmtSize = 0;
  bool haveFmt = false, haveStream = false;
  uint32_t streamLen = 0, factCount = 0;
  for (const auto& c : riff.Chunks()) {
    if (c.name == "fmt " && !haveFmt) {
      fmt = riff.ChunkData(c, kRiffMaxFormat);
      fmtSize = c.size;
      // The first data chunk that is not empty counts, and a pad byte read after it is part of the
      // stream length.
      haveFmt = true;
    } else if (c.name == "data" && !haveStream && c.size + c.padOrig != 0) {
      streamLen = static_cast<uint32_t>(c.size + c.padOrig);
      haveStream = true;
    } else if (c.name == "fact" && factCount == 0) {
      std::vector<uint8_t> b = riff.ChunkData(c, 4);
      if (b.size() >= 4) factCount = LoadU32le(b.data());
    }
  }
  if (!haveFmt || fmtSize < 16 || fmt.size() < 16 || !haveStream) return p;
  uint16_t format = LoadU16le(fmt.data());
  if (format == 0xFFFE) {
    // Extensible: the sub-format's first two bytes name the coding.
    if (fmtSize != 40 || fmt.size() < 26) return p;
    format = LoadU16le(fmt.data() + 24);
  }
  // PCM (1) and float (3) can be measured from the data size; other codings need the sample count
  // of a fact chunk, and without one the properties stay 0.
  if (format != 1 && format != 3 && factCount == 0) return p;
  const uint16_t channels = LoadU16le(fmt.data() + 2);
  const uint32_t rate = LoadU32le(fmt.data() + 4);
  const uint32_t byteRate = LoadU32le(fmt.data() + 8);
  const uint16_t bits = LoadU16le(fmt.data() + 14);
  p.Channels = channels;
  p.SampleRate = rate;
  uint32_t frames = factCount;
  // For PCM the data size wins over a fact chunk; for float it is the fallback. Bits are rounded
  // up to whole bytes, so 16-bit stereo takes 4 bytes a frame, and 176,400 bytes are 44,100
  // frames.
  if (format == 1 || (format == 3 && factCount == 0)) {
    frames = 0;
    // Read as signed, so 0 and values above 32767 give no frame count, and the division below
    // never has a zero divisor.
    if (int16_t(channels) > 0 && int16_t(bits) > 0) {
      frames = streamLen / (uint32_t(channels) * ((uint32_t(bits) + 7) / 8));
    }
  }
  if (frames != 0 && rate != 0) {
    const double ms = double(frames) * 1000 / rate;
    p.Length = MsLength(std::floor(ms + 0.5));
    // Bits per millisecond are kbit/s: 176,400 bytes in 1000 ms give 1411.
    p.BitRate = Low32(std::floor(double(streamLen) * 8 / ms + 0.5));
  } else if (byteRate != 0) {
    p.Length = MsLength(std::floor(double(streamLen) * 1000 / byteRate + 0.5));
    p.BitRate = Low32(std::floor(double(byteRate) * 8 / 1000 + 0.5));
  }
  return p;
}

Properties Id3Aiff::Props() const {
  Properties p;
  std::vector<uint8_t> comm;
  bool haveComm = false, haveSound = false;
  uint32_t soundLen = 0;
  for (const auto& c : riff.Chunks()) {
    if (c.name == "COMM" && !haveComm) {
      comm = riff.ChunkData(c, kRiffMaxFormat);
      haveComm = true;
    } else if (c.name == "SSND" && !haveSound && c.size + c.padOrig != 0) {
      soundLen = static_cast<uint32_t>(c.size + c.padOrig);
      haveSound = true;
    }
  }
  // Channels (2 bytes), frame count (4), sample size (2) and the 80-bit sample rate (10) make 18
  // bytes.
  if (comm.size() < 18 || !haveSound) return p;
  p.Channels = LoadU16be(comm.data());
  const uint32_t frames = LoadU32be(comm.data() + 2);
  const double rate = Id3Float80(std::span<const uint8_t>(comm).subspan(8, 10));
  // A rate below 1 Hz, or one that Id3Float80 gave as 0, leaves the sample rate 0, which also
  // keeps the division below from running.
  p.SampleRate = rate >= 1 ? Low32(std::floor(rate + 0.5)) : 0;
  if (frames != 0 && p.SampleRate != 0) {
    const double ms = double(frames) * 1000 / rate;
    p.Length = MsLength(std::floor(ms + 0.5));
    p.BitRate = Low32(std::floor(double(soundLen) * 8 / ms + 0.5));
  }
  return p;
}

Result<Id3Wav> Id3LoadWav(io::ReadableFile& r, int64_t size) {
  Id3Wav w{Id3Riff(r, size, false)};
  auto v2 = w.riff.FirstID3();
  if (!v2) return v2.error();
  w.v2 = std::move(v2->first);
  w.hasV2 = v2->second;
  for (const auto& c : w.riff.Chunks()) {
    if (c.name != "LIST" || c.size < 4) continue;
    // Reads four bytes first, so a list of another type is not loaded in full; the limit of 0
    // below then fetches the whole list.
    if (AsText(w.riff.ChunkData(c, 4)) != "INFO") continue;
    w.info = Id3ParseInfo(w.riff.ChunkData(c, 0));
    w.hasInfo = true;
    break;
  }
  return w;
}

Result<Id3Aiff> Id3LoadAiff(io::ReadableFile& r, int64_t size) {
  Id3Aiff a{Id3Riff(r, size, true)};
  auto v2 = a.riff.FirstID3();
  if (!v2) return v2.error();
  a.v2 = std::move(v2->first);
  a.hasV2 = v2->second;
  return a;
}

// The picture mode is ignored, and the pictures are returned in full in either mode.
Result<Info> Id3WavRead(io::ReadableFile& r, int64_t size, PictureRead) {
  auto w = Id3LoadWav(r, size);
  if (!w) return w.error();
  Info info;
  info.tags = w->Tags();
  info.props = w->Props();
  info.pictures = Id3ApicPictures(w->v2);
  return info;
}

Result<Info> Id3AiffRead(io::ReadableFile& r, int64_t size, PictureRead) {
  auto a = Id3LoadAiff(r, size);
  if (!a) return a.error();
  Info info;
  info.tags = a->v2.Properties();
  info.props = a->Props();
  info.pictures = Id3ApicPictures(a->v2);
  return info;
}

namespace {

// Replaces the ID3 chunks by one holding the tag, when it has a frame.
Status PutID3Chunk(Id3Riff& riff, Id3v2Tag& v2, bool hasV2) {
  // Removes all ID3 chunks, though just the first was loaded, so no older tag is left beside the
  // new one. Doing it first also keeps them out of the length measured below.
  if (hasV2) riff.RemoveIf(IsID3Chunk);
  if (v2.frames.empty()) return Ok();
  // The padding rule sees the size of the file that carries the tag; a tag
  // new to the file gets the padding of a new tag.
  v2.fileSize = hasV2 ? riff.Length() + (riff.Src().Size() - riff.Tail()) : 0;
  auto bytes = v2.Render();
  if (!bytes) return bytes.error();
  riff.AppendChunk("ID3 ", std::move(*bytes));
  return Ok();
}

}  // namespace

Status Id3WavWrite(const WriteSource& src, const Edit& e, const RewriteTo& to) {
  auto loaded = Id3LoadWav(src.file, src.size);
  if (!loaded) return loaded.error();
  Id3Wav& w = *loaded;
  if (e.setPictures) {
    // Tags kept only in the INFO list move into the ID3v2 tag that will
    // carry the pictures.
    if (w.v2.frames.empty() && !w.info.fields.empty() && !e.tags.empty()) {
      w.v2.SetProperties(e.tags);
    }
    Id3ReplaceApic(w.v2, e.pictures);
  } else {
    // A text edit goes into both places, so a file that had neither may end up with an ID3v2 tag
    // and an INFO list.
    w.info.SetProperties(e.tags);
    w.v2.SetProperties(e.tags);
  }
  if (Status st = PutID3Chunk(w.riff, w.v2, w.hasV2); !st) return st;
  // Lists of other types stay where they are. The new list is rendered from `info` after a picture
  // edit too, so it comes back at the end of the chunks, behind the ID3 chunk.
  if (w.hasInfo) {
    w.riff.RemoveIf([&](const Id3Chunk& c) {
      return c.name == "LIST" && AsText(w.riff.ChunkData(c, 4)) == "INFO";
    });
  }
  if (std::vector<uint8_t> list = w.info.Render(); !list.empty()) {
    w.riff.AppendChunk("LIST", std::move(list));
  }
  return Id3Rewrite(src, w.riff.Pieces(), to);
}

Status Id3AiffWrite(const WriteSource& src, const Edit& e, const RewriteTo& to) {
  auto loaded = Id3LoadAiff(src.file, src.size);
  if (!loaded) return loaded.error();
  Id3Aiff& a = *loaded;
  if (e.setPictures) {
    Id3ReplaceApic(a.v2, e.pictures);
  } else {
    a.v2.SetProperties(e.tags);
  }
  if (Status st = PutID3Chunk(a.riff, a.v2, a.hasV2); !st) return st;
  return Id3Rewrite(src, a.riff.Pieces(), to);
}

// An extension that belongs to a format class settles the matter; the content is looked at only
// when none owns it. Then "RIFF", four size bytes and "WAVE" have to open the file, which takes 12
// bytes of head.
bool Id3WavSniff(io::ReadableFile& f, std::span<const uint8_t> head) {
  switch (Id3ExtOwner(f.Name())) {
    case ExtClass::kMpeg:
    case ExtClass::kAiff:
      return false;
    case ExtClass::kWav:
      return true;
    case ExtClass::kNone:
      break;
  }
  std::string_view h = AsText(head);
  return h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WAVE";
}

bool Id3AiffSniff(io::ReadableFile& f, std::span<const uint8_t> head) {
  switch (Id3ExtOwner(f.Name())) {
    case ExtClass::kMpeg:
    case ExtClass::kWav:
      return false;
    case ExtClass::kAiff:
      return true;
    case ExtClass::kNone:
      break;
  }
  std::string_view h = AsText(head);
  return h.size() >= 12 && h.substr(0, 4) == "FORM" &&
         (h.substr(8, 4) == "AIFF" || h.substr(8, 4) == "AIFC");
}

void RegisterWav(Registry& reg) {
  Register(reg, Format{"WAV", Id3WavRead, Id3WavWrite}, {".wav"}, Id3WavSniff);
}

void RegisterAiff(Registry& reg) {
  Register(reg, Format{"AIFF", Id3AiffRead, Id3AiffWrite}, {".aif", ".aiff", ".afc", ".aifc"},
           Id3AiffSniff);
}

}  // namespace sumbra::tags

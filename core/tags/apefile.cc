#include "core/tags/apefile.h"

#include <algorithm>
#include <cmath>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/tags/id3_frames.h"
#include "core/tags/id3_io.h"
#include "core/tags/id3_strings.h"
#include "core/tags/props_math.h"

namespace sumbra::tags {

namespace {

constexpr int64_t kId3v2Header = 10;
constexpr size_t kSniffBytes = 1024;
constexpr int64_t kSearchWindow = int64_t(1) << 20;

// The end of a leading ID3v2 tag from the first (up to) 10 bytes of a file.
int64_t ID3v2End(std::span<const uint8_t> h, bool& found) {
  found = h.size() >= 3 && h[0] == 'I' && h[1] == 'D' && h[2] == '3';
  if (!found) return 0;
  if (h.size() < size_t(kId3v2Header)) return 0;
  if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return kId3v2Header;
  return kId3v2Header + Id3ReadSyncsafe(h.data() + 6) + ((h[5] & 0x10) ? 10 : 0);
}

}  // namespace

int64_t ApeLayout::StreamLength() const {
  int64_t end = apeFound ? apeAt : v1At >= 0 ? v1At : size;
  return std::max<int64_t>(0, end - id3v2End);
}

Info ApeLayout::TagsAndPictures() const {
  Info info;
  if (!ape.items.empty()) {
    info.tags = ape.Properties();
  } else if (v1At >= 0 && !v1.IsEmpty()) {
    info.tags = v1.Properties();
  } else {
    info.tags.emplace();
  }
  if (apeFound) info.pictures = ape.Pictures();
  return info;
}

Result<ApeLayout> ScanApeLayout(io::ReadableFile& r, int64_t size, bool lookForID3v2) {
  ApeLayout l;
  l.size = size;
  if (lookForID3v2) {
    auto h = Id3ReadAt(r, 0, kId3v2Header);
    if (!h) return h.error();
    l.id3v2End = ID3v2End(*h, l.hasID3v2);
  }
  if (size >= 131) {
    auto b = Id3ReadAt(r, size - 131, 8);
    if (!b) return b.error();
    if (b->size() == 8 && AsText(*b).substr(3, 3) == "TAG" && AsText(*b) != "APETAGEX") {
      l.v1At = size - 128;
    }
  } else if (size >= 128) {
    auto b = Id3ReadAt(r, size - 128, 3);
    if (!b) return b.error();
    if (AsText(*b) == "TAG") l.v1At = size - 128;
  }
  if (l.v1At >= 0) {
    auto b = Id3ReadAt(r, l.v1At, kId3v1Size);
    if (!b) return b.error();
    l.v1 = ParseApeV1(*b);
  }
  const int64_t end = l.v1At >= 0 ? l.v1At : size;
  auto t = ApeFindAt(r, end, size);
  if (!t) return t.error();
  if (t->found) {
    l.apeFound = true;
    l.ape = std::move(t->tag);
    l.apeAt = t->start;
    l.apeSize = end - t->start;
    l.apeCut = t->start;
    if (l.ape.header && t->start >= 0) {
      auto h = Id3ReadAt(r, t->start, 8);
      if (!h) return h.error();
      if (AsText(*h) != "APETAGEX") l.apeCut = t->start + kApeFooterSize;
    }
  }
  return l;
}

Result<std::vector<uint8_t>> HeadAfterID3v2(io::ReadableFile& r, int64_t n) {
  auto h = Id3ReadAt(r, 0, kId3v2Header);
  if (!h) return h.error();
  bool found = false;
  return Id3ReadAt(r, ID3v2End(*h, found), n);
}

Result<int64_t> FindForward(io::ReadableFile& r, int64_t size, std::string_view pattern,
                            int64_t from) {
  // Windows overlap by the pattern's length less one, so that a match across
  // a boundary is found.
  // One buffer serves every window, so a long search (a file of zeros)
  // costs its reads and a memchr per byte.
  const int64_t overlap = static_cast<int64_t>(pattern.size()) - 1;
  std::vector<uint8_t> buf(static_cast<size_t>(kSearchWindow + overlap));
  const int64_t end = std::min(size, from + kFrameSearchSpan);
  for (int64_t pos = from; pos >= 0 && pos < end; pos += kSearchWindow) {
    const int64_t want = std::min(kSearchWindow + overlap, size - pos);
    io::ReadResult rr = r.ReadAt(std::span(buf).first(static_cast<size_t>(want)), pos);
    if (rr.err && !Is(rr.err, io::Eof()) && !Is(rr.err, io::UnexpectedEOF())) return rr.err;
    size_t at = AsText(std::span(buf).first(rr.n)).find(pattern);
    if (at != std::string_view::npos) return pos + static_cast<int64_t>(at);
    if (static_cast<int64_t>(rr.n) < kSearchWindow) break;
  }
  return int64_t{-1};
}

void ApeLengthRule(Properties& p, uint64_t frames, double rate, int64_t bytes) {
  if (frames == 0 || rate == 0) return;
  const double ms = double(frames) * 1000 / rate;
  p.Length = MsLength(std::floor(ms + 0.5));
  p.BitRate = Low32(std::floor(double(bytes) * 8 / ms + 0.5));
}

namespace {

Result<Info> ReadFamily(io::ReadableFile& r, int64_t size, bool lookForID3v2,
                        Result<Properties> (*props)(io::ReadableFile&, const ApeLayout&)) {
  auto l = ScanApeLayout(r, size, lookForID3v2);
  if (!l) return l.error();
  Info info = l->TagsAndPictures();
  auto p = props(r, *l);
  if (!p) return p.error();
  info.props = *p;
  return info;
}

}  // namespace

Result<Info> ReadMonkey(io::ReadableFile& r, int64_t size, PictureRead) {
  return ReadFamily(r, size, true, MonkeyProps);
}
Result<Info> ReadWavPack(io::ReadableFile& r, int64_t size, PictureRead) {
  return ReadFamily(r, size, false, WavPackProps);
}
Result<Info> ReadMusepack(io::ReadableFile& r, int64_t size, PictureRead) {
  return ReadFamily(r, size, true, MusepackProps);
}

Status WriteApeFamily(const WriteSource& src, const Edit& e, bool lookForID3v2,
                      const RewriteTo& to) {
  auto scanned = ScanApeLayout(src.file, src.size, lookForID3v2);
  if (!scanned) return scanned.error();
  ApeLayout& l = *scanned;
  const bool hasV1 = l.v1At >= 0;

  if (e.setPictures) {
    // A cover needs an APE tag; a new one carries the file's tags too.
    if (!l.apeFound) l.ape.SetProperties(e.tags);
    l.ape.SetPictures(e.pictures);
  } else {
    if (hasV1) l.v1.SetProperties(e.tags);
    l.ape.SetProperties(e.tags);
  }
  std::vector<uint8_t> tail;
  if (!l.ape.items.empty()) tail = l.ape.Render();
  // An ID3v1 tag is kept (rendered anew) while it holds something; none is
  // ever created.
  if (hasV1 && !l.v1.IsEmpty()) {
    auto b = l.v1.Render();
    tail.insert(tail.end(), b.begin(), b.end());
  }

  const int64_t end = hasV1 ? l.v1At : l.size;
  int64_t cut = l.apeFound ? l.apeCut : end;
  if (l.apeFound && (cut < 0 || cut > end - kApeFooterSize)) cut = end - kApeFooterSize;
  cut = std::clamp<int64_t>(cut, 0, std::max<int64_t>(end, 0));
  return RewriteTail(src, cut, tail, to);
}

Status RewriteTail(const WriteSource& src, int64_t cut, std::span<const uint8_t> tail,
                   const RewriteTo& to) {
  if (src.size == cut + static_cast<int64_t>(tail.size())) {
    auto old = Id3ReadAt(src.file, cut, static_cast<int64_t>(tail.size()));
    if (!old && !tail.empty()) return old.error();
    if (old && std::equal(old->begin(), old->end(), tail.begin(), tail.end())) {
      return Ok();  // already in place: the file is not touched
    }
  }
  return to(src.mode, [&](TempWriter& w) -> Status {
    if (Status s = w.Copy(src.file, 0, cut); !s) return s;
    return w.Write(tail);
  });
}

bool SniffMonkey(io::ReadableFile& f, std::span<const uint8_t>) {
  auto b = HeadAfterID3v2(f, kSniffBytes);
  return b && AsText(*b).find("MAC ") != std::string_view::npos;
}

bool SniffWavPack(io::ReadableFile&, std::span<const uint8_t> head) {
  return AsText(head).substr(0, 4) == "wvpk";
}

bool SniffMusepack(io::ReadableFile& f, std::span<const uint8_t>) {
  auto b = HeadAfterID3v2(f, 4);
  if (!b) return false;
  std::string_view s = AsText(*b);
  return s == "MPCK" || s.substr(0, 3) == "MP+";
}

void RegisterMonkeysAudio(Registry& reg) {
  Register(reg,
           Format{"Monkey's Audio", ReadMonkey,
                  [](const WriteSource& src, const Edit& e, const RewriteTo& to) {
                    return WriteApeFamily(src, e, true, to);
                  }},
           {".ape"}, SniffMonkey);
}

void RegisterWavPack(Registry& reg) {
  Register(reg,
           Format{"WavPack", ReadWavPack,
                  [](const WriteSource& src, const Edit& e, const RewriteTo& to) {
                    return WriteApeFamily(src, e, false, to);
                  }},
           {".wv"}, SniffWavPack);
}

void RegisterMusepack(Registry& reg) {
  Register(reg,
           Format{"Musepack", ReadMusepack,
                  [](const WriteSource& src, const Edit& e, const RewriteTo& to) {
                    return WriteApeFamily(src, e, true, to);
                  }},
           {".mpc"}, SniffMusepack);
}

}  // namespace sumbra::tags

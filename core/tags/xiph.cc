// FLAC and Ogg files (Vorbis, Opus, Speex, FLAC): the Vorbis comment and FLAC
// picture codecs they share, and the format entry that tells them apart.
#include "core/tags/xiph.h"

#include <algorithm>

#include "core/base/byte_reader.h"
#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/base/encoding.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/tags/xiph_flac.h"
#include "core/tags/xiph_ogg.h"

namespace sumbra::tags {

namespace {

// The window that detection looks at, at the start and after an ID3v2 tag.
constexpr int64_t kSniffWindow = 1024;
// The search windows of TlFind: the first small (the pattern is usually at
// the start, and a reader's block cache holds it), each next one 16 times
// larger up to the last size, so that a long run without it (a file of
// zeros) costs few reads.
constexpr int64_t kFindWindow = 4096;
constexpr int64_t kFindLastWindow = int64_t(1) << 20;

bool Contains(std::span<const uint8_t> b, std::string_view pattern) {
  return AsText(b).find(pattern) != std::string_view::npos;
}

bool IsPictureName(std::string_view upper) {
  return upper == "METADATA_BLOCK_PICTURE" || upper == "COVERART";
}

}  // namespace

uint32_t TlInt(std::span<const uint8_t> b, uint64_t off) {
  uint32_t v = 0;
  for (uint64_t i = 0; i < 4 && off + i < b.size(); ++i) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

std::string TlString(std::span<const uint8_t> b) {
  std::string_view s = AsText(b);
  if (!IsValidUTF8(s)) return {};
  return std::string(s.substr(0, s.find('\0')));
}

std::vector<uint8_t> TlBase64(std::string_view text) {
  // A group whose third character is padding ends the data with one byte;
  // its fourth character is not looked at, so it counts as padding too.
  std::string s(text);
  if (s.size() >= 4 && s.size() % 4 == 0 && s[s.size() - 2] == '=') s.back() = '=';
  auto d = Base64Decode(s, B64::kStd);
  if (!d) return {};
  return std::move(*d);
}

int64_t Id3v2Size(const Id3Src& src) {
  auto h = src.At(0, 10);
  if (h.size() < 3 || AsText(h).substr(0, 3) != "ID3") return 0;
  if (h.size() < 10) return 10;
  int64_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (h[i] & 0x80) return 10;
    size = (size << 7) | h[i];
  }
  size += 10;
  if (h[5] & 0x10) size += 10;
  return size;
}

int64_t TlFind(const Id3Src& src, std::string_view pattern, int64_t start) {
  if (pattern.empty() || start < 0) return -1;
  const int64_t len = static_cast<int64_t>(pattern.size());
  const int64_t end = std::min(src.Size(), start + kFrameSearchSpan);
  // Consecutive windows overlap by len - 1 bytes, so a match across a window
  // boundary is still found. One buffer serves every window; only what a
  // read put in it is looked at, so nothing clears it first.
  WindowBuffer buf;
  for (int64_t off = start, window = kFindWindow; off < end;
       off += window, window = std::min(window * 16, kFindLastWindow)) {
    window = std::min(window, end - off);
    const size_t n = src.AtInto(off, buf.Room(static_cast<size_t>(len - 1 + window)));
    size_t i = AsText(buf.Room(n)).find(pattern);
    if (i != std::string_view::npos) return off + static_cast<int64_t>(i);
    if (static_cast<int64_t>(n) < window) break;
  }
  return -1;
}

bool XiphValidName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7D && c != '=';
  });
}

XiphComment ParseXiph(std::span<const uint8_t> block) {
  XiphComment out;
  const uint64_t size = block.size();
  // The vendor length and the field count are made of the bytes present
  // when the block ends inside them (the format's rule): TlInt, not the reader.
  const uint64_t vlen = TlInt(block, 0);
  if (size > 4) out.vendor.assign(AsText(block.subspan(4, std::min<uint64_t>(vlen, size - 4))));
  if (size < 8) return out;
  const uint64_t count = TlInt(block, 4 + vlen);
  if (count > (size - 8) / 4) return out;  // cannot be: the vendor alone
  ByteReader r(block);
  // The first field that runs past the block's end stops the reading.
  if (!r.Seek(vlen + 8)) return out;
  for (uint64_t i = 0; i < count; ++i) {
    auto len = r.U32le();
    if (!len) break;
    auto got = r.Bytes(*len);
    if (!got) break;
    std::span<const uint8_t> field = *got;

    std::string_view text = AsText(field);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name = ToUpperASCII(TlString(field.first(eq)));
    if (!XiphValidName(name)) continue;
    std::span<const uint8_t> value = field.subspan(eq + 1);
    if (IsPictureName(name)) {
      std::vector<uint8_t> raw = TlBase64(AsText(value));
      if (raw.empty()) continue;
      Picture pic;
      if (name == "METADATA_BLOCK_PICTURE") {
        auto p = ParseFLACPicture(raw);
        if (!p) continue;
        pic = std::move(*p);
      } else {
        pic.Type = 0;
        pic.MIME = "image/";
        pic.Data = std::move(raw);
      }
      out.pictures.push_back(std::move(pic));
      out.rawPics.emplace_back(text);
      continue;
    }
    std::string v = TlString(value);
    if (v.empty()) continue;
    out.fields[name].push_back(std::move(v));
  }
  return out;
}

std::vector<uint8_t> RenderXiph(std::string_view vendor, const TagMap& tags,
                                const std::vector<Picture>& pictures, bool framing,
                                const std::vector<std::string>* carried) {
  std::vector<std::string> fields;
  // The map is ordered by bytes, the order the fields are written in.
  for (const auto& [name, values] : tags) {
    if (!XiphValidName(name) || IsPictureName(ToUpperASCII(name))) continue;
    for (const auto& v : values) {
      if (!v.empty()) fields.push_back(name + "=" + v);
    }
  }
  if (carried) {
    fields.insert(fields.end(), carried->begin(), carried->end());
  } else {
    for (const auto& p : pictures) {
      fields.push_back("METADATA_BLOCK_PICTURE=" +
                       Base64Encode(RenderFLACPicture(p.Type, p.MIME, p.Description, p.Data)));
    }
  }
  ByteWriter w;
  w.U32le(static_cast<uint32_t>(vendor.size())).Text(vendor);
  w.U32le(static_cast<uint32_t>(fields.size()));
  for (const auto& f : fields) w.U32le(static_cast<uint32_t>(f.size())).Text(f);
  if (framing) w.U8(0x01);
  return w.Take();
}

namespace {

// The fields of a picture up to its bytes' length, which comes back; nothing
// when they run past the end of `r`.
std::optional<uint32_t> PictureFields(ByteReader& r, Picture& p) {
  auto type = r.U32be();
  if (!type) return std::nullopt;
  auto m = r.U32be();
  if (!m) return std::nullopt;
  auto mime = r.Bytes(*m);
  if (!mime) return std::nullopt;
  auto d = r.U32be();
  if (!d) return std::nullopt;
  auto description = r.Bytes(*d);
  if (!description || !r.Skip(16)) return std::nullopt;  // width, height, depth, colours
  auto n = r.U32be();
  if (!n) return std::nullopt;
  p.Type = static_cast<uint8_t>(std::min<uint32_t>(*type, 255));
  p.MIME = TlString(*mime);
  p.Description = TlString(*description);
  return *n;
}

}  // namespace

std::optional<Picture> ParseFLACPicture(std::span<const uint8_t> b, PictureRead pictures) {
  // Any part past the end refuses the whole picture.
  ByteReader r(b);
  Picture p;
  auto n = PictureFields(r, p);
  if (!n) return std::nullopt;
  auto data = r.Bytes(*n);
  if (!data) return std::nullopt;
  if (pictures == PictureRead::kWhole) p.Data.assign(data->begin(), data->end());
  return p;
}

std::optional<std::optional<Picture>> ParseFLACPictureHead(std::span<const uint8_t> head,
                                                           int64_t size) {
  ByteReader r(head);
  Picture p;
  auto n = PictureFields(r, p);
  if (!n) {
    if (static_cast<int64_t>(head.size()) < size) return std::nullopt;
    return std::optional<Picture>();
  }
  if (*n > size - r.Offset()) return std::optional<Picture>();
  return std::optional<Picture>(std::move(p));
}

std::vector<uint8_t> RenderFLACPicture(uint8_t type, std::string_view mime,
                                       std::string_view description,
                                       std::span<const uint8_t> data) {
  ByteWriter w;
  w.U32be(type).U32be(static_cast<uint32_t>(mime.size())).Text(mime);
  w.U32be(static_cast<uint32_t>(description.size())).Text(description);
  w.Zeros(16);  // width, height, depth, colours
  w.U32be(static_cast<uint32_t>(data.size())).Bytes(data);
  return w.Take();
}

std::optional<XiphKind> XiphByContent(const Id3Src& src) {
  auto head = src.At(0, kSniffWindow);
  const bool ogg = Contains(head, "OggS");
  if (ogg && Contains(head, "\x01vorbis")) return XiphKind::kOggVorbis;
  if (ogg && Contains(head, "fLaC")) return XiphKind::kOggFlac;
  // A native FLAC file may follow an ID3v2 tag.
  if (Contains(src.At(Id3v2Size(src), kSniffWindow), "fLaC")) return XiphKind::kFlac;
  if (ogg && Contains(head, "Speex   ")) return XiphKind::kOggSpeex;
  if (ogg && Contains(head, "OpusHead")) return XiphKind::kOggOpus;
  return std::nullopt;
}

std::vector<XiphKind> XiphKindsByExt(std::string_view path) {
  std::string ext = LowerPathExt(path, kAnySlash);
  if (ext == ".flac") return {XiphKind::kFlac};
  if (ext == ".ogg") return {XiphKind::kOggVorbis};
  // Ogg FLAC first: an .oga file is more often FLAC than Vorbis.
  if (ext == ".oga") return {XiphKind::kOggFlac, XiphKind::kOggVorbis};
  if (ext == ".spx") return {XiphKind::kOggSpeex};
  if (ext == ".opus") return {XiphKind::kOggOpus};
  return {};
}

std::optional<Info> XiphReadKind(const Id3Src& src, XiphKind kind, PictureRead pictures) {
  if (kind == XiphKind::kFlac) {
    auto layout = ScanFLAC(src, pictures);
    if (!layout) return std::nullopt;
    return std::move(*layout).ToInfo(src);
  }
  return ReadOgg(src, kind);
}

Result<std::pair<Info, XiphKind>> XiphOpen(const Id3Src& src, std::string_view path,
                                           PictureRead pictures) {
  for (XiphKind k : XiphKindsByExt(path)) {
    if (auto info = XiphReadKind(src, k, pictures)) return std::pair{std::move(*info), k};
  }
  if (auto k = XiphByContent(src)) {
    if (auto info = XiphReadKind(src, *k, pictures)) return std::pair{std::move(*info), *k};
  }
  return ErrUnrecognized();
}

bool XiphSniff(io::ReadableFile& f, std::span<const uint8_t>) {
  auto size = f.Size();
  if (!size) return false;
  return XiphByContent(Id3Src(f, *size)).has_value();
}

Result<Info> XiphRead(io::ReadableFile& r, int64_t size, PictureRead pictures) {
  auto opened = XiphOpen(Id3Src(r, size), r.Name(), pictures);
  if (!opened) return opened.error();
  return std::move(opened->first);
}

Status XiphWrite(const WriteSource& src, const Edit& e, const RewriteTo& to) {
  const Id3Src file(src.file, src.size);
  auto opened = XiphOpen(file, src.path);
  if (!opened) return opened.error();
  // Each writer reads the file again for itself, through the same cache.
  if (opened->second == XiphKind::kFlac) return WriteFLAC(file, src.mode, e, to);
  return WriteOgg(file, src.mode, opened->second, e, to);
}

Status WithSource(const std::string& path, const std::function<Status(const Id3Src&)>& fn) {
  auto f = io::Open(path);
  if (!f) return f.error();
  auto size = (*f)->Size();
  Status st = size ? fn(Id3Src(**f, *size)) : Status(size.error());
  (void)(*f)->Close();
  return st;
}

Status ReplaceFile(const std::string& path, const RewriteTo& to,
                   const std::function<Status(TempWriter&)>& body) {
  auto mode = PermBits(path);
  return to(mode ? *mode : 0666, body);
}

void RegisterFlacOgg(Registry& reg) {
  Register(reg, Format{"flac/ogg", XiphRead, XiphWrite}, {".flac", ".ogg", ".oga", ".opus", ".spx"},
           XiphSniff);
}

}  // namespace sumbra::tags

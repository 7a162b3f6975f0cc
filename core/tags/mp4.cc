// MP4 files: the atom tree and the items of the `ilst` atom.
// Layout of the item list: the iTunes metadata format (atoms `ilst`, `data`,
// `mean`, `name` under `moov`/`udta`/`meta`), on top of the ISO base media
// file format's boxes (ISO/IEC 14496-12).
#include "core/tags/mp4.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/base/charset.h"
#include "core/base/text.h"
#include "core/tags/id3_v1.h"

namespace sumbra::tags {

namespace {

constexpr std::string_view kITunesPrefix = "----:com.apple.iTunes:";

// Only these have their children parsed.
bool IsContainer(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kContainers = {
      "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd"};
  return std::find(kContainers.begin(), kContainers.end(), name) != kContainers.end();
}

// A `meta` written without version and flags starts directly with one of these.
bool IsMetaChild(std::string_view name) {
  return name == "hdlr" || name == "ilst" || name == "mhdr" || name == "ctry" || name == "lang";
}

}  // namespace

Mp4Kind Mp4KindOf(std::string_view name4) {
  static const std::unordered_map<std::string_view, Mp4Kind> kKinds = {
      {"----", Mp4Kind::kFreeform}, {"trkn", Mp4Kind::kTrack},   {"disk", Mp4Kind::kDisc},
      {"cpil", Mp4Kind::kFlag},     {"pgap", Mp4Kind::kFlag},    {"pcst", Mp4Kind::kFlag},
      {"shwm", Mp4Kind::kFlag},     {"tmpo", Mp4Kind::kInt16},   {"\251mvi", Mp4Kind::kInt16},
      {"\251mvc", Mp4Kind::kInt16}, {"hdvd", Mp4Kind::kInt16},   {"rate", Mp4Kind::kRate},
      {"tvsn", Mp4Kind::kInt32},    {"tves", Mp4Kind::kInt32},   {"cnID", Mp4Kind::kInt32},
      {"sfID", Mp4Kind::kInt32},    {"atID", Mp4Kind::kInt32},   {"geID", Mp4Kind::kInt32},
      {"cmID", Mp4Kind::kInt32},    {"plID", Mp4Kind::kInt64},   {"stik", Mp4Kind::kInt8},
      {"rtng", Mp4Kind::kInt8},     {"akID", Mp4Kind::kInt8},    {"gnre", Mp4Kind::kGenre},
      {"covr", Mp4Kind::kCover},    {"purl", Mp4Kind::kTextAny}, {"egid", Mp4Kind::kTextAny},
  };
  auto it = kKinds.find(name4);
  return it == kKinds.end() ? Mp4Kind::kText : it->second;
}

namespace {

using KeyTable = std::unordered_map<std::string, std::string>;

// Item name (bytes; \251 is the byte 0xA9, "©" in Latin-1) to tag-map key.
const KeyTable& Mp4Keys() {
  static const KeyTable keys = [] {
    KeyTable t = {
        {"\251nam", "TITLE"},
        {"\251ART", "ARTIST"},
        {"\251alb", "ALBUM"},
        {"\251cmt", "COMMENT"},
        {"\251gen", "GENRE"},
        {"\251day", "DATE"},
        {"\251wrt", "COMPOSER"},
        {"\251grp", "GROUPING"},
        {"aART", "ALBUMARTIST"},
        {"trkn", "TRACKNUMBER"},
        {"disk", "DISCNUMBER"},
        {"cpil", "COMPILATION"},
        {"tmpo", "BPM"},
        {"cprt", "COPYRIGHT"},
        {"\251lyr", "LYRICS"},
        {"\251too", "ENCODING"},
        {"\251enc", "ENCODEDBY"},
        {"soal", "ALBUMSORT"},
        {"soaa", "ALBUMARTISTSORT"},
        {"soar", "ARTISTSORT"},
        {"sonm", "TITLESORT"},
        {"soco", "COMPOSERSORT"},
        {"sosn", "SHOWSORT"},
        {"shwm", "SHOWWORKMOVEMENT"},
        {"pgap", "GAPLESSPLAYBACK"},
        {"pcst", "PODCAST"},
        {"catg", "PODCASTCATEGORY"},
        {"desc", "PODCASTDESC"},
        {"egid", "PODCASTID"},
        {"purl", "PODCASTURL"},
        {"tves", "TVEPISODE"},
        {"tven", "TVEPISODEID"},
        {"tvnn", "TVNETWORK"},
        {"tvsn", "TVSEASON"},
        {"tvsh", "TVSHOW"},
        {"\251wrk", "WORK"},
        {"\251mvn", "MOVEMENTNAME"},
        {"\251mvi", "MOVEMENTNUMBER"},
        {"\251mvc", "MOVEMENTCOUNT"},
        {"ownr", "OWNER"},
    };
    static constexpr std::pair<std::string_view, std::string_view> kFreeform[] = {
        {"MusicBrainz Track Id", "MUSICBRAINZ_TRACKID"},
        {"MusicBrainz Artist Id", "MUSICBRAINZ_ARTISTID"},
        {"MusicBrainz Album Id", "MUSICBRAINZ_ALBUMID"},
        {"MusicBrainz Album Artist Id", "MUSICBRAINZ_ALBUMARTISTID"},
        {"MusicBrainz Release Group Id", "MUSICBRAINZ_RELEASEGROUPID"},
        {"MusicBrainz Release Track Id", "MUSICBRAINZ_RELEASETRACKID"},
        {"MusicBrainz Work Id", "MUSICBRAINZ_WORKID"},
        {"MusicBrainz Album Release Country", "RELEASECOUNTRY"},
        {"MusicBrainz Album Status", "RELEASESTATUS"},
        {"MusicBrainz Album Type", "RELEASETYPE"},
    };
    static constexpr std::string_view kSameName[] = {
        "ARTISTS",   "ORIGINALDATE", "RELEASEDATE", "ASIN",     "LABEL",         "LYRICIST",
        "CONDUCTOR", "REMIXER",      "ENGINEER",    "PRODUCER", "DJMIXER",       "MIXER",
        "SUBTITLE",  "DISCSUBTITLE", "MOOD",        "ISRC",     "CATALOGNUMBER", "BARCODE",
        "SCRIPT",    "LANGUAGE",     "LICENSE",     "MEDIA",
    };
    for (auto [suffix, key] : kFreeform) {
      t.emplace(std::string(kITunesPrefix) + std::string(suffix), std::string(key));
    }
    for (auto key : kSameName) t.emplace(std::string(kITunesPrefix) + std::string(key), key);
    return t;
  }();
  return keys;
}

// The inverse of Mp4Keys: every key occurs there once.
const KeyTable& Mp4AtomForKey() {
  static const KeyTable inv = [] {
    KeyTable t;
    for (const auto& [name, key] : Mp4Keys()) t.emplace(key, name);
    return t;
  }();
  return inv;
}

// A text value: the bytes when they are valid UTF-8, otherwise an empty text
// (which still counts as a value).
std::string TextValue(std::span<const uint8_t> b) {
  std::string_view s = AsText(b);
  return IsValidUTF8(s) ? std::string(s) : std::string();
}

// The big-endian value of the (up to) `width` bytes at `pos`.
uint64_t LoadPartial(std::span<const uint8_t> b, size_t pos, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && pos + i < b.size(); ++i) v = (v << 8) | b[pos + i];
  return v;
}

// The first `width` bytes of a payload (fewer when it is shorter), as a
// signed number of that width.
int64_t SignedOf(std::span<const uint8_t> p, size_t width) {
  uint64_t v = LoadPartial(p, 0, width);
  switch (width) {
    case 2:
      return static_cast<int16_t>(static_cast<uint16_t>(v));
    case 4:
      return static_cast<int32_t>(static_cast<uint32_t>(v));
    default:
      return static_cast<int64_t>(v);
  }
}

// A number of a track or disc pair: 16 bits at `pos`, one byte when only that
// one is there, 0 when the payload ends before.
int64_t PairPart(std::span<const uint8_t> p, size_t pos) {
  if (p.size() >= pos + 2) return static_cast<int16_t>(LoadU16be(p.data() + pos));
  if (p.size() == pos + 1) return p[pos];
  return 0;
}

std::string PictureMIME(uint32_t type, std::span<const uint8_t> data) {
  switch (type) {
    case 0:
      return ImageMIME(data);
    case 12:
      return "image/gif";
    case 13:
      return "image/jpeg";
    case 14:
      return "image/png";
    case 27:
      return "image/bmp";
    default:
      return {};
  }
}

// Up to 8 bytes at `off` (fewer where the file ends), as Id3ReadAt reads
// them, without a buffer of their own: every atom header is such a read.
Result<std::span<const uint8_t>> Read8(io::ReadableFile& r, int64_t off, uint8_t (&b)[8]) {
  io::ReadResult rr = r.ReadAt(b, off);
  if (rr.err && !Is(rr.err, io::Eof()) && !Is(rr.err, io::UnexpectedEOF())) return rr.err;
  return std::span<const uint8_t>(b, rr.n);
}

// Parses the atom at `off`; returns where the next atom starts.
Result<int64_t> ParseAtom(io::ReadableFile& r, int64_t fileSize, int64_t off, int depth,
                          Mp4Atom& a) {
  a.off = off;
  auto markBad = [&] {
    a.bad = true;
    return fileSize;
  };
  if (depth > kMp4MaxDepth) return markBad();
  uint8_t hb[8];
  auto h = Read8(r, off, hb);
  if (!h) return h.error();
  if (h->size() < 8) return markBad();
  a.name.assign(h->begin() + 4, h->end());
  uint32_t s32 = LoadU32be(h->data());
  int64_t size = s32;
  if (s32 == 0) {
    size = fileSize - off;
  } else if (s32 == 1) {
    uint8_t xb[8];
    auto x = Read8(r, off + 8, xb);
    if (!x) return x.error();
    if (x->size() < 8) return markBad();
    size = static_cast<int64_t>(LoadU64be(x->data()));
    a.hdr = 16;
  }
  a.size = size;
  // fileSize - off cannot overflow: off lies inside the file.
  if (size < 8 || size > fileSize - off) return markBad();
  if (!IsContainer(a.name)) return off + size;

  int64_t pos = off + a.hdr;
  if (a.name == "meta") {
    uint8_t mb[8];
    auto m = Read8(r, pos, mb);
    if (!m) return m.error();
    bool bare = m->size() == 8 && IsMetaChild(AsText(m->subspan(4)));
    if (!bare) pos += 4;  // version and flags
  } else if (a.name == "stsd") {
    pos += 8;  // version, flags and entry count
  }
  const int64_t end = a.End();
  while (pos < end) {
    Mp4Atom c;
    auto next = ParseAtom(r, fileSize, pos, depth + 1, c);
    if (!next) return next.error();
    bool bad = c.bad;
    a.children.push_back(std::move(c));
    pos = *next;
    if (bad) break;
  }
  // Normally the atom's end; a child reaching past its parent carries the
  // position past it.
  return a.children.empty() ? end : pos;
}

}  // namespace

bool Mp4Atom::Valid() const {
  if (bad) return false;
  for (const auto& c : children) {
    if (!c.Valid()) return false;
  }
  return true;
}

std::vector<const Mp4Atom*> Mp4Atom::FindAll(std::string_view n) const {
  std::vector<const Mp4Atom*> out;
  auto walk = [&](const Mp4Atom& a, auto&& self) -> void {
    for (const auto& c : a.children) {
      if (c.name == n) out.push_back(&c);
      self(c, self);
    }
  };
  walk(*this, walk);
  return out;
}

const Mp4Atom* Mp4Atom::Child(std::string_view n) const {
  for (const auto& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

const Mp4Atom& Mp4File::Moov() const {
  for (const auto& a : atoms) {
    if (a.name == "moov") return a;
  }
  std::abort();  // Mp4Open refuses a file without one
}

int64_t Mp4File::MdatLength() const {
  int64_t total = 0;
  auto add = [&](const Mp4Atom& a) {
    // Sizes are each bounded by the file's length; the sum saturates.
    total = a.size > INT64_MAX - total ? INT64_MAX : total + a.size;
  };
  for (const auto& a : atoms) {
    if (a.name == "mdat") add(a);
    for (const Mp4Atom* m : a.FindAll("mdat")) add(*m);
  }
  return total;
}

Result<Mp4File> Mp4Open(io::ReadableFile& r, int64_t size) {
  Mp4File f;
  f.r = &r;
  f.size = size;
  int64_t off = 0;
  while (off <= size - 8) {  // a tail of fewer than 8 bytes is ignored
    Mp4Atom a;
    auto next = ParseAtom(r, size, off, 0, a);
    if (!next) return next.error();
    bool bad = a.bad;
    f.atoms.push_back(std::move(a));
    if (bad) break;
    off = *next;
  }
  // Damage after a sound `moov` only cuts the file there; damage before it,
  // or in a fragment, makes the file unusable.
  bool soundMoov = false;
  for (size_t i = 0; i < f.atoms.size(); ++i) {
    const Mp4Atom& a = f.atoms[i];
    if (!a.Valid()) {
      if (!soundMoov || a.name == "moof") return ErrUnrecognized();
      f.atoms.resize(i);
      break;
    }
    if (a.name == "moov") soundMoov = true;
  }
  if (!soundMoov) return ErrUnrecognized();
  return f;
}

Result<std::vector<Mp4Item>> Mp4Items(const Mp4File& f, PictureRead pictures) {
  std::vector<Mp4Item> items;
  const Mp4Atom* udta = f.Moov().Child("udta");
  const Mp4Atom* meta = udta ? udta->Child("meta") : nullptr;
  const Mp4Atom* ilst = meta ? meta->Child("ilst") : nullptr;
  if (!ilst) return items;
  for (const auto& c : ilst->children) {
    auto raw = Id3ReadAt(*f.r, c.off, c.size);
    if (!raw) return raw.error();
    items.push_back(Mp4ParseItem(c.name, std::move(*raw), pictures));
  }
  return items;
}

Mp4DataList Mp4Data(std::span<const uint8_t> body, int64_t wanted, bool freeform) {
  Mp4DataList out;
  size_t pos = 0;
  for (int index = 0; pos < body.size(); ++index) {
    int32_t size = static_cast<int32_t>(static_cast<uint32_t>(LoadPartial(body, pos, 4)));
    if (size < 12) break;
    size_t nameAt = std::min(body.size(), pos + 4);
    std::string_view name = AsText(body.subspan(nameAt, std::min<size_t>(4, body.size() - nameAt)));
    uint32_t type = static_cast<uint32_t>(LoadPartial(body, pos + 8, 4));
    size_t end = std::min(body.size(), pos + static_cast<size_t>(size));
    if (freeform && index < 2) {
      if (name != (index == 0 ? "mean" : "name")) break;
      size_t from = std::min(end, pos + 12);
      out.types.push_back(type);
      out.payloads.push_back(body.subspan(from, end - from));
    } else {
      if (name != "data") break;
      if (wanted == -1 || wanted == static_cast<int64_t>(type)) {
        size_t from = std::min(end, pos + 16);
        out.types.push_back(type);
        out.payloads.push_back(body.subspan(from, end - from));
      }
    }
    pos += static_cast<size_t>(size);
  }
  return out;
}

Mp4Item Mp4ParseItem(std::string_view name4, std::span<const uint8_t> raw) {
  return Mp4ParseItem(name4, std::vector<uint8_t>(raw.begin(), raw.end()));
}

Mp4Item Mp4ParseItem(std::string_view name4, std::vector<uint8_t>&& bytes, PictureRead pictures) {
  Mp4Item it;
  it.raw = std::move(bytes);
  const std::span<const uint8_t> raw = it.raw;
  it.name = charset::DecodeLatin1(name4);
  std::span<const uint8_t> body = raw.size() > 8 ? raw.subspan(8) : std::span<const uint8_t>();
  const Mp4Kind kind = Mp4KindOf(name4);
  auto number = [&](int64_t v) { it.vals.push_back(std::to_string(v)); };

  switch (kind) {
    case Mp4Kind::kText:
    case Mp4Kind::kTextAny: {
      Mp4DataList d = Mp4Data(body, kind == Mp4Kind::kText ? 1 : -1, false);
      for (auto p : d.payloads) it.vals.push_back(TextValue(p));
      it.valid = !d.payloads.empty();
      break;
    }
    case Mp4Kind::kFreeform: {
      Mp4DataList d = Mp4Data(body, -1, true);
      if (d.payloads.size() < 3) break;
      it.name = "----:" + TextValue(d.payloads[0]) + ":" + TextValue(d.payloads[1]);
      it.valid = true;
      if (d.types[2] == 1) {
        for (size_t i = 2; i < d.payloads.size(); ++i) it.vals.push_back(TextValue(d.payloads[i]));
      }
      break;
    }
    case Mp4Kind::kGenre: {
      it.name = "\302\251gen";  // "©gen" in UTF-8
      Mp4DataList d = Mp4Data(body, -1, false);
      if (d.payloads.empty()) break;
      int64_t n = SignedOf(d.payloads[0], 2);
      if (n < 1) break;
      it.vals.emplace_back(n <= kGenreCount ? Id3GenreName(n - 1) : std::string_view());
      it.valid = true;
      break;
    }
    case Mp4Kind::kCover: {
      Mp4DataList d = Mp4Data(body, -1, false);
      for (size_t i = 0; i < d.payloads.size(); ++i) {
        std::string mime = PictureMIME(d.types[i], d.payloads[i]);
        if (mime.empty()) continue;
        Picture p;
        p.Type = 3;
        p.MIME = std::move(mime);
        if (pictures == PictureRead::kWhole)
          p.Data.assign(d.payloads[i].begin(), d.payloads[i].end());
        it.pics.push_back(std::move(p));
      }
      it.valid = !it.pics.empty();
      break;
    }
    default: {
      Mp4DataList d = Mp4Data(body, -1, false);
      if (d.payloads.empty()) break;
      std::span<const uint8_t> p = d.payloads[0];
      it.valid = true;
      switch (kind) {
        case Mp4Kind::kTrack:
        case Mp4Kind::kDisc: {
          int64_t n = PairPart(p, 2), total = PairPart(p, 4);
          it.vals.push_back(std::to_string(n) + (total != 0 ? "/" + std::to_string(total) : ""));
          break;
        }
        case Mp4Kind::kFlag:
          it.vals.emplace_back(!p.empty() && p[0] != 0 ? "1" : "0");
          break;
        case Mp4Kind::kRate:
          if (d.types[0] == 1) {
            it.vals.push_back(TextValue(p));
          } else {
            number(SignedOf(p, 2));
          }
          break;
        case Mp4Kind::kInt16:
          number(SignedOf(p, 2));
          break;
        case Mp4Kind::kInt32:
          number(SignedOf(p, 4));
          break;
        case Mp4Kind::kInt64:
          number(SignedOf(p, 8));
          break;
        case Mp4Kind::kInt8:
          number(p.empty() ? 0 : p[0]);
          break;
        default:
          break;
      }
    }
  }
  if (it.valid && kind != Mp4Kind::kCover) it.key = Mp4KeyFor(it.name);
  return it;
}

std::string Mp4NameBytes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(name.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    out.push_back(static_cast<char>(c < 0 ? name[start] : c & 0xFF));
  }
  return out;
}

std::string Mp4KeyFor(std::string_view name) {
  std::string bytes = Mp4NameBytes(name);
  std::string key;
  const auto& keys = Mp4Keys();
  if (auto it = keys.find(bytes); it != keys.end()) {
    key = it->second;
  } else if (bytes.size() > kITunesPrefix.size() && bytes.starts_with(kITunesPrefix)) {
    key = charset::DecodeLatin1(std::string_view(bytes).substr(kITunesPrefix.size()));
  }
  return ToUpperASCII(key);
}

std::optional<std::string> Mp4CanonicalName(std::string_view key) {
  const auto& atoms = Mp4AtomForKey();
  if (auto it = atoms.find(std::string(key)); it != atoms.end()) return it->second;
  if (!key.empty() && key[0] >= 'A' && key[0] <= 'Z')
    return std::string(kITunesPrefix) + std::string(key);
  return std::nullopt;
}

std::vector<const Mp4Item*> Mp4Effective(const std::vector<Mp4Item>& items) {
  std::vector<const Mp4Item*> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& it : items) {
    if (it.valid && seen.insert(it.name).second) out.push_back(&it);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Mp4Item* a, const Mp4Item* b) { return a->name < b->name; });
  return out;
}

TagMap Mp4Properties(const std::vector<Mp4Item>& items) {
  TagMap m;
  // Of two names that give one key, the one that sorts last wins.
  for (const Mp4Item* it : Mp4Effective(items)) {
    if (!it->key.empty()) m[it->key] = it->vals;
  }
  std::erase_if(m, [](const auto& kv) { return kv.second.empty(); });
  return m;
}

Result<Info> Mp4Read(io::ReadableFile& r, int64_t size, PictureRead pictures) {
  auto f = Mp4Open(r, size);
  if (!f) return f.error();
  auto items = Mp4Items(*f, pictures);
  if (!items) return items.error();
  Info info;
  info.tags = Mp4Properties(*items);
  for (const Mp4Item* it : Mp4Effective(*items)) {
    if (it->name == "covr") {
      // The items are done with: the pictures move out of theirs.
      info.pictures = std::move((*items)[static_cast<size_t>(it - items->data())].pics);
      break;
    }
  }
  auto props = Mp4AudioProperties(*f);
  if (!props) return props.error();
  info.props = *props;
  return info;
}

namespace {

bool Mp4Sniff(io::ReadableFile&, std::span<const uint8_t> head) {
  return head.size() >= 8 && AsText(head.subspan(4, 4)) == "ftyp";
}

}  // namespace

void RegisterMp4(Registry& reg) {
  Register(reg, Format{"MP4", Mp4Read, Mp4Write},
           {".m4a", ".m4r", ".m4b", ".m4p", ".mp4", ".3g2", ".m4v"}, Mp4Sniff);
}

}  // namespace sumbra::tags

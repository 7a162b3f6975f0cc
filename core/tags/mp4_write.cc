// Rewriting the item list of an MP4 file. The new `ilst` takes the place of
// the old one (with the free space around it) so that the `moov` rarely
// changes length; when it grows, a free atom after it absorbs the growth if
// it can, and otherwise every chunk offset (`stco`, `co64`) and fragment
// offset (`tfhd`, `tfra`) that points past the insertion is moved.
#include <algorithm>
#include <climits>
#include <memory>
#include <span>
#include <unordered_set>

#include "core/base/bytes.h"
#include "core/tags/mp4.h"

namespace sumbra::tags {

// Returned when atoms don't nest or when a chunk table lies in the bytes to be replaced. Being one
// shared object, it can be matched with Is as well as by its text.
const Error& ErrMp4Inconsistent() {
  static const Error e = Error::Plain("mp4 : atomes incohérents, écriture refusée");
  return e;
}
// Covers the `ilst`, the padding and the enclosing atoms: a header with a 32-bit size isn't
// widened to a 64-bit one, so growth past that limit is refused.
const Error& ErrMp4TooLarge() {
  static const Error e = Error::Plain("mp4 : atome trop grand pour une taille sur 32 bits");
  return e;
}
const Error& ErrMp4StcoRange() {
  static const Error e = Error::Plain("mp4 : position de bloc hors de portée de stco");
  return e;
}
const Error& ErrMp4TfraRange() {
  static const Error e = Error::Plain("mp4 : position de fragment hors de portée de tfra");
  return e;
}

namespace {

using Bytes = std::vector<uint8_t>;

// Data types of a `data` atom.
constexpr uint32_t kTypeImplicit = 0;
constexpr uint32_t kTypeUTF8 = 1;
constexpr uint32_t kTypeInteger = 21;

// Upper bound of the copy buffer; a shorter range gets a buffer of just its own length.
constexpr size_t kCopyChunk = 256 * 1024;

void PutU32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  StoreU32be(b, v);
  out.insert(out.end(), b, b + 4);
}

void PutText(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// An atom with an 8-byte header. A size past 32 bits is caught on the whole
// `ilst` before anything is written.
Bytes Atom(std::string_view name, std::span<const uint8_t> body) {
  Bytes out;
  out.reserve(8 + body.size());
  PutU32(out, static_cast<uint32_t>(8 + body.size()));
  PutText(out, name);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The 16 is the 8-byte header plus the type and locale words. Appending straight to `out` lets one
// item hold several values in a row.
void PutData(Bytes& out, uint32_t type, std::span<const uint8_t> payload) {
  PutU32(out, static_cast<uint32_t>(16 + payload.size()));
  PutText(out, "data");
  PutU32(out, type);
  PutU32(out, 0);  // locale
  out.insert(out.end(), payload.begin(), payload.end());
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// `size` is the whole atom and must be at least 8 to hold the header. Callers pass the reserve or
// a remainder they have already tested.
Bytes FreeAtom(int64_t size) {
  Bytes out(static_cast<size_t>(size), 0);
  StoreU32be(out.data(), static_cast<uint32_t>(size));
  std::copy_n("free", 4, out.begin() + 4);
  return out;
}

// The handler of a new `meta`: version and flags, pre-defined, handler type
// "mdir", manufacturer "appl", reserved, an empty name.
Bytes MetaHandler() {
  Bytes out;
  // 33 = 8 of header, 4 of version and flags, 4 pre-defined, 8 of "mdirappl" and 9 zeros; change
  // the parts and this number must follow.
  PutU32(out, 33);
  PutText(out, "hdlr");
  PutU32(out, 0);
  PutU32(out, 0);
  PutText(out, "mdirappl");
  out.insert(out.end(), 9, 0);
  return out;
}

// Copies src[from, to) to the output; a source that ends early is an error.
Status Mp4Copy(TempWriter& w, io::ReadableFile& src, int64_t from, int64_t to) {
  // An empty range is normal: the plan gives one when the `moov` starts the file or two replaced
  // atoms touch.
  if (from >= to) return Ok();
  // Not zeroed: every byte written is one just read, and the media data of
  // a file is most of it.
  const size_t size = static_cast<size_t>(std::min<int64_t>(to - from, kCopyChunk));
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(size);
  while (from < to) {
    const std::span<uint8_t> want(chunk.get(),
                                  static_cast<size_t>(std::min<int64_t>(to - from, kCopyChunk)));
    io::ReadResult rr = src.ReadAt(want, from);
    // Judged by the byte count, so an error reported along with a full read is ignored. On a short
    // read a plain end of file becomes an unexpected one, placed at the first absent byte; other
    // errors pass through.
    if (rr.n < want.size()) {
      return rr.err && !Is(rr.err, io::Eof()) ? rr.err : io::UnexpectedEOF().At(from + rr.n);
    }
    if (Status st = w.Write(want); !st) return st;
    from += static_cast<int64_t>(want.size());
  }
  return Ok();
}

// A number of a pair: its first two parts split at "/".
std::pair<int32_t, int32_t> PairOf(std::string_view v) {
  // "3/12" gives {3, 12}, "7" gives {7, 0}, and "2/3/9" gives {2, 3} because the second part ends
  // at the next slash.
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return {Mp4ToInt(v), 0};
  std::string_view rest = v.substr(slash + 1);
  return {Mp4ToInt(v.substr(0, slash)), Mp4ToInt(rest.substr(0, rest.find('/')))};
}

}  // namespace

// Reads like atoi but clamps: leading white space, one optional sign, then digits up to the first
// other character. "7 of 12" is 7, and text without a leading number, such as "true" or an empty
// string, is 0.
int32_t Mp4ToInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Stops adding digits once the value is past 32 bits, so that `v` can't overflow however long
    // the text is. Later digits are still consumed, and the clamp below settles the result:
    // "99999999999" ends as INT32_MAX.
    if (v <= 4294967296) v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Gives the type number of a cover's `data` atom. A picture without a MIME type is identified from
// its bytes, and an image type not listed here is written as 0, the implicit type.
uint32_t Mp4CoverFlag(const Picture& p) {
  std::string mime = p.MIME.empty() ? ImageMIME(p.Data) : p.MIME;
  if (mime == "image/jpeg") return 13;
  if (mime == "image/png") return 14;
  if (mime == "image/gif") return 12;
  if (mime == "image/bmp") return 27;
  return 0;
}

// Returns one complete item atom, or nothing when the key has no MP4 form or there are no values.
// Callers append the result as it is, so an empty one simply adds nothing.
Bytes Mp4RenderProperty(std::string_view key, const std::vector<std::string>& vals) {
  if (key.empty() || vals.empty()) return {};
  auto name = Mp4CanonicalName(key);
  if (!name) return {};
  Bytes body;
  if (name->starts_with("----")) {
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
      size_t colon = name->find(':', from);
      // For the last part `colon` is npos and the count becomes huge, which substr cuts to the end
      // of the name. The parts are views into `name`, which outlives them.
      parts.push_back(std::string_view(*name).substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    if (parts.size() != 3) return {};  // a key holding ":" has no freeform form
    for (auto [atom, text] : {std::pair{"mean", parts[1]}, std::pair{"name", parts[2]}}) {
      // 12 = the 8-byte header plus the version and flags word that `mean` and `name` carry before
      // their text.
      PutU32(body, static_cast<uint32_t>(12 + text.size()));
      PutText(body, atom);
      PutU32(body, 0);
      PutText(body, text);
    }
    for (const auto& v : vals) PutData(body, kTypeUTF8, AsBytes(v));
    return Atom("----", body);
  }

  const std::string& first = vals.front();
  // Zeroed once and shared by the number kinds below, each of which takes as many leading bytes as
  // its encoding needs.
  uint8_t num[8] = {};
  switch (Mp4KindOf(*name)) {
    case Mp4Kind::kText:
      for (const auto& v : vals) PutData(body, kTypeUTF8, AsBytes(v));
      break;
    case Mp4Kind::kTextAny:
      for (const auto& v : vals) PutData(body, kTypeImplicit, AsBytes(v));
      break;
    case Mp4Kind::kTrack:
    case Mp4Kind::kDisc: {
      // Only the first value counts. The numbers sit at bytes 2 and 4, so "3/12" becomes 0 0 0 3 0
      // 12, and a track adds two more zero bytes where a disc ends there.
      auto [n, total] = PairOf(first);
      StoreU16be(num + 2, static_cast<uint16_t>(n));
      StoreU16be(num + 4, static_cast<uint16_t>(total));
      PutData(body, kTypeImplicit,
              std::span<const uint8_t>(num, Mp4KindOf(*name) == Mp4Kind::kTrack ? 8 : 6));
      break;
    }
    case Mp4Kind::kFlag:
      num[0] = Mp4ToInt(first) != 0 ? 1 : 0;
      PutData(body, kTypeInteger, std::span<const uint8_t>(num, 1));
      break;
    case Mp4Kind::kInt16:
      StoreU16be(num, static_cast<uint16_t>(Mp4ToInt(first)));
      PutData(body, kTypeInteger, std::span<const uint8_t>(num, 2));
      break;
    case Mp4Kind::kInt32:
      StoreU32be(num, static_cast<uint32_t>(Mp4ToInt(first)));
      PutData(body, kTypeInteger, std::span<const uint8_t>(num, 4));
      break;
    default:
      return {};  // no key reaches a kind without an encoding
  }
  return Atom(*name, body);
}

// Builds the body of the new `ilst`. `e.tags` is the complete wanted map and not a list of
// changes: a key absent from it is being removed. Kept items come first in their old order, then
// changed keys in map order, then the covers.
Bytes Mp4RenderItems(const std::vector<Mp4Item>& items, const Edit& e) {
  const TagMap current = Mp4Properties(items);
  // True only if the key is in both maps with equal values. Such an item is copied raw and not
  // rendered, which preserves its exact encoding.
  auto unchanged = [&](const std::string& key) {
    auto a = e.tags.find(key);
    auto b = current.find(key);
    return a != e.tags.end() && b != current.end() && a->second == b->second;
  };
  Bytes body;
  auto keep = [&](const Mp4Item& it) { body.insert(body.end(), it.raw.begin(), it.raw.end()); };
  std::unordered_set<std::string_view> seen;
  for (const auto& it : items) {
    // Duplicates are ignored on reading, and so they go.
    if (it.valid && !seen.insert(it.name).second) continue;
    // Looks at the raw name and not at `valid`, so that replacing the pictures also drops a `covr`
    // that could not be read. The size test protects the access to bytes 4 to 8.
    if (it.raw.size() >= 8 && std::equal(it.raw.begin() + 4, it.raw.begin() + 8, "covr")) {
      if (!e.setPictures) keep(it);
      continue;
    }
    if (it.valid && !it.key.empty()) {
      if (unchanged(it.key)) {
        keep(it);
      } else if (e.tags.contains(it.key)) {
        // rendered anew below
      } else if (it.vals.empty()) {
        // Such an item added no value to the map the edit started from, so the absence of its key
        // is no request to remove it.
        keep(it);
      } else if (Mp4NameBytes(it.name) != Mp4CanonicalName(it.key)) {
        // Removing a key drops only its canonical item: one that carries the
        // key under another name stays, and the key reads back from it.
        keep(it);
      }
      continue;
    }
    keep(it);  // items we do not understand come back byte for byte
  }
  for (const auto& [key, vals] : e.tags) {
    if (unchanged(key)) continue;
    Bytes item = Mp4RenderProperty(key, vals);
    body.insert(body.end(), item.begin(), item.end());
  }
  // With `setPictures` and no pictures the old `covr` is gone and no new one is written, which is
  // how covers are removed. Several pictures share one `covr`, one `data` atom each.
  if (e.setPictures && !e.pictures.empty()) {
    Bytes covr;
    for (const auto& p : e.pictures) PutData(covr, Mp4CoverFlag(p), p.Data);
    Bytes item = Atom("covr", covr);
    body.insert(body.end(), item.begin(), item.end());
  }
  return body;
}

// True if every descendant is well-formed, starts after its parent's header and ends within its
// parent. The plan needs this because it cuts bytes at these offsets and adds the growth to the
// sizes of the enclosing atoms.
bool Mp4Nested(const Mp4Atom& a) {
  for (const auto& c : a.children) {
    if (c.bad || c.off < a.off + a.hdr || c.End() > a.End() || !Mp4Nested(c)) return false;
  }
  return true;
}

// `b` must start at the table's own header. Offsets strictly greater than `at` move by `shift`;
// the others point before the change and stay. On an error earlier entries are already altered, so
// the caller must discard the buffer.
Status Mp4ShiftTable(std::span<uint8_t> b, const Mp4Atom& table, int64_t at, int64_t shift) {
  const size_t h = static_cast<size_t>(table.hdr);
  if (b.size() < h + 8) return Ok();
  const bool wide = table.name == "co64";
  const size_t width = wide ? 8 : 4;
  // Trusting the stored count could run past the buffer, so it is limited to the entries that fit.
  const uint64_t count =
      std::min<uint64_t>(LoadU32be(b.data() + h + 4), (b.size() - h - 8) / width);
  const uint64_t from = static_cast<uint64_t>(at);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* p = b.data() + h + 8 + i * width;
    if (wide) {
      uint64_t v = LoadU64be(p);
      if (v > from) StoreU64be(p, v + static_cast<uint64_t>(shift));
    } else {
      uint64_t v = LoadU32be(p);
      if (v <= from) continue;
      v += static_cast<uint64_t>(shift);
      if (v > UINT32_MAX) return ErrMp4StcoRange();
      StoreU32be(p, static_cast<uint32_t>(v));
    }
  }
  return Ok();
}

namespace {

// Moves the base data offsets of the track fragments of a `moof`.
void ShiftMoof(std::span<uint8_t> b, const Mp4Atom& moof, int64_t at, int64_t shift) {
  for (const Mp4Atom* t : moof.FindAll("tfhd")) {
    // 16 bytes are needed after the header: version and flags, track number, and the 8-byte base
    // offset that is read at p + 8.
    if (t->size < t->hdr + 16) continue;
    uint8_t* p = b.data() + (t->off - moof.off) + t->hdr;
    if ((p[3] & 1) == 0) continue;  // no base data offset
    uint64_t base = LoadU64be(p + 8);
    if (base > static_cast<uint64_t>(at)) StoreU64be(p + 8, base + static_cast<uint64_t>(shift));
  }
}

// Moves the `moof` offsets of one `tfra` (bytes of the whole atom).
Status ShiftTfra(std::span<uint8_t> b, int64_t at, int64_t shift) {
  const bool wide = b[8] == 1;
  const size_t width = wide ? 8 : 4;
  const uint32_t lens = LoadU32be(b.data() + 16);
  // An entry is a time and a `moof` offset of `width` bytes, then three numbers whose lengths,
  // less one, are packed in `lens`. With `lens` 1 they take 1 + 1 + 2 bytes, so an entry is 12
  // bytes in the narrow form and 20 in the wide one.
  const size_t entry = 2 * width + ((lens >> 4) & 3) + 1 + ((lens >> 2) & 3) + 1 + (lens & 3) + 1;
  const uint32_t count = LoadU32be(b.data() + 20);
  for (uint64_t i = 0; i < count; ++i) {
    size_t pos = 24 + i * entry;
    if (pos + entry > b.size()) break;
    uint8_t* p = b.data() + pos + width;
    if (wide) {
      uint64_t v = LoadU64be(p);
      if (v > static_cast<uint64_t>(at)) StoreU64be(p, v + static_cast<uint64_t>(shift));
    } else {
      uint64_t v = LoadU32be(p);
      if (v <= static_cast<uint64_t>(at)) continue;
      v += static_cast<uint64_t>(shift);
      if (v > UINT32_MAX) return ErrMp4TfraRange();
      StoreU32be(p, static_cast<uint32_t>(v));
    }
  }
  return Ok();
}

}  // namespace

// Walks the children from the raw bytes in `b`, using only the header length of `mfra`. It stops
// at a size that is too small or runs past the end, leaving the rest as it is.
Status Mp4ShiftMfra(std::span<uint8_t> b, const Mp4Atom& mfra, int64_t at, int64_t shift) {
  size_t pos = static_cast<size_t>(mfra.hdr);
  while (pos + 8 <= b.size()) {
    uint32_t size = LoadU32be(b.data() + pos);
    if (size < 8 || size > b.size() - pos) break;
    if (std::equal(b.begin() + pos + 4, b.begin() + pos + 8, "tfra") && size >= 24) {
      if (Status st = ShiftTfra(b.subspan(pos, size), at, shift); !st) return st;
    }
    pos += size;
  }
  return Ok();
}

// Describes the new file as a list of pieces, either ranges of the old file or new bytes, and
// writes nothing. Every refusal happens here. The order matters: the slot gives the growth `d`, a
// free atom after the `moov` may cancel the shift, and only then are offsets corrected.
Result<std::vector<Id3Piece>> Mp4Plan(io::ReadableFile& r, int64_t size, const Edit& e) {
  auto f = Mp4Open(r, size);
  if (!f) return f.error();
  auto items = Mp4Items(*f);
  if (!items) return items.error();
  Bytes body = Mp4RenderItems(*items, e);
  // Leaves room for the 8 header bytes that Atom adds.
  if (body.size() > UINT32_MAX - 8) return ErrMp4TooLarge();
  const Bytes ilst = Atom("ilst", body);

  const Mp4Atom& moov = f->Moov();
  if (!Mp4Nested(moov)) return ErrMp4Inconsistent();
  for (const auto& a : f->atoms) {
    if (a.name == "moof" && !Mp4Nested(a)) return ErrMp4Inconsistent();
  }

  // The slot [slotStart, slotEnd) of the old file that the new bytes replace,
  // and the atoms whose size grows with them.
  int64_t slotStart = 0, slotEnd = 0;
  Bytes repl;
  std::vector<const Mp4Atom*> ancestors = {&moov};
  const Mp4Atom* udta = moov.Child("udta");
  const Mp4Atom* meta = udta ? udta->Child("meta") : nullptr;
  const Mp4Atom* old = meta ? meta->Child("ilst") : nullptr;
  if (old) {
    const auto& kids = meta->children;
    // Child points into the `children` vector, so the subtraction gives the index needed to look
    // at both neighbours.
    size_t i = static_cast<size_t>(old - kids.data());
    slotStart = old->off;
    slotEnd = old->End();
    if (i > 0 && kids[i - 1].name == "free") slotStart = kids[i - 1].off;
    if (i + 1 < kids.size() && kids[i + 1].name == "free") slotEnd = kids[i + 1].End();
    const int64_t n = static_cast<int64_t>(ilst.size()), s = slotEnd - slotStart;
    repl = ilst;
    if (s != n) {
      // A leftover of 1 to 7 bytes can't hold a free atom's header, so it counts as not fitting.
      // With a slot of 38 bytes, a list of 30 leaves a free atom of 8, while a list of 35 gets the
      // full reserve behind it and the `moov` grows.
      int64_t pad = s >= n + 8 ? s - n : kMp4FreeReserve;
      if (pad > UINT32_MAX) return ErrMp4TooLarge();
      Bytes free = FreeAtom(pad);
      repl.insert(repl.end(), free.begin(), free.end());
    }
    ancestors.push_back(udta);
    ancestors.push_back(meta);
  } else {
    Bytes metaBody(4, 0);  // version and flags
    for (const Bytes& part : {MetaHandler(), ilst, FreeAtom(kMp4FreeReserve)}) {
      metaBody.insert(metaBody.end(), part.begin(), part.end());
    }
    Bytes newMeta = Atom("meta", metaBody);
    if (udta) {
      // An empty slot right after the `udta` header puts the new `meta` ahead of one that has no
      // `ilst`, so a search for the first `meta` finds the new one.
      slotStart = slotEnd = udta->off + udta->hdr;
      repl = std::move(newMeta);
      ancestors.push_back(udta);
    } else {
      // Nothing inside the `moov` moves in this case, and only its own size changes.
      slotStart = slotEnd = moov.End();
      repl = Atom("udta", newMeta);
    }
  }
  const int64_t d = static_cast<int64_t>(repl.size()) - (slotEnd - slotStart);

  auto moovBytes = Id3ReadAt(r, moov.off, moov.size);
  if (!moovBytes) return moovBytes.error();
  if (static_cast<int64_t>(moovBytes->size()) != moov.size) return io::UnexpectedEOF();
  const size_t rs = static_cast<size_t>(slotStart - moov.off);
  const size_t re = static_cast<size_t>(slotEnd - moov.off);
  Bytes newMoov;
  newMoov.reserve(moovBytes->size() + repl.size());
  newMoov.insert(newMoov.end(), moovBytes->begin(), moovBytes->begin() + rs);
  newMoov.insert(newMoov.end(), repl.begin(), repl.end());
  newMoov.insert(newMoov.end(), moovBytes->begin() + re, moovBytes->end());
  moovBytes->clear();

  // The ancestors' headers lie before the slot, at their old places.
  for (const Mp4Atom* a : ancestors) {
    uint8_t* p = newMoov.data() + (a->off - moov.off);
    if (a->hdr == 16) {
      StoreU64be(p + 8, static_cast<uint64_t>(a->size + d));
    } else if (LoadU32be(p) != 0) {  // 0 (to the end of the file) stays so
      // The list in `ancestors` is refused as a whole if one of them outgrows its 32-bit field.
      if (a->size + d > UINT32_MAX) return ErrMp4TooLarge();
      StoreU32be(p, static_cast<uint32_t>(a->size + d));
    }
  }

  // A free atom right after the `moov` may give up the growth, so nothing
  // after it moves.
  int64_t shift = d;
  int64_t resume = moov.End();
  std::optional<Bytes> shrunk;
  if (d > 0) {
    // Found by address, because `moov` refers to an element of this same vector.
    auto it = std::find_if(f->atoms.begin(), f->atoms.end(),
                           [&](const Mp4Atom& a) { return &a == &moov; });
    if (it + 1 != f->atoms.end()) {
      const Mp4Atom& nx = *(it + 1);
      int64_t rem = nx.size - d;
      // What remains must be nothing or a whole atom. A free atom of 4096 bytes can give up 2100
      // and keep 1996, but not 4093, since the 3 bytes left couldn't hold a header.
      if ((nx.name == "free" || nx.name == "skip") && nx.hdr == 8 && nx.off == moov.End() &&
          (rem == 0 || (rem >= 8 && rem <= UINT32_MAX))) {
        shift = 0;
        resume = nx.End();
        if (rem > 0) {
          shrunk = FreeAtom(rem);
          // FreeAtom writes "free"; a `skip` atom gets its own name back.
          std::copy(nx.name.begin(), nx.name.end(), shrunk->begin() + 4);
        }
      }
    }
  }

  // A fragment atom with corrected offsets, and the range of the old file it stands for.
  struct Moved {
    int64_t off, end;
    Bytes bytes;
  };
  std::vector<Moved> moved;
  if (shift != 0) {
    const int64_t at = slotStart;
    for (const char* name : {"stco", "co64"}) {
      for (const Mp4Atom* t : moov.FindAll(name)) {
        // A table that overlaps the slot has no place in the new bytes to correct, so the edit is
        // refused.
        if (t->off < slotEnd && t->End() > slotStart) return ErrMp4Inconsistent();
        // Tables behind the slot have themselves moved by `d` within the new `moov`.
        int64_t pos = t->off - moov.off + (t->off >= slotEnd ? d : 0);
        auto span = std::span(newMoov).subspan(static_cast<size_t>(pos), t->size);
        if (Status st = Mp4ShiftTable(span, *t, at, shift); !st) return st.error();
      }
    }
    for (const auto& a : f->atoms) {
      if (a.off < moov.End() || (a.name != "moof" && a.name != "mfra")) continue;
      auto b = Id3ReadAt(r, a.off, a.size);
      if (!b) return b.error();
      if (static_cast<int64_t>(b->size()) != a.size) return io::UnexpectedEOF();
      if (a.name == "moof") {
        ShiftMoof(*b, a, at, shift);
      } else if (Status st = Mp4ShiftMfra(*b, a, at, shift); !st) {
        return st.error();
      }
      moved.push_back({a.off, a.End(), std::move(*b)});
    }
  }

  std::vector<Id3Piece> pieces;
  pieces.push_back(Id3Piece::Copy(0, moov.off));
  pieces.push_back(Id3Piece::Bytes(std::move(newMoov)));
  if (shrunk) pieces.push_back(Id3Piece::Bytes(std::move(*shrunk)));
  // Copies the gap before each corrected atom, then skips its old bytes. This relies on `moved`
  // being in file order, as collected from `f->atoms`.
  for (auto& m : moved) {
    pieces.push_back(Id3Piece::Copy(resume, m.off - resume));
    pieces.push_back(Id3Piece::Bytes(std::move(m.bytes)));
    resume = m.end;
  }
  pieces.push_back(Id3Piece::Copy(resume, size - resume));
  return pieces;
}

// The plan is complete before `to` is called, so a refusal returns before any output is begun. A
// piece with `data` is written from memory; one without is copied from the old file.
Status Mp4Write(const WriteSource& src, const Edit& e, const RewriteTo& to) {
  auto pieces = Mp4Plan(src.file, src.size, e);
  if (!pieces) return pieces.error();
  return to(src.mode, [&](TempWriter& w) -> Status {
    for (const auto& p : *pieces) {
      Status s = p.data ? w.Write(*p.data) : Mp4Copy(w, src.file, p.off, p.off + p.n);
      if (!s) return s;
    }
    return Ok();
  });
}

}  // namespace sumbra::tags

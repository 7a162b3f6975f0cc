/*
 * Reads an APEv2 tag that ends at a given file position into a map of items, converts those items
 * to and from the program's tag map and pictures, and writes them out again. On reading, ApeFindAt
 * checks the signature, ReadApeTag decodes the footer and Parse fills the map. Properties and
 * Pictures are computed from that map, while SetProperties and SetPictures edit it in place before
 * Render serialises it. Its keys are upper-cased, so code that looks an item up must upper-case
 * first. The hooks at the end chain these steps for the format code.
 */
#include "core/tags/apetag.h"

#include <algorithm>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/base/text.h"
#include "core/tags/format.h"
#include "core/tags/id3_io.h"
#include "core/tags/id3_strings.h"

namespace sumbra::tags {

namespace {

constexpr uint32_t kApeVersion = 2000;
constexpr uint32_t kFlagHasHeader = 0x80000000u;
constexpr uint32_t kFlagIsHeader = 0x20000000u;
constexpr size_t kMinItem = 11;  // value length, flags, a 1-byte key and its zero byte, 1 byte

// Upper case, because items is keyed that way and Pictures looks these up unchanged.
constexpr std::string_view kFront = "COVER ART (FRONT)";
constexpr std::string_view kBack = "COVER ART (BACK)";

struct KeyPair {
  std::string_view tag, ape;
};
// Tag-map keys that APE tags spell their own way; every other key is used
// as it is.
constexpr KeyPair kKeyTable[] = {
    {"TRACKNUMBER", "TRACK"},
    {"DATE", "YEAR"},
    {"ALBUMARTIST", "ALBUM ARTIST"},
    {"DISCNUMBER", "DISC"},
    {"REMIXER", "MIXARTIST"},
    {"RELEASESTATUS", "MUSICBRAINZ_ALBUMSTATUS"},
    {"RELEASETYPE", "MUSICBRAINZ_ALBUMTYPE"},
};

// Expects an upper-cased key. The result views either the table or the argument, so the argument
// must outlive it.
std::string_view TagKeyOf(std::string_view apeKey) {
  for (const auto& k : kKeyTable) {
    if (k.ape == apeKey) return k.tag;
  }
  return apeKey;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  StoreU32le(b, v);
  out.insert(out.end(), b, b + 4);
}

// Writes 8 + 4 * 4 + 8 = 32 bytes, the length that kApeFooterSize states and Render adds to the
// size.
void PutBlock(std::vector<uint8_t>& out, uint32_t size, uint32_t count, uint32_t flags) {
  out.insert(out.end(), {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'});
  PutU32(out, kApeVersion);
  PutU32(out, size);
  PutU32(out, count);
  PutU32(out, flags);
  out.insert(out.end(), 8, 0);
}

}  // namespace

bool ApeKeyValid(std::string_view key) {
  if (key.size() < 2 || key.size() > 255) return false;
  for (char c : key) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  std::string up = ToUpperASCII(key);
  return up != "ID3" && up != "MP+" && up != "TAG" && up != "OGGS";
}

std::vector<std::string> ApeSplitText(std::span<const uint8_t> b) {
  std::vector<std::string> out;
  auto value = [](std::span<const uint8_t> piece) {
    std::string_view s = AsText(piece);
    return IsValidUTF8(s) ? std::string(s) : std::string();
  };
  size_t start = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != 0) continue;
    out.push_back(value(b.subspan(start, i - start)));
    start = i + 1;
  }
  // A closing zero byte ends a value and does not open another: after "a" and a zero byte start is
  // 2, the size, so nothing more is added.
  if (start < b.size()) out.push_back(value(b.subspan(start)));
  return out;
}

bool ApeItem::Empty() const {
  switch (kind) {
    case kApeText:
      return values.empty() || (values.size() == 1 && values[0].empty());
    case kApeBinary:
    case kApeLink:
      return data.empty();
    default:
      return false;
  }
}

std::vector<uint8_t> ApeItem::Render() const {
  if (Empty()) return {};
  std::vector<uint8_t> value;
  if (kind == kApeText) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) value.push_back(0);
      value.insert(value.end(), values[i].begin(), values[i].end());
    }
  } else {
    value = data;
  }
  std::vector<uint8_t> out;
  out.reserve(8 + key.size() + 1 + value.size());
  PutU32(out, static_cast<uint32_t>(value.size()));
  // Bit 0 is read-only and bits 1-2 the kind, so a read-only link gives 2 * 2 + 1 = 5.
  PutU32(out, uint32_t(kind) * 2 + (readOnly ? 1 : 0));
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

void ApeTag::Parse(std::span<const uint8_t> b, uint32_t count) {
  // Positions stay within 32 bits: the item bytes are at most kApeMaxTagSize.
  const uint32_t len = static_cast<uint32_t>(b.size());
  // Keeps len - kMinItem in the loop condition from wrapping below zero, which would let reads run
  // past the bytes.
  if (len < kMinItem) return;
  uint32_t pos = 0;
  for (uint32_t index = 0; index < count && pos <= len - kMinItem; ++index) {
    const uint8_t* keyStart = b.data() + pos + 8;
    const uint8_t* zero = std::find(keyStart, b.data() + len, uint8_t{0});
    if (zero == b.data() + len) return;
    const uint32_t keyLen = static_cast<uint32_t>(zero - keyStart);
    const uint32_t v = LoadU32le(b.data() + pos);
    // Testing v first keeps len - v from wrapping. The check leaves out the key, so the end of the
    // value is clamped to len below.
    if (v >= len || pos > len - v) return;
    std::string_view key(reinterpret_cast<const char*>(keyStart), keyLen);
    if (ApeKeyValid(key)) {
      const uint32_t flags = LoadU32le(b.data() + pos + 4);
      ApeItem item;
      item.key = std::string(key);
      item.readOnly = flags & 1;
      item.kind = static_cast<uint8_t>((flags >> 1) & 3);
      const uint64_t from = std::min<uint64_t>(uint64_t(pos) + 9 + keyLen, len);
      const uint64_t to = std::min<uint64_t>(from + v, len);
      auto value = b.subspan(from, to - from);
      if (item.kind == kApeText) {
        item.values = ApeSplitText(value);
      } else {
        item.data.assign(value.begin(), value.end());
      }
      items[ToUpperASCII(key)] = std::move(item);
    }
    // Runs for refused keys too, so the next item is found. Title with value T takes 5 + 1 + 9 =
    // 15 bytes.
    pos += keyLen + v + 9;
  }
}

TagMap ApeTag::Properties() const {
  TagMap m;
  for (const auto& [key, item] : items) {
    if (item.kind != kApeText) continue;
    // TRACK and TRACKNUMBER both land in TRACKNUMBER, so values are appended and not assigned.
    auto& list = m[std::string(TagKeyOf(key))];
    list.insert(list.end(), item.values.begin(), item.values.end());
  }
  // A text item of zero length has no values, yet the lookup above made an entry for it.
  std::erase_if(m, [](const auto& kv) { return kv.second.empty(); });
  return m;
}

void ApeTag::SetProperties(const TagMap& tags) {
  TagMap want;
  for (const auto& [k, v] : tags) want[ToUpperASCII(k)] = v;
  for (const auto& k : kKeyTable) {
    auto it = want.find(std::string(k.tag));
    if (it == want.end()) continue;
    auto list = std::move(it->second);
    want.erase(it);
    // Replaces a list already given under the APE spelling: with both TRACK and TRACKNUMBER in
    // tags, TRACKNUMBER wins.
    want[std::string(k.ape)] = std::move(list);
  }
  // Other kinds never show in Properties, so their absence from the map does not mean removal.
  std::erase_if(items, [&](const auto& kv) {
    return kv.second.kind == kApeText && !want.contains(kv.first);
  });
  for (const auto& [key, values] : want) {
    if (!ApeKeyValid(key)) continue;
    auto it = items.find(key);
    if (it != items.end()) {
      const ApeItem& old = it->second;
      // An empty list leaves a binary or link item alone, while a list with text in it replaces
      // the item by a text one.
      bool same = old.kind == kApeText ? old.values == values : values.empty();
      if (same) continue;  // kept as read: key spelling and read-only flag
      items.erase(it);
    }
    ApeItem item;
    item.key = key;
    for (const auto& v : values) {
      if (!v.empty()) item.values.push_back(v);
    }
    // With only empty strings given, the erased item is not replaced, so the key disappears.
    if (!item.values.empty()) items[key] = std::move(item);
  }
}

std::vector<Picture> ApeTag::Pictures() const {
  std::vector<Picture> out;
  for (auto [key, type] : {std::pair{kFront, uint8_t{3}}, std::pair{kBack, uint8_t{4}}}) {
    auto it = items.find(std::string(key));
    if (it == items.end() || it->second.kind != kApeBinary) continue;
    const auto& d = it->second.data;
    Picture p;
    p.Type = type;
    if (!d.empty()) {
      auto zero = std::find(d.begin(), d.end(), uint8_t{0});
      // 0xFF and 0x89 start JPEG and PNG data and cannot start UTF-8 text, so such a value has no
      // description in front. Without this test the image would be cut at its first zero byte.
      if (d[0] == 0xFF || d[0] == 0x89 || zero == d.end()) {
        p.Data = d;
      } else {
        std::string_view desc(reinterpret_cast<const char*>(d.data()), zero - d.begin());
        if (IsValidUTF8(desc)) p.Description = std::string(desc);
        p.Data.assign(zero + 1, d.end());
      }
    }
    if (!p.Data.empty()) p.MIME = ImageMIME(p.Data);
    out.push_back(std::move(p));
  }
  return out;
}

void ApeTag::SetPictures(const std::vector<Picture>& pictures) {
  items.erase(std::string(kFront));
  items.erase(std::string(kBack));
  const Picture* front = nullptr;
  const Picture* back = nullptr;
  // No break, so the last picture of type 3 wins; for type 4 the first does.
  for (const auto& p : pictures) {
    if (p.Type == 3) front = &p;
  }
  if (!front) {
    for (const auto& p : pictures) {
      if (p.Type != 3 && p.Type != 4) {
        front = &p;
        break;
      }
    }
  }
  for (const auto& p : pictures) {
    if (p.Type == 4) {
      back = &p;
      break;
    }
  }
  auto put = [&](std::string_view key, const Picture* p) {
    if (!p) return;
    ApeItem item;
    item.key = std::string(key);
    item.kind = kApeBinary;
    item.data.assign(p->Description.begin(), p->Description.end());
    // Written even after an empty description, because Pictures splits at the first zero byte.
    item.data.push_back(0);
    item.data.insert(item.data.end(), p->Data.begin(), p->Data.end());
    items[item.key] = std::move(item);
  };
  put(kFront, front);
  put(kBack, back);
}

std::vector<uint8_t> ApeTag::Render() const {
  std::vector<uint8_t> body;
  uint32_t count = 0;
  for (const auto& [key, item] : items) {
    std::vector<uint8_t> r = item.Render();
    if (r.empty()) continue;
    body.insert(body.end(), r.begin(), r.end());
    ++count;
  }
  // Counts the items and the footer but not the header, so a tag without items says 32.
  const uint32_t size = static_cast<uint32_t>(body.size() + kApeFooterSize);
  std::vector<uint8_t> out;
  out.reserve(body.size() + 2 * kApeFooterSize);
  PutBlock(out, size, count, kFlagHasHeader | kFlagIsHeader);
  out.insert(out.end(), body.begin(), body.end());
  PutBlock(out, size, count, kFlagHasHeader);
  return out;
}

Result<ApeRead> ReadApeTag(io::ReadableFile& r, int64_t footer, int64_t maxSize) {
  auto f = Id3ReadAt(r, footer, kApeFooterSize);
  if (!f) return f.error();
  ApeRead out;
  uint32_t size = 0, count = 0;
  if (f->size() >= size_t(kApeFooterSize)) {
    size = LoadU32le(f->data() + 12);
    count = LoadU32le(f->data() + 16);
    out.tag.header = LoadU32le(f->data() + 20) & kFlagHasHeader;
  }
  // The last test keeps the first item byte at or after the start of the file. A size that fails
  // leaves the tag without items.
  if (size > kApeFooterSize && size <= maxSize && size <= kApeMaxTagSize &&
      footer - size + kApeFooterSize >= 0) {
    const int64_t n = int64_t(size) - kApeFooterSize;
    auto b = Id3ReadAt(r, footer - n, n);
    if (!b) return b.error();
    out.tag.Parse(*b, count);
  }
  // Uses the claimed size even when it was refused, so ApeFindAt can report a negative start.
  out.total = out.tag.header ? size + uint32_t(kApeFooterSize) : size;
  return out;
}

Result<ApeFind> ApeFindAt(io::ReadableFile& r, int64_t end, int64_t maxSize) {
  ApeFind out;
  if (end - kApeFooterSize < 0) return out;
  auto sig = Id3ReadAt(r, end - kApeFooterSize, 8);
  if (!sig) return sig.error();
  if (AsText(*sig) != "APETAGEX") return out;
  auto t = ReadApeTag(r, end - kApeFooterSize, maxSize);
  if (!t) return t.error();
  out.tag = std::move(t->tag);
  out.start = end - int64_t(t->total);
  out.found = true;
  return out;
}

namespace {

Result<ApeFound> ReadHook(io::ReadableFile& r, int64_t end) {
  auto size = r.Seek(0, io::Whence::kEnd);
  if (!size) return size.error();
  auto t = ApeFindAt(r, end, *size);
  if (!t) return t.error();
  ApeFound out;
  if (!t->found) return out;
  out.tags = t->tag.Properties();
  out.pictures = t->tag.Pictures();
  out.start = t->start;
  out.found = true;
  return out;
}

std::vector<uint8_t> RenderHook(const TagMap& tags, const std::vector<Picture>& pictures) {
  ApeTag t;
  t.SetProperties(tags);
  if (!pictures.empty()) t.SetPictures(pictures);
  // Without this check Render would return 64 bytes of header and footer around nothing.
  if (t.items.empty()) return {};
  return t.Render();
}

}  // namespace

void InstallApeHooks(Hooks& hooks) {
  hooks.apeReadHook = ReadHook;
  hooks.apeRenderHook = RenderHook;
}

}  // namespace sumbra::tags

#include "core/tags/id3_v2.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/base/text.h"
#include "core/tags/id3_io.h"
#include "core/tags/id3_strings.h"

namespace sumbra::tags {

const Error& ErrId3TooLarge() {
  static const Error e = Error::Plain("tag ID3v2 trop grand (256 Mo au plus)");
  return e;
}

namespace {

constexpr size_t kHeaderSize = 10;
constexpr size_t kNewPadding = 1024;
constexpr int64_t kMaxKeptPadding = 1048576;

bool IsRoleKey(std::string_view key) {
  for (const auto& r : Id3Roles()) {
    if (r.key == key) return true;
  }
  return false;
}

std::string_view RoleForKey(std::string_view key) {
  for (const auto& r : Id3Roles()) {
    if (r.key == key) return r.role;
  }
  return {};
}

bool IsRole(std::string_view role) {
  std::string up = ToUpperASCII(role);
  for (const auto& r : Id3Roles()) {
    if (r.role == up) return true;
  }
  return false;
}

constexpr std::string_view kPerformer = "PERFORMER:";

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// The four characters of an undecoded TDAT or TIME frame, or "".
std::string FourChars(const Id3Frame& f) {
  if (f.kind != kKindOpaque || f.raw || f.data.size() < 5) return {};
  std::string s = Id3Decode(std::span<const uint8_t>(f.data).subspan(1), f.data[0]);
  return Id3Len16(s) == 4 ? s : std::string();
}

// Whether the frame's keys are exactly `want`'s keys with the same values.
bool SameKeys(const Id3Props& p, const TagMap& want) {
  if (p.entries.size() != want.size()) return false;
  for (const auto& [k, v] : p.entries) {
    auto it = want.find(k);
    if (it == want.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

Id3Header Id3ParseHeader(std::span<const uint8_t> b) {
  Id3Header h;
  if (b.size() < kHeaderSize) return h;
  if ((b[6] | b[7] | b[8] | b[9]) & 0x80) return h;
  h.version = b[3];
  h.flags = b[5];
  h.size = Id3ReadSyncsafe(b.data() + 6);
  return h;
}

Result<Id3v2Tag> Id3ReadTag(io::ReadableFile& r, int64_t offset, int64_t end,
                            PictureRead pictures) {
  auto head = Id3ReadAt(r, offset, kHeaderSize);
  if (!head) return head.error();
  Id3Header h = Id3ParseHeader(*head);
  Id3v2Tag tag;
  tag.version = h.version;
  tag.flags = h.flags;
  tag.tagSize = h.size;
  tag.fileSize = end;
  if (h.size != 0) {
    int64_t n = std::min<int64_t>(h.size, end - offset - int64_t(kHeaderSize));
    auto body = Id3ReadAt(r, offset + int64_t(kHeaderSize), n);
    if (!body) return body.error();
    tag.Parse(*body, pictures);
  }
  // Tags chained right after this one: their room becomes this tag's, so
  // that a rewrite replaces them all by one tag. Their frames are not read.
  int64_t pos = offset + int64_t(kHeaderSize) + h.size + ((h.flags & kId3Footer) ? 10 : 0);
  for (;;) {
    auto next = Id3ReadAt(r, pos, kHeaderSize);
    if (!next) return next.error();
    if (next->size() < kHeaderSize || AsText(*next).substr(0, 3) != "ID3") break;
    Id3Header c = Id3ParseHeader(*next);
    int64_t step = int64_t(kHeaderSize) + c.size + ((c.flags & kId3Footer) ? 10 : 0);
    pos += step;
    tag.tagSize += step;
  }
  return tag;
}

void Id3v2Tag::Parse(std::span<const uint8_t> in, PictureRead pictures) {
  std::vector<uint8_t> resynced;
  std::span<const uint8_t> body = in;
  if ((flags & kId3Unsync) && version <= 3) {
    resynced = Id3Deunsync(in);
    body = resynced;
  }
  size_t pos = 0;
  if (flags & kId3Extended) {
    uint64_t size = Id3ReadSize(body);
    uint64_t len = version == 3 ? size + 4 : size;
    pos = len > body.size() ? 0 : static_cast<size_t>(len);
  }
  const size_t headerLen = version <= 2 ? 6 : 10;
  while (body.size() - pos >= 11) {
    if (body[pos] == 0) break;  // padding
    auto r = Id3ReadFrame(body.subspan(pos), version, flags & kId3Unsync, 0, pictures);
    if (!r) return;  // an unreadable frame ends the tag; nothing is rebuilt
    frames.push_back(std::move(r->frame));
    uint64_t next = uint64_t(pos) + r->size + headerLen;
    if (next > body.size()) break;
    pos = static_cast<size_t>(next);
  }
  RebuildAggregate();
}

void Id3v2Tag::RebuildAggregate() {
  if (version >= 4) return;
  auto all = [&](std::string_view id) {
    std::vector<Id3Frame*> out;
    for (auto& f : frames) {
      if (f.id == id) out.push_back(&f);
    }
    return out;
  };
  // The date, split over TYER, TDAT and TIME before 2.4.
  auto tdrc = all("TDRC");
  auto tdat = all("TDAT");
  if (tdrc.size() == 1 && tdrc[0]->kind == kKindText && tdrc[0]->fields.size() == 1 &&
      Id3Len16(tdrc[0]->fields[0]) == 4 && tdat.size() == 1) {
    std::string ddmm = FourChars(*tdat[0]);
    if (!ddmm.empty()) {
      std::string& d = tdrc[0]->fields[0];
      d += "-" + Id3Substr(ddmm, 2, 2) + "-" + Id3Substr(ddmm, 0, 2);
      auto time = all("TIME");
      if (time.size() == 1) {
        std::string hhmm = FourChars(*time[0]);
        if (!hhmm.empty()) d += "T" + Id3Substr(hhmm, 0, 2) + ":" + Id3Substr(hhmm, 2, 2);
      }
      tdrc[0]->orig.reset();
    }
  }
  // The involved-people list held musicians too; 2.4 keeps them in TMCL.
  auto tipl = all("TIPL");
  if (tipl.size() == 1 && all("TMCL").empty() && tipl[0]->kind == kKindText &&
      tipl[0]->fields.size() % 2 == 0) {
    std::vector<std::string> keep, moved;
    const auto& f = tipl[0]->fields;
    for (size_t i = 0; i < f.size(); i += 2) {
      auto& dst = IsRole(f[i]) ? keep : moved;
      dst.push_back(f[i]);
      dst.push_back(f[i + 1]);
    }
    if (!moved.empty()) {
      Id3Frame tmcl = Id3NewTextFrame("TMCL", std::move(moved));
      if (keep.empty()) {
        frames.erase(std::find_if(frames.begin(), frames.end(),
                                  [](const Id3Frame& x) { return x.id == "TIPL"; }));
      } else {
        tipl[0]->fields = std::move(keep);
        tipl[0]->orig.reset();
      }
      frames.push_back(std::move(tmcl));
    }
  }
}

TagMap Id3v2Tag::Properties() const {
  TagMap m;
  for (const auto& f : frames) {
    Id3Props p = f.Properties();
    for (auto& [k, v] : p.entries) {
      auto& dst = m[k];
      dst.insert(dst.end(), v.begin(), v.end());
    }
  }
  return m;
}

void Id3v2Tag::SetProperties(const TagMap& tags) {
  TagMap people, musicians, rest;
  for (const auto& [k, v] : tags) {
    if (IsRoleKey(k)) {
      people[k] = v;
    } else if (k.starts_with(kPerformer)) {
      musicians[k] = v;
    } else {
      rest[k] = v;
    }
  }
  std::vector<size_t> order(frames.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return frames[a].id < frames[b].id; });
  std::vector<bool> gone(frames.size(), false);
  for (size_t i : order) {
    const Id3Frame& f = frames[i];
    if (f.id == "TIPL" || f.id == "TMCL") {
      TagMap& want = f.id == "TIPL" ? people : musicians;
      Id3Props p = f.Properties();
      if (p.unsupported || f.kind != kKindText || !SameKeys(p, want)) {
        gone[i] = true;
        continue;
      }
      for (const auto& e : p.entries) want.erase(e.first);
      continue;
    }
    Id3Props p = f.Properties();
    if (p.Empty()) continue;
    bool same = true;
    for (const auto& [k, v] : p.entries) {
      auto it = rest.find(k);
      if (it == rest.end() || it->second != v) {
        same = false;
        break;
      }
    }
    if (!same) {
      gone[i] = true;
      continue;
    }
    for (const auto& e : p.entries) rest.erase(e.first);
  }
  std::vector<Id3Frame> kept;
  kept.reserve(frames.size() + rest.size() + 2);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!gone[i]) kept.push_back(std::move(frames[i]));
  }
  frames = std::move(kept);
  if (!people.empty()) {
    std::vector<std::string> fields;
    for (const auto& [k, v] : people) {
      fields.emplace_back(RoleForKey(k));
      fields.push_back(Join(v, ","));
    }
    frames.push_back(Id3NewTextFrame("TIPL", std::move(fields)));
  }
  if (!musicians.empty()) {
    std::vector<std::string> fields;
    for (const auto& [k, v] : musicians) {
      fields.push_back(k.substr(kPerformer.size()));
      fields.push_back(Join(v, ","));
    }
    frames.push_back(Id3NewTextFrame("TMCL", std::move(fields)));
  }
  for (const auto& [k, v] : rest) frames.push_back(Id3NewFrameForKey(k, v));
}

Result<std::vector<uint8_t>> Id3v2Tag::Render() const {
  std::vector<uint8_t> body;
  for (const auto& f : frames) {
    if (f.id.size() != 4 || f.drop) continue;
    if (f.alter && f.Properties().Empty()) continue;
    if (f.raw) {
      body.insert(body.end(), f.raw->begin(), f.raw->end());
      continue;
    }
    std::vector<uint8_t> fields = f.RenderFields();
    if (fields.empty()) continue;
    if (fields.size() > kId3MaxSize) return ErrId3TooLarge();
    body.insert(body.end(), f.id.begin(), f.id.end());
    auto size = Id3Syncsafe(static_cast<uint32_t>(fields.size()));
    body.insert(body.end(), size.begin(), size.end());
    body.push_back(0);
    body.push_back(0);
    body.insert(body.end(), fields.begin(), fields.end());
  }
  const int64_t frameBytes = static_cast<int64_t>(body.size());
  const int64_t spare = tagSize - frameBytes;
  const int64_t limit = std::clamp<int64_t>(fileSize / 100, int64_t(kNewPadding), kMaxKeptPadding);
  const int64_t padding = spare > 0 && spare <= limit ? spare : int64_t(kNewPadding);
  const uint64_t total = uint64_t(frameBytes) + uint64_t(padding);
  if (total > kId3MaxSize) return ErrId3TooLarge();
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + total);
  out.insert(out.end(), {'I', 'D', '3', 4, 0, static_cast<uint8_t>(flags & kId3Experimental)});
  auto size = Id3Syncsafe(static_cast<uint32_t>(total));
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), body.begin(), body.end());
  out.resize(out.size() + static_cast<size_t>(padding), 0);
  return out;
}

std::string Id3v2Tag::Joined(std::string_view id) const {
  for (const auto& f : frames) {
    if (f.id == id) return f.IsText() ? Join(f.fields, " / ") : std::string();
  }
  return {};
}

std::string Id3v2Tag::Comment() const {
  for (const auto& f : frames) {
    if (f.id == "COMM" && f.kind == kKindComment && f.desc.empty()) return f.text;
  }
  for (const auto& f : frames) {
    if (f.id == "COMM") return f.ToString();
  }
  return {};
}

std::string Id3v2Tag::Genre() const {
  for (const auto& f : frames) {
    if (f.id != "TCON") continue;
    if (!f.IsText()) return {};
    std::vector<std::string> out;
    for (const auto& v : f.fields) {
      if (v.empty()) continue;
      std::string g = v;
      if (Id3Int n = Id3ToInt(v); n.ok && n.value >= 0 && n.value <= 255) {
        g = std::string(Id3GenreName(n.value));
      }
      if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(std::move(g));
    }
    return Join(out, " / ");
  }
  return {};
}

int64_t Id3v2Tag::Year() const {
  for (const auto& f : frames) {
    if (f.id == "TDRC") return Id3LeadingInt(Id3Substr(f.ToString(), 0, 4));
  }
  return 0;
}

int64_t Id3v2Tag::Track() const {
  for (const auto& f : frames) {
    if (f.id == "TRCK") return Id3LeadingInt(f.ToString());
  }
  return 0;
}

void Id3v2Tag::RemoveID(std::string_view id) {
  std::erase_if(frames, [&](const Id3Frame& f) { return f.id == id; });
}

void Id3v2Tag::SetText(std::string_view id, const std::string& text) {
  if (text.empty()) {
    RemoveID(id);
    return;
  }
  for (auto& f : frames) {
    if (f.id != id) continue;
    if (f.IsText()) {
      f.fields = {text};
      f.orig.reset();
    }
    return;
  }
  frames.push_back(Id3NewTextFrame(id, {text}));
}

void Id3v2Tag::SetComment(const std::string& text) {
  if (text.empty()) {
    RemoveID("COMM");
    return;
  }
  for (auto& f : frames) {
    if (f.id == "COMM" && f.kind == kKindComment && f.desc.empty()) {
      f.text = text;
      f.orig.reset();
      return;
    }
  }
  for (auto& f : frames) {
    if (f.id != "COMM") continue;
    if (f.kind == kKindComment) {
      f.text = text;
      f.orig.reset();
    }
    return;
  }
  Id3Frame c;
  c.id = "COMM";
  c.kind = kKindComment;
  c.enc = kEncLatin1;
  c.text = text;
  frames.push_back(std::move(c));
}

void Id3v2Tag::SetNumber(std::string_view id, int64_t n) {
  if (n == 0) {
    RemoveID(id);
  } else {
    SetText(id, std::to_string(n));
  }
}

void Id3Duplicate(Id3v2Tag& v2, Id3v1& v1) {
  if (v2.Joined("TIT2").empty()) v2.SetText("TIT2", v1.title);
  if (v2.Joined("TPE1").empty()) v2.SetText("TPE1", v1.artist);
  if (v2.Joined("TALB").empty()) v2.SetText("TALB", v1.album);
  if (v2.Comment().empty()) v2.SetComment(v1.comment);
  if (v2.Genre().empty()) v2.SetText("TCON", std::string(Id3GenreName(v1.genre)));
  if (v2.Year() == 0) v2.SetNumber("TDRC", Id3LeadingInt(v1.year));
  if (v2.Track() == 0) v2.SetNumber("TRCK", v1.track);

  if (v1.title.empty()) v1.title = v2.Joined("TIT2");
  if (v1.artist.empty()) v1.artist = v2.Joined("TPE1");
  if (v1.album.empty()) v1.album = v2.Joined("TALB");
  if (v1.comment.empty()) v1.comment = v2.Comment();
  if (v1.genre > 191) v1.genre = Id3GenreIndex(v2.Genre());
  if (Id3LeadingInt(v1.year) == 0) v1.SetYear(v2.Year());
  if (v1.track == 0) {
    int64_t t = v2.Track();
    v1.track = t >= 0 && t <= 255 ? static_cast<uint8_t>(t) : 0;
  }
}

}  // namespace sumbra::tags

// Titles from the IFO files of the DVD-Video format: the video manager's
// title table (VIDEO_TS.IFO) and each title set's attributes, part-of-title
// table, program chains and VOBU address map (VTS_nn_0.IFO). Numbers are
// big-endian; tables start at sector numbers counted from the file's start.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>

#include "core/base/byte_reader.h"
#include "core/base/text.h"
#include "core/dvd/internal.h"

namespace sumbra::dvd {
namespace {

// The byte position of a table given by its sector number at pos. A file
// too short to hold the number gives 0: the format's rule for these
// pointers, so the table then fails its own bounds check.
int64_t tableAt(const ByteReader& b, int64_t pos) {
  return int64_t{ZeroPastEnd(b.U32beAt(pos))} * kSectorSize;
}

struct titleSet {
  int number = 0;
  std::vector<uint8_t> ifo;
  std::vector<AudioStream> audio;
  std::vector<SubtitleStream> subs;
  int width = 0, height = 0;
  bool wide = false, pal = false;
};

struct chapter {
  int pgcn = 0;
  int pgn = 0;
};

Error badPGC() { return msg::New("dvd.badPGC", "PGC invalide"); }

std::string vtsName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "VTS_%02d_0.IFO", n);
  return name;
}

int streamID(const std::string& codec, int n) {
  if (codec == "ac3") return 0x80 + n;
  if (codec == "dts") return 0x88 + n;
  if (codec == "lpcm") return 0xA0 + n;
  if (codec == "mpeg") return 0xC0 + n;
  return -1;
}

Result<titleSet> readTitleSet(const FileSource& read, int number) {
  auto ifo = read(vtsName(number));
  if (!ifo) return ifo.error();
  const ByteReader b(*ifo);
  if (b.Size() < 1024 || !b.Peek("DVDVIDEO-VTS")) {
    char nn[16];
    std::snprintf(nn, sizeof nn, "%02d", number);
    return msg::New("dvd.badVTS", "VTS_%@_0.IFO invalide", std::string(nn));
  }
  // At least 1024 bytes: every attribute read below lies inside them.
  titleSet ts;
  ts.number = number;
  uint8_t v0 = *b.U8At(512), v1 = *b.U8At(513);
  ts.pal = ((v0 >> 4) & 3) == 1;
  ts.wide = ((v0 >> 2) & 3) == 3;
  ts.height = ts.pal ? 576 : 480;
  switch ((v1 >> 3) & 7) {
    case 0:
      ts.width = 720;
      break;
    case 1:
      ts.width = 704;
      break;
    case 2:
      ts.width = 352;
      break;
    default:
      ts.width = 352;
      ts.height /= 2;
  }
  int audioCount = std::min<int>(*b.U16beAt(514), 8);
  for (int i = 0; i < audioCount; ++i) {
    int64_t e = 516 + 8 * i;
    AudioStream a;
    // Chosen as a view and then made the string whole: assigning the
    // literals to the string made GCC 12 see an overlapping copy.
    std::string_view codec;
    switch (*b.U8At(e) >> 5) {
      case 0:
        codec = "ac3";
        break;
      case 2:
      case 3:
        codec = "mpeg";
        break;
      case 4:
        codec = "lpcm";
        break;
      case 6:
        codec = "dts";
        break;
      default:
        codec = "?";
    }
    a.Codec = std::string(codec);
    a.ID = streamID(a.Codec, i);
    if (((*b.U8At(e) >> 2) & 3) == 1) a.Language = language(*b.U8At(e + 2), *b.U8At(e + 3));
    a.Channels = (*b.U8At(e + 1) & 7) + 1;
    a.Extra = *b.U8At(e + 5);
    ts.audio.push_back(std::move(a));
  }
  int subCount = std::min<int>(*b.U16beAt(596), 32);
  for (int i = 0; i < subCount; ++i) {
    int64_t e = 598 + 6 * i;
    SubtitleStream s;
    if ((*b.U8At(e) & 3) == 1) s.Language = language(*b.U8At(e + 2), *b.U8At(e + 3));
    s.Extra = *b.U8At(e + 5);
    ts.subs.push_back(std::move(s));
  }
  ts.ifo = std::move(*ifo);
  return ts;
}

// Title t (1-based within the set) of a title set.
Result<Title> title(const titleSet& ts, int t) {
  const ByteReader b(ts.ifo);
  Title out;
  out.TitleSet = ts.number;
  out.Width = ts.width;
  out.Height = ts.height;
  out.Wide = ts.wide;
  out.PAL = ts.pal;

  int64_t ptt = tableAt(b, 200);
  if (!b.Has(ptt, 8)) return msg::New("dvd.noChapterTable", "table des chapitres absente");
  int count = *b.U16beAt(ptt);
  if (t < 1 || t > count) return msg::New("dvd.titleOutside", "titre hors de la table");
  // An offset whose bytes lie beyond the file counts as 0 (the format's rule).
  int64_t begin = ptt + ZeroPastEnd(b.U32beAt(ptt + 4 + 4 * int64_t{t}));
  int64_t end = t < count ? ptt + ZeroPastEnd(b.U32beAt(ptt + 8 + 4 * int64_t{t}))
                          : ptt + *b.U32beAt(ptt + 4) + 1;
  std::vector<chapter> parts;
  for (int64_t pos = begin; pos <= end - 4 && b.Has(pos, 4) && parts.size() < kMaxParts; pos += 4) {
    parts.push_back({*b.U16beAt(pos), *b.U16beAt(pos + 2)});
  }
  if (parts.empty()) return msg::New("dvd.noChapter", "titre sans chapitre");

  int64_t pgcit = tableAt(b, 204);
  if (!b.Has(pgcit, 8)) return msg::New("dvd.noProgramTable", "table des programmes absente");
  int pgcCount = *b.U16beAt(pgcit);

  std::vector<int> chains;
  for (const chapter& c : parts) {
    if (chains.empty() || chains.back() != c.pgcn) chains.push_back(c.pgcn);
  }

  double running = 0;
  for (size_t k = 0; k < chains.size(); ++k) {
    int g = chains[k];
    if (g < 1 || g > pgcCount) return badPGC();
    // An offset past the end counts as 0 (the format's rule).
    int64_t pgc = pgcit + ZeroPastEnd(b.U32beAt(pgcit + 8 * int64_t{g} + 4));
    if (!b.Has(pgc, 236)) return badPGC();
    // The chain's 236 bytes hold every field read up to its tables.

    if (k == 0) {
      for (int m = 0; m < 8; ++m) {
        uint8_t c0 = *b.U8At(pgc + 12 + 2 * m);
        if ((c0 & 0x80) == 0 || m >= static_cast<int>(ts.audio.size())) continue;
        AudioStream a = ts.audio[static_cast<size_t>(m)];
        a.ID = streamID(a.Codec, c0 & 7);
        out.Audio.push_back(std::move(a));
      }
      for (int m = 0; m < 32; ++m) {
        int64_t e = pgc + 28 + 4 * m;
        if ((*b.U8At(e) & 0x80) == 0 || m >= static_cast<int>(ts.subs.size())) continue;
        SubtitleStream s = ts.subs[static_cast<size_t>(m)];
        s.ID = 0x20 + ((ts.wide ? *b.U8At(e + 1) : *b.U8At(e)) & 0x1F);
        out.Subtitles.push_back(std::move(s));
      }
      for (int i = 0; i < 16; ++i)
        out.Palette[static_cast<size_t>(i)] = *b.U32beAt(pgc + 164 + 4 * i) & 0x00FFFFFF;
    }

    int programs = *b.U8At(pgc + 2);
    int cells = *b.U8At(pgc + 3);
    int64_t programMap = pgc + *b.U16beAt(pgc + 230);
    int64_t cellTable = pgc + *b.U16beAt(pgc + 232);
    if (!b.Has(programMap, programs) || !b.Has(cellTable, 24 * int64_t{cells})) {
      return msg::New("dvd.truncatedPGC", "PGC tronqué");
    }
    // Start of each cell of this chain in this pass (cell numbers are bytes).
    std::array<double, 256> starts;
    std::array<bool, 256> started{};
    for (int c = 1; c <= cells; ++c) {
      int64_t e = cellTable + 24 * int64_t{c - 1};
      uint8_t kind = *b.U8At(e);
      // Of an angle block only the first angle plays.
      if (((kind >> 4) & 3) == 1 && ((kind >> 6) & 3) != 1) continue;
      Cell cell;
      cell.Duration = playbackTime(b.BytesAt(e + 4, 4)->data());
      cell.First = *b.U32beAt(e + 8);
      cell.Last = *b.U32beAt(e + 20);
      if (cell.Last < cell.First) continue;
      if (out.Cells.size() >= kMaxTitleCells) return badPGC();
      starts[static_cast<size_t>(c)] = running;
      started[static_cast<size_t>(c)] = true;
      cell.Start = running;
      out.Cells.push_back(cell);
      running += cell.Duration;
    }
    for (const chapter& p : parts) {
      if (p.pgcn != g || p.pgn < 1 || p.pgn > programs) continue;
      uint8_t entryCell = *b.U8At(programMap + p.pgn - 1);
      if (!started[entryCell]) continue;
      // Chains played again add their chapters again; past the format's
      // limit the title is a crafted one.
      if (out.Chapters.size() >= static_cast<size_t>(kMaxParts)) return badPGC();
      out.Chapters.push_back(starts[entryCell]);
    }
  }
  if (out.Cells.empty()) return msg::New("dvd.noCell", "titre sans cellule");
  std::sort(out.Chapters.begin(), out.Chapters.end());
  out.Duration = running;
  return out;
}

}  // namespace

std::string language(uint8_t a, uint8_t b) {
  std::string s{static_cast<char>(a), static_cast<char>(b)};
  auto trimmed = [](char c) { return c == '\0' || c == ' ' || c == '\xFF'; };
  while (!s.empty() && trimmed(s.front())) s.erase(s.begin());
  while (!s.empty() && trimmed(s.back())) s.pop_back();
  s = ToLowerASCII(s);
  if (s.size() != 2) return "";
  for (char c : s) {
    if (c < 'a' || c > 'z') return "";
  }
  return s;
}

double playbackTime(const uint8_t* b) {
  auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 0xF); };
  int frames = ((b[3] >> 4) & 3) * 10 + (b[3] & 0xF);
  double rate = ((b[3] >> 6) & 3) == 3 ? 30000.0 / 1001.0 : 25.0;
  return 3600.0 * bcd(b[0]) + 60.0 * bcd(b[1]) + bcd(b[2]) + frames / rate;
}

Result<std::vector<Title>> titlesFrom(const FileSource& read) {
  auto vmgBytes = read("VIDEO_TS.IFO");
  if (!vmgBytes) return vmgBytes.error();
  const ByteReader vmg(*vmgBytes);
  if (vmg.Size() < 208 || !vmg.Peek("DVDVIDEO-VMG")) {
    return msg::New("dvd.badVMG", "VIDEO_TS.IFO invalide");
  }
  int64_t tt = tableAt(vmg, 196);
  if (!vmg.Has(tt, 8)) return msg::New("dvd.noTitleTable", "table des titres absente");
  int count = std::min<int>(*vmg.U16beAt(tt), kMaxTitles);
  struct entry {
    int set, ttn;
  };
  std::vector<entry> entries;
  for (int i = 1; i <= count; ++i) {
    int64_t e = tt + 8 + 12 * int64_t{i - 1};
    if (!vmg.Has(e, 12)) break;
    entries.push_back({*vmg.U8At(e + 6), *vmg.U8At(e + 7)});
  }

  // Title sets are taken in the order in which the table first names them,
  // each read once and dropped when its titles are built, so at most one
  // title set file is held at a time. The first set that fails is the same
  // one a walk in table order would meet first.
  std::vector<std::optional<Title>> built(entries.size());
  std::vector<bool> done(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (done[i]) continue;
    int set = entries[i].set;
    auto ts = readTitleSet(read, set);
    if (!ts) return ts.error();
    for (size_t j = i; j < entries.size(); ++j) {
      if (entries[j].set != set) continue;
      done[j] = true;
      auto t = title(*ts, entries[j].ttn);
      if (!t) continue;  // a title that cannot be built is left out
      t->Number = static_cast<int>(j + 1);
      built[j] = std::move(*t);
    }
  }
  std::vector<Title> out;
  for (auto& t : built) {
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<int64_t>> vobusFrom(const FileSource& read, int titleSet) {
  auto ifo = read(vtsName(titleSet));
  if (!ifo) return ifo.error();
  const ByteReader b(*ifo);
  int64_t map = tableAt(b, 228);
  if (!b.Has(map, 4)) return msg::New("dvd.noVOBUMap", "carte des VOBU absente");
  int64_t end = map + *b.U32beAt(map) + 1;
  std::vector<int64_t> out;
  for (int64_t pos = map + 4; pos <= end - 4 && b.Has(pos, 4); pos += 4)
    out.push_back(*b.U32beAt(pos));
  return out;
}

MainTitleChoice MainTitles(const std::vector<Title>& titles) {
  MainTitleChoice out;
  std::vector<const Title*> candidates;
  for (const Title& t : titles) {
    if (t.Duration >= 300) {
      bool repeat = std::any_of(candidates.begin(), candidates.end(), [&](const Title* c) {
        return c->TitleSet == t.TitleSet && c->Cells == t.Cells;
      });
      if (!repeat) candidates.push_back(&t);
    } else if (t.Duration >= 10) {
      out.extras.push_back(t);
    }
  }
  if (candidates.empty()) return out;

  const Title* longest = candidates[0];
  for (const Title* c : candidates) {
    if (c->Duration > longest->Duration) longest = c;
  }
  auto within = [&](const Cell& cell) {
    return std::any_of(longest->Cells.begin(), longest->Cells.end(),
                       [&](const Cell& l) { return cell.First >= l.First && cell.Last <= l.Last; });
  };
  std::vector<const Title*> episodes;
  double total = 0;
  for (const Title* c : candidates) {
    if (c == longest || c->TitleSet != longest->TitleSet) continue;
    bool inside = std::all_of(c->Cells.begin(), c->Cells.end(),
                              [&](const Cell& cell) { return cell.Duration < 2 || within(cell); });
    if (inside) {
      episodes.push_back(c);
      total += c->Duration;
    }
  }

  if (episodes.size() >= 2 && total >= 0.8 * longest->Duration) {
    // A series disc: the longest title plays the episodes one after another.
    std::vector<const Title*> sorted = episodes;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Title* a, const Title* b) { return a->Number < b->Number; });
    for (const Title* e : sorted) out.main.push_back(*e);
    for (const Title* c : candidates) {
      if (c != longest && std::find(episodes.begin(), episodes.end(), c) == episodes.end()) {
        out.extras.push_back(*c);
      }
    }
    return out;
  }
  out.main.push_back(*longest);
  for (const Title* c : candidates) {
    if (c == longest) continue;
    if (c->Duration >= 0.5 * longest->Duration) {
      out.main.push_back(*c);
    } else {
      out.extras.push_back(*c);
    }
  }
  return out;
}

}  // namespace sumbra::dvd

/*
 * Checks how the DVD reader lists titles, reads the VOBU map and picks main titles, using IFO
 * images built in memory. A test fills in specs, the builders lay them out byte by byte, and an
 * in-memory FileSource feeds them to titlesFrom or vobusFrom, whose output is compared with
 * expected values. Error cases cut or alter a good image at a chosen byte. The main title cases
 * skip the IFO bytes and hand ready-made Title values to MainTitles.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/base/bytes.h"
#include "core/dvd/dvd.h"
#include "core/dvd/internal.h"

namespace sumbra::dvd {
namespace {

// Builders of IFO files: a video manager with a title table, and title set
// files with attributes, one part-of-title table, program chains and a VOBU
// map, each table in its own sector.
struct CellSpec {
  uint8_t kind = 0;                    // block type and mode bits of the cell's first byte
  uint8_t time[4] = {0, 0, 10, 0x40};  // 10 s at 25 frames per second
  uint32_t first = 0, last = 0;
};

// One program chain. The program map holds the 1-based number of the first cell of each program:
// {1, 3, 4} starts three programs at cells 1, 3 and 4.
struct PgcSpec {
  std::vector<uint8_t> programMap = {1};
  std::vector<CellSpec> cells;
  // The first byte is the flag 0x80 plus the stream number: 0x82 is stream 2.
  std::vector<uint8_t> audioCtl;  // 2 bytes per entry
  // The first byte holds the stream number for 4:3 and the second the one for 16:9.
  std::vector<uint8_t> subCtl;    // 4 bytes per entry
};

struct VtsSpec {
  uint8_t video0 = 0x10, video1 = 0;  // PAL 4:3, 720 pixels
  std::vector<std::array<uint8_t, 8>> audio;
  std::vector<std::array<uint8_t, 6>> subs;
  std::vector<std::vector<std::pair<int, int>>> titles;  // (pgcn, pgn) per part
  std::vector<PgcSpec> pgcs;
  std::vector<uint32_t> vobus;
};

// These write in place, high byte first, so the vector must already be large enough.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { StoreU16be(b.data() + at, v); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { StoreU32be(b.data() + at, v); }

// Uses four sectors of 2048 bytes: attributes, part-of-title table, program chains and VOBU map. A
// spec must keep its tables within their sectors, since the next table is written over any excess.
std::vector<uint8_t> BuildVTS(const VtsSpec& s) {
  std::vector<uint8_t> b(4 * 2048, 0);
  std::memcpy(b.data(), "DVDVIDEO-VTS", 12);
  // Sector numbers of the three tables; the offsets 2048, 4096 and 3 * 2048 below have to match
  // them.
  Put32(b, 200, 1);
  Put32(b, 204, 2);
  Put32(b, 228, 3);
  b[512] = s.video0;
  b[513] = s.video1;
  Put16(b, 514, static_cast<uint16_t>(s.audio.size()));
  // Ten entries of 8 bytes end at 596, where the sub-picture count goes, so a spec can hold no
  // more.
  for (size_t i = 0; i < s.audio.size(); ++i)
    std::copy(s.audio[i].begin(), s.audio[i].end(), b.begin() + 516 + 8 * i);
  Put16(b, 596, static_cast<uint16_t>(s.subs.size()));
  for (size_t i = 0; i < s.subs.size(); ++i)
    std::copy(s.subs[i].begin(), s.subs[i].end(), b.begin() + 598 + 6 * i);

  size_t ptt = 2048;
  Put16(b, ptt, static_cast<uint16_t>(s.titles.size()));
  // Offsets count from the start of the table. The part lists follow an 8-byte head and a 4-byte
  // offset per title, so with one title the first list is at 12.
  size_t pos = 8 + 4 * s.titles.size();
  for (size_t t = 0; t < s.titles.size(); ++t) {
    Put32(b, ptt + 8 + 4 * t, static_cast<uint32_t>(pos));
    for (auto [pgcn, pgn] : s.titles[t]) {
      Put16(b, ptt + pos, static_cast<uint16_t>(pgcn));
      Put16(b, ptt + pos + 2, static_cast<uint16_t>(pgn));
      pos += 4;
    }
  }
  // The end field is the index of the last byte, not a length: one title with three parts gives 12
  // + 12 - 1 = 23.
  Put32(b, ptt + 4, static_cast<uint32_t>(pos - 1));

  size_t pgcit = 4096;
  Put16(b, pgcit, static_cast<uint16_t>(s.pgcs.size()));
  // Chains follow an 8-byte head and an 8-byte entry per chain, whose second half holds the
  // offset: 16 for a single chain.
  size_t at = 8 + 8 * s.pgcs.size();
  for (size_t g = 0; g < s.pgcs.size(); ++g) {
    const PgcSpec& p = s.pgcs[g];
    Put32(b, pgcit + 8 + 8 * g + 4, static_cast<uint32_t>(at));
    size_t pgc = pgcit + at;
    b[pgc + 2] = static_cast<uint8_t>(p.programMap.size());
    b[pgc + 3] = static_cast<uint8_t>(p.cells.size());
    std::copy(p.audioCtl.begin(), p.audioCtl.end(), b.begin() + pgc + 12);
    std::copy(p.subCtl.begin(), p.subCtl.end(), b.begin() + pgc + 28);
    // The top byte 0xAB is filler that the reader has to drop: entry 15 is expected as 0x10808F.
    for (int i = 0; i < 16; ++i) Put32(b, pgc + 164 + 4 * i, 0xAB000000u | (0x108080u + i));
    // The cell records come right after the program map, so three programs put them at 239,
    // counted from the start of the chain.
    size_t map = 236, cells = 236 + p.programMap.size();
    Put16(b, pgc + 230, static_cast<uint16_t>(map));
    Put16(b, pgc + 232, static_cast<uint16_t>(cells));
    std::copy(p.programMap.begin(), p.programMap.end(), b.begin() + pgc + map);
    for (size_t c = 0; c < p.cells.size(); ++c) {
      size_t e = pgc + cells + 24 * c;
      b[e] = p.cells[c].kind;
      std::copy(p.cells[c].time, p.cells[c].time + 4, b.begin() + e + 4);
      Put32(b, e + 8, p.cells[c].first);
      Put32(b, e + 20, p.cells[c].last);
    }
    at += cells + 24 * p.cells.size();
  }
  size_t vmap = 3 * 2048;
  // The index of the last byte again: three entries take 4 + 12 bytes, so this is 15.
  Put32(b, vmap, static_cast<uint32_t>(4 * s.vobus.size() + 3));
  for (size_t i = 0; i < s.vobus.size(); ++i) Put32(b, vmap + 4 + 4 * i, s.vobus[i]);
  return b;
}

// A pair is the title set and the title's number inside that set. The number on the disc is the
// position in the list, from 1.
std::vector<uint8_t> BuildVMG(const std::vector<std::pair<int, int>>& titles) {
  std::vector<uint8_t> b(2 * 2048, 0);
  std::memcpy(b.data(), "DVDVIDEO-VMG", 12);
  Put32(b, 196, 1);
  Put16(b, 2048, static_cast<uint16_t>(titles.size()));
  for (size_t i = 0; i < titles.size(); ++i) {
    b[2048 + 8 + 12 * i + 6] = static_cast<uint8_t>(titles[i].first);
    b[2048 + 8 + 12 * i + 7] = static_cast<uint8_t>(titles[i].second);
  }
  return b;
}

// The source owns its map, so it can outlive the caller's temporaries. Leaving a file out of the
// map provokes dvd.fileMissing.
FileSource Files(std::map<std::string, std::vector<uint8_t>> files) {
  return [files = std::move(files)](const std::string& name) -> Result<std::vector<uint8_t>> {
    auto it = files.find(name);
    if (it == files.end()) return msg::New("dvd.fileMissing", "%@ absent", name);
    return it->second;
  };
}

CellSpec Cell10(uint32_t first, uint32_t last, uint8_t kind = 0) {
  CellSpec c;
  c.kind = kind;
  c.first = first;
  c.last = last;
  return c;
}

TEST(DVDTitles, PlaybackTimeAndLanguage) {
  // Hours, minutes and seconds are BCD: 1:30:15 is 5415 s. The top two bits of the last byte give
  // the frame rate and the rest 12 frames, which is 12 / 29.97 = 0.4004 s or 12 / 25 = 0.48 s.
  const uint8_t ntsc[] = {0x01, 0x30, 0x15, 0xD2}, pal[] = {0x01, 0x30, 0x15, 0x52};
  EXPECT_NEAR(playbackTime(ntsc), 5415.4004, 1e-4);
  EXPECT_NEAR(playbackTime(pal), 5415.48, 1e-9);
  const struct {
    uint8_t a, b;
    const char* want;
  } langs[] = {{'e', 'n', "en"}, {'F', 'R', "fr"}, {0, 0, ""},      {' ', 'd', ""},
               {0xFF, 0xFF, ""}, {'1', '2', ""},   {'d', 'e', "de"}};
  for (const auto& l : langs) EXPECT_EQ(language(l.a, l.b), l.want) << l.want;
}

TEST(DVDTitles, StreamsCellsAndChapters) {
  // In the audio attributes, the top three bits of byte 0 are the coding (0x84 gives 4, LPCM) and
  // bits 2 and 3 tell whether a language is stored; they are 0 for audio 1, so its "en" is
  // ignored. The low three bits of byte 1 are the channels less one: 5 means 6.
  VtsSpec s;
  // Audio 0: LPCM in French; audio 1: AC-3 without language; one sub-picture.
  s.audio = {{0x84, 0x01, 'f', 'r', 0, 3, 0, 0}, {0x00, 0x05, 'e', 'n', 0, 0, 0, 0}};
  s.subs = {{0x01, 0, 'd', 'e', 0, 9}};
  s.titles = {{{1, 1}, {1, 2}, {1, 3}}};
  PgcSpec p;
  p.programMap = {1, 3, 4};
  // Cell 2 and 3 form a two-angle block: only cell 2 plays; cell 4 plays.
  p.cells = {Cell10(0, 99), Cell10(100, 199, 0x50), Cell10(200, 299, 0x90), Cell10(300, 399)};
  p.audioCtl = {0x82, 0, 0x80, 0, 0x81, 0};  // entry 2 has no attributes
  p.subCtl = {0x83, 0x05, 0, 0};
  s.pgcs = {p};
  auto titles =
      titlesFrom(Files({{"VIDEO_TS.IFO", BuildVMG({{1, 1}})}, {"VTS_01_0.IFO", BuildVTS(s)}}));
  ASSERT_TRUE(titles) << titles.error().Text();
  ASSERT_EQ(titles->size(), 1u);
  const Title& t = (*titles)[0];
  EXPECT_EQ(t.Number, 1);
  EXPECT_EQ(t.TitleSet, 1);
  EXPECT_EQ(t.Width, 720);
  EXPECT_EQ(t.Height, 576);
  EXPECT_TRUE(t.PAL);
  EXPECT_FALSE(t.Wide);
  // Three played cells of 10 s; counting the second angle would give 40.
  EXPECT_DOUBLE_EQ(t.Duration, 30);
  ASSERT_EQ(t.Cells.size(), 3u);
  EXPECT_EQ(t.Cells[1], (Cell{100, 199, 10, 10}));
  EXPECT_EQ(t.Cells[2], (Cell{300, 399, 20, 10}));
  // The chapter that starts on the skipped angle cell has no start time.
  EXPECT_EQ(t.Chapters, (std::vector<double>{0, 20}));
  ASSERT_EQ(t.Audio.size(), 2u);
  // LPCM ids start at 0xA0 and AC-3 ids at 0x80; stream number 2 makes this one 0xA2.
  EXPECT_EQ(t.Audio[0].ID, 0xA2);
  EXPECT_EQ(t.Audio[0].Codec, "lpcm");
  EXPECT_EQ(t.Audio[0].Language, "fr");
  EXPECT_EQ(t.Audio[0].Channels, 2);
  EXPECT_EQ(t.Audio[0].Extra, 3);
  EXPECT_EQ(t.Audio[1].ID, 0x80);
  EXPECT_EQ(t.Audio[1].Language, "");
  EXPECT_EQ(t.Audio[1].Channels, 6);
  ASSERT_EQ(t.Subtitles.size(), 1u);
  EXPECT_EQ(t.Subtitles[0].ID, 0x23);  // 4:3: the number from the first byte
  EXPECT_EQ(t.Subtitles[0].Language, "de");
  EXPECT_EQ(t.Subtitles[0].Extra, 9);
  EXPECT_EQ(t.Palette[0], 0x108080u);
  EXPECT_EQ(t.Palette[15], 0x10808Fu);

  s.video0 = 0x1C;  // 16:9
  s.video1 = 3 << 3;
  auto wide =
      titlesFrom(Files({{"VIDEO_TS.IFO", BuildVMG({{1, 1}})}, {"VTS_01_0.IFO", BuildVTS(s)}}));
  ASSERT_TRUE(wide);
  EXPECT_TRUE((*wide)[0].Wide);
  EXPECT_EQ((*wide)[0].Width, 352);
  EXPECT_EQ((*wide)[0].Height, 288);
  EXPECT_EQ((*wide)[0].Subtitles[0].ID, 0x25);  // 16:9: the second byte
}

TEST(DVDTitles, SeveralChainsAndSets) {
  VtsSpec s1;
  // Title 1 plays chains 1, 2 and 1 again; title 2 cannot be built.
  s1.titles = {{{1, 1}, {2, 1}, {2, 1}, {1, 1}}, {{9, 1}}, {{2, 1}}};
  PgcSpec a, b;
  a.cells = {Cell10(0, 9)};
  b.cells = {Cell10(10, 19), Cell10(30, 20)};  // the second ends before it starts
  s1.pgcs = {a, b};
  VtsSpec s2;
  s2.titles = {{{1, 1}}};
  s2.pgcs = {a};
  // Title 3 names chain 9, which does not exist, and title 5 asks for the seventh title of a set
  // with three. Both are left out, and the others keep their disc numbers 1, 2 and 4.
  auto titles =
      titlesFrom(Files({{"VIDEO_TS.IFO", BuildVMG({{2, 1}, {1, 1}, {1, 2}, {1, 3}, {1, 7}})},
                        {"VTS_01_0.IFO", BuildVTS(s1)},
                        {"VTS_02_0.IFO", BuildVTS(s2)}}));
  ASSERT_TRUE(titles) << titles.error().Text();
  ASSERT_EQ(titles->size(), 3u);
  EXPECT_EQ((*titles)[0].Number, 1);
  EXPECT_EQ((*titles)[0].TitleSet, 2);
  EXPECT_EQ((*titles)[1].Number, 2);
  EXPECT_DOUBLE_EQ((*titles)[1].Duration, 30);
  // Each run of a chain lists the parts that name it. Parts 1 and 4 name chain 1, so they appear
  // at 0 and again at 20, with parts 2 and 3 at 10 between them.
  EXPECT_EQ((*titles)[1].Chapters, (std::vector<double>{0, 0, 10, 10, 20, 20}));
  EXPECT_EQ((*titles)[2].Number, 4);
  EXPECT_EQ((*titles)[2].Cells.size(), 1u);

  auto vobus = vobusFrom(Files({{"VTS_01_0.IFO",
                                 [] {
                                   VtsSpec v;
                                   // The map comes back in stored order, so 3 stays after 5.
                                   v.vobus = {0, 5, 3};
                                   return BuildVTS(v);
                                 }()}}),
                         1);
  ASSERT_TRUE(vobus);
  EXPECT_EQ(*vobus, (std::vector<int64_t>{0, 5, 3}));
}

TEST(DVDTitles, Errors) {
  VtsSpec ok;
  ok.titles = {{{1, 1}}};
  ok.pgcs = {PgcSpec{{1}, {Cell10(0, 1)}, {}, {}}};
  auto vts = BuildVTS(ok);
  auto vmg = BuildVMG({{1, 1}});
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  auto badMagic = vts;
  // Changes the last of the tag's 12 letters, so a comparison of a shorter prefix would not
  // notice.
  badMagic[11] = 'X';
  struct Case {
    const char* name;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string err;
    std::string text;
  };
  // An empty last field leaves the wording unchecked. The cut at 2048 + 7 keeps 7 of the 8 bytes
  // of the title table's head.
  const Case cases[] = {
      {"no manager", {}, "dvd.fileMissing", "VIDEO_TS.IFO absent"},
      {"short manager", {{"VIDEO_TS.IFO", cut(vmg, 207)}}, "dvd.badVMG", ""},
      {"title table beyond", {{"VIDEO_TS.IFO", cut(vmg, 2048 + 7)}}, "dvd.noTitleTable", ""},
      {"title set missing", {{"VIDEO_TS.IFO", vmg}}, "dvd.fileMissing", "VTS_01_0.IFO absent"},
      {"title set short",
       {{"VIDEO_TS.IFO", vmg}, {"VTS_01_0.IFO", cut(vts, 1023)}},
       "dvd.badVTS",
       "VTS_01_0.IFO invalide"},
      {"title set magic", {{"VIDEO_TS.IFO", vmg}, {"VTS_01_0.IFO", badMagic}}, "dvd.badVTS", ""},
  };
  for (const auto& c : cases) {
    auto t = titlesFrom(Files(c.files));
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(msg::Is(t.error(), c.err)) << c.name << ": " << t.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(t.error().Text(), c.text) << c.name;
    }
  }
  // A title that cannot be built is left out without an error.
  const std::pair<const char*, std::vector<uint8_t>> leftOut[] = {
      {"part-of-title table beyond", cut(vts, 2048 + 4)},
      {"program table beyond", cut(vts, 4096 + 4)},
      {"program chain cut", cut(vts, 4096 + 16 + 200)},
  };
  // In the last case the chain starts at 4096 + 16 and keeps 200 bytes, too few to reach its map
  // and cell offsets at 230 and 232.
  for (const auto& [name, file] : leftOut) {
    auto t =
        titlesFrom(Files({{"VIDEO_TS.IFO", BuildVMG({{1, 1}, {1, 2}})}, {"VTS_01_0.IFO", file}}));
    ASSERT_TRUE(t) << name << ": " << t.error().Text();
    EXPECT_TRUE(t->empty()) << name;
  }
  auto noMap = vobusFrom(Files({{"VTS_01_0.IFO", cut(vts, 3 * 2048 + 3)}}), 1);
  EXPECT_TRUE(msg::Is(noMap.error(), "dvd.noVOBUMap"));
}

TEST(DVDTitles, CraftedRepeatsAreBounded) {
  // Parts that alternate between two chains replay the chains again and
  // again; the title is refused once it has more chapters than a title can.
  VtsSpec s;
  std::vector<std::pair<int, int>> parts;
  // The 400 parts alone are within kMaxParts. Each run of a chain adds its 200 parts, though, so
  // the fifth run makes 1000 chapters, above 999.
  for (int i = 0; i < 400; ++i) parts.push_back({1 + i % 2, 1});
  s.titles = {parts};
  PgcSpec p;
  p.cells = {Cell10(0, 1)};
  s.pgcs = {p, p};
  std::vector<uint8_t> vts = BuildVTS(s);
  auto t = titlesFrom(Files({{"VIDEO_TS.IFO", BuildVMG({{1, 1}})}, {"VTS_01_0.IFO", vts}}));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
}

// --- Main titles --------------------------------------------------------

Title T(int number, int set, double duration, std::vector<Cell> cells = {}) {
  Title t;
  t.Number = number;
  t.TitleSet = set;
  t.Duration = duration;
  // Without given cells a title gets sectors of its own, 3000 to 3999 for title 3, so two such
  // titles do not count as the same content.
  t.Cells =
      cells.empty() ? std::vector<Cell>{{number * 1000, number * 1000 + 999, 0, duration}} : cells;
  return t;
}

std::vector<int> Numbers(const std::vector<Title>& ts) {
  std::vector<int> out;
  for (const auto& t : ts) out.push_back(t.Number);
  return out;
}

TEST(DVDTitles, MainTitles) {
  const std::vector<Cell> all = {
      {0, 99, 0, 1350}, {100, 199, 1350, 1350}, {200, 299, 2700, 1350}, {300, 399, 4050, 1350}};
  // Episode n plays cell n - 2 of the long title plus a 1 s cell that the long title lacks, so a
  // match must tolerate a small foreign cell.
  auto episode = [&](int n, double d, int set = 1) {
    return T(n, set, d, {{all[n - 2].First, all[n - 2].Last, 0, d}, {5000, 5000, d, 1}});
  };
  struct Case {
    const char* name;
    std::vector<Title> titles;
    std::vector<int> main, extras;
  };
  // Four episodes of 1350 s cover the 5400 s title and replace it, sorted by number; at 1000 s
  // they cover 4000 s, 74 %, and it stays main. Next to a title of 1000 s, 600 s is main and 499 s
  // an extra. Titles of 4 s and 9.9 s appear in neither list, and 299 s is too short for a main
  // title.
  const Case cases[] = {
      {"film", {T(1, 1, 7200), T(2, 1, 95), T(3, 1, 4)}, {1}, {2}},
      {"series",
       {T(1, 1, 5400, all), episode(5, 1350), episode(3, 1350), episode(4, 1350), episode(2, 1350)},
       {2, 3, 4, 5},
       {}},
      {"series under 80 %",
       {T(1, 1, 5400, all), episode(2, 1000), episode(3, 1000), episode(4, 1000), episode(5, 1000)},
       {1},
       {2, 3, 4, 5}},
      {"episodes of another set",
       {T(1, 1, 5400, all), episode(2, 1350, 2), episode(3, 1350, 2)},
       {1},
       {2, 3}},
      {"same cells count once",
       {T(1, 1, 3000, all), T(2, 1, 3000, all), T(3, 2, 3000, all)},
       {1, 3},
       {}},
      {"half as long is main",
       {T(1, 1, 1000), T(2, 1, 600), T(3, 1, 499), T(4, 1, 40)},
       {1, 2},
       {4, 3}},
      {"first longest wins", {T(1, 1, 50), T(2, 1, 900), T(3, 1, 900)}, {2, 3}, {1}},
      {"no candidate", {T(1, 1, 299), T(2, 1, 9.9)}, {}, {1}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = MainTitles(c.titles);
    EXPECT_EQ(Numbers(got.main), c.main) << c.name;
    EXPECT_EQ(Numbers(got.extras), c.extras) << c.name;
  }
}

}  // namespace
}  // namespace sumbra::dvd

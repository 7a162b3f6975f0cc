#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <tuple>

#include "core/base/bytes.h"
#include "core/dvd/dvd.h"
#include "core/dvd/internal.h"
#include "tests/support/testutil.h"

namespace sumbra::dvd {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) { return testutil::FixtureDir("dvd") + "/" + name; }

// --- A small ISO 9660 image built by hand ---------------------------------

struct IsoFile {
  std::string name;  // as recorded, version included
  uint32_t sector;
  uint32_t size;
};

std::string Record(const std::string& name, uint32_t sector, uint32_t size, bool dir = false) {
  size_t len = 33 + name.size();
  if (len & 1) ++len;
  std::string r(len, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  p[0] = static_cast<uint8_t>(len);
  StoreU32le(p + 2, sector);
  StoreU32be(p + 6, sector);
  StoreU32le(p + 10, size);
  StoreU32be(p + 14, size);
  p[25] = dir ? 2 : 0;
  p[32] = static_cast<uint8_t>(name.size());
  std::memcpy(p + 33, name.data(), name.size());
  return r;
}

// Sectors: 16 the volume descriptor, 18 the root, 19 VIDEO_TS (two sectors,
// its records padded across the sector boundary), data from 21 on.
std::vector<uint8_t> BuildISO(const std::vector<IsoFile>& files, size_t sectors = 64,
                              uint32_t rootSize = 2048) {
  std::vector<uint8_t> img(sectors * 2048, 0);
  auto at = [&](size_t sector) { return img.data() + sector * 2048; };
  uint8_t* pvd = at(16);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  std::string root = Record(std::string(1, '\0'), 18, 2048, true);
  std::memcpy(pvd + 156, root.data(), root.size());
  StoreU32le(pvd + 156 + 10, rootSize);
  std::string rootDir = Record(std::string(1, '\0'), 18, 2048, true) +
                        Record(std::string(1, '\1'), 18, 2048, true) +
                        Record("AUDIO_TS", 20, 2048, true) + Record("VIDEO_TS", 19, 4096, true);
  std::memcpy(at(18), rootDir.data(), rootDir.size());
  std::string dir =
      Record(std::string(1, '\0'), 19, 4096, true) + Record(std::string(1, '\1'), 18, 2048, true);
  size_t pos = dir.size();
  std::memcpy(at(19), dir.data(), dir.size());
  for (const auto& f : files) {
    std::string r = Record(f.name, f.sector, f.size);
    if (pos + r.size() > 2048 && pos < 2048) pos = 2048;  // records never cross a sector
    std::memcpy(at(19) + pos, r.data(), r.size());
    pos += r.size();
  }
  // Each file's data: its sector number in every byte.
  for (const auto& f : files) {
    for (size_t i = 0; i < f.size && f.sector * 2048 + i < img.size(); ++i) {
      img[f.sector * 2048 + i] = static_cast<uint8_t>(f.sector);
    }
  }
  return img;
}

Result<Disc> OpenMemory(std::vector<uint8_t> img, bool* closed = nullptr) {
  return Disc::openImage(
      std::shared_ptr<io::ReadableFile>(io::MemoryFile(std::move(img), "disc.iso", closed)),
      "disc.iso");
}

TEST(DVDDisc, ImageFiles) {
  // Padding entries first, so that the files' records fill the directory's
  // second sector.
  std::vector<IsoFile> files;
  for (int i = 0; i < 40; ++i) files.push_back({"PAD" + std::to_string(i) + ".TXT;1", 34, 1});
  std::vector<IsoFile> named = {
      {"VIDEO_TS.IFO;1", 21, 100},       {"VTS_01_0.IFO;1", 22, 3000},
      {"VTS_01_0.VOB;1", 24, 10},        {"VTS_01_1.VOB;1", 25, 4096},
      {"VTS_01_1.VOB;1", 27, 2048},  // a second extent right after
      {"VTS_01_2.VOB;1", 28, 2048},      {"VTS_01_3.VOB", 29, 1000},
      {"VTS_01_5.VOB;1", 30, 2048},      {"VTS_02_0.VOB;1", 31, 2048},
      {"VTS_03_1.VOB;1", 32, 2048},      {"VTS_03_1.VOB;1", 40, 2048},  // not right after: replaces
      {"HUGE.IFO;1", 63, 64u << 20 | 1}, {"LONG.IFO;1", 62, 8192}};
  files.insert(files.end(), named.begin(), named.end());
  bool closed = false;
  auto disc = OpenMemory(BuildISO(files), &closed);
  ASSERT_TRUE(disc) << disc.error().Text();
  EXPECT_EQ(disc->Path, "disc.iso");

  auto ifo = disc->ReadFile("vts_01_0.ifo");
  ASSERT_TRUE(ifo) << ifo.error().Text();
  EXPECT_EQ(ifo->size(), 3000u);
  EXPECT_EQ((*ifo)[0], 22);
  EXPECT_EQ((*ifo)[2999], 22);
  auto huge = disc->ReadFile("HUGE.IFO");
  EXPECT_TRUE(msg::Is(huge.error(), "dvd.fileTooLarge"));
  EXPECT_EQ(huge.error().Text(), "HUGE.IFO trop grand");
  EXPECT_TRUE(Is(disc->ReadFile("LONG.IFO").error(), io::UnexpectedEOF()));
  auto missing = disc->ReadFile("VTS_09_0.IFO");
  EXPECT_TRUE(msg::Is(missing.error(), "dvd.fileMissing"));
  EXPECT_EQ(missing.error().Text(), "VTS_09_0.IFO absent");

  auto ts = disc->VOBs(1);
  ASSERT_TRUE(ts) << ts.error().Text();
  EXPECT_EQ(ts->Size, 6144 + 2048 + 1000);  // parts 1 to 3; part 5 is not reached
  std::vector<uint8_t> buf(2048);
  auto r = ts->ReadAt(buf, 6144 - 1024);
  EXPECT_EQ(r.n, 2048u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf[0], 27);     // the second extent of part 1
  EXPECT_EQ(buf[1024], 28);  // part 2
  r = ts->ReadAt(std::span(buf).first(2), 4095);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(buf[0], 25);
  EXPECT_EQ(buf[1], 27);
  r = ts->ReadAt(buf, ts->Size - 100);
  EXPECT_EQ(r.n, 100u);
  EXPECT_TRUE(Is(r.err, io::Eof()));
  EXPECT_EQ(buf[99], 29);
  r = ts->ReadAt(buf, ts->Size);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, io::Eof()));

  auto only0 = disc->VOBs(2);
  EXPECT_TRUE(msg::Is(only0.error(), "dvd.noVOB"));
  EXPECT_EQ(only0.error().Text(), "VOB du jeu de titres 2 absents");
  auto replaced = disc->VOBs(3);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->ReadAt(std::span(buf).first(1), 0).n, 1u);
  EXPECT_EQ(buf[0], 40);

  EXPECT_TRUE(disc->Close());
  EXPECT_TRUE(closed);
  // A title set outliving its disc reads nothing.
  EXPECT_TRUE(Is(ts->ReadAt(buf, 0).err, io::Closed()));
}

TEST(DVDDisc, ImageErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> img;
    std::string err;  // a message code, or "EOF" / "notDVD"
  };
  auto noDescriptor = BuildISO({{"VIDEO_TS.IFO", 21, 10}});
  noDescriptor[16 * 2048] = 2;
  auto cutDir = BuildISO({{"VIDEO_TS.IFO", 21, 10}});
  cutDir.resize(19 * 2048);
  const Case cases[] = {
      {"zeros", std::vector<uint8_t>(40 << 10, 0), "dvd.noISO"},
      {"too short", std::vector<uint8_t>(34815, 0), "EOF"},
      {"not primary", noDescriptor, "dvd.noISO"},
      {"no VIDEO_TS.IFO", BuildISO({{"VTS_01_0.IFO", 21, 10}}), "notDVD"},
      {"root of size 0", BuildISO({{"VIDEO_TS.IFO", 21, 10}}, 64, 0), "notDVD"},
      {"root above 1 MiB", BuildISO({{"VIDEO_TS.IFO", 21, 10}}, 64, (1 << 20) + 1), "notDVD"},
      {"directory beyond the end", cutDir, "notDVD"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    auto d = OpenMemory(c.img, &closed);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(closed) << c.name;
    if (c.err == "EOF") {
      EXPECT_TRUE(Is(d.error(), io::Eof())) << c.name << ": " << d.error().Text();
    } else if (c.err == "notDVD") {
      EXPECT_TRUE(Is(d.error(), ErrNotDVD())) << c.name << ": " << d.error().Text();
    } else {
      EXPECT_TRUE(msg::Is(d.error(), c.err)) << c.name << ": " << d.error().Text();
    }
  }
}

TEST(DVDDisc, Folders) {
  testutil::TempDir tmp;
  auto mk = [&](const std::string& rel, size_t size) {
    fs::create_directories(fs::path(tmp / rel).parent_path());
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(rel.back() + i / 1000);
    testutil::WriteBytes(tmp / rel, data);
  };
  mk("a/video_ts/VIDEO_TS.IFO", 10);
  mk("b/VIDEO_TS/video_ts.ifo", 10);
  mk("b/VIDEO_TS/VTS_01_1.VOB", 3000);
  mk("b/VIDEO_TS/vts_01_2.vob", 2000);
  mk("b/VIDEO_TS/VTS_01_4.VOB", 2000);
  mk("c/VIDEO_TS/VTS_01_0.IFO", 10);
  mk("d/other.txt", 1);
  const std::pair<std::string, bool> opens[] = {
      {"a/video_ts", true}, {"a", true},  {"b", true},
      {"b/VIDEO_TS", true}, {"c", false}, {"d", false},
  };
  for (const auto& [rel, ok] : opens) {
    auto d = Open(tmp / rel);
    EXPECT_EQ(static_cast<bool>(d), ok) << rel;
    if (!ok) {
      EXPECT_TRUE(Is(d.error(), ErrNotDVD())) << rel;
    }
  }
  EXPECT_TRUE(io::IsNotExist(Open(tmp / "absent").error()));
  // A pipe named like an image would block its opener: it is no disc.
  ASSERT_EQ(::mkfifo((tmp / "pipe.iso").c_str(), 0600), 0);
  EXPECT_TRUE(Is(Open(tmp / "pipe.iso").error(), ErrNotDVD()));

  auto d = Open(tmp / "b");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ReadFile("VIDEO_TS.IFO")->size(), 10u);
  auto ts = d->VOBs(1);
  ASSERT_TRUE(ts) << ts.error().Text();
  EXPECT_EQ(ts->Size, 5000);
  std::vector<uint8_t> buf(2000);
  auto r = ts->ReadAt(buf, 2000);
  EXPECT_EQ(r.n, 2000u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(buf[999], 'B' + 2);
  EXPECT_EQ(buf[1000], 'b');
  EXPECT_TRUE(msg::Is(d->VOBs(2).error(), "dvd.noVOB"));
  EXPECT_TRUE(d->Close());
  EXPECT_TRUE(Is(ts->ReadAt(buf, 0).err, io::Closed()));

  // An IFO above 64 MiB is refused from a folder as from an image.
  mk("e/VIDEO_TS/VIDEO_TS.IFO", 10);
  fs::resize_file(tmp / "e/VIDEO_TS/VIDEO_TS.IFO", (64 << 20) + 1);
  auto e = Open(tmp / "e");
  ASSERT_TRUE(e);
  EXPECT_TRUE(msg::Is(e->ReadFile("VIDEO_TS.IFO").error(), "dvd.fileTooLarge"));
}

// --- The disc made by dvdauthor, checked against lsdvd -----------------------

double Clock(const std::string& s) {
  int h = 0, m = 0;
  double sec = 0;
  std::sscanf(s.c_str(), "%d:%d:%lf", &h, &m, &sec);
  return h * 3600 + m * 60 + sec;
}

struct Oracle {
  struct T {
    int vts = 0, ttn = 0, width = 0, height = 0, chapters = 0, audioCount = 0, subCount = 0;
    double length = 0;
    std::string format, aspect;
    std::vector<double> cells, chapterLengths;
    std::vector<std::tuple<std::string, std::string, int, int>>
        audio;                                      // lang, format, channels, id
    std::vector<std::pair<std::string, int>> subs;  // lang, id
  };
  std::vector<T> titles;
};

Oracle Lsdvd(const std::string& path) {
  Oracle o;
  auto r = testutil::RunCommand("lsdvd -x " + testutil::ShellQuote(path) + " 2>/dev/null");
  const RE2 title(
      R"(^Title: \d+, Length: ([\d:.]+) Chapters: (\d+), Cells: \d+, Audio streams: (\d+), Subpictures: (\d+))");
  const RE2 vts(
      R"(VTS: (\d+), TTN: (\d+), FPS: [\d.]+, Format: (\w+), Aspect ratio: ([\d/]+), Width: (\d+), Height: (\d+))");
  const RE2 audio(
      R"(Audio: \d+, Language: (\S+) .*Format: (\w+),.*Channels: (\d+),.*Stream id: (0x[0-9a-f]+))");
  const RE2 sub(R"(Subtitle: \d+, Language: (\S+) .*Stream id: (0x[0-9a-f]+))");
  const RE2 chapter(R"(Chapter: \d+, Length: ([\d:.]+))");
  const RE2 cell(R"(Cell: \d+, Length: ([\d:.]+))");
  std::istringstream in(r.out);
  std::string line, a, b, c, d;
  int n1 = 0, n2 = 0, n3 = 0, n4 = 0;
  while (std::getline(in, line)) {
    if (RE2::PartialMatch(line, title, &a, &n1, &n2, &n3)) {
      o.titles.emplace_back();
      auto& t = o.titles.back();
      t.length = Clock(a);
      t.chapters = n1;
      t.audioCount = n2;
      t.subCount = n3;
    } else if (o.titles.empty()) {
      continue;
    } else if (RE2::PartialMatch(line, vts, &n1, &n2, &a, &b, &n3, &n4)) {
      auto& t = o.titles.back();
      t.vts = n1;
      t.ttn = n2;
      t.format = a;
      t.aspect = b;
      t.width = n3;
      t.height = n4;
    } else if (RE2::PartialMatch(line, audio, &a, &b, &n1, &c)) {
      o.titles.back().audio.emplace_back(a, b, n1, std::stoi(c, nullptr, 16));
    } else if (RE2::PartialMatch(line, sub, &a, &c)) {
      o.titles.back().subs.emplace_back(a, std::stoi(c, nullptr, 16));
    } else if (RE2::PartialMatch(line, chapter, &a)) {
      o.titles.back().chapterLengths.push_back(Clock(a));
    } else if (RE2::PartialMatch(line, cell, &a)) {
      o.titles.back().cells.push_back(Clock(a));
    }
  }
  return o;
}

TEST(DVDDisc, AgreesWithLsdvd) {
  if (!testutil::HaveTool("lsdvd")) GTEST_SKIP() << "lsdvd missing";
  for (std::string path :
       {Fixture("Films/Film/VIDEO_TS"), Fixture("Films/Film"), Fixture("Film.iso")}) {
    SCOPED_TRACE(path);
    Oracle want = Lsdvd(path);
    ASSERT_EQ(want.titles.size(), 3u);
    auto disc = Open(path);
    ASSERT_TRUE(disc) << disc.error().Text();
    auto titles = disc->Titles();
    ASSERT_TRUE(titles) << titles.error().Text();
    ASSERT_EQ(titles->size(), want.titles.size());
    for (size_t i = 0; i < titles->size(); ++i) {
      const Title& t = (*titles)[i];
      const auto& w = want.titles[i];
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(t.Number, static_cast<int>(i + 1));
      EXPECT_EQ(t.TitleSet, w.vts);
      // lsdvd's own title length is the program chain's playing time, which
      // may exceed its cells' by a few frames; the title's is its cells'.
      EXPECT_NEAR(t.Duration, w.length, 0.2);
      EXPECT_NEAR(t.Duration, std::accumulate(w.cells.begin(), w.cells.end(), 0.0), 0.001);
      EXPECT_EQ(t.Width, w.width);
      EXPECT_EQ(t.Height, w.height);
      EXPECT_EQ(t.PAL, w.format == "PAL");
      EXPECT_EQ(t.Wide, w.aspect == "16/9");
      ASSERT_EQ(t.Chapters.size(), static_cast<size_t>(w.chapters));
      double start = 0;
      for (size_t c = 0; c < t.Chapters.size(); ++c) {
        EXPECT_NEAR(t.Chapters[c], start, 0.001);
        start += w.chapterLengths[c];
      }
      ASSERT_EQ(t.Cells.size(), w.cells.size());
      for (size_t c = 0; c < t.Cells.size(); ++c)
        EXPECT_NEAR(t.Cells[c].Duration, w.cells[c], 0.001);
      ASSERT_EQ(t.Audio.size(), static_cast<size_t>(w.audioCount));
      for (size_t a = 0; a < t.Audio.size(); ++a) {
        auto [lang, format, channels, id] = w.audio[a];
        EXPECT_EQ(t.Audio[a].Language, lang);
        EXPECT_EQ(t.Audio[a].Codec, format == "mpeg1" || format == "mpeg2" ? "mpeg" : format);
        EXPECT_EQ(t.Audio[a].Channels, channels);
        EXPECT_EQ(t.Audio[a].ID, id);
      }
      ASSERT_EQ(t.Subtitles.size(), static_cast<size_t>(w.subCount));
      for (size_t s = 0; s < t.Subtitles.size(); ++s) {
        EXPECT_EQ(t.Subtitles[s].Language, w.subs[s].first);
        EXPECT_EQ(t.Subtitles[s].ID, w.subs[s].second);
      }
    }
    EXPECT_TRUE(disc->Close());
  }
}

TEST(DVDDisc, FixtureTitlesAndVOBs) {
  for (std::string path : {Fixture("Films/Film/VIDEO_TS"), Fixture("Film.iso")}) {
    SCOPED_TRACE(path);
    auto disc = Open(path);
    ASSERT_TRUE(disc) << disc.error().Text();
    auto titles = disc->Titles();
    ASSERT_TRUE(titles) << titles.error().Text();
    auto choice = MainTitles(*titles);
    ASSERT_EQ(choice.main.size(), 1u);
    const Title& film = choice.main[0];
    EXPECT_EQ(film.Number, 1);
    EXPECT_NEAR(film.Duration, 300, 1);
    EXPECT_EQ(film.Width, 720);
    EXPECT_EQ(film.Height, 576);
    EXPECT_EQ(film.Audio.at(0).Codec, "ac3");
    // The 12 s title is an extra; the 8 s one is too short to be either.
    ASSERT_EQ(choice.extras.size(), 1u);
    EXPECT_EQ(choice.extras[0].Number, 2);

    auto ts = disc->VOBs(film.TitleSet);
    ASSERT_TRUE(ts) << ts.error().Text();
    auto vobus = disc->VOBUs(film.TitleSet);
    ASSERT_TRUE(vobus) << vobus.error().Text();
    ASSERT_GT(vobus->size(), 50u);
    // Every VOBU starts with a pack header followed by the navigation pack's
    // system header, inside the title set's range.
    for (size_t i = 0; i < vobus->size(); i += 7) {
      uint8_t pack[2048];
      auto r = ts->ReadAt(pack, (*vobus)[i] * kSectorSize);
      ASSERT_EQ(r.n, sizeof pack) << i;
      EXPECT_EQ(LoadU32be(pack), 0x000001BAu) << i;
      EXPECT_EQ(LoadU32be(pack + 14), 0x000001BBu) << i;
    }
    EXPECT_EQ(film.Cells.front().First, (*vobus)[0]);
    EXPECT_LE(film.Cells.back().Last, ts->Size / kSectorSize);
    EXPECT_TRUE(disc->Close());
  }
}

TEST(DVDDisc, FixtureImagesWithoutDVD) {
  auto notDVD = Open(Fixture("not_dvd.iso"));
  ASSERT_FALSE(notDVD);
  EXPECT_TRUE(Is(notDVD.error(), ErrNotDVD()));
  // A cut image still opens; its titles cannot be read.
  auto cut = Open(Fixture("truncated.iso"));
  ASSERT_TRUE(cut) << cut.error().Text();
  auto titles = cut->Titles();
  ASSERT_FALSE(titles);
  EXPECT_FALSE(Is(titles.error(), ErrNotDVD()));
}

TEST(DVDDisc, TruncatedPrefixes) {
  // Every prefix of the IFO files: an error or fewer titles, never a crash.
  std::string dir = Fixture("Films/Film/VIDEO_TS/");
  auto vmg = testutil::ReadBytes(dir + "VIDEO_TS.IFO");
  auto vts1 = testutil::ReadBytes(dir + "VTS_01_0.IFO");
  auto vts2 = testutil::ReadBytes(dir + "VTS_02_0.IFO");
  ASSERT_FALSE(vmg.empty());
  auto source = [&](size_t vmgLen, size_t vtsLen) -> FileSource {
    return [&, vmgLen, vtsLen](const std::string& name) -> Result<std::vector<uint8_t>> {
      if (name == "VIDEO_TS.IFO") return std::vector<uint8_t>(vmg.begin(), vmg.begin() + vmgLen);
      if (name == "VTS_01_0.IFO") return std::vector<uint8_t>(vts1.begin(), vts1.begin() + vtsLen);
      return vts2;
    };
  };
  auto full = titlesFrom(source(vmg.size(), vts1.size()));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 3u);
  for (size_t n = 0; n <= vmg.size(); ++n) {
    auto t = titlesFrom(source(n, vts1.size()));
    if (t) {
      EXPECT_LE(t->size(), 3u) << n;
    } else {
      EXPECT_TRUE(msg::Is(t.error(), "dvd.badVMG") || msg::Is(t.error(), "dvd.noTitleTable")) << n;
    }
  }
  for (size_t n = 0; n <= vts1.size(); ++n) {
    auto t = titlesFrom(source(vmg.size(), n));
    if (t) {
      // Titles of the cut set may be left out; the other set's title stays.
      EXPECT_GE(t->size(), 1u) << n;
      EXPECT_LE(t->size(), 3u) << n;
    } else {
      EXPECT_TRUE(msg::Is(t.error(), "dvd.badVTS")) << n;
    }
    auto v = vobusFrom(source(vmg.size(), n), 1);
    if (!v) {
      EXPECT_TRUE(msg::Is(v.error(), "dvd.noVOBUMap")) << n;
    }
  }
}

TEST(DVDDisc, TruncatedImagePrefixes) {
  // Prefixes of an image of the IFO files, in steps that fall at every
  // place within a sector. A prefix that cuts the volume descriptor or the
  // folders does not open; one that opens gives the whole image's titles
  // when its IFO files lie within it, else the end of the image that a
  // file runs past. What a prefix holds a longer one holds too.
  auto img = testutil::ReadBytes(Fixture("seeds/ifo_only.iso"));
  ASSERT_FALSE(img.empty());
  auto whole = OpenMemory(img);
  ASSERT_TRUE(whole) << whole.error().Text();
  auto want = whole->Titles();
  ASSERT_TRUE(want) << want.error().Text();
  ASSERT_FALSE(want->empty());
  auto summary = [](const std::vector<Title>& titles) {
    std::vector<std::tuple<int, int, size_t, size_t>> out;
    for (const Title& t : titles) {
      out.emplace_back(t.Number, t.TitleSet, t.Cells.size(), t.Chapters.size());
    }
    return out;
  };
  int unopened = 0, cut = 0, full = 0;
  bool opened = false, complete = false;
  std::vector<size_t> sizes;
  for (size_t n = 0; n < img.size(); n += 509) sizes.push_back(n);
  sizes.push_back(img.size());
  for (size_t n : sizes) {
    auto d = OpenMemory(std::vector<uint8_t>(img.begin(), img.begin() + n));
    if (!d) {
      EXPECT_FALSE(opened) << n;
      EXPECT_TRUE(Is(d.error(), io::Eof()) || Is(d.error(), io::UnexpectedEOF()) ||
                  Is(d.error(), ErrNotDVD()))
          << n << ": " << d.error().Text();
      ++unopened;
      continue;
    }
    opened = true;
    auto t = d->Titles();
    if (!t) {
      EXPECT_FALSE(complete) << n;
      EXPECT_TRUE(Is(t.error(), io::UnexpectedEOF())) << n << ": " << t.error().Text();
      ++cut;
      continue;
    }
    complete = true;
    EXPECT_EQ(summary(*t), summary(*want)) << n;
    ++full;
  }
  EXPECT_GT(unopened, 0);
  EXPECT_GT(cut, 0);
  EXPECT_GT(full, 0);
}

}  // namespace
}  // namespace sumbra::dvd

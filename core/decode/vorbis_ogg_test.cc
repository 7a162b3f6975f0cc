// The Ogg layer of the Vorbis decoder: page checks, the search for a valid
// page, the loss marks of the demultiplexer, and the two page searches.
#include "core/decode/vorbis_ogg.h"

#include <gtest/gtest.h>

#include <string>

#include "core/decode/vorbis_testutil.h"

namespace sumbra::decode {
namespace {

using namespace vbtest;

// Packet i: n bytes of the value i.
Bytes Pk(uint8_t i, size_t n = 10) { return Bytes(n, i); }

struct File {
  explicit File(Bytes b) : bytes(std::move(b)), mem(io::MemoryFile(bytes)), f(mem.get(), Size()) {}
  int64_t Size() const { return int64_t(bytes.size()); }
  Bytes bytes;
  std::unique_ptr<io::ReadableFile> mem;
  vbFile f;
};

// Every packet of the stream: (first byte, length, lost).
struct Got {
  uint8_t first;
  size_t len;
  bool lost;
  bool operator==(const Got&) const = default;
};
std::vector<Got> Drain(vbDemux& dm) {
  std::vector<Got> out;
  for (int guard = 0; guard < 10000; ++guard) {
    auto p = dm.nextPacket();
    if (!p) {
      EXPECT_TRUE(p.error().SameAs(io::Eof())) << p.error().Text();
      break;
    }
    out.push_back({p->data.empty() ? uint8_t(0) : p->data[0], p->data.size(), p->lost});
  }
  return out;
}

TEST(VorbisOggTest, PageChecks) {
  const Bytes good = PageBytes(PacketsPage({Pk(1), Pk(2)}, 2, 7, 9, 0));
  Bytes badCrc = good;
  badCrc.back() ^= 1;
  Bytes version = good;
  version[4] = 1;
  const struct {
    const char* what;
    Bytes bytes;
    Error want;  // nil: the page reads
  } cases[] = {
      {"a page", good, {}},
      {"wrong checksum", badCrc, errVbBadPage()},
      {"version 1", version, errVbBadPage()},
      {"cut in the body", Bytes(good.begin(), good.end() - 1), io::UnexpectedEOF()},
      {"cut in the lacing values", Bytes(good.begin(), good.begin() + 28), io::UnexpectedEOF()},
      {"cut in the header", Bytes(good.begin(), good.begin() + 20), io::UnexpectedEOF()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File file(c.bytes);
    vbPage p;
    Status st = file.f.pageAt(0, p, true);
    if (!c.want) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(p.size, int64_t(good.size()));
      EXPECT_EQ(p.granule, 7);
      EXPECT_EQ(p.serial, 9u);
      EXPECT_EQ(p.flags, 2);
      EXPECT_EQ(p.segs.size(), 2u);
      Bytes body = Pk(1);
      body.insert(body.end(), 10, 2);
      EXPECT_EQ(Bytes(p.body.begin(), p.body.end()), body);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), c.want)) << st.error().Text();
    }
  }
  File file(good);
  vbPage p;
  EXPECT_TRUE(file.f.pageAt(int64_t(good.size()), p, false).error().SameAs(io::Eof()));
  EXPECT_TRUE(file.f.pageAt(-1, p, false).error().SameAs(io::Eof()));
}

TEST(VorbisOggTest, SyncFindsTheNextValidPageBehindAFalsePattern) {
  const Bytes page = PageBytes(PacketsPage({Pk(1)}, 0, 5, 3, 0));
  Bytes garbage = {'x', 'O', 'g', 'g', 'S', 0, 0, 'O', 'g', 'g'};
  Bytes file = garbage;
  file.insert(file.end(), page.begin(), page.end());
  File f(file);
  vbPage p;
  ASSERT_TRUE(f.f.syncFrom(0, f.Size(), p, false));
  EXPECT_EQ(p.off, int64_t(garbage.size()));
  // A page that starts at or beyond the limit is not found; one that starts
  // before it may end beyond it.
  EXPECT_FALSE(f.f.syncFrom(0, int64_t(garbage.size()), p, false));
  EXPECT_TRUE(f.f.syncFrom(0, int64_t(garbage.size()) + 1, p, false));
  EXPECT_TRUE(
      f.f.syncFrom(int64_t(garbage.size()) + 1, f.Size(), p, false).error().SameAs(io::Eof()));
}

TEST(VorbisOggTest, DemuxLossMarks) {
  // Pages of serial 5; the packet 0x33 spans pages 2 and 3, 0x55 spans 4, 5
  // and 6.
  auto pages = [] {
    std::vector<Page> ps;
    ps.push_back(PacketsPage({Pk(0x11), Pk(0x12)}, 2, 0, 5, 0));
    ps.push_back(PacketsPage({Pk(0x21), Pk(0x22)}, 0, 100, 5, 1));
    Page p2 = PacketsPage({Pk(0x31)}, 0, 200, 5, 2);
    AddPiece(p2, Pk(0x33, 255), false);
    ps.push_back(p2);
    Page p3{1, 300, 5, 3, {}, {}};
    AddPiece(p3, Pk(0x33, 20));
    AddPiece(p3, Pk(0x41));
    AddPiece(p3, Pk(0x55, 510), false);
    ps.push_back(p3);
    Page p4{1, -1, 5, 4, {}, {}};
    AddPiece(p4, Pk(0x55, 255), false);
    ps.push_back(p4);
    Page p5{1, 500, 5, 5, {}, {}};
    AddPiece(p5, Pk(0x55, 3));
    AddPiece(p5, Pk(0x61));
    ps.push_back(p5);
    ps.push_back(PacketsPage({Pk(0x71)}, 4, 600, 5, 6));
    return ps;
  };
  const std::vector<Got> all = {{0x11, 10, false}, {0x12, 10, false},  {0x21, 10, false},
                                {0x22, 10, false}, {0x31, 10, false},  {0x33, 275, false},
                                {0x41, 10, false}, {0x55, 768, false}, {0x61, 10, false},
                                {0x71, 10, false}};
  const struct {
    const char* what;
    std::function<Bytes(std::vector<Page>)> make;
    std::vector<Got> want;
    size_t maxPacket = kVbMaxPacket;
  } cases[] = {
      {"intact", [](std::vector<Page> ps) { return Join(ps); }, all},
      {"bad checksum on page 1",
       [](std::vector<Page> ps) {
         Bytes b = Join(ps);
         const size_t at = PageBytes(ps[0]).size() + 30;
         b[at] ^= 1;
         return b;
       },
       {{0x11, 10, false},
        {0x12, 10, false},
        {0x31, 10, true},
        {0x33, 275, false},
        {0x41, 10, false},
        {0x55, 768, false},
        {0x61, 10, false},
        {0x71, 10, false}}},
      {"page 3 missing: the packet continued onto it goes too",
       [](std::vector<Page> ps) {
         ps.erase(ps.begin() + 3);
         return Join(ps);
       },
       {{0x11, 10, false},
        {0x12, 10, false},
        {0x21, 10, false},
        {0x22, 10, false},
        {0x31, 10, false},
        {0x61, 10, true},
        {0x71, 10, false}}},
      {"page 2 missing: the end of a packet begun on it goes",
       [](std::vector<Page> ps) {
         ps.erase(ps.begin() + 2);
         return Join(ps);
       },
       {{0x11, 10, false},
        {0x12, 10, false},
        {0x21, 10, false},
        {0x22, 10, false},
        {0x41, 10, true},
        {0x55, 768, false},
        {0x61, 10, false},
        {0x71, 10, false}}},
      {"packets over the limit are dropped",
       [](std::vector<Page> ps) { return Join(ps); },
       {{0x11, 10, false},
        {0x12, 10, false},
        {0x21, 10, false},
        {0x22, 10, false},
        {0x31, 10, false},
        {0x33, 275, false},
        {0x41, 10, false},
        {0x61, 10, true},
        {0x71, 10, false}},
       300},
      {"other streams' pages between",
       [](std::vector<Page> ps) {
         std::vector<Page> mixed;
         for (size_t i = 0; i < ps.size(); ++i) {
           mixed.push_back(PacketsPage({Pk(0x99)}, i == 0 ? 2 : 0, 1, 6, uint32_t(i)));
           mixed.push_back(ps[i]);
         }
         return Join(mixed);
       },
       all},
      {"a new stream of the serial ends it",
       [](std::vector<Page> ps) {
         ps[5].flags = 2;
         return Join(ps);
       },
       {{0x11, 10, false},
        {0x12, 10, false},
        {0x21, 10, false},
        {0x22, 10, false},
        {0x31, 10, false},
        {0x33, 275, false},
        {0x41, 10, false}}},
      {"garbage between pages",
       [](std::vector<Page> ps) {
         Bytes b = Join({ps[0], ps[1]});
         Bytes junk = {'O', 'g', 'g', 'S', 0, 1, 2, 3};
         b.insert(b.end(), junk.begin(), junk.end());
         Bytes rest = Join(std::vector<Page>(ps.begin() + 2, ps.end()));
         b.insert(b.end(), rest.begin(), rest.end());
         return b;
       },
       {{0x11, 10, false},
        {0x12, 10, false},
        {0x21, 10, false},
        {0x22, 10, false},
        {0x31, 10, true},
        {0x33, 275, false},
        {0x41, 10, false},
        {0x55, 768, false},
        {0x61, 10, false},
        {0x71, 10, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    File f(c.make(pages()));
    vbDemux dm(&f.f, 5, 0);
    dm.maxPacket = c.maxPacket;
    EXPECT_EQ(Drain(dm), c.want);
  }
}

TEST(VorbisOggTest, DemuxLastOnPageAndRestart) {
  std::vector<Page> ps = {PacketsPage({Pk(1), Pk(2)}, 2, 10, 5, 0),
                          PacketsPage({Pk(3)}, 4, 20, 5, 1)};
  Page cont = ps[1];
  File f(Join(ps));
  vbDemux dm(&f.f, 5, 0);
  auto a = dm.nextPacket();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->last);
  EXPECT_EQ(a->granule, 10);
  auto b = dm.nextPacket();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->last);
  EXPECT_FALSE(b->eos);
  auto c = dm.nextPacket();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->last && c->eos);
  EXPECT_EQ(c->granule, 20);
  EXPECT_FALSE(dm.nextPacket());
  // Entered again at the first page's second lacing value.
  dm.restartAt(0, 1, 10);
  auto again = dm.nextPacket();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data[0], 2);
  EXPECT_FALSE(again->lost);
}

TEST(VorbisOggTest, LastPageSearchGoesBackWindowByWindow) {
  // Pages of serial 7 up front, then over 64 KiB of serial 8's pages.
  std::vector<Page> ps;
  uint32_t seq = 0;
  for (int i = 0; i < 3; ++i) ps.push_back(PacketsPage({Pk(1, 100)}, 0, 10 * (i + 1), 7, seq++));
  for (int i = 0; i < 50; ++i) ps.push_back(PacketsPage({Pk(2, 3000)}, 0, -1, 8, seq++));
  File f(Join(ps));
  ASSERT_GT(f.Size(), 2 * 65536);
  auto last7 = vbLastPage(f.f, [](const vbPage& p) { return p.serial == 7; });
  ASSERT_TRUE(last7);
  EXPECT_EQ(last7->granule, 30);
  auto any = vbLastPage(f.f, [](const vbPage&) { return true; });
  ASSERT_TRUE(any);
  EXPECT_EQ(any->serial, 8u);
  EXPECT_EQ(any->off + any->size, f.Size());
  EXPECT_FALSE(vbLastPage(f.f, [](const vbPage& p) { return p.serial == 9; }));
}

TEST(VorbisOggTest, SeekPageSearch) {
  // 400 pages of 2 packets each, granules 1000, 2000, …; page 0 is the
  // first audio page. Large enough for the bisection to run.
  std::vector<Page> ps;
  for (uint32_t i = 0; i < 400; ++i) {
    ps.push_back(PacketsPage({Pk(1, 800), Pk(2, 800)}, 0, 1000 * int64_t(i + 1), 5, i));
    if (i % 7 == 3) ps.push_back(PacketsPage({Pk(3)}, 0, 10, 6, i));  // another stream
  }
  // The page of granule 51000 ends a continued packet only: no packet
  // starts and ends on it.
  for (Page& p : ps) {
    if (p.serial == 5 && p.granule == 51000) p = Page{1, 51000, 5, p.seq, {10}, Pk(4)};
  }
  File f(Join(ps));
  ASSERT_GT(f.Size(), 2 * 262144);
  const struct {
    int64_t target;
    int64_t granule;  // -1: not found
  } cases[] = {{500, -1},      {1999, -1},       {2000, 2000},     {2500, 2000},
               {51500, 50000}, {123456, 123000}, {400000, 400000}, {999999, 400000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto at = vbSeekPage(f.f, 5, 0, c.target);
    if (c.granule < 0) {
      EXPECT_FALSE(at);
      continue;
    }
    ASSERT_TRUE(at);
    EXPECT_EQ(at->granule, c.granule);
    vbPage p;
    ASSERT_TRUE(f.f.pageAt(at->off, p, false));
    EXPECT_EQ(p.serial, 5u);
    EXPECT_EQ(p.granule, c.granule);
  }
}

TEST(VorbisOggTest, WindowIsRefilledOnlyForPagesOutsideIt) {
  std::vector<Page> ps;
  for (uint32_t i = 0; i < 100; ++i) ps.push_back(PacketsPage({Pk(1, 4000)}, 0, i, 5, i));
  File f(Join(ps));
  vbDemux dm(&f.f, 5, 0);
  EXPECT_EQ(Drain(dm).size(), 100u);
  // Each refill holds two pages' worth: about one per 65 KB of the file.
  EXPECT_LE(f.f.refills, f.Size() / 60000 + 2);
}

// The demultiplexer's page is a view into the file's window: when another
// reader of the same file moves the window between two packets (the page
// searches do), the page is read again and the packets come out whole, the
// ones that started on an earlier page included.
TEST(VorbisOggTest, PacketsSurviveTheWindowMovingUnderThem) {
  std::vector<Page> ps;
  for (uint32_t i = 0; i < 60; ++i) {
    // Each page: the end of the packet the page before started, a whole
    // packet, and the start of one that ends on the next page.
    Page p{uint8_t(i == 0 ? 0 : kVbContinued), -1, 5, i, {}, {}};
    if (i > 0) AddPiece(p, Pk(uint8_t(2 * i - 1), 100));
    AddPiece(p, Pk(uint8_t(2 * i), 3000));
    if (i < 59) AddPiece(p, Pk(uint8_t(2 * i + 1), 510), false);
    ps.push_back(std::move(p));
  }
  File plain(Join(ps));
  vbDemux ref(&plain.f, 5, 0);
  const std::vector<Got> want = Drain(ref);
  ASSERT_EQ(want.size(), 119u);
  EXPECT_EQ(want[1], (Got{1, 610, false}));

  File f(Join(ps));
  vbDemux dm(&f.f, 5, 0);
  std::vector<Got> got;
  for (int guard = 0; guard < 1000; ++guard) {
    auto p = dm.nextPacket();
    if (!p) break;
    got.push_back({p->data[0], p->data.size(), p->lost});
    ASSERT_TRUE(vbLastPage(f.f, [](const vbPage&) { return true; }));
  }
  EXPECT_EQ(got, want);
  // The window went back and forth between the two readers.
  EXPECT_GT(f.f.refills, 100);
}

}  // namespace
}  // namespace sumbra::decode

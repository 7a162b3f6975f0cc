// The Ogg layer on hand-built pages: damage, gaps and foreign streams become
// loss marks or are skipped, never errors; the header checks in their order.
#include "core/opus/opus_ogg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/decode/decode.h"
#include "core/opus/opus_ogg_testutil.h"
#include "tests/support/failing_file.h"

namespace sumbra::decode {
namespace {

using namespace testing;

Bytes Packet(size_t n, uint8_t tag) { return Bytes(n, tag); }

struct Got {
  size_t size;
  uint8_t tag;  // the first byte, 0 for an empty packet
  int64_t granule;
  bool lost;
  bool eos;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Got& g) {
  return o << "{" << g.size << " bytes of " << int(g.tag) << ", granule " << g.granule
           << (g.lost ? ", lost" : "") << (g.eos ? ", eos" : "") << "}";
}

// Every packet of the first stream of the file, then the final result.
std::vector<Got> AllPackets(const Bytes& file, Error* end = nullptr) {
  auto f = io::MemoryFile(file);
  oggPackets ap(oggReader(*f, int64_t(file.size())));
  std::vector<Got> out;
  for (;;) {
    Result<oggPacket> p = ap.next();
    if (!p) {
      if (end) *end = p.error();
      return out;
    }
    out.push_back(
        {p->data.size(), p->data.empty() ? uint8_t(0) : p->data[0], p->granule, p->lost, p->eos});
  }
}

// A page whose one packet piece (a multiple of 255 bytes) runs on to the next
// page.
PageSpec OpenPage(const Bytes& start, uint32_t seq, uint8_t flags = 0) {
  PageSpec p{flags, -1, 1, seq, {}, start};
  AddLacing(p.lacing, start.size(), false);
  return p;
}
// A page that ends a packet continued from the page before, then whole packets.
PageSpec ClosingPage(const Bytes& tail, const std::vector<Bytes>& more, uint32_t seq,
                     int64_t granule, uint8_t flags = kOggContinued) {
  PageSpec p = PacketsPage(more, seq, granule, flags);
  Bytes lacing;
  AddLacing(lacing, tail.size(), true);
  p.lacing.insert(p.lacing.begin(), lacing.begin(), lacing.end());
  p.body.insert(p.body.begin(), tail.begin(), tail.end());
  return p;
}

Bytes Pages(const std::vector<PageSpec>& pages) {
  Bytes out;
  for (const PageSpec& p : pages) Append(out, RenderPage(p));
  return out;
}

TEST(OpusOgg, Assembly) {
  // b fills two lacing values of 255 exactly, so that it can run on to the next page.
  const Bytes a = Packet(10, 1), b = Packet(510, 2), c = Packet(20, 3), d = Packet(5, 4);
  Bytes badCrc = Pages({PacketsPage({a}, 0, 100)});
  Append(badCrc, [&] {
    Bytes p = RenderPage(OpenPage(b, 1));
    p[40] ^= 1;
    return p;
  }());
  Append(badCrc, Pages({ClosingPage(Packet(30, 2), {c}, 2, 300), PacketsPage({d}, 3, 400)}));

  Bytes interleaved;
  Append(interleaved, RenderPage(PacketsPage({a}, 0, 100, kOggBOS)));
  Append(interleaved, RenderPage(PacketsPage({Packet(7, 9)}, 0, 5, kOggBOS, 2)));
  Append(interleaved, RenderPage(PacketsPage({b}, 1, 200)));
  Append(interleaved, RenderPage(PacketsPage({Packet(7, 9)}, 1, 10, kOggEOS, 2)));
  Append(interleaved, RenderPage(PacketsPage({c}, 2, 300, kOggEOS)));

  Bytes garbage(70000, 0x20);
  std::copy_n("OggS", 4, garbage.begin() + 1000);  // a false capture pattern
  std::copy_n("Og", 2, garbage.end() - 2);         // a pattern cut by the page after it
  Append(garbage, Pages({PacketsPage({a, b}, 0, 100)}));
  Append(garbage, TextBytes("Ogg"));  // three bytes after the last page

  Bytes truncated = Pages({PacketsPage({a}, 0, 100), PacketsPage({b}, 1, 200)});
  truncated.resize(truncated.size() - 1);

  Bytes huge = Pages({PacketsPage({a}, 0, 100)});
  {
    // A packet of 4 MiB + 1 over many pages, then a packet that shares its
    // last page.
    const size_t total = kOggMaxPacketBytes + 1;
    size_t left = total;
    uint32_t seq = 1;
    bool first = true;
    while (left > 0) {
      const size_t n = std::min<size_t>(left, 255 * 255);
      left -= n;
      PageSpec p{uint8_t(first ? 0 : kOggContinued), -1, 1, seq++, {}, Packet(n, 7)};
      AddLacing(p.lacing, n, left == 0);
      if (left == 0) {
        AddLacing(p.lacing, c.size(), true);
        Append(p.body, c);
        p.granule = 500;
      }
      Append(huge, RenderPage(p));
      first = false;
    }
  }

  struct Case {
    std::string name;
    Bytes file;
    std::vector<Got> want;
  };
  const std::vector<Case> cases = {
      {"whole packets",
       Pages({PacketsPage({a, b}, 0, 100), PacketsPage({c}, 1, 200, kOggEOS)}),
       {{10, 1, -1, false, false}, {510, 2, 100, false, false}, {20, 3, 200, false, true}}},
      {"packet across pages",
       Pages({OpenPage(b, 0), ClosingPage(c, {d}, 1, 700)}),
       {{530, 2, -1, false, false}, {5, 4, 700, false, false}}},
      {"bad checksum",
       badCrc,
       {{10, 1, 100, false, false}, {20, 3, 300, true, false}, {5, 4, 400, false, false}}},
      {"missing page",
       Pages({OpenPage(b, 0), PacketsPage({c}, 2, 300), PacketsPage({d}, 3, 400)}),
       {{20, 3, 300, true, false}, {5, 4, 400, false, false}}},
      {"continued page without its start",
       Pages({ClosingPage(b, {c}, 0, 300)}),
       {{20, 3, 300, true, false}}},
      {"new packet while one was unfinished",
       Pages({OpenPage(b, 0), PacketsPage({c}, 1, 300)}),
       {{20, 3, 300, true, false}}},
      {"zero-length packet",
       Pages({PacketsPage({a, {}, c}, 0, 50)}),
       {{10, 1, -1, false, false}, {0, 0, -1, false, false}, {20, 3, 50, false, false}}},
      {"second stream interleaved",
       interleaved,
       {{10, 1, 100, false, false}, {510, 2, 200, false, false}, {20, 3, 300, false, true}}},
      {"garbage around", garbage, {{10, 1, -1, false, false}, {510, 2, 100, false, false}}},
      {"last page cut short", truncated, {{10, 1, 100, false, false}}},
      {"packet over 4 MiB", huge, {{10, 1, 100, false, false}, {20, 3, 500, true, false}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error end;
    EXPECT_EQ(AllPackets(c.file, &end), c.want);
    EXPECT_TRUE(end.SameAs(io::Eof())) << end.Text();
  }
}

// Packets handed back for their storage come out as before: the next ones
// are assembled over a recycled buffer that held a longer packet, a packet
// continued across pages included.
TEST(OpusOgg, RecycledStorageKeepsThePackets) {
  auto varied = [](size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + 7 * i);
    return b;
  };
  const Bytes file = Pages({
      PacketsPage({varied(3000, 1), varied(5, 2), varied(0, 3)}, 0, 100),
      PacketsPage({varied(40, 4), varied(2500, 5)}, 1, 200),
      OpenPage(varied(510, 6), 2),
      ClosingPage(varied(20, 9), {varied(1, 10), varied(700, 11)}, 3, 300, kOggContinued | kOggEOS),
  });
  auto all = [&](bool recycle) {
    auto f = io::MemoryFile(file);
    oggPackets ap(oggReader(*f, int64_t(file.size())));
    std::vector<Bytes> out;
    for (Result<oggPacket> p = ap.next(); p; p = ap.next()) {
      out.push_back(p->data);
      if (recycle) ap.recycle(std::move(p->data));
    }
    return out;
  };
  const std::vector<Bytes> want = all(false);
  ASSERT_EQ(want.size(), 8u);
  Bytes joined = varied(510, 6);
  const Bytes tail = varied(20, 9);
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(want[5], joined);
  EXPECT_EQ(all(true), want);
}

TEST(OpusOgg, ReaderFindsPagesAnywhere) {
  const Bytes page = RenderPage(PacketsPage({Packet(40, 1)}, 0, 10));
  std::mt19937 g(7);
  for (size_t lead :
       {size_t(0), size_t(1), size_t(3), size_t(65533), size_t(65536), size_t(200000)}) {
    SCOPED_TRACE(lead);
    Bytes file(lead);
    for (uint8_t& b : file) b = uint8_t(g() % 80);  // never "O"
    Append(file, page);
    auto f = io::MemoryFile(file);
    oggReader rd(*f, int64_t(file.size()));
    Result<oggPage> p = rd.next();
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->offset, int64_t(lead));
    EXPECT_EQ(rd.pos, int64_t(file.size()));
    EXPECT_TRUE(rd.next().error().SameAs(io::Eof()));
    EXPECT_EQ(rd.pos, int64_t(file.size()));
    EXPECT_FALSE(rd.pageAt(int64_t(lead) + 1));
    EXPECT_FALSE(rd.pageAt(-1));
  }
}

TEST(OpusOgg, ReadFailureIsKept) {
  const Bytes file =
      Pages({PacketsPage({Packet(40, 1)}, 0, 10), PacketsPage({Packet(40, 2)}, 1, 20)});
  const Error broken = Error::Plain("disque illisible");
  auto ff = std::make_unique<testutil::FailingFile>(io::MemoryFile(file), 80, broken);
  testutil::FailingFile& fail = *ff;
  oggPackets ap(oggReader(fail, int64_t(file.size())));
  Result<oggPacket> first = ap.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(ap.next().error().SameAs(broken));
  fail.broken = false;
  EXPECT_TRUE(ap.next().error().SameAs(broken)) << "kept by the reader";
}

Bytes HeaderFile(const Bytes& head, bool tagsShareAudioPage = false) {
  Bytes f = RenderPage(PacketsPage({head}, 0, 0, kOggBOS));
  if (tagsShareAudioPage) {
    Append(f, RenderPage(PacketsPage({OpusTagsBytes(), Packet(3, 0xF8)}, 1, 960)));
  } else {
    Append(f, RenderPage(PacketsPage({OpusTagsBytes()}, 1, 0)));
    Append(f, RenderPage(PacketsPage({Packet(3, 0xF8)}, 2, 960, kOggEOS)));
  }
  return f;
}

TEST(OpusOgg, Head) {
  const std::string invalid = "decode: en-tête Opus invalide";
  const std::string unsupported = "decode: format non pris en charge";
  struct Case {
    std::string name;
    Bytes head;
    std::string err;  // empty when accepted
    int streams = 0, coupled = 0;
    Bytes mapping;
  };
  Bytes shortHead = OpusHeadBytes(1);
  shortHead.pop_back();
  Bytes other = OpusHeadBytes(1);
  other[0] = 'o';
  const std::vector<Case> cases = {
      {"mono", OpusHeadBytes(1), "", 1, 0, {0}},
      {"family 0, 2 channels, 19 bytes", OpusHeadBytes(2), "", 1, 1, {0, 1}},
      {"18 bytes", shortHead, invalid},
      {"not OpusHead", other, invalid},
      {"version 15", OpusHeadBytes(2, 312, 0, 0, 1, 1, {}, 15), "", 1, 1, {0, 1}},
      {"version 16", OpusHeadBytes(2, 312, 0, 0, 1, 1, {}, 16), unsupported},
      {"no channel", OpusHeadBytes(0), invalid},
      {"family 0, 3 channels", OpusHeadBytes(3), invalid},
      {"family 1, 6 channels",
       OpusHeadBytes(6, 312, 0, 1, 4, 2, {0, 4, 1, 2, 3, 5}),
       "",
       4,
       2,
       {0, 4, 1, 2, 3, 5}},
      {"family 1, mapping 6", OpusHeadBytes(6, 312, 0, 1, 4, 2, {0, 4, 1, 2, 3, 6}), invalid},
      {"family 1, mapping 255",
       OpusHeadBytes(6, 312, 0, 1, 4, 2, {0, 4, 1, 2, 3, 255}),
       "",
       4,
       2,
       {0, 4, 1, 2, 3, 255}},
      {"family 1, 9 channels", OpusHeadBytes(9, 312, 0, 1, 9, 0, Bytes(9, 0)), invalid},
      {"family 1, mapping cut", OpusHeadBytes(6, 312, 0, 1, 4, 2, {0, 4, 1, 2, 3}), invalid},
      {"family 1, no stream", OpusHeadBytes(1, 312, 0, 1, 0, 0, {255}), invalid},
      {"family 1, coupled above streams", OpusHeadBytes(2, 312, 0, 1, 1, 2, {0, 1}), invalid},
      {"family 255, 8 channels",
       OpusHeadBytes(8, 312, 0, 255, 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}),
       "",
       8,
       0,
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"family 255, 9 channels", OpusHeadBytes(9, 312, 0, 255, 9, 0, Bytes(9, 0)), unsupported},
      {"family 2", OpusHeadBytes(2, 312, 0, 2, 1, 1, {0, 1}), unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<opusHead> h = parseOpusHead(c.head);
    if (!c.err.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), c.err);
      EXPECT_EQ(h.error().SameAs(errUnsupported()), c.err == unsupported);
      continue;
    }
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->streams, c.streams);
    EXPECT_EQ(h->coupled, c.coupled);
    EXPECT_EQ(h->mapping, c.mapping);
    EXPECT_EQ(h->preSkip, 312);
    EXPECT_EQ(h->inputRate, 48000u);
  }
  Result<opusHead> gain = parseOpusHead(OpusHeadBytes(1, 3840, -1280));
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->outputGain, -1280);
  EXPECT_EQ(gain->preSkip, 3840);
}

TEST(OpusOgg, Headers) {
  const Bytes head = OpusHeadBytes(2);
  const int64_t headPage = int64_t(RenderPage(PacketsPage({head}, 0, 0, kOggBOS)).size());
  const int64_t tagsPage = int64_t(RenderPage(PacketsPage({OpusTagsBytes()}, 1, 0)).size());

  Bytes noTags = RenderPage(PacketsPage({head}, 0, 0, kOggBOS));
  Append(noTags, RenderPage(PacketsPage({Packet(3, 0xF8)}, 1, 960)));

  Bytes late(kOpusHeadWithin + 1, 0);
  Append(late, HeaderFile(head));
  Bytes early(kOpusHeadWithin - 100, 0);
  Append(early, HeaderFile(head));

  Bytes hugeTags = RenderPage(PacketsPage({head}, 0, 0, kOggBOS));
  int64_t audioPage = 0;
  uint32_t audioSeq = 0;
  {
    size_t left = kOggMaxPacketBytes + 10;
    uint32_t seq = 1;
    while (left > 0) {
      const size_t n = std::min<size_t>(left, 255 * 255);
      Bytes body = Packet(n, 'x');
      if (seq == 1) std::copy_n("OpusTags", 8, body.begin());
      left -= n;
      PageSpec p{uint8_t(seq == 1 ? 0 : kOggContinued), -1, 1, seq++, {}, body};
      AddLacing(p.lacing, n, left == 0);
      if (left == 0) {
        AddLacing(p.lacing, 3, true);
        Append(p.body, Packet(3, 0xF8));
        p.granule = 960;
        audioPage = int64_t(hugeTags.size());
        audioSeq = p.seq;
      }
      Append(hugeTags, RenderPage(p));
    }
  }
  Bytes otherFirst = RenderPage(PacketsPage({TextBytes("fLaC-ish header")}, 0, 0, kOggBOS, 9));
  Append(otherFirst, HeaderFile(head));

  struct Case {
    std::string name;
    Bytes file;
    std::string err;
    int64_t dataPos = 0;
    uint32_t lastHdrSeq = 0;
  };
  const std::vector<Case> cases = {
      {"head and tags", HeaderFile(head), "", headPage + tagsPage, 1},
      {"tags share the first audio page", HeaderFile(head, true), "", headPage, 0},
      {"no tags", noTags, "", headPage, 0},
      {"head only", RenderPage(PacketsPage({head}, 0, 0, kOggBOS)),
       "decode: aucun paquet Opus lisible"},
      {"no BOS flag", RenderPage(PacketsPage({head}, 0, 0)), "decode: format non pris en charge"},
      {"empty", {}, "decode: format non pris en charge"},
      {"head beyond 1 MiB", late, "decode: format non pris en charge"},
      {"head within 1 MiB", early, "", kOpusHeadWithin - 100 + headPage + tagsPage, 1},
      {"bad head", HeaderFile(OpusHeadBytes(3)), "decode: en-tête Opus invalide"},
      {"tags over 4 MiB", hugeTags, "", audioPage, audioSeq - 1},
      {"another stream first", otherFirst, "",
       int64_t(otherFirst.size()) - int64_t(HeaderFile(head).size()) + headPage + tagsPage, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = io::MemoryFile(c.file);
    Result<opusHeaders> h = readOpusHeaders(*f, int64_t(c.file.size()));
    if (!c.err.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->dataPos, c.dataPos);
    EXPECT_EQ(h->head.lastHdrSeq, c.lastHdrSeq);
  }
}

}  // namespace
}  // namespace sumbra::decode

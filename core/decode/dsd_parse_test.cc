// The containers: what DSF and DSDIFF headers give, and every refusal with
// its text.
#include <gtest/gtest.h>

#include "core/decode/dsd.h"
#include "core/decode/dsd_testutil.h"

namespace sumbra::decode {
namespace {

using namespace dsdtest;

const std::string kUnsupported = "decode: format non pris en charge";

DSF Stereo(size_t bytes = 64) {
  DSF d;
  d.streams = RandomStreams(2, bytes);
  return d;
}

struct Refusal {
  std::string name;
  Bytes file;
  std::string text;
  bool wrapsUnsupported;
};

void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = OpenBytes(c.file);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.text);
    EXPECT_EQ(Is(d.error(), errUnsupported()), c.wrapsUnsupported);
  }
}

TEST(DSDParse, DSFRefusals) {
  auto with = [](auto change) {
    DSF d = Stereo();
    change(d);
    return MakeDSF(d);
  };
  Bytes whole = MakeDSF(Stereo());
  ExpectRefusals({
      {"empty", {}, kUnsupported, true},
      {"3 bytes", Text("DSD"), kUnsupported, true},
      {"other magic", Text("RIFF....WAVEfmt "), kUnsupported, true},
      {"91 bytes", Bytes(whole.begin(), whole.begin() + 91), "dsd: en-tête tronqué", false},
      {"DSD chunk size", with([](DSF& d) { d.dsdSize = 29; }), kUnsupported, true},
      {"fmt size", with([](DSF& d) { d.fmtSize = 51; }), "dsd: bloc fmt absent", false},
      {"version", with([](DSF& d) { d.version = 2; }),
       "dsd: version ou format DSF inconnus: " + kUnsupported, true},
      {"format id", with([](DSF& d) { d.formatId = 1; }),
       "dsd: version ou format DSF inconnus: " + kUnsupported, true},
      {"type 7 with 5", with([](DSF& d) { d.type = 7, d.channels = 5; }),
       "dsd: 5 canaux (type 7): " + kUnsupported, true},
      {"type 2 with 1", with([](DSF& d) { d.type = 2, d.channels = 1; }),
       "dsd: 1 canaux (type 2): " + kUnsupported, true},
      {"no channel", with([](DSF& d) { d.type = 0, d.channels = 0; }),
       "dsd: 0 canaux (type 0): " + kUnsupported, true},
      {"7 channels", with([](DSF& d) { d.type = 99, d.channels = 7; }),
       "dsd: 7 canaux (type 99): " + kUnsupported, true},
      {"4 bits", with([](DSF& d) { d.bits = 4; }), "dsd: 4 bits par échantillon: " + kUnsupported,
       true},
      {"block 0", with([](DSF& d) { d.blockField = 0; }), "dsd: taille de bloc absurde", false},
      {"block over 1 MiB", with([](DSF& d) { d.blockField = 1048577; }),
       "dsd: taille de bloc absurde", false},
      {"no data", with([](DSF& d) { d.dataId = "dat "; }), "dsd: bloc data absent", false},
      {"3 × DSD64", with([](DSF& d) { d.rate = 3 * 2822400; }),
       "dsd: débit 8467200 Hz: " + kUnsupported, true},
      {"rate 0", with([](DSF& d) { d.rate = 0; }), "dsd: débit 0 Hz: " + kUnsupported, true},
      {"PCM rate", with([](DSF& d) { d.rate = 44100; }), "dsd: débit 44100 Hz: " + kUnsupported,
       true},
  });
}

TEST(DSDParse, DSFChannelTypes) {
  // Each defined type with its own count; types outside 1 … 7 take any count.
  struct Case {
    uint32_t type, channels;
  };
  for (Case c : {Case{1, 1},
                 {2, 2},
                 {3, 3},
                 {4, 4},
                 {5, 4},
                 {6, 5},
                 {7, 6},
                 {0, 2},
                 {0, 6},
                 {8, 1},
                 {0xffffffff, 3}}) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << c.channels << " channels");
    DSF d;
    d.type = c.type;
    d.streams = RandomStreams(int(c.channels), 16);
    auto dec = OpenBytes(MakeDSF(d));
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ((*dec)->Channels(), int(c.channels));
    std::vector<int> order;
    for (int i = 0; i < int(c.channels); ++i) order.push_back(i);
    EXPECT_EQ((*dec)->layout().chanOrder, order);
  }
}

TEST(DSDParse, DSFLayout) {
  // Blocks of 4 bytes, 3 channels: 2 whole groups of 24 bytes and a last
  // group whose share for the last channel decides the length.
  struct Case {
    std::string name;
    uint64_t dataBytes;               // what the data chunk size announces
    std::optional<uint64_t> samples;  // sample count field
    int64_t nBits;
  };
  const std::vector<Case> cases = {
      {"whole groups", 24, {}, 64},
      {"last channel without a share", 24 + 7, {}, 64},
      {"last channel's share of 2", 24 + 10, {}, 80},
      {"sample count below the data", 24 + 12, 70, 70},
      {"sample count beyond the data", 24, 1 << 20, 64},
      {"sample count with its top bit", 24, uint64_t(1) << 63, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DSF d;
    d.type = 3;
    d.block = 4;
    d.streams = RandomStreams(3, 12);  // 36 bytes of data in the file
    d.dataSize = 12 + c.dataBytes;
    d.samples = c.samples.value_or(8 * 12);
    auto dec = OpenBytes(MakeDSF(d));
    ASSERT_TRUE(dec) << dec.error().Text();
    const dsdLayout& l = (*dec)->layout();
    EXPECT_EQ(l.nBits, c.nBits);
    EXPECT_EQ(l.dataOff, 92);
    EXPECT_EQ(l.block, 4);
    EXPECT_TRUE(l.lsbFirst);
    EXPECT_EQ(l.rate, 2822400);
  }
}

TEST(DSDParse, DSFDataSizeOutsideTheFile) {
  // Below 12, or beyond the file: the rest of the file is the data.
  for (uint64_t size : {uint64_t(0), uint64_t(11), uint64_t(12 + 4096 * 2 + 1), ~uint64_t(0)}) {
    SCOPED_TRACE(size);
    DSF d = Stereo(4096);
    d.dataSize = size;
    d.bits = 8;
    auto dec = OpenBytes(MakeDSF(d));
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ((*dec)->layout().nBits, 8 * 4096);
    EXPECT_FALSE((*dec)->layout().lsbFirst);
  }
}

TEST(DSDParse, DFFRefusals) {
  const auto streams = RandomStreams(2, 32);
  const Bytes data = Chunk("DSD ", Interleave(streams));
  const Bytes props = Cat({FS(2822400), CHNL({"SLFT", "SRGT"})});
  Bytes chnl9 = BE(9, 2);
  for (int i = 0; i < 9; ++i) Put(chnl9, "XXXX");
  // A CHNL body whose size leaves out the last id.
  Bytes shortChnl = Cat({Text("CHNL"), BE(2 + 4, 8), BE(2, 2), Text("SLFTSRGT")});
  const Bytes empty = Form({});
  ExpectRefusals({
      {"15 bytes", Bytes(empty.begin(), empty.begin() + 15), "dsd: en-tête tronqué", false},
      {"form type", Cat({Text("FRM8"), BE(4, 8), Text("DST ")}), kUnsupported, true},
      {"DST chunk", Form(Cat({PROP(props), Chunk("DST ", Bytes(16)), data})),
       "dsd: DFF compressé (DST): " + kUnsupported, true},
      {"PROP of another type", Form(Cat({PROP(props, "SNX "), data})), "dsd: PROP inconnu", false},
      {"PROP cut before its type",
       Cat({Text("FRM8"), BE(4 + 14, 8), Text("DSD PROP"), BE(4, 8), Text("SN")}),
       "dsd: PROP inconnu", false},
      {"9 channels", Form(Cat({PROP(Cat({FS(2822400), Chunk("CHNL", chnl9)})), data})),
       "dsd: 9 canaux: " + kUnsupported, true},
      {"0 channels", Form(Cat({PROP(Cat({FS(2822400), CHNL({})})), data})),
       "dsd: 0 canaux: " + kUnsupported, true},
      {"CHNL too short", Form(Cat({PROP(Cat({FS(2822400), shortChnl})), data})),
       "dsd: 2 canaux: " + kUnsupported, true},
      {"CMPR of another type", Form(Cat({PROP(Cat({props, CMPR("DST ")})), data})),
       "dsd: compression \"DST \": " + kUnsupported, true},
      {"CMPR unprintable", Form(Cat({PROP(Cat({props, CMPR(std::string("a\x01\"b", 4))})), data})),
       "dsd: compression \"a\\x01\\\"b\": " + kUnsupported, true},
      {"no CHNL", Form(Cat({PROP(FS(2822400)), data})), "dsd: DFF incomplet", false},
      {"no DSD chunk", Form(PROP(props)), "dsd: DFF incomplet", false},
      {"no FS", Form(Cat({PROP(CHNL({"SLFT", "SRGT"})), data})), "dsd: débit 0 Hz: " + kUnsupported,
       true},
      // The properties end inside the FS value, the CHNL count or the CMPR type.
      {"FS cut",
       Cat({Text("FRM8"), BE(4 + 12 + 4 + 12 + 2, 8), Text("DSD PROP"), BE(4 + 12 + 2, 8),
            Text("SND FS  "), BE(4, 8), BE(44, 2)}),
       "dsd: en-tête tronqué", false},
      {"CHNL cut",
       Cat({Text("FRM8"), BE(4 + 12 + 4 + 12 + 1, 8), Text("DSD PROP"), BE(4 + 12 + 1, 8),
            Text("SND CHNL"), BE(2, 8), Bytes{0}}),
       "dsd: en-tête tronqué", false},
      {"CMPR cut",
       Cat({Text("FRM8"), BE(4 + 12 + 4 + 12 + 3, 8), Text("DSD PROP"), BE(4 + 12 + 3, 8),
            Text("SND CMPR"), BE(4, 8), Text("DSD")}),
       "dsd: en-tête tronqué", false},
  });
}

TEST(DSDParse, DFFChannelOrder) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {{"SLFT", "SRGT"}, {0, 1}},
      {{"SRGT", "SLFT"}, {1, 0}},
      {{"C   ", "XXXX", "SLFT"}, {2, 0, 1}},
      {{"RS  ", "LS  ", "LFE ", "C   ", "MRGT", "MLFT"}, {5, 4, 3, 2, 1, 0}},
      // Unranked ids keep their order after the ranked ones.
      {{"BBBB", "AAAA", "SRGT", "ZZZZ", "MLFT"}, {4, 2, 0, 1, 3}},
      // Equal ranks keep the file's order.
      {{"MLFT", "SRGT", "SLFT", "MRGT"}, {0, 2, 1, 3}},
      {{"A", "B", "C", "D", "E", "F", "G", "SLFT"}, {7, 2, 0, 1, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (std::string id : c.ids) ids.push_back(id.append(4 - id.size(), ' '));
    SCOPED_TRACE(::testing::PrintToString(ids));
    auto dec = OpenBytes(MakeDFF(RandomStreams(int(ids.size()), 8), ids));
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ((*dec)->layout().chanOrder, c.order);
    EXPECT_EQ((*dec)->Channels(), int(ids.size()));
  }
  EXPECT_EQ(dsdChannelRank("SLFT"), 0);
  EXPECT_EQ(dsdChannelRank("RS  "), 5);
  EXPECT_EQ(dsdChannelRank("slft"), 100);
}

TEST(DSDParse, DFFLayout) {
  const auto streams = RandomStreams(3, 33);
  const Bytes props = Cat({FS(5644800), CHNL({"SLFT", "SRGT", "C   "}), CMPR("DSD ")});
  const Bytes inter = Interleave(streams);  // 99 bytes: an odd chunk, padded
  const int64_t dataOff = 16 + int64_t(PROP(props).size()) + 12;
  struct Case {
    std::string name;
    Bytes file;
    int64_t nBits;
  };
  Bytes data = Chunk("DSD ", inter);
  Bytes tail = Chunk("DIIN", Chunk("DITI", Text("title")));
  // A data size with its top bit set, or beyond the file, is the rest of the file.
  Bytes huge = Cat({Text("DSD "), BE((uint64_t(1) << 63) | 3, 8), inter});
  Bytes over = Cat({Text("DSD "), BE(1000, 8), inter, Bytes{1, 2}});
  // A property claiming more than its PROP chunk: cut at the PROP's end.
  Bytes propOver = Chunk("PROP", Cat({Text("SND "), FS(5644800), CHNL({"SLFT", "SRGT", "C   "}),
                                      Chunk("CMPR", Text("DSD "), 5000)}));
  const std::vector<Case> cases = {
      {"plain", Form(Cat({PROP(props), data, tail})), 8 * 33},
      {"top bit", Form(Cat({PROP(props), huge})), 8 * 33},
      {"beyond the file", Form(Cat({PROP(props), over})), 8 * 33 + 0},
      {"form size 0", Form(Cat({PROP(props), data, tail}), 0), 8 * 33},
      {"form size beyond the file", Form(Cat({PROP(props), data}), 1 << 30), 8 * 33},
      {"property beyond its chunk", Form(Cat({propOver, data})), 8 * 33},
      {"two DSD chunks: the last", Form(Cat({PROP(props), Chunk("DSD ", Bytes(3 * 4)), data})),
       8 * 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = OpenBytes(c.file);
    ASSERT_TRUE(dec) << dec.error().Text();
    const dsdLayout& l = (*dec)->layout();
    EXPECT_EQ(l.ch, 3);
    EXPECT_EQ(l.rate, 5644800);
    EXPECT_EQ(l.nBits, c.nBits);
    EXPECT_EQ(l.block, 0);
    EXPECT_FALSE(l.lsbFirst);
    if (c.name != "two DSD chunks: the last" && c.name != "property beyond its chunk") {
      EXPECT_EQ(l.dataOff, dataOff);
    }
  }
}

TEST(DSDParse, DFFWalkBounds) {
  const auto streams = RandomStreams(2, 16);
  const Bytes prop = PROP(Cat({FS(2822400), CHNL({"SLFT", "SRGT"})}));
  const Bytes data = Chunk("DSD ", Interleave(streams));
  auto filler = [](int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
      Bytes c = Chunk("COMT", {});
      out.insert(out.end(), c.begin(), c.end());
    }
    return out;
  };
  // At most 10000 chunks: the 10000th is the last one looked at.
  EXPECT_TRUE(OpenBytes(Form(Cat({filler(9998), prop, data}))));
  auto late = OpenBytes(Form(Cat({filler(9999), prop, data})));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "dsd: DFF incomplet");

  // The form's end ends the walk: a data chunk past it is not seen.
  Bytes inside = Cat({prop});
  auto cut = OpenBytes(Form(Cat({inside, data}), 4 + inside.size()));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "dsd: DFF incomplet");

  // A header that cannot be read whole (the file ends before the size it was
  // said to have) ends the walk without an error.
  const Bytes shortTail = Cat({Form(Cat({prop, data}), 0), Text("DIIN"), Bytes(4)});
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(shortTail);
  auto d = newDSDDecoder(f, int64_t(shortTail.size()) + 100);
  EXPECT_TRUE(d) << d.error().Text();
}

}  // namespace
}  // namespace sumbra::decode

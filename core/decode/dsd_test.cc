// The DSD decoder: its filters, the conversion against its formula, the
// reading contract, the channel workers and the containment of faults.
#include "core/decode/dsd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "core/decode/contract_testutil.h"
#include "core/decode/dsd_testutil.h"
#include "core/decode/fault.h"
#include "core/decoders/decoders.h"
#include "tests/support/failing_file.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using namespace dsdtest;

TEST(DSDFilter, TableOfTheEightRates) {
  struct Row {
    int64_t rate, out;
    int r1, n1, tables, h2, half;
  };
  const Row rows[] = {
      {2822400, 88200, 16, 208, 26, 151, 75},   {5644800, 88200, 32, 416, 52, 151, 75},
      {11289600, 88200, 64, 832, 104, 151, 75}, {22579200, 88200, 128, 1664, 208, 151, 75},
      {3072000, 96000, 16, 208, 26, 165, 82},   {6144000, 96000, 32, 400, 50, 165, 82},
      {12288000, 96000, 64, 800, 100, 165, 82}, {24576000, 96000, 128, 1584, 198, 165, 82},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(w.rate);
    const dsdFilter& f = dsdGetFilter(w.rate, w.out);
    EXPECT_EQ(f.r1, w.r1);
    EXPECT_EQ(f.n1, w.n1);
    EXPECT_EQ(f.h1.size(), size_t(w.n1));
    EXPECT_EQ(f.lut.size(), size_t(w.tables));
    EXPECT_EQ(f.h2.size(), size_t(w.h2));
    EXPECT_EQ(f.half, w.half);
    EXPECT_EQ(&dsdGetFilter(w.rate, w.out), &f) << "a second look-up designs again";
    EXPECT_EQ(dsdFilterBuilds(dsdFilterKey(w.r1, w.out)), 1);
    // Each table holds the signed sums of its eight taps, first tap on the
    // most significant bit.
    for (size_t g : {size_t(0), f.lut.size() / 2, f.lut.size() - 1}) {
      double all = 0;
      for (size_t k = 0; k < 8; ++k) all += f.h1[8 * g + k];
      EXPECT_EQ(f.lut[g][0xff], all);
      EXPECT_EQ(f.lut[g][0x00], -all);
      EXPECT_NEAR(f.lut[g][0x80] - f.lut[g][0x00], 2 * f.h1[8 * g], 1e-15);
    }
  }
}

TEST(DSDFilter, DesignIsAUnityGainSymmetricLowPass) {
  for (auto [taps, fc, fs] : {std::tuple{208, 88200.0, 2822400.0},
                              {151, 25000.0, 176400.0},
                              {165, 25000.0, 192000.0},
                              {2, 1000.0, 8000.0}}) {
    SCOPED_TRACE(taps);
    std::vector<double> h = dsdDesign(taps, fc, fs);
    ASSERT_EQ(h.size(), size_t(taps));
    double sum = 0, alternating = 0;
    for (size_t j = 0; j < h.size(); ++j) {
      sum += h[j];
      alternating += j % 2 ? -h[j] : h[j];
      EXPECT_DOUBLE_EQ(h[j], h[h.size() - 1 - j]);
    }
    EXPECT_NEAR(sum, 1, 1e-12);
    if (taps > 2) {
      EXPECT_LT(std::abs(alternating), 1e-5) << "gain at the Nyquist frequency";
    }
  }
}

TEST(DSDFilter, SumsInFourPartsByIndexModulo4) {
  // In order, the ones vanish into 1e16; in four partial sums (the fifth
  // index going to the first) two of them survive: (1 + -1e16) + (2 + 1e16).
  const std::vector<double> x = {1, 1e16, 1, -1e16, 1};
  const std::vector<double> ones(5, 1.0);
  EXPECT_EQ(dsdDot(ones, x), 2.0);
  std::vector<dsdTable> lut(5);
  for (size_t g = 0; g < 5; ++g) lut[g].v.fill(0), lut[g][g] = x[g];
  EXPECT_EQ(dsdLutSum(lut, std::vector<uint8_t>{0, 1, 2, 3, 4}), 2.0);
  // Shorter windows than the filter are a fault, not a read past the end.
  EXPECT_THROW(dsdDot(ones, std::vector<double>(4)), Fault);
  EXPECT_THROW(dsdLutSum(lut, std::vector<uint8_t>(4)), Fault);
}

TEST(DSDFilter, BatchedSumsEqualTheSingleOnes) {
  std::mt19937 gen(5);
  for (auto [rate, out] : {std::pair{2822400, 88200}, {6144000, 96000}, {24576000, 96000}}) {
    SCOPED_TRACE(rate);
    const dsdFilter& f = dsdGetFilter(rate, out);
    const size_t B = size_t(f.r1 / 8), T = f.lut.size();
    for (size_t count : {1, 2, 3, 4, 5, 7, 64}) {
      std::vector<uint8_t> bytes(B * (count - 1) + T);
      for (uint8_t& b : bytes) b = uint8_t(gen());
      std::vector<double> y(count);
      dsdLutSums(f.lut, bytes, B, y);
      for (size_t j = 0; j < count; ++j) {
        ASSERT_EQ(y[j], dsdLutSum(f.lut, std::span(bytes).subspan(j * B, T))) << j;
      }
      std::vector<double> x(2 * (count - 1) + f.h2.size()), o(count);
      for (double& v : x) v = std::uniform_real_distribution<double>(-1, 1)(gen);
      dsdDots(f.h2, x, 2, o);
      for (size_t j = 0; j < count; ++j) {
        ASSERT_EQ(o[j], dsdDot(f.h2, std::span(x).subspan(2 * j, f.h2.size()))) << j;
      }
      EXPECT_THROW(dsdLutSums(f.lut, std::span(bytes).first(bytes.size() - 1), B, y), Fault);
      EXPECT_THROW(dsdDots(f.h2, std::span(x).first(x.size() - 1), 2, o), Fault);
    }
  }
}

// The conversion as its formula states it, bit by bit, without tables.
std::vector<int32_t> Model(const std::vector<Bytes>& streams, int64_t nBits, const dsdFilter& f) {
  const int64_t B = f.r1 / 8, T = f.n1 / 8, ratio = 2 * f.r1;
  const int64_t length = (nBits + ratio - 1) / ratio;
  const size_t ch = streams.size();
  std::vector<int32_t> out(size_t(length) * ch);
  for (size_t k = 0; k < ch; ++k) {
    auto s = [&](int64_t b) -> double {
      if (b < 0 || b >= nBits) return 0;
      return (streams[k][size_t(b / 8)] >> (7 - b % 8)) & 1 ? 1 : -1;
    };
    std::map<int64_t, double> y1;
    auto inter = [&](int64_t m) {
      auto [it, fresh] = y1.try_emplace(m, 0.0);
      if (fresh) {
        for (int64_t t = 0; t < f.n1; ++t)
          it->second += f.h1[size_t(t)] * s(8 * (m * B - T / 2) + t);
      }
      return it->second;
    };
    for (int64_t p = 0; p < length; ++p) {
      double v = 0;
      for (size_t t = 0; t < f.h2.size(); ++t) v += f.h2[t] * inter(2 * p - f.half + int64_t(t));
      out[size_t(p) * ch + k] =
          int32_t(std::clamp(std::nearbyint(v * 8388608), -8388608.0, 8388607.0));
    }
  }
  return out;
}

void ExpectNear(const std::vector<int32_t>& got, const std::vector<int32_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  // Only the order of the sums differs from the model.
  EXPECT_LE(worst, 1);
}

TEST(DSDDecoder, FramesFollowTheFormula) {
  struct Case {
    uint32_t rate;
    int channels;
    size_t bytes;
    int64_t trim;  // bits left out of the last byte by the sample count
  };
  for (Case c : {Case{2822400, 1, 300, 0},
                 {2822400, 2, 301, 3},
                 {6144000, 2, 700, 5},
                 {11289600, 3, 2000, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    const auto streams = RandomStreams(c.channels, c.bytes, c.rate);
    const int64_t nBits = int64_t(8 * c.bytes) - c.trim;
    DSF d;
    d.rate = c.rate;
    d.type = c.channels == 2 ? 2 : 0;
    d.block = 64;
    d.streams = streams;
    d.samples = uint64_t(nBits);
    auto dsf = OpenBytes(MakeDSF(d));
    ASSERT_TRUE(dsf) << dsf.error().Text();
    const std::vector<int32_t> want = Model(streams, nBits, (*dsf)->filter());
    EXPECT_EQ((*dsf)->Length(), int64_t(want.size()) / c.channels);
    const std::vector<int32_t> got = ReadRest(**dsf);
    ExpectNear(got, want);

    // The same bits most significant first, and byte-interleaved in DSDIFF
    // (whose length is whole bytes).
    d.bits = 8;
    auto msb = OpenBytes(MakeDSF(d));
    ASSERT_TRUE(msb);
    EXPECT_EQ(ReadRest(**msb), got);
    std::vector<std::string> ids = {"SLFT", "SRGT", "C   "};
    ids.resize(size_t(c.channels));
    auto dff = OpenBytes(MakeDFF(streams, ids, c.rate));
    ASSERT_TRUE(dff);
    if (c.trim == 0) {
      EXPECT_EQ(ReadRest(**dff), got);
    }
  }
}

TEST(DSDDecoder, OutputDoesNotDependOnReadSizesOrSeeks) {
  DSF d;
  d.rate = 5644800;
  d.streams = RandomStreams(2, 3000, 7);
  const Bytes file = MakeDSF(d);
  auto whole = OpenBytes(file);
  ASSERT_TRUE(whole);
  const std::vector<int32_t> all = ReadRest(**whole);
  const int64_t length = (*whole)->Length();
  ASSERT_EQ(all.size(), size_t(2 * length));
  for (size_t frames : {1, 7, 1000, 5000}) {
    auto dec = OpenBytes(file);
    EXPECT_EQ(ReadRest(**dec, frames), all) << frames << " frames per read";
  }
  for (int64_t at : {int64_t(1), int64_t(10), length / 2, length - 1}) {
    auto dec = OpenBytes(file);
    ASSERT_TRUE((*dec)->SeekSample(at));
    EXPECT_EQ(ReadRest(**dec, 333), std::vector<int32_t>(all.begin() + 2 * at, all.end()))
        << "from frame " << at;
  }
}

TEST(DSDDecoder, LengthAndRateForEachRate) {
  struct Case {
    uint32_t rate;
    int out;
    uint64_t samples;
    int64_t length;
  };
  for (Case c : {Case{2822400, 88200, 4000, 125},
                 {2822400, 88200, 3999, 125},
                 {2822400, 88200, 4001, 126},
                 {5644800, 88200, 4000, 63},
                 {11289600, 88200, 4000, 32},
                 {22579200, 88200, 4000, 16},
                 {22579200, 88200, 4097, 17},
                 {3072000, 96000, 4000, 125},
                 {6144000, 96000, 4000, 63},
                 {12288000, 96000, 4000, 32},
                 {24576000, 96000, 4000, 16},
                 {2822400, 88200, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.samples << " samples");
    DSF d;
    d.rate = c.rate;
    d.streams = RandomStreams(2, 1000);
    d.samples = c.samples;
    auto dec = OpenBytes(MakeDSF(d));
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ((*dec)->SampleRate(), c.out);
    EXPECT_EQ((*dec)->BitsPerSample(), 24);
    EXPECT_EQ((*dec)->Channels(), 2);
    EXPECT_EQ((*dec)->Length(), c.length);
    EXPECT_EQ(ReadRest(**dec).size(), size_t(2 * c.length));
  }
}

TEST(DSDDecoder, SilenceOfAllZeroBitsFadesInAndOut) {
  // Bits outside the stream count 0, not -1: frames whose windows are
  // centred on the first and on the last bit sit near half of negative full
  // scale, the middle at full scale. With 31969 bits the last frame is
  // centred on the last bit.
  DSF d;
  d.type = 1;
  d.streams = {Bytes(4000, 0)};
  d.samples = 31969;
  auto dec = OpenBytes(MakeDSF(d));
  ASSERT_TRUE(dec);
  const std::vector<int32_t> v = ReadRest(**dec);
  ASSERT_EQ(v.size(), 1000u);
  EXPECT_NEAR(v.front(), -4194304, 8388608 * 0.02);
  EXPECT_NEAR(v.back(), -4194304, 8388608 * 0.02);
  EXPECT_EQ(v[500], -8388608);
  for (int32_t x : v) ASSERT_LT(x, -3000000);
}

TEST(DSDDecoder, ReadAndSeekAtTheEdges) {
  DSF d;
  d.streams = RandomStreams(2, 40000);
  auto dec = OpenBytes(MakeDSF(d));
  ASSERT_TRUE(dec);
  Decoder& r = **dec;
  const int64_t length = r.Length();
  ASSERT_EQ(length, 10000);

  int32_t one[1];
  ReadResult small = r.Read(one);
  EXPECT_EQ(small.n, 0u);
  EXPECT_TRUE(Is(small.err, io::Eof()));

  std::vector<int32_t> buf(2 * 4096 + 1);
  ReadResult first = r.Read(buf);
  EXPECT_EQ(first.n, 2u * 4096) << "at most 4096 frames a call";
  EXPECT_FALSE(first.err);

  ASSERT_TRUE(r.SeekSample(length - 10));
  ReadResult tail = r.Read(buf);
  EXPECT_EQ(tail.n, 20u);
  EXPECT_FALSE(tail.err);
  ReadResult end = r.Read(buf);
  EXPECT_EQ(end.n, 0u);
  EXPECT_TRUE(Is(end.err, io::Eof()));

  EXPECT_TRUE(r.SeekSample(length + 5));
  EXPECT_TRUE(Is(r.Read(buf).err, io::Eof()));

  Status neg = r.SeekSample(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "dsd: position négative");
  ASSERT_TRUE(r.SeekSample(0));
  EXPECT_EQ(r.Read(buf).n, 2u * 4096) << "a refused seek leaves the decoder usable";
}

TEST(DSDDecoder, Close) {
  DSF d;
  d.streams = RandomStreams(2, 100);
  bool closed = false;
  auto dec = OpenBytes(MakeDSF(d), &closed);
  ASSERT_TRUE(dec);
  EXPECT_TRUE((*dec)->Close());
  EXPECT_TRUE(closed);
  std::vector<int32_t> buf(64);
  ReadResult r = (*dec)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "dsd: décodeur fermé");
  EXPECT_EQ((*dec)->SeekSample(0).error().Text(), "dsd: décodeur fermé");
  EXPECT_TRUE((*dec)->Close()) << "a second Close";
}

TEST(DSDDecoder, TwoOpeningsAtOnceDesignOneFilter) {
  // Each test runs in a process of its own, so the filter is designed here;
  // a filter is never designed twice in any case.
  const int64_t key = dsdFilterKey(32, 88200);
  DSF d;
  d.rate = 5644800;
  d.streams = RandomStreams(2, 100);
  const Bytes file = MakeDSF(d);
  std::atomic<int> ready = 0;
  std::vector<const dsdFilter*> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      auto dec = OpenBytes(file);
      if (dec) got[size_t(i)] = &(*dec)->filter();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(dsdFilterBuilds(key), 1);
}

TEST(DSDDecoder, ChannelWorkersGiveTheSameValues) {
  struct Case {
    uint32_t rate;
    int channels;
    bool workers;
  };
  for (Case c : {Case{11289600, 2, true},
                 {22579200, 3, true},
                 {11289600, 1, false},
                 {2822400, 2, false},
                 {5644800, 6, false}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
    DSF d;
    d.rate = c.rate;
    d.type = 0;
    d.streams = RandomStreams(c.channels, 70000, 3);
    const Bytes file = MakeDSF(d);
    auto on = OpenBytes(file);
    auto off = OpenBytes(file);
    ASSERT_TRUE(on && off);
    (*off)->useWorkers = false;
    const std::vector<int32_t> a = ReadRest(**on);
    EXPECT_EQ(a, ReadRest(**off));
    EXPECT_EQ((*off)->workerReads, 0);
    if (c.workers) {
      EXPECT_GT((*on)->workerReads, 0);
    } else {
      EXPECT_EQ((*on)->workerReads, 0);
    }
  }
}

TEST(DSDDecoder, FaultInAWorkerIsKept) {
  DSF d;
  d.rate = 11289600;
  d.streams = RandomStreams(2, 70000);
  auto dec = OpenBytes(MakeDSF(d));
  ASSERT_TRUE(dec);
  std::atomic<int> calls = 0;
  (*dec)->testHook = [&](int k) {
    ++calls;
    if (k == 1) RaiseFault("boum");
  };
  std::vector<int32_t> buf(2 * 4096);
  ReadResult r = (*dec)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "dsd: erreur interne (boum)");
  EXPECT_EQ(calls, 2) << "both workers ran to their end";
  EXPECT_EQ((*dec)->workerReads, 1);
  ReadResult again = (*dec)->Read(buf);
  EXPECT_EQ(again.n, 0u);
  EXPECT_TRUE(again.err.SameAs(r.err));
  EXPECT_EQ(calls, 2) << "a failed decoder decodes nothing";
  EXPECT_TRUE((*dec)->SeekSample(0).error().SameAs(r.err));
}

TEST(DSDDecoder, FaultOnTheCallingThreadIsKept) {
  DSF d;
  d.streams = RandomStreams(2, 1000);
  auto dec = OpenBytes(MakeDSF(d));
  ASSERT_TRUE(dec);
  (*dec)->testHook = [](int) { throw std::out_of_range("vector::at"); };
  std::vector<int32_t> buf(64);
  ReadResult r = (*dec)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "dsd: erreur interne (vector::at)");
  EXPECT_TRUE((*dec)->Read(buf).err.SameAs(r.err));
}

TEST(DSDDecoder, FaultWhileBuildingGivesNoDecoder) {
  DSF d;
  d.streams = RandomStreams(2, 100);
  const Bytes file = MakeDSF(d);
  struct Reset {
    ~Reset() { dsdBuildTestHook = nullptr; }
  } reset;
  for (auto [raise, text] :
       {std::pair<std::function<void()>, std::string>{[] { RaiseFault("boum"); },
                                                      "dsd: en-tête illisible (boum)"},
        {[] { throw std::bad_alloc(); }, "dsd: en-tête illisible (mémoire insuffisante)"}}) {
    dsdBuildTestHook = raise;
    bool closed = false;
    std::unique_ptr<io::ReadableFile> f = io::MemoryFile(file, "t", &closed);
    auto dec = newDSDDecoder(f, int64_t(file.size()));
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().Text(), text);
    EXPECT_NE(f, nullptr) << "the file stays with the caller";
    EXPECT_FALSE(closed);
  }
}

TEST(DSDDecoder, ReadErrorIsKept) {
  DSF d;
  d.streams = RandomStreams(2, 100000);
  Bytes file = MakeDSF(d);
  const int64_t size = int64_t(file.size());
  std::unique_ptr<io::ReadableFile> f = std::make_unique<testutil::FailingFile>(
      io::MemoryFile(std::move(file)), 100000, Error::Plain("disque illisible"));
  auto dec = newDSDDecoder(f, size);
  ASSERT_TRUE(dec) << dec.error().Text();
  std::vector<int32_t> buf(2 * 4096);
  EXPECT_EQ((*dec)->Read(buf).n, buf.size()) << "the first frames lie before the failing part";
  ASSERT_TRUE((*dec)->SeekSample(20000));
  ReadResult r = (*dec)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "disque illisible");
  EXPECT_TRUE((*dec)->Read(buf).err.SameAs(r.err));
  EXPECT_TRUE((*dec)->SeekSample(0).error().SameAs(r.err));
}

TEST(DSDDecoder, TruncatedPrefixes) {
  DSF s;
  s.block = 16;
  s.streams = RandomStreams(2, 120);
  const auto streams = RandomStreams(2, 120);
  for (const Bytes& file : {MakeDSF(s), MakeDFF(streams, {"SLFT", "SRGT"})}) {
    for (size_t n = 0; n <= file.size(); ++n) {
      SCOPED_TRACE(n);
      auto dec = OpenBytes(Bytes(file.begin(), file.begin() + ptrdiff_t(n)));
      if (!dec) continue;
      Error end;
      const std::vector<int32_t> v = ReadRest(**dec, 16, &end);
      EXPECT_TRUE(Is(end, io::Eof())) << end.Text();
      EXPECT_EQ(int64_t(v.size()), 2 * (*dec)->Length());
    }
  }
}

TEST(DSDDecoder, ContractOnTestMediaAndRealWorldFiles) {
  std::vector<std::string> paths;
  const std::string dir = testutil::FixtureDir("dsd");
  for (const char* name :
       {"tone64.dsf", "tone64.dff", "tone48k64.dsf", "tone512.dff", "tone64-longcount.dsf",
        "tone64-smalldata.dsf", "oversize.dff", "type1.dsf", "type7.dsf", "order-cxl.dff",
        "wv-stereo.dsf", "wv-stereo.dff"}) {
    paths.push_back(dir + "/" + name);
  }
  const std::string shared = testutil::SharedFixtures();
  if (!shared.empty()) {
    paths.push_back(shared + "/taglib/empty10ms.dsf");
    paths.push_back(shared + "/taglib/empty10ms.dff");
  }
  int checked = 0;
  for (const std::string& path : paths) {
    if (!testutil::Exists(path)) continue;
    SCOPED_TRACE(path);
    testing::ExpectDecoderContract([&] { return Open(path); });
    ++checked;
  }
  ASSERT_GE(checked, 10) << "test media missing from " << dir;
  if (shared.empty()) GTEST_SKIP() << testutil::RealWorldAbsent();
}

TEST(DSDRegistry, EntriesAndOpening) {
  EXPECT_TRUE(Supported("dsf"));
  EXPECT_TRUE(Supported(".DFF"));
  const auto& table = openers();
  size_t dsf = table.size();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].name == "dsf") dsf = i;
  }
  ASSERT_LT(dsf + 1, table.size());
  EXPECT_EQ(table[dsf + 1].name, "dff");
  EXPECT_EQ(table[dsf].exts, std::vector<std::string>{"dsf"});
  EXPECT_EQ(table[dsf + 1].exts, std::vector<std::string>{"dff"});
  if (dsf > 0) {
    EXPECT_EQ(table[0].name, "ape");
  }

  testutil::TempDir tmp;
  DSF d;
  d.streams = RandomStreams(2, 100);
  // Opened by content whatever the name says.
  testutil::WriteBytes(tmp / "x.mp3", MakeDSF(d));
  testutil::WriteBytes(tmp / "y", MakeDFF(d.streams, {"SLFT", "SRGT"}));
  for (const char* name : {"x.mp3", "y"}) {
    auto dec = Open(tmp / name);
    ASSERT_TRUE(dec) << name << ": " << dec.error().Text();
    EXPECT_EQ((*dec)->SampleRate(), 88200);
    EXPECT_TRUE((*dec)->Close());
  }
  // Too short or foreign for the content tests: the extension decides, and
  // the decoder refuses the file.
  struct Case {
    std::string name, content, text;
  };
  for (const Case& c : {Case{"a.dsf", "DSD 1234567", "dsd: en-tête tronqué"},
                        {"b.dff", "FRM8", "dsd: en-tête tronqué"},
                        {"c.dsf", "RIFF1234WAVE", "decode: format non pris en charge"}}) {
    testutil::WriteBytes(tmp / c.name, Text(c.content));
    auto dec = Open(tmp / c.name);
    ASSERT_FALSE(dec) << c.name;
    EXPECT_EQ(dec.error().Text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace sumbra::decode

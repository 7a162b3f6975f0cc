/*
 * Checks the MP4 writer at two levels. boxes() parses the output into a flat list of paths,
 * asserting on the way that the sizes nest exactly, and the tests then look a box up with find()
 * and read fields at fixed distances from its start. Those distances begin at the size field, so
 * the content of a plain box starts at 8 and that of a full box at 12. The last two tests pass
 * real tracks from Matroska fixtures to ffprobe and ffmpeg, and are skipped where the tool is not
 * installed.
 */
#include "core/hls/mp4.h"

#include <gtest/gtest.h>

#include <map>

#include "core/base/bytes.h"
#include "core/hls/codec.h"
#include "core/hls/matroska.h"
#include "tests/support/testutil.h"

namespace sumbra::hls {
namespace {

using Buf = std::vector<uint8_t>;

// One box of a file: its type path ("moov/trak/tkhd"), offset and size.
struct boxAt {
  std::string path;
  // Position of the box's size field, counted from the start of the whole buffer, not of the
  // parent.
  size_t offset;
  // Includes the 8-byte header, so offset + size is where the next sibling starts.
  size_t size;
};

// Boxes whose content holds more boxes (after a fixed part for sample entries).
const std::map<std::string, size_t> kContainers = {
    {"moov", 0},  {"trak", 0},  {"mdia", 0},  {"minf", 0},  {"dinf", 0}, {"stbl", 0},
    {"mvex", 0},  {"moof", 0},  {"traf", 0},  {"dref", 8},  {"stsd", 8}, {"avc1", 78},
    {"hvc1", 78}, {"mp4v", 78}, {"mp4a", 28}, {"ac-3", 28}, {"ec-3", 28}};

// Lists a box before its children, and siblings in file order. The result goes through `out`
// because the ASSERT macros need a function that returns void. A failed ASSERT leaves only the
// current call, so an outer level may still go on.
void walk(const Buf& b, size_t from, size_t to, const std::string& parent,
          std::vector<boxAt>& out) {
  while (from + 8 <= to) {
    size_t size = LoadU32be(&b[from]);
    std::string type(b.begin() + from + 4, b.begin() + from + 8);
    // A size of 0 would keep `from` where it is and the loop would never end.
    ASSERT_GE(size, 8u) << type;
    ASSERT_LE(from + size, to) << type;
    std::string path = parent.empty() ? type : parent + "/" + type;
    out.push_back({path, from, size});
    if (auto it = kContainers.find(type); it != kContainers.end()) {
      // Skips the header and the fixed fields in front of the children, such as the version, flags
      // and entry count of stsd (8 bytes) or the 78 bytes of visualEntry. If the box is shorter
      // than that, the check at the end of the nested call fails.
      walk(b, from + 8 + it->second, from + size, path, out);
    }
    from += size;
  }
  // Children must fill their parent to the last byte; one to seven stray bytes end the loop and
  // are caught here.
  ASSERT_EQ(from, to) << parent;
}

std::vector<boxAt> boxes(const Buf& b) {
  std::vector<boxAt> out;
  walk(b, 0, b.size(), "", out);
  return out;
}

// Matches the end of the path as plain text and returns the first hit in file order, or null. The
// pointer goes into `bs`, so it is dead once that list is reassigned.
const boxAt* find(const std::vector<boxAt>& bs, const std::string& suffix) {
  for (const boxAt& x : bs) {
    if (x.path.size() >= suffix.size() &&
        x.path.compare(x.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return &x;
    }
  }
  return nullptr;
}

// Private and firstFrame stay empty, so configuration boxes have to be made without them.
Track audioTrack(std::string codecID, double rate, int channels, std::string lang = "fre") {
  Track t;
  t.Number = 2;
  t.Type = 2;
  t.CodecID = std::move(codecID);
  t.SampleRate = rate;
  t.Channels = channels;
  t.Language = std::move(lang);
  return t;
}

// The sizes in the table depend neither on the codec nor on the track type, so one table serves
// both tracks. For example, hdlr is 12 + 4 + 4 + 12 + 7 = 39 bytes, the last 7 being the name with
// its final zero.
TEST(MP4, InitSegmentFixedSizes) {
  Track v;
  v.Type = 1;
  v.CodecID = "V_MPEG4/ISO/AVC";
  v.Private = {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x00};
  v.Width = 1920;
  v.Height = 1080;
  Track a = audioTrack("A_AAC", 48000, 2);
  const std::map<std::string, size_t> want = {
      {"ftyp", 24},      {"moov/mvhd", 108}, {"trak/tkhd", 92}, {"mdia/mdhd", 32},
      {"mdia/hdlr", 39}, {"dinf/dref", 28},  {"stbl/stts", 16}, {"stbl/stsc", 16},
      {"stbl/stsz", 20}, {"stbl/stco", 16},  {"mvex/trex", 32}, {"dref/url ", 12}};
  for (const Track* t : {&v, &a}) {
    Buf b = initSegment(*t);
    std::vector<boxAt> bs = boxes(b);
    for (const auto& [path, size] : want) {
      const boxAt* x = find(bs, path);
      ASSERT_NE(x, nullptr) << path;
      EXPECT_EQ(x->size, size) << path;
    }
    if (t->Type == 1) {
      EXPECT_EQ(find(bs, "minf/vmhd")->size, 20u);
      EXPECT_EQ(find(bs, "minf/smhd"), nullptr);
      ASSERT_NE(find(bs, "stsd/avc1/avcC"), nullptr);
      const boxAt* avcC = find(bs, "avc1/avcC");
      // avcC is a plain box, so Private must follow its 8-byte header unchanged.
      EXPECT_EQ(Buf(b.begin() + avcC->offset + 8, b.begin() + avcC->offset + avcC->size),
                v.Private);
      const boxAt* tkhd = find(bs, "tkhd");
      // The width comes after the 12-byte header, 36 bytes of fields and the 36-byte matrix: 12 +
      // 36 + 36 = 84.
      EXPECT_EQ(LoadU32be(&b[tkhd->offset + 84]), 1920u << 16);
      EXPECT_EQ(LoadU16be(&b[tkhd->offset + 44]), 0);  // volume
      const boxAt* hdlr = find(bs, "hdlr");
      // The handler type follows the header and one zero u32.
      EXPECT_EQ(std::string(b.begin() + hdlr->offset + 16, b.begin() + hdlr->offset + 20), "vide");
      EXPECT_EQ(LoadU32be(&b[find(bs, "mdhd")->offset + 20]), 90000u);
    } else {
      EXPECT_EQ(find(bs, "minf/smhd")->size, 16u);
      ASSERT_NE(find(bs, "stsd/mp4a/esds"), nullptr);
      EXPECT_EQ(LoadU16be(&b[find(bs, "tkhd")->offset + 44]), 0x0100);
      const boxAt* mdhd = find(bs, "mdhd");
      EXPECT_EQ(LoadU32be(&b[mdhd->offset + 20]), 48000u);
      // The language follows the header and four u32 fields, the third of which is the timescale
      // at 20.
      EXPECT_EQ(LoadU16be(&b[mdhd->offset + 28]), packLanguage("fre"));
    }
  }
}

// Covers the values that do not pass through unchanged. 96000 Hz overflows the 16.16 field and
// leaves 96000 - 65536 = 30464 there, while mdhd keeps the full rate. A rate and channel count of
// 0 fall back to 48000 Hz and one channel.
TEST(MP4, AudioSampleEntries) {
  struct Case {
    Track t;
    const char* entry;
    uint32_t timescale;
    uint32_t sampleRateField;
    uint16_t channels;
  };
  Track ac3 = audioTrack("A_AC3", 48000, 6);
  const Case cases[] = {
      {audioTrack("A_AAC", 96000, 2), "mp4a", 96000, 30464u << 16, 2},
      {audioTrack("A_AAC", 0, 0), "mp4a", 48000, 48000u << 16, 1},
      {ac3, "ac-3", 48000, 48000u << 16, 6},
      {audioTrack("A_EAC3", 44100, 2), "ec-3", 44100, 44100u << 16, 2},
  };
  for (const Case& c : cases) {
    Buf b = initSegment(c.t);
    std::vector<boxAt> bs = boxes(b);
    const boxAt* e = find(bs, std::string("stsd/") + c.entry);
    ASSERT_NE(e, nullptr) << c.entry;
    // The channel count follows the 8-byte box header and 16 bytes of audioEntry; the rate is the
    // last field, 8 bytes further on.
    EXPECT_EQ(LoadU16be(&b[e->offset + 24]), c.channels) << c.entry;
    EXPECT_EQ(LoadU32be(&b[e->offset + 32]), c.sampleRateField) << c.entry;
    EXPECT_EQ(LoadU32be(&b[find(bs, "mdhd")->offset + 20]), c.timescale) << c.entry;
  }
  // The esds of AAC: ES, decoder config (0x40, 0x15) and the AudioSpecificConfig.
  Buf b = initSegment(audioTrack("A_AAC", 44100, 2));
  std::vector<boxAt> bs = boxes(b);
  const boxAt* esds = find(bs, "mp4a/esds");
  // esds is a full box, so its descriptors start after 12 bytes.
  Buf body(b.begin() + esds->offset + 12, b.begin() + esds->offset + esds->size);
  // The lengths check the nesting: 0x14 is 13 fixed bytes plus the 7 of the AudioSpecificConfig
  // descriptor, and 0x22 is 3 + 25 + 6 for everything inside the outermost one.
  const Buf want = {0x03, 0x80, 0x80, 0x80, 0x22, 0,    0,    0,        // ES_Descriptor
                    0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0, 0, 0,  // DecoderConfig
                    0,    0,    0,    0,    0,    0,    0,    0,        // bit rates
                    0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10,           // AudioSpecificConfig
                    0x06, 0x80, 0x80, 0x80, 0x01, 0x02};                // SLConfig
  EXPECT_EQ(body, want);
}

TEST(MP4, VisualSampleEntries) {
  Track m;
  m.Type = 1;
  m.CodecID = "V_MPEG2";
  m.Private = Buf(12, 0xB3);
  m.Width = 720;
  m.Height = 576;
  Buf b = initSegment(m);
  std::vector<boxAt> bs = boxes(b);
  ASSERT_NE(find(bs, "mp4v/esds"), nullptr);
  // pixelAspect is still {0, 0} here, and pasp is written only when both numbers are positive.
  EXPECT_EQ(find(bs, "mp4v/pasp"), nullptr);
  m.pixelAspect[0] = 64;
  m.pixelAspect[1] = 45;
  b = initSegment(m);
  // Replacing the list invalidates earlier find() results, so pasp is looked up afresh.
  bs = boxes(b);
  const boxAt* pasp = find(bs, "mp4v/pasp");
  ASSERT_NE(pasp, nullptr);
  EXPECT_EQ(LoadU32be(&b[pasp->offset + 8]), 64u);
  EXPECT_EQ(LoadU32be(&b[pasp->offset + 12]), 45u);
  // A codec without a sample entry: stsd still counts one.
  Track vp9;
  vp9.Type = 1;
  vp9.CodecID = "V_VP9";
  b = initSegment(vp9);
  bs = boxes(b);
  const boxAt* stsd = find(bs, "stsd");
  // Just the 12-byte header and the entry count, with no entry behind it.
  EXPECT_EQ(stsd->size, 16u);
  EXPECT_EQ(LoadU32be(&b[stsd->offset + 12]), 1u);
  // Sizes wider than their fields keep their low bits.
  Track wide;
  wide.Type = 1;
  wide.CodecID = "V_MPEG4/ISO/AVC";
  wide.Private = Buf(8, 1);
  wide.Width = 70000;
  b = initSegment(wide);
  bs = boxes(b);
  // The width sits after the 8-byte header and 24 bytes of visualEntry; 70000 leaves 4464.
  EXPECT_EQ(LoadU16be(&b[find(bs, "avc1")->offset + 32]), 70000 & 0xFFFF);
}

TEST(MP4, DescriptorAndLanguage) {
  EXPECT_EQ(descriptor(5, Buf{}), (Buf{5, 0x80, 0x80, 0x80, 0}));
  // 300 needs two groups of seven bits, 2 and 44, yet the length still takes four bytes, so the
  // total is 305.
  const Buf long300 = descriptor(3, Buf(300, 1));
  EXPECT_EQ(long300.size(), 305u);
  EXPECT_EQ(Buf(long300.begin(), long300.begin() + 5), (Buf{3, 0x80, 0x80, 0x82, 0x2C}));
  struct Case {
    const char* lang;
    uint16_t want;
  };
  // Codes expected to resolve to no known three-letter form share the value of "und". Two-letter
  // codes, region suffixes and capitals must give the same value as the plain form: "fr-CA" packs
  // like "fre".
  const Case cases[] = {{"und", 0x55C4}, {"he", 0x55C4},    {"xx", 0x55C4},
                        {"", 0x55C4},    {"eng", 0x15C7},   {"en", 0x15C7},
                        {"fre", 0x1A45}, {"fr-CA", 0x1A45}, {"ENG", 0x15C7}};
  for (const Case& c : cases) EXPECT_EQ(packLanguage(c.lang), c.want) << c.lang;
}

TEST(MP4, MediaSegments) {
  struct Case {
    const char* name;
    std::vector<sample> samples;
    bool video;
  };
  // Samples point at bytes held elsewhere.
  const Buf a1(10, 1), a2(7, 2), v1(100, 3), v2(20, 4);
  const Case cases[] = {
      {"empty", {}, false},
      {"audio", {{1024, 0, true, a1}, {1024, 0, true, a2}}, false},
      {"video", {{3600, 7200, true, v1}, {3600, -3600, false, v2}}, true},
  };
  for (const Case& c : cases) {
    // The base time needs more than 32 bits, which shows that tfdt uses its 8-byte form.
    Buf b = mediaSegment(7, 0x123456789A, c.samples, c.video);
    std::vector<boxAt> bs = boxes(b);
    const boxAt* moof = find(bs, "moof");
    ASSERT_NE(moof, nullptr) << c.name;
    EXPECT_EQ(moof->offset, 0u);
    EXPECT_EQ(find(bs, "mfhd")->size, 16u);
    EXPECT_EQ(LoadU32be(&b[find(bs, "mfhd")->offset + 12]), 7u);
    const boxAt* tfhd = find(bs, "tfhd");
    EXPECT_EQ(tfhd->size, 16u);
    EXPECT_EQ(LoadU32be(&b[tfhd->offset + 8]), 0x020000u);
    const boxAt* tfdt = find(bs, "tfdt");
    EXPECT_EQ(tfdt->size, 20u);
    EXPECT_EQ(b[tfdt->offset + 8], 1);
    EXPECT_EQ(LoadU64be(&b[tfdt->offset + 12]), 0x123456789Au);
    const boxAt* trun = find(bs, "trun");
    const size_t t = trun->offset;
    // The top byte is the version, 1 for video, and the rest the flags that say which fields each
    // record has.
    EXPECT_EQ(LoadU32be(&b[t + 8]), c.video ? 0x01000F01u : 0x00000301u) << c.name;
    EXPECT_EQ(LoadU32be(&b[t + 12]), c.samples.size());
    // Measured from the start of moof to the first sample byte. For the video case that is 88 + 2
    // * 16 + 8 = 128.
    EXPECT_EQ(LoadU32be(&b[t + 16]), moof->size + 8) << c.name;
    const boxAt* mdat = find(bs, "mdat");
    ASSERT_NE(mdat, nullptr);
    EXPECT_EQ(mdat->offset, moof->size);
    // `at` walks the trun records and `data` the sample bytes in mdat, in step with each other.
    size_t at = t + 20, data = mdat->offset + 8;
    for (const sample& s : c.samples) {
      EXPECT_EQ(LoadU32be(&b[at]), s.duration);
      EXPECT_EQ(LoadU32be(&b[at + 4]), s.data.size());
      at += 8;
      if (c.video) {
        EXPECT_EQ(LoadU32be(&b[at]), s.key ? 0x02000000u : 0x01010000u);
        // Read back as signed, so that the second video sample gives -3600 again.
        EXPECT_EQ(int32_t(LoadU32be(&b[at + 4])), s.cto);
        at += 8;
      }
      EXPECT_EQ(Buf(b.begin() + data, b.begin() + data + s.data.size()),
                Buf(s.data.begin(), s.data.end()));
      data += s.data.size();
    }
    // The records must fill trun exactly, and below, the samples must fill mdat to the end of the
    // buffer. With no samples both hold at once: moof is 88 bytes and an empty mdat brings the
    // total to 96.
    EXPECT_EQ(at, trun->offset + trun->size);
    EXPECT_EQ(data, b.size());
  }
}

// ffprobe reads back the initialization segment of every track of real files.
TEST(MP4, FFprobeReadsInitSegments) {
  if (!testutil::HaveTool("ffprobe")) GTEST_SKIP() << "no ffprobe";
  testutil::TempDir dir;
  struct Case {
    const char* file;
    uint64_t track;
    std::vector<std::string> want;  // lines of ffprobe's answer
  };
  const Case cases[] = {
      {"codecs.mkv", 1, {"codec_name=h264", "width=320", "height=180", "TAG:language=und"}},
      {"codecs.mkv", 2, {"codec_name=hevc", "width=320", "height=180"}},
      {"codecs.mkv", 3, {"codec_name=aac", "sample_rate=48000", "channels=2", "TAG:language=fre"}},
      {"codecs.mkv", 4, {"codec_name=ac3", "sample_rate=48000", "channels=6", "TAG:language=fre"}},
      {"codecs.mkv", 5, {"codec_name=eac3", "sample_rate=48000", "channels=2", "TAG:language=eng"}},
      {"hebrew.mkv", 2, {"codec_name=aac", "TAG:language=und"}},
  };
  for (const Case& c : cases) {
    auto f = Open(testutil::FixtureDir("hls") + "/" + c.file);
    ASSERT_TRUE(f) << f.error().Text();
    // Points into the Tracks of `f`, which therefore has to stay alive through the case.
    const Track* t = f->track(c.track);
    ASSERT_NE(t, nullptr);
    std::string path = dir / "init.mp4";
    testutil::WriteBytes(path, initSegment(*t));
    testutil::CommandResult r = testutil::RunCommand(
        "ffprobe -v error -show_entries "
        "stream=codec_name,width,height,sample_rate,channels:stream_tags=language "
        "-of default=nw=1 " +
        testutil::ShellQuote(path));
    EXPECT_EQ(r.exit_code, 0);
    for (const std::string& line : c.want) {
      // The newlines on both sides force a whole-line match, so "channels=2" cannot be found
      // inside a longer value. The one put in front of the output lets its first line match too.
      EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos)
          << c.file << " track " << c.track << ": " << line << " not in\n"
          << r.out;
    }
  }
}

// A whole fragment of real frames after its initialization segment: ffmpeg
// reads back every sample with its duration and bytes.
TEST(MP4, FFmpegReadsMediaSegments) {
  if (!testutil::HaveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string src = testutil::FixtureDir("hls") + "/codecs.mkv";
  auto f = Open(src);
  ASSERT_TRUE(f) << f.error().Text();
  const Track* aac = f->track(3);
  ASSERT_NE(aac, nullptr);
  std::vector<Frame> frames;
  auto h = io::Open(src);
  ASSERT_TRUE(h);
  matroskaReader r(*f, **h);
  // Starts at the first cluster and keeps only AAC frames, though frames of other tracks pass
  // through the callback as well. Returning false at the 40th frame ends the read without error,
  // so the status must still be good.
  ASSERT_TRUE(r.readFrom(
      f->clusters,
      [&](Frame fr) {
        if (fr.Track == aac->Number) frames.push_back(std::move(fr));
        return frames.size() < 40;
      },
      [](int64_t, int64_t) { return true; }));
  ASSERT_EQ(frames.size(), 40u);
  std::vector<sample> samples;
  // The samples view the bytes held by `frames`, which must stay untouched until the segment is
  // built. 1024 is the number of audio samples in one AAC frame, and the track's timescale is its
  // sample rate.
  for (const Frame& fr : frames) samples.push_back({1024, 0, true, fr.Data});
  Buf file = initSegment(*aac);
  Buf seg = mediaSegment(1, 0, samples, false);
  // A fragment is not playable alone: the reader needs the track description in front of it.
  file.insert(file.end(), seg.begin(), seg.end());
  testutil::TempDir dir;
  testutil::WriteBytes(dir / "a.mp4", file);
  // With -c copy the packets are not decoded, so the reported size is the stored one. grep drops
  // the header lines and leaves one line per packet.
  testutil::CommandResult out =
      testutil::RunCommand("ffmpeg -nostdin -v error -i " + testutil::ShellQuote(dir / "a.mp4") +
                           " -c copy -f framemd5 - | grep -v '^#'");
  ASSERT_EQ(out.exit_code, 0);
  std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    size_t p = 0;
    // Keeps only lines that end in a newline, so there is no empty last entry.
    for (size_t n; (n = out.out.find('\n', p)) != std::string::npos; p = n + 1) {
      v.push_back(out.out.substr(p, n - p));
    }
    return v;
  }();
  // Must stop the test on a mismatch, since the loop below indexes `samples` by line.
  ASSERT_EQ(lines.size(), samples.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    long long dts = 0, pts = 0, duration = 0, size = 0;
    int stream = 0;
    // Reads the five numbers in front of the hash; fewer means that the line has another form.
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%d, %lld, %lld, %lld, %lld", &stream, &dts, &pts,
                          &duration, &size),
              5)
        << lines[i];
    // The base time is 0 and each sample lasts 1024 ticks, so the third line, i = 2, must be at
    // 2048.
    EXPECT_EQ(dts, 1024LL * int64_t(i)) << i;
    EXPECT_EQ(duration, 1024) << i;
    EXPECT_EQ(size, (long long)samples[i].data.size()) << i;
  }
}

}  // namespace
}  // namespace sumbra::hls

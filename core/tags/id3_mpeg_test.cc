/*
 * Exercises the MPEG audio and ADTS reader and writer from the bottom up: first header decoding
 * and searches on byte buffers built here, then duration, bit rate, layout and sniffing, and at
 * last whole files that are read, edited and read back. The buffers are wrapped in io::MemoryFile
 * with known sizes and offsets, so the expected numbers can be worked out by hand. Write tests
 * edit a copy in a temporary directory, never the fixture itself, and several compare the result
 * with what ffmpeg, ffprobe or mutagen see, so those tools must be installed.
 */
#include "core/tags/id3_mpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/base/bytes.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/id3_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

std::string MpegFixture(const std::string& name) {
  return testutil::FixtureDir("tags_mpeg") + "/" + name;
}

// A copy of a fixture to write into.
std::string CopyMpegFixture(const testutil::TempDir& dir, const std::string& name) {
  std::string dst = dir / name;
  fs::copy_file(MpegFixture(name), dst);
  return dst;
}

// Hashes the audio packets as they are stored: -c copy skips decoding, and -map 0:a leaves out a
// cover picture, which ffmpeg shows as a video stream. Equal results before and after an edit
// therefore mean that the frames were left alone.
std::string MpegAudioMD5(const std::string& path) {
  auto r = testutil::RunCommand("ffmpeg -v error -i " + testutil::ShellQuote(path) +
                                " -map 0:a -c copy -f md5 -");
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

// One MPEG-1 Layer III header: 128 kbit/s, 44100 Hz, stereo.
Bytes FrameBytes(bool padding, size_t len, uint8_t fill = 0x55) {
  Bytes f(len, fill);
  f[0] = 0xFF;
  f[1] = 0xFB;
  // 0x92 differs from 0x90 by the padding bit alone, which makes the frame 418 bytes long instead
  // of 417. The len passed in is not compared with that, so the caller has to choose one that fits
  // the header.
  f[2] = padding ? 0x92 : 0x90;
  f[3] = 0x00;
  return f;
}

// Unpadded frames put end to end: frame i starts at 417 * i, and each one but the last is
// confirmed by the header after it.
Bytes CbrStream(size_t frames) {
  Bytes out;
  for (size_t i = 0; i < frames; ++i) {
    Bytes f = FrameBytes(false, 417);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The searches jump from one 0xFF (or "I") to the next through windows of
// growing size: a frame or a tag anywhere in a long run of zeros is found at
// the same place, whichever window it falls in or across.
TEST(MpegSearch, FramesAndTagsAnywhereInZeros) {
  // 2.5 MiB, or 2,621,440 bytes, so the positions just past 1 MiB still lie well inside. The last
  // position tried is 834 bytes before the end, with room for exactly the two frames.
  const size_t size = (size_t(5) << 20) / 2;
  const int64_t mib = int64_t(1) << 20;
  for (int64_t at :
       {int64_t(0), int64_t(1), int64_t(4093), int64_t(4094), int64_t(4095), 4094 + mib - 3,
        4094 + mib - 2, 4094 + mib - 1, 4094 + mib, int64_t(size) - 2 * 417}) {
    Bytes b(size, 0);
    Bytes frames = CbrStream(2);
    std::copy(frames.begin(), frames.end(), b.begin() + at);
    auto f = io::MemoryFile(b);
    Id3Src src(*f, int64_t(b.size()));
    EXPECT_EQ(MpegNextFrame(src, 0), at) << at;
    // One byte further on, the first frame's sync is missed, and the second frame, at + 417, has
    // no header after it to confirm it.
    EXPECT_EQ(MpegNextFrame(src, at + 1), -1) << at;
    // Only the first of the two frames is confirmed by a header after it.
    EXPECT_EQ(MpegPrevFrameEnd(src, int64_t(size)), at + 417) << at;
    // Starts as true, so the check for false proves that the search cleared it.
    bool absent = true;
    EXPECT_EQ(MpegFindID3v2(src, &absent), -1) << at;
    EXPECT_FALSE(absent) << at;

    Bytes t(size, 0);
    std::copy_n("ID3", 3, t.begin() + at);
    auto g = io::MemoryFile(t);
    Id3Src tsrc(*g, int64_t(t.size()));
    // The three letters with nothing but zeros after them are enough for the search to report the
    // place.
    EXPECT_EQ(MpegFindID3v2(tsrc, &absent), at) << at;
    EXPECT_FALSE(absent) << at;
  }
  // Zeros alone: no tag, no frame, and no length to measure.
  Bytes z(size, 0);
  auto f = io::MemoryFile(z);
  Id3Src src(*f, int64_t(z.size()));
  bool absent = false;
  EXPECT_EQ(MpegFindID3v2(src, &absent), -1);
  EXPECT_TRUE(absent);
  EXPECT_EQ(MpegNextFrame(src, 0), -1);
  EXPECT_EQ(MpegPrevFrameEnd(src, int64_t(size)), -1);
  // The zeros end before the search span does, so the read succeeds with every property 0 instead
  // of giving ErrUnrecognized().
  auto read = Id3MpegRead(*f, int64_t(z.size()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->props, Properties{});
}

// 144 * 128000 / 44100 is 417.96, cut to 417, and the padding bit adds one byte to that.
TEST(MpegHeader, FrameLengthWithPadding) {
  for (bool pad : {true, false}) {
    // The second header stands exactly where the first frame has to end, so the checked decode
    // below fails if the computed length is off by one.
    Bytes b = Cat({FrameBytes(pad, pad ? 418 : 417), FrameBytes(pad, 418)});
    auto f = io::MemoryFile(b);
    Id3Src src(*f, int64_t(b.size()));
    MpegHeader h = MpegHeaderAt(src, 0, true);
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.frameLength, pad ? 418u : 417u);
    EXPECT_EQ(h.bitRate, 128u);
    EXPECT_EQ(h.sampleRate, 44100u);
  }
}

TEST(MpegProps, CbrAndXingArithmetic) {
  // 4,000,000 audio bytes at 128 kbit/s: 250,000 ms.
  Bytes audio = CbrStream(4000000 / 417 + 1);
  // 9593 frames make 4,000,281 bytes, so the cut leaves a last frame of 136 bytes. The 9592 whole
  // ones last 3,999,864 * 8 / 128 = 249,991.5 ms, well within the tolerance of 30.
  audio.resize(4000000);
  auto f = io::MemoryFile(audio, "x.mp3");
  auto info = Id3MpegRead(*f, int64_t(audio.size()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->props.BitRate, 128u);
  EXPECT_NEAR(double(Ms(info->props.Length)), 250000, 30);  // the cut last frame is not counted

  // Xing: 10,000 frames and 5,000,000 bytes at 44100 Hz.
  Bytes first = FrameBytes(false, 417, 0);
  // In an MPEG-1 stereo frame the Xing header comes after 4 header bytes and 32 bytes of side
  // information, hence offset 36. Its flags, here 3, announce a frame count and a byte count,
  // stored in that order from offset 44.
  std::memcpy(&first[36], "Xing\0\0\0\x03", 8);
  StoreU32be(&first[44], 10000);
  StoreU32be(&first[48], 5000000);
  Bytes x = Cat({first, CbrStream(3)});
  auto g = io::MemoryFile(x, "x.mp3");
  auto xi = Id3MpegRead(*g, int64_t(x.size()));
  ASSERT_TRUE(xi);
  // 10,000 frames * 1152 samples / 44100 Hz is 261,224 ms, and 5,000,000 * 8 / 261,224 is 153
  // kbit/s. Both follow from the header's counts, as the buffer itself holds just four frames.
  EXPECT_EQ(Ms(xi->props.Length), 261224);
  EXPECT_EQ(xi->props.BitRate, 153u);

  // Without the byte count the Xing header is ignored: measured as CBR.
  first[43] = 0x01;
  Bytes y = Cat({first, CbrStream(3)});
  auto h = io::MemoryFile(y, "x.mp3");
  auto yi = Id3MpegRead(*h, int64_t(y.size()));
  ASSERT_TRUE(yi);
  EXPECT_EQ(yi->props.BitRate, 128u);
}

// An ID3v2.4 tag appended after the audio with a footer is stepped over; one
// without is searched through. A picture in it that happens to hold frames
// lengthens the audio only then.
TEST(MpegProps, TrailingTagWithAFooterIsSteppedOver) {
  // Builds a header, the body and, when the footer flag is set, a footer that repeats the header
  // under the name 3DI. The size counts the body alone and is stored seven bits to a byte: the
  // 1868 bytes of the picture below become 0, 0, 14, 76, since 14 * 128 + 76 = 1868.
  auto tag = [](uint8_t flags, const Bytes& body) {
    auto part = [&](const char* id) {
      Bytes b = {uint8_t(id[0]), uint8_t(id[1]), uint8_t(id[2]), 4, 0, flags};
      for (int shift : {21, 14, 7, 0}) b.push_back(uint8_t((body.size() >> shift) & 0x7F));
      return b;
    };
    return Cat({part("ID3"), body, (flags & kId3Footer) ? part("3DI") : Bytes{}});
  };
  // The fourth frame is followed by zeros, so like the last frame of real audio it has no header
  // after it.
  const Bytes picture = Cat({Bytes(100, 0), CbrStream(4), Bytes(100, 0)});
  struct Case {
    const char* name;
    Bytes tail;
    int64_t ms;
  } cases[] = {
      // 100 frames of 417 bytes at 128 kbit/s.
      {"no tag", {}, 2606},
      {"a footer", tag(kId3Footer, picture), 2606},
      // Searched through: the audio reaches the end of the picture's last
      // frame, which follows the last one a header after it confirms.
      {"no footer", tag(0, picture), (100 * 417 + 10 + 100 + 4 * 417) * 8 / 128},
  };
  for (const Case& c : cases) {
    Bytes b = Cat({CbrStream(100), c.tail});
    auto f = io::MemoryFile(b, "x.mp3");
    auto info = Id3MpegRead(*f, int64_t(b.size()));
    ASSERT_TRUE(info) << c.name;
    // 41,700 bytes give 2606 ms. Without a footer the measured audio ends at byte 43,478, which
    // gives 2717 ms.
    EXPECT_EQ(Ms(info->props.Length), c.ms) << c.name;
  }
}

TEST(MpegProps, Vbri) {
  Bytes first = FrameBytes(false, 417, 0);
  std::memcpy(&first[36], "VBRI", 4);
  // VBRI puts the byte count at offset 10 and the frame count at 14, the reverse of Xing's order.
  // With the same counts as in the Xing test the length has to be the same too, so a reader that
  // swaps them fails here.
  StoreU32be(&first[36 + 10], 5000000);
  StoreU32be(&first[36 + 14], 10000);
  Bytes x = Cat({first, CbrStream(2)});
  auto f = io::MemoryFile(x, "x.mp3");
  auto info = Id3MpegRead(*f, int64_t(x.size()));
  ASSERT_TRUE(info);
  EXPECT_EQ(Ms(info->props.Length), 261224);
}

TEST(MpegProps, AdtsChannelsAndAverageBitRate) {
  // MPEG-4 AAC LC, 44100 Hz, channel configuration 7, frames of 200 bytes.
  Bytes frame(200, 0x11);
  // 0x51 holds sample rate index 4, and its last bit joins the top two bits of 0xC0 to form
  // channel configuration 7. The 13-bit frame length is spread over three bytes: 200 >> 3 = 25
  // fills the fifth, and the low three bits, here 0, lead the sixth.
  const uint8_t hdr[7] = {0xFF, 0xF1, 0x51, 0xC0, 200 >> 3, ((200 & 7) << 5) | 0x1F, 0xFC};
  std::copy(std::begin(hdr), std::end(hdr), frame.begin());
  Bytes stream;
  for (int i = 0; i < 40; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  auto f = io::MemoryFile(stream, "x.aac");
  auto info = Id3MpegRead(*f, int64_t(stream.size()));
  ASSERT_TRUE(info);
  // Configuration 7 is the one whose number is not its channel count: it stands for eight
  // channels.
  EXPECT_EQ(info->props.Channels, 8u);
  EXPECT_EQ(info->props.SampleRate, 44100u);
  // A frame carries 1024 samples, so 200 bytes at 44100 Hz average 68.9 kbit/s, which the integer
  // division cuts to 68.
  EXPECT_EQ(info->props.BitRate, 200u * 44100 * 8 / 1000 / 1024);
}

TEST(MpegFiles, ImageFallsBackToTheFirstNonEmptyPicture) {
  auto apic = [](uint8_t type, std::string_view data) {
    // An encoding byte, the MIME type and its zero, the picture type, the zero of an empty
    // description, then the image data.
    return Frame("APIC", Cat({Bytes{0}, Str("image/png"), Bytes{0, type, 0}, Str(data)}));
  };
  testutil::TempDir dir;
  std::string p = dir / "pics.mp3";
  // The front cover, type 3, would be preferred but has no data, so the back cover, type 4, is
  // returned.
  testutil::WriteBytes(p, Cat({Tag(4, 0, Cat({apic(4, "back"), apic(3, "")})), CbrStream(3)}));
  auto img = ReadImage(p);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, Str("back"));
}

// Puts tags of versions 2.2, 2.3 and 2.4 through one shared check; `images` is the number of
// pictures expected from each.
TEST(MpegFiles, CountedPicturesAreThoseOfAWholeRead) {
  auto apic = [](uint8_t type, const Bytes& data) {
    return Frame("APIC",
                 Cat({Bytes{0}, Str("image/png"), Bytes{0, type}, Str("desc"), Bytes{0}, data}));
  };
  // ID3v2.2 calls the frame PIC and stores a fixed three-letter format where later versions have a
  // zero-terminated MIME type.
  Bytes pic22 = Cat({Bytes{0}, Str("PNG"), Bytes{3}, Str("d"), Bytes{0}, Bytes(100, 5)});
  struct {
    const char* what;
    Bytes tag;
    int64_t images;
  } cases[] = {
      {"none", Tag(4, 0, Frame("TIT2", Text("t"))), 0},
      {"two",
       Tag(4, 0, Cat({Frame("TIT2", Text("t")), apic(3, Bytes(40000, 1)), apic(4, Bytes{2})})), 2},
      {"2.3", Tag(3, 0, Cat({apic(3, Bytes(10, 1))})), 1},
      {"2.2", Tag(2, 0, Frame("PIC", pic22, 2)), 1},
  };
  for (const auto& c : cases) {
    ExpectCountedLikeWhole(Cat({c.tag, CbrStream(3)}), "x.mp3", c.images, c.what);
  }
}

TEST(MpegLayout, FalseId3AfterAudioAndJunkBeforeTag) {
  Bytes audio = CbrStream(4);
  // The false tag stands at byte 1668, behind confirmed frames, and the search for a leading tag
  // stops at the first of those.
  Bytes withText = Cat({audio, Str("ID3 in the middle"), CbrStream(2)});
  auto f = io::MemoryFile(withText);
  auto l = Id3MpegLoad(*f, int64_t(withText.size()));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->v2Loc, -1);

  Bytes junkFirst = Cat({Str("junk!"), Tag(4, 0, Frame("TIT2", Text("t"))), audio});
  auto g = io::MemoryFile(junkFirst);
  auto m = Id3MpegLoad(*g, int64_t(junkFirst.size()));
  ASSERT_TRUE(m);
  // Five bytes of junk move the tag to offset 5. No frame comes before it, so it is still found
  // and read.
  EXPECT_EQ(m->v2Loc, 5);
  EXPECT_EQ(m->Tags()["TITLE"], V{"t"});
}

TEST(MpegLayout, ApeHeaderIsNoId3v1) {
  // An APE tag of 131 bytes with a header and no ID3v1: "TAG" stands at
  // size - 128 inside "APETAGEX".
  Bytes ape(131, 0);
  // The 131 bytes are a header of 32, items of 67 and a footer of 32, which starts at 99. The size
  // field counts items and footer, 67 + 32 = 99, and the top flag bit says that a header is
  // present. "TAG" begins 3 bytes into the header's name, and 131 - 3 = 128 is the distance from
  // the end at which an ID3v1 tag starts.
  std::memcpy(ape.data(), "APETAGEX", 8);
  std::memcpy(&ape[99], "APETAGEX", 8);
  StoreU32le(&ape[99 + 12], 99);
  StoreU32le(&ape[99 + 20], 0x80000000u);
  Bytes file = Cat({CbrStream(3), ape});
  auto f = io::MemoryFile(file);
  auto l = Id3MpegLoad(*f, int64_t(file.size()));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->v1Loc, -1);
}

TEST(MpegSniff, ExtensionClassesAndSignatures) {
  Bytes riff = Cat({Str("RIFF"), Bytes{0, 0, 0, 0}, Str("WAVE"), CbrStream(3)});
  auto named = [&](const Bytes& b, const std::string& name) {
    auto f = io::MemoryFile(b, name);
    return Id3MpegSniff(*f, std::span<const uint8_t>(b).first(std::min<size_t>(64, b.size())));
  };
  // A known extension decides alone, in any case and whatever the bytes are: .wav and .aiff are
  // refused even when MPEG frames fill the file.
  EXPECT_TRUE(named(Str("anything"), "a.MP3"));
  EXPECT_FALSE(named(CbrStream(3), "a.wav"));
  EXPECT_FALSE(named(CbrStream(3), "a.aiff"));
  // With a missing or unknown extension the content decides. A RIFF/WAVE or ftyp start rules MPEG
  // out although frames follow, while a frame or an ID3v2 tag at the start is accepted.
  EXPECT_FALSE(named(riff, "noext"));
  EXPECT_TRUE(named(CbrStream(3), "noext"));
  EXPECT_TRUE(named(Cat({Tag(4, 0, Frame("TIT2", Text("t"))), CbrStream(3)}), "x.bin"));
  EXPECT_FALSE(named(Cat({Bytes{0, 0, 0, 0}, Str("ftyp"), CbrStream(3)}), "x.bin"));
}

TEST(MpegFiles, DetectionByContentAndExtension) {
  testutil::TempDir dir;
  auto empty = Load(MpegFixture("empty.mp3"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "fichier audio non reconnu");
  auto wav = Load(MpegFixture("wav_as.mp3"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->format->name, "MPEG");
  auto noext = Load(MpegFixture("noext"));
  ASSERT_TRUE(noext);
  EXPECT_EQ(noext->format->name, "MPEG");
  // MPEG audio in a .wav file belongs to the WAV format (or to none).
  auto f = io::Open(MpegFixture("mpeg_as.wav"));
  ASSERT_TRUE(f);
  auto d = Detect(**f, MpegFixture("mpeg_as.wav"));
  // Finding no format passes as well; what is ruled out is that a format other than WAV claims the
  // file.
  if (d) {
    EXPECT_EQ((*d)->name, "WAV");
  }
}

TEST(MpegFiles, PropertiesOfEncodedFiles) {
  // The rates 44100, 22050 and 8000 Hz belong to MPEG-1, 2 and 2.5, whose headers use different
  // rate tables. Rate, channels and bit rate have to match exactly, the length within 2 ms.
  struct Case {
    const char* file;
    uint32_t rate, channels, bitRate;
    int64_t ms;
  } cases[] = {
      {"cbr128.mp3", 44100, 2, 128, 1045}, {"mpeg2_v1.mp3", 22050, 1, 32, 1071},
      {"mpeg25.mp3", 8000, 1, 8, 1152},    {"mp2.mp2", 44100, 2, 128, 1019},
      {"adts.aac", 44100, 2, 65, 1036},
  };
  for (const auto& c : cases) {
    auto p = ReadProperties(MpegFixture(c.file));
    ASSERT_TRUE(p) << c.file;
    EXPECT_EQ(p->SampleRate, c.rate) << c.file;
    EXPECT_EQ(p->Channels, c.channels) << c.file;
    EXPECT_EQ(p->BitRate, c.bitRate) << c.file;
    EXPECT_NEAR(double(Ms(p->Length)), double(c.ms), 2) << c.file;
  }
}

// The last frame is looked for back through whatever follows the audio,
// however long: ten seconds of CBR followed by a tag of 10 MiB appended at
// the end, which no footer lets the search step over.
TEST(MpegFiles, LengthBeforeALongTagAtTheEnd) {
  auto bare = ReadProperties(MpegFixture("cbr10.mp3"));
  auto tailed = ReadProperties(MpegFixture("cbr10_tail_tag.mp3"));
  ASSERT_TRUE(bare);
  ASSERT_TRUE(tailed);
  // The tail has to be longer than the span of the forward search, or the test would not show that
  // the backward search reaches further.
  EXPECT_GT(
      fs::file_size(MpegFixture("cbr10_tail_tag.mp3")) - fs::file_size(MpegFixture("cbr10.mp3")),
      uint64_t(kFrameSearchSpan));
  EXPECT_NEAR(double(Ms(tailed->Length)), 10000, 60);
  EXPECT_EQ(tailed->Length, bare->Length);
  EXPECT_EQ(tailed->BitRate, 128u);
}

TEST(MpegFiles, LameVbrLengthFromXingFrames) {
  auto bytes = testutil::ReadBytes(MpegFixture("vbr_v2.mp3"));
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t x = s.find("Xing");
  ASSERT_NE(x, std::string_view::npos);
  // The name and the flags take four bytes each, so the frame count stands eight bytes in.
  uint32_t frames = LoadU32be(&bytes[x + 8]);
  // The LAME extension after the 120-byte Xing header holds the encoder
  // delay and padding, which mutagen takes off the length.
  uint32_t delay = (bytes[x + 141] << 4) | (bytes[x + 142] >> 4);
  uint32_t padding = ((bytes[x + 142] & 0x0F) << 8) | bytes[x + 143];
  double mutagen = std::stod(Py("import mutagen.mp3; print(mutagen.mp3.MP3('" +
                                MpegFixture("vbr_v2.mp3") + "').info.length)"));
  // Adding both trims back to mutagen's sample count has to give the untrimmed total, which proves
  // that the frame count above was taken from the right place.
  EXPECT_EQ(std::llround(mutagen * 44100) + delay + padding, int64_t(frames) * 1152);
  auto p = ReadProperties(MpegFixture("vbr_v2.mp3"));
  ASSERT_TRUE(p);
  // ReadProperties keeps delay and padding in the length, at 1152 samples for each counted frame.
  EXPECT_EQ(Ms(p->Length), std::llround(1000.0 * 1152 / 44100 * frames));
}

TEST(MpegFiles, TagsOfEveryVersion) {
  // The same seven keys have to come out alike, whichever tag version or kind of stream holds
  // them.
  for (const char* name : {"v23.mp3", "v24.mp3", "v24_v1.mp3", "chained.mp3", "adts_v24.aac"}) {
    auto t = ReadTags(MpegFixture(name));
    ASSERT_TRUE(t) << name;
    EXPECT_EQ((*t)["TITLE"], V{"\u00c9t\u00e9"}) << name;
    EXPECT_EQ((*t)["MUSICBRAINZ_ALBUMID"], V{"mbid-1"}) << name;
    EXPECT_EQ((*t)["COMMENT"], V{"a comment"}) << name;
    EXPECT_EQ((*t)["LYRICS"], V{"la la"}) << name;
    EXPECT_EQ((*t)["DATE"], V{"2004-05-06"}) << name;
    EXPECT_EQ((*t)["TRACKNUMBER"], V{"3/12"}) << name;
    EXPECT_EQ((*t)["GENRE"], V{"Rock"}) << name;
  }
  // ID3v2.4 allows several values in one text frame, and they come back as separate entries.
  EXPECT_EQ((*ReadTags(MpegFixture("v24.mp3")))["ARTIST"], V({"A", "B"}));
  auto v1 = ReadTags(MpegFixture("mpeg2_v1.mp3"));
  ASSERT_TRUE(v1);
  EXPECT_EQ((*v1)["TITLE"], V{"T"});
  EXPECT_EQ((*v1)["TRACKNUMBER"], V{"7"});
}

TEST(MpegFiles, Pictures) {
  auto l = Load(MpegFixture("v23_apic.mp3"));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->info.props.Images, 2);
  auto& pics = l->info.pictures;
  // The order of the pictures is not relied on, so the back cover is looked up by its type, 4.
  auto back = std::find_if(pics.begin(), pics.end(), [](const Picture& p) { return p.Type == 4; });
  ASSERT_NE(back, pics.end());
  EXPECT_EQ(back->Description, "back");
  EXPECT_EQ(back->MIME, "image/jpeg");
  auto img = ReadImage(MpegFixture("v23_apic.mp3"));
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, Str("\x89PNG\r\n\x1a\nfake"));  // the front cover comes first
  auto none = ReadImage(MpegFixture("cbr128.mp3"));
  // A file without a picture reads as a success with no data, not as an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MpegWrite, TitleInBothTagsReadByMutagen) {
  testutil::TempDir dir;
  std::string p = CopyMpegFixture(dir, "v24_v1.mp3");
  std::string before = MpegAudioMD5(p);
  // mutagen measures a CBR file by its size from the first frame on, ID3v1
  // included: the same before and after, as both carry one.
  std::string length = Py("import mutagen.mp3; print(mutagen.mp3.MP3('" + p + "').info.length)");
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"\u00e9"}}}, false));
  EXPECT_EQ(MpegAudioMD5(p), before);
  std::string out =
      Py("from mutagen.id3 import ID3\n"
         "import mutagen.mp3\n"
         "p='" +
         p +
         "'\n"
         "t=ID3(p); print(t.version[1], t['TIT2'].text[0])\n"
         "b=open(p,'rb').read()[-128:]; print(b[:3].decode(), "
         "b[3:33].rstrip(b'\\0').decode('latin-1'))\n"
         "print(t['TPE1'].text, mutagen.mp3.MP3(p).info.length)\n");
  // `length` still ends in the newline that Python printed, so the expected text adds none of its
  // own.
  EXPECT_EQ(out, "4 \u00e9\nTAG \u00e9\n['A', 'B'] " + length);
  auto t = ReadTags(p);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["TITLE"], V{"\u00e9"});
  EXPECT_EQ((*t)["LYRICS"], V{"la la"});  // merge keeps the other keys
}

TEST(MpegWrite, MergeAndReplaceModes) {
  testutil::TempDir dir;
  std::string p = CopyMpegFixture(dir, "v24.mp3");
  // Keys are trimmed and upper-cased, empty values are dropped, a key left without a value is
  // removed from the file, and a blank key is ignored.
  ASSERT_TRUE(WriteTags(p, {{" title ", {"", "Abc"}}, {"ARTIST", {""}}, {"  ", {"x"}}}, false));
  auto t = ReadTags(p);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["TITLE"], V{"Abc"});
  EXPECT_FALSE(t->contains("ARTIST"));
  // operator[] adds the missing key to t with an empty list. That does no harm here because t is
  // read anew before it is compared as a whole.
  EXPECT_EQ((*t)["ALBUM"], V{});  // never there
  EXPECT_EQ((*t)["DATE"], V{"2004-05-06"});

  // In replace mode the keys not named in the call are dropped, where the merge above kept them.
  ASSERT_TRUE(WriteTags(p, {{"ALBUM", {"Only"}}}, true));
  t = ReadTags(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TagMap{{"ALBUM", {"Only"}}}));
}

TEST(MpegWrite, NewTagsOnABareFileAndRemovalOfAll) {
  testutil::TempDir dir;
  std::string p = CopyMpegFixture(dir, "cbr128.mp3");
  auto audio = testutil::ReadBytes(p);
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"t"}}}, false));
  auto b = testutil::ReadBytes(p);
  ASSERT_GT(b.size(), audio.size() + 128);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 5), std::string("ID3\x04\x00", 5));
  // The frame takes 10 bytes of header, one encoding byte and the letter t, which makes the 12
  // expected below.
  uint32_t size = Id3ReadSyncsafe(&b[6]);
  EXPECT_EQ(size, 12u + 1024);  // one frame and the padding of a new tag
  EXPECT_EQ(std::string(b.end() - 128, b.end() - 125), "TAG");
  // The size leaves out the tag's own 10-byte header, so the audio starts at 10 + 1036 = 1046,
  // unchanged.
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), b.begin() + 10 + size));

  // Replacing the keys by none removes both tags and the padding, which gives back the original
  // file byte for byte.
  ASSERT_TRUE(WriteTags(p, {}, true));
  EXPECT_EQ(testutil::ReadBytes(p), audio);
}

TEST(MpegWrite, Images) {
  testutil::TempDir dir;
  std::string p = CopyMpegFixture(dir, "v23_apic.mp3");
  Bytes png = Str("\x89PNG\r\n\x1a\nnew");
  // Both old pictures give way to a single front cover, whose MIME type follows from the PNG
  // signature in the data.
  ASSERT_TRUE(WriteImage(p, png));
  std::string out =
      Py("from mutagen.id3 import ID3\n"
         "a=ID3('" +
         p +
         "').getall('APIC')\n"
         "print(len(a), int(a[0].type), a[0].mime, a[0].data[-3:].decode())\n");
  EXPECT_EQ(out, "1 3 image/png new\n");
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)["TITLE"], V{"\u00c9t\u00e9"});  // tags untouched by a picture edit
  // Empty image data deletes the pictures. Data of no known kind is stored all the same and
  // labelled image/jpeg.
  ASSERT_TRUE(WriteImage(p, {}));
  auto l = Load(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->info.props.Images, 0);
  ASSERT_TRUE(WriteImage(p, Str("no known kind")));
  l = Load(p);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->info.pictures.size(), 1u);
  EXPECT_EQ(l->info.pictures[0].MIME, "image/jpeg");
}

TEST(MpegWrite, ChainedTagsBecomeOne) {
  testutil::TempDir dir;
  std::string p = CopyMpegFixture(dir, "chained.mp3");
  std::string before = MpegAudioMD5(p);
  ASSERT_TRUE(WriteTags(p, {{"ALBUM", {"x"}}}, false));
  EXPECT_EQ(MpegAudioMD5(p), before);
  auto b = testutil::ReadBytes(p);
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  // The search starts at offset 3 to pass over the name of the one tag that should lead the file.
  EXPECT_EQ(s.find("ID3", 3), std::string_view::npos);
  EXPECT_EQ(s.find("second"), std::string_view::npos);
}

TEST(MpegWrite, FfprobeStillDecodesEveryFrame) {
  testutil::TempDir dir;
  for (const char* name : {"adts_v24.aac", "mp2.mp2", "vbr_v2.mp3"}) {
    std::string p = CopyMpegFixture(dir, name);
    // Reads p anew at each call, so the call after the write measures the rewritten copy. A lost
    // frame, or tag bytes taken for audio, would change the packet count.
    auto probe = [&] {
      return testutil::RunCommand(
                 "ffprobe -v error -count_packets -show_entries "
                 "stream=nb_read_packets,sample_rate,channels -of csv=p=0 " +
                 testutil::ShellQuote(p))
          .out;
    };
    std::string before = probe();
    ASSERT_TRUE(WriteTags(p, {{"TITLE", {"new"}}, {"COMMENT", {"c"}}}, false)) << name;
    EXPECT_EQ(probe(), before) << name;
    EXPECT_EQ((*ReadTags(p))["COMMENT"], V{"c"});
  }
}

TEST(MpegFiles, EveryPrefixReadsOrIsUnrecognized) {
  for (const char* name : {"v23_apic.mp3", "adts_v24.aac", "mpeg2_v1.mp3"}) {
    auto data = testutil::ReadBytes(MpegFixture(name));
    // Lengths up to 2048 are tried one by one, then one in 61. A cut can fall inside a tag, a
    // header or a frame, and the one error allowed for it is ErrUnrecognized().
    for (size_t n = 0; n <= data.size(); n += (n < 2048 ? 1 : 61)) {
      Bytes prefix(data.begin(), data.begin() + n);
      auto f = io::MemoryFile(prefix, name);
      auto l = LoadFile(*f, name);
      if (!l) {
        EXPECT_TRUE(Is(l.error(), ErrUnrecognized())) << name << " " << n;
      }
    }
  }
}

TEST(MpegFiles, SharedRealWorldFiles) {
  std::string dir = testutil::SharedFixtures();
  if (dir.empty() || !fs::exists(dir + "/taglib")) GTEST_SKIP() << testutil::RealWorldAbsent();
  for (const auto& e : fs::directory_iterator(dir + "/taglib")) {
    std::string p = e.path().string();
    // Files whose extension belongs to another format, or to none, are passed over.
    if (Id3ExtOwner(p) != ExtClass::kMpeg) continue;
    auto l = Load(p);
    if (!l) {
      EXPECT_TRUE(Is(l.error(), ErrUnrecognized())) << p << ": " << l.error().Text();
      continue;
    }
    // A write on a copy keeps the file readable with the new title.
    testutil::TempDir tmp;
    // The temporary directory is made anew for each file and goes away with it, so the shared
    // fixtures stay as they are.
    std::string c = tmp / e.path().filename().string();
    fs::copy_file(p, c);
    ASSERT_TRUE(WriteTags(c, {{"TITLE", {"new"}}}, false)) << p;
    auto t = ReadTags(c);
    ASSERT_TRUE(t) << p;
    EXPECT_EQ((*t)["TITLE"], V{"new"}) << p;
  }
}

}  // namespace
}  // namespace sumbra::tags

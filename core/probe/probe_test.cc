/*
 * Checks the container readers against real files and against small containers built in memory.
 * The builder functions assemble elements, boxes and chunks as strings, Parse runs a reader over
 * them, and Check compares the outcome with a table row. Real fixtures are compared with what
 * ffprobe reports, and are also cut at every length to see how the readers cope with missing data.
 * The builders spell out IDs and field offsets themselves, so a wrong constant in a reader shows
 * up as a failing row.
 */
#include "core/probe/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>

#include "core/probe/probe_testutil.h"
#include "core/probe/readers.h"
#include "tests/support/testutil.h"

namespace sumbra::probe {
namespace {

using testing::Box;
using testing::Bytes;
using testing::Chunk;
using testing::El;
using testing::List;
using testing::SpanFile;
using testing::U32le;
using testing::UInt;

std::string Fixture(const std::string& name) { return testutil::FixtureDir("probe") + "/" + name; }

// The duration ffprobe gives the container, in seconds.
double FFprobeDuration(const std::string& path) {
  auto r = testutil::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                testutil::ShellQuote(path));
  // atof gives 0 when the command printed no number; the test using this rejects such a value by
  // asking for more than half a second.
  return std::atof(r.out.c_str());
}

// Runs any of the readers over a string held in memory. The size passed on is the exact byte
// count, so the reader's idea of the file's end agrees with the data.
Result<Info> Parse(Result<Info> (*reader)(io::ReadableFile&, int64_t), const std::string& data) {
  auto bytes = Bytes(data);
  SpanFile f(bytes);
  return reader(f, static_cast<int64_t>(bytes.size()));
}

// Checks a reader's answer: the wanted error (a message code or the
// error's text), else every field.
void Check(const Result<Info>& info, const std::string& err, int64_t duration, int width,
           int height, const std::string& video, const std::string& audio,
           const std::string& title = "") {
  if (!err.empty()) {
    ASSERT_FALSE(info);
    // Most rows name a message code, but the truncation rows give the text "unexpected EOF", so
    // either form is accepted.
    EXPECT_TRUE(msg::Is(info.error(), err) || info.error().Text() == err) << info.error().Text();
    return;
  }
  // A failed ASSERT leaves this helper and not the calling test, so the remaining rows of the
  // table still run.
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Duration, duration);
  EXPECT_EQ(info->Width, width);
  EXPECT_EQ(info->Height, height);
  EXPECT_EQ(info->VideoCodec, video);
  EXPECT_EQ(info->AudioCodec, audio);
  EXPECT_EQ(info->Title, title);
}

// --- Real files made by ffmpeg -------------------------------------------

TEST(ProbeFile, EncodedFixtures) {
  struct Case {
    const char* file;
    int width, height;
    const char* video;
    const char* audio;
  };
  const Case cases[] = {
      {"av.mkv", 320, 240, "h264", "aac"},         {"av.webm", 320, 240, "vp9", "opus"},
      {"moov_first.mp4", 320, 240, "h264", "aac"}, {"moov_last.mp4", 320, 240, "h264", "aac"},
      {"xvid.avi", 320, 240, "xvid", ""},          {"audio.m4a", 0, 0, "", "aac"},
  };
  // Skips the whole test without the tool, since the expected durations come from it and are not
  // stored in the table.
  if (!testutil::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto info = File(Fixture(c.file));
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->Width, c.width);
    EXPECT_EQ(info->Height, c.height);
    EXPECT_EQ(info->VideoCodec, c.video);
    EXPECT_EQ(info->AudioCodec, c.audio);
    EXPECT_EQ(info->Title, "");
    double want = FFprobeDuration(Fixture(c.file));
    // Guards the comparison below: if ffprobe failed, want would be 0, and a reader that found no
    // duration would pass.
    EXPECT_GT(want, 0.5);
    // Containers round their times differently, so the two durations may be up to 50 ms apart.
    EXPECT_NEAR(static_cast<double>(info->Duration) / 1e9, want, 0.05);
  }
}

TEST(ProbeFile, ReaderByExtension) {
  testutil::TempDir dir;
  auto mkv = testutil::ReadBytes(Fixture("av.mkv"));
  ASSERT_FALSE(mkv.empty());
  // Upper-case letters in the extension must lead to the same reader as lower-case ones.
  testutil::WriteBytes(dir / "Film.MKV", mkv);
  auto upper = File(dir / "Film.MKV");
  ASSERT_TRUE(upper) << upper.error().Text();
  EXPECT_EQ(upper->VideoCodec, "h264");

  // Unsupported names are refused before any byte is read: a folder that
  // cannot be read as a file still gives the extension's answer.
  for (std::string name : {"film.ts", "film", "dir.mkv/film"}) {
    SCOPED_TRACE(name);
    std::string p = dir / name;
    if (name.find('/') != std::string::npos) {
      std::filesystem::create_directories(dir / "dir.mkv");
    }
    // The content is a valid Matroska file under each of these names, so the refusal can come from
    // the name alone.
    testutil::WriteBytes(p, mkv);
    auto r = File(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnsupported()));
    EXPECT_TRUE(msg::Is(r.error(), "probe.unsupported"));
  }
  // With a supported extension the file does get opened, and the error of the missing file comes
  // through unchanged.
  auto missing = File(dir / "absent.mkv");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(io::IsNotExist(missing.error()));
}

// --- Matroska --------------------------------------------------------------

const std::string kHeader = El(0x1A45DFA3, El(0x4282, "matroska"));

// Puts a Segment holding body right after the EBML header, where the reader looks for it. With
// unknown set, the Segment is written with an unknown size and has to be read up to the end of the
// data.
std::string Segment(const std::string& body, bool unknown = false) {
  return kHeader + El(0x18538067, body, unknown);
}
std::string InfoEl(const std::string& body) { return El(0x1549A966, body); }
// Builds a track entry; type 1 is video and 2 is audio. An empty codec leaves the codec element
// out altogether instead of writing an empty one.
std::string Track(uint64_t type, const std::string& codec, const std::string& extra = "") {
  return El(0xAE, El(0x83, UInt(type, 1)) + (codec.empty() ? "" : El(0x86, codec)) + extra);
}
// Width and height are written as two bytes each, so sizes up to 65535 fit.
std::string Video(uint64_t w, uint64_t h) {
  return El(0xE0, El(0xB0, UInt(w, 2)) + El(0xBA, UInt(h, 2)));
}
std::string Tracks(const std::string& body) { return El(0x1654AE6B, body); }
// Stores the bits of a double as eight big-endian bytes. The number is in milliseconds at the
// default scale only; a row that sets its own scale changes the unit.
std::string DoubleDuration(double ms) { return El(0x4489, UInt(std::bit_cast<uint64_t>(ms), 8)); }
// The filler bytes are not meant to parse: the reader has to stop at the cluster's header without
// looking inside.
const std::string kCluster = El(0x1F43B675, std::string(20, '\x55'));

TEST(ProbeMatroska, Structures) {
  const std::string avTracks =
      Tracks(Track(1, "V_MPEG4/ISO/AVC", Video(640, 360)) + Track(2, "A_AAC"));
  struct Case {
    const char* name;
    std::string data;
    int64_t duration;
    int width, height;
    std::string video, audio, title, err;
  };
  // The damaged rows come in pairs around Info. A first byte of 08 announces a five-byte ID, which
  // is refused: before Info this fails with mkv.badID, after Info the duration of 10 ms is kept
  // and the tracks behind the damage are lost. The timecode row multiplies 30 units by 100000 ns
  // to get 3000000 ns.
  const Case cases[] = {
      {"info then tracks",
       Segment(InfoEl(DoubleDuration(5400000) + El(0x7BA9, std::string("Film\0\0", 6))) + avTracks +
               kCluster),
       5400000000000, 640, 360, "h264", "aac", "Film", ""},
      {"tracks before info", Segment(avTracks + InfoEl(DoubleDuration(1000)) + kCluster),
       1000000000, 640, 360, "h264", "aac", "", ""},
      {"cluster before tracks", Segment(InfoEl(DoubleDuration(1000)) + kCluster + avTracks),
       1000000000, 0, 0, "", "", "", ""},
      {"single-precision duration",
       Segment(InfoEl(El(0x4489, UInt(std::bit_cast<uint32_t>(2500.0f), 4))) + avTracks),
       2500000000, 640, 360, "h264", "aac", "", ""},
      {"other duration length", Segment(InfoEl(El(0x4489, UInt(7, 2))) + avTracks), 0, 640, 360,
       "h264", "aac", "", ""},
      {"timecode scale",
       Segment(InfoEl(El(0x2AD7B1, UInt(100000, 3)) + DoubleDuration(30)) + avTracks), 3000000, 640,
       360, "h264", "aac", "", ""},
      {"segment of unknown size", Segment(InfoEl(DoubleDuration(10)) + avTracks, true), 10000000,
       640, 360, "h264", "aac", "", ""},
      {"tracks of unknown size",
       Segment(InfoEl(DoubleDuration(10)) + El(0x1654AE6B, Track(2, "A_OPUS"), true)), 10000000, 0,
       0, "", "opus", "", ""},
      {"five-byte ID after info",
       Segment(InfoEl(DoubleDuration(10)) + std::string("\x08\x01\x02\x03\x04\x81\x00", 7) +
               avTracks),
       10000000, 0, 0, "", "", "", ""},
      {"five-byte ID before info",
       Segment(std::string("\x08\x01\x02\x03\x04\x81\x00", 7) + InfoEl(DoubleDuration(10))), 0, 0,
       0, "", "", "", "mkv.badID"},
      {"zero size byte before info", Segment(std::string("\xEC\x00", 2) + InfoEl("")), 0, 0, 0, "",
       "", "", "mkv.badSize"},
      {"second tracks change nothing",
       Segment(InfoEl("") + Tracks(Track(1, "V_VP9", Video(320, 240)) +
                                   Track(1, "V_MPEGH/ISO/HEVC", Video(1920, 1080)) +
                                   Track(2, "A_EAC3") + Track(2, "A_AAC"))),
       0, 320, 240, "vp9", "eac3", "", ""},
      {"video without sizes", Segment(InfoEl("") + Tracks(Track(1, "V_MPEG4/ISO/ASP"))), 0, 0, 0,
       "mpeg4", "", "", ""},
      {"track without codec is replaced",
       Segment(InfoEl("") + Tracks(Track(1, "", Video(1, 2)) + Track(1, "V_VP8", Video(3, 4)) +
                                   Track(17, "S_TEXT/UTF8"))),
       0, 3, 4, "vp8", "", "", ""},
      {"value above 8 MiB after info",
       Segment(InfoEl(DoubleDuration(10)) +
               Tracks(std::string("\xAE\x01\x00\x00\x00\x00\x90\x00\x00", 9))),
       10000000, 0, 0, "", "", "", ""},
      {"not matroska", "RIFF....AVI ", 0, 0, 0, "", "", "", "mkv.notMatroska"},
      {"empty", "", 0, 0, 0, "", "", "", "mkv.notMatroska"},
      {"segment missing", kHeader + InfoEl(""), 0, 0, 0, "", "", "", "mkv.segmentMissing"},
      {"header only", kHeader, 0, 0, 0, "", "", "", "mkv.segmentMissing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with an error code ignore their other expected fields, because Check returns once the
    // error has matched.
    Check(Parse(matroska, c.data), c.err, c.duration, c.width, c.height, c.video, c.audio, c.title);
  }
}

TEST(ProbeMatroska, CodecNames) {
  // Only the V_ and A_ prefixes are dropped, so the subtitle ID keeps its own and gives s_text. An
  // ID without a slash is used whole, and an empty one stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"V_MPEG4/ISO/AVC", "h264"},
      {"V_MPEGH/ISO/HEVC", "hevc"},
      {"V_VP9", "vp9"},
      {"V_MPEG4/ISO/ASP", "mpeg4"},
      {"A_AAC", "aac"},
      {"A_EAC3", "eac3"},
      {"A_MPEG/L3", "mpeg"},
      {"A_PCM/INT/LIT", "pcm"},
      {"A_AAC/MPEG4/LC", "aac"},
      {"V_AV1", "av1"},
      {"S_TEXT/UTF8", "s_text"},
      {"", ""},
  };
  for (auto [id, want] : cases) EXPECT_EQ(matroskaCodec(id), want) << id;
}

TEST(ProbeMatroska, ElementHeaders) {
  struct Case {
    std::string bytes;
    uint32_t id;
    int64_t size, data;
    std::string err;
  };
  // Data is the offset just after the header, so it also checks how many bytes the ID and size
  // took: EC 40 02 has a one-byte ID and a two-byte size of 2, and its data starts at 3. Strings
  // with zero bytes are given an explicit length, since a plain literal would end at the first
  // one.
  const Case cases[] = {
      {"\x1A\x45\xDF\xA3\x84", 0x1A45DFA3, 4, 5, ""},
      {"\xEC\xFF", 0xEC, -1, 2, ""},  // unknown, 1 byte
      {std::string("\xEC\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9), 0xEC, -1, 9,
       ""},  // unknown, 8 bytes
      {std::string("\xEC\x01\x00\x00\x00\x00\x00\x01\x00", 9), 0xEC, 256, 9, ""},
      {"\xEC\x40\x02", 0xEC, 2, 3, ""},
      {std::string("\x00\x81", 2), 0, 0, 0, "mkv.badID"},
      {"\x08\x01\x02\x03\x04\x81", 0, 0, 0, "mkv.badID"},
      {std::string("\xEC\x00", 2), 0, 0, 0, "mkv.badSize"},
      {"\xEC", 0, 0, 0, "mkv.badSize"},  // the missing size byte reads as zero
  };
  for (const auto& c : cases) {
    auto b = Bytes(c.bytes);
    SpanFile f(b);
    ebmlReader r(f, static_cast<int64_t>(b.size()));
    auto e = r.element(0);
    if (!c.err.empty()) {
      ASSERT_FALSE(e);
      EXPECT_TRUE(msg::Is(e.error(), c.err));
      continue;
    }
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->size, c.size);
    EXPECT_EQ(e->data, c.data);
  }
  auto b = Bytes("\x42\x82\x84matr");
  SpanFile f(b);
  // The file holds seven bytes: a two-byte ID, a size byte and "matr".
  ebmlReader r(f, 8);
  // The size limit is tested before reading, so this gives mkv.tooLarge and not an unexpected end,
  // although the file is far shorter.
  EXPECT_TRUE(msg::Is(r.bytes(0, kMaxEBMLValue + 1).error(), "mkv.tooLarge"));
  // Six bytes from offset 3 would end at 9, past the seven that exist.
  EXPECT_TRUE(Is(r.bytes(3, 6).error(), io::UnexpectedEOF()));
  EXPECT_EQ(*r.uinteger(0, 2), 0x4282u);
  // An integer of length zero is valid and has the value 0.
  EXPECT_EQ(*r.uinteger(0, 0), 0u);
}

// --- MP4 ----------------------------------------------------------------

std::string FullBox(const std::string& type, int version, const std::string& body) {
  return Box(type, std::string(1, static_cast<char>(version)) + std::string(3, '\0') + body);
}
// After the four bytes of version and flags come eight zero bytes for the two times, which puts
// the scale at 12 and the duration at 16, where the reader expects them in version 0.
std::string Mvhd0(uint32_t scale, uint32_t duration) {
  return FullBox("mvhd", 0,
                 UInt(0, 8) + UInt(scale, 4) + UInt(duration, 4) + std::string(80, '\0'));
}
// The 72 zero bytes after version and flags bring the width to offset 76. Shifting by 16 writes
// whole pixels as 16.16 fixed point.
std::string Tkhd0(uint32_t w, uint32_t h) {
  return FullBox("tkhd", 0, std::string(72, '\0') + UInt(w << 16, 4) + UInt(h << 16, 4));
}
// One entry is declared, and its size field of 16 covers that field, the format and the eight
// bytes after it. The format lands at offset 12.
std::string Stsd(const std::string& format) {
  return FullBox("stsd", 0, UInt(1, 4) + UInt(16, 4) + format + std::string(8, '\0'));
}
// Nests the sample description as deep as in a real file, so the reader has to descend through all
// three containers to find the codec.
std::string Trak(const std::string& tkhd, const std::string& format) {
  return Box("trak", tkhd + Box("mdia", Box("minf", Box("stbl", Stsd(format)))));
}
const std::string kFtyp = Box("ftyp", "isom\0\0\0\0isom");

TEST(ProbeMP4, Structures) {
  const std::string moov =
      Box("moov", Mvhd0(1000, 2500) + Trak(Tkhd0(320, 240), "avc1") + Trak(Tkhd0(0, 0), "mp4a"));
  // The 32-bit size of 1 announces a 64-bit size after the type. That number counts the 16 header
  // bytes too, so the next box starts right after the zeros.
  const std::string bigMdat =
      UInt(1, 4) + "mdat" + UInt(16 + 100000, 8) + std::string(100000, '\0');
  // The same boxes in version 1, with 16 zero bytes before the scale and 84 before the width,
  // which puts those fields at offsets 20 and 88. 90000 * 7200 units at 90000 per second make 7200
  // seconds.
  const std::string v1 =
      Box("moov",
          FullBox("mvhd", 1,
                  UInt(0, 16) + UInt(90000, 4) + UInt(90000ull * 7200, 8) + std::string(80, '\0')) +
              Trak(FullBox("tkhd", 1,
                           std::string(84, '\0') + UInt(1920u << 16, 4) + UInt(1080u << 16, 4)),
                   "hvc1"));
  struct Case {
    const char* name;
    std::string data;
    int64_t duration;
    int width, height;
    std::string video, audio, err;
  };
  // The last two 64-bit sizes differ in one respect: 0xFFFFFFFFFFFFFFF0 does not fit a signed
  // 64-bit number and is refused, while 0x7FFFFFFFFFFFFFF0 fits, is cut to the end of the data and
  // swallows the moov behind it, giving mp4.noMoov. In the row without stsd, the 64x48 track has
  // no codec, so the next one supplies both codec and size.
  const Case cases[] = {
      {"moov after 64-bit mdat", kFtyp + bigMdat + moov, 2500000000, 320, 240, "h264", "aac", ""},
      {"version 1 headers", kFtyp + v1, 7200000000000, 1920, 1080, "hevc", "", ""},
      {"zero size reaches the end", kFtyp + UInt(0, 4) + "moov" + Mvhd0(10, 5), 500000000, 0, 0, "",
       "", ""},
      {"audio only", kFtyp + Box("moov", Mvhd0(44100, 44100) + Trak(Tkhd0(0, 0), "mp4a")),
       1000000000, 0, 0, "", "aac", ""},
      {"first track without size names the audio",
       kFtyp + Box("moov", Trak(Tkhd0(0, 0), "tmcd") + Trak(Tkhd0(0, 0), "mp4a")), 0, 0, 0, "",
       "tmcd", ""},
      {"video track without stsd",
       kFtyp + Box("moov", Box("trak", Tkhd0(64, 48)) + Trak(Tkhd0(32, 24), "avc3")), 0, 32, 24,
       "h264", "", ""},
      {"size 4", kFtyp + UInt(4, 4) + "free", 0, 0, 0, "", "", "mp4.badBox"},
      {"64-bit size below header", UInt(1, 4) + "moov" + UInt(15, 8), 0, 0, 0, "", "",
       "mp4.badBox"},
      {"64-bit size beyond any file", UInt(1, 4) + "mdat" + UInt(0xFFFFFFFFFFFFFFF0ull, 8) + moov,
       0, 0, 0, "", "", "mp4.badBox"},
      {"64-bit size past the end", UInt(1, 4) + "mdat" + UInt(0x7FFFFFFFFFFFFFF0ull, 8) + moov, 0,
       0, 0, "", "", "mp4.noMoov"},
      {"no moov", kFtyp + Box("free", ""), 0, 0, 0, "", "", "mp4.noMoov"},
      {"truncated tkhd", kFtyp + Box("moov", Box("trak", Box("tkhd", std::string(10, '\0')))), 0, 0,
       0, "", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check(Parse(mp4, c.data), c.err, c.duration, c.width, c.height, c.video, c.audio);
  }
}

TEST(ProbeMP4, DeepNestingIsRefused) {
  std::string inner = Stsd("avc1");
  // Two hundred levels are far beyond the reader's limit of 8, so the walk has to give up with an
  // error long before it reaches the stsd in the middle.
  for (int i = 0; i < 200; ++i) inner = Box("stbl", inner);
  auto info = Parse(mp4, Box("moov", Box("trak", Tkhd0(8, 8) + inner)));
  ASSERT_FALSE(info);
  EXPECT_TRUE(msg::Is(info.error(), "mp4.badBox"));
}

TEST(ProbeMP4, CodecNames) {
  // Codes without a name of their own are lower-cased and lose blanks on both sides; the hyphen in
  // ac-3 stays. Four blanks give an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"hev1", "hevc"}, {"hvc1", "hevc"}, {"mp4a", "aac"}, {"avc1", "h264"}, {"avc3", "h264"},
      {"ac-3", "ac-3"}, {"fLaC", "flac"}, {"mp3 ", "mp3"}, {" av1", "av1"},  {"    ", ""},
  };
  for (auto [t, want] : cases) EXPECT_EQ(fourCC(t), want) << t;
}

// --- AVI ------------------------------------------------------------------

std::string Avih(uint32_t usPerFrame, uint32_t frames, uint32_t w, uint32_t h) {
  return Chunk("avih", U32le(usPerFrame) + U32le(0) + U32le(0) + U32le(0) + U32le(frames) +
                           U32le(0) + U32le(1) + U32le(0) + U32le(w) + U32le(h));
}
// The stream lasts length * scale / rate seconds. Scale and rate are at offsets 20 and 24, the
// length at 32.
std::string Strh(const std::string& type, const std::string& handler, uint32_t scale, uint32_t rate,
                 uint32_t length) {
  return Chunk("strh", type + handler + U32le(0) + U32le(0) + U32le(0) + U32le(scale) +
                           U32le(rate) + U32le(0) + U32le(length) + std::string(20, '\0'));
}
std::string Riff(const std::string& body) {
  // The RIFF size counts the four letters of the form type as well as the body.
  return "RIFF" + U32le(static_cast<uint32_t>(body.size() + 4)) + "AVI " + body;
}

TEST(ProbeAVI, Structures) {
  struct Case {
    const char* name;
    std::string data;
    int64_t duration;
    int width, height;
    std::string video, err;
  };
  // The rows show which duration wins. The film row expects 1440 * 1001 / 24000 = 60.06 s from the
  // stream header, not the 60.05952 s of 1440 frames at 41708 microseconds. With a rate of zero,
  // 250 frames of 40 ms give 10 s. With an OpenDML total, 500 frames at 25 per second give 20 s,
  // although the stream header says 200.
  const Case cases[] = {
      {"ntsc film time base",
       Riff(List("hdrl", Avih(41708, 1440, 640, 480) +
                             List("strl", Strh("vids", "XVID", 1001, 24000, 1440))) +
            List("movi", std::string(64, '\0'))),
       60060000000, 640, 480, "xvid", ""},
      {"zero rate falls back to the frame time",
       Riff(List("hdrl",
                 Avih(40000, 250, 320, 240) + List("strl", Strh("vids", "DIVX", 1, 0, 100)))),
       10000000000, 320, 240, "divx", ""},
      {"OpenDML total wins",
       Riff(List("hdrl", Avih(40000, 100, 8, 8) + List("strl", Strh("vids", "H264", 1, 25, 200)) +
                             List("odml", Chunk("dmlh", U32le(500) + std::string(244, '\0'))))),
       20000000000, 8, 8, "h264", ""},
      {"handler padded",
       Riff(List("hdrl", List("strl", Strh("vids", std::string("dx5\0", 4), 1, 25, 25)) +
                             List("strl", Strh("vids", "OTHR", 1, 25, 25)))),
       1000000000, 0, 0, "dx5", ""},
      {"audio stream ignored",
       Riff(List("hdrl", List("strl", Strh("auds", "\1\0\0\0", 1, 44100, 44100)))), 0, 0, 0, "",
       ""},
      {"odd chunk padded", Riff(Chunk("JUNK", "abc") + List("hdrl", Avih(40000, 25, 2, 2))),
       1000000000, 2, 2, "", ""},
      {"truncated avih", Riff(List("hdrl", "avih" + U32le(40) + std::string(10, '\0'))), 0, 0, 0,
       "", "unexpected EOF"},
      {"not RIFF", "RIFX\0\0\0\0AVI ", 0, 0, 0, "", "probe.notAVI"},
      {"WAVE", "RIFF\0\0\0\0WAVE", 0, 0, 0, "", "probe.notAVI"},
      {"short", "RIFF", 0, 0, 0, "", "probe.notAVI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The audio codec is expected to be empty in each row, including the one that has an audio
    // stream.
    Check(Parse(avi, c.data), c.err, c.duration, c.width, c.height, c.video, "");
  }
}

TEST(ProbeAVI, DeepListsAreNotFollowed) {
  std::string inner = List("hdrl", Avih(40000, 25, 2, 2));
  for (int i = 0; i < 200; ++i) inner = List("hdrl", inner);
  auto info = Parse(avi, Riff(inner));
  // Lists nested too deeply are passed over without an error, unlike deeply nested MP4 boxes, so
  // the probe succeeds and the picture size stays 0.
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Width, 0);
}

// --- Every prefix of every fixture: a partial result or an error ------------

// Where a byte pattern first occurs in data (npos when absent).
size_t Find(const std::vector<uint8_t>& data, const std::string& pattern) {
  // The pattern is copied to unsigned bytes first: where char is signed, a pattern byte such as B6
  // would compare as a negative number and not match the data.
  std::vector<uint8_t> p(pattern.begin(), pattern.end());
  auto it = std::search(data.begin(), data.end(), p.begin(), p.end());
  return it == data.end() ? std::string::npos : static_cast<size_t>(it - data.begin());
}

TEST(ProbeFile, TruncatedPrefixes) {
  // Once a prefix holds every header the reader needs (up to the first
  // cluster, the end of the moov box, the movi list), it gives the answer of
  // the whole file; shorter prefixes give an error or a part of it.
  struct Case {
    const char* file;
    Result<Info> (*reader)(io::ReadableFile&, int64_t);
    std::string settledAt;  // the pattern where the headers are complete
    int back;               // bytes before the pattern where its unit starts
  };
  // The pattern is found at a type name, and back steps over what precedes it in the same unit:
  // four bytes of size before mdat, LIST and its size before movi. The cluster ID already starts
  // its element. An empty pattern means that only the whole file counts as settled, as the moov
  // box comes last there.
  const Case cases[] = {{"av.mkv", matroska, "\x1F\x43\xB6\x75", 0},
                        {"av.webm", matroska, "\x1F\x43\xB6\x75", 0},
                        {"cover_after.mkv", matroska, "\x1F\x43\xB6\x75", 0},
                        {"moov_first.mp4", mp4, "mdat", 4},
                        {"moov_last.mp4", mp4, "", 0},
                        {"xvid.avi", avi, "movi", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto data = testutil::ReadBytes(Fixture(c.file));
    ASSERT_FALSE(data.empty());
    SpanFile whole(data);
    // The answer for the whole file is the reference for all settled prefixes below.
    auto full = c.reader(whole, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(full);
    size_t settled = data.size();
    if (!c.settledAt.empty()) {
      size_t at = Find(data, c.settledAt);
      ASSERT_NE(at, std::string::npos);
      settled = at - static_cast<size_t>(c.back);
    }
    size_t failures = 0;
    // Both ends are included: the empty file and the complete one. The shortened length is also
    // given as the file size, so the reader meets a file that really ends there.
    for (size_t n = 0; n <= data.size(); ++n) {
      SpanFile f(std::span<const uint8_t>(data).first(n));
      auto info = c.reader(f, static_cast<int64_t>(n));
      if (!info) ++failures;
      // Shorter prefixes may fail or give part of the answer; for them it is enough that the
      // reader returns.
      if (n < settled) continue;
      ASSERT_TRUE(info) << n << ": " << info.error().Text();
      ASSERT_EQ(info->Duration, full->Duration) << n;
      ASSERT_EQ(info->Width, full->Width) << n;
      ASSERT_EQ(info->Height, full->Height) << n;
      ASSERT_EQ(info->VideoCodec, full->VideoCodec) << n;
      ASSERT_EQ(info->AudioCodec, full->AudioCodec) << n;
    }
    // The empty prefix at least has to be refused, so a count of zero would mean that the reader
    // accepts anything.
    EXPECT_GT(failures, 0u);
  }
}

}  // namespace
}  // namespace sumbra::probe

#include "features/playback/stream.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/http/content.h"
#include "features/api_testutil.h"
#include "features/artwork/artwork.h"

namespace sumbra {
namespace {

using testing::Answer;

TEST(StreamTest, NeedsDecodingAndMIME) {
  for (const char* p : {"/a/x.ape", "/a/x.DSF", "/a/x.dff", "/a/x.mpc", "/a/x.mp+", "/a/x.MPP",
                        "/a/x.ogg", "/a/x.oga", "/a/x.wv", "/a/x.opus", "/a/x.OPUS"}) {
    EXPECT_TRUE(needsDecoding(p)) << p;
  }
  for (const char* p : {"/a/x.mp3", "/a/x.flac", "/a/ogg", "/a.ogg/x", "/a/x.ogg.mp3"}) {
    EXPECT_FALSE(needsDecoding(p)) << p;
  }
  EXPECT_EQ(mediaMIME("/a/x.MP3"), "audio/mpeg");
  EXPECT_EQ(mediaMIME("/a/x.mkv"), "video/x-matroska");
  EXPECT_EQ(mediaMIME("/a/x.unknown"), "application/octet-stream");
  EXPECT_EQ(mediaMIME("/a.mp3/x"), "application/octet-stream");
}

TEST(StreamTest, MediaMIMEOfEitherPlatformsPaths) {
  struct Case {
    std::string_view path, mime;
  };
  for (const Case& c : {
           Case{"C:\\Musique\\Album\\01 Titre.FLAC", "audio/flac"},
           Case{"/media/film.MKV", "video/x-matroska"},
           Case{"C:\\a.b\\fichier", "application/octet-stream"},
           Case{"/media/fichier", "application/octet-stream"},
           Case{"fichier", "application/octet-stream"},
           Case{"", "application/octet-stream"},
           Case{".mp3", "audio/mpeg"},
           Case{"/a/b.", "application/octet-stream"},
           Case{"/a/x.ape", "application/octet-stream"},
           Case{"/a/x.wv", "application/octet-stream"},
           Case{"/a/x.dsf", "application/octet-stream"},
           Case{"/a/x.m2ts", "video/mp2t"},
           Case{"/a/x.ALAC", "audio/mp4"},
           Case{"/a/x.wmv", "video/x-ms-wmv"},
       }) {
    EXPECT_EQ(mediaMIME(c.path), c.mime) << c.path;
  }
}

TEST(StreamTest, ArtworkEntityTag) {
  ImageBytes pic{{'G', 'I', 'F', '8', '9', 'a'}, "image/gif"};
  http::Request r;
  http::memoryResponse first;
  serveArtwork(first, r, pic);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.BodyText(), "GIF89a");
  EXPECT_EQ(first.header.Get("Content-Type"), "image/gif");
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-cache");
  std::string tag(first.header.Get("ETag"));
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  struct Case {
    std::string if_none_match;
    int status;
  } cases[] = {{tag, 304}, {"W/" + tag, 200}, {"\"0000000000000000\"", 200}};
  for (const Case& c : cases) {
    http::Request again;
    again.header.Set("If-None-Match", c.if_none_match);
    http::memoryResponse w;
    serveArtwork(w, again, pic);
    EXPECT_EQ(w.status, c.status) << c.if_none_match;
    EXPECT_EQ(w.body.empty(), c.status == 304);
    EXPECT_EQ(w.header.Get("ETag"), tag);
  }
}

class StreamRouteTest : public testing::LibraryFixture {
 protected:
  std::string File(const std::string& name, size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    testutil::WriteText(dir_ / ("music/" + name), bytes);
    return dir_ / ("music/" + name);
  }
  std::string Stream(int64_t id, const std::string& query = "") {
    return "/api/v1/stream/" + std::to_string(id) + query;
  }
};

TEST_F(StreamRouteTest, RangeOfAnMP3) {
  int64_t id = Insert({.path = File("song.mp3", 1000)});
  http::Headers range;
  range.Set("Range", "bytes=0-99");
  auto a = Call("GET", Stream(id), "", "", range);
  ASSERT_EQ(a.status, 206) << a.body;
  EXPECT_EQ(a.body.size(), 100u);
  EXPECT_EQ(a.body.substr(0, 3), "abc");
  EXPECT_EQ(a.header.Get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(a.header.Get("Content-Range"), "bytes 0-99/1000");
  auto whole = Call("GET", Stream(id));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1000u);
  ASSERT_FALSE(whole.header.Get("Last-Modified").empty());
  http::Headers cond;
  cond.Set("If-Modified-Since", std::string(whole.header.Get("Last-Modified")));
  EXPECT_EQ(Call("GET", Stream(id), "", "", cond).status, 304);
  auto head = Call("HEAD", Stream(id));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(StreamRouteTest, VideoServedWholeWithRanges) {
  int64_t id = Insert({.path = File("film.mkv", 5000), .mediaType = "video", .format = "mkv"});
  auto a = Call("GET", Stream(id));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 5000u);
  EXPECT_EQ(a.header.Get("Content-Type"), "video/x-matroska");
  http::Headers range;
  range.Set("Range", "bytes=-10");
  EXPECT_EQ(Call("GET", Stream(id), "", "", range).body.size(), 10u);
}

TEST_F(StreamRouteTest, MissingFilesAndDiscTitles) {
  int64_t gone = Insert({.path = dir_ / "music/gone.mp3"});
  auto a = Call("GET", Stream(gone));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Code(a), "file.missing");
  EXPECT_EQ(a.json["error"], "fichier introuvable sur le disque");
  ::mkdir((dir_ / "music/DISC").c_str(), 0755);
  int64_t title = Insert({.path = dir_ / "music/DISC#2",
                          .mediaType = "video",
                          .file = dir_ / "music/DISC",
                          .number = 2});
  EXPECT_EQ(Code(Call("GET", Stream(title))), "file.missing");
  int64_t folder = Insert({.path = dir_ / "music/DISC", .mediaType = "video"});
  EXPECT_EQ(Code(Call("GET", Stream(folder))), "file.missing");
  EXPECT_EQ(Call("GET", Stream(4242)).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/stream/x").status, 400);
}

// A file is in its library when its resolved path lies in the library's
// resolved folder, however the folder is written; the stored size and time
// (none here) then do not matter. Outside, they do, and none match.
TEST_F(StreamRouteTest, FilesInTheLibraryWhateverLinksItsFolderHas) {
  const std::string real = dir_ / "real";
  ::mkdir(real.c_str(), 0755);
  testutil::WriteText(real + "/in.mp3", "inside");
  testutil::WriteText(real + "/other.mp3", "in the other library");
  ASSERT_EQ(::symlink(real.c_str(), (dir_ / "linked").c_str()), 0);
  auto linked = core_->libraries().AddLibrary(Ctx(), dir_ / "linked", "");
  ASSERT_TRUE(linked) << linked.error().Text();
  // A folder whose name starts with the library's is not in it.
  ::mkdir((dir_ / "music2").c_str(), 0755);
  testutil::WriteText(dir_ / "music2/next.mp3", "next door");
  ASSERT_EQ(::symlink((dir_ / "music2/next.mp3").c_str(), (dir_ / "music/out.mp3").c_str()), 0);
  struct Case {
    std::string path;
    int64_t library;
    int status;
  } cases[] = {
      {dir_ / "linked/in.mp3", linked->library.id, 200},
      {real + "/in.mp3", linked->library.id, 200},
      {File("own.mp3", 10), 0, 200},
      {dir_ / "music2/next.mp3", 0, 404},
      {dir_ / "music/out.mp3", 0, 404},
      {dir_ / "linked/other.mp3", 0, 404},
  };
  for (const Case& c : cases) {
    auto a = Call("GET", Stream(Insert({.library = c.library, .path = c.path})));
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
  }
}

TEST_F(StreamRouteTest, CuePartsAndDecodedAudio) {
  std::string image = File("image.flac", 300);
  int64_t part = Insert({.path = image + "#01", .file = image, .cue = dir_ / "music/image.cue"});
  auto whole = Call("GET", Stream(part, "?whole=1"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 300u);
  EXPECT_EQ(whole.header.Get("Content-Type"), "audio/flac");
  // Without whole=1 a part is cut from the image, never the image itself;
  // an audio format the decoders take goes through them, never out as it is.
  EXPECT_NE(Call("GET", Stream(part)).body, whole.body);
  std::string ape = File("song.ape", 64);
  int64_t decoded = Insert({.path = ape});
  EXPECT_NE(Call("GET", Stream(decoded)).body, testutil::ReadText(ape));
  // A video of a decodable extension is served as it is.
  int64_t webm = Insert({.path = File("clip.ogg", 64), .mediaType = "video"});
  EXPECT_EQ(Call("GET", Stream(webm)).status, 200);
}

TEST(StreamTest, StreamMIME) {
  struct Case {
    Track t;
    std::string mime;
  } cases[] = {
      {{.path = "/m/a.mp3", .mediaType = "audio"}, "audio/mpeg"},
      {{.path = "/m/a.flac", .mediaType = "audio"}, "audio/flac"},
      {{.path = "/m/a.ape", .mediaType = "audio"}, "audio/wav"},
      {{.path = "/m/a.MPC", .mediaType = "audio"}, "audio/wav"},
      // Every CUE part, even of an image that is refused later.
      {{.path = "/m/i.mp3#01", .mediaType = "audio", .file = "/m/i.mp3"}, "audio/wav"},
      {{.path = "/m/i.flac#02", .mediaType = "audio", .file = "/m/i.flac"}, "audio/wav"},
      {{.path = "/m/f.mkv", .mediaType = "video"}, "video/x-matroska"},
      {{.path = "/m/clip.ogg", .mediaType = "video"}, "audio/ogg"},
      {{.path = "/D/VIDEO_TS#2", .mediaType = "video", .file = "/D"}, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(streamMIME(c.t), c.mime) << c.t.path;
}

// The WAV streams of real files, checked against the images themselves and
// the reference decoders.
class WAVStreamTest : public StreamRouteTest {
 protected:
  // A fixture copied into the library.
  std::string Copy(const std::string& name, const std::string& as = "") {
    std::string to = dir_ / ("music/" + (as.empty() ? name : as));
    auto bytes = testutil::ReadBytes(testutil::FixtureDir("streams") + "/" + name);
    testutil::WriteBytes(to, bytes);
    return to;
  }
  int64_t Part(const std::string& image, const std::string& format, int64_t start, int64_t end) {
    return Insert({.path = image + "#" + std::to_string(++parts_),
                   .format = format,
                   .file = image,
                   .cue = dir_ / "music/image.cue",
                   .startFrame = start,
                   .endFrame = end});
  }
  static std::string Run(const std::string& command) {
    auto r = testutil::RunCommand(command);
    EXPECT_EQ(r.exit_code, 0) << command;
    return r.out;
  }
  // Sample frames a to b (b < 0: to the end) of an image as 16-bit PCM, by sox.
  static std::string SoxPCM(const std::string& input, int64_t a, int64_t b) {
    std::string trim = " trim " + std::to_string(a) + "s";
    if (b >= 0) trim += " =" + std::to_string(b) + "s";
    return Run("sox " + input + " -t raw -" + trim);
  }
  static std::string Body(const Answer& a) { return a.body.size() >= 44 ? a.body.substr(44) : ""; }

  int parts_ = 0;
};

TEST_F(WAVStreamTest, CueParts) {
  Copy("raw.bin", "raw.bin");
  for (const char* f : {"w16-44.wav", "w16-48.wav", "w16-16.wav", "list-odd.wav", "data-first.wav",
                        "w24.wav", "f16.flac", "f24.flac"}) {
    Copy(f);
  }
  std::string music = dir_ / "music/";
  std::string raw = "-t raw -r 44100 -c 2 -b 16 -e signed-integer " + music + "raw.bin";
  // FLAC samples a to b through the reference decoder, shifted to 16 bits.
  auto flac = [&](const std::string& name, int64_t a, int64_t b, int bytes) {
    std::string pcm = Run("flac -d -s -c --force-raw-format --endian=little --sign=signed --skip=" +
                          std::to_string(a) + (b >= 0 ? " --until=" + std::to_string(b) : "") +
                          " " + music + name);
    if (bytes == 2) return pcm;
    std::string out;
    for (size_t i = 0; i + 3 <= pcm.size(); i += 3) out += pcm.substr(i + 1, 2);  // >> 8
    return out;
  };
  struct Case {
    const char* name;
    std::string image, format;
    int64_t start, end;
    int status;
    std::string code;
    int rate;
    std::string want;  // the data, from the oracle
  } cases[] = {
      {"raw 0-75", "raw.bin", "bin", 0, 75, 200, "", 44100, SoxPCM(raw, 0, 44100)},
      {"raw 20-50", "raw.bin", "BIN", 20, 50, 200, "", 44100, SoxPCM(raw, 11760, 29400)},
      {"raw part that ends where it starts", "raw.bin", "bin", 50, 50, 415, "cue.emptyRange", 0,
       ""},
      {"wav 44.1 kHz", "w16-44.wav", "wav", 20, 50, 200, "", 44100,
       SoxPCM(music + "w16-44.wav", 11760, 29400)},
      // CD frame 75 of a 48 kHz image: 192000 bytes into the data.
      {"wav 48 kHz", "w16-48.wav", "wav", 75, 100, 200, "", 48000,
       SoxPCM(music + "w16-48.wav", 48000, 64000)},
      // CD frame 1 of a 16 kHz image: 213 frames, 852 bytes in.
      {"wav 16 kHz", "w16-16.wav", "wav", 1, 76, 200, "", 16000,
       SoxPCM(music + "w16-16.wav", 213, 16213)},
      {"odd LIST before fmt", "list-odd.wav", "wav", 20, 50, 200, "", 44100,
       SoxPCM(music + "w16-44.wav", 11760, 29400)},
      {"wav end cut to the data", "w16-44.wav", "wav", 100, 300, 200, "", 44100,
       SoxPCM(music + "w16-44.wav", 58800, -1)},
      {"wav after its data", "w16-44.wav", "wav", 150, 300, 415, "cue.emptyRange", 0, ""},
      {"data before fmt", "data-first.wav", "wav", 0, 75, 415, "cue.wavNoFormat", 0, ""},
      {"24-bit wav", "w24.wav", "wav", 0, 75, 415, "cue.wav16", 0, ""},
      {"flac 16", "f16.flac", "flac", 20, 50, 200, "", 44100, flac("f16.flac", 11760, 29400, 2)},
      {"flac 24", "f24.flac", "flac", 20, 50, 200, "", 48000, flac("f24.flac", 12800, 32000, 3)},
      {"flac end cut to the total", "f16.flac", "flac", 100, 300, 200, "", 44100,
       flac("f16.flac", 58800, -1, 2)},
      {"flac after its end", "f16.flac", "flac", 150, 300, 415, "cue.emptyRange", 0, ""},
      {"a wav that is not one", "f16.flac", "wav", 0, 75, 415, "cue.wavUnreadable", 0, ""},
  };
  for (const Case& c : cases) {
    int64_t id = Part(music + c.image, c.format, c.start, c.end);
    Answer a = Call("GET", Stream(id));
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(Code(a), c.code) << c.name;
      continue;
    }
    EXPECT_EQ(a.header.Get("Content-Type"), "audio/wav") << c.name;
    EXPECT_EQ(a.header.Get("Last-Modified"), "") << c.name;
    ASSERT_EQ(a.body.size(), 44 + c.want.size()) << c.name;
    const auto* h = reinterpret_cast<const uint8_t*>(a.body.data());
    EXPECT_EQ(LoadU32le(h + 24), uint32_t(c.rate)) << c.name;
    EXPECT_EQ(LoadU16le(h + 22), 2) << c.name;
    EXPECT_EQ(LoadU16le(h + 34), 16) << c.name;
    EXPECT_EQ(LoadU32le(h + 40), c.want.size()) << c.name;
    EXPECT_TRUE(Body(a) == c.want) << c.name;
  }
  // The raw part of frames 0 to 75 as the issue's figure has it.
  EXPECT_EQ(Call("GET", Stream(Part(music + "raw.bin", "bin", 0, 75))).body.size(), 176444u);

  // A raw image shorter than its sheet says: the answer ends early rather
  // than padded.
  Answer cutShort = Call("GET", Stream(Part(music + "raw.bin", "bin", 100, 300)));
  EXPECT_EQ(cutShort.header.Get("Content-Length"), std::to_string(44 + 200 * 2352));
  EXPECT_EQ(cutShort.body.size(), 44u + 50 * 2352);

  // An image format that is not cut per track.
  File("image.mp3", 5000);
  Answer mp3 = Call("GET", Stream(Part(music + "image.mp3", "mp3", 0, 10)));
  EXPECT_EQ(mp3.status, 415);
  EXPECT_EQ(Code(mp3), "cue.formatUnsupported");
  EXPECT_EQ(mp3.json["error"], "format MP3 : ce morceau ne peut pas encore être servi seul");
}

TEST_F(WAVStreamTest, WholeImageAndVanishedImage) {
  std::string image = Copy("f16.flac");
  int64_t id = Part(image, "flac", 20, 50);
  Answer whole = Call("GET", Stream(id, "?whole=1"));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, testutil::ReadText(image));
  EXPECT_EQ(whole.header.Get("Content-Type"), "audio/flac");
  EXPECT_NE(whole.header.Get("Last-Modified"), "");
  Answer notWhole = Call("GET", Stream(id, "?whole=true"));
  ASSERT_EQ(notWhole.status, 200);
  EXPECT_EQ(notWhole.header.Get("Content-Type"), "audio/wav");
  EXPECT_EQ(notWhole.body.size(), 44u + 30 * 588 * 4);
  ::unlink(image.c_str());
  for (const char* q : {"", "?whole=1"}) {
    Answer gone = Call("GET", Stream(id, q));
    EXPECT_EQ(gone.status, 404) << q;
    EXPECT_EQ(Code(gone), "file.missing") << q;
  }
}

TEST_F(WAVStreamTest, DecodedAPE) {
  if (!testutil::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  std::string ape = Copy("hi.ape");
  int64_t id = Insert({.path = ape, .format = "ape"});
  // The reference decoder's 24-bit values (ffmpeg widens them to 32 bits).
  std::string ref = Run("ffmpeg -v error -i " + ape + " -f s32le -");
  ASSERT_FALSE(ref.empty());
  std::vector<int32_t> v(ref.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] =
        static_cast<int32_t>(LoadU32le(reinterpret_cast<const uint8_t*>(ref.data()) + 4 * i)) >> 8;
  }
  const size_t frames = v.size() / 2;
  std::string plain, hires;
  for (size_t f = 0; f + 1 < frames; f += 2) {
    for (size_t c = 0; c < 2; ++c) {
      int64_t mean = (int64_t(v[2 * f + c]) + v[2 * f + 2 + c]) / 2 >> 8;
      plain += static_cast<char>(mean & 0xFF);
      plain += static_cast<char>((mean >> 8) & 0xFF);
    }
  }
  for (int32_t x : v) {
    for (int k = 0; k < 3; ++k) hires += static_cast<char>((x >> (8 * k)) & 0xFF);
  }
  struct Case {
    std::string query;
    int rate, bits;
    const std::string& want;
  } cases[] = {
      {"", 48000, 16, plain}, {"?hires=1", 96000, 24, hires}, {"?hires=true", 48000, 16, plain}};
  for (const Case& c : cases) {
    Answer a = Call("GET", Stream(id, c.query));
    ASSERT_EQ(a.status, 200) << c.query << a.body.substr(0, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "audio/wav");
    const auto* h = reinterpret_cast<const uint8_t*>(a.body.data());
    EXPECT_EQ(LoadU32le(h + 24), uint32_t(c.rate)) << c.query;
    EXPECT_EQ(LoadU16le(h + 34), c.bits) << c.query;
    EXPECT_TRUE(Body(a) == c.want) << c.query << ": " << Body(a).size() << " vs " << c.want.size();
  }
  // ffprobe reads the stream as the WAV it claims to be.
  std::string wav = dir_ / "stream.wav";
  testutil::WriteText(wav, Call("GET", Stream(id)).body);
  EXPECT_EQ(
      Run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
          wav),
      "pcm_s16le,48000,2\n");

  // Ranges, HEAD and the refusals of the route.
  const std::string len = std::to_string(44 + plain.size());
  http::Headers range;
  range.Set("Range", "bytes=0-99");
  Answer first = Call("GET", Stream(id), "", "", range);
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.header.Get("Content-Range"), "bytes 0-99/" + len);
  EXPECT_EQ(first.header.Get("Last-Modified"), "");
  range.Set("Range", "bytes=" + len + "-");
  Answer past = Call("GET", Stream(id), "", "", range);
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header.Get("Content-Range"), "bytes */" + len);
  Answer head = Call("HEAD", Stream(id));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), len);
  EXPECT_TRUE(head.body.empty());

  // An APE part of an image goes through the decoder, hires included:
  // CD frames 15 to 30 are source frames 19200 to 38400.
  int64_t part = Part(ape, "ape", 15, 30);
  Answer p = Call("GET", Stream(part, "?hires=1"));
  ASSERT_EQ(p.status, 200);
  EXPECT_TRUE(Body(p) == hires.substr(19200 * 6, 19200 * 6));

  // A file that no longer decodes.
  testutil::WriteBytes(ape, testutil::ReadBytes(testutil::FixtureDir("streams") + "/corrupt.ape"));
  Answer bad = Call("GET", Stream(id));
  EXPECT_EQ(bad.status, 415);
  EXPECT_EQ(Code(bad), "decode.unreadable");
}

TEST_F(WAVStreamTest, PinnedFiles) {
  // A link that leaves the library serves only the file the scan indexed:
  // its stored size and time (here none) no longer match.
  testutil::TempDir outside;
  std::string target = outside / "hi.ape";
  testutil::WriteBytes(target, testutil::ReadBytes(testutil::FixtureDir("streams") + "/hi.ape"));
  std::string link = dir_ / "music/link.ape";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Answer decoded = Call("GET", Stream(Insert({.path = link, .format = "ape"})));
  EXPECT_EQ(decoded.status, 404);
  EXPECT_EQ(Code(decoded), "file.missing");
  Answer part = Call("GET", Stream(Part(link, "ape", 0, 10)));
  EXPECT_EQ(part.status, 404);
  EXPECT_EQ(Code(part), "file.missing");
  // Only regular files are opened.
  std::string fifo = dir_ / "music/fifo.ape";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(Code(Call("GET", Stream(Insert({.path = fifo, .format = "ape"})))), "file.missing");
  EXPECT_EQ(Code(Call("GET", Stream(Part(fifo, "bin", 0, 10)))), "file.missing");
}

}  // namespace
}  // namespace sumbra

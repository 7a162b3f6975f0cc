// The playback decision and the HLS route, through the Core's handler and,
// for real clients (ffprobe, ffmpeg), through a server on loopback.
#include "features/playback/playback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/hls/stream.h"
#include "core/http/server.h"
#include "features/api_testutil.h"
#include "features/playback/subtitles.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using testing::Answer;

std::string hlsFixture(const std::string& name) { return testutil::FixtureDir("hls") + "/" + name; }

class PlaybackTest : public testing::LibraryFixture {
 protected:
  // A copy of a fixture film in the library.
  std::string Film(const std::string& fixtureName, const std::string& as) {
    std::string path = dir_ / ("music/" + as);
    std::filesystem::copy_file(hlsFixture(fixtureName), path,
                               std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  int64_t Video(const std::string& path) {
    return Insert({.path = path, .mediaType = "video", .format = "mkv"});
  }
  // The row's size, time and identity as the scan stores them for the file
  // or disc at `path`: a disc of the fixtures lies outside the library, as
  // one reached through a link would.
  void AsScanned(int64_t id, const std::string& path) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    ASSERT_TRUE(core_->Database().Exec(
        "UPDATE tracks SET size = ?, mtime = ?, file_dev = ?, file_ino = ?, file_link = ? "
        "WHERE id = ?",
        int64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_dev), int64_t(st.st_ino),
        true, id));
  }
};

TEST_F(PlaybackTest, Decisions) {
  std::string damaged = dir_ / "music/damaged.mkv";
  testutil::WriteBytes(damaged, std::vector<uint8_t>(100, 0x42));
  struct Case {
    const char* name;
    testing::TrackRow row;
    const char* json;  // the whole answer, or a prefix of its reason
  };
  const Case cases[] = {
      {"audio", {.path = dir_ / "music/song.flac"}, R"({"method":"direct"})"},
      {"audio whatever its format", {.path = dir_ / "music/song.avi"}, R"({"method":"direct"})"},
      {"mp4", {.path = dir_ / "music/film.mp4", .mediaType = "video"}, R"({"method":"direct"})"},
      {"mov", {.path = dir_ / "music/film.MOV", .mediaType = "video"}, R"({"method":"direct"})"},
      {"avi",
       {.path = dir_ / "music/film.avi", .mediaType = "video"},
       R"({"method":"unsupported","reason":"Format AVI : pas encore lu par Sumbra",)"
       R"("reasonMsg":{"code":"playback.formatUnsupported","args":["AVI"]}})"},
      {"no extension",
       {.path = dir_ / "music/film.d/film", .mediaType = "video"},
       R"({"method":"unsupported","reason":"Format  : pas encore lu par Sumbra",)"
       R"("reasonMsg":{"code":"playback.formatUnsupported","args":[""]}})"},
      {"DTS only",
       {.path = Film("dts.mkv", "dts.mkv"), .mediaType = "video"},
       "Son DTS : pas encore lu par Sumbra"},
      {"damaged", {.path = damaged, .mediaType = "video"}, "Fichier illisible : "},
      {"missing", {.path = dir_ / "music/gone.webm", .mediaType = "video"}, "Fichier illisible : "},
      {"disc title",
       {.path = dir_ / "music/DISC#2", .mediaType = "video", .file = dir_ / "music/DISC"},
       "DVD illisible : "},
  };
  for (const Case& c : cases) {
    int64_t id = Insert(c.row);
    Answer a = Call("GET", "/api/v1/tracks/" + std::to_string(id) + "/playback");
    EXPECT_EQ(a.status, 200) << c.name;
    if (c.json[0] == '{') {
      EXPECT_EQ(a.json, Json::parse(c.json)) << c.name << ": " << a.body;
    } else {
      EXPECT_EQ(a.json["method"], "unsupported") << c.name;
      EXPECT_TRUE(a.json.value("reason", "").starts_with(c.json)) << c.name << ": " << a.body;
    }
  }
}

TEST_F(PlaybackTest, FilmTracksAndSubtitleFiles) {
  int64_t id = Video(Film("film.mkv", "Film.MKV"));
  Answer a = Call("GET", "/api/v1/tracks/" + std::to_string(id) + "/playback");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["method"], "hls");
  ASSERT_EQ(a.json["tracks"].size(), 3u) << a.body;
  EXPECT_EQ(a.json["tracks"][0]["id"], "a2");
  EXPECT_EQ(a.json["tracks"][1]["id"], "a3");
  EXPECT_EQ(a.json["tracks"][2]["id"], "s4");
  EXPECT_FALSE(a.json.contains("reason"));

  // A subtitle file beside the film is offered after the film's own tracks,
  // and beside an MP4 film alone.
  testutil::WriteText(dir_ / "music/Film.fr.srt", "1\n00:00:01,000 --> 00:00:02,000\nSalut\n");
  a = Call("GET", "/api/v1/tracks/" + std::to_string(id) + "/playback");
  ASSERT_EQ(a.json["tracks"].size(), 4u) << a.body;
  EXPECT_EQ(a.json["tracks"][3]["id"], "x" + shortHash("Film.fr.srt"));
  EXPECT_EQ(a.json["tracks"][3]["label"], "Français");
  EXPECT_EQ(a.json["tracks"][3]["delivery"], "text");
  int64_t mp4_id = Insert({.path = dir_ / "music/clip.mp4", .mediaType = "video"});
  testutil::WriteText(dir_ / "music/clip.en.vtt", "WEBVTT\n");
  a = Call("GET", "/api/v1/tracks/" + std::to_string(mp4_id) + "/playback");
  EXPECT_EQ(a.json["method"], "direct");
  ASSERT_EQ(a.json["tracks"].size(), 1u) << a.body;
  EXPECT_EQ(a.json["tracks"][0]["codec"], "WebVTT");

  // The subtitle files of the video follow its own tracks; an MP4 film has
  // them alone.
  Playback p(core_->libraries(), [](const Track&) {
    hls::MediaTrack m;
    m.id = "x1";
    m.kind = "subtitle";
    return std::vector<hls::MediaTrack>{m};
  });
  auto t = core_->libraries().Track(Ctx(), id);
  ASSERT_TRUE(t);
  PlaybackDecision d = p.playback(*t);
  ASSERT_EQ(d.tracks.size(), 4u);
  EXPECT_EQ(d.tracks[3].id, "x1");
  Track mp4 = *t;
  mp4.path = dir_ / "music/film.m4v";
  d = p.playback(mp4);
  EXPECT_EQ(d.method, "direct");
  ASSERT_EQ(d.tracks.size(), 1u);
  Track song = *t;
  song.mediaType = "audio";
  EXPECT_TRUE(p.playback(song).tracks.empty());
}

TEST_F(PlaybackTest, RouteAnswers) {
  int64_t film = Video(Film("film.mkv", "film.mkv"));
  std::string damaged = dir_ / "music/damaged.mkv";
  testutil::WriteBytes(damaged, std::vector<uint8_t>(100, 0x42));
  int64_t bad = Video(damaged);
  int64_t title =
      Insert({.path = dir_ / "music/DISC#1", .mediaType = "video", .file = dir_ / "music/DISC"});
  struct Case {
    std::string target;
    int status;
    const char* code;  // of the JSON error, "" for other answers
  };
  const std::string f = "/api/v1/hls/" + std::to_string(film);
  const Case cases[] = {
      {"/api/v1/tracks/x/playback", 400, "api.badID"},
      {"/api/v1/tracks/999999/playback", 404, "notFound"},
      {"/api/v1/hls/x/master.m3u8", 400, "api.badID"},
      {"/api/v1/hls/999999/master.m3u8", 404, "notFound"},
      {"/api/v1/hls/" + std::to_string(bad) + "/master.m3u8", 404, "colon"},
      {"/api/v1/hls/" + std::to_string(title) + "/master.m3u8", 404, "text"},
      {f + "/v99.m4s", 404, "hls.noResource"},
      {f + "/a9.m3u8", 404, "hls.noResource"},
      {f + "/master.m3u8", 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = Call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.target;
  }
  Answer gone = Call("GET", f + "/v99.m4s");
  EXPECT_EQ(gone.json.value("error", ""), "ressource inconnue") << gone.body;
  EXPECT_EQ(gone.header.Get("Content-Type"), "application/json");
  Answer m = Call("GET", f + "/master.m3u8");
  EXPECT_EQ(m.header.Get("Cache-Control"), "no-cache");
  Answer v = Call("GET", f + "/v0.m4s");
  EXPECT_EQ(v.header.Get("Cache-Control"), "max-age=3600");
  http::Headers range;
  range.Set("Range", "bytes=0-99");
  Answer part = Call("GET", f + "/v0.m4s", "", "", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, v.body.substr(0, 100));
  // AAC and AC-3: a group and a variant for each, the renditions in track
  // order, the variant of the default track's group first.
  const size_t a3 = m.body.find("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio-ac-3\",");
  const size_t a2 = m.body.find("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio-mp4a.40.2\",");
  ASSERT_NE(a3, std::string::npos) << m.body;
  ASSERT_NE(a2, std::string::npos) << m.body;
  EXPECT_LT(a2, a3) << m.body;
  auto line = [&](size_t at) { return m.body.substr(at, m.body.find('\n', at) - at); };
  EXPECT_TRUE(line(a3).ends_with(",DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"6\",URI=\"a3.m3u8\""))
      << m.body;
  EXPECT_TRUE(line(a2).ends_with(",DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"1\",URI=\"a2.m3u8\""))
      << m.body;
  EXPECT_NE(m.body.find("CODECS=\"avc1."), std::string::npos);
  const size_t ac3 = m.body.find(
      ",ac-3\",RESOLUTION=320x180,AUDIO=\"audio-ac-3\","
      "SUBTITLES=\"subs\"\nv.m3u8\n");
  const size_t aac = m.body.find(
      ",mp4a.40.2\",RESOLUTION=320x180,AUDIO=\"audio-mp4a.40.2\","
      "SUBTITLES=\"subs\"\nv.m3u8\n");
  EXPECT_NE(ac3, std::string::npos) << m.body;
  EXPECT_NE(aac, std::string::npos) << m.body;
  EXPECT_LT(ac3, aac) << m.body;
}

// A film indexed through a link that leaves its library is served only while
// its target is the file the scan read, as the stream route does; a film in
// the library is served whatever its row says.
TEST_F(PlaybackTest, LinkedFilmsServedWhileUnchanged) {
  testutil::TempDir outside;
  const std::string target = outside / "film.mkv";
  std::filesystem::copy_file(hlsFixture("film.mkv"), target);
  const std::string link = dir_ / "music/linked.mkv";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const int64_t linked = Video(link);
  const int64_t inside = Video(Film("film.mkv", "inside.mkv"));
  auto index = [&](int64_t id, const std::string& path) { AsScanned(id, path); };
  auto master = [&](int64_t id) {
    return Call("GET", "/api/v1/hls/" + std::to_string(id) + "/master.m3u8");
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    int64_t id;
    int status;
  };
  const Case cases[] = {
      {"a link as the scan read it", [&] { index(linked, target); }, linked, 200},
      {"the link's target grown since", [&] { std::ofstream(target, std::ios::app) << "more"; },
       linked, 404},
      {"indexed again", [&] { index(linked, target); }, linked, 200},
      {"a film in the library, its row out of date", [] {}, inside, 200},
  };
  for (const Case& c : cases) {
    c.before();
    Answer a = master(c.id);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 404) {
      EXPECT_EQ(Code(a), "file.missing") << c.name;
    }
  }
}

// The Core's handler served on loopback, for programs that fetch over HTTP.
class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler h)
      : server_(http::ServerOptions{.addr = "127.0.0.1:0", .handler = std::move(h)}) {
    EXPECT_TRUE(server_.Listen());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LoopbackServer() {
    server_.Shutdown(std::chrono::seconds(5));
    server_.Close();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://" + server_.Addr() + path; }

 private:
  http::Server server_;
  std::thread thread_;
};

std::string run(const std::string& command) {
  return testutil::RunCommand(command + " 2>/dev/null").out;
}

// The md5 column of ffmpeg's framemd5 of one stream.
std::vector<std::string> md5s(const std::string& input, const std::string& map) {
  std::string out = run("ffmpeg -nostdin -v error -i " + testutil::ShellQuote(input) + " -map " +
                        map + " -c copy -f framemd5 -");
  std::vector<std::string> sums;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash, then any side data.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {
    }
    sums.push_back(field);
  }
  return sums;
}

TEST_F(PlaybackTest, RealClients) {
  if (!testutil::HaveTool("ffmpeg") || !testutil::HaveTool("ffprobe")) GTEST_SKIP();
  const std::string path = Film("film.mkv", "film.mkv");
  const int64_t id = Video(path);
  LoopbackServer server(core_->Handler());
  const std::string base = server.URL("/api/v1/hls/" + std::to_string(id) + "/");

  std::string streams = run("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv " +
                            testutil::ShellQuote(base + "master.m3u8"));
  EXPECT_NE(streams.find("stream,h264,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("stream,aac,audio"), std::string::npos) << streams;
  EXPECT_NE(streams.find("stream,ac3,audio"), std::string::npos) << streams;

  // Every variant on its own (its group's renditions and the video, with
  // absolute addresses) is read by ffprobe, with the codecs it names.
  const std::string master = run("curl -sf " + testutil::ShellQuote(base + "master.m3u8"));
  std::vector<std::string> lines;
  std::istringstream in(master);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  testutil::TempDir variants;
  int seen = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("#EXT-X-STREAM-INF:")) continue;
    const std::string& inf = lines[i];
    const size_t g = inf.find("AUDIO=\"");
    ASSERT_NE(g, std::string::npos) << inf;
    const std::string group = inf.substr(g + 7, inf.find('"', g + 7) - g - 7);
    std::string one = "#EXTM3U\n#EXT-X-VERSION:7\n";
    for (const std::string& l : lines) {
      if (!l.starts_with("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"" + group + "\"")) continue;
      const size_t uri = l.find("URI=\"") + 5;
      one += l.substr(0, uri) + base + l.substr(uri) + "\n";
    }
    one += inf.substr(0, inf.find(",SUBTITLES")) + "\n" + base + lines[i + 1] + "\n";
    const std::string file = variants / (group + ".m3u8");
    testutil::WriteText(file, one);
    std::string codecs = run(
        "ffprobe -v error -protocol_whitelist file,http,tcp -show_entries stream=codec_name -of "
        "csv " +
        testutil::ShellQuote(file));
    const bool ac3 = group == "audio-ac-3";
    EXPECT_NE(codecs.find("stream,h264"), std::string::npos) << one << codecs;
    EXPECT_NE(codecs.find(ac3 ? "stream,ac3" : "stream,aac"), std::string::npos) << one << codecs;
    EXPECT_EQ(codecs.find(ac3 ? "stream,aac" : "stream,ac3"), std::string::npos) << one << codecs;
    ++seen;
  }
  EXPECT_EQ(seen, 2) << master;

  // The presentation remuxed by ffmpeg holds the file's own frames (ffmpeg
  // opens the video once for each of the two variants: the first is taken).
  for (const auto& [hls, mkv] : std::vector<std::pair<std::string, std::string>>{
           {"0:v:0", "0:v"}, {"0:a:0", "0:a:0"}, {"0:a:1", "0:a:1"}}) {
    std::vector<std::string> ours = md5s(base + "master.m3u8", hls);
    std::vector<std::string> theirs = md5s(path, mkv);
    EXPECT_FALSE(theirs.empty()) << mkv;
    EXPECT_EQ(ours, theirs) << hls;
  }

  // An initialization segment and a media segment make a file on their own.
  testutil::TempDir tmp;
  std::string probe = run("curl -sf " + testutil::ShellQuote(base + "v.mp4") + " " +
                          testutil::ShellQuote(base + "v0.m4s") +
                          " | ffprobe -v error -show_entries stream=codec_name -of csv -");
  EXPECT_EQ(probe, "stream,h264\n");
}

TEST_F(PlaybackTest, NamesFromTheFileAddNoPlaylistLine) {
  if (!testutil::HaveTool("ffprobe")) GTEST_SKIP();
  std::vector<uint8_t> b = testutil::ReadBytes(hlsFixture("evil.mkv"));
  auto patch = [&](std::string_view from, std::string_view to) {
    ASSERT_EQ(from.size(), to.size());
    auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
    ASSERT_NE(at, b.end()) << from;
    std::copy(to.begin(), to.end(), at);
  };
  patch("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "A\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"x\"\nBBBBBB");
  patch("fr-CA", "fr-\nA");
  const std::string path = dir_ / "music/evil.mkv";
  testutil::WriteBytes(path, b);
  const int64_t id = Video(path);
  Answer m = Call("GET", "/api/v1/hls/" + std::to_string(id) + "/master.m3u8");
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("NAME=\"A #EXT-X-MEDIA:TYPE=AUDIO,URI='x' BBBBBB\",DEFAULT=YES"),
            std::string::npos)
      << m.body;
  for (std::string_view line : {"\n#EXT-X-MEDIA:TYPE=AUDIO,URI", "\nA\n"}) {
    EXPECT_EQ(m.body.find(line), std::string::npos) << m.body;
  }
  // AAC and AC-3: a variant for each.
  EXPECT_EQ(std::count(m.body.begin(), m.body.end(), '\n'), 9) << m.body;

  LoopbackServer server(core_->Handler());
  std::string streams =
      run("ffprobe -v error -show_entries stream=codec_name -of csv " +
          testutil::ShellQuote(server.URL("/api/v1/hls/" + std::to_string(id) + "/master.m3u8")));
  EXPECT_NE(streams.find("stream,aac"), std::string::npos) << streams;
}

std::string dvdFixture(const std::string& name) {
  return testutil::FixtureDir("hls_dvd") + "/" + name;
}

// The packets of one stream as ffprobe lists them: "duration_time" values.
std::vector<std::string> packetDurations(const std::string& command) {
  std::string out =
      run(command + " | ffprobe -v error -show_entries packet=duration_time -of csv -");
  std::vector<std::string> d;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("packet,")) d.push_back(line.substr(7));
  }
  return d;
}

// A DVD title, as a VIDEO_TS folder and as an image, played through the
// route: the VOB's own pictures and AC-3 frames, the subpicture stream
// offered as an overlay.
// Every AC-3 frame of a DVD title arrives once through the playlist, in
// order, also the frames that straddle a segment's first sector.
TEST_F(PlaybackTest, DVDAudioFramesOnce) {
  if (!testutil::HaveTool("ffmpeg")) GTEST_SKIP();
  LoopbackServer server(core_->Handler());
  for (const char* disc : {"film", "ntsc-long"}) {
    const std::string folder = dvdFixture(std::string(disc) + "/VIDEO_TS");
    const std::vector<std::string> ac3 = md5s(folder + "/VTS_01_1.VOB", "0:a");
    ASSERT_GT(ac3.size(), 3000u) << disc;
    const int64_t id =
        Insert({.path = folder + "#1", .mediaType = "video", .file = folder, .number = 1});
    AsScanned(id, folder);
    const std::string master = server.URL("/api/v1/hls/" + std::to_string(id) + "/master.m3u8");
    EXPECT_EQ(md5s(master, "0:a"), ac3) << disc;
  }
}

// A disc whose video file goes after its title was opened answers the
// segment with the API's JSON error, as every other failure of the route.
TEST_F(PlaybackTest, BrokenAfterOpeningAnswersJSON) {
  const std::string disc = dir_ / "music/BROKEN/VIDEO_TS";
  std::filesystem::create_directories(disc);
  std::filesystem::copy(dvdFixture("film/VIDEO_TS"), disc,
                        std::filesystem::copy_options::recursive);
  const int64_t id = Insert({.path = disc + "#1", .mediaType = "video", .file = disc, .number = 1});
  AsScanned(id, disc);
  const std::string base = "/api/v1/hls/" + std::to_string(id) + "/";
  ASSERT_EQ(Call("GET", base + "master.m3u8").status, 200);
  std::filesystem::remove(disc + "/VTS_01_1.VOB");
  Answer a = Call("GET", base + "v3.m4s");
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(a.json.value("error", "").empty()) << a.body;
  EXPECT_TRUE(a.json.contains("errorMsg")) << a.body;
}

TEST_F(PlaybackTest, DVDTitles) {
  if (!testutil::HaveTool("ffmpeg") || !testutil::HaveTool("ffprobe") ||
      !testutil::HaveTool("curl")) {
    GTEST_SKIP();
  }
  const std::string vob = dvdFixture("film/VIDEO_TS/VTS_01_1.VOB");
  const std::vector<std::string> pictures = md5s(vob, "0:v");
  const std::vector<std::string> ac3 = md5s(vob, "0:a");
  ASSERT_GT(pictures.size(), 7000u);
  LoopbackServer server(core_->Handler());
  for (const std::string& disc : {dvdFixture("film/VIDEO_TS"), dvdFixture("film.iso")}) {
    const int64_t id =
        Insert({.path = disc + "#1", .mediaType = "video", .file = disc, .number = 1});
    AsScanned(id, disc);
    Answer a = Call("GET", "/api/v1/tracks/" + std::to_string(id) + "/playback");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(a.json["method"], "hls") << a.body;
    ASSERT_EQ(a.json["tracks"].size(), 2u) << a.body;
    const Json& audio = a.json["tracks"][0];
    EXPECT_EQ(audio["id"], "a10");
    EXPECT_EQ(audio["codec"], "AC-3");
    EXPECT_EQ(audio["channels"], 2);
    EXPECT_EQ(audio["languageName"], "Anglais");
    const Json& sub = a.json["tracks"][1];
    EXPECT_EQ(sub["id"], "b40");
    EXPECT_EQ(sub["delivery"], "overlay");
    EXPECT_EQ(sub["languageName"], "Français");

    const std::string base = server.URL("/api/v1/hls/" + std::to_string(id) + "/");
    Answer m = Call("GET", "/api/v1/hls/" + std::to_string(id) + "/master.m3u8");
    EXPECT_EQ(m.body.find("CODECS="), std::string::npos) << m.body;
    EXPECT_NE(m.body.find("RESOLUTION=352x288"), std::string::npos) << m.body;
    std::string streams = run("ffprobe -v error -show_entries stream=codec_name -of csv " +
                              testutil::ShellQuote(base + "master.m3u8"));
    EXPECT_NE(streams.find("stream,mpeg2video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("stream,ac3"), std::string::npos) << streams;

    EXPECT_EQ(md5s(base + "master.m3u8", "0:v"), pictures) << disc;
    // The VOB's AC-3 frames in order, but for those before the first time
    // stamp of each of the three cells.
    std::vector<std::string> played = md5s(base + "master.m3u8", "0:a");
    ASSERT_FALSE(played.empty());
    ASSERT_LE(played.size(), ac3.size());
    EXPECT_LE(ac3.size() - played.size(), 9u);
    auto next = ac3.begin();
    for (const std::string& p : played) next = std::find(next, ac3.end(), p);
    EXPECT_NE(next, ac3.end());

    std::vector<std::string> durations =
        packetDurations("curl -sf " + testutil::ShellQuote(base + "a10.mp4") + " " +
                        testutil::ShellQuote(base + "a10-0.m4s"));
    ASSERT_GT(durations.size(), 100u);
    for (const std::string& d : durations) EXPECT_EQ(d, "0.032000");

    std::string still = run("curl -sf " + testutil::ShellQuote(base + "frame.mp4") +
                            " | ffprobe -v error -count_packets -show_entries "
                            "stream=codec_name,nb_read_packets -of default=nw=1 -");
    EXPECT_TRUE(still.starts_with("codec_name=mpeg2video\nnb_read_packets=1\n")) << still;

    // The subpicture: shown from 1 s to 3 s, its area opaque.
    Answer b = Call("GET", "/api/v1/hls/" + std::to_string(id) + "/b40-0.json");
    ASSERT_EQ(b.status, 200) << b.body;
    const Json& events = b.json["events"];
    ASSERT_EQ(events.size(), 1u) << b.body;
    const Json& e = events[0];
    EXPECT_NEAR(e["start"].get<double>(), 1.0, 0.04) << b.body;
    EXPECT_NEAR(e["end"].get<double>(), 3.0, 0.1) << b.body.substr(0, 200);
    EXPECT_EQ(e["width"], 352);
    EXPECT_EQ(e["height"], 288);
    ASSERT_EQ(e["images"].size(), 1u);
    const Json& image = e["images"][0];
    EXPECT_EQ(image["x"], 50);
    EXPECT_EQ(image["y"], 200);
    EXPECT_EQ(image["w"], 200);
    EXPECT_EQ(image["h"], 30);
    auto png = Base64Decode(image["png"].get<std::string>());
    ASSERT_TRUE(png);
    testutil::TempDir tmp;
    testutil::WriteBytes(tmp / "sub.png", *png);
    std::string rgba = run("ffmpeg -nostdin -v error -i " + testutil::ShellQuote(tmp / "sub.png") +
                           " -f rawvideo -pix_fmt rgba -");
    ASSERT_EQ(rgba.size(), size_t(image["w"].get<int>() * image["h"].get<int>() * 4))
        << image.dump().substr(0, 100);
    size_t clear = 0;
    for (size_t i = 3; i < rgba.size(); i += 4) clear += uint8_t(rgba[i]) != 255;
    EXPECT_EQ(clear, 0u) << image.dump().substr(0, 60) << " of " << rgba.size() / 4;
  }
}

// The subtitles of a film as a player fetches them: WebVTT segments and the
// JSON of a bitmap track over loopback.
TEST_F(PlaybackTest, SubtitlesOverLoopback) {
  if (!testutil::HaveTool("curl") || !testutil::HaveTool("ffprobe")) GTEST_SKIP();
  const std::string path = dir_ / "music/subs.mkv";
  std::filesystem::copy_file(testutil::FixtureDir("hls_subtitles") + "/subs.mkv", path);
  const int64_t id = Video(path);
  LoopbackServer server(core_->Handler());
  const std::string base = server.URL("/api/v1/hls/" + std::to_string(id) + "/");
  auto curl = [&](const std::string& name, const std::string& then = "") {
    return run("curl -s " + testutil::ShellQuote(base + name) + then);
  };

  EXPECT_EQ(curl("s2-0.vtt", " | head -2"),
            "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n");
  EXPECT_NE(curl("s2-0.vtt")
                .find("\n\n00:00:01.500 --> 00:00:02.250\n<i>Bonjour</i>\n"
                      "<b>le monde</b>\n\n"),
            std::string::npos);
  EXPECT_EQ(curl("s2-2.vtt", " | wc -c"), "52\n");
  // ffmpeg reads the subtitle playlist and its segments as one WebVTT stream.
  EXPECT_EQ(
      run("ffmpeg -nostdin -v error -i " + testutil::ShellQuote(base + "s2.m3u8") + " -f webvtt -"),
      "WEBVTT\n\n00:01.500 --> 00:02.250\n<i>Bonjour</i>\n<b>le monde</b>\n\n"
      "00:05.500 --> 00:06.500\n\xC3\x80 cheval \xE2\x86\x92 entre deux\n\n"
      "00:07.000 --> 00:08.000\nSecond segment\n");

  auto events = ParseJSON(curl("b4-0.json"));
  ASSERT_TRUE(events);
  ASSERT_EQ((*events)["events"].size(), 2u);
  EXPECT_EQ((*events)["events"][0]["start"], 1);
  EXPECT_EQ((*events)["events"][0]["images"][0]["x"], 200);
  EXPECT_EQ((*events)["events"][1]["images"], Json::array());
  EXPECT_EQ(curl("b4.json"), R"({"duration":14,"segments":[0,6,12]})");
  for (const char* name : {"b4-99.json", "s4.m3u8", "b2.json"}) {
    EXPECT_EQ(curl(name, " -w ' %{http_code}'"),
              R"({"error":"ressource inconnue","errorMsg":{"code":"hls.noResource"}})"
              "\n 404")
        << name;
  }
}

}  // namespace
}  // namespace sumbra

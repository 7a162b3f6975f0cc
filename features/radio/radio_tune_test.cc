/*
 * Checks tuning at two levels. The first tests call the plain rules directly (playlist entries,
 * types, what the device plays, titles) and feed the relay's copier by hand. The later ones tune
 * real addresses of a scripted station on loopback, mostly through the routes of a Mux called
 * without a socket, and look at the JSON, headers and audio that come back. A guard lets through
 * only that station's address, and a manual clock ages the tunings, so expiry needs no waiting.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/db_testutil.h"
#include "features/journal/journal.h"
#include "features/radio/radio.h"
#include "features/radio/radio_internal.h"
#include "features/radio/radio_testutil.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_host.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

// ---- The plain rules

TEST(RadioRulesTest, FirstPlaylistEntry) {
  // Has both a directory and a file name, to tell the two relative forms apart: "stream.mp3"
  // replaces "list.pls" alone, "/abs/path" the whole path.
  const std::string base = "http://radio.test/dir/list.pls";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"pls", "[playlist]\nNumberOfEntries=2\nTitle1=Jazz\nFile1=stream.mp3\nFile2=http://b/\n",
       "http://radio.test/dir/stream.mp3"},
      {"m3u", "#EXTM3U\nrtsp://x.test/live\nhttp://radio.test:8000/live\n",
       "http://radio.test:8000/live"},
      {"byte-order mark", "\xEF\xBB\xBFhttp://a.test/s\r\n", "http://a.test/s"},
      {"query with =", "http://a.test/s?id=3\n", "http://a.test/s?id=3"},
      {"other keys", "Version=2\nLength1=-1\n/abs/path\n", "http://radio.test/abs/path"},
      {"file in capitals", "FILE1 = https://a.test/x \n", "https://a.test/x"},
      {"nothing usable", "#EXTM3U\n\n[x]\nftp://a.test/s\nTitle=x\n", ""},
      {"empty", "", ""},
  };
  // EXPECT and not ASSERT, so one failing row does not hide the next; the name tells which it was.
  for (const Case& c : cases) EXPECT_EQ(firstPlaylistEntry(c.text, base), c.want) << c.name;
}

// Both functions get the raw header value, capitals and parameters included. In the first row
// isPlaylist says true for audio/mpeg at ".m3u": the exception for audio answers belongs to
// resolveStream, not to this rule. In "/x.y/s" the dot is in a directory's name and gives no
// extension, so the type falls back to audio/mpeg.
TEST(RadioRulesTest, TypesOfAnswers) {
  struct Case {
    const char* type;
    const char* address;
    bool playlist;
    const char* mime;
  } cases[] = {
      {"audio/mpeg", "http://a/live.m3u", true, "audio/mpeg"},
      {"audio/mpegurl", "http://a/live", true, "audio/mpegurl"},
      {"Audio/X-SCPLS; charset=x", "http://a/", true, "audio/x-scpls"},
      {"text/plain", "http://a/list.PLS?x=1", true, "audio/mpeg"},
      {"AUDIO/AACP; x=1", "http://a/", false, "audio/aac"},
      {"application/octet-stream", "http://a/s.opus", false, "audio/ogg"},
      {"application/octet-stream", "http://a/s", false, "audio/mpeg"},
      {"", "http://a/s.FLAC", false, "audio/flac"},
      {"audio/x-unknown", "http://a/s.aac", false, "audio/aac"},
      {"text/plain", "http://a/x.y/s", false, "audio/mpeg"},
      {"audio/x-m4a", "http://a/", false, "audio/mp4"},
      {"video/webm", "http://a/", false, "video/webm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPlaylist(c.type, c.address), c.playlist) << c.type << " " << c.address;
    EXPECT_EQ(normalizeMIME(c.type, c.address), c.mime) << c.type << " " << c.address;
  }
}

// The two HLS rows differ in their scheme alone, which is what decides once a direct address is
// given. The others leave it empty and are judged by type.
TEST(RadioRulesTest, WhatTheDevicePlays) {
  struct Case {
    const char* type;
    const char* direct;
    bool device;
    const char* reason;  // French text, "" for none
  } cases[] = {
      {"application/x-mpegurl", "https://a/x.m3u8", true, ""},
      {"application/x-mpegurl", "http://a/x.m3u8", false,
       "flux HLS non chiffré (http) : lisible seulement par une enceinte"},
      {"audio/mpeg", "", true, ""},
      {"audio/aac", "", true, ""},
      {"audio/mp4", "", true, ""},
      {"audio/ogg", "", false,
       "flux Ogg (Vorbis ou Opus) : le lecteur de l'appareil ne le lit pas en direct"},
      {"audio/flac", "", false, "flux FLAC : le lecteur de l'appareil ne le lit pas en direct"},
      {"video/webm", "", false, "format du flux non reconnu (video/webm)"},
  };
  for (const Case& c : cases) {
    playability p = deviceCanPlay(c.type, c.direct);
    EXPECT_EQ(p.device, c.device) << c.type;
    // A missing reason reads as "", so a playable row also checks that no reason was given.
    EXPECT_EQ(p.reason ? p.reason->French() : "", c.reason) << c.type;
  }
}

TEST(RadioRulesTest, StreamTitles) {
  // ICY blocks are filled with zero bytes up to a multiple of 16; these stand for that padding and
  // must not end up in the title.
  std::string nul(30, '\0');
  struct Case {
    const char* name;
    std::string block;
    // No value means that the block holds no readable title field; "" means that it holds one with
    // nothing worth showing, such as a lone hyphen. A change that merges the two breaks these
    // rows.
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "StreamTitle='A - B';StreamUrl='';" + nul, "A - B"},
      {"no title", "StreamUrl='x';" + nul, std::nullopt},
      {"lone hyphen", "StreamTitle=' - ';", ""},
      {"unknown", "StreamTitle='Unknown';", ""},
      {"latin-1", "StreamTitle='Caf\xe9 - X';", "Café - X"},
      {"utf-8 kept", "StreamTitle='Caf\xc3\xa9';", "Café"},
      {"no closing", "StreamTitle='It's A - B'" + nul, "It's A - B"},
      {"no quote at all", "StreamTitle=A", std::nullopt},
      {"to the end", "StreamTitle='A - B", "A - B"},
      {"empty artist", "StreamTitle=' - Title';", "- Title"},
      {"white space", "StreamTitle='  A \t -   B ';", "A - B"},
      {"empty", "", std::nullopt},
  };
  // Comparing with an optional tells "" from no value, which a plain string could not.
  for (const Case& c : cases) EXPECT_EQ(icyTitle(c.block), c.want) << c.name;
}

// Every cut of what a station sends reads as something or nothing.
TEST(RadioRulesTest, CutInput) {
  const std::string pls = "\xEF\xBB\xBF[playlist]\nNumberOfEntries=1\nFile1=http://a.test/s?x=1\n";
  for (size_t n = 0; n <= pls.size(); ++n) {
    std::string entry = firstPlaylistEntry(pls.substr(0, n), "http://radio.test/");
    EXPECT_TRUE(entry.empty() || entry.starts_with("http://")) << n << ": " << entry;
  }
  const std::string block = "StreamTitle='Caf\xc3\xa9 - X';StreamUrl='';";
  // At n = 17 the cut falls between the two bytes of "é": 13 for "StreamTitle='", 3 for "Caf" and
  // the first byte of the letter. The title still has to come out as valid UTF-8.
  for (size_t n = 0; n <= block.size(); ++n) {
    auto title = icyTitle(block.substr(0, n));
    if (title) {
      EXPECT_TRUE(IsValidUTF8(*title)) << n;
    }
  }
}

// Counts the writes and flushes of a relay.
struct CountingWriter final : http::ResponseWriter {
  http::Headers header;
  std::string body;
  int writes = 0;
  int flushes = 0;

  http::Headers& Header() override { return header; }
  void WriteHeader(int) override {}
  // Appends what it is given, so the body shows the order of the writes as well as their bytes.
  Status Write(std::span<const uint8_t> data) override {
    ++writes;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  Status Flush() override {
    ++flushes;
    return Ok();
  }
};

// However the station's body is cut into pieces, the listener gets the audio
// unchanged, in one write and one flush per piece that holds some, and the
// titles of the blocks between.
TEST(RadioRulesTest, TheRelaySendsEachPieceOnce) {
  std::string title = "StreamTitle='A - B';";
  // The text has 20 bytes and is padded to 32, two units of 16. That is why the length byte before
  // it in the body is 2.
  title.resize(32, '\0');
  // Interval 8: audio, a block of two, audio, an empty block, audio, a block.
  const std::string body = "abcdefgh" + std::string(1, char(2)) + title + "ijklmnop" +
                           std::string(1, char(0)) + "qrstuvwx" + std::string(1, char(2)) + title +
                           "yz";
  const std::string audio = "abcdefghijklmnopqrstuvwxyz";
  // Whether body[i] is audio.
  auto isAudio = [&](size_t i) {
    // Audio is at 0 to 7, 41 to 48, 50 to 57 and 91 to 92. Between them are a length byte and 32
    // bytes of title (8 to 40), the lone zero byte of an empty block (49), and a second length
    // byte and title (58 to 90).
    return (i < 8) || (i >= 41 && i < 49) || (i >= 50 && i < 58) || i >= 91;
  };
  // The positions above are written by hand; this stops the test if the body's layout changes
  // without them.
  ASSERT_EQ(body.size(), 93u);
  for (size_t a = 0; a <= body.size(); ++a) {
    // Starting b at a gives each pair of cuts once and includes empty pieces, at the start, in the
    // middle and at the end.
    for (size_t b = a; b <= body.size(); ++b) {
      CountingWriter w;
      std::vector<std::string> titles;
      // A new copier for each pair of cuts, since it carries its place in the interval and any
      // partial block from one Feed to the next.
      relayer copy(w, 8, [&](std::string_view block) { titles.emplace_back(block); });
      // Counts the pieces that hold at least one byte of audio; the break keeps a piece from
      // counting twice. With cuts at 10 and 20 the middle piece lies inside the title, so two
      // writes are expected, not three.
      int want = 0;
      for (auto [from, to] : {std::pair{size_t(0), a}, {a, b}, {b, body.size()}}) {
        ASSERT_TRUE(copy.Feed(std::string_view(body).substr(from, to - from)));
        for (size_t i = from; i < to; ++i) {
          if (isAudio(i)) {
            ++want;
            break;
          }
        }
      }
      EXPECT_EQ(w.body, audio) << a << " " << b;
      EXPECT_EQ(w.writes, want) << a << " " << b;
      EXPECT_EQ(w.flushes, want) << a << " " << b;
      // The callback gets each block whole, padding included and joined again across cuts. The
      // empty block at 49 calls nothing, hence two titles and not three.
      EXPECT_EQ(titles, (std::vector<std::string>{title, title})) << a << " " << b;
    }
  }
}

// ---- A station on loopback

// Answers each request with the raw text scripted for its path (status line
// and headers included), then closes the connection.
class FakeStation : public testutil::ScriptedHost {
 public:
  // An HTTP/1.0 answer of that status, headers and body.
  void HTTP(const std::string& path, int status, const std::string& headers,
            const std::string& body) {
    // Each header passed in has to end with its own CRLF; the one added here closes the head. No
    // Content-Length is sent, so the body ends when the connection closes.
    Answer(path, "HTTP/1.0 " + std::to_string(status) + " X\r\n" + headers + "\r\n" + body);
  }
};

// What a route answered, as text and, when the text parses, as JSON. An audio body leaves json at
// its default value, so tests of the relay read body instead.
struct TuneAnswer {
  int status = 0;
  Json json;
  std::string body;
  http::Headers header;
};

class TuneTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the database, the journal on it, the client behind the guard, then
  // the radio on all three. The station's address is allowed before any request is made.
  void SetUp() override {
    db_ = testing::MigratedDatabase(dir_ / "db.sqlite");
    ASSERT_NE(db_, nullptr);
    journal_ = std::make_unique<Journal>(*db_);
    // The station stands on loopback only because the test puts it there.
    guard_.AllowForTests(station_.Addr());
    // One client serves as the directory's, the stations' and the logos', so all requests of the
    // radio pass the same guard. The icy option matters to the test whose station answers with an
    // "ICY 200 OK" line.
    stream_ = std::make_unique<httpclient::Client>(httpclient::Options{.connect_timeout = 10s,
                                                                       .header_timeout = 15s,
                                                                       .compressed = false,
                                                                       .http1_only = true,
                                                                       .icy = true,
                                                                       .guard = &guard_});
    radio_ = std::make_unique<testing::RadioParts>(*db_, *journal_, *stream_, *stream_, *stream_,
                                                   *files_, dir_.path(), RadioDirectory::Options{},
                                                   clock_);
    radio_->Register(mux_, *journal_);
  }

  // Hands the request straight to the Mux and returns once the handler is done, so a relayed
  // stream is complete in body when this returns. That works because the scripted station closes
  // its connections.
  TuneAnswer Call(std::string method, std::string target, const std::string& body = "") {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(target);
    r.body = http::BytesBody(body);
    r.content_length = static_cast<int64_t>(body.size());
    http::memoryResponse w;
    mux_(w, r);
    TuneAnswer a{w.status, Json(), w.BodyText(), w.header};
    // A body that is not JSON is no failure here, as the relay answers with audio.
    if (auto j = ParseJSON(a.body); j) a.json = *j;
    return a;
  }
  TuneAnswer Tune(const std::string& url) {
    return Call("POST", "/api/v1/radio/tune", Json{{"url", url}}.dump());
  }

  // The order matters: members are destroyed from the last to the first, so the routes and the
  // radio go before the client, journal, database, guard, clock and files they refer to.
  testutil::TempDir dir_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  ManualClock clock_;
  FakeStation station_;
  httpclient::Guard guard_;
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<httpclient::Client> stream_;
  std::unique_ptr<testing::RadioParts> radio_;
  http::Mux mux_;
};

TEST_F(TuneTest, StationsThroughTheirPlaylists) {
  // The address looks like a playlist but the answer is audio, so it is a stream. "/list" is the
  // reverse, a playlist known by its type alone.
  station_.HTTP("/live.m3u", 200, "Content-Type: audio/mpeg\r\n", "ID3");
  station_.HTTP("/list", 200, "Content-Type: audio/mpegurl\r\n", "#EXTM3U\n/live.m3u\n");
  // The entry "s.opus" is found only if it is resolved against "/dir/list.pls", where the redirect
  // led, and not against "/moved".
  station_.HTTP("/moved", 302, "Location: /dir/list.pls\r\n", "");
  station_.HTTP("/dir/list.pls", 200, "Content-Type: audio/x-scpls\r\n",
                "[playlist]\nNumberOfEntries=1\nTitle1=x\nFile1=s.opus\n");
  station_.HTTP("/dir/s.opus", 200, "Content-Type: application/octet-stream\r\n", "OggS");
  station_.HTTP("/hls", 200, "Content-Type: application/x-mpegurl\r\n",
                "#EXTM3U\n#EXT-X-VERSION:3\nx.ts\n");
  // Has an HLS type but no "#EXT-X-" tag, so it is followed like any playlist and leads to "/hls",
  // whose body has one.
  station_.HTTP("/hls.m3u8", 200, "Content-Type: application/vnd.apple.mpegurl\r\n",
                "#EXTM3U\nhttp://" + station_.Addr() + "/hls\n");
  // Three playlists, then a stream; four playlists are too many.
  station_.HTTP("/p1.m3u", 200, "", "/p2.m3u\n");
  // These lists send no type, so the extension alone marks them. From "/p1.m3u" four addresses are
  // asked, the last being the stream; from "/p0.m3u" a fifth would be needed, and the tuning is
  // refused.
  station_.HTTP("/p2.m3u", 200, "", "/p3.m3u\n");
  station_.HTTP("/p3.m3u", 200, "", "/live.m3u\n");
  station_.HTTP("/p0.m3u", 200, "", "/p1.m3u\n");
  // The text is read without trouble but has no entry: the section line and the NumberOfEntries
  // key are both skipped.
  station_.HTTP("/empty.pls", 200, "", "[playlist]\nNumberOfEntries=0\n");

  struct Case {
    std::string path;
    int status;
    std::string mime, direct, error;
    // True unless a row says otherwise, so the plain rows stop after the type.
    bool device = true;
  } cases[] = {
      {"/live.m3u", 200, "audio/mpeg"},
      {"/list", 200, "audio/mpeg"},
      {"/moved", 200, "audio/ogg", "", "", false},
      {"/hls", 200, "application/x-mpegurl", "/hls", "", false},
      {"/hls.m3u8", 200, "application/x-mpegurl", "/hls", "", false},
      {"/p1.m3u", 200, "audio/mpeg"},
      {"/p0.m3u", 502, "", "", "trop de listes imbriquées"},
      {"/empty.pls", 502, "", "", "liste de la station vide ou illisible"},
      {"/gone", 502, "", "", "la station ne répond pas : réponse 404"},
  };
  for (const Case& c : cases) {
    TuneAnswer a = Tune(station_.URL(c.path));
    EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.json.value("error", ""), c.error) << c.path;
      continue;
    }
    EXPECT_EQ(a.json.value("mime", ""), c.mime) << c.path;
    // The fallback is the opposite of what is expected, so a missing field fails instead of
    // passing by luck.
    EXPECT_EQ(a.json.value("device", !c.device), c.device) << c.path;
    EXPECT_EQ(a.json.value("direct", ""), c.direct.empty() ? "" : station_.URL(c.direct)) << c.path;
    std::string id = a.json.value("id", "");
    // Eight random bytes, written as two digits each.
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(a.json.value("stream", ""), "/api/v1/radio/stream/" + id);
    // The station keeps the address that was asked; the stream found behind it does not replace
    // it.
    EXPECT_EQ(a.json["station"].value("url", ""), station_.URL(c.path));
  }
  TuneAnswer ogg = Tune(station_.URL("/moved"));
  EXPECT_EQ(ogg.json.value("reason", ""),
            "flux Ogg (Vorbis ou Opus) : le lecteur de l'appareil ne le lit pas en direct");
  // The reason goes out twice, as French text and as a message with its code.
  EXPECT_EQ(ogg.json["reasonMsg"].value("code", ""), "radio.ogg");

  // An HLS tuning's stream is its playlist.
  TuneAnswer hls = Tune(station_.URL("/hls"));
  EXPECT_EQ(hls.json.value("reason", ""),
            "flux HLS non chiffré (http) : lisible seulement par une enceinte");
  EXPECT_TRUE(hls.json["station"].value("hls", false));
  // The HLS tuning still has a stream address of its own. The route answers it with a redirect, so
  // one address works for both kinds of station.
  TuneAnswer moved = Call("GET", hls.json.value("stream", ""));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header.Get("Location"), station_.URL("/hls"));

  // Refused by the check of the address before any request, hence 400; a station that fails to
  // answer gives 502.
  TuneAnswer bad = Tune("ftp://x");
  EXPECT_EQ(bad.status, 400);
  // Has the form of a real id but was not given out, so the lookup itself is what fails.
  TuneAnswer unknown = Call("GET", "/api/v1/radio/tunings/0123456789abcdef");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json.value("error", ""), "radio inconnue ou expirée : relance la station");
}

TEST_F(TuneTest, TheRelayStripsMetadataAndKeepsTheTitle) {
  // The first two stretches are exactly one interval of 8192 bytes. The last is shorter, so the
  // stream ends in the middle of an interval and those 100 bytes still have to arrive.
  std::string audio1(8192, 'a'), audio2(8192, 'b'), audio3(100, 'c');
  // "\xe9" is "é" in Latin-1, which the title has to turn into UTF-8. The text has 23 bytes and is
  // padded to 32, matching the length byte of 2 in the body.
  std::string title = "StreamTitle='Caf\xe9 - X';";
  title.resize(32, '\0');
  std::string same = title;
  std::string body =
      audio1 + std::string(1, char(2)) + title + audio2 + std::string(1, char(2)) + same + audio3;
  // The status line is ICY's and not HTTP's, and the name has spaces around it that the relayed
  // Icy-Name header must not keep.
  station_.Answer("/icy",
                  "ICY 200 OK\r\nicy-name:  Test One \r\nicy-metaint: 8192\r\n"
                  "Content-Type: audio/mpeg\r\n\r\n" +
                      body);
  TuneAnswer tuned = Tune(station_.URL("/icy"));
  ASSERT_EQ(tuned.status, 200) << tuned.body;
  // The fallback "?" shows that the field is there and empty before anything is heard, not left
  // out.
  EXPECT_EQ(tuned.json.value("title", "?"), "");
  std::string path = tuned.json.value("stream", "");
  std::string id = tuned.json.value("id", "");

  // Tuning has already asked this address, so the check compares with the count so far and not
  // with zero.
  int before = station_.Count("/icy");
  TuneAnswer head = Call("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(station_.Count("/icy"), before);  // HEAD does not contact the station
  EXPECT_EQ(head.header.Get("Content-Type"), "audio/mpeg");

  TuneAnswer got = Call("GET", path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, audio1 + audio2 + audio3);
  EXPECT_EQ(got.header.Get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(got.header.Get("Accept-Ranges"), "none");
  EXPECT_EQ(got.header.Get("Transfermode.dlna.org"), "Streaming");
  EXPECT_EQ(got.header.Get("Contentfeatures.dlna.org"),
            "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
  EXPECT_EQ(got.header.Get("Icy-Name"), "Test One");
  // The blocks were taken out, so passing the interval on would make a player cut audio away as if
  // it were metadata.
  EXPECT_FALSE(got.header.Has("icy-metaint"));

  TuneAnswer status = Call("GET", "/api/v1/radio/tunings/" + id);
  EXPECT_EQ(status.status, 200);
  // The title was read while the GET above was relayed; tuning alone did not set it.
  EXPECT_EQ(status.json.value("title", ""), "Café - X");
  EXPECT_FALSE(status.json.value("titleSince", "").empty());
  ASSERT_EQ(status.json["history"].size(), 1u);  // the repeat is not stored
  EXPECT_EQ(status.json["history"][0].value("title", ""), "Café - X");

  // A stream without metadata is copied as it is.
  station_.HTTP("/plain.mp3", 200, "Content-Type: audio/mpeg\r\n", body);
  // The same bytes without an icy-metaint header: nothing says where blocks would be, so they are
  // passed on as audio.
  TuneAnswer plain = Tune(station_.URL("/plain.mp3"));
  TuneAnswer copied = Call("GET", plain.json.value("stream", ""));
  EXPECT_EQ(copied.body, body);

  // A station that stopped answering since.
  station_.HTTP("/icy", 404, "", "");
  // Uses the id from the start of the test. The tuning is still kept, but the relay asks the
  // station again for each listener and so meets the new 404.
  TuneAnswer gone = Call("GET", path);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.json.value("error", ""), "la station ne répond pas : réponse 404");
}

TEST_F(TuneTest, AFavouriteTunedByItsID) {
  station_.HTTP("/live", 200, "Content-Type: audio/aac\r\n", "x");
  auto fav = radio_->stations.AddFavoriteStation(
      Ctx(), 0, Station{.name = "Fav", .url = station_.URL("/live")});
  ASSERT_TRUE(fav);
  // Sends an id and no address, which makes Tune fetch the favourite and take its address from
  // there.
  TuneAnswer a = Call("POST", "/api/v1/radio/tune", Json{{"id", fav->id}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["station"].value("id", int64_t{0}), fav->id);
  EXPECT_TRUE(a.json["station"].value("favorite", false));
  EXPECT_EQ(a.json.value("mime", ""), "audio/aac");
  // Read again from the stations rather than from the answer, to show that the play date was
  // stored.
  auto stored = radio_->stations.favoriteStation(Ctx(), 0, fav->id);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->lastPlayed.empty());
  // Sent from a search, the same station is still the favourite.
  a = Tune(station_.URL("/live"));
  EXPECT_EQ(a.json["station"].value("id", int64_t{0}), fav->id);
  // No favourite has this id, so the tuning ends with 404 before a station is asked.
  a = Call("POST", "/api/v1/radio/tune", R"({"id":999})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json.value("error", ""), "radio introuvable dans les favoris");
}

TEST_F(TuneTest, TheGuardKeepsStationsOutOfThisMachine) {
  FakeStation inside;  // not allowed: stands for this server, or any service on loopback
  inside.HTTP("/", 200, "Content-Type: audio/mpeg\r\n", "secret");
  // These two are reached through the allowed station, one by a redirect and one by a playlist
  // entry: the guard has to judge every address on the way, not just the first.
  station_.HTTP("/to-inside", 302, "Location: " + inside.URL("/") + "\r\n", "");
  station_.HTTP("/list.m3u", 200, "", inside.URL("/") + "\n");
  // Keeps the colon, so it can be put directly after each host below and aim at the same listening
  // port.
  std::string port = inside.Addr().substr(inside.Addr().find(':'));
  // Covers loopback by number, by a localhost name and in IPv6, the unspecified address, a
  // link-local and a multicast one, then the two detours.
  for (const std::string& url :
       {inside.URL("/"), "http://x.localhost" + port + "/", "http://[::1]" + port + "/",
        "http://0.0.0.0" + port + "/", std::string("http://169.254.169.254/"),
        std::string("http://224.0.0.1/"), station_.URL("/to-inside"), station_.URL("/list.m3u")}) {
    TuneAnswer a = Tune(url);
    // 502 and not 400: these are well-formed addresses that pass the first check and are refused
    // when the request is made.
    EXPECT_EQ(a.status, 502) << url;
    std::string error = a.json.value("error", "");
    EXPECT_TRUE(error.starts_with("la station ne répond pas : adresse refusée : "))
        << url << ": " << error;
  }
  // The error text alone would not show whether a request had gone out first; the count does.
  EXPECT_EQ(inside.Count("/"), 0);
}

TEST_F(TuneTest, TuningsKeptAndForgotten) {
  station_.HTTP("/s", 200, "Content-Type: audio/mpeg\r\n", "x");
  // Calls the tuner itself instead of the route, with the same station each time: tunings are kept
  // by id, so 32 calls make 32 of them.
  auto tune = [&] {
    auto t = radio_->tuner.Tune(Ctx(), 0, Station{.url = station_.URL("/s")});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->id : "";
  };
  // TuningStatus does not renew the last use, so these checks leave the order in which tunings are
  // dropped as it was.
  auto kept = [&](const std::string& id) { return bool(radio_->tuner.TuningStatus(Ctx(), id)); };
  std::vector<std::string> ids;
  // Fills the map to its limit. The second between two tunings gives each its own last use, so the
  // oldest is known for certain.
  for (int i = 0; i < 32; ++i) {
    ids.push_back(tune());
    clock_.Advance(1s);
  }
  for (const std::string& id : ids) EXPECT_TRUE(kept(id));
  // The 33rd goes in place of the least recently used.
  std::string last = tune();
  // Only one had to go to make room, so the second oldest is still there.
  EXPECT_FALSE(kept(ids[0]));
  EXPECT_TRUE(kept(ids[1]));
  EXPECT_TRUE(kept(last));
  // Six hours without use, and the next tuning removes them all.
  clock_.Advance(6h + 1min);
  // Removal happens while a station is tuned, so time passing is not enough: this call is what
  // clears the old ones. Even the newest of them has been idle for six hours and one minute, over
  // the limit of six.
  std::string fresh = tune();
  EXPECT_FALSE(kept(ids[1]));
  EXPECT_FALSE(kept(last));
  EXPECT_TRUE(kept(fresh));
  auto expired = radio_->tuner.TuningStatus(Ctx(), last);
  ASSERT_FALSE(expired);
  // The two checks go together: the code picks the message, and the general kind is what lets a
  // route answer 404.
  EXPECT_TRUE(msg::Is(expired.error(), "radio.expired"));
  EXPECT_TRUE(Is(expired.error(), msg::NotFound()));
}

}  // namespace
}  // namespace sumbra

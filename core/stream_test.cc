/*
 * Checks how a track's file goes out, first through the plain functions on path strings and
 * picture bytes, then through whole requests to the stream route. In the route tests File writes a
 * file of known bytes and returns its path, Insert stores a track row with that path and gives its
 * id, and Call sends a request to the address that Stream builds from the id. A test that wants a
 * missing file skips File and stores the row alone.
 */
#include "core/stream.h"

#include <gtest/gtest.h>

#include "core/api_testutil.h"
#include "core/http/content.h"

namespace sumbra {
namespace {

TEST(StreamTest, NeedsDecodingAndMIME) {
  for (const char* p : {"/a/x.ape", "/a/x.DSF", "/a/x.dff", "/a/x.mpc", "/a/x.mp+", "/a/x.MPP",
                        "/a/x.opus", "/a/x.ogg", "/a/x.oga", "/a/x.wv"}) {
    EXPECT_TRUE(needsDecoding(p)) << p;
  }
  // Only the last extension of the last path part counts: "/a/ogg" has none, the dot of "/a.ogg/x"
  // belongs to the folder, and "x.ogg.mp3" is an MP3.
  for (const char* p : {"/a/x.mp3", "/a/x.flac", "/a/ogg", "/a.ogg/x", "/a/x.ogg.mp3"}) {
    EXPECT_FALSE(needsDecoding(p)) << p;
  }
  EXPECT_EQ(mediaMIME("/a/x.MP3"), "audio/mpeg");
  EXPECT_EQ(mediaMIME("/a/x.mkv"), "video/x-matroska");
  EXPECT_EQ(mediaMIME("/a/x.unknown"), "application/octet-stream");
  EXPECT_EQ(mediaMIME("/a.mp3/x"), "application/octet-stream");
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
  // 8 bytes of the digest make 16 hex digits, and the two quotes bring the tag to 18 characters.
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  struct Case {
    std::string if_none_match;
    // The weak form "W/" of the same tag gets the whole picture again, since only the exact text
    // of the tag counts as a match.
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
  // Byte i is the letter 'a' + i % 26, so a range that starts at 0 reads "abc" and a wrong offset
  // shows in the body.
  std::string File(const std::string& name, size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    testutil::WriteText(dir_ / ("music/" + name), bytes);
    return dir_ / ("music/" + name);
  }
  // `query` carries its own question mark, as in "?whole=1".
  std::string Stream(int64_t id, const std::string& query = "") {
    return "/api/v1/stream/" + std::to_string(id) + query;
  }
};

TEST_F(StreamRouteTest, RangeOfAnMP3) {
  int64_t id = Insert({.path = File("song.mp3", 1000)});
  http::Headers range;
  // Both ends of a range are inclusive, so 0-99 is 100 bytes.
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
  // A range without a start asks for the end of the file, here its last ten bytes.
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
  // The path with "#2" names no file on disk, and the one in `.file` is a folder; the row after it
  // names the folder itself, which opens but is no regular file.
  int64_t title = Insert({.path = dir_ / "music/DISC#2",
                          .mediaType = "video",
                          .file = dir_ / "music/DISC",
                          .number = 2});
  EXPECT_EQ(Code(Call("GET", Stream(title))), "file.missing");
  int64_t folder = Insert({.path = dir_ / "music/DISC", .mediaType = "video"});
  EXPECT_EQ(Code(Call("GET", Stream(folder))), "file.missing");
  // An id without a row is 404, while one that is no number stops at 400 before any lookup.
  EXPECT_EQ(Call("GET", Stream(4242)).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/stream/x").status, 400);
}

TEST_F(StreamRouteTest, CuePartsAndDecodedAudio) {
  std::string image = File("image.flac", 300);
  // The sheet is not written to disk; the image alone is enough for whole=1.
  int64_t part = Insert({.path = image + "#01", .file = image, .cue = dir_ / "music/image.cue"});
  auto whole = Call("GET", Stream(part, "?whole=1"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 300u);
  EXPECT_EQ(whole.header.Get("Content-Type"), "audio/flac");
  // Without whole=1 a part is cut from the image, never the image itself;
  // an audio format the decoders take goes through them, never out as it is.
  EXPECT_NE(Call("GET", Stream(part)).body, whole.body);
  std::string opus = File("song.opus", 64);
  int64_t decoded = Insert({.path = opus});
  // The bodies need only differ, so any answer but the file's own bytes passes, an error included.
  EXPECT_NE(Call("GET", Stream(decoded)).body, testutil::ReadText(opus));
  // A video of a decodable extension is served as it is.
  int64_t webm = Insert({.path = File("clip.ogg", 64), .mediaType = "video"});
  EXPECT_EQ(Call("GET", Stream(webm)).status, 200);
}

}  // namespace
}  // namespace sumbra

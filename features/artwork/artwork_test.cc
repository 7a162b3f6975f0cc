// The picture of a track: the picture files of a folder, disc folders, and
// the chain of sources behind the artwork route.
#include "features/artwork/artwork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/filesystem.h"
#include "core/base/memfs.h"
#include "features/api_testutil.h"
#include "features/remote/lan.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;

// A folder made of the given names: a name ending in "/" is a folder, any
// other an empty file.
void makeFolder(const std::string& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  for (const auto& n : names) {
    if (n.ends_with('/')) {
      fs::create_directories(dir + "/" + n);
    } else {
      testutil::WriteBytes(dir + "/" + n, {});
    }
  }
}

TEST(FolderArtworkTest, ChoosesByNameThenByFolderName) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string track;
    std::string want;  // "" for none
  } cases[] = {
      {"the track's own picture first",
       {"01 Intro.flac", "01 Intro.JPG", "cover.jpg", "folder.png"},
       "01 Intro.flac",
       "01 Intro.JPG"},
      {"then the folder's cover",
       {"01 Intro.flac", "cover.jpg", "folder.png"},
       "01 Intro.flac",
       "cover.jpg"},
      {"the poster named after the track before the cover",
       {"01 Intro.flac", "01 Intro-poster.png", "cover.jpg"},
       "01 Intro.flac",
       "01 Intro-poster.png"},
      {"the base names in their order",
       {"a.mp3", "poster.jpg", "albumart.jpg", "album.jpg", "front.jpg", "folder.jpg"},
       "a.mp3",
       "folder.jpg"},
      {"the last base name alone", {"a.mp3", "poster.jpeg"}, "a.mp3", "poster.jpeg"},
      {"any case of the name and of the extension", {"a.mp3", "Cover.WEBP"}, "a.mp3", "Cover.WEBP"},
      {"hidden names, folders and names without extension never count",
       {"a.mp3", "._cover.jpg", ".cover.jpg", "cover.jpg/", "cover", "folder.gif", "front.jpg.txt"},
       "a.mp3",
       ""},
      {"of the same lower-case name the last in byte order",
       {"a.mp3", "Cover.jpg", "cover.jpg", "cover.png"},
       "a.mp3",
       "cover.png"},
      {"a stem with several dots loses only its last extension",
       {"a.b.mp3", "a.b.png", "a.png"},
       "a.b.mp3",
       "a.b.png"},
      {"a file without extension is its own stem", {"track", "track.jpg"}, "track", "track.jpg"},
      {"the stem of \"_\" matches no real file", {"_.mp3", "x.jpg", "front.png"}, "_", "front.png"},
      {"an accented name in any case", {"Été.mp3", "ÉTÉ.png"}, "Été.mp3", "ÉTÉ.png"},
      {"nothing at all", {"a.mp3", "notes.txt"}, "a.mp3", ""},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    std::string dir = tmp / "Album";
    makeFolder(dir, c.names);
    std::string got = folderArtwork(io::SystemFileSystem(), dir + "/" + c.track);
    EXPECT_EQ(got, c.want.empty() ? "" : dir + "/" + c.want) << c.what;
  }
}

TEST(FolderArtworkTest, LinksAndUnlistableFolders) {
  testutil::TempDir tmp;
  makeFolder(tmp / "A", {"a.mp3", "elsewhere/"});
  // A link to a folder is no picture; a link to a picture is one.
  ASSERT_EQ(::symlink((tmp / "A/elsewhere").c_str(), (tmp / "A/cover.jpg").c_str()), 0);
  EXPECT_EQ(folderArtwork(io::SystemFileSystem(), tmp / "A/a.mp3"), "");
  makeFolder(tmp / "B", {"pic.png"});
  ASSERT_EQ(::symlink((tmp / "B/pic.png").c_str(), (tmp / "A/folder.png").c_str()), 0);
  EXPECT_EQ(folderArtwork(io::SystemFileSystem(), tmp / "A/a.mp3"), tmp / "A/folder.png");

  EXPECT_EQ(folderArtwork(io::SystemFileSystem(), tmp / "missing/a.mp3"), "");

  // Every call lists the folder again: a picture added later is found.
  io::MemoryFileSystem mem;
  mem.AddDir("/m");
  mem.AddFile("/m/a.mp3", "");
  EXPECT_EQ(folderArtwork(mem, "/m/a.mp3"), "");
  mem.AddFile("/m/front.jpg", "");
  EXPECT_EQ(folderArtwork(mem, "/m/a.mp3"), "/m/front.jpg");
  mem.FailNth(io::FsOp::kList, 1);
  EXPECT_EQ(folderArtwork(mem, "/m/a.mp3"), "");
}

TEST(FolderArtworkTest, DiscFolders) {
  for (const char* yes :
       {"CD1", "cd 2", "Disc-3", "disk_4", "Disque 2", "CD 12", "disc - 1", "DISC_01", "cd\t3"}) {
    EXPECT_TRUE(isDiscFolder(yes)) << yes;
  }
  for (const char* no : {"CD", "Disc One", "CD1 bonus", "Bonus", "cd-", "disco 1", " CD1", "CD1 ",
                         "cd--1", "cd1\n", "1"}) {
    EXPECT_FALSE(isDiscFolder(no)) << no;
  }
}

std::string fixture(const std::string& name) {
  return testutil::FixtureDir("artwork") + "/" + name;
}
std::string fixtureText(const std::string& name) {
  auto b = testutil::ReadBytes(fixture(name));
  return std::string(b.begin(), b.end());
}

class ArtworkTest : public testing::LibraryFixture {
 protected:
  // A copy of a fixture at a path below the library's folder; its full path.
  std::string Put(const std::string& fixtureName, const std::string& rel) {
    std::string path = dir_ / ("music/" + rel);
    fs::create_directories(PathOf(path));
    fs::copy_file(fixture(fixtureName), path, fs::copy_options::overwrite_existing);
    return path;
  }
  std::string Write(const std::string& rel, const std::string& content) {
    std::string path = dir_ / ("music/" + rel);
    fs::create_directories(PathOf(path));
    testutil::WriteBytes(path, std::vector<uint8_t>(content.begin(), content.end()));
    return path;
  }
  static std::string PathOf(const std::string& file) {
    return fs::path(file).parent_path().string();
  }
  testing::Answer Art(int64_t id, const std::string& ifNoneMatch = "") {
    http::Headers extra;
    if (!ifNoneMatch.empty()) extra.Set("If-None-Match", ifNoneMatch);
    return Call("GET", "/api/v1/tracks/" + std::to_string(id) + "/artwork", "", "", extra);
  }
  // The answer is a picture with exactly these bytes and this type.
  static void ExpectPicture(const testing::Answer& a, const std::string& bytes,
                            const std::string& mime, const std::string& what) {
    EXPECT_EQ(a.status, 200) << what << ": " << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), mime) << what;
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_TRUE(a.body == bytes) << what << ": " << a.body.size() << " bytes";
  }
  static void ExpectNone(const testing::Answer& a, const std::string& what) {
    EXPECT_EQ(a.status, 404) << what;
    EXPECT_EQ(Code(a), "notFound") << what << ": " << a.body;
    EXPECT_NE(a.body.find("introuvable"), std::string::npos) << what << ": " << a.body;
  }
};

TEST_F(ArtworkTest, EmbeddedPicturesAsTheIndependentReaderExportsThem) {
  struct Case {
    const char* file;
    std::string want;  // the bytes the track answers
    const char* mime;
  } cases[] = {
      {"cover-jpg.flac", fixtureText("cover-jpg.flac.pic"), "image/jpeg"},
      {"cover-png.flac", fixtureText("cover-png.flac.pic"), "image/png"},
      {"cover.mp3", fixtureText("green.jpg"), "image/jpeg"},
  };
  for (const auto& c : cases) {
    std::string path = Put(c.file, std::string("emb/") + c.file + "/" + c.file);
    int64_t id = Insert({.path = path, .artwork = true});
    ExpectPicture(Art(id), c.want, c.mime, c.file);
    // Without the scan's mark the file is never opened for its picture.
    std::string unmarked = Put(c.file, std::string("emb/") + c.file + "/unmarked");
    ExpectNone(Art(Insert({.path = unmarked, .artwork = false})), c.file);
  }

  // A part of a CUE image takes the picture of the image file.
  std::string image = Put("cover-png.flac", "cue/image.flac");
  int64_t part = Insert({.path = image + "#2", .file = image, .artwork = true});
  ExpectPicture(Art(part), fixtureText("cover-png.flac.pic"), "image/png", "CUE part");
}

TEST_F(ArtworkTest, EntityTagAndNotModified) {
  std::string path = Put("cover-jpg.flac", "a/cover-jpg.flac");
  int64_t id = Insert({.path = path, .artwork = true});
  auto first = Art(id);
  ASSERT_EQ(first.status, 200);
  std::string tag(first.header.Get("ETag"));
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-cache");
  struct Case {
    std::string ifNoneMatch;
    int status;
  } cases[] = {{tag, 304}, {"W/" + tag, 200}, {tag + ", \"x\"", 200}, {"*", 200}};
  for (const auto& c : cases) {
    auto a = Art(id, c.ifNoneMatch);
    EXPECT_EQ(a.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(a.body.empty(), c.status == 304) << c.ifNoneMatch;
    EXPECT_EQ(a.header.Get("ETag"), tag);
  }
  // Another picture, another tag.
  std::string other = Put("cover-png.flac", "b/cover-png.flac");
  EXPECT_NE(Art(Insert({.path = other, .artwork = true})).header.Get("ETag"), tag);

  EXPECT_EQ(Art(999999).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/tracks/x/artwork").status, 400);
}

TEST_F(ArtworkTest, FolderPicturesAndDiscFolders) {
  std::string red = fixtureText("red.jpg");
  Put("red.jpg", "One/cover.jpg");
  ExpectPicture(Art(Insert({.path = Put("plain.mp3", "One/01.mp3")})), red, "image/jpeg",
                "beside the file");

  Put("red.jpg", "Two/cover.jpg");
  Put("blue.png", "Two/CD 2/02.png");  // named after another track
  int64_t inDisc = Insert({.path = Put("plain.mp3", "Two/CD 2/01.mp3")});
  ExpectPicture(Art(inDisc), red, "image/jpeg", "above a disc folder");
  // Without album, still the folder above its disc folder.
  Put("red.jpg", "Three/folder.jpg");
  ExpectPicture(Art(Insert({.path = Put("plain.mp3", "Three/Disc-3/01.mp3")})), red, "image/jpeg",
                "no album");
  // The folder above only counts for its own names.
  Put("red.jpg", "Four/01.jpg");
  ExpectNone(Art(Insert({.path = Put("plain.mp3", "Four/cd1/01.mp3")})), "stem above");
  Put("red.jpg", "Five/cover.jpg");
  ExpectNone(Art(Insert({.path = Put("plain.mp3", "Five/Bonus/01.mp3")})), "not a disc folder");

  // A picture file whose bytes are no picture is passed over, whatever its
  // name, and the next source answers.
  Write("Six/cover.jpg", "<html><script>alert(1)</script></html>");
  int64_t planted = Insert({.path = Put("plain.mp3", "Six/01.mp3")});
  ExpectNone(Art(planted), "HTML as cover.jpg");
  Write("Six/CD1/01.jpg", "just text");
  ExpectNone(Art(Insert({.path = Put("plain.mp3", "Six/CD1/01.mp3")})), "text, then HTML above");
  Put("green.jpg", "Seven/cover.jpg");
  Write("Seven/01.jpg", "not a picture");
  ExpectNone(Art(Insert({.path = Put("plain.mp3", "Seven/01.mp3")})),
             "the first picture file found is the only one tried");
  // A file marked as holding a picture that it does not hold goes on to the
  // folder.
  ExpectPicture(Art(Insert({.path = Put("plain.mp3", "One/02.mp3"), .artwork = true})), red,
                "image/jpeg", "embedded picture missing");
}

TEST_F(ArtworkTest, PictureOfAnotherTrackOfTheAlbum) {
  std::string png = fixtureText("cover-png.flac.pic");
  Insert({.path = Put("cover-png.flac", "X/01.flac"),
          .artist = "Ané",
          .albumArtist = "Groupe",
          .album = "Été",
          .artwork = true});
  // Case and accents aside, the same album of the same sort artist.
  int64_t same = Insert({.path = Put("plain.flac", "Y/02.flac"),
                         .artist = "Other",
                         .albumArtist = "GROUPE",
                         .album = "ete"});
  ExpectPicture(Art(same), png, "image/png", "sibling");
  // Another sort artist, or no album at all, borrows nothing.
  ExpectNone(
      Art(Insert({.path = Put("plain.flac", "Y/03.flac"), .artist = "Groupe2", .album = "Été"})),
      "other artist");
  ExpectNone(Art(Insert({.path = Put("plain.flac", "Y/04.flac"), .artist = "Groupe"})), "no album");
  // Its own folder comes before the album.
  Put("red.jpg", "Z/cover.jpg");
  ExpectPicture(
      Art(Insert(
          {.path = Put("plain.flac", "Z/05.flac"), .albumArtist = "Groupe", .album = "Été"})),
      fixtureText("red.jpg"), "image/jpeg", "own folder first");

  // A CUE part lends the picture of its image file.
  std::string image = Put("cover-jpg.flac", "cue/image.flac");
  Insert({.path = image + "#1", .artist = "C", .album = "Live", .file = image, .artwork = true});
  ExpectPicture(
      Art(Insert({.path = Put("plain.flac", "W/06.flac"), .artist = "C", .album = "Live"})),
      fixtureText("cover-jpg.flac.pic"), "image/jpeg", "CUE part of the album");
}

TEST_F(ArtworkTest, VideosOnlyHaveTheirOwnPicture) {
  // A film gets its poster: here the picture beside it.
  Put("red.jpg", "Film/cover.jpg");
  Put("red.jpg", "Film/movie.jpg");
  Insert({.path = Put("cover-jpg.flac", "Film/a.flac"), .album = "F", .artwork = true});
  int64_t film = Insert({.path = Put("plain.mp3", "Film/movie.mkv"),
                         .album = "F",
                         .mediaType = "video",
                         .artwork = true});
  ExpectPicture(Art(film), fixtureText("red.jpg"), "image/jpeg", "video");
}

// Renderers fetch the picture from the LAN server, without an account.
TEST_F(ArtworkTest, OnTheLanServer) {
  OpenCore(kModeServer);
  auto lib = core_->libraries().AddLibrary(Ctx(), dir_ / "music", "");
  ASSERT_TRUE(lib) << lib.error().Text();
  lib_ = lib->library.id;
  std::string path = Put("cover-jpg.flac", "lan/a.flac");
  int64_t id = Insert({.path = path, .artwork = true});
  std::string token(32, 'd');
  http::Handler h = lanStripToken(token, lanOnly(core_->API()));
  auto get = [&](const std::string& method, const std::string& ifNoneMatch) {
    http::Request r;
    r.method = method;
    r.path = "/" + token + "/api/v1/tracks/" + std::to_string(id) + "/artwork";
    if (!ifNoneMatch.empty()) r.header.Set("If-None-Match", ifNoneMatch);
    http::memoryResponse w;
    h(w, r);
    return w;
  };
  auto w = get("GET", "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "image/jpeg");
  EXPECT_TRUE(w.BodyText() == fixtureText("cover-jpg.flac.pic"));
  std::string tag(w.header.Get("ETag"));
  EXPECT_EQ(get("GET", tag).status, 304);
  EXPECT_EQ(get("HEAD", "").status, 200);
  // The same request without the token is refused, and the main API still
  // wants an account.
  EXPECT_EQ(Art(id).status, 401);
}

}  // namespace
}  // namespace sumbra

// Galleries: the pictures of an album and of an artist, their ids and
// addresses, the arrangement by the stored preferences, and the two routes
// that read them.
#include "features/artwork/images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/memfs.h"
#include "features/api_testutil.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"
#include "features/library/collate.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;

// Works out the tail of a picture id apart from the code under test: the first 6 bytes of the
// SHA-256, written as 12 hex digits. Expected ids built with it pin the hash, its length and the
// exact text that is hashed.
std::string hex12(const std::string& text) {
  auto sum = Sha256(text);
  return HexEncode(std::span<const uint8_t>(sum.data(), 6));
}

// Each case lays its names in one folder and compares the whole list, so both the choice and the
// order count. In the first case "cover.webp" and "Front.JPG" lead by the rank of their base
// names, and "scan.png", which has no rank, follows although it was added first.
TEST(GalleryNamesTest, FolderImagesOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> want;
  } cases[] = {
      {"base names first, then by lower-case name; hidden and other types left out",
       {"scan.png", "Front.JPG", "cover.webp", ".cover.jpg", "cover.txt"},
       {"cover.webp", "Front.JPG", "scan.png"}},
      {"the ranks of the base names",
       {"poster.jpg", "albumart.png", "album.jpeg", "front.webp", "folder.jpg", "cover.png",
        "a.jpg"},
       {"cover.png", "folder.jpg", "front.webp", "album.jpeg", "albumart.png", "poster.jpg",
        "a.jpg"}},
      {"names equal in lower case keep the listing's order",
       {"Cover.jpg", "cover.jpg", "B.png", "a.png"},
       {"Cover.jpg", "cover.jpg", "a.png", "B.png"}},
      {"no extension, a folder, a GIF", {"cover", "folder.jpg/", "x.gif"}, {}},
  };
  // A new file system for each case keeps the files of one row out of the next.
  for (const auto& c : cases) {
    io::MemoryFileSystem mem;
    mem.AddDir("/a");
    for (const auto& n : c.names) {
      // A trailing slash in the table stands for a directory: "folder.jpg/" becomes the directory
      // /a/folder.jpg, which has a picture's name and still must not be listed.
      if (n.ends_with('/')) {
        mem.AddDir("/a/" + n.substr(0, n.size() - 1));
      } else {
        mem.AddFile("/a/" + n, "");
      }
    }
    // folderImages answers full paths, so the bare names of the table get the folder in front
    // before the comparison.
    std::vector<std::string> want;
    for (const auto& n : c.want) want.push_back("/a/" + n);
    EXPECT_EQ(folderImages(mem, "/a"), want) << c.what;
  }
  io::MemoryFileSystem mem;
  // A folder that does not exist gives an empty list and no error, so a caller need not test for
  // it first.
  EXPECT_TRUE(folderImages(mem, "/missing").empty());
}

TEST(GalleryNamesTest, IdsKeysAndAddresses) {
  // With an empty second argument the id is the kind alone, with no dash and no hash. The other
  // kinds hash the text they are given, here a path, so the id changes when the file moves.
  EXPECT_EQ(imageID("online", ""), "online");
  EXPECT_EQ(imageID("folder", "/m/a/cover.jpg"), "folder-" + hex12("/m/a/cover.jpg"));
  EXPECT_EQ(imageID("album", "x").size(), std::string("album-").size() + 12);

  // The same artist however it is written, the same album however it is
  // cased; an artist's gallery is another one.
  std::string key = imagePrefsKey("The Vento & Sul", "Mar Aberto");
  // The length is fixed, whatever the length of the names.
  EXPECT_EQ(key.size(), 24u);
  // Letter case, accents, a leading "The", "&" against "and" and doubled spaces must all fold
  // away. A change to the folding would cut stored preferences off from their galleries.
  for (auto [artist, album] :
       {std::pair{"vento and sul", "MAR ABERTO"}, std::pair{"Ventó  & Sul", "mar aberto"},
        std::pair{"VENTO AND SUL", "Mar Aberto"}}) {
    EXPECT_EQ(imagePrefsKey(artist, album), key) << artist;
  }
  // An empty album name stands for the artist's own gallery, which needs a key of its own so that
  // its order never mixes with an album's.
  EXPECT_NE(imagePrefsKey("Vento Sul", ""), key);
  EXPECT_NE(imagePrefsKey("The Vento & Sul", "Mar"), key);

  // The parameters come in alphabetical order and a space is written as a plus. Later tests
  // compare whole addresses as text, so both details matter.
  EXPECT_EQ(imageURL("Some Band", "Blue Room", "online"),
            "/api/v1/images/file?album=Blue+Room&artist=Some+Band&id=online");
  // An empty album leaves its parameter out. The "&" and "=" inside a name are escaped, otherwise
  // "A&B=C" would read as two parameters.
  EXPECT_EQ(imageURL("A&B=C", "", "photo"), "/api/v1/images/file?artist=A%26B%3DC&id=photo");
}

// Ordered ids lead, hidden ones drop out and the rest keep the order of the sources. With {X, D}
// ordered and Y hidden over A, B, C, D the result is D, A, B, C, because X and Y match nothing.
TEST(GalleryNamesTest, Arrange) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* what;
    Ids ordered, hidden, want;
  } cases[] = {
      {"ordered first, hidden out", {"C", "A"}, {"B"}, {"C", "A", "D"}},
      {"no preferences", {}, {}, {"A", "B", "C", "D"}},
      {"ids that match nothing are ignored", {"X", "D"}, {"Y"}, {"D", "A", "B", "C"}},
      {"an id listed twice takes its later place", {"B", "C", "B"}, {}, {"C", "B", "A", "D"}},
      {"all hidden", {"A"}, {"A", "B", "C", "D"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<ImageSource> sources;
    // Only the id is filled in, so these results rest on nothing else in a source.
    for (const char* id : {"A", "B", "C", "D"}) sources.push_back({.info = {.id = id}});
    Ids got;
    // For {B, C, B} the second B decides, which gives C, B, A, D. The order route drops repeats
    // before storing and keeps the first place, as OrderHideAndReset checks, so the two rules
    // differ on purpose of input: one cleans a request, the other reads a stored list.
    for (const auto& s : arrange({.ordered = c.ordered, .hidden = c.hidden}, sources)) {
      got.push_back(s.info.id);
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

std::string galleryFixture(const std::string& name) {
  return testutil::FixtureDir("artwork") + "/" + name;
}
// The bytes go into a string so that they compare directly with the body of an answer.
std::string galleryFixtureText(const std::string& name) {
  auto b = testutil::ReadBytes(galleryFixture(name));
  return std::string(b.begin(), b.end());
}

// Tests lay files under dir_, insert track rows that point to them and then read the result
// through the HTTP routes, so the database, the files on disk and the JSON are checked together.
class GalleryTest : public testing::LibraryFixture {
 protected:
  // Copies a fixture to a path under dir_ and makes the folders on the way. Overwriting lets a
  // test swap a picture halfway, as AlbumGallery does with its online cover. The returned path is
  // the one a track row must carry.
  std::string Put(const std::string& fixtureName, const std::string& rel) {
    std::string path = dir_ / rel;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(galleryFixture(fixtureName), path, fs::copy_options::overwrite_existing);
    return path;
  }
  // The counterpart of Put for content made up in the test, such as a text file or a page posing
  // as a picture.
  std::string Write(const std::string& rel, const std::string& content) {
    std::string path = dir_ / rel;
    fs::create_directories(fs::path(path).parent_path());
    testutil::WriteBytes(path, std::vector<uint8_t>(content.begin(), content.end()));
    return path;
  }
  // Album and artist come from the arguments, not from the folder in rel. A track under
  // "V/Two/CD1" therefore still belongs to "Mar Aberto" by "Vento Sul" unless the test says
  // otherwise.
  int64_t Track(const std::string& fixtureName, const std::string& rel, int disc, int number,
                const std::string& album = "Mar Aberto", const std::string& artist = "Vento Sul") {
    // The artwork flag is set for every fixture but plain.flac, the one the tests use for a track
    // without an embedded picture.
    return Insert({.path = Put(fixtureName, "music/" + rel),
                   .artist = artist,
                   .album = album,
                   .format = "flac",
                   .disc = disc,
                   .number = number,
                   .artwork = fixtureName != "plain.flac"});
  }
  // The query is appended as it stands, so the caller must have escaped it.
  testing::Answer List(const std::string& query) { return Call("GET", "/api/v1/images?" + query); }
  // Keeps the order of the answer, so comparing the result checks the arrangement as well as the
  // members.
  static std::vector<std::string> Ids(const testing::Answer& a) {
    std::vector<std::string> out;
    for (const auto& i : a.json["images"]) out.push_back(i["id"]);
    return out;
  }
  // The preference routes' bodies.
  testing::Answer Order(const std::string& artist, const std::string& album,
                        const std::vector<std::string>& ids) {
    return Call("PUT", "/api/v1/images/order",
                Json{{"artist", artist}, {"album", album}, {"ids", ids}}.dump());
  }
  testing::Answer Remove(const std::string& artist, const std::string& album,
                         const std::string& id) {
    return Call("POST", "/api/v1/images/remove",
                Json{{"artist", artist}, {"album", album}, {"id", id}}.dump());
  }
  // The stored order and hidden list of a gallery; "" when it has no row.
  std::string Stored(const std::string& artist, const std::string& album) {
    // The key is derived from the names given here, so any writing that folds to the same key
    // finds the same row. The two columns come back as raw JSON text with a space between: a row
    // with two empty lists reads "[] []", which differs from no row at all.
    auto row = core_->Database().QueryRow("SELECT ordered, hidden FROM image_prefs WHERE key = ?",
                                          imagePrefsKey(artist, album));
    if (!row) return "";
    return row->Text(0) + " " + row->Text(1);
  }
  std::string TrackArt(int64_t track) {
    auto a = Call("GET", "/api/v1/tracks/" + std::to_string(track) + "/artwork");
    // ASSERT_EQ cannot be used here, since it returns without a value; a wrong status is recorded
    // and the body is still handed back for the caller's comparison.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }
  // A picture without a label gives an empty string, so positions stay aligned with those of Ids.
  static std::vector<std::string> Labels(const testing::Answer& a) {
    std::vector<std::string> out;
    for (const auto& i : a.json["images"]) out.push_back(i.value("label", ""));
    return out;
  }
};

// Follows one album from its files to the served bytes: equal pictures are merged, unusable files
// are left out, each entry has its facts and address, and the online cover comes last.
TEST_F(GalleryTest, AlbumGallery) {
  // Twelve tracks share one embedded cover; the first in disc, track and
  // path order names it.
  std::string first;
  // The rows go in from track 12 down to track 1, so the first track is inserted last. If the
  // gallery followed the order of insertion, the embedded picture would be named after 12.flac and
  // the ids below would differ.
  for (int n = 12; n >= 1; --n) {
    std::string rel =
        "Vento Sul/Mar Aberto/" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".flac";
    Track("cover-jpg.flac", rel, 1, n);
    if (n == 1) first = dir_ / ("music/" + rel);
  }
  std::string album = dir_ / "music/Vento Sul/Mar Aberto";
  Put("red.jpg", "music/Vento Sul/Mar Aberto/folder.jpg");  // the embedded cover again
  Put("green.jpg", "music/Vento Sul/Mar Aberto/Front.JPG");
  Put("blue.png", "music/Vento Sul/Mar Aberto/scan.png");
  Put("pattern.gif", "music/Vento Sul/Mar Aberto/.cover.jpg");
  Write("music/Vento Sul/Mar Aberto/cover.txt", "x");
  // The name has the highest rank but the content is a web page. It is missing from the expected
  // list, which shows that the bytes are examined and not just the extension.
  Write("music/Vento Sul/Mar Aberto/cover.jpg", "<!DOCTYPE html><html><body>x</body></html>");
  Put("pattern.webp", "music/Vento Sul/Mar Aberto/poster.webp");
  // The stored online cover equals a folder picture.
  Put("blue.png", "data/covers/" + albumCoverKey("Vento Sul", "Mar Aberto") + ".jpg");

  auto a = List("artist=Vento%20Sul&album=Mar%20Aberto");
  ASSERT_EQ(a.status, 200) << a.body;
  // Of the files laid down, folder.jpg repeats the embedded cover and goes. Front.JPG and
  // poster.webp follow by rank, then scan.png, and the online cover is dropped because it equals
  // scan.png: of two equal pictures the earlier entry stays.
  std::vector<std::string> want = {
      "embedded-" + hex12(first), "folder-" + hex12(album + "/Front.JPG"),
      "folder-" + hex12(album + "/poster.webp"), "folder-" + hex12(album + "/scan.png")};
  EXPECT_EQ(Ids(a), want);
  // An embedded picture is labelled with the name of the track it was taken from, a folder picture
  // with its own file name.
  EXPECT_EQ(Labels(a),
            (std::vector<std::string>{"01.flac", "Front.JPG", "poster.webp", "scan.png"}));
  EXPECT_EQ(a.json["artist"], "Vento Sul");
  EXPECT_EQ(a.json["album"], "Mar Aberto");
  EXPECT_EQ(a.json["hidden"], 0);
  EXPECT_EQ(a.json["custom"], false);
  ASSERT_EQ(a.json["images"].size(), 4u);
  const Json& emb = a.json["images"][0];
  EXPECT_EQ(emb["kind"], "embedded");
  EXPECT_EQ(emb["width"], 32);
  EXPECT_EQ(emb["height"], 32);
  // The size is that of the picture inside the track, not of the FLAC file around it.
  EXPECT_EQ(emb["size"], galleryFixtureText("red.jpg").size());
  EXPECT_EQ(a.json["images"][3]["width"], 24);
  // A WebP has its size and no dimensions.
  const Json& webp = a.json["images"][2];
  EXPECT_EQ(webp["size"], galleryFixtureText("pattern.webp").size());
  EXPECT_FALSE(webp.contains("width"));
  EXPECT_FALSE(webp.contains("height"));

  struct Case {
    size_t index;
    std::string bytes, mime;
  } cases[] = {{0, galleryFixtureText("cover-jpg.flac.pic"), "image/jpeg"},
               {1, galleryFixtureText("green.jpg"), "image/jpeg"},
               {3, galleryFixtureText("blue.png"), "image/png"}};
  for (const auto& c : cases) {
    std::string url = a.json["images"][c.index]["url"];
    // The address in the list must be usable as it is, so it is compared in full and then
    // requested.
    EXPECT_EQ(url, "/api/v1/images/file?album=Mar+Aberto&artist=Vento+Sul&id=" + want[c.index]);
    auto pic = Call("GET", url);
    EXPECT_EQ(pic.status, 200) << url;
    EXPECT_EQ(pic.header.Get("Content-Type"), c.mime) << url;
    // A client may keep the bytes but must ask again before using them. That matters because an id
    // such as "online" can stand for another picture later under the same address.
    EXPECT_EQ(pic.header.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(pic.header.Get("X-Content-Type-Options"), "nosniff");
    // Compared inside EXPECT_TRUE so that a failure prints the address and not the binary content
    // of both sides.
    EXPECT_TRUE(pic.body == c.bytes) << url;
  }

  // A distinct online cover ends the list.
  Put("pattern.gif", "data/covers/" + albumCoverKey("Vento Sul", "Mar Aberto") + ".jpg");
  // The names are written in another case than the tags. The same album is found, and the
  // addresses in the answer repeat the writing of the request.
  auto withCover = List("artist=vento%20sul&album=MAR%20ABERTO");
  ASSERT_EQ(withCover.status, 200);
  EXPECT_EQ(Ids(withCover).back(), "online");
  EXPECT_EQ(withCover.json["images"].back()["url"],
            "/api/v1/images/file?album=MAR+ABERTO&artist=vento+sul&id=online");
  // The file is named .jpg but holds a GIF, so the type has to come from the bytes.
  EXPECT_EQ(Call("GET", withCover.json["images"].back()["url"]).header.Get("Content-Type"),
            "image/gif");
}

// The rows are inserted with disc 2 first, yet disc 1 leads. Its folder comes first, then the
// picture of the folder above it, then that of disc 2. plain.flac has no embedded picture, so only
// folder entries appear.
TEST_F(GalleryTest, DiscFoldersInWalkOrder) {
  Track("plain.flac", "V/Two/CD2/01.flac", 2, 1);
  Track("plain.flac", "V/Two/CD1/01.flac", 1, 1);
  Track("plain.flac", "V/Two/CD1/02.flac", 1, 2);
  Put("red.jpg", "music/V/Two/CD2/cover.jpg");
  Put("green.jpg", "music/V/Two/CD1/cover.jpg");
  Put("blue.png", "music/V/Two/folder.png");
  auto a = List("artist=Vento+Sul&album=Mar+Aberto");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string two = dir_ / "music/V/Two";
  EXPECT_EQ(Ids(a), (std::vector<std::string>{"folder-" + hex12(two + "/CD1/cover.jpg"),
                                              "folder-" + hex12(two + "/folder.png"),
                                              "folder-" + hex12(two + "/CD2/cover.jpg")}));

  // A hidden picture still answers its bytes; the stored order comes first.
  std::string cd2 = "folder-" + hex12(two + "/CD2/cover.jpg");
  std::string cd1 = "folder-" + hex12(two + "/CD1/cover.jpg");
  // The row is written straight into the table because the routes refuse ids that match no
  // picture, and "gone" has to be in both lists. The artist 'x' and album 'y' show that the row is
  // found by its key and not by these names.
  ASSERT_TRUE(core_->Database().Exec(
      "INSERT INTO image_prefs (key, artist, album, ordered, hidden, updated) "
      "VALUES (?, 'x', 'y', ?, ?, '2026-01-01T00:00:00Z')",
      imagePrefsKey("Vento Sul", "Mar Aberto"), "[\"" + cd2 + "\", \"gone\"]",
      "[\"" + cd1 + "\", \"gone\"]"));
  auto arranged = List("artist=Vento+Sul&album=Mar+Aberto");
  EXPECT_EQ(Ids(arranged), (std::vector<std::string>{cd2, "folder-" + hex12(two + "/folder.png")}));
  // Only hidden ids that match a picture count: the list holds two ids, and "gone" matches
  // nothing, so the answer is 1.
  EXPECT_EQ(arranged.json["hidden"], 1);
  EXPECT_EQ(arranged.json["custom"], true);
  auto hidden = Call("GET", imageURL("Vento Sul", "Mar Aberto", cd1));
  EXPECT_EQ(hidden.status, 200);
  EXPECT_TRUE(hidden.body == galleryFixtureText("green.jpg"));

  // A broken row reads as no preference.
  ASSERT_TRUE(
      core_->Database().Exec("UPDATE image_prefs SET ordered = 'not json', hidden = '[1]'"));
  // The two columns fail in different ways: 'not json' does not parse, while '[1]' parses but
  // holds a number where an id is expected. Both read as empty lists, so all three pictures
  // return.
  auto broken = List("artist=Vento+Sul&album=Mar+Aberto");
  EXPECT_EQ(broken.json["images"].size(), 3u);
  EXPECT_EQ(broken.json["hidden"], 0);
  EXPECT_EQ(broken.json["custom"], false);
}

// An artist's gallery opens with the photo and then has a picture for each album. The first album
// shows its embedded cover, the second the file in its folder.
TEST_F(GalleryTest, ArtistGallery) {
  Track("cover-jpg.flac", "V/A/01.flac", 1, 1, "Mar Aberto");
  Track("plain.flac", "V/B/01.flac", 1, 1, "Segundo");
  Put("blue.png", "music/V/B/cover.png");
  // Its picture equals the first album's: listed once.
  Track("cover-jpg.flac", "V/C/01.flac", 1, 1, "Terceiro");
  Put("green.jpg", "data/artists/" + artistKey("Vento Sul") + ".jpg");

  auto a = List("artist=Vento%20Sul");
  ASSERT_EQ(a.status, 200) << a.body;
  // "Terceiro" is missing because its picture has the same bytes as that of "Mar Aberto". The
  // album ids hash the folded title and not a path, so they outlive a move of the files.
  EXPECT_EQ(Ids(a), (std::vector<std::string>{"photo", "album-" + hex12(fold("Mar Aberto")),
                                              "album-" + hex12(fold("Segundo"))}));
  // The answer leaves the album member out altogether, which tells an artist's gallery from one of
  // an album.
  EXPECT_FALSE(a.json.contains("album"));
  EXPECT_EQ(a.json["images"][0]["kind"], "photo");
  EXPECT_FALSE(a.json["images"][0].contains("label"));
  EXPECT_EQ(a.json["images"][1]["label"], "Mar Aberto");
  EXPECT_EQ(a.json["images"][0]["url"], "/api/v1/images/file?artist=Vento+Sul&id=photo");
  auto photo = Call("GET", "/api/v1/images/file?artist=Vento+Sul&id=photo");
  EXPECT_TRUE(photo.body == galleryFixtureText("green.jpg"));
  auto second = Call("GET", a.json["images"][2]["url"]);
  EXPECT_EQ(second.header.Get("Content-Type"), "image/png");
  EXPECT_TRUE(second.body == galleryFixtureText("blue.png"));

  // An artist of videos alone has a gallery, empty.
  Insert({.artist = "Cine", .album = "Film", .mediaType = "video", .content = "film"});
  auto videos = List("artist=Cine");
  EXPECT_EQ(videos.status, 200) << videos.body;
  // The empty list must still be an array, so a client can loop over it without a test for null. A
  // name that no track carries gets a 404 instead, as the Errors test shows.
  EXPECT_TRUE(videos.json["images"].is_array());
  EXPECT_TRUE(videos.json["images"].empty());
}

// A missing or blank name is a bad request with 400, while a name that matches nothing is a 404
// whose code says whether the artist, the album or the picture was not found. The "%20" row shows
// that a name of spaces counts as blank.
TEST_F(GalleryTest, Errors) {
  Track("plain.flac", "V/A/01.flac", 1, 1);
  struct Case {
    std::string target;
    int status;
    std::string code;
  } cases[] = {
      {"/api/v1/images", 400, "images.noName"},
      {"/api/v1/images?artist=%20&album=", 400, "images.noName"},
      {"/api/v1/images?artist=Vento+Sul&album=Nada", 404, "images.noAlbum"},
      {"/api/v1/images?artist=Ninguem", 404, "images.noArtist"},
      {"/api/v1/images/file?artist=Vento+Sul&album=Mar+Aberto&id=online", 404, "images.notFound"},
      {"/api/v1/images/file?artist=Ninguem&id=photo", 404, "images.noArtist"},
      {"/api/v1/images/file", 400, "images.noName"},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.target;
  }
  // An album whose tracks carry no usable picture has an empty gallery.
  auto empty = List("artist=Vento+Sul&album=Mar+Aberto");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.json["images"].empty());
}

// "Mar Aberto" by "Vento Sul": three tracks sharing one embedded cover and
// four distinct pictures in its folder, with a hidden one and a text beside.
class PrefsTest : public GalleryTest {
 protected:
  // This override replaces the inherited SetUp, which therefore has to be called by hand before
  // anything is put in the folder or the database.
  void SetUp() override {
    GalleryTest::SetUp();
    for (int n = 1; n <= 3; ++n) {
      // The list starts at 0, so tracks_[0] is 01.flac and tracks_[2] is 03.flac.
      tracks_.push_back(
          Track("cover-jpg.flac", "Vento Sul/Mar Aberto/0" + std::to_string(n) + ".flac", 1, n));
    }
    std::string album = dir_ / "music/Vento Sul/Mar Aberto";
    Put("green.jpg", "music/Vento Sul/Mar Aberto/cover.jpg");
    Put("yellow.jpg", "music/Vento Sul/Mar Aberto/Front.JPG");
    Put("blue.png", "music/Vento Sul/Mar Aberto/scan.png");
    Put("pattern.gif", "music/Vento Sul/Mar Aberto/.cover.jpg");
    Write("music/Vento Sul/Mar Aberto/cover.txt", "x");
    // The three tracks share one picture, and the first track's path names it. The ids are worked
    // out here once so that the tests can compare lists by name.
    embedded_ = "embedded-" + hex12(album + "/01.flac");
    cover_ = "folder-" + hex12(album + "/cover.jpg");
    front_ = "folder-" + hex12(album + "/Front.JPG");
    scan_ = "folder-" + hex12(album + "/scan.png");
  }
  static constexpr const char* kQuery = "artist=Vento%20Sul&album=Mar%20Aberto";
  std::vector<int64_t> tracks_;
  std::string embedded_, cover_, front_, scan_;
};

// One long chain: every step starts from the preferences the step before has stored, so moving or
// dropping a step changes the lists expected after it.
TEST_F(PrefsTest, OrderHideAndReset) {
  auto first = List(kQuery);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(Ids(first), (std::vector<std::string>{embedded_, cover_, front_, scan_}));
  EXPECT_EQ(first.json["custom"], false);

  // The chosen picture comes first and becomes every track's artwork.
  auto put = Order("Vento Sul", "Mar Aberto", {scan_});
  ASSERT_EQ(put.status, 200) << put.body;
  // Only one id was sent. The pictures that were not named follow in their usual order, and the
  // route answers with the rearranged gallery, so no second request is needed.
  EXPECT_EQ(Ids(put), (std::vector<std::string>{scan_, embedded_, cover_, front_}));
  EXPECT_EQ(put.json["custom"], true);
  EXPECT_EQ(put.json["images"][0]["url"],
            "/api/v1/images/file?album=Mar+Aberto&artist=Vento+Sul&id=" + scan_);
  for (int64_t t : tracks_) EXPECT_TRUE(TrackArt(t) == galleryFixtureText("blue.png")) << t;

  // An id that is no picture of the gallery changes nothing.
  std::string before = Stored("Vento Sul", "Mar Aberto");
  // cover_ is a valid id, but one unknown id refuses the whole request. Nothing is stored in part.
  auto unknown = Order("Vento Sul", "Mar Aberto", {cover_, "folder-000000000000"});
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Code(unknown), "images.notFound");
  EXPECT_EQ(Stored("Vento Sul", "Mar Aberto"), before);

  // A repeated id counts once, at its first place.
  auto twice = Order("Vento Sul", "Mar Aberto", {front_, front_, cover_});
  ASSERT_EQ(twice.status, 200) << twice.body;
  // The new order replaces the old one and is not merged with it: scan_, first until now, is no
  // longer in the stored list and falls back to its usual place.
  EXPECT_EQ(Stored("Vento Sul", "Mar Aberto"), "[\"" + front_ + "\",\"" + cover_ + "\"] []");
  EXPECT_EQ(Ids(twice), (std::vector<std::string>{front_, cover_, embedded_, scan_}));

  // A hidden picture leaves the list, and the order passes over it, but its
  // bytes still answer; hiding it again changes nothing.
  for (int i = 0; i < 2; ++i) {
    auto hide = Remove("Vento Sul", "Mar Aberto", front_);
    ASSERT_EQ(hide.status, 200) << hide.body;
    // front_ is still first in the stored order but hidden, so cover_, the second id, now leads.
    // The second pass must leave the count at 1 and not add the id again.
    EXPECT_EQ(Ids(hide), (std::vector<std::string>{cover_, embedded_, scan_}));
    EXPECT_EQ(hide.json["hidden"], 1);
    EXPECT_EQ(hide.json["custom"], true);
  }
  // The artwork of a track follows the first picture still visible, which is cover_ with the bytes
  // of green.jpg.
  EXPECT_TRUE(TrackArt(tracks_[1]) == galleryFixtureText("green.jpg"));
  auto hiddenFile = Call("GET", imageURL("Vento Sul", "Mar Aberto", front_));
  EXPECT_EQ(hiddenFile.status, 200);
  EXPECT_TRUE(hiddenFile.body == galleryFixtureText("yellow.jpg"));

  // With every picture hidden the tracks fall back to their usual artwork.
  for (const auto& id : {cover_, embedded_, scan_}) {
    ASSERT_EQ(Remove("Vento Sul", "Mar Aberto", id).status, 200);
  }
  auto none = List(kQuery);
  EXPECT_TRUE(none.json["images"].empty());
  EXPECT_EQ(none.json["hidden"], 4);
  EXPECT_TRUE(TrackArt(tracks_[2]) == galleryFixtureText("cover-jpg.flac.pic"));

  // Forgetting brings back the first order.
  auto reset = Call("DELETE", std::string("/api/v1/images/prefs?") + kQuery);
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Ids(reset), Ids(first));
  EXPECT_EQ(reset.json["hidden"], 0);
  EXPECT_EQ(reset.json["custom"], false);
  // Resetting deletes the row itself, with the order and the hidden list together.
  EXPECT_EQ(Stored("Vento Sul", "Mar Aberto"), "");

  // An empty order still makes a row, and is no custom order.
  auto empty = Order("Vento Sul", "Mar Aberto", {});
  // Whether a gallery counts as custom depends on what the lists hold and not on whether a row
  // exists.
  EXPECT_EQ(empty.json["custom"], false);
  EXPECT_EQ(Stored("Vento Sul", "Mar Aberto"), "[] []");
}

TEST_F(PrefsTest, OtherWritingsReachTheSamePreferences) {
  // The order stored through one writing of the names is the one the
  // tracks, tagged otherwise, find.
  auto put = Order("VENTÓ SUL", "mar aberto", {scan_});
  ASSERT_EQ(put.status, 200) << put.body;
  // The answer repeats the names as the request wrote them, not as the tracks are tagged.
  EXPECT_EQ(put.json["artist"], "VENTÓ SUL");
  EXPECT_EQ(put.json["album"], "mar aberto");
  EXPECT_TRUE(TrackArt(tracks_[0]) == galleryFixtureText("blue.png"));
  for (auto [artist, album] :
       {std::pair{"The Vento Sul", "MAR ABERTO"}, std::pair{"vento  sul", "Már Aberto"}}) {
    EXPECT_EQ(Stored(artist, album), "[\"" + scan_ + "\"] []") << artist;
  }
  // The row keeps the names it was first written with.
  ASSERT_EQ(Order("Vento Sul", "Mar Aberto", {cover_}).status, 200);
  // No condition on the key is needed: both orders were sent under names that fold to one key, so
  // the second updated the row of the first.
  auto row = core_->Database().QueryRow("SELECT artist, album FROM image_prefs");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "VENTÓ SUL");
  EXPECT_EQ(row->Text(1), "mar aberto");
}

// Removing the online cover works unlike hiding a folder picture: the file is deleted and its row
// in album_covers is marked, while the gallery's preferences stay untouched.
TEST_F(PrefsTest, OnlineCoverRejected) {
  std::string key = albumCoverKey("Vento Sul", "Mar Aberto");
  std::string file = dir_ / ("data/covers/" + key + ".jpg");
  Put("pattern.gif", "data/covers/" + key + ".jpg");
  // The check time of 5 is far in the past, so the comparison with it further down proves that the
  // rejection set a new one.
  ASSERT_TRUE(core_->Database().Exec(
      "INSERT INTO album_covers (key, artist, album, status, source, url, checked) "
      "VALUES (?, 'vento sul', 'mar aberto', 'found', 'itunes', 'https://x/1.jpg', 5)",
      key));
  ASSERT_EQ(Ids(List(kQuery)).back(), "online");

  auto removed = Remove("Vento Sul", "Mar Aberto", "online");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Ids(removed), (std::vector<std::string>{embedded_, cover_, front_, scan_}));
  // The rejected cover is gone rather than hidden, so it does not count here.
  EXPECT_EQ(removed.json["hidden"], 0);
  EXPECT_FALSE(fs::exists(file));
  auto row = core_->Database().QueryRow(
      "SELECT status, source, url, artist, checked FROM album_covers WHERE key = ?", key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "rejected");
  // Source, address and artist stay as they were; of the columns read here, only the status and
  // the check time change.
  EXPECT_EQ(row->Text(1), "itunes");
  EXPECT_EQ(row->Text(2), "https://x/1.jpg");
  EXPECT_EQ(row->Text(3), "vento sul");
  EXPECT_GT(row->Int(4), 5);
  // A rejection is no preference.
  EXPECT_EQ(Stored("Vento Sul", "Mar Aberto"), "");

  auto reset = Call("DELETE", std::string("/api/v1/images/prefs?") + kQuery);
  ASSERT_EQ(reset.status, 200);
  // Resetting the preferences does not bring the cover back, because the rejection was never part
  // of them.
  EXPECT_EQ(Ids(reset), Ids(removed));

  // Without a cover, "online" is no picture of the gallery; nor is "photo"
  // of an album's.
  for (const char* id : {"online", "photo", "folder-000000000000"}) {
    auto gone = Remove("Vento Sul", "Mar Aberto", id);
    EXPECT_EQ(gone.status, 404) << id;
    EXPECT_EQ(Code(gone), "images.notFound") << id;
  }
  // The refused removals must not leave an empty row behind.
  EXPECT_EQ(Stored("Vento Sul", "Mar Aberto"), "");
}

// The artist's picture is read through its own route before and after each change, which shows
// that the route follows the order of the gallery.
TEST_F(PrefsTest, ArtistGalleryOrderAndPhoto) {
  std::string photo = dir_ / ("data/artists/" + artistKey("Vento Sul") + ".jpg");
  Put("green.jpg", "data/artists/" + artistKey("Vento Sul") + ".jpg");
  std::string album = "album-" + hex12(fold("Mar Aberto"));
  auto a = List("artist=Vento%20Sul");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(Ids(a), (std::vector<std::string>{"photo", album}));
  const std::string image = "/api/v1/artists/image?name=Vento%20Sul&online=0";
  EXPECT_TRUE(Call("GET", image).body == galleryFixtureText("green.jpg"));

  // The album first: its picture becomes the artist's.
  auto put = Order("Vento Sul", "", {album, "photo"});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Ids(put), (std::vector<std::string>{album, "photo"}));
  EXPECT_FALSE(put.json.contains("album"));
  auto chosen = Call("GET", image);
  EXPECT_EQ(chosen.status, 200);
  EXPECT_TRUE(chosen.body == galleryFixtureText("cover-jpg.flac.pic"));

  // The album's own choice is its picture in the artist's gallery.
  ASSERT_EQ(Order("Vento Sul", "Mar Aberto", {scan_}).status, 200);
  // The artist's order has not changed: the album still leads under the same id, since that id
  // hashes the title. Only the picture behind the album is another one, and the artist's picture
  // follows it.
  EXPECT_TRUE(Call("GET", image).body == galleryFixtureText("blue.png"));

  // Removing the photo rejects it: its file goes, and a search is due.
  auto removed = Remove("Vento Sul", "", "photo");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Ids(removed), (std::vector<std::string>{album}));
  EXPECT_FALSE(fs::exists(photo));
  auto row = core_->Database().QueryRow("SELECT status FROM artist_images WHERE key = ?",
                                        artistKey("Vento Sul"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "missing");
  // "online" is no picture of an artist's gallery.
  EXPECT_EQ(Remove("Vento Sul", "", "online").status, 404);
}

// Each row is refused at a different stage: a body that does not parse or has a member of the
// wrong type, then missing names, then an unknown album or artist. In the "Nada" row the album is
// reported, not the id.
TEST_F(PrefsTest, BadRequests) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  } cases[] = {
      {"PUT", "/api/v1/images/order", "not json", 400, "api.badJSON"},
      {"PUT", "/api/v1/images/order", R"({"artist":"Vento Sul","album":"Mar Aberto","ids":"x"})",
       400, "api.badJSON"},
      {"PUT", "/api/v1/images/order", R"({"ids":[]})", 400, "images.noName"},
      {"POST", "/api/v1/images/remove", R"({"artist":"Vento Sul","album":"Nada","id":"online"})",
       404, "images.noAlbum"},
      {"DELETE", "/api/v1/images/prefs?artist=Ninguem", "", 404, "images.noArtist"},
      {"DELETE", "/api/v1/images/prefs", "", 400, "images.noName"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.target << " " << c.body;
  }
  // None of the refused requests may have written preferences.
  EXPECT_EQ(Stored("Vento Sul", "Mar Aberto"), "");
}

}  // namespace
}  // namespace sumbra

#include "features/library/metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/base/filesystem.h"
#include "core/base/memfs.h"
#include "core/base/text.h"
#include "features/core.h"
#include "tests/support/testutil.h"
#include "tests/support/unprivileged.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testutil::Exists;
using testutil::ReadText;
using testutil::WriteText;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "data");
    fs::create_directories(tmp_ / "media/Film");
    auto c = Core::Open(tmp_ / "data", kModeEmbedded, "", "");
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
  }
  void TearDown() override {
    if (core_) (void)core_->Close();
  }
  std::string Fallback(const std::string& media_dir) {
    return MetaFallbackDir(tmp_ / "data", media_dir);
  }

  testutil::TempDir tmp_;
  std::unique_ptr<Core> core_;
};

TEST(MetadataNamesTest, BaseAndSuffixes) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"/music/Artist/01 Song.flac", "01 Song", "/music/Artist"},
      {"/films/a.b.mkv", "a.b", "/films"},
      {"/films/README", "README", "/films"},
      {"/films/.hidden", "", "/films"},
      {"/x.y/file", "file", "/x.y"},
      {"/m/a.b\\c", "a.b\\c", "/m"},
      {"/m//n/./o/../p.mp3", "p", "/m/n"},
      {"rel.mp3", "rel", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetaBase(c.path), c.base) << c.path;
    EXPECT_EQ(MetaMediaDir(c.path), c.dir) << c.path;
  }
  struct Suffix {
    const char* s;
    bool ok;
  } suffixes[] = {
      {"poster.jpg", true},          {"poster.json", true},         {"poster.gif", true},
      {"poster.jpeg", false},        {"subtitles.json", true},      {"x0a1b2c3d.srt", true},
      {"fr.x0a1b2c3d.srt", true},    {"pt-BR.x0a1b2c3d.vtt", true}, {"zh-Hant.x0a1b2c3d.ass", true},
      {"fr.x0A1B2C3D.srt", false},   {"fr.x0a1b2c3.srt", false},    {"f.x0a1b2c3d.srt", false},
      {"fr-a.x0a1b2c3d.srt", false}, {"notes.txt", false},          {"trailer.mkv", false},
      {"../poster.jpg", false},      {"poster.jpg/x", false},       {"", false},
  };
  for (const auto& c : suffixes) EXPECT_EQ(IsMetaSuffix(c.s), c.ok) << c.s;
}

TEST_F(MetadataTest, PrimaryAndFallbackPaths) {
  auto [primary, fallback] = core_->metadata().metaDirs("/music/Artist/01 Song.flac");
  EXPECT_EQ(primary, "/music/Artist/.sumbra");
  // The first 16 hex digits of the SHA-1 of the folder text, as sha1sum gives them.
  auto r = testutil::RunCommand("printf %s /music/Artist | sha1sum | cut -c1-16");
  EXPECT_EQ(fallback, tmp_ / "data/metadata/" + std::string(TrimSpace(r.out)));
}

TEST_F(MetadataTest, WriteReadListRemove) {
  std::string film = tmp_ / "media/Film/Film.mkv";
  std::string d = tmp_ / "media/Film";
  EXPECT_TRUE(io::IsNotExist(core_->metadata().readMeta(film, "poster.json").error()));
  EXPECT_EQ(core_->metadata().metaPath(film, "poster.json"), "");

  ASSERT_TRUE(core_->metadata().writeMeta(film, "poster.json", B("{}")));
  EXPECT_EQ(ReadText(d + "/.sumbra/Film.poster.json"), "{}");
  EXPECT_EQ(Listing(d + "/.sumbra"),
            std::vector<std::string>{"Film.poster.json"});  // no temporary file
  struct stat st;
  ASSERT_EQ(::stat((d + "/.sumbra/Film.poster.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Only sidecar names are listed, in name order.
  for (const char* n : {"Film.poster.jpg", "Film.fr.x0a1b2c3d.srt", "Film.notes.txt",
                        "Film.trailer.mkv", "Other.poster.jpg"}) {
    WriteText(d + "/.sumbra/" + n, n);
  }
  fs::create_directories(d + "/.sumbra/Film.subtitles.json");  // a folder is no sidecar
  std::vector<std::string> want = {"fr.x0a1b2c3d.srt", "poster.jpg", "poster.json"};
  EXPECT_EQ(core_->metadata().metaSuffixes(film), want);
  fs::remove(d + "/.sumbra/Film.subtitles.json");

  // Removing every sidecar of the film keeps the folder while it holds others.
  core_->metadata().removeAllMeta(film);
  EXPECT_EQ(Listing(d + "/.sumbra"),
            (std::vector<std::string>{"Film.notes.txt", "Film.trailer.mkv", "Other.poster.jpg"}));
  fs::remove(d + "/.sumbra/Film.notes.txt");
  fs::remove(d + "/.sumbra/Film.trailer.mkv");
  core_->metadata().removeMeta(tmp_ / "media/Film/Other.avi", "poster.jpg");
  EXPECT_FALSE(Exists(d + "/.sumbra"));  // the last sidecar took the folder with it
}

TEST_F(MetadataTest, BothFoldersListedOnceReadFromPrimary) {
  std::string film = tmp_ / "media/Film/Film.mkv";
  std::string fb = Fallback(tmp_ / "media/Film");
  fs::create_directories(fb);
  WriteText(fb + "/Film.poster.json", "fallback");
  WriteText(fb + "/Film.subtitles.json", "[]");
  fs::create_directories(tmp_ / "media/Film/.sumbra");
  WriteText(tmp_ / "media/Film/.sumbra/Film.poster.json", "primary");
  EXPECT_EQ(core_->metadata().metaSuffixes(film),
            (std::vector<std::string>{"poster.json", "subtitles.json"}));
  EXPECT_EQ(S(*core_->metadata().readMeta(film, "poster.json")), "primary");
  EXPECT_EQ(S(*core_->metadata().readMeta(film, "subtitles.json")), "[]");
  // A successful primary write leaves the primary copy the only one.
  ASSERT_TRUE(core_->metadata().writeMeta(film, "subtitles.json", B("[1]")));
  EXPECT_FALSE(Exists(fb + "/Film.subtitles.json"));
  core_->metadata().removeMeta(film, "poster.json");
  EXPECT_FALSE(Exists(fb));  // emptied fallback folder removed
}

TEST_F(MetadataTest, LegacyFolderTakenOverOnFirstUse) {
  std::string d = tmp_ / "media/Film";
  fs::create_directories(d + "/.dravik");
  WriteText(d + "/.dravik/Film.poster.json", "old");
  // Concurrent first uses agree on one folder.
  std::vector<std::thread> ts;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; i++) ts.emplace_back([&, i] { got[i] = core_->metadata().metaDir(d); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, d + "/.sumbra");
  EXPECT_FALSE(Exists(d + "/.dravik"));
  EXPECT_EQ(S(*core_->metadata().readMeta(d + "/Film.mkv", "poster.json")), "old");
  ASSERT_TRUE(core_->metadata().writeMeta(d + "/Film.mkv", "poster.jpg", B("jpg")));
  EXPECT_TRUE(Exists(d + "/.sumbra/Film.poster.jpg"));

  // Both present: `.sumbra` is used and `.dravik` left alone.
  std::string e = tmp_ / "media/Other";
  fs::create_directories(e + "/.dravik");
  fs::create_directories(e + "/.sumbra");
  EXPECT_EQ(core_->metadata().metaDir(e), e + "/.sumbra");
  EXPECT_TRUE(Exists(e + "/.dravik"));
}

TEST_F(MetadataTest, MoveFollowsTheMedia) {
  std::string from = tmp_ / "media/Film/Film.mkv";
  fs::create_directories(tmp_ / "media/New");
  std::string to = tmp_ / "media/New/Renamed.mkv";
  ASSERT_TRUE(core_->metadata().writeMeta(from, "poster.json", B("p")));
  ASSERT_TRUE(core_->metadata().writeMeta(from, "fr.x0a1b2c3d.srt", B("s")));
  ASSERT_TRUE(core_->metadata().moveMeta(from, to));
  EXPECT_TRUE(core_->metadata().metaSuffixes(from).empty());
  EXPECT_EQ(core_->metadata().metaSuffixes(to),
            (std::vector<std::string>{"fr.x0a1b2c3d.srt", "poster.json"}));
  EXPECT_EQ(S(*core_->metadata().readMeta(to, "poster.json")), "p");
  EXPECT_FALSE(Exists(tmp_ / "media/Film/.sumbra"));

  // A change of extension only keeps the sidecars (they already have their names).
  std::string remuxed = tmp_ / "media/New/Renamed.mp4";
  ASSERT_TRUE(core_->metadata().moveMeta(to, remuxed));
  EXPECT_EQ(S(*core_->metadata().readMeta(remuxed, "poster.json")), "p");
  EXPECT_EQ(core_->metadata().metaSuffixes(remuxed).size(), 2u);
}

TEST_F(MetadataTest, FailedWriteLeavesNoTemporaryFile) {
  std::string folder = tmp_ / "w";
  fs::create_directories(folder + "/target/inside");  // a name that a rename cannot replace
  auto st = writeFileIn(io::SystemFileSystem(), folder, "target", B("x"));
  EXPECT_FALSE(st);
  EXPECT_EQ(Listing(folder), std::vector<std::string>{"target"});
  ASSERT_TRUE(writeFileIn(io::SystemFileSystem(), folder + "/a/b", "f", B("y")));  // parents made
  EXPECT_EQ(ReadText(folder + "/a/b/f"), "y");
}

// The store works through the file system the Core was given: in memory,
// every file it touches can be named, and a failed write halfway leaves
// nothing behind.
TEST(MetadataSeamTest, WritesThroughTheGivenFileSystem) {
  testutil::TempDir tmp;
  auto mem = std::make_unique<io::MemoryFileSystem>();
  io::MemoryFileSystem& files = *mem;
  files.AddFile("/music/Artist/01 Song.flac", "audio");
  auto c = Core::Open(tmp / "data", kModeEmbedded, "", "", std::move(mem));
  ASSERT_TRUE(c) << c.error().Text();
  MetadataStore& store = (*c)->metadata();
  const std::string song = "/music/Artist/01 Song.flac";

  ASSERT_TRUE(store.writeMeta(song, "poster.json", B("{}")));
  EXPECT_EQ(files.Content("/music/Artist/.sumbra/01 Song.poster.json"), "{}");

  // The rename of the primary write fails: the sidecar goes to the data
  // folder's fallback, and no temporary file is left in either folder.
  files.FailNth(io::FsOp::kRename, 1);
  ASSERT_TRUE(store.writeMeta(song, "subtitles.json", B("[]")));
  std::string fallback = MetaFallbackDir(tmp / "data", "/music/Artist");
  EXPECT_EQ(files.Content(fallback + "/01 Song.subtitles.json"), "[]");
  EXPECT_FALSE(files.Exists("/music/Artist/.sumbra/01 Song.subtitles.json"));
  for (const std::string& p : files.Paths()) {
    EXPECT_EQ(p.find(".tmp-"), std::string::npos) << p;
  }
  EXPECT_EQ(store.metaSuffixes(song), (std::vector<std::string>{"poster.json", "subtitles.json"}));

  files.ClearCalls();
  store.removeAllMeta(song);
  std::vector<std::string> removed;
  for (const io::FsCall& call : files.Calls()) {
    if (call.ok && (call.op == io::FsOp::kRemove || call.op == io::FsOp::kRemoveDir)) {
      removed.push_back(call.path);
    }
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"/music/Artist/.sumbra/01 Song.poster.json",
                                               "/music/Artist/.sumbra",
                                               fallback + "/01 Song.subtitles.json", fallback}));
  EXPECT_FALSE(files.Exists("/music/Artist/.sumbra"));
  EXPECT_FALSE(files.Exists(fallback));
  EXPECT_TRUE(files.Exists(song));
  (void)(*c)->Close();
}

TEST_F(MetadataTest, ConcurrentWritesOfOneSidecarStayWhole) {
  std::string film = tmp_ / "media/Film/Film.mkv";
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      std::string body(4096, char('a' + i));
      for (int k = 0; k < 10; k++)
        EXPECT_TRUE(core_->metadata().writeMeta(film, "poster.json", B(body)));
    });
  }
  for (auto& t : ts) t.join();
  std::string got = S(*core_->metadata().readMeta(film, "poster.json"));
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got, std::string(4096, got[0]));
  EXPECT_EQ(Listing(tmp_ / "media/Film/.sumbra"), std::vector<std::string>{"Film.poster.json"});
}

// A media folder that cannot be written (for root too): its write bits off
// while this thread has no permission override.
TEST_F(MetadataTest, ReadOnlyMediaFolderFallsBackToTheDataFolder) {
  std::string d = tmp_ / "media/Film";
  std::string film = d + "/Film.mkv";
  std::string fb = Fallback(d);
  ASSERT_EQ(::chmod(d.c_str(), 0555), 0);
  {
    testutil::WithoutPermissionOverride unprivileged;
    bool read_only = unprivileged.ok() && ::faccessat(AT_FDCWD, d.c_str(), W_OK, AT_EACCESS) != 0;
    if (read_only) {
      EXPECT_TRUE(core_->metadata().writeMeta(film, "poster.json", B("ro")));
      EXPECT_EQ(core_->metadata().metaPath(film, "poster.json"), fb + "/Film.poster.json");
      EXPECT_FALSE(Exists(d + "/.sumbra"));
    }
    ::chmod(d.c_str(), 0755);
    if (!read_only) GTEST_SKIP() << "permission bits do not stop this test's writes";
  }
  EXPECT_EQ(ReadText(fb + "/Film.poster.json"), "ro");
  // Writable again: the next write goes beside the media and the data
  // folder's copy goes away.
  EXPECT_EQ(S(*core_->metadata().readMeta(film, "poster.json")), "ro");
  ASSERT_TRUE(core_->metadata().writeMeta(film, "poster.json", B("rw")));
  EXPECT_EQ(ReadText(d + "/.sumbra/Film.poster.json"), "rw");
  EXPECT_FALSE(Exists(fb + "/Film.poster.json"));
}

TEST(MetadataLegacyFoldersTest, HasLegacyMetadata) {
  testutil::TempDir dir;
  EXPECT_FALSE(hasLegacyMetadata(dir.path()));
  WriteText(dir / "subtitles", "");  // any kind of entry counts
  EXPECT_TRUE(hasLegacyMetadata(dir.path()));
}

}  // namespace
}  // namespace sumbra

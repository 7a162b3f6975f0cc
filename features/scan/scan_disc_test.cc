#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/ctx.h"
#include "features/scan/scan.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testing::ExpectCounts;

class ScanDiscTest : public testing::ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    if (!fs::exists(Disc("Film.iso"))) GTEST_SKIP() << "no DVD fixtures in " << Disc("");
  }
  static std::string Disc(const std::string& name) {
    return testutil::FixtureDir("dvd") + "/" + name;
  }

  // Copies a disc of the fixture set (a file or a folder tree) under the library.
  std::string Put(const std::string& fixture, const std::string& rel) {
    std::string to = Lib() + "/" + rel;
    fs::create_directories(fs::path(to).parent_path());
    fs::copy(Disc(fixture), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return to;
  }

  static int64_t Size(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_size;
  }
  // Puts back a modification time, so that a changed file looks unchanged.
  static void SetMtime(const std::string& path, timespec m) {
    timespec t[2] = {{0, UTIME_OMIT}, m};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
  }
  static timespec Mtime(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
  }
};

// The fixture disc has one title of 300 s (the film) and two short extras:
// one row for the film, from a folder and from an image alike.
TEST_F(ScanDiscTest, FolderAndImageGiveOneRowPerMainTitle) {
  std::string folder = Put("Films/Film", "Films/Film") + "/VIDEO_TS";
  std::string iso = Put("Film.iso", "Film.iso");
  std::string bare = Put("Films/Film", "Movie") + "/VIDEO_TS";
  ExpectCounts(MustScan(), 3, 0, 0, 0);
  EXPECT_EQ(Count(), 3);

  struct Case {
    std::string disc, format, genre, title;
    int64_t size;
  } cases[] = {
      {folder, "video_ts", "Films", "Film", Size(folder + "/VIDEO_TS.IFO")},
      {iso, "iso", "", "Film", Size(iso)},
      {bare, "video_ts", "", "Movie", Size(bare + "/VIDEO_TS.IFO")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disc);
    Track t = Row(c.disc + "#1");
    ASSERT_NE(t.id, 0);
    EXPECT_EQ(t.mediaType, "video");
    EXPECT_EQ(t.format, c.format);
    EXPECT_EQ(t.file, c.disc);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.genre, c.genre);
    EXPECT_EQ(t.year, 0);
    EXPECT_EQ(t.trackNumber, 1);
    EXPECT_EQ(t.videoCodec, "mpeg2video");
    EXPECT_EQ(t.audioCodec, "ac3");
    EXPECT_EQ(t.width, 720);
    EXPECT_EQ(t.height, 576);
    EXPECT_NEAR(t.durationMs, 300000, 1000);
    EXPECT_EQ(t.size, c.size);
  }
}

TEST_F(ScanDiscTest, ImagesWithoutDVDAndBrokenImages) {
  Put("not_dvd.iso", "Plain.iso");
  std::string cut = Put("truncated.iso", "Cut.iso");
  ScanResult r = MustScan();
  ExpectCounts(r, 0, 0, 0, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind(cut, 0), 0u) << r.errors[0];
  EXPECT_EQ(Count(), 0);
}

// An unchanged disc is not opened again: a disc damaged behind an unchanged
// size and time keeps its rows without a failure. A new time reads it again.
TEST_F(ScanDiscTest, UnchangedDiscsAreNotOpened) {
  std::string folder = Put("Films/Film", "Films/Film") + "/VIDEO_TS";
  std::string iso = Put("Film.iso", "Film.iso");
  ExpectCounts(MustScan(), 2, 0, 0, 0);
  int64_t id = Row(iso + "#1").id;

  timespec was = Mtime(iso);
  fs::resize_file(iso, 0);
  fs::resize_file(iso, Size(Disc("Film.iso")));
  SetMtime(iso, was);
  fs::remove(folder + "/VTS_01_0.IFO");
  ExpectCounts(MustScan(), 0, 0, 0, 0);
  EXPECT_EQ(Row(iso + "#1").id, id);

  // A disc that can no longer be read keeps its rows and counts as failed.
  SetMtime(iso, {was.tv_sec + 10, 0});
  ExpectCounts(MustScan(), 0, 0, 0, 1);
  EXPECT_EQ(Row(iso + "#1").id, id);

  fs::copy_file(Disc("Film.iso"), iso, fs::copy_options::overwrite_existing);
  SetMtime(iso, {was.tv_sec + 20, 0});
  ExpectCounts(MustScan(), 0, 1, 0, 0);
  EXPECT_EQ(Row(iso + "#1").id, id);
}

// A title taken out of the library stays out scan after scan, whether its
// disc changed or not.
TEST_F(ScanDiscTest, ExcludedTitlesStayOut) {
  std::string iso = Put("Film.iso", "Film.iso");
  std::string folder = Put("Films/Film", "Films/Film") + "/VIDEO_TS";
  ExpectCounts(MustScan(), 2, 0, 0, 0);
  for (const std::string& disc : {iso, folder}) {
    ASSERT_TRUE(core_->Database().Exec(
        "INSERT INTO excluded (path, library_id, removed) VALUES (?, ?, '2024-01-01T00:00:00Z')",
        disc + "#1", lib_));
  }
  ExpectCounts(MustScan(), 0, 0, 2, 0);
  for (int i = 0; i < 2; ++i) {
    ExpectCounts(MustScan(), 0, 0, 0, 0);
    EXPECT_EQ(Count(), 0);
    auto left = core_->Database().QueryRow("SELECT COUNT(*) FROM excluded");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->Int(0), 2);
  }
}

// A disc that disappears takes its rows with it.
TEST_F(ScanDiscTest, VanishedDiscsAreRemoved) {
  std::string iso = Put("Film.iso", "Film.iso");
  std::string folder = Put("Films/Film", "Films/Film") + "/VIDEO_TS";
  ExpectCounts(MustScan(), 2, 0, 0, 0);
  fs::remove(iso);
  fs::remove_all(Lib() + "/Films");
  ExpectCounts(MustScan(), 0, 0, 2, 0);
  EXPECT_EQ(Count(), 0);
}

}  // namespace
}  // namespace sumbra

/*
 * Checks rewriting a file from a list of literal and copied pieces, and reading ranges that reach
 * outside the data. The rewrite tests run on real paths in a temporary directory and then look at
 * what is on disk, some also checking that no file with .tmp added to its name remains. The read
 * tests use an in-memory file, where a range outside the data gives fewer bytes or none, not an
 * error.
 */
#include "core/tags/id3_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testutil.h"

namespace sumbra::tags {
namespace {

using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Id3Rewrite, WritesPiecesAndCutsRangesAtTheEnd) {
  TempDir dir;
  std::string p = dir / "a.mp3";
  WriteBytes(p, B("0123456789"));
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // Copy takes an offset and a length in the ten-byte source: (2, 3) gives 234, while (-5, 4) ends
  // before byte 0 and (20, 4) starts past the end, so both give nothing.
  std::vector<Id3Piece> pieces = {
      Id3Piece::Bytes(B("<")), Id3Piece::Copy(2, 3),    Id3Piece::Bytes({}),
      Id3Piece::Copy(-5, 4),   Id3Piece::Copy(8, 100),  // past the end: copies 2
      Id3Piece::Copy(20, 4),   Id3Piece::Bytes(B(">")),
  };
  ASSERT_TRUE(Id3Rewrite(p, pieces, InPlace(p)));
  EXPECT_EQ(ReadBytes(p), B("<23489>"));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(testutil::Exists(p + ".tmp"));
}

TEST(Id3Rewrite, StreamsLargeCopies) {
  TempDir dir;
  std::string p = dir / "big.mp3";
  std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
  // The first term repeats every 256 bytes; the second adds 1 every 2048. A block taken from 4096
  // bytes too far on would thus differ by 2 in each byte, where a plain repeating pattern would
  // still match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 11));
  WriteBytes(p, data);
  ASSERT_TRUE(Id3Rewrite(p, {Id3Piece::Bytes(B("ID")), Id3Piece::Copy(0, int64_t(data.size()))},
                         InPlace(p)));
  auto got = ReadBytes(p);
  ASSERT_EQ(got.size(), data.size() + 2);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 2));
}

TEST(Id3Rewrite, FailedRenameLeavesSourceAndNoTemporaryFile) {
  // A directory can be opened and measured, but a file cannot be renamed
  // over it: the rename is the step that fails.
  TempDir dir;
  std::string d = dir / "album.mp3";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  WriteBytes(d + "/keep", B("x"));
  Status st = Id3Rewrite(d, {Id3Piece::Bytes(B("new"))}, InPlace(d));
  EXPECT_FALSE(st);
  EXPECT_FALSE(testutil::Exists(d + ".tmp"));
  EXPECT_EQ(ReadBytes(d + "/keep"), B("x"));
}

TEST(Id3Rewrite, DoesNotFollowALinkPlantedAtTheTemporaryName) {
  TempDir dir;
  std::string p = dir / "a.mp3";
  std::string victim = dir / "victim";
  WriteBytes(p, B("audio"));
  WriteBytes(victim, B("precious"));
  // If the rewrite opened this name and followed the link, its output would land in the victim
  // file, whose bytes are compared at the end.
  ASSERT_EQ(::symlink(victim.c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_TRUE(Id3Rewrite(p, {Id3Piece::Bytes(B("new")), Id3Piece::Copy(0, 5)}, InPlace(p)));
  EXPECT_EQ(ReadBytes(p), B("newaudio"));
  EXPECT_EQ(ReadBytes(victim), B("precious"));
}

TEST(Id3Rewrite, MissingSourceIsReturned) {
  TempDir dir;
  Status st = Id3Rewrite(dir / "none.mp3", {Id3Piece::Bytes(B("x"))}, InPlace(dir / "none.mp3"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(io::IsNotExist(st.error()));
  EXPECT_FALSE(testutil::Exists(dir / "none.mp3.tmp"));
}

TEST(RewriteFile, BodyErrorRemovesTemporaryFile) {
  TempDir dir;
  std::string p = dir / "a.flac";
  WriteBytes(p, B("old"));
  Status st = RewriteFile(p, 0644, [](TempWriter& w) -> Status {
    // Output is written before the body fails, so the cleanup is tried after a write and not just
    // on a new file.
    if (Status s = w.Write(std::vector<uint8_t>(100, 1)); !s) return s;
    return Error::Plain("boom");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "boom");
  EXPECT_EQ(ReadBytes(p), B("old"));
  EXPECT_FALSE(testutil::Exists(p + ".tmp"));
}

TEST(Id3Src, ReadsAreBoundedBySize) {
  auto f = io::MemoryFile(B("abcdef"));
  Id3Src src(*f, 4);  // a size smaller than the data: reads stop there
  EXPECT_EQ(src.At(2, 10), B("cd"));
  EXPECT_TRUE(src.At(4, 1).empty());
  EXPECT_TRUE(src.At(-1, 3).empty());
  EXPECT_TRUE(src.At(0, 0).empty());
}

TEST(Id3ReadAt, EndOfFileIsAShortRead) {
  auto f = io::MemoryFile(B("abcdef"));
  auto r = Id3ReadAt(*f, 4, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, B("ef"));
  // Starting past the end still succeeds, with an empty result.
  auto past = Id3ReadAt(*f, 10, 3);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  auto neg = Id3ReadAt(*f, -1, 3);
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->empty());
  (void)f->Close();
  EXPECT_FALSE(Id3ReadAt(*f, 0, 3));  // other read errors are returned
}

}  // namespace
}  // namespace sumbra::tags

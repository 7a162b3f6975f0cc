/*
 * Checks which attached picture a Matroska file yields and which error it gives when there is
 * none. Real fixtures go through MatroskaCover by path, while small files assembled element by
 * element go through matroskaCover in memory. The builders nest: Attached makes one attachment,
 * Attachments wraps several, and WithSeek puts them behind a cluster with a SeekHead entry aimed
 * at them. The last test cuts a fixture at every length to see that no partial picture comes out.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/probe/probe.h"
#include "core/probe/probe_testutil.h"
#include "core/probe/readers.h"
#include "tests/support/testutil.h"

namespace sumbra::probe {
namespace {

using testing::Bytes;
using testing::El;
using testing::SpanFile;
using testing::UInt;

std::string AttachmentFixture(const std::string& name) {
  return testutil::FixtureDir("probe") + "/" + name;
}

// The picture must come back byte for byte, and its type from the attachment's own MIME field.
TEST(MatroskaCover, AttachedAfterClustersIsFoundThroughSeekHead) {
  auto cover = MatroskaCover(AttachmentFixture("cover_after.mkv"));
  ASSERT_TRUE(cover) << cover.error().Text();
  EXPECT_EQ(cover->mime, "image/jpeg");
  EXPECT_EQ(cover->data, testutil::ReadBytes(AttachmentFixture("cover.jpg")));
}

TEST(MatroskaCover, FixtureErrors) {
  struct Case {
    const char* file;
    const char* err;
  };
  // One file for each stage that can fail: attachments without an image, a Matroska file without
  // attachments, and another container altogether.
  const Case cases[] = {{"fonts_only.mkv", "mkv.noAttachedImage"},
                        {"av.mkv", "mkv.noAttachment"},
                        {"moov_first.mp4", "mkv.notMatroska"}};
  for (const auto& c : cases) {
    auto cover = MatroskaCover(AttachmentFixture(c.file));
    ASSERT_FALSE(cover) << c.file;
    EXPECT_TRUE(msg::Is(cover.error(), c.err)) << c.file << ": " << cover.error().Text();
  }
  // A missing file keeps its file system error instead of turning into a "mkv." one.
  EXPECT_TRUE(io::IsNotExist(MatroskaCover(AttachmentFixture("absent.mkv")).error()));
}

TEST(MatroskaCover, Ranks) {
  // "cover.land.png" and "cover_land.jpg" differ only in the character after "cover", yet rank 0
  // and 2, because the "cover." prefix is tested before "land".
  const std::pair<const char*, int> cases[] = {
      {"cover.jpg", 0},
      {"cover.land.png", 0},
      {"poster.jpg", 1},
      {"front_cover.png", 1},
      {"cover_land.jpg", 2},
      {"small_cover.jpg", 2},
      {"small_cover_land.jpg", 2},
      {"folder.jpg", 3},
      {"", 3},
      {"small_poster.jpg", 1},
  };
  for (auto [name, rank] : cases) EXPECT_EQ(coverRank(name), rank) << name;
}

const std::string kAttachmentHeader = El(0x1A45DFA3, El(0x4282, "matroska"));
// The payload is filler: the search stops at the cluster's ID and does not look inside.
const std::string kAttachmentCluster = El(0x1F43B675, std::string(40, '\x55'));

// An empty name leaves the FileName element out altogether, which is how the "no FileName" case is
// made.
std::string Attached(const std::string& name, const std::string& mime, const std::string& data) {
  return El(0x61A7, (name.empty() ? "" : El(0x466E, name)) + El(0x4660, mime) + El(0x465C, data));
}
std::string Attachments(const std::string& files) { return El(0x1941A469, files); }
// A SeekHead of one entry whose position is counted from the segment's data.
std::string SeekHead(uint32_t id, uint64_t pos) {
  // The ID and position have fixed widths, 4 and 8 bytes, so the length of the SeekHead does not
  // depend on the values in it.
  return El(0x114D9B74, El(0x4DBB, El(0x53AB, UInt(id, 4)) + El(0x53AC, UInt(pos, 8))));
}
// The segment's data holds a SeekHead (fixed 29 bytes), an Info and a
// cluster; what follows is placed after the cluster.
std::string WithSeek(uint32_t id, const std::string& after, int64_t delta = 0) {
  const std::string info = El(0x1549A966, "");
  // The position to store depends on the SeekHead's own length, so that length is measured first
  // on one filled with zeros.
  size_t seekLen = SeekHead(0, 0).size();
  // `delta` shifts the target away from `after`. A negative one wraps when cast to unsigned, and
  // the addition wraps back: minus the cluster's size lands on the cluster itself.
  uint64_t pos = seekLen + info.size() + kAttachmentCluster.size() + static_cast<uint64_t>(delta);
  return kAttachmentHeader +
         El(0x18538067, SeekHead(id, pos) + info + kAttachmentCluster + after, true);
}

// Passes the length of the bytes as the file size, so a case is cut short simply by giving fewer
// bytes.
Result<Cover> ParseCover(const std::string& data) {
  auto b = Bytes(data);
  SpanFile f(b);
  return matroskaCover(f, static_cast<int64_t>(b.size()));
}

TEST(MatroskaCover, Structures) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0jpeg";
  // The best name stands third, after ranks 2 and 1 and before another 1, so taking the first or
  // last picture would fail. "Poster.JPG" also needs its name lowered to rank at all.
  const std::string all = Attached("small_cover.jpg", "image/jpeg", "small") +
                          Attached("Poster.JPG", "image/jpeg", "poster") +
                          Attached("cover.jpg", "image/jpeg", jpeg) +
                          Attached("poster2.jpg", "image/jpeg", "poster2");
  struct Case {
    const char* name;
    std::string data;
    // An empty `err` means success, with `want` and `mime` compared; otherwise it holds a message
    // id or the error's whole text.
    std::string want, mime, err;
  };
  // Two cases write the FileData header by hand, to declare more than they hold. The 8-byte size
  // 01 00 00 00 01 00 00 01 reads as 16,777,217, one above the limit, so the picture is dropped as
  // a candidate. The size byte 0x90 reads as 16 with one byte following, so that picture is chosen
  // and then fails as a short read.
  const Case cases[] = {
      {"before the clusters",
       kAttachmentHeader + El(0x18538067, Attachments(all) + kAttachmentCluster), jpeg,
       "image/jpeg", ""},
      {"through the SeekHead", WithSeek(0x1941A469, Attachments(all)), jpeg, "image/jpeg", ""},
      {"first of equal rank",
       WithSeek(0x1941A469, Attachments(Attached("a_poster.png", "image/png", "one") +
                                        Attached("front_cover.png", "image/png", "two"))),
       "one", "image/png", ""},
      {"upper-case MIME type",
       WithSeek(0x1941A469, Attachments(Attached("x.jpg", "IMAGE/JPEG", "pic"))), "pic",
       "image/jpeg", ""},
      {"no FileName", WithSeek(0x1941A469, Attachments(Attached("", "image/webp", "pic"))), "pic",
       "image/webp", ""},
      {"no SeekHead entry", WithSeek(0x1254C367, Attachments(all)), "", "", "mkv.noAttachment"},
      {"after the first cluster without SeekHead",
       kAttachmentHeader + El(0x18538067, kAttachmentCluster + Attachments(all)), "", "",
       "mkv.noAttachment"},
      {"SeekHead to a cluster",
       WithSeek(0x1941A469, Attachments(all), -static_cast<int64_t>(kAttachmentCluster.size())), "",
       "", "mkv.badAttachments"},
      {"SeekHead past the end", WithSeek(0x1941A469, Attachments(all), 1 << 20), "", "",
       "mkv.badAttachments"},
      {"SeekHead to unknown size",
       WithSeek(0x1941A469, El(0x1941A469, Attached("c.jpg", "image/jpeg", "x"), true)), "", "",
       "mkv.badAttachments"},
      {"fonts only", WithSeek(0x1941A469, Attachments(Attached("f.ttf", "font/ttf", "font"))), "",
       "", "mkv.noAttachedImage"},
      {"empty picture", WithSeek(0x1941A469, Attachments(Attached("cover.jpg", "image/jpeg", ""))),
       "", "", "mkv.noAttachedImage"},
      {"picture above 16 MiB",
       WithSeek(0x1941A469,
                Attachments(
                    El(0x61A7, El(0x4660, "image/jpeg") +
                                   std::string("\x46\x5C\x01\x00\x00\x00\x01\x00\x00\x01", 10)))),
       "", "", "mkv.noAttachedImage"},
      {"picture past the end",
       WithSeek(0x1941A469, Attachments(El(0x61A7, El(0x4660, "image/png") +
                                                       std::string("\x46\x5C\x90\x00", 4)))),
       "", "", "unexpected EOF"},
      {"not matroska", "\x1A\x45\xDF", "", "", "mkv.notMatroska"},
      {"segment missing", kAttachmentHeader + kAttachmentCluster, "", "", "mkv.segmentMissing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cover = ParseCover(c.data);
    if (!c.err.empty()) {
      ASSERT_FALSE(cover);
      // The short read is recognised by its text, "unexpected EOF", the other failures by their
      // id.
      EXPECT_TRUE(msg::Is(cover.error(), c.err) || cover.error().Text() == c.err)
          << cover.error().Text();
      continue;
    }
    ASSERT_TRUE(cover) << cover.error().Text();
    EXPECT_EQ(std::string(cover->data.begin(), cover->data.end()), c.want);
    EXPECT_EQ(cover->mime, c.mime);
  }
}

TEST(MatroskaCover, TruncatedPrefixes) {
  auto data = testutil::ReadBytes(AttachmentFixture("cover_after.mkv"));
  ASSERT_FALSE(data.empty());
  // A prefix that ends inside the attachments may offer a lesser picture
  // that it holds whole; only the whole file offers the cover.
  const std::vector<std::vector<uint8_t>> pictures = {
      testutil::ReadBytes(AttachmentFixture("cover.jpg")),
      testutil::ReadBytes(AttachmentFixture("poster.jpg")),
      testutil::ReadBytes(AttachmentFixture("small_cover.png"))};
  size_t found = 0;
  // Runs up to and including the full length, so the last round reads the whole file.
  for (size_t n = 0; n <= data.size(); ++n) {
    // The prefix's length is also given as the file size, as it would be for a file really cut
    // there.
    SpanFile f(std::span<const uint8_t>(data).first(n));
    auto cover = matroskaCover(f, static_cast<int64_t>(n));
    if (!cover) continue;
    ++found;
    // A cut may fail or give a lesser picture, but what it gives must equal one of the three
    // whole.
    ASSERT_NE(std::find(pictures.begin(), pictures.end(), cover->data), pictures.end()) << n;
    if (n == data.size()) {
      EXPECT_EQ(cover->data, pictures[0]);
    }
  }
  // Without a lower bound the loop would also pass if every prefix failed; the upper one limits
  // how many cuts may still give a picture.
  EXPECT_GE(found, 1u);
  EXPECT_LT(found, 1000u);
}

}  // namespace
}  // namespace sumbra::probe

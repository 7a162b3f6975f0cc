#include <gtest/gtest.h>

#include <random>

#include "core/base/io.h"
#include "core/base/io_walk.h"

namespace sumbra::io {
namespace {

// Counts the reads that reach the wrapped file.
class Counting final : public ReadableFile {
 public:
  explicit Counting(std::unique_ptr<ReadableFile> f, int* reads)
      : f_(std::move(f)), reads_(reads) {}
  ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    ++*reads_;
    return f_->ReadAt(dst, off);
  }
  ReadResult Read(std::span<uint8_t> dst) override { return f_->Read(dst); }
  Result<int64_t> Seek(int64_t off, Whence w) override { return f_->Seek(off, w); }
  Result<int64_t> Size() override { return f_->Size(); }
  Status Close() override { return f_->Close(); }
  const std::string& Name() const override { return f_->Name(); }

 private:
  std::unique_ptr<ReadableFile> f_;
  int* reads_;
};

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + i / 251);
  return b;
}

// Every read through the cache gives what the file itself gives: the same
// bytes, the same count and the end of the file at the same place, whether
// the cache asks the size itself or is given it (its last block then asks
// for no more than is left), and whether its blocks are its own or come
// from a pool that every cache before it used: a block handed on never shows
// the bytes of the file that had it.
TEST(ReadAheadTest, AnswersAsTheFileItself) {
  std::mt19937 rng(7);
  BlockPool pool(64);
  for (bool pooled : {false, true}) {
    for (bool given : {false, true}) {
      for (size_t size : {0, 1, 63, 64, 65, 1000, 4099}) {
        auto data = Bytes(size);
        // Another file's bytes each time, so that a stale block shows.
        for (uint8_t& b : data) b = static_cast<uint8_t>(b + size);
        auto plain = MemoryFile(data, "f");
        std::optional<int64_t> known = given ? std::optional<int64_t>(size) : std::nullopt;
        auto cached = pooled ? ReadAhead(MemoryFile(data, "f"), pool, 3, known)
                             : ReadAhead(MemoryFile(data, "f"), 64, 3, known);
        if (!given && size % 2 == 1) {
          ASSERT_TRUE(cached->Size());  // known before the reads
        }
        for (int i = 0; i < 400; ++i) {
          int64_t off = static_cast<int64_t>(rng() % (size + 80));
          size_t len = rng() % 200;
          std::vector<uint8_t> a(len), b(len);
          if (i % 3 == 0) {
            ASSERT_EQ(*plain->Seek(off, Whence::kStart), *cached->Seek(off, Whence::kStart));
            ReadResult ra = plain->Read(a), rb = cached->Read(b);
            ASSERT_EQ(ra.n, rb.n) << size << " " << off << " " << len;
            ASSERT_EQ(Is(ra.err, Eof()), Is(rb.err, Eof()));
            ASSERT_EQ(*plain->Seek(0, Whence::kCurrent), *cached->Seek(0, Whence::kCurrent));
          } else {
            ReadResult ra = plain->ReadAt(a, off), rb = cached->ReadAt(b, off);
            ASSERT_EQ(ra.n, rb.n) << size << " " << off << " " << len;
            ASSERT_EQ(bool(ra.err), bool(rb.err));
            ASSERT_EQ(Is(ra.err, Eof()), Is(rb.err, Eof()));
          }
          ASSERT_EQ(a, b);
        }
        auto end = cached->Seek(-10, Whence::kEnd);
        EXPECT_EQ(bool(end), size >= 10);
        if (end) {
          EXPECT_EQ(*end, static_cast<int64_t>(size) - 10);
        }
        EXPECT_EQ(*cached->Size(), static_cast<int64_t>(size));
        // The others go back when destroyed.
        if (size % 2 == 0) {
          EXPECT_TRUE(cached->Close());
        }
      }
    }
  }
}

TEST(ReadAheadTest, SmallReadsCostOneReadPerBlock) {
  int reads = 0;
  auto f = ReadAhead(std::make_unique<Counting>(MemoryFile(Bytes(100000), "f"), &reads), 4096, 4);
  uint8_t b[16];
  for (int64_t off = 0; off < 4096; off += 16) ASSERT_FALSE(f->ReadAt(b, off).err);
  for (int64_t off = 100000 - 128; off < 100000; off += 16) ASSERT_FALSE(f->ReadAt(b, off).err);
  EXPECT_EQ(reads, 2);
  std::vector<uint8_t> big(10000);
  ASSERT_FALSE(f->ReadAt(big, 5000).err);  // straight through
  EXPECT_EQ(reads, 3);
  auto all = Bytes(100000);
  EXPECT_EQ(big, std::vector<uint8_t>(all.begin() + 5000, all.begin() + 15000));
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(Is(f->ReadAt(b, 0).err, Closed()));
  EXPECT_TRUE(Is(f->Close().error(), Closed()));
}

}  // namespace
}  // namespace sumbra::io

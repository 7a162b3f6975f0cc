// io::ReadAhead: a block cache in front of a file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "core/base/io.h"
#include "core/base/io_walk.h"

namespace sumbra::io {
namespace {

class CachedFile final : public ReadableFile {
 public:
  CachedFile(std::unique_ptr<ReadableFile> f, size_t block, size_t blocks,
             std::optional<int64_t> size, BlockPool* pool)
      : f_(std::move(f)),
        block_(std::max<size_t>(block, 1)),
        max_(std::max<size_t>(blocks, 1)),
        size_(size),
        pool_(pool) {
    // Most files want a few blocks: more grow the table.
    blocks_.reserve(std::min<size_t>(max_, 8));
  }
  ~CachedFile() override { GiveBack(); }

  ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    if (closed_) return {0, Closed()};
    if (off < 0) return {0, Error::Plain("read " + f_->Name() + ": negative offset")};
    if (dst.size() >= 2 * block_) return f_->ReadAt(dst, off);
    return Walk(dst.size(), off, [&](size_t done, const uint8_t* p, size_t k) {
      std::memcpy(dst.data() + done, p, k);
    });
  }

  ReadResult AppendAt(std::vector<uint8_t>& out, size_t n, int64_t off) override {
    if (closed_ || off < 0 || n >= 2 * block_) return ReadableFile::AppendAt(out, n, off);
    out.reserve(out.size() + n);
    return Walk(n, off,
                [&](size_t, const uint8_t* p, size_t k) { out.insert(out.end(), p, p + k); });
  }

  ReadResult Read(std::span<uint8_t> dst) override {
    if (closed_) return {0, Closed()};
    if (dst.empty()) return {0, Error()};
    ReadResult r = ReadAt(dst, pos_);
    pos_ += static_cast<int64_t>(r.n);
    // As a read of the file itself: what is there comes without an error,
    // the end only when nothing is left.
    if (r.n > 0 && Is(r.err, Eof())) r.err = Error();
    return r;
  }

  Result<int64_t> Seek(int64_t off, Whence whence) override {
    if (closed_) return Closed();
    int64_t base = 0;
    if (whence == Whence::kCurrent) base = pos_;
    if (whence == Whence::kEnd) {
      auto size = Size();
      if (!size) return size.error();
      base = *size;
    }
    int64_t p = base + off;
    if (p < 0) return Error::Plain("seek " + f_->Name() + ": invalid argument");
    pos_ = p;
    return p;
  }

  Result<int64_t> Size() override {
    if (closed_) return Closed();
    if (!size_) {
      auto s = f_->Size();
      if (!s) return s.error();
      size_ = *s;
    }
    return *size_;
  }

  Status Close() override {
    if (closed_) return Closed();
    closed_ = true;
    GiveBack();
    return f_->Close();
  }

  const std::string& Name() const override { return f_->Name(); }

 private:
  struct Block {
    int64_t index = -1;  // none yet
    // A block's room, filled by the read alone: the file's bytes are all a
    // block ever holds, and nothing clears the room before they come.
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;  // bytes read: less than a block where the file ends
    uint64_t used = 0;
  };

  // Hands take(done, bytes, count) the n bytes at off, block by block, as
  // far as the file goes.
  template <typename Take>
  ReadResult Walk(size_t n, int64_t off, Take&& take) {
    size_t done = 0;
    while (done < n) {
      int64_t at = off + static_cast<int64_t>(done);
      int64_t index = at / static_cast<int64_t>(block_);
      auto b = Get(index);
      if (!b) return {done, b.error()};
      size_t within = static_cast<size_t>(at - index * static_cast<int64_t>(block_));
      const Block& data = **b;
      if (within >= data.size) return {done, Eof()};
      size_t k = std::min(n - done, data.size - within);
      take(done, data.data.get() + within, k);
      done += k;
    }
    return {done, Error()};
  }

  Result<const Block*> Get(int64_t index) {
    ++clock_;
    for (Block& b : blocks_) {
      if (b.index == index) {
        b.used = clock_;
        return &b;
      }
    }
    Block* slot;
    if (blocks_.size() < max_) {
      slot = &blocks_.emplace_back();
    } else {
      slot = &*std::min_element(blocks_.begin(), blocks_.end(),
                                [](const Block& a, const Block& b) { return a.used < b.used; });
    }
    if (!slot->data) {
      slot->data =
          pool_ != nullptr ? pool_->Take() : std::make_unique_for_overwrite<uint8_t[]>(block_);
    }
    slot->index = -1;  // until the read succeeds
    const int64_t at = index * static_cast<int64_t>(block_);
    size_t want = block_;
    // Once the size is known, the last block asks for what is left: a read
    // of a whole block would take another call only to meet the end.
    if (size_ && *size_ > at) want = static_cast<size_t>(std::min<int64_t>(*size_ - at, want));
    ReadResult r = f_->ReadAt(std::span(slot->data.get(), want), at);
    if (r.err && !Is(r.err, Eof())) return r.err;
    slot->index = index;
    slot->size = r.n;
    slot->used = clock_;
    return slot;
  }

  void GiveBack() {
    if (pool_ != nullptr) {
      for (Block& b : blocks_) {
        if (b.data) pool_->Give(std::move(b.data));
      }
    }
    blocks_.clear();
  }

  std::unique_ptr<ReadableFile> f_;
  size_t block_;
  size_t max_;
  std::vector<Block> blocks_;
  uint64_t clock_ = 0;
  int64_t pos_ = 0;
  std::optional<int64_t> size_;
  bool closed_ = false;
  BlockPool* pool_;  // where the blocks come from and go back; null: their own
};

}  // namespace

std::unique_ptr<ReadableFile> ReadAhead(std::unique_ptr<ReadableFile> f, size_t block,
                                        size_t blocks, std::optional<int64_t> size) {
  return std::make_unique<CachedFile>(std::move(f), block, blocks, size, nullptr);
}

std::unique_ptr<uint8_t[]> BlockPool::Take() {
  if (free_.empty()) return std::make_unique_for_overwrite<uint8_t[]>(block_);
  std::unique_ptr<uint8_t[]> room = std::move(free_.back());
  free_.pop_back();
  return room;
}

std::unique_ptr<ReadableFile> ReadAhead(std::unique_ptr<ReadableFile> f, BlockPool& pool,
                                        size_t blocks, std::optional<int64_t> size) {
  return std::make_unique<CachedFile>(std::move(f), pool.Block(), blocks, size, &pool);
}

}  // namespace sumbra::io

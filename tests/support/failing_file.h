// A file whose reads at or past an offset fail with a given error while it is
// broken, as a disk or a network share may; for tests of readers' error paths.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/base/io.h"

namespace sumbra::testutil {

class FailingFile final : public io::ReadableFile {
 public:
  // Reads that reach `from` or beyond fail with `err` while `broken` is set.
  FailingFile(std::unique_ptr<io::ReadableFile> inner, int64_t from, Error err, bool broken = true)
      : broken(broken), inner_(std::move(inner)), from_(from), err_(std::move(err)) {}
  bool broken;

  io::ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    if (broken && off + int64_t(dst.size()) > from_) return {0, err_};
    return inner_->ReadAt(dst, off);
  }
  io::ReadResult Read(std::span<uint8_t> dst) override { return inner_->Read(dst); }
  Result<int64_t> Seek(int64_t off, io::Whence w) override { return inner_->Seek(off, w); }
  Result<int64_t> Size() override { return inner_->Size(); }
  Status Close() override { return inner_->Close(); }
  const std::string& Name() const override { return inner_->Name(); }

 private:
  std::unique_ptr<io::ReadableFile> inner_;
  int64_t from_;
  Error err_;
};

}  // namespace sumbra::testutil

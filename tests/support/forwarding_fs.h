// A file system with every call passed through, to the system's or to one
// the test gives, for tests that change one or two of its calls (a listing
// held, a folder changed after it was listed, a rename raced) and leave the
// rest as they are.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/filesystem.h"

namespace sumbra::testutil {

class ForwardingFileSystem : public io::FileSystem {
 public:
  ForwardingFileSystem() : own_(io::PosixFileSystem()), fs_(own_.get()) {}
  // Passes the calls to `to`, which outlives it.
  explicit ForwardingFileSystem(io::FileSystem& to) : fs_(&to) {}

  Result<io::FileInfo> Stat(const std::string& p) override { return fs_->Stat(p); }
  Result<io::FileInfo> Lstat(const std::string& p) override { return fs_->Lstat(p); }
  Result<std::vector<io::DirEntry>> List(const std::string& d, const io::ListOptions& o) override {
    return fs_->List(d, o);
  }
  Result<std::unique_ptr<io::WritableFile>> CreateExclusive(const std::string& p,
                                                            mode_t m) override {
    return fs_->CreateExclusive(p, m);
  }
  Result<std::unique_ptr<io::ReadableFile>> Open(const std::string& p) override {
    return fs_->Open(p);
  }
  Result<std::vector<uint8_t>> ReadFile(const std::string& p, size_t limit) override {
    return fs_->ReadFile(p, limit);
  }
  Status Rename(const std::string& f, const std::string& t) override { return fs_->Rename(f, t); }
  Status RenameNoReplace(const std::string& f, const std::string& t) override {
    return fs_->RenameNoReplace(f, t);
  }
  Status Remove(const std::string& p) override { return fs_->Remove(p); }
  Status RemoveDir(const std::string& p) override { return fs_->RemoveDir(p); }
  Status MakeDir(const std::string& p, mode_t m) override { return fs_->MakeDir(p, m); }
  Result<std::string> RealPath(const std::string& p) override { return fs_->RealPath(p); }

 private:
  std::unique_ptr<io::FileSystem> own_;
  io::FileSystem* fs_;
};

// The real file system, with the first listing of one folder held until the
// test lets it go: a scan is then surely running, in the middle of its walk,
// when the test acts, however loaded the machine. It tells which folders
// were listed.
class HeldListing final : public ForwardingFileSystem {
 public:
  explicit HeldListing(std::string dir) : dir_(std::move(dir)) {}

  bool Listed(const std::string& dir) {
    std::lock_guard lock(mu_);
    return std::find(listed_.begin(), listed_.end(), dir) != listed_.end();
  }

  // Whether the walk reached the listing within a generous time.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Result<std::vector<io::DirEntry>> List(const std::string& d, const io::ListOptions& o) override {
    {
      std::lock_guard lock(mu_);
      listed_.push_back(d);
    }
    if (d == dir_) {
      std::unique_lock lock(mu_);
      if (!held_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
      }
    }
    return ForwardingFileSystem::List(d, o);
  }

 private:
  const std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> listed_;
};

}  // namespace sumbra::testutil

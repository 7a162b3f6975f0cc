#include "core/base/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace sumbra::io {

Status FileSystem::MakeDirs(const std::string& path, mode_t mode) {
  if (IsDir(path)) return Ok();
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Status st = MakeDirs(path.substr(0, slash), mode); !st) return st;
  }
  Status st = MakeDir(path, mode);
  // Another thread may have made it meanwhile.
  if (!st && st.error().Errno() == EEXIST && IsDir(path)) return Ok();
  return st;
}

bool FileSystem::IsDir(const std::string& path) {
  auto info = Stat(path);
  return info && info->IsDir();
}

namespace {

FileType TypeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDir;
  if (S_ISLNK(m)) return FileType::kLink;
  return FileType::kOther;
}

}  // namespace

FileInfo FileInfoOf(const struct stat& st) {
  return FileInfo{TypeOf(st.st_mode),
                  static_cast<mode_t>(st.st_mode & 07777),
                  static_cast<int64_t>(st.st_size),
                  st.st_mtim,
                  static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino)};
}

namespace {

std::string Join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

class PosixWritable final : public WritableFile {
 public:
  PosixWritable(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Status Write(std::span<const uint8_t> data) override {
    if (!fd_.Valid()) return Closed();
    return WriteAll(fd_.Get(), data, name_);
  }
  Status Sync() override {
    if (!fd_.Valid()) return Closed();
    if (::fsync(fd_.Get()) != 0) return Error::Sys("sync", name_, errno);
    return Ok();
  }
  Status Close() override {
    if (!fd_.Valid()) return Closed();
    if (::close(fd_.Release()) != 0) return Error::Sys("close", name_, errno);
    return Ok();
  }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_.Valid() ? fd_.Get() : -1; }

 private:
  UniqueFd fd_;
  std::string name_;
};

class Posix final : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
    return FileInfoOf(st);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Error::Sys("lstat", path, errno);
    return FileInfoOf(st);
  }

  Result<std::vector<DirEntry>> List(const std::string& path, const ListOptions& opts) override {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (opts.follow ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return Error::Sys("open", path, errno);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return Error::Sys("opendir", path, e);
    }
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      dirent* de = ::readdir(d);
      if (de == nullptr) {
        if (errno != 0) {
          int e = errno;
          ::closedir(d);
          return Error::Sys("readdir", path, e);
        }
        break;
      }
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      FileType type = de->d_type == DT_REG   ? FileType::kRegular
                      : de->d_type == DT_DIR ? FileType::kDir
                      : de->d_type == DT_LNK ? FileType::kLink
                                             : FileType::kOther;
      if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = TypeOf(st.st_mode);
      }
      out.push_back(DirEntry{std::string(name), type});
    }
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    if (opts.info) {
      for (DirEntry& e : out) {
        if (!opts.info(e.name, e.type)) continue;
        const bool link = e.type == FileType::kLink;
        struct stat st;
        e.has_info = true;
        if (::fstatat(fd, e.name.c_str(), &st, link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
          e.info_err = Error::Sys(link ? "stat" : "lstat", Join(path, e.name), errno);
        } else {
          e.info = FileInfoOf(st);
        }
      }
    }
    ::closedir(d);
    return out;
  }

  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                        mode_t mode) override {
    auto fd = io::CreateExclusive(path, mode);
    if (!fd) return fd.error();
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritable>(std::move(*fd), path));
  }

  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) override {
    return io::Open(path);
  }

  Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t limit) override {
    return io::ReadFile(path, limit);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::Sys("rename", from, errno);
    return Ok();
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Ok();
    }
    int e = errno;
    if (e != EINVAL && e != ENOSYS) return Error::Sys("rename", from, e);
    // A file system that cannot refuse in the rename itself (some network
    // shares): a new link fails when the name is taken, as the rename would.
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return Error::Sys("rename", from, errno);
    if (!S_ISDIR(st.st_mode)) {
      if (::link(from.c_str(), to.c_str()) != 0) return Error::Sys("rename", from, errno);
      if (::unlink(from.c_str()) != 0) {
        int ue = errno;
        ::unlink(to.c_str());
        return Error::Sys("rename", from, ue);
      }
      return Ok();
    }
    // A folder cannot be linked: look, then rename (a narrow window remains).
    if (::lstat(to.c_str(), &st) == 0) return Error::Sys("rename", from, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::Sys("rename", from, errno);
    return Ok();
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::Sys("remove", path, errno);
    return Ok();
  }

  Status RemoveDir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return Error::Sys("rmdir", path, errno);
    return Ok();
  }

  Status MakeDir(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return Error::Sys("mkdir", path, errno);
    return Ok();
  }

  Result<std::string> RealPath(const std::string& path) override {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return Error::Sys("realpath", path, errno);
    std::string out(r);
    std::free(r);
    return out;
  }
};

}  // namespace

std::unique_ptr<FileSystem> PosixFileSystem() { return std::make_unique<Posix>(); }

FileSystem& SystemFileSystem() {
  static Posix* fs = new Posix();  // never destroyed: used until the process ends
  return *fs;
}

}  // namespace sumbra::io

/*
 * Joins paths, creates chains of folders and copies between descriptors for the server's commands.
 * A failed mkdir or read comes back as an error with the path or name and errno.
 */
#include "server/cmd/sumbra-server/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/base/io.h"

namespace sumbra::server {
namespace fs = std::filesystem;

std::string PathJoin(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

Status MkdirAll(const std::string& dir, mode_t mode, std::vector<std::string>* created) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path cur;
  // For "/a/b" cur is "/", then "/a", then "/a/b", so a parent exists before its child is made. A
  // trailing slash yields an empty last part, which is skipped.
  for (const auto& part : fs::path(dir).lexically_normal()) {
    cur /= part;
    if (part.empty() || fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) == 0) {
      // Only folders made by this call are listed; one that another process creates first gives
      // EEXIST and is not.
      if (created) created->push_back(cur.string());
    } else if (errno != EEXIST) {
      return Error::Sys("mkdir", cur.string(), errno);
    }
  }
  return Ok();
}

Status CopyBytes(int in, const std::string& in_name, int out, const std::string& out_name) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return Ok();
    if (n < 0) {
      // A signal arrived before any byte was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      return Error::Sys("read", in_name, errno);
    }
    Status st = io::WriteAll(out, {reinterpret_cast<const uint8_t*>(buf), size_t(n)}, out_name);
    if (!st) return st;
  }
}

}  // namespace sumbra::server

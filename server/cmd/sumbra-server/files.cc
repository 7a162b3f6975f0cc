#include "server/cmd/sumbra-server/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace sumbra::server {
namespace fs = std::filesystem;

std::string PathJoin(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path cur;
  for (const auto& part : fs::path(dir).lexically_normal()) {
    cur /= part;
    if (part.empty() || fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::Sys("mkdir", cur.string(), errno);
    }
  }
  return Ok();
}

}  // namespace sumbra::server

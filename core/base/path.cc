/*
 * Works on path text alone, in two groups of functions. CleanPath rebuilds a path from its
 * elements, and PathDir and JoinPath pass their results through it, while PathBase only trims.
 * PathExt finds the extension that PathStem, LowerPathExt and LowerExtName build on. PathExt and
 * PathStem return views, so the caller's text must outlive them.
 */
#include "core/base/path.h"

#include <vector>

#include "core/base/text.h"

namespace sumbra {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes size() because i may land there after a trailing slash; that last element
  // is empty and is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." can't be folded: "a/../.." pushes "a", pops it, then keeps the second "..",
      // while a rooted path drops it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/a" gives "/" and not an empty path, which would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string_view PathExt(std::string_view path, std::string_view separators) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A separator after the last dot puts that dot in a folder's name, as in "/m/a.b/c".
  if (path.find_first_of(separators, dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

std::string_view PathStem(std::string_view path, std::string_view separators) {
  size_t sep = path.find_last_of(separators);
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  name.remove_suffix(PathExt(name, separators).size());
  return name;
}

std::string LowerPathExt(std::string_view path, std::string_view separators) {
  return ToLowerASCII(PathExt(path, separators));
}

std::string LowerExtName(std::string_view path, std::string_view separators) {
  std::string_view ext = PathExt(path, separators);
  return ext.empty() ? std::string() : ToLowerASCII(ext.substr(1));
}

}  // namespace sumbra

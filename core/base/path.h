// Lexical operations on slash-separated file paths: nothing here touches the
// file system.
#pragma once

#include <string>
#include <string_view>

namespace sumbra {

// The shortest equivalent path: repeated separators and "." elements removed,
// ".." folded into the element before it (and dropped at the root), no
// trailing separator; "." for nothing.
std::string CleanPath(std::string_view path);

// Everything but the last element, cleaned ("/a/b" → "/a", "b" → ".",
// "/" → "/").
std::string PathDir(std::string_view path);

// The last element, trailing separators removed ("/a/b/" → "b"); "/" for a
// path of separators only, "." for the empty path.
std::string PathBase(std::string_view path);

// Joins two paths with one separator and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace sumbra

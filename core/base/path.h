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

// The characters that end a path element: "/" for this system's paths and
// for URLs; "/" and "\" where a name may come from Windows (a CUE sheet, a
// tag, a name a client sends).
inline constexpr std::string_view kSlash = "/";
inline constexpr std::string_view kAnySlash = "/\\";

// The extension of a path's last element: from its last "." on, the dot
// included, as written; empty when that element has no ".". A view into
// `path`.
std::string_view PathExt(std::string_view path, std::string_view separators = kSlash);

// The last element of a path without its extension (PathExt): "/a/b.tar.gz"
// → "b.tar", the whole element when it has no ".", empty for a name that is
// all extension (".mkv"). A view into `path`.
std::string_view PathStem(std::string_view path, std::string_view separators = kSlash);

// PathExt in ASCII lower case, the form extensions are compared in.
std::string LowerPathExt(std::string_view path, std::string_view separators = kSlash);

// LowerPathExt without its dot ("flac"), the form of format names and of the
// decoders' table; empty for a name that ends with its ".".
std::string LowerExtName(std::string_view path, std::string_view separators = kSlash);

}  // namespace sumbra

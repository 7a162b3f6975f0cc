// Parses the input's first line as a path pattern, renders it from a track
// whose every text field is the rest of the input, then reads that rendered
// path and the rest back with the pattern's expression under each filter.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/library/library.h"
#include "features/organize/pathpattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t line = in.find('\n');
  std::string_view text = in.substr(0, line);
  std::string_view rest = line == std::string_view::npos ? in : in.substr(line + 1);
  for (std::string_view filter : {"upper", "lower", "caps", "initial", "nothe", "ascii"}) {
    (void)applyFilter(rest, filter);
  }
  (void)undoNoThe(rest);
  auto p = parsePathPattern(text);
  if (!p) return 0;
  Track t;
  t.artist = t.albumArtist = t.album = t.title = t.genre = t.composer = t.comment =
      std::string(rest);
  t.year = 1972;
  t.trackNumber = 7;
  renderedPath r = render(*p, t);
  (void)fields(*p, true);
  (void)readFilters(*p);
  auto re = regexp(*p);
  if (!re) return 0;
  const int n = re->re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(n + 1);
  for (std::string_view path : {std::string_view(r.path), rest}) {
    (void)re->re->Match(path, 0, path.size(), RE2::UNANCHORED, groups.data(), n + 1);
  }
  return 0;
}

// Takes the input's first line as an export pattern and the rest as every
// text of three tracks (a file, a converted one and a CUE part), and checks
// that each exported path stays a relative path below the export folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "features/library/library.h"
#include "features/organize/export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t line = in.find('\n');
  std::string_view pattern = in.substr(0, line);
  std::string rest(line == std::string_view::npos ? in : in.substr(line + 1));
  (void)exportComponent(rest);

  Track t;
  t.path = "/m/" + rest + ".flac";
  t.artist = t.albumArtist = t.album = t.title = t.genre = rest;
  t.format = "flac";
  t.year = 1972;
  t.trackNumber = 7;
  t.durationMs = 61000;
  Track untitled = t;
  untitled.title.clear();
  untitled.format = "M4B";
  Track part = t;
  part.file = "/m/image.flac";
  part.sampleRate = 96000;
  auto plan = planExport(rest, {t, untitled, part, t}, pattern, true);
  if (!plan) return 0;
  for (const ExportItem& item : plan->items) {
    for (const std::string& c : Split(item.path, "/")) {
      if (c.empty() || c == "." || c == "..") std::abort();
    }
  }
  return 0;
}

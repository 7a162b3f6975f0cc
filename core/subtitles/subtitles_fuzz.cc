// Parses one input as a subtitle file and checks the promises of every cue;
// runs the time and text pieces on it as well.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/subtitles/parse.h"
#include "core/subtitles/pick.h"
#include "core/subtitles/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::subtitles;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cues = parseSubtitles(bytes);
  for (size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    if (!(c.Start < c.End) || !std::isfinite(c.End) || c.Text.empty()) std::abort();
    if (i > 0 && cues[i - 1].Start > c.Start) std::abort();
  }
  std::string text = toUTF8(bytes);
  (void)subtitleFormat(text);
  (void)parseASS(text);
  (void)parseCueTime(bytes.substr(0, 256));
  (void)parseASSTime(bytes.substr(0, 256));
  (void)cleanCue(bytes.substr(0, 4096));
  (void)pickSubtitle(std::vector<uint8_t>(data, data + size), "Film.2010.mkv");
  return 0;
}

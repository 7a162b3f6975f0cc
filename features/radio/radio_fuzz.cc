// What stations send that the server reads: an ICY metadata block, and a
// playlist, each read from the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "features/radio/radio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto title = icyTitle(in); title && !IsValidUTF8(*title)) __builtin_trap();
  std::string entry = firstPlaylistEntry(in, "http://radio.test/dir/list.pls");
  if (!entry.empty() && !entry.starts_with("http://") && !entry.starts_with("https://")) {
    __builtin_trap();
  }
  (void)isPlaylist(in, in);
  (void)normalizeMIME(in, in);
  return 0;
}

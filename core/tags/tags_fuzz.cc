// Reads arbitrary bytes as a file of every registered kind (by content, and
// under each extension class), and round-trips any ID3v2 tag found.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tags/format.h"
#include "core/tags/id3_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::vector<uint8_t> bytes(data, data + size);
  for (const char* name : {"input", "input.mp3", "input.wav", "input.flac"}) {
    auto f = io::MemoryFile(bytes, name);
    auto l = tags::LoadFile(*f, name);
    if (l) (void)l->info.tags->size();
  }
  auto f = io::MemoryFile(bytes);
  auto t = tags::Id3ReadTag(*f, 0, static_cast<int64_t>(size));
  if (t) {
    t->SetProperties(t->Properties());
    (void)t->Render();
  }
  return 0;
}

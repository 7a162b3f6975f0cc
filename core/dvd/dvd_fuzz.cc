// Reads one input as a disc image: its files, titles, VOBU maps and a little
// of each title set's VOBs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/io.h"
#include "core/dvd/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::shared_ptr<io::ReadableFile> f =
      io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz.iso");
  auto disc = dvd::Disc::openImage(f, "fuzz.iso");
  if (!disc) return 0;
  auto titles = disc->Titles();
  if (titles) {
    (void)dvd::MainTitles(*titles);
    for (const auto& t : *titles) {
      (void)disc->VOBUs(t.TitleSet);
      auto ts = disc->VOBs(t.TitleSet);
      if (!ts) continue;
      uint8_t buf[4096];
      for (const auto& c : t.Cells) (void)ts->ReadAt(buf, c.First * dvd::kSectorSize);
    }
  }
  (void)disc->Close();
  return 0;
}

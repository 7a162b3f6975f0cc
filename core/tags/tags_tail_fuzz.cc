// Reads arbitrary bytes as the formats whose tags sit in chunks or at the
// end of the file (WAV, AIFF, DSF, Monkey's Audio, WavPack, Musepack), and
// round-trips the APE tag, ID3v1 companion and INFO list found in them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tags/ape_id3v1.h"
#include "core/tags/apetag.h"
#include "core/tags/format.h"
#include "core/tags/id3_riff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  using namespace sumbra::tags;
  std::vector<uint8_t> bytes(data, data + size);
  for (const char* name : {"input.mpc", "input.ape", "input.wv", "input.aif", "input.dsf"}) {
    auto f = io::MemoryFile(bytes, name);
    auto l = LoadFile(*f, name);
    if (l) (void)l->info.tags->size();
  }

  auto f = io::MemoryFile(bytes);
  auto ape = ApeFindAt(*f, static_cast<int64_t>(size), static_cast<int64_t>(size));
  if (ape && ape->found) {
    ApeTag t = ape->tag;
    t.SetProperties(t.Properties());
    t.SetPictures(t.Pictures());
    (void)t.Render();
  }
  ApeTag items;
  items.Parse(bytes, 64);
  (void)items.Render();
  if (size >= kId3v1Size) {
    ApeV1 v1 = ParseApeV1(std::span<const uint8_t>(bytes).last(kId3v1Size));
    v1.SetProperties(v1.Properties());
    (void)v1.Render();
  }

  for (bool big : {false, true}) {
    Id3Riff riff(*f, static_cast<int64_t>(size), big);
    riff.AppendChunk("ID3 ", std::vector<uint8_t>(3, 0));
    (void)riff.Pieces();
  }
  Id3Info info = Id3ParseInfo(bytes);
  info.SetProperties(info.Properties());
  (void)info.Render();
  return 0;
}

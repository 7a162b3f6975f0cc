// Opens one input as a DVD image and reads its first titles from the start
// and from each cue point; then demultiplexes the input itself as a program
// stream of 2048-byte packs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/hls/dvd.h"
#include "core/hls/ebml_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  using namespace sumbra::hls;
  std::span<const uint8_t> in(data, size);
  DiscOpener open = [in] {
    return dvd::Disc::openImage(std::make_shared<io::SpanFile>(in), "fuzz.iso");
  };
  size_t bytes = 0;
  auto onFrame = [&](Frame fr) {
    bytes += fr.Data.size();
    return true;
  };
  auto onCluster = [](int64_t, int64_t) { return true; };
  for (int title = 1; title <= 3; ++title) {
    auto f = openDVD(open, title);
    if (!f) continue;
    (void)f->source->readFrom(0, onFrame, onCluster);
    for (const cuePoint& c : f->cues) (void)f->source->readFrom(c.pos, onFrame, onCluster);
  }

  dvdTitle t;
  t.audio[0x80] = 10;
  t.audio[0x81] = 11;
  t.subs[0x20] = 40;
  FrameFn fn = onFrame;
  demuxer d(t, fn);
  d.setCell(dvdCell{dvd::Cell{0, 0, 0, 1}, 0, 0});
  for (size_t at = 0; at < size; at += 2048) {
    if (navTimes(in.subspan(at, std::min<size_t>(2048, size - at)))) d.flush();
    d.pack(in.subspan(at, std::min<size_t>(2048, size - at)));
  }
  d.flush();
  return 0;
}

// Opens one input as a Matroska file, then walks every frame from its first
// cluster and from each cue point.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/hls/ebml_testutil.h"
#include "core/hls/matroska.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::hls;
  std::span<const uint8_t> in(data, size);
  auto f = testing::parseBytes(in);
  if (!f) return 0;
  sumbra::io::SpanFile h(in);
  matroskaReader r(*f, h);
  size_t bytes = 0;
  auto onFrame = [&](Frame fr) {
    bytes += fr.Data.size();
    return true;
  };
  auto onCluster = [](int64_t, int64_t) { return true; };
  (void)r.readFrom(f->clusters, onFrame, onCluster);
  for (const cuePoint& c : f->cues) (void)r.readFrom(c.pos, onFrame, onCluster);
  return 0;
}

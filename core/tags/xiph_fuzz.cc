// Reads arbitrary bytes as every FLAC and Ogg kind, parses them as a comment
// and a picture block, and runs both rewrites into memory, reading back what
// they produce.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tags/xiph.h"
#include "core/tags/xiph_flac.h"
#include "core/tags/xiph_ogg.h"

namespace {

using namespace sumbra;
using namespace sumbra::tags;

// Collects a rewrite in memory in place of a temporary file, so that its output can be parsed
// again.
class MemoryWriter final : public TempWriter {
 public:
  Status Write(std::span<const uint8_t> data) override {
    out.insert(out.end(), data.begin(), data.end());
    return Ok();
  }
  Status Copy(io::ReadableFile& src, int64_t off, int64_t n) override {
    if (n <= 0) return Ok();
    // The source is bounded at off + n, just enough for the range asked for.
    Id3Src s(src, off + n);
    auto b = s.At(off, n);
    out.insert(out.end(), b.begin(), b.end());
    return Ok();
  }
  std::vector<uint8_t> out;
};

// The 300-byte field exceeds 255, so an Ogg comment packet needs more than one lacing value.
// Without pictures, setPictures stays false and the edit leaves the file's own pictures alone.
Edit SomeEdit(bool pictures) {
  Edit e;
  e.tags = {{"TITLE", {"t"}}, {"COMMENT", {std::string(300, 'c')}}};
  e.setPictures = pictures;
  if (pictures) e.pictures.push_back(Picture{3, "image/png", "", {1, 2, 3}});
  return e;
}

// The result is ignored: the aim is to run the parser over rewritten bytes, not to judge them.
void ReadBack(const std::vector<uint8_t>& bytes) {
  auto f = io::MemoryFile(bytes);
  (void)XiphOpen(Id3Src(*f, int64_t(bytes.size())), "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::span<const uint8_t> span(bytes);
  (void)ParseXiph(span);
  (void)ParseFLACPicture(span);
  (void)XiphTrailing(span);
  (void)TlBase64(std::string_view(reinterpret_cast<const char*>(data), size));

  auto f = io::MemoryFile(bytes);
  const Id3Src src(*f, int64_t(size));
  for (const char* name : {"", "x.flac", "x.oga", "x.opus", "x.spx"}) (void)XiphOpen(src, name);
  for (bool pictures : {false, true}) {
    // A plan may ask for up to 1 MiB of padding; larger ones are skipped to keep each run cheap.
    if (auto plan = PlanFlacRewrite(src, SomeEdit(pictures)); plan && plan->padding < 65536) {
      MemoryWriter w;
      if (WriteFlacBody(src, *plan, w)) ReadBack(w.out);
    }
    for (XiphKind k :
         {XiphKind::kOggVorbis, XiphKind::kOggFlac, XiphKind::kOggSpeex, XiphKind::kOggOpus}) {
      // Each kind is tried on the same bytes, whatever they hold, and a refused plan is a normal
      // outcome.
      if (auto plan = PlanOggRewrite(src, k, SomeEdit(pictures))) {
        MemoryWriter w;
        if (WriteOggBody(src, *plan, w)) ReadBack(w.out);
      }
    }
  }
  return 0;
}

// Reads arbitrary bytes as an MP4 file and plans the rewrite of its items
// (with a changed title and a new cover), in memory.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tags/mp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::vector<uint8_t> bytes(data, data + size);
  auto f = io::MemoryFile(bytes, "input.m4a");
  auto info = tags::Mp4Read(*f, static_cast<int64_t>(size));
  if (!info) return 0;
  tags::Edit e;
  e.tags = *info->tags;
  e.tags["TITLE"] = {"fuzz"};
  e.tags.erase("ARTIST");
  e.setPictures = true;
  e.pictures.push_back({3, "", "", {0x89, 'P', 'N', 'G'}});
  auto pieces = tags::Mp4Plan(*f, static_cast<int64_t>(size), e);
  if (pieces) (void)pieces->size();
  return 0;
}

// Reads the tags and audio properties of every file under a folder, single
// threaded, with our tags module and with the reference tag library, and
// prints files per second for each. Passes alternate between the two and the
// best of several counts, so that both see the same warm page cache.
//
//   tags-bench [-passes N] FOLDER
#include <taglib/fileref.h>
#include <taglib/taglib.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tags/format.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Pass {
  double seconds = 0;
  size_t ok = 0;
  uint64_t checksum = 0;  // keeps the work from being optimised away
};

Pass Ours(const std::vector<std::string>& files) {
  Pass p;
  auto t0 = Clock::now();
  for (const auto& f : files) {
    auto l = sumbra::tags::Load(f);
    if (!l) continue;
    ++p.ok;
    p.checksum +=
        l->info.tags->size() + l->info.props.BitRate +
        std::chrono::duration_cast<std::chrono::milliseconds>(l->info.props.Length).count();
  }
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return p;
}

Pass Reference(const std::vector<std::string>& files) {
  Pass p;
  auto t0 = Clock::now();
  for (const auto& f : files) {
    TagLib::FileRef ref(f.c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull()) continue;
    ++p.ok;
    TagLib::PropertyMap m = ref.file()->properties();
    p.checksum += m.size();
    if (auto* a = ref.audioProperties()) p.checksum += a->bitrate() + a->lengthInMilliseconds();
  }
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 5;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-passes") == 0 && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else {
      dir = argv[i];
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: tags-bench [-passes N] FOLDER\n");
    return 2;
  }
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) continue;
    if (it->is_regular_file(ec)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "tags-bench: no files under %s\n", dir.c_str());
    return 1;
  }
  // Time only the files that both libraries read, so that neither is
  // credited for giving up early on a file the other understands.
  std::vector<std::string> both;
  for (const auto& f : files) {
    if (Ours({f}).ok == 1 && Reference({f}).ok == 1) both.push_back(f);
  }
  std::printf("files: %zu, read by both: %zu\n", files.size(), both.size());
  if (both.empty()) return 1;
  files = std::move(both);
  Pass bestOurs, bestRef;
  bestOurs.seconds = bestRef.seconds = 1e300;
  for (int i = 0; i < passes; ++i) {
    Pass o = Ours(files);
    Pass r = Reference(files);
    if (o.seconds < bestOurs.seconds) bestOurs = o;
    if (r.seconds < bestRef.seconds) bestRef = r;
  }
  double ours = double(files.size()) / bestOurs.seconds;
  double ref = double(files.size()) / bestRef.seconds;
  std::printf("files: %zu (best of %d passes, single thread)\n", files.size(), passes);
  std::printf("sumbra tags: %10.0f files/s  (%zu read)\n", ours, bestOurs.ok);
  std::printf("taglib %d.%d: %10.0f files/s  (%zu read)\n", TAGLIB_MAJOR_VERSION,
              TAGLIB_MINOR_VERSION, ref, bestRef.ok);
  std::printf("ratio: %.2f (above 1: ours is faster)\n", ours / ref);
  (void)(bestOurs.checksum + bestRef.checksum);
  return 0;
}

// Time to read one file of zeros per media extension, as the scan reads it:
// audio through the tag module behind the same block cache, video through
// the container probe. A file of zeros holds no frame and no header, so
// every search for one runs to its bound; the figure is that bound's cost.
//
//   zeros-bench [-size BYTES] FOLDER
//
// Makes the sparse files in FOLDER (truncate -s), reads each three times and
// prints the best time with the reader's answer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/probe/probe.h"
#include "core/tags/format.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAudio[] = {"mp3", "m4a",  "aac", "flac", "wav", "aiff",
                                  "ogg", "opus", "ape", "wv",   "mpc", "dsf"};
constexpr const char* kVideo[] = {"mkv", "mp4", "avi", "webm", "ts"};

std::string ReadAudio(const std::string& path) {
  auto opened = sumbra::io::Open(path);
  if (!opened) return opened.error().Text();
  auto f = sumbra::io::ReadAhead(std::move(*opened));
  auto loaded = sumbra::tags::LoadFile(*f, path);
  (void)f->Close();
  if (!loaded) return loaded.error().Text();
  return "read, " + std::to_string(loaded->info.props.SampleRate) + " Hz";
}

std::string ReadVideo(const std::string& path) {
  auto info = sumbra::probe::File(path);
  return info ? "probed" : info.error().Text();
}

void Run(const std::string& dir, const char* ext, long long size, bool video) {
  std::string path = dir + "/zeros." + ext;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
  double best = 1e9;
  std::string answer;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    answer = video ? ReadVideo(path) : ReadAudio(path);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("%-5s %8.3f s  %s\n", ext, best, answer.c_str());
  ::unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long long size = 4LL << 30;
  int i = 1;
  if (argc > 2 && std::strcmp(argv[1], "-size") == 0) {
    size = std::atoll(argv[2]);
    i = 3;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: zeros-bench [-size BYTES] FOLDER\n");
    return 2;
  }
  std::printf("files of %lld bytes of zeros\n", size);
  for (const char* ext : kAudio) Run(argv[i], ext, size, false);
  for (const char* ext : kVideo) Run(argv[i], ext, size, true);
  return 0;
}

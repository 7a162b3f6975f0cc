// Runs each given file (or every file under each given folder) once through
// the fuzz target, so the sanitizer build exercises the target over its
// corpus without libFuzzer. Missing paths are skipped: generated fixtures and
// the shared real-world files may be absent; for the latter the replay says
// so, in the words by which `make test` counts the tests that run without
// them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/real_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {
constexpr uintmax_t kMaxInput = 16u << 20;

bool InRealWorld(const std::string& path) {
  const std::string dir = SUMBRA_REAL_WORLD_DIR;
  return path.compare(0, dir.size(), dir) == 0;
}

void RunFile(const std::filesystem::path& p, size_t* count) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec || size > kMaxInput) return;
  std::ifstream f(p, std::ios::binary);
  std::vector<uint8_t> data(size);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(f.gcount()));
  LLVMFuzzerTestOneInput(data.data(), data.size());
  ++*count;
}
}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t count = 0;
  bool wants_real_world = false;
  // The empty input is always worth one run.
  LLVMFuzzerTestOneInput(nullptr, 0);
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p = argv[i];
    std::error_code ec;
    if (InRealWorld(p.string())) wants_real_world = true;
    if (std::filesystem::is_regular_file(p, ec)) {
      RunFile(p, &count);
    } else if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) RunFile(f, &count);
    }
  }
  std::error_code ec;
  if (wants_real_world &&
      !sumbra::testutil::RealWorldFilesIn(SUMBRA_REAL_WORLD_DIR, SUMBRA_REAL_WORLD_LIST)) {
    const auto shown = std::filesystem::weakly_canonical(SUMBRA_REAL_WORLD_DIR, ec);
    std::printf("the real-world files of %s are absent\n",
                ec ? SUMBRA_REAL_WORLD_DIR : shown.c_str());
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}

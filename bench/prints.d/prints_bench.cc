// Times the fingerprint of each file given: DecodeFile and Compute apart,
// best of -runs runs each, in this process (no start-up counted).
//
//   prints-bench [-runs N] FILE...
//
// One line per file: name, seconds of DecodeFile, seconds of Compute, the
// number of output samples and of print values.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/audioprint/decode.h"
#include "core/base/flags.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sumbra;
  FlagSet fs("prints-bench", FlagSet::OnError::kExit);
  int64_t runs = 3;
  fs.Int64(&runs, "runs", 3, "garde le meilleur de `N` passages");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  int rc = 0;
  for (const std::string& path : fs.Args()) {
    double decode = 1e9, compute = 1e9;
    size_t samples = 0, values = 0;
    bool ok = true;
    for (int64_t i = 0; i < runs && ok; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto s = audioprint::DecodeFile(path);
      auto t1 = std::chrono::steady_clock::now();
      if (!s) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), s.error().Text().c_str());
        ok = false;
        rc = 1;
        break;
      }
      auto p = audioprint::Compute(*s);
      auto t2 = std::chrono::steady_clock::now();
      decode = std::min(decode, Seconds(t1 - t0));
      compute = std::min(compute, Seconds(t2 - t1));
      samples = s->size();
      values = p ? p->Values.size() : 0;
    }
    if (ok) std::printf("%s %.4f %.4f %zu %zu\n", path.c_str(), decode, compute, samples, values);
  }
  return rc;
}

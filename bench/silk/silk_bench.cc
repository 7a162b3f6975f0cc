// Decodes each SILK-only Ogg Opus file given, best of 3 runs, and prints the
// seconds of audio, the decoding time and the multiple of real time.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/opus/silk_testutil.h"

int main(int argc, char** argv) {
  using namespace sumbra::decode::testing;
  for (int a = 1; a < argc; a++) {
    double best = 0, secs = 0;
    for (int run = 0; run < 3; run++) {
      auto t0 = std::chrono::steady_clock::now();
      SilkRun r = DecodeSilkFile(argv[a], {}, false);
      auto t1 = std::chrono::steady_clock::now();
      double t = std::chrono::duration<double>(t1 - t0).count();
      secs = double(r.samples) / 48000;
      if (run == 0 || t < best) best = t;
    }
    std::printf("%s %.3f %.4f %.1f\n", argv[a], secs, best, secs / best);
  }
  return 0;
}

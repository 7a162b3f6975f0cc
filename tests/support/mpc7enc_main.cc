// sumbra-mpc7enc: writes a Musepack SV7 test file (see mpc_writer.h) for the
// fixture scripts, optionally damaged.
//
//   sumbra-mpc7enc [-frames N] [-seed S] [-maxband B] [-ms] [-gapless] [-last N]
//                  [-rate I] [-declared N] [-damage F] [-cut F] OUT
//
// -damage F overwrites the middle of frame F with pseudo-random bytes;
// -cut F ends the file in the middle of frame F.
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/flags.h"
#include "tests/support/mpc_writer.h"
#include "tests/support/testutil.h"

int main(int argc, char** argv) {
  using sumbra::FlagSet;
  sumbra::testutil::SV7Options o;
  int64_t frames = o.frames, seed = o.seed, maxBand = o.maxBand, last = o.lastFrameSamples;
  int64_t rate = 0, declared = -1, damage = -1, cut = -1;
  bool ms = false, gapless = false;
  FlagSet fs("sumbra-mpc7enc", FlagSet::OnError::kExit);
  fs.Int64(&frames, "frames", frames, "frames");
  fs.Int64(&seed, "seed", seed, "seed of the content");
  fs.Int64(&maxBand, "maxband", maxBand, "highest band coded");
  fs.Bool(&ms, "ms", false, "mid/side bands");
  fs.Bool(&gapless, "gapless", false, "true gapless, with -last");
  fs.Int64(&last, "last", last, "samples of the last frame");
  fs.Int64(&rate, "rate", 0, "sample-rate index");
  fs.Int64(&declared, "declared", -1, "frame count of the header");
  fs.Int64(&damage, "damage", -1, "frame whose middle is overwritten");
  fs.Int64(&cut, "cut", -1, "frame in whose middle the file ends");
  std::vector<std::string> args(argv + 1, argv + argc);
  (void)fs.Parse(args);
  if (fs.Args().size() != 1) {
    std::fprintf(stderr, "usage: sumbra-mpc7enc [flags] OUT\n");
    return 2;
  }
  o.frames = int(frames);
  o.seed = uint32_t(seed);
  o.maxBand = int(maxBand);
  o.midSide = ms;
  o.gapless = gapless;
  o.lastFrameSamples = int(last);
  o.rateIndex = int(rate);
  o.declaredFrames = declared;
  std::vector<uint8_t> file = sumbra::testutil::WriteSV7(o);
  std::vector<int64_t> pos = sumbra::testutil::SV7FramePositions(o);
  // A byte of the stream's bit position p, in the file: 4 bytes of marker,
  // then 32-bit words whose bytes are reversed.
  auto fileByte = [](int64_t p) {
    int64_t b = p / 8;
    return 4 + (b / 4) * 4 + (3 - b % 4);
  };
  auto span = [&](int64_t f) {
    int64_t from = pos[size_t(f)];
    int64_t to = size_t(f + 1) < pos.size() ? pos[size_t(f + 1)] : int64_t(file.size() - 4) * 8;
    return std::pair(from, to);
  };
  if (damage >= 0 && damage < int64_t(pos.size())) {
    auto [from, to] = span(damage);
    uint32_t x = 0x9e3779b9u ^ uint32_t(seed);
    for (int64_t p = from + (to - from) / 3; p < from + 2 * (to - from) / 3; p += 8) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      file[size_t(fileByte(p))] = uint8_t(x);
    }
  }
  if (cut >= 0 && cut < int64_t(pos.size())) {
    auto [from, to] = span(cut);
    file.resize(size_t(4 + ((from + to) / 2 / 8)));
  }
  sumbra::testutil::WriteBytes(fs.Args()[0], file);
  return 0;
}

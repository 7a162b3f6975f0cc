// Parse time of a JSON object of N keys against an array of numbers of the
// same size in bytes, in the same run: an object must cost no more than a
// small multiple of the array (the keys are hashed as they are read, not
// searched one by one).
//
//   json-bench [-n KEYS] [-passes P]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/json.h"

namespace {

using sumbra::JSONLimits;
using sumbra::ParseJSON;

// {"k0000000":0,"k0000001":1,…}: keys of one length, so that every member
// has the same size.
std::string Object(size_t n) {
  std::string s = "{";
  char key[32];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "%s\"k%07zu\":%zu", i ? "," : "", i, i % 10);
    s += key;
  }
  return s + "}";
}

// [1000000000001,…] of the same byte size as `size`, with as many numbers.
std::string Array(size_t n, size_t size) {
  std::string s = "[";
  size_t width = (size - 2 - (n - 1)) / n;  // digits per number
  std::string number = "1" + std::string(width > 1 ? width - 1 : 0, '0');
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += number;
  }
  while (s.size() + 1 < size) s += ' ';
  return s + "]";
}

double Seconds(const std::string& text, int passes) {
  double best = 1e30;
  JSONLimits limits{.max_depth = 64, .max_values = text.size()};
  for (int p = 0; p < passes; ++p) {
    auto t0 = std::chrono::steady_clock::now();
    auto j = ParseJSON(text, limits);
    auto t1 = std::chrono::steady_clock::now();
    if (!j) {
      std::fprintf(stderr, "json-bench: %s\n", j.error().Text().c_str());
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 1000000;
  int passes = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-n") == 0) n = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "-passes") == 0) passes = std::atoi(argv[i + 1]);
  }
  std::string object = Object(n);
  std::string array = Array(n, object.size());
  double a = Seconds(array, passes);
  double o = Seconds(object, passes);
  std::printf("array of %zu numbers, %zu bytes: %.3f s\n", n, array.size(), a);
  std::printf("object of %zu keys, %zu bytes: %.3f s\n", n, object.size(), o);
  std::printf("object / array: %.2fx (target: at most 3x)\n", o / a);
  return o / a <= 3 ? 0 : 1;
}

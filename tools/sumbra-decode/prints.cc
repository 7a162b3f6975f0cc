#include "tools/sumbra-decode/prints.h"

#include <unistd.h>

#include <bit>
#include <cstdio>

#include "core/audioprint/decode.h"
#include "core/base/bytes.h"
#include "core/base/io.h"

namespace sumbra::tool {
namespace {

int Fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int RunPrint(const std::vector<std::string>& paths) {
  std::vector<std::optional<audioprint::Print>> prints;
  for (const std::string& path : paths) {
    auto p = audioprint::File(path);
    if (!p) return Fail(p.error());
    prints.push_back(std::move(*p));
  }
  if (prints.size() == 1) {
    if (prints[0]) {
      std::printf("%zu\n", prints[0]->Values.size());
    } else {
      std::printf("none\n");
    }
  } else {
    std::printf("%.4f\n", audioprint::Similarity(prints[0], prints[1]));
  }
  return 0;
}

int RunMono(const std::string& path) {
  auto samples = audioprint::DecodeFile(path);
  if (!samples) return Fail(samples.error());
  std::vector<uint8_t> out(samples->size() * 4);
  for (size_t i = 0; i < samples->size(); ++i) {
    StoreU32le(out.data() + 4 * i, std::bit_cast<uint32_t>((*samples)[i]));
  }
  if (Status st = io::WriteAll(STDOUT_FILENO, out, "stdout"); !st) return Fail(st.error());
  return 0;
}

}  // namespace sumbra::tool

// Frames as a device, or anything that answers on its port, may send them:
// every read stays in bounds, and what decodes encodes back to the same texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/base/io.h"
#include "core/cast/message.h"

namespace {

class Bytes : public sumbra::cast::Transport {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  sumbra::Result<void> ReadFull(std::span<uint8_t> buf) override {
    if (n_ - pos_ < buf.size()) return sumbra::io::UnexpectedEOF();
    if (!buf.empty()) std::memcpy(buf.data(), d_ + pos_, buf.size());
    pos_ += buf.size();
    return {};
  }
  sumbra::Result<void> Write(std::span<const uint8_t>) override { return {}; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::cast;
  auto m = decode(std::span(data, size));
  if (m) {
    auto again = decode(encode(m->source, m->destination, m->ns, m->payload));
    if (!again || !(*again == *m)) std::abort();
  }
  Bytes s(data, size);
  for (int i = 0; i < 4; i++) {
    if (!readFrame(s)) break;
  }
  return 0;
}

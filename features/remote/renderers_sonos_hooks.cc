// The Sonos mirror's side of the queue edits. No queue is mirrored yet: there
// is never a speaker to mirror to, so the edits never reach the calls below.
#include "features/remote/renderers.h"

namespace sumbra {

std::optional<upnp::Device> Renderers::sonosDevice(const std::shared_ptr<deviceQueue>&) {
  return std::nullopt;
}

void Renderers::sonosInsert(const Ctx&, const std::shared_ptr<deviceQueue>&, const upnp::Device&,
                            int64_t, const std::vector<int64_t>&) {}

void Renderers::sonosRemove(const Ctx&, const std::shared_ptr<deviceQueue>&, const upnp::Device&,
                            int64_t) {}

void Renderers::sonosMove(const Ctx&, const std::shared_ptr<deviceQueue>&, const upnp::Device&,
                          int64_t, int64_t, int64_t) {}

}  // namespace sumbra

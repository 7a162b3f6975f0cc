// Sonos groups of the active remote. The wanted members are checked against
// the last listing before anything changes; the speakers are then called
// without the outputs lock, one after the other, and what came of it is
// stored under the lock. Members that joined stay grouped even when another
// join fails: undoing them would only trade one partial state for another.
#include <algorithm>
#include <set>

#include "core/msg/error.h"
#include "features/remote/renderers.h"

namespace sumbra {

bool RemotePlayer::grouped(const remote& r) {
  std::lock_guard lock(out_.mu);
  return !r.members.empty();
}

Status RemotePlayer::SetRemoteGroup(const Ctx& ctx, const std::string& rid,
                                    const std::vector<std::string>& member_ids) {
  auto r = activeRemote(rid);
  if (!r) return r.error();
  const std::shared_ptr<remote>& rem = *r;
  if (!rem->dlna || !rem->dlna->IsSonos()) {
    return msg::New("renderer.sonosOnly", "seules les enceintes Sonos jouent à plusieurs");
  }
  const upnp::Device& coordinator = *rem->dlna;

  std::map<std::string, upnp::Device> wanted;
  std::map<std::string, upnp::Device> members;
  {
    std::lock_guard lock(out_.mu);
    for (const std::string& id : member_ids) {
      if (id == rid) continue;
      auto it = out_.dlna.find(id);
      if (it == out_.dlna.end() || !it->second.IsSonos()) {
        return msg::Wrap(msg::NotFound(), "renderer.sonosNotFound",
                         "enceinte Sonos introuvable : relance la recherche");
      }
      wanted.emplace(id, it->second);
    }
    members = rem->members;
  }

  for (auto it = members.begin(); it != members.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    // A speaker that does not answer still leaves the server's group.
    (void)it->second.Leave(ctx);
    it = members.erase(it);
  }

  std::vector<msg::Msg> failures;
  for (const auto& [id, device] : wanted) {
    if (members.contains(id)) continue;
    if (Status st = device.Join(ctx, coordinator); !st) {
      failures.push_back(msg::Make("renderer.deviceError", "%1$@ (%2$@)", device.Name, st.error()));
      continue;
    }
    members.emplace(id, device);
  }

  {
    std::lock_guard lock(out_.mu);
    rem->members = std::move(members);
  }
  if (failures.empty()) return Ok();
  std::stable_sort(failures.begin(), failures.end(),
                   [](const msg::Msg& a, const msg::Msg& b) { return a.French() < b.French(); });
  return msg::New("renderer.joinFailed", "pas pu rejoindre le groupe : %@", msg::Join(failures));
}

}  // namespace sumbra

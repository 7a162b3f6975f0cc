// What a renderer is told of an item: the UPnP description, and the Cast
// one made from it, so that the two cannot tell a device different things.
#pragma once

#include <chrono>

#include "core/cast/session.h"
#include "core/upnp/upnp.h"

namespace sumbra {

// The Cast description of an item from its UPnP one: the same address, type,
// names, picture and kind, plus where playback starts, which Cast's load
// carries; the duration stays UPnP's alone.
inline cast::MediaInfo castMedia(const upnp::Media& m, std::chrono::nanoseconds start = {}) {
  return cast::MediaInfo{.URL = m.URL,
                         .MIME = m.MIME,
                         .Title = m.Title,
                         .Artist = m.Artist,
                         .Album = m.Album,
                         .ImageURL = m.ImageURL,
                         .Video = m.Video,
                         .Start = start,
                         .Live = m.Live};
}

}  // namespace sumbra

// Tuning and the relay: a station's address followed to its stream and kept
// in memory under a short random id (radio_tune.cc), and that stream relayed
// to clients and renderers, its titles read on the way (radio_relay.cc).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/httpclient/httpclient.h"
#include "features/radio/radio.h"

namespace sumbra {

// The stations' client, the process's one client of long-lived streams
// (the episode relay shares it): no overall limit, 15 s to an answer's
// headers, a connection's set-up and its TLS handshake 10 s each, keep-alive
// probes every 30 s, at most two idle connections a host, HTTP/1.1 and the
// ICY dialect, bodies as they are.
httpclient::Options StationClientOptions(const httpclient::Guard* guard);

class RadioTuner {
 public:
  // `stream` is the guarded client of stations; `stations` gives the
  // favourites tuned by id, dates them and keeps the titles heard;
  // `directory` is told of each tuning; `clock` dates the tunings' last use.
  RadioTuner(httpclient::Client& stream, RadioStations& stations, RadioDirectory& directory,
             Clock& clock = Clock::Real());

  // Follows the station's address to its stream and keeps the tuning; the
  // answer carries the station's history.
  Result<Tuning> Tune(const Ctx& ctx, int64_t user, Station station);
  // The tuning as it is now, with its station's history; "radio.expired"
  // (not found) for an id not kept.
  Result<Tuning> TuningStatus(const Ctx& ctx, const std::string& id);
  // The tuning as kept, without history, its last use renewed: a renderer
  // is about to play it. "radio.expired" (not found) for an id not kept.
  Result<Tuning> UseTuning(const std::string& id);
  // The relay route: the station's audio without its metadata, or a
  // redirect to an HLS tuning's playlist.
  void streamRadio(http::ResponseWriter& w, http::Request& r);

 private:
  struct tuning;
  struct resolved {
    std::string url;
    bool hls = false;
    std::string mime;
  };
  // The stream behind an address: playlists followed (three at most).
  Result<resolved> resolveStream(const Ctx& ctx, std::string address);
  // The tuning of that id, as kept; its last use is not renewed.
  Result<std::shared_ptr<tuning>> findTuning(const std::string& id);
  Result<Tuning> status(const Ctx& ctx, const tuning& t);

  httpclient::Client& stream_;
  RadioStations& stations_;
  RadioDirectory& directory_;
  Clock& clock_;

  // The tunings lock. The radio's lock order, stated here only: tunings_mu_
  // before a tuning's own mu (radio_internal.h); RadioDirectory::mu_ before
  // the lock of the mirrors' shuffle (radio_directory.cc);
  // StationLogos::logo_mu_ alone. No lock of the radio is held while a
  // station, the database or another class of the radio is called.
  std::mutex tunings_mu_;
  std::map<std::string, std::shared_ptr<tuning>> tunings_;  // GUARDED_BY(tunings_mu_)
};

}  // namespace sumbra

// The radio's classes built and wired as the Core builds them, for tests
// that drive its routes or more than one of them; background work runs at
// once, on the caller's thread.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/http/mux.h"
#include "features/radio/radio.h"
#include "features/radio/radio_directory.h"
#include "features/radio/radio_logo.h"
#include "features/radio/radio_stations.h"
#include "features/radio/radio_tune.h"

namespace sumbra::testing {

struct RadioParts {
  // `client` is the directory's shared client, `stream` the stations',
  // `guarded` the one of logos and of discovered mirrors.
  RadioParts(sqlite::DB& db, Journal& journal, httpclient::Client& client,
             httpclient::Client& stream, httpclient::Client& guarded, io::FileSystem& files,
             const std::string& data_dir, RadioDirectory::Options where = {},
             Clock& clock = Clock::Real(), LogoLimits limits = {})
      : stations(db, journal),
        directory(
            client, guarded, stations, std::move(where), [](std::function<void()> fn) { fn(); },
            clock),
        tuner(stream, stations, directory, clock),
        logos(guarded, files, data_dir, limits) {}

  void Register(http::Mux& m, Journal& journal) {
    RegisterRadioRoutes(m, directory, stations, tuner, logos, journal);
  }

  RadioStations stations;
  RadioDirectory directory;
  RadioTuner tuner;
  StationLogos logos;
};

}  // namespace sumbra::testing

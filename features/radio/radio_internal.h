// What the radio's units share and nothing else uses.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/httpclient/httpclient.h"
#include "features/radio/radio.h"

namespace sumbra {

// One tuning as kept: what the relay opens (for HLS the playlist), and the
// title and last use, which its own lock guards.
struct Radio::tuning {
  Tuning t;
  std::string upstream;
  mutable std::mutex mu;
  Clock::TimePoint used;

  // Renews the last use; true when the title changed.
  bool setTitle(const std::string& title, Clock::TimePoint now);
};

// Words split at white space, joined by one blank.
std::string collapseSpace(std::string_view s);

// "radio.noAnswer" "la station ne répond pas : %@".
Error radioNoAnswer(const Error& cause);
// "http.status" "réponse %lld".
Error httpStatusError(int status);
// A station's GET, its ICY metadata asked for.
httpclient::Request stationRequest(const std::string& url);

}  // namespace sumbra

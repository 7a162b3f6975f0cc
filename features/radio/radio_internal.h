// What the radio's units share and nothing else uses.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/http/http.h"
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

// Copies a station's body to the listener; with a metadata interval, the
// blocks between the pieces of audio are read for their title and never
// forwarded. Each piece of body fed leaves in one write and one flush,
// whatever blocks it spans: a send costs a system call, however few bytes.
class relayer {
 public:
  relayer(http::ResponseWriter& w, int64_t interval, std::function<void(std::string_view)> title)
      : w_(w), interval_(interval), left_(interval), title_(std::move(title)) {}

  // False once the listener is gone.
  bool Feed(std::string_view data);

 private:
  bool write(std::string_view piece);

  enum state { kAudio, kLength, kMeta };
  http::ResponseWriter& w_;
  int64_t interval_;
  int64_t left_;
  state state_ = kAudio;
  size_t meta_len_ = 0;
  std::string meta_;
  // The audio of a piece that spans a block, joined; its capacity is kept
  // from piece to piece.
  std::string joined_;
  std::function<void(std::string_view)> title_;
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

// Pacer: the request slots of one rate-limited online service. Slots are
// handed out in call order at least `interval` apart; after the service has
// said it is overloaded (a status text "erreur 403", "erreur 429" or
// "erreur 503") no slot is handed out for 60 s. An urgent request (a user
// waits for it) takes the same next slot as any other, but fails at once
// with ErrBusy() during such a pause instead of waiting it out.
//
// Every paced request calls wait first and returns its error unchanged, then
// sends, and gives a failure's error to backoffOn. State lives in memory
// only: a restart forgets slots and pauses.
#pragma once

#include <mutex>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra::httpclient {

// The urgent flag of a request: the boolean true under this key. A missing
// value or false is a background request.
inline constexpr CtxKey<bool> urgentKey{"urgent"};

// "service.busy" "service momentanément saturé", made once so that callers
// can recognise it.
const Error& ErrBusy();

class Pacer {
 public:
  // The pause that an overload answer starts.
  static constexpr std::chrono::seconds kPause{60};

  Pacer(Clock& clock, Clock::Duration interval) : clock_(clock), interval_(interval) {}

  // Returns once the request's slot has come; ErrBusy() at once for an
  // urgent request during a pause; the context's error when it ends first
  // (the slot stays used).
  Status wait(const Ctx& ctx);
  // The first half of wait: takes the request's slot and answers its time,
  // or ErrBusy(), without waiting.
  Result<Clock::TimePoint> take(const Ctx& ctx);
  // Starts or lengthens the pause when the error's text carries an overload
  // status; a pause is never shortened.
  void backoffOn(const Error& err);

  Clock::Duration interval() const { return interval_; }

 private:
  Clock& clock_;
  const Clock::Duration interval_;
  std::mutex mu_;             // guards the three points; never held while waiting
  Clock::TimePoint next_{};   // earliest slot a background request may take
  Clock::TimePoint last_{};   // latest slot handed out
  Clock::TimePoint until_{};  // end of the pause
};

}  // namespace sumbra::httpclient

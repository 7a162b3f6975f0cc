/*
 * Books request times from three time points under one mutex and does the waiting outside it. wait
 * has take reserve a slot, then blocks on the clock until that time; backoffOn moves until_
 * forward, which the next take sees. A booked slot is never given back.
 */
#include "core/httpclient/pacer.h"

#include <array>
#include <string_view>

#include "core/msg/error.h"

namespace sumbra::httpclient {

const Error& ErrBusy() {
  static const Error e = msg::New("service.busy", "service momentanément saturé");
  return e;
}

Result<Clock::TimePoint> Pacer::take(const Ctx& ctx) {
  const bool* flag = ctx.Value(urgentKey);
  const bool urgent = flag != nullptr && *flag;
  std::lock_guard lock(mu_);
  Clock::TimePoint now = clock_.Now();
  Clock::TimePoint t;
  if (urgent) {
    // Returns before any point changes, so a refused request uses no slot; at exactly until_ the
    // pause is over.
    if (until_ > now) return ErrBusy();
    t = last_ + interval_;
    if (t < now) t = now;
    // The background requests after this one queue behind its slot.
    if (next_ < t + interval_) next_ = t + interval_;
  } else {
    // The latest of now, next_ and until_ wins, so background requests queue up behind a pause.
    t = next_ < now ? now : next_;
    if (t < until_) t = until_;
    next_ = t + interval_;
  }
  if (t > last_) last_ = t;
  return t;
}

Status Pacer::wait(const Ctx& ctx) {
  auto t = take(ctx);
  if (!t) return t.error();
  if (clock_.WaitUntil(ctx, *t) == Waited::kCancelled) {
    Error err = ctx.Err();
    return err.IsNil() ? Ctx::Canceled() : err;
  }
  return Ok();
}

void Pacer::backoffOn(const Error& err) {
  static constexpr std::array<std::string_view, 3> kOverloaded = {"erreur 403", "erreur 429",
                                                                  "erreur 503"};
  const std::string& text = err.Text();
  bool overloaded = false;
  for (std::string_view s : kOverloaded)
    overloaded = overloaded || text.find(s) != std::string::npos;
  if (!overloaded) return;
  std::lock_guard lock(mu_);
  Clock::TimePoint end = clock_.Now() + kPause;
  if (end > until_) until_ = end;
}

}  // namespace sumbra::httpclient

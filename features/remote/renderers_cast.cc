// The commands and status of a Chromecast that is the active remote: each
// goes to the remote's Cast session, which speaks to the device's media
// receiver with the media session it last reported.
#include <algorithm>
#include <tuple>

#include "core/msg/error.h"
#include "features/remote/renderers.h"

namespace sumbra {

std::string castState(std::string_view player_state, std::string_view idle_reason) {
  if (player_state == "PLAYING") return "playing";
  if (player_state == "PAUSED") return "paused";
  if (player_state == "BUFFERING" || player_state.empty()) return "loading";
  return idle_reason == "FINISHED" ? "ended" : "stopped";
}

int64_t castVolume(double level) {
  if (!(level >= 0)) return -1;
  // A device reports a level between 0 and 1; a wilder one must not overflow.
  return static_cast<int64_t>(std::min(level, 1e6) * 100 + 0.5);
}

namespace {

double castSeconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// An active remote is either UPnP or Cast; one without a session has
// nothing to command.
Error idle() {
  return msg::Wrap(msg::NotFound(), "renderer.idle", "rien en lecture sur cet appareil");
}

}  // namespace

Status RemotePlayer::castCommand(const Ctx& ctx, const remote& r, const std::string& command) {
  if (!r.cast) return idle();
  // A queue that needs its entry played again was handled before: what
  // reaches here is the device's own PAUSE or PLAY.
  return command == "pause" ? r.cast->Pause(ctx) : r.cast->Play(ctx);
}

Status RemotePlayer::castSeek(const Ctx& ctx, const remote& r, std::chrono::nanoseconds target) {
  if (!r.cast) return idle();
  return r.cast->Seek(ctx, target);
}

Status RemotePlayer::castSetVolume(const Ctx& ctx, const remote& r, int64_t level) {
  if (!r.cast) return idle();
  // The session clamps the fraction to 0…1.
  return r.cast->SetVolume(ctx, static_cast<double>(level) / 100);
}

Result<RendererStatus> RemotePlayer::castStatus(const Ctx& ctx, const std::string& rid,
                                                const remote& r) {
  if (!r.cast) return idle();
  auto [st, err] = r.cast->Status(ctx);
  if (err) return err;
  RendererStatus out{.RendererID = rid, .TuningID = r.tuningID, .EpisodeID = r.episodeID};
  {
    std::lock_guard lock(out_.mu);
    out.TrackID = r.trackID;
  }
  // The queue is locked only once the outputs lock is released.
  if (r.queue) std::tie(out.QueueVersion, out.QueueIndex) = r.queue->position();
  out.State = castState(st.State, st.IdleReason);
  out.Position = castSeconds(st.Position);
  out.Duration = castSeconds(st.Duration);
  out.Volume = castVolume(st.Volume);
  return out;
}

}  // namespace sumbra

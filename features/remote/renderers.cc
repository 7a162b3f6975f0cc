// Remote playback as one piece: its parts built over their shared state, and
// its end at shutdown.
#include "features/remote/renderers.h"

namespace sumbra {

Renderers::Renderers(Libraries& libraries, Playback& playback, std::string data_dir, GoFn go,
                     LANURLFn lanURL, TuningFn tuning, const httpclient::Guard* guard,
                     RendererSeams seams)
    : seams_(std::move(seams)),
      clock_(seams_.clock != nullptr ? *seams_.clock : Clock::Real()),
      links_{.libraries = libraries,
             .playback = playback,
             .go = std::move(go),
             .lanURL = std::move(lanURL),
             .tuning = std::move(tuning)},
      registry_(out_, guard, seams_, clock_),
      player_(out_, registry_, driver_, sonos_, links_, seams_, clock_),
      driver_(out_, player_, links_.go, seams_, clock_),
      sonos_(out_, player_, driver_, links_),
      saved_(out_, registry_, player_, driver_, sonos_, std::move(data_dir), links_.go, clock_),
      queues_(out_, registry_, player_, driver_, sonos_, saved_, libraries) {}

Renderers::~Renderers() = default;

void Renderers::Close() {
  bool pending = false;
  {
    std::lock_guard lock(out_.mu);
    pending = out_.saveGen != 0;
  }
  // The last changes are written before the queues close, and the closing
  // is never saved: the queues are found again at the next start.
  if (pending) saved_.saveQueues();
  std::shared_ptr<remote> taken;
  std::map<std::string, std::shared_ptr<deviceQueue>> queues;
  {
    std::lock_guard lock(out_.mu);
    out_.closing = true;
    out_.saveGen = 0;
    out_.saveTimer.reset();
    out_.life.second.Cancel();
    taken.swap(out_.active);
    queues.swap(out_.queues);
  }
  // Their drivers end with them.
  for (const auto& [rid, q] : queues) q->close();
  // A UPnP renderer is sent nothing: it goes on playing what it has.
  if (taken && taken->cast) (void)taken->cast->Close();
}

}  // namespace sumbra

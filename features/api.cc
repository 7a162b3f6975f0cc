// The route table of the JSON API: the one place that lists what is served.
// Each feature registers its own routes, given only the features it calls.
// The order of registration has no effect on matching.
#include "core/http/mux.h"
#include "features/accounts/auth.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"
#include "features/artwork/images.h"
#include "features/autotag/autotag.h"
#include "features/core.h"
#include "features/journal/journal.h"
#include "features/library/browse.h"
#include "features/library/content.h"
#include "features/library/fs.h"
#include "features/library/library.h"
#include "features/library/loudness.h"
#include "features/library/playlists.h"
#include "features/organize/edit.h"
#include "features/organize/export.h"
#include "features/organize/importfiles.h"
#include "features/organize/move.h"
#include "features/organize/organize.h"
#include "features/organize/plan.h"
#include "features/playback/playback.h"
#include "features/playback/stream.h"
#include "features/playback/subtitles.h"
#include "features/podcast/podcast.h"
#include "features/radio/radio.h"
#include "features/remote/renderers.h"
#include "features/scan/scan.h"
#include "features/settings.h"
#include "features/tasks.h"

namespace sumbra {

http::Mux Core::Routes() {
  http::Mux m;
  RegisterHealthRoutes(m, *accounts_, *identity_, mode_);
  RegisterLibraryRoutes(m, *libraries_);
  RegisterScanRoutes(m, *scanner_);
  RegisterTrackArtworkRoutes(m, *artwork_, *posters_);
  RegisterSubtitleRoutes(m, *subtitles_);
  RegisterSettingsRoutes(m, *settings_);
  RegisterBrowseRoutes(m, *browse_);
  RegisterArtistPhotoRoutes(m, *artistPhotos_);
  RegisterAlbumCoverRoutes(m, *artwork_);
  RegisterLoudnessRoutes(m, *loudness_);
  RegisterPlaybackRoutes(m, *playback_);
  RegisterStreamRoutes(m, *libraries_, *streams_);
  RegisterFolderRoutes(m, *files_, ServerMode());
  RegisterManageRoutes(m, *editor_, *mover_, *exporter_, *metadata_, *journal_);
  RegisterPlaylistRoutes(m, *playlists_);
  RegisterCoverRoutes(m, *artwork_);
  RegisterRendererRoutes(
      m, *renderers_,
      [episodes = podcastEpisodes_.get()](const Ctx& ctx, const std::string& rid, int64_t user,
                                          int64_t episode, double position) {
        return episodes->PlayEpisodeOn(ctx, rid, user, episode, position);
      });
  RegisterPlanRoutes(m, *plans_);
  RegisterJournalRoutes(m, *journal_);
  RegisterAuthRoutes(m, *accounts_, ServerMode());
  RegisterContentRoutes(m, *content_);
  RegisterRadioRoutes(m, *radioDirectory_, *radioStations_, *radioTuner_, *stationLogos_,
                      *journal_);
  RegisterPodcastRoutes(m, *podcasts_, *podcastEpisodes_);
  RegisterTaskRoutes(m, *tasks_);
  RegisterAutoTagRoutes(m, *autotag_);
  RegisterImageRoutes(m, *galleries_, *images_);
  RegisterOrganizeRoutes(m, *mover_, *importer_, *journal_);
  return m;
}

}  // namespace sumbra

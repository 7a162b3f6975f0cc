// The route table of the JSON API: the one place that lists what is served.
// Each feature registers its own routes, given only the features it calls; a
// route whose feature is not built yet answers 501 (notBuilt), so matching,
// 404, 405 and Allow are right from the start. The order of registration has
// no effect on matching.
#include "core/artwork.h"
#include "core/auth.h"
#include "core/browse.h"
#include "core/content.h"
#include "core/core.h"
#include "core/fs.h"
#include "core/http/mux.h"
#include "core/images.h"
#include "core/journal.h"
#include "core/library.h"
#include "core/loudness.h"
#include "core/organize.h"
#include "core/plan.h"
#include "core/playback.h"
#include "core/playlists.h"
#include "core/podcast.h"
#include "core/radio.h"
#include "core/renderers.h"
#include "core/scan.h"
#include "core/settings.h"
#include "core/stream.h"
#include "core/subtitles.h"
#include "core/tasks.h"

namespace sumbra {

http::Handler Core::Routes() {
  http::Mux m;
  RegisterHealthRoutes(m, *accounts_, mode_);
  RegisterLibraryRoutes(m, *libraries_);
  RegisterScanRoutes(m, *scanner_);
  RegisterTrackArtworkRoutes(m, *artwork_, *posters_);
  RegisterSubtitleRoutes(m, *subtitles_);
  RegisterSettingsRoutes(m, *settings_);
  RegisterBrowseRoutes(m, *browse_);
  RegisterArtistPhotoRoutes(m, *artwork_);
  RegisterAlbumCoverRoutes(m, *artwork_);
  RegisterLoudnessRoutes(m, *loudness_);
  RegisterPlaybackRoutes(m, *playback_);
  RegisterStreamRoutes(m, *libraries_, *streams_);
  RegisterFolderRoutes(m, *files_, ServerMode());
  RegisterManageRoutes(m, *organizer_, *metadata_, *journal_);
  RegisterPlaylistRoutes(m, *playlists_);
  RegisterCoverRoutes(m, *artwork_);
  RegisterRendererRoutes(m, *renderers_);
  RegisterPlanRoutes(m, *plans_);
  RegisterJournalRoutes(m, *journal_, *organizer_);
  RegisterAuthRoutes(m, *accounts_, ServerMode());
  RegisterContentRoutes(m, *content_);
  RegisterRadioRoutes(m, *radio_);
  RegisterPodcastRoutes(m, *podcasts_);
  RegisterTaskRoutes(m, *tasks_);
  RegisterAutoTagRoutes(m, *artwork_);
  RegisterImageRoutes(m, *images_);
  RegisterOrganizeRoutes(m, *organizer_, *journal_);
  return m;
}

}  // namespace sumbra

#include "features/playback/playback.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/io.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/hls/dvd.h"
#include "core/hls/playlist.h"
#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/playback/stream.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The stream route's rule: a film or disc reached through a link that leaves
// its library is served only while it is the one the scan read (same size and
// time), since a link swapped since then could lead anywhere.
Status unchangedIfLinked(const Ctx& ctx, Libraries& libraries, const Track& t) {
  auto pin = filePin(ctx, libraries, t);
  if (!pin) return pin.error();
  const std::string path = t.IsDiscTitle() ? t.FilePath() : t.path;
  struct stat st;
  // A file that is gone is the loader's to report, as before.
  if (::stat(path.c_str(), &st) != 0) return Ok();
  if (S_ISDIR(st.st_mode)) {
    // A disc folder, which cannot be opened as a file.
    if (pathWithin(realPath(path), realPath(pin->root))) return Ok();
    if (st.st_size == pin->size && st.st_mtim.tv_sec == pin->mtime) return Ok();
    return ErrFileMissing();
  }
  auto f = openServed(path, *pin);
  if (!f) return ErrFileMissing();
  (void)f->file->Close();
  return Ok();
}

}  // namespace

namespace {
template <typename J>
void toJSON(J& j, const PlaybackDecision& p) {
  j = J::object();
  j["method"] = p.method;
  if (!p.reason.empty()) msg::PutText(j, "reason", p.reason, p.reasonMsg);
  if (!p.tracks.empty()) j["tracks"] = p.tracks;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const PlaybackDecision& p) { toJSON(j, p); }

PlaybackDecision unsupported(const msg::Msg& m) {
  PlaybackDecision p;
  p.method = "unsupported";
  p.reason = m.French();
  p.reasonMsg = m;
  return p;
}

Result<std::shared_ptr<hls::Stream>> LoadDVD(const std::string& disc, int title) {
  return hls::LoadDVD(disc, title);
}

Playback::Playback(Libraries& libraries, ExternalTracksFn external)
    : libraries_(libraries), external_(std::move(external)) {}

std::vector<hls::MediaTrack> Playback::ExternalTracks(const Track& t) const {
  if (!external_) return {};
  return external_(t);
}

PlaybackDecision Playback::playback(const Track& t) {
  PlaybackDecision p;
  if (t.mediaType != "video") {
    p.method = "direct";
    return p;
  }
  std::shared_ptr<hls::Stream> stream;
  if (t.IsDiscTitle()) {
    auto dvd = LoadDVD(t.FilePath(), t.trackNumber);
    if (!dvd) {
      return unsupported(msg::Make("playback.dvdUnreadable", "DVD illisible : %@", dvd.error()));
    }
    stream = std::move(*dvd);
  } else {
    const std::string ext = LowerPathExt(t.path);
    if (ext == ".mp4" || ext == ".m4v" || ext == ".mov") {
      p.method = "direct";
      p.tracks = ExternalTracks(t);
      return p;
    }
    if (ext != ".mkv" && ext != ".webm") {
      return unsupported(msg::Make("playback.formatUnsupported",
                                   "Format %@ : pas encore lu par Sumbra",
                                   upper(ext.empty() ? ext : ext.substr(1))));
    }
    auto mkv = hls::Load(t.path);
    if (!mkv) {
      return unsupported(
          msg::Make("playback.fileUnreadable", "Fichier illisible : %@", mkv.error()));
    }
    stream = std::move(*mkv);
  }
  if (Status st = stream->Check(); !st) return unsupported(msg::Capitalize(msg::Of(st.error())));
  p.method = "hls";
  p.tracks = hls::Media(*stream);
  for (hls::MediaTrack& m : ExternalTracks(t)) p.tracks.push_back(std::move(m));
  return p;
}

void Playback::getPlayback(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  auto t = libraries_.Track(r.ctx, *id);
  if (!t) return replyError(w, failedAs(t.error(), ErrorCategory::kInternal));
  writeJSON(w, 200, playback(*t));
}

void Playback::serveHLS(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  auto t = libraries_.Track(r.ctx, *id);
  if (!t) return replyError(w, failedAs(t.error(), ErrorCategory::kInternal));
  if (Status st = unchangedIfLinked(r.ctx, libraries_, *t); !st) {
    return replyError(w, failedAs(st.error(), ErrorCategory::kNotFound));
  }
  auto stream = t->IsDiscTitle() ? LoadDVD(t->FilePath(), t->trackNumber) : hls::Load(t->path);
  if (!stream) return replyError(w, everyFailureAs(stream.error(), ErrorCategory::kNotFound));
  // A name the presentation does not know, and a segment that cannot be
  // read (a disc or film gone or damaged since it was opened), answer 404.
  const std::string name = r.PathValue("name");
  auto served = hls::Serve(**stream, name);
  if (!served) return replyError(w, everyFailureAs(served.error(), ErrorCategory::kNotFound));
  w.Header().Set("Content-Type", served->type);
  w.Header().Set("Cache-Control", served->cacheControl);
  http::ServeContent(w, r, name, served->modified, *served->body);
}

void RegisterPlaybackRoutes(http::Mux& m, Playback& playback) {
  m.Handle("GET /api/v1/tracks/{id}/playback",
           [&playback](http::ResponseWriter& w, http::Request& r) { playback.getPlayback(w, r); });
  m.Handle("GET /api/v1/hls/{id}/{name}",
           [&playback](http::ResponseWriter& w, http::Request& r) { playback.serveHLS(w, r); });
}

}  // namespace sumbra

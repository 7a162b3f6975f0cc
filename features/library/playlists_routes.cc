// The playlist routes of the management group.
#include "core/base/json.h"
#include "core/http/mux.h"
#include "features/library/playlists.h"
#include "features/model.h"

namespace sumbra {

namespace {

struct NewPlaylist {
  std::string name;
  std::vector<int64_t> trackIds;
};
bool decodeJSON(const Json& j, NewPlaylist& out) {
  return JSONFields(j).Get("name", out.name).Get("trackIds", out.trackIds).ok();
}

struct PlaylistName {
  std::string name;
};
bool decodeJSON(const Json& j, PlaylistName& out) {
  return JSONFields(j).Get("name", out.name).ok();
}

struct PlaylistTracks {
  std::vector<int64_t> trackIds;
};
bool decodeJSON(const Json& j, PlaylistTracks& out) {
  return JSONFields(j).Get("trackIds", out.trackIds).ok();
}

// Reply for a playlist's detail, whose tracks are written one at a time.
void ReplyDetail(http::ResponseWriter& w, const Result<PlaylistDetail>& p) {
  if (!p) return replyError(w, p.error());
  writeJSONText(w, 200, playlistDetailJSON(*p));
}

void ListPlaylists(Playlists& playlists, http::ResponseWriter& w, http::Request& r) {
  Reply(w, playlists.List(r.ctx));
}

void ListMembers(Playlists& playlists, http::ResponseWriter& w, http::Request& r) {
  auto members = playlists.PlaylistMembers(r.ctx);
  if (!members) return replyError(w, members.error());
  Json j;
  membersToJSON(j, *members);
  writeJSON(w, 200, j);
}

void CreatePlaylist(Playlists& playlists, http::ResponseWriter& w, http::Request& r) {
  NewPlaylist req;
  if (!decodeBody(w, r, req)) return;
  auto p = playlists.CreatePlaylist(r.ctx, req.name, req.trackIds);
  // Every failure of a creation answers 400.
  if (!p) return replyError(w, everyFailureAs(p.error(), ErrorCategory::kInvalid));
  writeJSONText(w, 201, playlistDetailJSON(*p));
}

// A long playlist's answer runs to tens of MB: it goes out as it is read.
void GetPlaylist(Playlists& playlists, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  JSONStream out(w, 200);
  Status st =
      playlists.WriteDetail(r.ctx, *id, [&](std::string_view part) { return out.Write(part); });
  if (!st && !out.started()) return replyError(w, st.error());
  if (st) out.End();
}

void PatchPlaylist(Playlists& playlists, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  PlaylistName req;
  if (!decodeBody(w, r, req)) return;
  auto p = playlists.RenamePlaylist(r.ctx, *id, req.name);
  // A refused rename answers 400 unless the playlist is missing.
  if (!p) return replyError(w, failedAs(p.error(), ErrorCategory::kInvalid));
  writeJSONText(w, 200, playlistDetailJSON(*p));
}

void DeletePlaylist(Playlists& playlists, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  Reply(w, playlists.DeletePlaylist(r.ctx, *id));
}

using TracksOp = Result<PlaylistDetail> (Playlists::*)(const Ctx&, int64_t,
                                                       const std::vector<int64_t>&);

void ChangeTracks(Playlists& playlists, TracksOp op, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  PlaylistTracks req;
  if (!decodeBody(w, r, req)) return;
  ReplyDetail(w, (playlists.*op)(r.ctx, *id, req.trackIds));
}

}  // namespace

void RegisterPlaylistRoutes(http::Mux& m, Playlists& playlists) {
  auto route = [&](std::string_view pattern, auto handler) {
    m.Handle(pattern, [&playlists, handler](http::ResponseWriter& w, http::Request& r) {
      handler(playlists, w, r);
    });
  };
  route("GET /api/v1/playlists", ListPlaylists);
  route("GET /api/v1/playlists/members", ListMembers);
  route("POST /api/v1/playlists", CreatePlaylist);
  route("GET /api/v1/playlists/{id}", GetPlaylist);
  route("PATCH /api/v1/playlists/{id}", PatchPlaylist);
  route("DELETE /api/v1/playlists/{id}", DeletePlaylist);
  route("PUT /api/v1/playlists/{id}/tracks",
        [](Playlists& p, http::ResponseWriter& w, http::Request& r) {
          ChangeTracks(p, &Playlists::SetPlaylistTracks, w, r);
        });
  route("POST /api/v1/playlists/{id}/tracks",
        [](Playlists& p, http::ResponseWriter& w, http::Request& r) {
          ChangeTracks(p, &Playlists::AppendPlaylistTracks, w, r);
        });
}

}  // namespace sumbra

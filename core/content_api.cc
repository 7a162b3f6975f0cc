// The content-class routes: rules, proposals and their dismissal.
#include "core/base/json.h"
#include "core/content.h"
#include "core/core.h"
#include "core/http/mux.h"
#include "core/model.h"

namespace sumbra {
namespace {

struct DismissRequest {
  std::vector<std::string> keys;
};
bool decodeJSON(const Json& j, DismissRequest& d) { return JSONFields(j).Get("keys", d.keys).ok(); }

}  // namespace

// bind captures this Core, so the table must not be used after the Core is gone.
void Core::contentRoutes(http::Mux& m) {
  m.Handle("POST /api/v1/content", bind(&Core::postContent));
  m.Handle("GET /api/v1/content/suggestions", bind(&Core::getContentSuggestions));
  m.Handle("POST /api/v1/content/suggestions/dismiss", bind(&Core::dismissContentSuggestions));
}

void Core::postContent(http::ResponseWriter& w, http::Request& r) {
  ContentRule rule;
  // On false the handler writes nothing more, so readJSON has to have sent the error answer.
  if (!readJSON(w, r, rule)) return;
  auto changed = SetContent(r.ctx, rule.scope, rule.trackIds, rule.artist, rule.album, rule.path,
                            rule.content);
  // A failure of SetContent is answered as a bad request, where the other two handlers answer 500.
  if (!changed) return writeError(w, 400, changed.error());
  writeJSON(w, 200, Json{{"changed", *changed}});
}

void Core::getContentSuggestions(http::ResponseWriter& w, http::Request& r) {
  auto list = ContentSuggestions(r.ctx);
  if (!list) return writeError(w, 500, list.error());
  // Starting from an array makes an empty list go out as [] and not null.
  Json out = Json::array();
  for (const ContentSuggestion& s : *list) out.push_back(s);
  writeJSON(w, 200, out);
}

void Core::dismissContentSuggestions(http::ResponseWriter& w, http::Request& r) {
  DismissRequest d;
  if (!readJSON(w, r, d)) return;
  // Dismissing the same keys twice gives 204 both times, since a key already dismissed is no
  // error.
  if (Status st = DismissSuggestions(r.ctx, d.keys); !st) return writeError(w, 500, st.error());
  w.WriteHeader(204);
}

}  // namespace sumbra

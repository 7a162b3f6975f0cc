// The content-class routes: rules, proposals and their dismissal.
#include "core/base/json.h"
#include "core/http/mux.h"
#include "features/library/content.h"
#include "features/model.h"

namespace sumbra {
namespace {

struct DismissRequest {
  std::vector<std::string> keys;
};
bool decodeJSON(const Json& j, DismissRequest& d) { return JSONFields(j).Get("keys", d.keys).ok(); }

}  // namespace

void RegisterContentRoutes(http::Mux& m, ContentClasses& content) {
  m.Handle("POST /api/v1/content", [&content](http::ResponseWriter& w, http::Request& r) {
    ContentRule rule;
    if (!readJSON(w, r, rule)) return;
    auto changed = content.SetContent(r.ctx, rule.scope, rule.trackIds, rule.artist, rule.album,
                                      rule.path, rule.content);
    // Every failure of a rule change answers 400.
    if (!changed) return replyError(w, everyFailureAs(changed.error(), ErrorCategory::kInvalid));
    writeJSON(w, 200, Json{{"changed", *changed}});
  });
  m.Handle("GET /api/v1/content/suggestions",
           [&content](http::ResponseWriter& w, http::Request& r) {
             Reply(w, content.ContentSuggestions(r.ctx));
           });
  m.Handle("POST /api/v1/content/suggestions/dismiss",
           [&content](http::ResponseWriter& w, http::Request& r) {
             DismissRequest d;
             if (!readJSON(w, r, d)) return;
             Reply(w, content.DismissSuggestions(r.ctx, d.keys));
           });
}

}  // namespace sumbra

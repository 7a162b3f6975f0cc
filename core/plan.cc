/*
 * Turns a client's wish for a file's new place into an absolute path below the library root, and
 * binds the two plan routes to the notBuilt handler. planTarget first reduces `to` to a relative
 * path without extension, then rebuilds it from the root one cleaned component at a time. Its
 * refusals come from three small helpers, each an error of category kInvalid.
 */
#include "core/plan.h"

#include <algorithm>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/model.h"
#include "core/msg/error.h"
#include "core/naming.h"

namespace sumbra {
namespace {

Error EmptyTarget() {
  return msg::New("plan.emptyTarget", "destination vide").As(ErrorCategory::kInvalid);
}

Error OutsideLibrary() {
  return msg::New("plan.outsideLibrary", "destination hors de la bibliothèque")
      .As(ErrorCategory::kInvalid);
}

Error BadName(std::string_view piece) {
  return msg::New("plan.badName", "nom invalide : « %@ »", std::string(piece))
      .As(ErrorCategory::kInvalid);
}

}  // namespace

void RegisterPlanRoutes(http::Mux& m, Plans&) {
  m.Handle("POST /api/v1/plans/preview", notBuilt);
  m.Handle("POST /api/v1/plans/apply", notBuilt);
}

Result<std::string> planTarget(std::string_view root, std::string_view current,
                               std::string_view to) {
  std::string_view name = current.substr(current.find_last_of('/') + 1);
  size_t dot = name.rfind('.');
  // With root "/m" and current "/m/a.FLAC", `to` = "Rock\b.flac" loses ".flac" and ends as
  // "/m/Rock/b.FLAC".
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot));

  std::string t(to);
  std::replace(t.begin(), t.end(), '\\', '/');
  t = std::string(TrimSpace(t));
  if (!ext.empty() && t.size() >= ext.size() &&
      EqualFoldUnicode(std::string_view(t).substr(t.size() - ext.size()), ext)) {
    t.resize(t.size() - ext.size());
  }
  const std::string top = CleanPath(root);
  // The closing slash keeps "/music2/x" from passing as a path below "/music".
  const std::string prefix = top == "/" ? top : top + "/";
  if (t.starts_with(prefix)) t.erase(0, prefix.size());
  std::string_view rest = t;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return EmptyTarget();

  std::string target = top;
  bool any = false;
  for (const std::string& raw : Split(rest, "/")) {
    std::string_view piece = TrimSpace(raw);
    // "a//b" and "a/./b" both mean "a/b"; a `to` of only such pieces leaves `any` false.
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return OutsideLibrary();
    if (piece.starts_with(".")) return BadName(piece);
    std::string clean = sanitizeFileName(piece);
    // Cleaning can itself empty a name or bare a leading dot, so its result is tested again.
    if (clean.empty() || clean.starts_with(".")) return BadName(piece);
    target = JoinPath(target, clean);
    any = true;
  }
  if (!any) return EmptyTarget();
  target += ext;
  if (!CleanPath(target).starts_with(prefix)) return OutsideLibrary();
  return target;
}

}  // namespace sumbra

// The content-class operations: rules stored and applied, proposals
// read from the tracks, dismissals.
#include <string>
#include <vector>

#include "core/sqlite/sqlite.h"
#include "features/library/collate.h"
#include "features/library/content.h"
#include "features/library/library.h"

namespace sumbra {

ContentClasses::ContentClasses(sqlite::DB& db, Libraries& libraries)
    : db_(db), libraries_(libraries) {}

Result<contentRules> ContentClasses::loadContentRules(const Ctx&) {
  auto q = db_.Query("SELECT scope, value, content FROM content_rules");
  if (!q) return q.error();
  contentRules rules;
  while (true) {
    auto row = q->Next();
    if (!row) return row.error();
    if (!*row) break;
    rules.add(q->Text(0), q->Text(1), q->Text(2));
  }
  rules.finish();
  return rules;
}

Result<int> ContentClasses::applyContentRulesCount(const Ctx& ctx) {
  auto rules = loadContentRules(ctx);
  if (!rules) return rules.error();

  struct Change {
    int64_t id;
    std::string content;
  };
  // Every row is read before anything is written.
  std::vector<Change> changes;
  {
    auto q = db_.Query(
        "SELECT id, path, sort_artist, album, content FROM tracks WHERE media_type = 'audio'");
    if (!q) return q.error();
    while (true) {
      auto row = q->Next();
      if (!row) return row.error();
      if (!*row) break;
      auto r = rules->resolve(q->Text(1), q->Text(2), q->Text(3));
      if (r.content != q->Text(4)) changes.push_back({q->Int(0), std::move(r.content)});
    }
  }
  if (changes.empty()) return 0;

  // Each row follows the rules on its own, and the next application mends
  // any it missed: a writer that waits gets in between two of them (after a
  // scan of a whole library, every row may change).
  auto tx = db_.Begin();
  if (!tx) return tx.error();
  for (const Change& c : changes) {
    if (auto r = tx->Exec("UPDATE tracks SET content = ? WHERE id = ?", c.content, c.id); !r) {
      return r.error();
    }
    if (Status st = tx->GiveWay(); !st) return st.error();
  }
  if (Status st = tx->Commit(); !st) return st.error();
  return static_cast<int>(changes.size());
}

Result<int> ContentClasses::SetContent(const Ctx& ctx, std::string_view scope,
                                       const std::vector<int64_t>& ids, std::string_view artist,
                                       std::string_view album, std::string_view path,
                                       std::string_view content) {
  if (!content.empty() && !validContent(content)) return contentUnknownType(content);
  std::vector<std::string> keys;
  if (scope == "album") {
    if (album.empty()) return ErrContentNoAlbum();
    keys.push_back(albumRuleKey(artist, album));
  } else if (scope == "track") {
    if (ids.empty()) return 0;
    for (int64_t id : ids) {
      auto t = libraries_.Track(ctx, id);
      if (!t) return t.error();
      keys.push_back(std::move(t->path));
    }
  } else if (scope == "artist") {
    if (artist.empty()) return ErrContentNoArtist();
    keys.push_back(fold(artist));
  } else if (scope == "folder") {
    if (path.empty()) return ErrContentNoFolder();
    keys.push_back(folderRuleKey(path));
  } else {
    return contentUnknownScope(scope);
  }

  auto tx = db_.Begin();
  if (!tx) return tx.error();
  for (const std::string& key : keys) {
    auto r = content.empty()
                 ? tx->Exec("DELETE FROM content_rules WHERE scope = ? AND value = ?", scope, key)
                 : tx->Exec(
                       "INSERT INTO content_rules (scope, value, content) VALUES (?, ?, ?) "
                       "ON CONFLICT (scope, value) DO UPDATE SET content = excluded.content",
                       scope, key, content);
    if (!r) return r.error();
  }
  if (Status st = tx->Commit(); !st) return st.error();
  return applyContentRulesCount(ctx);
}

Result<std::vector<ContentSuggestion>> ContentClasses::ContentSuggestions(const Ctx& ctx) {
  auto rules = loadContentRules(ctx);
  if (!rules) return rules.error();

  // The dismissed keys are a filter only: when they cannot be read, every
  // proposal shows, which is better than none.
  std::unordered_set<std::string> dismissed;
  if (auto q = db_.Query("SELECT key FROM content_dismissed"); q) {
    while (true) {
      auto row = q->Next();
      if (!row || !*row) break;
      dismissed.insert(q->Text(0));
    }
  }

  auto tracks = sqlite::Collect<SuggestionTrack>(
      db_.Query("SELECT path, sort_artist, album, genre, format, duration_ms, title FROM tracks "
                "WHERE media_type = 'audio' ORDER BY path"),
      [](const sqlite::Stmt& row) {
        return SuggestionTrack{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                               row.Text(4), row.Int(5),  row.Text(6)};
      });
  if (!tracks) return tracks.error();
  return suggestContent(*rules, dismissed, *tracks);
}

Status ContentClasses::DismissSuggestions(const Ctx&, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto r = db_.Exec("INSERT INTO content_dismissed (key) VALUES (?) ON CONFLICT DO NOTHING", key);
    if (!r) return r.error();
  }
  return Ok();
}

}  // namespace sumbra

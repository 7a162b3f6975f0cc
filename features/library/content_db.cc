// The content-class operations: rules stored and applied, proposals
// read from the tracks, dismissals.
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sqlite/sqlite.h"
#include "features/library/collate.h"
#include "features/library/content.h"
#include "features/library/library.h"

namespace sumbra {

ContentClasses::ContentClasses(sqlite::DB& db, Libraries& libraries)
    : db_(db), libraries_(libraries) {}

namespace {

// Reads the rules a query returns (scope, value, content).
Result<contentRules> readRules(Result<sqlite::Stmt> q) {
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

// The generations of the rules and of what they read of the audio rows
// (content_state, features/db.cc): what an application plans from, and what
// the last one that finished planned from.
struct ClassGenerations {
  int64_t rules = 0;
  int64_t tracks = 0;
  bool operator==(const ClassGenerations&) const = default;
};
struct ClassesState {
  ClassGenerations now, applied;
};

Result<ClassesState> readClassesState(sqlite::Tx& tx) {
  auto row = tx.QueryRow(
      "SELECT rules, tracks, applied_rules, applied_tracks FROM content_state WHERE id = 1");
  if (!row) return row.error();
  return ClassesState{{row->Int(0), row->Int(1)}, {row->Int(2), row->Int(3)}};
}

struct ClassChange {
  int64_t id;
  std::string content;
  std::string was;  // the stored class it was planned from
};

struct ClassPlan {
  ClassesState state;
  std::vector<ClassChange> changes;
};

// The rules and every audio row read in one transaction, so that the plan
// belongs to the generations read with them.
Result<ClassPlan> planClasses(sqlite::DB& db) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  ClassPlan plan;
  auto state = readClassesState(*tx);
  if (!state) return state.error();
  plan.state = *state;
  auto rules = readRules(tx->Query("SELECT scope, value, content FROM content_rules"));
  if (!rules) return rules.error();
  auto q = tx->Query(
      "SELECT id, path, sort_artist, album, content FROM tracks WHERE media_type = 'audio'");
  if (!q) return q.error();
  while (true) {
    auto row = q->Next();
    if (!row) return row.error();
    if (!*row) break;
    auto r = rules->resolve(q->TextView(1), q->TextView(2), q->TextView(3));
    if (r.content != q->TextView(4)) {
      plan.changes.push_back({q->Int(0), std::move(r.content), q->Text(4)});
    }
  }
  return plan;
}

}  // namespace

Result<contentRules> ContentClasses::loadContentRules(const Ctx&) {
  return readRules(db_.Query("SELECT scope, value, content FROM content_rules"));
}

Result<int> ContentClasses::applyContentRulesCount(const Ctx& ctx) { return apply(ctx, true); }

Result<int> ContentClasses::ApplyContentRulesIfDue(const Ctx& ctx) { return apply(ctx, false); }

struct ContentClasses::Written {
  std::string was;  // before the application
  std::string now;
  // The generation of the rules of the first plan of the application that
  // wanted the track in the class it has now.
  int64_t wanted = 0;
};

// Each caller hears how many tracks its own change of the rules changed.
// An application counts the tracks its first plan wanted changed; a track
// that a later plan wanted changed (the rules changed while it ran) counts
// for the change of the rules that made that plan's generation, whose
// caller waits for its own application, which then finds the track written
// already. A track counts once, for one caller; one that ends in the class
// it had counts for none.
Result<int> ContentClasses::apply(const Ctx& ctx, bool always, RuleChange* own) {
  std::lock_guard lock(apply_mu_);
  std::unordered_map<int64_t, Written> written;
  int64_t first = -1;
  Status st = applyLocked(ctx, always, written, first);
  std::lock_guard changes(changes_mu_);
  int n = 0;
  if (st) {
    for (const auto& [id, w] : written) {
      if (w.was == w.now) continue;
      RuleChange* to = nullptr;
      if (w.wanted != first) {
        for (RuleChange* c : changes_) {
          if (c != own && c->lo < w.wanted && w.wanted <= c->hi) to = c;
        }
      }
      ++(to != nullptr ? to->changed : n);
    }
  }
  if (own != nullptr) {
    n += own->changed;
    std::erase(changes_, own);
  }
  if (!st) return st.error();
  return n;
}

// Every row is read before anything is written, then each row follows the
// rules on its own, and a writer that waits gets in between two of them
// (after a scan of a whole library, every row may change). The rules can
// change only where the turn went to another writer: there the rules are
// read again, and when they changed the rest is planned again from them and
// from the rows as they are, so no row keeps a class planned from rules
// already replaced. The mark of the generations applied goes with the last
// row: an application cut before it (a crash, a failure, its context ended)
// leaves the mark behind the rules, and the next start or scan applies them
// again.
Status ContentClasses::applyLocked(const Ctx& ctx, bool always,
                                   std::unordered_map<int64_t, Written>& written, int64_t& first) {
  if (!always) {
    auto tx = db_.Begin();
    if (!tx) return tx.error();
    auto state = readClassesState(*tx);
    if (!state) return state.error();
    if (state->now == state->applied) return Ok();
  }
  // The class each track is planned to, and the generation of the first
  // plan that wanted it so.
  std::unordered_map<int64_t, std::pair<std::string, int64_t>> wanted;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto plan = planClasses(db_);
    if (!plan) return plan.error();
    if (first < 0) first = plan->state.now.rules;
    if (plan->changes.empty() && plan->state.now == plan->state.applied) return Ok();
    std::unordered_map<int64_t, std::pair<std::string, int64_t>> next;
    for (const ClassChange& c : plan->changes) {
      auto was = wanted.find(c.id);
      next.try_emplace(c.id, c.content,
                       was != wanted.end() && was->second.first == c.content
                           ? was->second.second
                           : plan->state.now.rules);
    }
    wanted = std::move(next);

    auto tx = db_.BeginImmediate();
    if (!tx) return tx.error();
    auto state = readClassesState(*tx);
    if (!state) return state.error();
    bool current = state->now.rules == plan->state.now.rules;
    for (size_t i = 0; current && i < plan->changes.size(); ++i) {
      const ClassChange& c = plan->changes[i];
      if (auto r = tx->Exec("UPDATE tracks SET content = ? WHERE id = ?", c.content, c.id); !r) {
        return r.error();
      }
      Written& w = written.try_emplace(c.id, Written{.was = c.was}).first->second;
      w.now = c.content;
      w.wanted = wanted[c.id].second;
      if (i + 1 == plan->changes.size()) break;
      if (ctx.Done()) {
        // Each row written follows the rules read with the plan: none could
        // change since, the turn being held.
        if (Status st = tx->Commit(); !st) return st;
        return ctx.Err();
      }
      bool gave = false;
      if (Status st = tx->GiveWay(&gave); !st) return st;
      if (!gave) continue;
      state = readClassesState(*tx);
      if (!state) return state.error();
      current = state->now.rules == plan->state.now.rules;
    }
    if (!current) {
      // What was written followed the rules then; the next plan reads it.
      if (Status st = tx->Commit(); !st) return st;
      continue;
    }
    if (auto r =
            tx->Exec("UPDATE content_state SET applied_rules = ?, applied_tracks = ? WHERE id = 1",
                     plan->state.now.rules, plan->state.now.tracks);
        !r) {
      return r.error();
    }
    return tx->Commit();
  }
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

  // Immediate: the generation read first must be the one the writes follow.
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  auto generation = [&]() -> Result<int64_t> {
    auto row = tx->QueryRow("SELECT rules FROM content_state WHERE id = 1");
    if (!row) return row.error();
    return row->Int(0);
  };
  auto lo = generation();
  if (!lo) return lo.error();
  for (const std::string& key : keys) {
    auto r = content.empty()
                 ? tx->Exec("DELETE FROM content_rules WHERE scope = ? AND value = ?", scope, key)
                 : tx->Exec(
                       "INSERT INTO content_rules (scope, value, content) VALUES (?, ?, ?) "
                       "ON CONFLICT (scope, value) DO UPDATE SET content = excluded.content",
                       scope, key, content);
    if (!r) return r.error();
  }
  auto hi = generation();
  if (!hi) return hi.error();
  // Known before the commit, so that an application running meanwhile that
  // writes tracks for this change counts them for it.
  RuleChange change{.lo = *lo, .hi = *hi};
  {
    std::lock_guard lock(changes_mu_);
    changes_.push_back(&change);
  }
  if (Status st = tx->Commit(); !st) {
    std::lock_guard lock(changes_mu_);
    std::erase(changes_, &change);
    return st.error();
  }
  // The rule is stored: its application goes on when the client goes, and
  // ends with the server's stop, the next start finishing it.
  return apply(ctx.UntilStop(), true, &change);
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

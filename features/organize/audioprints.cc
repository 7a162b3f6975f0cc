#include "features/organize/audioprints.h"

#include <algorithm>
#include <mutex>

#include "core/audioprint/decode.h"
#include "core/base/log.h"
#include "core/sqlite/sqlite.h"
#include "features/organize/lastcopy.h"
#include "features/worker.h"

namespace sumbra {
namespace {

constexpr int kStatePrint = 1;
constexpr int kStateFailed = 2;

// Decoding a file for its print takes a lot of memory and a core; one runs at
// a time in the whole process, whoever asks.
std::mutex& computeLock() {
  static std::mutex mu;
  return mu;
}

void putLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The look-alike key: tracks with equal keys and close durations may be
// copies of one recording. Empty when the title has nothing to compare.
std::string lookAlikeKey(std::string_view title, std::string_view artist,
                         std::string_view album_artist) {
  std::string t = copyKey(title);
  if (t.empty()) return "";
  std::string key = "audio";
  key += '\0';
  key += t;
  key += '\0';
  key += copyKey(artist.empty() ? album_artist : artist);
  return key;
}

}  // namespace

std::vector<uint8_t> printBytes(const audioprint::Print& p) {
  std::vector<uint8_t> out;
  out.reserve(1 + 8 * p.Values.size());
  out.push_back(audioprint::kStoredVersion);
  for (size_t i = 0; i < p.Values.size(); ++i) {
    putLE32(out, p.Values[i]);
    putLE32(out, i < p.Weak.size() ? p.Weak[i] : 0);
  }
  return out;
}

std::string roundedSeconds(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t s = duration_cast<seconds>(d + milliseconds(500)).count();
  if (d < nanoseconds(0)) s = 0;
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

PrintFinder::PrintFinder(sqlite::DB& db) : PrintFinder(db, Options{}) {}

PrintFinder::PrintFinder(sqlite::DB& db, Options o)
    : db_(db), o_(std::move(o)), clock_(o_.clock ? *o_.clock : Clock::Real()) {
  if (!o_.compute) o_.compute = audioprint::File;
}

PrintFinder::~PrintFinder() { Stop(); }

void PrintFinder::Start() {
  if (worker_) return;
  worker_ = std::make_unique<Worker>([this](const Ctx& ctx) { loop(ctx); });
}

void PrintFinder::Stop() {
  if (worker_) worker_->Stop();
}

void PrintFinder::Kick() { kick_.Wake(); }

log::Logger& PrintFinder::logger() { return o_.logger ? *o_.logger : log::Default(); }

void PrintFinder::loop(const Ctx& ctx) {
  std::chrono::seconds next = kFirstPass;
  for (;;) {
    const Waited w = clock_.WaitFor(ctx, next, &kick_);
    if (w == Waited::kCancelled) return;
    // Kicks that come during the delay or the pass stay queued for the next
    // wait, which then ends at once.
    if (w == Waited::kWoken && clock_.WaitFor(ctx, kAfterKick) == Waited::kCancelled) return;
    findPrintsPass(ctx);
    next = kBetweenPasses;
  }
}

std::optional<audioprint::Print> PrintFinder::trackPrint(const Ctx&, PrintDeadline deadline,
                                                         const PrintCandidate& t) {
  if (!t.file.empty() || !audioprint::Decodable(t.path)) return std::nullopt;
  {
    auto row =
        db_.QueryRow("SELECT size, mtime, state, print FROM audioprints WHERE track_id = ?", t.id);
    if (!row && !Is(row.error(), sqlite::NoRows())) return std::nullopt;
    if (row && row->Int(0) == t.size && row->Int(1) == t.mtime) {
      // A failure stands until the file changes.
      if (row->Int(2) != kStatePrint) return std::nullopt;
      std::vector<uint8_t> blob = row->Blob(3);
      if (auto p = audioprint::DecodeBytes(blob)) return p;
    }
  }
  if (deadline != PrintDeadline() && clock_.Now() >= deadline) return std::nullopt;

  Result<std::optional<audioprint::Print>> computed = std::optional<audioprint::Print>();
  {
    std::lock_guard lock(computeLock());
    computed = o_.compute(t.path);
  }
  std::optional<audioprint::Print> p;
  if (computed) p = std::move(*computed);
  const int state = p ? kStatePrint : kStateFailed;
  sqlite::Value blob = nullptr;
  if (p) blob = printBytes(*p);
  // The write takes no context: a print once computed is stored even when the
  // request or the finder has stopped meanwhile. A failed write only costs a
  // computation later.
  (void)db_.Exec(
      "INSERT INTO audioprints (track_id, size, mtime, state, print) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(track_id) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
      "state = excluded.state, print = excluded.print",
      t.id, t.size, t.mtime, state, blob);
  return p;
}

SameRecording PrintFinder::sameRecording(const Ctx& ctx, PrintDeadline deadline,
                                         const PrintCandidate& a, const PrintCandidate& b) {
  std::optional<audioprint::Print> pa = trackPrint(ctx, deadline, a);
  if (!pa) return {};
  std::optional<audioprint::Print> pb = trackPrint(ctx, deadline, b);
  if (!pb) return {};
  return {.same = audioprint::Similarity(pa, pb) >= kSameRecordingSimilarity, .known = true};
}

Result<std::vector<PrintCandidate>> PrintFinder::printsToCompute(const Ctx&) {
  struct Row {
    PrintCandidate p;
    std::string key;
    int64_t duration = 0;
    bool fresh = false;
    bool marked = false;
  };
  auto rows = sqlite::Collect<Row>(
      db_.Query("SELECT t.id, t.title, t.artist, t.album_artist, t.media_type, t.duration_ms, "
                "t.path, t.file_path, t.size, t.mtime, a.size, a.mtime FROM tracks t "
                "LEFT JOIN audioprints a ON a.track_id = t.id "
                "WHERE t.media_type = 'audio' AND t.duration_ms > 0"),
      [](const sqlite::Stmt& s) {
        Row r;
        r.p = {.id = s.Int(0),
               .path = s.Text(6),
               .file = s.Text(7),
               .size = s.Int(8),
               .mtime = s.Int(9)};
        r.key = lookAlikeKey(s.TextView(1), s.TextView(2), s.TextView(3));
        r.duration = s.Int(5);
        r.fresh = !s.IsNull(10) && s.Int(10) == r.p.size && s.Int(11) == r.p.mtime;
        return r;
      });
  if (!rows) return rows.error();
  std::erase_if(*rows, [](const Row& r) { return r.key.empty(); });
  std::stable_sort(rows->begin(), rows->end(), [](const Row& a, const Row& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.duration < b.duration;
  });
  for (size_t i = 1; i < rows->size(); ++i) {
    Row& a = (*rows)[i - 1];
    Row& b = (*rows)[i];
    if (a.key == b.key && b.duration - a.duration <= kCopyDurationSlackMs) {
      a.marked = true;
      b.marked = true;
    }
  }
  std::vector<PrintCandidate> out;
  for (Row& r : *rows) {
    if (r.marked && !r.fresh && r.p.file.empty() && audioprint::Decodable(r.p.path)) {
      out.push_back(std::move(r.p));
    }
  }
  return out;
}

void PrintFinder::findPrintsPass(const Ctx& ctx) {
  const Clock::TimePoint start = clock_.Now();
  (void)db_.Exec("DELETE FROM audioprints WHERE track_id NOT IN (SELECT id FROM tracks)");
  auto candidates = printsToCompute(ctx);
  if (!candidates || candidates->empty()) return;
  int64_t handled = 0;
  for (const PrintCandidate& c : *candidates) {
    if (ctx.Done()) break;
    (void)trackPrint(ctx, PrintDeadline(), c);
    ++handled;
  }
  logger().Info("empreintes sonores calculées",
                {{"nombre", handled}, {"durée", roundedSeconds(clock_.Now() - start)}});
}

}  // namespace sumbra

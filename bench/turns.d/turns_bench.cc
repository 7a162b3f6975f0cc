// A rescan's writes beside writers that never pause, in process, for
// bench/turns: opens a database of the server's schema in DIR with one
// library, writes ROWS track rows through the scan's writer (the first
// scan), then ROUNDS times writes every row again (a rescan of changed
// files: batches of rows in transactions that give way) alone and beside
// WRITERS threads that each change a track's gain, one write after the other
// without a pause, the two in turns whose order alternates. Prints for each
// round the rescan's time alone and beside the writers, their ratio, the
// writes made beside it, how many were refused and the longest and median
// wait of one write. With "every-row" after the arguments the rescan gives
// way at every row where a writer waits, as before the slices (its clock
// says a slice has passed each time it is read).
//
//   turns-bench DIR ROWS ROUNDS WRITERS [every-row]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/sqlite/sqlite.h"
#include "features/db.h"
#include "features/library/collate.h"
#include "features/library/library.h"
#include "features/scan/scan.h"

using namespace sumbra;
using Steady = std::chrono::steady_clock;

namespace {

// A clock a slice later each time it is read.
class EveryRow final : public sumbra::Clock {
 public:
  TimePoint Now() override { return Steady::now() + (++reads_) * sqlite::kGiveWaySlice; }

 protected:
  void Block(Waiter&, const Ctx&) override {}  // the turns only read the time

 private:
  std::atomic<int64_t> reads_{0};
};

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

Track Row(int64_t library, int i, int64_t pass) {
  Track t;
  t.libraryId = library;
  t.path = "/bench/" + std::to_string(i / 1200) + "/" + std::to_string(i / 12) + "/" +
           std::to_string(i % 12 + 1) + ".flac";
  t.mediaType = "audio";
  t.title = "Titre " + std::to_string(i % 12 + 1);
  t.artist = "Artiste " + std::to_string(i / 120);
  t.album = "Album " + std::to_string(i / 12);
  t.genre = "Rock";
  t.trackNumber = i % 12 + 1;
  t.durationMs = 5000;
  t.format = "flac";
  t.sampleRate = 44100;
  t.channels = 2;
  t.size = 400'000 + pass;
  t.identity = {.dev = 1, .ino = i + 1};
  return t;
}

// Every row written once more, as a rescan of changed files writes them.
Result<Steady::duration> Rescan(sqlite::DB& db, int64_t library, int rows, int64_t pass) {
  const auto start = Steady::now();
  TrackWriter writer(db);
  for (int i = 0; i < rows; ++i) {
    if (Status st = writer.Upsert(1'700'000'000 + pass, Row(library, i, pass)); !st) {
      return st.error();
    }
  }
  if (Status st = writer.Commit(); !st) return st.error();
  return Steady::now() - start;
}

struct Writes {
  int64_t made = 0;
  int64_t refused = 0;
  std::vector<double> waits;  // seconds, one a write
};

// `writers` threads changing gains without a pause until `stop`; `made`
// counts their writes as they go.
Writes Beside(sqlite::DB& db, int writers, int rows, const std::atomic<bool>& stop,
              std::atomic<int>& running, std::atomic<int64_t>& made) {
  std::vector<Writes> each(static_cast<size_t>(writers));
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Writes& mine = each[static_cast<size_t>(w)];
      ++running;
      for (int64_t n = 0; !stop; ++n) {
        const int64_t id = 1 + (w * 7919 + n * 104729) % rows;
        const auto t0 = Steady::now();
        auto r = db.Exec("UPDATE tracks SET gain_db = ?, gain_source = 'user' WHERE id = ?",
                         -static_cast<double>(n % 10) - 0.5, id);
        mine.waits.push_back(Seconds(Steady::now() - t0));
        ++mine.made;
        ++made;
        if (!r) ++mine.refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  Writes all;
  for (Writes& w : each) {
    all.made += w.made;
    all.refused += w.refused;
    all.waits.insert(all.waits.end(), w.waits.begin(), w.waits.end());
  }
  return all;
}

int Arg(const char* s) {
  int v = 0;
  std::from_chars(s, s + std::char_traits<char>::length(s), v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "every-row")) {
    std::fprintf(stderr, "usage: turns-bench DIR ROWS ROUNDS WRITERS [every-row]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int rows = Arg(argv[2]);
  const int rounds = Arg(argv[3]);
  const int writers = Arg(argv[4]);
  // The server's options (OpenDatabase), with the clock of the slices.
  EveryRow every_row;
  RegisterUnicase();
  auto db = sqlite::DB::Open(dir + "/bench.db", {.busy_timeout_ms = 5000,
                                                 .wal = true,
                                                 .foreign_keys = true,
                                                 .max_idle = 128,
                                                 .watched_tables = {"tracks", "libraries"},
                                                 .clock = argc == 6 ? &every_row : nullptr});
  if (!db) {
    std::fprintf(stderr, "turns-bench: %s\n", db.error().Text().c_str());
    return 1;
  }
  {
    auto conn = (*db)->Acquire();
    Status st = conn ? migrate(**conn) : Status(conn.error());
    if (!st) {
      std::fprintf(stderr, "turns-bench: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  auto lib = (*db)->QueryRow("INSERT INTO libraries (path) VALUES ('/bench') RETURNING id");
  if (!lib) {
    std::fprintf(stderr, "turns-bench: %s\n", lib.error().Text().c_str());
    return 1;
  }
  const int64_t library = lib->Int(0);
  lib = sqlite::Stmt();
  int64_t pass = 0;
  if (auto first = Rescan(**db, library, rows, pass++); !first) {
    std::fprintf(stderr, "turns-bench: %s\n", first.error().Text().c_str());
    return 1;
  }

  // The writers' connections opened and their caches filled before the
  // first round, whose writers would otherwise pay for it.
  {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<int64_t> made{0};
    std::thread load([&] { (void)Beside(**db, writers, rows, stop, running, made); });
    while (made < 20 * writers) std::this_thread::yield();
    stop = true;
    load.join();
  }

  std::printf("%5s %9s %9s %7s %9s %8s %10s %10s\n", "round", "alone s", "beside s", "ratio",
              "writes", "refused", "median ms", "longest ms");
  for (int round = 1; round <= rounds; ++round) {
    double alone = 0, beside = 0;
    Writes writes;
    for (int side = 0; side < 2; ++side) {
      const bool with_writers = (side == 0) == (round % 2 == 0);
      if (!with_writers) {
        auto t = Rescan(**db, library, rows, pass++);
        if (!t) {
          std::fprintf(stderr, "turns-bench: %s\n", t.error().Text().c_str());
          return 1;
        }
        alone = Seconds(*t);
        continue;
      }
      std::atomic<bool> stop{false};
      std::atomic<int> running{0};
      std::atomic<int64_t> made{0};
      std::thread load([&] { writes = Beside(**db, writers, rows, stop, running, made); });
      while (running < writers) std::this_thread::yield();
      auto t = Rescan(**db, library, rows, pass++);
      stop = true;
      load.join();
      if (!t) {
        std::fprintf(stderr, "turns-bench: %s\n", t.error().Text().c_str());
        return 1;
      }
      beside = Seconds(*t);
    }
    std::sort(writes.waits.begin(), writes.waits.end());
    const double median = writes.waits.empty() ? 0 : writes.waits[writes.waits.size() / 2];
    const double longest = writes.waits.empty() ? 0 : writes.waits.back();
    std::printf("%5d %9.2f %9.2f %7.2f %9lld %8lld %10.2f %10.1f\n", round, alone, beside,
                beside / alone, static_cast<long long>(writes.made),
                static_cast<long long>(writes.refused), median * 1000, longest * 1000);
    std::fflush(stdout);
  }
  return 0;
}

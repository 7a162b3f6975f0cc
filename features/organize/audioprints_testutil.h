// Test helpers of the fingerprint store and the last-copy rule: a migrated
// database of their own with tracks inserted straight into it, and made-up
// prints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "core/audioprint/audioprint.h"
#include "core/sqlite/sqlite.h"
#include "features/db.h"
#include "features/db_testutil.h"
#include "features/library/library.h"
#include "features/organize/audioprints.h"
#include "tests/support/testutil.h"

namespace sumbra::testing {

// A track row with what the store and the rule read.
struct PrintRow {
  std::string title = "Song";
  std::string artist = "Vento Sul";
  std::string albumArtist;
  int64_t durationMs = 200000;
  std::string path;  // "" makes "/m/<n>.mp3"
  std::string file;  // a CUE part's image
  std::string mediaType = "audio";
  int64_t size = 1000;
  int64_t mtime = 1700000000;
};

// A print of `n` pseudo-random values, each with 8 weak bits; prints of
// different seeds are told apart.
inline audioprint::Print RandomPrint(uint32_t seed, size_t n = 600) {
  std::mt19937 rng(seed);
  audioprint::Print p;
  for (size_t i = 0; i < n; ++i) {
    p.Values.push_back(rng());
    p.Weak.push_back(0xFFu << (rng() % 25));
  }
  return p;
}

class PrintDB : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MigratedDatabase(dir_ / "sumbra.db");
    ASSERT_TRUE(db_);
    auto lib = db_->QueryRow("INSERT INTO libraries (path) VALUES ('/m') RETURNING id");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = lib->Int(0);
  }

  int64_t Insert(PrintRow r) {
    if (r.path.empty()) r.path = "/m/" + std::to_string(++seq_) + ".mp3";
    auto row = db_->QueryRow(
        "INSERT INTO tracks (library_id, path, size, mtime, format, title, artist, album_artist, "
        "duration_ms, media_type, file_path) VALUES (?, ?, ?, ?, 'x', ?, ?, ?, ?, ?, ?) "
        "RETURNING id",
        lib_, r.path, r.size, r.mtime, r.title, r.artist, r.albumArtist, r.durationMs, r.mediaType,
        r.file);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : 0;
  }

  // The track as Libraries::Track would give it, as far as the rule reads it.
  Track TrackOf(int64_t id) {
    auto r = db_->QueryRow(
        "SELECT path, title, artist, album_artist, duration_ms, media_type, file_path, size "
        "FROM tracks WHERE id = ?",
        id);
    EXPECT_TRUE(r) << id;
    Track t;
    t.id = id;
    if (!r) return t;
    t.path = r->Text(0);
    t.title = r->Text(1);
    t.artist = r->Text(2);
    t.albumArtist = r->Text(3);
    t.durationMs = r->Int(4);
    t.mediaType = r->Text(5);
    t.file = r->Text(6);
    t.size = r->Int(7);
    return t;
  }

  PrintCandidate CandidateOf(int64_t id) {
    auto r = db_->QueryRow("SELECT path, file_path, size, mtime FROM tracks WHERE id = ?", id);
    EXPECT_TRUE(r) << id;
    if (!r) return {};
    return {
        .id = id, .path = r->Text(0), .file = r->Text(1), .size = r->Int(2), .mtime = r->Int(3)};
  }

  // Stores a print row as the store would.
  void StorePrint(int64_t id, int state, const sqlite::Value& blob) {
    auto c = CandidateOf(id);
    auto r = db_->Exec(
        "INSERT OR REPLACE INTO audioprints (track_id, size, mtime, state, print) "
        "VALUES (?, ?, ?, ?, ?)",
        id, c.size, c.mtime, state, blob);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // The stored state of a track's print, 0 without a row.
  int64_t State(int64_t id) {
    auto r = db_->QueryRow("SELECT state FROM audioprints WHERE track_id = ?", id);
    return r ? r->Int(0) : 0;
  }

  testutil::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  int64_t lib_ = 0;
  int seq_ = 0;
};

}  // namespace sumbra::testing

// Test helpers for the library routes: a Core in a temporary data folder,
// tracks inserted straight into the database, and requests through the
// Core's handler collected in memory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/sqlite/sqlite.h"
#include "features/accounts/auth_testutil.h"
#include "features/core.h"
#include "features/library/library.h"
#include "tests/support/testutil.h"

namespace sumbra::testing {

struct TrackRow {
  int64_t library = 0;  // 0: the fixture's library
  std::string path;     // "" makes one from the title
  std::string title = "t";
  std::string artist, albumArtist, album, genre;
  std::string mediaType = "audio";
  std::string content = "music";
  std::string format = "mp3";
  std::string file, cue;
  int year = 0, disc = 0, number = 0;
  int64_t durationMs = 0, size = 0, startFrame = 0, endFrame = 0;
  bool artwork = false;
  std::optional<double> gain;
};

struct Answer {
  int status = 0;
  std::string body;
  Json json;
  http::Headers header;
};

// One request through a handler or a route table, answered in memory, with
// a body of the length the request announces (which a test may make a lie).
template <typename H>
Answer CallHandler(H& handler, std::string method, std::string target,
                   std::shared_ptr<http::Body> body, int64_t length,
                   const http::Headers& extra = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(target);
  if (size_t q = r.path.find('?'); q != std::string::npos) {
    r.raw_query = r.path.substr(q + 1);
    r.path.resize(q);
  }
  for (const auto& [k, v] : extra) r.header.Add(k, v);
  r.body = std::move(body);
  r.content_length = length;
  http::memoryResponse w;
  handler(w, r);
  Answer a{w.status, w.BodyText(), Json(), w.header};
  if (auto j = ParseJSON(a.body); j) a.json = *j;
  return a;
}

// The same with the whole body in memory. The declared length is the body's
// unless `length` says otherwise (-1: a body sent chunked).
template <typename H>
Answer CallHandler(H& handler, std::string method, std::string target, const std::string& body = "",
                   const http::Headers& extra = {}, std::optional<int64_t> length = std::nullopt) {
  return CallHandler(handler, std::move(method), std::move(target), http::BytesBody(body),
                     length.value_or(static_cast<int64_t>(body.size())), extra);
}

class LibraryFixture : public ::testing::Test {
 protected:
  void OpenCore(const std::string& mode, const std::string& local = "",
                std::unique_ptr<io::FileSystem> files = nullptr) {
    if (core_) (void)core_->Close();
    core_.reset();
    auto c = Cheap(Core::Open(dir_ / "data", mode, "Salon", local, std::move(files), online_));
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
  }
  void SetUp() override {
    OpenCore(kModeEmbedded);
    ::mkdir((dir_ / "music").c_str(), 0755);
    auto lib = core_->libraries().AddLibrary(Ctx(), dir_ / "music", "");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = lib->library.id;
  }
  void TearDown() override {
    if (core_) (void)core_->Close();
  }

  int64_t Insert(TrackRow t) {
    if (t.library == 0) t.library = lib_;
    if (t.path.empty())
      t.path = dir_ / ("music/" + t.title + "-" + std::to_string(++seq_) + ".mp3");
    auto r = core_->Database().QueryRow(
        "INSERT INTO tracks (library_id, path, size, mtime, format, title, artist, album_artist, "
        "album, genre, year, track_number, disc_number, duration_ms, media_type, has_artwork, "
        "content, file_path, cue_path, start_frame, end_frame, gain_db) "
        "VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        t.library, t.path, t.size, t.format, t.title, t.artist, t.albumArtist, t.album, t.genre,
        t.year, t.number, t.disc, t.durationMs, t.mediaType, t.artwork, t.content, t.file, t.cue,
        t.startFrame, t.endFrame, t.gain);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Int(0) : 0;
  }

  // One request through the Core's handler (the middleware in server mode).
  Answer Call(std::string method, std::string target, const std::string& body = "",
              const std::string& token = "", const http::Headers& extra = {}) {
    http::Headers headers = extra;
    if (!token.empty()) headers.Set("Authorization", "Bearer " + token);
    return CallHandler(core_->Handler(), std::move(method), std::move(target), body, headers);
  }

  // The code of an error answer.
  static std::string Code(const Answer& a) {
    if (!a.json.is_object() || !a.json.contains("errorMsg")) return "";
    return a.json["errorMsg"].value("code", "");
  }

  // The first account of a server, set up through the API, and a member it
  // makes, signed in: their tokens, empty after a failure (reported here).
  struct Accounts {
    std::string admin, member;
  };
  Accounts AdminAndMember() {
    Answer setup = Call("POST", "/api/v1/auth/setup",
                        R"({"name":"admin","password":"password1","device":"test"})");
    EXPECT_EQ(setup.status, 201) << setup.body;
    if (setup.status != 201) return {};
    std::string admin = Token(setup);
    return {admin, Member(admin)};
  }
  // A member account made with `admin`'s token, signed in: its token.
  std::string Member(const std::string& admin) {
    Answer made = Call("POST", "/api/v1/users",
                       R"({"name":"kid","password":"password2","admin":false})", admin);
    EXPECT_EQ(made.status, 201) << made.body;
    if (made.status != 201) return "";
    Answer login = Call("POST", "/api/v1/auth/login", R"({"name":"kid","password":"password2"})");
    EXPECT_EQ(login.status, 200) << login.body;
    return login.status == 200 ? Token(login) : "";
  }
  static std::string Token(const Answer& a) {
    return a.json.is_object() ? a.json.value("token", "") : "";
  }

  testutil::TempDir dir_;
  // Where the Core reaches the online services (a test points them at its fakes).
  OnlineServices online_;
  std::unique_ptr<Core> core_;
  int64_t lib_ = 0;
  int seq_ = 0;
};

}  // namespace sumbra::testing

// A fake of the MusicBrainz web service on 127.0.0.1 for the auto-tag
// tests: release searches answered by their query text, release lookups by
// id, each with statuses to give before the answer, and every request
// remembered in order.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "features/online_testutil.h"

namespace sumbra::testing {

class FakeMusicBrainz {
 public:
  // The service's root is URL("/mb"): its API is under "/mb/ws/2/".
  std::string Root() const { return fake_.URL("/mb"); }
  std::string URL(const std::string& path) const { return fake_.URL(path); }

  // The search whose Lucene query is `query` answers these releases.
  void Search(const std::string& query, Json releases) {
    std::lock_guard lock(mu_);
    searches_[query] = std::move(releases);
  }
  void Release(const std::string& id, Json release) {
    std::lock_guard lock(mu_);
    releases_[id] = std::move(release);
  }
  // The next requests (searches and lookups alike) answer these statuses
  // with an empty body before the scripted answers come.
  void Fail(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    failures_.insert(failures_.end(), statuses.begin(), statuses.end());
  }

  // The raw queries of the searches, and the ids (the unescaped path after
  // "release/") of the lookups, in order.
  std::vector<std::string> Searches() const {
    std::lock_guard lock(mu_);
    return searchQueries_;
  }
  std::vector<std::string> Lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  std::vector<FakeService::Seen> Requests() const { return fake_.Requests(); }
  void Forget() {
    std::lock_guard lock(mu_);
    searchQueries_.clear();
    lookups_.clear();
    fake_.Forget();
  }

  // A search result, and a looked-up release of `titles.size()` tracks, the
  // first `firstMs` long and each `stepMs` longer than the one before.
  static Json SearchEntry(const std::string& id, const std::string& title, int tracks,
                          const std::string& artist = "Vento Sul") {
    return Json{{"id", id},
                {"title", title},
                {"date", "2001-05-02"},
                {"country", "BR"},
                {"track-count", tracks},
                {"artist-credit", Json::array({Json{{"name", artist}}})},
                {"media", Json::array({Json{{"format", "CD"}}})}};
  }
  static Json ReleaseOf(const std::string& id, const std::string& title,
                        const std::vector<std::string>& titles,
                        const std::string& artist = "Vento Sul",
                        const std::string& firstRelease = "1999", int64_t firstMs = 200000,
                        int64_t stepMs = 10000) {
    Json tracks = Json::array();
    for (size_t i = 0; i < titles.size(); ++i) {
      tracks.push_back(Json{{"position", i + 1},
                            {"title", titles[i]},
                            {"length", firstMs + stepMs * static_cast<int64_t>(i)}});
    }
    return Json{
        {"id", id},
        {"title", title},
        {"date", "2001-05-02"},
        {"country", "BR"},
        {"artist-credit", Json::array({Json{{"name", artist}}})},
        {"release-group", Json{{"first-release-date", firstRelease}}},
        {"media", Json::array({Json{{"position", 1}, {"format", "CD"}, {"tracks", tracks}}})}};
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::unique_lock lock(mu_);
    const std::string prefix = "/mb/ws/2/release/";
    if (!r.path.starts_with(prefix)) {
      lock.unlock();
      return WriteAnswer(w, 404, "{}");
    }
    std::string id = r.path.substr(prefix.size());
    if (id.empty()) {
      searchQueries_.push_back(r.raw_query);
    } else {
      lookups_.push_back(id);
    }
    if (!failures_.empty()) {
      int status = failures_.front();
      failures_.pop_front();
      lock.unlock();
      return WriteAnswer(w, status, "");
    }
    std::string body;
    int status = 200;
    if (id.empty()) {
      auto it = searches_.find(http::Query::Parse(r.raw_query).Get("query"));
      body = Json{{"releases", it == searches_.end() ? Json::array() : it->second}}.dump();
    } else if (auto it = releases_.find(id); it != releases_.end()) {
      body = it->second.dump();
    } else {
      status = 404;
      body = R"({"error":"Not Found"})";
    }
    lock.unlock();
    WriteAnswer(w, status, body);
  }

  mutable std::mutex mu_;
  std::map<std::string, Json> searches_;
  std::map<std::string, Json> releases_;
  std::deque<int> failures_;
  std::vector<std::string> searchQueries_;
  std::vector<std::string> lookups_;
  FakeService fake_{[this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }};
};

}  // namespace sumbra::testing

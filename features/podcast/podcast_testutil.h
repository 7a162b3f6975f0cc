// The fixtures of the podcast tests: a scripted feed host on loopback, the
// feature over a migrated database, and its routes called in memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/sqlite/sqlite.h"
#include "features/api_testutil.h"
#include "features/db_testutil.h"
#include "features/library/library.h"
#include "features/podcast/podcast.h"
#include "tests/support/scripted_host.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::podcasttest {

using namespace std::chrono_literals;

// A feed host: answers each path with the raw text scripted for it (status
// line and headers included) and keeps the last request's header lines.
class FakeHost : public testutil::ScriptedHost {
 public:
  void HTTP(const std::string& path, int status, const std::string& headers,
            const std::string& body) {
    Answer(path, "HTTP/1.0 " + std::to_string(status) + " X\r\n" + headers +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  int Count() { return Total(); }
};

class FetchFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host stands on loopback only because the test puts it there.
    guard_.AllowForTests(host_.Addr());
    // Feeds of up to the size limit cross loopback through the sanitized
    // client while the machine may be building: no test here is about the
    // time-out, which only bounds a host that hangs.
    client_ = std::make_unique<httpclient::Client>(
        httpclient::Options{.timeout = testutil::kWaitLimit, .guard = &guard_});
    db_ = testing::MigratedDatabase(dir_ / "db.sqlite");
    ASSERT_NE(db_, nullptr);
    libraries_ = std::make_unique<Libraries>(*db_, *fs_);
    podcasts_ = std::make_unique<Podcasts>(*db_, *client_);
    episodes_ = std::make_unique<PodcastEpisodes>(*db_, *podcasts_, *libraries_, *client_);
  }

  FakeHost host_;
  httpclient::Guard guard_;
  std::unique_ptr<httpclient::Client> client_;
  testutil::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<io::FileSystem> fs_ = io::PosixFileSystem();
  std::unique_ptr<Libraries> libraries_;
  std::unique_ptr<Podcasts> podcasts_;
  std::unique_ptr<PodcastEpisodes> episodes_;
};

// An RSS feed of the given items, with an optional new address.
inline std::string rss(const std::string& title, const std::string& items,
                       const std::string& newFeed = "") {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\" "
         "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>" +
         title + "</title>" +
         (newFeed.empty() ? "" : "<itunes:new-feed-url>" + newFeed + "</itunes:new-feed-url>") +
         items + "</channel></rss>";
}

inline std::string item(const std::string& guid, const std::string& pubDate = "",
                        const std::string& duration = "") {
  return "<item><title>T " + guid + "</title><guid>" + guid + "</guid><enclosure url=\"" + guid +
         ".mp3\" type=\"audio/mpeg\"/>" +
         (pubDate.empty() ? "" : "<pubDate>" + pubDate + "</pubDate>") +
         (duration.empty() ? "" : "<itunes:duration>" + duration + "</itunes:duration>") +
         "</item>";
}

class SubscriptionTest : public FetchFeedTest {
 protected:
  void SetUp() override {
    FetchFeedTest::SetUp();
    mux_ = std::make_unique<http::Mux>();
    RegisterPodcastRoutes(*mux_, *podcasts_, *episodes_);
  }

  using Answer = testing::Answer;
  Answer Call(std::string method, std::string target, const std::string& body = "") {
    return testing::CallHandler(*mux_, std::move(method), std::move(target), body);
  }

  Podcast Subscribed(int64_t user, const std::string& url) {
    auto p = podcasts_->Subscribe(Ctx(), user, url);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : Podcast{};
  }

  std::string Column(const std::string& sql, int64_t id) {
    auto row = db_->QueryRow(sql, id);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Text(0) : "";
  }

  std::unique_ptr<http::Mux> mux_;
};

}  // namespace sumbra::podcasttest

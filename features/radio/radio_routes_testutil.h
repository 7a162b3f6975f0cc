// The radio's routes over a migrated database, with a fake directory mirror
// on loopback, for the tests of the directory and of the stations.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/api_testutil.h"
#include "features/db_testutil.h"
#include "features/journal/journal.h"
#include "features/radio/radio.h"
#include "features/radio/radio_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_fake.h"

namespace sumbra::testing {

using namespace std::chrono_literals;
using testutil::TLSFake;

// One certificate authority for the whole program: its fakes answer for
// 127.0.0.1.
inline const std::string& MirrorCADir() {
  static testutil::TempDir* dir = [] {
    auto* d = new testutil::TempDir();
    std::string err = testutil::MakeTestCA(d->path(), {"127.0.0.1", "localhost"});
    EXPECT_EQ(err, "");
    return d;
  }();
  return dir->path();
}

// A port on loopback where nothing listens.
inline std::string Refusing() { return "127.0.0.1:9"; }

class RadioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::HaveTool("openssl") && testutil::HaveTool("python3"));
    db_ = testing::MigratedDatabase(dir_ / "db.sqlite");
    ASSERT_NE(db_, nullptr);
    journal_ = std::make_unique<Journal>(*db_);
    client_ = std::make_unique<httpclient::Client>(
        httpclient::Options{.timeout = 20s, .ca_file = MirrorCADir() + "/ca.pem"});
  }

  // A fake mirror, started once per test.
  TLSFake& Mirror() {
    if (!mirror_) {
      mirror_ = std::make_unique<TLSFake>(MirrorCADir());
      EXPECT_TRUE(mirror_->ok());
    }
    return *mirror_;
  }

  // `guarded` stands for the guarded client of addresses that others
  // choose; the shared client by default.
  testing::RadioParts& Open(RadioDirectory::Options where, httpclient::Client* guarded = nullptr) {
    radio_ = std::make_unique<testing::RadioParts>(*db_, *journal_, *client_, *client_,
                                                   guarded ? *guarded : *client_, *files_,
                                                   dir_.path(), std::move(where), clock_);
    mux_ = std::make_unique<http::Mux>();
    radio_->Register(*mux_, *journal_);
    return *radio_;
  }
  // The radio with one mirror, the fake.
  testing::RadioParts& OpenOnMirror() { return Open({.mirrors = {Mirror().Addr()}}); }

  Answer Call(std::string method, std::string target, const std::string& body = "") {
    return testing::CallHandler(*mux_, std::move(method), std::move(target), body);
  }

  Station Added(int64_t user, Station s) {
    auto r = radio_->stations.AddFavoriteStation(Ctx(), user, std::move(s));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Station{};
  }
  std::vector<int64_t> FavoriteIDs(int64_t user) {
    std::vector<int64_t> ids;
    auto list = radio_->stations.FavoriteStations(Ctx(), user);
    EXPECT_TRUE(list) << list.error().Text();
    if (list) {
      for (const Station& s : *list) ids.push_back(s.id);
    }
    return ids;
  }

  testutil::TempDir dir_;
  std::unique_ptr<io::FileSystem> files_ = io::PosixFileSystem();
  ManualClock clock_;
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<TLSFake> mirror_;
  std::unique_ptr<testing::RadioParts> radio_;
  std::unique_ptr<http::Mux> mux_;
};

}  // namespace sumbra::testing

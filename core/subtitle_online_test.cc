// The search and download of subtitles against fakes of the three services
// on loopback, named by the deployment settings: what the services are sent,
// and what becomes of their answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/api_testutil.h"
#include "core/auth_testutil.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/core.h"
#include "core/http/memory_response.h"
#include "core/library.h"
#include "core/metadata.h"
#include "core/msg/error.h"
#include "core/online.h"
#include "core/online_testutil.h"
#include "core/settings.h"
#include "core/subtitles.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
// The answer of a call; testing::Answer also names the fakes' writer.
typedef struct testing::Answer Answer;
using testing::FakeService;

// One valid cue, which is enough for a download to be stored; an answer without a cue is refused
// as "subtitles.noCues".
constexpr const char* kSRT = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
constexpr const char* kDeployKey = "DEPLOYKEY0123456789abcdefghijklm";

std::string Fixture(const std::string& name) {
  return testutil::ReadText(testutil::FixtureDir("subtitles") + "/" + name);
}

// A fake service that answers by path with what the test set, and keeps
// every request with its body.
class Service {
 public:
  // What a path answers. Left as it is, it is a 200 with an empty JSON object, sent at once;
  // `delay` holds the answer back after the request has been recorded.
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string type = "application/json";
    std::chrono::milliseconds delay{0};
  };
  // A request as the service got it. `query` is the raw text after the question mark, still
  // encoded and in the order sent, so a test can compare key order and escapes; `path` is in
  // decoded form, with a real space where the id has one.
  struct Request {
    std::string path;
    std::string query;
    http::Headers header;
    std::string body;
  };

  // Port 0 lets the system pick a free port, so several services, and several test runs, can live
  // side by side. Tests read the chosen address back with Addr and URL.
  explicit Service(std::string addr = "127.0.0.1:0")
      : fake_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }, std::move(addr)) {
  }

  // Replaces the path's earlier reply, so a test can change the answer between two requests. The
  // lock is needed because Serve reads the replies on the fake server's side while the test sets
  // them.
  void On(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  // The answer of every path without one of its own.
  void Otherwise(Reply r) {
    std::lock_guard lock(mu_);
    otherwise_ = std::move(r);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    replies_.clear();
    otherwise_.reset();
    seen_.clear();
  }
  // Drops the recorded requests but keeps the replies, so that the next Seen counts only what was
  // sent from here on.
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Gives copies, in order of arrival, of the requests to exactly `path`, or of all of them when
  // it is empty. Copies let the caller read them without the lock while the service goes on
  // answering.
  std::vector<Request> Seen(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const Request& r : seen_) {
      if (path.empty() || r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string URL(const std::string& path = "") const { return fake_.URL(path); }
  std::string Addr() const { return fake_.Addr(); }

 private:
  // Records the request and copies its reply under one lock, then lets go of the lock before it
  // sleeps: a slow reply must not hold up another request or a call of Seen. A path without a
  // reply of its own gets the one of Otherwise, and 404 when there is none. A body that cannot be
  // read within 1 MiB is recorded as empty.
  void Serve(http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadBody(r, size_t(1) << 20);
    Reply reply{.status = 404};
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.path, r.raw_query, r.header, body ? *body : ""});
      if (auto it = replies_.find(r.path); it != replies_.end()) {
        reply = it->second;
      } else if (otherwise_) {
        reply = *otherwise_;
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    testing::Answer(w, reply.status, reply.body, reply.type);
  }

  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::optional<Reply> otherwise_;
  std::vector<Request> seen_;
  FakeService fake_;  // last: it serves from the members above
};

// The OpenSubtitles hash computed here from its definition: the size plus
// the little-endian words of the first and last 64 KiB.
std::string ExpectedHash(const std::string& bytes) {
  // The sum wraps at 64 bits, as unsigned arithmetic does. The input must hold at least 65536
  // bytes, or the start of the last block would wrap below zero. Blocks may overlap: for 70000
  // bytes the last one starts at 4464, and for exactly 65536 it is the first one again, so each
  // word counts twice.
  uint64_t sum = bytes.size();
  auto words = [&](size_t from) {
    for (size_t i = from; i < from + 65536; i += 8) {
      uint64_t w = 0;
      // Taking byte 7 first and byte 0 last leaves byte 0 in the lowest place, which reads the
      // word as little-endian whatever the machine's own order.
      for (int b = 7; b >= 0; --b) w = (w << 8) | static_cast<uint8_t>(bytes[i + size_t(b)]);
      sum += w;
    }
  };
  words(0);
  words(bytes.size() - 65536);
  // 16 hex digits, with leading zeros, and the closing null.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(sum));
  return out;
}

// A Core on a fresh data folder whose three subtitle services are the fakes os_, subdl_ and ss_. A
// test sets the fakes' replies, gives keys with Set, sends a request with Search, Download or
// Call, and then reads from the fakes what was sent. film_ is the track that most calls are about,
// and film_hash_ the hash its search must carry.
class SubtitleServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Core comes first, because the library and the film are rows of its database. The music
    // folder must exist before it is added as a library.
    Open(kModeEmbedded, kDeployKey);
    ::mkdir((dir_ / "music").c_str(), 0755);
    auto lib = core_->libraries().AddLibrary(Ctx(), dir_ / "music", "");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = lib->library.id;
    // 70000 bytes are more than the 65536 that a hash needs. The i / 251 term shifts the pattern
    // as it goes on, so a hash that reads its blocks from the wrong place comes out different.
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    film_ = Film("Night.Harbour.1999.mkv", "Night Harbour", 1999, bytes);
    film_hash_ = ExpectedHash(bytes);
  }
  void TearDown() override {
    // core_ is null when the last Open failed, as it drops the old Core before it tries the new
    // one.
    if (core_) (void)core_->Close();
  }

  // A Core over the fakes; `key` is the deployment's OpenSubtitles key.
  void Open(const std::string& mode, const std::string& key) {
    // The running Core is closed and destroyed before another opens the same data folder. The
    // database stays, so lib_ and film_ still name their rows after a test opens the Core again in
    // another mode or with another key.
    if (core_) (void)core_->Close();
    core_.reset();
    OnlineServices online;
    // Each service has a prefix of its own in its paths, so a request that forgot the configured
    // base shows as an unknown path. SubDL's search and its downloads are two settings, both
    // served by subdl_ and told apart by "/subdl" and "/dl".
    online.openSubtitlesAPI = os_.URL("/os");
    online.subdlAPI = subdl_.URL("/subdl");
    online.subdlDownload = subdl_.URL("/dl");
    online.subsourceAPI = ss_.URL("/ss");
    online.openSubtitlesKey = key;
    auto c = testing::Cheap(Core::Open(dir_ / "data", mode, "Salon", "", nullptr, online));
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
  }

  // Writes the file and inserts its row directly, without a scan, so a test decides title and year
  // apart from the file's name: the search asks with the row's title and year, while the ranking
  // compares releases with the name. Gives the row's id, or 0 when the insert failed.
  int64_t Film(const std::string& name, const std::string& title, int year,
               const std::string& bytes) {
    std::string path = dir_ / ("music/" + name);
    testutil::WriteText(path, bytes);
    auto r = core_->Database().QueryRow(
        "INSERT INTO tracks (library_id, path, size, mtime, format, title, year, media_type, "
        "content) VALUES (?, ?, ?, 0, 'mkv', ?, ?, 'video', 'music') RETURNING id",
        lib_, path, static_cast<int64_t>(bytes.size()), title, year);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Int(0) : 0;
  }

  // Goes through the settings' own Update, so what a change sets off in the Core, such as the end
  // of an OpenSubtitles login, happens here too.
  void Set(const std::map<std::string, std::string>& values) {
    auto s = core_->settings().Update(Ctx(), values);
    ASSERT_TRUE(s) << s.error().Text();
  }

  // One request through the Core's handler.
  Answer Call(const std::string& method, std::string target, const std::string& body = "",
              const std::string& token = "") {
    http::Request r;
    r.method = method;
    // The query must be copied before the target is cut at the question mark, since it is read
    // from the same string.
    if (size_t q = target.find('?'); q != std::string::npos) {
      r.raw_query = target.substr(q + 1);
      target.resize(q);
    }
    r.path = std::move(target);
    if (!token.empty()) r.header.Set("Authorization", "Bearer " + token);
    r.body = http::BytesBody(body);
    r.content_length = static_cast<int64_t>(body.size());
    http::memoryResponse w;
    core_->Handler()(w, r);
    Answer a{w.status, w.BodyText(), Json(), w.header};
    // A body that is no JSON leaves `json` null, and Code then gives "" instead of failing.
    if (auto j = ParseJSON(a.body); j) a.json = *j;
    return a;
  }
  Answer Search(int64_t film, const std::string& query = "") {
    return Call("GET", "/api/v1/tracks/" + std::to_string(film) + "/subtitles/search" + query);
  }
  Answer Download(int64_t film, const Json& body) {
    return Call("POST", "/api/v1/tracks/" + std::to_string(film) + "/subtitles", body.dump());
  }
  // The code of the error message, or "" when the answer is no object or carries no "errorMsg", so
  // a success compared with a code fails plainly.
  static std::string Code(const Answer& a) {
    if (!a.json.is_object() || !a.json.contains("errorMsg")) return "";
    return a.json["errorMsg"].value("code", "");
  }
  // Where a subtitle of film_ is stored: in the library's ".sumbra" folder, under the video's name
  // without its extension. `kind` is the rest, language, id and extension, as in "fr.x….srt".
  std::string Store(const std::string& kind) {
    return dir_ / ("music/.sumbra/Night.Harbour.1999." + kind);
  }
  static bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
  // Requests that reached any of the fakes. Zero shows that a call was refused before anything
  // went out.
  size_t Sent() { return os_.Seen().size() + subdl_.Seen().size() + ss_.Seen().size(); }

  // The SubSource answers for Night Harbour: a film, then its subtitles.
  void SubSourceFinds() {
    // SubSource is asked twice: the first answer's movieId is what the second request asks with,
    // hence the "movieId=7" that the tests look for. The list of subtitles is empty, which is a
    // success without results.
    ss_.On("/ss/api/v1/movies/search",
           {.body = R"({"data":[{"movieId":7,"title":"Night Harbour","releaseYear":1999}]})"});
    ss_.On("/ss/api/v1/subtitles", {.body = R"({"data":[]})"});
  }

  // Declared before core_, so they are destroyed after it and the Core never outlives the services
  // it was given.
  Service os_, subdl_, ss_;
  testutil::TempDir dir_;
  std::unique_ptr<Core> core_;
  int64_t lib_ = 0;
  int64_t film_ = 0;
  std::string film_hash_;
};

TEST(SubtitleScore, ReleaseMatchAndFlags) {
  struct Case {
    const char* name;
    SubtitleResult r;
    int want;
  };
  // The release shares four words with this name: Film, 2010, 1080p and BluRay. That is the 4 of
  // the first case. A hash match adds 1000 and a text for the hearing impaired takes 5 away, so
  // both together give 4 + 1000 - 5 = 999. The hash thus outweighs the other marks, and the
  // hearing impaired version falls below a release with nothing in common.
  const std::string stem = "Film (2010) 1080p BluRay";
  const std::string release = "Film.2010.1080p.BluRay.x264-GRP";
  const std::vector<Case> cases = {
      {"release alone", {.Release = release}, 4},
      {"hash match", {.Release = release, .ExactMatch = true}, 1004},
      {"hearing impaired", {.Release = release, .HearingImpaired = true}, -1},
      {"both", {.Release = release, .HearingImpaired = true, .ExactMatch = true}, 999},
      {"nothing in common", {.Release = "Other.Movie"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitleScore(c.r, stem), c.want) << c.name;
  // The reset time is put in the text as the service worded it, and left out when there is none.
  EXPECT_EQ(osQuota("").Text(), "quota quotidien d'OpenSubtitles atteint");
  EXPECT_EQ(osQuota("23 hours").Text(),
            "quota quotidien d'OpenSubtitles atteint (de nouveau possible dans 23 hours)");
}

// Without any key the search is refused; with the deployment's key alone,
// OpenSubtitles is asked with its headers and the query in key order.
TEST_F(SubtitleServicesTest, WhichServicesAreAsked) {
  Open(kModeEmbedded, "");
  Answer none = Search(film_, "?language=fr");
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_EQ(Code(none), "subtitles.noService");
  EXPECT_EQ(Sent(), 0u);

  Open(kModeEmbedded, kDeployKey);
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  Answer only = Search(film_, "?language=fr");
  ASSERT_EQ(only.status, 200) << only.body;
  // Compared as text, not as JSON, to hold the order of the keys, the closing newline and the
  // absence of "errors" as well.
  EXPECT_EQ(only.body, "{\"results\":[],\"providers\":[\"OpenSubtitles\"]}\n");
  auto seen = os_.Seen("/os/api/v1/subtitles");
  ASSERT_EQ(seen.size(), 1u);
  // The title goes out in lower case with a plus for the space, and the keys are in alphabetical
  // order. The hash is there because the film is longer than 64 KiB.
  EXPECT_EQ(seen[0].query,
            "languages=fr&moviehash=" + film_hash_ + "&query=night+harbour&type=movie&year=1999");
  EXPECT_EQ(seen[0].header.Get("Api-Key"), kDeployKey);
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Sumbra v1.0");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(Sent(), 1u);

  // The setting's key goes before the deployment's; the other services come
  // with their own keys, in order.
  Set({{"openSubtitlesKey", "SETTINGKEY"}, {"subdlKey", "DLKEY"}, {"subsourceKey", "SSKEY"}});
  // Without this the first request seen below would still be the one sent with the deployment's
  // key.
  os_.Forget();
  subdl_.On("/subdl/api/v1/subtitles", {.body = R"({"status":true,"subtitles":[]})"});
  SubSourceFinds();
  Answer all = Search(film_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json["providers"], Json::parse(R"(["OpenSubtitles","SubDL","SubSource"])"));
  EXPECT_FALSE(all.json.contains("errors"));
  EXPECT_EQ(os_.Seen()[0].header.Get("Api-Key"), "SETTINGKEY");

  auto dl = subdl_.Seen("/subdl/api/v1/subtitles");
  ASSERT_EQ(dl.size(), 1u);
  // SubDL takes its key in the query, not in a header, the title with its capitals and the
  // language in upper case. The search named no language, so FR comes from the setting's default.
  EXPECT_EQ(dl[0].query,
            "api_key=DLKEY&client=custom_integration&film_name=Night+Harbour&languages=FR&"
            "subs_per_page=30&type=movie&year=1999");
  EXPECT_EQ(dl[0].header.Get("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(dl[0].header.Get("Api-Key"), "");

  auto films = ss_.Seen("/ss/api/v1/movies/search");
  ASSERT_EQ(films.size(), 1u);
  // This query is not sorted: searchType stands before q. The text is compared as sent, so a
  // change of order fails here.
  EXPECT_EQ(films[0].query, "searchType=text&q=night+harbour");
  EXPECT_EQ(films[0].header.Get("X-API-Key"), "SSKEY");
  EXPECT_EQ(films[0].header.Get("Accept"), "application/json");
  auto subs = ss_.Seen("/ss/api/v1/subtitles");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].query, "movieId=7&language=french");
  EXPECT_EQ(subs[0].header.Get("X-API-Key"), "SSKEY");
}

// Each service is asked in the language's two-letter code, in its own form.
TEST_F(SubtitleServicesTest, Languages) {
  Set({{"subdlKey", "DLKEY"}, {"subsourceKey", "SSKEY"}});
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  subdl_.On("/subdl/api/v1/subtitles", {.body = R"({"status":true,"subtitles":[]})"});
  SubSourceFinds();
  struct Case {
    const char* query;
    const char* setting;  // the `language` setting, when not empty
    int status;
    const char *os, *subdl, *subsource;
  };
  // A code of three letters and one with a region both come down to "fr". An empty "language="
  // counts as none and takes the setting. For pt and zh OpenSubtitles has only regional codes, so
  // it is asked for both at once, while the other two services get a single name. An unknown
  // language is refused before any request.
  const std::vector<Case> cases = {
      {"?language=fr", "", 200, "fr", "FR", "french"},
      {"?language=FR", "", 200, "fr", "FR", "french"},
      {"?language=fra", "", 200, "fr", "FR", "french"},
      {"?language=fr-CA", "", 200, "fr", "FR", "french"},
      {"", "", 200, "fr", "FR", "french"},  // the setting's default
      {"", "de", 200, "de", "DE", "german"},
      {"?language=", "es", 200, "es", "ES", "spanish"},
      {"?language=pt", "", 200, "pt-br,pt-pt", "PT", "portuguese"},
      {"?language=zh", "", 200, "zh-cn,zh-tw", "ZH", "chinese"},
      {"?language=xx", "", 500, "", "", ""},
  };
  for (const Case& c : cases) {
    // An empty value puts the setting back to its default, so a case does not inherit the language
    // of the one before.
    Set({{"language", c.setting}});
    os_.Forget();
    subdl_.Forget();
    ss_.Forget();
    Answer a = Search(film_, c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(Code(a), "subtitles.unknownLanguage");
      EXPECT_EQ(a.json["error"], "langue inconnue");
      EXPECT_EQ(Sent(), 0u);
      // Nothing was sent, so there is no request to look into below.
      continue;
    }
    auto os = os_.Seen();
    auto dl = subdl_.Seen();
    // Filtered by path, because SubSource was also asked for the film, and that request names no
    // language.
    auto ss = ss_.Seen("/ss/api/v1/subtitles");
    ASSERT_TRUE(os.size() == 1 && dl.size() == 1 && ss.size() == 1) << c.query;
    EXPECT_EQ(http::Query::Parse(os[0].query).Get("languages"), c.os) << c.query;
    EXPECT_EQ(http::Query::Parse(dl[0].query).Get("languages"), c.subdl) << c.query;
    EXPECT_EQ(http::Query::Parse(ss[0].query).Get("language"), c.subsource) << c.query;
  }
}

// The answers of the three services merged and ranked against the video's
// name, a failing service as one entry of errors.
TEST_F(SubtitleServicesTest, RankingAndFailures) {
  // Film, 2010, 1080p and BluRay are the words that count here. The file has only 1000 bytes, too
  // few for a hash, so the hash match in the answer below is the service's own word, given by
  // "moviehash_match".
  int64_t film = Film("Film (2010) 1080p BluRay.mkv", "Film", 2010, std::string(1000, 'x'));
  Set({{"subdlKey", "DLKEY"}, {"subsourceKey", "SSKEY"}});
  const std::string release = "Film.2010.1080p.BluRay.x264-GRP";
  os_.On("/os/api/v1/subtitles",
         {.body = R"({"data":[
    {"attributes":{"language":"fr","download_count":10,"fps":23.976,"release":")" +
                  release +
                  R"(","files":[{"file_id":101,"file_name":"a.srt"}]}},
    {"attributes":{"language":"fr","download_count":50,"hearing_impaired":true,"release":")" +
                  release + R"(","files":[{"file_id":102,"file_name":"b.srt"}]}},
    {"attributes":{"language":"fr","download_count":5,"moviehash_match":true,"release":")" +
                  release + R"(","files":[{"file_id":103,"file_name":"c.srt"}]}},
    {"attributes":{"language":"fr","release":"Film 2010 1080p BluRay","files":[]}},
    {"attributes":{"language":"fr","download_count":7,"release":"","foreign_parts_only":true,
                   "files":[{"file_id":104,"file_name":"Film.2010.BluRay.srt"}]}},
    {"attributes":{"language":"pt-BR","download_count":99,
                   "release":"Film.2010.1080p.BluRay.x264-OTHER","files":[{"file_id":105}]}}]})"});
  // The refusal is one service's failure: the other two still give their results, and the answer
  // stays a 200.
  subdl_.On("/subdl/api/v1/subtitles", {.status = 403, .body = R"({"status":false})"});
  // The film two years off is passed over although its title matches.
  ss_.On("/ss/api/v1/movies/search", {.body = R"({"data":[
    {"movieId":6,"title":"Film","releaseYear":2012},
    {"movieId":7,"title":"Another","alternateTitle":"Film","releaseYear":2011}]})"});
  // releaseInfo comes in three shapes: a list, joined with " / ", a plain string, and an object,
  // which is read as an empty release instead of failing the whole answer.
  ss_.On("/ss/api/v1/subtitles", {.body = R"({"data":[
    {"subtitleId":501,"releaseInfo":["Film.2010.720p.WEB","Film.2010.DVDRip"],"downloads":3,
     "foreignParts":true},
    {"subtitleId":502,"releaseInfo":"Other","downloads":1,"hearingImpaired":false},
    {"subtitleId":503,"releaseInfo":{"odd":1}}]})"});

  Answer a = Search(film, "?language=fr");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> ids;
  for (const Json& r : a.json["results"]) ids.push_back(r["id"]);
  // By score first, then by downloads: 103 has 1004; 105 and 101 both have 4, with 99 and 10
  // downloads; 104 has 3, from its file's name; 501 has 2; 502 and 503 have 0, with one download
  // and none; 102 has 4 - 5 = -1. The fourth OpenSubtitles entry is left out, since it has no file
  // to download.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"103", "105", "101", "104", "501", "502", "503", "102"}));
  // Film 7 is taken by its alternate title, although its year is one off.
  EXPECT_EQ(ss_.Seen("/ss/api/v1/subtitles")[0].query, "movieId=7&language=french");

  const Json& r = a.json["results"];
  EXPECT_EQ(r[0].dump(),
            R"({"provider":"opensubtitles","id":"103","language":"fr","languageName":"Français",)"
            R"("release":"Film.2010.1080p.BluRay.x264-GRP","downloads":5,"hearingImpaired":false,)"
            R"("forced":false,"exactMatch":true})");
  EXPECT_EQ(r[2]["fps"], 23.976);
  EXPECT_EQ(r[3]["release"], "Film.2010.BluRay.srt");  // the file's name for an empty release
  EXPECT_EQ(r[3]["forced"], true);
  // The regional "pt-BR" of the service is given as the two-letter code, and no longer as the
  // language that was searched.
  EXPECT_EQ(r[1]["language"], "pt");
  EXPECT_EQ(r[4].dump(),
            R"({"provider":"subsource","id":"501","language":"fr","languageName":"Français",)"
            R"("release":"Film.2010.720p.WEB / Film.2010.DVDRip","downloads":3,)"
            R"("hearingImpaired":false,"forced":true,"exactMatch":false})");
  EXPECT_EQ(r[6]["release"], "");
  // A count that the service did not give is left out of the answer, not written as 0.
  EXPECT_FALSE(r[6].contains("downloads"));
  EXPECT_EQ(r[7]["hearingImpaired"], true);

  // The text names the service, then the host and its status. The coded message has the same
  // nesting: "colon" with the service's name and, as its second argument, a message of its own.
  const std::string failure = "SubDL : " + subdl_.Addr() + " : erreur 403";
  EXPECT_EQ(a.json["errors"], Json::array({failure}));
  ASSERT_EQ(a.json["errorsMsg"].size(), 1u);
  EXPECT_EQ(a.json["errorsMsg"][0]["code"], "colon");
  EXPECT_EQ(a.json["errorsMsg"][0]["args"][0], "SubDL");
  EXPECT_EQ(a.json["errorsMsg"][0]["args"][1]["code"], "http.hostStatus");

  // Every service failing is still an answer.
  os_.On("/os/api/v1/subtitles", {.body = "not json"});
  ss_.On("/ss/api/v1/movies/search", {.status = 500});
  Answer failed = Search(film, "?language=fr");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.json["results"], Json::array());
  // SubDL still answers 403 from above, OpenSubtitles sends what is no JSON and SubSource a 500.
  ASSERT_EQ(failed.json["errors"].size(), 3u);
  // The order of the failures is not fixed, so the entry is looked for in each of the three
  // places.
  EXPECT_TRUE(failed.json["errors"][0].get<std::string>().starts_with("OpenSubtitles : ") ||
              failed.json["errors"][1].get<std::string>().starts_with("OpenSubtitles : ") ||
              failed.json["errors"][2].get<std::string>().starts_with("OpenSubtitles : "));
}

// SubDL's own answers: "not found" is no failure, other errors are.
TEST_F(SubtitleServicesTest, SubdlAnswers) {
  // Without an OpenSubtitles key only SubDL is left to ask, so the answers below hold nothing from
  // another service.
  Open(kModeEmbedded, "");
  Set({{"subdlKey", "DLKEY"}});
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> ids;
    const char* error;  // the errors entry, "" for none
  };
  // "Can't FIND" is known as nothing found whatever its capitals. In the results, the entry
  // without an address is dropped, as it could not be downloaded. The first entry shares three
  // words with the film's name but loses 5 for its "hi" mark, which gives -2, so the second, with
  // two words, comes before it.
  const std::vector<Case> cases = {
      {"nothing found", R"({"status":false,"error":"Can't FIND movie or tv"})", {}, ""},
      {"its own error",
       R"({"status":false,"error":"API key invalid"})",
       {},
       "SubDL : API key invalid"},
      {"results",
       R"({"status":true,"subtitles":[
          {"url":"/subtitle/1.zip","release_name":"Night.Harbour.1999.FORCED","language":"EN",
           "hi":true,"fps":25},
          {"url":"","name":"no address"},
          {"url":"/subtitle/2.zip","release_name":"","name":"Night Harbour","language":"French"}]})",
       {"/subtitle/2.zip", "/subtitle/1.zip"},
       ""},
  };
  for (const Case& c : cases) {
    subdl_.On("/subdl/api/v1/subtitles", {.body = c.body});
    Answer a = Search(film_, "?language=fr");
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    std::vector<std::string> ids;
    for (const Json& r : a.json["results"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.name;
    // The error is a C string, so emptiness is its first character, not a null pointer.
    if (*c.error == '\0') {
      EXPECT_FALSE(a.json.contains("errors")) << c.name;
    } else {
      EXPECT_EQ(a.json["errors"], Json::array({c.error})) << c.name;
    }
    if (ids.size() == 2) {
      // "French" is no code, so this entry takes the language of the search. Its empty
      // release_name gives way to `name`. The other entry has no field that says forced: the word
      // FORCED in its release does.
      EXPECT_EQ(a.json["results"][0]["language"], "fr");  // the searched one
      EXPECT_EQ(a.json["results"][0]["release"], "Night Harbour");
      EXPECT_EQ(a.json["results"][1]["language"], "en");
      EXPECT_EQ(a.json["results"][1]["forced"], true);
      EXPECT_EQ(a.json["results"][1]["hearingImpaired"], true);
      EXPECT_EQ(a.json["results"][1]["fps"], 25);
    }
  }
  EXPECT_TRUE(os_.Seen().empty());
}

// The hash goes along only for a file of 64 KiB or more.
TEST_F(SubtitleServicesTest, HashOfTheVideo) {
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  struct Case {
    const char* name;
    size_t size;
    bool hashed;
  };
  // One byte short of a block, exactly one block, where first and last are the same, and a size
  // that is no multiple of 8, whose last block starts at 134465 and so cuts across the words of
  // the first.
  const std::vector<Case> cases = {
      {"Short.2001.mkv", 65535, false},
      {"Exact.2001.mkv", 65536, true},
      {"Long.2001.mkv", 200001, true},
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
    int64_t film = Film(c.name, "Some Film", 2001, bytes);
    // One service with several films: the count of one below is for this film alone.
    os_.Forget();
    ASSERT_EQ(Search(film).status, 200) << c.name;
    auto seen = os_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    auto q = http::Query::Parse(seen[0].query);
    EXPECT_EQ(q.Has("moviehash"), c.hashed) << c.name;
    if (c.hashed) EXPECT_EQ(q.Get("moviehash"), ExpectedHash(bytes)) << c.name;
    EXPECT_EQ(q.Get("query"), "some film");
  }
}

// The services are asked at the same time: three that each take a second
// answer together in about one (one after the other it would take three).
TEST_F(SubtitleServicesTest, ServicesAreAskedInParallel) {
  Set({{"subdlKey", "DLKEY"}, {"subsourceKey", "SSKEY"}});
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})", .delay = 1s});
  subdl_.On("/subdl/api/v1/subtitles", {.body = R"({"status":true,"subtitles":[]})", .delay = 1s});
  // No film found means no second request, so SubSource too takes just its one second.
  ss_.On("/ss/api/v1/movies/search", {.body = R"({"data":[]})", .delay = 1s});
  auto start = std::chrono::steady_clock::now();
  Answer a = Search(film_);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(a.status, 200) << a.body;
  // A service that failed at once would make the search look fast; without errors, each one was
  // waited for.
  EXPECT_FALSE(a.json.contains("errors")) << a.body;
  // Well over the one second of parallel requests, to leave room for a slow machine, and under the
  // three of requests in turn.
  EXPECT_LT(took, 2500ms);
}

// An OpenSubtitles download: the id checked before anything is sent, the
// request and the answers the service may give.
TEST_F(SubtitleServicesTest, OpenSubtitlesDownload) {
  // The file is in Windows-1252; the stored one is compared with the same text in UTF-8 further
  // down.
  os_.On("/os/files/cp1252.srt",
         {.body = Fixture("french.cp1252.srt"), .type = "application/octet-stream"});
  os_.On("/os/api/v1/download",
         {.body = R"({"link":")" + os_.URL("/os/files/cp1252.srt") + R"(","remaining":5})"});

  // The id is sent as a JSON number, so one that is not all digits is refused here, before a
  // request could use up any quota.
  Answer bad = Download(film_, {{"provider", "opensubtitles"}, {"id", "12a"}});
  EXPECT_EQ(bad.status, 502) << bad.body;
  EXPECT_EQ(bad.json["error"], "identifiant OpenSubtitles invalide");
  EXPECT_EQ(Sent(), 0u);

  Answer ok = Download(film_, {{"provider", "opensubtitles"},
                               {"id", "123"},
                               {"language", "fr"},
                               {"release", "Night.Harbour.1999.FRENCH"},
                               {"forced", false}});
  ASSERT_EQ(ok.status, 201) << ok.body;
  // The stored id is an "x" and a hash of the service and its id joined by a slash. The same
  // download thus has the same name each time.
  const std::string id = "x" + shortHash("opensubtitles/123");
  EXPECT_EQ(ok.json["id"], id);
  EXPECT_EQ(ok.json["label"], "Français (OpenSubtitles)");
  EXPECT_EQ(testutil::ReadText(Store("fr." + id + ".srt")), Fixture("french.utf8.srt"));
  // The file is also listed in the metadata of the video, under its name without the video's part,
  // with the release as its title and the service it came from.
  auto index = downloadedSubtitles(core_->metadata(), dir_ / "music/Night.Harbour.1999.mkv");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].File, "fr." + id + ".srt");
  EXPECT_EQ(index[0].Title, "Night.Harbour.1999.FRENCH");
  EXPECT_EQ(index[0].Provider, "opensubtitles");

  auto posts = os_.Seen("/os/api/v1/download");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"file_id":123})");
  EXPECT_EQ(posts[0].header.Get("Api-Key"), kDeployKey);
  EXPECT_EQ(posts[0].header.Get("User-Agent"), "Sumbra v1.0");
  EXPECT_EQ(posts[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(posts[0].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(posts[0].header.Has("Authorization"));  // no account: anonymous
  EXPECT_TRUE(os_.Seen("/os/api/v1/login").empty());
  auto file = os_.Seen("/os/files/cp1252.srt");
  ASSERT_EQ(file.size(), 1u);
  // The file itself is fetched with the general user agent; "Sumbra v1.0" is for the API requests.
  EXPECT_EQ(file[0].header.Get("User-Agent"), std::string(kUserAgent));

  struct Case {
    const char* name;
    Service::Reply reply;
    const char* code;
    std::string text;
  };
  // A 401 without an account is told as a refusal of anonymous downloads, and a 406 as the quota,
  // with its reset time when the body gives one. Any other status shows the host and, when the
  // body has one, the service's message in brackets. A 200 with an empty link is a failure as
  // well, told in the service's words.
  const std::vector<Case> cases = {
      {"anonymous refused",
       {.status = 401, .body = R"({"message":"You cannot consume this service"})"},
       "subtitles.osAnonymous",
       "OpenSubtitles refuse le téléchargement anonyme : renseigne ton compte dans les Réglages, "
       "ou autorise les téléchargements anonymes pour ta clé"},
      {"quota with its reset",
       {.status = 406, .body = R"({"message":"quota","reset_time":"23 hours"})"},
       "subtitles.osQuotaReset",
       "quota quotidien d'OpenSubtitles atteint (de nouveau possible dans 23 hours)"},
      {"quota",
       {.status = 406, .body = "not json"},
       "subtitles.osQuota",
       "quota quotidien d'OpenSubtitles atteint"},
      {"another status with a message",
       {.status = 500, .body = R"({"message":"boom"})"},
       "text",
       os_.Addr() + " : erreur 500 (boom)"},
      {"another status", {.status = 503, .body = "<html>"}, "text", os_.Addr() + " : erreur 503"},
      {"no link",
       {.body = R"({"link":"","message":"file gone"})"},
       "colon",
       "OpenSubtitles : file gone"},
  };
  for (const Case& c : cases) {
    os_.On("/os/api/v1/download", c.reply);
    // Another id than the download that succeeded above, so that the check for a stored file after
    // the loop is not met by the earlier one.
    Answer a = Download(film_, {{"provider", "opensubtitles"}, {"id", "77"}, {"language", "fr"}});
    EXPECT_EQ(a.status, 502) << c.name << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.name << ": " << a.body;
    EXPECT_EQ(a.json["error"], c.text) << c.name;
  }
  EXPECT_FALSE(Exists(Store("fr.x" + shortHash("opensubtitles/77") + ".srt")));

  // Without any key, OpenSubtitles is not asked.
  Open(kModeEmbedded, "");
  os_.Forget();
  Answer keyless = Download(film_, {{"provider", "opensubtitles"}, {"id", "77"}});
  EXPECT_EQ(keyless.status, 502);
  // The same code as for a search without a key, but a 502 here where the search answers 409.
  EXPECT_EQ(Code(keyless), "subtitles.noService");
  EXPECT_EQ(Sent(), 0u);
}

// SubDL and SubSource downloads: the archive's best entry is stored, the
// bounds hold, and the id never leaves the download server.
TEST_F(SubtitleServicesTest, SubdlAndSubsourceDownloads) {
  // SubDL has no key here and its downloads still work: its key is needed for the search only.
  Set({{"subsourceKey", "SSKEY"}});
  subdl_.On("/dl/subtitle/choose.zip", {.body = Fixture("choose.zip"), .type = "application/zip"});
  subdl_.On("/dl/subtitle/big.zip", {.body = Fixture("big.zip"), .type = "application/zip"});
  subdl_.On("/dl/subtitle/liar.zip", {.body = Fixture("liar.zip"), .type = "application/zip"});
  subdl_.On("/dl/subtitle/page", {.body = "<html><body>Not here</body></html>"});
  // The cue ends before it begins, so it is dropped, and a file without any cue left is refused.
  subdl_.On("/dl/subtitle/empty.srt", {.body = "1\n00:00:02,000 --> 00:00:01,000\nbackwards\n"});
  // The space in the id must be escaped in the request; the fake sees it decoded again, and only
  // then does this path match.
  ss_.On("/ss/api/v1/subtitles/9 a/download",
         {.body = Fixture("dialogue.zip"), .type = "application/zip"});

  struct Case {
    const char* name;
    const char* provider;
    const char* id;
    int status;
    const char* want;  // the stored kind's extension, or the error code
  };
  // The id without its slash asks for the same address, but is hashed as given, so it is stored
  // under a name of its own. A service's key is compared exactly, so "SubDL" is as unknown as an
  // empty one.
  const std::vector<Case> cases = {
      {"srt of the archive", "subdl", "/subtitle/choose.zip", 201, ".srt"},
      {"id without its slash", "subdl", "subtitle/choose.zip", 201, ".srt"},
      {"entry declaring 11 MiB", "subdl", "/subtitle/big.zip", 502, "subtitles.emptyArchive"},
      {"entry holding more than declared", "subdl", "/subtitle/liar.zip", 502,
       "subtitles.entryTooLarge"},
      {"web page", "subdl", "/subtitle/page", 502, "subtitles.unknownFormat"},
      {"no cue", "subdl", "/subtitle/empty.srt", 502, "subtitles.noCues"},
      {"missing file", "subdl", "/subtitle/gone.zip", 502, "http.hostStatus"},
      {"ssa of SubSource", "subsource", "9 a", 201, ".ass"},
      {"service key in another case", "SubDL", "/subtitle/choose.zip", 502,
       "subtitles.unknownService"},
      {"no service", "", "1", 502, "subtitles.unknownService"},
  };
  for (const Case& c : cases) {
    Answer a = Download(film_, {{"provider", c.provider}, {"id", c.id}, {"language", "en"}});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // On success the name is complete with the extension wanted. On failure it stops before the
    // extension, and the three that a subtitle may have are tried in turn, since none may have
    // been written.
    const std::string kind =
        "en.x" + shortHash(std::string(c.provider) + "/" + c.id) + (c.status == 201 ? c.want : "");
    if (c.status == 201) {
      EXPECT_TRUE(Exists(Store(kind))) << c.name;
      EXPECT_EQ(a.json["label"], "Anglais (" + providerName(c.provider) + ")") << c.name;
    } else {
      EXPECT_EQ(Code(a), c.want) << c.name << ": " << a.body;
      for (const char* ext : {".srt", ".ass", ".vtt"}) EXPECT_FALSE(Exists(Store(kind + ext)));
    }
  }
  // The double slash is right: one joins service and id, the other begins the id.
  EXPECT_EQ(testutil::ReadText(Store("en.x" + shortHash("subdl//subtitle/choose.zip") + ".srt")),
            "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  auto ss = ss_.Seen("/ss/api/v1/subtitles/9 a/download");
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].header.Get("X-API-Key"), "SSKEY");

  // Ids that read as another server's address stay paths of this one.
  Service elsewhere("127.0.0.2:0");
  // Both servers give a good subtitle for any path, so the status is 201 whichever is asked, and
  // only the recorded requests tell where the download went.
  elsewhere.Otherwise({.body = kSRT, .type = "text/plain"});
  subdl_.Otherwise({.body = kSRT, .type = "text/plain"});
  subdl_.Forget();
  const std::string other = elsewhere.Addr();
  for (const std::string& id :
       {"@" + other + "/x", "//" + other + "/x", "http://" + other + "/x"}) {
    Answer a = Download(film_, {{"provider", "subdl"}, {"id", id}, {"language", "en"}});
    EXPECT_EQ(a.status, 201) << id << ": " << a.body;
  }
  std::vector<std::string> paths;
  for (const auto& r : subdl_.Seen()) paths.push_back(r.path);
  // A slash is put before an id that lacks one, and an id that has one is added as it is, "//"
  // included. The text of the other address therefore stays in the path.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dl/@" + other + "/x", "/dl//" + other + "/x",
                                             "/dl/http://" + other + "/x"}));
  EXPECT_TRUE(elsewhere.Seen().empty());
}

// The login: one for downloads that start together, again after a settings
// change or a failed attempt, and the password nowhere but in its body.
TEST_F(SubtitleServicesTest, OpenSubtitlesLogin) {
  std::mutex mu;
  std::string logged;
  // Takes the place of the default logger for this test and keeps its lines, to look for the
  // password at the end. Lines may come from several threads, hence the lock.
  log::SetDefault(std::make_shared<log::Logger>(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        logged += line;
      },
      log::Level::kInfo));
  const std::string password = "pw-Secret-4242";
  Set({{"openSubtitlesUser", "alice"}, {"openSubtitlesPassword", password}});
  // The 300 ms keep the first login under way while the second download arrives, so that it has to
  // wait for that login instead of finding it done.
  os_.On("/os/api/v1/login", {.body = R"({"token":"TOKEN1"})", .delay = 300ms});
  os_.On("/os/files/a.srt", {.body = kSRT, .type = "text/plain"});
  os_.On("/os/api/v1/download", {.body = R"({"link":")" + os_.URL("/os/files/a.srt") + R"("})"});

  // The Core's handler behind a real server, so that the two downloads come in as separate
  // requests at the same time.
  FakeService server(core_->Handler());
  std::vector<std::string> answers;
  std::mutex answers_mu;
  // Posts one download and gives its status, or 0 when the request itself failed. Each body is
  // kept, under its own lock, as the answers too are searched for the password.
  auto download = [&](const std::string& id) {
    httpclient::Request req{
        .method = "POST",
        .url = server.URL("/api/v1/tracks/" + std::to_string(film_) + "/subtitles"),
        .body = R"({"provider":"opensubtitles","id":")" + id + R"(","language":"fr"})"};
    auto r = core_->Client().Do(Ctx(), req);
    EXPECT_TRUE(r) << r.error().Text();
    std::lock_guard lock(answers_mu);
    answers.push_back(r ? r->body : "");
    return r ? r->status : 0;
  };

  std::thread first([&] { EXPECT_EQ(download("1"), 201); });
  std::thread second([&] { EXPECT_EQ(download("2"), 201); });
  first.join();
  second.join();
  auto logins = os_.Seen("/os/api/v1/login");
  // Two downloads and one login: the second used the token that the first asked for.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"username":"alice","password":")" + password + R"("})");
  EXPECT_EQ(logins[0].header.Get("Api-Key"), kDeployKey);
  EXPECT_EQ(logins[0].header.Get("User-Agent"), "Sumbra v1.0");
  EXPECT_EQ(logins[0].header.Get("Content-Type"), "application/json");
  for (const auto& post : os_.Seen("/os/api/v1/download")) {
    EXPECT_EQ(post.header.Get("Authorization"), "Bearer TOKEN1");
  }

  // The token stays until the settings change, whatever key changed.
  EXPECT_EQ(download("3"), 201);
  EXPECT_EQ(os_.Seen("/os/api/v1/login").size(), 1u);
  // The language has nothing to do with the account; any change of the settings ends the token.
  // The new token below shows that the login was made again.
  Set({{"language", "en"}});
  os_.On("/os/api/v1/login", {.body = R"({"token":"TOKEN2"})"});
  EXPECT_EQ(download("4"), 201);
  EXPECT_EQ(os_.Seen("/os/api/v1/login").size(), 2u);
  EXPECT_EQ(os_.Seen("/os/api/v1/download").back().header.Get("Authorization"), "Bearer TOKEN2");

  // A failed login is not kept: the next download tries again.
  Set({{"language", "fr"}});
  os_.On("/os/api/v1/login", {.status = 401, .body = R"({"message":"wrong password"})"});
  EXPECT_EQ(download("5"), 502);
  {
    std::lock_guard lock(answers_mu);
    // The downloads now run one after the other, so the last answer is the one of download 5.
    auto j = ParseJSON(answers.back());
    ASSERT_TRUE(j) << answers.back();
    EXPECT_EQ((*j)["errorMsg"]["code"], "subtitles.osLogin");
    EXPECT_EQ((*j)["error"],
              "connexion à OpenSubtitles : " + os_.Addr() + " : erreur 401 (wrong password)");
  }
  os_.On("/os/api/v1/login", {.body = R"({"token":"TOKEN3"})"});
  EXPECT_EQ(download("6"), 201);
  // One login shared by the first downloads, one after the language changed, the failed one, and
  // the one that followed it.
  EXPECT_EQ(os_.Seen("/os/api/v1/login").size(), 4u);

  // The settings answer masks it too.
  httpclient::Request get{.url = server.URL("/api/v1/settings")};
  auto settings = core_->Client().Do(Ctx(), get);
  ASSERT_TRUE(settings);
  answers.push_back(settings->body);

  // Puts a plain logger back before the test ends: the one above writes to `logged` and `mu`,
  // which are gone when TearDown closes the Core.
  log::SetDefault(log::ToStream(stderr));
  std::lock_guard lock(mu);
  EXPECT_EQ(logged.find(password), std::string::npos);
  for (const std::string& a : answers) EXPECT_EQ(a.find(password), std::string::npos) << a;
}

TEST_F(SubtitleServicesTest, RouteStatuses) {
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  const std::string route = "/api/v1/tracks/" + std::to_string(film_) + "/subtitles";
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    const char* code;
  };
  // Each case has one thing wrong. The request for a missing track has a valid body, so only the
  // track can be at fault. An empty object does decode: the absent service is read as an empty
  // one, and the failure comes from the download, not from the JSON.
  const std::vector<Case> cases = {
      {"search, bad id", "GET", "/api/v1/tracks/x1/subtitles/search", "", 400, "api.badID"},
      {"search, no track", "GET", "/api/v1/tracks/99999/subtitles/search", "", 404, "notFound"},
      {"download, bad id", "POST", "/api/v1/tracks/x1/subtitles", "{}", 400, "api.badID"},
      {"download, no track", "POST", "/api/v1/tracks/99999/subtitles",
       R"({"provider":"subdl","id":"/x"})", 404, "notFound"},
      {"download, not JSON", "POST", route, "{", 400, "api.badJSON"},
      {"download, not an object", "POST", route, "[1]", 400, "api.badJSON"},
      {"download, a field of another type", "POST", route, R"({"forced":"yes"})", 400,
       "api.badJSON"},
      {"download, empty object", "POST", route, "{}", 502, "subtitles.unknownService"},
  };
  for (const Case& c : cases) {
    Answer a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.name;
  }
}

TEST_F(SubtitleServicesTest, MembersMaySearchButNotDownload) {
  // In server mode a request needs an account's token, so the test makes an administrator by the
  // setup, then has it create a member, who logs in.
  Open(kModeServer, kDeployKey);
  os_.On("/os/api/v1/subtitles", {.body = R"({"data":[]})"});
  // Any path gives a good subtitle, so a download can fail only by the rights of who asks.
  subdl_.Otherwise({.body = kSRT, .type = "text/plain"});
  Answer setup = Call("POST", "/api/v1/auth/setup",
                      R"({"name":"admin","password":"password1","device":"test"})");
  ASSERT_EQ(setup.status, 201) << setup.body;
  std::string admin = setup.json["token"];
  ASSERT_EQ(
      Call("POST", "/api/v1/users", R"({"name":"kid","password":"password2","admin":false})", admin)
          .status,
      201);
  Answer login = Call("POST", "/api/v1/auth/login", R"({"name":"kid","password":"password2"})");
  ASSERT_EQ(login.status, 200);
  std::string member = login.json["token"];

  const std::string route = "/api/v1/tracks/" + std::to_string(film_) + "/subtitles";
  const std::string body = R"({"provider":"subdl","id":"/a.srt","language":"fr"})";
  EXPECT_EQ(Call("GET", route + "/search", "", member).status, 200);
  EXPECT_EQ(Call("POST", route, body, member).status, 403);
  // The refusal comes before the service is asked. The same body then succeeds with the
  // administrator's token, so nothing in the request itself was at fault.
  EXPECT_TRUE(subdl_.Seen().empty());
  EXPECT_EQ(Call("POST", route, body, admin).status, 201);
}

}  // namespace
}  // namespace sumbra

#include "features/podcast/podcast.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "tests/support/loopback.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

// A feed host: answers each path with the raw text scripted for it (status
// line and headers included) and keeps the last request's header lines.
class FakeHost {
 public:
  FakeHost() {
    fd_ = testutil::ListenLoopback(&port_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return "http://" + Addr() + path; }
  void HTTP(const std::string& path, int status, const std::string& headers,
            const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[path] = "HTTP/1.0 " + std::to_string(status) + " X\r\n" + headers +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string path;
      if (size_t sp = req.find(' '); sp != std::string::npos) {
        path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      }
      std::string out;
      {
        std::lock_guard lock(mu_);
        last_ = req;
        count_++;
        auto it = answers_.find(path);
        out = it != answers_.end() ? it->second : "HTTP/1.0 404 Not Found\r\n\r\n";
      }
      for (size_t at = 0; at < out.size();) {
        ssize_t n = ::write(c, out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::string last_;
  int count_ = 0;
};

class FetchFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host stands on loopback only because the test puts it there.
    guard_.AllowForTests(host_.Addr());
    client_ =
        std::make_unique<httpclient::Client>(httpclient::Options{.timeout = 20s, .guard = &guard_});
    podcasts_ = std::make_unique<Podcasts>(*client_);
  }

  FakeHost host_;
  httpclient::Guard guard_;
  std::unique_ptr<httpclient::Client> client_;
  std::unique_ptr<Podcasts> podcasts_;
};

TEST_F(FetchFeedTest, ConditionalGet) {
  const std::string etag = "W/\"a b\"  ";
  const std::string modified = "Tue, 05 Mar 2024 14:00:00 GMT";
  host_.HTTP("/feed", 200, "ETag: \"v2\"\r\nLast-Modified: Wed, 06 Mar 2024 10:00:00 GMT\r\n",
             "<rss/>");
  auto f = podcasts_->fetchFeed(Ctx(), host_.URL("/feed"), "", "");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->body, "<rss/>");
  EXPECT_EQ(f->url, host_.URL("/feed"));
  EXPECT_EQ(f->etag, "\"v2\"");
  EXPECT_EQ(f->lastModified, "Wed, 06 Mar 2024 10:00:00 GMT");
  EXPECT_FALSE(f->notModified);
  std::string req = host_.LastRequest();
  EXPECT_EQ(req.find("If-None-Match"), std::string::npos);
  EXPECT_EQ(req.find("If-Modified-Since"), std::string::npos);
  EXPECT_NE(req.find("\r\nUser-Agent: Sumbra/1.0 ("), std::string::npos);
  EXPECT_NE(req.find("\r\nAccept: application/rss+xml, application/atom+xml, "
                     "application/xml;q=0.9, text/xml;q=0.9, */*;q=0.5\r\n"),
            std::string::npos);

  host_.HTTP("/feed", 304, "ETag: \"other\"\r\n", "");
  f = podcasts_->fetchFeed(Ctx(), host_.URL("/feed"), etag, modified);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->notModified);
  EXPECT_EQ(f->body, "");
  EXPECT_EQ(f->etag, etag);
  EXPECT_EQ(f->lastModified, modified);
  req = host_.LastRequest();
  EXPECT_NE(req.find("\r\nIf-None-Match: " + etag + "\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nIf-Modified-Since: " + modified + "\r\n"), std::string::npos);
}

TEST_F(FetchFeedTest, RedirectGivesTheFinalAddress) {
  host_.HTTP("/old", 301, "Location: /new/feed.xml\r\n", "");
  host_.HTTP("/new/feed.xml", 200, "", "<rss/>");
  auto f = podcasts_->fetchFeed(Ctx(), host_.URL("/old"), "", "");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->url, host_.URL("/new/feed.xml"));
  EXPECT_EQ(f->etag, "");
}

TEST_F(FetchFeedTest, SizeLimit) {
  host_.HTTP("/max", 200, "", std::string(kMaxFeedBytes, 'x'));
  auto f = podcasts_->fetchFeed(Ctx(), host_.URL("/max"), "", "");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->body.size(), kMaxFeedBytes);
  host_.HTTP("/max", 200, "", std::string(kMaxFeedBytes + 1, 'x'));
  f = podcasts_->fetchFeed(Ctx(), host_.URL("/max"), "", "");
  ASSERT_FALSE(f);
  EXPECT_TRUE(msg::Is(f.error(), "podcast.tooLarge"));
  EXPECT_EQ(f.error().Text(), "flux trop grand (plus de 32 Mo)");
}

TEST_F(FetchFeedTest, Failures) {
  host_.HTTP("/gone", 410, "", "gone");
  host_.HTTP("/err", 500, "", "");
  FakeHost inside;  // not allowed: stands for a service of this machine
  inside.HTTP("/", 200, "", "<rss/>");
  host_.HTTP("/to-inside", 302, "Location: " + inside.URL("/") + "\r\n", "");
  struct Case {
    std::string url;
    const char* code;
    std::string text;  // its beginning
  } cases[] = {
      {host_.URL("/gone"), "podcast.httpStatus", "flux : réponse 410"},
      {host_.URL("/err"), "podcast.httpStatus", "flux : réponse 500"},
      {inside.URL("/"), "podcast.unreachable", "flux injoignable : "},
      {host_.URL("/to-inside"), "podcast.unreachable", "flux injoignable : "},
      {"http://169.254.169.254/latest", "podcast.unreachable", "flux injoignable : "},
  };
  for (const Case& c : cases) {
    auto f = podcasts_->fetchFeed(Ctx(), c.url, "", "");
    ASSERT_FALSE(f) << c.url;
    EXPECT_TRUE(msg::Is(f.error(), c.code)) << c.url << ": " << f.error().Text();
    EXPECT_TRUE(f.error().Text().starts_with(c.text)) << f.error().Text();
  }
  EXPECT_EQ(inside.Count(), 0);
  // No request can be made of this address: its own error, unwrapped.
  auto f = podcasts_->fetchFeed(Ctx(), "not an address", "", "");
  ASSERT_FALSE(f);
  EXPECT_FALSE(msg::Is(f.error(), "podcast.unreachable"));
}

}  // namespace
}  // namespace sumbra

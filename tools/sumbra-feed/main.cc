// sumbra-feed: a test program that reads one podcast feed with our reader, or
// applies one of the feed value rules, so that the test suite and the
// benchmarks can check what it finds.
//
//   sumbra-feed FILE BASE          the feed as one JSON object, BASE as its final address:
//                                  {"podcast":{…},"episodes":[…]}
//   sumbra-feed -date TEXT         the date in RFC 3339 UTC, or an empty line
//   sumbra-feed -duration TEXT     the duration in seconds (at most 9 decimals)
//   sumbra-feed -size TEXT         the size in bytes
//   sumbra-feed -clean LIMIT TEXT  the text made plain, cut at LIMIT bytes
//   sumbra-feed -mime TYPE ADDRESS the media type, a tab, then true or false
//                                  (whether it is audio or video)
//
// A failure prints the error's text on standard error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/feeds/feeds.h"
#include "core/feeds/values.h"

namespace sumbra::tool {
namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: sumbra-feed FILE BASE | -date TEXT | -duration TEXT | -size TEXT |"
               " -clean LIMIT TEXT | -mime TYPE ADDRESS\n");
  return 2;
}

int Fail(const Error& err) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

std::string Seconds(int64_t ns) {
  std::string out = std::to_string(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

int Feed(const std::string& path, const std::string& base) {
  auto bytes = io::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  std::string_view body(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto feed = feeds::parseFeed(body, base);
  if (!feed) return Fail(feed.error());
  const feeds::feedInfo& f = feed->info;
  nlohmann::ordered_json j;
  j["podcast"] = {{"title", f.title},          {"author", f.author}, {"description", f.description},
                  {"image", f.image},          {"link", f.link},     {"language", f.language},
                  {"newFeedUrl", f.newFeedUrl}};
  j["episodes"] = nlohmann::ordered_json::array();
  for (const feeds::Episode& e : feed->episodes) j["episodes"].push_back(e);
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace
}  // namespace sumbra::tool

int main(int argc, char** argv) {
  using namespace sumbra;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "-date") {
    std::printf("%s\n", feeds::parseFeedDate(a[1]).c_str());
  } else if (a.size() == 2 && a[0] == "-duration") {
    std::printf("%s\n", tool::Seconds(feeds::parseDuration(a[1])).c_str());
  } else if (a.size() == 2 && a[0] == "-size") {
    std::printf("%lld\n", static_cast<long long>(feeds::parseSize(a[1])));
  } else if (a.size() == 3 && a[0] == "-clean") {
    char* end = nullptr;
    unsigned long long limit = std::strtoull(a[1].c_str(), &end, 10);
    if (a[1].empty() || *end != '\0') return tool::Usage();
    std::printf("%s\n", feeds::cleanText(a[2], limit).c_str());
  } else if (a.size() == 3 && a[0] == "-mime") {
    std::printf("%s\t%s\n", feeds::mediaTypeFor(a[1], a[2]).c_str(),
                feeds::isMediaType(a[1], a[2]) ? "true" : "false");
  } else if (a.size() == 2 && !a[0].starts_with("-")) {
    return tool::Feed(a[0], a[1]);
  } else {
    return tool::Usage();
  }
  return 0;
}

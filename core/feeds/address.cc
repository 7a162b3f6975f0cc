#include "core/feeds/address.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "core/base/text.h"

namespace sumbra::feeds {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

std::string resolveAddress(std::string_view base, std::string_view ref) {
  std::string text(TrimSpace(ref));
  if (text.empty()) return "";
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return "";
  std::string b(base);
  // Spaces, which publishers leave in paths, are escaped rather than refused.
  const unsigned flags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), flags) != CURLUE_OK) {
    // Without a usable base only an absolute reference can be read.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return "";
  } else if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return "";
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlFree> scheme(raw);
  std::string s = ToLowerASCII(scheme.get());
  if (s != "http" && s != "https") return "";
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlFree> url(raw);
  return url.get();
}

bool URLPath(std::string_view ref, std::string* path) {
  std::string_view r = ref.substr(0, ref.find('#'));
  r = r.substr(0, r.find('?'));
  // A scheme: a letter, then letters, digits, "+", "-" and "." up to ":".
  size_t colon = r.find(':');
  if (colon != std::string_view::npos && r.substr(0, colon).find('/') == std::string_view::npos) {
    std::string_view scheme = r.substr(0, colon);
    bool ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (!ok) return false;  // "a:b" with a first segment that is no scheme
    r.remove_prefix(colon + 1);
  }
  if (r.starts_with("//")) {
    size_t slash = r.find('/', 2);
    r = slash == std::string_view::npos ? std::string_view() : r.substr(slash);
  }
  path->clear();
  for (size_t i = 0; i < r.size(); i++) {
    if (r[i] != '%') {
      path->push_back(r[i]);
      continue;
    }
    if (i + 2 >= r.size() || !IsHex(r[i + 1]) || !IsHex(r[i + 2])) return false;
    path->push_back(static_cast<char>(HexValue(r[i + 1]) * 16 + HexValue(r[i + 2])));
    i += 2;
  }
  return true;
}

}  // namespace sumbra::feeds

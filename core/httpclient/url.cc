// Addresses: parsing, resolving and joining them with libcurl's parser (the
// one the transfers read them with), and escaping their parts.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/base/text.h"
#include "core/httpclient/curl_global.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"

namespace sumbra::httpclient {

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string Escape(std::string_view s, const char* blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out += blank;
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string WithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

namespace {

using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

Result<URLHandle> ParseURL(std::string_view url) {
  CurlGlobalInit();
  URLHandle u(curl_url());
  if (!u) return Error::Plain("curl: initialisation impossible");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error::Plain("adresse \"" + WithoutQuery(url) +
                        "\" invalide : " + curl_url_strerror(rc));
  }
  return u;
}

// One part of a parsed address, "" when it has none.
std::string URLPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlFree> owned(raw);
  return owned.get();
}

}  // namespace

Result<std::string> HostPort(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  std::string host = URLPart(u->get(), CURLUPART_HOST);
  if (host.empty()) return Error::Plain("adresse \"" + WithoutQuery(url) + "\" sans hôte");
  // Without CURLU_DEFAULT_PORT only a port written in the address comes back.
  std::string port = URLPart(u->get(), CURLUPART_PORT);
  return port.empty() ? host : host + ":" + port;
}

Result<URLParts> SplitURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  URLParts out;
  out.scheme = ToLowerASCII(URLPart(u->get(), CURLUPART_SCHEME));
  out.host = URLPart(u->get(), CURLUPART_HOST);
  out.port = URLPart(u->get(), CURLUPART_PORT);
  out.text = URLPart(u->get(), CURLUPART_URL);
  return out;
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  auto u = ParseURL(base);
  if (!u) return u.error();
  std::string text(ref);
  // A reference is set on the base address, which resolves it.
  if (CURLUcode rc = curl_url_set(u->get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error::Plain("adresse \"" + WithoutQuery(ref) +
                        "\" invalide : " + curl_url_strerror(rc));
  }
  return URLPart(u->get(), CURLUPART_URL);
}

Result<std::string> AppendPath(std::string_view base, std::string_view path) {
  auto u = ParseURL(base);
  if (!u) return u.error();
  // The address's parser removes dot segments: "/dl" and "/../x" would give
  // "/x", outside the base's path.
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") {
      return Error::Plain("chemin \"" + std::string(path) + "\" hors de \"" + WithoutQuery(base) +
                          "\"");
    }
    at = end + 1;
  }
  std::string joined = URLPart(u->get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (joined.ends_with('/')) joined.pop_back();
  if (!path.starts_with('/')) joined += '/';
  joined += path;
  if (joined.find('\0') != std::string::npos) {
    return Error::Plain("chemin invalide pour \"" + WithoutQuery(base) + "\"");
  }
  if (curl_url_set(u->get(), CURLUPART_PATH, joined.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return Error::Plain("chemin invalide pour \"" + WithoutQuery(base) + "\"");
  }
  std::string out = URLPart(u->get(), CURLUPART_URL);
  // The address is read again as the transfer will read it: the path must
  // not have become a host.
  auto again = ParseURL(out);
  if (!again) return again.error();
  auto base_url = ParseURL(base);
  if (!base_url) return base_url.error();
  for (CURLUPart part :
       {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_HOST, CURLUPART_PORT}) {
    if (URLPart(again->get(), part, CURLU_DEFAULT_PORT) !=
        URLPart(base_url->get(), part, CURLU_DEFAULT_PORT)) {
      return Error::Plain("chemin \"" + std::string(path) + "\" hors de \"" + WithoutQuery(base) +
                          "\"");
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, "+"); }
std::string PathEscape(std::string_view s) {
  // A segment of dots alone would climb out of its place in the path.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  return Escape(s, "%20");
}

}  // namespace sumbra::httpclient

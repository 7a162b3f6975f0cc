// The SOAP half: envelopes, reply and fault reading, the DIDL-Lite document
// and the AVTransport time format.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/upnp/upnp.h"
#include "core/xml/xml.h"

namespace sumbra::upnp {
namespace {

constexpr size_t kMaxReply = size_t(1) << 20;
// The hidden message of a fault error that carries its code and description
// for AsFault; never shown, as the error's own message is the fault's.
constexpr char kFaultData[] = "upnp.faultData";

// An optionally signed decimal integer, the whole text.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  // The magnitude is read unsigned because that of INT64_MIN, 2^63, is one more than INT64_MAX.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, so 2^63 becomes INT64_MIN without a signed
    // overflow.
    return static_cast<int64_t>(0 - v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// std::from_chars takes no leading '+', so one is removed first. It does accept "inf" and "nan",
// which the caller has to refuse.
std::optional<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Only the argument values are escaped. The service, the action and the argument names go in as
// they are, so they must already be valid in markup.
std::string Envelope(std::string_view service, std::string_view action,
                     const std::vector<std::string>& args) {
  std::string b =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  b += "<u:";
  b += action;
  b += " xmlns:u=\"";
  b += service;
  b += "\"><InstanceID>0</InstanceID>";
  // Adding to i rather than subtracting from size() keeps an empty list from wrapping. With three
  // entries, i = 0 writes a pair and i = 2 stops the loop, as 3 < 3 is false.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    b += "<" + args[i] + ">" + EscapeMarkup(args[i + 1]) + "</" + args[i] + ">";
  }
  b += "</u:";
  b += action;
  b += "></s:Body></s:Envelope>";
  return b;
}

// The texts are escaped here for this document. Given to Envelope as an argument value, the whole
// document is escaped once more, because there it is text inside another document.
std::string DIDL(const Media& m) {
  std::string d =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"1\" parentID=\"0\" restricted=\"1\">";
  d += "<dc:title>" + EscapeMarkup(m.Title) + "</dc:title>";
  if (!m.Artist.empty()) {
    d += "<dc:creator>" + EscapeMarkup(m.Artist) + "</dc:creator>";
    d += "<upnp:artist>" + EscapeMarkup(m.Artist) + "</upnp:artist>";
  }
  if (!m.Album.empty()) d += "<upnp:album>" + EscapeMarkup(m.Album) + "</upnp:album>";
  if (!m.ImageURL.empty())
    d += "<upnp:albumArtURI>" + EscapeMarkup(m.ImageURL) + "</upnp:albumArtURI>";
  // Video is tested first, so an item marked both Video and Live gets the movie class.
  const char* cls = m.Video  ? "object.item.videoItem.movie"
                    : m.Live ? "object.item.audioItem.audioBroadcast"
                             : "object.item.audioItem.musicTrack";
  d += "<upnp:class>";
  d += cls;
  d += "</upnp:class>";
  d += "<res protocolInfo=\"http-get:*:" + EscapeMarkup(m.MIME) + ":*\"";
  // FormatTime gives whole seconds, hence the fixed fraction: 205 s is written "0:03:25.000".
  if (m.Duration.count() > 0) d += " duration=\"" + FormatTime(m.Duration) + ".000\"";
  // Appended piece by piece: GCC 12 takes `">" + std::string&&` for an
  // overlapping copy (-Wrestrict), a false alarm, and the pieces cost less.
  d += ">";
  d += EscapeMarkup(m.URL);
  d += "</res>";
  d += "</item></DIDL-Lite>";
  return d;
}

std::string FormatTime(Duration d) {
  const uint64_t kSec = 1000000000;
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also holds for the smallest count, whose magnitude does not
  // fit int64_t.
  uint64_t mag = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Rounding comes before the split into fields so that it carries: 59.6 s becomes 60 and prints
  // "0:01:00", not "0:00:60".
  uint64_t s = mag / kSec + (mag % kSec >= kSec / 2 ? 1 : 0);  // halves away from zero
  char buf[64];
  // The sign depends on the rounded value, so -0.4 s prints "0:00:00" without a minus.
  std::snprintf(buf, sizeof buf, "%s%llu:%02llu:%02llu", neg && s > 0 ? "-" : "",
                static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>((s % 3600) / 60),
                static_cast<unsigned long long>(s % 60));
  return buf;
}

// Zero stands for both a real zero and an unreadable text, and callers cannot tell them apart.
// "NOT_IMPLEMENTED", which has no colons, gives 0. "1:02:03.5" adds 3600 s, 120 s and 3.5 s to
// 3723500000000 ns.
Duration ParseTime(std::string_view text) {
  std::vector<std::string> parts = Split(TrimSpace(text), ":");
  if (parts.size() != 3) return Duration(0);
  auto h = ParseInt(parts[0]);
  auto m = ParseInt(parts[1]);
  auto s = ParseFloat(parts[2]);
  if (!h || !m || !s || !std::isfinite(*s)) return Duration(0);
  // Any sum that leaves a 64-bit count of nanoseconds is unreadable too.
  const int64_t kSec = 1000000000;
  int64_t hns, mns, total;
  if (__builtin_mul_overflow(*h, 3600 * kSec, &hns) ||
      __builtin_mul_overflow(*m, 60 * kSec, &mns) || __builtin_add_overflow(hns, mns, &total)) {
    return Duration(0);
  }
  double sns = std::trunc(*s * 1e9);
  // Both bounds lie inside the int64_t range, about 9.22e18, because converting a double outside
  // it is undefined.
  if (!(sns > -9.2e18 && sns < 9.2e18)) return Duration(0);
  if (__builtin_add_overflow(total, static_cast<int64_t>(sns), &total)) return Duration(0);
  return Duration(total);
}

// Unlike the C function of this name, it wants the whole text to be a number: "12abc" gives 0, not
// 12.
int64_t atoi(std::string_view s) { return ParseInt(TrimSpace(s)).value_or(0); }

// depth counts from the reply element: 0 outside it, 1 directly inside, 2 in a value, 3 and more
// in elements nested in a value. Envelope and Body are passed over at depth 0.
Result<Values> parseResponse(std::string_view body, std::string_view reply) {
  xml::Reader r(body);
  xml::Token t;
  Values out;
  int depth = 0;
  std::string name;
  std::string text;
  for (;;) {
    auto more = r.Next(&t);
    if (!more) return msg::New("upnp.badReply", "réponse illisible : %@", more.error());
    // A document that ends without the reply element gives an empty map, not an error.
    if (!*more) return out;
    switch (t.kind) {
      case xml::TokenKind::kStart:
        if (depth == 0) {
          if (t.name == reply) depth = 1;
        } else if (depth == 1) {
          name = t.name;
          // Cleared for each value, so an element without text is stored as "" instead of
          // inheriting the previous text.
          text.clear();
          depth = 2;
        } else {
          depth++;
        }
        break;
      case xml::TokenKind::kText:
        if (depth == 2) text += t.text;
        break;
      case xml::TokenKind::kEnd:
        if (depth == 2) {
          // A name that occurs twice keeps its last value.
          out[name] = std::string(TrimSpace(text));
          depth = 1;
        } else if (depth >= 3) {
          depth--;
        } else if (depth == 1 && t.name == reply) {
          // Nothing after the reply's end tag is read, so a malformed tail does not spoil the
          // values.
          return out;
        }
        break;
    }
  }
}

// A fault needs a document that is readable up to the end of its root element and an errorCode at
// the exact path; the description may be missing.
std::optional<Fault> parseFault(std::string_view body) {
  static constexpr std::string_view kPath[] = {"Body", "Fault", "detail", "UPnPError"};
  xml::Reader r(body);
  xml::Token t;
  // The local names below the root element, as far as they follow the path
  // (then how many more levels are open).
  std::vector<std::string> path;
  bool rooted = false;
  std::optional<std::string> code;
  std::optional<std::string> description;
  std::string* into = nullptr;
  size_t into_depth = 0;
  for (;;) {
    auto more = r.Next(&t);
    if (!more || !*more) return std::nullopt;  // unreadable, or no root element closed
    if (t.kind == xml::TokenKind::kStart) {
      if (!rooted) {
        // The root element is left out of path, whatever its name, so Body lands at path[0].
        rooted = true;
        continue;
      }
      path.push_back(t.name);
      // Four ancestors and the element itself: Body, Fault, detail, UPnPError, errorCode.
      if (path.size() == 5) {
        bool on = true;
        for (size_t i = 0; i < 4; i++) on = on && path[i] == kPath[i];
        if (on && t.name == "errorCode") {
          // emplace starts an empty text, so a repeated errorCode replaces the earlier one. The
          // pointer taken next stays good, as both optionals outlive the loop.
          code.emplace();
          into = &*code;
        } else if (on && t.name == "errorDescription") {
          description.emplace();
          into = &*description;
        }
        into_depth = path.size();
      }
    } else if (t.kind == xml::TokenKind::kText) {
      // Text of deeper elements is left out, because path is then longer than into_depth.
      if (into != nullptr && path.size() == into_depth) *into += t.text;
    } else {
      if (path.empty()) break;  // the root element ended
      if (path.size() == into_depth) into = nullptr;
      path.pop_back();
    }
  }
  if (!code) return std::nullopt;
  auto n = ParseInt(TrimSpace(*code));
  // Refusing 0 here keeps Fault::Code nonzero for every fault read from a reply.
  if (!n || *n == 0) return std::nullopt;
  return Fault{*n, std::string(TrimSpace(description.value_or("")))};
}

// The device's own description takes precedence; the texts by code serve only when it sent none.
msg::Msg Fault::Message() const {
  if (!Description.empty()) {
    return msg::Make("upnp.faultDescribed", "l'appareil refuse (%1$lld : %2$@)", Code, Description);
  }
  switch (Code) {
    case 701:
      return msg::Make("upnp.faultNow", "l'appareil refuse cette commande maintenant");
    case 714:
    case 715:
    case 716:
      return msg::Make("upnp.faultFormat", "l'appareil ne lit pas ce format");
    case 800:
      return msg::Make("upnp.faultGrouped",
                       "l'enceinte est groupée : choisis la principale du groupe");
    default:
      return msg::Make("upnp.fault", "l'appareil refuse (erreur %lld)", Code);
  }
}

std::string Fault::Error() const { return Message().French(); }

// The outer error shows the message, and the wrapped one carries the code and the description as
// arguments. AsFault reads them back by position and type, so the two functions must change
// together.
sumbra::Error FaultError(const Fault& f) {
  sumbra::Error data = sumbra::Error::Offering(
      "upnp fault", msg::MakeV(kFaultData, "", {msg::Arg(f.Code), msg::Arg(f.Description)}));
  return sumbra::Error::FromMsg(f.Message(), {data});
}

std::optional<Fault> AsFault(const sumbra::Error& err) {
  if (!err) return std::nullopt;
  if (const msg::Msg* m = err.Offered(); m != nullptr && m->Code() == kFaultData) {
    const auto& a = m->Args();
    if (a.size() == 2 && a[0].IsInt() && a[1].IsText()) return Fault{a[0].Int(), a[1].Text()};
  }
  // The search goes depth first through the wrapped errors and returns the first fault, so one
  // wrapped several times is still found.
  for (const sumbra::Error& w : err.Wrapped()) {
    if (auto f = AsFault(w)) return f;
  }
  return std::nullopt;
}

Result<Values> Device::call(const Ctx& ctx, std::string_view control_url, std::string_view service,
                            std::string_view action, const std::vector<std::string>& args) const {
  // An empty control URL is how deviceFromDescription marks a service that is absent or has no
  // usable address.
  if (control_url.empty()) return msg::New("upnp.noService", "service absent de l'appareil");
  if (!client) return sumbra::Error::Plain("upnp : appareil sans client HTTP");
  httpclient::Request req;
  req.method = "POST";
  req.url = std::string(control_url);
  req.device = Location;
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", "\"" + std::string(service) + "#" + std::string(action) + "\""}};
  req.body = Envelope(service, action, args);
  int status = 0;
  std::string reply;
  sumbra::Status st = client->Stream(
      ctx, req,
      [&](const httpclient::Response& r) {
        status = r.status;
        // The body is wanted whatever the status, because a refused action describes its fault in
        // the body of an error response.
        return true;
      },
      [&](std::string_view chunk) {
        // What follows the first MiB is not read.
        size_t room = kMaxReply - reply.size();
        // At most room bytes are added, so reply never passes kMaxReply and the subtraction above
        // cannot wrap.
        reply.append(chunk.substr(0, room));
        return chunk.size() < room;
      });
  if (!st) return st.error();
  // The reply element is named after the action: Play is answered by PlayResponse.
  if (status == 200) return parseResponse(reply, std::string(action) + "Response");
  // With any other status, a readable fault is preferred to the bare HTTP status, which is
  // reported only when the body holds none.
  if (auto f = parseFault(reply)) return FaultError(*f);
  return msg::New("upnp.httpStatus", "%1$@ : HTTP %2$lld", std::string(action),
                  static_cast<int64_t>(status));
}

}  // namespace sumbra::upnp

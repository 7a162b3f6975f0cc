// Finding renderers: the SSDP search and the reading of device descriptions
// (UPnP Device Architecture 1.1, sections 1.3.2 and 2.3).
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/netif/sockets.h"
#include "core/upnp/upnp.h"
#include "core/xml/xml.h"

namespace sumbra::upnp {
namespace {

// Search sends to this group and reads the answers on the same socket. SearchDatagram writes the
// same address and port in its HOST header, so the two must change together.
constexpr netif::UDPAddr kSSDPGroup{{239, 255, 255, 250}, 1900};
// Both targets are searched for, so a renderer that matches both may answer twice; Search keeps a
// repeated location once.
constexpr std::string_view kSearchTargets[] = {
    "urn:schemas-upnp-org:service:AVTransport:1",
    "urn:schemas-upnp-org:device:MediaRenderer:1",
};
// A UDP datagram is shorter than 65536 bytes, so an answer is never cut by the buffer.
constexpr size_t kDatagramBuffer = 65536;
// The locations one search keeps: of one answering address, and in all.
constexpr size_t kMaxLocationsPerAddress = 8;
constexpr size_t kMaxLocations = 256;
constexpr size_t kMaxDescription = size_t(1) << 20;
constexpr auto kDescribeTimeout = std::chrono::seconds(8);
// These prefixes stop before the version number, so a device offering AVTransport:2 is matched as
// well as one offering AVTransport:1.
constexpr std::string_view kAVTransportPrefix = "urn:schemas-upnp-org:service:AVTransport:";
constexpr std::string_view kRenderingPrefix = "urn:schemas-upnp-org:service:RenderingControl:";
constexpr std::string_view kGroupRenderingPrefix =
    "urn:schemas-upnp-org:service:GroupRenderingControl:";

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

// Null stands both for a failed allocation and for a refused text. A fresh handle has no base to
// resolve against and no default scheme is allowed, so a relative reference such as "/desc.xml" is
// refused here.
URLHandle ParseURL(const std::string& text) {
  URLHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

// libcurl allocates the text, so it is copied into a string before the deleter hands it back to
// curl_free. A URL that cannot be written out gives "".
std::string URLText(CURLU* u) {
  char* raw = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlFree> owned(raw);
  return owned.get();
}

// A header name: an HTTP token.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Blanks, controls and bytes from 0x7F up are refused along with the separators. "Location "
    // with a space before its colon is therefore no token, and parseLocation drops the whole
    // answer.
    if (u <= 0x20 || u >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The description read into a tree kept flat, so that neither reading nor
// searching nor freeing it recurses per nesting level.
struct XmlService {
  std::string type;
  std::string controlURL;
};
// The children are indices, not pointers, because XmlRoot::devices grows while the tree is read
// and may move its elements.
struct XmlDevice {
  std::string deviceType, friendlyName, manufacturer, modelName, UDN, roomName;
  std::vector<XmlService> services;
  std::vector<size_t> children;  // indices of the sub-devices, in document order
};
struct XmlRoot {
  std::string URLBase;
  std::vector<XmlDevice> devices;  // [0] is the root device when there is one
  bool has_device = false;
};

// Walks the tokens with an explicit stack that holds one frame per open element: a start tag
// pushes exactly one frame, chosen by the frame on top, and an end tag pops one. It returns as
// soon as the root element closes, so what follows is not read.
Result<XmlRoot> ReadDescription(std::string_view body) {
  enum class Frame { kRoot, kDevice, kServiceList, kService, kDeviceList, kField, kSkip };
  struct Open {
    Frame frame;
    size_t device = 0;
  };
  XmlRoot root;
  std::vector<Open> stack;
  // Points into root, and is used only while a kField frame is on top. Elements nested in a field
  // push only kSkip, so no device is added, and no string moved, while the pointer is in use.
  std::string* field = nullptr;
  xml::Reader r(body);
  xml::Token t;
  for (;;) {
    auto more = r.Next(&t);
    if (!more) return more.error();
    if (!*more) return root;  // no element at all: an empty description
    if (t.kind == xml::TokenKind::kText) {
      // Text is appended because a nested element splits it: "a<b>x</b>c" in a field gives "ac".
      if (!stack.empty() && stack.back().frame == Frame::kField) *field += t.text;
      continue;
    }
    if (t.kind == xml::TokenKind::kEnd) {
      if (stack.empty()) continue;
      stack.pop_back();
      if (stack.empty()) return root;  // the document's root element ended
      continue;
    }
    if (stack.empty()) {
      // The name of the root element is not checked; only its children are matched by name.
      stack.push_back({Frame::kRoot});
      continue;
    }
    // A copy, as the pushes below may move the stack's storage.
    const Open top = stack.back();
    const std::string& n = t.name;
    auto Field = [&](std::string* s) {
      // A later element of the same name replaces the earlier text.
      s->clear();
      field = s;
      stack.push_back({Frame::kField, top.device});
    };
    switch (top.frame) {
      case Frame::kRoot:
        if (n == "URLBase") {
          Field(&root.URLBase);
        } else if (n == "device" && !root.has_device) {
          // Only the first device directly under the root element is read, and it gets index 0,
          // which findRenderer and deviceFromDescription rely on. A second one there is skipped
          // whole.
          root.has_device = true;
          root.devices.emplace_back();
          stack.push_back({Frame::kDevice, 0});
        } else {
          stack.push_back({Frame::kSkip});
        }
        break;
      case Frame::kDevice: {
        // The reference stays good because nothing in this case adds to root.devices.
        XmlDevice& d = root.devices[top.device];
        if (n == "deviceType") {
          Field(&d.deviceType);
        } else if (n == "friendlyName") {
          Field(&d.friendlyName);
        } else if (n == "manufacturer") {
          Field(&d.manufacturer);
        } else if (n == "modelName") {
          Field(&d.modelName);
        } else if (n == "UDN") {
          Field(&d.UDN);
        } else if (n == "roomName") {
          Field(&d.roomName);
        } else if (n == "serviceList") {
          stack.push_back({Frame::kServiceList, top.device});
        } else if (n == "deviceList") {
          stack.push_back({Frame::kDeviceList, top.device});
        } else {
          stack.push_back({Frame::kSkip});
        }
        break;
      }
      case Frame::kServiceList:
        if (n == "service") {
          root.devices[top.device].services.emplace_back();
          stack.push_back({Frame::kService, top.device});
        } else {
          stack.push_back({Frame::kSkip});
        }
        break;
      case Frame::kService: {
        // The last entry is the open service: kServiceList adds it at the start tag, and nothing
        // inside a service can add another.
        XmlService& s = root.devices[top.device].services.back();
        if (n == "serviceType") {
          Field(&s.type);
        } else if (n == "controlURL") {
          Field(&s.controlURL);
        } else {
          stack.push_back({Frame::kSkip});
        }
        break;
      }
      case Frame::kDeviceList:
        if (n == "device") {
          // The index is taken before the device is added. A root with two sub-devices, the first
          // holding one of its own, numbers them 1 and 3, and the nested one 2.
          size_t child = root.devices.size();
          root.devices[top.device].children.push_back(child);
          root.devices.emplace_back();
          stack.push_back({Frame::kDevice, child});
        } else {
          stack.push_back({Frame::kSkip});
        }
        break;
      case Frame::kField:
      case Frame::kSkip:
        // The text of elements nested in a value is not the value's.
        stack.push_back({Frame::kSkip});
        break;
    }
  }
}

bool OffersAVTransport(const XmlDevice& d) {
  return std::any_of(d.services.begin(), d.services.end(),
                     [](const XmlService& s) { return s.type.starts_with(kAVTransportPrefix); });
}

// The first device of the tree that offers AVTransport, depth first, a device
// before its sub-devices.
const XmlDevice* findRenderer(const XmlRoot& root) {
  if (!root.has_device) return nullptr;
  std::vector<size_t> todo = {0};
  while (!todo.empty()) {
    const XmlDevice& d = root.devices[todo.back()];
    todo.pop_back();
    if (OffersAVTransport(d)) return &d;
    // Pushed in reverse so that the first child is popped first: children 1 and 3 go on as 3, 1,
    // and device 1 and its own sub-devices are tried before 3.
    for (auto it = d.children.rbegin(); it != d.children.rend(); ++it) todo.push_back(*it);
  }
  return nullptr;
}

}  // namespace

// MX lets devices delay their answers by up to 2 seconds, so a shorter wait in Search can miss
// some. The empty line at the end closes the request.
std::string SearchDatagram(std::string_view target) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
         "2\r\nST: " +
         std::string(target) + "\r\n\r\n";
}

std::string parseLocation(std::string_view datagram) {
  // The status line and the header lines, each ended by CR LF or a bare LF.
  size_t at = 0;
  auto line = [&](std::string_view* out) {
    // Text after the last LF is not a line, so a datagram cut inside its header yields "".
    size_t lf = datagram.find('\n', at);
    if (lf == std::string_view::npos) return false;
    *out = datagram.substr(at, lf - at);
    if (out->ends_with('\r')) out->remove_suffix(1);
    at = lf + 1;
    return true;
  };
  std::string_view status;
  if (!line(&status)) return "";
  // "HTTP/1.x 200 reason"
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[7] < '0' || status[7] > '9' ||
      status[8] != ' ') {
    return "";
  }
  // The size check above makes these positions valid. "HTTP/1.1 200" without a reason passes;
  // "HTTP/1.1 2000" fails because a digit stands at index 12.
  std::string_view code = status.substr(9, 3);
  if (code != "200" || (status.size() > 12 && status[12] != ' ')) return "";
  std::string location;
  bool found = false;
  for (;;) {
    std::string_view h;
    if (!line(&h)) return "";  // the header ends with an empty line
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) return "";
    // The first Location wins, in any letter case. The loop still reads the remaining headers, so
    // a malformed line after it voids the answer.
    if (!found && EqualFoldASCII(h.substr(0, colon), "Location")) {
      found = true;
      location = std::string(TrimSpace(h.substr(colon + 1)));
    }
  }
  if (!location.starts_with("http://")) return "";
  return location;
}

std::string resolve(std::string_view base, std::string_view ref) {
  URLHandle u = ParseURL(std::string(base));
  if (!u) return "";
  std::string r(TrimSpace(ref));
  if (r.empty()) {
    // The empty reference is the base itself, without its fragment.
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return URLText(u.get());
  }
  // c_str() would end at the first NUL and silently shorten the reference.
  if (r.find('\0') != std::string::npos) return "";
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), 0) != CURLUE_OK) return "";
  return URLText(u.get());
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view s = TrimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return "";
}

// The identity comes from the root device and the control URLs from the device that offers
// AVTransport, which may be a sub-device. Names and model mix both, the order of each list being
// its precedence.
Result<Device> deviceFromDescription(std::string_view body, const std::string& location) {
  auto root = ReadDescription(body);
  if (!root) return msg::New("upnp.descriptionError", "description : %@", root.error());
  if (!ParseURL(location)) {
    return Error::Plain("adresse \"" + httpclient::WithoutQuery(location) + "\" invalide");
  }
  std::string base = location;
  std::string url_base(TrimSpace(root->URLBase));
  // A URLBase that is relative or unreadable is ignored, and the location stays the base.
  if (!url_base.empty() && ParseURL(url_base)) base = url_base;
  const XmlDevice* renderer = findRenderer(*root);
  if (renderer == nullptr) {
    return msg::New("upnp.notRenderer", "pas un lecteur (AVTransport absent)");
  }
  // Index 0 exists, since findRenderer returns a device only when there is a root device.
  const XmlDevice& top = root->devices[0];
  Device d;
  d.UDN = std::string(TrimSpace(top.UDN));
  d.Name =
      firstNonEmpty({top.roomName, renderer->roomName, renderer->friendlyName, top.friendlyName});
  d.Manufacturer = firstNonEmpty({renderer->manufacturer, top.manufacturer});
  d.Model = firstNonEmpty({top.modelName, renderer->modelName});
  d.Location = location;
  for (const XmlService& s : renderer->services) {
    std::string* into = s.type.starts_with(kAVTransportPrefix)      ? &d.transport
                        : s.type.starts_with(kRenderingPrefix)      ? &d.rendering
                        : s.type.starts_with(kGroupRenderingPrefix) ? &d.groupRendering
                                                                    : nullptr;
    // A control URL that does not resolve leaves "", which reads as an absent service in HasVolume
    // and in Device::call. Of two services with the same prefix, the later one counts.
    if (into != nullptr) *into = resolve(base, s.controlURL);
  }
  // The location was parsed above and so is not empty, which keeps the UDN from ever being empty.
  if (d.UDN.empty()) d.UDN = location;
  return d;
}

Result<Device> Describe(const Ctx& ctx, std::shared_ptr<httpclient::Client> client,
                        const std::string& location) {
  if (!client) {
    client = std::make_shared<httpclient::Client>(httpclient::Options{.timeout = kDescribeTimeout});
  }
  httpclient::Request req;
  req.url = location;
  req.device = location;
  int status = 0;
  std::string body;
  sumbra::Status st = client->Stream(
      ctx, req,
      [&](const httpclient::Response& r) {
        status = r.status;
        return status == 200;
      },
      [&](std::string_view chunk) {
        // A description is read up to 1 MiB; one cut there fails as XML.
        size_t room = kMaxDescription - body.size();
        // The body never exceeds the limit, so room cannot wrap below zero. With 1048000 bytes
        // held, room is 576: a chunk of 1000 adds 576 bytes and returns false.
        body.append(chunk.substr(0, room));
        return chunk.size() < room;
      });
  if (!st) return st.error();
  if (status != 200) {
    return msg::New("upnp.descriptionStatus", "description : HTTP %lld",
                    static_cast<int64_t>(status));
  }
  auto d = deviceFromDescription(body, location);
  if (!d) return d.error();
  // deviceFromDescription leaves the client null, and Device::call refuses to work without one.
  d->client = std::move(client);
  return d;
}

Result<std::vector<SearchAnswer>> Search(const Ctx& ctx, const std::optional<netif::Interface>& ifc,
                                         Duration wait) {
  auto sock = netif::ListenUDP(ifc);
  if (!sock) return sock.error();
  std::vector<std::vector<uint8_t>> packets;
  for (std::string_view target : kSearchTargets) {
    std::string d = SearchDatagram(target);
    packets.emplace_back(d.begin(), d.end());
  }
  // The loop below is left only by break, so the Close after it is always reached; this early
  // return has to close the socket itself.
  if (sumbra::Status st = netif::Repeat(*sock, kSSDPGroup, std::move(packets)); !st) {
    sock->Close();
    return st.error();
  }
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the window's length when the wall clock is set. An earlier deadline of
  // the context shortens it.
  Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::vector<SearchAnswer> found;
  std::map<netif::IPv4, size_t> kept;  // locations kept, by answering address
  std::vector<uint8_t> buf(kDatagramBuffer);
  for (;;) {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of ending the window early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock->Fd(), POLLIN, 0};
    // The cap keeps the value within an int; a longer wait takes further rounds of the loop.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) continue;  // the loop's head ends at the deadline
      break;
    }
    netif::UDPAddr from;
    auto got = sock->Receive(buf, &from);
    if (!got) break;
    // A device that answers with thousands of locations keeps only its
    // first few, and the window as a whole keeps a bounded number: the
    // others are still read, so that the socket never fills.
    if (found.size() >= kMaxLocations || kept[from.ip] >= kMaxLocationsPerAddress) continue;
    // The buffer is reused, so the view ends at the received length; bytes past it may belong to
    // an earlier datagram.
    std::string loc =
        parseLocation(std::string_view(reinterpret_cast<const char*>(buf.data()), *got));
    if (!loc.empty() && std::none_of(found.begin(), found.end(),
                                     [&](const SearchAnswer& a) { return a.location == loc; })) {
      found.push_back({std::move(loc), from.ip});
      // Counted only when a location is kept, so repeated or unreadable answers do not use up an
      // address's share.
      ++kept[from.ip];
    }
  }
  sock->Close();
  return found;
}

}  // namespace sumbra::upnp

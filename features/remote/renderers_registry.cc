// The registry: one listing runs SSDP and the mDNS browse at once on the
// local-network interface, adds the hints, keeps the renderer that plays and
// its group, and is cached for a minute.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

constexpr auto kCacheFor = std::chrono::seconds(60);
constexpr auto kSearchWindow = std::chrono::milliseconds(2500);
constexpr auto kDescribeTimeout = std::chrono::seconds(4);
constexpr auto kRequestTimeout = std::chrono::seconds(8);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// A device answering with thousands of locations must not start thousands
// of threads.
constexpr size_t kMaxDescribing = 32;
constexpr size_t kMaxLocations = 256;

// Runs fn on a thread that lets no exception out.
std::thread guarded(std::function<void()> fn) {
  return std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Default().Error("recherche d'appareils interrompue", {{"err", e.what()}});
    } catch (...) {
      log::Default().Error("recherche d'appareils interrompue", {{"err", "exception inconnue"}});
    }
  });
}

// Calls fn for every index below n on at most kMaxDescribing threads, and
// waits for all.
void forEachBounded(size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < std::min(n, kMaxDescribing); ++w) {
    workers.push_back(guarded([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    }));
  }
  for (std::thread& t : workers) t.join();
}

// The host and port an address names, the scheme's port when it names none.
std::optional<std::pair<std::string, int>> endpointOf(const std::string& url) {
  auto parts = httpclient::SplitURL(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  int port = parts->scheme == "https" ? 443 : 80;
  if (!parts->port.empty()) {
    auto [end, ec] =
        std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
    if (ec != std::errc() || end != parts->port.data() + parts->port.size()) return std::nullopt;
  }
  return std::pair{parts->host, port};
}

// "a.b.c.d:port" as a host and a port.
std::optional<std::pair<std::string, int>> splitAddr(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  int port = 0;
  const char* first = addr.data() + colon + 1;
  const char* last = addr.data() + addr.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last) return std::nullopt;
  return std::pair{addr.substr(0, colon), port};
}

Renderer fromDevice(const std::string& id, const upnp::Device& d) {
  return Renderer{.ID = id,
                  .Name = d.Name,
                  .Kind = "dlna",
                  .Model = d.Model,
                  .Manufacturer = d.Manufacturer,
                  .HasVolume = d.HasVolume(),
                  .Groupable = d.IsSonos()};
}

Renderer fromCast(const std::string& id, const cast::Device& d) {
  return Renderer{
      .ID = id, .Name = d.Name, .Kind = "chromecast", .Model = d.Model, .HasVolume = true};
}

}  // namespace

std::string sanitizeID(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with("uuid:")) s.remove_prefix(5);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // A whole UTF-8 sequence becomes one "_"; each byte of an invalid one its own.
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 1;
    bool valid = len > 1 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    i += valid ? len : 1;
  }
  return out;
}

void to_json(Json& j, const Renderer& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["kind"] = r.Kind;
  if (!r.Model.empty()) j["model"] = r.Model;
  if (!r.Manufacturer.empty()) j["manufacturer"] = r.Manufacturer;
  j["hasVolume"] = r.HasVolume;
  j["groupable"] = r.Groupable;
}

void sortRenderers(std::vector<Renderer>& list) {
  std::vector<std::pair<std::string, Renderer>> keyed;
  keyed.reserve(list.size());
  for (Renderer& r : list) keyed.emplace_back(ToLowerUnicode(r.Name), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [key, r] : keyed) list.push_back(std::move(r));
}

bool decodeJSON(const Json& j, RendererHints& out) {
  JSONFields f(j);
  f.Get("dlna", out.DLNA);
  if (!f.ok()) return false;
  const Json* cast = f.Find("cast");
  if (cast == nullptr || cast->is_null()) return true;
  if (!cast->is_array()) return false;
  for (const Json& c : *cast) {
    CastHint h;
    JSONFields g(c);
    g.Get("id", h.ID).Get("name", h.Name).Get("model", h.Model).Get("addr", h.Addr);
    if (!g.ok()) return false;
    out.Cast.push_back(std::move(h));
  }
  return true;
}

// ---- The registry

RendererRegistry::RendererRegistry(rendererOutputs& out, const httpclient::Guard* guard,
                                   const RendererSeams& seams, Clock& clock)
    : out_(out),
      devices_(guard != nullptr ? guard->ForDevices() : nullptr),
      seams_(seams),
      clock_(clock) {}

RendererRegistry::~RendererRegistry() = default;

Result<upnp::Device> RendererRegistry::describe(const Ctx& ctx,
                                                std::shared_ptr<httpclient::Client> client,
                                                const std::string& location) {
  auto [c, cancel] = WithTimeout(ctx, kDescribeTimeout);
  if (seams_.describe) return seams_.describe(c, std::move(client), location);
  return upnp::Describe(c, std::move(client), location);
}

DiscoveryPass RendererRegistry::discover(const Ctx& ctx, const netif::Interface& ifc,
                                         std::shared_ptr<httpclient::Client> client) {
  if (seams_.discover) return seams_.discover(ctx, ifc, client);
  DiscoveryPass pass;
  std::mutex pass_mu;
  std::thread dlna = guarded([&] {
    auto answers = upnp::Search(ctx, ifc, kSearchWindow);
    if (!answers) return;
    if (answers->size() > kMaxLocations) answers->resize(kMaxLocations);
    // Whatever the LAN answered, the descriptions end one time-out after the
    // window: a location not started by then is dropped with those that
    // did not answer.
    auto [described, cancel] = WithTimeout(ctx, kDescribeTimeout);
    forEachBounded(answers->size(), [&](size_t i) {
      if (described.Done()) return;
      const upnp::SearchAnswer& a = (*answers)[i];
      // Only the device that answered may name its own host: an answer
      // cannot send the server to another service of this machine.
      if (auto at = endpointOf(a.location); at && at->first == netif::FormatIPv4(a.from)) {
        allowEndpoint(a.location, at->first, at->second);
      }
      auto d = describe(described, client, a.location);
      if (!d) return;
      allowControls(*d);
      std::lock_guard lock(pass_mu);
      pass.dlna.insert_or_assign("dlna-" + sanitizeID(d->UDN), std::move(*d));
    });
  });
  std::thread cast = guarded([&] {
    auto found = cast::Browse(ctx, ifc, kSearchWindow);
    if (!found) return;
    for (const cast::Device& d : *found) {
      if (auto at = splitAddr(d.Addr); at && at->first == d.From) {
        allowEndpoint(castOpening(d.ID), at->first, at->second);
      }
    }
    pass.cast = std::move(*found);
  });
  dlna.join();
  cast.join();
  return pass;
}

void RendererRegistry::addHints(const Ctx& ctx, std::shared_ptr<httpclient::Client> client,
                                const RendererHints& hints, DiscoveryPass& pass) {
  std::mutex pass_mu;
  size_t n = std::min(hints.DLNA.size(), kMaxLocations);
  forEachBounded(n, [&](size_t i) {
    if (auto at = endpointOf(hints.DLNA[i])) allowEndpoint(hints.DLNA[i], at->first, at->second);
    auto d = describe(ctx, client, hints.DLNA[i]);
    if (!d) return;
    allowControls(*d);
    std::lock_guard lock(pass_mu);
    // A device found by SSDP wins over its hint.
    pass.dlna.try_emplace("dlna-" + sanitizeID(d->UDN), std::move(*d));
  });
  for (const CastHint& h : hints.Cast) {
    if (h.ID.empty() || h.Addr.empty()) continue;
    if (auto at = splitAddr(h.Addr)) allowEndpoint(castOpening(h.ID), at->first, at->second);
    bool known =
        std::ranges::any_of(pass.cast, [&](const cast::Device& d) { return d.ID == h.ID; });
    if (!known) pass.cast.push_back(cast::Device{h.ID, h.Name, h.Model, h.Addr});
  }
}

void RendererRegistry::allowEndpoint(const std::string& device, const std::string& host, int port) {
  if (!devices_) return;
  std::string_view bare = host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  // An administrator's hint may name the host: every address of the name.
  addrinfo want{};
  want.ai_family = AF_UNSPEC;
  want.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(std::string(bare).c_str(), nullptr, &want, &found) != 0) return;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char ip[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) == 0) {
      devices_->AllowDevice(device, ip, port);
    }
  }
  ::freeaddrinfo(found);
}

void RendererRegistry::allowControls(const upnp::Device& d) {
  auto at = endpointOf(d.Location);
  if (!at) return;
  for (const std::string* control : {&d.transport, &d.rendering, &d.groupRendering}) {
    auto to = endpointOf(*control);
    if (to && to->first == at->first) allowEndpoint(d.Location, to->first, to->second);
  }
}

std::string RendererRegistry::castOpening(const std::string& id) {
  // Never a description's address, which is an http one.
  return "cast:" + id;
}

Status RendererRegistry::castReachable(const cast::Device& d) const {
  if (!devices_) return Ok();
  auto at = splitAddr(d.Addr);
  if (!at) at = std::pair{d.Addr, 0};
  return devices_->Check(at->first, at->second, castOpening(d.ID));
}

// A listing under way, whose result the refreshes that arrive meanwhile share.
struct RendererRegistry::listing {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<std::vector<Renderer>>> result;
};

Result<std::vector<Renderer>> RendererRegistry::List(const Ctx& ctx, bool refresh) {
  std::shared_ptr<listing> running;
  bool mine = false;
  {
    std::lock_guard lock(out_.mu);
    if (!refresh && out_.scanned != Clock::TimePoint{} && clock_.Now() - out_.scanned < kCacheFor) {
      return out_.list.value_or(std::vector<Renderer>{});
    }
    mine = !listing_;
    if (mine) listing_ = std::make_shared<listing>();
    running = listing_;
  }
  if (!mine) {
    // Woken by the listing's end or by the caller's.
    auto hook = ctx.OnDone([&running] {
      std::lock_guard woken(running->mu);
      running->done.notify_all();
    });
    std::unique_lock lock(running->mu);
    running->done.wait(lock, [&] { return running->result.has_value() || ctx.Done(); });
    if (running->result) return *running->result;
    return ctx.Err();
  }
  // However the listing ends, the next one may start and those waiting
  // are answered.
  struct ending {
    RendererRegistry& self;
    listing& running;
    Result<std::vector<Renderer>> out = Error::Plain("recherche d'appareils interrompue");
    ~ending() {
      {
        std::lock_guard lock(self.out_.mu);
        self.listing_.reset();
      }
      {
        std::lock_guard lock(running.mu);
        running.result = out;
      }
      running.done.notify_all();
    }
  } end{*this, *running};
  // The listing is everyone's who waits for it: the caller that went away
  // does not cut it short; shutdown does.
  end.out = discoverList(out_.life.first);
  return end.out;
}

Result<std::vector<Renderer>> RendererRegistry::discoverList(const Ctx& ctx) {
  RendererHints hints;
  {
    std::lock_guard lock(out_.mu);
    hints = hints_;
  }
  std::optional<netif::Interface> ifc =
      seams_.findInterface ? seams_.findInterface() : netif::Find();
  if (!ifc) {
    return msg::New("lan.none",
                    "aucun réseau local : connecte l'appareil au Wi-Fi ou à l'Ethernet");
  }
  // Every renderer described here keeps this client: its control requests go
  // out from the same interface, under the same limits and the guard. One
  // client serves every listing on the same address, so that its pool and
  // its time limits span them.
  std::shared_ptr<httpclient::Client> client;
  {
    std::lock_guard lock(out_.mu);
    if (!client_ || clientIP_ != ifc->IP) {
      client_ = std::make_shared<httpclient::Client>(httpclient::Options{
          .timeout = kRequestTimeout,
          .local_address = netif::FormatIPv4(ifc->IP),
          .connect_timeout = kConnectTimeout,
          .max_idle_per_host = 2,
          .idle_close = std::chrono::seconds(30),
          .guard = devices_.get(),
      });
      clientIP_ = ifc->IP;
    }
    client = client_;
  }

  DiscoveryPass pass = discover(ctx, *ifc, client);
  if (pass.dlna.empty() && pass.cast.empty() && hints.DLNA.empty() && hints.Cast.empty()) {
    pass = discover(ctx, *ifc, client);
  }
  addHints(ctx, client, hints, pass);

  std::vector<Renderer> list;
  std::map<std::string, cast::Device> casts;
  for (const auto& [id, d] : pass.dlna) list.push_back(fromDevice(id, d));
  for (const cast::Device& d : pass.cast) {
    std::string id = "cast-" + sanitizeID(d.ID);
    if (!casts.emplace(id, d).second) continue;
    list.push_back(fromCast(id, d));
  }

  std::lock_guard lock(out_.mu);
  if (out_.active) {
    if (out_.active->dlna && !pass.dlna.contains(out_.active->id)) {
      pass.dlna.emplace(out_.active->id, *out_.active->dlna);
      list.push_back(fromDevice(out_.active->id, *out_.active->dlna));
    }
    for (const auto& [id, d] : out_.active->members) {
      if (pass.dlna.contains(id)) continue;
      pass.dlna.emplace(id, d);
      Renderer r = fromDevice(id, d);
      r.Groupable = true;
      list.push_back(std::move(r));
    }
    if (out_.active->cast && !casts.contains(out_.active->id)) {
      if (auto it = out_.cast.find(out_.active->id); it != out_.cast.end()) {
        casts.emplace(it->first, it->second);
        list.push_back(fromCast(it->first, it->second));
      }
    }
  }
  sortRenderers(list);
  out_.dlna = std::move(pass.dlna);
  out_.cast = std::move(casts);
  // A listing that finds nothing leaves an absent list absent: the next play lists again.
  if (!list.empty() || out_.list) out_.list = list;
  out_.scanned = clock_.Now();
  return list;
}

void RendererRegistry::SetRendererHints(std::vector<std::string> dlna, std::vector<CastHint> cast) {
  std::lock_guard lock(out_.mu);
  bool changed = dlna.size() != hints_.DLNA.size() || cast.size() != hints_.Cast.size();
  hints_.DLNA = std::move(dlna);
  hints_.Cast = std::move(cast);
  if (changed) out_.scanned = Clock::TimePoint{};
}

std::string RendererRegistry::rendererName(const std::string& rid) {
  std::lock_guard lock(out_.mu);
  if (!out_.list) return "";
  for (const Renderer& r : *out_.list) {
    if (r.ID == rid) return r.Name;
  }
  return "";
}

}  // namespace sumbra

/*
 * Plays a UPnP media renderer over HTTP and, when asked, over SSDP, with its whole state in
 * memory. The HTTP server hands requests to Serve, which returns the description or passes a POST
 * to Soap; Soap parses the action, records it, applies a scripted failure if one is set, and
 * otherwise changes the transport, volume or queue and replies. A second thread answers searches.
 * Handlers, that thread and the test's own calls meet in the state guarded by mu_, so methods
 * ending in Locked need it held, while the public accessors take it themselves and must not be
 * called under it. The options are set at construction and read without the lock.
 */
#include "tests/fakes/upnp_renderer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/base/text.h"
#include "core/xml/xml.h"

namespace sumbra::testing {
namespace {

// Besides naming a service in descriptions, this is a search target that gets an answer and the
// namespace of every SOAP reply, so a change here reaches all three.
constexpr char kAVT1[] = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr char kAVT2[] = "urn:schemas-upnp-org:service:AVTransport:2";
constexpr char kRC[] = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr char kGRC[] = "urn:schemas-upnp-org:service:GroupRenderingControl:1";

std::string Service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type +
         "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>"
         "<SCPDURL>/scpd.xml</SCPDURL><controlURL>" +
         control +
         "</controlURL>"
         "<eventSubURL>/event</eventSubURL></service>";
}

// Works in one pass over the input, so the ampersands it adds are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Quotes stay as they are, which suits element text but not attribute
// values.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Milliseconds as H:MM:SS.
std::string Clock(std::chrono::milliseconds ms) {
  // Fractions of a second are dropped: 3725900 ms is 3725 s, printed as 1:02:05.
  int64_t s = ms.count() / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

// The inverse of Clock, except that the seconds may have a fraction: "0:01:30.5" gives 90500 ms.
// Anything without exactly three parts, or with a part that does not start as a number, gives -1,
// which Seek turns into a fault.
std::chrono::milliseconds ParseClock(std::string_view t) {
  auto parts = Split(TrimSpace(t), ":");
  if (parts.size() != 3) return std::chrono::milliseconds(-1);
  try {
    return std::chrono::milliseconds(static_cast<int64_t>(
        (std::stoll(parts[0]) * 3600 + std::stoll(parts[1]) * 60 + std::stod(parts[2])) * 1000));
  } catch (...) {
    return std::chrono::milliseconds(-1);
  }
}

void Write(http::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "text/xml; charset=\"utf-8\"");
  w.WriteHeader(status);
  (void)w.WriteString(body);
}

// The same envelope serves a 500 and, for kFault200, a 200: the HTTP status is the caller's
// choice.
std::string FaultBody(int code, const std::string& description) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
         "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + XMLEscape(description) +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

}  // namespace

// The first argument of that name wins. The marker for a missing one lets a test tell it from an
// argument sent empty; inside Soap, std::atoi reads the marker as 0.
std::string FakeRenderer::Seen::Arg(const std::string& name) const {
  for (const auto& [k, v] : args) {
    if (k == name) return v;
  }
  return "<absent>";
}

int OpenSSDPResponder(const std::string& group_interface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Both options have to be set before bind, or a second responder on port 1900, such as another
  // fake in the same namespace, would be refused the port.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // The address stays zero, meaning every local address, so datagrams sent to the multicast group
  // arrive as well as those sent straight to the host.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1900);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ip_mreq m{};
  ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  ::inet_pton(AF_INET, group_interface.c_str(), &m.imr_interface);
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  return fd;
}

// The match is exact: the header must be written "ST: ", and the last such line counts. A search
// for anything but AVTransport:1 or MediaRenderer:1, "ssdp:all" included, gives "" and so gets no
// answer from either fake.
std::string RendererSearchTarget(const std::string& datagram) {
  if (!datagram.starts_with("M-SEARCH")) return "";
  std::string st;
  for (const std::string& line : Split(datagram, "\r\n")) {
    if (line.starts_with("ST: ")) st = line.substr(4);
  }
  if (st != kAVT1 && st != "urn:schemas-upnp-org:device:MediaRenderer:1") return "";
  return st;
}

FakeRenderer::FakeRenderer(FakeRendererOptions o) : o_(std::move(o)) {
  // The handler captures this, so the object has to stay where it was built; copying is deleted
  // for the class.
  server_ = std::make_unique<http::Server>(http::ServerOptions{
      .addr = o_.addr,
      .handler = [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }});
  // When listening fails no thread is started, and the destructor then finds nothing to join.
  if (!server_->Listen()) return;
  thread_ = std::thread([this] { (void)server_->Serve(); });
  if (!o_.ssdp) return;
  ssdp_fd_ = OpenSSDPResponder(o_.ssdp_group_interface);
  // The SSDP thread polls without a timeout, so it needs a descriptor that can wake it for
  // shutdown. It must exist before the thread starts.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  ssdp_thread_ = std::thread([this] { SSDPLoop(); });
}

FakeRenderer::~FakeRenderer() {
  if (ssdp_thread_.joinable()) {
    uint64_t one = 1;
    // An eventfd takes writes of eight bytes, hence the uint64_t. The count is never read back, so
    // the descriptor stays readable until the loop has seen it.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    ssdp_thread_.join();
  }
  // Closed only after the join, as the loop polls both descriptors until it returns.
  if (ssdp_fd_ >= 0) ::close(ssdp_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (thread_.joinable()) {
    // Both calls come before the join because thread_ is inside Serve() until the server stops.
    // The members the handlers use are still alive at this point.
    server_->Shutdown(std::chrono::milliseconds(200));
    server_->Close();
    thread_.join();
  }
}

std::string FakeRenderer::Base() const { return "http://" + server_->Addr(); }
std::string FakeRenderer::Location() const { return Base() + "/description.xml"; }

void FakeRenderer::SSDPLoop() {
  std::vector<char> buf(65536);
  for (;;) {
    pollfd p[2] = {{ssdp_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Looked at before the socket, so a steady stream of searches can't delay shutdown.
    if (p[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(ssdp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string d(buf.data(), static_cast<size_t>(n));
    {
      // Every datagram is kept, even one that is no search or asks for something else. The lock
      // covers just this step and is free again before the answer is built and sent.
      std::lock_guard lock(mu_);
      datagrams_.push_back(d);
    }
    std::string st = RendererSearchTarget(d);
    if (st.empty()) continue;
    std::string loc = o_.ssdp_location.empty() ? Location() : o_.ssdp_location;
    std::string answer =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + loc +
        "\r\nSERVER: Linux/6 UPnP/1.0 Fake/1.0\r\nST: " + st + "\r\nUSN: " + o_.udn + "::" + st +
        "\r\n\r\n";
    ::sendto(ssdp_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::string FakeRenderer::Description() const {
  const std::string& n = o_.name;
  // Only the kNoUDN shape leaves this empty, which is why it can share the kPlain case below.
  std::string udn = o_.shape == DescriptionShape::kNoUDN ? "" : "<UDN>" + o_.udn + "</UDN>";
  std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  std::string root =
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion>";
  auto renderer = [&](const std::string& services) {
    return "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>" +
           n +
           "</friendlyName><manufacturer>Fake Audio</manufacturer><modelName>Fake "
           "Renderer</modelName>" +
           udn + "<serviceList>" + services + "</serviceList>";
  };
  std::string av = Service(kAVT1, "/AVTransport/control");
  std::string rc = Service(kRC, "/RenderingControl/control");
  switch (o_.shape) {
    case DescriptionShape::kPlain:
    case DescriptionShape::kNoUDN:
      return head + root + "<device>" + renderer(av + rc) + "</device></root>";
    case DescriptionShape::kNoRendering:
      return head + root + "<device>" + renderer(av) + "</device></root>";
    // RenderingControl comes first here, so a client that takes the first service listed for the
    // AVTransport gets the wrong one.
    case DescriptionShape::kAVTransport2:
      return head + root + "<device>" + renderer(rc + Service(kAVT2, "/AVTransport/control")) +
             "</device></root>";
    // The control URLs have no leading slash, so they resolve against the whole path of url_base.
    case DescriptionShape::kURLBase:
      return head + root + "<URLBase>" + o_.url_base + "</URLBase><device>" +
             renderer(Service(kAVT1, "AVTransport/control") +
                      Service(kRC, "RenderingControl/control")) +
             "</device></root>";
    // The root carries the room name and the plain UDN but no transport. The renderer is the
    // second sub-device, with "_MR" after the root's UDN and control paths of its own, so a client
    // has to walk the device list to find it.
    case DescriptionShape::kSonos:
      return head + root +
             "<device><deviceType>urn:schemas-upnp-org:device:ZonePlayer:1</deviceType>"
             "<friendlyName>10.77.0.2 - Fake One</friendlyName><manufacturer>Root "
             "Maker</manufacturer>"
             "<modelName>Fake One</modelName>" +
             udn + "<roomName>" + o_.room +
             "</roomName>"
             "<serviceList>" +
             Service("urn:schemas-upnp-org:service:AlarmClock:1", "/AlarmClock/Control") +
             "</serviceList><deviceList>"
             "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
             "<friendlyName>Media server</friendlyName><UDN>" +
             o_.udn + "_MS</UDN><serviceList>" +
             Service("urn:schemas-upnp-org:service:ContentDirectory:1",
                     "/MediaServer/ContentDirectory/Control") +
             "</serviceList></device>"
             "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
             "<friendlyName>" +
             o_.room +
             " - Renderer</friendlyName><manufacturer>Renderer Maker</manufacturer>"
             "<modelName>Renderer model</modelName><UDN>" +
             o_.udn + "_MR</UDN><serviceList>" +
             Service(kRC, "/MediaRenderer/RenderingControl/Control") +
             Service(kAVT1, "/MediaRenderer/AVTransport/Control") +
             Service(kGRC, "/MediaRenderer/GroupRenderingControl/Control") +
             "</serviceList></device></deviceList></device></root>";
    // The byte E9 is a letter in ISO-8859-1 but, followed by "<", is invalid as UTF-8, so the text
    // decodes only if the declared encoding is honoured.
    case DescriptionShape::kLatin1:
      return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + root + "<device>" +
             renderer(av + rc) + "<x>caf\xE9</x></device></root>";
    // The mismatch comes after a complete renderer, so a client that stops reading early would not
    // notice it.
    case DescriptionShape::kMalformed:
      return head + root + "<device>" + renderer(av + rc) + "</devise></root>";
    // The comment alone holds 1048576 bytes, so the document passes 1 MiB while remaining
    // well-formed.
    case DescriptionShape::kHuge:
      return head + root + "<device>" + renderer(av + rc) + "<!--" +
             std::string(size_t(1) << 20, 'x') + "--></device></root>";
    case DescriptionShape::kNotRenderer:
      return head + root + "<device>" + renderer(rc) + "</device></root>";
  }
  return "";
}

// Replaces an earlier failure set for the same action, with its remaining count. A times of 0
// switches the failure off.
void FakeRenderer::Fail(const std::string& action, Failure f) {
  std::lock_guard lock(mu_);
  failures_[action] = std::move(f);
}

std::vector<FakeRenderer::Seen> FakeRenderer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeRenderer::Seen> FakeRenderer::Actions() const {
  std::vector<Seen> out;
  // Requests() returns a copy that lives as long as the loop, so moving entries out of it leaves
  // seen_ intact.
  for (Seen& s : Requests()) {
    if (!s.action.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> FakeRenderer::ActionNames() const {
  std::vector<std::string> out;
  for (const Seen& s : Actions()) out.push_back(s.action);
  return out;
}

// Clears the recorded requests only: datagrams, scripted failures and the transport state remain.
void FakeRenderer::Forget() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

std::vector<std::string> FakeRenderer::Datagrams() const {
  std::lock_guard lock(mu_);
  return datagrams_;
}

// Reads the stored state without checking track_length, so an item that has run out still shows as
// PLAYING until the next action arrives.
std::string FakeRenderer::State() const {
  std::lock_guard lock(mu_);
  return state_;
}
// For a speaker playing its queue this is the queue's own address; the current item's address is
// in the TrackURI that GetPositionInfo returns.
std::string FakeRenderer::CurrentURI() const {
  std::lock_guard lock(mu_);
  return uri_;
}
std::string FakeRenderer::NextURI() const {
  std::lock_guard lock(mu_);
  return next_;
}
int FakeRenderer::Volume() const {
  std::lock_guard lock(mu_);
  return volume_;
}
int FakeRenderer::GroupVolume() const {
  std::lock_guard lock(mu_);
  return group_volume_;
}
std::vector<std::string> FakeRenderer::Queue() const {
  std::lock_guard lock(mu_);
  return queue_;
}
size_t FakeRenderer::QueueLength() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}
std::string FakeRenderer::PlayMode() const {
  std::lock_guard lock(mu_);
  return play_mode_;
}

void FakeRenderer::EndTrack() {
  std::lock_guard lock(mu_);
  EndTrackLocked(std::chrono::steady_clock::now());
}

void FakeRenderer::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  // Only the base moves, whatever the state. With track_length set, passing the end takes effect
  // at the next action, not here.
  position_ += d;
}

// Needs mu_ held. With three queued items, track 2 moves on to 3; after 3 the state becomes
// STOPPED, or REPEAT_ALL goes back to 1. Outside a queue the next address becomes the current one,
// and without a next one the renderer stops with no address, so a later Play gets a fault.
void FakeRenderer::EndTrackLocked(std::chrono::steady_clock::time_point now) {
  position_ = std::chrono::milliseconds(0);
  // The clock restarts together with position_, or the new item would begin with the old one's
  // elapsed time.
  started_ = now;
  if (uri_.starts_with("x-rincon-queue:")) {
    // A speaker playing its own queue moves on to its next track by itself.
    if (play_mode_ == "REPEAT_ONE") return;
    if (static_cast<size_t>(track_) < queue_.size()) {
      ++track_;
    } else if (play_mode_ == "REPEAT_ALL" && !queue_.empty()) {
      track_ = 1;
    } else {
      state_ = "STOPPED";
    }
    return;
  }
  uri_ = next_;
  next_.clear();
  if (uri_.empty()) state_ = "STOPPED";
}

std::string FakeRenderer::TrackURILocked() const {
  if (!uri_.starts_with("x-rincon-queue:")) return uri_;
  // Tracks count from 1, so track 2 is queue_[1]. The number can lie outside the queue, for
  // instance once the queue has been emptied, and the address is then "".
  if (track_ < 1 || static_cast<size_t>(track_) > queue_.size()) return "";
  return queue_[static_cast<size_t>(track_ - 1)];
}

int FakeRenderer::Track() const {
  std::lock_guard lock(mu_);
  return track_;
}

void FakeRenderer::Serve(http::ResponseWriter& w, http::Request& r) {
  Seen seen;
  // Taken before the body is read and before any answer_delay, so it marks the arrival rather than
  // the handling.
  seen.at = std::chrono::steady_clock::now();
  seen.method = r.method;
  seen.path = r.path;
  seen.header = r.header;
  // At most 4 MiB is accepted. A body that can't be read becomes "", which yields no action and
  // ends as a 401 fault.
  auto body = http::ReadBody(r, size_t(4) << 20);
  seen.body = body ? *body : "";
  if (r.method == "GET" && r.path == "/description.xml") {
    {
      std::lock_guard lock(mu_);
      // Recorded before the status is chosen, so a description request that is made to fail still
      // counts.
      seen_.push_back(seen);
    }
    if (o_.description_status != 200) {
      w.WriteHeader(o_.description_status);
      return;
    }
    Write(w, 200, Description());
    return;
  }
  if (r.method != "POST") {
    w.WriteHeader(404);
    return;
  }
  // Neither the path nor the service is checked: the action's name alone decides what happens,
  // which lets the Sonos shape use different control paths.
  Soap(w, r, seen);
}

void FakeRenderer::Soap(http::ResponseWriter& w, http::Request& r, Seen& seen) {
  // Sleeps before the lock is taken, so the accessors stay usable meanwhile. The action appears in
  // Requests() only after the delay.
  if (o_.answer_delay.count() > 0) (void)r.ctx.Sleep(o_.answer_delay);
  // Envelope > Body > action > argument.
  xml::Reader reader(seen.body);
  xml::Token t;
  int depth = 0;
  std::string name, text;
  while (true) {
    auto more = reader.Next(&t);
    // The end of the document and a parse error both stop here, and what was read before an error
    // is kept.
    if (!more || !*more) break;
    if (t.kind == xml::TokenKind::kStart) {
      depth++;
      // In a Play with InstanceID 0 and Speed 1, Play opens at depth 3 and the arguments at depth
      // 4, leaving the single pair Speed, 1.
      if (depth == 3) seen.action = t.name;
      if (depth == 4) name = t.name, text.clear();
    } else if (t.kind == xml::TokenKind::kText) {
      // Appended, because an argument's text may arrive as several tokens.
      if (depth == 4) text += t.text;
    } else {
      if (depth == 4 && name != "InstanceID") seen.args.emplace_back(name, text);
      depth--;
    }
  }
  const std::string action = seen.action;
  std::unique_lock lock(mu_);
  // Recorded before the failure check, so failed and unknown actions show up in Requests() too.
  seen_.push_back(seen);
  if (auto it = failures_.find(action); it != failures_.end() && it->second.times != 0) {
    // Copied, since a call to Fail from the test may replace the entry once the lock is released.
    Failure f = it->second;
    // A times of 2 fails two calls and then lets the action through; -1 is not counted down and
    // fails every call.
    if (it->second.times > 0) it->second.times--;
    // Released before answering, as kNoAnswer sleeps and would otherwise block every accessor. A
    // failed action leaves the transport, volumes and queue untouched.
    lock.unlock();
    switch (f.kind) {
      case FailKind::kFault500:
        Write(w, 500, FaultBody(f.code, f.description));
        return;
      case FailKind::kStatus500:
        Write(w, 500, "<html><body>Internal error</body></html>");
        return;
      case FailKind::kFault200:
        Write(w, 200, FaultBody(f.code, f.description));
        return;
      case FailKind::kNoAnswer:
        r.ctx.Sleep(std::chrono::seconds(30));
        return;
    }
  }
  // Read once, so the end-of-track test, the position and a new start time all agree within one
  // action.
  auto now = std::chrono::steady_clock::now();
  // Items of a set length have ended by themselves when next asked.
  if (o_.track_length.count() > 0 && state_ == "PLAYING" &&
      position_ + (now - started_) >= o_.track_length) {
    // With a 10 s length, a base of 4 s and a start 6 s ago, the item ends now. At most one item
    // ends per action, and the next one starts from this moment, however late the action came.
    EndTrackLocked(now);
  }
  // position_ is the base at started_, and the time since then counts only while playing: a base
  // of 30 s resumed 5 s ago gives 35 s.
  auto position = [&] {
    if (state_ != "PLAYING") return position_;
    return position_ + std::chrono::duration_cast<std::chrono::milliseconds>(now - started_);
  };
  std::vector<std::pair<std::string, std::string>> out;
  int fault = 0;
  if (action == "SetAVTransportURI") {
    uri_ = seen.Arg("CurrentURI");
    // A queued next item belongs to the address it was set after, so it doesn't outlive a new one.
    next_.clear();
    if (!(o_.switch_while_playing && state_ == "PLAYING")) state_ = "STOPPED";
    position_ = std::chrono::milliseconds(0);
    track_ = uri_.starts_with("x-rincon-queue:") ? 1 : 0;
  } else if (action == "SetNextAVTransportURI") {
    next_ = seen.Arg("NextURI");
  } else if (action == "Play") {
    if (uri_.empty()) {
      fault = 701;
    } else if (state_ != "PLAYING") {
      // A Play while already playing succeeds without reaching this branch; resetting started_
      // then would throw away the time played so far.
      state_ = "PLAYING";
      started_ = now;
    }
  } else if (action == "Pause") {
    // Must come before the state changes: position() adds the elapsed time only while the state is
    // PLAYING, and that time would be lost.
    position_ = position();
    state_ = "PAUSED_PLAYBACK";
  } else if (action == "Stop") {
    state_ = "STOPPED";
    position_ = std::chrono::milliseconds(0);
  } else if (action == "Seek") {
    if (o_.ignore_early_seek && state_ != "PLAYING") {
      // Answered as done; the item plays from its start.
    } else if (seen.Arg("Unit") == "TRACK_NR") {
      int n = std::atoi(seen.Arg("Target").c_str());
      // The range applies only when the speaker plays its own queue; elsewhere the number is
      // stored as given.
      if (uri_.starts_with("x-rincon-queue:") &&
          (n < 1 || static_cast<size_t>(n) > queue_.size())) {
        fault = 711;
      } else {
        track_ = n;
        position_ = std::chrono::milliseconds(0);
        started_ = now;
      }
    } else {
      // "0:03:00" is still accepted and "0:03:01" is refused, as is text that doesn't parse. The
      // limit holds even when track_length is set.
      auto to = ParseClock(seen.Arg("Target"));
      // Every item lasts three minutes here.
      if (to.count() < 0 || to > std::chrono::minutes(3)) {
        fault = 711;
      } else {
        // Base and start move together: a jump to 0:00:30 after a minute of play would otherwise
        // read as 90 s.
        position_ = to;
        started_ = now;
      }
    }
  } else if (action == "GetTransportInfo") {
    out = {
        {"CurrentTransportState", state_}, {"CurrentTransportStatus", "OK"}, {"CurrentSpeed", "1"}};
  } else if (action == "GetPositionInfo") {
    // Outside a queue track_ is normally 0, so the number reported is 1 with an address set and 0
    // without one.
    out = {{"Track", std::to_string(track_ > 0 ? track_ : (uri_.empty() ? 0 : 1))},
           {"TrackDuration", o_.track_length.count() > 0 ? Clock(o_.track_length) : "0:03:00"},
           {"TrackMetaData", ""},
           {"TrackURI", TrackURILocked()},
           {"RelTime", Clock(position())},
           {"AbsTime", "NOT_IMPLEMENTED"}};
  } else if (action == "GetVolume") {
    out = {{"CurrentVolume", std::to_string(volume_)}};
  } else if (action == "SetVolume") {
    // Stored without a range check; text that is no number becomes 0.
    volume_ = std::atoi(seen.Arg("DesiredVolume").c_str());
  } else if (action == "GetGroupVolume") {
    out = {{"CurrentVolume", std::to_string(group_volume_)}};
  } else if (action == "SnapshotGroupVolume") {
  } else if (action == "SetGroupVolume") {
    group_volume_ = std::atoi(seen.Arg("DesiredVolume").c_str());
  } else if (action == "AddURIToQueue" || action == "AddMultipleURIsToQueue") {
    std::vector<std::string> uris = action == "AddURIToQueue"
                                        ? std::vector<std::string>{seen.Arg("EnqueuedURI")}
                                        : Split(seen.Arg("EnqueuedURIs"), " ");
    // The number counts from 1, and 0, a missing one or one past the end appends. With three items
    // queued, 2 inserts at index 1, while 0, 4 and 9 all give index 3.
    int at = std::atoi(seen.Arg("DesiredFirstTrackNumberEnqueued").c_str());
    size_t pos = at <= 0 || static_cast<size_t>(at) > queue_.size() + 1
                     ? queue_.size()
                     : static_cast<size_t>(at - 1);
    // pos counts from 0 and track_ from 1, so pos below track_ means at or before the playing
    // item. Two items put at pos 0 move track 2 to 4; at pos 2 they land after it and it stays 2.
    queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(pos), uris.begin(), uris.end());
    // The track playing stays the same item: its number moves with it.
    if (track_ > 0 && pos < static_cast<size_t>(track_)) track_ += static_cast<int>(uris.size());
    out = {{"FirstTrackNumberEnqueued", std::to_string(pos + 1)},
           {"NumTracksAdded", std::to_string(uris.size())},
           {"NewQueueLength", std::to_string(queue_.size())},
           {"NewUpdateID", "1"}};
  } else if (action == "RemoveTrackFromQueue") {
    // The number follows a four-character prefix: "Q:0/3" gives 3.
    int n = std::atoi(seen.Arg("ObjectID").substr(4).c_str());
    if (n < 1 || static_cast<size_t>(n) > queue_.size()) {
      fault = 701;
    } else {
      queue_.erase(queue_.begin() + (n - 1));
      // Removing track 1 while 3 plays makes it 2. If the playing item itself is removed the
      // number stays, and the item that followed takes its place.
      if (n < track_) --track_;
    }
  } else if (action == "ReorderTracksInQueue") {
    int from = std::atoi(seen.Arg("StartingIndex").c_str());
    int before = std::atoi(seen.Arg("InsertBefore").c_str());
    if (from < 1 || static_cast<size_t>(from) > queue_.size()) {
      fault = 701;
    } else {
      std::string item = queue_[static_cast<size_t>(from - 1)];
      queue_.erase(queue_.begin() + (from - 1));
      // InsertBefore refers to the queue before the removal, so a move towards the end loses one
      // more. In A B C D, moving 1 before 3 gives index 1 and B A C D; moving 4 before 2 also
      // gives index 1 and A D B C.
      int to = before > from ? before - 2 : before - 1;
      // An InsertBefore of 0 or a missing one goes to the front, and one past the last item goes
      // to the end.
      to = std::clamp(to, 0, static_cast<int>(queue_.size()));
      queue_.insert(queue_.begin() + to, item);
      if (from == track_) {
        track_ = to + 1;
      } else {
        // First the removal, then the insertion, so the second test must see the number already
        // lowered. With B playing as track 2 in A B C D, moving A before C makes it 1, and moving
        // D before B makes it 3.
        if (from < track_) --track_;
        if (to < track_) ++track_;
      }
    }
  } else if (action == "RemoveAllTracksFromQueue") {
    // The address and track number stay, so the position reply then has an empty TrackURI, and the
    // next end of a track stops playback unless the mode is REPEAT_ONE.
    queue_.clear();
  } else if (action == "SetPlayMode") {
    // Any text is accepted, but only REPEAT_ONE and REPEAT_ALL change what follows a track; other
    // modes play through the queue once.
    play_mode_ = seen.Arg("NewPlayMode");
  } else if (action == "GetMediaInfo") {
    out = {{"NrTracks", std::to_string(uri_.starts_with("x-rincon-queue:") ? queue_.size() : 1)},
           {"MediaDuration", "NOT_IMPLEMENTED"},
           {"CurrentURI", uri_},
           {"CurrentURIMetaData", ""}};
  } else if (action == "BecomeCoordinatorOfStandaloneGroup") {
    // The colon matters: a speaker following another has its address cleared, while one on its own
    // "x-rincon-queue:" keeps it.
    if (uri_.starts_with("x-rincon:")) uri_.clear();
  } else {
    fault = 401;
  }
  // out holds copies, so the reply can be built and sent without the lock, and a slow client can't
  // hold up the accessors.
  lock.unlock();
  if (fault != 0) {
    Write(w, 500, FaultBody(fault, ""));
    return;
  }
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + "Response xmlns:u=\"" + kAVT1 + "\">";
  // Values are escaped because addresses often contain "&". Actions that return nothing leave out
  // empty and get an empty response element.
  for (const auto& [k, v] : out) body += "<" + k + ">" + XMLEscape(v) + "</" + k + ">";
  body += "</u:" + action + "Response></s:Body></s:Envelope>";
  Write(w, 200, body);
}

}  // namespace sumbra::testing

/*
 * Holds a conversation with a Chromecast over one TLS connection. Dial connects, sends CONNECT and
 * starts three threads: one reads frames, one sends PING at intervals, one answers the device's
 * PINGs. A command goes through request, which files a slot under a number, sends the JSON and
 * sleeps until the reader fills that slot. The reader also keeps the playback status and
 * application ids up to date; mu guards this shared state and changed_ announces its changes,
 * while writeMu keeps frames from mixing. Once reading fails, err and done are set and the waiting
 * requests wake.
 */
#include "core/cast/session.h"

#include <cerrno>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/cast/message.h"
#include "core/cast/tls.h"
#include "core/msg/error.h"
#include "core/netif/sockets.h"

namespace sumbra::cast {
namespace {

using std::chrono::nanoseconds;

// A payload is a small JSON object; a frame bounds its text already.
constexpr JSONLimits kPayloadLimits{.max_depth = 32, .max_values = 1 << 16};

// A number the device sent as a 64-bit integer, its fraction dropped;
// nothing for another type or a value that does not fit.
std::optional<int64_t> IntOf(const Json* j) {
  if (j == nullptr) return std::nullopt;
  // Unsigned values also count as integers, so they are kept out here and get their own range
  // check below.
  if (j->is_number_integer() && !j->is_number_unsigned()) return j->get<int64_t>();
  if (j->is_number_unsigned()) {
    uint64_t u = j->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  if (j->is_number_float()) {
    // 3.9 becomes 3. The range test is written as a negation so that NaN, which fails both
    // comparisons, is refused too.
    double d = std::trunc(j->get<double>());
    // 2^63 is exact as a double; every double below it converts.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return int64_t(d);
  }
  return std::nullopt;
}

// Seconds as the device sends them, as nanoseconds (a fraction of a
// nanosecond dropped); nothing when not a number or beyond the count.
std::optional<nanoseconds> NanosOf(const Json* j) {
  if (j == nullptr || !j->is_number()) return std::nullopt;
  constexpr int64_t kPerSecond = 1000000000;
  if (!j->is_number_float()) {
    auto s = IntOf(j);
    // The bound is 9,223,372,036 seconds, so the multiplication below cannot overflow.
    if (!s || *s > std::numeric_limits<int64_t>::max() / kPerSecond ||
        *s < std::numeric_limits<int64_t>::min() / kPerSecond) {
      return std::nullopt;
    }
    return nanoseconds(*s * kPerSecond);
  }
  // 1.5 seconds becomes 1,500,000,000. The same negated range test stops NaN and values too large
  // for the cast.
  double ns = std::trunc(j->get<double>() * 1e9);
  if (!(ns >= -9223372036854775808.0 && ns < 9223372036854775808.0)) return std::nullopt;
  return nanoseconds(int64_t(ns));
}

// Gives null for a missing key or a value that is not an object, which lets callers look up nested
// members without checking shapes first. The pointer refers into j and must not outlive it.
const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string TextOf(const Json* j) {
  return j != nullptr && j->is_string() ? j->get<std::string>() : "";
}

// Whole seconds plus the remainder as a fraction.
double seconds(nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return double(whole.count()) + double((d - whole).count()) / 1e9;
}

// The reply's type, and " : " with its reason when it gives one.
std::string describeFailure(const Json& reply) {
  std::string s = TextOf(Member(reply, "type"));
  std::string reason = TextOf(Member(reply, "reason"));
  if (!reason.empty()) s += " : " + reason;
  return s;
}

Error Lost() { return msg::New("cast.lost", "connexion au Chromecast perdue"); }

// The forms a closed connection can take: an end of stream between or inside reads, or a write or
// read refused by the system. request turns them into the one loss error.
bool hungUp(const Error& e) {
  return Is(e, io::Eof()) || Is(e, io::UnexpectedEOF()) || e.Errno() == EPIPE ||
         e.Errno() == ECONNRESET;
}

Result<netif::UDPAddr> ParseAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos) {
    auto ip = netif::ParseIPv4(addr.substr(0, colon));
    std::string_view port = addr.substr(colon + 1);
    unsigned p = 0;
    // With at most five digits p cannot pass 99999. A longer port may wrap p, but digits is false
    // by then.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') digits = false;
      p = p * 10 + unsigned(c - '0');
    }
    if (ip && digits && p > 0 && p <= 65535) return netif::UDPAddr{*ip, uint16_t(p)};
  }
  return Error::Plain("adresse invalide : " + std::string(addr));
}

}  // namespace

// Failures up to the TLS handshake are wrapped as cast.unreachable; a failed CONNECT is returned
// as it is. The threads start last, so a failure before that leaves none to join.
Result<std::unique_ptr<Session>> Session::Dial(const Ctx& ctx, const std::optional<Dialer>& dialer,
                                               std::string_view addr, Timing timing) {
  Dialer d = dialer.value_or(Dialer{});
  auto unreachable = [](const Error& cause) {
    return msg::New("cast.unreachable", "Chromecast injoignable : %@", cause);
  };
  auto to = ParseAddr(addr);
  if (!to) return unreachable(to.error());
  if (ctx.Done()) return unreachable(ctx.Err());
  // One deadline covers both the TCP connection and the TLS handshake: the sooner of the dialer's
  // timeout and the context's own deadline.
  auto deadline = std::chrono::steady_clock::now() + d.timeout;
  if (auto cd = ctx.Deadline(); cd && *cd < deadline) deadline = *cd;
  // The cast drops fractions, so less than one millisecond left counts as expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return unreachable(Ctx::DeadlineExceeded());
  auto fd = netif::Dial(d.ifc, *to, left);
  if (!fd) return unreachable(fd.error());
  auto conn = TLSConn::Client(std::move(*fd), ctx, deadline);
  if (!conn) return unreachable(conn.error());

  std::unique_ptr<Session> s(new Session(std::move(*conn), timing));
  if (auto r = s->send(kReceiverID, kNSConnection, Json{{"type", "CONNECT"}}); !r) {
    (void)s->conn_->Close();
    return r.error();
  }
  // The threads hold a plain pointer. It stays valid when the unique_ptr moves, and the destructor
  // joins them before the members go.
  Session* raw = s.get();
  s->reader_ = std::thread([raw] { raw->readLoop(); });
  s->heart_ = std::thread([raw] { raw->heartbeat(); });
  s->ponger_ = std::thread([raw] { raw->pongLoop(); });
  return s;
}

Session::Session(std::unique_ptr<TLSConn> conn, Timing timing)
    : conn_(std::move(conn)), timing_(timing) {}

// The reader looks at no stop flag and leaves only when readFrame fails, hence the close before
// the joins.
Session::~Session() {
  (void)conn_->Close();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under mu so that a thread between testing its condition and going to sleep cannot miss
    // the notification.
    stopping_ = true;
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (heart_.joinable()) heart_.join();
  if (ponger_.joinable()) ponger_.join();
}

Result<void> Session::send(std::string_view destination, std::string_view ns, const Json& payload) {
  std::string text = DumpJSON(payload);
  // Requests, heartbeat and pongs write from different threads; the lock keeps each frame whole
  // and ties the deadline to this write. Callers do not hold mu here, so a slow write never holds
  // up the reader's updates.
  std::lock_guard<std::mutex> lock(writeMu);
  conn_->SetWriteDeadline(std::chrono::steady_clock::now() + timing_.write);
  return writeFrame(*conn_, kSenderID, destination, ns, text);
}

// The slot is filed before sending, since the reader may see the answer before send returns. The
// wait then ends on a reply, the end of the session, a cancellation or the deadline.
Result<Json> Session::request(const Ctx& ctx, std::string_view destination, std::string_view ns,
                              Json payload) {
  auto slot = std::make_shared<Slot>();
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    // After a loss no new request is filed, as no reader is left to answer it.
    if (err) return err;
    id = ++nextID;
    pending[id] = slot;
  }
  // Every way out leaves the table without this request.
  struct Remove {
    Session* s;
    int64_t id;
    // Takes mu itself, which works because locals are destroyed in reverse order: the unique_lock
    // declared later has let go by then.
    ~Remove() {
      std::lock_guard<std::mutex> lock(s->mu);
      s->pending.erase(id);
    }
  } remove{this, id};

  payload["requestId"] = id;
  if (auto r = send(destination, ns, payload); !r) {
    // A device that hung up may be seen first by this write rather than by
    // the reader: the same loss, told the same way.
    if (hungUp(r.error())) return Lost();
    return r.error();
  }

  auto deadline = std::chrono::steady_clock::now() + timing_.request;
  if (auto cd = ctx.Deadline(); cd && *cd < deadline) deadline = *cd;
  // The context's deadline is in `deadline`; its cancellation comes through
  // the hook. The hook is registered before mu is taken since it may run at
  // once, and ctx is not asked under mu: asking may run the hook.
  bool cancelled = false;
  auto hook = ctx.OnDone([this, &cancelled] {
    std::lock_guard<std::mutex> lock(mu);
    cancelled = true;
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  changed_.wait_until(lock, deadline, [&] { return slot->reply || done || cancelled; });
  // A reply wins over a loss or timeout noticed at the same moment.
  if (slot->reply) return std::move(*slot->reply);
  bool gone = done;
  // closedErr locks mu again, and a std::mutex cannot be taken twice by one thread.
  lock.unlock();
  if (gone) return closedErr();
  // Reached by the deadline and by cancellation alike.
  return msg::New("cast.noAnswer", "le Chromecast ne répond pas");
}

Error Session::closedErr() {
  std::lock_guard<std::mutex> lock(mu);
  return err ? err : msg::New("cast.closed", "connexion au Chromecast fermée");
}

// A failed frame ends the loop, while a payload that is not a JSON object is just skipped.
// Statuses are taken whether or not a request asked for them.
void Session::readLoop() {
  for (;;) {
    auto m = readFrame(*conn_);
    if (!m) break;
    auto parsed = ParseJSON(m->payload, kPayloadLimits);
    if (!parsed || !parsed->is_object()) continue;
    Json& j = *parsed;
    std::string type = TextOf(Member(j, "type"));
    if (type == "PING") {
      // The PONG goes out from its own thread: the loop never waits for a
      // write. One at a time; PINGs meanwhile are answered by that one.
      std::lock_guard<std::mutex> lock(mu);
      if (!pong_busy_) {
        pong_busy_ = true;
        pong_to_ = m->source;
        changed_.notify_all();
      }
      continue;
    }
    if (type == "CLOSE") {
      std::lock_guard<std::mutex> lock(mu);
      // With no application known there is no transport to be closed.
      if (!transportID.empty() && m->source == transportID) {
        // Without a transport, Status stops asking the application and media commands answer
        // cast.idle until the next Load.
        transportID.clear();
        mediaSessionID = 0;
        status_.State = "IDLE";
        status_.IdleReason = "CLOSED";
      }
      continue;
    }
    // Stored before the reply is handed over, so a caller woken by it, such as Status, already
    // finds the new values.
    if (type == "MEDIA_STATUS") {
      takeMediaStatus(j);
    } else if (type == "RECEIVER_STATUS") {
      takeVolume(j);
    }
    int64_t id = IntOf(Member(j, "requestId")).value_or(0);
    std::lock_guard<std::mutex> lock(mu);
    auto it = pending.find(id);
    // The first reply to a number is kept; a repeat, or one whose request has given up, is
    // dropped.
    if (it != pending.end() && !it->second->reply) {
      it->second->reply = std::move(j);
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  if (!err) err = Lost();
  // err is set in the same locked section, so whoever sees done also finds the reason.
  done = true;
  changed_.notify_all();
}

void Session::heartbeat() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Steps from the previous due time, not from now, so the time spent sending does not add up as
    // drift. The first PING leaves one interval after the start.
    next += timing_.heartbeat;
    {
      std::unique_lock<std::mutex> lock(mu);
      // True means the session ended or is stopping; false means the interval ran out and a PING
      // is due.
      if (changed_.wait_until(lock, next, [&] { return done || stopping_; })) return;
    }
    (void)send(kReceiverID, kNSHeartbeat, Json{{"type", "PING"}});
  }
}

void Session::pongLoop() {
  for (;;) {
    std::string to;
    {
      std::unique_lock<std::mutex> lock(mu);
      // done is not looked at, so after a loss this thread sleeps on until the destructor sets
      // stopping_.
      changed_.wait(lock, [&] { return pong_to_ || stopping_; });
      if (stopping_) return;
      to = std::move(*pong_to_);
      // A moved-from optional still holds a value; without the reset the next wait would return at
      // once.
      pong_to_.reset();
    }
    (void)send(to, kNSHeartbeat, Json{{"type", "PONG"}});
    std::lock_guard<std::mutex> lock(mu);
    // Cleared only after the send, which is what makes PINGs arriving in between share this PONG.
    pong_busy_ = false;
  }
}

// Load passes the LAUNCH reply here. A reply of another type means the launch was refused; a
// receiver status without a usable application means it has not started.
Result<void> Session::takeApplication(const Json& reply) {
  if (TextOf(Member(reply, "type")) != "RECEIVER_STATUS") {
    return msg::New("cast.launchFailed", "le Chromecast n'a pas lancé son lecteur (%@)",
                    describeFailure(reply));
  }
  Error not_started = msg::New("cast.notStarted", "le lecteur du Chromecast n'a pas démarré");
  const Json* st = Member(reply, "status");
  const Json* apps = st ? Member(*st, "applications") : nullptr;
  if (apps == nullptr || !apps->is_array()) return not_started;
  for (const Json& app : *apps) {
    if (TextOf(Member(app, "appId")) != kMediaReceiverApp) continue;
    std::string transport = TextOf(Member(app, "transportId"));
    // An empty transportId would leave nowhere to address media messages, and elsewhere it stands
    // for no application.
    if (transport.empty()) return not_started;
    std::lock_guard<std::mutex> lock(mu);
    transportID = std::move(transport);
    sessionID = TextOf(Member(app, "sessionId"));
    return {};
  }
  return not_started;
}

// Merges the first entry into the known status. An absent state, position or duration keeps its
// old value, since an update may carry only part of them.
void Session::takeMediaStatus(const Json& m) {
  const Json* list = Member(m, "status");
  if (list == nullptr || !list->is_array() || list->empty()) return;
  const Json& e = (*list)[0];
  std::lock_guard<std::mutex> lock(mu);
  if (auto id = IntOf(Member(e, "mediaSessionId"))) mediaSessionID = *id;
  if (std::string state = TextOf(Member(e, "playerState")); !state.empty()) status_.State = state;
  // Overwritten even when absent, so an old reason does not linger once playback resumes.
  status_.IdleReason = TextOf(Member(e, "idleReason"));
  if (auto t = NanosOf(Member(e, "currentTime"))) status_.Position = *t;
  const Json* media = Member(e, "media");
  if (auto d = media ? NanosOf(Member(*media, "duration")) : std::nullopt) status_.Duration = *d;
}

// Runs for each receiver status, including one sent in answer to SetVolume. Without a numeric
// level the known volume stays.
void Session::takeVolume(const Json& m) {
  const Json* st = Member(m, "status");
  const Json* vol = st ? Member(*st, "volume") : nullptr;
  const Json* level = vol ? Member(*vol, "level") : nullptr;
  if (level == nullptr || !level->is_number()) return;
  std::lock_guard<std::mutex> lock(mu);
  status_.Volume = level->get<double>();
}

// Four steps in order: launch the receiver application, take its transport and session ids, open a
// connection to that transport, then send LOAD there. Each failure ends the sequence and is
// returned.
Result<void> Session::Load(const Ctx& ctx, const MediaInfo& media) {
  auto launch = request(ctx, kReceiverID, kNSReceiver,
                        Json{{"type", "LAUNCH"}, {"appId", kMediaReceiverApp}});
  if (!launch) return launch.error();
  if (auto r = takeApplication(*launch); !r) return r;
  std::string transport, session;
  {
    // Copied under the lock because the reader may clear transportID on a CLOSE at any time.
    std::lock_guard<std::mutex> lock(mu);
    transport = transportID;
    session = sessionID;
  }
  if (auto r = send(transport, kNSConnection, Json{{"type", "CONNECT"}}); !r) return r;

  Json meta = {{"metadataType", media.Video ? 1 : 3}, {"title", media.Title}};
  if (!media.Artist.empty()) meta["artist"] = media.Artist;
  if (!media.Album.empty()) meta["albumName"] = media.Album;
  // Json::array forces a list holding one object, [{"url": ...}].
  if (!media.ImageURL.empty()) meta["images"] = Json::array({Json{{"url", media.ImageURL}}});
  Json info = {{"contentId", media.URL},
               {"contentUrl", media.URL},
               {"contentType", media.MIME},
               {"streamType", media.Live ? "LIVE" : "BUFFERED"},
               {"metadata", std::move(meta)}};
  if (!media.HLSSegmentFormat.empty()) {
    info["hlsSegmentFormat"] = media.HLSSegmentFormat;
    info["hlsVideoSegmentFormat"] = media.HLSSegmentFormat;
  }
  Json load = {
      {"type", "LOAD"}, {"sessionId", session}, {"media", std::move(info)}, {"autoplay", true}};
  // A start of zero or less is left out of the message.
  if (media.Start > nanoseconds(0)) load["currentTime"] = seconds(media.Start);
  auto reply = request(ctx, transport, kNSMedia, std::move(load));
  if (!reply) return reply.error();
  // The device did answer, but with another type, which is reported with its reason as a refusal.
  if (TextOf(Member(*reply, "type")) != "MEDIA_STATUS") {
    return msg::New("cast.mediaRefused", "le Chromecast refuse ce média (%@)",
                    describeFailure(*reply));
  }
  return {};
}

// The reply itself is not read here: the reader has already merged it into status_. With no
// application known nothing is sent, and the last known status is returned along with err.
std::pair<cast::Status, Error> Session::Status(const Ctx& ctx) {
  std::string transport;
  {
    std::lock_guard<std::mutex> lock(mu);
    transport = transportID;
  }
  if (!transport.empty()) {
    auto r = request(ctx, transport, kNSMedia, Json{{"type", "GET_STATUS"}});
    if (!r) return {cast::Status{}, r.error()};
  }
  std::lock_guard<std::mutex> lock(mu);
  return {status_, err};
}

Result<void> Session::mediaCommand(const Ctx& ctx, const char* type, Json extra) {
  std::string transport;
  int64_t media = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    transport = transportID;
    media = mediaSessionID;
  }
  // Needs both an application and a media session: the latter is learnt from a media status and
  // reset to 0 on CLOSE.
  if (transport.empty() || media == 0) {
    return msg::New("cast.idle", "rien en lecture sur le Chromecast");
  }
  Json payload = {{"type", type}, {"mediaSessionId", media}};
  // Adds the command's own members, such as currentTime for SEEK; request then sets requestId.
  for (auto& [k, v] : extra.items()) payload[k] = v;
  auto r = request(ctx, transport, kNSMedia, std::move(payload));
  if (!r) return r.error();
  return {};
}

Result<void> Session::SetVolume(const Ctx& ctx, double level) {
  // Held between 0 and 1: 1.5 is sent as 1 and -0.2 as 0.
  if (level < 0) level = 0;
  if (level > 1) level = 1;
  auto r = request(ctx, kReceiverID, kNSReceiver,
                   Json{{"type", "SET_VOLUME"}, {"volume", Json{{"level", level}}}});
  if (!r) return r.error();
  return {};
}

Result<void> Session::Seek(const Ctx& ctx, nanoseconds position) {
  return mediaCommand(ctx, "SEEK", Json{{"currentTime", seconds(position)}});
}
Result<void> Session::Pause(const Ctx& ctx) { return mediaCommand(ctx, "PAUSE", Json::object()); }
Result<void> Session::Play(const Ctx& ctx) { return mediaCommand(ctx, "PLAY", Json::object()); }
Result<void> Session::Stop(const Ctx& ctx) { return mediaCommand(ctx, "STOP", Json::object()); }

// Tells the application first, while the connection can still carry it, and ignores a failure of
// that message. The threads are not joined here but in the destructor.
Result<void> Session::Close() {
  std::string transport;
  {
    std::lock_guard<std::mutex> lock(mu);
    transport = transportID;
  }
  if (!transport.empty()) (void)send(transport, kNSConnection, Json{{"type", "CLOSE"}});
  return conn_->Close();
}

bool Session::Done() {
  std::lock_guard<std::mutex> lock(mu);
  return done;
}

// True once the reader has ended, at once if it already had; false when d runs out first.
bool Session::WaitDone(nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu);
  return changed_.wait_for(lock, d, [&] { return done; });
}

}  // namespace sumbra::cast

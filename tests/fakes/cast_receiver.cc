/*
 * Plays the device side of a Cast conversation over TLS on one thread and, when asked, answers
 * mDNS questions on a second. Serve accepts a sender and does the handshake; Loop then reads
 * length-prefixed frames, takes an answer from the script or from Cooperate, records the frame and
 * writes back. The test's thread meets both through lists guarded by mu_, with cv_ waking its
 * waits. The sockets, certificate and port are set before the thread that reads them starts, and
 * both threads are joined before the TLS objects are freed.
 */
#include "tests/fakes/cast_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "core/cast/browse.h"
#include "core/cast/session.h"
#include "core/dns/dns.h"
#include "core/netif/netif.h"

namespace sumbra::testing {

namespace {

constexpr uint16_t kMDNSPort = 5353;
constexpr uint32_t kAnnounceTTL = 120;

// SSL_read may return fewer bytes than asked, as a frame can span TLS records, so this loops until
// n have come. A close or an error gives false; n of 0 succeeds without reading.
bool ReadN(SSL* ssl, uint8_t* p, size_t n) {
  while (n > 0) {
    int r = SSL_read(ssl, p, int(n));
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// With OpenSSL's default mode on a blocking socket, SSL_write succeeds only once the whole buffer
// is written, so a positive result needs no loop.
bool WriteAll(SSL* ssl, const std::vector<uint8_t>& f) {
  return SSL_write(ssl, f.data(), int(f.size())) > 0;
}

// A TCP socket listening on the address at a port the system chooses.
int ListenOn(const std::string& ip, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(ip.c_str());
  socklen_t len = sizeof a;
  // The port left at 0 makes the system pick one at bind, and getsockname then writes the choice
  // back into the same struct.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

std::vector<uint8_t> CastFrame(std::string_view source, std::string_view destination,
                               std::string_view ns, const Json& payload) {
  std::vector<uint8_t> body = cast::encode(source, destination, ns, DumpJSON(payload));
  uint32_t n = uint32_t(body.size());
  // Made at its full size at once: GCC 12 takes an insert into the 4-byte
  // head for an overflow in the release build.
  std::vector<uint8_t> f(4 + body.size());
  // The length is big-endian and counts the body without these 4 bytes: a body of 300 bytes starts
  // with 00 00 01 2C.
  f[0] = uint8_t(n >> 24);
  f[1] = uint8_t(n >> 16);
  f[2] = uint8_t(n >> 8);
  f[3] = uint8_t(n);
  std::copy(body.begin(), body.end(), f.begin() + 4);
  return f;
}

FakeCastReceiver::FakeCastReceiver(Script script)
    : FakeCastReceiver(Options{.script = std::move(script)}) {}

FakeCastReceiver::FakeCastReceiver(Options o) : o_(std::move(o)) {
  // A key and a self-signed certificate of its own, as a device has.
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake-cast"), -1, -1, 0);
  // Issuer equal to subject is what makes it self-signed. The signature comes last because it
  // covers every field set above.
  X509_set_issuer_name(cert_, name);
  X509_sign(cert_, key_, EVP_sha256());
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, cert_);
  SSL_CTX_use_PrivateKey(ctx_, key_);

  listen_ = io::UniqueFd(ListenOn(o_.ip, &port_));
  if (o_.mdns) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Lets several receivers on one host share port 5353, each getting its own copy of a multicast
    // question; it must be set before bind.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kMDNSPort);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    mreq.imr_interface.s_addr = inet_addr(o_.ip.c_str());
    // If either call fails, the receiver still serves Cast but stays silent on mDNS: the thread is
    // never started, hence the joinable() test in the destructor.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) {
      mdns_ = io::UniqueFd(fd);
      mdns_thread_ = std::thread([this] { Announce(); });
    } else {
      ::close(fd);
    }
  }
  thread_ = std::thread([this] { Serve(); });
}

FakeCastReceiver::~FakeCastReceiver() {
  // The loops test this flag between polls of 10 or 20 ms, which is how the joins below come to an
  // end.
  stop_ = true;
  thread_.join();
  if (mdns_thread_.joinable()) mdns_thread_.join();
  SSL_CTX_free(ctx_);
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string FakeCastReceiver::Addr() const { return o_.ip + ":" + std::to_string(port_); }

void FakeCastReceiver::Push(std::vector<uint8_t> frame) {
  std::lock_guard<std::mutex> lock(mu_);
  // With no sender connected the frame stays queued and goes out on the next connection, and so
  // does a Drop.
  pushes_.push_back(std::move(frame));
}

std::vector<CastGot> FakeCastReceiver::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return got_;
}

std::vector<CastGot> FakeCastReceiver::OfType(const std::string& type) {
  std::vector<CastGot> out;
  // Walks the copy Received() returns; holding mu_ here as well would deadlock, since the mutex is
  // not recursive.
  for (auto& g : Received()) {
    if (g.Type() == type) out.push_back(g);
  }
  return out;
}

void FakeCastReceiver::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  got_.clear();
}

bool FakeCastReceiver::WaitForType(const std::string& type, std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before sleeping, so a frame recorded earlier satisfies it at once;
  // call Forget first to wait for a fresh one.
  return cv_.wait_for(lock, d, [&] {
    for (auto& g : got_) {
      if (g.Type() == type) return true;
    }
    return false;
  });
}

bool FakeCastReceiver::WaitClosed(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // closed_ starts false and is reset at each accept, so before any connection this waits for one
  // to come and end.
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

std::vector<std::vector<uint8_t>> FakeCastReceiver::Questions() {
  std::lock_guard<std::mutex> lock(mu_);
  return questions_;
}

Json FakeCastReceiver::Apps(const std::string& app) {
  return Json::array(
      {Json{{"appId", app}, {"transportId", "transport-1"}, {"sessionId", "session-1"}}});
}

FakeCastReceiver::Frames FakeCastReceiver::Cooperate(const CastGot& g) {
  Json id = g.payload.value("requestId", Json());
  std::string type = g.Type();
  if (type == "LAUNCH") {
    return {CastFrame(
        "receiver-0", "sender-sumbra", cast::kNSReceiver,
        {{"type", "RECEIVER_STATUS"},
         {"requestId", id},
         {"status", {{"applications", Apps("CC1AD845")}, {"volume", {{"level", 0.5}}}}}})};
  }
  if (type == "SET_VOLUME") {
    return {CastFrame("receiver-0", "sender-sumbra", cast::kNSReceiver,
                      {{"type", "RECEIVER_STATUS"},
                       {"requestId", id},
                       {"status", {{"volume", g.payload["volume"]}}}})};
  }
  if (type == "LOAD" || type == "GET_STATUS" || type == "PAUSE" || type == "PLAY" ||
      type == "STOP" || type == "SEEK") {
    // Derived from this request alone, with nothing remembered: a GET_STATUS after a PAUSE still
    // says PLAYING.
    std::string state = type == "PAUSE" ? "PAUSED" : type == "STOP" ? "IDLE" : "PLAYING";
    return {CastFrame("transport-1", "sender-sumbra", cast::kNSMedia,
                      {{"type", "MEDIA_STATUS"},
                       {"requestId", id},
                       {"status", Json::array({Json{{"mediaSessionId", 7},
                                                    {"playerState", state},
                                                    {"currentTime", 12.5},
                                                    {"media", {{"duration", 200}}}}})}})};
  }
  // Other types get no answer at all, which differs from a list holding an empty frame: that would
  // close the connection.
  return {};
}

void FakeCastReceiver::Serve() {
  if (!listen_.Valid()) return;
  while (!stop_) {
    pollfd p{listen_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = false;
    }
    io::UniqueFd conn(fd);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A failed handshake also falls through to closed_ = true, so WaitClosed wakes for it too.
    if (SSL_accept(ssl) == 1) Loop(ssl, fd);
    SSL_free(ssl);
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
}

bool FakeCastReceiver::SendPushed(SSL* ssl, std::deque<std::vector<uint8_t>>& out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes the whole queue under the lock and writes outside it, so a slow sender never blocks
    // Push. `out` must arrive empty, or its old frames would be swapped back into the queue; hence
    // the clear() below.
    out.swap(pushes_);
  }
  for (auto& f : out) {
    if (f.empty() || !WriteAll(ssl, f)) return false;  // an empty frame is a Drop
  }
  out.clear();
  return true;
}

void FakeCastReceiver::Loop(SSL* ssl, int fd) {
  while (!stop_) {
    std::deque<std::vector<uint8_t>> out;
    if (!SendPushed(ssl, out)) return;
    // Bytes OpenSSL has already decrypted are invisible to poll, so a second frame from the same
    // record would otherwise wait for new traffic.
    if (SSL_pending(ssl) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {listen_.Get(), POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      // The new connection stays in the backlog; returning lets Serve close this one and accept
      // it.
      if ((p[1].revents & POLLIN) != 0) return;  // another sender replaces this one
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    uint8_t len[4];
    if (!ReadN(ssl, len, 4)) return;
    uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
    CastGot g;
    g.bytes.assign(len, len + 4);
    // The head is kept in front of the body, so `bytes` is the frame as it came, while decode gets
    // only what follows the first 4 bytes.
    g.bytes.resize(4 + n);
    if (!ReadN(ssl, g.bytes.data() + 4, n)) return;
    auto m = cast::decode(std::span(g.bytes).subspan(4));
    if (!m) return;
    g.m = *m;
    auto j = ParseJSON(m->payload);
    g.payload = j ? *j : Json();
    std::optional<Frames> answer;
    if (o_.script) answer = o_.script(g);
    // Only nullopt falls back to the default; an empty list from the script means silence.
    if (!answer) answer = Cooperate(g);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the answer is written, so a test whose sender has its answer is sure to
      // find the request in Received().
      got_.push_back(g);
      cv_.notify_all();
    }
    // What the test pushed before its request went out precedes the answer.
    if (!SendPushed(ssl, out)) return;
    for (auto& f : *answer) {
      if (f.empty() || !WriteAll(ssl, f)) return;
    }
  }
}

void FakeCastReceiver::Announce() {
  std::string at = o_.ip;
  int port = port_;
  if (size_t colon = o_.announce.rfind(':'); colon != std::string::npos) {
    at = o_.announce.substr(0, colon);
    port = std::atoi(o_.announce.c_str() + colon + 1);
  }
  auto ip = netif::ParseIPv4(at);
  if (!ip) return;
  dns::Name instance = dns::Name::FromLabels({o_.id, "_googlecast", "_tcp", "local"});
  dns::Name target = dns::Name::FromLabels({o_.id, "local"});
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  // The PTR leads to the instance, whose SRV names the target that the A record resolves. All
  // travel in one message, so the asker needs no further question.
  m.answers.push_back({dns::Name(std::string(cast::kServiceType)), dns::kTypePTR, dns::kClassIN,
                       false, kAnnounceTTL, dns::PTR{instance}});
  m.additional.push_back({instance, dns::kTypeSRV, dns::kClassIN, true, kAnnounceTTL,
                          dns::SRV{0, 0, uint16_t(port), target}});
  m.additional.push_back({instance, dns::kTypeTXT, dns::kClassIN, true, kAnnounceTTL,
                          dns::TXT{{"id=" + o_.id, "fn=" + o_.name, "md=" + o_.model}}});
  m.additional.push_back({target, dns::kTypeA, dns::kClassIN, true, kAnnounceTTL, dns::A{*ip}});
  auto answer = dns::WriteMessage(m, dns::Compression::kNames);
  if (!answer) return;
  while (!stop_) {
    pollfd p{mdns_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(mdns_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Any datagram counts as a question: it is stored and answered without being parsed.
      questions_.emplace_back(buf, buf + n);
    }
    // Answered by unicast to the asking socket, as the browse listens there.
    ::sendto(mdns_.Get(), answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from),
             len);
  }
}

}  // namespace sumbra::testing

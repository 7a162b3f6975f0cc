// A scripted Cast receiver for tests: TLS with a certificate of its own,
// every frame it receives recorded, answers given by a script (by default,
// those of a device that plays whatever it is given). It serves one sender
// connection at a time: a new connection ends the previous one, and frames
// pushed by the test go out on the current one. Inside a test namespace it
// can also answer multicast DNS questions for the Cast service with its own
// announcement, as a device on the LAN does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/io.h"
#include "core/base/json.h"
#include "core/cast/message.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace sumbra::testing {

// A frame with its 4-byte length, as a device sends it.
std::vector<uint8_t> CastFrame(std::string_view source, std::string_view destination,
                               std::string_view ns, const Json& payload);

// A frame as the receiver got it.
struct CastGot {
  std::vector<uint8_t> bytes;  // with its length
  cast::Message m;
  Json payload;
  std::string Type() const { return payload.value("type", ""); }
};

class FakeCastReceiver {
 public:
  // The frames to answer a received one with (an empty frame closes the
  // connection); nullopt for the default answer.
  using Frames = std::vector<std::vector<uint8_t>>;
  using Script = std::function<std::optional<Frames>(const CastGot&)>;

  struct Options {
    std::string ip = "127.0.0.1";  // the address to listen on, at a port the system chooses
    Script script;
    // When `mdns` is set, the announcement answers every question heard on
    // port 5353 of the interface holding `ip` (only ever inside a test
    // namespace): the TXT entries "id", "fn" and "md", the SRV of the port
    // listened on, the A record of `ip`.
    bool mdns = false;
    std::string id;
    std::string name;
    std::string model;
    // "ip:port" the announcement names instead of its own address and port,
    // as a device that points at another's would.
    std::string announce;
  };

  explicit FakeCastReceiver(Script script = nullptr);
  explicit FakeCastReceiver(Options o);
  ~FakeCastReceiver();
  FakeCastReceiver(const FakeCastReceiver&) = delete;
  FakeCastReceiver& operator=(const FakeCastReceiver&) = delete;

  std::string Addr() const;  // "ip:port"

  // Sends the frame at the receiver's next turn, before the answer to a
  // frame it is reading.
  void Push(std::vector<uint8_t> frame);
  // Closes the connection at the receiver's next turn.
  void Drop() { Push({}); }

  std::vector<CastGot> Received();
  std::vector<CastGot> OfType(const std::string& type);
  void Forget();
  bool WaitForType(const std::string& type, std::chrono::milliseconds d = std::chrono::seconds(5));
  // Waits until the current connection has ended.
  bool WaitClosed(std::chrono::milliseconds d = std::chrono::seconds(5));
  // The multicast DNS datagrams heard, raw.
  std::vector<std::vector<uint8_t>> Questions();

  static Json Apps(const std::string& app);
  // The answer of a device that plays what it is given: the media session 7,
  // the volume level 0.5 at launch, then whatever SET_VOLUME asked.
  static Frames Cooperate(const CastGot& g);

 private:
  void Serve();
  // Serves one connection until it ends or another sender connects.
  void Loop(SSL* ssl, int fd);
  void Announce();
  bool SendPushed(SSL* ssl, std::deque<std::vector<uint8_t>>& out);

  Options o_;
  SSL_CTX* ctx_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  io::UniqueFd listen_;
  int port_ = 0;
  io::UniqueFd mdns_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> pushes_;
  std::vector<CastGot> got_;
  std::vector<std::vector<uint8_t>> questions_;
  bool closed_ = false;
  std::thread thread_;
  std::thread mdns_thread_;
};

}  // namespace sumbra::testing

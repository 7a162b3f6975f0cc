// One Cast connection to a device: TLS over TCP carrying framed channel
// messages with JSON payloads. It starts the device's default media receiver,
// loads an address into it, follows its playback state and sends the media
// commands. Each session runs a read loop, a heartbeat and a PONG sender of
// its own; a session whose connection is gone stays gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/netif/netif.h"

namespace sumbra::cast {

class TLSConn;

inline constexpr std::string_view kSenderID = "sender-sumbra";
inline constexpr std::string_view kReceiverID = "receiver-0";
inline constexpr std::string_view kMediaReceiverApp = "CC1AD845";
inline constexpr std::string_view kNSConnection = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view kNSHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view kNSReceiver = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view kNSMedia = "urn:x-cast:com.google.cast.media";

// The playback state of the device.
struct Status {
  std::string State;  // the last non-empty playerState; empty until a first report
  std::string IdleReason;
  std::chrono::nanoseconds Position{0};
  std::chrono::nanoseconds Duration{0};
  double Volume = -1;  // 0…1; -1 until the device has reported one
};

// What Load plays.
struct MediaInfo {
  std::string URL;
  std::string MIME;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string ImageURL;
  bool Video = false;
  std::string HLSSegmentFormat;  // empty unless an HLS presentation
  std::chrono::nanoseconds Start{0};
  bool Live = false;
};

// How the TCP connection is opened: from the interface's address (any
// address without one), connection and handshake within the time-out.
struct Dialer {
  std::optional<netif::Interface> ifc;
  std::chrono::milliseconds timeout{6000};
};

// The session's time limits; tests shorten them.
struct Timing {
  std::chrono::nanoseconds write = std::chrono::seconds(5);
  std::chrono::nanoseconds request = std::chrono::seconds(15);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(5);
};

class Session {
 public:
  // Opens a session to "a.b.c.d:port"; without a dialer, any local address
  // and a 6 s time-out. Fails with "cast.unreachable" and the cause.
  static Result<std::unique_ptr<Session>> Dial(const Ctx& ctx, const std::optional<Dialer>& dialer,
                                               std::string_view addr, Timing timing = {});
  // Closes the connection when Close was not called, and waits for the
  // session's own threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Launches the default media receiver (every time) and loads the media.
  Result<void> Load(const Ctx& ctx, const MediaInfo& media);
  // The last known state together with the error of a gone connection; asks
  // the device first when an application is known.
  std::pair<cast::Status, Error> Status(const Ctx& ctx);
  Result<void> SetVolume(const Ctx& ctx, double level);
  Result<void> Seek(const Ctx& ctx, std::chrono::nanoseconds position);
  Result<void> Pause(const Ctx& ctx);
  Result<void> Play(const Ctx& ctx);
  Result<void> Stop(const Ctx& ctx);
  // Closes the application's connection and the TLS connection.
  Result<void> Close();
  // Whether the connection is gone; WaitDone waits for that at most d.
  bool Done();
  bool WaitDone(std::chrono::nanoseconds d);

 private:
  struct Slot {
    std::optional<Json> reply;
  };

  Session(std::unique_ptr<TLSConn> conn, Timing timing);
  Result<void> send(std::string_view destination, std::string_view ns, const Json& payload);
  Result<Json> request(const Ctx& ctx, std::string_view destination, std::string_view ns,
                       Json payload);
  Result<void> mediaCommand(const Ctx& ctx, const char* type, Json extra);
  Error closedErr();
  void readLoop();
  void heartbeat();
  void pongLoop();
  Result<void> takeApplication(const Json& reply);
  void takeMediaStatus(const Json& m);
  void takeVolume(const Json& m);

  std::unique_ptr<TLSConn> conn_;
  const Timing timing_;

  std::mutex writeMu;  // held around the writing of one frame

  std::mutex mu;                     // guards every field below; never held with writeMu
  std::condition_variable changed_;  // a reply, the end of the loop, a PONG to send
  int64_t nextID = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending;
  std::string transportID;
  std::string sessionID;
  int64_t mediaSessionID = 0;
  cast::Status status_;
  Error err;
  bool done = false;
  bool stopping_ = false;               // the destructor ends the PONG sender
  std::optional<std::string> pong_to_;  // a PONG to send, to this source
  bool pong_busy_ = false;

  std::thread reader_;
  std::thread heart_;
  std::thread ponger_;
};

}  // namespace sumbra::cast

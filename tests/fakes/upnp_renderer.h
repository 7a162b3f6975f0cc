// A scripted UPnP renderer for tests: it serves a description of a chosen
// shape, answers SOAP actions from a small state machine (transport state,
// a position clock, the next item, volumes, a Sonos-like queue and play
// modes), fails chosen actions in chosen ways, records every request with
// its headers and raw body, and, inside a test namespace only, answers SSDP
// searches.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http.h"
#include "core/http/server.h"

namespace sumbra::testing {

enum class DescriptionShape {
  kPlain,         // one renderer with AVTransport:1 and RenderingControl:1
  kNoRendering,   // AVTransport only
  kAVTransport2,  // AVTransport:2 only, with RenderingControl:1
  kSonos,         // a root with roomName whose renderer is its second sub-device
  kURLBase,       // relative control URLs and a URLBase naming another host
  kNoUDN,
  kLatin1,       // declares ISO-8859-1
  kMalformed,    // an end tag that does not match
  kHuge,         // more than 1 MiB
  kNotRenderer,  // no AVTransport anywhere
};

struct FakeRendererOptions {
  // "host:port" to listen on; inside a namespace, the device's address.
  std::string addr = "127.0.0.1:0";
  std::string name = "Bureau";
  std::string udn = "uuid:fake-bureau";
  std::string room;  // roomName of the Sonos shape
  DescriptionShape shape = DescriptionShape::kPlain;
  std::string url_base;  // of the kURLBase shape
  int description_status = 200;
  // Answer SSDP searches on port 1900 of every address (only ever inside a
  // test namespace), with this location ("" for the description's).
  bool ssdp = false;
  std::string ssdp_group_interface;  // the address whose interface joins the group
  std::string ssdp_location;
  // A new address set while playing plays at once, as some renderers do
  // (which then refuse the Play that follows).
  bool switch_while_playing = false;
  // Items last this long and end by themselves, the next one (if any)
  // playing on; 0: every item lasts three minutes and ends only by EndTrack.
  std::chrono::milliseconds track_length{0};
  // Every action is answered this long after it arrives, as by a renderer
  // that takes its time; 0 answers at once.
  std::chrono::milliseconds answer_delay{0};
  // A seek while nothing plays yet is answered as done and changes nothing,
  // as some renderers do; the item then plays from its start.
  bool ignore_early_seek = false;
};

// A socket on port 1900 of every address (only ever inside a test
// namespace) that has joined the SSDP group on the interface of
// `group_interface`; -1 when it cannot be made.
int OpenSSDPResponder(const std::string& group_interface);
// The M-SEARCH datagram's search target when it asks for renderers, else "".
std::string RendererSearchTarget(const std::string& datagram);

class FakeRenderer {
 public:
  struct Seen {
    std::string method;
    std::string path;
    http::Headers header;
    std::string body;
    std::string action;                                     // "" for a GET
    std::vector<std::pair<std::string, std::string>> args;  // after InstanceID, in order
    std::chrono::steady_clock::time_point at;               // when it arrived
    std::string Arg(const std::string& name) const;
  };
  enum class FailKind {
    kFault500,   // 500 with a SOAP fault of the given code and description
    kStatus500,  // 500 with a body that is no fault
    kFault200,   // 200 carrying a fault and no reply element
    kNoAnswer,   // holds the request until the client gives up
  };
  struct Failure {
    FailKind kind = FailKind::kFault500;
    int code = 0;
    std::string description;
    int times = -1;  // how many calls fail; -1 for all
  };

  explicit FakeRenderer(FakeRendererOptions o);
  ~FakeRenderer();
  FakeRenderer(const FakeRenderer&) = delete;
  FakeRenderer& operator=(const FakeRenderer&) = delete;

  std::string Location() const;
  std::string Base() const;  // "http://host:port"

  void Fail(const std::string& action, Failure f);
  std::vector<Seen> Requests() const;
  std::vector<Seen> Actions() const;  // the SOAP requests only
  std::vector<std::string> ActionNames() const;
  void Forget();
  // Every datagram the SSDP responder received, raw.
  std::vector<std::string> Datagrams() const;

  // The state machine.
  std::string State() const;
  std::string CurrentURI() const;
  std::string NextURI() const;
  int Volume() const;
  int GroupVolume() const;
  std::vector<std::string> Queue() const;
  size_t QueueLength() const;
  std::string PlayMode() const;
  // The track of its own queue a Sonos-like speaker plays (from 1), else 0.
  int Track() const;
  // The current item ends: the next one plays, as a renderer does by itself.
  void EndTrack();
  // The position moves on by d, as if d more had played.
  void Advance(std::chrono::milliseconds d);

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);
  void Soap(http::ResponseWriter& w, http::Request& r, Seen& seen);
  void SSDPLoop();
  std::string Description() const;

  FakeRendererOptions o_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> datagrams_;
  std::map<std::string, Failure> failures_;
  // Transport.
  std::string state_ = "NO_MEDIA_PRESENT";
  std::string uri_, next_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::milliseconds position_{0};
  int volume_ = 20;
  int group_volume_ = 30;
  std::vector<std::string> queue_;
  int track_ = 0;
  std::string play_mode_ = "NORMAL";

  void EndTrackLocked(std::chrono::steady_clock::time_point now);
  // The address of what plays: in the speaker's own queue, its current track.
  std::string TrackURILocked() const;

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int ssdp_fd_ = -1;
  int stop_fd_ = -1;
  std::thread ssdp_thread_;
};

}  // namespace sumbra::testing

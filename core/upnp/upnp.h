// UPnP/DLNA media renderers: finding them (SSDP), reading their device
// descriptions, and controlling them by SOAP actions on their AVTransport,
// RenderingControl and GroupRenderingControl services, Sonos speakers'
// queue and group actions included. The module keeps no state: every
// operation is one or a few HTTP requests through the client of the Device.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/msg.h"
#include "core/netif/netif.h"

namespace sumbra::upnp {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view kRenderingControl =
    "urn:schemas-upnp-org:service:RenderingControl:1";
inline constexpr std::string_view kGroupRenderingControl =
    "urn:schemas-upnp-org:service:GroupRenderingControl:1";

// What a renderer is told about one item.
struct Media {
  std::string URL;
  std::string MIME;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string ImageURL;
  std::chrono::nanoseconds Duration{0};  // 0 or less: none
  bool Video = false;
  bool Live = false;
};

// An action the device refused: its UPnP errorCode (never 0) and trimmed
// errorDescription. An operation that fails on a fault returns FaultError of
// it, from which AsFault gets it back.
struct Fault {
  int64_t Code = 0;
  std::string Description;

  msg::Msg Message() const;
  // The French rendering of Message.
  std::string Error() const;
};
sumbra::Error FaultError(const Fault& f);
// The fault an error is or wraps; none for any other failure.
std::optional<Fault> AsFault(const sumbra::Error& err);

// What Status reads of the transport.
struct TransportStatus {
  std::string state;
  Duration position{0};
  Duration duration{0};
  std::string trackURI;
  int64_t track = 0;
};

// The reply values of an action by element name.
using Values = std::map<std::string, std::string>;

// One described renderer: made by Describe, never changed afterwards, so it
// can be shared and read without a lock.
struct Device {
  std::string UDN;
  std::string Name;
  std::string Manufacturer;
  std::string Model;
  std::string Location;
  std::string transport;  // absolute control URLs; "" when absent
  std::string rendering;
  std::string groupRendering;
  std::shared_ptr<httpclient::Client> client;

  bool HasVolume() const { return !rendering.empty(); }
  bool HasGroupVolume() const { return !groupRendering.empty(); }

  // One action: InstanceID 0, then the (name, value) pairs in order (a last
  // name without a value is ignored).
  Result<Values> call(const Ctx& ctx, std::string_view control_url, std::string_view service,
                      std::string_view action, const std::vector<std::string>& args) const;

  // Loads the item and plays it, seeking first to start when above 0: the
  // flag tells whether that seek was taken.
  Result<bool> LoadAt(const Ctx& ctx, Duration start, const Media& m) const;
  sumbra::Status SetNext(const Ctx& ctx, const Media& m) const;
  sumbra::Status Seek(const Ctx& ctx, Duration position) const;
  Result<TransportStatus> Status(const Ctx& ctx) const;
  Result<int64_t> Volume(const Ctx& ctx) const;
  sumbra::Status SetVolume(const Ctx& ctx, int64_t level) const;
  sumbra::Status Pause(const Ctx& ctx) const;
  sumbra::Status Play(const Ctx& ctx) const;
  sumbra::Status Stop(const Ctx& ctx) const;

  // Sonos speakers.
  bool IsSonos() const;
  std::string SonosID() const;
  sumbra::Status Join(const Ctx& ctx, const Device& coordinator) const;
  sumbra::Status Leave(const Ctx& ctx) const;
  Result<int64_t> GroupVolume(const Ctx& ctx) const;
  sumbra::Status SetGroupVolume(const Ctx& ctx, int64_t level) const;
  // Adds in batches of 16 from position first (numbered from 1; 0 appends).
  sumbra::Status AddToQueue(const Ctx& ctx, const std::vector<Media>& items, int64_t first) const;
  sumbra::Status RemoveFromQueue(const Ctx& ctx, int64_t track) const;
  sumbra::Status MoveInQueue(const Ctx& ctx, int64_t track, int64_t before) const;
  sumbra::Status PlayQueueAt(const Ctx& ctx, int64_t track, Duration position) const;
  sumbra::Status SetRepeat(const Ctx& ctx, std::string_view mode) const;
  struct QueueState {
    std::string uri;
    int64_t tracks = 0;
  };
  Result<QueueState> QueueInfo(const Ctx& ctx) const;
  sumbra::Status ClearQueue(const Ctx& ctx) const;
};

// The DIDL-Lite document of an item.
std::string DIDL(const Media& m);
// "H:MM:SS", to the nearest second (halves away from zero), hours unbounded.
std::string FormatTime(Duration d);
// "H:MM:SS[.fff]"; 0 for anything else.
Duration ParseTime(std::string_view s);
// The trimmed text as a decimal integer; 0 when it is not one.
int64_t atoi(std::string_view s);

// One answer of the SSDP search: the description address and the address
// the answer came from.
struct SearchAnswer {
  std::string location;
  netif::IPv4 from{};
};
// The SSDP search: the description addresses of the devices that answer on
// the interface within the wait, each once, in the order of first answers;
// at most 8 of one answering address and 256 in all.
Result<std::vector<SearchAnswer>> Search(const Ctx& ctx, const std::optional<netif::Interface>& ifc,
                                         Duration wait);
// Reads a description into a Device that sends its actions through client
// (an 8 s client when null). The description's request and every action are
// made for the device its location names (httpclient::Request::device), so
// that a guard may open its endpoints to it alone.
Result<Device> Describe(const Ctx& ctx, std::shared_ptr<httpclient::Client> client,
                        const std::string& location);

// The steps above, for their tests.
std::string Envelope(std::string_view service, std::string_view action,
                     const std::vector<std::string>& args);
Result<Values> parseResponse(std::string_view body, std::string_view action);
std::optional<Fault> parseFault(std::string_view body);
std::string SearchDatagram(std::string_view target);
std::string parseLocation(std::string_view datagram);
std::string resolve(std::string_view base, std::string_view ref);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// A Device from a description's bytes read from location (client left null).
Result<Device> deviceFromDescription(std::string_view body, const std::string& location);

}  // namespace sumbra::upnp

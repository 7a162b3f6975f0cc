// sumbra-renderer: the UPnP and Cast modules from the command line, for tests
// on a test LAN. Output is JSON on standard output; a failure prints the API
// error body and exits 1.
//
//   sumbra-renderer search [-wait S]   one description address per line
//   sumbra-renderer describe LOCATION  the described device
//   sumbra-renderer upnp LOCATION      describes once, then runs the
//                                      operations of standard input, one
//                                      JSON object a line, one answer a line
//   sumbra-renderer cast-browse [-wait S]  one Cast device per line
//   sumbra-renderer cast ADDR          opens a Cast session, then runs the
//                                      operations of standard input as upnp
//                                      does, and closes it at their end
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/cast/browse.h"
#include "core/cast/session.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/netif/netif.h"
#include "core/upnp/upnp.h"

namespace sumbra {
namespace {

using upnp::Device;
using upnp::Duration;

Json ErrorBody(const Error& e) {
  Json j = Json::object();
  msg::PutText(j, "error", e.Text(), msg::Of(e));
  return j;
}

int Fail(const Error& e) {
  std::cout << DumpJSON(ErrorBody(e)) << "\n";
  return 1;
}

Duration Seconds(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number()) return Duration(0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(j[key].get<double>()));
}

int64_t Int(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number()) return 0;
  return j[key].get<int64_t>();
}

std::string Text(const Json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

upnp::Media ReadMedia(const Json& j) {
  upnp::Media m;
  if (!j.is_object()) return m;
  m.URL = Text(j, "url");
  m.MIME = Text(j, "mime");
  m.Title = Text(j, "title");
  m.Artist = Text(j, "artist");
  m.Album = Text(j, "album");
  m.ImageURL = Text(j, "image");
  m.Duration = Seconds(j, "duration");
  m.Video = j.contains("video") && j["video"].is_boolean() && j["video"].get<bool>();
  m.Live = j.contains("live") && j["live"].is_boolean() && j["live"].get<bool>();
  return m;
}

double ToSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

Json Describe(const Device& d) {
  return Json{{"udn", d.UDN},
              {"name", d.Name},
              {"manufacturer", d.Manufacturer},
              {"model", d.Model},
              {"location", d.Location},
              {"transport", d.transport},
              {"rendering", d.rendering},
              {"groupRendering", d.groupRendering},
              {"sonos", d.IsSonos()},
              {"sonosId", d.SonosID()}};
}

Json Done(const Status& st) { return st ? Json::object() : ErrorBody(st.error()); }

// One operation of the upnp command.
Json Run(const Ctx& ctx, const Device& d, const Json& op) {
  std::string name = Text(op, "op");
  if (name == "load") {
    auto r = d.LoadAt(ctx, Seconds(op, "start"), ReadMedia(op.value("media", Json())));
    if (!r) return ErrorBody(r.error());
    return Json{{"seek", *r}};
  }
  if (name == "next") return Done(d.SetNext(ctx, ReadMedia(op.value("media", Json()))));
  if (name == "seek") return Done(d.Seek(ctx, Seconds(op, "position")));
  if (name == "status") {
    auto s = d.Status(ctx);
    if (!s) return ErrorBody(s.error());
    return Json{{"state", s->state},
                {"position", ToSeconds(s->position)},
                {"duration", ToSeconds(s->duration)},
                {"trackURI", s->trackURI},
                {"track", s->track}};
  }
  if (name == "volume" || name == "groupVolume") {
    auto v = name == "volume" ? d.Volume(ctx) : d.GroupVolume(ctx);
    if (!v) return ErrorBody(v.error());
    return Json{{"volume", *v}};
  }
  if (name == "setVolume") return Done(d.SetVolume(ctx, Int(op, "level")));
  if (name == "setGroupVolume") return Done(d.SetGroupVolume(ctx, Int(op, "level")));
  if (name == "pause") return Done(d.Pause(ctx));
  if (name == "play") return Done(d.Play(ctx));
  if (name == "stop") return Done(d.Stop(ctx));
  if (name == "join") {
    auto c = upnp::Describe(ctx, d.client, Text(op, "coordinator"));
    if (!c) return ErrorBody(c.error());
    return Done(d.Join(ctx, *c));
  }
  if (name == "leave") return Done(d.Leave(ctx));
  if (name == "queueAdd") {
    std::vector<upnp::Media> items;
    if (op.contains("items") && op["items"].is_array()) {
      for (const Json& m : op["items"]) items.push_back(ReadMedia(m));
    }
    return Done(d.AddToQueue(ctx, items, Int(op, "at")));
  }
  if (name == "queueRemove") return Done(d.RemoveFromQueue(ctx, Int(op, "track")));
  if (name == "queueMove") return Done(d.MoveInQueue(ctx, Int(op, "track"), Int(op, "before")));
  if (name == "queuePlay") return Done(d.PlayQueueAt(ctx, Int(op, "track"), Seconds(op, "start")));
  if (name == "repeat") return Done(d.SetRepeat(ctx, Text(op, "mode")));
  if (name == "queueInfo") {
    auto q = d.QueueInfo(ctx);
    if (!q) return ErrorBody(q.error());
    return Json{{"uri", q->uri}, {"tracks", q->tracks}};
  }
  if (name == "queueClear") return Done(d.ClearQueue(ctx));
  if (name == "sleep") {
    ctx.Sleep(Seconds(op, "seconds"));
    return Json::object();
  }
  if (name == "await") {
    // The status once it shows what the operation names (a state, a
    // position reached, a track), asked again every 100 ms for at most
    // "seconds" (a minute when absent): a renderer on a loaded machine
    // takes its time, and a test waits for what it expects rather than for
    // a guess of how long that takes.
    const Duration limit =
        op.contains("seconds") ? Seconds(op, "seconds") : Duration(std::chrono::minutes(1));
    // A renderer that has answered nothing for ten seconds is gone (it
    // ended, or left the network): the rest of the minute shows nothing more.
    constexpr auto kGone = std::chrono::seconds(10);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<std::chrono::steady_clock::time_point> failing_since;
    for (;;) {
      Json s = Run(ctx, d, Json{{"op", "status"}});
      const auto now = std::chrono::steady_clock::now();
      if (!s.contains("error")) {
        failing_since.reset();
      } else if (!failing_since) {
        failing_since = now;
      }
      const bool shown = !s.contains("error") &&
                         (!op.contains("state") || s["state"] == op["state"]) &&
                         (!op.contains("minPosition") || s["position"] >= op["minPosition"]) &&
                         (!op.contains("trackURI") || s["trackURI"] == op["trackURI"]);
      if (shown || now >= end || (failing_since && now - *failing_since >= kGone) ||
          !ctx.Sleep(std::chrono::milliseconds(100))) {
        return s;
      }
    }
  }
  return Json::object();
}

bool Flag(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

cast::MediaInfo ReadCastMedia(const Json& j, Duration start) {
  cast::MediaInfo m;
  m.Start = start;
  if (!j.is_object()) return m;
  m.URL = Text(j, "url");
  m.MIME = Text(j, "mime");
  m.Title = Text(j, "title");
  m.Artist = Text(j, "artist");
  m.Album = Text(j, "album");
  m.ImageURL = Text(j, "image");
  m.Video = Flag(j, "video");
  m.HLSSegmentFormat = Text(j, "hls");
  m.Live = Flag(j, "live");
  return m;
}

// One operation of the cast command.
Json RunCast(const Ctx& ctx, cast::Session& s, const Json& op) {
  std::string name = Text(op, "op");
  if (name == "load") {
    return Done(s.Load(ctx, ReadCastMedia(op.value("media", Json()), Seconds(op, "start"))));
  }
  if (name == "status") {
    auto [st, err] = s.Status(ctx);
    if (err) return ErrorBody(err);
    return Json{{"state", st.State},
                {"idleReason", st.IdleReason},
                {"position", ToSeconds(st.Position)},
                {"duration", ToSeconds(st.Duration)},
                {"volume", st.Volume}};
  }
  if (name == "volume") {
    double level = op.contains("level") && op["level"].is_number() ? op["level"].get<double>() : 0;
    return Done(s.SetVolume(ctx, level));
  }
  if (name == "seek") return Done(s.Seek(ctx, Seconds(op, "position")));
  if (name == "pause") return Done(s.Pause(ctx));
  if (name == "play") return Done(s.Play(ctx));
  if (name == "stop") return Done(s.Stop(ctx));
  if (name == "sleep") {
    ctx.Sleep(Seconds(op, "seconds"));
    return Json::object();
  }
  return Json::object();
}

// Runs fn on each operation of standard input, one answer line each.
template <typename F>
void RunInput(F fn) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto op = ParseJSON(line);
    Json out = op ? fn(*op) : ErrorBody(msg::New("api.badJSON", "corps JSON invalide", op.error()));
    std::cout << DumpJSON(out) << std::endl;
  }
}

// The -wait option of the discovery commands, 2.5 s when absent; false when
// the arguments are not that.
bool ReadWait(int argc, char** argv, Duration& wait) {
  double seconds = 2.5;
  if (argc == 4 && std::string(argv[2]) == "-wait") {
    seconds = std::strtod(argv[3], nullptr);
  } else if (argc != 2) {
    return false;
  }
  wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  return true;
}

int Usage() {
  std::cerr << "usage: sumbra-renderer search [-wait S] | describe LOCATION | upnp LOCATION\n"
               "       | cast-browse [-wait S] | cast ADDR\n";
  return 2;
}

int Main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  Ctx ctx;
  if (cmd == "search" || cmd == "cast-browse") {
    Duration wait;
    if (!ReadWait(argc, argv, wait)) return Usage();
    if (cmd == "search") {
      auto found = upnp::Search(ctx, netif::Find(), wait);
      if (!found) return Fail(found.error());
      for (const upnp::SearchAnswer& a : *found) std::cout << a.location << "\n";
      return 0;
    }
    auto found = cast::Browse(ctx, netif::Find(), wait);
    if (!found) return Fail(found.error());
    for (const cast::Device& d : *found) {
      std::cout << DumpJSON(
                       Json{{"id", d.ID}, {"name", d.Name}, {"model", d.Model}, {"addr", d.Addr}})
                << "\n";
    }
    return 0;
  }
  if (cmd == "cast") {
    if (argc != 3) return Usage();
    auto s = cast::Session::Dial(ctx, std::nullopt, argv[2]);
    if (!s) return Fail(s.error());
    RunInput([&](const Json& op) { return RunCast(ctx, **s, op); });
    // Every answer is out; a failing close has nothing left to change.
    (void)(*s)->Close();
    return 0;
  }
  if (argc != 3 || (cmd != "describe" && cmd != "upnp")) return Usage();
  auto d = upnp::Describe(ctx, nullptr, argv[2]);
  if (!d) return Fail(d.error());
  if (cmd == "describe") {
    std::cout << DumpJSON(Describe(*d)) << "\n";
    return 0;
  }
  RunInput([&](const Json& op) { return Run(ctx, *d, op); });
  return 0;
}

}  // namespace
}  // namespace sumbra

int main(int argc, char** argv) {
  try {
    return sumbra::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cout << "{\"error\":\"erreur interne\"}\n";
    return 1;
  }
}

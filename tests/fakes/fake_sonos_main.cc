// The Sonos-like speaker of bench/sonos-mirror, run inside the device
// namespace of its test LAN: "Cuisine" (uuid:RINCON_000E58A0123401400), which
// answers SSDP searches and every action at once, keeps a queue of its own
// and plays each of its items for three minutes.
//
//   sumbra-fake-sonos IP
//
// Prints "ready" once it listens; then answers each line read on standard
// input with one line:
//   length     "length N": the length of its queue;
//   adds DIR   "adds N SPAN_MS": the AddMultipleURIsToQueue requests seen
//              since the last forget, and the milliseconds from the first's
//              arrival to the last's; their bodies go to DIR/NNNNN.xml in
//              order and "URL SOAPACTION" to DIR/control, for a replay;
//   forget     "forgot": the requests seen so far are dropped.
// Ends at the end of standard input.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/fakes/upnp_renderer.h"

using sumbra::testing::DescriptionShape;
using sumbra::testing::FakeRenderer;
using sumbra::testing::FakeRendererOptions;

namespace {

std::string Adds(const FakeRenderer& r, const std::string& dir) {
  int n = 0;
  std::chrono::steady_clock::time_point first{}, last{};
  std::string control;
  for (const FakeRenderer::Seen& s : r.Actions()) {
    if (s.action != "AddMultipleURIsToQueue") continue;
    if (n == 0) {
      first = s.at;
      control = r.Base() + s.path + " " + std::string(s.header.Get("SOAPAction"));
    }
    last = s.at;
    char name[32];
    std::snprintf(name, sizeof name, "/%05d.xml", n++);
    std::ofstream(dir + name, std::ios::binary) << s.body;
  }
  std::ofstream(dir + "/control") << control << "\n";
  auto span = std::chrono::duration<double, std::milli>(last - first).count();
  return "adds " + std::to_string(n) + " " + std::to_string(span);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sumbra-fake-sonos IP\n");
    return 2;
  }
  const std::string ip = argv[1];
  FakeRenderer cuisine(FakeRendererOptions{.addr = ip + ":0",
                                           .name = "Cuisine",
                                           .udn = "uuid:RINCON_000E58A0123401400",
                                           .room = "Cuisine",
                                           .shape = DescriptionShape::kSonos,
                                           .ssdp = true,
                                           .ssdp_group_interface = ip});
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "length") {
      std::cout << "length " << cuisine.QueueLength() << std::endl;
    } else if (line.starts_with("adds ")) {
      std::cout << Adds(cuisine, line.substr(5)) << std::endl;
    } else if (line == "forget") {
      cuisine.Forget();
      std::cout << "forgot" << std::endl;
    } else {
      std::cout << "unknown " << line << std::endl;
    }
  }
  return 0;
}

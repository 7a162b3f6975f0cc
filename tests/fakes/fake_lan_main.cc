// The devices of the listing benches, run inside the device namespace of
// their test LAN: RENDERERS scripted UPnP renderers ("Fake 1" … with udn
// "uuid:fake-lan-1" …) and CASTS Cast receivers announced by mDNS ("Cast 1"
// …), all on IP; with FLOOD_IP, also a device there that answers every
// search with LOCATIONS description addresses that never answer, each
// answer padded to ANSWER_BYTES.
//
//   sumbra-fake-lan IP RENDERERS CASTS [FLOOD_IP LOCATIONS ANSWER_BYTES]
//
// Prints "ready" once all listen; then, for each line read on standard
// input, "searches=N" (the searches the flood answered). Ends at the end of
// standard input.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/cast_receiver.h"
#include "tests/fakes/ssdp_flood.h"
#include "tests/fakes/upnp_renderer.h"

using sumbra::testing::FakeCastReceiver;
using sumbra::testing::FakeRenderer;
using sumbra::testing::FakeRendererOptions;
using sumbra::testing::SSDPFlood;
using sumbra::testing::SSDPFloodOptions;

namespace {

// A count given on the command line; -1 for anything but digits.
int Number(const char* s) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*s < '0' || *s > '9' || *end != '\0' || v > 1000000) return -1;
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 7) || Number(argv[2]) < 0 || Number(argv[3]) < 0 ||
      (argc == 7 && (Number(argv[5]) < 0 || Number(argv[6]) < 0))) {
    std::fprintf(stderr,
                 "usage: sumbra-fake-lan IP RENDERERS CASTS [FLOOD_IP LOCATIONS ANSWER_BYTES]\n");
    return 2;
  }
  const std::string ip = argv[1];
  std::vector<std::unique_ptr<FakeRenderer>> renderers;
  for (int i = 1; i <= Number(argv[2]); ++i) {
    renderers.push_back(std::make_unique<FakeRenderer>(
        FakeRendererOptions{.addr = ip + ":0",
                            .name = "Fake " + std::to_string(i),
                            .udn = "uuid:fake-lan-" + std::to_string(i),
                            .ssdp = true,
                            .ssdp_group_interface = ip}));
  }
  std::vector<std::unique_ptr<FakeCastReceiver>> casts;
  for (int i = 1; i <= Number(argv[3]); ++i) {
    casts.push_back(std::make_unique<FakeCastReceiver>(
        FakeCastReceiver::Options{.ip = ip,
                                  .mdns = true,
                                  .id = "fa4ec0ffee" + std::to_string(i),
                                  .name = "Cast " + std::to_string(i),
                                  .model = "Chromecast"}));
  }
  std::unique_ptr<SSDPFlood> flood;
  if (argc == 7) {
    flood = std::make_unique<SSDPFlood>(
        SSDPFloodOptions{.ips = {argv[4]},
                         .group_interface = argv[4],
                         .locations = Number(argv[5]),
                         .answer_size = static_cast<size_t>(Number(argv[6]))});
    if (!flood->ok()) {
      std::fprintf(stderr, "sumbra-fake-lan: the flood cannot listen on %s\n", argv[4]);
      return 1;
    }
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << "searches=" << (flood ? flood->Searches() : 0) << std::endl;
  }
  return 0;
}

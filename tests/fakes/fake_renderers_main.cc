// The two scripted renderers of bench/renderer-status, run inside the device
// namespace of its test LAN: "Bureau" (uuid:fake-bureau), whose items last
// TRACK_MS and end by themselves, and "Salon" (uuid:fake-salon), whose items
// last three minutes. Both answer SSDP searches and answer every action
// DELAY_MS after it arrives.
//
//   sumbra-fake-renderers IP TRACK_MS DELAY_MS
//
// Prints "ready" once both listen; then, for each line read on standard input,
// one line per renderer with the actions it has seen so far:
// "NAME total=N ACTION=N ...". Ends at the end of standard input.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "tests/fakes/upnp_renderer.h"

using sumbra::testing::FakeRenderer;
using sumbra::testing::FakeRendererOptions;

namespace {

int Number(const char* s) {
  int v = -1;
  std::string_view t(s);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() ? v : -1;
}

std::string Counts(const std::string& name, const FakeRenderer& r) {
  std::map<std::string, int> by_action;
  int total = 0;
  for (const std::string& a : r.ActionNames()) by_action[a]++, total++;
  std::string line = name + " total=" + std::to_string(total);
  for (const auto& [a, n] : by_action) line += " " + a + "=" + std::to_string(n);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || Number(argv[2]) <= 0 || Number(argv[3]) < 0) {
    std::fprintf(stderr, "usage: sumbra-fake-renderers IP TRACK_MS DELAY_MS\n");
    return 2;
  }
  const std::string ip = argv[1];
  const std::chrono::milliseconds track(Number(argv[2])), delay(Number(argv[3]));
  FakeRenderer bureau(FakeRendererOptions{.addr = ip + ":0",
                                          .name = "Bureau",
                                          .udn = "uuid:fake-bureau",
                                          .ssdp = true,
                                          .ssdp_group_interface = ip,
                                          .track_length = track,
                                          .answer_delay = delay});
  FakeRenderer salon(FakeRendererOptions{.addr = ip + ":0",
                                         .name = "Salon",
                                         .udn = "uuid:fake-salon",
                                         .ssdp = true,
                                         .ssdp_group_interface = ip,
                                         .answer_delay = delay});
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << Counts("Bureau", bureau) << "\n" << Counts("Salon", salon) << std::endl;
  }
  return 0;
}

// Test helpers: DNS messages read back by dnspython, an implementation
// independent of ours (Debian's python3-dnspython).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "tests/support/testutil.h"

namespace sumbra::dnstest {

inline bool HaveDnspython() {
  return testutil::RunCommand("/usr/bin/python3 -c 'import dns.message' 2>/dev/null").exit_code ==
         0;
}

// {"id", "flags", "question": [[name, type, class]…], "answer", "authority" and
// "additional": [[name, type, class, ttl, data as text]…]}, or null when
// dnspython cannot read it.
// Several messages in one run of the reader (starting Python is the slow part).
inline std::vector<Json> DumpDNSAll(const std::vector<std::vector<uint8_t>>& msgs) {
  testutil::TempDir dir;
  std::string cmd = "/usr/bin/python3 " +
                    testutil::ShellQuote(testutil::SourceDir() + "/core/dns/testtools/dns_dump.py");
  for (size_t i = 0; i < msgs.size(); i++) {
    std::string path = dir / ("msg" + std::to_string(i));
    testutil::WriteBytes(path, msgs[i]);
    cmd += " " + testutil::ShellQuote(path);
  }
  auto r = testutil::RunCommand(cmd);
  std::vector<Json> out(msgs.size(), Json(nullptr));
  if (r.exit_code != 0) return out;
  auto lines = Split(r.out, "\n");
  for (size_t i = 0; i < msgs.size() && i < lines.size(); i++) {
    auto j = ParseJSON(lines[i]);
    if (j) out[i] = *j;
  }
  return out;
}

inline Json DumpDNS(const std::vector<uint8_t>& msg) { return DumpDNSAll({msg})[0]; }

}  // namespace sumbra::dnstest

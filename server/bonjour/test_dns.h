// Test helpers: DNS messages read back by dnspython, an implementation
// independent of ours (Debian's python3-dnspython).
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/json.h"
#include "tests/support/testutil.h"

namespace sumbra::bonjour::dnstest {

inline bool HaveDnspython() {
  return testutil::RunCommand("/usr/bin/python3 -c 'import dns.message' 2>/dev/null").exit_code == 0;
}

// {"id", "flags", "question": [[name, type, class]…], "answer": [[name, type,
// class, ttl, data as text]…]}, or null when dnspython cannot read it.
inline Json DumpDNS(const std::vector<uint8_t>& msg) {
  testutil::TempDir dir;
  testutil::WriteBytes(dir / "msg", msg);
  auto r = testutil::RunCommand("/usr/bin/python3 " +
                                testutil::ShellQuote(testutil::SourceDir() +
                                                     "/server/bonjour/testtools/dns_dump.py") +
                                " " + testutil::ShellQuote(dir / "msg"));
  if (r.exit_code != 0) return nullptr;
  auto j = ParseJSON(r.out);
  return j ? *j : Json(nullptr);
}

}  // namespace sumbra::bonjour::dnstest

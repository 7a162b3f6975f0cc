#include "bench/common/serve_core.h"

#include <algorithm>
#include <cstdio>

#include "core/http/mux.h"
#include "core/http/server.h"
#include "features/core.h"

namespace sumbra::bench {

int Fail(const char* program, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", program, err.Text().c_str());
  return 1;
}

std::string Spread(std::vector<double> v, int digits) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", digits, median, digits, v.front(), digits,
                v.back());
  return buf;
}

int ServeCore(const char* program, Core& core, const char* addr) {
  http::Mux front;
  front.Handle("/api/", core.Handler());
  http::ServerOptions o;
  o.addr = addr;
  o.handler = front;
  http::Server srv(std::move(o));
  if (Status st = srv.Listen(); !st) return Fail(program, st.error());
  std::printf("%s\n", srv.Addr().c_str());
  std::fflush(stdout);
  Status st = srv.Serve();
  (void)core.Close();
  return st || Is(st.error(), http::Server::ServerClosed()) ? 0 : 1;
}

}  // namespace sumbra::bench

// Raw bytes sent to a live server on loopback as one connection's input:
// request heads, bodies (chunked or not), Expect, pipelining, and Range
// headers for the content server. The server must neither crash nor hang,
// and must close the connection once the input ends.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/http/client_testutil.h"
#include "core/http/content.h"
#include "core/http/server.h"

namespace {

using namespace sumbra;
using namespace std::chrono_literals;

const std::string& Content() {
  static const std::string c = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  return c;
}

uint16_t ServerPort() {
  static uint16_t port = [] {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.read_header_timeout = 300ms;
    // The server's own default, so that fields longer than the parser can
    // hold are reached.
    o.max_header_bytes = size_t(1) << 20;
    o.handler = [](http::ResponseWriter& w, http::Request& r) {
      auto body = http::ReadBody(r, 1 << 20);
      if (r.path == "/echo") {
        (void)w.WriteString(body ? *body : body.error().Text());
        return;
      }
      io::SpanFile f(
          std::span(reinterpret_cast<const uint8_t*>(Content().data()), Content().size()), "c");
      http::ServeContent(w, r, "c.txt", std::nullopt, f);
    };
    // Lives for the whole fuzzing process.
    auto* s = new http::Server(std::move(o));
    if (!s->Listen()) std::abort();
    uint16_t p = http::testing::PortOf(s->Addr());
    std::thread([s] { (void)s->Serve(); }).detach();
    return p;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::testing::RawConn c(ServerPort());
  if (!c.ok()) std::abort();
  c.Send(std::string_view(reinterpret_cast<const char*>(data), size));
  c.CloseWrite();
  bool closed = false;
  c.ReadAll(5s, &closed);
  if (!closed) std::abort();  // the server kept a finished connection open
  return 0;
}

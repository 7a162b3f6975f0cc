#include "core/http/server.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/http/server_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::http {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using testutil::WaitUntil;

TEST(ServerTest, AnswersWithLengthAndKeepsAlive) {
  TestServer s(Echo());
  RawConn c(s.port());
  ASSERT_TRUE(c.ok());
  c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = c.ReadUntil("q=x=1 body=", 1, kPatience);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 20\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Date: "), std::string::npos);
  EXPECT_EQ(BodyOf(first), "GET /a b q=x=1 body=");
  // The same connection serves a second request, with a body.
  c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  std::string second = c.ReadUntil("body=hello", 1, kPatience);
  EXPECT_EQ(BodyOf(second), "POST /p q= body=hello");
}

TEST(ServerTest, BodiesChunkedAndExpectContinue) {
  TestServer s(Echo());
  std::string r = s.Ask(
      "POST /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(BodyOf(r), "POST /c q= body=abcde");

  RawConn c(s.port());
  c.Send("PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string interim = c.ReadUntil("\r\n\r\n", 1, kPatience);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("xyz");
  EXPECT_EQ(BodyOf(c.ReadUntil("body=xyz", 1, kPatience)), "PUT /e q= body=xyz");

  std::string bad =
      s.Ask("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
  EXPECT_NE(bad.find("err=http: "), std::string::npos) << bad;
  std::string expect = s.Ask("GET / HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n");
  EXPECT_TRUE(expect.starts_with("HTTP/1.1 417 ")) << expect;
}

// A body with a Content-Length is read from the socket in the handler's own
// pieces, or spliced into a file: whatever their size, and whether the
// handler reads it to the end or leaves the rest to the server, it holds
// exactly the bytes sent, and the request sent right behind it on the
// connection is served whole.
TEST(ServerTest, BodiesOfKnownLengthEndWhereTheyAnnounce) {
  auto byte_at = [](size_t i) { return static_cast<uint8_t>(i % 251); };
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/next") {
      (void)w.WriteString("next-done");
      return;
    }
    size_t piece = std::stoul(r.QueryValue("piece"));
    size_t upto = std::stoul(r.QueryValue("upto"));
    bool splice = r.QueryValue("splice") == "1";
    io::UniqueFd file(splice ? ::memfd_create("body", MFD_CLOEXEC) : -1);
    std::vector<uint8_t> buf(piece);
    size_t got = 0;
    std::string end = "open";
    if (splice && !r.body->CanSplice()) {
      upto = 0;
      end = "cannot splice";
    }
    while (got < upto) {
      io::ReadResult rr = splice ? r.body->SpliceTo(file.Get(), piece) : r.body->Read(buf);
      if (rr.n > piece) {
        end = "too many";
        break;
      }
      // What was spliced is read back from the file.
      if (splice && ::pread(file.Get(), buf.data(), rr.n, static_cast<off_t>(got)) !=
                        static_cast<ssize_t>(rr.n)) {
        end = "short file";
        break;
      }
      size_t i = 0;
      while (i < rr.n && buf[i] == byte_at(got + i)) ++i;
      got += rr.n;
      if (i < rr.n) {
        end = "wrong byte at " + std::to_string(got - rr.n + i);
        break;
      }
      if (rr.err) {
        end = Is(rr.err, io::Eof()) ? "eof" : "err " + rr.err.Text();
        break;
      }
    }
    (void)w.WriteString("read=" + std::to_string(got) + " " + end);
  });
  struct Case {
    size_t size;
    size_t piece;
    size_t upto;  // the handler stops reading here
    bool splice;
    std::string answer;
  } cases[] = {
      {0, 4096, SIZE_MAX, false, "read=0 eof"},
      {5, 1, SIZE_MAX, false, "read=5 eof"},
      {100000, 4096, SIZE_MAX, false, "read=100000 eof"},
      {300000, 1 << 20, SIZE_MAX, false, "read=300000 eof"},
      {100000, 4096, 1000, false, " open"},  // the server drains the rest
      {0, 4096, SIZE_MAX, true, "read=0 eof"},
      {5, 1, SIZE_MAX, true, "read=5 eof"},
      {300000, 4096, SIZE_MAX, true, "read=300000 eof"},
      {3000000, 1 << 20, SIZE_MAX, true, "read=3000000 eof"},
      {100000, 4096, 1000, true, " open"},
  };
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) body[i] = static_cast<char>(byte_at(i));
    RawConn conn(s.port());
    ASSERT_TRUE(conn.ok());
    std::string upto = c.upto == SIZE_MAX ? std::to_string(c.size + 1) : std::to_string(c.upto);
    conn.Send("PUT /up?piece=" + std::to_string(c.piece) + "&upto=" + upto +
              (c.splice ? "&splice=1" : "") +
              " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" +
              body + "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string r = conn.ReadAll(kPatience);
    EXPECT_NE(r.find(c.answer), std::string::npos)
        << c.size << "/" << c.piece << "/" << c.splice << ": " << r;
    EXPECT_TRUE(r.ends_with("next-done"))
        << c.size << "/" << c.piece << "/" << c.splice << ": " << r;
  }

  // A chunked body has framing to take out: it is never spliced.
  std::string chunked = s.Ask(
      "PUT /up?piece=16&upto=100&splice=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("read=0 cannot splice"), std::string::npos) << chunked;
}

TEST(ServerTest, BadRequests) {
  TestServer s(Echo());
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 "},
      {"GET http://example.org/abs?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    std::string r = s.Ask(c.request);
    EXPECT_TRUE(r.starts_with(c.status)) << c.request.substr(0, 40) << " -> " << r.substr(0, 60);
  }
  EXPECT_EQ(BodyOf(s.Ask("GET http://example.org/abs?q HTTP/1.1\r\nHost: h\r\n"
                         "Connection: close\r\n\r\n")),
            "GET /abs q=q body=");
}

TEST(ServerTest, HeadAndLargeAndOldClients) {
  std::string big(100000, 'z');
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      (void)w.WriteString(big);
    } else if (r.path == "/flush") {
      (void)w.WriteString("part1");
      (void)w.Flush();
      (void)w.WriteString("part2");
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      (void)w.WriteString("ignored");
    } else {
      (void)w.WriteString("<html><body>hi</body></html>");
    }
  });
  std::string head = s.Ask("HEAD /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 28\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_EQ(BodyOf(head), "");

  std::string chunked = s.Ask("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(chunked.ends_with("\r\n0\r\n\r\n"));
  std::string flushed = s.Ask("GET /flush HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(flushed), "5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n");

  // HTTP/1.0 has no chunks: the close ends the body.
  std::string old = s.Ask("GET /big HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(old), big);

  std::string none = s.Ask("GET /nocontent HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(none.starts_with("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(none.find("Content-Length"), std::string::npos);
  EXPECT_EQ(BodyOf(none), "");
}

TEST(ServerTest, StreamingAnswersReachTheClientAtOnce) {
  std::atomic<bool> seen{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    FlushingWriter out(w);
    (void)out.WriteString("first piece;");
    // The client must get the first piece while the answer is still going.
    (void)WaitUntil([&] { return seen.load(); });
    (void)out.WriteString(seen ? "seen" : "late");
  });
  RawConn c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string start = c.ReadUntil("first piece;", 1, kPatience);
  EXPECT_NE(start.find("first piece;"), std::string::npos);
  seen = true;
  std::string rest = c.ReadAll(kPatience);
  EXPECT_NE((start + rest).find("seen"), std::string::npos);
}

TEST(ServerTest, SendfileWithContentServing) {
  testutil::TempDir dir;
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  testutil::WriteText(dir / "f.bin", data);
  TestServer s([&](ResponseWriter& w, Request& r) {
    auto f = io::Open(dir / "f.bin");
    ASSERT_TRUE(f);
    ServeContent(w, r, "f.bin", std::nullopt, **f);
  });
  std::string whole = s.Ask("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(whole), data);
  std::string part =
      s.Ask("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nRange: bytes=100000-100009\r\n\r\n");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  EXPECT_EQ(BodyOf(part), data.substr(100000, 10));
}

TEST(ServerTest, HeaderTimeoutClosesSlowClients) {
  TestServer s(Echo(), 300ms);
  RawConn c(s.port());
  c.Send("GET / HTTP/1.1\r\nHo");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  std::string r = c.ReadAll(kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(r, "");
  // Well before the default 10 s: the time-out given is the one applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An idle kept-alive connection is closed after the same time.
  RawConn idle(s.port());
  start = std::chrono::steady_clock::now();
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = idle.ReadAll(kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ServerTest, ClientGoneCancelsRequest) {
  std::atomic<bool> started{false}, cancelled{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    started = true;
    if (!r.ctx.Sleep(kPatience)) cancelled = true;
  });
  {
    RawConn c(s.port());
    c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  }
  EXPECT_TRUE(WaitUntil([&] { return cancelled.load(); }));
}

TEST(ServerTest, ShutdownDrainsRunningRequests) {
  // The request goes on until well after the shutdown has begun.
  std::atomic<bool> started{false}, stopping{false}, finished{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    started = true;
    (void)WaitUntil([&] { return stopping.load(); });
    std::this_thread::sleep_for(200ms);
    (void)w.WriteString("done");
    finished = true;
  });
  RawConn busy(s.port());
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  RawConn idle(s.port());  // connected, no request
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  stopping = true;
  EXPECT_TRUE(s.server().Shutdown(kPatience));
  EXPECT_TRUE(finished);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  bool closed = false;
  std::string r = busy.ReadAll(kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(r), "done");
  idle.ReadAll(kPatience, &closed);
  EXPECT_TRUE(closed);
  // The accept loop has ended; new connections are refused.
  s.thread().join();
  s.thread() = std::thread([] {});
  EXPECT_TRUE(Is(s.serve_result().error(), Server::ServerClosed()));
  RawConn late(s.port());
  EXPECT_FALSE(late.ok());
}

TEST(ServerTest, ShutdownGivesUpAfterTimeout) {
  std::atomic<bool> started{false}, cancelled{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    started = true;
    if (!r.ctx.Sleep(kPatience)) cancelled = true;
  });
  RawConn busy(s.port());
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  EXPECT_FALSE(s.server().Shutdown(200ms));
  EXPECT_FALSE(cancelled);
  s.server().Close();
  EXPECT_TRUE(WaitUntil([&] { return cancelled.load(); }));
}

TEST(ServerTest, UnreadLargeBodyClosesConnection) {
  TestServer s([](ResponseWriter& w, Request& r) { (void)w.WriteString("ok"); });
  RawConn c(s.port());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n");
  c.Send(std::string(1000, 'x'));
  bool closed = false;
  std::string r = c.ReadAll(kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(BodyOf(r), "ok");
}

// Beast keeps field lengths in 16 bits and throws past them: such a field,
// in the head or in a chunked body's trailer, is answered and ends only its
// own connection.
TEST(ServerTest, FieldsTooLongForTheParser) {
  Handler h = [](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto body = ReadBody(r, 1 << 20);
      (void)w.WriteString(body ? "read " + *body : "err " + body.error().Text());
      return;
    }
    (void)w.WriteString("ok");  // the body is left to the server to drain
  };
  TestServer s(h, 10s, [](ServerOptions& o) { o.max_header_bytes = size_t(1) << 20; });
  std::string a65534(65534, 'a');
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: " + a65534 + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(200000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-" + a65534 + ": 1\r\n\r\n", "HTTP/1.1 431 "},
      // The longest value that fits is served.
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-A: " + std::string(65533, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.request);
    bool closed = false;
    std::string r = conn.ReadAll(kPatience, &closed);
    EXPECT_TRUE(r.starts_with(c.status)) << c.request.substr(0, 60) << " -> " << r.substr(0, 60);
    EXPECT_TRUE(closed);
    // The server lives on: a new connection is served.
    EXPECT_TRUE(s.Ask("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 200 "));
  }

  // The trailer of a chunked body, read by the handler and drained by the
  // server: the body fails, the connection closes.
  for (const char* path : {"/read", "/drain"}) {
    RawConn conn(s.port());
    conn.Send(std::string("POST ") + path +
              " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
              a65534 + "\r\n\r\n");
    bool closed = false;
    std::string r = conn.ReadAll(kPatience, &closed);
    EXPECT_TRUE(closed) << path;
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << path << " -> " << r.substr(0, 60);
    if (std::string_view(path) == "/read") {
      EXPECT_NE(BodyOf(r).find("err http: "), std::string::npos) << r;
    }
    EXPECT_TRUE(s.Ask("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 200 "));
  }
}

// A body that stops coming ends its connection after the idle time-out; one
// that keeps moving, however slowly, is read whole.
TEST(ServerTest, StalledBodyEndsItsConnection) {
  std::atomic<int> done{0};
  std::string last;
  std::mutex mu;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        auto body = ReadBody(r, 1 << 20);
        {
          std::lock_guard lock(mu);
          last = body ? "read " + *body : "err";
        }
        ++done;
        (void)w.WriteString(body ? *body : "err");
      },
      10s, [](ServerOptions& o) { o.idle_timeout = 2s; });

  RawConn stalled(s.port());
  stalled.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789");
  bool closed = false;
  std::string r = stalled.ReadAll(kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(done.load(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(last, "err");
  }

  // 3.2 s in all, longer than the time-out; each pause is far shorter, so
  // that a loaded machine does not stretch one past it.
  RawConn slow(s.port());
  slow.Send("POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 16\r\n\r\n");
  for (char c : std::string("slow-but-moving!")) {
    std::this_thread::sleep_for(200ms);
    slow.Send(std::string(1, c));
  }
  EXPECT_EQ(BodyOf(slow.ReadAll(kPatience)), "slow-but-moving!");
  std::lock_guard lock(mu);
  EXPECT_EQ(last, "read slow-but-moving!");
}

// A client that stops reading its answer ends its connection after the idle
// time-out: the handler's writes fail instead of blocking for good, whether
// the answer fills the socket's buffer at once or comes as a stream (a
// relay), a little at a time, too slowly ever to fill the server's own
// buffer (megabytes on loopback) within the time-out: that connection ends
// at the time-out from when the client stopped taking bytes.
TEST(ServerTest, StalledReaderEndsItsConnection) {
  struct Case {
    const char* name;
    size_t piece;
    std::chrono::milliseconds pause;  // between two pieces
    int pieces;
    std::chrono::milliseconds idle_timeout;
    size_t most;  // bytes written before the writes fail; 0 for no bound
  } cases[] = {
      {"at once", 64 * 1024, 0ms, 4096, 300ms, 0},
      // About 100 KiB a second, for 20 s at most.
      {"a stream", 1024, 10ms, 2000, 1s, size_t(1) << 20},
  };
  for (const Case& c : cases) {
    std::atomic<bool> failed{false}, finished{false};
    std::atomic<size_t> written{0};
    TestServer s(
        [&](ResponseWriter& w, Request& r) {
          const std::string piece(c.piece, 'x');
          for (int i = 0; i < c.pieces; ++i) {
            if (!w.WriteString(piece) || !w.Flush()) {
              failed = true;
              break;
            }
            written += piece.size();
            std::this_thread::sleep_for(c.pause);
          }
          finished = true;
        },
        10s, [&](ServerOptions& o) { o.idle_timeout = c.idle_timeout; });
    RawConn conn(s.port());
    conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // and never read
    EXPECT_TRUE(WaitUntil([&] { return finished.load(); })) << c.name;
    EXPECT_TRUE(failed) << c.name;
    if (c.most > 0) {
      EXPECT_LT(written.load(), c.most) << c.name;
    }
  }
}

// A body that stops short, stalls or breaks its framing fails its reads as
// the client's fault: a handler that answers the error says 400, not 500.
TEST(ServerTest, ShortBodiesAreTheClientsFault) {
  TestServer s(
      [](ResponseWriter& w, Request& r) {
        auto body = ReadBody(r, 1 << 20);
        std::string out = body ? "read" : "failed";
        if (!body && body.error().Category() == ErrorCategory::kInvalid) out += " invalid";
        if (!body && Is(body.error(), io::UnexpectedEOF())) out += " cut";
        (void)w.WriteString(out);
      },
      300ms);
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789";
  struct Case {
    const char* name;
    std::string request;
    bool close_write;  // the client sends nothing more
    std::string answer;
  } cases[] = {
      {"cut short", head, true, "failed invalid cut"},
      {"stalled", head, false, "failed invalid"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "failed invalid"},
      {"whole", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", false, "read"},
  };
  for (const Case& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.request);
    if (c.close_write) conn.CloseWrite();
    EXPECT_EQ(BodyOf(conn.ReadUntil(c.answer, 1, kPatience)), c.answer) << c.name;
  }
}

TEST(ServerTest, RaiseOpenFileLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().Text();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<uint64_t>(before.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(ServerTest, ListenErrors) {
  TestServer s(Echo());
  ServerOptions o;
  o.addr = "127.0.0.1:" + std::to_string(s.port());
  Server taken(o);
  auto st = taken.Listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("address already in use"), std::string::npos)
      << st.error().Text();
  for (const char* bad : {"nocolon", "::1:80", "[::1"}) {
    o.addr = bad;
    EXPECT_FALSE(Server(o).Listen()) << bad;
  }
  o.addr = ":0";
  Server any(o);
  ASSERT_TRUE(any.Listen());
  EXPECT_NE(testing::PortOf(any.Addr()), 0);
}

TEST(ServerTest, SplitHostPort) {
  struct Case {
    const char* addr;
    const char* host;  // null: an error
    const char* port;
  } cases[] = {
      {":7744", "", "7744"},       {"127.0.0.1:http", "127.0.0.1", "http"},
      {"[::1]:80", "::1", "80"},   {"host:", "host", ""},
      {"host", nullptr, nullptr},  {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr}, {"[::1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.addr);
    ASSERT_EQ(bool(hp), c.host != nullptr) << c.addr;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
  }
}

TEST(ServerTest, HandlerExceptionBecomes500) {
  TestServer s([](ResponseWriter& w, Request& r) { throw std::runtime_error("boom"); });
  std::string r = s.Ask("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 500 ")) << r;
}

}  // namespace
}  // namespace sumbra::http

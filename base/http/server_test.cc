#include "base/http/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/alloc.h"
#include "base/http/socket.h"
#include "base/http/test_util.h"
#include "base/log.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ReadUntilClose;
using testing::TempDir;
using tests::support::Scaled;

// A server on a unix socket in a scratch directory.
class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, ServerOptions opt = {}) {
    auto ln = ListenUnix(dir_.Sock());
    ASSERT_TRUE(ln) << ln.error().message();
    server_ = std::make_unique<Server>(std::move(opt), std::move(h));
    server_->Start(std::move(*ln));
  }
  std::unique_ptr<Stream> Connect() {
    auto c = DialUnix(dir_.Sock());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // Sends raw bytes and returns everything up to the server's close.
  std::string Exchange(const std::string& bytes) {
    auto c = Connect();
    if (!c) return "";
    EXPECT_TRUE(c->Write(bytes));
    return ReadUntilClose(*c);
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
};

Handler Echo() {
  return [](ServerRequest& req, ResponseWriter& w) {
    Result<std::string> body = req.ReadBody();
    if (!body) return;
    w.header().Set("X-Method", req.method());
    ASSERT_TRUE(w.Write(std::string(req.path()) + ":" + *body));
  };
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  StartServer(Echo());
  // Three requests in one write, the last asking to close; all three answers come in order.
  std::string out = Exchange(
      "POST /a HTTP/1.1\r\nHost: vmrpc\r\nContent-Length: 3\r\n\r\nonePOST /b HTTP/1.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\nGET /c HTTP/1.1\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nX-Method: POST\r\nContent-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n/a:one"
            "HTTP/1.1 200 OK\r\nX-Method: POST\r\nContent-Length: 6\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n/b:two"
            "HTTP/1.1 200 OK\r\nX-Method: GET\r\nContent-Length: 3\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n/c:");
}

TEST_F(ServerTest, RefusalsCloseTheConnection) {
  StartServer(Echo(), {.max_header_bytes = 2048, .max_body_bytes = 10});
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"declared too large", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"chunked too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(4000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request after the bad one must not be answered: the server closed.
    std::string out = Exchange(c.request + "GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out.substr(0, c.status_line.size()), c.status_line) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(out.find("/next"), std::string::npos);
  }
}

// A request whose connection ends inside the body gets no answer and frees its connection.
TEST_F(ServerTest, RequestCutMidBodyIsAnsweredWithNothing) {
  std::atomic<int> read_failures{0};
  std::atomic<int> write_results{0};
  StartServer([&](ServerRequest& req, ResponseWriter& w) {
    Result<std::string> body = req.ReadBody();
    if (!body) ++read_failures;
    // Even a handler that answers anyway must not put bytes on the wire.
    if (!w.Write("answer")) ++write_results;
  });
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    auto c = Connect();
    ASSERT_TRUE(c);
    std::string req = chunked ? "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"
                              : "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"";
    ASSERT_TRUE(c->Write(req));
    ASSERT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 1; }));
    ASSERT_TRUE(c->CloseWrite());
    EXPECT_EQ(ReadUntilClose(*c), "");
    EXPECT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 0; }));
  }
  EXPECT_EQ(read_failures.load(), 2);
  EXPECT_EQ(write_results.load(), 2);
}

TEST_F(ServerTest, StreamingResponseArrivesAsWritten) {
  std::mutex mu;
  std::condition_variable cv;
  bool go_on = false;
  StartServer([&](ServerRequest&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain");
    ASSERT_TRUE(w.Write("first line\n"));
    ASSERT_TRUE(w.Flush());
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return go_on; });
    ASSERT_TRUE(w.Write("second line\n"));
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /logs HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string got;
  char buf[1024];
  c->SetReadDeadline(Deadline::After(Scaled(5s)));
  while (got.find("first line\n") == std::string::npos) {
    Result<size_t> n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\nb\r\nfirst line\n\r\n"), std::string::npos) << got;
  {
    std::lock_guard<std::mutex> l(mu);
    go_on = true;
  }
  cv.notify_all();
  got += ReadUntilClose(*c);
  EXPECT_NE(got.find("c\r\nsecond line\n\r\n0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(ServerTest, StreamingHandlerSeesClientGone) {
  std::atomic<bool> write_failed{false};
  StartServer([&](ServerRequest&, ResponseWriter& w) {
    std::string line(1024, 'x');
    for (int i = 0; i < 100000; ++i) {
      if (!w.Write(line) || !w.Flush()) {
        write_failed = true;
        return;
      }
    }
  });
  {
    auto c = Connect();
    ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\n\r\n"));
    char buf[100];
    ASSERT_TRUE(c->Read(buf, sizeof buf));
  }  // the client goes away mid-stream
  EXPECT_TRUE(Eventually([&] { return write_failed.load(); }));
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 0; }));
}

TEST_F(ServerTest, ResponseFraming) {
  StartServer([](ServerRequest& req, ResponseWriter& w) {
    if (req.path() == "/empty") {
      w.WriteHeader(204);
    } else if (req.path() == "/declared") {
      w.header().Set("Content-Length", "4");
      ASSERT_TRUE(w.Write("ab"));
      ASSERT_TRUE(w.Flush());
      ASSERT_TRUE(w.Write("cd"));
      EXPECT_FALSE(w.Write("e"));  // beyond the declared length
    } else {
      ASSERT_TRUE(w.Write("body"));
    }
  });
  struct Case {
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      {"HEAD /x HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /empty HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"GET /declared HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nabcd"},
      {"GET /x HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nbody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Exchange(c.request), c.response);
  }
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  StartServer(Echo(), {.idle_timeout = 100ms});
  auto c = Connect();
  ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\n\r\n"));
  std::string out = ReadUntilClose(*c, 5s);
  EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 0; }));
}

TEST_F(ServerTest, AcceptHookRefusesPeers) {
  std::atomic<int> handled{0};
  StartServer([&](ServerRequest&, ResponseWriter&) { ++handled; },
              {.on_accept = [](Stream& s) -> Status {
                TAMS_ASSIGN_OR_RETURN(Credentials who, PeerCredentials(s));
                if (who.uid == geteuid()) return Error(ErrorKind::kPermissionDenied, "no");
                return Ok();
              }});
  auto c = Connect();
  ASSERT_TRUE(c);
  (void)c->Write("GET / HTTP/1.1\r\n\r\n");  // may fail: the server can close first
  EXPECT_EQ(ReadUntilClose(*c), "");
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(ServerTest, ShutdownEndsBlockedConnections) {
  std::atomic<bool> entered{false}, read_returned{false};
  StartServer([&](ServerRequest& req, ResponseWriter&) {
    entered = true;
    (void)req.ReadBody();
    read_returned = true;
  });
  auto c = Connect();
  // A body longer than the server reads ahead: the handler runs and blocks reading the rest.
  ASSERT_TRUE(c->Write("POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" +
                       std::string(300 * 1024, 'a')));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  server_->Shutdown();
  EXPECT_TRUE(read_returned.load());
  EXPECT_EQ(server_->ConnectionCountForTesting(), 0u);
  EXPECT_FALSE(DialUnix(dir_.Sock()));  // the socket file is gone
}

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST_F(ServerTest, StalledRequestsMeetTheirDeadlines) {
  // Each request stops somewhere and stays there; the server must drop it (unanswered, as for
  // a cut request) once its time runs out, and never call the handler.
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a head", "POST / HTTP/1.1\r\nHost: x\r\nContent-Le"},
      {"a head without its body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"},
      {"a body past the read-ahead",
       "POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(300 * 1024, 'a')},
      {"a chunked body without its end",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
  };
  std::atomic<int> answered{0};
  StartServer(
      [&](ServerRequest& req, ResponseWriter& w) {
        if (req.ReadBody()) {
          ++answered;
          (void)w.Write("done");
        }
      },
      {.idle_timeout = 300ms, .read_header_timeout = 300ms, .read_body_timeout = 300ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect();
    ASSERT_TRUE(conn);
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn->Write(c.sent));
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadUntilClose(*conn, 10s), "");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
  EXPECT_EQ(answered.load(), 0);
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 0; }));
}

TEST_F(ServerTest, ConnectionsOverTheLimitAreRefusedAndLoggedOnce) {
  auto sink = std::make_shared<MemoryLogSink>();
  DefaultLogger().SetSink(sink);
  StartServer(Echo(), {.max_connections = 4});
  std::vector<std::unique_ptr<Stream>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect());
    ASSERT_TRUE(held.back()->Write("GET /"));  // half a request line
  }
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 4; }));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The answer comes without a request (a write could fail: the server closes at once).
    auto c = Connect();
    ASSERT_TRUE(c);
    std::string out = ReadUntilClose(*c);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 503") << out;
  }
  // One closes: a new client is served again.
  held[0].reset();
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 3; }));
  std::string out = Exchange("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << out;
  // The held ones were kept, and finish their requests.
  ASSERT_TRUE(held[1]->Write(" HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ReadUntilClose(*held[1]).substr(0, 15), "HTTP/1.1 200 OK");
  size_t logged = 0;
  for (const std::string& line : sink->lines()) {
    if (line.find("connection limit reached") != std::string::npos) ++logged;
  }
  DefaultLogger().SetSink(std::make_shared<FdLogSink>(2));
  EXPECT_EQ(logged, 1u) << sink->text();
}

TEST_F(ServerTest, IdleConnectionsHoldNoThread) {
  std::atomic<int> calls{0};
  // At most 8 workers: on a loaded machine the pool may grow to its limit while the
  // connections come, but never towards one thread per connection.
  constexpr size_t kWorkers = 8;
  StartServer(
      [&](ServerRequest& req, ResponseWriter& w) {
        ++calls;
        (void)req.ReadBody();
        (void)w.Write("ok");
      },
      {.max_workers = kWorkers});
  ASSERT_EQ(Exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
  const size_t before = ThreadCount();
  // Kept-alive connections after an answer, and connections with half a request.
  std::vector<std::unique_ptr<Stream>> conns;
  for (int i = 0; i < 200; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back());
    if (i % 2 == 0) {
      ASSERT_TRUE(conns.back()->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      char buf[256];
      ASSERT_TRUE(conns.back()->Read(buf, sizeof buf));
    } else {
      ASSERT_TRUE(conns.back()->Write("GET / HTTP/1.1\r\nHo"));
    }
  }
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 200; }));
  EXPECT_LE(ThreadCount(), before + kWorkers) << "threads before: " << before;
  // Every one of them is still served.
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(i);
    std::string rest = i % 2 == 0 ? "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"
                                  : "st: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(conns[i]->Write(rest));
    EXPECT_EQ(ReadUntilClose(*conns[i]).substr(0, 12), "HTTP/1.1 200");
  }
  EXPECT_EQ(calls.load(), 1 + 100 + 200);
}

// Resident memory of this process, in bytes.
size_t ResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int n = fscanf(f, "%lu %lu", &size, &resident);
  fclose(f);
  return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST_F(ServerTest, BurstWorkersAndMemoryAreReturned) {
  // 1,000 clients from 64 threads at once, each request held 20 ms by a handler that works in
  // half a MiB: the pool grows towards its 64 workers, and shrinks back to one once the
  // clients are gone, handing the memory they took back to the system.
  StartServer(
      [](ServerRequest& req, ResponseWriter& w) {
        (void)req.ReadBody();
        std::vector<char> work(512 * 1024);
        memset(work.data(), 'x', work.size());
        std::this_thread::sleep_for(20ms);
        (void)w.Write(std::string_view(work.data(), 16 * 1024));
      },
      {.max_workers = 64, .idle_worker_timeout = 300ms});
  ASSERT_EQ(Exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
  base::ReturnFreedMemoryEagerly();  // as the service's entry sets it
  const size_t threads_before = ThreadCount();
  [[maybe_unused]] const size_t rss_before = ResidentBytes();  // unread under sanitizers
  std::atomic<int> answered{0}, next{0};
  std::atomic<size_t> peak_threads{0}, peak_rss{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 64; ++t) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < 1000) {
        auto c = Connect();
        if (!c || !c->Write("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")) continue;
        if (ReadUntilClose(*c).substr(0, 12) == "HTTP/1.1 200") ++answered;
        size_t n = ThreadCount(), r = ResidentBytes();
        for (size_t p = peak_threads.load(); n > p && !peak_threads.compare_exchange_weak(p, n);) {
        }
        for (size_t p = peak_rss.load(); r > p && !peak_rss.compare_exchange_weak(p, r);) {
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), 1000);
  const size_t burst_threads = peak_threads.load() - 64;  // less the clients' own
  EXPECT_GT(burst_threads, threads_before + 8) << "the burst never grew the pool";
  // Idle workers end after 300 ms each, down to the first.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_before; }, 10s))
      << ThreadCount() << " threads, " << threads_before << " before";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory to themselves.
  const size_t grown = peak_rss.load() - rss_before;
  ASSERT_GT(grown, size_t{8} << 20) << "the burst took too little memory to measure";
  EXPECT_TRUE(Eventually([&] { return ResidentBytes() < rss_before + grown / 2; }, 10s))
      << "resident: " << (rss_before >> 20) << " MiB before, " << (peak_rss.load() >> 20)
      << " MiB at the peak, " << (ResidentBytes() >> 20) << " MiB after";
#endif
}

TEST_F(ServerTest, ClosingAnswersHoldNoWorker) {
  // Each refused request is answered and half-closed; its client keeps the connection open.
  // The short wait for that client to close (up to 500 ms each) must not take the only worker
  // from everyone else: a client that comes right after eight of them is served at once. A slow
  // host's tolerance is scaled, and so is the number of refused clients, so that waiting for
  // them one after the other (half a second each) still takes twice the tolerance.
  StartServer(Echo(), {.max_workers = 1});
  std::vector<std::unique_ptr<Stream>> refused;
  const int kRefused = 8 * static_cast<int>(std::ceil(tests::support::TimeScale()));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRefused; ++i) {
    refused.push_back(Connect());
    ASSERT_TRUE(refused.back()->Write("BAD\r\n\r\n"));
  }
  std::string out = Exchange("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(2s));
  for (auto& c : refused) {
    c->SetReadDeadline(Deadline::After(Scaled(5s)));
    char buf[64];
    Result<size_t> n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n >= 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 400");
  }
}

TEST_F(ServerTest, AClientThatNeverReadsLosesItsWorkerAfterTheWriteLimit) {
  // The answer is far larger than the socket buffers, and its client never reads: the write
  // stops making progress and, after write_timeout, the connection is dropped and the only
  // worker serves the next client.
  const std::string big(32 << 20, 'b');
  StartServer(
      [&big](ServerRequest& req, ResponseWriter& w) {
        if (req.path() == "/big") {
          (void)w.Write(big);
          return;
        }
        ASSERT_TRUE(w.Write("ok"));
      },
      {.write_timeout = 300ms, .max_workers = 1});
  auto stuck = Connect();
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->Write("GET /big HTTP/1.1\r\n\r\n"));
  std::string out = Exchange("GET /small HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << out.substr(0, 64);
  // The stuck client's connection was dropped: reading it ends before the whole answer.
  stuck->SetReadDeadline(Deadline::After(10s));
  size_t total = 0;
  char buf[65536];
  for (;;) {
    Result<size_t> n = stuck->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  EXPECT_LT(total, big.size());
}

}  // namespace
}  // namespace base::http

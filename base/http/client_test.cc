/*
 * Tests the HTTP client end to end against servers running in the same process, over Unix sockets
 * and once over loopback TCP. A test starts either a real Server behind a counting listener or a
 * raw server that writes hand-made bytes, then sends requests and checks bodies, errors and
 * connection counts. The fixture holds the socket directory, the accept counter and whichever
 * server is running. A server has to be started before the client's first request, because
 * starting it is what creates the socket the client dials.
 */
#include "base/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/http/socket.h"
#include "base/http/test_util.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

// Counts the connections a listener hands out.
class CountingListener final : public Listener {
 public:
  // Takes ownership of the wrapped listener, but only borrows the counter, which must outlive this
  // object.
  CountingListener(std::unique_ptr<Listener> in, std::atomic<int>* n) : in_(std::move(in)), n_(n) {}
  Result<std::unique_ptr<Stream>> Accept() override {
    auto s = in_->Accept();
    // Failed accepts, such as the one after Close, are not counted.
    if (s) ++*n_;
    return s;
  }
  void Close() override { in_->Close(); }
  std::string Address() const override { return in_->Address(); }

 private:
  std::unique_ptr<Listener> in_;
  std::atomic<int>* n_;
};

// Owns what a test shares with its server. StartServer suits tests of normal behaviour; StartRaw
// suits replies that a correct server would not send. Tests build their own Client from Opts, so
// they can change limits and timeouts first.
class ClientTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, ServerOptions opt = {}) {
    auto ln = ListenUnix(dir_.Sock());
    ASSERT_TRUE(ln) << ln.error().message();
    server_ = std::make_unique<Server>(std::move(opt), std::move(h));
    server_->Start(std::make_unique<CountingListener>(std::move(*ln), &accepted_));
  }

  // A raw server: accepts one connection and runs `fn` on it.
  void StartRaw(std::function<void(Stream&)> fn) {
    auto ln = ListenUnix(dir_.Sock());
    ASSERT_TRUE(ln) << ln.error().message();
    raw_ln_ = std::move(*ln);
    raw_ = std::thread([this, fn] {
      // Connections are served one after another until Accept fails, which lets a test with
      // several cases use a new connection for each. The stream goes out of scope after fn
      // returns, and the client then sees the end of the connection.
      for (;;) {
        auto c = raw_ln_->Accept();
        if (!c) return;
        fn(**c);
      }
    });
  }

  // Closing the listener makes the blocked Accept fail and ends the loop. The join must come after
  // that, or it would wait forever; leaving the thread unjoined would terminate the process.
  ~ClientTest() override {
    if (raw_ln_) raw_ln_->Close();
    if (raw_.joinable()) raw_.join();
  }

  ClientOptions Opts() { return {.dial = UnixDialer(dir_.Sock())}; }

  // Folds failures of the exchange and of reading the body into one Result, so callers cannot tell
  // at which stage an error arose. The body may be at most 1 MiB.
  static Result<std::string> Post(Client& c, std::string body, std::string url = "http://vmrpc") {
    Request r{.method = "POST", .url = std::move(url), .body = std::move(body)};
    TAMS_ASSIGN_OR_RETURN(auto resp, c.Do(std::move(r)));
    return resp->ReadAll(1 << 20);
  }

  TempDir dir_;
  // Declared before server_, so it is destroyed after the server whose listener increments it.
  std::atomic<int> accepted_{0};
  std::unique_ptr<Server> server_;
  std::unique_ptr<Listener> raw_ln_;
  std::thread raw_;
};

// Returns the request body and reports the received host and target in headers, which are set
// before the write because the head precedes the body on the wire.
Handler Echo() {
  return [](ServerRequest& req, ResponseWriter& w) {
    Result<std::string> body = req.ReadBody();
    if (!body) return;
    w.header().Set("X-Host", req.host());
    w.header().Set("X-Target", req.target());
    (void)w.Write(*body);
  };
}

TEST_F(ClientTest, ReusesOneConnection) {
  StartServer(Echo());
  Client c(Opts());
  for (int i = 0; i < 5; ++i) {
    Result<std::string> got = Post(c, "n" + std::to_string(i));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "n" + std::to_string(i));
  }
  // Five sequential posts share one accepted connection, and it is back in the pool after the
  // last.
  EXPECT_EQ(accepted_.load(), 1);
  EXPECT_EQ(c.IdleCountForTesting(), 1u);
}

TEST_F(ClientTest, HostAndTargetFromUrl) {
  StartServer(Echo());
  Client c(Opts());
  struct Case {
    std::string url, host, target;
  };
  // The third URL has a query but no path, so the target gains a slash: "?x=1" is sent as "/?x=1".
  const Case cases[] = {
      {"http://vmrpc", "vmrpc", "/"},
      {"http://docker/v1.43/containers/json?all=true", "docker", "/v1.43/containers/json?all=true"},
      {"http://vcontrol?x=1", "vcontrol", "/?x=1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    auto resp = c.Do({.url = k.url});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->header().Get("X-Host"), k.host);
    EXPECT_EQ((*resp)->header().Get("X-Target"), k.target);
  }
  // An https URL and a target containing a space must both fail; a space would split the request
  // line.
  EXPECT_FALSE(c.Do({.url = "https://x/"}));
  EXPECT_FALSE(c.Do({.url = "http://x/a b"}));
}

TEST_F(ClientTest, IdleLimitAndIdleTimeout) {
  std::atomic<int> inside{0};
  StartServer([&](ServerRequest&, ResponseWriter& w) {
    ++inside;
    // Hold the requests until all four are in, so four connections are open at once.
    Eventually([&] { return inside.load() >= 4; });
    (void)w.Write("ok");
  });
  ClientOptions o = Opts();
  o.max_idle_conns = 2;
  o.idle_conn_timeout = 200ms;
  Client c(o);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] { EXPECT_TRUE(Post(c, "")); });
  }
  for (auto& t : ts) t.join();
  // No handler replies before the fourth request is in, so no connection is free for reuse and
  // four are dialed.
  EXPECT_EQ(accepted_.load(), 4);
  // Of the four connections two fit the idle limit. The 200 ms idle timeout then empties the pool,
  // and the server's count confirms that the sockets were really closed.
  EXPECT_EQ(c.IdleCountForTesting(), 2u);
  EXPECT_TRUE(Eventually([&] { return c.IdleCountForTesting() == 0; }));
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 0; }));
}

TEST_F(ClientTest, ServerClosingIdleConnectionIsNoticed) {
  StartServer(Echo(), {.idle_timeout = 50ms});
  Client c(Opts());
  ASSERT_TRUE(Post(c, "a"));
  // Waits until the server has dropped the connection, so that the next post is certain to meet a
  // dead one in the pool.
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCountForTesting() == 0; }));
  // The pooled connection is dead; a POST (which is never resent) must still go through.
  Result<std::string> got = Post(c, "b");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "b");
  // One connection for "a" and a fresh one for "b".
  EXPECT_EQ(accepted_.load(), 2);
}

TEST_F(ClientTest, ConnectionClosedBeforeAnswerIsEof) {
  StartRaw([](Stream& s) {
    char buf[4096];
    (void)s.Read(buf, sizeof buf);  // take the request, then end without a word
  });
  Client c(Opts());
  Result<std::string> got = Post(c, R"({"jsonrpc":"2.0","id":1,"method":"Stop"})");
  ASSERT_FALSE(got);
  // Not one byte of a response arrived, hence kErrEof and not kErrUnexpectedEof. The tag stays
  // recognisable although the message gains the method and URL.
  EXPECT_TRUE(got.error().Is(kErrEof));
  EXPECT_EQ(got.error().message(), "Post \"http://vmrpc\": EOF");
}

TEST_F(ClientTest, CutBodiesAreErrors) {
  struct Case {
    const char* name;
    std::string response;
    bool ok;
    std::string body;
  };
  // "length" promises 10 bytes and sends 4; "chunked" sends a whole chunk but no terminating zero
  // chunk. "until close" has neither kind of framing, so the end of the connection is its valid
  // end.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", false, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n", false, ""},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Le", false, ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n0123", true, "0123"},
  };
  // Handed to the server thread under a lock: the socket orders the two, but the race checker
  // cannot see that.
  std::mutex mu;
  std::string current;
  StartRaw([&](Stream& s) {
    char buf[4096];
    (void)s.Read(buf, sizeof buf);
    std::string reply;
    {
      std::lock_guard<std::mutex> l(mu);
      reply = current;
    }
    (void)s.Write(reply);
  });
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard<std::mutex> l(mu);
      current = k.response;
    }
    Client c(Opts());
    Result<std::string> got = Post(c, "x");
    ASSERT_EQ(got.has_value(), k.ok) << (got ? *got : got.error().message());
    if (k.ok) {
      EXPECT_EQ(*got, k.body);
    } else {
      // For "cut head" the error comes from Do, for the two cut bodies from ReadAll.
      EXPECT_TRUE(got.error().Is(kErrUnexpectedEof)) << got.error().message();
    }
  }
}

TEST_F(ClientTest, TimeoutCoversTheWholeExchange) {
  std::atomic<bool> stop{false};
  StartRaw([&](Stream& s) {
    char buf[4096];
    (void)s.Read(buf, sizeof buf);
    (void)s.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    Eventually([&] { return stop.load(); }, 10s);
  });
  ClientOptions o = Opts();
  o.timeout = 1s;
  Client c(o);
  auto resp = c.Do({.url = "http://x/"});
  // The head arrives in time, so Do succeeds. The 1 s limit must still be running when ReadAll
  // waits for the other 96 of the 100 bytes.
  ASSERT_TRUE(resp) << resp.error().message();
  Result<std::string> body = (*resp)->ReadAll(1000);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Is(ErrorKind::kTimeout)) << body.error().message();
  // Lets the server callback return, so the join in the fixture's destructor need not wait out its
  // 10 s.
  stop = true;
}

TEST_F(ClientTest, NoServer) {
  Client c(Opts());
  Result<std::string> got = Post(c, "");
  ASSERT_FALSE(got);
  // Nothing listens, so the socket file does not exist and connect reports that.
  EXPECT_EQ(got.error().message(), "Post \"http://vmrpc\": dial unix " + dir_.Sock() +
                                       ": connect: No such file or directory");
}

TEST_F(ClientTest, StreamedBodiesBothWays) {
  StartServer([](ServerRequest& req, ResponseWriter& w) {
    char buf[3];
    for (;;) {
      // Echoes in pieces of at most 3 bytes, flushing after each, so the reply starts before the
      // request body has ended.
      Result<size_t> n = req.body().Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      ASSERT_TRUE(w.Write(std::string_view(buf, *n)));
      ASSERT_TRUE(w.Flush());
    }
  });
  testing::ScriptStream src(std::string(100000, 'q'), 1000);
  Client c(Opts());
  // The request holds a plain pointer to src, which must stay alive while the body is being sent.
  Request r{.method = "PUT", .url = "http://x/upload", .body_reader = &src};
  auto resp = c.Do(std::move(r));
  ASSERT_TRUE(resp) << resp.error().message();
  // The total length is unknown at the first flush, so the reply has to be chunked.
  EXPECT_EQ((*resp)->header().Get("Transfer-Encoding"), "chunked");
  Result<std::string> body = (*resp)->ReadAll(1 << 20);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, std::string(100000, 'q'));
}

TEST_F(ClientTest, StatusLineAndLimits) {
  StartServer([](ServerRequest&, ResponseWriter& w) {
    w.WriteHeader(503);
    (void)w.Write("busy");
  });
  Client c(Opts());
  auto resp = c.Do({.url = "http://vcontrol/sys/shutdown"});
  ASSERT_TRUE(resp);
  // An error status is still a completed exchange: Do succeeds and the caller inspects the code.
  EXPECT_EQ((*resp)->status_code(), 503);
  EXPECT_EQ((*resp)->status(), "503 Service Unavailable");
  // "busy" has 4 bytes, one more than the limit of 3.
  Result<std::string> small = (*resp)->ReadAll(3);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Is(kErrBodyTooLarge));
}

TEST_F(ClientTest, MaxConnsMakesRequestsWait) {
  std::atomic<int> inside{0}, most{0};
  StartServer([&](ServerRequest&, ResponseWriter& w) {
    int now = ++inside;
    int m = most.load();
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends once now is
    // stored or another thread has recorded at least as much.
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    // Keeps handlers overlapping long enough for a third concurrent request to show up in the
    // maximum.
    std::this_thread::sleep_for(20ms);
    // Leaves the count before replying; otherwise a client with its answer could send the next
    // request while this handler still counted.
    --inside;
    (void)w.Write("ok");
  });
  ClientOptions o = Opts();
  o.max_conns = 2;
  Client c(o);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([&] { EXPECT_TRUE(Post(c, "")); });
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(accepted_.load(), 2);
}

TEST_F(ClientTest, TcpLoopback) {
  auto ln = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  // Port 0 lets the system choose a free port. The address must be read before the listener is
  // moved into the server.
  std::string addr = (*ln)->Address();
  Server s({}, Echo());
  s.Start(std::move(*ln));
  Client c({.dial = TcpDialer(addr)});
  Result<std::string> got = Post(c, "over tcp", "http://127.0.0.1/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "over tcp");
}

}  // namespace
}  // namespace base::http

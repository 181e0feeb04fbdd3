// The CONNECT dialer against a scripted proxy on loopback (the request it sends, a refusal, a
// tunnel whose first bytes come with the answer, a proxy that never answers), and the port-80
// reverse proxy with a recording upstream (absolute form with credentials, a bypassed request,
// a request without Host, a closed proxy).
#include "vodu/vnet/proxy/httpproxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/http/client.h"
#include "base/http/socket.h"
#include "tests/support/wait.h"

namespace vodu::vnet::proxy {
namespace {

using namespace std::chrono_literals;
using tests::support::Scaled;

// Accepts one connection, reads the request head, answers `reply` and keeps the connection.
class ScriptedProxy {
 public:
  // The listener is bound before the thread starts, so url() can give the chosen port as soon as
  // the constructor returns. The thread serves a single connection, and each dial in a test
  // therefore needs a proxy of its own.
  explicit ScriptedProxy(std::string reply) : reply_(std::move(reply)) {
    auto ln = base::http::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    t_ = std::thread([this] {
      auto c = ln_->Accept();
      if (!c) return;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(&ch, 1);
        if (!n || *n == 0) return;
        head += ch;
      }
      {
        // Stored before the reply is sent, so a test that has received the answer finds the
        // complete head.
        std::lock_guard<std::mutex> l(mu_);
        head_ = head;
      }
      // An empty reply sends nothing and plays a proxy that accepts the connection and stays
      // silent.
      if (!reply_.empty()) (void)(*c)->Write(reply_);
      char b[64];
      (*c)->SetReadDeadline(base::http::Deadline::After(Scaled(10s)));
      // Keeps the connection open after the reply, until the dialer's side closes it or the read
      // deadline passes. Dropping it right away would end the silent case with a closed connection
      // instead of a timeout.
      while (true) {
        auto n = (*c)->Read(b, sizeof b);
        if (!n || *n == 0) break;
      }
      closed_by_peer_ = true;
    });
  }
  ~ScriptedProxy() {
    // Ends an Accept that is still waiting when no dial came; without this the join would hang.
    ln_->Close();
    t_.join();
  }
  std::string url() const { return "http://u:p@" + ln_->Address(); }
  std::string head() {
    std::lock_guard<std::mutex> l(mu_);
    return head_;
  }
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  std::string reply_;
  std::unique_ptr<base::http::Listener> ln_;
  std::thread t_;
  std::mutex mu_;
  std::string head_;
  std::atomic<bool> closed_by_peer_{false};
};

// Takes the route of real callers: registration, URL parsing, then the dialer found by scheme. The
// context ends with this function, and the stream it returns is usable only because DialContext
// has detached it from the deadline.
base::Result<proxy::StreamPtr> DialThrough(const std::string& url, std::chrono::milliseconds d) {
  RegisterHttpProxyDialers();
  TAMS_ASSIGN_OR_RETURN(proxy::URL u, proxy::ParseURL(url));
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<proxy::Dialer> dialer, proxy::FromURL(u, nullptr));
  auto ctx = proxy::Context::WithDeadline(base::http::Deadline::After(Scaled(d)));
  return dialer->DialContext(ctx.get(), "tcp", "203.0.113.7:443");
}

TEST(HttpProxyDialerTest, TunnelRequestAndFirstBytesWithTheAnswer) {
  // The tunnel's first bytes are written together with the answer's head. A dialer that read the
  // head in larger pieces would swallow some of them, and the loop below would not get all 14.
  ScriptedProxy p("HTTP/1.1 200 Connection established\r\n\r\ngreeting-first");
  auto c = DialThrough(p.url(), 5s);
  ASSERT_TRUE(c) << c.error().message();
  std::string got(14, '\0');
  size_t at = 0;
  // A read may return fewer bytes than asked for, so the greeting is collected until it is
  // complete.
  while (at < got.size()) {
    auto n = (*c)->Read(got.data() + at, got.size() - at);
    ASSERT_TRUE(n && *n > 0);
    at += *n;
  }
  EXPECT_EQ(got, "greeting-first");
  const std::string head = p.head();
  // rfind with position 0 can match only at the start, so this checks a prefix and shows the whole
  // head on failure.
  EXPECT_EQ(head.rfind("CONNECT 203.0.113.7:443 HTTP/1.1\r\nHost: 203.0.113.7:443\r\n", 0), 0u)
      << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: Tamsider/"), std::string::npos) << head;
}

TEST(HttpProxyDialerTest, RefusalsAndSilence) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "proxy CONNECT: 407 Proxy Authentication Required"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "read CONNECT: malformed HTTP response"},
      {"silent", "", "read CONNECT: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh proxy for each case; its destructor joins the thread before the next case starts.
    ScriptedProxy p(c.reply);
    const auto start = std::chrono::steady_clock::now();
    auto conn = DialThrough(p.url(), 500ms);
    ASSERT_FALSE(conn);
    // Compared as a prefix, because the full message goes on with the offending line or the cause
    // of the read error.
    EXPECT_EQ(conn.error().message().rfind(c.error, 0), 0u) << conn.error().message();
    // The silent case has to end through the 500 ms deadline of the dial, well before the proxy's
    // own read deadline of 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(5s));
    if (c.reply.empty()) {
      // The error kind has to survive the added "read CONNECT" text, so that callers can still
      // tell a timeout from a refusal.
      EXPECT_TRUE(conn.error().Is(base::ErrorKind::kTimeout)) << conn.error().message();
    }
  }
}

// The reverse proxy, served with connections of a socket pair, forwarding to a recording
// upstream.
class ReverseProxyTest : public ::testing::Test {
 protected:
  // What one dial saw: the destination and TLS flag passed to the dial hook, and the request head
  // as it arrived there.
  struct Upstream {
    std::string hostport;
    bool tls;
    std::string request;
  };

  std::unique_ptr<httpReverseProxy> Make(const std::string& url,
                                         std::shared_ptr<proxy::PerHost> filter,
                                         proxy::ReverseNameFunc dns = nullptr) {
    auto u = proxy::ParseURL(url);
    EXPECT_TRUE(u);
    ReverseProxyOptions o;
    o.reverse_name = std::move(dns);
    // Replaces the network: each dial gets one end of a socket pair, and a thread plays the server
    // on the other end. The TLS flag is only recorded, and the bytes stay plaintext.
    o.dial = [this](const std::string& hp, bool tls,
                    base::http::Deadline) -> base::Result<proxy::StreamPtr> {
      TAMS_ASSIGN_OR_RETURN(auto pair, base::http::StreamPair());
      std::shared_ptr<base::http::Stream> far = std::move(pair.second);
      // The hook runs on the proxy's own tasks, so the thread list needs the lock.
      std::lock_guard<std::mutex> l(mu_);
      threads_.emplace_back([this, far, hp, tls] {
        std::string req;
        char ch;
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = far->Read(&ch, 1);
          if (!n || *n == 0) return;
          req += ch;
        }
        {
          // Recorded before the answer goes out, so the entry is there once Ask has seen "hello".
          std::lock_guard<std::mutex> l(mu_);
          upstreams_.push_back({hp, tls, req});
        }
        (void)far->Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        // The answer announces this close, so Forward does not keep the upstream and each request
        // leads to a dial and an entry of its own.
        far->Close();
      });
      return std::move(pair.first);
    };
    return newHttpReverseProxy(*u, std::move(filter), std::move(o));
  }
  // Sends `request` on a guest connection to `rp` and returns the answer.
  std::string Ask(httpReverseProxy& rp, const std::string& request,
                  const std::string& local = "203.0.113.7:80") {
    auto pair = base::http::StreamPair();
    EXPECT_TRUE(pair);
    rp.HandleConn(std::move(pair->first), local);
    auto& guest = pair->second;
    guest->SetDeadline(base::http::Deadline::After(Scaled(5s)));
    EXPECT_TRUE(guest->Write(request));
    std::string out;
    char b[512];
    while (true) {
      auto n = guest->Read(b, sizeof b);
      if (!n || *n == 0) break;
      out.append(b, *n);
      // Stops at the expected body. An HTTP/1.1 guest connection may stay open after the answer,
      // and waiting for its end would use up the deadline.
      if (out.find("\r\n\r\nhello") != std::string::npos) break;
    }
    return out;
  }
  std::vector<Upstream> upstreams() {
    std::lock_guard<std::mutex> l(mu_);
    return upstreams_;
  }
  void TearDown() override {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The threads are swapped out under the lock and joined without it, because they take the
      // same lock to record their request and could otherwise never finish.
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  std::mutex mu_;
  std::vector<Upstream> upstreams_;
  std::vector<std::thread> threads_;
};

TEST_F(ReverseProxyTest, RequestsGoToTheProxyInAbsoluteFormOrStraightToBypassedHosts) {
  auto filter = std::make_shared<proxy::PerHost>();
  filter->AddFromString("*.intranet.test");
  auto rp = Make("http://u:p@10.0.0.6:3128", filter);
  const std::string answer =
      Ask(*rp,
          "GET /a/b?c=1 HTTP/1.1\r\nHost: www.example.test\r\nX-Forwarded-For: 1.2.3.4\r\n"
          "Proxy-Authorization: Basic Z3Vlc3Q6Z3Vlc3Q=\r\nAccept: */*\r\n\r\n");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  // Sent after the first answer is complete, which fixes the order of the recorded entries: index
  // 0 is the proxied request and index 1 the bypassed one.
  Ask(*rp, "GET /x HTTP/1.1\r\nHost: git.intranet.test\r\n\r\n");
  (void)rp->Close();
  auto ups = upstreams();
  ASSERT_EQ(ups.size(), 2u);
  // To the proxy: absolute form, its own credentials only, no forwarding headers.
  EXPECT_EQ(ups[0].hostport, "10.0.0.6:3128");
  EXPECT_EQ(ups[0].request.rfind("GET http://www.example.test/a/b?c=1 HTTP/1.1\r\n", 0), 0u)
      << ups[0].request;
  EXPECT_NE(ups[0].request.find("Host: www.example.test\r\n"), std::string::npos);
  EXPECT_NE(ups[0].request.find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  // The guest's own proxy credentials must be gone, not merely joined by the configured ones.
  EXPECT_EQ(ups[0].request.find("Z3Vlc3Q6Z3Vlc3Q="), std::string::npos);
  EXPECT_EQ(ups[0].request.find("X-Forwarded-For"), std::string::npos);
  EXPECT_NE(ups[0].request.find("Accept: */*\r\n"), std::string::npos);
  // Bypassed: straight to the host, origin form, no proxy credentials.
  EXPECT_EQ(ups[1].hostport, "git.intranet.test:80");
  EXPECT_EQ(ups[1].request.rfind("GET /x HTTP/1.1\r\nHost: git.intranet.test\r\n", 0), 0u)
      << ups[1].request;
  EXPECT_EQ(ups[1].request.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(ReverseProxyTest, RequestWithoutHostUsesTheResolvedNameOrTheAddress) {
  // Knows a name for one address only. The empty string for others makes Serve fall back to the
  // address itself.
  proxy::ReverseNameFunc dns = [](const pkg::tcpip::Address& a) {
    return a.String() == "203.0.113.7" ? std::string("www.example.test") : std::string();
  };
  // The URL has no port, so this also covers the default of 443 for "https" and the TLS flag given
  // to the dial hook.
  auto rp = Make("https://10.0.0.6", nullptr, dns);
  Ask(*rp, "GET /p HTTP/1.0\r\n\r\n", "203.0.113.7:80");
  Ask(*rp, "GET /q HTTP/1.0\r\n\r\n", "198.51.100.9:80");
  (void)rp->Close();
  auto ups = upstreams();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].hostport, "10.0.0.6:443");
  EXPECT_TRUE(ups[0].tls);
  EXPECT_EQ(ups[0].request.rfind("GET http://www.example.test/p HTTP/1.1\r\n", 0), 0u)
      << ups[0].request;
  // No name was found, so the address without its port 80 becomes the host. The request leaves as
  // HTTP/1.1 though the guest spoke 1.0.
  EXPECT_EQ(ups[1].request.rfind("GET http://198.51.100.9/q HTTP/1.1\r\n", 0), 0u)
      << ups[1].request;
}

TEST_F(ReverseProxyTest, AClosedProxyClosesWhatItIsHanded) {
  auto rp = Make("http://10.0.0.6:3128", nullptr);
  ASSERT_TRUE(rp->Close());
  auto pair = base::http::StreamPair();
  ASSERT_TRUE(pair);
  rp->HandleConn(std::move(pair->first), "203.0.113.7:80");
  pair->second->SetDeadline(base::http::Deadline::After(Scaled(5s)));
  char b;
  auto n = pair->second->Read(&b, 1);
  // An orderly end is a successful read of zero bytes. A connection left open would fail here with
  // the deadline's error instead.
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u) << "the guest connection was closed";
}

TEST_F(ReverseProxyTest, CloseCutsConnectionsItServes) {
  auto rp = Make("http://10.0.0.6:3128", nullptr);
  auto pair = base::http::StreamPair();
  ASSERT_TRUE(pair);
  // No request is sent, so there is no upstream yet, and Close has just the guest side to cut
  // while the server waits for a request.
  rp->HandleConn(std::move(pair->first), "203.0.113.7:80");
  // The connection is open and idle; Close ends it.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(rp->Close());
  pair->second->SetDeadline(base::http::Deadline::After(Scaled(5s)));
  char b;
  auto n = pair->second->Read(&b, 1);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
}

TEST(BasicAuthTest, Encodings) {
  // The inputs are 19, 2 and 1 bytes long with the colon, which gives 28, 4 and 4 characters. The
  // last two cover one and two padding signs, and the colon keeps the input from ever being empty.
  EXPECT_EQ(basicAuth("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuth("u", ""), "dTo=");
  EXPECT_EQ(basicAuth("", ""), "Og==");
}

}  // namespace
}  // namespace vodu::vnet::proxy

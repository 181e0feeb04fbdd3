// The SOCKS5 exchange against a scripted proxy on loopback: the bytes the client sends for each
// kind of destination and credentials, and the error of each kind of bad answer.
#include "vodu/vnet/proxy/socks/socks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/socket.h"

namespace vodu::vnet::proxy::socks {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One connection: reads what the client sends and answers with the scripted replies. The
// greeting reply comes after the greeting, the auth reply (if any) after the sub-negotiation,
// the request reply after the request.
struct Script {
  Bytes greeting_reply = {5, 0};
  Bytes auth_reply;
  Bytes request_reply = {5, 0, 0, 1, 10, 0, 0, 9, 0x12, 0x34};
  bool stall_after_greeting = false;
};

// Serves a single client on its own thread and records what it sends. The thread alone writes got_
// and sets thread_done_ last; mu_ covers the hand-over of conn_ to the destructor.
class FakeProxy {
 public:
  // Port 0 lets the system pick a free port. The thread starts in the body because Serve uses
  // members declared after thread_, which are initialised by then.
  explicit FakeProxy(Script s) : script_(std::move(s)) {
    auto ln = base::http::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { Serve(); });
  }
  // Both closes come before join, so that a thread waiting in Accept or Read is released and can
  // end.
  ~FakeProxy() {
    ln_->Close();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (conn_) conn_->Close();
    }
    thread_.join();
  }
  std::string Address() const { return ln_->Address(); }
  // Everything the client sent, in order.
  Bytes received() {
    // Once the flag is set got_ no longer changes, so it is read without a lock. The client must
    // have connected and closed its side first, or this waits for Accept or for the proxy's last
    // read.
    thread_done_.wait(false);
    return got_;
  }
  bool accepted() const { return accepted_; }

 private:
  // Records the bytes only when all n have come, so after a true result got_.back() is the last
  // byte of this piece; Exchange relies on that for lengths and types.
  bool ReadN(size_t n) {
    std::string buf(n, '\0');
    size_t at = 0;
    while (at < n) {
      auto r = conn_->Read(buf.data() + at, n - at);
      if (!r || *r == 0) return false;
      at += *r;
    }
    got_.insert(got_.end(), buf.begin(), buf.end());
    return true;
  }
  void Write(const Bytes& b) { (void)conn_->Write(Str(b)); }

  void Serve() {
    auto c = ln_->Accept();
    if (c) {
      accepted_ = true;
      {
        std::lock_guard<std::mutex> l(mu_);
        conn_ = std::move(*c);
      }
      // Keeps a client that goes quiet from holding up the thread, and with it join, for good.
      conn_->SetDeadline(base::http::Deadline::After(std::chrono::seconds(5)));
      Exchange();
    }
    thread_done_ = true;
    thread_done_.notify_all();
  }
  void Exchange() {
    // Of a greeting 5, 1, 0 this takes 5 and 1; the 1 then asks for one method byte more.
    if (!ReadN(2)) return;
    if (!ReadN(got_[1])) return;
    Write(script_.greeting_reply);
    // Waits for the client to hang up instead of going on, which gives the cancel and deadline
    // tests a silent peer.
    if (script_.stall_after_greeting) {
      char b;
      (void)conn_->Read(&b, 1);
      return;
    }
    // A scripted choice of method 2 brings the sub-negotiation: version and name length, name,
    // password length, password. For "user" and "pw" these are reads of 2, 4, 1 and 2 bytes.
    if (script_.greeting_reply.size() == 2 && script_.greeting_reply[1] == 2) {
      if (!ReadN(2)) return;
      if (!ReadN(got_.back())) return;
      if (!ReadN(1)) return;
      if (!ReadN(got_.back())) return;
      Write(script_.auth_reply);
      if (script_.auth_reply.size() < 2 || script_.auth_reply[1] != 0) return;
    }
    // The fourth byte is the address type and sets what follows: 4 + 2 bytes for IPv4, 16 + 2 for
    // IPv6, or a length byte and then name and port, 6 + 2 for "a.test".
    if (!ReadN(4)) return;
    switch (got_.back()) {
      case 1:
        if (!ReadN(6)) return;
        break;
      case 4:
        if (!ReadN(18)) return;
        break;
      case 3:
        if (!ReadN(1)) return;
        if (!ReadN(got_.back() + 2)) return;
        break;
      default:
        return;
    }
    Write(script_.request_reply);
    // Keep the connection until the client is done with it.
    char b;
    (void)conn_->Read(&b, 1);
  }

  Script script_;
  std::unique_ptr<base::http::Listener> ln_;
  std::mutex mu_;
  std::unique_ptr<base::http::Stream> conn_;  // set once, before the exchange
  std::thread thread_;
  Bytes got_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> thread_done_{false};
};

// The lambda shares ownership of the credentials, so they live as long as any copy of the Dialer
// that holds it.
Dialer WithCredentials(Dialer d, std::string user, std::string password) {
  auto up =
      std::make_shared<UsernamePassword>(UsernamePassword{std::move(user), std::move(password)});
  d.AuthMethods = {kAuthMethodNotRequired, kAuthMethodUsernamePassword};
  d.Authenticate = [up](Context* c, base::http::Stream& s, AuthMethod m) {
    return up->Authenticate(c, s, m);
  };
  return d;
}

TEST(SocksTest, ClientBytesPerDestinationAndCredentials) {
  struct Case {
    const char* name;
    bool creds;
    std::string target;
    Bytes want;
  } cases[] = {
      {"no credentials, IPv4",
       false,
       "10.0.0.1:443",
       {5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0x01, 0xbb}},
      {"IPv4-mapped IPv6 gives the IPv4 form",
       false,
       "[::ffff:10.0.0.1]:443",
       {5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0x01, 0xbb}},
      {"IPv6", false, "[2001:db8::1]:80", {5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0,    0,    1,    0,    80}},
      {"a name",
       false,
       "a.test:8080",
       {5, 1, 0, 5, 1, 0, 3, 6, 'a', '.', 't', 'e', 's', 't', 0x1f, 0x90}},
      {"credentials offered, none needed",
       true,
       "10.0.0.1:443",
       {5, 2, 0, 2, 5, 1, 0, 1, 10, 0, 0, 1, 0x01, 0xbb}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy p({});
    Dialer d = NewDialer("tcp", p.Address());
    if (c.creds) d = WithCredentials(d, "u", "p");
    auto ctx = Context::WithDeadline(base::http::Deadline::After(std::chrono::seconds(5)));
    auto conn = d.DialContext(ctx.get(), "tcp", c.target);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->BoundAddr().String(), "10.0.0.9:4660");
    (*conn)->Close();
    EXPECT_EQ(p.received(), c.want);
  }
}

// The script picks method 2, so the client must authenticate. The empty password fails in the
// client before the sub-negotiation is written, so its scripted reply goes unused.
TEST(SocksTest, UserNamePasswordSubNegotiation) {
  struct Case {
    const char* name;
    std::string user, password;
    Bytes auth_reply;
    std::string error;  // empty: success
  } cases[] = {
      {"accepted", "user", "pw", {1, 0}, ""},
      {"refused", "user", "bad", {1, 1}, "username/password authentication failed"},
      {"wrong version", "user", "pw", {5, 0}, "invalid username/password version"},
      {"empty password", "user", "", {1, 0}, "invalid username/password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.greeting_reply = {5, 2};
    s.auth_reply = c.auth_reply;
    FakeProxy p(s);
    Dialer d = WithCredentials(NewDialer("tcp", p.Address()), c.user, c.password);
    auto ctx = Context::WithDeadline(base::http::Deadline::After(std::chrono::seconds(5)));
    auto conn = d.DialContext(ctx.get(), "tcp", "10.0.0.1:443");
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      // The comma operator closes the connection before received waits for the proxy's thread,
      // which would otherwise stay in its last read.
      Bytes got = (conn->get()->Close(), p.received());
      const Bytes sub = {1, static_cast<uint8_t>(c.user.size())};
      ASSERT_GE(got.size(), 6u);
      // The greeting 5, 2, 0, 2 fills the first 4 bytes, so the sub-negotiation starts at offset 4
      // with 1 and the name's length, 4.
      EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 6), sub);
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              "socks connect tcp " + p.Address() + "->10.0.0.1:443: " + c.error);
  }
}

// Each case breaks one step and the client must stop there; the request reply is empty where the
// greeting already fails.
TEST(SocksTest, BadAnswersEndTheDialWithTheirError) {
  struct Case {
    const char* name;
    Bytes greeting_reply;
    Bytes request_reply;
    std::string error;
  } cases[] = {
      {"version 4 greeting", {4, 0}, {}, "unexpected protocol version 4"},
      {"no acceptable methods", {5, 0xff}, {}, "no acceptable authentication methods"},
      {"refused", {5, 0}, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "unknown error connection refused"},
      {"unknown code", {5, 0}, {5, 9, 0, 1, 0, 0, 0, 0, 0, 0}, "unknown error unknown code: 9"},
      {"reserved byte", {5, 0}, {5, 0, 1, 1, 0, 0, 0, 0, 0, 0}, "non-zero reserved field"},
      {"address type", {5, 0}, {5, 0, 0, 7, 0, 0}, "unknown address type 7"},
      {"reply version", {5, 0}, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "unexpected protocol version 4"},
      {"cut reply", {5, 0}, {5, 0, 0, 1, 10}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.greeting_reply = c.greeting_reply;
    s.request_reply = c.request_reply;
    auto p = std::make_unique<FakeProxy>(s);
    const std::string addr = p->Address();
    Dialer d = NewDialer("tcp", addr);
    auto ctx = Context::WithDeadline(base::http::Deadline::After(std::chrono::seconds(5)));
    std::thread closer;
    // The proxy holds the connection after its last write, so the client, with 1 of 6 address and
    // port bytes, would run into its deadline. Destroying the proxy after 200 ms gives it the end
    // of the stream instead.
    if (c.name == std::string("cut reply")) {
      // The proxy goes away after its partial answer.
      closer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.reset();
      });
    }
    auto conn = d.DialContext(ctx.get(), "tcp", "10.0.0.1:443");
    if (closer.joinable()) closer.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "socks connect tcp " + addr + "->10.0.0.1:443: " + c.error);
  }
}

// After the length byte 0 comes the port at once, 0x01, 0xbb, which is 443; the client must read
// just those 2 bytes and accept the empty name.
TEST(SocksTest, FqdnBoundAddressOfLengthZero) {
  Script s;
  s.request_reply = {5, 0, 0, 3, 0, 0x01, 0xbb};
  FakeProxy p(s);
  Dialer d = NewDialer("tcp", p.Address());
  auto conn = d.DialContext(Context::Background().get(), "tcp", "10.0.0.1:443");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->BoundAddr().Name, "");
  EXPECT_EQ((*conn)->BoundAddr().Port, 443);
}

// A wrong network is caught before the proxy is dialed, a bad port after connecting, and a name of
// 256 bytes only once the greeting is answered. An empty error marks texts that contain the
// proxy's port, known only at run time.
TEST(SocksTest, InvalidTargetsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string network, target, error;
    bool contacts_proxy;
  } cases[] = {
      {"port 0", "tcp", "10.0.0.1:0", "socks connect tcp: port number out of range 0", true},
      {"port 65536", "tcp", "10.0.0.1:65536", "socks connect tcp: port number out of range 65536",
       true},
      {"udp", "udp", "10.0.0.1:53", "", false},
      {"long name", "tcp", std::string(256, 'a') + ":80", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy p({});
    Dialer d = NewDialer("tcp", p.Address());
    auto conn = d.DialContext(Context::Background().get(), c.network, c.target);
    ASSERT_FALSE(conn);
    std::string want = c.error;
    if (c.network == "udp") {
      want = "socks connect udp " + p.Address() + "->10.0.0.1:53: network not implemented";
    }
    if (want.empty())
      want = "socks connect tcp " + p.Address() + "->" + c.target + ": FQDN too long";
    EXPECT_EQ(conn.error().message(), want);
    // With no client, Serve is still in Accept and received would not return, so the case ends
    // here.
    if (!c.contacts_proxy) {
      EXPECT_FALSE(p.accepted());
      continue;
    }
    const Bytes got = p.received();
    if (c.name == std::string("long name")) {
      EXPECT_EQ(got, (Bytes{5, 1, 0})) << "only the greeting goes out";
    } else {
      EXPECT_TRUE(got.empty()) << "not a byte is sent for a bad port";
    }
  }
}

// The deadline of 20 seconds lies far beyond the 5 seconds allowed below, so an end within that
// limit shows the cancel at work, not the deadline.
TEST(SocksTest, CancelEndsABlockedExchangeAtOnce) {
  Script s;
  s.greeting_reply = {};
  s.stall_after_greeting = true;
  FakeProxy p(s);
  Dialer d = NewDialer("tcp", p.Address());
  auto ctx = Context::WithDeadline(base::http::Deadline::After(std::chrono::seconds(20)));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto conn = d.DialContext(ctx.get(), "tcp", "10.0.0.1:443");
  canceller.join();
  EXPECT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The proxy sends nothing and would wait up to 5 seconds, so the 300 ms deadline ends the dial.
// The kind must still be kTimeout after wrapping.
TEST(SocksTest, DeadlineEndsASilentProxy) {
  Script s;
  s.greeting_reply = {};
  s.stall_after_greeting = true;
  FakeProxy p(s);
  Dialer d = NewDialer("tcp", p.Address());
  auto ctx = Context::WithDeadline(base::http::Deadline::After(std::chrono::milliseconds(300)));
  auto conn = d.DialContext(ctx.get(), "tcp", "10.0.0.1:443");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(base::ErrorKind::kTimeout)) << conn.error().message();
}

// Opening and closing a listener yields a loopback port on which nothing listens, so the connect
// is refused; its errno must survive the wrapping.
TEST(SocksTest, RefusedProxyPortKeepsItsErrno) {
  auto ln = base::http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string addr = (*ln)->Address();
  (*ln)->Close();
  ln->reset();
  Dialer d = NewDialer("tcp", addr);
  auto conn = d.DialContext(Context::Background().get(), "tcp", "10.0.0.1:443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().sys_errno(), ECONNREFUSED) << conn.error().message();
}

// Values without a text, 9 and 42, must be printed as numbers, and an IPv6 host must get brackets.
TEST(SocksTest, TextsOfCommandsRepliesAndAddresses) {
  EXPECT_EQ(CommandString(Command::kConnect), "socks connect");
  EXPECT_EQ(CommandString(Command::kBind), "socks bind");
  EXPECT_EQ(CommandString(static_cast<Command>(9)), "socks 9");
  EXPECT_EQ(ReplyString(0), "succeeded");
  EXPECT_EQ(ReplyString(8), "address type not supported");
  EXPECT_EQ(ReplyString(42), "unknown code: 42");
  EXPECT_EQ((Addr{.IP = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .Port = 80})
                .String(),
            "[2001:db8::1]:80");
  EXPECT_EQ((Addr{.Name = "a.test", .Port = 1}).String(), "a.test:1");
}

}  // namespace
}  // namespace vodu::vnet::proxy::socks

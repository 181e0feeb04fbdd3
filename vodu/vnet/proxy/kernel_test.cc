// Outbound proxies with the Linux kernel as the guest (curl and nc in a test namespace on a TAP
// device) and real proxies in an "outside" namespace of the test's own: squid with Basic
// authentication (CONNECT tunnels and absolute-form requests from the port-80 reverse proxy),
// stunnel in front of squid for an "https" proxy, tinyproxy, and the SOCKS5 servers microsocks,
// dante and ssh -D. The forwarder's dials run in a third namespace ("service"), whose loopback
// stands for this host's. Needs root; skips otherwise, and per peer when it is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/http/socket.h"
#include "base/log.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/tcpfwd/nat.h"
#include "vodu/vnet/tcpfwd/tcpfwd_test_util.h"

namespace vodu::vnet::proxy {
namespace {

namespace tcpip = pkg::tcpip;
namespace tcp = pkg::tcpip::transport::tcp;
using tcpfwd::testing::ReadFile;
using tcpfwd::testing::Sh;
using tcpfwd::testing::TestNetns;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

bool Have(const std::string& tool) {
  return Sh("command -v " + tool + " >/dev/null 2>&1 || test -x " + tool) == 0;
}

// A test CA and a certificate for the stunnel proxy at 203.0.113.8, made once per run; the
// TLS client trusts the CA through SSL_CERT_FILE (read when its first session is made).
std::string g_certs;

class ProxyKernelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    g_certs = "/tmp/tams-proxy-ca-" + std::to_string(getpid());
    std::filesystem::create_directories(g_certs);
    const std::string d = g_certs;
    std::ofstream(d + "/ext") << "subjectAltName=IP:203.0.113.8\n";
    Sh("cd " + d +
       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
       " -subj /CN=tams-test-ca >/dev/null 2>&1"
       " && openssl req -newkey rsa:2048 -nodes -keyout p.key -out p.csr -subj /CN=203.0.113.8"
       " >/dev/null 2>&1 && openssl x509 -req -in p.csr -CA ca.pem -CAkey ca.key"
       " -CAcreateserial -out p.pem -days 2 -extfile ext >/dev/null 2>&1"
       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout w.key -out w.pem -days 2"
       " -subj /CN=203.0.113.7 >/dev/null 2>&1");
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (!g_certs.empty()) std::filesystem::remove_all(g_certs);
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    for (const char* tool : {"curl", "nc", "python3", "socat", "openssl"}) {
      if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    svc_ = std::make_unique<TestNetns>("ps");
    out_ = std::make_unique<TestNetns>("po");
    ASSERT_TRUE(svc_->ok() && out_->ok());
    ASSERT_EQ(svc_->Ip("link add v0 type veth peer name v1 netns " + out_->name()), 0);
    ASSERT_EQ(svc_->Ip("addr add 203.0.113.1/24 dev v0"), 0);
    ASSERT_EQ(svc_->Ip("link set v0 up"), 0);
    for (const char* a : {"203.0.113.7", "203.0.113.8", "203.0.113.9", "203.0.113.10"}) {
      ASSERT_EQ(out_->Ip(std::string("addr add ") + a + "/24 dev v1"), 0);
    }
    ASSERT_EQ(out_->Ip("link set v1 up"), 0);
    dir_ = "/tmp/tams-proxy-" + std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/www");
    Sh("chmod 777 " + dir_);
    std::ofstream(dir_ + "/www/x.txt") << "hello from the outside\n";
    // The destinations: plain HTTP on 80 and 8080, TLS on 443, a server that speaks first and
    // one that answers only after the client's half-close.
    Bg(*out_, "cd " + dir_ + "/www && exec python3 -m http.server --bind 203.0.113.7 80");
    Bg(*out_, "cd " + dir_ + "/www && exec python3 -m http.server --bind 203.0.113.7 8080");
    Bg(*out_, "exec openssl s_server -quiet -accept 203.0.113.7:443 -www -cert " + g_certs +
                  "/w.pem -key " + g_certs + "/w.key");
    Bg(*out_,
       "exec socat TCP-LISTEN:443,bind=203.0.113.9,reuseaddr,fork "
       "SYSTEM:'echo greeting-first; sleep 2'");
    Bg(*out_,
       "exec socat -t 5 TCP-LISTEN:443,bind=203.0.113.10,reuseaddr,fork "
       "SYSTEM:'read l; sleep 0.5; echo answered-$l'");
    for (const char* hp : {"203.0.113.7 80", "203.0.113.7 8080", "203.0.113.7 443",
                           "203.0.113.9 443", "203.0.113.10 443"}) {
      ASSERT_TRUE(WaitPort(*out_, hp)) << hp;
    }

    tcpip::stack::Options o;
    o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol};
    o.TransportProtocols = {tcp::NewProtocol({.processors = 2})};
    s_ = tcpip::stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, std::make_shared<tests::guestlink::GuestMACLink>(gl_->link())));
    ASSERT_FALSE(s_->AddProtocolAddress(
        1, {tcpip::header::IPv4ProtocolNumber, {tests::guestlink::StackIPv4(), 24}}));
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    s_->SetRouteTable(
        {{tcpip::AddressWithPrefix{tcpip::AddrFrom4({0, 0, 0, 0}), 0}.Subnet(), {}, 1}});
  }

  void TearDown() override {
    if (s_) s_->SetTransportProtocolHandler(6, nullptr);
    fwd_.reset();
    if (s_) {
      s_->Close();
      s_->Wait();
    }
    s_.reset();
    out_.reset();
    svc_.reset();
    gl_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The forwarder with the given `network_proxy` and host settings, made inside the service
  // namespace, and its first refresh there.
  void StartForwarder(const std::string& network_proxy, vzf::SwextProxySettings settings = {}) {
    SetProxy(network_proxy);
    {
      base::MutexLock l(&mu_);
      settings_ = std::move(settings);
    }
    tcpfwd::TcpForwarderOptions opts;
    opts.host_nat4 = pellitonaddr::HostNatIP4();
    opts.host_nat6 = pellitonaddr::HostNatIP6();
    opts.dial_timeout = std::chrono::seconds(8);
    opts.proxy.get_settings = [this](bool) -> base::Result<vzf::SwextProxySettings> {
      base::MutexLock l(&mu_);
      return settings_;
    };
    opts.proxy.settings_changes = &tokens_;
    opts.proxy.get_config = [this] {
      auto c = std::make_shared<vmconfig::VmConfig>();
      base::MutexLock l(&mu_);
      c->NetworkProxy = network_proxy_;
      return std::shared_ptr<const vmconfig::VmConfig>(c);
    };
    opts.proxy.config_changes = &changes_;
    // The service namespace has no name server: a bypassed request for www.example.test goes
    // where the guest's own resolution put that name.
    if (map_example_name_)
      opts.proxy.reverse_proxy_dial = [](const std::string& hostport, bool tls,
                                         base::http::Deadline d) -> base::Result<proxy::StreamPtr> {
        std::string target = hostport;
        if (target.rfind("www.example.test:", 0) == 0) {
          target = "203.0.113.7" + target.substr(target.find(':'));
        }
        if (tls) return base::Error(base::ErrorKind::kUnimplemented, "no TLS in this test hook");
        return base::http::DialTcp(target, d);
      };
    base::Result<std::unique_ptr<tcpfwd::TcpForwarder>> f =
        base::Error(base::ErrorKind::kUnknown, "");
    ASSERT_TRUE(svc_->Run([&] { f = tcpfwd::NewTcpForwarder(s_.get(), opts); }));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fwd_ = std::move(*f);
    s_->SetTransportProtocolHandler(6, fwd_->HandlerFunc());
    ASSERT_TRUE(Refresh());
  }
  base::Status Refresh() {
    base::Status st = base::Ok();
    svc_->Run([&] { st = fwd_->proxyManager()->Refresh(); });
    return st;
  }
  void SetProxy(const std::string& v) {
    base::MutexLock l(&mu_);
    network_proxy_ = v;
  }

  // Starts `cmd` in the background in `ns`; the namespace's end kills it.
  void Bg(const TestNetns& ns, const std::string& cmd) {
    const std::string log = dir_ + "/bg" + std::to_string(bg_++) + ".log";
    ns.Exec("sh -c \"" + Escape(cmd) + "\" >" + log + " 2>&1 &");
  }
  static std::string Escape(const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') o += '\\';
      o += c;
    }
    return o;
  }
  bool WaitPort(const TestNetns& ns, const std::string& host_port) {
    return tests::support::Eventually(
        [&] { return ns.Exec("nc -z -w 1 " + host_port + " 2>/dev/null") == 0; },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
  }
  // Runs `cmd` in the guest; its exit status and what it printed.
  std::pair<int, std::string> Guest(const std::string& cmd) {
    const std::string out = dir_ + "/guest" + std::to_string(runs_++) + ".out";
    const int rc = gl_->ns().Exec("sh -c '{ " + cmd + "; } > " + out + " 2>&1'");
    std::string text = ReadFile(out);
    std::remove(out.c_str());
    return {WEXITSTATUS(rc), text};
  }

  // squid on 203.0.113.8:3128 and 127.0.0.1:3128 with Basic authentication (user u, password
  // p), logging method, URL, user and User-Agent of every request to access.log.
  bool StartSquid() {
    if (!Have("squid") || !Have("/usr/lib/squid/basic_ncsa_auth") || !Have("htpasswd")) {
      return false;
    }
    Sh("htpasswd -b -c " + dir_ + "/passwd u p >/dev/null 2>&1 && chmod 644 " + dir_ + "/passwd");
    std::ofstream(dir_ + "/squid.conf")
        << "http_port 203.0.113.8:3128\nhttp_port 127.0.0.1:3128\n"
        << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << dir_ << "/passwd\n"
        << "auth_param basic realm tams\nacl authed proxy_auth REQUIRED\n"
        << "http_access allow authed\nhttp_access deny all\n"
        << "logformat tams %rm %ru user=%un ua=\"%{User-Agent}>h\"\n"
        << "access_log stdio:" << dir_ << "/access.log tams\n"
        << "cache_log " << dir_ << "/cache.log\npid_filename " << dir_ << "/squid.pid\n"
        << "cache deny all\ncache_mem 4 MB\ncoredump_dir " << dir_ << "\n"
        << "visible_hostname tams-test\ndns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n";
    Bg(*out_, "exec squid -N -f " + dir_ + "/squid.conf");
    return WaitPort(*out_, "203.0.113.8 3128");
  }
  std::string AccessLog() {
    // squid writes its log lines in buffered blocks; a reconfigure-free way to read them is to
    // wait a little for the flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The readiness probes (connections without a request) leave lines of their own.
    std::istringstream in(ReadFile(dir_ + "/access.log"));
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.find("transaction-end-before-headers") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  base::Mutex mu_;
  std::string network_proxy_ TAMS_GUARDED_BY(mu_) = "auto";
  vzf::SwextProxySettings settings_ TAMS_GUARDED_BY(mu_);
  base::Queue<base::Token> tokens_{1};
  syncx::Broadcaster<vmconfig::VmConfigChange> changes_;

  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<TestNetns> svc_, out_;
  std::unique_ptr<tcpip::stack::Stack> s_;
  std::unique_ptr<tcpfwd::TcpForwarder> fwd_;
  std::string dir_;
  int bg_ = 0, runs_ = 0;
  bool map_example_name_ = false;
};

const char kBody[] = "hello from the outside\n";

// HTTPS through a CONNECT tunnel with the credentials and the service's User-Agent, plain HTTP
// in absolute form through the reverse proxy, other ports directly.
TEST_F(ProxyKernelTest, SquidCarriesTunnelsAndAbsoluteFormWithCredentials) {
  if (!StartSquid()) GTEST_SKIP() << "squid (with basic_ncsa_auth and htpasswd) is not usable";
  StartForwarder("http://u:p@203.0.113.8:3128");
  auto [rc1, https] = Guest("curl -sS -k -m 10 -o /dev/null -w %{http_code} https://203.0.113.7/");
  EXPECT_EQ(rc1, 0) << https;
  EXPECT_EQ(https, "200");
  auto [rc2, http] = Guest("curl -sS -m 10 http://203.0.113.7/x.txt");
  EXPECT_EQ(rc2, 0) << http;
  EXPECT_EQ(http, kBody);
  auto [rc3, direct] = Guest("curl -sS -m 10 http://203.0.113.7:8080/x.txt");
  EXPECT_EQ(rc3, 0) << direct;
  EXPECT_EQ(direct, kBody);
  const std::string log = AccessLog();
  EXPECT_NE(log.find("CONNECT 203.0.113.7:443 user=u ua=\"Tamsider/"), std::string::npos) << log;
  EXPECT_NE(log.find("GET http://203.0.113.7/x.txt user=u ua=\"curl/"), std::string::npos) << log;
  EXPECT_EQ(log.find(":8080"), std::string::npos) << log;
}

// A proxy that refuses the credentials: the guest's SYN goes unanswered (no reset), and the log
// says why.
TEST_F(ProxyKernelTest, RefusedCredentialsDropTheSynWithoutAReset) {
  if (!StartSquid()) GTEST_SKIP() << "squid is not usable";
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::DefaultLogger().SetSink(sink);
  StartForwarder("http://u:wrong@203.0.113.8:3128");
  auto [rc, out] = Guest("curl -sS -k --connect-timeout 3 -m 5 https://203.0.113.7/");
  base::DefaultLogger().SetSink(base::StderrLogSink());
  EXPECT_EQ(rc, 28) << "a time-out, not a refusal: " << out;
  const std::string text = sink->text();
  EXPECT_NE(text.find("proxy CONNECT: 407 Proxy Authentication Required"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("wrong"), std::string::npos) << "no credential in the log";
}

// Exceptions send the same requests directly: by network, and by a name the guest resolved.
TEST_F(ProxyKernelTest, BypassedDestinationsGoDirect) {
  if (!StartSquid()) GTEST_SKIP() << "squid is not usable";
  struct Case {
    const char* name;
    std::string exception;
    std::string host;  // as the guest writes it
  } cases[] = {
      {"network", "203.0.113.0/24", "203.0.113.7"},
      {"zone of a resolved name", "*.example.test", "www.example.test"},
  };
  map_example_name_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartForwarder("http://u:p@203.0.113.8:3128", {.ExceptionsList = {c.exception}});
    fwd_->proxyManager()->SetDnsServer([](const tcpip::Address& a) {
      return a.String() == "203.0.113.7" ? std::string("www.example.test") : std::string();
    });
    const std::string resolve =
        " --resolve " + c.host + ":80:203.0.113.7 --resolve " + c.host + ":443:203.0.113.7 ";
    auto [rc1, http] = Guest("curl -sS -m 10" + resolve + "http://" + c.host + "/x.txt");
    EXPECT_EQ(rc1, 0) << http;
    EXPECT_EQ(http, kBody);
    auto [rc2, https] = Guest("curl -sS -k -m 10 -o /dev/null -w %{http_code}" + resolve +
                              "https://" + c.host + "/");
    EXPECT_EQ(rc2, 0) << https;
    EXPECT_EQ(https, "200");
    s_->SetTransportProtocolHandler(6, nullptr);
    fwd_.reset();
  }
  EXPECT_EQ(AccessLog(), "") << "nothing went through squid";
}

// A refresh that fails (an unknown scheme) leaves the previous proxy working.
TEST_F(ProxyKernelTest, FailedRefreshKeepsThePreviousProxy) {
  if (!StartSquid()) GTEST_SKIP() << "squid is not usable";
  StartForwarder("http://u:p@203.0.113.8:3128");
  SetProxy("gopher://203.0.113.8:70");
  base::Status st = Refresh();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proxy: unknown scheme: gopher");
  auto [rc, http] = Guest("curl -sS -m 10 http://203.0.113.7/x.txt");
  EXPECT_EQ(rc, 0) << http;
  EXPECT_EQ(http, kBody);
  auto [rc2, https] = Guest("curl -sS -k -m 10 -o /dev/null -w %{http_code} https://203.0.113.7/");
  EXPECT_EQ(https, "200");
  const std::string log = AccessLog();
  EXPECT_NE(log.find("GET http://203.0.113.7/x.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 203.0.113.7:443"), std::string::npos) << log;
}

// The HTTP proxies: squid, squid behind stunnel (an "https" proxy with a test CA), tinyproxy.
// Through each: HTTPS, plain HTTP, a server that speaks first (no byte lost), and a client that
// half-closes before the server answers.
TEST_F(ProxyKernelTest, HttpProxiesCarryEveryKindOfStream) {
  const bool squid = StartSquid();
  bool stunnel = false, tinyproxy = false;
  if (squid && Have("stunnel4")) {
    std::ofstream(dir_ + "/stunnel.conf")
        << "foreground = yes\npid =\n[p]\naccept = 203.0.113.8:3129\nconnect = 127.0.0.1:3128\n"
        << "cert = " << g_certs << "/p.pem\nkey = " << g_certs << "/p.key\n";
    Bg(*out_, "exec stunnel4 " + dir_ + "/stunnel.conf");
    stunnel = WaitPort(*out_, "203.0.113.8 3129");
  }
  if (Have("tinyproxy")) {
    std::ofstream(dir_ + "/tinyproxy.conf")
        << "User nobody\nGroup nogroup\nPort 8888\nListen 203.0.113.8\nTimeout 60\n"
        << "LogLevel Info\nLogFile \"" << dir_ << "/tinyproxy.log\"\nMaxClients 20\n"
        << "Allow 203.0.113.0/24\nConnectPort 443\n";
    Bg(*out_, "exec tinyproxy -d -c " + dir_ + "/tinyproxy.conf");
    tinyproxy = WaitPort(*out_, "203.0.113.8 8888");
  }
  struct Case {
    const char* name;
    bool usable;
    std::string url;
    // The half-closing client's answer: lost through squid and tinyproxy, which end a tunnel
    // at the client's end of data; kept through stunnel, to which that end is not passed on.
    bool answer_after_half_close;
  } cases[] = {
      {"direct", true, "none", true},
      {"squid", squid, "http://u:p@203.0.113.8:3128", false},
      {"squid behind stunnel", stunnel, "https://u:p@203.0.113.8:3129", true},
      {"tinyproxy", tinyproxy, "http://203.0.113.8:8888", false},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.usable) {
      std::printf("skipping %s: not usable here\n", c.name);
      continue;
    }
    ran++;
    StartForwarder(c.url);
    auto [rc1, https] =
        Guest("curl -sS -k -m 10 -o /dev/null -w %{http_code} https://203.0.113.7/");
    EXPECT_EQ(https, "200") << rc1;
    auto [rc2, http] = Guest("curl -sS -m 10 http://203.0.113.7/x.txt");
    EXPECT_EQ(http, kBody) << rc2;
    auto [rc3, greeting] = Guest("nc -w 3 203.0.113.9 443 </dev/null");
    EXPECT_EQ(greeting, "greeting-first\n") << rc3;
    auto [rc4, answer] = Guest("printf \"ping\\n\" | nc -N -w 5 203.0.113.10 443");
    if (c.answer_after_half_close) {
      EXPECT_EQ(answer, "answered-ping\n") << rc4;
    } else {
      std::printf("half-close through %s: [%s]\n", c.name, answer.c_str());
    }
    s_->SetTransportProtocolHandler(6, nullptr);
    fwd_.reset();
  }
  if (ran == 1) GTEST_SKIP() << "no HTTP proxy is usable";
  if (stunnel) {
    const std::string log = AccessLog();
    // Through stunnel, squid sees the requests arrive from its own loopback.
    EXPECT_NE(log.find("CONNECT 203.0.113.9:443 user=u"), std::string::npos) << log;
  }
}

// The SOCKS5 servers: microsocks with user name and password, dante and ssh -D without; every
// port goes through them. Wrong credentials fail with the server's refusal.
TEST_F(ProxyKernelTest, SocksServersCarryEveryPort) {
  struct Peer {
    const char* name;
    std::string url;
    bool usable = false;
  };
  std::vector<Peer> peers;
  if (Have("microsocks")) {
    Bg(*out_, "exec microsocks -i 203.0.113.8 -p 1080 -u u -P p");
    peers.push_back(
        {"microsocks", "socks5://u:p@203.0.113.8:1080", WaitPort(*out_, "203.0.113.8 1080")});
  }
  if (Have("danted")) {
    std::ofstream(dir_ + "/danted.conf")
        << "logoutput: " << dir_ << "/danted.log\ninternal: 203.0.113.8 port = 1081\n"
        << "external: v1\nclientmethod: none\nsocksmethod: none\nuser.privileged: root\n"
        << "user.unprivileged: nobody\nclient pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    Bg(*out_, "exec danted -f " + dir_ + "/danted.conf");
    peers.push_back({"dante", "socks5h://203.0.113.8:1081", WaitPort(*out_, "203.0.113.8 1081")});
  }
  if (Have("/usr/sbin/sshd") && Have("ssh") && Have("ssh-keygen")) {
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/hk && ssh-keygen -q -t ed25519 -N '' -f " +
       dir_ + "/ck && cp " + dir_ + "/ck.pub " + dir_ + "/ak && mkdir -p /run/sshd");
    std::ofstream(dir_ + "/sshd.conf")
        << "ListenAddress 203.0.113.8:22\nHostKey " << dir_ << "/hk\nAuthorizedKeysFile " << dir_
        << "/ak\nPermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile " << dir_
        << "/sshd.pid\nAllowTcpForwarding yes\n";
    Bg(*out_, "exec /usr/sbin/sshd -D -e -f " + dir_ + "/sshd.conf");
    bool up = WaitPort(*out_, "203.0.113.8 22");
    if (up) {
      Bg(*svc_, "exec ssh -N -D 127.0.0.1:10800 -i " + dir_ +
                    "/ck -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                    " -o BatchMode=yes root@203.0.113.8");
      up = WaitPort(*svc_, "127.0.0.1 10800");
    }
    peers.push_back({"ssh -D", "socks5://127.0.0.1:10800", up});
  }
  int ran = 0;
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    if (!p.usable) {
      std::printf("skipping %s: did not start\n", p.name);
      continue;
    }
    ran++;
    StartForwarder(p.url);
    auto [rc1, http] = Guest("curl -sS -m 10 http://203.0.113.7/x.txt");
    EXPECT_EQ(http, kBody) << rc1;
    auto [rc2, other] = Guest("curl -sS -m 10 http://203.0.113.7:8080/x.txt");
    EXPECT_EQ(other, kBody) << rc2;
    auto [rc3, https] =
        Guest("curl -sS -k -m 10 -o /dev/null -w %{http_code} https://203.0.113.7/");
    EXPECT_EQ(https, "200") << rc3;
    auto [rc4, greeting] = Guest("nc -w 3 203.0.113.9 443 </dev/null");
    EXPECT_EQ(greeting, "greeting-first\n") << rc4;
    s_->SetTransportProtocolHandler(6, nullptr);
    fwd_.reset();
  }
  if (ran == 0) GTEST_SKIP() << "no SOCKS server is usable";
  if (!peers.empty() && peers[0].usable && std::string(peers[0].name) == "microsocks") {
    auto sink = std::make_shared<base::MemoryLogSink>();
    base::DefaultLogger().SetSink(sink);
    StartForwarder("socks5://u:bad@203.0.113.8:1080");
    auto [rc, out] = Guest("curl -sS --connect-timeout 3 -m 5 http://203.0.113.7:8080/x.txt");
    base::DefaultLogger().SetSink(base::StderrLogSink());
    EXPECT_EQ(rc, 28) << out;
    EXPECT_NE(sink->text().find("username/password authentication failed"), std::string::npos)
        << sink->text();
  }
}

}  // namespace
}  // namespace vodu::vnet::proxy

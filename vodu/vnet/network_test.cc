// The network set-up and the guest dials against a second stack that plays the guest on the
// VM's end of the socket pair (its own datagram link, the VM's MAC and addresses).
#include "vodu/vnet/network.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/socket.h"
#include "base/log.h"
#include "base/mutex.h"
#include "pkg/log/log.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/arp/arp.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/stackconn/udp.h"
#include "vodu/vnet/testutil/guest_stack.h"

namespace vodu::vnet {
namespace {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;
namespace addr = pellitonaddr;
using namespace std::chrono_literals;

using testutil::GuestStack;

// Looks the interface up with at(), so it has to exist: call this only before Close, which leaves
// NICInfo empty.
uint32_t NICMTU(Network& n) { return n.Stack()->NICInfo().at(Network::kNIC).MTU; }

TEST(NetworkTest, LinkMTUAndEndpointMTUFollowTheRequest) {
  struct Case {
    uint32_t mtu;
    uint32_t endpoint_mtu;
  };
  // At 1500 both values agree. The two larger requests keep their LinkMTU, but the endpoint gives
  // up 18 bytes: 1501 - 18 = 1483 and 65535 - 18 = 65517.
  for (const Case& c : {Case{1500, 1500}, Case{1501, 1483}, Case{65535, 65517}}) {
    SCOPED_TRACE(c.mtu);
    base::Result<Started> st = StartUnixgramPair(c.mtu);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->network->LinkMTU(), c.mtu);
    EXPECT_EQ(NICMTU(*st->network), c.endpoint_mtu);
    EXPECT_TRUE(st->vm_end.valid());
    // The stack holds the gateway addresses only, as host addresses (and, as every IPv4
    // endpoint, the limited broadcast address).
    auto info = st->network->Stack()->NICInfo().at(Network::kNIC);
    std::vector<std::string> addrs;
    for (const auto& a : info.ProtocolAddresses) addrs.push_back(a.address_with_prefix.String());
    EXPECT_THAT(addrs, ::testing::ElementsAre("198.19.248.1/32", "255.255.255.255/32",
                                              "fd07:b51a:cc66:f0::1/128"));
    // The interface must take in packets for addresses it does not hold, such as the host NAT
    // address, or they could not be forwarded.
    EXPECT_TRUE(info.Flags.Promiscuous);
    EXPECT_EQ(info.LinkAddress, addr::GatewayMAC());
  }
}

// The statistics records: every NIC and network endpoint has its record filled in, and the IP
// layers pair their counters with the stack-wide ones, IPv4 and IPv6 with the same IP record.
TEST(NetworkTest, StatisticsRecordsAreFilledAndShared) {
  base::Result<Started> st = StartUnixgramPair(1500);
  ASSERT_TRUE(st) << st.error().message();
  stack::Stack* s = st->network->Stack();
  // Counts the slots of a record that hold no counter. A callback may carry a counter slot or a
  // map slot, so each pointer is tested before it is followed.
  const auto missing = [](auto record) {
    int n = 0;
    tcpip::ForEachCounter(
        record, [&](const std::string&, tcpip::StatCounter** c, tcpip::IntegralStatCounterMap** m) {
          if ((c && !*c) || (m && !*m)) n++;
        });
    return n;
  };
  const tcpip::Stats stats = s->Stats();
  EXPECT_EQ(missing(stats), 0);
  stack::NICInfo info = s->NICInfo().at(Network::kNIC);
  EXPECT_EQ(missing(info.Stats), 0);
  EXPECT_EQ(info.Stats.Rx.Packets, s->NICInfo().at(Network::kNIC).Stats.Rx.Packets)
      << "each copy of the NIC's record shares its counters";
  ASSERT_EQ(info.NetworkStats.size(), 3u);
  for (tcpip::NetworkProtocolNumber p :
       {tcpip::header::IPv4ProtocolNumber,
        tcpip::NetworkProtocolNumber{tcpip::header::IPv6ProtocolNumber}}) {
    SCOPED_TRACE(p);
    auto ep = s->GetNetworkEndpoint(Network::kNIC, p);
    ASSERT_TRUE(ep && *ep);
    // The two endpoint classes are separate types, so each branch casts to its own and leaves its
    // counter pair here for the common checks after it.
    const tcpip::MultiCounterStat* received = nullptr;
    if (p == tcpip::header::IPv4ProtocolNumber) {
      auto* v4 = dynamic_cast<pkg::tcpip::network::ipv4::endpoint*>(ep->get());
      ASSERT_NE(v4, nullptr);
      EXPECT_EQ(missing(v4->stats().localStats.IP), 0);
      received = &v4->stats().ip.PacketsReceived;
    } else {
      auto* v6 = dynamic_cast<pkg::tcpip::network::ipv6::endpoint*>(ep->get());
      ASSERT_NE(v6, nullptr);
      EXPECT_EQ(missing(v6->stats().localStats.IP), 0);
      received = &v6->stats().ip.PacketsReceived;
    }
    // This compares counter pointers, not counts: equal counts would not prove that a packet seen
    // by the endpoint also shows in the stack's record. The first of the pair is the endpoint's
    // own counter and must be a different one, or a packet would count twice in the same place.
    EXPECT_EQ(received->CountersForTesting().second, stats.IP.PacketsReceived)
        << "the stack-wide IP record";
    EXPECT_NE(received->CountersForTesting().first, stats.IP.PacketsReceived);
  }
  auto* arp = dynamic_cast<pkg::tcpip::network::arp::Stats*>(info.NetworkStats.at(0x0806));
  ASSERT_NE(arp, nullptr);
  EXPECT_EQ(missing(arp->localStats), 0);
  ASSERT_EQ(arp->arp.size(), 12u);
  // Entry 0 pairs the received packets and entry 11 the outgoing replies; with the size check, a
  // missing or shifted entry shows at one of the two ends.
  EXPECT_EQ(arp->arp.at(0).CountersForTesting().first, arp->localStats.PacketsReceived);
  EXPECT_EQ(arp->arp.at(0).CountersForTesting().second, stats.ARP.PacketsReceived);
  EXPECT_EQ(arp->arp.at(11).CountersForTesting().second, stats.ARP.OutgoingRepliesSent);
}

TEST(NetworkTest, CloseIsIdempotentAndEndsTheStack) {
  base::Result<Started> st = StartUnixgramPair(1500);
  ASSERT_TRUE(st);
  // The bridge gives Close more than the NAT link to end. The descriptor is duplicated because the
  // UniqueFd passed in owns it, while vm_end keeps and later closes its own.
  ASSERT_TRUE(st->network->Bridges().AddHostBridgeFd(base::UniqueFd(dup(st->vm_end.get()))));
  st->network->Close();
  st->network->Close();
  EXPECT_TRUE(st->network->Stack()->NICInfo().empty());
  auto d = st->network->DialVsock(2049);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "dial vsock:2049: no socket dialer installed");
}

// Keeps the lines the service logger writes.
class LineSink final : public base::LogSink {
 public:
  // Lines may come from threads other than the test's, hence the lock. The text is copied, as a
  // view need not stay valid after the call.
  void Write(std::string_view line) override {
    base::MutexLock lock(&mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    base::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ TAMS_GUARDED_BY(mu_);
};

TEST(NetworkTest, StackMessagesReachTheServiceLogAtDebugLevel) {
  base::Result<Started> st = StartUnixgramPair(1500);
  ASSERT_TRUE(st);
  base::Logger& logger = base::DefaultLogger();
  // The default logger is shared by the whole process, so its level is kept here and put back
  // before the assertions on the captured lines, which may leave the test early.
  const base::LogLevel was = logger.level();
  auto sink = std::make_shared<LineSink>();
  logger.SetSink(sink);
  // At the service's usual level a stack warning stays out of its log ...
  logger.SetLevel(base::LogLevel::kInfo);
  pkg::log::Warningf("stack warning %d", 1);
  // ... and at debug level it is there, with its level in the stack and its source.
  logger.SetLevel(base::LogLevel::kDebug);
  pkg::log::Warningf("stack warning %d", 2);
  logger.SetLevel(was);
  logger.SetSink(nullptr);
  st->network->Close();
  std::vector<std::string> lines;
  for (const std::string& l : sink->lines()) {
    if (l.find("stack warning") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(sink->lines());
  EXPECT_THAT(lines[0], ::testing::HasSubstr("stack warning 2"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("stackLevel=Warning"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("network_test.cc:"));
}

// Joins a Network and a guest stack over the two ends of one socket pair. The Network's stack runs
// on clock_, so its retry waits pass when a test calls Advance, while the threads themselves still
// need real time to run.
class GuestDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<tcpip::FakeClock>();
    base::Result<Started> st = StartUnixgramPair(1500, {.stack_clock = clock_});
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    guest_ = std::make_unique<GuestStack>(std::move(st->vm_end));
  }
  void TearDown() override {
    guest_.reset();
    net_.reset();
  }
  base::Result<std::unique_ptr<stackconn::TCPListener>> Listen(uint16_t port) {
    return stackconn::ListenTCP(guest_->get(), {1, addr::GuestIP4(), port},
                                tcpip::header::IPv4ProtocolNumber);
  }

  // DialGuestTCPRetry on a task of its own.
  struct Retry {
    // The thread stores got before it sets done, so got may be read once done is true or t is
    // joined. Tests bind the members by position, so their order matters.
    std::atomic<bool> done{false};
    base::Result<std::unique_ptr<stackconn::TCPConn>> got =
        base::Error(base::ErrorKind::kUnknown, "not yet");
    stackconn::Context ctx;
    std::thread t;
    // The thread starts in the body, when the members it uses exist, and it keeps this pointer:
    // the object must stay in place, and t must be joined before it goes, since destroying a
    // joinable std::thread ends the process.
    Retry(Network* net, uint16_t port) {
      t = std::thread([this, net, port] {
        got = net->DialGuestTCPRetry(ctx, port);
        done = true;
      });
    }
  };

  std::shared_ptr<tcpip::FakeClock> clock_;
  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestStack> guest_;
};

TEST_F(GuestDialTest, DialComesFromTheGatewayAndAnEphemeralPort) {
  auto ln = Listen(103);
  ASSERT_TRUE(ln) << ln.error().message();
  stackconn::Context ctx;
  auto c = net_->DialGuestTCP(ctx, 103);
  ASSERT_TRUE(c) << c.error().message();
  auto peer = (*ln)->AcceptTCP();
  ASSERT_TRUE(peer) << peer.error().message();
  std::optional<stackconn::TCPAddr> from = (*peer)->RemoteAddr();
  ASSERT_TRUE(from);
  // The expected text takes over the actual port, so this line checks the address alone. The port
  // is checked next, against the start of the stack's ephemeral range.
  EXPECT_EQ(from->String(), "198.19.248.1:" + std::to_string(from->port));
  EXPECT_GE(from->port, 16000);
  ASSERT_TRUE((*c)->Write(std::string_view("ping")));
  char buf[8];
  auto n = (*peer)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
}

TEST_F(GuestDialTest, RetryReachesAListenerThatStartsLate) {
  Retry r(net_.get(), 9000);
  auto& [done, got, ctx, t] = r;
  // Three refused attempts, 250 ms apart on the stack's clock.
  for (int i = 0; i < 3 && !done; ++i) {
    // Waits up to about a second of real time for a pending timer; advancing before the loop
    // sleeps would move the clock with no sleep there to end.
    for (int w = 0; w < 1000 && clock_->PendingTimers() == 0 && !done; ++w) {
      std::this_thread::sleep_for(1ms);
    }
    clock_->Advance(kGuestDialRetryStep);
  }
  // Only 750 ms of stack time have gone and nothing listens yet, so the loop must still be trying.
  ASSERT_FALSE(done.load());
  auto ln = Listen(9000);
  ASSERT_TRUE(ln);
  // The clock moves at most one step a round, and the 1 ms of real time lets a woken attempt
  // complete its handshake with the guest.
  for (int i = 0; i < 2000 && !done; ++i) {
    if (clock_->PendingTimers() > 0) clock_->Advance(kGuestDialRetryStep);
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE((*ln)->AcceptTCP());
}

TEST_F(GuestDialTest, RetryEndsAfterTheRetryPeriodWithTheLastError) {
  // The loop sleeps between attempts when two timers more than the stack's own are pending on
  // its clock: the period's and the sleep's. Advance one step each time.
  const size_t own = clock_->PendingTimers();
  Retry r(net_.get(), 9000);
  auto& [done, got, ctx, t] = r;
  int steps = 0;
  while (!done) {
    bool sleeping = false;
    // A refused attempt takes microseconds; the same count for 5 ms means the loop sleeps.
    int stable = 0;
    // 25 looks in a row, 200 us apart, make up the 5 ms, and a single different count starts again
    // at zero. The wait gives up after 5000 looks, about a second.
    for (int w = 0; w < 5000 && !done && !sleeping; ++w) {
      stable = clock_->PendingTimers() == own + 2 ? stable + 1 : 0;
      sleeping = stable >= 25;
      if (!sleeping) std::this_thread::sleep_for(200us);
    }
    if (done) break;
    // FAIL returns from the test and the Retry object is a local, so the thread is cancelled and
    // joined first.
    if (!sleeping) {
      ctx.Cancel();
      t.join();
      FAIL() << "the retry loop did not go to sleep";
    }
    clock_->Advance(kGuestDialRetryStep);
    ++steps;
  }
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "retries exhausted: connect tcp 198.19.248.2:9000: connection was refused");
  // 15 s of 250 ms steps, and not one more attempt after the period.
  EXPECT_EQ(steps, 60);
}

TEST_F(GuestDialTest, CancellingTheCallerEndsTheRetriesWithinOneStep) {
  Retry r(net_.get(), 9000);
  auto& [done, got, ctx, t] = r;
  for (int w = 0; w < 2000 && clock_->PendingTimers() < 2; ++w) std::this_thread::sleep_for(1ms);
  ctx.Cancel();  // while it sleeps between attempts: no clock advance needed to wake it
  // Nothing advances the clock here, so this join returns only if Cancel itself wakes the sleep.
  t.join();
  ASSERT_FALSE(got);
  // Searching backwards from position 0 tests for a prefix. The error after it is left open, as it
  // depends on where the cancellation lands.
  EXPECT_EQ(got.error().message().rfind("retries exhausted: ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace vodu::vnet

namespace vodu::vnet {
namespace {

// Adds a directory for socket files to the dial fixture, named after the process id so that test
// processes running at once do not share it.
class ForwardTest : public GuestDialTest {
 protected:
  void SetUp() override {
    GuestDialTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("vnet-fwd-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    GuestDialTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(ForwardTest, SpecErrorsLeaveNothingBehind) {
  const std::string sock = (dir_ / "stale.sock").string();
  const std::string file = (dir_ / "file").string();
  std::ofstream(file) << "keep";
  {
    auto stale = base::http::ListenUnix(sock, 0600);  // a left-over socket file
    ASSERT_TRUE(stale);
    (*stale)->Close();
  }
  // This forward stays open to hold its key. Forwards are told apart by the host text, so the same
  // text is a duplicate even though port 0 could bind another free port.
  ASSERT_TRUE(net_->Forwards().StartForward({"tcp:127.0.0.1:0", "tcp:80"}));
  struct Case {
    ForwardSpec spec;
    std::string want;
  };
  // A spec is split at its first colon, so one without a colon is invalid on either side. Protocol
  // names are case-sensitive: TCP is unknown where tcp is not. Two known protocols that cannot be
  // joined, such as udp to tcp, get an error naming the pair.
  const Case cases[] = {
      {{"tcp:127.0.0.1:0", "tcp:81"}, "forward already exists: tcp:127.0.0.1:0"},
      {{"tcp", "tcp:80"}, "invalid spec.From: tcp"},
      {{"tcp:127.0.0.1:1", "80"}, "invalid spec.To: 80"},
      {{"sctp:127.0.0.1:1", "tcp:80"}, "unsupported protocol: sctp"},
      {{"TCP:127.0.0.1:1", "tcp:80"}, "unsupported protocol: TCP"},
      {{"udp:127.0.0.1:0", "tcp:80"}, "unsupported protocols: udp -> tcp"},
      {{"unix:" + sock, "udp:53"}, "unsupported protocols: unix -> udp"},
      {{"tcp:127.0.0.1:1", "vsock:x1"}, "invalid VM socket port \"x1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.Host + " " + c.spec.Guest);
    auto f = net_->Forwards().StartForward(c.spec);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.want);
  }
  // The unsupported unix forward still took the stale socket away; a regular file stays.
  EXPECT_FALSE(std::filesystem::exists(sock));
  // Only a left-over socket may be cleared away: a regular file at the path makes the start fail.
  // The failed start registers nothing, so the stop after it finds no forward.
  EXPECT_FALSE(net_->Forwards().StartForward({"unix:" + file, "tcp:80"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  auto stop = net_->Forwards().StopForward({"unix:" + file, "tcp:80"});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "forward not found: unix:" + file);

  // A closed network starts no forward (its relay loops are gone).
  net_->Close();
  auto closed = net_->Forwards().StartForward({"tcp:127.0.0.1:0", "tcp:82"});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(base::ErrorKind::kClosed)) << closed.error().message();
  EXPECT_EQ(closed.error().message(), "network closed");
}

// tcp:[::1]:0 (split at the first colon only) and tcp:127.0.0.1:0 to the guest's port; the
// guest sees each client through the stack; a stop with any guest side closes it.
TEST_F(ForwardTest, TcpForwardsReachTheGuestAndStop) {
  auto ln4 = Listen(80);
  ASSERT_TRUE(ln4);
  auto ln6 = stackconn::ListenTCP(guest_->get(), {1, addr::GuestIP6(), 80},
                                  tcpip::header::IPv6ProtocolNumber);
  ASSERT_TRUE(ln6) << ln6.error().message();
  for (const char* host : {"tcp:127.0.0.1:0", "tcp:[::1]:0"}) {
    SCOPED_TRACE(host);
    const bool v6 = std::string(host).find('[') != std::string::npos;
    auto& ln = v6 ? *ln6 : *ln4;  // an IPv6 client reaches the guest's IPv6 address
    auto f = net_->Forwards().StartForward({host, "tcp:80"});
    ASSERT_TRUE(f) << f.error().message();
    // Port 0 lets the system choose a free port, and Port() tells which one was bound; the client
    // needs it to connect.
    const uint16_t port = (*f)->Port();
    ASSERT_NE(port, 0);
    const std::string a =
        v6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
    auto c = base::http::DialTcp(a);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Write("to the guest"));
    auto peer = ln->AcceptTCP();
    ASSERT_TRUE(peer) << peer.error().message();
    char buf[64];
    auto n = (*peer)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "to the guest");
    ASSERT_TRUE((*peer)->Write(std::string_view("to the host")));
    (*c)->SetReadDeadline(base::http::Deadline::After(5s));
    auto m = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(buf, *m), "to the host");
    // The lookup goes by the host text as it was given, with port 0 and not the bound port. The
    // listener must be closed when the stop returns, or the dial after it could still succeed.
    EXPECT_TRUE(net_->Forwards().StopForward({host, "anything"}));
    EXPECT_FALSE(base::http::DialTcp(a));
  }
}

}  // namespace
}  // namespace vodu::vnet

namespace vodu::vnet {
namespace {

// udp:127.0.0.1:0 to a guest UDP port: a host client's datagram reaches the guest, the answer
// comes back to that client.
TEST_F(ForwardTest, UdpForwardReachesTheGuest) {
  // No remote address is given, so the socket is not tied to one sender and ReadFrom reports who
  // sent each datagram.
  auto g = stackconn::DialUDP(guest_->get(), tcpip::FullAddress{1, addr::GuestIP4(), 5353},
                              std::nullopt, tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(g) << g.error().message();
  auto f = net_->Forwards().StartForward({"udp:127.0.0.1:0", "udp:5353"});
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_NE((*f)->Port(), 0);
  base::UniqueFd c(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*f)->Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(c.get(), "query", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  (*g)->SetDeadline(base::http::Deadline::After(5s));
  uint8_t buf[64];
  auto r = (*g)->ReadFrom(std::span<uint8_t>(buf, sizeof buf));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->n), "query");
  const std::string answer = "answer";
  // The answer goes to the sender the guest saw, which is the forward's side in the stack; from
  // there the forward has to find the host client again.
  auto w = (*g)->WriteTo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
      r->from);
  ASSERT_TRUE(w.ok()) << w.status.error().message();
  timeval tv{5, 0};
  // A lost answer makes recv fail after five seconds instead of blocking the test for good.
  setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char in[64];
  ssize_t n = recv(c.get(), in, sizeof in, 0);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(in, n), "answer");
  EXPECT_TRUE(net_->Forwards().StopForward({"udp:127.0.0.1:0", ""}));
}

}  // namespace
}  // namespace vodu::vnet

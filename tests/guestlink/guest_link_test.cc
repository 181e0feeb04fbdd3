/*
 * Checks that packets pass unchanged between a kernel network namespace and the userspace stack,
 * joined by a GuestLink relay. The main fixture attaches the relay's link to a new stack as NIC 1
 * and installs handlers for protocols 6, 17 and 1 that record packet identifiers; tests run
 * ordinary tools in the namespace and compare those records with frames captured on the TAP. A
 * derived fixture sends the other way, to a Python receiver, and compares arrivals with the
 * relay's own counts. The last test drives the relay over a bare socket pair, without a stack.
 * Delivery is asynchronous, so tests wait on a Recorder, a file or a counter, with a time limit,
 * before they assert.
 */
#include "tests/guestlink/guest_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "tests/support/wait.h"

namespace tests::guestlink {
namespace {

namespace stack = pkg::tcpip::stack;
using stack::TransportEndpointID;
using stack::testutil::kIPv4;
using stack::testutil::kIPv6;

// Collects identifiers handed to a default handler or an endpoint.
class Recorder {
 public:
  void Add(const TransportEndpointID& id) {
    std::lock_guard l(mu_);
    got_.push_back(id);
    cv_.notify_all();
  }
  // Rescans the whole list on every wake-up, so an identifier that arrived before the call counts
  // too. The earliest match is copied to out; on timeout the result is false and out is left as it
  // was. The predicate runs with mu_ held and must not call back into the same Recorder.
  bool WaitFor(const std::function<bool(const TransportEndpointID&)>& pred,
               std::chrono::milliseconds d, TransportEndpointID* out) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] {
      for (auto& id : got_) {
        if (pred(id)) {
          *out = id;
          return true;
        }
      }
      return false;
    });
  }
  // Returns a copy, so a caller can iterate while handlers go on adding.
  std::vector<TransportEndpointID> All() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TransportEndpointID> got_;
};

// Stands in for a bound socket and notes which identifiers the stack delivers to it instead of to
// a default handler.
class RecordingEndpoint : public stack::TransportEndpoint {
 public:
  void HandlePacket(const TransportEndpointID& id, stack::PacketBuffer*) override { rec.Add(id); }
  void HandleError(const stack::TransportError&, stack::PacketBuffer*) override {}
  uint64_t UniqueID() const override { return 1; }
  Recorder rec;
};

// The transport identifiers of the IPv4 TCP/UDP frames the kernel put on the TAP, seen from the
// stack's side (local = destination).
std::vector<std::pair<uint8_t, TransportEndpointID>> CapturedIDs(
    const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::pair<uint8_t, TransportEndpointID>> out;
  for (const auto& f : frames) {
    // 14 bytes of Ethernet header, at least 20 of IPv4 and 4 for the two ports make 38; bytes 12
    // and 13 hold the EtherType, 0x0800 for IPv4.
    if (f.size() < 14 + 20 + 4 || f[12] != 0x08 || f[13] != 0x00) continue;
    const uint8_t* ip = &f[14];
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and a header with options
    // gives more.
    const size_t ihl = (ip[0] & 0xf) * 4u;
    const uint8_t proto = ip[9];
    // The length is checked again with the real header size, since the first check assumed 20
    // bytes. With a 24-byte header the frame needs 42 bytes before the ports may be read.
    if ((proto != 6 && proto != 17) || f.size() < 14 + ihl + 4) continue;
    const uint8_t* l4 = ip + ihl;
    // TCP and UDP both start with source port, then destination port, high byte first: bytes 0x00
    // 0x50 give 80.
    TransportEndpointID id{static_cast<uint16_t>(l4[2] << 8 | l4[3]),
                           pkg::tcpip::AddrFrom4({ip[16], ip[17], ip[18], ip[19]}),
                           static_cast<uint16_t>(l4[0] << 8 | l4[1]),
                           pkg::tcpip::AddrFrom4({ip[12], ip[13], ip[14], ip[15]})};
    out.push_back({proto, id});
  }
  return out;
}

class GuestLinkTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, but TearDown still runs, with
  // gl_ or s_ possibly null.
  void SetUp() override {
    auto ns = GuestNamespace::Create();
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    gl_ = std::make_unique<GuestLink>(std::move(*ns));
    stack::Options o;
    o.NetworkProtocols = {stack::testutil::MinimalIPv4Factory(),
                          stack::testutil::MinimalIPv6Factory()};
    o.TransportProtocols = {stack::testutil::MinimalTransportFactory(6),
                            stack::testutil::MinimalTransportFactory(17),
                            stack::testutil::MinimalTransportFactory(1)};
    s_ = stack::Stack::New(std::move(o));
    ASSERT_FALSE(s_->CreateNIC(1, gl_->link()));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {kIPv4, {StackIPv4(), 24}}));
    ASSERT_FALSE(s_->AddProtocolAddress(1, {kIPv6, {StackIPv6(), 64}}));
    // The guest's tools talk to addresses the stack does not own, such as 203.0.113.7. Promiscuous
    // mode lets the NIC accept packets for them, and spoofing lets the stack use such addresses as
    // its source.
    ASSERT_FALSE(s_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(s_->SetSpoofing(1, true));
    // Returning true marks the packet as handled, so the stack does not answer it with an error of
    // its own.
    s_->SetTransportProtocolHandler(6, [this](const TransportEndpointID& id, stack::PacketBuffer*) {
      tcp_.Add(id);
      return true;
    });
    s_->SetTransportProtocolHandler(17,
                                    [this](const TransportEndpointID& id, stack::PacketBuffer*) {
                                      udp_.Add(id);
                                      return true;
                                    });
    s_->SetTransportProtocolHandler(1, [this](const TransportEndpointID& id, stack::PacketBuffer*) {
      icmp_.Add(id);
      return true;
    });
  }
  // The stack goes first, because it uses the link owned by gl_ and its handlers write to the
  // recorders. Left to member destruction, the recorders, declared last, would be destroyed before
  // the stack.
  void TearDown() override {
    s_.reset();
    gl_.reset();
  }

  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<stack::Stack> s_;
  Recorder tcp_, udp_, icmp_;
};

// The name is pasted unescaped into a quoted shell command, so it must be a plain word.
bool Have(const GuestNamespace& ns, const std::string& tool) {
  return ns.Exec("sh -c 'command -v " + tool + "'") == 0;
}

// A file that cannot be opened yields an empty string, which callers read as no match or, through
// atoi, as 0.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream b;
  b << f.rdbuf();
  return b.str();
}

// Polls every 20 ms. A file can exist before its writer has filled it, so pass the expected text
// when the content matters. The deadline is tested before the file, so a zero duration returns
// false without looking.
bool WaitForFile(const std::string& path, std::chrono::milliseconds d,
                 const std::string& containing = "") {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (access(path.c_str(), F_OK) == 0 &&
        (containing.empty() || Slurp(path).find(containing) != std::string::npos)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// tcpdump on the namespace's TAP; the identifiers of what the kernel sent, read back by tshark.
class TapCapture {
 public:
  explicit TapCapture(const GuestNamespace& ns)
      : base_("/tmp/tams-gl-cap-" + std::to_string(getpid())) {
    // A log left by an earlier process with the same pid could already contain the awaited text
    // and make the capture look ready too soon.
    unlink((base_ + ".pcap").c_str());
    unlink((base_ + ".log").c_str());
    // The shell puts tcpdump in the background and stores its pid; ip netns exec replaces itself
    // with the command, so that pid is tcpdump's own. The -U flag writes each packet out as it is
    // captured.
    const std::string cmd = "ip netns exec " + ns.name() + " tcpdump -i tams0 -U -n -w " + base_ +
                            ".pcap >/dev/null 2>" + base_ + ".log & echo $! > " + base_ + ".pid";
    // The exit status covers only the shell, which does not wait for tcpdump. The line tcpdump
    // prints to stderr once it is listening is the real sign that capture has begun.
    ready_ = std::system(cmd.c_str()) == 0 &&
             WaitForFile(base_ + ".log", std::chrono::seconds(5), "listening on");
    pid_ = std::atoi(Slurp(base_ + ".pid").c_str());
  }
  ~TapCapture() {
    Stop();
    for (const char* ext : {".pcap", ".log", ".pid"}) unlink((base_ + ext).c_str());
  }
  bool ready() const { return ready_ && pid_ > 0; }
  // SIGINT makes tcpdump finish its file and exit. It was started by a shell and is not a child of
  // this process, so the loop probes it with signal 0 instead of waiting on it, for at most 100 *
  // 20 ms = 2 s. Clearing pid_ makes later calls do nothing, so both IDs and the destructor may
  // call this.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    for (int i = 0; i < 100 && kill(pid_, 0) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = 0;
  }
  // (IP protocol, identifier seen from the stack: local = destination) of every IPv4 TCP, UDP
  // and ICMP echo packet; an echo's identifier stands for the local port.
  std::vector<std::pair<int, TransportEndpointID>> IDs() {
    // The capture must have ended before tshark reads the file, or the last packets could be
    // missing.
    Stop();
    std::vector<std::pair<int, TransportEndpointID>> out;
    // Asks for eight columns per packet; those of the other protocols stay empty. A UDP packet
    // from port 40053 to 53 reads as 17,src,dst,,,40053,53, with nothing after the last comma.
    const std::string cmd = "tshark -r " + base_ +
                            ".pcap -Y 'ip && (tcp || udp || icmp.type == 8)' -T fields -E "
                            "separator=, -e ip.proto -e ip.src -e ip.dst -e tcp.srcport -e "
                            "tcp.dstport -e udp.srcport -e udp.dstport -e icmp.ident 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
      std::vector<std::string> v;
      std::stringstream ss(line);
      // The newline kept by fgets matters here: when the last column is empty it still forms an
      // eighth field, so TCP and UDP rows pass the size check below.
      for (std::string x; std::getline(ss, x, ',');) v.push_back(x);
      if (v.size() < 8) continue;
      auto addr = [](const std::string& t) {
        unsigned a, b, c, d;
        if (std::sscanf(t.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
          return pkg::tcpip::Address();
        return pkg::tcpip::AddrFrom4({uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)});
      };
      auto port = [](const std::string& t) { return static_cast<uint16_t>(std::atoi(t.c_str())); };
      const int proto = std::atoi(v[0].c_str());
      // Fields go in the order local port, local address, remote port, remote address, so the
      // packet's destination comes first.
      TransportEndpointID id{0, addr(v[2]), 0, addr(v[1])};
      if (proto == 6) {
        id.LocalPort = port(v[4]);
        id.RemotePort = port(v[3]);
      } else if (proto == 17) {
        id.LocalPort = port(v[6]);
        id.RemotePort = port(v[5]);
      } else {
        // An echo has no second port, so RemotePort stays 0, which is also what the handler's
        // identifier is expected to hold.
        id.LocalPort = port(v[7]);
      }
      out.push_back({proto, id});
    }
    pclose(f);
    return out;
  }

 private:
  std::string base_;
  bool ready_ = false;
  int pid_ = 0;
};

// The namespace's readiness probe sees a server bind its port (TCP and UDP alike, matched by
// the exact port), takes no connection from a server that serves one, and gives up on a port
// nothing binds.
TEST_F(GuestLinkTest, WaitListeningSeesAServerBindItsPort) {
  if (gl_->ns().Exec("socat -V") != 0) GTEST_SKIP() << "socat is not installed";
  EXPECT_FALSE(gl_->ns().WaitListening("tcp", 5701, std::chrono::milliseconds(100)));
  const std::string got = "/tmp/" + gl_->ns().name() + "-probe";
  std::remove(got.c_str());
  // The delay makes the probe start before the port is bound. Port 57011 begins with the digits
  // 5701, so a probe that matched only a prefix would wrongly report 5701 as well. Without the
  // fork option socat serves a single connection, and a probe that connected would use it up.
  gl_->ns().Spawn("sh -c 'sleep 0.3; exec timeout 10 socat -u TCP-LISTEN:57011 OPEN:" + got +
                  ",creat'");
  gl_->ns().Spawn("sh -c 'sleep 0.3; exec timeout 10 socat -u UDP-RECV:5702 OPEN:/dev/null'");
  EXPECT_TRUE(gl_->ns().WaitListening("tcp", 57011));
  EXPECT_TRUE(gl_->ns().WaitListening("udp", 5702));
  EXPECT_FALSE(gl_->ns().WaitListening("tcp", 5701, std::chrono::milliseconds(100)))
      << "port 57011 is not port 5701";
  EXPECT_FALSE(gl_->ns().WaitListening("tcp", 5702, std::chrono::milliseconds(100)))
      << "a UDP socket is not a TCP listener";
  // The one-shot server is still there for its real client.
  EXPECT_EQ(gl_->ns().Exec("sh -c 'echo served | timeout 5 socat -u - TCP:127.0.0.1:57011'"), 0);
  std::string text;
  // The server may write the file after the client has exited, so it is reread until the text is
  // complete.
  EXPECT_TRUE(tests::support::Eventually([&] {
    std::ifstream f(got);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return text == "served\n";
  })) << text;
  std::remove(got.c_str());
}

TEST_F(GuestLinkTest, KernelSynReachesDefaultHandler) {
  if (gl_->ns().Exec("curl --version") != 0) GTEST_SKIP() << "curl is not installed";
  const auto outside = pkg::tcpip::AddrFrom4({203, 0, 113, 7});
  // A fixed local port makes the whole identifier predictable, and a literal address avoids any
  // name lookup. Nothing answers the SYN, so -m 3 ends the attempt.
  gl_->ns().Spawn("curl -s -m 3 --local-port 45678 http://203.0.113.7/");
  TransportEndpointID id;
  ASSERT_TRUE(tcp_.WaitFor([&](const TransportEndpointID& x) { return x.LocalAddress == outside; },
                           std::chrono::seconds(5), &id))
      << "no SYN reached the TCP default handler";
  EXPECT_EQ(id, (TransportEndpointID{80, outside, 45678, GuestIPv4()}));
  // The identifier is exactly what the kernel put on the TAP.
  bool seen = false;
  for (auto& [proto, cap] : CapturedIDs(gl_->GuestFrames())) seen |= proto == 6 && cap == id;
  EXPECT_TRUE(seen);
}

TEST_F(GuestLinkTest, RegisteredEndpointGetsItsOwnDatagrams) {
  if (gl_->ns().Exec("bash --version") != 0) GTEST_SKIP() << "bash is not installed";
  const auto dns = pkg::tcpip::AddrFrom4({198, 51, 100, 9});
  auto ep = std::make_shared<RecordingEndpoint>();
  // Remote port 0 and an empty remote address leave the sender open, so any datagram to this
  // address and port 53 belongs to the endpoint.
  ASSERT_FALSE(s_->RegisterTransportEndpoint({kIPv4}, 17, {53, dns, 0, {}}, ep, {}, 0));
  // The /dev/udp path is a feature of bash, not a real device: the redirection opens a UDP socket
  // and echo sends one datagram. The second command keeps the port and changes only the address,
  // so that datagram must fall through to the default handler.
  ASSERT_EQ(gl_->ns().Exec("bash -c 'echo hi > /dev/udp/198.51.100.9/53'"), 0);
  ASSERT_EQ(gl_->ns().Exec("bash -c 'echo hi > /dev/udp/198.51.100.10/53'"), 0);
  TransportEndpointID mine, other;
  ASSERT_TRUE(ep->rec.WaitFor([&](const TransportEndpointID& x) { return x.LocalAddress == dns; },
                              std::chrono::seconds(5), &mine));
  ASSERT_TRUE(udp_.WaitFor(
      [&](const TransportEndpointID& x) { return x.LocalAddress != dns && x.LocalPort == 53; },
      std::chrono::seconds(5), &other));
  // Checked only after both datagrams have arrived, so the list is not empty when it is searched.
  for (auto& x : udp_.All()) EXPECT_NE(x.LocalAddress, dns) << "default handler got " << x.String();
  auto caps = CapturedIDs(gl_->GuestFrames());
  bool seen_mine = false, seen_other = false;
  for (auto& [proto, cap] : caps) {
    seen_mine |= proto == 17 && cap == mine;
    seen_other |= proto == 17 && cap == other;
  }
  EXPECT_TRUE(seen_mine);
  EXPECT_TRUE(seen_other);
  EXPECT_EQ(mine.RemoteAddress, GuestIPv4());
}

TEST_F(GuestLinkTest, KernelTrafficReachesDefaultHandlersAsCaptured) {
  for (const char* tool : {"curl", "nc", "ping", "tcpdump", "tshark"}) {
    if (!Have(gl_->ns(), tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Started before any of the traffic: a packet sent earlier would be known to the handlers but
  // not to the capture, and the sets compared below would differ.
  TapCapture cap(gl_->ns());
  ASSERT_TRUE(cap.ready()) << "tcpdump did not start on the TAP";
  const auto web = pkg::tcpip::AddrFrom4({203, 0, 113, 7});
  const auto dns = pkg::tcpip::AddrFrom4({198, 51, 100, 9});
  gl_->ns().Spawn("curl -s -m 2 --local-port 45679 http://203.0.113.7/");
  gl_->ns().Exec("sh -c 'echo hi | nc -u -w 1 -p 40053 198.51.100.9 53'");
  gl_->ns().Exec("ping -c 1 -W 1 203.0.113.7");  // no answer comes: the status is not the point

  TransportEndpointID syn, dgram, echo;
  ASSERT_TRUE(tcp_.WaitFor([&](const TransportEndpointID& x) { return x.LocalAddress == web; },
                           std::chrono::seconds(5), &syn));
  ASSERT_TRUE(udp_.WaitFor([&](const TransportEndpointID& x) { return x.LocalAddress == dns; },
                           std::chrono::seconds(5), &dgram));
  ASSERT_TRUE(icmp_.WaitFor([&](const TransportEndpointID& x) { return x.LocalAddress == web; },
                            std::chrono::seconds(5), &echo));
  EXPECT_EQ(syn, (TransportEndpointID{80, web, 45679, GuestIPv4()}));
  EXPECT_EQ(dgram, (TransportEndpointID{53, dns, 40053, GuestIPv4()}));
  EXPECT_EQ(echo.RemoteAddress, GuestIPv4());
  EXPECT_EQ(echo.RemotePort, 0);

  // Every identifier the handlers saw is one the kernel put on the TAP, and every TCP, UDP and
  // echo packet the kernel sent reached its handler with the same identifier.
  const auto captured = cap.IDs();
  ASSERT_FALSE(captured.empty());
  // Sets of strings ignore order and repeats, so a SYN that the kernel sends again, as nobody
  // answers it, counts once on both sides.
  std::map<int, std::set<std::string>> kernel, handlers;
  for (auto& [proto, id] : captured) kernel[proto].insert(id.String());
  for (auto& id : tcp_.All()) handlers[6].insert(id.String());
  for (auto& id : udp_.All()) handlers[17].insert(id.String());
  for (auto& id : icmp_.All()) handlers[1].insert(id.String());
  // A protocol with no packets gets an empty set from the subscript, so a one-sided gap shows up
  // as a mismatch.
  for (int proto : {6, 17, 1}) {
    SCOPED_TRACE(proto);
    EXPECT_EQ(handlers[proto], kernel[proto]);
  }
  EXPECT_TRUE(kernel[1].contains(echo.String())) << echo.String();
}

// Datagrams from the stack to a UDP socket in the namespace, sent through an impaired relay; the
// kernel-side receiver writes each sequence number with its arrival time.
class ImpairmentTest : public GuestLinkTest {
 protected:
  struct Arrival {
    int seq;
    int64_t at_ns;  // CLOCK_REALTIME
  };
  // Sends `n` numbered datagrams to 198.19.248.2:9000; returns the send times by number.
  std::vector<int64_t> SendNumbered(int n) {
    std::vector<int64_t> sent;
    const auto mac = pkg::tcpip::ParseMACAddress(kGuestMAC);
    for (int i = 0; i < n; i++) {
      const std::string payload = std::to_string(i);
      // 20 bytes of IPv4 header and 8 of UDP precede the decimal number: datagram 42 is 30 bytes
      // long.
      std::vector<uint8_t> b(28 + payload.size(), 0);
      pkg::tcpip::header::IPv4 ip(std::span<uint8_t>(b.data(), 20));
      pkg::tcpip::header::IPv4Fields f;
      f.TotalLength = static_cast<uint16_t>(b.size());
      f.TTL = 64;
      f.Protocol = 17;
      f.SrcAddr = StackIPv4();
      f.DstAddr = GuestIPv4();
      ip.Encode(f);
      // The header stores the complement of the sum, taken once the other fields are in place. The
      // kernel discards a datagram whose header checksum is wrong.
      ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
      // Ports are written high byte first: 9999 is 0x270f, giving 0x27 and 0x0f, and 9000 is
      // 0x2328.
      b[20] = 9999 >> 8;
      b[21] = 9999 & 0xff;
      b[22] = 9000 >> 8;
      b[23] = 9000 & 0xff;
      // The UDP length includes its own header, so a two-digit number gives 8 + 2 = 10.
      b[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
      b[25] = static_cast<uint8_t>(8 + payload.size());  // checksum 0: none
      std::copy(payload.begin(), payload.end(), b.begin() + 28);
      // Taken just before the write and from the same wall clock as the receiver's time_ns, so the
      // two can be subtracted. The position in the vector is the sequence number.
      sent.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
      EXPECT_FALSE(s_->WritePacketToRemote(1, *mac, kIPv4, pkg::buffer::Buffer::MakeWithData(b)));
    }
    return sent;
  }
  // Runs one round: receiver up, `n` datagrams out, receiver done after 0.5 s of silence.
  std::vector<Arrival> Round(const Impairments& im, int n, std::vector<int64_t>* sent) {
    const std::string base = "/tmp/tams-gl-rx-" + std::to_string(getpid());
    // A stale .ready or .done file would end the waits below before the new receiver got that far.
    for (const char* ext : {".py", ".out", ".ready", ".done"}) unlink((base + ext).c_str());
    // The temporary stream closes at the end of the statement, so the script is on disk before it
    // is run. The script creates .ready only after bind, so nothing is sent to an unbound port,
    // and .done only after closing .out, so the results are complete when read. It allows 5 s for
    // the first datagram and 0.5 s for each one after.
    std::ofstream(base + ".py") << "import socket,sys,time\n"
                                   "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                   "s.bind(('0.0.0.0',9000))\n"
                                   "open(sys.argv[2],'w').close()\n"
                                   "out=open(sys.argv[1],'w')\n"
                                   "s.settimeout(5)\n"
                                   "try:\n"
                                   "  while True:\n"
                                   "    d=s.recv(100)\n"
                                   "    out.write(d.decode()+' '+str(time.time_ns())+'\\n')\n"
                                   "    s.settimeout(0.5)\n"
                                   "except socket.timeout:\n"
                                   "  pass\n"
                                   "out.close()\n"
                                   "open(sys.argv[3],'w').close()\n";
    // The system's interpreter when there is one: wrappers such as pyenv's shims start slowly.
    const std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    gl_->ns().Spawn(py + " " + base + ".py " + base + ".out " + base + ".ready " + base + ".done");
    EXPECT_TRUE(WaitForFile(base + ".ready", std::chrono::seconds(5)));
    gl_->SetImpairments(Direction::kToGuest, im);
    *sent = SendNumbered(n);
    EXPECT_TRUE(WaitForFile(base + ".done", std::chrono::seconds(10)));
    // Read before the impairments are cleared. The tests compare these numbers with a single
    // round, for example 100 frames, so they must not include earlier rounds.
    last_ = gl_->Counts(Direction::kToGuest);
    gl_->SetImpairments(Direction::kToGuest, {});
    std::vector<Arrival> out;
    std::ifstream f(base + ".out");
    for (Arrival a; f >> a.seq >> a.at_ns;) out.push_back(a);
    for (const char* ext : {".py", ".out", ".ready", ".done"}) unlink((base + ext).c_str());
    return out;
  }
  ImpairmentCounts last_;  // what the relay did in the last round
  static std::vector<int> Seqs(const std::vector<Arrival>& a) {
    std::vector<int> v;
    for (auto& x : a) v.push_back(x.seq);
    return v;
  }
};

TEST_F(ImpairmentTest, KernelSeesDropDuplicateReorderAndDelay) {
  if (!Have(gl_->ns(), "python3")) GTEST_SKIP() << "python3 is not installed";
  constexpr int kN = 100;
  std::vector<int64_t> sent;
  {
    SCOPED_TRACE("drop");
    auto got = Seqs(Round({.seed = 11, .drop = 0.3}, kN, &sent));
    EXPECT_EQ(last_.frames, static_cast<uint64_t>(kN));
    EXPECT_EQ(got.size(), kN - last_.dropped) << "exactly the dropped frames are missing";
    auto again = Seqs(Round({.seed = 11, .drop = 0.3}, kN, &sent));
    EXPECT_EQ(again, got) << "the same seed drops the same frames";
    // With a drop rate of 0.3 about 70 of 100 frames should arrive; the wide bounds only rule out
    // a rate that is ignored or far off.
    EXPECT_GT(got.size(), 50u);
    EXPECT_LT(got.size(), 90u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << "no copies";
    auto other = Seqs(Round({.seed = 12, .drop = 0.3}, kN, &sent));
    EXPECT_NE(other, got) << "another seed drops others";
  }
  {
    SCOPED_TRACE("duplicate");
    Impairments im{.seed = 5, .duplicate = 0.3};
    auto got = Seqs(Round(im, kN, &sent));
    std::map<int, int> n;
    // Counts copies per number, so the map's size shows loss and its values show duplication.
    for (int x : got) n[x]++;
    EXPECT_EQ(n.size(), static_cast<size_t>(kN)) << "nothing lost";
    int twice = 0;
    for (auto& [seq, k] : n) {
      EXPECT_LE(k, 2) << seq;
      twice += k == 2;
    }
    EXPECT_GT(twice, 10);
    EXPECT_LT(twice, 50);
    // Each doubled frame adds one arrival: 30 doubled frames out of 100 would give 130.
    EXPECT_EQ(got.size(), static_cast<size_t>(kN + twice));
    EXPECT_EQ(static_cast<uint64_t>(twice), last_.duplicated);
  }
  {
    SCOPED_TRACE("reorder");
    auto got = Seqs(Round({.seed = 9, .reorder = 0.3}, kN, &sent));
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), static_cast<size_t>(kN));
    EXPECT_EQ(got.size(), static_cast<size_t>(kN));
    int inversions = 0;
    // Arrival order 0 2 1 3 has one inversion, 2 before 1, and passes since 2 == 1 + 1. Order 0 2
    // 3 1 would put 3 before 1 and fail.
    for (size_t i = 0; i + 1 < got.size(); i++) {
      inversions += got[i] > got[i + 1];
      // A held frame lands right behind the next one: never more than one place late.
      if (got[i] > got[i + 1]) {
        EXPECT_EQ(got[i], got[i + 1] + 1) << "at " << i;
      }
    }
    EXPECT_GT(inversions, 5);
    // Each held frame makes one inversion, except one held at the very end (sent late alone).
    EXPECT_LE(static_cast<uint64_t>(inversions), last_.reordered);
    EXPECT_GE(static_cast<uint64_t>(inversions) + 1, last_.reordered);
  }
  {
    SCOPED_TRACE("delay");
    auto got = Round({.seed = 1, .delay = std::chrono::milliseconds(150)}, 10, &sent);
    ASSERT_EQ(got.size(), 10u);
    for (auto& a : got) {
      // The number comes from the received data and is used as an index into sent, so its range is
      // asserted first.
      ASSERT_GE(a.seq, 0);
      ASSERT_LT(a.seq, 10);
      // Requires 150 ms less 2 ms of slack, so 148 ms at least. There is no upper bound, as a
      // loaded machine may add to the delay.
      EXPECT_GE(a.at_ns - sent[a.seq], 150'000'000 - 2'000'000) << a.seq;
    }
  }
}

// The relay on a pair whose stack end the test reads only later: once the pair is full the relay
// takes no more of the guest's frames (they wait in the TAP's queue, as a VM's wait in its
// transmit ring) while frames towards the guest still go through, and when the stack's end is
// read every frame arrives, in order.
TEST(GuestLinkRelayTest, FullPairHoldsTheGuestsFramesBackAndLosesNone) {
  auto ns = GuestNamespace::Create();
  if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
  if (!Have(*ns, "python3")) GTEST_SKIP() << "python3 is not installed";
  int sv[2];
  // Datagram sockets keep message boundaries, so one send or recv carries exactly one frame.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd stack_end(sv[0]);
  // A small send buffer on the relay's end: a few dozen of the guest's frames fill the pair.
  int snd = 32 << 10;
  // On a Unix datagram pair a message counts against the sender's buffer until the peer reads it,
  // so this setting limits how much can wait unread. It has to be made before the descriptor is
  // handed to the GuestLink.
  ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd), 0);
  GuestLink gl(std::move(*ns), base::UniqueFd(sv[1]));

  // Numbered datagrams to the stack's address (a static neighbour: no resolution first); far
  // fewer than the TAP's queue holds.
  constexpr int kN = 300;
  // The arguments 2, 2 are AF_INET and SOCK_DGRAM. The number is padded to five digits so that it
  // has a fixed place in the frame, and 1000 filler bytes make the pair fill quickly.
  ASSERT_EQ(gl.ns().Exec("timeout 20 python3 -c \"import socket; s=socket.socket(2, 2); "
                         "[s.sendto(b'%05d' % i + b'x' * 1000, ('198.19.248.1', 9)) "
                         "for i in range(" +
                         std::to_string(kN) + ")]\""),
            0);
  // The relay stops taking frames once the pair is full.
  uint64_t taken = 0;
  // Two equal readings 20 ms apart mean that the relay has stalled. The first rounds are not
  // trusted, because the count may still be 0 while the relay gets going. The loop ends after
  // about 1 s at the latest.
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t now = gl.Counts(Direction::kToStack).frames;
    if (i > 5 && now == taken) break;
    taken = now;
  }
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, static_cast<uint64_t>(kN) / 2) << "frames taken while the pair was full";

  // Meanwhile a frame towards the guest goes through.
  std::vector<uint8_t> to_guest(60, 0);
  const auto gmac = pkg::tcpip::ParseMACAddress(kGuestMAC);
  ASSERT_TRUE(gmac.has_value());
  // Only the destination address and the EtherType are filled in. The zero payload is no valid
  // IPv4 packet, but the test looks only at the relay's count.
  std::copy(gmac->AsSlice().begin(), gmac->AsSlice().end(), to_guest.begin());
  to_guest[12] = 0x08;
  ASSERT_EQ(send(stack_end.get(), to_guest.data(), to_guest.size(), 0), 60);
  bool passed = false;
  for (int i = 0; i < 250 && !passed; i++) {
    // This is the only frame sent towards the guest, so the count must be exactly 1; the wait
    // lasts up to 250 * 20 ms = 5 s.
    passed = gl.Counts(Direction::kToGuest).frames == 1;
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(passed) << "the frame towards the guest waited for the other direction";

  std::vector<int> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < static_cast<size_t>(kN)) {
    pollfd pf{stack_end.get(), POLLIN, 0};
    // Reading frees room in the pair, which lets the relay take the frames still queued in the
    // TAP. Five seconds of silence end the loop, and the size check below then reports the
    // shortfall.
    if (poll(&pf, 1, 5000) != 1) break;
    const ssize_t n = recv(stack_end.get(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    // Ethernet, IPv4 without options, UDP to port 9, then the number.
    if (n < 14 + 20 + 8 + 5 || buf[12] != 0x08 || buf[13] != 0x00 || buf[14] != 0x45 ||
        buf[23] != 17 || buf[36] != 0 || buf[37] != 9) {
      // The kernel also sends frames of its own, such as IPv6 neighbour discovery, and these are
      // passed over.
      continue;
    }
    // The number starts at 14 + 20 + 8 = 42 and takes five bytes, so 00017 becomes 17.
    got.push_back(std::atoi(std::string(buf.begin() + 42, buf.begin() + 47).c_str()));
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; i++) ASSERT_EQ(got[i], i) << "at " << i;
  EXPECT_EQ(gl.Counts(Direction::kToStack).dropped, 0u);
}

}  // namespace
}  // namespace tests::guestlink

// The checksum against the Linux kernel's: real IPv4, TCP, UDP, ICMP and ICMPv6 traffic between
// two network namespaces of this test (a veth pair with checksum offload off, so the kernel
// computes every checksum in software) is captured with tcpdump, and every checksum in the capture
// is recomputed with a Checksumer fed in random piece sizes.
//
// Needs root (namespaces); skips otherwise. Traffic stays on the test's own veth pair, with
// documentation addresses (192.0.2.0/24, 2001:db8::/64).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"

namespace pkg::tcpip::checksum {
namespace {

// The name goes to the shell's own lookup, which accepts a bare name or an absolute path; SetUp
// depends on both, since python_ can be either.
bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Gives the exit status of the last command in the line, or -1 when the shell did not exit
// normally. For a line ending in "& echo $! >file" that is the status of the echo, not of the
// program left running behind it.
int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file that cannot be opened reads as an empty string, so WaitForFile can poll for a file that
// another process has yet to create.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Wire order to number: the bytes 0x12, 0x34 give 0x1234. The caller makes sure that two bytes are
// readable.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Sums the pieces through one Checksumer, cutting each piece further at random points.
class PieceSummer {
 public:
  explicit PieceSummer(std::mt19937* rng) : rng_(rng) {}
  void Add(const uint8_t* p, size_t n) {
    while (n > 0) {
      // A piece is 1 to 23 bytes long, never 0, so the loop advances. Odd pieces leave a word half
      // filled, and the next Add must then start in its low-order byte.
      size_t piece = std::min<size_t>(n, 1 + (*rng_)() % 23);
      c_.Add(p, piece);
      p += piece;
      n -= piece;
    }
  }
  uint16_t Sum() const { return c_.Checksum(); }

 private:
  // Borrowed from the test and shared by all summers of a capture, so each packet is cut at other
  // points.
  std::mt19937* rng_;
  Checksumer c_;
};

// Successes per protocol, and failures together. A packet that a check skips as too short,
// fragmented or of another protocol adds to neither, which is why the test also asks for minimum
// counts.
struct Counts {
  int ipv4_headers = 0, tcp4 = 0, udp4 = 0, icmp4 = 0, tcp6 = 0, udp6 = 0, icmp6 = 0;
  int mismatches = 0;
};

// Recomputes the checksum of `seg` (its field at `field` zeroed) over the pseudo-header `pseudo`
// and compares with the stored one. UDP sends a computed 0 as 0xffff.
void CheckTransport(const char* what, const std::vector<uint8_t>& pseudo, const uint8_t* seg,
                    size_t len, size_t field, bool udp, std::mt19937* rng, int* ok_count,
                    Counts* counts) {
  // A segment that ends before its checksum field is skipped, not counted as a mismatch.
  if (len < field + 2) return;
  std::vector<uint8_t> copy(seg, seg + len);
  uint16_t stored = Be16(&copy[field]);
  // The pseudo-header's size tells the IP version: 12 bytes for IPv4, 40 for IPv6. A zero field in
  // UDP over IPv6 is not excused: it goes on and fails, because the value computed for UDP is
  // never 0.
  if (udp && stored == 0 && pseudo.size() == 12) return;  // IPv4 UDP without a checksum
  // The sender summed the segment with this field as zero, so the copy must have it zero too; the
  // capture itself stays unchanged.
  copy[field] = copy[field + 1] = 0;
  PieceSummer s(rng);
  s.Add(pseudo.data(), pseudo.size());
  s.Add(copy.data(), copy.size());
  // The operator ~ works on a promoted int, so the cast is needed to get back to 16 bits: a sum of
  // 0xddf2 becomes 0xffff220d and then 0x220d.
  uint16_t want = static_cast<uint16_t>(~s.Sum());
  if (udp && want == 0) want = 0xffff;
  if (want != stored) {
    counts->mismatches++;
    // A non-fatal failure, so the rest of the capture is still checked and each bad packet is
    // reported.
    ADD_FAILURE() << what << " checksum mismatch: computed " << std::hex << want << " stored "
                  << stored << " length " << std::dec << len;
    return;
  }
  (*ok_count)++;
}

void CheckIpv4(const uint8_t* p, size_t n, std::mt19937* rng, Counts* counts) {
  if (n < 20 || (p[0] >> 4) != 4) return;
  // The low four bits count 4-byte words: a first byte of 0x45 gives 5 * 4 = 20 bytes, the
  // smallest valid header.
  size_t ihl = (p[0] & 0xf) * 4;
  size_t total = Be16(p + 2);
  // These limits keep the header copy inside the frame and stop total - ihl below from wrapping
  // round as an unsigned value. Bytes of the frame beyond total are not part of the datagram and
  // are not summed.
  if (ihl < 20 || total > n || total < ihl) return;
  std::vector<uint8_t> hdr(p, p + ihl);
  uint16_t stored = Be16(&hdr[10]);
  hdr[10] = hdr[11] = 0;
  PieceSummer s(rng);
  s.Add(hdr.data(), hdr.size());
  uint16_t want = static_cast<uint16_t>(~s.Sum());
  if (want != stored) {
    counts->mismatches++;
    ADD_FAILURE() << "IPv4 header checksum mismatch: computed " << std::hex << want << " stored "
                  << stored;
  } else {
    // Good or bad, the header result does not end the check: the transport checksum is independent
    // and is examined next.
    counts->ipv4_headers++;
  }
  // Only whole datagrams carry a transport checksum over what is here.
  uint16_t frag = Be16(p + 6);
  // The mask takes the more-fragments bit (0x2000) and the 13-bit offset but leaves out
  // don't-fragment (0x4000). So 0x4000 goes on to the transport check, while 0x2000, a first
  // fragment, stops here.
  if ((frag & 0x3fff) != 0) return;
  const uint8_t* seg = p + ihl;
  size_t len = total - ihl;
  // Both addresses (8 bytes), a zero, the protocol and the 16-bit segment length make 12 bytes,
  // the size by which CheckTransport knows IPv4.
  std::vector<uint8_t> pseudo(p + 12, p + 20);
  pseudo.push_back(0);
  pseudo.push_back(p[9]);
  pseudo.push_back(static_cast<uint8_t>(len >> 8));
  pseudo.push_back(static_cast<uint8_t>(len));
  switch (p[9]) {
    case 6:
      CheckTransport("TCP/IPv4", pseudo, seg, len, 16, false, rng, &counts->tcp4, counts);
      break;
    case 17:
      CheckTransport("UDP/IPv4", pseudo, seg, len, 6, true, rng, &counts->udp4, counts);
      break;
    case 1:
      // ICMPv4 sums only its own message, hence the empty pseudo-header; ICMPv6 below does include
      // one.
      CheckTransport("ICMPv4", {}, seg, len, 2, false, rng, &counts->icmp4, counts);
      break;
  }
}

// IPv6 has no header checksum, so only the transport part is checked and counted.
void CheckIpv6(const uint8_t* p, size_t n, std::mt19937* rng, Counts* counts) {
  if (n < 40 || (p[0] >> 4) != 6) return;
  size_t payload = Be16(p + 4);
  if (40 + payload > n) return;
  uint8_t next = p[6];
  size_t off = 40;
  // Hop-by-hop and destination options (MLD reports carry a router-alert hop-by-hop header).
  while ((next == 0 || next == 60) && off + 8 <= 40 + payload) {
    // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16. The
    // next-header byte must be read before off moves past this header.
    size_t ext = (p[off + 1] + 1) * 8;
    next = p[off];
    off += ext;
  }
  // An option header may claim more than the payload holds; without this test len would wrap to a
  // huge value.
  if (off > 40 + payload) return;
  const uint8_t* seg = p + off;
  size_t len = 40 + payload - off;
  // Two 16-byte addresses, a 32-bit length, three zeros and the protocol make 40 bytes. The length
  // leaves out the option headers, and the protocol is the one found after them, not p[6].
  std::vector<uint8_t> pseudo(p + 8, p + 40);
  for (int shift : {24, 16, 8, 0}) pseudo.push_back(static_cast<uint8_t>(len >> shift));
  pseudo.insert(pseudo.end(), {0, 0, 0, next});
  switch (next) {
    case 6:
      CheckTransport("TCP/IPv6", pseudo, seg, len, 16, false, rng, &counts->tcp6, counts);
      break;
    case 17:
      CheckTransport("UDP/IPv6", pseudo, seg, len, 6, true, rng, &counts->udp6, counts);
      break;
    case 58:
      CheckTransport("ICMPv6", pseudo, seg, len, 2, false, rng, &counts->icmp6, counts);
      break;
  }
}

// A pcap file (little-endian, microsecond or nanosecond stamps) of Ethernet frames.
Counts CheckCapture(const std::string& pcap, std::mt19937* rng) {
  Counts counts;
  const auto* d = reinterpret_cast<const uint8_t*>(pcap.data());
  size_t n = pcap.size();
  EXPECT_GE(n, 24u);
  // The ASSERT macros need a function returning void, so the size is tested again here to stop
  // before the reads below.
  if (n < 24) return counts;
  uint32_t magic;
  std::memcpy(&magic, d, 4);
  EXPECT_TRUE(magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) << std::hex << magic;
  uint32_t linktype;
  std::memcpy(&linktype, d + 20, 4);
  EXPECT_EQ(linktype, 1u);  // Ethernet
  // Records follow the 24-byte file header, each with a 16-byte header of its own that holds the
  // captured length at offset 8.
  size_t pos = 24;
  while (pos + 16 <= n) {
    uint32_t incl;
    std::memcpy(&incl, d + pos + 8, 4);
    pos += 16;
    // A last record cut short ends the walk; the complete ones before it still count.
    if (pos + incl > n) break;
    const uint8_t* f = d + pos;
    pos += incl;
    // pos is already beyond this record, so skipping a frame shorter than an Ethernet header still
    // makes progress.
    if (incl < 14) continue;
    uint16_t type = Be16(f + 12);
    if (type == 0x0800) CheckIpv4(f + 14, incl - 14, rng, &counts);
    if (type == 0x86dd) CheckIpv6(f + 14, incl - 14, rng, &counts);
  }
  return counts;
}

// Echoes TCP and UDP on port 7007 of the given address. The workers are daemon threads, so the
// process ends when the main thread's 12-second sleep does, even if the test never kills it.
constexpr char kServer[] = R"PY(
import socket, sys, threading, time
family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET
addr = sys.argv[1]
def tcp():
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 7007)); s.listen(4); s.settimeout(10)
    try:
        while True:
            c, _ = s.accept(); c.settimeout(5)
            while True:
                b = c.recv(65536)
                if not b: break
                c.sendall(b)
            c.close()
    except Exception:
        pass
def udp():
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 7007)); s.settimeout(10)
    try:
        while True:
            b, peer = s.recvfrom(65536)
            s.sendto(b, peer)
    except Exception:
        pass
for f in (tcp, udp):
    threading.Thread(target=f, daemon=True).start()
open(sys.argv[2], 'w').write('ready')
time.sleep(12)
)PY";

// Sends each size, compares the echo and exits non-zero on a difference or timeout, which fails
// the test. The content depends on the size: n = 3 over TCP gives 3, 10, 17. Only the first eleven
// sizes, up to 1461 bytes, go over UDP.
constexpr char kClient[] = R"PY(
import socket, sys
family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET
addr = sys.argv[1]
sizes = [1, 2, 3, 7, 19, 20, 511, 1000, 1459, 1460, 1461, 3001, 9999, 40000]
c = socket.create_connection((addr, 7007), timeout=5)
for n in sizes:
    data = bytes((i * 7 + n) & 0xff for i in range(n))
    c.sendall(data)
    got = b''
    while len(got) < n:
        got += c.recv(65536)
    assert got == data
c.close()
u = socket.socket(family, socket.SOCK_DGRAM); u.settimeout(5)
for n in sizes[:11]:
    data = bytes((i * 13 + n) & 0xff for i in range(n))
    u.sendto(data, (addr, 7007))
    assert u.recvfrom(65536)[0] == data
print('ok')
)PY";

// Names carry the process id, so test processes running side by side do not share namespaces or
// links.
class NetnsChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    // Debian's interpreter starts in milliseconds; a wrapper on PATH may take a second.
    python_ = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    for (const char* tool : {"ip", "tcpdump", "ping", python_.c_str(), "ethtool"}) {
      if (!HaveTool(tool)) GTEST_SKIP() << "needs " << tool << " (see scripts/packages.txt)";
    }
    std::string id = std::to_string(getpid());
    // The names are set before any command runs, so TearDown also cleans up after a setup that
    // failed halfway; while they are empty it has nothing to delete.
    ns_a_ = "tsfa" + id;
    ns_b_ = "tsfb" + id;
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/csumnsXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string va = "tva" + id, vb = "tvb" + id;
    const std::string a = "ip netns exec " + ns_a_ + " ", b = "ip netns exec " + ns_b_ + " ";
    std::vector<std::string> setup = {
        "ip netns add " + ns_a_,
        "ip netns add " + ns_b_,
        "ip link add " + va + " netns " + ns_a_ + " type veth peer name " + vb + " netns " + ns_b_,
        a + "ip link set lo up",
        b + "ip link set lo up",
        a + "ip addr add 192.0.2.1/24 dev " + va,
        b + "ip addr add 192.0.2.2/24 dev " + vb,
        a + "ip addr add 2001:db8::1/64 dev " + va + " nodad",
        b + "ip addr add 2001:db8::2/64 dev " + vb + " nodad",
        // Offload off: the kernel then computes every checksum before the frame is captured.
        a + "ethtool -K " + va + " tx off rx off >/dev/null",
        b + "ethtool -K " + vb + " tx off rx off >/dev/null",
        a + "ip link set " + va + " up",
        b + "ip link set " + vb + " up",
    };
    for (const std::string& cmd : setup) {
      ASSERT_EQ(Sh(cmd + " 2>" + dir_ + "/setup.err"), 0)
          << cmd << ": " << ReadFile(dir_ + "/setup.err");
    }
    veth_a_ = va;
    ready_ = true;
  }

  // Runs after a skipped or failed SetUp too, hence the tests for empty names. The veth pair needs
  // no command of its own, since it goes with its namespaces.
  void TearDown() override {
    if (!ns_a_.empty()) Sh("ip netns del " + ns_a_ + " 2>/dev/null");
    if (!ns_b_.empty()) Sh("ip netns del " + ns_b_ + " 2>/dev/null");
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // Polls up to 100 times at 50 ms, about 5 seconds, and returns false if the text has not
  // appeared by then.
  bool WaitForFile(const std::string& path, const std::string& needle) {
    for (int i = 0; i < 100; i++) {
      if (ReadFile(path).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string ns_a_, ns_b_, veth_a_, dir_, python_;
  bool ready_ = false;
};

TEST_F(NetnsChecksumTest, KernelChecksumsMatch) {
  ASSERT_TRUE(ready_);
  const std::string a = "ip netns exec " + ns_a_ + " ", b = "ip netns exec " + ns_b_ + " ";
  const std::string pcap = dir_ + "/cap.pcap";
  // The status tested here is the echo's, so it does not show that tcpdump started; the wait for
  // its message below does. The pid goes to a file because Sh returns only a status.
  ASSERT_EQ(Sh(a + "tcpdump -i " + veth_a_ + " -U -n -s 0 -w " + pcap + " 2>" + dir_ +
               "/tcpdump.err & echo $! >" + dir_ + "/tcpdump.pid"),
            0);
  // Traffic sent before the capture is open would be missing from it.
  ASSERT_TRUE(WaitForFile(dir_ + "/tcpdump.err", "listening on"))
      << ReadFile(dir_ + "/tcpdump.err");

  std::ofstream(dir_ + "/server.py") << kServer;
  std::ofstream(dir_ + "/client.py") << kClient;
  for (const char* addr : {"192.0.2.2", "2001:db8::2"}) {
    SCOPED_TRACE(addr);
    // Each address family has its own ready file, so the IPv6 pass cannot take the IPv4 server's
    // file for its own.
    std::string tag = addr[0] == '1' ? "4" : "6";
    ASSERT_EQ(Sh(b + python_ + " " + dir_ + "/server.py " + addr + " " + dir_ + "/ready" + tag +
                 " >/dev/null 2>&1 & echo $! >" + dir_ + "/server" + tag + ".pid"),
              0);
    ASSERT_TRUE(WaitForFile(dir_ + "/ready" + tag, "ready"));
    ASSERT_EQ(
        Sh(a + python_ + " " + dir_ + "/client.py " + addr + " >" + dir_ + "/client.out 2>&1"), 0)
        << ReadFile(dir_ + "/client.out");
    Sh("kill $(cat " + dir_ + "/server" + tag + ".pid) 2>/dev/null");
  }
  // Echo requests and replies of odd and even sizes, IPv4 and IPv6. Four of each, because on a
  // loaded machine the capture can miss some of them and the counts below want a dozen.
  for (const char* size : {"0", "1", "55", "777", "1400"}) {
    ASSERT_EQ(Sh(a + "ping -q -c 4 -i 0.05 -W 2 -s " + std::string(size) + " 192.0.2.2 >/dev/null"),
              0);
    ASSERT_EQ(
        Sh(a + "ping -6 -q -c 4 -i 0.05 -W 2 -s " + std::string(size) + " 2001:db8::2 >/dev/null"),
        0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Sh("kill -INT $(cat " + dir_ + "/tcpdump.pid)");
  // Signal 0 only asks whether the process exists. The file is read once tcpdump has exited, or
  // after about 5 seconds, so that its last packets have been written.
  for (int i = 0; i < 100 && Sh("kill -0 $(cat " + dir_ + "/tcpdump.pid) 2>/dev/null") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::mt19937 rng(static_cast<uint32_t>(getpid()));
  Counts c = CheckCapture(ReadFile(pcap), &rng);
  EXPECT_EQ(c.mismatches, 0);
  // An empty capture would have no mismatches either, so these minimums show that traffic was
  // really checked. For ICMPv4, five sizes of four requests and four replies make 40 messages,
  // well above 12.
  EXPECT_GE(c.ipv4_headers, 40);
  EXPECT_GE(c.tcp4, 12);
  EXPECT_GE(c.udp4, 12);
  EXPECT_GE(c.icmp4, 12);
  EXPECT_GE(c.tcp6, 12);
  EXPECT_GE(c.udp6, 12);
  EXPECT_GE(c.icmp6, 12);
  std::printf("verified: ipv4 headers %d, tcp4 %d, udp4 %d, icmp4 %d, tcp6 %d, udp6 %d, icmp6 %d\n",
              c.ipv4_headers, c.tcp4, c.udp4, c.icmp4, c.tcp6, c.udp6, c.icmp6);
}

}  // namespace
}  // namespace pkg::tcpip::checksum

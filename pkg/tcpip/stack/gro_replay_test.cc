// Replays a capture of real kernel TCP bulk transfers (testdata/bulk_transfer.pcap, made by
// testdata/make_bulk_capture.sh) into a NIC with the IPv4 and IPv6 layers above it, once with
// receive-offload merging off and once on, and compares what reaches the transport layer: the
// same bytes at the same sequence positions, the streams the transfers sent, and well-formed
// headers on every merged packet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/fake_link.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"
#include "pkg/tcpip/stack/testutil/tcp_segments.h"

#ifndef GRO_TESTDATA_DIR
#error "GRO_TESTDATA_DIR must name the testdata folder"
#endif

namespace pkg::tcpip::stack {
namespace {

using std::chrono::milliseconds;
using testutil::Parsed;

struct Frame {
  int64_t t_ns;
  NetworkProtocolNumber proto;
  std::vector<uint8_t> ip;  // from the network header on
};

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The Ethernet frames of a classic pcap file (microsecond or nanosecond stamps) carrying IPv4 or
// IPv6.
std::vector<Frame> ReadPcap(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Frame> out;
  if (b.size() < 24) return out;
  const uint32_t magic = Le32(b.data());
  if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) return out;
  const int64_t frac = magic == 0xa1b2c3d4 ? 1000 : 1;
  if (Le32(b.data() + 20) != 1) return out;  // Ethernet
  for (size_t off = 24; off + 16 <= b.size();) {
    const uint8_t* h = b.data() + off;
    const size_t caplen = Le32(h + 8);
    if (off + 16 + caplen > b.size()) break;
    const uint8_t* d = h + 16;
    off += 16 + caplen;
    if (caplen < 14) continue;
    const uint16_t type = static_cast<uint16_t>(d[12] << 8 | d[13]);
    if (type != 0x0800 && type != 0x86dd) continue;
    out.push_back({int64_t{Le32(h)} * 1000000000 + int64_t{Le32(h + 4)} * frac, type,
                   std::vector<uint8_t>(d + 14, d + caplen)});
  }
  return out;
}

// Byte i of a stream of the capture: see make_bulk_capture.sh.
std::vector<uint8_t> Pattern(size_t n, int seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8) * 13 + seed);
  return b;
}

struct Result {
  std::vector<Parsed> delivered;  // every TCP packet the transport layer got, in order
  int malformed = 0;              // delivered packets with wrong lengths or checksums
};

Result Replay(const std::vector<Frame>& frames, Duration gro) {
  auto clock = std::make_shared<FakeClock>();
  Options o;
  o.NetworkProtocols = {network::ipv4::NewProtocol, network::ipv6::NewProtocol};
  o.TransportProtocols = {testutil::MinimalTransportFactory(6)};
  o.Clock = clock;
  std::unique_ptr<Stack> s = Stack::New(std::move(o));
  auto link = std::make_shared<testutil::FakeLink>();
  EXPECT_FALSE(s->CreateNICWithOptions(1, link, {.GROTimeout = gro}));
  EXPECT_FALSE(s->SetPromiscuousMode(1, true));
  EXPECT_FALSE(s->SetSpoofing(1, true));
  Result r;
  s->SetTransportProtocolHandler(6, [&r](const TransportEndpointID&, PacketBuffer* p) {
    // The packet as the transport layer sees it, put back together.
    std::vector<uint8_t> bytes;
    for (auto part : {p->NetworkHeader().Slice(), p->TransportHeader().Slice()}) {
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    std::vector<uint8_t> data = p->Data().ToBuffer().Flatten();
    bytes.insert(bytes.end(), data.begin(), data.end());
    Parsed parsed = testutil::Parse(bytes);
    // A packet nobody validated must carry a valid TCP checksum; every packet (merged ones
    // included) must carry its true lengths and IPv4 header checksum.
    if (!parsed.ok || !parsed.length_matches || !parsed.ip_checksum_ok ||
        (!p->RXChecksumValidated && !parsed.tcp_checksum_ok)) {
      r.malformed++;
    }
    r.delivered.push_back(std::move(parsed));
    return true;
  });
  int64_t prev = frames.empty() ? 0 : frames[0].t_ns;
  for (const Frame& f : frames) {
    clock->Advance(std::min(Duration(f.t_ns - prev), Duration(milliseconds(10))));
    prev = f.t_ns;
    link->Deliver(f.proto, f.ip);
  }
  clock->Advance(std::chrono::seconds(1));
  s->Close();
  s->Wait();
  return r;
}

// The data of the flow to `dport` (up) or from `sport` (down) of one IP version, from its SYN on.
std::vector<uint8_t> Stream(const std::vector<Parsed>& all, bool v6, uint16_t port, bool up) {
  std::vector<Parsed> flow;
  uint32_t isn = 0;
  bool have_syn = false;
  for (const Parsed& p : all) {
    if (p.v6 != v6 || (up ? p.dport : p.sport) != port) continue;
    if ((p.flags & header::TCPFlagSyn) != 0) {
      isn = p.seq + 1;
      have_syn = true;
    }
    flow.push_back(p);
  }
  if (!have_syn) return {};
  return testutil::Reassemble(flow, isn);
}

TEST(GROReplay, BulkTransferDeliversTheSameStreamsWithMergingOn) {
  const std::vector<Frame> frames = ReadPcap(std::string(GRO_TESTDATA_DIR) + "/bulk_transfer.pcap");
  ASSERT_GT(frames.size(), 200u) << "capture missing or unreadable";

  const Result off = Replay(frames, Duration(0));
  const Result on = Replay(frames, milliseconds(1));
  EXPECT_EQ(off.malformed, 0);
  EXPECT_EQ(on.malformed, 0);
  ASSERT_EQ(off.delivered.size(), frames.size());

  struct Want {
    bool v6;
    uint16_t port;
    bool up;
    size_t size;
    int seed;
  };
  for (const Want& w : {Want{false, 5001, true, 120000, 1}, Want{false, 5001, false, 30000, 2},
                        Want{true, 5002, true, 60000, 1}, Want{true, 5002, false, 15000, 2}}) {
    SCOPED_TRACE(std::string(w.v6 ? "IPv6 " : "IPv4 ") + (w.up ? "up" : "down"));
    const std::vector<uint8_t> want = Pattern(w.size, w.seed);
    EXPECT_EQ(Stream(off.delivered, w.v6, w.port, w.up), want);
    EXPECT_EQ(Stream(on.delivered, w.v6, w.port, w.up), want);
  }

  // The same bytes at the same positions, however grouped.
  testutil::StreamBytes a, b;
  for (const Parsed& p : off.delivered) testutil::AddStreamBytes(p, &a);
  for (const Parsed& p : on.delivered) testutil::AddStreamBytes(p, &b);
  testutil::SortStreamBytes(&a);
  testutil::SortStreamBytes(&b);
  EXPECT_TRUE(a == b);

  // Merging took place: the bulk directions arrive in far fewer packets.
  size_t big = 0;
  for (const Parsed& p : on.delivered) big += p.payload.size() > 1500;
  EXPECT_GT(big, 10u);
  EXPECT_LT(on.delivered.size() * 10, off.delivered.size() * 8);
  std::printf("frames=%zu delivered_off=%zu delivered_on=%zu merged_packets=%zu\n", frames.size(),
              off.delivered.size(), on.delivered.size(), big);
}

}  // namespace
}  // namespace pkg::tcpip::stack

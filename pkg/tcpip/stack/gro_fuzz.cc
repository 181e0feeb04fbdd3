// Feeds frames made from the input through receive-offload merging on a fake clock and checks
// what comes out against what went in (pass-through is what the same frames give without
// merging):
// - every TCP payload byte arrives at the same sequence position of the same flow, as often;
// - frames that are not TCP segments arrive byte for byte unchanged;
// - SYN, FIN, RST, URG and CWR arrive at the same sequence positions, and each payload byte
//   comes with the acknowledgment number, ACK/ECE flags, TTL/TOS and TCP options it was sent with;
// - a packet handed up as checksum-validated carries only bytes of segments whose checksum held
//   (or that the link vouched for), and every packet carries true lengths and a valid IPv4
//   header checksum when its segments did;
// - nothing stays held and every packet's references are released.
//
// Most frames are well-formed segments of a few flows, changed as the input says (gaps,
// retransmissions, flags, options, TTL/TOS, IP options, fragments, bad checksums, padding,
// IPv6 extension headers); some are raw input bytes; some input bytes move the clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "pkg/tcpip/stack/gro.h"
#include "pkg/tcpip/stack/testutil/tcp_segments.h"

namespace {

using namespace pkg::tcpip;
using namespace pkg::tcpip::stack;
using testutil::Parsed;
using testutil::Segment;

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Done() const { return i_ >= n_; }
  uint8_t U8() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  std::vector<uint8_t> Take(size_t n) {
    n = std::min(n, n_ - std::min(i_, n_));
    std::vector<uint8_t> b(d_ + i_, d_ + i_ + n);
    i_ += n;
    return b;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

struct Flow {
  bool v6;
  uint16_t sport;
  uint32_t next;
  uint32_t ack = 7;
};

// (flow, flag, sequence position) of SYN, FIN and RST segments.
using FlagKey = std::tuple<testutil::FlowKey, uint8_t, uint32_t>;

struct Tally {
  testutil::StreamBytes all;      // every TCP payload byte
  testutil::StreamBytes trusted;  // bytes of segments whose checksum held or the link vouched for
  std::map<std::vector<uint8_t>, int> other;  // frames that are not TCP segments
  std::map<FlagKey, int> flags;
  // Per payload byte: (position, acknowledgment, TTL/TOS/ACK/ECE, options and flow label).
  std::map<testutil::FlowKey, std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>> meta;

  std::set<std::vector<uint8_t>> frames;  // as given, and without padding

  void Add(const std::vector<uint8_t>& bytes, bool trusted_in, bool is_output) {
    Parsed p = testutil::Parse(bytes);
    if (!is_output) {
      frames.insert(bytes);
      if (p.ok) frames.insert(testutil::WithoutPadding(bytes));
    }
    if (!p.ok) {
      other[bytes]++;
      return;
    }
    testutil::AddStreamBytes(p, &all);
    // Input: a segment counts as trusted when its checksum holds or the link validated it.
    // Output: a packet counts when it was handed up as validated.
    if (is_output ? trusted_in : (trusted_in || p.tcp_checksum_ok)) {
      testutil::AddStreamBytes(p, &trusted);
    }
    const testutil::FlowKey key{p.src, p.dst, p.sport, p.dport};
    // FIN belongs after the last byte of its segment; the other marks to its first.
    if ((p.flags & header::TCPFlagFin) != 0) {
      flags[{key, header::TCPFlagFin, p.seq + static_cast<uint32_t>(p.payload.size())}]++;
    }
    for (uint8_t f :
         {header::TCPFlagSyn, header::TCPFlagRst, header::TCPFlagUrg, header::TCPFlagCwr}) {
      if ((p.flags & f) != 0) flags[{key, f, p.seq}]++;
    }
    // What the receiver learns with each byte besides the byte itself.
    uint32_t opts = 2166136261u;
    for (uint8_t c : p.options) opts = (opts ^ c) * 16777619u;
    const uint32_t ip_meta = uint32_t{p.ttl} << 24 | uint32_t{p.tos} << 16 |
                             (p.flags & (header::TCPFlagAck | header::TCPFlagEce));
    auto& m = meta[key];
    for (size_t i = 0; i < p.payload.size(); i++) {
      m.push_back({p.seq + static_cast<uint32_t>(i), p.ack, ip_meta, opts ^ p.flow_label});
    }
  }
};

// True when every byte of `sub` (sorted) is in `super` (sorted), as often.
bool Covered(const testutil::StreamBytes& sub, const testutil::StreamBytes& super) {
  for (const auto& [flow, bytes] : sub) {
    auto it = super.find(flow);
    if (bytes.empty()) continue;
    if (it == super.end()) return false;
    if (!std::includes(it->second.begin(), it->second.end(), bytes.begin(), bytes.end())) {
      return false;
    }
  }
  return true;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "receive offload changed the traffic: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  FakeClock clock;
  testutil::RecordingEndpoint ep;
  std::atomic<int> live{0};
  Tally sent, got;
  {
    GRODispatcher gro;
    gro.Init(std::chrono::milliseconds(1), &clock);
    Flow flows[4] = {{false, 1000, 1}, {false, 1008, 1}, {true, 1000, 1}, {true, 2000, 1}};
    std::vector<uint8_t> last_opts;
    for (int n = 0; n < 300 && !in.Done(); n++) {
      const uint8_t op = in.U8();
      std::vector<uint8_t> frame;
      NetworkProtocolNumber proto = 0x0800;
      bool link_validated = false;
      if (op >= 0xf0) {
        clock.Advance(std::chrono::microseconds(50 * (op & 0x0f) + 10 * in.U8()));
        continue;
      }
      if (op >= 0xe0) {
        // Raw bytes, as a link could deliver anything.
        frame = in.Take(in.U8() % 120);
        proto = (op & 1) != 0 ? 0x86dd : 0x0800;
      } else {
        Flow& f = flows[op & 3];
        const uint8_t how = in.U8();
        const uint8_t flag_bits = in.U8();
        const uint8_t hdr = in.U8();
        size_t len = (op >> 2) & 7;  // 0..7 -> payload size classes
        static constexpr size_t kSizes[] = {0, 1, 100, 536, 1448, 1448, 1460, 9000};
        len = kSizes[len];
        Segment s{.v6 = f.v6, .sport = f.sport, .seq = f.next, .ack = f.ack};
        switch (how & 7) {
          case 0:
          case 1:
          case 2:
            break;  // in order
          case 3:
            s.seq += 1 + (how >> 3);  // gap
            break;
          case 4:
            s.seq -= std::min<uint32_t>(f.next - 1, 1448);  // retransmission
            break;
          case 5:
            f.ack += how >> 3;  // new acknowledgment
            s.ack = f.ack;
            break;
          case 6:
            s.seq += 0x7fffff00;  // far away (wrap-around arithmetic)
            break;
          default:
            s.window = static_cast<uint16_t>(how << 4);
        }
        s.flags = header::TCPFlagAck;
        if ((flag_bits & 0xc0) == 0xc0) s.flags = in.U8();
        if ((flag_bits & 0x07) == 1) s.flags |= header::TCPFlagPsh;
        switch (hdr & 7) {
          case 1:
            s.options = testutil::TSOption(hdr >> 3, 5);
            break;
          case 2:
            s.options = last_opts;
            break;
          case 3:
            s.ttl = 63;
            break;
          case 4:
            s.tos = hdr;
            break;
          case 5:
            if (s.v6) {
              s.v6_dest_opts = {{1, 4, 0, 0, 0, static_cast<uint8_t>(hdr >> 7)}};
            } else {
              s.ip_options = {1, 1, 1, 0};
            }
            break;
          case 6:
            if (!s.v6) s.frag_flags = header::IPv4FlagMoreFragments;
            s.flow_label = hdr >> 3;
            break;
          default:
            break;
        }
        last_opts = s.options;
        s.bad_tcp_checksum = (hdr & 0x18) == 0x18 && (flag_bits & 0x08) != 0;
        s.bad_ip_checksum = (hdr & 0x18) == 0x10 && (flag_bits & 0x10) != 0 && !s.v6;
        s.padding = (flag_bits & 0x20) != 0 ? (hdr >> 5) : 0;
        s.id = static_cast<uint16_t>(n);
        link_validated = (how & 0xc0) == 0xc0;
        s.payload = testutil::Bytes(len, s.seq);
        if (s.seq == f.next) f.next += static_cast<uint32_t>(len);
        frame = testutil::Build(s);
        proto = s.v6 ? 0x86dd : 0x0800;
        if ((hdr & 0xe0) == 0xe0 && !frame.empty()) {
          // Flip one byte somewhere in the headers.
          frame[in.U8() % std::min<size_t>(frame.size(), 80)] ^= static_cast<uint8_t>(1 + in.U8());
        }
      }
      sent.Add(frame, link_validated, false);
      PacketBuffer* p = NewPacketBuffer(
          {.Payload = pkg::buffer::Buffer::MakeWithData(frame), .OnRelease = [&live] { live--; }});
      live++;
      p->RXChecksumValidated = link_validated;
      gro.Dispatch(p, proto, &ep);
      p->DecRef();
    }
    clock.Advance(std::chrono::milliseconds(2));
    Check(gro.HeldForTesting() == 0, "packets still held after the timer");
    gro.Close();
  }
  Check(live.load() == 0, "a packet reference was never released");
  for (const auto& d : ep.Delivered()) got.Add(d.bytes, d.validated, true);
  for (Tally* t : {&sent, &got}) {
    testutil::SortStreamBytes(&t->all);
    testutil::SortStreamBytes(&t->trusted);
  }
  Check(got.all == sent.all, "TCP payload bytes differ");
  Check(got.other == sent.other, "frames that are not TCP segments differ");
  Check(got.flags == sent.flags, "SYN/FIN/RST/URG/CWR positions differ");
  for (Tally* t : {&sent, &got}) {
    for (auto& [k, v] : t->meta) std::sort(v.begin(), v.end());
  }
  Check(got.meta == sent.meta, "headers that came with the payload bytes differ");
  Check(Covered(got.trusted, sent.trusted), "unchecked bytes handed up as validated");
  // Packets that did not exist before (merged ones) are well formed.
  for (const auto& d : ep.Delivered()) {
    if (sent.frames.contains(d.bytes)) continue;
    Parsed p = testutil::Parse(d.bytes);
    Check(p.ok, "a packet that is no TCP segment was changed");
    Check(p.length_matches, "merged packet length");
    Check(p.ip_checksum_ok, "merged packet IPv4 header checksum");
    Check(d.bytes.size() < 65536, "merged packet size");
  }
  return 0;
}

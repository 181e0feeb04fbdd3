// Our decoders against tshark's dissectors, field by field, over a pcap corpus built with scapy
// (testdata/make_corpus.py), and frames built by our encoders checked by tshark with every
// checksum check on. Skipped when tshark is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/igmp_mld.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/ipv6_ext.h"
#include "pkg/tcpip/header/ndp.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/udp.h"

namespace pkg::tcpip::header {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Frame = std::vector<uint8_t>;

// Walks the capture by hand: it skips the 24-byte file header, then reads each record as a 16-byte
// header followed by its captured bytes. A path that cannot be opened gives an empty buffer and so
// an empty result, which the caller catches by asserting a minimum frame count.
std::vector<Frame> ReadPcap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Frame> frames;
  size_t off = 24;
  while (off + 16 <= all.size()) {
    uint32_t incl;
    // The captured length sits 8 bytes into the record header, after the two timestamp words. It
    // is copied in host byte order, so the capture has to be written in the byte order of the
    // machine that runs the test.
    std::memcpy(&incl, &all[off + 8], 4);
    off += 16;
    // A record that claims more bytes than the file holds ends the walk; the frames read before it
    // are kept.
    if (off + incl > all.size()) break;
    frames.emplace_back(all.begin() + static_cast<long>(off),
                        all.begin() + static_cast<long>(off + incl));
    off += incl;
  }
  return frames;
}

// Writes a classic pcap file that tshark can open. Words go out in host byte order, which a reader
// detects from the magic number in the first word.
void WritePcap(const std::string& path, const std::vector<Frame>& frames) {
  std::ofstream out(path, std::ios::binary);
  // The second word packs version 2.4 as two 16-bit halves, with the major number in the low half,
  // so on a little-endian host the bytes are 02 00 04 00. The last two words are the snapshot
  // length and link type 1, Ethernet.
  const uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  out.write(reinterpret_cast<const char*>(hdr), sizeof hdr);
  for (const Frame& f : frames) {
    // Timestamps stay zero. Captured and original length are equal, which tells tshark that the
    // frame was not cut short.
    const uint32_t rec[4] = {0, 0, static_cast<uint32_t>(f.size()),
                             static_cast<uint32_t>(f.size())};
    out.write(reinterpret_cast<const char*>(rec), sizeof rec);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<long>(f.size()));
  }
}

// Widening to 64 bits first makes a uint8_t print as a number instead of a character, and turns a
// bool flag into "0" or "1".
std::string Num(uint64_t v) { return std::to_string(v); }

// Turns one Ethernet frame into a flat list of (tshark field name, value) pairs using the decoders
// under test. Each layer's method appends its own fields and then hands its payload to the next,
// so the list runs from the outer header inwards. ICMP errors call back into IPv4Packet or
// IPv6Packet for the packet they quote, so a key can occur more than once. The order within one
// key matters, because the tests compare the values by position.
class Decoder {
 public:
  // Starts a fresh list for every frame and returns a copy of it, so the result stays valid after
  // the next call. An EtherType other than IPv4 or IPv6 gives just the three Ethernet fields.
  Fields Decode(Frame& f) {
    out_.clear();
    std::span<uint8_t> b(f);
    Ethernet eth(b);
    Add("eth.dst", eth.DestinationAddress().String());
    Add("eth.src", eth.SourceAddress().String());
    Add("eth.type", Num(eth.Type()));
    if (b.size() < EthernetMinimumSize) return out_;
    std::span<uint8_t> net = b.subspan(EthernetMinimumSize);
    if (eth.Type() == IPv4ProtocolNumber) IPv4Packet(net);
    if (eth.Type() == IPv6ProtocolNumber) IPv6Packet(net);
    return out_;
  }

 private:
  void Add(std::string k, std::string v) { out_.emplace_back(std::move(k), std::move(v)); }

  // Serves both outer packets and packets quoted in ICMP errors. A packet that IsValid rejects
  // adds no fields at all, so a wrong rejection shows up as a lower comparison count and not as a
  // mismatch.
  void IPv4Packet(std::span<uint8_t> b) {
    IPv4 ip(b);
    if (!ip.IsValid(b.size())) return;
    Add("ip.version", "4");
    Add("ip.hdr_len", Num(ip.HeaderLength()));
    Add("ip.dsfield", Num(ip.TOS()));
    Add("ip.len", Num(ip.TotalLength()));
    Add("ip.id", Num(ip.ID()));
    Add("ip.flags", Num(ip.Flags()));
    // The header counts fragment offsets in units of 8 bytes and the accessor's value is divided
    // to match, so 1480 is reported as 185.
    Add("ip.frag_offset", Num(ip.FragmentOffset() / 8));
    Add("ip.ttl", Num(ip.TTL()));
    Add("ip.proto", Num(ip.Protocol()));
    Add("ip.checksum", Num(ip.Checksum()));
    Add("ip.src", ip.SourceAddress().String());
    Add("ip.dst", ip.DestinationAddress().String());
    // The loop has no condition of its own. It stops when the iterator is done, when it reports a
    // problem, or at an end-of-list option, whose type is still recorded first.
    for (IPv4OptionIterator it = IPv4Options(ip.Options()).MakeIterator();;) {
      IPv4OptionNext n = it.Next();
      if (n.done || n.problem) break;
      const IPv4Option& o = n.option;
      Add("ip.opt.type", Num(o.Type()));
      if (o.Type() == IPv4OptionListEndType) break;
      // A NOP is a single byte with no length field, so there is nothing more to report for it.
      if (o.Type() == IPv4OptionNOPType) continue;
      Add("ip.opt.len", Num(o.Size()));
      if (o.Type() == IPv4OptionRecordRouteType || o.Type() == IPv4OptionTimestampType) {
        Add("ip.opt.ptr", Num(o.Pointer()));
      }
      if (o.Type() == IPv4OptionTimestampType) {
        Add("ip.opt.overflow", Num(o.TimestampOverflow()));
        Add("ip.opt.flag", Num(o.TimestampFlags()));
      }
      if (o.Type() == IPv4OptionRouterAlertType) Add("ip.opt.ra", Num(o.RouterAlertValue()));
    }
    if (ip.FragmentOffset() != 0) return;  // a later fragment: no transport header
    // The flag marks the carrier as IPv4, which Transport requires before it reads protocol 1 as
    // ICMPv4.
    Transport(ip.Protocol(), ip.Payload(), true, ip.SourceAddress(), ip.DestinationAddress());
  }

  // Records the fixed header, then follows the extension header chain until the iterator is done
  // or a raw payload is reached. The raw payload ends the walk, since nothing after it is a header
  // of this packet.
  void IPv6Packet(std::span<uint8_t> b) {
    IPv6 ip(b);
    if (!ip.IsValid(b.size())) return;
    Add("ipv6.tclass", Num(ip.TrafficClass()));
    Add("ipv6.flow", Num(ip.FlowLabel()));
    Add("ipv6.plen", Num(ip.PayloadLength()));
    Add("ipv6.nxt", Num(ip.NextHeader()));
    Add("ipv6.hlim", Num(ip.HopLimit()));
    Add("ipv6.src", ip.SourceAddress().String());
    Add("ipv6.dst", ip.DestinationAddress().String());
    IPv6PayloadIterator it(ip.NextHeader(), ip.Payload());
    for (;;) {
      IPv6PayloadHeader h = it.Next();
      if (h.done) return;
      switch (h.kind) {
        case IPv6PayloadHeader::kHopByHop:
        case IPv6PayloadHeader::kDestinationOptions: {
          const std::string p =
              h.kind == IPv6PayloadHeader::kHopByHop ? "ipv6.hopopts" : "ipv6.dstopts";
          Add(p + ".nxt", Num(h.next_header));
          // Rebuilds the wire length field, which counts 8-byte units beyond the first. The data
          // excludes the next-header and length bytes, hence the 2: 6 bytes of data give (6 + 2) /
          // 8 - 1 = 0, and 14 bytes give 1.
          Add(p + ".len", Num((h.data.size() + 2) / 8 - 1));
          IPv6OptionsExtHdrOptionsIterator oit(h.data);
          for (;;) {
            IPv6ExtHdrOption o = oit.Next();
            if (o.done) break;
            // Option type 5 is router alert; other options, padding included, are passed over
            // without a field.
            if (o.identifier == 5) Add("ipv6.opt.router_alert", Num(o.router_alert));
          }
          break;
        }
        case IPv6PayloadHeader::kRouting:
          Add("ipv6.routing.nxt", Num(h.next_header));
          Add("ipv6.routing.type", Num(h.routing_type));
          Add("ipv6.routing.segleft", Num(h.segments_left));
          break;
        case IPv6PayloadHeader::kFragment:
          Add("ipv6.fraghdr.nxt", Num(h.next_header));
          Add("ipv6.fraghdr.offset", Num(h.fragment_offset));
          Add("ipv6.fraghdr.more", Num(h.more));
          Add("ipv6.fraghdr.ident", Num(h.id));
          break;
        case IPv6PayloadHeader::kRaw:
          // Once the offset is past the 40-byte fixed header, only ICMPv6, TCP and UDP go on to
          // Transport. Without this test, a payload numbered 2 behind an extension header would be
          // read as IGMP.
          if (it.HeaderOffset() > 40 && h.identifier != 58 && h.identifier != 6 &&
              h.identifier != 17) {
            return;
          }
          // A non-first fragment carries no transport header.
          if (saw_later_fragment_(h)) return;
          Transport(h.identifier, h.data, false, ip.SourceAddress(), ip.DestinationAddress());
          return;
      }
      last_ = h;
    }
  }

  bool saw_later_fragment_(const IPv6PayloadHeader&) const {
    return last_.kind == IPv6PayloadHeader::kFragment && last_.fragment_offset != 0;
  }

  // Picks the decoder from the protocol number, but only when the payload holds at least that
  // protocol's minimum header. Unknown protocols and shorter payloads add nothing and are not
  // treated as errors.
  void Transport(uint32_t proto, std::span<uint8_t> p, bool v4, const Address& src,
                 const Address& dst) {
    (void)src;
    (void)dst;
    if (proto == TCPProtocolNumber && p.size() >= TCPMinimumSize) {
      TCP t(p);
      Add("tcp.srcport", Num(t.SourcePort()));
      Add("tcp.dstport", Num(t.DestinationPort()));
      Add("tcp.seq_raw", Num(t.SequenceNumber()));
      // The acknowledgment number has a meaning only when the ACK flag is set, so a plain SYN
      // reports no such field.
      if (t.Flags() & TCPFlagAck) Add("tcp.ack_raw", Num(t.AckNumber()));
      Add("tcp.hdr_len", Num(t.DataOffset()));
      Add("tcp.flags", Num(t.Flags()));
      Add("tcp.window_size_value", Num(t.WindowSize()));
      Add("tcp.checksum", Num(t.Checksum()));
      Add("tcp.urgent_pointer", Num(t.UrgentPointer()));
      // SYN segments have their own parser, since MSS and window scale are negotiated only there.
      // Other segments are parsed for timestamps and SACK blocks.
      if (t.Flags() & TCPFlagSyn) {
        TCPSynOptions so = ParseSynOptions(t.Options(), (t.Flags() & TCPFlagAck) != 0);
        // Window scale and timestamps carry their own sign of presence (WS >= 0, TS), but the MSS
        // value is not tested that way. The raw option bytes are searched instead, so that an MSS
        // is reported only when the segment really has the option.
        if (HasKind(t.Options(), TCPOptionMSS)) Add("tcp.options.mss_val", Num(so.MSS));
        if (so.WS >= 0) Add("tcp.options.wscale.shift", Num(so.WS));
        if (so.TS) {
          Add("tcp.options.timestamp.tsval", Num(so.TSVal));
          Add("tcp.options.timestamp.tsecr", Num(so.TSEcr));
        }
      } else {
        TCPOptions o = ParseTCPOptions(t.Options());
        if (o.TS) {
          Add("tcp.options.timestamp.tsval", Num(o.TSVal));
          Add("tcp.options.timestamp.tsecr", Num(o.TSEcr));
        }
        // All left edges are added before all right edges. The tests group values by key, so only
        // the order of blocks within each of the two keys counts.
        for (const SACKBlock& s : o.SACKBlocks) Add("tcp.options.sack_le", Num(s.Start));
        for (const SACKBlock& s : o.SACKBlocks) Add("tcp.options.sack_re", Num(s.End));
      }
    } else if (proto == UDPProtocolNumber && p.size() >= UDPMinimumSize) {
      UDP u(p);
      Add("udp.srcport", Num(u.SourcePort()));
      Add("udp.dstport", Num(u.DestinationPort()));
      Add("udp.length", Num(u.Length()));
      Add("udp.checksum", Num(u.Checksum()));
    } else if (proto == ICMPv4ProtocolNumber && v4 && p.size() >= ICMPv4MinimumSize) {
      ICMPv4 i(p);
      Add("icmp.type", Num(i.Type()));
      Add("icmp.code", Num(i.Code()));
      Add("icmp.checksum", Num(i.Checksum()));
      if (i.Type() == ICMPv4Echo || i.Type() == ICMPv4EchoReply) {
        Add("icmp.ident", Num(i.Ident()));
        Add("icmp.seq", Num(i.Sequence()));
      } else {
        // Every ICMPv4 type other than echo and echo reply is treated as carrying a quoted packet.
        // Its fields go into the same list, so ip.src then has two values, the outer address
        // first. A payload that is not a valid IPv4 packet adds nothing.
        IPv4Packet(i.Payload());  // the quoted packet
      }
    } else if (proto == IGMPProtocolNumber && p.size() >= IGMPMinimumSize) {
      Igmp(p);
    } else if (proto == ICMPv6ProtocolNumber && p.size() >= ICMPv6HeaderSize) {
      Icmp6(p);
    }
  }

  // Scans raw TCP options for one kind without using the parser under test. With the bytes 1, 1,
  // 8, 10 and so on, the index moves 0, 1, 2 and then jumps by the length 10 to 12.
  static bool HasKind(std::span<const uint8_t> opts, uint8_t kind) {
    for (size_t i = 0; i < opts.size();) {
      if (opts[i] == kind) return true;
      if (opts[i] == 0) return false;
      if (opts[i] == 1) {
        i++;
        continue;
      }
      // A length below 2 cannot cover the kind and length bytes themselves, and a length of 0
      // would leave the index in place and loop for ever. A missing length byte also ends the
      // search.
      if (i + 1 >= opts.size() || opts[i + 1] < 2) return false;
      i += opts[i + 1];
    }
    return false;
  }

  void Igmp(std::span<uint8_t> p) {
    IGMP g(p);
    Add("igmp.type", Num(g.Type()));
    // A v3 query has the same type value as the older queries, so the message size is what tells
    // them apart.
    const bool v3_query = g.Type() == IGMPMembershipQuery && p.size() >= IGMPv3QueryMinimumSize;
    // A short query with a zero response code counts as version 1. Neither version 1 messages nor
    // v3 reports get a max_resp field.
    const bool v1 = (g.Type() == IGMPMembershipQuery && g.MaxRespCode() == 0 && !v3_query) ||
                    g.Type() == IGMPv1MembershipReport;
    if (g.Type() != IGMPv3MembershipReport && !v1) {
      // Only a v3 query has its code expanded to a time value; for the older messages the byte is
      // reported as it stands.
      Add("igmp.max_resp", Num(v3_query ? DecodeIGMPv3Code(g.MaxRespCode()) : g.MaxRespCode()));
    }
    Add("igmp.checksum", Num(g.Checksum()));
    if (g.Type() == IGMPv3MembershipReport) {
      IGMPv3Report r(p);
      Add("igmp.num_grp_recs", Num(r.NumberOfGroupRecords()));
      bool complete;
      for (const IGMPv3GroupRecord& rec : r.GroupRecords(&complete)) {
        Add("igmp.record_type", Num(rec.type));
        Add("igmp.num_src", Num(rec.num_sources));
        Add("igmp.maddr", rec.group.String());
        for (const Address& s : rec.sources) Add("igmp.saddr", s.String());
      }
      // A v3 report names its groups inside the records, so it must not reach the single group
      // address read below.
      return;
    }
    Add("igmp.maddr", g.GroupAddress().String());
    if (v3_query) {
      IGMPv3Query q(p);
      Add("igmp.s", Num(q.SuppressRouterProcessing()));
      Add("igmp.qrv", Num(q.QuerierRobustnessVariable()));
      Add("igmp.qqic", Num(q.QQIC()));  // tshark shows the raw code
      Add("igmp.num_src", Num(q.NumberOfSources()));
      for (const Address& s : q.Sources()) Add("igmp.saddr", s.String());
    }
  }

  void Icmp6(std::span<uint8_t> p) {
    ICMPv6 i(p);
    Add("icmpv6.type", Num(i.Type()));
    Add("icmpv6.code", Num(i.Code()));
    Add("icmpv6.checksum", Num(i.Checksum()));
    // The MLD and NDP views expect to start just after the common ICMPv6 header, whereas the echo,
    // MTU and pointer values are read through the ICMPv6 view itself.
    std::span<uint8_t> body = p.subspan(ICMPv6HeaderSize);
    switch (i.Type()) {
      case ICMPv6EchoRequest:
      case ICMPv6EchoReply:
        Add("icmpv6.echo.identifier", Num(i.Ident()));
        Add("icmpv6.echo.sequence_number", Num(i.Sequence()));
        break;
      case ICMPv6PacketTooBig:
        Add("icmpv6.mtu", Num(i.Rest()));
        // Error messages quote the packet that caused them, so its fields are appended after the
        // outer ones under the same keys.
        IPv6Packet(i.Payload());
        break;
      case ICMPv6ParamProblem:
        Add("icmpv6.pointer", Num(i.Rest()));
        IPv6Packet(i.Payload());
        break;
      case ICMPv6DstUnreachable:
      case ICMPv6TimeExceeded:
        IPv6Packet(i.Payload());
        break;
      case ICMPv6MulticastListenerQuery:
        // MLDv2 queries share their type with MLDv1 ones and are recognised by a body of at least
        // 24 bytes. A shorter query, such as the 20-byte v1 body, falls through to the v1 layout
        // that reports and done messages also use.
        if (body.size() >= 24) {
          MLDv2Query q(body);
          Add("icmpv6.mld.maximum_response_code",
              Num(DecodeMLDv2MaxRespCode(q.MaximumResponseCode())));
          Add("icmpv6.mld.multicast_address", q.MulticastAddress().String());
          Add("icmpv6.mld.flag.s", Num(q.SuppressRouterProcessing()));
          Add("icmpv6.mld.flag.qrv", Num(q.QuerierRobustnessVariable()));
          // Here the interval code is expanded before comparison, unlike the IGMP field, which is
          // compared as the raw code.
          Add("icmpv6.mld.qqi", Num(DecodeIGMPv3Code(q.QQIC())));
          Add("icmpv6.mld.nb_sources", Num(q.NumberOfSources()));
          for (const Address& s : q.Sources()) Add("icmpv6.mld.source_address", s.String());
          break;
        }
        [[fallthrough]];
      case ICMPv6MulticastListenerReport:
      case ICMPv6MulticastListenerDone: {
        MLD m(body);
        Add("icmpv6.mld.maximum_response_delay", Num(m.MaximumResponseCode()));
        Add("icmpv6.mld.multicast_address", m.MulticastAddress().String());
        break;
      }
      case ICMPv6MulticastListenerV2Report: {
        MLDv2Report r(body);
        Add("icmpv6.mldr.nb_mcast_records", Num(r.NumberOfRecords()));
        bool complete;
        for (const auto& rec : r.Records(&complete)) {
          Add("icmpv6.mldr.mar.record_type", Num(rec.type));
          Add("icmpv6.mldr.mar.nb_sources", Num(rec.num_sources));
          Add("icmpv6.mldr.mar.multicast_address", rec.multicast.String());
          for (const Address& s : rec.sources) Add("icmpv6.mldr.mar.source_address", s.String());
        }
        break;
      }
      case ICMPv6RouterSolicit:
        Options(NDPRouterSolicit(body).Options());
        break;
      case ICMPv6RouterAdvert: {
        NDPRouterAdvert ra(body);
        Add("icmpv6.nd.ra.cur_hop_limit", Num(ra.CurrHopLimit()));
        Add("icmpv6.nd.ra.flag.m", Num(ra.ManagedAddrConfFlag()));
        Add("icmpv6.nd.ra.flag.o", Num(ra.OtherConfFlag()));
        Add("icmpv6.nd.ra.flag.prf", Num(ra.DefaultRouterPreference()));
        Add("icmpv6.nd.ra.router_lifetime", Num(ra.RouterLifetimeSeconds()));
        Add("icmpv6.nd.ra.reachable_time", Num(ra.ReachableTimeMs()));
        Add("icmpv6.nd.ra.retrans_timer", Num(ra.RetransTimerMs()));
        Options(ra.Options());
        break;
      }
      case ICMPv6NeighborSolicit: {
        NDPNeighborSolicit ns(body);
        Add("icmpv6.nd.ns.target_address", ns.TargetAddress().String());
        Options(ns.Options());
        break;
      }
      case ICMPv6NeighborAdvert: {
        NDPNeighborAdvert na(body);
        Add("icmpv6.nd.na.flag.r", Num(na.RouterFlag()));
        Add("icmpv6.nd.na.flag.s", Num(na.SolicitedFlag()));
        Add("icmpv6.nd.na.flag.o", Num(na.OverrideFlag()));
        Add("icmpv6.nd.na.target_address", na.TargetAddress().String());
        Options(na.Options());
        break;
      }
    }
  }

  // Walks the NDP options at the end of a solicitation or advertisement. Option kinds without a
  // case are skipped and add no field.
  void Options(std::span<uint8_t> opts) {
    NDPOptionIterator it(opts);
    for (;;) {
      NDPOptionNext n = it.Next();
      // A parse error fails the running test here and then ends the walk, so broken NDP options
      // are not just silently dropped.
      EXPECT_FALSE(n.error) << n.error.message;
      if (n.done || n.error) return;
      const NDPOption& o = n.option;
      switch (o.kind) {
        case ndpSourceLinkLayerAddressOptionType:
          Add("icmpv6.opt.src_linkaddr", o.EthernetAddress().String());
          break;
        case ndpTargetLinkLayerAddressOptionType:
          Add("icmpv6.opt.target_linkaddr", o.EthernetAddress().String());
          break;
        case ndpPrefixInformationType:
          Add("icmpv6.opt.prefix.length", Num(o.PrefixLength()));
          Add("icmpv6.opt.prefix.flag.l", Num(o.OnLinkFlag()));
          Add("icmpv6.opt.prefix.flag.a", Num(o.AutonomousAddressConfigurationFlag()));
          Add("icmpv6.opt.prefix.valid_lifetime", Num(o.ValidLifetimeSeconds()));
          Add("icmpv6.opt.prefix.preferred_lifetime", Num(o.PreferredLifetimeSeconds()));
          Add("icmpv6.opt.prefix", o.Prefix().String());
          break;
        case ndpRouteInformationType:
          // Route information uses the same length and prefix keys as prefix information. When a
          // message has both, the values must be added in option order to line up with those of
          // tshark.
          Add("icmpv6.opt.prefix.length", Num(o.PrefixLength()));
          Add("icmpv6.opt.route_info.flag.route_preference", Num(o.RoutePreference()));
          Add("icmpv6.opt.route_lifetime", Num(o.RouteLifetimeSeconds()));
          Add("icmpv6.opt.prefix", o.RoutePrefix().String());
          break;
        case ndpNonceOptionType: {
          // Builds tshark's notation of two hex digits per byte joined by colons: the bytes 9, 8,
          // 7 become "09:08:07". The 4-byte buffer just fits a colon, two digits and the
          // terminator.
          std::string hex;
          for (uint8_t c : o.Nonce()) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%s%02x", hex.empty() ? "" : ":", c);
            hex += buf;
          }
          Add("icmpv6.opt.nonce", hex);
          break;
        }
        case ndpRecursiveDNSServerOptionType:
          Add("icmpv6.opt.rdnss.lifetime", Num(o.LifetimeSeconds()));
          for (const Address& a : o.Addresses(nullptr)) Add("icmpv6.opt.rdnss", a.String());
          break;
        case ndpDNSSearchListOptionType:
          Add("icmpv6.opt.dnssl.lifetime", Num(o.LifetimeSeconds()));
          for (const std::string& d : o.DomainNames(nullptr)) Add("icmpv6.opt.dnssl", d);
          break;
      }
    }
  }

  // Shared by all the layer methods and by the nested calls for quoted packets; only Decode clears
  // it.
  Fields out_;
  IPv6PayloadHeader last_;
};

// Every leaf of a frame's layers, in document order (duplicate keys merged by tshark into
// arrays, and repeated in nested trees).
void Flatten(const nlohmann::ordered_json& j,
             std::map<std::string, std::vector<std::string>>* out) {
  // Something other than an object has no keys to file values under, so it is ignored.
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const nlohmann::ordered_json& v = it.value();
    if (v.is_object()) {
      Flatten(v, out);
    } else if (v.is_array()) {
      // Strings in an array are repeated values of the array's own key. Objects in it are repeated
      // layers or subtrees, whose leaves are filed under their own keys.
      for (const auto& e : v) {
        if (e.is_string()) {
          (*out)[it.key()].push_back(e.get<std::string>());
        } else {
          Flatten(e, out);
        }
      }
    } else if (v.is_string()) {
      (*out)[it.key()].push_back(v.get<std::string>());
    }
  }
}

// Numbers compare by value whatever their base ("0x0800" == "2048").
bool SameValue(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  char* end = nullptr;
  const unsigned long long a = std::strtoull(ours.c_str(), &end, 0);
  // The empty check is needed because converting an empty string also leaves the end pointer on
  // the terminator, which would otherwise pass as the number 0.
  if (ours.empty() || *end != '\0') return false;
  const unsigned long long b = std::strtoull(theirs.c_str(), &end, 0);
  if (theirs.empty() || *end != '\0') return false;
  return a == b;
}

// The shell's exit status is 0 only if tshark could be started and succeeded; its output is thrown
// away.
bool HaveTshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

// Runs tshark over the capture and returns its JSON, an array with one element per frame. The
// ordered JSON type keeps keys in document order, on which the comparison by position depends.
// Output that is not valid JSON, empty output included, makes the parser throw.
nlohmann::ordered_json RunTshark(const std::string& pcap, const std::string& extra) {
  // Reassembly is off so that each fragment is dissected by itself, as Decoder does. Relative
  // sequence numbers are off so that TCP numbers are the ones on the wire. Merging duplicate keys
  // into arrays keeps repeated fields, and stderr is dropped to keep warnings out of the captured
  // text.
  const std::string cmd =
      "tshark -o ip.defragment:FALSE -o ipv6.defragment:FALSE "
      "-o tcp.relative_sequence_numbers:FALSE " +
      extra + " -r " + pcap + " -T json --no-duplicate-keys 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  return nlohmann::ordered_json::parse(text);
}

// Runs Decoder and tshark over the same corpus and pairs their results by frame index and then by
// field name. Only fields that Decoder produced are checked; what tshark reports beyond them is
// ignored.
TEST(TsharkTest, DecodersAgreeFieldByField) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const std::string pcap = std::string(TAMS_TESTDATA_DIR) + "/corpus.pcap";
  std::vector<Frame> frames = ReadPcap(pcap);
  ASSERT_GE(frames.size(), 40u);
  nlohmann::ordered_json j = RunTshark(pcap, "");
  // Frames are matched by index from here on, so differing counts must stop the test before the
  // loop.
  ASSERT_EQ(j.size(), frames.size());
  Decoder d;
  size_t compared = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    std::map<std::string, std::vector<std::string>> theirs;
    Flatten(j[i]["_source"]["layers"], &theirs);
    std::map<std::string, std::vector<std::string>> ours;
    for (auto& [k, v] : d.Decode(frames[i])) ours[k].push_back(v);
    for (const auto& [field, values] : ours) {
      // Indexing creates an empty list when tshark has no such field, which the size check then
      // reports as a failure under that field's name.
      const std::vector<std::string>& t = theirs[field];
      // More values on tshark's side are accepted, because it repeats some fields in nested trees.
      // Our values are compared with the first ones of its list.
      EXPECT_GE(t.size(), values.size()) << field;
      if (t.size() < values.size()) continue;
      for (size_t k = 0; k < values.size(); k++) {
        EXPECT_TRUE(SameValue(values[k], t[k]))
            << field << "[" << k << "]: ours " << values[k] << ", tshark " << t[k];
        compared++;
      }
    }
  }
  // Every protocol of the corpus was decoded (a decoder that silently gave up compares little).
  EXPECT_GT(compared, 900u);
}

// Frames built by our encoders, with checksums computed through our checksum functions.
class Builder {
 public:
  static Frame IPv4Frame(uint8_t proto, std::span<const uint8_t> ip_options,
                         const std::function<size_t(std::span<uint8_t>)>& l4, const Address& src,
                         const Address& dst) {
    // Reserves 14 bytes for Ethernet, 60 for the largest IPv4 header and 200 for the transport
    // part. The callback must stay within its 200 bytes, and the options within 40. The buffer
    // starts zeroed, so checksum fields are zero until they are set.
    Frame f(14 + 60 + 200);
    Ethernet(f).Encode(Mac(1), Mac(2), IPv4ProtocolNumber);
    const size_t hl = 20 + ip_options.size();
    std::span<uint8_t> l4span(f.data() + 14 + hl, 200);
    // The callback has to run before the IP header is encoded, because the total length depends on
    // its result: 13 bytes of UDP without options give 33.
    const size_t l4len = l4(l4span);
    IPv4 ip(std::span<uint8_t>(f).subspan(14, hl));
    ip.Encode({.TotalLength = static_cast<uint16_t>(hl + l4len),
               .ID = 0x77,
               .Flags = IPv4FlagDontFragment,
               .TTL = 64,
               .Protocol = proto,
               .SrcAddr = src,
               .DstAddr = dst,
               .Options = ip_options});
    // The header sum covers the fields written by Encode, so it comes last. The stored value is
    // the complement of the sum.
    ip.SetChecksum(static_cast<uint16_t>(~ip.CalculateChecksum()));
    // Cuts off the unused reserve, so the written frame has no trailing bytes: the 13-byte UDP
    // case ends at 14 + 33 = 47.
    f.resize(14 + hl + l4len);
    return f;
  }

  // The next argument names whatever follows the fixed header directly. When ext is given, that is
  // the type of the extension header, and ext itself must name the transport protocol.
  static Frame IPv6Frame(uint8_t next, std::span<const uint8_t> ext,
                         const std::function<size_t(std::span<uint8_t>)>& l4, const Address& src,
                         const Address& dst) {
    Frame f(14 + 40 + ext.size() + 200);
    Ethernet(f).Encode(Mac(1), Mac(3), IPv6ProtocolNumber);
    // Offset 54 is the 14-byte Ethernet header plus the 40-byte IPv6 header.
    std::copy(ext.begin(), ext.end(), f.begin() + 54);
    const size_t l4len = l4(std::span<uint8_t>(f.data() + 54 + ext.size(), 200));
    // The payload length includes the extension headers, so 8 bytes of options and a 24-byte
    // message give 32. IPv6 has no header checksum to set. Receivers accept neighbour discovery
    // messages only with a hop limit of 255.
    IPv6(std::span<uint8_t>(f).subspan(14, 40))
        .Encode({.TrafficClass = 0,
                 .FlowLabel = 7,
                 .PayloadLength = static_cast<uint16_t>(ext.size() + l4len),
                 .TransportProtocol = next,
                 .HopLimit = 255,
                 .SrcAddr = src,
                 .DstAddr = dst});
    f.resize(54 + ext.size() + l4len);
    return f;
  }

  // The leading 2 sets the locally administered bit, so these addresses do not belong to any
  // hardware vendor.
  static LinkAddress Mac(uint8_t last) {
    const uint8_t m[6] = {2, 0, 0, 0, 0, last};
    return LinkAddress(std::span<const uint8_t>(m));
  }
};

// With the default first byte this gives documentation addresses, V6(1) being 2001:db8::1. Any
// other first byte is followed by 0x02 and zeros, so V6(3, 0xff) is the multicast address ff02::3.
Address V6(uint8_t last, uint8_t first = 0x20) {
  std::array<uint8_t, 16> a{first, static_cast<uint8_t>(first == 0x20 ? 0x01 : 0x02),
                            static_cast<uint8_t>(first == 0x20 ? 0x0d : 0),
                            static_cast<uint8_t>(first == 0x20 ? 0xb8 : 0)};
  a[15] = last;
  return AddrFrom16(a);
}

// Builds one frame for each encoder path to be checked. The callbacks capture local addresses by
// reference, which works because the builder calls them before it returns. The addresses in each
// pseudo-header must be the ones given to the builder, or tshark would find the checksum wrong.
std::vector<Frame> EncodedFrames() {
  const Address a = AddrFrom4({192, 0, 2, 1}), b = AddrFrom4({198, 51, 100, 2});
  const Address a6 = V6(1), b6 = V6(2);
  std::vector<Frame> out;
  // ICMPv4 echo request.
  out.push_back(Builder::IPv4Frame(
      1, {},
      [](std::span<uint8_t> p) {
        ICMPv4 icmp(p.first(16));
        icmp.SetType(ICMPv4Echo);
        icmp.SetIdent(0x4d2);
        icmp.SetSequence(3);
        // The data must be in place before the checksum is taken, since its sum is passed in as
        // the starting value.
        for (int i = 8; i < 16; i++) p[i] = static_cast<uint8_t>(i);
        icmp.SetChecksum(
            static_cast<uint16_t>(~ICMPv4Checksum(icmp, checksum::Checksum(p.subspan(8, 8), 0))));
        return size_t{16};
      },
      a, b));
  // TCP SYN with every SYN option.
  out.push_back(Builder::IPv4Frame(
      6, {},
      [&](std::span<uint8_t> p) {
        // The options fill the 20 bytes exactly: MSS 4, SACK permitted 2, timestamps 10, NOP 1 and
        // window scale 3. That makes the header 40 bytes, the value given as DataOffset.
        std::span<uint8_t> opts = p.subspan(20, 20);
        int n = EncodeMSSOption(1460, opts);
        n += EncodeSACKPermittedOption(opts.subspan(n));
        n += EncodeTSOption(100, 0, opts.subspan(n));
        n += EncodeNOP(opts.subspan(n));
        n += EncodeWSOption(7, opts.subspan(n));
        TCP tcp(p.first(40));
        tcp.Encode({.SrcPort = 40000,
                    .DstPort = 443,
                    .SeqNum = 0x01020304,
                    .DataOffset = 40,
                    .Flags = TCPFlagSyn,
                    .WindowSize = 65535});
        uint16_t x = PseudoHeaderChecksum(TCPProtocolNumber, a, b, 40);
        tcp.SetChecksum(static_cast<uint16_t>(~tcp.CalculateChecksum(x)));
        return size_t{40};
      },
      a, b));
  // TCP ACK with timestamps and SACK blocks, then a port rewrite with the incremental update.
  out.push_back(Builder::IPv4Frame(
      6, {},
      [&](std::span<uint8_t> p) {
        // The encoders write 1 + 1 + 10 + 10 + 1 + 1 = 24 of the 32 bytes set aside. The NOPs keep
        // the header a multiple of 4 bytes: it is 44 long, and with three bytes of data the
        // segment is 47.
        std::span<uint8_t> opts = p.subspan(20, 32);
        int n = EncodeNOP(opts);
        n += EncodeNOP(opts.subspan(n));
        n += EncodeTSOption(5, 6, opts.subspan(n));
        const SACKBlock blocks[] = {{1000, 2000}};
        n += EncodeSACKBlocks(blocks, opts.subspan(n));
        n += EncodeNOP(opts.subspan(n));
        n += EncodeNOP(opts.subspan(n));
        const size_t len = 20 + static_cast<size_t>(n) + 3;
        p[20 + n] = 'a';
        p[21 + n] = 'b';
        p[22 + n] = 'c';
        TCP tcp(p.first(len));
        tcp.Encode({.SrcPort = 443,
                    .DstPort = 40000,
                    .SeqNum = 9,
                    .AckNum = 500,
                    .DataOffset = static_cast<uint8_t>(20 + n),
                    .Flags = TCPFlagAck | TCPFlagPsh,
                    .WindowSize = 512});
        // The addresses are swapped compared with the SYN, because this segment travels from b to
        // a.
        uint16_t x = PseudoHeaderChecksum(TCPProtocolNumber, b, a, static_cast<uint16_t>(len));
        // The header checksum call does not take in the data here, so the payload sum is folded
        // into the starting value first.
        x = checksum::Combine(x, checksum::Checksum(tcp.Payload(), 0));
        tcp.SetChecksum(static_cast<uint16_t>(~tcp.CalculateChecksum(x)));
        // Must follow SetChecksum, because it adjusts the stored checksum instead of summing
        // again. tshark's full check then proves the incremental result.
        tcp.SetDestinationPortWithChecksumUpdate(40001);
        return len;
      },
      b, a));
  // UDP over IPv4 with a checksum; IGMPv2 report behind a router-alert option.
  out.push_back(Builder::IPv4Frame(
      17, {},
      [&](std::span<uint8_t> p) {
        // Eight header bytes and five of data make an odd length, so the checksum code also has to
        // handle a last byte without a partner.
        UDP u(p.first(13));
        u.Encode({.SrcPort = 5000, .DstPort = 5001, .Length = 13});
        for (int i = 8; i < 13; i++) p[i] = 'u';
        uint16_t x = checksum::Combine(checksum::Checksum(u.Payload(), 0),
                                       PseudoHeaderChecksum(UDPProtocolNumber, a, b, 13));
        u.SetChecksum(static_cast<uint16_t>(~u.CalculateChecksum(x)));
        return size_t{13};
      },
      a, b));
  // A single 4-byte option, which makes the IP header 24 bytes long.
  const uint8_t ra[4] = {0x94, 0x04, 0, 0};
  out.push_back(Builder::IPv4Frame(
      2, ra,
      [&](std::span<uint8_t> p) {
        IGMP g(p.first(8));
        g.SetType(IGMPv2MembershipReport);
        g.SetGroupAddress(AddrFrom4({239, 1, 2, 3}));
        // IGMP has no pseudo-header, so the sum is taken over the message alone while its checksum
        // field is still zero.
        g.SetChecksum(static_cast<uint16_t>(~checksum::Checksum(p.first(8), 0)));
        return size_t{8};
      },
      a, AddrFrom4({239, 1, 2, 3})));
  // UDP and ICMPv6 echo over IPv6.
  out.push_back(Builder::IPv6Frame(
      17, {},
      [&](std::span<uint8_t> p) {
        UDP u(p.first(12));
        u.Encode({.SrcPort = 7000, .DstPort = 7001, .Length = 12});
        for (int i = 8; i < 12; i++) p[i] = 'v';
        uint16_t x = checksum::Combine(checksum::Checksum(u.Payload(), 0),
                                       PseudoHeaderChecksum(UDPProtocolNumber, a6, b6, 12));
        u.SetChecksum(static_cast<uint16_t>(~u.CalculateChecksum(x)));
        return size_t{12};
      },
      a6, b6));
  out.push_back(Builder::IPv6Frame(
      58, {},
      [&](std::span<uint8_t> p) {
        ICMPv6 i(p.first(12));
        i.SetType(ICMPv6EchoRequest);
        i.SetIdent(1);
        i.SetSequence(2);
        for (int k = 8; k < 12; k++) p[k] = 'w';
        // ICMPv6, unlike ICMPv4, includes the IP addresses in its checksum. The last argument is
        // the length of the data after the 8-byte header, 4 bytes here, and has to match the span
        // that was summed.
        i.SetChecksum(static_cast<uint16_t>(
            ~ICMPv6Checksum(i, a6, b6, checksum::Checksum(p.subspan(8, 4), 0), 4)));
        return size_t{12};
      },
      a6, b6));
  // MLDv1 report behind a hop-by-hop router alert.
  uint8_t hbh[8];
  // The option header names 58, ICMPv6, as what follows it, while the IPv6 header below gets 0 for
  // hop-by-hop options.
  SerializeHopByHopRouterAlert(58, 0, hbh);
  const Address ll = V6(1, 0xfe), group = V6(3, 0xff);
  out.push_back(Builder::IPv6Frame(
      0, hbh,
      [&](std::span<uint8_t> p) {
        ICMPv6 i(p.first(24));
        i.SetType(ICMPv6MulticastListenerReport);
        // The MLD view starts after the 4-byte ICMPv6 header and takes 20 bytes: the response
        // delay, a reserved field and the 16-byte group address. For the checksum, the address is
        // the data after the first 8 bytes, hence 16.
        MLD(p.subspan(4, 20)).SetMulticastAddress(group);
        i.SetChecksum(static_cast<uint16_t>(
            ~ICMPv6Checksum(i, ll, group, checksum::Checksum(p.subspan(8, 16), 0), 16)));
        return size_t{24};
      },
      ll, group));
  // Neighbour solicitation with source link-layer address and nonce options.
  out.push_back(Builder::IPv6Frame(
      58, {},
      [&](std::span<uint8_t> p) {
        // 24 bytes cover the ICMPv6 header, the reserved word and the target address. Each option
        // has 6 bytes of value behind its type and length, so it takes 8 bytes, and the two need
        // 16.
        ICMPv6 i(p.first(24 + 16));
        i.SetType(ICMPv6NeighborSolicit);
        NDPNeighborSolicit(p.subspan(4, 20)).SetTargetAddress(b6);
        const NDPSerializableOption opts[] = {
            {ndpSourceLinkLayerAddressOptionType, {2, 0, 0, 0, 0, 1}},
            {ndpNonceOptionType, {9, 8, 7, 6, 5, 4}}};
        const int n = SerializeNDPOptions(opts, p.subspan(24));
        const size_t len = 24 + static_cast<size_t>(n);
        // The view is cut again to the length actually serialized, so that the checksum covers
        // exactly the bytes that will be sent.
        i = ICMPv6(p.first(len));
        i.SetChecksum(static_cast<uint16_t>(
            ~ICMPv6Checksum(i, a6, b6, checksum::Checksum(p.subspan(8, len - 8), 0),
                            static_cast<uint16_t>(len - 8))));
        return len;
      },
      a6, b6));
  return out;
}

// Checks the encoders in two ways: tshark must find each checksum good and nothing malformed, and
// our decoders must read the same frames as tshark does.
TEST(TsharkTest, EncodedFramesPassChecksumChecks) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  char dir[] = "/tmp/tams-tshark-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the template is a writable array and
  // not a string literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pcap = std::string(dir) + "/encoded.pcap";
  std::vector<Frame> frames = EncodedFrames();
  WritePcap(pcap, frames);
  // tshark does not verify IP, TCP and UDP checksums by default, so each check is switched on by
  // name.
  nlohmann::ordered_json j = RunTshark(pcap,
                                       "-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE "
                                       "-o udp.check_checksum:TRUE");
  // tshark has finished with the file by now. It is deleted before the assertions, since a failed
  // ASSERT leaves the test at once, and before the directory, because rmdir needs that to be
  // empty.
  std::remove(pcap.c_str());
  rmdir(dir);
  ASSERT_EQ(j.size(), frames.size());
  Decoder d;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE("encoded frame " + std::to_string(i + 1));
    std::map<std::string, std::vector<std::string>> theirs;
    Flatten(j[i]["_source"]["layers"], &theirs);
    int statuses = 0;
    for (const auto& [field, values] : theirs) {
      EXPECT_EQ(field.find("malformed"), std::string::npos) << field;
      // The suffix is 16 characters long, so the size test asks for a protocol name in front of
      // it.
      if (field.size() > 16 && field.ends_with(".checksum.status")) {
        for (const std::string& v : values) {
          EXPECT_EQ(v, "1") << field;  // 1: good
          statuses++;
        }
      }
    }
    // Guards against a frame passing only because tshark verified nothing. IPv4 frames can give
    // two results, one for the IP header and one for the transport; IPv6 frames have just the
    // transport one.
    EXPECT_GE(statuses, 1);
    for (const std::string& sev : theirs["_ws.expert.severity"]) {
      EXPECT_NE(sev, "8388608") << "tshark reports an error";  // PI_ERROR
    }
    std::map<std::string, std::vector<std::string>> ours;
    for (auto& [k, v] : d.Decode(frames[i])) ours[k].push_back(v);
    for (const auto& [field, values] : ours) {
      const std::vector<std::string>& t = theirs[field];
      // Unlike in the corpus test, a missing value ends the whole test here, which also keeps the
      // index below within the list.
      ASSERT_GE(t.size(), values.size()) << field;
      for (size_t k = 0; k < values.size(); k++) {
        EXPECT_TRUE(SameValue(values[k], t[k]))
            << field << ": ours " << values[k] << ", tshark " << t[k];
      }
    }
  }
}

}  // namespace
}  // namespace pkg::tcpip::header

// Every header view and option parser over arbitrary bytes: none may read or write outside the
// bytes it is given (ASan checks that) and none may fault on received input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pkg/tcpip/checksum/checksum.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/igmp_mld.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/ipv6_ext.h"
#include "pkg/tcpip/header/ndp.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/udp.h"

using namespace pkg::tcpip;          // NOLINT: harness
using namespace pkg::tcpip::header;  // NOLINT: harness

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that ASan catches any access past the end.
  std::vector<uint8_t> buf(data, data + size);
  std::span<uint8_t> b(buf);
  uint64_t sink = 0;

  Ethernet eth(b);
  sink += eth.Type() + eth.SourceAddress().Len();
  std::span<uint8_t> net = b.size() > EthernetMinimumSize ? b.subspan(EthernetMinimumSize) : b;

  IPv4 v4(net);
  sink += v4.IsValid(net.size()) + v4.IsChecksumValid() + v4.Payload().size() +
          v4.SourceAddress().Len() + v4.FragmentOffset();
  for (IPv4OptionIterator it = IPv4Options(v4.Options()).MakeIterator();;) {
    IPv4OptionNext n = it.Next();
    if (n.done || n.problem) break;
    sink += n.option.Type() + n.option.Pointer() + n.option.RouterAlertValue();
  }
  IPv6 v6(net);
  sink += v6.IsValid(net.size()) + v6.Payload().size() + v6.DestinationAddress().Len();
  IPv6Fragment frag(net);
  sink += frag.ID() + frag.More();

  TCP tcp(net);
  sink +=
      TCPValid(tcp, 0, 0, AddrFrom4({0, 0, 0, 0}), AddrFrom4({0, 0, 0, 0}), false, net.size()).ok;
  TCPSynOptions so = ParseSynOptions(tcp.Options(), true);
  TCPOptions to = ParseTCPOptions(tcp.Options());
  sink += so.MSS + so.TSVal + to.SACKBlocks.size() + tcp.Payload().size();
  sink += ParseTCPOptions(net).SACKBlocks.size() + ParseSynOptions(net, false).WS;

  UDP udp(net);
  sink += UDPValid(
              udp, [] { return uint16_t{0}; }, net.size(), 0x86dd, AddrFrom16({}), AddrFrom16({}),
              false)
              .csum_valid;
  ICMPv4 icmp(net);
  sink += ICMPv4Checksum(icmp, 0) + icmp.Ident();
  ICMPv6 icmp6(net);
  sink += ICMPv6Checksum(icmp6, AddrFrom16({}), AddrFrom16({}), 0, 0);
  // IPv6 extension headers and their options.
  IPv6PayloadIterator pit(v6.NextHeader(), v6.Payload().empty() ? net : v6.Payload());
  for (int i = 0; i < 64; i++) {
    IPv6PayloadHeader h = pit.Next();
    if (h.done) break;
    sink += h.data.size() + h.id + h.IsAtomic() + pit.HeaderOffset();
    if (h.kind == IPv6PayloadHeader::kHopByHop ||
        h.kind == IPv6PayloadHeader::kDestinationOptions) {
      IPv6OptionsExtHdrOptionsIterator oit(h.data);
      for (;;) {
        IPv6ExtHdrOption o = oit.Next();
        if (o.done) break;
        sink += o.router_alert + static_cast<uint64_t>(o.UnknownAction()) + oit.OptionOffset();
      }
    }
    if (h.kind == IPv6PayloadHeader::kRaw) break;
  }
  // IGMP and MLD with their source and record walkers.
  IGMPv3Query q(net);
  sink += q.Sources().size() + q.Complete() + DecodeIGMPv3Code(q.QQIC());
  bool complete;
  for (const auto& r : IGMPv3Report(net).GroupRecords(&complete)) sink += r.sources.size();
  MLDv2Query mq(net);
  sink += mq.Sources().size() + DecodeMLDv2MaxRespCode(mq.MaximumResponseCode());
  for (const auto& r : MLDv2Report(net).Records(&complete)) sink += r.sources.size();
  // NDP options, from the start of the bytes (an options area of its own).
  NDPOptionIterator nit(b);
  for (int i = 0; i < 256; i++) {
    NDPOptionNext n = nit.Next();
    if (n.done || n.error) break;
    sink += n.option.PrefixLength() + n.option.EthernetAddress().Len() + n.option.Prefix().Len() +
            n.option.RoutePrefix().Len() + n.option.LifetimeSeconds();
    if (n.option.kind == ndpRecursiveDNSServerOptionType)
      sink += n.option.Addresses(nullptr).size();
    if (n.option.kind == ndpDNSSearchListOptionType) sink += n.option.DomainNames(nullptr).size();
  }
  sink += NDPRouterAdvert(b).Options().size() + NDPNeighborAdvert(b).TargetAddress().Len();
  // Writers stay inside the bytes too.
  tcp.SetDestinationPortWithChecksumUpdate(80);
  v4.SetTTL(1);
  v6.SetHopLimit(1);
  icmp.SetIdentWithChecksumUpdate(7);
  if (sink == 0xdeadbeefcafef00dull) std::abort();  // keeps the reads alive
  return 0;
}

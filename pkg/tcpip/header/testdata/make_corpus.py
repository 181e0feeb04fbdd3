#!/usr/bin/python3
# Writes corpus.pcap: frames that exercise every header decoder (IPv4 options, IPv6 extension
# header chains, TCP options, UDP with checksum 0, ICMPv4/v6, IGMPv1-3, MLDv1-2, NDP with all
# options). Run with Debian's python3-scapy: /usr/bin/python3 make_corpus.py
import os
from scapy.all import Ether, IP, IPv6, TCP, UDP, ICMP, Raw, wrpcap
from scapy.layers.inet import IPOption_RR, IPOption_Timestamp, IPOption_Router_Alert, IPOption_NOP
from scapy.layers.inet6 import (IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, IPv6ExtHdrFragment,
                                IPv6ExtHdrDestOpt, ICMPv6EchoRequest, ICMPv6EchoReply,
                                ICMPv6DestUnreach, ICMPv6PacketTooBig, ICMPv6TimeExceeded,
                                ICMPv6ParamProblem, ICMPv6ND_RS, ICMPv6ND_RA, ICMPv6ND_NS,
                                ICMPv6ND_NA, ICMPv6NDOptSrcLLAddr, ICMPv6NDOptDstLLAddr,
                                ICMPv6NDOptPrefixInfo, ICMPv6NDOptMTU, ICMPv6NDOptRouteInfo,
                                ICMPv6NDOptRDNSS, ICMPv6NDOptDNSSL, ICMPv6NDOptUnknown, RouterAlert,
                                PadN, Pad1, ICMPv6MLQuery, ICMPv6MLReport, ICMPv6MLDone)
from scapy.contrib.igmp import IGMP
from scapy.contrib.igmpv3 import IGMPv3, IGMPv3mq, IGMPv3mr, IGMPv3gr
from scapy.layers.inet6 import ICMPv6MLQuery2, ICMPv6MLReport2, ICMPv6MLDMultAddrRec

E4 = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
E6 = Ether(src="02:00:00:00:00:01", dst="33:33:00:00:00:01")
A, B = "192.0.2.1", "198.51.100.2"
A6, B6 = "2001:db8::1", "2001:db8::2"
LL6, ALL6 = "fe80::1", "ff02::1"

frames = [
    # IPv4 options with ICMP echo.
    E4 / IP(src=A, dst=B, id=1, options=[IPOption_RR(routers=["0.0.0.0"] * 3)]) / ICMP(id=7, seq=1) / b"ping",
    E4 / IP(src=A, dst=B, id=2, options=[IPOption_Timestamp(flg=0, timestamp=0), IPOption_NOP()]) / ICMP(),
    E4 / IP(src=A, dst=B, id=3, options=[IPOption_Timestamp(flg=1, internet_address="192.0.2.9", timestamp=5)]) / ICMP(),
    E4 / IP(src=A, dst=B, id=4, options=[IPOption_Timestamp(flg=3, internet_address="198.51.100.2", timestamp=0)]) / ICMP(),
    E4 / IP(src=A, dst="224.0.0.22", ttl=1, options=[IPOption_Router_Alert()]) / IGMPv3() / IGMPv3mr(records=[IGMPv3gr(rtype=4, maddr="239.1.2.3"), IGMPv3gr(rtype=1, maddr="239.1.2.4", srcaddrs=["192.0.2.7", "192.0.2.8"])]),
    # ICMPv4 errors and a fragment.
    E4 / IP(src=A, dst=B, flags="DF") / ICMP(type=3, code=3) / IP(src=B, dst=A) / UDP(sport=1, dport=2),
    E4 / IP(src=A, dst=B) / ICMP(type=11, code=0) / IP(src=B, dst=A) / ICMP(),
    E4 / IP(src=A, dst=B, flags="MF", frag=0, id=99) / UDP(sport=5, dport=6, chksum=0) / (b"x" * 16),
    E4 / IP(src=A, dst=B, frag=3, id=99, proto=17) / (b"y" * 8),
    # TCP options.
    E4 / IP(src=A, dst=B) / TCP(sport=40000, dport=80, flags="S", seq=1000, window=64240,
                                options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (12345, 0)), ("NOP", None), ("WScale", 7)]),
    E4 / IP(src=B, dst=A) / TCP(sport=80, dport=40000, flags="SA", seq=5000, ack=1001,
                                options=[("MSS", 1400), ("NOP", None), ("NOP", None), ("SAckOK", b""), ("NOP", None), ("WScale", 14)]),
    E4 / IP(src=A, dst=B) / TCP(sport=40000, dport=80, flags="PA", seq=1001, ack=5001, urgptr=3,
                                options=[("NOP", None), ("NOP", None), ("Timestamp", (12346, 777)), ("NOP", None), ("NOP", None), ("SAck", (6000, 7000, 8000, 9000))]) / b"GET /",
    E4 / IP(src=A, dst=B) / TCP(sport=1, dport=2, flags="FRU", seq=0xffffffff) / b"",
    # UDP: checksum 0 over IPv4, a computed one, and over IPv6.
    E4 / IP(src=A, dst=B) / UDP(sport=40001, dport=40002, chksum=0) / b"no checksum",
    E4 / IP(src=A, dst=B, tos=0xb8) / UDP(sport=7777, dport=7778) / b"ntp",
    E6 / IPv6(src=A6, dst=B6, tc=0x2e, fl=0x12345) / UDP(sport=7000, dport=7001) / b"dhcp",
    # IPv6 extension header chains.
    E6 / IPv6(src=A6, dst=B6) / IPv6ExtHdrHopByHop(options=[RouterAlert(), PadN(optdata=b"\0\0")]) / IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0\0\0\0")]) / UDP(sport=9, dport=9) / b"ext",
    E6 / IPv6(src=A6, dst=B6) / IPv6ExtHdrRouting(type=0, addresses=["2001:db8::5"], segleft=1) / IPv6ExtHdrFragment(offset=0, m=0, id=0x1234) / ICMPv6EchoRequest(id=1, seq=2, data=b"atomic"),
    E6 / IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment(offset=0, m=1, id=0x55, nh=17) / UDP(sport=1, dport=2, len=100, chksum=0x1111) / (b"a" * 32),
    E6 / IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment(offset=5, m=0, id=0x55, nh=17) / (b"b" * 24),
    E6 / IPv6(src=A6, dst=B6) / IPv6ExtHdrDestOpt(options=[Pad1(), PadN(optdata=b"\0\0\0")]) / TCP(sport=1, dport=2, flags="S", options=[("MSS", 1220)]),
    # ICMPv6 echo and errors.
    E6 / IPv6(src=A6, dst=B6) / ICMPv6EchoReply(id=0x4242, seq=9, data=b"pong"),
    E6 / IPv6(src=A6, dst=B6) / ICMPv6DestUnreach(code=4) / IPv6(src=B6, dst=A6) / UDP(sport=1, dport=2),
    E6 / IPv6(src=A6, dst=B6) / ICMPv6PacketTooBig(mtu=1280) / IPv6(src=B6, dst=A6) / UDP(),
    E6 / IPv6(src=A6, dst=B6) / ICMPv6TimeExceeded(code=1) / IPv6(src=B6, dst=A6) / UDP(),
    E6 / IPv6(src=A6, dst=B6) / ICMPv6ParamProblem(code=1, ptr=40) / IPv6(src=B6, dst=A6, nh=200),
    # IGMPv1, v2, v3 queries and reports.
    E4 / IP(src=A, dst="224.0.0.1", ttl=1) / IGMP(type=0x11, mrcode=0, gaddr="0.0.0.0"),
    E4 / IP(src=A, dst="224.0.0.1", ttl=1) / IGMP(type=0x12, gaddr="239.0.0.1"),
    E4 / IP(src=A, dst="224.0.0.1", ttl=1) / IGMP(type=0x11, mrcode=100, gaddr="239.0.0.1"),
    E4 / IP(src=A, dst="239.0.0.2", ttl=1, options=[IPOption_Router_Alert()]) / IGMP(type=0x16, gaddr="239.0.0.2"),
    E4 / IP(src=A, dst="224.0.0.2", ttl=1, options=[IPOption_Router_Alert()]) / IGMP(type=0x17, gaddr="239.0.0.2"),
    E4 / IP(src=A, dst="224.0.0.1", ttl=1, options=[IPOption_Router_Alert()]) / IGMPv3(type=0x11, mrcode=200) / IGMPv3mq(gaddr="239.1.1.1", s=1, qrv=2, qqic=130, srcaddrs=["192.0.2.5", "192.0.2.6"]),
    # MLDv1 and MLDv2.
    E6 / IPv6(src=LL6, dst=ALL6, hlim=1) / IPv6ExtHdrHopByHop(options=[RouterAlert(value=0), PadN(optdata=b"")]) / ICMPv6MLQuery(mrd=10000),
    E6 / IPv6(src=LL6, dst="ff02::1:3", hlim=1) / IPv6ExtHdrHopByHop(options=[RouterAlert(value=0), PadN(optdata=b"")]) / ICMPv6MLReport(mladdr="ff02::1:3"),
    E6 / IPv6(src=LL6, dst="ff02::2", hlim=1) / IPv6ExtHdrHopByHop(options=[RouterAlert(value=0), PadN(optdata=b"")]) / ICMPv6MLDone(mladdr="ff02::1:3"),
    E6 / IPv6(src=LL6, dst=ALL6, hlim=1) / IPv6ExtHdrHopByHop(options=[RouterAlert(value=0), PadN(optdata=b"")]) / ICMPv6MLQuery2(mrd=40000, mladdr="ff05::1", S=1, QRV=3, QQIC=140, sources=["2001:db8::7", "2001:db8::8"]),
    E6 / IPv6(src=LL6, dst="ff02::16", hlim=1) / IPv6ExtHdrHopByHop(options=[RouterAlert(value=0), PadN(optdata=b"")]) / ICMPv6MLReport2(records=[ICMPv6MLDMultAddrRec(rtype=4, dst="ff05::2"), ICMPv6MLDMultAddrRec(rtype=5, dst="ff05::3", sources=["2001:db8::9"])]),
    # NDP with every option.
    E6 / IPv6(src=LL6, dst="ff02::2", hlim=255) / ICMPv6ND_RS() / ICMPv6NDOptSrcLLAddr(lladdr="02:00:00:00:00:01"),
    E6 / IPv6(src=LL6, dst=ALL6, hlim=255) / ICMPv6ND_RA(chlim=64, M=1, O=1, routerlifetime=1800, reachabletime=30000, retranstimer=1000)
       / ICMPv6NDOptSrcLLAddr(lladdr="02:00:00:00:00:01") / ICMPv6NDOptMTU(mtu=1500)
       / ICMPv6NDOptPrefixInfo(prefixlen=64, L=1, A=1, validlifetime=86400, preferredlifetime=14400, prefix="2001:db8:1::")
       / ICMPv6NDOptRouteInfo(plen=48, prf=1, rtlifetime=600, prefix="2001:db8:2::")
       / ICMPv6NDOptRDNSS(lifetime=300, dns=["2001:db8::53", "2001:db8::54"])
       / ICMPv6NDOptDNSSL(lifetime=300, searchlist=["example.com", "test.example"]),
    E6 / IPv6(src=A6, dst="ff02::1:ff00:2", hlim=255) / ICMPv6ND_NS(tgt=B6) / ICMPv6NDOptSrcLLAddr(lladdr="02:00:00:00:00:01") / ICMPv6NDOptUnknown(type=14, len=1, data=b"\x01\x02\x03\x04\x05\x06"),
    E6 / IPv6(src=B6, dst=A6, hlim=255) / ICMPv6ND_NA(tgt=B6, R=0, S=1, O=1) / ICMPv6NDOptDstLLAddr(lladdr="02:00:00:00:00:02"),
]

here = os.path.dirname(os.path.abspath(__file__))
wrpcap(os.path.join(here, "corpus.pcap"), frames)
print(len(frames), "frames")

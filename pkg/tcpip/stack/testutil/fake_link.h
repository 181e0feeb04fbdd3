// Test-only link endpoint and packet builders for the stack core's tests.
//
//   auto link = std::make_shared<testutil::FakeLink>();
//   s->CreateNIC(1, link);
//   link->Deliver(kIPv4, testutil::IPv4Packet(src, dst, 17, 1000, 53));
//   link->written  // every packet the NIC sent, with its type, egress route and bytes
//
// FakeLink parses a 14-byte Ethernet-like header (ParseHeader consumes 14 bytes) and adds none.
#ifndef TAMS_PKG_TCPIP_STACK_TESTUTIL_FAKE_LINK_H_
#define TAMS_PKG_TCPIP_STACK_TESTUTIL_FAKE_LINK_H_

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack::testutil {

struct WrittenPacket {
  PacketType type = 0;
  RouteInfo route;
  NetworkProtocolNumber proto = 0;
  std::vector<uint8_t> bytes;  // every header and the payload
};

class FakeLink : public LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 14; }
  tcpip::LinkAddress LinkAddress() const override {
    return tcpip::LinkAddress(std::string("\x02\x00\x00\x00\x00\x01", 6));
  }
  LinkEndpointCapabilities Capabilities() const override { return caps; }
  void Attach(NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  void Wait() override { waits++; }
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(PacketBuffer*) override {}
  bool ParseHeader(PacketBuffer* pkt) override { return pkt->LinkHeader().Consume(14).second; }
  WritePacketsResult WritePackets(std::vector<PacketBuffer*>& pkts) override {
    std::lock_guard l(mu);
    for (auto* p : pkts) {
      WrittenPacket w{p->PktType, p->EgressRoute, p->NetworkProtocolNumber, {}};
      for (auto s : p->AsSlices()) w.bytes.insert(w.bytes.end(), s.begin(), s.end());
      written.push_back(std::move(w));
    }
    return {static_cast<int>(pkts.size()), kNoError};
  }

  // Hands `bytes` (starting with the network header) to the NIC as a received packet.
  void Deliver(NetworkProtocolNumber proto, const std::vector<uint8_t>& bytes) {
    PacketBuffer* p = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(bytes)});
    dispatcher->DeliverNetworkPacket(proto, p);
    p->DecRef();
  }

  LinkEndpointCapabilities caps = RXChecksumOffloadCapability;
  NetworkDispatcher* dispatcher = nullptr;
  int waits = 0;
  std::mutex mu;
  std::vector<WrittenPacket> written;
};

// An IPv4 packet with a TCP (6) or UDP (17) header and `payload` bytes of zeros.
inline std::vector<uint8_t> IPv4Packet(const Address& src, const Address& dst, uint8_t proto,
                                       uint16_t sport, uint16_t dport, int payload = 0) {
  const int tl = proto == 6 ? 20 : 8;
  std::vector<uint8_t> b(static_cast<size_t>(20 + tl + payload), 0);
  b[0] = 0x45;
  b[2] = static_cast<uint8_t>(b.size() >> 8);
  b[3] = static_cast<uint8_t>(b.size());
  b[8] = 64;
  b[9] = proto;
  std::copy_n(src.AsSlice().data(), 4, &b[12]);
  std::copy_n(dst.AsSlice().data(), 4, &b[16]);
  b[20] = static_cast<uint8_t>(sport >> 8);
  b[21] = static_cast<uint8_t>(sport);
  b[22] = static_cast<uint8_t>(dport >> 8);
  b[23] = static_cast<uint8_t>(dport);
  if (proto == 6) {
    b[32] = 5 << 4;
    b[33] = 0x02;  // SYN
  } else {
    b[24] = static_cast<uint8_t>((8 + payload) >> 8);
    b[25] = static_cast<uint8_t>(8 + payload);
  }
  return b;
}

}  // namespace pkg::tcpip::stack::testutil

#endif  // TAMS_PKG_TCPIP_STACK_TESTUTIL_FAKE_LINK_H_

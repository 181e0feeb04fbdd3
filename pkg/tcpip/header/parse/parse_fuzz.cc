// The parse step of the IP and transport layers over arbitrary frames: moving headers into a
// packet's slots never faults on received bytes, and the slots stay inside the packet.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/parse/parse.h"

using namespace pkg::tcpip;  // NOLINT: harness

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  for (int split = 0; split < 2; split++) {
    pkg::buffer::Buffer payload;
    // Once as one view, once cut into two views so that pull-ups have to merge.
    const size_t cut = split == 0 ? in.size() : in.size() / 2;
    payload.Append(pkg::buffer::NewViewWithData(std::span<const uint8_t>(in).first(cut)));
    payload.Merge(&*std::make_unique<pkg::buffer::Buffer>(
        pkg::buffer::Buffer::MakeWithData(std::span<const uint8_t>(in).subspan(cut))));
    stack::PacketBuffer* pk = stack::NewPacketBuffer({.Payload = std::move(payload)});
    const int version = header::IPVersion(in);
    uint32_t proto = 0;
    bool ok = false;
    if (version == 4) {
      ok = header::parse::IPv4(pk);
      if (ok) proto = header::IPv4(pk->NetworkHeader().Slice()).Protocol();
    } else if (version == 6) {
      header::parse::IPv6Result r = header::parse::IPv6(pk);
      ok = r.ok;
      proto = r.proto;
    } else {
      ok = header::parse::ARP(pk);
    }
    if (ok) {
      switch (proto) {
        case 6:
          header::parse::TCP(pk);
          break;
        case 17:
          header::parse::UDP(pk);
          break;
        case 1:
          header::parse::ICMPv4(pk);
          break;
        case 58:
          header::parse::ICMPv6(pk);
          break;
      }
    }
    if (pk->HeaderSize() + pk->Data().Size() > static_cast<int>(in.size())) std::abort();
    pk->DecRef();
  }
  return 0;
}

// File: pkg/tcpip/stack/testutil/recording_link.h
//
// A test link that records every packet the stack writes to it: no link header is added or
// parsed and no address resolution is asked for, so a recorded packet starts with its network
// header and a delivered one must too.
//
//   auto link = std::make_shared<testutil::RecordingLink>();
//   s->CreateNIC(1, link);
//   link->Deliver(0x0800, bytes);                 // a received packet, network header first
//   for (const auto& b : link->Take()) ...        // bytes written since the last Take
//   link->mtu = 1280;                             // the next writes see the new MTU
//   link->fail = ErrClosedForSend;                // writes now send nothing and fail
//
// With `Options::clock` each record carries the time of its write, for tests on a fake clock.
// Thread safety: writes and Take* may run on any thread (the stack's timers write too); the
// public fields are set by the test while no write runs.
#ifndef TAMS_PKG_TCPIP_STACK_TESTUTIL_RECORDING_LINK_H_
#define TAMS_PKG_TCPIP_STACK_TESTUTIL_RECORDING_LINK_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack::testutil {

// One packet the stack wrote.
struct RecordedPacket {
  std::vector<uint8_t> bytes;  // from the network header on
  tcpip::LinkAddress dst;      // the egress route's remote link address
  MonotonicTime at;            // the clock's time of the write; zero without a clock
  NetworkProtocolNumber proto = 0;
  GSO gso;  // the packet's segmentation-offload request
};

class RecordingLink : public LinkEndpoint {
 public:
  struct Options {
    uint16_t maxHeaderLength = 0;    // header room the stack reserves for the link
    tcpip::LinkAddress linkAddress;  // empty: no link address
    Clock* clock = nullptr;          // stamps RecordedPacket::at; must outlive the link
  };

  RecordingLink() = default;
  explicit RecordingLink(Options o) : opts_(std::move(o)) {}

  uint32_t MTU() const override { return mtu; }
  uint16_t MaxHeaderLength() const override { return opts_.maxHeaderLength; }
  tcpip::LinkAddress LinkAddress() const override { return opts_.linkAddress; }
  LinkEndpointCapabilities Capabilities() const override { return caps; }
  void Attach(NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(PacketBuffer*) override {}
  bool ParseHeader(PacketBuffer*) override { return true; }

  // Records every packet, or none and `fail` when it is set.
  WritePacketsResult WritePackets(std::vector<PacketBuffer*>& pkts) override {
    base::MutexLock l(&mu_);
    if (fail) return {0, fail};
    for (PacketBuffer* p : pkts) {
      RecordedPacket r;
      for (auto s : p->AsSlices()) r.bytes.insert(r.bytes.end(), s.begin(), s.end());
      r.dst = p->EgressRoute.RemoteLinkAddress;
      if (opts_.clock != nullptr) r.at = opts_.clock->NowMonotonic();
      r.proto = p->NetworkProtocolNumber;
      r.gso = p->GSOOptions;
      written_.push_back(std::move(r));
    }
    return {static_cast<int>(pkts.size()), kNoError};
  }

  // The packets written since the last Take or TakeRecords, oldest first; forgets them.
  std::vector<RecordedPacket> TakeRecords() {
    base::MutexLock l(&mu_);
    return std::exchange(written_, {});
  }
  // The same, bytes only.
  std::vector<std::vector<uint8_t>> Take() {
    std::vector<std::vector<uint8_t>> out;
    for (RecordedPacket& r : TakeRecords()) out.push_back(std::move(r.bytes));
    return out;
  }

  // Hands `bytes` (network header first) to the NIC as a received packet.
  void Deliver(NetworkProtocolNumber proto, const std::vector<uint8_t>& bytes) {
    PacketBuffer* p = NewPacketBuffer({.Payload = buffer::Buffer::MakeWithData(bytes)});
    dispatcher->DeliverNetworkPacket(proto, p);
    p->DecRef();
  }

  uint32_t mtu = 1500;
  LinkEndpointCapabilities caps = 0;
  Error fail;  // when set, every write fails with it
  NetworkDispatcher* dispatcher = nullptr;

 private:
  const Options opts_{};
  base::Mutex mu_;
  std::vector<RecordedPacket> written_ TAMS_GUARDED_BY(mu_);
};

}  // namespace pkg::tcpip::stack::testutil

#endif  // TAMS_PKG_TCPIP_STACK_TESTUTIL_RECORDING_LINK_H_

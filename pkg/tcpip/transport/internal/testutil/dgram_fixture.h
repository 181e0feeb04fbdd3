// Test-only fixture for the datagram transports: a stack with the test-only minimal IPv4/IPv6,
// the transport protocols a test asks for, and NIC 1 on a capture link that records every frame
// written and can refuse writes with a chosen error.
//
//   DgramFixture f({udp::NewProtocol});
//   f.Inject4(V4(198,51,100,9), V4(192,0,2,1), 17, UDPBytes(...));
//   auto frames = f.link->Frames();                 // network header first
//
// Addresses: NIC 1 holds 192.0.2.1/24 and 2001:db8::1/64; default routes lead to NIC 1.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_TESTUTIL_DGRAM_FIXTURE_H_
#define TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_TESTUTIL_DGRAM_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/io/io.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stack/testutil/minimal_ip.h"

namespace pkg::tcpip::transport::testutil {

inline constexpr NetworkProtocolNumber kIPv4 = 0x0800;
inline constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// 2001:db8::<last>.
Address V6(uint8_t last);

class CaptureLink : public stack::LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  uint16_t MaxHeaderLength() const override { return 0; }
  tcpip::LinkAddress LinkAddress() const override;
  stack::LinkEndpointCapabilities Capabilities() const override { return caps; }
  void Attach(stack::NetworkDispatcher* d) override { dispatcher = d; }
  bool IsAttached() const override { return dispatcher != nullptr; }
  void Wait() override {}
  uint16_t ARPHardwareType() const override { return 1; }
  void AddHeader(stack::PacketBuffer*) override {}
  bool ParseHeader(stack::PacketBuffer*) override { return true; }
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override;

  // The frames written so far (each from its first header on).
  std::vector<std::vector<uint8_t>> Frames();

  stack::LinkEndpointCapabilities caps = 0;
  stack::NetworkDispatcher* dispatcher = nullptr;
  // When set, writes fail with it and nothing is recorded.
  std::atomic<uint8_t> fail_kind{0};
  void FailWith(Error e) { fail_kind = static_cast<uint8_t>(e.kind()); }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> frames_;
};

struct DgramFixture {
  explicit DgramFixture(std::vector<stack::TransportProtocolFactory> transports,
                        bool promiscuous = false);
  ~DgramFixture();

  // Delivers an IP packet (header built here) to NIC 1. With `link_checksummed`, the packet
  // comes as from a link that has already checked its transport checksum.
  void Inject4(const Address& src, const Address& dst, uint8_t proto,
               std::span<const uint8_t> transport, uint8_t ttl = 64, uint8_t tos = 0,
               bool link_checksummed = false);
  void Inject6(const Address& src, const Address& dst, uint8_t proto,
               std::span<const uint8_t> transport, uint8_t hop_limit = 64,
               bool link_checksummed = false);

  std::unique_ptr<stack::Stack> s;
  std::shared_ptr<CaptureLink> link;
};

// A UDP header and payload with the checksum for (src, dst); `bad_checksum` flips it.
std::vector<uint8_t> UDPBytes(const Address& src, const Address& dst, uint16_t sport,
                              uint16_t dport, std::span<const uint8_t> payload,
                              bool bad_checksum = false);

// A payload source over bytes.
class BytesPayload : public Payloader {
 public:
  explicit BytesPayload(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  explicit BytesPayload(const std::string& s) : b_(s.begin(), s.end()) {}
  int64_t Len() override { return static_cast<int64_t>(b_.size() - off_); }
  io::IoResult Read(std::span<uint8_t> out) override;

 private:
  std::vector<uint8_t> b_;
  size_t off_ = 0;
};

// A writer that keeps what it is given, up to `cap` bytes.
class BytesWriter : public io::Writer {
 public:
  explicit BytesWriter(size_t cap = SIZE_MAX) : cap_(cap) {}
  io::IoResult Write(std::span<const uint8_t> data) override;
  std::string str() const { return std::string(b_.begin(), b_.end()); }
  std::vector<uint8_t> b_;

 private:
  size_t cap_;
};

}  // namespace pkg::tcpip::transport::testutil

#endif  // TAMS_PKG_TCPIP_TRANSPORT_INTERNAL_TESTUTIL_DGRAM_FIXTURE_H_

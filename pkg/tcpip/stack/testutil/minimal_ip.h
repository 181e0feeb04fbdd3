// Test-only protocols for exercising the stack core before the IP and transport layers exist:
// a minimal IPv4/IPv6 network protocol that parses the network header, accepts packets for its
// NIC's addresses (any address when the NIC is promiscuous) and hands them to the transport
// dispatcher, and writes a plain header (no options, no fragmentation) in front of sent packets;
// and a minimal transport protocol (TCP, UDP or ICMPv4, whose echo identifier stands for the
// local port) that parses its header and ports and makes no socket endpoints. They validate nothing
// beyond header lengths; never use them outside tests.
//
//   stack::Options o;
//   o.NetworkProtocols = {testutil::MinimalIPv4Factory(), testutil::MinimalIPv6Factory()};
//   o.TransportProtocols = {testutil::MinimalTransportFactory(6)};
#ifndef TAMS_PKG_TCPIP_STACK_TESTUTIL_MINIMAL_IP_H_
#define TAMS_PKG_TCPIP_STACK_TESTUTIL_MINIMAL_IP_H_

#include <atomic>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "pkg/tcpip/stack/addressable_endpoint_state.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::stack::testutil {

inline constexpr NetworkProtocolNumber kIPv4 = 0x0800;
inline constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

// Also offers forwarding and group membership (plain flags and a set, nothing more).
class MinimalIPEndpoint : public NetworkEndpoint,
                          public MulticastForwardingNetworkEndpoint,
                          public LinkResolvableNetworkEndpoint,
                          public GroupAddressableEndpoint {
 public:
  MinimalIPEndpoint(tcpip::NetworkProtocolNumber proto, NetworkInterface* nic,
                    TransportDispatcher* d);
  Error Enable() override;
  bool Enabled() const override { return enabled_.load(); }
  void Disable() override;
  void Close() override { addrs_.Cleanup(); }
  uint8_t DefaultTTL() const override { return 64; }
  uint32_t MTU() const override { return nic_->MTU() - (proto_ == kIPv4 ? 20 : 40); }
  uint16_t MaxHeaderLength() const override { return nic_->MaxHeaderLength() + 60; }
  tcpip::NetworkProtocolNumber NetworkProtocolNumber() const override { return proto_; }
  void HandlePacket(PacketBuffer* pkt) override;
  AddressableEndpoint* Addressable() override { return &addrs_; }
  // Pushes a header from the route's addresses and `params`, then writes through the NIC.
  Error WritePacket(Route* r, const NetworkHeaderParams& params, PacketBuffer* pkt) override;
  // Takes the caller's header as it is (only its length is checked).
  Error WriteHeaderIncludedPacket(Route* r, PacketBuffer* pkt) override;
  NetworkEndpointStats* Stats() override { return &stats_; }
  // Counts the packets dropped because link resolution failed.
  void HandleLinkResolutionFailure(PacketBuffer*) override { link_resolution_failures++; }
  std::atomic<int> link_resolution_failures{0};

  bool Forwarding() const override { return forwarding_.load(); }
  bool SetForwarding(bool v) override { return forwarding_.exchange(v); }
  bool MulticastForwarding() const override { return mcast_forwarding_.load(); }
  bool SetMulticastForwarding(bool v) override { return mcast_forwarding_.exchange(v); }
  bool IsInGroup(const Address& group) override;
  Error JoinGroup(const Address& group) override;
  Error LeaveGroup(const Address& group) override;

  // Makes the next Enable fail with `err`.
  void FailNextEnable(Error err) { fail_enable_ = err; }
  // Dispositions returned by the transport dispatcher, in order (the first kMaxDispositions).
  static constexpr size_t kMaxDispositions = 4096;
  std::vector<TransportPacketDisposition> Dispositions();

 private:
  const tcpip::NetworkProtocolNumber proto_;
  NetworkInterface* const nic_;
  TransportDispatcher* const dispatcher_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> forwarding_{false};
  std::atomic<bool> mcast_forwarding_{false};
  Error fail_enable_;
  AddressableEndpointState addrs_;
  NetworkEndpointStats stats_;
  base::Mutex mu_;
  std::vector<TransportPacketDisposition> dispositions_;
  std::vector<Address> groups_ TAMS_GUARDED_BY(mu_);
};

class MinimalIPProtocol : public NetworkProtocol {
 public:
  explicit MinimalIPProtocol(tcpip::NetworkProtocolNumber n) : number_(n) {}
  tcpip::NetworkProtocolNumber Number() const override { return number_; }
  int MinimumPacketSize() const override { return number_ == kIPv4 ? 20 : 40; }
  std::shared_ptr<NetworkEndpoint> NewEndpoint(NetworkInterface* nic,
                                               TransportDispatcher* d) override;
  ParsedNetwork Parse(PacketBuffer* pkt) override;
  std::pair<Address, Address> ParseAddresses(std::span<const uint8_t> hdr) const override;
  // Knows DefaultTTLOption only.
  Error Option(GettableNetworkProtocolOption& opt) override;
  Error SetOption(SettableNetworkProtocolOption& opt) override;

  // Every endpoint made, in order.
  std::vector<std::shared_ptr<MinimalIPEndpoint>> Endpoints();

 private:
  const tcpip::NetworkProtocolNumber number_;
  std::atomic<uint8_t> ttl_{64};
  base::Mutex mu_;
  std::vector<std::shared_ptr<MinimalIPEndpoint>> endpoints_;
};

class MinimalTransport : public TransportProtocol {
 public:
  explicit MinimalTransport(TransportProtocolNumber n) : number_(n) {}
  TransportProtocolNumber Number() const override { return number_; }
  int MinimumPacketSize() const override { return number_ == 6 ? 20 : 8; }
  bool Parse(PacketBuffer* pkt) override;
  Ports ParsePorts(std::span<const uint8_t> hdr) const override;
  UnknownDestinationPacketDisposition HandleUnknownDestinationPacket(const TransportEndpointID& id,
                                                                     PacketBuffer* pkt) override;
  // No socket endpoints: ErrNotSupported.
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewEndpoint(NetworkProtocolNumber,
                                                        waiter::Queue*) override {
    return std::unexpected(ErrNotSupported);
  }
  ErrorOr<std::shared_ptr<tcpip::Endpoint>> NewRawEndpoint(NetworkProtocolNumber,
                                                           waiter::Queue*) override {
    return std::unexpected(ErrNotSupported);
  }
  Error Option(GettableTransportProtocolOption&) override { return ErrUnknownProtocolOption; }
  Error SetOption(SettableTransportProtocolOption&) override { return ErrUnknownProtocolOption; }

  // What HandleUnknownDestinationPacket answers.
  std::atomic<UnknownDestinationPacketDisposition> unknown_answer{
      UnknownDestinationPacketDisposition::UnknownDestinationUnreachable};
  std::atomic<int> unknown_calls{0};

 private:
  const TransportProtocolNumber number_;
};

NetworkProtocolFactory MinimalIPv4Factory(std::shared_ptr<MinimalIPProtocol>* out = nullptr);
NetworkProtocolFactory MinimalIPv6Factory(std::shared_ptr<MinimalIPProtocol>* out = nullptr);
TransportProtocolFactory MinimalTransportFactory(TransportProtocolNumber n,
                                                 std::shared_ptr<MinimalTransport>* out = nullptr);

}  // namespace pkg::tcpip::stack::testutil

#endif  // TAMS_PKG_TCPIP_STACK_TESTUTIL_MINIMAL_IP_H_

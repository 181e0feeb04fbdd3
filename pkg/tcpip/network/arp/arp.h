// File: pkg/tcpip/network/arp/arp.h
//
// ARP (RFC 826) for IPv4 over Ethernet, network protocol 0x0806: one endpoint per NIC answers
// requests for the addresses the NIC accepts, tells the NIC's IPv4 neighbour cache what
// requests and replies reveal, sends the cache's requests (it is IPv4's link-address resolver),
// maps broadcast and multicast IPv4 addresses to Ethernet addresses without asking, and sends
// the probes of IPv4 duplicate address detection. It carries no IP traffic.
//
//   stack::Options o;
//   o.NetworkProtocols = {ipv4::NewProtocol, arp::NewProtocol};
//
// Requests that probe or announce an address (RFC 5227: sender 0.0.0.0, or target equal to
// sender) are never answered: the asker is checking that nobody else holds the address, and a
// NIC that accepts every address (spoofing) would otherwise claim it. An announcement still
// teaches the neighbour cache the sender's link address.
//
// Contract:
// - `HandlePacket` runs on the link's receive task, several at once; nothing of the network is
//   ever fatal: malformed, unknown and unaddressed packets are dropped.
// - The endpoint's lock is taken only around duplicate address detection, never while it calls
//   the NIC. `LinkAddressRequest` takes no lock of the endpoint.
// - Errors: `WritePacket` and `WriteHeaderIncludedPacket` give ErrNotSupported; options give
//   ErrUnknownProtocolOption; `LinkAddressRequest` gives ErrBadLocalAddress (a local address the
//   NIC does not accept), ErrNetworkUnreachable (no IPv4 address to send from) or the NIC's.
#ifndef TAMS_PKG_TCPIP_NETWORK_ARP_ARP_H_
#define TAMS_PKG_TCPIP_NETWORK_ARP_ARP_H_

#include <atomic>
#include <memory>
#include <span>
#include <utility>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/network/internal/ip/dad.h"
#include "pkg/tcpip/network/internal/ip/stats.h"
#include "pkg/tcpip/stack/nud.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stats.h"

namespace pkg::tcpip::network::arp {

inline constexpr NetworkProtocolNumber ProtocolNumber = 0x0806;
inline constexpr NetworkProtocolNumber IPv4ProtocolNumber = 0x0800;

struct Options {
  internal::ip::DADConfigurations DADConfigs;  // zero: DAD for IPv4 off
};

// The ARP protocol of a stack, with zero options (usable as a stack::NetworkProtocolFactory).
std::shared_ptr<stack::NetworkProtocol> NewProtocol(stack::Stack* s);
std::shared_ptr<stack::NetworkProtocol> NewProtocolWithOptions(stack::Stack* s, Options o);

class protocol;

// An ARP endpoint's statistics: its own counters, each paired with the stack-wide counter of
// the same name (the counters do not count in this system).
class Stats : public stack::NetworkEndpointStats {
 public:
  ARPStats localStats;
  internal::ip::MultiCounterRecord arp;
};

class endpoint final : public stack::NetworkEndpoint,
                       public stack::LinkAddressResolver,
                       public stack::DuplicateAddressDetector,
                       public internal::ip::DADProtocol {
 public:
  endpoint(protocol* p, stack::NetworkInterface* nic);
  ~endpoint() override;

  // NetworkEndpoint.
  // ErrNotPermitted when the NIC is not enabled.
  Error Enable() override;
  bool Enabled() const override;
  void Disable() override;
  void Close() override {}
  uint8_t DefaultTTL() const override { return 0; }
  uint32_t MTU() const override;
  uint16_t MaxHeaderLength() const override;
  tcpip::NetworkProtocolNumber NetworkProtocolNumber() const override { return ProtocolNumber; }
  void HandlePacket(stack::PacketBuffer* pkt) override;
  Error WritePacket(stack::Route*, const stack::NetworkHeaderParams&,
                    stack::PacketBuffer*) override {
    return ErrNotSupported;
  }
  Error WriteHeaderIncludedPacket(stack::Route*, stack::PacketBuffer*) override {
    return ErrNotSupported;
  }
  stack::NetworkEndpointStats* Stats() override { return &stats_; }

  // LinkAddressResolver.
  tcpip::NetworkProtocolNumber LinkAddressProtocol() const override { return IPv4ProtocolNumber; }
  Error LinkAddressRequest(const Address& target, const Address& local,
                           const LinkAddress& remote) override;
  std::pair<LinkAddress, bool> ResolveStaticAddress(const Address& addr) override;

  // Duplicate address detection of IPv4 addresses.
  tcpip::NetworkProtocolNumber DuplicateAddressProtocol() const override {
    return IPv4ProtocolNumber;
  }
  internal::ip::DADCheckAddressDisposition CheckDuplicateAddress(
      const Address& addr, internal::ip::DADCompletionHandler h) override;
  void SetDADConfigurations(internal::ip::DADConfigurations c) override;
  // A request from 0.0.0.0 for `addr` to the broadcast address; the nonce is not used.
  Error SendDADMessage(const Address& addr, std::span<const uint8_t> nonce) override;

 private:
  bool isEnabled() const { return enabled_.load(std::memory_order_acquire); }
  Error sendARPRequest(const Address& local, const Address& target, const LinkAddress& remote);

  protocol* const protocol_;
  stack::NetworkInterface* const nic_;
  std::atomic<bool> enabled_{false};
  class Stats stats_;
  sync::Mutex mu_;  // the DAD's protocol lock
  internal::ip::DAD dad_;
};

class protocol final : public stack::NetworkProtocol {
 public:
  protocol(stack::Stack* s, Options o);
  tcpip::NetworkProtocolNumber Number() const override { return ProtocolNumber; }
  int MinimumPacketSize() const override;
  std::shared_ptr<stack::NetworkEndpoint> NewEndpoint(stack::NetworkInterface* nic,
                                                      stack::TransportDispatcher*) override;
  ParsedNetwork Parse(stack::PacketBuffer* pkt) override;
  std::pair<Address, Address> ParseAddresses(std::span<const uint8_t>) const override { return {}; }
  Error Option(GettableNetworkProtocolOption&) override { return ErrUnknownProtocolOption; }
  Error SetOption(SettableNetworkProtocolOption&) override { return ErrUnknownProtocolOption; }

  stack::Stack* GetStack() const { return stack_; }
  // The stack's counters record (the counters are the stack's).
  tcpip::Stats& stackStats() { return stack_stats_; }
  const Options& options() const { return options_; }

 private:
  stack::Stack* const stack_;
  const Options options_;
  tcpip::Stats stack_stats_;
};

}  // namespace pkg::tcpip::network::arp

#endif  // TAMS_PKG_TCPIP_NETWORK_ARP_ARP_H_

// File: vodu/vnet/pellitonaddr/pellitonaddr.h
//
// The address plan of the virtual network: every subnet, address, MAC address and prefix that
// the service, the stack and the guest agree on, as text constants, and the stack addresses that
// the forwarders compare against (parsed once, on first use).
//
//   s->AddStaticNeighbor(1, ipv4::ProtocolNumber, pellitonaddr::GuestIP4(), pellitonaddr::GuestMAC());
//   if (dst == pellitonaddr::HostNatIP4()) dst = pellitonaddr::LoopbackPellitonIP4();
//
// The NAT link: the stack is the gateway (its only interface, NIC 1, holds the gateway addresses
// as host addresses /32 and /128 and routes the two link subnets); the VM is .2 / ::2; the
// services answer on .200 and .201 (IPv4 only); the host NAT address .254 / ::fe is not a stack
// address: traffic to it is forwarded like any outside destination but dialled to the host's
// loopback. The machine host bridge and the VLAN router have their own constants below.
//
// Thread safety: constants and functions returning immutable values; any thread.
#ifndef TAMS_VODU_VNET_PELLITONADDR_PELLITONADDR_H_
#define TAMS_VODU_VNET_PELLITONADDR_PELLITONADDR_H_

#include <cstdint>

#include "pkg/tcpip/address.h"

namespace vodu::vnet::pellitonaddr {

// The NAT link.
inline constexpr const char* kLinkSubnet4 = "198.19.248.0/24";
inline constexpr const char* kLinkSubnet6 = "fd07:b51a:cc66:f0::/64";
inline constexpr const char* kGatewayIP4 = "198.19.248.1";
inline constexpr const char* kGatewayIP6 = "fd07:b51a:cc66:f0::1";
inline constexpr const char* kGatewayMAC = "da:9b:d0:54:e1:01";  // the stack interface
inline constexpr const char* kGuestIP4 = "198.19.248.2";
inline constexpr const char* kGuestIP6 = "fd07:b51a:cc66:f0::2";
inline constexpr const char* kGuestMAC = "da:9b:d0:54:e0:01";   // the VM's NAT link device
inline constexpr const char* kServicesIP4 = "198.19.248.200";   // DNS, NTP
inline constexpr const char* kServices2IP4 = "198.19.248.201";  // SSH, agent, host control
inline constexpr const char* kHostNatIP4 = "198.19.248.254";
inline constexpr const char* kHostNatIP6 = "fd07:b51a:cc66:f0::fe";

// The VM's MAC prefix for its network devices.
inline constexpr const char* kVmMACPrefix = "da:9b:d0:54:e0";

// The machine host bridge.
inline constexpr const char* kBridgeSubnet4 = "198.19.249.0/24";
inline constexpr const char* kBridgeSubnet6 = "fd07:b51a:cc66:0::/64";
inline constexpr const char* kBridgeHostIP4 = "198.19.249.3";
inline constexpr const char* kBridgeHostMask4 = "255.255.255.0";
inline constexpr const char* kBridgeHostIP6 = "fd07:b51a:cc66:0:a617:db5e:0ab7:e9f1";
inline constexpr const char* kBridgeMachineIP4 = "198.19.249.2";
inline constexpr const char* kBridgeMachineIP6 = "fd07:b51a:cc66:0::2";
inline constexpr const char* kBrMacRadaHost = "da:9b:d0:54:e1:02";
inline constexpr const char* kBrMacRadaGuest = "da:9b:d0:54:e0:02";
inline constexpr const char* kBridgeUUID = "25ef1ee1-1ead-40fd-a97d-f9284917459b";
inline constexpr const char* kNat64Subnet = "fd07:b51a:cc66:0:a617:db5e::/96";

// The VLAN router.
inline constexpr const char* kBrMacVlanRouterTemplate = "da:9b:d0:54:e2:00";
inline constexpr int kVlanRouterMaxInterfaces = 8;
inline constexpr int kRouteMonSlots = 9;  // 0-7 VLAN bridges, 8 the machine host bridge
inline constexpr int kRouteMonMachineSlot = 8;

// Guest ports the service itself uses on the VM's address.
inline constexpr uint16_t kGuestPortDocker = 2375;
inline constexpr uint16_t kGuestPortShell = 2222;
inline constexpr uint16_t kGuestPortMachineManager = 8000;
inline constexpr uint16_t kGuestPortSsh = 2223;
inline constexpr uint16_t kGuestPortFsEvents = 9000;
inline constexpr uint16_t kGuestPortKubernetes = 6443;
inline constexpr uint16_t kGuestPortAgent = 103;

// The constants above as stack values.
const pkg::tcpip::Address& GatewayIP4();
const pkg::tcpip::Address& GatewayIP6();
const pkg::tcpip::Address& GuestIP4();
const pkg::tcpip::Address& GuestIP6();
const pkg::tcpip::Address& ServicesIP4();
const pkg::tcpip::Address& Services2IP4();
const pkg::tcpip::Address& HostNatIP4();
const pkg::tcpip::Address& HostNatIP6();
const pkg::tcpip::Subnet& LinkSubnet4();
const pkg::tcpip::Subnet& LinkSubnet6();
const pkg::tcpip::LinkAddress& GatewayMAC();
const pkg::tcpip::LinkAddress& GuestMAC();

// 127.0.0.1 and ::1 as stack addresses: the dial targets for the host NAT addresses.
const pkg::tcpip::Address& LoopbackPellitonIP4();
const pkg::tcpip::Address& LoopbackPellitonIP6();

}  // namespace vodu::vnet::pellitonaddr

#endif  // TAMS_VODU_VNET_PELLITONADDR_PELLITONADDR_H_

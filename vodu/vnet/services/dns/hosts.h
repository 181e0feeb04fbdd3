// File: vodu/vnet/services/dns/hosts.h
//
// The internal names of the virtual network: `StaticHost` and `ReverseHost` rows, and the two
// tables the services start-up hands to `ListenDNS` (`staticDnsHosts`, `reverseDnsHosts`).
//
//   auto srv = dnssrv::ListenDNS(stack, dnssrv::staticDnsHosts(), dnssrv::reverseDnsHosts(),
//                                pellitonaddr::ServicesIP4());
//
// The product-specific names end in vodu::ids::kDnsSuffix; the others follow the Docker and
// virtual-machine conventions that container images expect. The tables are built once and
// never change.
#ifndef TAMS_VODU_VNET_SERVICES_DNS_HOSTS_H_
#define TAMS_VODU_VNET_SERVICES_DNS_HOSTS_H_

#include <map>
#include <string>

namespace vodu::vnet::services::dnssrv {

// The textual IPv4 and IPv6 address of one static name; empty: no record of that family.
struct StaticHost {
  std::string IP4;
  std::string IP6;
};

// The name an address maps back to.
struct ReverseHost {
  std::string Name;
};

// Names in lower case without a trailing dot.
using StaticHostTable = std::map<std::string, StaticHost>;
// Keys are textual addresses.
using ReverseHostTable = std::map<std::string, ReverseHost>;

// The internal names (the VM, the host, the gateway, the services addresses, the Docker machine).
inline constexpr char kNameVM[] = "vm.tamsider.internal";
inline constexpr char kNameHost[] = "host.tamsider.internal";
inline constexpr char kNameGateway[] = "gateway.tamsider.internal";
inline constexpr char kNameServices[] = "services.tamsider.internal";    // DNS and NTP
inline constexpr char kNameServices2[] = "services2.tamsider.internal";  // SSH, host control
inline constexpr char kNameDockerMachine[] = "docker.tamsider.internal";

const StaticHostTable& staticDnsHosts();
const ReverseHostTable& reverseDnsHosts();

}  // namespace vodu::vnet::services::dnssrv

#endif  // TAMS_VODU_VNET_SERVICES_DNS_HOSTS_H_

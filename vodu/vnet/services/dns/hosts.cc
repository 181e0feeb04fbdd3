/*
 * Builds the two fixed tables of the virtual network's internal names, one from name to addresses
 * and one from address to a single name. Compile-time checks hold the product names to the shared
 * suffix. The tables are separate literals, so a new row in one does not appear in the other by
 * itself.
 */
#include "vodu/vnet/services/dns/hosts.h"

#include <string_view>

#include "vodu/ids/ids.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

namespace vodu::vnet::services::dnssrv {

namespace addr = pellitonaddr;

// The product's names share the one suffix that every program of the system uses.
static_assert(std::string_view(kNameVM).ends_with(ids::kDnsSuffix));
static_assert(std::string_view(kNameHost).ends_with(ids::kDnsSuffix));
static_assert(std::string_view(kNameGateway).ends_with(ids::kDnsSuffix));
static_assert(std::string_view(kNameServices).ends_with(ids::kDnsSuffix));
static_assert(std::string_view(kNameServices2).ends_with(ids::kDnsSuffix));
static_assert(std::string_view(kNameDockerMachine).ends_with(ids::kDnsSuffix));

// The table is allocated on the first call and never freed, so the reference stays valid until the
// program ends.
const StaticHostTable& staticDnsHosts() {
  static const StaticHostTable* t = new StaticHostTable{
      {kNameVM, {"198.19.248.2", "fd07:b51a:cc66:f0::2"}},
      {"host.internal", {addr::kHostNatIP4, addr::kHostNatIP6}},
      {kNameHost, {addr::kHostNatIP4, addr::kHostNatIP6}},
      {"host.docker.internal", {addr::kHostNatIP4, addr::kHostNatIP6}},
      {"host.lima.internal", {addr::kHostNatIP4, addr::kHostNatIP6}},
      {kNameDockerMachine, {addr::kBridgeMachineIP4, addr::kBridgeMachineIP6}},
      {kNameServices, {addr::kServicesIP4, ""}},
      {kNameGateway, {addr::kGatewayIP4, addr::kGatewayIP6}},
      {"gateway.docker.internal", {addr::kGatewayIP4, addr::kGatewayIP6}},
      {"docker.for.mac.host.internal", {addr::kHostNatIP4, addr::kHostNatIP6}},
      {"docker.for.mac.localhost", {addr::kHostNatIP4, addr::kHostNatIP6}},
  };
  return *t;
}

// An address maps back to one name only: kHostNatIP4 stands behind six names above but answers
// with kNameHost. kNameServices2 has a row only here, and kNameDockerMachine only in the forward
// table.
const ReverseHostTable& reverseDnsHosts() {
  static const ReverseHostTable* t = new ReverseHostTable{
      {"198.19.248.2", {kNameVM}},           {"fd07:b51a:cc66:f0::2", {kNameVM}},
      {addr::kHostNatIP4, {kNameHost}},      {addr::kHostNatIP6, {kNameHost}},
      {addr::kServicesIP4, {kNameServices}}, {addr::kServices2IP4, {kNameServices2}},
      {addr::kGatewayIP4, {kNameGateway}},   {addr::kGatewayIP6, {kNameGateway}},
  };
  return *t;
}

}  // namespace vodu::vnet::services::dnssrv

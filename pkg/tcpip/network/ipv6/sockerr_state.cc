/*
 * Gives five ICMPv6 socket error types their names and fields for the saved-state registry. The
 * three specific unreachable kinds share one macro, and RegisterStateTypes enters them all along
 * with their common part.
 */
#include <mutex>

#include "pkg/tcpip/network/ipv6/sockerr.h"

namespace v6 = pkg::tcpip::network::ipv6;

// The common part has a name but no fields.
TAMS_STATE_DEFINE(v6::icmpv6DestinationUnreachableSockError, b) {
  b.Name("pkg/tcpip/network/ipv6.icmpv6DestinationUnreachableSockError");
}

// The destination-unreachable kinds save the part they embed.
#define TAMS_IPV6_SOCKERR_KIND(T)                                      \
  TAMS_STATE_DEFINE(v6::T, b) {                                        \
    b.Name("pkg/tcpip/network/ipv6." #T)                               \
        .Field("icmpv6DestinationUnreachableSockError", &v6::T::base); \
  }
// The saved name is made from the type's spelling by #T, so renaming one of these classes also
// changes its name in saved state.
TAMS_IPV6_SOCKERR_KIND(icmpv6DestinationNetworkUnreachableSockError)
TAMS_IPV6_SOCKERR_KIND(icmpv6DestinationPortUnreachableSockError)
TAMS_IPV6_SOCKERR_KIND(icmpv6DestinationAddressUnreachableSockError)
#undef TAMS_IPV6_SOCKERR_KIND

TAMS_STATE_DEFINE(v6::icmpv6PacketTooBigSockError, b) {
  b.Name("pkg/tcpip/network/ipv6.icmpv6PacketTooBigSockError")
      .Field("mtu", &v6::icmpv6PacketTooBigSockError::mtu);
}

namespace pkg::tcpip::network::ipv6 {

void RegisterStateTypes() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls register each type a single time.
  std::call_once(once, [] {
    state::Register<icmpv6DestinationUnreachableSockError>();
    state::Register<icmpv6DestinationNetworkUnreachableSockError>();
    state::Register<icmpv6DestinationPortUnreachableSockError>();
    state::Register<icmpv6DestinationAddressUnreachableSockError>();
    state::Register<icmpv6PacketTooBigSockError>();
  });
}

}  // namespace pkg::tcpip::network::ipv6

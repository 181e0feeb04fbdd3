/*
 * Describes to the state package how the ICMPv4 socket errors are saved, and registers them. Each
 * record pairs a name with its fields, and the kinds embed the shared part as a field of their
 * own. RegisterStateTypes must run before a record can be looked up by name.
 */
#include <mutex>

#include "pkg/tcpip/network/ipv4/sockerr.h"

namespace v4 = pkg::tcpip::network::ipv4;

// Has no fields because the type's values are constants returned by its methods.
TAMS_STATE_DEFINE(v4::icmpv4DestinationUnreachableSockError, b) {
  b.Name("pkg/tcpip/network/ipv4.icmpv4DestinationUnreachableSockError");
}

// The kinds without fields of their own save the part they embed.
#define TAMS_IPV4_SOCKERR_KIND(T)                                      \
  TAMS_STATE_DEFINE(v4::T, b) {                                        \
    b.Name("pkg/tcpip/network/ipv4." #T)                               \
        .Field("icmpv4DestinationUnreachableSockError", &v4::T::base); \
  }
// The type's name is also the end of its record name, so renaming a type here changes the name it
// is saved under.
TAMS_IPV4_SOCKERR_KIND(icmpv4DestinationNetUnreachableSockError)
TAMS_IPV4_SOCKERR_KIND(icmpv4DestinationHostUnreachableSockError)
TAMS_IPV4_SOCKERR_KIND(icmpv4DestinationProtoUnreachableSockError)
TAMS_IPV4_SOCKERR_KIND(icmpv4DestinationPortUnreachableSockError)
TAMS_IPV4_SOCKERR_KIND(icmpv4SourceRouteFailedSockError)
TAMS_IPV4_SOCKERR_KIND(icmpv4DestinationHostUnknownSockError)
TAMS_IPV4_SOCKERR_KIND(icmpv4SourceHostIsolatedSockError)
#undef TAMS_IPV4_SOCKERR_KIND

TAMS_STATE_DEFINE(v4::icmpv4FragmentationNeededSockError, b) {
  // Written out because it saves mtu besides the shared part.
  b.Name("pkg/tcpip/network/ipv4.icmpv4FragmentationNeededSockError")
      .Field("icmpv4DestinationUnreachableSockError", &v4::icmpv4FragmentationNeededSockError::base)
      .Field("mtu", &v4::icmpv4FragmentationNeededSockError::mtu);
}

namespace pkg::tcpip::network::ipv4 {

void RegisterStateTypes() {
  static std::once_flag once;
  // Concurrent callers wait until the first has finished, so on return the types are registered
  // whoever ran the body.
  std::call_once(once, [] {
    state::Register<icmpv4DestinationUnreachableSockError>();
    state::Register<icmpv4DestinationNetUnreachableSockError>();
    state::Register<icmpv4DestinationHostUnreachableSockError>();
    state::Register<icmpv4DestinationProtoUnreachableSockError>();
    state::Register<icmpv4DestinationPortUnreachableSockError>();
    state::Register<icmpv4FragmentationNeededSockError>();
    state::Register<icmpv4SourceRouteFailedSockError>();
    state::Register<icmpv4DestinationHostUnknownSockError>();
    state::Register<icmpv4SourceHostIsolatedSockError>();
  });
}

}  // namespace pkg::tcpip::network::ipv4

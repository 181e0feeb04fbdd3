/*
 * Checks the ICMPv6 socket errors through the transport error interface and through the state
 * registry. One table-driven test compares each kind's type, code, info and kind, then its
 * registered name and field list; the other saves and loads a packet-too-big error. Both call
 * RegisterStateTypes first, since the registry lookup needs it.
 */
#include "pkg/tcpip/network/ipv6/sockerr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pkg::tcpip::network::ipv6 {
namespace {

using stack::TransportErrorKind;

// One error with the answers expected from it. The error is held through its base so that
// different classes fit in one array.
struct Case {
  std::shared_ptr<const stack::TransportError> err;
  const state::TypeInfo* type;
  uint8_t icmp_type, code;
  uint32_t info;
  TransportErrorKind kind;
  std::string name;
  std::vector<std::string> fields;
};

// Takes the type descriptor from T itself, so the registry lookup by name is compared with a
// descriptor found independently of that name.
template <class T>
Case Of(T err, uint8_t icmp_type, uint8_t code, uint32_t info, TransportErrorKind kind,
        std::string name, std::vector<std::string> fields) {
  return {std::make_shared<T>(err),         &state::TypeOf<T>(), icmp_type, code, info, kind,
          "pkg/tcpip/network/ipv6." + name, std::move(fields)};
}

std::vector<std::string> FieldNames(const state::TypeInfo& t) {
  std::vector<std::string> out;
  for (const auto& f : t.fields) out.push_back(f.name);
  return out;
}

TEST(SockErrTest, EachKindAndItsRegisteredFields) {
  RegisterStateTypes();
  RegisterStateTypes();  // idempotent
  const std::vector<std::string> base = {"icmpv6DestinationUnreachableSockError"};
  const Case cases[] = {
      Of(icmpv6DestinationNetworkUnreachableSockError{}, 1, 0, 0,
         TransportErrorKind::NetworkUnreachableErrorKind,
         "icmpv6DestinationNetworkUnreachableSockError", base),
      Of(icmpv6DestinationAddressUnreachableSockError{}, 1, 3, 0,
         TransportErrorKind::HostUnreachableErrorKind,
         "icmpv6DestinationAddressUnreachableSockError", base),
      Of(icmpv6DestinationPortUnreachableSockError{}, 1, 4, 0,
         TransportErrorKind::PortUnreachableErrorKind, "icmpv6DestinationPortUnreachableSockError",
         base),
      Of(icmpv6PacketTooBigSockError(1440), 2, 0, 1440, TransportErrorKind::PacketTooBigErrorKind,
         "icmpv6PacketTooBigSockError", {"mtu"}),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err->Origin(), SockErrOrigin::kICMPv6);
    EXPECT_EQ(c.err->Type(), c.icmp_type);
    EXPECT_EQ(c.err->Code(), c.code);
    EXPECT_EQ(c.err->Info(), c.info);
    EXPECT_EQ(c.err->Kind(), c.kind);
    // Compares addresses: the name must lead to the very descriptor of the type, not to an equal
    // copy.
    EXPECT_EQ(state::LookupRegistered(c.name), c.type);
    EXPECT_EQ(FieldNames(*c.type), c.fields);
  }
  const state::TypeInfo* common =
      state::LookupRegistered("pkg/tcpip/network/ipv6.icmpv6DestinationUnreachableSockError");
  ASSERT_EQ(common, &state::TypeOf<icmpv6DestinationUnreachableSockError>());
  EXPECT_TRUE(common->fields.empty());
}

TEST(SockErrTest, TheMTUComesBackFromASave) {
  RegisterStateTypes();
  for (uint32_t mtu : {0u, 1240u, 65535u}) {
    SCOPED_TRACE(mtu);
    icmpv6PacketTooBigSockError e(mtu);
    std::vector<uint8_t> out;
    ASSERT_TRUE(state::Save(out, e).has_value());
    // 7 is none of the saved values, so a load that left mtu untouched would fail the check.
    icmpv6PacketTooBigSockError back(7);
    state::Arena arena;
    ASSERT_TRUE(state::Load(out, &back, &arena).has_value());
    EXPECT_EQ(back.Info(), mtu);
  }
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv6

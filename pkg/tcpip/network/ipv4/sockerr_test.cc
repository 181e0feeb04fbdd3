/*
 * Checks the ICMPv4 socket errors in two ways: what they report through the TransportError
 * interface, and how they are described to the state package. A table of cases drives the first
 * test, which compares the accessors, registered type and field names of the coded errors. The
 * second saves and reloads the one error that carries a value.
 */
#include "pkg/tcpip/network/ipv4/sockerr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pkg::tcpip::network::ipv4 {
namespace {

using stack::TransportErrorKind;

// One expected row. The error is held through its base class, so different types fit in one array
// and the accessors are called virtually.
struct Case {
  std::shared_ptr<const stack::TransportError> err;
  const state::TypeInfo* type;
  uint8_t code;
  uint32_t info;
  TransportErrorKind kind;
  std::string name;
  std::vector<std::string> fields;
};

// T fixes both the stored object and the type record, so the two cannot disagree. The name is
// passed without its package prefix, which is added here.
template <class T>
Case Of(T err, uint8_t code, uint32_t info, TransportErrorKind kind, std::string name,
        std::vector<std::string> fields) {
  return {std::make_shared<T>(err),         &state::TypeOf<T>(), code, info, kind,
          "pkg/tcpip/network/ipv4." + name, std::move(fields)};
}

// Keeps the declared order, so the comparison also fails if fields are reordered.
std::vector<std::string> FieldNames(const state::TypeInfo& t) {
  std::vector<std::string> out;
  for (const auto& f : t.fields) out.push_back(f.name);
  return out;
}

TEST(SockErrTest, EachCodeGivesItsKindAndIsRegisteredWithItsFields) {
  RegisterStateTypes();
  RegisterStateTypes();  // idempotent
  const std::vector<std::string> base = {"icmpv4DestinationUnreachableSockError"};
  const Case cases[] = {
      Of(icmpv4DestinationNetUnreachableSockError{}, 0, 0,
         TransportErrorKind::NetworkUnreachableErrorKind,
         "icmpv4DestinationNetUnreachableSockError", base),
      Of(icmpv4DestinationHostUnreachableSockError{}, 1, 0,
         TransportErrorKind::HostUnreachableErrorKind, "icmpv4DestinationHostUnreachableSockError",
         base),
      Of(icmpv4DestinationProtoUnreachableSockError{}, 2, 0,
         TransportErrorKind::ProtocolUnreachableErrorKind,
         "icmpv4DestinationProtoUnreachableSockError", base),
      Of(icmpv4DestinationPortUnreachableSockError{}, 3, 0,
         TransportErrorKind::PortUnreachableErrorKind, "icmpv4DestinationPortUnreachableSockError",
         base),
      Of(icmpv4FragmentationNeededSockError(1480), 4, 1480,
         TransportErrorKind::PacketTooBigErrorKind, "icmpv4FragmentationNeededSockError",
         {"icmpv4DestinationUnreachableSockError", "mtu"}),
      Of(icmpv4SourceRouteFailedSockError{}, 5, 0, TransportErrorKind::SourceRouteFailedErrorKind,
         "icmpv4SourceRouteFailedSockError", base),
      Of(icmpv4DestinationHostUnknownSockError{}, 7, 0, TransportErrorKind::HostUnknownErrorKind,
         "icmpv4DestinationHostUnknownSockError", base),
      Of(icmpv4SourceHostIsolatedSockError{}, 8, 0, TransportErrorKind::SourceHostIsolatedErrorKind,
         "icmpv4SourceHostIsolatedSockError", base),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err->Origin(), SockErrOrigin::kICMPv4);
    EXPECT_EQ(c.err->Type(), header::ICMPv4DstUnreachable);
    EXPECT_EQ(c.err->Code(), c.code);
    EXPECT_EQ(c.err->Info(), c.info);
    EXPECT_EQ(c.err->Kind(), c.kind);
    // Compares addresses: the name must lead to the very record TypeOf gives, not merely to an
    // equal one.
    EXPECT_EQ(state::LookupRegistered(c.name), c.type);
    EXPECT_EQ(FieldNames(*c.type), c.fields);
  }
  // Checked apart from the table because the shared part is not a TransportError. The ASSERT stops
  // the test before a null result is dereferenced.
  const state::TypeInfo* common =
      state::LookupRegistered("pkg/tcpip/network/ipv4.icmpv4DestinationUnreachableSockError");
  ASSERT_EQ(common, &state::TypeOf<icmpv4DestinationUnreachableSockError>());
  EXPECT_TRUE(common->fields.empty());
}

TEST(SockErrTest, TheMTUComesBackFromASave) {
  RegisterStateTypes();
  // Covers both ends of the 32-bit range, including 0, which stands for no usable MTU.
  for (uint32_t mtu : {0u, 68u, 1480u, 0xffffffffu}) {
    SCOPED_TRACE(mtu);
    icmpv4FragmentationNeededSockError e(mtu);
    std::vector<uint8_t> out;
    ASSERT_TRUE(state::Save(out, e).has_value());
    // Starts at 7, a value not in the list, so a load that leaves mtu untouched fails for every
    // case, 0 included.
    icmpv4FragmentationNeededSockError back(7);
    state::Arena arena;
    ASSERT_TRUE(state::Load(out, &back, &arena).has_value());
    EXPECT_EQ(back.Info(), mtu);
  }
}

}  // namespace
}  // namespace pkg::tcpip::network::ipv4

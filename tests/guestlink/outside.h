// File: tests/guestlink/outside.h
//
// A router and an "outside" namespace behind the calling process's own network namespace, for
// tests whose host sockets must reach a remote network and get its ICMP errors:
//
//   this process's namespace: tif0 198.51.100.1, 2001:db8:1::1
//     -- tif1 router 198.51.100.2, 2001:db8:1::2
//        router tif2 203.0.113.1, 2001:db8:2::1 -- tif3 outside 203.0.113.7, 2001:db8:2::7
//
// The caller's namespace routes only 203.0.113.0/24, 2001:db8:2::/64 and 2001:db8:3::/64
// (through the router); the router rejects 2001:db8:3::/64 (an "unreachable" route); neighbours
// behind the router that do not exist fail within a few hundred milliseconds; neither kernel
// limits its ICMP error rate; what leaves the caller's namespace carries whole checksums (tif0's
// checksum offload is off). Nothing else has a route, so no packet leaves the test's
// namespaces. The caller's namespace also gets loopback up and a ping_group_range that includes
// every group.
//
// Call `MakeOutside` from a process that moved into a namespace of its own (unshare
// CLONE_NEWNET, before any thread starts); it returns what failed, or "" when everything is up
// (the router reaches the outside on both families). `RemoveOutside` deletes both namespaces.
#ifndef TAMS_TESTS_GUESTLINK_OUTSIDE_H_
#define TAMS_TESTS_GUESTLINK_OUTSIDE_H_

#include <string>

namespace tests::guestlink {

struct Outside {
  std::string router;  // namespace names, for `ip netns exec`
  std::string outside;
};

std::string MakeOutside(Outside* o);
void RemoveOutside(const Outside& o);

}  // namespace tests::guestlink

#endif  // TAMS_TESTS_GUESTLINK_OUTSIDE_H_

// The tap route against the kernel: each test in a network namespace of its own, the
// unprivileged side run as another uid.
#include "platform/tap/tap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tap/tap_testutil.h"
#include "privhelper/routes.h"

namespace privhelper {
namespace {

using platform::tap::testutil::InOwnNetns;
using platform::tap::testutil::RunAsUser;
using platform::tap::testutil::Sh;

// The setup commands and the expected "user 4242" text spell these uids out as numbers, so a
// change here has to be made in those strings too. Both are non-zero, so a process run under
// either one is not root.
constexpr uid_t kUser = 4242;
constexpr uid_t kOtherUser = 4243;

// The tests call HandleTap directly, with no socket from which to learn a peer, so the caller's
// identity is made up here. Only the uid differs between callers.
Caller As(uid_t uid) { return Caller{.pid = 1, .uid = uid, .gid = uid, .exe = ""}; }

// Carries each field of the request over to the open, so that the unprivileged side asks for
// exactly what the route was asked to set up. A field left out here would make the two sides
// disagree about the interface.
platform::tap::TapOptions OptionsOf(const wire::TapRequest& r) {
  return platform::tap::TapOptions{
      .name = r.name, .mtu = r.mtu, .ip4 = r.ip4, .ip4_mask = r.ip4_mask, .ip6 = r.ip6};
}

// Opens the TAP as `uid` without any privilege; "" when that worked.
std::string OpenAs(uid_t uid, const wire::TapRequest& r) {
  // The TAP handle is local to the lambda, so a successful open is followed by a close before the
  // result comes back. Tests that need the TAP held open cannot use this helper and call Tap::Open
  // themselves.
  return RunAsUser(uid, [&]() -> std::string {
    platform::tap::TapError err{};
    auto tap = platform::tap::Tap::Open(OptionsOf(r), &err);
    return tap ? "" : platform::tap::TapErrorName(err);
  });
}

// Joins the link details and the addresses into one text, which the tests search for single
// settings or compare whole to show that nothing changed. The -d option adds the tun type, the
// owner and the persist flag. Standard error is merged in, so for a missing interface the text
// holds ip's complaint.
std::string State(const std::string& name) {
  return Sh("ip -d -o link show dev " + name + " 2>&1; ip -o addr show dev " + name + " 2>&1");
}

// The output of ip is thrown away and "yes" is printed only when it exits with 0, so the exact
// comparison depends on the exit status alone.
bool Exists(const std::string& name) {
  return Sh("ip link show dev " + name + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Skips every test of this fixture where the environment cannot support it: creating interfaces
// and switching to another uid need root, and a TAP needs the tun device. A skip in SetUp also
// keeps the test body from running.
class TapRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/net/tun";
    }
  }
};

// Follows one interface through its life: made, refused to a stranger, requested again, opened and
// closed by its owner, then made anew. The steps share one namespace and each starts from the
// state the previous one left, so their order matters.
TEST_F(TapRouteTest, MakesATapTheUserOpensWithoutPrivilege) {
  InOwnNetns([] {
    const wire::TapRequest req{"tams0a000000001", 1400, "192.168.91.1", "255.255.255.0", "fd91::1"};
    base::Status st = HandleTap(req, As(kUser), TapPolicy{});
    ASSERT_TRUE(st) << st.error().message();
    const std::string made = State(req.name);
    EXPECT_NE(made.find("mtu 1400"), std::string::npos) << made;
    // The leading comma ties the match to the interface's own UP flag in the flag list; neither
    // LOWER_UP nor "state UP" contains ",UP".
    EXPECT_NE(made.find(",UP"), std::string::npos) << made;
    EXPECT_NE(made.find("tun type tap"), std::string::npos) << made;
    // Without the persist flag the kernel would remove the interface as soon as the descriptor
    // that created it was closed, before the user could open it.
    EXPECT_NE(made.find("persist on"), std::string::npos) << made;
    EXPECT_NE(made.find("user 4242"), std::string::npos) << made;
    EXPECT_NE(made.find("192.168.91.1/24"), std::string::npos) << made;
    EXPECT_NE(made.find("fd91::1/64"), std::string::npos) << made;

    // Nobody but the owner may open it.
    EXPECT_EQ(OpenAs(kOtherUser, req), "invalidAccess");
    // Comparing the whole text shows that the refused open altered neither the settings nor the
    // addresses.
    EXPECT_EQ(State(req.name), made);

    // The same request again changes nothing and succeeds.
    for (int i = 0; i < 2; i++) {
      st = HandleTap(req, As(kUser), TapPolicy{});
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(State(req.name), made);
    }
    // The owner opens it with nothing left to change, and its close takes it away.
    EXPECT_EQ(OpenAs(kUser, req), "");
    // Since the interface is gone at this point, the next step has to make it through the route
    // again.
    EXPECT_FALSE(Exists(req.name));
    // Made again from the owner's own unprivileged process while it holds the TAP open, the
    // request attaches nothing and needs no change.
    st = HandleTap(req, As(kUser), TapPolicy{});
    ASSERT_TRUE(st) << st.error().message();
    // HandleTap itself runs as the unprivileged user here, so a step that needs privilege would
    // fail and show up as the returned message. The empty string stands for success of both the
    // open and the request.
    EXPECT_EQ(RunAsUser(kUser,
                        [&]() -> std::string {
                          platform::tap::TapError err{};
                          auto tap = platform::tap::Tap::Open(OptionsOf(req), &err);
                          if (!tap) return platform::tap::TapErrorName(err);
                          // The handle `tap` is still in scope, so the request meets an interface
                          // that is in use.
                          base::Status again = HandleTap(req, As(kUser), TapPolicy{});
                          return again ? "" : again.error().message();
                        }),
              "");

    // A changed request changes what differs: the MTU and one more address.
    wire::TapRequest changed = req;
    changed.mtu = 1500;
    changed.ip4 = "192.168.92.1";
    st = HandleTap(changed, As(kUser), TapPolicy{});
    ASSERT_TRUE(st) << st.error().message();
    const std::string after = State(req.name);
    EXPECT_NE(after.find("mtu 1500"), std::string::npos) << after;
    EXPECT_NE(after.find("192.168.92.1/24"), std::string::npos) << after;
    EXPECT_EQ(OpenAs(kUser, changed), "");
  });
}

// Runs a table of requests that must fail and checks for each the message, the error kind and that
// the system was left as it was. Each row gets a fresh namespace, which is why rows can reuse the
// same interface names.
TEST_F(TapRouteTest, Refusals) {
  struct Case {
    const char* what;
    const char* setup;  // shell commands run first in the namespace
    wire::TapRequest req;
    // Matched as a substring, so text around it may change without breaking the row.
    const char* error;  // a part of the error's text
    base::ErrorKind kind;
  };
  const wire::TapRequest plain{"tams0b000000001", 1500, "", "", ""};
  // Fixes the MTU at 1500, so the rows differ only in name and addresses.
  auto with = [](const char* name, const char* ip4, const char* mask, const char* ip6) {
    return wire::TapRequest{name, 1500, ip4, mask, ip6};
  };
  const Case cases[] = {
      {"an interface name not of ours", "", with("eth0", "", "", ""), "not a name of ours",
       base::ErrorKind::kInvalidArgument},
      {"upper-case hex", "", with("tams0B000000001", "", "", ""), "not a name of ours",
       base::ErrorKind::kInvalidArgument},
      {"a name too short", "", with("tams0b00000000", "", "", ""), "not a name of ours",
       base::ErrorKind::kInvalidArgument},
      {"another user's TAP", "ip tuntap add dev tams0b000000001 mode tap user 4243", plain,
       "tams0b000000001 belongs to another user", base::ErrorKind::kPermissionDenied},
      {"a TAP of no user", "ip tuntap add dev tams0b000000001 mode tap", plain,
       "tams0b000000001 belongs to another user", base::ErrorKind::kPermissionDenied},
      {"a TUN of the user", "ip tuntap add dev tams0b000000001 mode tun user 4242", plain,
       "tams0b000000001 exists and is not a TAP", base::ErrorKind::kPermissionDenied},
      {"a bridge", "ip link add tams0b000000001 type bridge", plain,
       "tams0b000000001 exists and is not a TAP", base::ErrorKind::kPermissionDenied},
      {"a subnet inside another interface's",
       "ip link add thtd0 type veth peer name thtd1 && ip addr add 10.77.0.1/16 dev thtd0 && ip "
       "link set thtd0 up",
       with("tams0b000000001", "10.77.5.1", "255.255.255.0", ""),
       "address 10.77.5.1/24 overlaps the route 10.77.0.0/16 on thtd0",
       base::ErrorKind::kPermissionDenied},
      {"a subnet around another interface's",
       "ip link add thtd0 type veth peer name thtd1 && ip link set thtd0 up && "
       "ip route add 10.78.1.0/24 dev thtd0",
       with("tams0b000000001", "10.78.0.1", "255.255.0.0", ""),
       "address 10.78.0.1/16 overlaps the route 10.78.1.0/24 on thtd0",
       base::ErrorKind::kPermissionDenied},
      {"an IPv6 subnet inside another interface's",
       "ip link add thtd0 type veth peer name thtd1 && ip link set thtd0 up && "
       "ip -6 route add fd77:1::/48 dev thtd0",
       with("tams0b000000001", "", "", "fd77:1:0:5::1"),
       "address fd77:1:0:5::1/64 overlaps the route fd77:1::/48 on thtd0",
       base::ErrorKind::kPermissionDenied},
      {"the default route's own prefix",
       "ip link add thtd0 type veth peer name thtd1 && ip link set thtd0 up && ip route add "
       "default dev thtd0",
       with("tams0b000000001", "10.90.0.1", "0.0.0.0", ""),
       "address 10.90.0.1/0 overlaps the route 0.0.0.0/0 on thtd0",
       base::ErrorKind::kPermissionDenied},
      {"an existing TAP's address overlapping another interface",
       "ip tuntap add dev tams0b000000001 mode tap user 4242 && ip link add thtd0 type veth peer "
       "name thtd1 && "
       "ip addr add 10.79.0.1/24 dev thtd0 && ip link set thtd0 up",
       with("tams0b000000001", "10.79.0.2", "255.255.255.0", ""),
       "address 10.79.0.2/24 overlaps the route 10.79.0.0/24 on thtd0",
       base::ErrorKind::kPermissionDenied},
      {"an IPv4 address that is none", "", with("tams0b000000001", "300.1.1.1", "255.0.0.0", ""),
       "invalid IPv4 address \"300.1.1.1\"", base::ErrorKind::kInvalidArgument},
      {"a mask with a gap", "", with("tams0b000000001", "10.1.1.1", "255.0.255.0", ""),
       "invalid IPv4 mask \"255.0.255.0\"", base::ErrorKind::kInvalidArgument},
      {"a mask without an address", "", with("tams0b000000001", "", "255.255.255.0", ""),
       "an IPv4 mask without an IPv4 address", base::ErrorKind::kInvalidArgument},
      {"an IPv6 address that is none", "", with("tams0b000000001", "", "", "fd00::1::2"),
       "invalid IPv6 address \"fd00::1::2\"", base::ErrorKind::kInvalidArgument},
      {"a control character in the name", "", with("tams\n\x1b[0m", "", "", ""),
       "not a name of ours: \"tams??[0m\"", base::ErrorKind::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InOwnNetns([&] {
      if (*c.setup) {
        // "ok" appears only if the whole chain succeeded, so a broken setup cannot pass for the
        // refusal under test.
        ASSERT_EQ(Sh(std::string(c.setup) + " && echo ok"), "ok\n") << c.setup;
      }
      // The name goes into a shell command, so IsTapName has to accept it first; the rows with
      // malformed names never reach the shell.
      const bool existed = platform::tap::IsTapName(c.req.name) && Exists(c.req.name);
      const std::string before = existed ? State(c.req.name) : "";
      base::Status st = HandleTap(c.req, As(kUser), TapPolicy{});
      // Must stop the case on an unexpected success, because the lines below read the error.
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      EXPECT_TRUE(st.error().Is(c.kind)) << base::ErrorKindName(st.error().kind());
      // Nothing made, nothing changed.
      if (platform::tap::IsTapName(c.req.name)) {
        // Comparing with the earlier state catches an interface that was removed as well as one
        // that was made.
        EXPECT_EQ(Exists(c.req.name), existed);
      }
      if (existed) {
        EXPECT_EQ(State(c.req.name), before);
      }
    });
  }
}

// The counterpart of the overlap refusals: routes that look close to the requested subnet but must
// not block it.
TEST_F(TapRouteTest, RoutesThatLeaveTheSubnetAlone) {
  struct Case {
    const char* what;
    const char* setup;
    wire::TapRequest req;
  };
  const Case cases[] = {
      {"a default route on another interface",
       "ip link add thtd0 type veth peer name thtd1 && ip link set thtd0 up && ip route add "
       "default dev thtd0 && "
       "ip -6 route add default dev thtd0",
       {"tams0c000000001", 1500, "10.88.0.1", "255.255.255.0", "fd88::1"}},
      {"a neighbouring subnet",
       "ip link add thtd0 type veth peer name thtd1 && ip addr add 10.77.0.1/16 dev thtd0 && ip "
       "link set thtd0 up",
       {"tams0c000000001", 1500, "10.76.255.1", "255.255.255.0", ""}},
      {"a route of another table",
       "ip link add thtd0 type veth peer name thtd1 && ip link set thtd0 up && "
       "ip route add 10.66.0.0/16 dev thtd0 table 100",
       {"tams0c000000001", 1500, "10.66.1.1", "255.255.255.0", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InOwnNetns([&] {
      ASSERT_EQ(Sh(std::string(c.setup) + " && echo ok"), "ok\n") << c.setup;
      base::Status st = HandleTap(c.req, As(kUser), TapPolicy{});
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(OpenAs(kUser, c.req), "");
    });
  }
}

// Checks the limit from both sides: sixteen succeed, the seventeenth is refused, and neither
// reconfiguring an existing TAP nor a request by another user is held back by it.
TEST_F(TapRouteTest, AtMostSixteenTapsPerUser) {
  InOwnNetns([] {
    // Interfaces that do not count: one of another name form, one of another user.
    ASSERT_EQ(Sh("ip tuntap add dev thtx0 mode tap user 4242 && "
                 "ip tuntap add dev tams0dfffffffff mode tap user 4243 && echo ok"),
              "ok\n");
    auto name = [](int i) {
      // Six characters of prefix and nine hex digits make 15, which with the terminating zero
      // fills the buffer exactly and is the longest name Linux allows an interface. For i = 16 the
      // name is "tams0d000000010".
      char n[16];
      std::snprintf(n, sizeof n, "tams0d%09x", i);
      return std::string(n);
    };
    for (int i = 0; i < 16; i++) {
      base::Status st = HandleTap({name(i), 1500, "", "", ""}, As(kUser), TapPolicy{});
      ASSERT_TRUE(st) << name(i) << ": " << st.error().message();
    }
    // Index 16 is the seventeenth name, as the loop used 0 to 15.
    base::Status st = HandleTap({name(16), 1500, "", "", ""}, As(kUser), TapPolicy{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "this user has 16 TAPs already, the most allowed");
    EXPECT_FALSE(Exists(name(16)));
    // One that exists is still configured; another user is not held to this one's count.
    st = HandleTap({name(3), 9000, "", "", ""}, As(kUser), TapPolicy{});
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_NE(State(name(3)).find("mtu 9000"), std::string::npos);
    // The very name refused to kUser a moment ago is used, so only the caller can explain the
    // different outcome.
    st = HandleTap({name(16), 1500, "", "", ""}, As(kOtherUser), TapPolicy{});
    EXPECT_TRUE(st) << st.error().message();
  });
}

}  // namespace
}  // namespace privhelper

/*
 * Checks TAP naming, error mapping, device setup and the path monitor, mostly against the real
 * kernel. Each device test runs in a network namespace of its own, so what it creates cannot touch
 * the host, and reads the result back with the ip command. Callers without privilege come in two
 * forms: a thread that gives up CAP_NET_ADMIN, and a forked process under another uid. In the
 * second form the process's maker sends the wanted options over a socket to a thread that kept its
 * privilege, which makes the device and answers before the open goes on.
 */
#include "platform/tap/tap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "base/fd.h"
#include "platform/tap/pathmon.h"
#include "platform/tap/tap_testutil.h"
#include "platform/vz/syslog.h"

namespace platform::tap {
namespace {

using testutil::InOwnNetns;
using testutil::Sh;

// Drops CAP_NET_ADMIN from the calling thread's effective set (the thread stays root).
bool DropNetAdmin() {
  // Pid 0 means the calling thread. Version 3 carries each 64-bit set as two 32-bit halves, so the
  // kernel reads and writes two data elements.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  // CAP_NET_ADMIN is number 12, so its bit is in the first element, which holds 0 to 31.
  data[0].effective &= ~(1u << CAP_NET_ADMIN);
  return syscall(SYS_capset, &hdr, data) == 0;
}

// A skip in SetUp keeps the test body from running, so a host without root or the device reports a
// skip and not a failure.
class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/net/tun";
    }
  }
};

TEST(TapNames, FromUuid) {
  // The name is "tams" plus the first 11 hex digits in lower case without the hyphen: 8 from the
  // first group and 3 from the second. That makes 15 characters, the most an interface name can
  // have.
  EXPECT_EQ(TapNameForUuid("1F0C6E2A-9B3D-4C5E-8F70-112233445566"), "tams1f0c6e2a9b3");
  EXPECT_EQ(TapNameForUuid("1f0c6e2a-9b3d-4c5e-8f70-112233445566").size(), 15u);
  EXPECT_EQ(TapNameForUuid(""), "");
  // The whole UUID is checked, not just the digits used: these three are one digit short, have a
  // wrong separator, and end in a character that is not hex.
  EXPECT_EQ(TapNameForUuid("1f0c6e2a-9b3d-4c5e-8f70-11223344556"), "");
  EXPECT_EQ(TapNameForUuid("1f0c6e2a+9b3d-4c5e-8f70-112233445566"), "");
  EXPECT_EQ(TapNameForUuid("1f0c6e2a-9b3d-4c5e-8f70-11223344556g"), "");
  // The refused names have upper case, 10 digits, 12 digits, another prefix, a letter beyond f,
  // nothing at all, and the prefix alone.
  const struct {
    const char* name;
    bool ours;
  } kNames[] = {{"tams1f0c6e2a9b3", true},
                {"tams00000000000", true},
                {"tams1F0C6E2A9B3", false},
                {"tams1f0c6e2a9b", false},
                {"tams1f0c6e2a9b3a", false},
                {"tamx1f0c6e2a9b3", false},
                {"tams1f0c6e2a9g3", false},
                {"", false},
                {"tams", false}};
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTapName(c.name), c.ours);
  }
  EXPECT_TRUE(IsTapName(TapNameForUuid("1F0C6E2A-9B3D-4C5E-8F70-112233445566")));
}

TEST(TapErrors, Mapping) {
  // Both permission errnos become one error, the one that the tests without privilege compare
  // with.
  EXPECT_STREQ(TapErrorName(FromErrno(EPERM)), "invalidAccess");
  EXPECT_STREQ(TapErrorName(FromErrno(EACCES)), "invalidAccess");
  EXPECT_STREQ(TapErrorName(FromErrno(EINVAL)), "invalidArgument");
  EXPECT_STREQ(TapErrorName(FromErrno(ENOMEM)), "memFailure");
  EXPECT_STREQ(TapErrorName(FromErrno(EMSGSIZE)), "packetTooBig");
  EXPECT_STREQ(TapErrorName(FromErrno(EIO)), "generalFailure");
  EXPECT_STREQ(TapErrorName(TapErrorFromStatus(1005)), "invalidAccess");
  EXPECT_STREQ(TapErrorName(TapErrorFromStatus(1009)), "sharingServiceBusy");
  EXPECT_STREQ(TapErrorName(TapErrorFromStatus(1001)), "generalFailure");
  EXPECT_STREQ(TapErrorName(TapErrorFromStatus(4242)), "generalFailure");
  EXPECT_STREQ(TapErrorName(TapError::kNoInterfaceRef), "noInterfaceRef");
}

TEST_F(TapTest, CreatesAndConfigures) {
  InOwnNetns([] {
    TapOptions o{.name = "tamstest0",
                 .mtu = 1500,
                 .offload = false,
                 .ip4 = "192.168.77.1",
                 .ip4_mask = "255.255.255.0",
                 .ip6 = "fd77::1"};
    TapError err{};
    auto tap = Tap::Open(o, &err);
    ASSERT_TRUE(tap) << TapErrorName(err);
    EXPECT_EQ(tap->header_len(), 0u);
    // An MTU of 1500 plus the 14-byte Ethernet header; no header precedes the frame without
    // offload.
    EXPECT_EQ(tap->max_packet_size(), 1514u);
    const std::string link = Sh("ip -o link show dev tamstest0");
    EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
    // The comma ties the match to the interface flags; "state UP" or LOWER_UP would not satisfy
    // it.
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    const std::string addrs = Sh("ip -o addr show dev tamstest0");
    EXPECT_NE(addrs.find("192.168.77.1/24"), std::string::npos) << addrs;
    // The options give no IPv6 prefix length, so the 64 is Tap's own choice, while the 24 above
    // follows from the mask.
    EXPECT_NE(addrs.find("fd77::1/64"), std::string::npos) << addrs;
    // Opening it again (as after a renew) finds everything in place.
    tap.reset();
    auto again = Tap::Open(o, &err);
    EXPECT_TRUE(again) << TapErrorName(err);
  });
}

TEST_F(TapTest, OffloadHeaderLength) {
  InOwnNetns([] {
    TapError err{};
    auto tap = Tap::Open({.name = "tamstest1", .offload = true}, &err);
    ASSERT_TRUE(tap) << TapErrorName(err);
    // 10 bytes is the size of the basic virtio_net_hdr that precedes each frame on an offloading
    // TAP.
    EXPECT_EQ(tap->header_len(), 10u);
    EXPECT_EQ(tap->max_packet_size(), 65535u + 14);
    // A broadcast frame from a locally administered address, with an EtherType reserved for local
    // experiments. It starts at the Ethernet header: the caller does not supply the virtio header.
    uint8_t frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x88, 0xb5};
    EXPECT_EQ(tap->WriteFrame(frame, sizeof(frame)), 0);
  });
}

TEST_F(TapTest, OpensPersistentTapWithoutPrivilege) {
  InOwnNetns([] {
    // What the privileged helper leaves: a persistent TAP owned by the user, configured.
    ASSERT_EQ(Sh("ip tuntap add dev tamstest2 mode tap user 0 && "
                 "ip link set tamstest2 mtu 1500 up && "
                 "ip addr add 192.168.78.1/24 dev tamstest2 && echo ok"),
              "ok\n");
    // This comes after the setup commands, which need the privilege. Capabilities belong to a
    // thread, so the loss ends with the thread of InOwnNetns and later tests still have theirs.
    ASSERT_TRUE(DropNetAdmin());
    TapError err{};
    // A TAP whose address is missing cannot be changed without the privilege, and the failed
    // open leaves it in place.
    auto unconfigured =
        Tap::Open({.name = "tamstest2", .ip4 = "192.168.79.1", .ip4_mask = "255.255.255.0"}, &err);
    EXPECT_FALSE(unconfigured);
    EXPECT_EQ(err, TapError::kInvalidAccess);
    auto tap =
        Tap::Open({.name = "tamstest2", .ip4 = "192.168.78.1", .ip4_mask = "255.255.255.0"}, &err);
    ASSERT_TRUE(tap) << TapErrorName(err);
    EXPECT_NE(Sh("ip -o route show 192.168.78.0/24").find("dev tamstest2"), std::string::npos);
    // Its end takes the TAP, its address and its route off the host.
    tap.reset();
    EXPECT_EQ(Sh("ip -o link show dev tamstest2 2>/dev/null"), "");
    EXPECT_EQ(Sh("ip -o route show 192.168.78.0/24"), "");

    // No TAP and no privilege: one clear line, invalidAccess.
    std::vector<std::string> lines;
    platform::vz::SetSystemLogHookForTesting([&](std::string_view l) { lines.emplace_back(l); });
    auto none = Tap::Open({.name = "tamstest3"}, &err);
    // The hook refers to the local vector, so it must be removed before that vector goes out of
    // scope.
    platform::vz::SetSystemLogHookForTesting(nullptr);
    EXPECT_FALSE(none);
    EXPECT_EQ(err, TapError::kInvalidAccess);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("tamstest3"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("privileged helper"), std::string::npos) << lines[0];
  });
}

// What the privileged helper does, in the test's own words: the TAP made persistent and owned by
// `owner` unless it exists, then configured. "" or what failed.
std::string MakeOwnedTap(const TapOptions& o, uid_t owner) {
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq probe{};
  std::snprintf(probe.ifr_name, IFNAMSIZ, "%s", o.name.c_str());
  // The lookup fails when no interface has the name. An existing one keeps its owner and is only
  // configured again.
  if (ioctl(sock.get(), SIOCGIFINDEX, &probe) < 0) {
    base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", o.name.c_str());
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // TUNSETIFF comes first because the other two requests act on the attached device. Without
    // persistence the TAP would vanish when fd closes at the end of this block, before
    // ConfigureTap runs.
    if (!fd || ioctl(fd.get(), TUNSETIFF, &ifr) < 0 || ioctl(fd.get(), TUNSETOWNER, owner) < 0 ||
        ioctl(fd.get(), TUNSETPERSIST, 1) < 0) {
      return std::string("make TAP: ") + strerror(errno);
    }
  }
  std::optional<TapFailure> f = ConfigureTap(o, nullptr);
  return f ? f->what + ": " + f->cause : "";
}

// The options as one line of words ("-" for an empty one), for the maker's requests.
std::string Words(const TapOptions& o) {
  // The reader splits at blanks, so an empty field would shift the rest: without the dashes, an
  // IPv6 address sent alone would be read as ip4.
  auto w = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  return o.name + " " + std::to_string(o.mtu) + " " + w(o.ip4) + " " + w(o.ip4_mask) + " " +
         w(o.ip6);
}

// Undoes Words. Options that Words does not send, such as offload, keep their defaults.
TapOptions FromWords(const std::string& line) {
  std::istringstream in(line);
  TapOptions o;
  in >> o.name >> o.mtu >> o.ip4 >> o.ip4_mask >> o.ip6;
  for (std::string* s : {&o.ip4, &o.ip4_mask, &o.ip6}) {
    if (*s == "-") s->clear();
  }
  return o;
}

TEST_F(TapTest, OpenWithoutPrivilegeAsksTheMaker) {
  constexpr uid_t kUser = 4242;
  // kNone: no TAP before; kOwnedBare: the user's TAP at another MTU and without addresses;
  // kOwnedReady: the user's TAP as wanted.
  enum Before { kNone, kOwnedBare, kOwnedReady };
  struct Case {
    const char* name;
    Before before;
    bool maker_refuses;
    bool opens;
    // The exact count: a TAP that is already as wanted must open without a request, and a refusal
    // must not be retried.
    int maker_calls;
  };
  const Case cases[] = {
      {"tamsa0000000001", kNone, false, true, 1},
      {"tamsa0000000002", kOwnedBare, false, true, 1},
      {"tamsa0000000003", kOwnedReady, false, true, 0},
      {"tamsa0000000004", kNone, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InOwnNetns([&] {
      const TapOptions want{.name = c.name,
                            .mtu = 1500,
                            .ip4 = "192.168.81.1",
                            .ip4_mask = "255.255.255.0",
                            .ip6 = "fd81::1"};
      if (c.before != kNone) {
        TapOptions bare{.name = c.name, .mtu = 1400};
        ASSERT_EQ(MakeOwnedTap(c.before == kOwnedReady ? want : bare, kUser), "");
      }
      // The privileged side: answers each request of the unprivileged child on a socket.
      int sv[2];
      // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole request or reply and
      // no framing is needed.
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
      base::UniqueFd parent(sv[0]), child(sv[1]);
      // Started from the namespace's thread, the server shares that namespace, so the devices it
      // makes appear where the child looks for them.
      std::thread server([&] {
        char buf[512];
        for (;;) {
          const ssize_t n = ::recv(parent.get(), buf, sizeof buf, 0);
          if (n <= 0) return;
          const std::string made = MakeOwnedTap(FromWords(std::string(buf, n)), kUser);
          const std::string reply = made.empty() ? "ok" : made;
          if (::send(parent.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        }
      });
      const std::string failure = testutil::RunAsUser(kUser, [&]() -> std::string {
        // This runs in the forked child and closes only its copy; the server goes on using its
        // own.
        parent.reset();
        int calls = 0;
        // The maker and the log hook are set in the child alone and disappear with it, so other
        // cases are not affected.
        SetPrivilegedMaker([&](const TapOptions& o) -> base::Status {
          ++calls;
          if (c.maker_refuses) {
            errno = ENOENT;  // as a failed connect leaves it: the case stays the attach's
            return base::Error(base::ErrorKind::kUnavailable, "no helper answers");
          }
          const std::string req = Words(o);
          char buf[512];
          if (::send(child.get(), req.data(), req.size(), 0) < 0) {
            return base::Error::FromErrno(errno, "send");
          }
          const ssize_t n = ::recv(child.get(), buf, sizeof buf, 0);
          const std::string reply = n > 0 ? std::string(buf, n) : "no reply";
          if (reply != "ok") return base::Error(base::ErrorKind::kInternal, reply);
          return base::Ok();
        });
        std::vector<std::string> lines;
        platform::vz::SetSystemLogHookForTesting(
            [&](std::string_view l) { lines.emplace_back(l); });
        TapError err{};
        auto tap = Tap::Open(want, &err);
        platform::vz::SetSystemLogHookForTesting(nullptr);
        // A gtest failure recorded in the child would be lost with that process, so findings are
        // gathered as text and returned.
        std::string out;
        if (calls != c.maker_calls) out += "maker called " + std::to_string(calls) + " times; ";
        if (static_cast<bool>(tap) != c.opens) {
          out += std::string("open ") + (tap ? "succeeded" : "failed") + " (" + TapErrorName(err) +
                 (lines.empty() ? "" : ": " + lines[0]) + "); ";
        }
        if (!c.opens && (err != TapError::kInvalidAccess || lines.size() != 1 ||
                         lines[0].find("no helper answers") == std::string::npos)) {
          out += "want invalidAccess and one line with the maker's error; ";
        }
        if (tap) {
          // With -d, ip also prints the TUN details, among them the owner.
          const std::string link = Sh(std::string("ip -d -o link show dev ") + c.name);
          if (link.find("mtu 1500") == std::string::npos ||
              link.find("user 4242") == std::string::npos) {
            out += "link: " + link + "; ";
          }
          const std::string addrs = Sh(std::string("ip -o addr show dev ") + c.name);
          if (addrs.find("192.168.81.1/24") == std::string::npos ||
              addrs.find("fd81::1/64") == std::string::npos) {
            out += "addresses: " + addrs + "; ";
          }
          // Its end takes the user's persistent TAP, and its route, off the host.
          tap.reset();
          const std::string left =
              Sh(std::string("ip -o link show dev ") + c.name + " 2>/dev/null") +
              Sh("ip -o route show 192.168.81.0/24");
          if (!left.empty()) out += "left after the close: " + left + "; ";
        }
        return out;
      });
      // The forked child has ended, so this closes the last copy of its end. The server's recv
      // then returns 0 and its loop ends; a join before this would wait forever.
      child.reset();
      server.join();
      EXPECT_EQ(failure, "");
    });
  }
}

TEST_F(TapTest, PathMonitorReportsAddressChanges) {
  InOwnNetns([] {
    // Atomic because this thread only sleeps and looks, so the calls arrive on another one.
    std::atomic<int> calls{0};
    auto mon = PathMonitor::Start([&] { calls++; });
    ASSERT_TRUE(mon);
    ASSERT_EQ(Sh("ip tuntap add dev tamsmon0 mode tap && ip addr add 10.9.9.1/24 dev tamsmon0 "
                 "&& echo ok"),
              "ok\n");
    // Waits at most 200 times 10 ms, 2 seconds, and stops at the first call.
    for (int i = 0; i < 200 && calls.load() == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(calls.load(), 0);
    mon->Cancel();
    // Taken after Cancel, so that the second address can only raise the count if the monitor still
    // reports.
    const int after = calls.load();
    (void)Sh("ip addr add 10.9.9.2/24 dev tamsmon0");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), after);
  });
}

}  // namespace
}  // namespace platform::tap

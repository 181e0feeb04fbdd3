#include "platform/tap/tap.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/tap/pathmon.h"
#include "platform/vz/syslog.h"

namespace platform::tap {
namespace {

// The output of a shell command run from the calling thread (and so in its namespace).
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs `body` on a thread of its own in a new, empty network namespace (the namespace ends with
// the thread).
void InOwnNetns(const std::function<void()>& body) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << strerror(errno);
    body();
  });
  t.join();
}

// Drops CAP_NET_ADMIN from the calling thread's effective set (the thread stays root).
bool DropNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_NET_ADMIN);
  return syscall(SYS_capset, &hdr, data) == 0;
}

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/net/tun";
    }
  }
};

TEST(TapNames, FromUuid) {
  EXPECT_EQ(TapNameForUuid("1F0C6E2A-9B3D-4C5E-8F70-112233445566"), "tams1f0c6e2a9b3");
  EXPECT_EQ(TapNameForUuid("1f0c6e2a-9b3d-4c5e-8f70-112233445566").size(), 15u);
  EXPECT_EQ(TapNameForUuid(""), "");
  EXPECT_EQ(TapNameForUuid("1f0c6e2a-9b3d-4c5e-8f70-11223344556"), "");
  EXPECT_EQ(TapNameForUuid("1f0c6e2a+9b3d-4c5e-8f70-112233445566"), "");
  EXPECT_EQ(TapNameForUuid("1f0c6e2a-9b3d-4c5e-8f70-11223344556g"), "");
}

TEST(TapErrors, Mapping) {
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
    EXPECT_EQ(tap->max_packet_size(), 1514u);
    const std::string link = Sh("ip -o link show dev tamstest0");
    EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    const std::string addrs = Sh("ip -o addr show dev tamstest0");
    EXPECT_NE(addrs.find("192.168.77.1/24"), std::string::npos) << addrs;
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
    EXPECT_EQ(tap->header_len(), 10u);
    EXPECT_EQ(tap->max_packet_size(), 65535u + 14);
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
    ASSERT_TRUE(DropNetAdmin());
    TapError err{};
    auto tap =
        Tap::Open({.name = "tamstest2", .ip4 = "192.168.78.1", .ip4_mask = "255.255.255.0"}, &err);
    EXPECT_TRUE(tap) << TapErrorName(err);
    tap.reset();

    // No TAP and no privilege: one clear line, invalidAccess.
    std::vector<std::string> lines;
    platform::vz::SetSystemLogHookForTesting([&](std::string_view l) { lines.emplace_back(l); });
    auto none = Tap::Open({.name = "tamstest3"}, &err);
    platform::vz::SetSystemLogHookForTesting(nullptr);
    EXPECT_FALSE(none);
    EXPECT_EQ(err, TapError::kInvalidAccess);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("tamstest3"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("privileged helper"), std::string::npos) << lines[0];
    // A TAP whose address is missing cannot be changed without the privilege either.
    auto unconfigured =
        Tap::Open({.name = "tamstest2", .ip4 = "192.168.79.1", .ip4_mask = "255.255.255.0"}, &err);
    EXPECT_FALSE(unconfigured);
    EXPECT_EQ(err, TapError::kInvalidAccess);
  });
}

TEST_F(TapTest, PathMonitorReportsAddressChanges) {
  InOwnNetns([] {
    std::atomic<int> calls{0};
    auto mon = PathMonitor::Start([&] { calls++; });
    ASSERT_TRUE(mon);
    ASSERT_EQ(Sh("ip tuntap add dev tamsmon0 mode tap && ip addr add 10.9.9.1/24 dev tamsmon0 "
                 "&& echo ok"),
              "ok\n");
    for (int i = 0; i < 200 && calls.load() == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(calls.load(), 0);
    mon->Cancel();
    const int after = calls.load();
    (void)Sh("ip addr add 10.9.9.2/24 dev tamsmon0");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), after);
  });
}

}  // namespace
}  // namespace platform::tap

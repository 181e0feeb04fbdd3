// Runs each case in a child process with a network namespace of its own, so that the
// namespace's ping_group_range and the child's capabilities can be set without touching the
// machine.
#include "platform/icmp/icmp.h"

#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace platform::icmp {
namespace {

std::string g_skip;

bool WriteFile(const char* path, const char* text) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  const bool ok = std::fputs(text, f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Clears CAP_NET_RAW from the effective, permitted and inheritable sets of this process.
bool DropNetRaw() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2];
  if (syscall(SYS_capget, &h, d) != 0) return false;
  for (auto& x : d) {
    x.effective &= ~(1u << CAP_NET_RAW);
    x.permitted &= ~(1u << CAP_NET_RAW);
    x.inheritable &= ~(1u << CAP_NET_RAW);
  }
  return syscall(SYS_capset, &h, d) == 0;
}

// Runs `fn` in a child in a new network namespace whose ping_group_range is `range`, without
// CAP_NET_RAW when `drop_raw`; returns what `fn` returned, or a text saying what failed.
std::string InChild(const char* range, bool drop_raw, const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out;
    if (unshare(CLONE_NEWNET) != 0) {
      out = "unshare failed";
    } else if (!WriteFile("/proc/sys/net/ipv4/ping_group_range", range)) {
      out = "sysctl failed";
    } else if (std::system("ip link set lo up") != 0) {
      out = "lo failed";
    } else if (drop_raw && !DropNetRaw()) {
      out = "capset failed";
    } else {
      out = fn();
    }
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

std::string Describe(const base::Result<IcmpSocket>& s) {
  if (s) return std::string(KindName(s->kind));
  if (s.error().kind() == base::ErrorKind::kPermissionDenied) return "denied";
  return "error: " + s.error().message();
}

TEST(OpenIcmpSocketTest, PicksTheKindTheProcessMayHave) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  struct Case {
    const char* name;
    const char* range;  // the namespace's net.ipv4.ping_group_range
    bool drop_raw;
    IcmpSocketChoice choice;
    const char* want;  // for both families
  } cases[] = {
      {"root, auto", "1 0", false, IcmpSocketChoice::kAuto, "raw"},
      {"root, ping asked, ping allowed", "0 2147483647", false, IcmpSocketChoice::kPing, "ping"},
      {"no CAP_NET_RAW, ping allowed", "0 2147483647", true, IcmpSocketChoice::kAuto, "ping"},
      {"no CAP_NET_RAW, raw asked", "0 2147483647", true, IcmpSocketChoice::kRaw, "denied"},
      {"no CAP_NET_RAW, ping not allowed", "1 0", true, IcmpSocketChoice::kAuto, "denied"},
      {"root, ping asked, ping not allowed", "1 0", false, IcmpSocketChoice::kPing, "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = InChild(c.range, c.drop_raw, [&] {
      return Describe(OpenIcmpSocket(AF_INET, c.choice)) + "," +
             Describe(OpenIcmpSocket(AF_INET6, c.choice));
    });
    EXPECT_EQ(got, std::string(c.want) + "," + c.want);
  }
}

TEST(OpenIcmpSocketTest, RefusesOtherFamilies) {
  base::Result<IcmpSocket> s = OpenIcmpSocket(AF_UNIX, IcmpSocketChoice::kAuto);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kInvalidArgument);
}

// Reads ICMP types from `fd` for up to `ms` milliseconds; IPv4 raw sockets deliver the header.
std::string TypesReceived(int fd, bool v4, int ms) {
  std::string types;
  pollfd pf{fd, POLLIN, 0};
  while (poll(&pf, 1, ms) == 1) {
    uint8_t b[2048];
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    const size_t at = v4 ? static_cast<size_t>(b[0] & 0x0f) * 4 : 0;
    if (static_cast<size_t>(n) <= at) continue;
    types += (types.empty() ? "" : " ") + std::to_string(b[at]);
    ms = 200;
  }
  return types;
}

TEST(OpenIcmpSocketTest, RawSocketsReceiveOnlyTheTypesTheForwardingPassesOn) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  // An echo request to the loopback address arrives on the raw socket as type 8 (IPv4) or 128
  // (IPv6) before the kernel answers it with type 0 or 129: only the answer may be delivered.
  const std::string got = InChild("1 0", false, [] {
    std::string out;
    for (int family : {AF_INET, AF_INET6}) {
      base::Result<IcmpSocket> s = OpenIcmpSocket(family, IcmpSocketChoice::kRaw);
      if (!s) return "open failed: " + s.error().message();
      const bool v4 = family == AF_INET;
      uint8_t echo[16] = {static_cast<uint8_t>(v4 ? 8 : 128), 0, 0, 0, 0x12, 0x34, 0, 1};
      if (v4) {  // the kernel computes only the ICMPv6 checksum
        uint32_t sum = 0;
        for (size_t i = 0; i < sizeof echo; i += 2) sum += echo[i] << 8 | echo[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        echo[2] = static_cast<uint8_t>(~sum >> 8);
        echo[3] = static_cast<uint8_t>(~sum);
      }
      sockaddr_storage to{};
      socklen_t to_len;
      if (v4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_len = sizeof(sockaddr_in);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        to_len = sizeof(sockaddr_in6);
      }
      if (sendto(s->fd.get(), echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), to_len) !=
          static_cast<ssize_t>(sizeof echo)) {
        return std::string("sendto failed: ") + std::strerror(errno);
      }
      out += (out.empty() ? "" : ",") + TypesReceived(s->fd.get(), v4, 2000);
    }
    return out;
  });
  EXPECT_EQ(got, "0,129");
}

}  // namespace
}  // namespace platform::icmp

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    platform::icmp::g_skip = "needs root (network namespaces, capabilities)";
  } else if (std::system("ip -V >/dev/null 2>&1") != 0) {
    platform::icmp::g_skip = "ip (iproute2) is not installed";
  }
  return RUN_ALL_TESTS();
}

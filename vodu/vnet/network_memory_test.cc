// What the virtual network holds after a churn of connections: a host forward into a guest
// namespace whose kernel accepts and closes every connection, 20,000 of them from this host's
// loopback, and the process's resident memory before, during and after. Each connection leaves
// the stack's side in TIME-WAIT (shortened here to 10 s, so that the test need not wait the
// minute of the default): a compact record of the connection, not its endpoint, so that 20,000 of
// them at once hold a few megabytes, and those go back to the system once the records expire.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "base/fd.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"

namespace vodu::vnet {
namespace {

namespace tcpip = pkg::tcpip;
namespace addr = pellitonaddr;
using namespace std::chrono_literals;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kConnections = 20000;
constexpr int kClients = 8;
constexpr uint16_t kGuestPort = 7411;

long RssKib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A listener made inside the guest namespace (a socket keeps the namespace it was made in).
base::UniqueFd ListenInNamespace(const std::string& ns, uint16_t port) {
  base::UniqueFd out;
  std::thread([&] {
    base::UniqueFd nsfd(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsfd.valid() || setns(nsfd.get(), CLONE_NEWNET) != 0) return;
    base::UniqueFd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const int one = 1;
    (void)setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!l.valid() || bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(l.get(), 4096) != 0) {
      return;
    }
    out = std::move(l);
  }).join();
  return out;
}

TEST(NetworkMemoryTest, ChurnThroughAHostForwardIsHandedBack) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  auto ns = GuestNamespace::Create({.mtu = 65517,
                                    .vnet_header = true,
                                    .stack_mac = addr::kGatewayMAC,
                                    .guest_mac = addr::kGuestMAC,
                                    .static_neighbours = false});
  if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
  base::UniqueFd listener = ListenInNamespace(ns->name(), kGuestPort);
  ASSERT_TRUE(listener.valid()) << std::strerror(errno);
  base::Result<Started> st = StartUnixgramPair(65535, {.memory_check_period = 1s});
  ASSERT_TRUE(st) << st.error().message();
  std::unique_ptr<Network> net = std::move(st->network);
  auto gl = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
  tcpip::TCPTimeWaitTimeoutOption tw;
  tw.value = 10s;
  ASSERT_FALSE(net->Stack()->SetTransportProtocolOption(6, tw));
  base::Result<HostForward*> fwd =
      net->Forwards().StartForward({"tcp:127.0.0.1:0", "tcp:" + std::to_string(kGuestPort)});
  ASSERT_TRUE(fwd) << fwd.error().message();
  const uint16_t port = (*fwd)->Port();

  // The guest's side: accepts and closes at once (the stack's side ends in TIME-WAIT, having
  // sent its FIN first when the host client closed).
  std::atomic<bool> stop{false};
  std::thread guest([&] {
    while (!stop) {
      base::UniqueFd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      char b[64];
      while (read(c.get(), b, sizeof b) > 0) {
      }
    }
  });

  std::this_thread::sleep_for(500ms);
  const long before = RssKib();
  std::atomic<long> peak{before}, failed{0};
  std::atomic<bool> churning{true};
  std::thread sampler([&] {
    while (churning) {
      const long v = RssKib();
      if (v > peak) peak = v;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; t++) {
    clients.emplace_back([&] {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < kConnections / kClients; i++) {
        base::UniqueFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!c.valid() || connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          failed++;
          continue;
        }
        // This side ends first, as a client that is done does; the guest's end coming back
        // says that the forward has carried the connection through.
        char r;
        if (shutdown(c.get(), SHUT_WR) != 0 || read(c.get(), &r, 1) != 0) failed++;
      }
    });
  }
  for (auto& c : clients) c.join();
  churning = false;
  sampler.join();
  const long during = peak;
  EXPECT_LT(failed, kConnections / 100);
  // The stack's ends are records now (a connection whose relay has not let go yet may still be
  // on its way there).
  auto* tcp = static_cast<tcpip::transport::tcp::protocol*>(
      net->Stack()->TransportProtocolInstance(6).get());
  const size_t records = tcp->timeWaitRecords().size();
  EXPECT_GE(records, static_cast<size_t>(kConnections) * 9 / 10);

  // TIME-WAIT ends 10 s after the last connection; the network's returner looks every second.
  long after = RssKib();
  const long bound = before + std::max<long>(24 * 1024, (during - before) / 4);
  (void)tests::support::Eventually(
      [&] {
        after = RssKib();
        return after <= bound;
      },
      30s, 100ms);
  std::printf(
      "resident KiB: before %ld, during %ld, after %ld; allocated %zu KiB; %zu TIME-WAIT records\n",
      before, during, after, base::AllocatedBytes() >> 10, records);
  // Records, not endpoints: whole endpoints in TIME-WAIT took 32 MiB and more here.
  EXPECT_LT(during - before, 16 * 1024) << "the churn held more than its records";
  EXPECT_LE(after, bound) << "before " << before << " KiB, during " << during << " KiB";

  stop = true;
  (void)shutdown(listener.get(), SHUT_RDWR);  // wakes the guest's accept
  guest.join();
  net->Close();
  gl.reset();
}

}  // namespace
}  // namespace vodu::vnet

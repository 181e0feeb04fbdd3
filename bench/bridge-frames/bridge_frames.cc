// Frames per second through one host bridge, both ways, between its TAP and its datagram socket
// pair, at 64 and 1,514 bytes, and the heap allocations per frame on the way.
//
// Toward the guest a packet socket sends frames out of the TAP (the host kernel is the sender),
// the bridge reads them and writes them to its guest descriptor, and the bench counts what the
// other end of the pair receives. Toward the host the bench writes frames into the pair, the
// bridge writes them to the TAP, and the TAP's receive counter tells how many arrived. Runs in a
// network namespace of its own (needs root).
//
// Allocations are counted by replacing the global operator new: anything the bridge allocates
// per frame shows up as a fraction above 0.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "base/fd.h"
#include "platform/tap/tap.h"
#include "vodu/vzf/native/brnet.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::milliseconds(1500);

// The interface's receive counter, from this namespace's /proc/net/dev (sysfs shows the
// namespace it was mounted in).
uint64_t RxPackets(const std::string& ifname) {
  std::ifstream f("/proc/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != ifname) continue;
    uint64_t bytes = 0, packets = 0;
    if (std::sscanf(line.c_str() + colon + 1, "%lu %lu", &bytes, &packets) == 2) return packets;
  }
  return 0;
}

struct Result {
  double fps = 0;
  double allocs_per_frame = 0;
};

void FillFrame(uint8_t* f, size_t len, const uint8_t dst[6], const uint8_t src[6]) {
  std::memset(f, 0, len);
  std::memcpy(f, dst, 6);
  std::memcpy(f + 6, src, 6);
  f[12] = 0x88;  // a local experimental EtherType: nobody on the host handles it
  f[13] = 0xb5;
}

const uint8_t kOverride[6] = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x01};
const uint8_t kGuest[6] = {0xda, 0x9b, 0xd0, 0x54, 0xe3, 0x82};

Result ToGuest(const std::string& tap, int guest_end, size_t len) {
  base::UniqueFd ps(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  sockaddr_ll sa{};
  sa.sll_family = AF_PACKET;
  sa.sll_ifindex = static_cast<int>(if_nametoindex(tap.c_str()));
  sa.sll_halen = 6;
  int one = 1;
  (void)::setsockopt(ps.get(), SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one));
  if (!ps.valid() || ::bind(ps.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    std::perror("packet socket");
    std::exit(1);
  }
  uint8_t frame[1514];
  const uint8_t host_mac[6] = {0x02, 0, 0, 0, 0, 0x99};
  FillFrame(frame, len, kGuest, host_mac);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      (void)::send(ps.get(), frame, len, 0);
    }
  });
  uint8_t buf[2048];
  // Warm up, then count.
  const auto warm = Clock::now() + std::chrono::milliseconds(200);
  while (Clock::now() < warm) (void)::recv(guest_end, buf, sizeof(buf), MSG_DONTWAIT);
  uint64_t frames = 0;
  const uint64_t a0 = g_allocs.load();
  const auto t0 = Clock::now();
  const auto end = t0 + kRunTime;
  while (Clock::now() < end) {
    for (int i = 0; i < 256; i++) {
      if (::recv(guest_end, buf, sizeof(buf), MSG_DONTWAIT) > 0) frames++;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t allocs = g_allocs.load() - a0;
  stop = true;
  sender.join();
  return {frames / secs, frames ? static_cast<double>(allocs) / frames : 0};
}

Result ToHost(const std::string& tap, int guest_end, size_t len) {
  uint8_t frame[1514];
  FillFrame(frame, len, kOverride, kGuest);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)::send(guest_end, frame, len, 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t r0 = RxPackets(tap);
  const uint64_t a0 = g_allocs.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kRunTime);
  const uint64_t frames = RxPackets(tap) - r0;
  const uint64_t allocs = g_allocs.load() - a0;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  sender.join();
  return {frames / secs, frames ? static_cast<double>(allocs) / frames : 0};
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bridge-frames: needs root (a network namespace and a TAP device)\n");
    return 1;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return 1;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  base::UniqueFd bridge_end(sv[0]), guest_end(sv[1]);
  // Room for bursts: what the VM's side would set on its end.
  const int buf = 4 << 20;
  for (int fd : {sv[0], sv[1]}) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  }

  vodu::vzf::native::BridgeNetworkConfig c;
  c.guestFd = bridge_end.get();
  c.shouldReadGuest = true;
  c.uuid = "b0b0b0b0-0000-4000-8000-000000000001";
  c.hostOverrideMac.assign(kOverride, kOverride + 6);
  c.guestMac.assign(kGuest, kGuest + 6);
  c.maxLinkMtu = 1500;
  auto created = vodu::vzf::native::BridgeNetwork::Create(c);
  if (!created) {
    std::fprintf(stderr, "bridge-frames: create bridge: %s\n", created.error().message().c_str());
    return 1;
  }
  std::shared_ptr<vodu::vzf::native::BridgeNetwork> br = std::move(*created);
  const std::string tap = br->tap_name();

  std::printf("%-10s %8s %14s %10s %16s\n", "direction", "bytes", "frames/s", "Gbit/s",
              "allocs/frame");
  double to_guest_64 = 0, to_host_64 = 0, allocs = 0;
  for (size_t len : {64, 1514}) {
    const Result g = ToGuest(tap, guest_end.get(), len);
    const Result h = ToHost(tap, guest_end.get(), len);
    std::printf("%-10s %8zu %14.0f %10.2f %16.4f\n", "to_guest", len, g.fps, g.fps * len * 8 / 1e9,
                g.allocs_per_frame);
    std::printf("%-10s %8zu %14.0f %10.2f %16.4f\n", "to_host", len, h.fps, h.fps * len * 8 / 1e9,
                h.allocs_per_frame);
    if (len == 64) {
      to_guest_64 = g.fps;
      to_host_64 = h.fps;
    }
    allocs = std::max({allocs, g.allocs_per_frame, h.allocs_per_frame});
  }
  br->close();
  std::printf("to_guest_mpps=%.3f to_host_mpps=%.3f allocs_per_frame=%.4f\n", to_guest_64 / 1e6,
              to_host_64 / 1e6, allocs);
  return 0;
}

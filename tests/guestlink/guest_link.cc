#include "tests/guestlink/guest_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "tests/support/wait.h"
#include "vodu/vnet/dglink/virtio_net_hdr.h"

namespace tests::guestlink {

namespace {

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

tcpip::Address V6(uint8_t last) {
  return tcpip::AddrFrom16(
      {0xfd, 0x07, 0xb5, 0x1a, 0xcc, 0x66, 0, 0xf0, 0, 0, 0, 0, 0, 0, 0, last});
}

}  // namespace

tcpip::Address StackIPv4() { return tcpip::AddrFrom4({198, 19, 248, 1}); }
tcpip::Address GuestIPv4() { return tcpip::AddrFrom4({198, 19, 248, 2}); }
tcpip::Address StackIPv6() { return V6(1); }
tcpip::Address GuestIPv6() { return V6(2); }

base::Result<GuestNamespace> GuestNamespace::Create(GuestOptions opts) {
  if (geteuid() != 0)
    return std::unexpected(base::Error(base::ErrorKind::kUnavailable, "needs root"));
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    return std::unexpected(base::Error(base::ErrorKind::kUnavailable, "no /dev/net/tun"));
  }
  if (Shell("ip -V") != 0)
    return std::unexpected(base::Error(base::ErrorKind::kUnavailable, "no iproute2"));
  GuestNamespace ns;
  ns.opts_ = opts;
  // Unique per process and per namespace: a test may hold several at once.
  static std::atomic<int> next{0};
  ns.name_ = "tams-gl-" + std::to_string(getpid()) + "-" + std::to_string(next++);
  if (Shell("ip netns add " + ns.name_) != 0) {
    return std::unexpected(base::Error(base::ErrorKind::kUnavailable, "ip netns add failed"));
  }
  base::UniqueFd self(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  base::UniqueFd target(open(("/run/netns/" + ns.name_).c_str(), O_RDONLY | O_CLOEXEC));
  int rc = -1;
  if (self.valid() && target.valid() && setns(target.get(), CLONE_NEWNET) == 0) {
    ns.tap_fd_.reset(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (opts.vnet_header) ifr.ifr_flags |= IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, "tams0", IFNAMSIZ - 1);
    rc = ns.tap_fd_.valid() ? ioctl(ns.tap_fd_.get(), TUNSETIFF, &ifr) : -1;
    int hdr = static_cast<int>(vodu::vnet::dglink::kVirtioNetHdrSize);
    if (rc == 0 && opts.vnet_header) rc = ioctl(ns.tap_fd_.get(), TUNSETVNETHDRSZ, &hdr);
    if (rc == 0 && opts.vnet_header && opts.offload) {
      rc = ioctl(ns.tap_fd_.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
    }
    if (setns(self.get(), CLONE_NEWNET) != 0) std::abort();  // never stay in the test namespace
  }
  if (rc != 0)
    return std::unexpected(
        base::Error(base::ErrorKind::kUnavailable, "TAP device creation failed"));
  const std::string ip = "ip -n " + ns.name_ + " ";
  std::vector<std::string> cmds = {
      ip + "link set tams0 address " + opts.guest_mac,
      ip + "link set tams0 mtu " + std::to_string(opts.mtu),
      ip + "addr add 198.19.248.2/24 dev tams0",
      ip + "addr add fd07:b51a:cc66:f0::2/64 dev tams0 nodad",
      ip + "link set tams0 up",
      ip + "link set lo up",
      ip + "route add default via 198.19.248.1 dev tams0",
      ip + "-6 route add default via fd07:b51a:cc66:f0::1 dev tams0",
  };
  if (opts.static_neighbours) {
    cmds.push_back(ip + "neigh add 198.19.248.1 lladdr " + opts.stack_mac +
                   " dev tams0 nud permanent");
    cmds.push_back(ip + "neigh add fd07:b51a:cc66:f0::1 lladdr " + opts.stack_mac +
                   " dev tams0 nud permanent");
  }
  for (const auto& c : cmds) {
    if (Shell(c) != 0)
      return std::unexpected(base::Error(base::ErrorKind::kInternal, "set-up failed: " + c));
  }
  return ns;
}

GuestNamespace::GuestNamespace(GuestNamespace&& o) noexcept
    : name_(std::move(o.name_)), opts_(o.opts_), tap_fd_(std::move(o.tap_fd_)) {
  o.name_.clear();
}

GuestNamespace::~GuestNamespace() {
  tap_fd_.reset();
  if (name_.empty()) return;
  // What a test started in the namespace and left running ends with it.
  Shell("ip netns pids " + name_ + " | xargs -r kill -9");
  Shell("ip netns del " + name_);
}

int GuestNamespace::Exec(const std::string& cmd) const {
  return Shell("ip netns exec " + name_ + " " + cmd);
}

void GuestNamespace::Spawn(const std::string& cmd) const {
  // Its output goes nowhere: a process left holding the test's output open would keep the
  // test runner waiting for it.
  (void)std::system(("ip netns exec " + name_ + " " + cmd + " >/dev/null 2>&1 &").c_str());
}

bool GuestNamespace::WaitListening(const std::string& proto, uint16_t port,
                                   std::chrono::milliseconds limit) const {
  return tests::support::WaitListeningInNetns(name_, proto, port, limit);
}

// ---- StackLink --------------------------------------------------------------------------

std::shared_ptr<StackLink> StackLink::Create(base::UniqueFd fd, vodu::vnet::dglink::Options opts) {
  opts.FDs = {fd.get()};
  auto ep = vodu::vnet::dglink::New(std::move(opts));
  if (!ep) {
    std::fprintf(stderr, "guest link: %s\n", ep.error().message().c_str());
    return nullptr;
  }
  return std::shared_ptr<StackLink>(new StackLink(std::move(fd), std::move(*ep)));
}

StackLink::StackLink(base::UniqueFd fd, std::shared_ptr<vodu::vnet::dglink::Endpoint> inner)
    : fd_(std::move(fd)), inner_(std::move(inner)) {
  caps_.store(inner_->Capabilities() & ~tcpip::stack::ResolutionRequiredCapability);
}

StackLink::~StackLink() { Stop(); }

void StackLink::Attach(tcpip::stack::NetworkDispatcher* d) {
  std::lock_guard l(mu_);
  if (stopped_ || d == marker_.target) return;
  // The endpoint keeps its first dispatcher until it is detached.
  if (marker_.target != nullptr) inner_->Attach(nullptr);
  marker_.target = d;
  if (d != nullptr) inner_->Attach(&marker_);
}

void StackLink::Stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
  inner_->Attach(nullptr);
  marker_.target = nullptr;
}

void StackLink::Marker::DeliverNetworkPacket(tcpip::NetworkProtocolNumber proto,
                                             tcpip::stack::PacketBuffer* pkt) {
  // Frames to a group address (broadcast included) were not addressed to this host alone.
  const auto lh = pkt->LinkHeader().Slice();
  if (!lh.empty() && (lh[0] & 1) != 0) pkt->PktType = tcpip::stack::PacketBroadcast;
  target->DeliverNetworkPacket(proto, pkt);
}

std::shared_ptr<StackLink> TapStackLink(const GuestNamespace& ns) {
  const GuestOptions& o = ns.options();
  auto mac = tcpip::ParseMACAddress(o.stack_mac);
  if (!mac) return nullptr;
  return StackLink::Create(base::UniqueFd(fcntl(ns.tap_fd(), F_DUPFD_CLOEXEC, 0)),
                           {.MTU = o.mtu,
                            .EthernetHeader = true,
                            .MACAddress = *mac,
                            .GSOMaxSize = o.vnet_header ? o.mtu : 0,
                            .TXChecksumOffload = o.vnet_header,
                            .RXChecksumOffload = o.vnet_header,
                            .VnetHeaderOnRead = o.vnet_header});
}

// ---- GuestLink ---------------------------------------------------------------------------

GuestLink::GuestLink(GuestNamespace ns) : ns_(std::move(ns)) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  relay_fd_.reset(sv[0]);
  base::UniqueFd stack_end(sv[1]);
  // The socket buffers of the virtual network's pair (512 KiB to send, 2 MiB to receive), past
  // the system's limits where the test may (as root).
  for (int fd : {sv[0], sv[1]}) {
    int snd = 512 << 10, rcv = 2 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &snd, sizeof snd) != 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0) {
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    }
  }
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  const GuestOptions& o = ns_.options();
  auto mac = tcpip::ParseMACAddress(o.stack_mac);
  if (!mac) std::abort();
  // As the virtual network sets up its link: frames carry the virtio-net header (and the stack
  // leaves checksums to the peer) only above MTU 1500, on the TAP opened for it.
  link_ = StackLink::Create(std::move(stack_end),
                            {.MTU = o.mtu,
                             .EthernetHeader = true,
                             .MACAddress = *mac,
                             .GSOMaxSize = o.vnet_header ? o.mtu : 0,
                             .PacketDispatchMode = vodu::vnet::dglink::PacketDispatchMode::RecvMMsg,
                             .TXChecksumOffload = o.vnet_header,
                             .RXChecksumOffload = o.vnet_header});
  if (link_ == nullptr) std::abort();
  StartRelay();
}

GuestLink::GuestLink(GuestNamespace ns, base::UniqueFd vm_end)
    : ns_(std::move(ns)), relay_fd_(std::move(vm_end)) {
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC));
  StartRelay();
}

void GuestLink::StartRelay() {
  // The relay drops the TAP's header, and with it what says that a checksum is only partial.
  if (ns_.options().offload) {
    std::fprintf(stderr, "guest link: a TAP with offloads needs a link that reads its header\n");
    std::abort();
  }
  // One thread per direction: what a frame written to the TAP sets off in the guest's kernel
  // (its TCP answering an acknowledgement) runs on the thread that wrote it, as a VM's own CPUs
  // would run it, not on the path of the guest's frames to the stack.
  to_stack_relay_ = std::thread([this] { RelayLoop(Direction::kToStack); });
  to_guest_relay_ = std::thread([this] { RelayLoop(Direction::kToGuest); });
}

GuestLink::~GuestLink() {
  uint64_t one = 1;
  (void)!write(stop_fd_.get(), &one, sizeof one);  // stays readable: both threads see it
  to_stack_relay_.join();
  to_guest_relay_.join();
  if (link_) link_->Stop();
}

std::vector<std::vector<uint8_t>> GuestLink::GuestFrames() {
  std::lock_guard l(to_stack_.mu);
  return frames_;
}

void GuestLink::SetImpairments(Direction d, Impairments im) {
  Shaper& sh = d == Direction::kToGuest ? to_guest_ : to_stack_;
  std::lock_guard l(sh.mu);
  sh.im = im;
  sh.rng.seed(im.seed);
  sh.counts = {};
}

ImpairmentCounts GuestLink::Counts(Direction d) {
  Shaper& sh = d == Direction::kToGuest ? to_guest_ : to_stack_;
  std::lock_guard l(sh.mu);
  return sh.counts;
}

void GuestLink::Take(Shaper& sh, const uint8_t* data, size_t n, Clock::time_point now) {
  std::uniform_real_distribution<double> u(0, 1);
  // Always three draws, so that decisions depend only on the seed and the frame sequence.
  const bool drop = u(sh.rng) < sh.im.drop;
  const bool dup = u(sh.rng) < sh.im.duplicate;
  const bool hold = u(sh.rng) < sh.im.reorder;
  sh.counts.frames++;
  if (drop) {
    sh.counts.dropped++;
    return;
  }
  Timed t{now + sh.im.delay, std::vector<uint8_t>(data, data + n)};
  if (hold && !sh.held) {
    sh.counts.reordered++;
    sh.held = std::move(t);
    return;
  }
  if (dup) {
    sh.counts.duplicated++;
    sh.queue.push_back(t);
  }
  sh.queue.push_back(std::move(t));
  if (sh.held) {
    // The held frame goes right behind this one.
    sh.held->due = sh.queue.back().due;
    sh.queue.push_back(std::move(*sh.held));
    sh.held.reset();
  }
}

int GuestLink::Flush(Shaper& sh, int fd, bool to_tap, Clock::time_point now) {
  // A held frame that nothing followed is not lost: it goes out 100 ms late.
  if (sh.held && now >= sh.held->due + std::chrono::milliseconds(100)) {
    sh.queue.push_back(std::move(*sh.held));
    sh.held.reset();
  }
  while (!sh.queue.empty() && sh.queue.front().due <= now) {
    const auto& f = sh.queue.front().frame;
    if (to_tap) {
      (void)!write(fd, f.data(), f.size());
    } else if (send(fd, f.data(), f.size(), MSG_DONTWAIT) < 0 &&
               (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The stack's side of the pair is full (ten datagrams): the frame waits for room rather
      // than being lost, as a NIC's queue would hold it, so that only the chosen impairments
      // lose frames.
      sh.blocked = true;
      return -1;
    }
    sh.queue.pop_front();
  }
  Clock::time_point next = Clock::time_point::max();
  if (!sh.queue.empty()) next = sh.queue.front().due;
  if (sh.held) next = std::min(next, sh.held->due + std::chrono::milliseconds(100));
  if (next == Clock::time_point::max()) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<int64_t>(ms, 0));
}

bool GuestLink::PassThrough(Shaper& sh, int fd, bool to_tap, const uint8_t* data, size_t n,
                            Clock::time_point now) {
  const Impairments& im = sh.im;
  if (im.drop > 0 || im.duplicate > 0 || im.reorder > 0 || im.delay.count() > 0 ||
      !sh.queue.empty() || sh.held || sh.blocked) {
    return false;
  }
  // With nothing to decide the draws would change nothing: the frame goes out from the read
  // buffer, without a copy of its own.
  sh.counts.frames++;
  if (to_tap) {
    (void)!write(fd, data, n);
  } else if (send(fd, data, n, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // As in Flush: the frame waits for room on the stack's side.
    sh.queue.push_back({now, std::vector<uint8_t>(data, data + n)});
    sh.blocked = true;
  }
  return true;
}

void GuestLink::RelayLoop(Direction d) {
  // A frame of the largest MTU with its virtio-net header.
  std::vector<uint8_t> buf(65536 + 64);
  const bool to_tap = d == Direction::kToGuest;
  Shaper& sh = to_tap ? to_guest_ : to_stack_;
  const int tap = ns_.tap_fd();
  const int relay_fd = relay_fd_.get();
  const int in = to_tap ? relay_fd : tap;
  const int out = to_tap ? tap : relay_fd;
  // The kernel's virtio-net header stays here: frames from the VM carry none. With the header,
  // frames from the stack carry it in front, as the TAP wants them.
  const size_t skip =
      !to_tap && ns_.options().vnet_header ? vodu::vnet::dglink::kVirtioNetHdrSize : 0;
  const int stop_fd = stop_fd_.get();
  // Frames taken per wake-up before the queue is looked at again (the descriptors are
  // non-blocking).
  constexpr int kBurst = 32;
  int timeout = -1;
  for (;;) {
    bool blocked;
    {
      std::lock_guard l(sh.mu);
      blocked = sh.blocked;
    }
    // While the stack's side is full the guest's frames wait in the TAP's own queue (the
    // kernel's TCP keeps what it leaves there small), as a VM's wait in its transmit ring.
    pollfd p[3] = {
        {blocked ? -1 : in, POLLIN, 0}, {blocked ? out : -1, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 3, timeout) < 0) continue;
    if (p[2].revents) return;
    std::lock_guard l(sh.mu);
    const auto now = Clock::now();
    if (p[1].revents) sh.blocked = false;  // room, or an error the next send reports
    if (p[0].revents & POLLIN) {
      for (int i = 0; i < kBurst && !sh.blocked; i++) {
        const ssize_t n = to_tap ? recv(in, buf.data(), buf.size(), MSG_DONTWAIT)
                                 : read(in, buf.data(), buf.size());
        if (n < 0) break;
        if (n <= static_cast<ssize_t>(skip)) continue;
        const uint8_t* f = buf.data() + skip;
        const size_t len = static_cast<size_t>(n) - skip;
        if (!to_tap && frames_.size() < kMaxRecordedFrames) frames_.emplace_back(f, f + len);
        if (!PassThrough(sh, out, to_tap, f, len, now)) Take(sh, f, len, now);
      }
    }
    timeout = sh.blocked ? -1 : Flush(sh, out, to_tap, now);
  }
}

}  // namespace tests::guestlink

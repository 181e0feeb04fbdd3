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
#include <cstdlib>
#include <cstring>

#include "pkg/buffer/buffer.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/stack/packet_buffer.h"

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
  // Unique per process and per namespace: a test may hold several at once.
  static std::atomic<int> next{0};
  ns.name_ = "tams-gl-" + std::to_string(getpid()) + "-" + std::to_string(next++);
  if (Shell("ip netns add " + ns.name_) != 0) {
    return std::unexpected(base::Error(base::ErrorKind::kUnavailable, "ip netns add failed"));
  }
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + ns.name_).c_str(), O_RDONLY | O_CLOEXEC);
  int rc = -1;
  if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
    ns.tap_fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tams0", IFNAMSIZ - 1);
    rc = ns.tap_fd_ >= 0 ? ioctl(ns.tap_fd_, TUNSETIFF, &ifr) : -1;
    if (setns(self, CLONE_NEWNET) != 0) std::abort();  // never stay in the test namespace
  }
  if (self >= 0) close(self);
  if (target >= 0) close(target);
  if (rc != 0)
    return std::unexpected(
        base::Error(base::ErrorKind::kUnavailable, "TAP device creation failed"));
  const std::string ip = "ip -n " + ns.name_ + " ";
  const std::string cmds[] = {
      ip + "link set tams0 address " + kGuestMAC,
      ip + "link set tams0 mtu " + std::to_string(opts.mtu),
      ip + "addr add 198.19.248.2/24 dev tams0",
      ip + "addr add fd07:b51a:cc66:f0::2/64 dev tams0 nodad",
      ip + "link set tams0 up",
      ip + "link set lo up",
      ip + "route add default via 198.19.248.1 dev tams0",
      ip + "-6 route add default via fd07:b51a:cc66:f0::1 dev tams0",
      ip + "neigh add 198.19.248.1 lladdr " + kStackMAC + " dev tams0 nud permanent",
      ip + "neigh add fd07:b51a:cc66:f0::1 lladdr " + kStackMAC + " dev tams0 nud permanent",
  };
  for (const auto& c : cmds) {
    if (Shell(c) != 0)
      return std::unexpected(base::Error(base::ErrorKind::kInternal, "set-up failed: " + c));
  }
  return ns;
}

GuestNamespace::GuestNamespace(GuestNamespace&& o) noexcept
    : name_(std::move(o.name_)), tap_fd_(o.tap_fd_) {
  o.name_.clear();
  o.tap_fd_ = -1;
}

GuestNamespace::~GuestNamespace() {
  if (tap_fd_ >= 0) close(tap_fd_);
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

// ---- FrameLink --------------------------------------------------------------------------

FrameLink::FrameLink(int fd, tcpip::LinkAddress mac, uint32_t mtu)
    : fd_(fd), mac_(std::move(mac)), mtu_(mtu) {
  struct stat st;
  is_socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  // A socket is read with MSG_DONTWAIT and keeps blocking sends (the pair's flow control); a
  // TAP never blocks a write, and is read without blocking.
  if (!is_socket_) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { ReadLoop(); });
}

FrameLink::~FrameLink() {
  Stop();
  close(stop_fd_);
  close(fd_);
}

void FrameLink::Stop() {
  if (!reader_.joinable()) return;
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  reader_.join();
}

void FrameLink::Attach(tcpip::stack::NetworkDispatcher* d) {
  // Waits for a delivery in progress to the previous dispatcher.
  std::unique_lock l(deliver_mu_);
  dispatcher_.store(d);
}

void FrameLink::AddHeader(tcpip::stack::PacketBuffer* pkt) {
  auto h = pkt->LinkHeader().Push(14);
  tcpip::header::Ethernet(h).Encode(pkt->EgressRoute.LocalLinkAddress,
                                    pkt->EgressRoute.RemoteLinkAddress, pkt->NetworkProtocolNumber);
}

bool FrameLink::ParseHeader(tcpip::stack::PacketBuffer* pkt) {
  return pkt->LinkHeader().Consume(14).second;
}

std::pair<int, tcpip::Error> FrameLink::WritePackets(
    std::vector<tcpip::stack::PacketBuffer*>& pkts) {
  int n = 0;
  std::vector<iovec> iov;
  for (auto* p : pkts) {
    const auto slices = p->AsSlices();
    iov.clear();
    for (auto s : slices) {
      if (!s.empty()) iov.push_back({const_cast<uint8_t*>(s.data()), s.size()});
    }
    // One writev is one datagram, or one frame on a TAP.
    if (writev(fd_, iov.data(), static_cast<int>(iov.size())) < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
        tx_dropped_++;
      } else {
        return {n, tcpip::ErrClosedForSend};
      }
    }
    n++;
  }
  return {n, tcpip::kNoError};
}

ssize_t FrameLink::ReadFrame(uint8_t* buf, size_t len) {
  return is_socket_ ? recv(fd_, buf, len, MSG_DONTWAIT) : read(fd_, buf, len);
}

void FrameLink::ReadLoop() {
  std::vector<uint8_t> buf(std::max<size_t>(65536, mtu_ + 14 + 4));
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    // Everything that is waiting, before the next poll.
    for (int i = 0; i < 256; i++) {
      ssize_t n = ReadFrame(buf.data(), buf.size());
      if (n < 0) break;
      if (n < 14) continue;
      std::shared_lock l(deliver_mu_);
      auto* d = dispatcher_.load();
      if (d == nullptr) continue;
      auto* pkt = tcpip::stack::NewPacketBuffer(
          {.Payload = pkg::buffer::Buffer::MakeWithData(
               std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))});
      if (ParseHeader(pkt)) {
        const auto proto = tcpip::header::Ethernet(pkt->LinkHeader().Slice()).Type();
        pkt->NetworkProtocolNumber = proto;
        // Frames to a group address (broadcast included) were not addressed to this host alone.
        if (buf[0] & 1) pkt->PktType = tcpip::stack::PacketBroadcast;
        d->DeliverNetworkPacket(proto, pkt);
      }
      pkt->DecRef();
    }
  }
}

// ---- GuestLink ---------------------------------------------------------------------------

GuestLink::GuestLink(GuestNamespace ns) : ns_(std::move(ns)) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  relay_fd_ = sv[0];
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  auto mac = tcpip::ParseMACAddress(kStackMAC);
  link_ = std::make_shared<FrameLink>(sv[1], *mac);
  relay_ = std::thread([this] { RelayLoop(); });
}

GuestLink::~GuestLink() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  relay_.join();
  link_->Stop();
  close(stop_fd_);
  close(relay_fd_);
}

std::vector<std::vector<uint8_t>> GuestLink::GuestFrames() {
  std::lock_guard l(mu_);
  return frames_;
}

void GuestLink::SetImpairments(Direction d, Impairments im) {
  std::lock_guard l(mu_);
  Shaper& sh = d == Direction::kToGuest ? to_guest_ : to_stack_;
  sh.im = im;
  sh.rng.seed(im.seed);
  sh.counts = {};
}

ImpairmentCounts GuestLink::Counts(Direction d) {
  std::lock_guard l(mu_);
  return d == Direction::kToGuest ? to_guest_.counts : to_stack_.counts;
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

void GuestLink::RelayLoop() {
  std::vector<uint8_t> buf(65536);
  const int tap = ns_.tap_fd();
  int timeout = -1;
  for (;;) {
    short relay_events = POLLIN;
    {
      std::lock_guard l(mu_);
      if (to_stack_.blocked) relay_events |= POLLOUT;
    }
    pollfd p[3] = {{tap, POLLIN, 0}, {relay_fd_, relay_events, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 3, timeout) < 0) continue;
    if (p[2].revents) return;
    std::lock_guard l(mu_);
    const auto now = Clock::now();
    if (p[1].revents & POLLOUT) to_stack_.blocked = false;
    if (p[0].revents & POLLIN) {
      ssize_t n = read(tap, buf.data(), buf.size());
      if (n > 0) {
        if (frames_.size() < kMaxRecordedFrames) {
          frames_.emplace_back(buf.begin(), buf.begin() + n);
        }
        Take(to_stack_, buf.data(), static_cast<size_t>(n), now);
      }
    }
    if (p[1].revents & POLLIN) {
      ssize_t n = recv(relay_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) Take(to_guest_, buf.data(), static_cast<size_t>(n), now);
    }
    const int a = to_stack_.blocked ? -1 : Flush(to_stack_, relay_fd_, false, now);
    const int b = Flush(to_guest_, tap, true, now);
    timeout = a < 0 ? b : (b < 0 ? a : std::min(a, b));
  }
}

}  // namespace tests::guestlink
